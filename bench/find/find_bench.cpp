// Finding a word in a book of 2,000 text pages of 8 KB each (GBK HTML, compressed as books store
// them), each side against its floor, in the same rounds:
// - the first search, which reads every page into the index, against a plain read, inflate and
//   scan of the same pages (the GBK bytes searched for the words, nothing converted);
// - a repeated search of a rare word over the index, against a scan of the pages' kept folded
//   texts for it;
// - the memory the index's texts take, against the page text it was made from.
// Both floors scan with the finder's own byte search (findBytes): a gap is the finder's work
// around it.
//
//   taskset -c 0-2 find_bench [pages] [page-bytes] [rounds]
#include "bench/support/median.h"
#include "app/core/gbk.h"
#include "store/book_file.h"
#include "store/book_find.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

using namespace folivo;
using Clock = std::chrono::steady_clock;

namespace {

using folivo::bench::median;

// How many of `pages` hold `needle`: the floor's scan.
size_t pagesWith(const std::vector<FoldedText>& pages, std::string_view needle)
{
    size_t n = 0;
    for (const FoldedText& p : pages)
        if (findBytes(p.bytes(), needle) != std::string_view::npos) ++n;
    return n;
}

// A page of running Chinese text with some Latin words, in paragraphs, about `bytes` long.
std::string makePage(std::mt19937& rng, size_t bytes, int number)
{
    static const std::vector<std::string> words = [] {
        std::vector<std::string> w;
        for (const char* s : {"银杏", "树种", "古老", "叶色", "金黄", "寺院", "书院", "果实", "白果", "入药",
                              "公孙", "祖父", "孙辈", "秋天", "扇形", "植物", "种子", "花粉", "山谷", "河流"})
            w.push_back(utf8ToGbk(s));
        for (const char* s : {"Ginkgo", "biloba", "tree", "leaf", "Temple", "seed", "autumn", "gold"})
            w.push_back(std::string(" ") + s + " ");
        return w;
    }();
    std::string page = utf8ToGbk("<html><head><title>第" + std::to_string(number) + "页</title></head><body>\r\n");
    std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
    while (page.size() < bytes) {
        page += "<p>";
        for (int i = 0; i < 40; ++i) page += words[pick(rng)] + (i % 7 == 6 ? utf8ToGbk("，") : "");
        page += utf8ToGbk("。") + "</p>\r\n";
    }
    // A word that stands on a few pages only.
    if (number % 97 == 0) page += utf8ToGbk("<p>罕见词 Quorvelia</p>");
    return page + "</body></html>";
}

}  // namespace

int main(int argc, char** argv)
{
    const int pages = argc > 1 ? std::atoi(argv[1]) : 2000;
    const size_t pageBytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 8192;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
    QCoreApplication app(argc, argv);

    char pattern[] = "/tmp/find-bench-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string path = dir + "/book.QVB";
    std::vector<int> entries;
    size_t stored = 0;
    {
        auto book = BookFile::create(path);
        std::mt19937 rng(20);
        for (int i = 0; i < pages; ++i) {
            const std::string page = makePage(rng, pageBytes, i + 1);
            stored += page.size();
            book->writePage(PageKind::Text, static_cast<uint32_t>(i), 101, page);
            entries.push_back(i);
        }
        book->commit();
        std::printf("book: %d text pages, %.1f MB of page text, file %.1f MB\n", pages, stored / 1e6,
                    std::filesystem::file_size(path) / 1e6);
    }

    // The kept folded texts, as the index holds them, for the scan floor.
    const QString rareWords = QStringLiteral("QUORVELIA");
    const std::string rareKey = FoldedText::key(findQuery(rareWords));
    std::vector<FoldedText> kept;
    {
        auto book = BookFile::open(path, nullptr, cfb::Access::Read);
        for (int e : entries) {
            std::string file;
            uint16_t format = 0;
            book->readPage(PageKind::Text, static_cast<uint32_t>(e), file, format);
            kept.push_back(FoldedText::ofPage(file, format));
        }
    }
    const std::string firstGbk = utf8ToGbk("tree");

    std::vector<double> first, repeated, rare, readFloor, scanFloor;
    size_t hitsCommon = 0, hitsRepeated = 0, hitsRare = 0, floorRead = 0, floorScan = 0;
    size_t indexBytes = 0;
    for (int r = 0; r < rounds; ++r) {
        {
            auto book = BookFile::open(path, nullptr, cfb::Access::Read);
            const auto start = Clock::now();
            floorRead = 0;
            std::string file;
            uint16_t format = 0;
            for (int e : entries)
                if (book->readPage(PageKind::Text, static_cast<uint32_t>(e), file, format) &&
                    findBytes(file, firstGbk) != std::string_view::npos)
                    ++floorRead;
            readFloor.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        // Each round opens the book afresh (a new storage and an empty index), as opening it in
        // the reader does; the file's pages are in the page cache from the rounds before.
        auto book = BookFile::open(path, nullptr, cfb::Access::Read);
        size_t hits = 0;
        bool done = false;
        BookFinder finder({[&](int, int, std::vector<FindHit> h) { hits += h.size(); }, [&] { done = true; }});
        auto search = [&](const QString& words) {
            hits = 0;
            done = false;
            const auto start = Clock::now();
            finder.find(words);
            while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        };
        finder.open(book->storage(), entries);
        first.push_back(search(QStringLiteral("ginkgo tree")));
        hitsCommon = hits;
        indexBytes = finder.indexBytes();
        repeated.push_back(search(QString::fromUtf8("银杏树种")));
        hitsRepeated = hits;
        rare.push_back(search(rareWords));
        hitsRare = hits;
        const auto start = Clock::now();
        floorScan = pagesWith(kept, rareKey);
        scanFloor.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::printf("first search (\"ginkgo tree\", reads and indexes every page): median %.1f ms (%zu pages hit)\n",
                median(first), hitsCommon);
    std::printf("  floor: read, inflate and scan every page:                 median %.1f ms (%zu pages)  %.2fx\n",
                median(readFloor), floorRead, median(first) / median(readFloor));
    std::printf("repeated search (\"银杏树种\", over the index):                    median %.1f ms (%zu pages hit)\n",
                median(repeated), hitsRepeated);
    std::printf("repeated search (\"QUORVELIA\", rare, over the index):           median %.1f ms (%zu pages hit)\n",
                median(rare), hitsRare);
    std::printf("  floor: scan of the kept folded pages:                     median %.1f ms (%zu pages)  %.2fx\n",
                median(scanFloor), floorScan, median(rare) / median(scanFloor));
    std::printf("index memory (its texts): %.1f MB, %.2fx the page text\n", indexBytes / 1e6,
                double(indexBytes) / double(stored));
    std::printf("targets: first <= 1.5x its floor, repeated <= 1.5x its floor, index <= 1.1x the text\n");
    std::filesystem::remove_all(dir);
    return 0;
}
