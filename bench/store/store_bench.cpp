// Throughput of book files against plain files, warm page cache, on a generated book of about
// 300 MB (pages of 100-500 KB):
//   write: page streams written in 64 KB pieces (as the HTTP client does) vs the same bytes
//          written to a plain file in 64 KB pieces;
//   read:  every page stream read whole vs `cat` of the book file to /dev/null;
//   ten threads: ten streams filled at once (30 MB each) vs one thread writing 300 MB.
// Usage: store_bench [DIR] [MB]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/book_file.h"

using namespace folivo;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

constexpr size_t kPiece = 64 * 1024;

struct Page {
    size_t offset, size;
};

}  // namespace

int main(int argc, char** argv)
{
    std::string dir = argc > 1 ? argv[1] : "/tmp";
    size_t totalMb = argc > 2 ? size_t(atoi(argv[2])) : 300;
    std::string bookPath = dir + "/bench.QVB", plainPath = dir + "/bench.plain";
    std::mt19937 rng(42);
    // Page files are slices of one random pool (incompressible, like images).
    std::string pool(1 << 20, '\0');
    for (auto& c : pool) c = char(rng());
    std::vector<Page> pages;
    size_t total = 0;
    while (total < totalMb << 20) {
        size_t size = 100 * 1024 + rng() % (400 * 1024);
        pages.push_back({rng() % (pool.size() - size), size});
        total += size + 6;
    }
    std::vector<std::string> records(pages.size());
    for (size_t i = 0; i < pages.size(); ++i)
        encodePageRecord(6, std::string_view(pool).substr(pages[i].offset, pages[i].size), records[i]);
    printf("%zu pages, %.1f MB\n", pages.size(), double(total) / (1 << 20));

    auto writeBook = [&] {
        auto book = BookFile::create(bookPath);
        if (!book) exit(1);
        for (size_t i = 0; i < records.size(); ++i) {
            auto st = book->createStream(pageStreamName(PageKind::Image, uint32_t(i)));
            for (size_t done = 0; done < records[i].size(); done += kPiece)
                st->write(records[i].data() + done, std::min(kPiece, records[i].size() - done));
        }
        book->commit();
    };
    auto writePlain = [&] {
        int fd = ::open(plainPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (auto& r : records)
            for (size_t done = 0; done < r.size(); done += kPiece)
                if (::write(fd, r.data() + done, std::min(kPiece, r.size() - done)) < 0) exit(1);
        ::fdatasync(fd);
        ::close(fd);
    };
    // Both writers end with a data sync (commit syncs the book), so both times include the disk.
    auto best = [](auto fn, int runs) {
        double b = 1e9;
        for (int r = 0; r < runs; ++r) {
            auto t0 = Clock::now();
            fn();
            b = std::min(b, seconds(t0, Clock::now()));
        }
        return b;
    };
    double tPlainW = best(writePlain, 3);
    double tBookW = best(writeBook, 3);
    double mb = double(total) / (1 << 20);
    printf("write: plain %.3f s (%.0f MB/s), book %.3f s (%.0f MB/s), ratio %.2f\n", tPlainW, mb / tPlainW, tBookW,
           mb / tBookW, tPlainW / tBookW);

    // Reading, warm cache.
    auto readBook = [&] {
        auto book = BookFile::open(bookPath, nullptr, cfb::Access::Read);
        std::vector<char> buf(128 * 1024);  // cat's buffer size
        size_t got = 0;
        for (size_t i = 0; i < records.size(); ++i) {
            auto st = book->storage()->openStream(pageStreamName(PageKind::Image, uint32_t(i)), cfb::Access::Read);
            int64_t r;
            while ((r = st->read(buf.data(), buf.size())) > 0) got += size_t(r);
        }
        if (got != total) {
            fprintf(stderr, "read %zu of %zu bytes\n", got, total);
            exit(1);
        }
    };
    std::string cat = "cat " + bookPath + " > /dev/null";
    auto catFile = [&] {
        if (system(cat.c_str()) != 0) exit(1);
    };
    catFile();
    double tCat = best(catFile, 5);
    double tBookR = best(readBook, 5);
    printf("read: cat %.3f s (%.0f MB/s), book %.3f s (%.0f MB/s), ratio %.2f\n", tCat, mb / tCat, tBookR, mb / tBookR,
           tCat / tBookR);
    // Page k costs the same whatever k is: time the first and the last page alone.
    {
        auto book = BookFile::open(bookPath, nullptr, cfb::Access::Read);
        std::string file;
        uint16_t code;
        for (uint32_t idx : {0u, uint32_t(records.size() - 1)}) book->readPage(PageKind::Image, idx, file, code);
        for (uint32_t idx : {0u, uint32_t(records.size() - 1)}) {
            auto t0 = Clock::now();
            for (int r = 0; r < 20; ++r) book->readPage(PageKind::Image, idx, file, code);
            double us = seconds(t0, Clock::now()) / 20 * 1e6;
            printf("read page %u: %.1f us per page, %.3f us per KB\n", idx + 1, us, us / (double(file.size()) / 1024));
        }
    }

    // Ten threads, ten streams, 30 MB each in 64 KB pieces, against one thread writing all.
    auto threads = [&](int n) {
        auto stg = cfb::CompoundStorage::create(bookPath);
        std::vector<std::thread> ts;
        size_t each = (totalMb << 20) / size_t(n);
        for (int t = 0; t < n; ++t) {
            ts.emplace_back([&, t] {
                auto st = stg->createStream("Image-" + std::to_string(t + 1));
                for (size_t done = 0; done < each; done += kPiece)
                    st->write(pool.data() + (done % (pool.size() - kPiece)), kPiece);
            });
        }
        for (auto& t : ts) t.join();
        stg->commit();
    };
    double t1 = best([&] { threads(1); }, 3);
    double t10 = best([&] { threads(10); }, 3);
    printf("fill: 1 thread %.3f s (%.0f MB/s), 10 threads %.3f s (%.0f MB/s), ratio %.2f\n", t1, mb / t1, t10, mb / t10,
           t1 / t10);
    unlink(bookPath.c_str());
    unlink(plainPath.c_str());
    return 0;
}
