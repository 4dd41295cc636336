// The download tab over a real "DownTask.lst": the task rows, the commands the selected task
// allows, and that every change the user makes there is in the file at once; the rows of the
// pages in flight while a task runs against folivo-server.
#include "app/core/app_state.h"
#include "app/core/command_ids.h"
#include "app/core/gbk.h"
#include "engine_test_util.h"
#include "net/texts.h"
#include "net/download/down_task.h"
#include "net/download/task_list.h"
#include "net/views/down_views.h"
#include "store/compound/compound_storage.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_dir.h"

#include <QAction>
#include <QDateTime>
#include <QApplication>
#include <QMessageBox>
#include <QToolBar>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace folivo;
using namespace folivo::net;

namespace {

DownTask task(const std::string& dir, const std::string& name, size_t pages)
{
    DownTask t;
    t.directory = dir;
    t.name = name;
    for (size_t i = 0; i < pages; ++i) t.pages->push_back(static_cast<std::uint32_t>(i));
    return t;
}

std::vector<std::string> namesInFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> names;
    for (const DownTask& t : decodeTaskList(bytes).tasks) names.push_back(t.name);
    return names;
}

TEST(DownloadViews, TaskRowsAndTheirCommandsAreKeptInTheFile)
{
    folivo::test::ensureApp();
    folivo::test::TempDir dir;
    const std::string list = dir.path() + "/DownTask.lst";
    ASSERT_TRUE(saveTaskList(list, {task(dir.path() + "/", "甲书", 30), task(dir.path() + "/", "乙书", 20)}));

    CDownMainView pane(list);
    pane.resize(360, 500);
    pane.show();
    QApplication::processEvents();
    CDownTaskView& rows = pane.taskView();
    ASSERT_EQ(rows.topLevelItemCount(), 2);
    EXPECT_EQ(rows.headerItem()->text(0), QString::fromUtf8("名称"));
    EXPECT_EQ(rows.headerItem()->text(1), QString::fromUtf8("页数"));
    EXPECT_EQ(rows.topLevelItem(0)->text(0), QString::fromUtf8("甲书"));
    EXPECT_EQ(rows.topLevelItem(0)->text(1), QStringLiteral("30"));
    EXPECT_EQ(rows.topLevelItem(1)->text(1), QStringLiteral("20"));

    auto enabled = [&](int id) {
        const auto state = pane.commandState(id);
        return state && state->enabled;
    };
    // The last row: up, not down; start, delete and properties; no stop (it is stopped).
    rows.setCurrentItem(rows.topLevelItem(1));
    QApplication::processEvents();
    EXPECT_TRUE(enabled(cmd::TaskUp));
    EXPECT_FALSE(enabled(cmd::TaskDown));
    EXPECT_TRUE(enabled(cmd::TaskStart));
    EXPECT_FALSE(enabled(cmd::TaskStop));
    EXPECT_TRUE(enabled(cmd::TaskDelete));
    EXPECT_TRUE(enabled(cmd::TaskProperties));

    // Up: the rows and the file change together.
    pane.runCommand(cmd::TaskUp);
    EXPECT_EQ(rows.topLevelItem(0)->text(0), QString::fromUtf8("乙书"));
    EXPECT_EQ(namesInFile(list), (std::vector<std::string>{"乙书", "甲书"}));

    // Delete without the book: the task goes, the book file (none here) is not asked for.
    rows.setCurrentItem(rows.topLevelItem(1));
    rows.askDeleteBook = [] { return int(QMessageBox::No); };
    pane.runCommand(cmd::TaskDelete);
    ASSERT_EQ(rows.topLevelItemCount(), 1);
    EXPECT_EQ(namesInFile(list), std::vector<std::string>{"乙书"});
    // Cancel keeps it.
    rows.setCurrentItem(rows.topLevelItem(0));
    rows.askDeleteBook = [] { return int(QMessageBox::Cancel); };
    pane.runCommand(cmd::TaskDelete);
    EXPECT_EQ(rows.topLevelItemCount(), 1);
    EXPECT_EQ(namesInFile(list), std::vector<std::string>{"乙书"});

    // The toolbar follows the selection, and every button fits the bar's 24 px.
    int enabledButtons = 0;
    for (QAction* a : pane.toolBar().actions()) {
        enabledButtons += a->isEnabled() ? 1 : 0;
        if (QWidget* button = pane.toolBar().widgetForAction(a); button && !a->isSeparator())
            EXPECT_LE(button->sizeHint().height(), pane.toolBar().height()) << a->toolTip().toStdString();
    }
    EXPECT_GT(enabledButtons, 0);
}

// A running task: one row per worker, each naming its page with what the worker does and the
// page's percentage; a stop deletes the rows.
TEST(DownloadViews, PageRowsShowWhatEachWorkerDoes)
{
    folivo::test::ensureApp();
    folivo::test::TempDir dir;
    const std::string serverDir = dir.path() + "/server";
    std::filesystem::create_directories(serverDir);
    downtest::makeBook(serverDir + "/source.QVB", 3, 40000);
    // Every page stops after a third of its image: the rows stay on screen to be read.
    downtest::ServerProcess server({"--root", serverDir, "--fault", "stall-after=12000"});
    downtest::makeTarget(serverDir + "/source.QVB", dir.path() + "/Book.QVB", server.url());
    setSessionUserId("TESTSESSION", serverOrigin(server.url()));  // no login asked
    const std::string list = dir.path() + "/DownTask.lst";
    DownTask t = task(dir.path() + "/", "Book", 3);
    t.threadCount = 2;
    ASSERT_TRUE(saveTaskList(list, {t}));

    CDownMainView pane(list);
    pane.resize(360, 500);
    pane.show();
    CDownThreadView& pages = pane.threadView();
    EXPECT_EQ(pages.headerItem()->text(0), QString::fromUtf8("页码"));
    EXPECT_EQ(pages.headerItem()->text(1), QString::fromUtf8("完成"));
    pane.taskView().setCurrentItem(pane.taskView().topLevelItem(0));
    pane.runCommand(cmd::TaskStart);

    const QString receiving = QString::fromStdString(gbkToUtf8(text::statusData())) + ":";
    auto rowsReceiving = [&] {
        int n = 0;
        for (int i = 0; i < pages.topLevelItemCount(); ++i) {
            const QTreeWidgetItem* row = pages.topLevelItem(i);
            // 12,000 of the image's 40,006 bytes (its record head and page), as the client counts.
            if (row->text(0).startsWith(receiving) && row->text(1) == QStringLiteral("29%")) ++n;
        }
        return n;
    };
    ASSERT_TRUE(downtest::pumpUntil([&] { return rowsReceiving() == 2; })) << pages.topLevelItemCount() << " rows";
    ASSERT_EQ(pages.topLevelItemCount(), 2);  // one per worker, not one per page
    QStringList titles;
    for (int i = 0; i < 2; ++i) {
        const QTreeWidgetItem* row = pages.topLevelItem(i);
        titles << row->text(0).mid(receiving.size());
        EXPECT_EQ(row->toolTip(0), row->text(0));
    }
    titles.sort();
    EXPECT_EQ(titles, (QStringList{"Page 1", "Page 2"}));

    pane.runCommand(cmd::TaskStop);
    ASSERT_TRUE(downtest::pumpUntil([&] { return !pane.commandState(cmd::TaskStop)->enabled; }));
    EXPECT_EQ(pages.topLevelItemCount(), 0);
    setSessionUserId("");
}

// The task rows say what becomes of each task: its figures while it runs (also told for the
// frame's status bar), then its state in words with its date, and each failed page with its
// reason in the tip; "清除已完成" takes the finished tasks only.
TEST(DownloadViews, TaskRowsTellWhatBecameOfEachTask)
{
    folivo::test::ensureApp();
    folivo::test::TempDir dir;
    const std::string serverDir = dir.path() + "/server";
    std::filesystem::create_directories(serverDir);
    downtest::makeBook(serverDir + "/source.QVB", 3, 40000);
    // Page 2 is refused, page 3 never comes.
    downtest::ServerProcess server({"--root", serverDir, "--fault", "error-page=2", "--fault", "stall@3"});
    for (const char* name : {"Done", "Failing", "Stalling"})
        downtest::makeTarget(serverDir + "/source.QVB", dir.path() + "/" + name + ".QVB", server.url());
    setSessionUserId("TESTSESSION", serverOrigin(server.url()));
    const std::string list = dir.path() + "/DownTask.lst";
    DownTask stalling = task(dir.path() + "/", "Stalling", 0);
    *stalling.pages = {2};
    ASSERT_TRUE(saveTaskList(list, {task(dir.path() + "/", "Done", 1), task(dir.path() + "/", "Failing", 2), stalling}));

    CDownMainView pane(list);
    pane.resize(600, 500);
    pane.show();
    pane.threadView().engine().setRetryPause(std::chrono::milliseconds(20));
    QStringList told;
    pane.onRunningFigures = [&](const QString& text) { told << text; };
    CDownTaskView& rows = pane.taskView();
    EXPECT_EQ(rows.headerItem()->text(2), QString::fromUtf8("状态"));
    EXPECT_EQ(rows.headerItem()->text(3), QString::fromUtf8("进度"));
    EXPECT_EQ(rows.topLevelItem(1)->text(2), QString::fromUtf8("已停止"));
    for (int row : {0, 1, 2}) {
        rows.setCurrentItem(rows.topLevelItem(row));
        pane.runCommand(cmd::TaskStart);
    }
    EXPECT_EQ(rows.topLevelItem(2)->text(2), QString::fromUtf8("等待"));
    // The last task runs once the others have ended, and stalls: its figures, also for the frame.
    ASSERT_TRUE(downtest::pumpUntil([&] { return rows.topLevelItem(2)->text(2) == QString::fromUtf8("下载中"); }));
    ASSERT_TRUE(downtest::pumpUntil([&] { return !told.isEmpty() && !told.back().isEmpty(); }));
    EXPECT_TRUE(told.back().startsWith(QString::fromUtf8("Stalling  0/1页  0 B  0 B/s"))) << told.back().toStdString();
    EXPECT_TRUE(rows.topLevelItem(2)->text(3).startsWith(QString::fromUtf8("0/1页"))) << rows.topLevelItem(2)->text(3).toStdString();

    auto when = [&](int row) {
        const auto at = pane.taskView().tasks().tasks()[static_cast<size_t>(row)].endedAt;
        return QDateTime::fromSecsSinceEpoch(at).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    };
    EXPECT_EQ(rows.topLevelItem(0)->text(2), QString::fromUtf8("已完成 ") + when(0));
    EXPECT_EQ(rows.topLevelItem(0)->text(3), QString::fromUtf8("1/1页"));
    EXPECT_EQ(rows.topLevelItem(1)->text(2), QString::fromUtf8("未完成(1页失败) ") + when(1));
    EXPECT_EQ(rows.topLevelItem(1)->text(3), QString::fromUtf8("1/2页"));
    const QStringList tip = rows.topLevelItem(1)->toolTip(2).split('\n');
    ASSERT_EQ(tip.size(), 2);
    EXPECT_TRUE(tip[1].startsWith(QString::fromUtf8("第2页: ")) && tip[1].size() > 6) << tip[1].toStdString();

    rows.setCurrentItem(rows.topLevelItem(2));
    pane.runCommand(cmd::TaskStop);
    ASSERT_TRUE(downtest::pumpUntil([&] { return !pane.taskView().tasks().busy(); }));
    EXPECT_EQ(rows.topLevelItem(2)->text(2), QString::fromUtf8("已停止"));
    pane.onRunningFigures = nullptr;

    ASSERT_TRUE(pane.commandState(cmd::TaskClearFinished)->enabled);
    pane.runCommand(cmd::TaskClearFinished);
    ASSERT_EQ(rows.topLevelItemCount(), 2);
    EXPECT_EQ(rows.topLevelItem(0)->text(0), QStringLiteral("Failing"));
    EXPECT_EQ(namesInFile(list), (std::vector<std::string>{"Failing", "Stalling"}));
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/Done.QVB"));
    EXPECT_FALSE(pane.commandState(cmd::TaskClearFinished)->enabled);
    setSessionUserId("");
}

// A task whose book was deleted outside says so, and its properties let the user choose another
// target (for the others the target stays fixed).
TEST(DownloadViews, GoneBookGetsANewTargetInItsProperties)
{
    folivo::test::ensureApp();
    folivo::test::TempDir dir;
    const std::string list = dir.path() + "/DownTask.lst";
    ASSERT_TRUE(saveTaskList(list, {task(dir.path() + "/gone/", "甲书", 3)}));
    std::filesystem::create_directories(dir.path() + "/found");
    ASSERT_TRUE(cfb::CompoundStorage::create(dir.path() + "/found/乙书.QVB"));

    CDownMainView pane(list);
    CDownTaskView& rows = pane.taskView();
    EXPECT_EQ(rows.topLevelItem(0)->text(2), QString::fromUtf8("目标图书已不存在"));
    std::vector<bool> fixed;
    rows.runSettingsDialog = [&](DownloadSettingsDialog& d) {
        fixed.push_back(d.fixed());
        d.targetDirectory = dir.path() + "/found/";
        d.fileName = "乙书";
        return true;
    };
    rows.setCurrentItem(rows.topLevelItem(0));
    pane.runCommand(cmd::TaskProperties);
    EXPECT_EQ(fixed, std::vector<bool>{false});
    EXPECT_EQ(rows.topLevelItem(0)->text(0), QString::fromUtf8("乙书"));
    EXPECT_EQ(rows.topLevelItem(0)->text(2), QString::fromUtf8("已停止"));
    EXPECT_EQ(namesInFile(list), std::vector<std::string>{"乙书"});
    // Its book is there now: the target is fixed again.
    pane.runCommand(cmd::TaskProperties);
    EXPECT_EQ(fixed, (std::vector<bool>{false, true}));
    EXPECT_EQ(pane.taskView().tasks().tasks()[0].directory, dir.path() + "/found/");
}

}  // namespace
