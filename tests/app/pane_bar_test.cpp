// The pane bar as a docking bar: its width limits, hiding and showing, floating and docking
// again, the toggle button's label, where the focus goes when the bar hides, and the order in
// which the frame's command targets are asked.
#include "tests/support/test_home.h"
#include "tests/support/qt_app.h"

#include "app/core/command_ids.h"
#include "app/main_frame.h"
#include "app/tabbed_pane_bar.h"

#include <QAction>
#include <QKeyEvent>
#include <QMainWindow>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

using namespace folivo;

namespace {

// Waits (at most ~2 s) until `done` holds, letting the window system's events through.
template <class F>
bool waitFor(F done)
{
    for (int i = 0; i < 100 && !done(); ++i) QTest::qWait(20);
    return done();
}

// A frame of a known size on screen, the bar docked at `width`.
struct ShownFrame {
    CMainFrame frame;
    TabbedPaneBar* bar = frame.paneBar();

    explicit ShownFrame(int width = 300)
    {
        frame.resize(780, 560);
        frame.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&frame));
        setBarWidth(width);
    }
    void setBarWidth(int width)
    {
        frame.resizeDocks({bar}, {width}, Qt::Horizontal);
        QCoreApplication::processEvents();
    }
    // Where the separator between the bar and the page view begins, from the window's left edge.
    int separator() const { return bar->geometry().right() + 1; }
    int viewWidth() const { return frame.centralWidget()->width(); }
};

}  // namespace

// Dragging the edge as far left as it goes stops 160 px from the window's left edge; as far
// right as it goes leaves the page view 25 px. The tab row does not hold the bar wider.
TEST(PaneBar, DockedWidthStopsAt160AndLeavesTheView25)
{
    test::ensureApp();
    ShownFrame f;
    struct Case {
        int asked;
        int separator;  // expected, -1 when the view's width is what counts
        int view;
    };
    for (const Case& c :
         {Case{10, 160, -1}, Case{0, 160, -1}, Case{161, 161, -1}, Case{5000, -1, 25}, Case{220, 220, -1}}) {
        f.setBarWidth(c.asked);
        if (c.separator >= 0) EXPECT_EQ(f.separator(), c.separator) << "asked " << c.asked;
        if (c.view >= 0) EXPECT_EQ(f.viewWidth(), c.view) << "asked " << c.asked;
    }
    // At its narrowest the tabs still fit: they shorten their captions instead.
    f.setBarWidth(0);
    EXPECT_LE(f.bar->tabs()->tabBar()->minimumSizeHint().width(), TabbedPaneBar::kMinDockedWidth);
    EXPECT_EQ(f.bar->width(), TabbedPaneBar::kMinDockedWidth);
}

// Hiding the bar gives the page view the whole width; showing it restores the width it had,
// whichever way it was hidden.
TEST(PaneBar, HidingGivesTheViewTheWidthAndShowingRestoresIt)
{
    test::ensureApp();
    ShownFrame f(310);
    const int whole = f.frame.width();
    const int viewBefore = f.viewWidth();
    struct Way {
        const char* name;
        std::function<void(ShownFrame&)> hide;
    };
    const Way ways[] = {
        {"toolbar", [](ShownFrame& s) { s.frame.route(cmd::TogglePaneBar); }},
        {"close button", [](ShownFrame& s) { s.bar->closeButton()->click(); }},
    };
    for (const Way& way : ways) {
        way.hide(f);
        ASSERT_TRUE(waitFor([&] { return f.viewWidth() == whole; })) << way.name << ": " << f.viewWidth();
        EXPECT_TRUE(f.bar->isHidden()) << way.name;
        f.frame.route(cmd::TogglePaneBar);
        ASSERT_TRUE(waitFor([&] { return f.bar->isVisible() && f.bar->width() == 310; }))
            << way.name << ": " << f.bar->width();
        EXPECT_EQ(f.viewWidth(), viewBefore) << way.name;
    }
}

// The toggle button reads "隐藏" while the bar shows and "显示" while it is hidden, however the
// bar went, docked or floating.
TEST(PaneBar, ToggleLabelFollowsEveryWayTheBarGoesInBothStates)
{
    test::ensureApp();
    ShownFrame f;
    QAction* toggle = f.frame.commandAction(cmd::TogglePaneBar);
    for (bool floating : {false, true}) {
        f.bar->setFloating(floating);
        ASSERT_TRUE(waitFor([&] { return f.bar->isFloating() == floating && f.bar->isVisible(); }));
        EXPECT_EQ(toggle->text(), QStringLiteral("隐藏")) << floating;
        EXPECT_TRUE(toggle->isChecked()) << floating;
        EXPECT_TRUE(f.bar->closeButton()->isVisible()) << floating;
        EXPECT_EQ(f.bar->closeButton()->toolTip(), QStringLiteral("关闭"));
        // The caption's close button: the label changes at once, without waiting for idle time.
        QTest::mouseClick(f.bar->closeButton(), Qt::LeftButton);
        EXPECT_TRUE(f.bar->isHidden()) << floating;
        EXPECT_EQ(toggle->text(), QStringLiteral("显示")) << floating;
        EXPECT_FALSE(toggle->isChecked()) << floating;
        // The toolbar button brings it back in the state it had.
        toggle->trigger();
        EXPECT_TRUE(f.bar->isVisible()) << floating;
        EXPECT_EQ(f.bar->isFloating(), floating);
        EXPECT_EQ(toggle->text(), QStringLiteral("隐藏")) << floating;
        // Hidden some other way (a saved layout, the floating window closed by the desktop).
        f.bar->close();
        EXPECT_EQ(toggle->text(), QStringLiteral("显示")) << floating;
        f.bar->show();
        EXPECT_EQ(toggle->text(), QStringLiteral("隐藏")) << floating;
    }
}

// The bar floats and docks again on a double click on its caption; floating it is at least
// 50 x 50, and it docks on the left only.
TEST(PaneBar, FloatsAtLeast50SquareAndDocksAgainOnDoubleClick)
{
    test::ensureApp();
    ShownFrame f;
    EXPECT_EQ(f.bar->allowedAreas(), Qt::LeftDockWidgetArea);
    EXPECT_TRUE(f.bar->features() & QDockWidget::DockWidgetFloatable);
    f.bar->setFloating(true);
    ASSERT_TRUE(waitFor([&] { return f.bar->isFloating() && f.bar->isVisible(); }));
    f.bar->resize(10, 10);
    QCoreApplication::processEvents();
    EXPECT_GE(f.bar->width(), TabbedPaneBar::kMinFloatingSize);
    EXPECT_GE(f.bar->height(), TabbedPaneBar::kMinFloatingSize);
    f.bar->resize(120, 90);
    QCoreApplication::processEvents();
    EXPECT_EQ(f.bar->size(), QSize(120, 90));  // the floating bar may be narrower than docked

    QWidget* caption = f.bar->titleBarWidget();
    ASSERT_NE(caption, nullptr);
    QTest::mouseDClick(caption, Qt::LeftButton, {}, QPoint(20, caption->height() / 2));
    ASSERT_TRUE(waitFor([&] { return !f.bar->isFloating(); }));
    EXPECT_EQ(f.frame.dockWidgetArea(f.bar), Qt::LeftDockWidgetArea);
    EXPECT_GE(f.separator(), TabbedPaneBar::kMinDockedWidth);
}

// Hidden while one of its pages has the focus, the bar hands the focus to the page view, so the
// hidden page takes no more commands.
TEST(PaneBar, HidingTheBarWithTheFocusGivesItToThePageView)
{
    test::ensureApp();
    ShownFrame f;
    f.frame.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f.frame));
    auto* list = f.frame.findChild<QTreeWidget*>("CBookListView");
    ASSERT_NE(list, nullptr);
    list->setFocus();
    ASSERT_TRUE(waitFor([&] { return list->hasFocus(); }));
    f.frame.route(cmd::TogglePaneBar);
    EXPECT_FALSE(list->hasFocus());
    EXPECT_EQ(QApplication::focusWidget(), f.frame.centralWidget());
}

namespace {

// A page that counts the Enter keys it receives.
struct EnterCounter : QWidget {
    int enters = 0;
    void keyPressEvent(QKeyEvent* e) override
    {
        if (e->key() == Qt::Key_Return) ++enters;
    }
};

}  // namespace

// Enter pressed while the tab row has the focus goes to the page on show.
TEST(PaneBar, EnterOnTheTabRowGoesToTheCurrentPage)
{
    test::ensureApp();
    QMainWindow frame;
    auto* bar = new TabbedPaneBar(&frame);
    auto* first = new EnterCounter;
    auto* second = new EnterCounter;
    bar->addPage(first, QStringLiteral("一"), QIcon());
    bar->addPage(second, QStringLiteral("二"), QIcon());
    frame.addDockWidget(Qt::LeftDockWidgetArea, bar);
    bar->selectPage(1);
    QTest::keyClick(bar->tabs()->tabBar(), Qt::Key_Return);
    EXPECT_EQ(second->enters, 1);
    EXPECT_EQ(first->enters, 0);
    // Other keys keep their meaning on the tab row: Left moves to the tab before.
    QTest::keyClick(bar->tabs()->tabBar(), Qt::Key_Left);
    EXPECT_EQ(bar->currentPage(), 0);
}

namespace {

struct Recorder : CommandTarget {
    int id;
    std::vector<int>* ran;
    Recorder(int id, std::vector<int>* ran) : id(id), ran(ran) {}
    std::optional<CommandState> commandState(int) override { return CommandState{}; }
    void runCommand(int) override { ran->push_back(id); }
};

}  // namespace

// A target put first is asked before every other, whenever it was added.
TEST(PaneBar, TargetPutFirstIsAskedFirst)
{
    test::ensureApp();
    CMainFrame frame;
    std::vector<int> ran;
    Recorder last(1, &ran), first(2, &ran);
    frame.addCommandTarget(&last);
    frame.addCommandTarget(&first, CMainFrame::TargetPlace::First);
    const int unbound = 32796;  // a key's command that no part of the program takes
    frame.route(unbound);
    EXPECT_EQ(ran, std::vector<int>{2});
    frame.removeCommandTarget(&first);
    frame.route(unbound);
    EXPECT_EQ(ran, (std::vector<int>{2, 1}));
    frame.removeCommandTarget(&last);
}
