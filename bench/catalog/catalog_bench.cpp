// Opening a local book's catalog against a flat QTreeWidget, side by side in one run, at 2,000,
// 20,000 and 100,000 entries in four levels. Each side is timed from its start to the tree
// painted on screen: for the catalog view from UM_BOOK_OPEN (the file opened, its catalog
// decoded, the tree built) to the first paint of its rows after the status "完成"; for the bare
// tree from making its items (titles already decoded to UTF-8, no icons, no check boxes, all at
// one level) to the first paint of its rows. The two sides alternate round by round. Memory is the heap the
// open book holds once it is shown (malloc's bytes in use, which freed memory kept by the
// allocator does not blur as resident size does), per entry.
//
//   flock -o /tmp/folivo-cpu.lock taskset -c 0-2 build/bin/catalog_bench [rounds] [entries...]
//   (7 rounds at 2000 20000 100000 by default; QT_QPA_PLATFORM=offscreen is set when unset)
#include "bench/support/median.h"
#include "app/core/app_state.h"
#include "app/core/gbk.h"
#include "app/core/messages.h"
#include "store/book_file.h"
#include "store/views/catalog_view.h"

#include <QApplication>
#include <QEvent>
#include <QTreeWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <malloc.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace folivo;
using Clock = std::chrono::steady_clock;

namespace {

using folivo::bench::median;

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Heap bytes in use (small chunks and mapped ones).
long long heapInUse()
{
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long long>(m.uordblks + m.hblkhd);
}

// Levels 1..4 in a regular outline: every 4th entry one level up, half the pages stored.
std::vector<CatalogEntry> makeEntries(size_t count)
{
    std::vector<CatalogEntry> entries(count);
    for (size_t i = 0; i < count; ++i) {
        CatalogEntry& e = entries[i];
        e.level = static_cast<uint8_t>(i % 40 == 0 ? 1 : i % 10 == 0 ? 2 : i % 4 == 0 ? 3 : 4);
        if (i == 0) e.level = 1;
        const std::string title = utf8ToGbk("第" + std::to_string(i + 1) + "页 目录条目");
        std::strncpy(e.title, title.c_str(), sizeof e.title - 1);
        e.flags = kEntryDownloadPage | kEntryHasPage;
        e.present = i % 2;
    }
    return entries;
}

// Runs the event loop until a view has painted its rows once `ready` holds (at the latest
// when the paint begins).
void runUntilPainted(QApplication& app, QAbstractItemView& view, const std::function<bool()>& ready)
{
    struct Watch : QObject {
        std::function<bool()> ready;
        bool painted = false;
        bool eventFilter(QObject*, QEvent* event) override
        {
            painted = painted || (event->type() == QEvent::Paint && ready());
            return false;
        }
    } watch;
    watch.ready = ready;
    view.viewport()->installEventFilter(&watch);
    while (!watch.painted) app.processEvents();
    view.viewport()->removeEventFilter(&watch);
}

struct Sample {
    double ms = 0;
    long long bytes = 0;
};

Sample bareTree(QApplication& app, const std::vector<std::string>& titles)
{
    QTreeWidget tree;
    tree.setUniformRowHeights(true);
    tree.resize(400, 700);
    tree.show();
    runUntilPainted(app, tree, [] { return true; });
    const long long before = heapInUse();
    const auto t0 = Clock::now();
    QList<QTreeWidgetItem*> items;
    items.reserve(static_cast<qsizetype>(titles.size()));
    for (const std::string& t : titles) items.append(new QTreeWidgetItem(QStringList(QString::fromStdString(t))));
    tree.addTopLevelItems(items);
    runUntilPainted(app, tree, [] { return true; });
    return {msSince(t0), heapInUse() - before};
}

// -1 when the catalog did not show.
Sample catalogView(QApplication& app, const std::string& path)
{
    bool done = false;
    CatalogHost host;
    host.setMessageText = [&](const QString& t) { done = done || t == QString::fromUtf8("完成"); };
    CCatalogView view(host);
    view.setMessageHandler([](const QString& t) { std::fprintf(stderr, "%s\n", t.toUtf8().constData()); });
    view.resize(400, 700);
    view.show();
    runUntilPainted(app, view, [] { return true; });
    const long long before = heapInUse();
    const auto t0 = Clock::now();
    view.handle()->send(UM_BOOK_OPEN, 0, reinterpret_cast<LParam>(path.c_str()));
    runUntilPainted(app, view, [&] { return done; });
    const Sample s{msSince(t0), heapInUse() - before};
    const bool shown = view.model()->rowCount() == 1 && view.model()->rowCount(view.rootItem()) > 0;
    return shown ? s : Sample{-1, 0};
}

}  // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    std::vector<size_t> sizes;
    for (int a = 2; a < argc; ++a) sizes.push_back(std::strtoul(argv[a], nullptr, 10));
    if (sizes.empty()) sizes = {2000, 20000, 100000};
    QApplication app(argc, argv);

    char pattern[] = "/tmp/catalog-bench-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    setenv("TMPDIR", dir.c_str(), 1);
    std::printf("%8s  %12s  %12s  %6s  %12s  %12s  %14s\n", "entries", "bare ms", "catalog ms", "ratio", "bare B/entry",
                "book B/entry", "decode ms");
    for (const size_t count : sizes) {
        const std::vector<CatalogEntry> entries = makeEntries(count);
        const std::string path = dir + "/book" + std::to_string(count) + ".QVB";
        {
            auto book = BookFile::create(path);
            book->header.version = 0x0300;
            std::strcpy(book->header.title, "bench");
            book->header.entryCount = static_cast<uint32_t>(count);
            book->entries = entries;
            if (!book->writeCatalog() || !book->commit()) return 1;
        }
        std::vector<std::string> titles;
        for (const CatalogEntry& e : entries) titles.push_back(gbkToUtf8(e.title));

        std::vector<double> bareMs, viewMs, decodeMs;
        long long bareBytes = 0, viewBytes = 0;
        for (int r = 0; r < rounds; ++r) {
            // The sides alternate which goes first.
            for (int side = 0; side < 2; ++side) {
                if ((side == 0) == (r % 2 == 0)) {
                    const Sample s = bareTree(app, titles);
                    bareMs.push_back(s.ms);
                    bareBytes = s.bytes;
                } else {
                    const Sample s = catalogView(app, path);
                    if (s.ms < 0) return 1;
                    viewMs.push_back(s.ms);
                    viewBytes = s.bytes;
                    ShuttingDown = false;
                }
            }
            // The part of the open that is the book format's own: opening the file and inflating
            // "Tree".
            const auto t0 = Clock::now();
            auto book = BookFile::open(path);
            if (!book || book->readCatalog() != CatalogStatus::Ok) return 1;
            decodeMs.push_back(msSince(t0));
        }
        const double b = median(bareMs), v = median(viewMs);
        const double n = static_cast<double>(count);
        std::printf("%8zu  %12.1f  %12.1f  %5.2fx  %12.0f  %12.0f  %14.1f\n", count, b, v, v / b, double(bareBytes) / n,
                    double(viewBytes) / n, median(decodeMs));
        std::fflush(stdout);
    }
    std::printf("(medians of %d rounds; ms from the start to the first paint of the rows; bytes: heap in use then)\n",
                rounds);
    std::filesystem::remove_all(dir);
    return 0;
}
