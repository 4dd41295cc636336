/*
 * Runs a queue of download tasks one at a time and keeps it on disk. Messages and commands change
 * tasks_, save the whole list, and report row changes to the observers. startTask hands a row to
 * the engine; the engine's page reports gather in the run counters through Follower until
 * taskEnded copies them into the task and looks for the next waiting one. The running task is
 * found by its state, not by a remembered index, because rows can move while it runs. load has to
 * come before the first change, since a save replaces the file with whatever tasks_ holds.
 */
#include "net/download/task_list.h"

#include "app/core/messages.h"
#include "app/core/qt_window.h"
#include "app/core/replace_file.h"
#include "store/compound/compound_storage.h"
#include "store/library.h"

#include <QObject>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace folivo::net {
namespace {

// The whole file; false when it exists but cannot be read. A missing file reads as empty.
bool readWhole(const std::string& path, std::string& out, bool& exists)
{
    out.clear();
    exists = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing file is a success with `exists` false; another open error is a failure, which load
    // treats like damage.
    if (fd < 0) return errno == ENOENT;
    exists = true;
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt the read before any byte arrives, so it is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

// A name beside `path` that nothing holds yet.
std::string asideName(const std::string& path)
{
    std::string name = path + ".damaged";
    struct stat st;
    // Gives "x.damaged", then "x.damaged-1", "x.damaged-2" and so on. lstat makes a dangling link
    // count as taken too.
    for (int n = 1; ::lstat(name.c_str(), &st) == 0 && n < 1000; ++n) name = path + ".damaged-" + std::to_string(n);
    return name;
}

bool bookIsGone(const DownTask& t)
{
    struct stat st;
    // Only ENOENT means gone. Another error, such as a folder without permission, leaves the book
    // counted as present.
    return ::stat(t.bookPath().c_str(), &st) != 0 && errno == ENOENT;
}

// A path spelled plainly: no "." or "..", no doubled or trailing "/".
std::string plainPath(const std::string& path)
{
    // Works on the text alone, without the disk, so links are not resolved: "/a/./b//c/" becomes
    // "/a/b/c".
    std::string out = std::filesystem::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace

std::string taskStateText(const DownTask& t)
{
    switch (t.state) {
    case TaskState::Running: return "下载中";
    case TaskState::Waiting: return "等待";
    default: break;
    }
    // Only a stopped task gets here, and a missing book hides its outcome: a finished task whose
    // file was removed reads as gone, not as finished.
    if (t.bookGone) return "目标图书已不存在";
    switch (t.outcome) {
    case TaskOutcome::Finished: return "已完成";
    case TaskOutcome::Incomplete: return "未完成(" + std::to_string(t.failures.size()) + "页失败)";
    default: return "已停止";
    }
}

bool saveTaskList(const std::string& path, const std::vector<DownTask>& tasks)
{
    std::string bytes;
    // When encoding fails, replaceFile is not called and the old file stays.
    return encodeTaskList(tasks, bytes) && replaceFile(path, bytes, true);
}

bool deleteBookIfUnused(const std::string& path)
{
    struct stat st;
    // A book that is already missing counts as deleted, so its task can still be removed with
    // `deleteBook` set.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    // Held exclusively while it goes: nobody can open it between the check and the removal.
    auto held = cfb::CompoundStorage::open(path, cfb::Access::ReadWrite);
    if (!held) return false;
    return ::unlink(path.c_str()) == 0;
}

TaskList::TaskList(std::string filePath) : filePath_(std::move(filePath))
{
    handleOwner_ = new QObject;
    handle_ = makeQtWindow(handleOwner_, this);
    // Moves are made on the interface thread, where the list lives.
    moveListener_ = library::addMoveListener([this](const std::string& from, const std::string& to) { bookMoved(from, to); });
}

TaskList::~TaskList()
{
    // The listener captures `this` and the engine holds a pointer to follower_, so both are taken
    // back before the members go.
    library::removeMoveListener(moveListener_);
    unfollow();
    delete handleOwner_;
    handleOwner_ = nullptr;
}

LResult TaskList::onMessage(const WindowMessage& m)
{
    try {
        switch (m.id) {
        case UM_ADD_TASK:
            // The sender's task is valid only during the send; add takes it by value and gives it
            // a page list of its own.
            if (m.wParam) add(*reinterpret_cast<const DownTask*>(m.wParam));
            return 0;
        case UM_TASK_ENDED: taskEnded(m.wParam == 1); return 0;
        default: return 0;
        }
    } catch (...) {
        return 0;  // a failure while adding is swallowed; the list keeps its state
    }
}

void TaskList::follow(DownloadEngine& engine)
{
    // Leaves any earlier engine first, so follower_ is registered with one engine at a time and
    // pages are not counted from two.
    unfollow();
    followed_ = &engine;
    follower_.list = this;
    engine.addObserver(&follower_);
    engine.setTaskList(handle_);
    engine_ = engine.handle();
}

void TaskList::unfollow()
{
    // engine_ keeps its handle, so tasks can still be started and stopped, but without page
    // reports. followed_ is already null when the engine went first.
    if (followed_) followed_->removeObserver(&follower_);
    followed_ = nullptr;
}

void TaskList::Follower::pageFinished(std::uint32_t page, bool ok, bool /*skipped*/, const std::string& error)
{
    if (ok) {
        ++list->runStored_;
        // A page that failed and later succeeds counts only as stored. Failures are keyed by page,
        // so a page failing twice counts once, with its latest reason.
        list->runFailures_.erase(page);
    } else {
        list->runFailures_[page] = error;
    }
}

int TaskList::runningRow() const
{
    for (size_t i = 0; i < tasks_.size(); ++i)
        if (tasks_[i].state == TaskState::Running) return static_cast<int>(i);
    return -1;
}

TransferFigures TaskList::runningFigures() const
{
    const int row = runningRow();
    if (row < 0 || !followed_) return {};
    // While the engine is not running, its count of wanted pages is not used; the task's own page
    // count stands in.
    const std::size_t wanted = followed_->running() ? followed_->pagesWanted() : tasks_[static_cast<size_t>(row)].pageCount();
    return transferFigures(wanted, runStored_, runFailures_.size(), followed_->bytesReceived(), runStart_,
                           std::chrono::steady_clock::now());
}

void TaskList::addObserver(TaskListObserver* observer)
{
    observers_.push_back(observer);
}

void TaskList::removeObserver(TaskListObserver* observer)
{
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

template <typename Event>
void TaskList::tell(Event event)
{
    // Goes through a copy, so an observer may add or remove observers while it is being told. One
    // removed during the round still gets this event and must live until it ends.
    for (TaskListObserver* o : std::vector<TaskListObserver*>(observers_)) event(o);
}

TaskList::LoadOutcome TaskList::load()
{
    std::string bytes;
    bool exists = false;
    const bool readable = readWhole(filePath_, bytes, exists);
    TaskListRead read;
    if (readable) read = decodeTaskList(bytes);
    for (DownTask& t : read.tasks) {
        // Looked up on disk at each load, because books can come and go between runs.
        t.bookGone = bookIsGone(t);
        // Appends to tasks_ without clearing it, so a second load would list the tasks twice.
        tasks_.push_back(std::move(t));
    }
    busy_ = false;
    LoadOutcome outcome = exists ? LoadOutcome::Loaded : LoadOutcome::NoFile;
    if (!readable || read.damaged) {
        loadProblem_ = readable ? read.problem : "the file cannot be read";
        const std::string aside = asideName(filePath_);
        // Renaming frees the original name, so the next save can write there without destroying
        // the damaged file.
        if (::rename(filePath_.c_str(), aside.c_str()) == 0) {
            keptAside_ = aside;
            outcome = LoadOutcome::KeptAside;
        } else {
            // From here on save returns false before touching the file.
            saveBlocked_ = true;
            outcome = LoadOutcome::Blocked;
        }
    }
    tell([](TaskListObserver* o) { o->rowsChanged(); });
    return outcome;
}

bool TaskList::save()
{
    return !saveBlocked_ && saveTaskList(filePath_, tasks_);
}

void TaskList::changed()
{
    // The result of the save is dropped, so a failed write does not undo the change in memory.
    // Telling the observers is left to the caller.
    save();
}

bool TaskList::canMoveUp(int row) const
{
    // Only the chosen row must not be Running; its neighbour may be, and then the running task
    // changes its row.
    return validRow(row) && row > 0 && tasks_[static_cast<size_t>(row)].state != TaskState::Running;
}

bool TaskList::canMoveDown(int row) const
{
    return validRow(row) && static_cast<size_t>(row) + 1 < tasks_.size() &&
           tasks_[static_cast<size_t>(row)].state != TaskState::Running;
}

bool TaskList::canRemove(int row) const
{
    return validRow(row) && tasks_[static_cast<size_t>(row)].state != TaskState::Running;
}

bool TaskList::canStart(int row) const
{
    return validRow(row) && tasks_[static_cast<size_t>(row)].state == TaskState::Stopped;
}

bool TaskList::canStop(int row) const
{
    return validRow(row) && tasks_[static_cast<size_t>(row)].state != TaskState::Stopped;
}

bool TaskList::startTask(int row)
{
    // The row is not checked here; callers pass a valid one.
    DownTask& task = tasks_[static_cast<size_t>(row)];
    // Set before the send, which may wait for the user: another task started meanwhile then sees
    // the list busy and becomes Waiting.
    busy_ = true;
    task.state = TaskState::Running;
    // The engine reports the pages it finds complete while it starts.
    runStart_ = std::chrono::steady_clock::now();
    runStored_ = 0;
    runFailures_.clear();
    stopAsked_ = false;
    // Without an engine the task counts as refused.
    const LResult refused = engine_ ? sendIfAlive(engine_, {UM_START_TASK, reinterpret_cast<WParam>(&task), 0, {}}) : 1;
    // A result of 0 counts only if the engine is still alive after the send.
    if (refused == 0 && engine_ && engine_->isAlive()) {
        // The start may have waited for the user (the login): the pace counts from now.
        runStart_ = std::chrono::steady_clock::now();
        return true;
    }
    // A refused task may have ended already (the engine posts its end); either way it is not
    // running now.
    task.state = TaskState::Stopped;
    // Looked up afresh, because refusalText chooses its message by this flag.
    task.bookGone = bookIsGone(task);
    busy_ = false;
    return false;
}

void TaskList::add(DownTask task)
{
    DownTask copy = task;
    // `pages` is a shared pointer, so copying the task alone would share the sender's list. A null
    // pointer becomes an empty list.
    copy.pages = std::make_shared<std::vector<std::uint32_t>>(task.pages ? *task.pages : std::vector<std::uint32_t>{});
    tasks_.push_back(std::move(copy));
    const int row = static_cast<int>(tasks_.size()) - 1;
    // The state as asked for is kept before a busy list turns Running into Waiting. With nothing
    // running, both Running and Waiting start at once; a Stopped task is only appended.
    const TaskState state = tasks_.back().state;
    if (state == TaskState::Running && busy_) tasks_.back().state = TaskState::Waiting;
    changed();
    tell([](TaskListObserver* o) { o->rowsChanged(); });
    if (state == TaskState::Running || (state == TaskState::Waiting && !busy_)) {
        if (busy_) return;
        if (!startTask(row)) {
            changed();
            tell([row](TaskListObserver* o) { o->rowStateChanged(row); });
            // The text is made before the observers are told, so it does not depend on the row if
            // one of them changes the list.
            const std::string text = refusalText(tasks_.back());
            tell([&text](TaskListObserver* o) { o->userMessage(text); });
            return;
        }
        changed();
        tell([row](TaskListObserver* o) { o->rowStateChanged(row); });
    }
}

void TaskList::moveUp(int row)
{
    if (!canMoveUp(row)) return;
    std::swap(tasks_[static_cast<size_t>(row)], tasks_[static_cast<size_t>(row) - 1]);
    changed();
    tell([](TaskListObserver* o) { o->rowsChanged(); });
    // Comes after rowsChanged, so the selection is made on the redrawn rows: row 3 moved up is
    // chosen as row 2.
    tell([row](TaskListObserver* o) { o->rowChosen(row - 1); });
}

void TaskList::moveDown(int row)
{
    if (!canMoveDown(row)) return;
    std::swap(tasks_[static_cast<size_t>(row)], tasks_[static_cast<size_t>(row) + 1]);
    changed();
    tell([](TaskListObserver* o) { o->rowsChanged(); });
    tell([row](TaskListObserver* o) { o->rowChosen(row + 1); });
}

TaskList::RemoveResult TaskList::remove(int row, bool deleteBook)
{
    if (!canRemove(row)) return RemoveResult::NotAllowed;
    if (deleteBook && !deleteBookIfUnused(tasks_[static_cast<size_t>(row)].bookPath()))
        return RemoveResult::BookNotDeleted;
    tasks_.erase(tasks_.begin() + row);
    changed();
    tell([](TaskListObserver* o) { o->rowsChanged(); });
    return RemoveResult::Removed;
}

void TaskList::start(int row)
{
    if (!canStart(row)) return;
    if (busy_) {
        // taskEnded picks it up once the running task is over.
        tasks_[static_cast<size_t>(row)].state = TaskState::Waiting;
        changed();
        tell([row](TaskListObserver* o) { o->rowStateChanged(row); });
        return;
    }
    const bool started = startTask(row);
    changed();
    tell([row](TaskListObserver* o) { o->rowStateChanged(row); });
    if (!started) {
        const std::string text = refusalText(tasks_[static_cast<size_t>(row)]);
        tell([&text](TaskListObserver* o) { o->userMessage(text); });
    }
}

void TaskList::stop(int row)
{
    if (!canStop(row)) return;
    if (tasks_[static_cast<size_t>(row)].state == TaskState::Running && engine_) {
        // Set before the send, so it is in place however soon the end is reported; taskEnded then
        // records a stop instead of a result.
        stopAsked_ = true;
        sendIfAlive(engine_, {UM_STOP_TASK, 0, 0, {}});
    }
}

void TaskList::taskEnded(bool finished)
{
    // Stays -1 when no row is Running; then no outcome is recorded and the search begins at row 0.
    int ended = -1;
    for (size_t i = 0; i < tasks_.size(); ++i)
        if (tasks_[i].state == TaskState::Running) {
            ended = static_cast<int>(i);
            break;
        }
    busy_ = false;
    // The ended task stays, saying what became of it; the search for the next waiting task
    // begins at the row after it.
    size_t from = 0;
    if (ended >= 0) {
        DownTask& t = tasks_[static_cast<size_t>(ended)];
        t.state = TaskState::Stopped;
        t.pagesStored = runStored_;
        t.failures.clear();
        // The map is sorted, so failures are listed by rising page number.
        for (const auto& [page, reason] : runFailures_) t.failures.push_back({page, reason});
        // A stop by the user says stopped, whatever failed before it.
        t.outcome = stopAsked_            ? TaskOutcome::None
                    : !t.failures.empty() ? TaskOutcome::Incomplete
                    : finished            ? TaskOutcome::Finished
                                          : TaskOutcome::None;
        t.endedAt = static_cast<std::int64_t>(std::time(nullptr));
        from = static_cast<size_t>(ended) + 1;
        tell([ended](TaskListObserver* o) { o->rowStateChanged(ended); });
    }
    stopAsked_ = false;
    changed();
    std::vector<size_t> order;
    // The search wraps round: with five rows and row 2 ended, the order is 3, 4, 0, 1, 2. The min
    // in the next loop covers a list that an observer shortened when told.
    for (size_t i = from; i < tasks_.size(); ++i) order.push_back(i);
    for (size_t i = 0; i < std::min(from, tasks_.size()); ++i) order.push_back(i);
    for (size_t i : order) {
        if (tasks_[i].state != TaskState::Waiting) continue;
        const int row = static_cast<int>(i);
        const bool started = startTask(row);
        changed();
        tell([row](TaskListObserver* o) { o->rowStateChanged(row); });
        // The first task that starts ends the search. A refused one is left Stopped, so each
        // waiting task gets one try.
        if (started) return;
        tell([](TaskListObserver* o) { o->userMessage("无法下载这本图书!"); });
    }
}

void TaskList::bookMoved(const std::string& fromPath, const std::string& toPath)
{
    const std::string from = plainPath(fromPath), to = plainPath(toPath);
    // Everything lies below "/", so a move of the root would match every task.
    if (from.empty() || to.empty() || from == "/") return;
    bool moved = false;
    for (DownTask& t : tasks_) {
        const std::string dir = plainPath(t.directory);
        // The added slash keeps "/lib/art" from matching "/lib/artists". Moving "/lib/art" to
        // "/lib/old" turns "/lib/art/x" into "/lib/old/x/".
        if (dir == from || dir.rfind(from + "/", 0) == 0) {
            // Its category or one above it.
            t.directory = to + dir.substr(from.size()) + "/";
        } else {
            // Its book itself, under whatever case its extension has.
            const std::filesystem::path f(from);
            const std::string file = f.filename().string();
            // An empty fileName means the name plus a four-character extension: "Moon" fits
            // "Moon.QVB", 8 characters against 4 + 4. Otherwise the whole file name must match.
            const bool isItsBook =
                f.parent_path().string() == dir &&
                (t.fileName.empty() ? file.size() == t.name.size() + 4 && file.compare(0, t.name.size(), t.name) == 0 &&
                                          library::isBookFileName(file)
                                    : file == t.fileName);
            if (!isItsBook) continue;
            const std::filesystem::path n(to);
            const std::string newFile = n.filename().string();
            t.directory = n.parent_path().string() + "/";
            // A file that is no book's any more leaves the task without its book.
            if (library::isBookFileName(newFile)) {
                t.name = newFile.substr(0, newFile.size() - 4);
                // Only an extension other than exactly ".QVB" needs the full name kept.
                t.fileName = newFile.compare(newFile.size() - 4, 4, ".QVB") == 0 ? std::string() : newFile;
            }
        }
        t.bookGone = bookIsGone(t);
        moved = true;
    }
    // A move that touches no task causes no write and no redraw.
    if (!moved) return;
    changed();
    tell([](TaskListObserver* o) { o->rowsChanged(); });
}

void TaskList::setTarget(int row, std::string directory, std::string name)
{
    if (!canEditProperties(row)) return;
    DownTask& t = tasks_[static_cast<size_t>(row)];
    // The directory is kept with a closing slash, as bookMoved also leaves it.
    if (!directory.empty() && directory.back() != '/') directory += '/';
    t.directory = std::move(directory);
    t.name = std::move(name);
    // A file name kept from the old book would otherwise still apply beside the new name.
    t.fileName.clear();
    t.bookGone = bookIsGone(t);
    changed();
    tell([row](TaskListObserver* o) { o->rowStateChanged(row); });
}

std::string TaskList::refusalText(const DownTask& t)
{
    return t.bookGone ? "目标图书已不存在" : "无法下载图书:" + t.name;
}

bool TaskList::canClearFinished() const
{
    return std::any_of(tasks_.begin(), tasks_.end(), [](const DownTask& t) {
        // The state is checked too, because the outcome of an earlier run stays until the next
        // end: a finished task that was started again still says Finished while it waits or runs.
        return t.state == TaskState::Stopped && t.outcome == TaskOutcome::Finished;
    });
}

int TaskList::clearFinished()
{
    const auto from = std::remove_if(tasks_.begin(), tasks_.end(), [](const DownTask& t) {
        return t.state == TaskState::Stopped && t.outcome == TaskOutcome::Finished;
    });
    const int removed = static_cast<int>(tasks_.end() - from);
    if (removed == 0) return 0;
    tasks_.erase(from, tasks_.end());
    changed();
    tell([](TaskListObserver* o) { o->rowsChanged(); });
    return removed;
}

void TaskList::setProperties(int row, std::uint8_t threadCount, std::int32_t redownload, std::uint8_t flags)
{
    if (!canEditProperties(row)) return;
    DownTask& t = tasks_[static_cast<size_t>(row)];
    t.threadCount = threadCount;
    t.redownload = redownload;
    t.flags = flags;
    // Saved without telling the observers.
    changed();
}

}  // namespace folivo::net
