// Opening a local book of 20,000 entries in four levels: time from UM_BOOK_OPEN to the built tree
// (status "完成") against inserting the same 20,000 titles into a bare QTreeWidget, in one run,
// and the memory the open book takes.
//
//   catalog_bench [entries] [rounds]      (QT_QPA_PLATFORM=offscreen is set when unset)
#include "bench/support/median.h"
#include "app/core/app_state.h"
#include "app/core/gbk.h"
#include "app/core/messages.h"
#include "store/book_file.h"
#include "store/views/catalog_view.h"

#include <QApplication>
#include <QTreeWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace folivo;
using Clock = std::chrono::steady_clock;

namespace {

using folivo::bench::median;

long rssKiB()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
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

}  // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    QApplication app(argc, argv);

    char pattern[] = "/tmp/catalog-bench-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    setenv("TMPDIR", dir.c_str(), 1);
    const std::vector<CatalogEntry> entries = makeEntries(count);
    std::vector<std::string> paths;
    for (int r = 0; r < rounds; ++r) {
        // One file per round: opening the same path again would reload nothing.
        const std::string path = dir + "/book" + std::to_string(r) + ".QVB";
        auto book = BookFile::create(path);
        book->header.version = 0x0300;
        std::strcpy(book->header.title, "bench");
        book->header.entryCount = static_cast<uint32_t>(count);
        book->entries = entries;
        if (!book->writeCatalog() || !book->commit()) return 1;
        paths.push_back(path);
    }

    // The bare insertion: the same titles, already decoded to UTF-8 before the clock starts (the
    // strictest baseline: the view decodes GBK inside its time), all at one level.
    std::vector<std::string> titles;
    for (const CatalogEntry& e : entries) titles.push_back(gbkToUtf8(e.title));
    std::vector<double> bare;
    for (int r = 0; r < rounds; ++r) {
        QTreeWidget tree;
        tree.setUniformRowHeights(true);
        tree.show();
        const auto t0 = Clock::now();
        QList<QTreeWidgetItem*> items;
        items.reserve(static_cast<qsizetype>(count));
        for (const std::string& t : titles) items.append(new QTreeWidgetItem(QStringList(QString::fromStdString(t))));
        tree.addTopLevelItems(items);
        app.processEvents();
        bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }

    // The part of the open that is the book format's own: opening the file and inflating "Tree".
    std::vector<double> decode;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        auto book = BookFile::open(paths[static_cast<size_t>(r)]);
        if (!book || book->readCatalog() != CatalogStatus::Ok) return 1;
        decode.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }

    std::vector<double> opened;
    long bookKiB = 0;
    for (int r = 0; r < rounds; ++r) {
        bool done = false;
        CatalogHost host;
        host.setMessageText = [&](const QString& t) { done = done || t == QString::fromUtf8("完成"); };
        auto* view = new CCatalogView(host);
        view->setMessageHandler([](const QString& t) { std::fprintf(stderr, "%s\n", t.toUtf8().constData()); });
        view->show();
        app.processEvents();
        const long before = rssKiB();
        const std::string path = paths[static_cast<size_t>(r)];
        const auto t0 = Clock::now();
        view->handle()->send(UM_BOOK_OPEN, 0, reinterpret_cast<LParam>(path.c_str()));
        while (!done) app.processEvents(QEventLoop::AllEvents, 5);
        opened.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        bookKiB = std::max(bookKiB, rssKiB() - before);
        if (view->topLevelItem(0)->childCount() == 0) return 1;
        delete view;
        ShuttingDown = false;
    }
    const double b = median(bare), o = median(opened), d = median(decode);
    std::printf("entries %zu, rounds %d\n", count, rounds);
    std::printf("bare QTreeWidget insertion: %.1f ms (median)\n", b);
    std::printf("UM_BOOK_OPEN to built tree: %.1f ms (median), %.2fx the bare insertion\n", o, o / b);
    // Measured apart from the view: on a machine where fresh memory faults in slowly this alone
    // can vary by several times between runs.
    std::printf("opening the file and decoding its catalog alone: %.1f ms (median)\n", d);
    std::printf("memory of the open book: %ld KiB (resident growth while it opens)\n", bookKiB);
    std::filesystem::remove_all(dir);
    return 0;
}
