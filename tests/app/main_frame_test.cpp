#include "tests/support/test_home.h"
#include "tests/support/qt_app.h"

#include "app/core/command_ids.h"
#include "app/main_frame.h"
#include "app/tabbed_pane_bar.h"
#include "app/core/app_settings.h"
#include "app/core/app_state.h"
#include "app/core/catalog_state.h"
#include "app/core/messages.h"
#include "app/core/settings_store.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "app/views/book_info_view.h"
#include "app/core/gbk.h"
#include "app/core/user_dirs.h"
#include "reader/views/picture_toolbar.h"

#include <QAction>
#include <QImage>
#include <QTest>
#include <QShortcut>
#include <QTreeWidget>
#include <QTabWidget>
#include <QToolBar>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace folivo;

TEST(MainFrame, ToolbarPanesAndTitle)
{
    test::ensureApp();
    CMainFrame frame;
    EXPECT_EQ(frame.windowTitle(), QStringLiteral("Quorvel电子文献阅读器"));
    const QList<QAction*> buttons = frame.mainToolBar()->actions();
    ASSERT_EQ(buttons.size(), 14);
    const char* labels[] = {"新建", "删除", "打开", "下载全部", "下载所选", "关闭",     "设置",
                            "",     "",     "",     "隐藏",     "显示文本", "传送邮件", "退出"};
    const char* tips[] = {"新建", "删除",     "打开",     "下载全部", "下载所选", "关闭",     "设置",
                          "字体", "背景颜色", "背景图片", "隐藏",     "显示文本", "传送邮件", "退出"};
    for (int i = 0; i < 14; ++i) {
        EXPECT_EQ(buttons[i]->text(), QString::fromUtf8(labels[i])) << i;
        EXPECT_EQ(buttons[i]->toolTip(), QString::fromUtf8(tips[i])) << i;
    }
    EXPECT_EQ(buttons.last()->data().toInt(), cmd::Exit);

    auto* tabs = frame.paneBar()->findChild<QTabWidget*>();
    ASSERT_NE(tabs, nullptr);
    ASSERT_EQ(tabs->count(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(tabs->tabText(i), QString::fromUtf8(CMainFrame::kPaneCaptions[i]));
    EXPECT_EQ(tabs->tabPosition(), QTabWidget::South);
    EXPECT_EQ(frame.paneBar()->windowTitle(), QStringLiteral("控制台"));
    EXPECT_EQ(frame.dockWidgetArea(frame.paneBar()), Qt::LeftDockWidgetArea);
}

TEST(MainFrame, SelectPaneIgnoresBadIndexes)
{
    test::ensureApp();
    CMainFrame frame;
    EXPECT_EQ(frame.paneBar()->currentPage(), 0);
    for (int n : {4, -1, 0}) {
        EXPECT_EQ(frame.onMessage({UM_SELECT_PANE, static_cast<WParam>(n), 0, {}}), 0);
        EXPECT_EQ(frame.paneBar()->currentPage(), 0) << n;
    }
    frame.onMessage({UM_SELECT_PANE, 2, 0, {}});
    EXPECT_EQ(frame.paneBar()->currentPage(), 2);
    EXPECT_TRUE(frame.paneBar()->page(2)->isEnabled());
    EXPECT_FALSE(frame.paneBar()->page(0)->isEnabled());
    // Sent through the window handle from elsewhere, as the other views do.
    frame.handle()->send(UM_SELECT_PANE, 1, 0);
    EXPECT_EQ(frame.paneBar()->currentPage(), 1);
}

// The secondary-literature pane is hidden at start and made when first shown, by its tab or by
// a message; it then takes its place in the window registry like the other views.
TEST(MainFrame, TheInfoPaneIsMadeWhenFirstShown)
{
    test::ensureApp();
    CMainFrame frame;
    EXPECT_EQ(frame.findChild<CBookInfoView*>(), nullptr);
    EXPECT_EQ(WindowRegistry::find(window_name::kBookInfoView), nullptr);
    auto* tabs = frame.paneBar()->findChild<QTabWidget*>();
    const QIcon icon = tabs->tabIcon(3);
    tabs->setCurrentIndex(3);  // a click on the tab
    auto* info = frame.findChild<CBookInfoView*>();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(frame.paneBar()->page(3), info);
    EXPECT_TRUE(info->isEnabled());
    EXPECT_EQ(tabs->tabText(3), QString::fromUtf8(CMainFrame::kPaneCaptions[3]));
    EXPECT_EQ(tabs->tabIcon(3).cacheKey(), icon.cacheKey());
    EXPECT_EQ(WindowRegistry::find(window_name::kBookInfoView), info->handle());
    // Made once.
    frame.onMessage({UM_SELECT_PANE, 0, 0, {}});
    frame.onMessage({UM_SELECT_PANE, 3, 0, {}});
    EXPECT_EQ(frame.findChildren<CBookInfoView*>().size(), 1);
    EXPECT_EQ(frame.paneView(3), info);
}

TEST(MainFrame, PaneBarToggleAndTextButtonRules)
{
    test::ensureApp();
    CMainFrame frame;
    frame.show();
    QAction* toggle = frame.commandAction(cmd::TogglePaneBar);
    EXPECT_EQ(toggle->text(), QStringLiteral("隐藏"));
    EXPECT_TRUE(toggle->isChecked());
    frame.route(cmd::TogglePaneBar);
    EXPECT_FALSE(frame.paneBar()->isVisible());
    EXPECT_EQ(toggle->text(), QStringLiteral("显示"));
    EXPECT_FALSE(toggle->isChecked());
    frame.route(cmd::TogglePaneBar);
    EXPECT_TRUE(frame.paneBar()->isVisible());
    EXPECT_EQ(toggle->text(), QStringLiteral("隐藏"));

    QAction* text = frame.commandAction(cmd::ShowText);
    struct Case {
        std::uint8_t flags;
        int mode;
        bool remote;
        bool enabled;
    };
    for (const Case& c :
         {Case{0x05, 0, true, true}, Case{0x05, 2, true, true}, Case{0x05, 1, true, false}, Case{0x05, 1, false, true},
          Case{0x01, 0, true, false}, Case{0x04, 0, false, false}, Case{0x07, 1, true, false}}) {
        contentFlags = c.flags;
        HandoverMode = c.mode;
        remoteBookOpen = c.remote;
        frame.updateCommandStates();
        EXPECT_EQ(text->isEnabled(), c.enabled) << int(c.flags) << " mode " << c.mode;
    }
    // Buttons of commands nobody takes yet stay disabled; the frame's own are enabled.
    EXPECT_FALSE(frame.commandAction(cmd::NewCategory)->isEnabled());
    EXPECT_TRUE(frame.commandAction(cmd::Settings)->isEnabled());
    contentFlags = 0;
    HandoverMode = 0;
}

// A key file found damaged at start-up (before the frame exists) does not end the program: the
// frame tells the user once its event loop runs, and the stored password reads as empty.
TEST(MainFrame, KeyFileProblemAtStartUpIsShown)
{
    test::ensureApp();
    const std::string keyDir = test::testHome() + "/config/Folivo";
    std::filesystem::remove_all(keyDir);
    ASSERT_TRUE(SettingsStore::writeSecret("PASS", "stored-earlier"));
    std::ofstream(keyDir + "/secret.key", std::ios::trunc) << "damaged";
    SettingsStore::loadAtStartup();
    EXPECT_EQ(appSettings().PASS, "");

    CMainFrame frame;
    std::vector<QString> shown;
    frame.showProblem = [&](const QString& text) { shown.push_back(text); };
    QCoreApplication::processEvents();
    std::filesystem::remove_all(keyDir);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].contains(QString::fromStdString(keyDir + "/secret.key")));
    EXPECT_EQ(frame.statusPane(0)->property("text").toString(), shown[0]);
    SettingsStore::writeSecret("PASS", "");
}

// The library pane sits in pane 0 and its tree takes the category commands before any other
// target: the toolbar's "删除" deletes the chosen category while the tree has the focus. The frame
// itself binds no Delete key: the focused tree or list decides what Delete means.
TEST(MainFrame, LibraryTreeTakesTheCategoryCommandsFirst)
{
    test::ensureApp();
    const std::string root = test::testHome() + "/frame-library";
    std::filesystem::create_directories(root + "/LOCAL/分类");
    std::filesystem::create_directories(root + "/DELETE");
    AppSettings s = appSettings();
    s.PATH = root;
    setAppSettings(s);
    CMainFrame frame;
    frame.show();
    auto* tree = frame.findChild<QTreeWidget*>("CBookTreeView");
    ASSERT_NE(tree, nullptr);
    ASSERT_NE(frame.findChild<QTreeWidget*>("CBookListView"), nullptr);
    // At start the tree chooses its first root; then the user picks the category.
    for (int i = 0; i < 100 && tree->currentItem() != tree->topLevelItem(0); ++i)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    ASSERT_EQ(tree->currentItem(), tree->topLevelItem(0));
    tree->setCurrentItem(tree->topLevelItem(0)->child(0));
    tree->setFocus();
    for (int i = 0; i < 100 && !tree->hasFocus(); ++i)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    ASSERT_TRUE(tree->hasFocus());
    for (const QShortcut* shortcut : frame.findChildren<QShortcut*>())
        EXPECT_NE(shortcut->key(), QKeySequence(Qt::Key_Delete));
    QAction* remove = frame.commandAction(cmd::DeleteCategory);
    ASSERT_NE(remove, nullptr);
    // The button follows the tree's state (as idle time updates it).
    frame.updateCommandStates();
    ASSERT_TRUE(remove->isEnabled());
    remove->trigger();
    EXPECT_FALSE(std::filesystem::exists(root + "/LOCAL/分类"));
    EXPECT_TRUE(std::filesystem::is_directory(root + "/DELETE/分类"));
    EXPECT_EQ(tree->topLevelItem(1)->child(0)->text(0), QString::fromUtf8("分类"));
}

// At 1,280 x 800, with four media buttons and a picture on screen, every button of the main
// toolbar and of the picture toolbar is on screen: none is left to the "»" overflow.
TEST(MainFrame, BothToolbarsFitA1280PixelWindow)
{
    test::ensureApp();
    CMainFrame frame;
    frame.resize(1280, 800);
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    std::string fields;
    for (const char* link : {"a.mp3", "b.rm", "c.wmv", "d.doc"})
        fields += std::string("<F TYPE=\"7\">") + link + "</F>";
    std::ofstream(privateTempDir() + "zpa.xml", std::ios::binary)
        << utf8ToGbk("<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<QIVA_TEST_SHOW><RECORD>" + fields +
                     "</RECORD></QIVA_TEST_SHOW>\r\n");
    HandoverMode = 2;
    ASSERT_EQ(frame.onMessage({UM_RECORDS_ARRIVED, 0, 0, std::string("HTTP://h/ORBIBIN/x?SendTree?PAGE=B-1")}), 1);
    HandoverMode = 0;
    ASSERT_EQ(frame.mainToolBar()->actions().size(), 14 + 4);
    const std::string picture = privateTempDir() + "fit.PNG";
    QImage(600, 800, QImage::Format_RGB32).save(QString::fromStdString(picture));
    const WindowHandle pageView = WindowRegistry::find(window_name::kPageView);
    ASSERT_NE(pageView, nullptr);
    pageView->send(UM_PAGE_SHOW, reinterpret_cast<WParam>(picture.c_str()), reinterpret_cast<LParam>("Book - Page"));
    auto* pictureBar = frame.findChild<CPictureToolBar*>();
    ASSERT_NE(pictureBar, nullptr);
    ASSERT_TRUE(pictureBar->isVisible());
    QCoreApplication::processEvents();

    for (QToolBar* bar : {frame.mainToolBar(), static_cast<QToolBar*>(pictureBar)}) {
        for (QAction* action : bar->actions()) {
            const QWidget* button = bar->widgetForAction(action);
            SCOPED_TRACE(action->toolTip().toStdString());
            ASSERT_NE(button, nullptr);
            EXPECT_TRUE(button->isVisible());
            const QRect onFrame(button->mapTo(&frame, QPoint(0, 0)), button->size());
            EXPECT_TRUE(frame.rect().contains(onFrame));
        }
    }
}
