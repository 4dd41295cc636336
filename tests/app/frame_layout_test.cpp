// The window's layout kept between runs: a round trip through the settings file, and a layout
// that no longer fits the screens.
#include "tests/support/test_home.h"
#include "tests/support/qt_app.h"

#include "app/frame_layout.h"
#include "app/main_frame.h"
#include "app/tabbed_pane_bar.h"
#include "app/core/command_ids.h"
#include "reader/views/picture_toolbar.h"

#include <QAction>

#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

using namespace folivo;

namespace {

std::unique_ptr<QSettings> scratchSettings(const char* name)
{
    const QString path = QString::fromStdString(test::testHome()) + "/" + name + ".ini";
    QFile::remove(path);
    return std::make_unique<QSettings>(path, QSettings::IniFormat);
}

struct Saved {
    QRect geometry;
    int barWidth;
    bool floating;
    bool hidden;
};

}  // namespace

TEST(FrameLayout, RoundTripKeepsWindowAndBar)
{
    test::ensureApp();
    struct Case {
        int barWidth;
        bool floating;
        bool hidden;
    };
    for (const Case& c : {Case{333, false, false}, Case{250, false, true}, Case{0, true, false}}) {
        auto settings = scratchSettings("round-trip");
        settings->setValue("3.0/PATH", "/somewhere");
        QRect geometry;
        QRect floatingGeometry;
        {
            CMainFrame frame;
            frame.setGeometry(40, 50, 700, 500);
            frame.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
            if (c.barWidth) frame.resizeDocks({frame.paneBar()}, {c.barWidth}, Qt::Horizontal);
            if (c.floating) {
                frame.paneBar()->setFloating(true);
                frame.paneBar()->setGeometry(100, 120, 200, 300);
            }
            if (c.hidden) frame.paneBar()->hide();
            QCoreApplication::processEvents();
            geometry = frame.geometry();
            floatingGeometry = frame.paneBar()->geometry();
            frame_layout::save(frame, *settings);
        }
        CMainFrame frame;
        ASSERT_TRUE(frame_layout::restore(frame, *settings)) << c.barWidth;
        frame.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
        QCoreApplication::processEvents();
        EXPECT_EQ(frame.geometry(), geometry);
        EXPECT_EQ(frame.paneBar()->isFloating(), c.floating);
        EXPECT_EQ(frame.paneBar()->isHidden(), c.hidden);
        if (c.floating) EXPECT_EQ(frame.paneBar()->geometry(), floatingGeometry);
        if (c.barWidth && !c.hidden) EXPECT_EQ(frame.paneBar()->width(), c.barWidth);
        // The program's own settings stay as they were.
        EXPECT_EQ(settings->value("3.0/PATH").toString(), QStringLiteral("/somewhere"));
        EXPECT_EQ(settings->childGroups(), (QStringList{"3.0", frame_layout::kGroup}));
    }
}

// A layout saved on a larger screen (or with the floating bar on a screen that is gone) is not
// applied: the frame keeps its first-run layout.
TEST(FrameLayout, LayoutThatNoLongerFitsIsIgnored)
{
    test::ensureApp();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    struct Case {
        const char* name;
        QRect window;
        QRect floatingBar;  // null: docked
        bool applied;
    };
    const Case cases[] = {
        {"fits", QRect(10, 10, screen.width() / 2, screen.height() / 2), QRect(), true},
        {"wider screen", QRect(0, 0, screen.width() + 400, screen.height() / 2), QRect(), false},
        {"taller screen", QRect(0, 0, screen.width() / 2, screen.height() + 300), QRect(), false},
        {"screen to the right", QRect(screen.width() + 10, 0, 300, 300), QRect(), false},
        {"bar on a gone screen", QRect(10, 10, 400, 300), QRect(screen.width() + 100, 50, 200, 200), false},
        // Floated from a dock as tall as the window, the bar reaches below the screen; its
        // caption is where the user can take it.
        {"bar taller than the screen", QRect(10, 10, 400, 300), QRect(100, 60, 200, screen.height()), true},
    };
    for (const Case& c : cases) {
        auto settings = scratchSettings("fit");
        {
            // What a run on a larger screen, or on two screens, left behind.
            CMainFrame frame;
            frame.setGeometry(c.window);
            if (!c.floatingBar.isNull()) {
                frame.paneBar()->setFloating(true);
                frame.paneBar()->setGeometry(c.floatingBar);
            }
            frame_layout::save(frame, *settings);
        }
        CMainFrame frame;
        const QRect before = frame.geometry();
        EXPECT_EQ(frame_layout::restore(frame, *settings), c.applied) << c.name;
        if (!c.applied) EXPECT_EQ(frame.geometry(), before) << c.name;
    }
    // Nothing saved yet: the first start's own layout.
    auto empty = scratchSettings("none");
    CMainFrame frame;
    EXPECT_FALSE(frame_layout::restore(frame, *empty));
}

// A layout saved while a picture was on screen shows the picture toolbar at the next start, with
// nothing shown yet: its commands follow their rules (an image is needed) before anything is
// drawn, not from the first idle update on.
TEST(FrameLayout, RestoredPictureToolbarStartsWithItsCommandsDisabled)
{
    test::ensureApp();
    auto settings = scratchSettings("picture-bar");
    {
        CMainFrame frame;
        frame.setGeometry(40, 50, 700, 500);
        frame.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
        auto* bar = frame.findChild<CPictureToolBar*>();
        ASSERT_NE(bar, nullptr);
        bar->show();  // as a picture on screen leaves it
        QCoreApplication::processEvents();
        frame_layout::save(frame, *settings);
    }
    CMainFrame frame;
    auto* bar = frame.findChild<CPictureToolBar*>();
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(frame_layout::restore(frame, *settings));
    ASSERT_FALSE(bar->isHidden());
    for (int id : {ID_PICTURE_ZOOM_IN, ID_PICTURE_ZOOM_OUT, ID_PICTURE_TOOL_ZOOM, ID_PICTURE_TOOL_PAN,
                   ID_PICTURE_MIRROR, ID_PICTURE_FLIP, ID_PICTURE_NEGATIVE, ID_PICTURE_ROTATE_LEFT,
                   ID_PICTURE_ROTATE_RIGHT, ID_PICTURE_COPY, ID_PICTURE_PRINT, ID_PICTURE_SAVE_AS})
        EXPECT_FALSE(bar->action(id)->isEnabled()) << id;
}

// Layouts saved before the picture toolbar had a row of its own put it beside the main toolbar,
// where its last buttons no longer fit: restored, it goes back to its own row.
TEST(FrameLayout, PictureToolbarKeepsItsOwnRowUnderAnOlderLayout)
{
    test::ensureApp();
    auto settings = scratchSettings("one-row");
    {
        CMainFrame frame;
        frame.setGeometry(40, 50, 700, 500);
        auto* bar = frame.findChild<CPictureToolBar*>();
        ASSERT_NE(bar, nullptr);
        frame.removeToolBarBreak(bar);
        bar->show();
        frame.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
        ASSERT_EQ(bar->y(), frame.mainToolBar()->y());
        frame_layout::save(frame, *settings);
    }
    CMainFrame frame;
    auto* bar = frame.findChild<CPictureToolBar*>();
    ASSERT_TRUE(frame_layout::restore(frame, *settings));
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    QCoreApplication::processEvents();
    EXPECT_FALSE(bar->isHidden());
    EXPECT_GE(bar->y(), frame.mainToolBar()->geometry().bottom());
}
