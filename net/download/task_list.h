// TaskList: the download queue without any widget. It holds the tasks in list order, runs one
// at a time through the download engine, and keeps the file "DownTask.lst" in the library
// folder up to date.
//
// Messages: it receives UM_ADD_TASK (wParam a DownTask pointer, valid during the send: texts and
// page list are copied) and UM_TASK_ENDED (wParam 1 finished, 0 stopped) through its handle; it
// sends UM_START_TASK (wParam a DownTask pointer, valid during the send; result 0 started, 1
// refused) and UM_STOP_TASK to the engine's handle. Everything runs on the interface thread.
//
// The file: written after every add, removal, move, state or property change, through a
// temporary file that is flushed to disk and renamed over the old one, so a kill at any moment
// leaves the old list or the new one. Read once by load(), at start-up. A file that does not
// read whole is kept aside under a name of its own ("DownTask.lst.damaged", numbered when
// that is taken) and the tasks read before the damage are kept; if it cannot be set aside the
// list is never written in this run, so the file is never replaced by what little was read.
#pragma once

#include "app/core/window.h"
#include "net/download/down_task.h"
#include "net/download/download_engine.h"
#include "net/download/transfer_figures.h"

#include <chrono>
#include <map>

#include <string>
#include <vector>

class QObject;

namespace folivo::net {

class TaskListObserver {
public:
    virtual ~TaskListObserver() = default;
    // The rows are to be drawn anew (tasks added, removed, moved).
    virtual void rowsChanged() {}
    // The state (icon) of one row changed.
    virtual void rowStateChanged(int /*row*/) {}
    // A row is to be selected (after a move).
    virtual void rowChosen(int /*row*/) {}
    // A message box the user must see (UTF-8 text, error icon).
    virtual void userMessage(const std::string& /*text*/) {}
};

class TaskList : public MessageTarget {
public:
    // `filePath` is "<library>/DownTask.lst".
    explicit TaskList(std::string filePath);
    ~TaskList() override;
    TaskList(const TaskList&) = delete;
    TaskList& operator=(const TaskList&) = delete;

    LResult onMessage(const WindowMessage& message) override;
    const WindowHandle& handle() const { return handle_; }
    // The engine that runs the tasks (UM_START_TASK, UM_STOP_TASK).
    void setEngine(WindowHandle engine) { engine_ = std::move(engine); }
    // The engine that runs the tasks, followed page by page for the figures and failures of the
    // running task; it reports the ends here. The engine must outlive the list or unfollow it.
    void follow(DownloadEngine& engine);
    void unfollow();
    void addObserver(TaskListObserver* observer);
    void removeObserver(TaskListObserver* observer);

    enum class LoadOutcome {
        NoFile,     // no file (or 3 bytes or less): an empty list
        Loaded,     // every task read
        KeptAside,  // damaged: set aside (keptAsidePath), the tasks before the damage kept
        Blocked,    // unreadable or damaged and could not be set aside: never written this run
    };
    // Reads the file (once, at start-up); every task is Stopped.
    LoadOutcome load();
    const std::string& keptAsidePath() const { return keptAside_; }
    const std::string& loadProblem() const { return loadProblem_; }
    // Writes the list now; false when it could not (the old file stays as it was).
    bool save();
    const std::string& filePath() const { return filePath_; }

    const std::vector<DownTask>& tasks() const { return tasks_; }
    bool busy() const { return busy_; }
    // The figures of the Running task (all zero when none runs or no engine is followed).
    TransferFigures runningFigures() const;
    // The row of the Running task, or -1.
    int runningRow() const;

    // The commands, with the rules for when each is possible (row = index in tasks()).
    bool canMoveUp(int row) const;
    bool canMoveDown(int row) const;
    bool canRemove(int row) const;
    bool canStart(int row) const;
    bool canStop(int row) const;
    bool canEditProperties(int row) const { return canRemove(row); }

    // UM_ADD_TASK: appended; started at once when it is Running, or Waiting while nothing runs.
    void add(DownTask task);
    void moveUp(int row);
    void moveDown(int row);
    enum class RemoveResult { Removed, BookNotDeleted, NotAllowed };
    // Removes the task; with `deleteBook` its book file goes first, and a book that cannot be
    // deleted (open here or in another program, or anything else) keeps the task.
    RemoveResult remove(int row, bool deleteBook);
    // Starts a Stopped task, or makes it Waiting while another runs.
    void start(int row);
    // Stops the Running task (the engine reports the end); a Waiting task is left as it is.
    void stop(int row);
    // UM_TASK_ENDED: the running task becomes Stopped and keeps what became of it (finished,
    // pages failed with their reasons, or stopped); the next Waiting task starts.
    void taskEnded(bool finished);
    // The properties the settings dialog changes.
    void setProperties(int row, std::uint8_t threadCount, std::int32_t redownload, std::uint8_t flags);
    // A book or folder of the library moved from `from` to `to`: the tasks whose book was it or
    // lies below it follow it (the list is saved).
    void bookMoved(const std::string& from, const std::string& to);
    // A new target for a task whose book is gone: the category folder and the book's file name
    // without ".QVB" (the book to make or to go on in).
    void setTarget(int row, std::string directory, std::string name);
    // Removes every finished task (their books stay); the number removed.
    int clearFinished();
    bool canClearFinished() const;

private:
    struct Follower : DownloadObserver {
        TaskList* list = nullptr;
        void pageFinished(std::uint32_t page, bool ok, bool skipped, const std::string& error) override;
        void engineGone() override { list->followed_ = nullptr; }
    };
    bool validRow(int row) const { return row >= 0 && static_cast<size_t>(row) < tasks_.size(); }
    // Sends UM_START_TASK for the task at `row`; true when the engine took it.
    bool startTask(int row);
    // What the user is told when the engine refuses a task.
    static std::string refusalText(const DownTask& t);
    void changed();  // save, then tell
    template <typename Event>
    void tell(Event event);

    std::string filePath_;
    std::vector<DownTask> tasks_;
    bool busy_ = false;
    bool saveBlocked_ = false;
    std::string keptAside_;
    std::string loadProblem_;
    WindowHandle engine_;
    DownloadEngine* followed_ = nullptr;
    Follower follower_;
    // The running task's run so far: its start, the pages stored, and the failures by page.
    std::chrono::steady_clock::time_point runStart_;
    std::uint32_t runStored_ = 0;
    std::map<std::uint32_t, std::string> runFailures_;
    bool stopAsked_ = false;
    WindowHandle handle_;
    QObject* handleOwner_ = nullptr;
    std::vector<TaskListObserver*> observers_;
    int moveListener_ = 0;
};

// The task's state in words (UTF-8): 等待, 下载中, 已停止, 已完成, 未完成(N页失败), or
// 目标图书已不存在 for a stopped task whose book is gone.
std::string taskStateText(const DownTask& task);

// Writes `tasks` as the task list file at `path`: a flushed temporary file renamed over the old
// one, so the file always reads as the old list or the new one. False when it could not.
bool saveTaskList(const std::string& path, const std::vector<DownTask>& tasks);

// Deletes a book file unless it is open, here or in another program: the file is opened
// exclusively first and removed while held. False when it is open elsewhere or the removal fails.
bool deleteBookIfUnused(const std::string& path);

}  // namespace folivo::net
