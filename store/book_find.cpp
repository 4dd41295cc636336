#include "store/book_find.h"

#include "app/core/qt_window.h"
#include "store/book_file.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <sched.h>

namespace folivo {
namespace {

// Characters of context a hit shows before and after the words.
constexpr int kSnippetBefore = 24;
constexpr int kSnippetAfter = 48;
// A search tells its progress at most this often (a short book only at its end).
constexpr auto kReportEvery = std::chrono::milliseconds(100);
// Helpers read pages for the index when this many are missing for each; no more than this many.
constexpr int kPagesPerHelper = 64;
constexpr int kMostHelpers = 3;

int usableCores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

// ---- the finder ----------------------------------------------------------------------------

struct BookFinder::Index {
    struct Page {
        bool ready = false;
        FoldedText text;
    };
    std::vector<Page> pages;
};

// The pages missing from the index, read by the search's worker and its helpers alike: each takes
// the next page nobody has taken, so the worker, which looks at the pages in order, finds the
// ones before it read or being read.
class BookFinder::Reading {
public:
    Reading(BookFinder& finder, int total) : finder_(finder), total_(total), looked_(new std::atomic<bool>[total])
    {
        int missing = 0;
        for (int k = 0; k < total; ++k) missing += !finder.index_->pages[static_cast<size_t>(k)].ready;
        const int helpers = std::min({kMostHelpers, usableCores() - 1, missing / kPagesPerHelper});
        for (int i = 0; i < helpers; ++i)
            helpers_.emplace_back([this] {
                Reader reader(finder_.storage_);
                while (!finder_.stop_ && readNext(reader)) {}
            });
    }
    ~Reading()
    {
        for (std::thread& t : helpers_) t.join();
    }

    // Waits until the page at `k` was read, reading others meanwhile; false when the search stops.
    bool await(int k)
    {
        std::atomic<bool>& looked = looked_[static_cast<size_t>(k)];
        while (!looked.load(std::memory_order_acquire)) {
            if (finder_.stop_) return false;
            if (!readNext(reader_)) looked.wait(false, std::memory_order_acquire);  // a helper has it
        }
        return true;
    }

private:
    struct Reader {
        explicit Reader(std::shared_ptr<cfb::CompoundStorage> storage) : book(BookFile::borrow(std::move(storage))) {}
        std::unique_ptr<BookFile> book;
        std::string file;
    };

    bool readNext(Reader& reader)
    {
        const int k = next_.fetch_add(1);
        if (k >= total_) return false;
        Index::Page& page = finder_.index_->pages[static_cast<size_t>(k)];
        uint16_t format = 0;
        // A page still missing (or being fetched) is looked for again by the next search.
        if (!page.ready && reader.book->readPage(PageKind::Text, static_cast<uint32_t>(finder_.entries_[size_t(k)]),
                                                 reader.file, format)) {
            const PageFormat* f = findPageFormat(format);
            if (f && f->kind == 1) {
                page.text = FoldedText::ofPage(reader.file, format);
                page.ready = true;
            }
        }
        std::atomic<bool>& looked = looked_[static_cast<size_t>(k)];
        looked.store(true, std::memory_order_release);
        looked.notify_all();
        return true;
    }

    BookFinder& finder_;
    const int total_;
    std::unique_ptr<std::atomic<bool>[]> looked_;
    std::atomic<int> next_{0};
    Reader reader_{finder_.storage_};
    std::vector<std::thread> helpers_;
};

BookFinder::BookFinder(Callbacks callbacks) : callbacks_(std::move(callbacks)), context_(std::make_unique<CallQueue>()) {}

BookFinder::~BookFinder()
{
    stopWorker();
}

void BookFinder::stopWorker()
{
    ++generation_;  // what the stopped search posted already is not told
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    stop_ = false;
    done_ = true;
}

void BookFinder::open(std::shared_ptr<cfb::CompoundStorage> storage, std::vector<int> pageEntries)
{
    stopWorker();
    storage_ = std::move(storage);
    entries_ = std::move(pageEntries);
    index_ = std::make_unique<Index>();
    index_->pages.resize(entries_.size());
}

void BookFinder::close()
{
    stopWorker();
    storage_.reset();
    entries_.clear();
    index_.reset();
}

void BookFinder::cancel()
{
    stopWorker();
}

void BookFinder::find(const QString& words)
{
    stopWorker();
    const QString query = findQuery(words);
    if (query.isEmpty() || !storage_ || !index_) return;
    done_ = false;
    worker_ = std::thread([this, generation = generation_, key = FoldedText::key(query)] { run(generation, key); });
}

size_t BookFinder::indexBytes() const
{
    if (!index_) return 0;
    size_t bytes = index_->pages.capacity() * sizeof(Index::Page);
    for (const Index::Page& p : index_->pages) bytes += p.text.memoryBytes();
    return bytes;
}

int BookFinder::pagesIndexed() const
{
    if (!index_) return 0;
    return static_cast<int>(
        std::count_if(index_->pages.begin(), index_->pages.end(), [](const Index::Page& p) { return p.ready; }));
}

void BookFinder::run(int generation, const std::string& key)
{
    // Reports go to the owner's thread and are dropped there once another search has begun.
    auto report = [this, generation](int done, int total, std::vector<FindHit> hits, bool finished) {
        context_->post([this, generation, done, total, hits = std::move(hits), finished]() mutable {
            if (generation != generation_) return;
            if (finished) done_ = true;
            if (callbacks_.progress) callbacks_.progress(done, total, std::move(hits));
            if (finished && callbacks_.finished) callbacks_.finished();
        });
    };
    const int total = static_cast<int>(entries_.size());
    std::vector<FindHit> hits;
    Reading reading(*this, total);
    auto lastReport = std::chrono::steady_clock::now();
    for (int k = 0; k < total; ++k) {
        if (pageHook_) pageHook_(k);
        if (stop_ || !reading.await(k)) return;
        const Index::Page& page = index_->pages[static_cast<size_t>(k)];
        const int entry = entries_[static_cast<size_t>(k)];
        if (page.ready) {
            const FoldedText::Hits found = page.text.find(key);
            if (found.count > 0) {
                const size_t end = found.first + key.size();
                hits.push_back({entry, found.count, page.text.writtenBefore(found.first, kSnippetBefore),
                                page.text.written(found.first, end), page.text.writtenAfter(end, kSnippetAfter)});
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - lastReport >= kReportEvery && k + 1 < total) {
            lastReport = now;
            report(k + 1, total, std::move(hits), false);
            hits.clear();
        }
    }
    report(total, total, std::move(hits), true);
}

}  // namespace folivo
