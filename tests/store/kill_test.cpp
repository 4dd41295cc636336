// A writer process is killed at random moments while it fills, empties, removes pages and
// rewrites the catalog. After every kill the file must open, its catalog must decode and every
// page stream that passes the completeness test must hold exactly the bytes written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "store/book_file.h"
#include "test_support.h"
#include "tests/support/child_process.h"

using namespace folivo;

namespace {

constexpr uint32_t kPages = 60;

std::string pageFile(uint32_t index)
{
    size_t size = 100 + (size_t(index) * 7919) % 120000;  // mini and regular streams
    std::string s(size, '\0');
    std::mt19937 rng(index);
    for (auto& c : s) c = char(rng());
    return s;
}

std::string pageRecord(uint32_t index)
{
    std::string rec;
    encodePageRecord(6, pageFile(index), rec);
    return rec;
}

[[noreturn]] void writer(const std::string& path, unsigned seed)
{
    std::mt19937 rng(seed);
    auto book = BookFile::open(path);
    if (!book) _exit(10);
    if (book->readCatalog() != CatalogStatus::Ok) _exit(11);
    // An earlier round may have been killed after writing a shorter catalog.
    book->header.entryCount = kPages;
    book->entries.resize(kPages);
    for (;;) {
        uint32_t i = rng() % kPages;
        unsigned action = rng() % 10;
        if (action < 6) {
            // Written in pieces, as the HTTP client does.
            std::string rec = pageRecord(i);
            std::string err;
            auto st = book->createStream(pageStreamName(PageKind::Image, i), &err);
            if (!st) {
                fprintf(stderr, "writer: %s\n", err.c_str());
                _exit(12);
            }
            for (size_t done = 0; done < rec.size();) {
                size_t n = std::min<size_t>(rec.size() - done, 1 + rng() % 9000);
                if (st->write(rec.data() + done, n) != int64_t(n)) _exit(13);
                done += n;
            }
            st.reset();
            book->entries[i].present = 1;
        } else if (action < 7) {
            book->emptyPage(PageKind::Image, i);
            book->entries[i].present = 0;
        } else if (action < 8) {
            book->removePage(i);
            book->entries[i].present = 0;
        } else if (action < 9) {
            // Catalogs of changing length, so that rewrites both grow and shrink.
            book->header.entryCount = kPages - rng() % 3;
            if (!book->writeCatalog()) _exit(14);
            book->header.entryCount = kPages;
        } else {
            book->commit();
        }
    }
}

}  // namespace

TEST(KillTest, BookSurvivesKillAtRandomMoments)
{
    test::TempDir tmp;
    std::string path = tmp.path + "/k.QVB";
    {
        auto book = BookFile::create(path);
        ASSERT_TRUE(book);
        book->header.version = 0x0300;
        book->header.entryCount = kPages;
        book->entries.assign(kPages, CatalogEntry{});
        for (auto& e : book->entries) e.level = 1;
        ASSERT_TRUE(book->writeCatalog());
    }
    std::mt19937 rng(12345);
    int completeSeen = 0;
    for (int round = 0; round < 40; ++round) {
        test::ChildProcess child([&]() -> int { writer(path, unsigned(round)); });
        ASSERT_TRUE(child.started());
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 60000));
        const int status = child.stop(SIGKILL);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with " << WEXITSTATUS(status);

        std::string err;
        auto book = BookFile::open(path, &err);
        ASSERT_TRUE(book) << "round " << round << ": " << err;
        ASSERT_EQ(book->readCatalog(&err), CatalogStatus::Ok) << "round " << round << ": " << err;
        ASSERT_GE(book->entries.size(), kPages - 2);
        // Every element's sector chain still covers its size.
        for (const auto& el : book->storage()->elements())
            ASSERT_TRUE(book->storage()->openStream(el.name, cfb::Access::Read, &err))
                << "round " << round << ": " << err;
        for (uint32_t i = 0; i < kPages; ++i) {
            if (book->testPage(PageKind::Image, i) != PageState::Complete) continue;
            std::string file;
            uint16_t code = 0;
            ASSERT_TRUE(book->readPage(PageKind::Image, i, file, code, &err)) << err;
            ASSERT_EQ(code, 6);
            ASSERT_TRUE(file == pageFile(i)) << "round " << round << " page " << i;
            ++completeSeen;
        }
    }
    EXPECT_GT(completeSeen, 0);  // the writer got far enough for the check to mean something
}
