// The download tab over a real "DownTask.lst": the task rows, the commands the selected task
// allows, and that every change the user makes there is in the file at once.
#include "app/core/command_ids.h"
#include "net/download/down_task.h"
#include "net/download/task_list.h"
#include "net/views/down_views.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_dir.h"

#include <QAction>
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
    // The last row: up, not down; start and delete; no stop (it is stopped), no properties yet.
    rows.setCurrentItem(rows.topLevelItem(1));
    QApplication::processEvents();
    EXPECT_TRUE(enabled(cmd::TaskUp));
    EXPECT_FALSE(enabled(cmd::TaskDown));
    EXPECT_TRUE(enabled(cmd::TaskStart));
    EXPECT_FALSE(enabled(cmd::TaskStop));
    EXPECT_TRUE(enabled(cmd::TaskDelete));
    EXPECT_FALSE(enabled(cmd::TaskProperties));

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

    // The toolbar follows the selection.
    int enabledButtons = 0;
    for (QAction* a : pane.toolBar().actions()) enabledButtons += a->isEnabled() ? 1 : 0;
    EXPECT_GT(enabledButtons, 0);
}

}  // namespace
