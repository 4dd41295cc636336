/*
 * Turns the command line into one download task and runs it to its end inside a Qt event loop. A
 * link first becomes a book file with a catalog and a server address but no pages; from there
 * links and books share one path: the catalog gives the pages, the engine starts, and an observer
 * records how pages end. The signal handler leaves a flag, which a timer on the loop polls to stop
 * the engine. The engine's end-of-task call leaves the loop, and the exit status comes from what
 * the observer counted.
 */
#include "download.h"

#include "app/core/app_state.h"
#include "app/core/gbk.h"
#include "app/core/handover.h"
#include "net/download/download_engine.h"
#include "net/download/transfer_figures.h"
#include "net/http_socket.h"
#include "net/protocol.h"
#include "store/book_file.h"
#include "store/stream_download.h"

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <unistd.h>

using namespace folivo;

namespace {

volatile std::sig_atomic_t interrupted = 0;

// Serves SIGINT and SIGTERM alike, so one of each also counts as two. _exit may be called inside a
// handler; exit would run cleanup in the middle of whatever was interrupted.
void onInterrupt(int)
{
    if (interrupted) _exit(130);  // a second Ctrl-C: no more waiting
    interrupted = 1;
}

int downloadUsage()
{
    std::fprintf(stderr,
                 "usage: folivo-book download LINK-OR-BOOK [-o BOOK.QVB] [--workers N] [--images] [--text]\n"
                 "                           [--redownload] [--pages LIST] [--timeout SECONDS]\n"
                 "  LINK-OR-BOOK   a \"Folivo://\" book link (the book is made) or a .QVB book (what it lacks)\n"
                 "  --pages LIST   page numbers from 1, as \"1-5,8\" (default: every page of the catalog)\n"
                 "  --timeout SECONDS  a request that goes this long without a reply fails (default 30;\n"
                 "                 the connection waits at most 15 of them)\n");
    return 2;
}

std::string field(const char* p, size_t n)
{
    return std::string(p, strnlen(p, n));
}

// "1-5,8" as 0-based indices, in the order given; nullopt when it is not such a list.
std::optional<std::vector<std::uint32_t>> parsePages(const std::string& text)
{
    std::vector<std::uint32_t> out;
    size_t at = 0;
    // Runs once more when `at` equals the size, so that an empty part is seen: "" and "3," both
    // end in an empty number and are refused. After the last part `at` is size + 1 and the loop
    // ends.
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string part = text.substr(at, comma - at);
        const size_t dash = part.find('-');
        auto number = [](const std::string& s) -> std::optional<unsigned long> {
            if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return {};
            const unsigned long v = std::stoul(s);
            if (v == 0) return {};
            return v;
        };
        const auto first = number(part.substr(0, dash));
        const auto last = dash == std::string::npos ? first : number(part.substr(dash + 1));
        // Limits one range to 1000001 pages, which bounds how far a single part can grow the list.
        // A reversed range such as "5-1" is refused, not turned round.
        if (!first || !last || *last < *first || *last - *first > 1000000) return {};
        // "1-5,8" gives 0, 1, 2, 3, 4, 7; repeats are kept, so "2,2" gives 1, 1.
        for (unsigned long v = *first; v <= *last; ++v) out.push_back(static_cast<std::uint32_t>(v - 1));
        at = comma + 1;
    }
    return out;
}

// The book a link names: its catalog fetched from the server and written with its server
// address into `path` (which must not exist). The session the link carries is taken.
bool makeBookFromLink(const std::string& argument, std::string& path)
{
    const auto target = classifyHandoverText(handoverTextFromArgument(argument));
    if (!target || !target->isAddress) {
        std::fprintf(stderr, "folivo-book: %s: not a book link\n", argument.c_str());
        return false;
    }
    // Done before the early returns for an existing file, so going on with a book takes the link's
    // session too.
    if (target->session) setSessionUserId(*target->session, target->serverOrigin);
    const std::string url = net::catalogUrlFromHandover(target->serverAddress, handoverModeFor(target->serverAddress));
    if (!path.empty() && std::filesystem::exists(path)) return true;  // made by an earlier run: go on with it
    if (!net::isCatalogUrl(url)) {
        std::fprintf(stderr, "folivo-book: %s: the link names no book catalog\n", argument.c_str());
        return false;
    }
    // The catalog is fetched into a book held in memory, so a failed transfer or an unreadable
    // catalog leaves no file at `path`.
    auto memory = cfb::MemoryLockBytes::create();
    auto remote = BookFile::createInMemory(memory);
    auto tree = remote ? remote->createStream("Tree") : nullptr;
    if (!tree) return false;
    net::CHttpSocket http;
    CompoundStreamSink sink(*tree);
    // The stop flag handed to Download stays false. The signal handlers are not installed yet, so
    // Ctrl-C during this fetch has its default effect and ends the process.
    const std::atomic<bool> noStop{false};
    if (http.Download(httpRequestFor(url), sink, nullptr, 0, &noStop) != net::DownloadResult::DOWNLOAD_OK) {
        std::fprintf(stderr, "folivo-book: the catalog: %s\n",
                     gbkToUtf8(http.errorText(), MissingConverter::ReturnInput).c_str());
        return false;
    }
    tree.reset();
    unsigned version = 0;
    const CatalogStatus status = remote->readCatalog(nullptr, &version);
    if (status != CatalogStatus::Ok) {
        std::fprintf(stderr, "folivo-book: the catalog: %s\n", catalogMessage(status, version).c_str());
        return false;
    }
    if (path.empty()) {
        std::string title =
            gbkToUtf8(field(remote->header.title, sizeof remote->header.title), MissingConverter::ReturnInput);
        // Keeps the title one file name in the current folder: "A/B" gives "A_B.QVB". Without the
        // cast, bytes of 0x80 and up in UTF-8 letters could be negative chars, pass the < 0x20
        // test and turn into '_'.
        for (char& c : title)
            if (c == '/' || static_cast<unsigned char>(c) < 0x20) c = '_';
        if (title.empty() || title == "." || title == "..") title = "book";
        path = title + ".QVB";
        if (std::filesystem::exists(path)) return true;  // made by an earlier run: go on with it
    }
    std::string error;
    auto book = BookFile::create(path, &error);
    if (!book) {
        std::fprintf(stderr, "folivo-book: %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    book->header = remote->header;
    book->entries = remote->entries;
    for (auto& e : book->entries) e.present = 0;  // no page is here yet
    if (!book->writeCatalog(&error) || !book->writeUrl(net::serverProgramUrl(url)) || !book->commit(&error)) {
        std::fprintf(stderr, "folivo-book: %s: cannot write the book %s\n", path.c_str(), error.c_str());
        return false;
    }
    return true;
}

// Counts how pages end and shows it in one of two ways: a line per page when the output is a file
// or pipe, one redrawn line on a terminal.
class Report : public net::DownloadObserver {
public:
    Report(net::DownloadEngine& engine, bool terminal) : engine_(engine), terminal_(terminal) {}
    void pageFinished(std::uint32_t page, bool ok, bool skipped, const std::string& error) override
    {
        if (ok)
            ++stored_;
        else
            failed_[page] = gbkToUtf8(error, MissingConverter::ReturnInput);
        if (terminal_) return;
        if (ok)
            std::printf("page %u %s\n", page + 1, skipped ? "complete" : "stored");
        else
            std::printf("page %u failed: %s\n", page + 1, failed_[page].c_str());
        std::fflush(stdout);
    }
    void taskEnded(bool finished) override
    {
        // Set before the exit call, because exit does nothing while no loop runs. cmdDownload
        // checks ended() first, so a task that ends early does not leave it in a loop nothing
        // would quit.
        ended_ = true;
        finished_ = finished;
        QCoreApplication::exit(0);
    }
    void progressLine()
    {
        if (!terminal_ || !engine_.running()) return;
        const net::TransferFigures f = net::transferFigures(engine_.pagesWanted(), stored_, failed_.size(),
                                                            engine_.bytesReceived(), start_,
                                                            std::chrono::steady_clock::now());
        std::printf("\r\033[K%zu/%zu pages  %s  %s/s  %s left  %zu failed", f.ended(), f.wanted,
                    net::humanBytes(static_cast<double>(f.bytes)).c_str(), net::humanBytes(f.bytesPerSecond).c_str(),
                    f.ended() > 0 && f.ended() < f.wanted ? net::humanDuration(f.secondsLeft).c_str() : "-",
                    f.failed);
        std::fflush(stdout);
    }
    bool ended() const { return ended_; }
    bool finished() const { return finished_; }
    size_t stored() const { return stored_; }
    const std::map<std::uint32_t, std::string>& failed() const { return failed_; }

private:
    net::DownloadEngine& engine_;
    bool terminal_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    size_t stored_ = 0;
    // Keyed by page, so a page that fails again keeps one entry with its newest reason, and the
    // summary lists pages in order.
    std::map<std::uint32_t, std::string> failed_;
    bool ended_ = false;
    bool finished_ = false;
};

}  // namespace

int cmdDownload(const std::vector<std::string>& args)
{
    std::string source, out, pagesText;
    unsigned workers = net::kDefaultThreads;
    bool images = false, text = false, redownload = false;
    net::HttpTimeouts timeouts;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "-o" && hasValue)
            out = args[++i];
        else if (a == "--workers" && hasValue)
            workers = static_cast<unsigned>(std::max(0L, std::min(255L, std::strtol(args[++i].c_str(), nullptr, 10))));
        else if (a == "--pages" && hasValue)
            pagesText = args[++i];
        else if (a == "--timeout" && hasValue) {
            const std::string& v = args[++i];
            if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos) return downloadUsage();
            const long seconds = std::stol(v);
            if (seconds < 1 || seconds > 86400) return downloadUsage();
            timeouts.reply = std::chrono::seconds(seconds);
            // The connection may not wait longer than a reply: a short --timeout lowers both, a
            // long one raises the reply wait alone.
            timeouts.connect = std::min<std::chrono::milliseconds>(timeouts.connect, timeouts.reply);
        }
        else if (a == "--images")
            images = true;
        else if (a == "--text")
            text = true;
        else if (a == "--redownload")
            redownload = true;
        else if (source.empty() && (a.empty() || a[0] != '-'))
            source = a;
        else
            return downloadUsage();
    }
    if (source.empty()) return downloadUsage();

    // QCoreApplication keeps referring to argc and argv, so these locals are declared before it
    // and outlive it. It sees the program name alone; the options are already parsed.
    int argc = 1;
    char name[] = "folivo-book";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    std::string path = out;
    const bool isLink = source.size() > 9 && strncasecmp(source.c_str(), "Folivo://", 9) == 0;
    if (isLink) {
        if (!makeBookFromLink(source, path)) return 1;
    } else {
        if (!out.empty()) {
            std::fprintf(stderr, "folivo-book: -o goes with a link; a book is downloaded into itself\n");
            return 2;
        }
        path = source;
    }
    // The task takes the folder and the stem apart: /books/a.QVB becomes "/books/" and "a". The
    // extension is not carried over, so nothing but .QVB, in capitals, is let through.
    const std::filesystem::path p = std::filesystem::absolute(path);
    if (p.extension() != ".QVB") {
        std::fprintf(stderr, "folivo-book: %s: a book's file name ends in .QVB\n", path.c_str());
        return 2;
    }

    net::DownTask task;
    task.directory = p.parent_path().string() + "/";
    task.name = p.stem().string();
    // Parsing clamped the number to 0..255, so the cast loses nothing: 300 arrives as 255, a word
    // without digits as 0.
    task.threadCount = static_cast<std::uint8_t>(workers);
    task.redownload = redownload ? 1 : 0;
    // Both options or neither ask for both kinds of page; one alone narrows the task to it.
    task.flags = images == text ? (net::kWantImages | net::kWantText) : images ? net::kWantImages : net::kWantText;
    {
        // This reader lives in its own block, so it is closed before the engine starts on the same
        // file.
        auto book = BookFile::open(task.bookPath(), nullptr, cfb::Access::Read);
        if (!book || book->readCatalog() != CatalogStatus::Ok) {
            std::fprintf(stderr, "folivo-book: %s: not a book with a catalog\n", path.c_str());
            return 1;
        }
        if (pagesText.empty()) {
            // By default entries that open no page are left out; a --pages list is checked against
            // the entry count alone.
            for (std::uint32_t i = 0; i < book->entries.size(); ++i)
                if (entryOpensPage(book->entries[i])) task.pages->push_back(i);
        } else if (auto list = parsePages(pagesText)) {
            for (std::uint32_t n : *list)
                if (n >= book->entries.size()) {
                    std::fprintf(stderr, "folivo-book: page %u: the book has %zu\n", n + 1, book->entries.size());
                    return 2;
                }
            *task.pages = std::move(*list);
        } else {
            return downloadUsage();
        }
    }

    net::DownloadEngine engine;
    engine.setTimeouts(timeouts);
    const bool terminal = isatty(STDOUT_FILENO);
    Report report(engine, terminal);
    engine.addObserver(&report);
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    if (engine.start(task) != 0) {
        std::fprintf(stderr, "folivo-book: cannot download %s: %s\n", path.c_str(), engine.lastError().c_str());
        return 1;
    }
    QTimer tick;
    bool stopAsked = false;
    // The handler can do no more than set a flag, so the stop is asked for here, once, on the next
    // tick. The loop then goes on until the engine reports the end through taskEnded.
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (interrupted && !stopAsked) {
            stopAsked = true;
            engine.stop();
        }
        report.progressLine();
    });
    tick.start(200);
    if (!report.ended()) app.exec();
    tick.stop();
    // `report` was declared after `engine` and is destroyed before it, so the engine must give up
    // its pointer first.
    engine.removeObserver(&report);
    if (terminal) std::printf("\n");
    const size_t asked = task.pages->size();
    if (stopAsked) std::fprintf(stderr, "folivo-book: stopped; run it again to go on\n");
    // The summary: what was stored, then each page that failed with its last reason.
    std::printf("%zu of %zu pages stored in %s", report.stored(), asked, path.c_str());
    if (report.failed().empty()) {
        std::printf("\n");
    } else {
        std::printf("; %zu failed:\n", report.failed().size());
        for (const auto& [page, why] : report.failed()) std::printf("  page %u: %s\n", page + 1, why.c_str());
    }
    // All four must hold: with 10 pages asked, 9 stored and none failed, the status is still 1.
    return report.finished() && !stopAsked && report.failed().empty() && report.stored() == asked ? 0 : 1;
}
