// The download tab ("下载任务"): CDownMainView holds a toolbar over a splitter with the task list
// (CDownTaskView) above the progress list (CDownThreadView). The views only draw the models:
// the task list model (net/download/task_list.h) and the download engine
// (net/download/download_engine.h), which the views own and which do the work.
#pragma once

#include "app/command_target.h"
#include "net/download/download_engine.h"
#include "net/download/task_list.h"
#include "net/views/download_settings_dialog.h"

#include <QTreeWidget>
#include <QWidget>

#include <functional>
#include <memory>

class QAction;
class QSplitter;
class QToolBar;

namespace folivo::net {

// The progress list: one row per worker, its page ("页码") and percentage ("完成").
class CDownThreadView : public QTreeWidget, public DownloadObserver {
public:
    explicit CDownThreadView(QWidget* parent = nullptr);
    // Program end: no report any more, a running task stops, and the workers get at most 8 s.
    ~CDownThreadView() override;
    DownloadEngine& engine() { return *engine_; }

    void rowsReset() override;
    void rowChanged(int row) override;

private:
    void showRow(int row);
    std::unique_ptr<DownloadEngine> engine_;
};

// The task list: one row per task, its name ("名称"), page count ("页数"), state in words
// ("状态", with the failed pages and their reasons in its tip) and progress ("进度": pages stored
// of pages wanted, and while it runs bytes, speed and time left), its state as the row's icon.
// It takes the task commands (up, down, delete, start, stop, properties, clear finished).
class CDownTaskView : public QTreeWidget, public TaskListObserver, public CommandTarget {
public:
    CDownTaskView(const std::string& listFile, DownloadEngine& engine, QWidget* parent = nullptr);
    ~CDownTaskView() override;
    TaskList& tasks() { return *tasks_; }

    std::optional<CommandState> commandState(int id) override;
    void runCommand(int id) override;

    void rowsChanged() override;
    void rowStateChanged(int row) override;
    void rowChosen(int row) override;
    void userMessage(const std::string& text) override;
    // Draws the running task's row anew (its figures); the figures in one line, empty when
    // nothing runs.
    QString refreshRunning();

    // The question asked before a task is deleted (Yes, No or Cancel); replaceable for tests.
    std::function<int()> askDeleteBook;  // a QMessageBox::StandardButton
    // Shows a message box (caption "消息", error icon); replaceable for tests.
    std::function<void(const QString&)> showMessage;
    // Runs the settings dialog of "属性" (target fixed): true for OK. Replaceable for tests.
    std::function<bool(DownloadSettingsDialog&)> runSettingsDialog;

private:
    int selectedRow() const;
    void showRow(int row);
    void editProperties(int row);
    std::unique_ptr<TaskList> tasks_;
};

// The tab's container: toolbar (下载, 停止 | 上移, 下移 | 删除, 属性) and the splitter.
class CDownMainView : public QWidget, public CommandTarget {
public:
    explicit CDownMainView(const std::string& listFile, QWidget* parent = nullptr);
    CDownTaskView& taskView() { return *taskView_; }
    CDownThreadView& threadView() { return *threadView_; }
    QToolBar& toolBar() { return *toolBar_; }

    std::optional<CommandState> commandState(int id) override { return taskView_->commandState(id); }
    void runCommand(int id) override { taskView_->runCommand(id); }
    // Enables the toolbar's buttons as the selected task allows.
    void updateCommands();
    // Told the running task's figures once a second (empty when nothing runs), for the frame's
    // status bar while the tab is hidden.
    std::function<void(const QString&)> onRunningFigures;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QToolBar* toolBar_ = nullptr;
    QSplitter* splitter_ = nullptr;
    CDownThreadView* threadView_ = nullptr;
    CDownTaskView* taskView_ = nullptr;
    std::vector<std::pair<int, QAction*>> actions_;
};

}  // namespace folivo::net
