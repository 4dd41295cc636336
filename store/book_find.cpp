#include "store/book_find.h"

#include "app/core/qt_window.h"
#include "store/book_file.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace folivo {
namespace {

// Characters of context a hit shows before and after the words.
constexpr int kSnippetBefore = 24;
constexpr int kSnippetAfter = 48;
// A search tells its progress at most this often (a short book only at its end).
constexpr auto kReportEvery = std::chrono::milliseconds(100);

}  // namespace

// ---- the finder ----------------------------------------------------------------------------

struct BookFinder::Index {
    struct Page {
        bool ready = false;
        FoldedText text;
    };
    std::vector<Page> pages;
};

BookFinder::BookFinder(Callbacks callbacks) : callbacks_(std::move(callbacks)), context_(std::make_unique<CallQueue>())
{}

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
    const std::unique_ptr<BookFile> book = BookFile::borrow(storage_);
    const int total = static_cast<int>(entries_.size());
    std::vector<FindHit> hits;
    std::string file;
    auto lastReport = std::chrono::steady_clock::now();
    for (int k = 0; k < total; ++k) {
        if (pageHook_) pageHook_(k);
        if (stop_) return;
        Index::Page& page = index_->pages[static_cast<size_t>(k)];
        const int entry = entries_[static_cast<size_t>(k)];
        if (!page.ready) {
            uint16_t format = 0;
            // A page still missing (or being fetched) is looked for again by the next search.
            if (book->readPage(PageKind::Text, static_cast<uint32_t>(entry), file, format)) {
                const PageFormat* f = findPageFormat(format);
                if (f && f->kind == 1) {
                    page.text = FoldedText::ofPage(file, format);
                    page.ready = true;
                }
            }
        }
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
