// Finding words in the text pages of the open book.
//
// Every "Text-N" stream the book holds is read as the reader would see it (store/page_text.h).
// The words are searched as one phrase in that text. Latin letters (ASCII, accented and full-width
// ones) match whatever their case; every other character, Chinese among them, matches only as
// written.
//
// Threads: a BookFinder belongs to the thread that made it (the interface thread), which calls
// every member. A search runs on one worker thread of its own and reports back through the
// callbacks, which always run on the owner's thread, never after the search was replaced,
// cancelled or the finder closed or destroyed. Pages not in the index yet are read by that worker
// and, in a long book, by up to three helpers beside it (one fewer than the cores the program may
// use); the worker waits for them before it ends. Starting a search, cancel() and close() stop
// the running one and wait for its threads, which end between two pages (a page takes well under
// a millisecond).
//
// The index: the text of each page read is kept (folded, with the letters folding changed) for
// as long as the book is open, so a second search reads no stream at all. A page missing when it
// was looked for (a book read from the server gets its pages as they are read) is looked for again
// by the next search. 2,000 pages of 8 KB of GBK take some 16 MB (bench/find).
#pragma once

#include "store/compound/compound_storage.h"
#include "store/page_text.h"

#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace folivo {

class CallQueue;

// One page with the words: its entry, how often they stand there, and a snippet around the first
// place (before + match + after, the match as it is written on the page).
struct FindHit {
    int entry = -1;
    int count = 0;
    QString before;
    QString match;
    QString after;
};

class BookFinder {
public:
    struct Callbacks {
        // Pages looked at so far of the total, with the hits found since the last report.
        std::function<void(int done, int total, std::vector<FindHit> hits)> progress;
        // The search ended (every page was looked at).
        std::function<void()> finished;
    };

    explicit BookFinder(Callbacks callbacks);
    ~BookFinder();
    BookFinder(const BookFinder&) = delete;
    BookFinder& operator=(const BookFinder&) = delete;

    // The book to search from now on: its storage and the entries that have a page. Drops the
    // index of the book before.
    void open(std::shared_ptr<cfb::CompoundStorage> storage, std::vector<int> pageEntries);
    // Stops a search and forgets the book and its index.
    void close();
    // Starts a search for `words` (a running one stops first). Empty words: nothing is searched.
    void find(const QString& words);
    void cancel();
    bool searching() const { return worker_.joinable() && !done_; }

    // For tests and the benchmark: pages whose text is in the index now (call while no search
    // runs), and a hook the worker calls before it looks at each page (its position in the list
    // of entries).
    int pagesIndexed() const;
    size_t indexBytes() const;  // the index's texts, in memory
    void setPageHook(std::function<void(int)> hook) { pageHook_ = std::move(hook); }
    bool stopRequested() const { return stop_; }

private:
    struct Index;
    class Reading;
    void stopWorker();
    void run(int generation, const std::string& key);

    Callbacks callbacks_;
    std::unique_ptr<CallQueue> context_;  // the owner's thread; reports are queued to it
    std::shared_ptr<cfb::CompoundStorage> storage_;
    std::vector<int> entries_;
    std::unique_ptr<Index> index_;
    std::thread worker_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{true};
    int generation_ = 0;
    std::function<void(int)> pageHook_;
};

}  // namespace folivo
