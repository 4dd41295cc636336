#include "net/download/download_engine.h"

#include "app/core/app_state.h"
#include "app/core/messages.h"
#include "app/core/qt_window.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "net/debug_trace.h"
#include "net/http_socket.h"
#include "net/protocol.h"
#include "net/texts.h"
#include "store/library.h"
#include "store/stream_download.h"

#include <QObject>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>

namespace folivo::net {
namespace {

// The engine's own messages, posted to itself.
constexpr unsigned UM_DOWN_PROGRESS = kUserBase + 210;  // data: generation; progress slots to read
constexpr unsigned UM_DOWN_TICK = kUserBase + 211;      // data: generation; once a second while running
constexpr unsigned UM_DOWN_LOGIN = kUserBase + 212;     // data: generation; the server wants a login

// A report of a worker whose page ended, posted as UM_PAGE_DONE's data.
struct PageReport {
    std::uint64_t generation = 0;
    std::size_t row = 0;
    std::uint32_t page = 0;
    bool ok = false;
    bool missing = false;  // the server says it has no such page: worth one more try at the end only
    std::string error;     // GBK, the client's last message
};

// Whether a failed request is worth asking again at once. A cut, refused or silent connection
// may well succeed on the next try; a server that says it has no such page says so again two
// seconds later.
bool askAgainAtOnce(DownloadResult result, const std::string& errorText)
{
    return result != DownloadResult::IDS_SERVER_ERROR ||
           (errorText != text::noTextContent() && errorText != text::pageNotFound());
}

bool streamComplete(cfb::CompoundStream& s)
{
    const std::uint64_t size = s.size();
    if (size <= 4) return false;
    unsigned char head[4];
    if (s.seek(0) < 0 || s.read(head, 4) != 4) return false;
    const std::uint64_t total = head[0] | (head[1] << 8) | (head[2] << 16) | (std::uint64_t(head[3]) << 24);
    return total == size - 4;
}

bool sameFile(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The stream sink, counting what arrives and writing it in pieces of kWriteSize bytes, which a
// page of the usual size (a scanned page of some 200 KB) fits in whole. Ten workers each
// appending what a receive brings would interleave their pages sector by sector and pay a write
// (and the storage's and the file's locks, contended by all ten) per receive; a kill loses at
// most one piece, which the next run asks for again by range like any other missing tail. The
// body is received straight into the piece.
class BufferedSink final : public ByteSink {
public:
    static constexpr std::size_t kWriteSize = 256 * 1024;

    // `piece` is the worker's own, kept from page to page, of kWriteSize bytes.
    BufferedSink(cfb::CompoundStream& stream, std::atomic<std::uint64_t>& count, std::vector<char>& piece)
        : inner_(stream), count_(count), piece_(piece)
    {
        piece_.resize(kWriteSize);
    }
    std::uint64_t size() const override { return inner_.size() + held_; }
    bool readFront(void* out, std::size_t n) override { return flush() && inner_.readFront(out, n); }
    bool clear() override
    {
        held_ = 0;
        return inner_.clear();
    }
    bool append(const void* data, std::size_t n) override
    {
        count_ += n;
        if (held_ + n > piece_.size() && !flush()) return false;
        // A large block goes straight through: copying it would only cost.
        if (held_ == 0 && n >= piece_.size() / 2) return inner_.append(data, n);
        std::memcpy(piece_.data() + held_, data, n);
        held_ += n;
        return held_ < piece_.size() || flush();
    }
    char* receiveSpace(std::size_t n) override
    {
        if (held_ + n > piece_.size() && !flush()) return nullptr;
        return n <= piece_.size() ? piece_.data() + held_ : nullptr;
    }
    bool appendReceived(std::size_t n) override
    {
        count_ += n;
        held_ += n;
        return held_ < piece_.size() || flush();
    }
    // Writes what is held; false when the stream refused it (what it refused is dropped, so
    // that the stream's size stays the count of bytes really stored).
    bool flush()
    {
        if (held_ == 0) return true;
        const bool ok = inner_.append(piece_.data(), held_);
        held_ = 0;
        return ok;
    }

private:
    CompoundStreamSink inner_;
    std::atomic<std::uint64_t>& count_;
    std::vector<char>& piece_;
    std::size_t held_ = 0;
};

}  // namespace

// Progress of the workers, kept per row until the engine reads it. The client sends to it as
// to a window; nothing here waits for the interface thread. The engine is woken to read it at
// most once per kProgressPace: a worker reports every receive and every step of a request, and
// waking the interface thread for each (six times a page with one worker) cost more than the
// page's fetch. What comes sooner waits for the next wake-up, the page's end or the next tick.
class ProgressSlots final : public Window {
public:
    static constexpr std::chrono::milliseconds kProgressPace{100};

    ProgressSlots(WindowHandle engine, std::uint64_t generation) : engine_(std::move(engine)), generation_(generation)
    {}
    struct Update {
        bool hasStatus = false;
        std::string status;
        int percent = -1;
    };
    LResult send(WindowMessage m) override
    {
        note(m);
        return 0;
    }
    bool post(WindowMessage m) override
    {
        note(m);
        return true;
    }
    // Asked before every report: a flag, not the engine window's lock, which ten workers would
    // queue for. The engine outlives its task (it ends the task before it goes), and once the
    // task has ended its progress goes nowhere.
    bool isAlive() const override { return open_.load(std::memory_order_relaxed) && !ShuttingDown.load(); }
    void close() { open_ = false; }
    std::map<std::size_t, Update> take()
    {
        std::lock_guard lock(mutex_);
        wakePending_ = false;
        lastTaken_ = std::chrono::steady_clock::now();
        return std::exchange(slots_, {});
    }

private:
    void note(const WindowMessage& m)
    {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            Update& u = slots_[m.wParam];
            if (m.id == UM_FETCH_PROGRESS) {
                u.percent = static_cast<int>(m.lParam);
            } else if (m.id == UM_FETCH_STATUS) {
                if (auto* s = std::any_cast<std::string>(&m.data))
                    u.status = *s;
                else if (m.lParam)
                    u.status = reinterpret_cast<const char*>(m.lParam);
                u.hasStatus = true;
            }
            wake = !wakePending_ && std::chrono::steady_clock::now() - lastTaken_ >= kProgressPace;
            wakePending_ = wakePending_ || wake;
        }
        if (wake) engine_->post(UM_DOWN_PROGRESS, 0, 0, generation_);
    }

    WindowHandle engine_;
    std::uint64_t generation_;
    std::atomic<bool> open_{true};
    std::mutex mutex_;
    std::map<std::size_t, Update> slots_;
    bool wakePending_ = false;
    std::chrono::steady_clock::time_point lastTaken_{};
};

struct DownloadEngine::Job {
    std::uint32_t page = 0;
    std::shared_ptr<cfb::CompoundStream> image;
    std::shared_ptr<cfb::CompoundStream> text;
    std::string imageUrl;
    std::string textUrl;
};

struct DownloadEngine::Run {
    // One worker thread per row, started with the row's first page and given the row's later
    // pages in turn: a thread a page paid for its start and for unmapping its stack each time.
    // A row's hand-over has a lock of its own: the engine and that one worker meet there, not
    // all ten workers and the ticker.
    struct Slot {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<Job> job;  // the page handed to the row's worker, not yet taken
        bool started = false;
        bool closed = false;  // the task ended: the worker ends
    };
    explicit Run(std::size_t rows) : workers(rows) {}

    std::uint64_t generation = 0;
    WindowHandle engine;
    std::shared_ptr<cfb::CompoundStorage> storage;
    std::shared_ptr<ProgressSlots> progress;
    std::chrono::milliseconds retryPause = kRetryPause;
    std::optional<HttpTimeouts> timeouts;  // none: the settings' time-outs
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> bytes{0};
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<int> alive{0};  // pages handed to workers and not yet reported
    bool released = false;      // the engine let go of the book: workers must not touch it
    bool ended = false;         // the task's end was handled: the ticker ends
    std::vector<Slot> workers;
    // The login the server asked for, once per task: asked of the engine by the first worker
    // that hears "LOGIN: TRUE"; the others wait for the same answer.
    enum class Login { Unasked, Asking, Answered } login = Login::Unasked;

    void raiseStop()
    {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        wake.notify_all();
    }
    // Waits for the answer to the task's login (asking for it first, if nobody has); false when
    // the task was stopped meanwhile.
    bool awaitLogin()
    {
        std::unique_lock lock(mutex);
        if (login == Login::Unasked) {
            login = Login::Asking;
            lock.unlock();
            engine->post(UM_DOWN_LOGIN, 0, 0, generation);
            lock.lock();
        }
        wake.wait(lock, [this] { return stop.load() || login == Login::Answered; });
        return !stop;
    }
    void answerLogin()
    {
        {
            std::lock_guard lock(mutex);
            login = Login::Answered;
        }
        wake.notify_all();
    }
    // The pause between two tries; true when a stop ended it.
    bool pause(std::chrono::milliseconds length)
    {
        std::unique_lock lock(mutex);
        return wake.wait_for(lock, length, [this] { return stop.load(); });
    }
};

namespace {

// One page: its parts fetched into their streams, tried again as the task allows.
PageReport fetchPage(DownloadEngine::Run& run, DownloadEngine::Job job, std::size_t row, std::vector<char>& piece)
{
    PageReport report;
    report.generation = run.generation;
    report.row = row;
    report.page = job.page;
    bool ok = true;
    {
        CHttpSocket http;
        for (auto* part : {&job.image, &job.text}) {
            if (!*part) continue;
            const std::string& url = part == &job.image ? job.imageUrl : job.textUrl;
            bool stored = false;
            bool loginAsked = false;
            for (int attempt = 0; attempt < kPageTries && !run.stop; ++attempt) {
                BufferedSink sink(**part, run.bytes, piece);
                HttpRequest request = httpRequestFor(url);
                if (run.timeouts) request.timeouts = *run.timeouts;
                DownloadResult result =
                    http.Download(request, sink, run.progress, static_cast<std::uint32_t>(row), &run.stop);
                // What arrived is kept for a resume also when the fetch failed.
                if (!sink.flush() && result == DownloadResult::DOWNLOAD_OK)
                    result = DownloadResult::IDS_FUNCTION_EXCEPTION;
                if (result == DownloadResult::DOWNLOAD_OK) {
                    stored = true;
                    break;
                }
                report.error = http.errorText().empty() ? resultText(result) : http.errorText();
                if (ShuttingDown) break;
                run.progress->post({UM_FETCH_STATUS, row, 0, report.error});
                if (!askAgainAtOnce(result, report.error)) {
                    report.missing = true;
                    break;
                }
                // The server wants a login: the next try goes with the session the user gets.
                if (result == DownloadResult::IDS_NOT_LOGGED_IN && !std::exchange(loginAsked, true)) {
                    if (!run.awaitLogin()) break;
                    continue;
                }
                if (attempt + 1 < kPageTries && run.pause(run.retryPause)) break;
            }
            ok = ok && stored;
        }
    }
    const bool stopped = run.stop || ShuttingDown;
    {
        std::lock_guard lock(run.mutex);
        // A stop removes the streams of the page in flight that are still incomplete (a part
        // that was stored whole stays). Once the engine has let go of the book nothing is touched.
        for (auto* part : {&job.image, &job.text}) {
            if (!*part) continue;
            const std::string name = (*part)->name();
            const bool incomplete = !streamComplete(**part);
            part->reset();
            if (stopped && incomplete && !run.released) run.storage->destroyElement(name);
        }
    }
    report.ok = ok;  // also when both parts were stored just before a stop took hold
    return report;
}

// The worker of one row: the pages handed to the row, one after the other, until the task ends.
void runWorker(std::shared_ptr<DownloadEngine::Run> run, std::size_t row)
{
    DownloadEngine::Run::Slot& slot = run->workers[row];
    std::vector<char> piece;
    for (;;) {
        std::optional<DownloadEngine::Job> job;
        {
            std::unique_lock lock(slot.mutex);
            slot.ready.wait(lock, [&] { return slot.job || slot.closed; });
            job = std::exchange(slot.job, std::nullopt);
            if (slot.closed) {
                lock.unlock();
                // A page handed over as the task ended goes unwritten; its streams are let go
                // under the run's lock, as a fetched page's are.
                std::lock_guard runLock(run->mutex);
                job.reset();
                return;
            }
        }
        run->engine->post(UM_PAGE_DONE, 0, 0, fetchPage(*run, std::move(*job), row, piece));
        if (run->alive.fetch_sub(1) == 1) {
            std::lock_guard lock(run->mutex);  // a shut-down waits for none to be left
            run->wake.notify_all();
        }
    }
}

void runTicker(std::shared_ptr<DownloadEngine::Run> run)
{
    std::unique_lock lock(run->mutex);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // Only the end cuts a second short: the other wake-ups on this condition are not ticks.
        next += std::chrono::seconds(1);
        if (run->wake.wait_until(lock, next, [&] { return run->ended; })) break;
        lock.unlock();
        run->engine->post(UM_DOWN_TICK, 0, 0, run->generation);
        lock.lock();
    }
}

}  // namespace

DownloadEngine::DownloadEngine()
{
    handleOwner_ = new QObject;
    handle_ = makeQtWindow(handleOwner_, this);
    WindowRegistry::add(window_name::kDownThreadView, handle_);
}

DownloadEngine::~DownloadEngine()
{
    shutDown();
    const auto observers = observers_;  // an observer may remove itself while told
    for (DownloadObserver* o : observers) o->engineGone();
    WindowRegistry::remove(window_name::kDownThreadView, handle_);
    delete handleOwner_;
    handleOwner_ = nullptr;
}

void DownloadEngine::addObserver(DownloadObserver* observer)
{
    observers_.push_back(observer);
}

void DownloadEngine::removeObserver(DownloadObserver* observer)
{
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

template <typename Event>
void DownloadEngine::tell(Event event)
{
    for (DownloadObserver* o : std::vector<DownloadObserver*>(observers_)) event(o);
}

LResult DownloadEngine::onMessage(const WindowMessage& m)
{
    try {
        switch (m.id) {
        case UM_START_TASK: return m.wParam ? start(*reinterpret_cast<const DownTask*>(m.wParam)) : 1;
        case UM_STOP_TASK: stop(); return 0;
        case UM_PAGE_DONE: onPageDone(m); return 0;
        case UM_DOWN_PROGRESS: onProgress(m); return 0;
        case UM_DOWN_TICK: onTick(m); return 0;
        case UM_DOWN_LOGIN: onLoginWanted(m); return 0;
        case UM_BOOK_STORAGE_QUERY: return storageQuery(reinterpret_cast<const char*>(m.wParam));
        default: return 0;
        }
    } catch (...) {
        return m.id == UM_START_TASK ? 1 : 0;
    }
}

std::uint64_t DownloadEngine::bytesReceived() const
{
    return run_ ? run_->bytes.load() : 0;
}

LResult DownloadEngine::storageQuery(const char* path)
{
    if (!path || !book_ || !sameFile(path, bookPath_)) return 0;
    // The borrower reads the catalog: it must say which pages are stored by now.
    if (run_ && dirty_) saveCatalog();
    return reinterpret_cast<LResult>(book_->storage().get());
}

void DownloadEngine::tellBookList(bool running) const
{
    DownloadProgress progress{static_cast<unsigned>(pagesEnded_), static_cast<unsigned>(queue_.size())};
    sendIfAlive(WindowRegistry::find(window_name::kBookListView),
                {UM_BOOKLIST_DOWNLOAD, reinterpret_cast<WParam>(bookPath_.c_str()), running ? 1 : 0, progress});
}

int DownloadEngine::refuse(std::string why)
{
    lastError_ = std::move(why);
    book_.reset();
    return 1;
}

int DownloadEngine::start(const DownTask& task)
{
    if (run_) return refuse("a task is running");
    lastError_.clear();
    task_ = task;
    task_.threadCount = static_cast<std::uint8_t>(std::clamp<unsigned>(task.threadCount, kMinThreads, kMaxThreads));
    bookPath_ = task_.bookPath();

    // The catalog view's storage when it shows this very book, else the file, exclusively.
    if (auto storage = library::borrowStorage(window_name::kCatalogView, bookPath_))
        book_ = BookFile::borrow(std::move(storage), bookPath_);
    std::string error;
    if (!book_) book_ = BookFile::open(bookPath_, &error);
    if (!book_) return refuse(bookPath_ + ": " + error);
    if (!book_->readUrl()) return refuse("no \"Url\" stream");
    unsigned version = 0;
    const CatalogStatus status = book_->readCatalog(nullptr, &version);
    if (status != CatalogStatus::Ok && status != CatalogStatus::Unsupported)
        return refuse("no readable \"Tree\" stream");
    BookHeader& header = book_->header;
    if (!(task_.flags & kFetchImages)) header.flags &= static_cast<std::uint8_t>(~kBookHasImages);
    if (!(task_.flags & kFetchText)) header.flags &= static_cast<std::uint8_t>(~kBookHasText);
    if (version != 0x0201 && version != 0x0300) return refuse("book version " + std::to_string(version));
    std::memset(header.searchText, 0, sizeof header.searchText);
    header.startEntry = 0;

    // Indices beyond the catalog and repeated ones are left out.
    queue_.clear();
    std::vector<bool> seen(book_->entries.size());
    if (task_.pages)
        for (std::uint32_t n : *task_.pages)
            if (n < seen.size() && !seen[n]) {
                seen[n] = true;
                queue_.push_back(n);
            }
    next_ = 0;
    deferred_.clear();
    lastTry_.assign(book_->entries.size(), false);
    pagesEnded_ = 0;
    failed_ = false;
    stopping_ = false;
    dirty_ = false;
    workersStarted_ = false;
    lastSave_ = std::chrono::steady_clock::now();
    running_ = 0;
    rows_.clear();

    run_ = std::make_shared<Run>(task_.threadCount);
    run_->generation = ++generation_;
    run_->engine = handle_;
    run_->retryPause = retryPause_;
    run_->timeouts = timeouts_;
    run_->storage = book_->storage();
    run_->progress = std::make_shared<ProgressSlots>(handle_, run_->generation);
    while (rows_.size() < task_.threadCount && fillRow(rows_.size())) {}
    tell([](DownloadObserver* o) { o->rowsReset(); });
    if (running_ == 0) {
        // Nothing to fetch: the book changes only when a present flag was wrong.
        endRun(!failed_);
    } else {
        tellBookList(true);
        std::thread(runTicker, run_).detach();
    }
    return 0;
}

bool DownloadEngine::prepare(std::uint32_t n, Job& job)
{
    const BookHeader& header = book_->header;
    const std::string bookId(header.bookId, strnlen(header.bookId, sizeof header.bookId));
    bool failed = false;
    auto openPart = [&](PageKind kind, std::shared_ptr<cfb::CompoundStream>& out) {
        auto& storage = *book_->storage();
        const std::string name = pageStreamName(kind, n);
        auto s = storage.openStream(name, cfb::Access::ReadWrite);
        if (s) {
            if (task_.redownload) {
                s->setSize(0);
            } else if (streamComplete(*s)) {
                return;  // this part is done
            } else if (s->size() <= 4) {
                s->setSize(0);
            }
        } else if (!storage.exists(name)) {
            s = storage.createStream(name);
        }
        if (!s) failed = true;  // held by someone else, or the book cannot grow
        out = std::move(s);
    };
    job = Job{};
    job.page = n;
    if (header.flags & kBookHasImages) {
        openPart(PageKind::Image, job.image);
        job.imageUrl = pageImageUrl(book_->serverAddress, bookId, header.bookNumber, n);
    }
    if (header.flags & kBookHasText) {
        openPart(PageKind::Text, job.text);
        job.textUrl = pageTextUrl(book_->serverAddress, bookId, header.bookNumber, n);
    }
    if (failed) {
        job.image.reset();
        job.text.reset();
        setPresent(n, false);
        failed_ = true;
        ++pagesEnded_;
        const std::string error = "cannot open the page's streams";
        tell([n, &error](DownloadObserver* o) { o->pageFinished(n, false, false, error); });
        return false;
    }
    if (job.image || job.text) return true;
    setPresent(n, true);
    ++pagesEnded_;
    tell([n](DownloadObserver* o) { o->pageFinished(n, true, true, {}); });
    return false;
}

bool DownloadEngine::fillRow(std::size_t row)
{
    for (;;) {
        std::uint32_t n = 0;
        if (next_ < queue_.size()) {
            n = queue_[next_++];
        } else if (!deferred_.empty()) {
            n = deferred_.front();
            deferred_.erase(deferred_.begin());
        } else {
            return false;
        }
        Job job;
        if (!prepare(n, job)) continue;
        startWorker(row, std::move(job));
        return true;
    }
}

void DownloadEngine::startWorker(std::size_t row, Job job)
{
    DownRow r;
    r.page = job.page;
    const CatalogEntry& e = book_->entries[job.page];
    r.title.assign(e.title, strnlen(e.title, sizeof e.title));
    if (row == rows_.size())
        rows_.push_back(std::move(r));
    else
        rows_[row] = std::move(r);
    ++run_->alive;
    Run::Slot& slot = run_->workers.at(row);
    bool startThread = false;
    {
        std::lock_guard lock(slot.mutex);
        slot.job = std::move(job);
        startThread = !std::exchange(slot.started, true);
    }
    ++running_;
    workersStarted_ = true;
    if (startThread)
        std::thread(runWorker, run_, row).detach();
    else
        slot.ready.notify_one();
}

void DownloadEngine::setPresent(std::uint32_t n, bool present)
{
    std::uint8_t& flag = book_->entries[n].present;
    const std::uint8_t want = present ? 1 : 0;
    if (flag != want) {
        flag = want;
        dirty_ = true;
    }
}

void DownloadEngine::saveCatalog()
{
    if (!book_ || book_->entries.empty()) return;
    book_->writeCatalog();
    dirty_ = false;
    lastSave_ = std::chrono::steady_clock::now();
}

void DownloadEngine::onPageDone(const WindowMessage& m)
{
    const auto* report = std::any_cast<PageReport>(&m.data);
    // A report of an earlier task (one that ended while its worker still ran) is not for us.
    if (!report || !run_ || report->generation != run_->generation) return;
    // What the worker told of this page goes to its row before the row takes the next page.
    showProgress();
    --running_;
    // A page the server says it lacks gets one more try once the queue is through.
    const bool later = report->missing && !report->ok && !stopping_ && report->page < lastTry_.size() &&
                       !lastTry_[report->page];
    if (later) {
        lastTry_[report->page] = true;
        deferred_.push_back(report->page);
    } else {
        ++pagesEnded_;
    }
    if (report->ok) {
        setPresent(report->page, true);
        if (WindowHandle catalog = WindowRegistry::find(window_name::kCatalogView))
            sendIfAlive(
                catalog,
                {UM_PAGE_STORED, reinterpret_cast<WParam>(bookPath_.c_str()), static_cast<LParam>(report->page), {}});
    } else if (!stopping_ && !later) {
        failed_ = true;
    }
    if (!later && (!stopping_ || report->ok)) {
        const std::uint32_t page = report->page;
        const bool ok = report->ok;
        const std::string error = report->error;
        tell([&](DownloadObserver* o) { o->pageFinished(page, ok, false, error); });
    }
    if (!stopping_) tellBookList(true);
    if (stopping_) {
        DebugTrace("OnFinishPage-STOP:%d", static_cast<int>(report->page));
        if (running_ == 0) endRun(false);
        return;
    }
    if (dirty_ && std::chrono::steady_clock::now() - lastSave_ >= kSaveInterval) saveCatalog();
    if (report->row < rows_.size() && fillRow(report->row)) {
        tell([row = static_cast<int>(report->row)](DownloadObserver* o) { o->rowChanged(row); });
        return;
    }
    if (running_ == 0 && next_ >= queue_.size()) endRun(!failed_);
}

void DownloadEngine::onProgress(const WindowMessage& m)
{
    const auto* generation = std::any_cast<std::uint64_t>(&m.data);
    if (!run_ || !generation || *generation != run_->generation) return;
    showProgress();
}

void DownloadEngine::showProgress()
{
    for (auto& [row, update] : run_->progress->take()) {
        if (row >= rows_.size()) continue;
        DownRow& r = rows_[row];
        if (update.hasStatus) r.status = update.status;
        if (update.percent >= 0) r.percent = update.percent;
        tell([row = static_cast<int>(row)](DownloadObserver* o) { o->rowChanged(row); });
    }
}

void DownloadEngine::onLoginWanted(const WindowMessage& m)
{
    const auto* generation = std::any_cast<std::uint64_t>(&m.data);
    if (!run_ || !generation || *generation != run_->generation) return;
    std::shared_ptr<Run> run = run_;
    const BookHeader& header = book_->header;
    const std::string bookId(header.bookId, strnlen(header.bookId, sizeof header.bookId));
    // Without a prompt the workers go on without a session, and the server refuses their pages.
    const bool loggedIn = !loginPrompt_ || loginPrompt_(book_->serverAddress, bookId);
    // Declined: the task does not run without it (stopped before the waiting workers wake, so
    // none asks again). The prompt may have seen the task end meanwhile.
    if (!loggedIn && run_ == run) stop();
    run->answerLogin();
}

void DownloadEngine::onTick(const WindowMessage& m)
{
    const auto* generation = std::any_cast<std::uint64_t>(&m.data);
    if (!run_ || !generation || *generation != run_->generation) return;
    const auto now = std::chrono::steady_clock::now();
    if (stopping_ && now - stopAt_ >= kStopWait) {
        DebugTrace("WAIT_TIMEOUT:%d", static_cast<int>(rows_.size()));
        endRun(false);
        return;
    }
    showProgress();
    if (dirty_ && now - lastSave_ >= kSaveInterval) saveCatalog();
}

void DownloadEngine::stop()
{
    if (!run_ || stopping_) return;
    stopping_ = true;
    stopAt_ = std::chrono::steady_clock::now();
    run_->raiseStop();
    if (running_ == 0) endRun(false);
}

void DownloadEngine::shutDown()
{
    if (!run_) return;
    stop();
    if (!run_) return;
    std::shared_ptr<Run> run = run_;
    {
        std::unique_lock lock(run->mutex);
        if (!run->wake.wait_for(lock, kStopWait, [&] { return run->alive == 0; })) DebugTrace("WAIT_TIMEOUT");
    }
    endRun(false);
}

void DownloadEngine::endRun(bool finished)
{
    std::shared_ptr<Run> run = std::move(run_);
    if (run) {
        {
            std::lock_guard lock(run->mutex);
            run->released = true;
            run->ended = true;
            // Worker and ticker threads keep the run a moment after their last report: the book
            // must not stay open through them once the task has ended.
            run->storage.reset();
        }
        run->progress->close();
        run->wake.notify_all();
        for (Run::Slot& slot : run->workers) {
            {
                std::lock_guard lock(slot.mutex);
                slot.closed = true;
            }
            slot.ready.notify_one();
        }
    }
    // A task that ran workers always writes its catalog back (the cleared search words and
    // start entry, the content flags); one that found nothing to fetch only when a flag changed.
    if (dirty_ || workersStarted_) {
        saveCatalog();
        if (book_) book_->commit();
    }
    book_.reset();
    running_ = 0;
    rows_.clear();
    if (run) tellBookList(false);
    tell([](DownloadObserver* o) { o->rowsReset(); });
    tell([finished](DownloadObserver* o) { o->taskEnded(finished); });
    if (!ShuttingDown && taskList_) taskList_->post(UM_TASK_ENDED, finished ? 1 : 0);
}

}  // namespace folivo::net
