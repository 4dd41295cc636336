// Filling the book list: a category of 1,000 books of 200 catalog entries and one of 20 books of
// 20,000 entries, each timed from UM_BOOKLIST_SHOW to the filled list, against reading each
// file's first 4 KB with plain read(), in one run; and 10 books of 2,000 scanned pages (64 MB
// each). The list reads only a catalog's header, so neither the size of the catalogs nor that of
// the files should matter.
//
//   library_bench [rounds] [folder]   (QT_QPA_PLATFORM=offscreen is set when unset)
//
// With a folder, the library is made there once and kept (for profiling the list alone).
#include "bench/support/median.h"
#include "app/core/app_settings.h"
#include "app/core/gbk.h"
#include "app/core/messages.h"
#include "app/core/unique_fd.h"
#include "store/book_file.h"
#include "store/library.h"
#include "store/views/book_list_view.h"

#include <QApplication>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace folivo;
using Clock = std::chrono::steady_clock;

namespace {

using folivo::bench::median;

// Books of `entries` catalog entries; the first `pages` of them with an image of `pageBytes`
// (incompressible, as scans are), so that the file is as large as a scanned book.
void makeCategory(const std::string& dir, int books, size_t entries, size_t pages, size_t pageBytes)
{
    std::filesystem::create_directories(dir);
    std::vector<CatalogEntry> catalog(entries);
    for (size_t i = 0; i < entries; ++i) {
        CatalogEntry& e = catalog[i];
        e.level = static_cast<uint8_t>(i % 10 == 0 ? 1 : 2);
        const std::string title = utf8ToGbk("第" + std::to_string(i + 1) + "页 目录条目 " + std::to_string(i * 7919));
        std::strncpy(e.title, title.c_str(), sizeof e.title - 1);
        e.flags = kEntryDownloadPage | kEntryHasPage;
    }
    for (int b = 0; b < books; ++b) {
        auto book = BookFile::create(dir + "/book" + std::to_string(b) + ".QVB");
        book->header.version = 0x0300;
        book->header.entryCount = static_cast<uint32_t>(entries);
        std::strcpy(book->header.title, "bench");
        book->entries = catalog;
        book->writeCatalog();
        book->writeUrl("127.0.0.1/cgi-bin/server");
        std::string image(pageBytes, '\0');
        uint32_t noise = 2463534242u + uint32_t(b);
        for (size_t p = 0; p < pages; ++p) {
            for (char& c : image) {
                noise ^= noise << 13, noise ^= noise >> 17, noise ^= noise << 5;
                c = char(noise);
            }
            book->writePage(PageKind::Image, uint32_t(p), 2, image);
        }
        book->commit();
    }
}

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The floor: each book file's first 4 KB, read with plain read().
double readFirstBlocks(const std::string& dir)
{
    const auto start = Clock::now();
    char block[4096];
    size_t total = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const UniqueFd fd(::open(e.path().c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) continue;
        const ssize_t n = ::read(fd.get(), block, sizeof block);
        if (n > 0) total += static_cast<size_t>(n);
    }
    if (total == 0) std::fprintf(stderr, "nothing read in %s\n", dir.c_str());
    return msSince(start);
}

}  // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    QApplication app(argc, argv);

    char pattern[] = "/tmp/library-bench-XXXXXX";
    const bool kept = argc > 2;
    const std::string root = kept ? argv[2] : mkdtemp(pattern);
    const bool made = kept && std::filesystem::exists(root + "/LOCAL");
    AppSettings settings = appSettings();
    settings.PATH = root;
    setAppSettings(settings);
    const struct {
        const char* name;
        int books;
        size_t entries;
        size_t pages;
        size_t pageBytes;
    } cases[] = {{"many", 1000, 200, 0, 0}, {"long", 20, 20000, 0, 0}, {"scanned", 10, 2000, 2000, 32 * 1024}};
    if (!made)
        for (const auto& c : cases) makeCategory(root + "/LOCAL/" + c.name, c.books, c.entries, c.pages, c.pageBytes);

    CBookListView list;
    std::printf("%-34s %12s %12s %12s %8s\n", "category", "list (ms)", "engine (ms)", "4 KB read", "ratio");
    int worst = 0;
    for (const auto& c : cases) {
        const std::string dir = root + "/LOCAL/" + c.name + "/";
        const std::string other = root + "/LOCAL/";
        std::vector<double> listed, engine, read;
        for (int r = 0; r < rounds; ++r) {
            // Another folder first, so that the category loads again.
            list.handle()->send(UM_BOOKLIST_SHOW, reinterpret_cast<WParam>(other.c_str()), 0);
            const auto start = Clock::now();
            list.handle()->send(UM_BOOKLIST_SHOW, reinterpret_cast<WParam>(dir.c_str()), 0);
            listed.push_back(msSince(start));
            if (list.topLevelItemCount() != c.books) {
                std::fprintf(stderr, "%s: %d rows, %d books\n", c.name, list.topLevelItemCount(), c.books);
                return 1;
            }
            const auto engineStart = Clock::now();
            const size_t rows = library::listBooks(dir).size();
            engine.push_back(msSince(engineStart));
            if (rows != size_t(c.books)) return 1;
            read.push_back(readFirstBlocks(dir));
        }
        const double ratio = median(listed) / median(read);
        char label[64];
        if (c.pages)
            std::snprintf(label, sizeof label, "%d books of %zu pages of %zu KB", c.books, c.pages, c.pageBytes / 1024);
        else
            std::snprintf(label, sizeof label, "%d books of %zu entries", c.books, c.entries);
        std::printf("%-34s %12.2f %12.2f %12.2f %7.1fx\n", label, median(listed), median(engine), median(read), ratio);
        if (ratio > 3.0) worst = 1;
    }
    if (!kept) std::filesystem::remove_all(root);
    return worst;
}
