// Book files against plain files, side by side in one run, warm page cache; each figure is the
// median of the rounds, the two sides alternating round by round:
//   create: N streams of 1 KB ("Image-1" .. "Image-N", in that order) in a new book, released,
//           against N plain files of 1 KB in a new folder, for N = 1,000 .. 20,000, and the cost
//           per stream (neither side syncs: this is the cost of the directory, not of the disk);
//   open:   opening and closing the same 100 KB page stream in a book of about 1 MB and in the
//           book of about 300 MB (its cost should not depend on the book's size), and reading
//           the large book's first and last page;
//   read:   every page stream of a book of about 300 MB (pages of 100-500 KB) read whole vs
//           `cat` of the book file to /dev/null;
//   write:  page streams written in 64 KB pieces (as the HTTP client does) vs the same bytes
//           written to a plain file in 64 KB pieces, both ending with a data sync;
//   fill:   ten threads filling ten streams at once (30 MB each) vs one thread writing 300 MB.
//
//   flock -o /tmp/folivo-cpu.lock taskset -c 0-2 build/bin/store_bench [PART...] [-d DIR] [-m MB] [-r ROUNDS]
//
// PART is create, open, read, write or fill (default: create open read); DIR defaults to /tmp,
// MB (the large book) to 300, ROUNDS to 7.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/median.h"
#include "store/book_file.h"

using namespace folivo;
using Clock = std::chrono::steady_clock;
using folivo::bench::median;

namespace {

double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

template <class Fn>
double timed(Fn&& fn)
{
    const auto t0 = Clock::now();
    fn();
    return seconds(t0, Clock::now());
}

constexpr size_t kPiece = 64 * 1024;

// Page records of about `totalMb` MB: slices of one random pool (incompressible, like images),
// 100-500 KB each; the first is 100 KB, so that books of any size share a first page.
std::vector<std::string> makeRecords(const std::string& pool, size_t totalMb, size_t& total)
{
    std::mt19937 rng(42);
    std::vector<std::string> records;
    total = 0;
    while (total < totalMb << 20) {
        size_t size = records.empty() ? 100 * 1024 : 100 * 1024 + rng() % (400 * 1024);
        size_t offset = rng() % (pool.size() - size);
        records.emplace_back();
        encodePageRecord(6, std::string_view(pool).substr(offset, size), records.back());
        total += records.back().size();
    }
    return records;
}

void writeBook(const std::string& path, const std::vector<std::string>& records)
{
    auto book = BookFile::create(path);
    if (!book) exit(1);
    for (size_t i = 0; i < records.size(); ++i) {
        auto st = book->createStream(pageStreamName(PageKind::Image, uint32_t(i)));
        for (size_t done = 0; done < records[i].size(); done += kPiece)
            st->write(records[i].data() + done, std::min(kPiece, records[i].size() - done));
    }
    book->commit();
}

void benchCreate(const std::string& dir, int rounds)
{
    const std::string kilobyte(1024, 'k');
    const std::string bookPath = dir + "/create.QVB", plainDir = dir + "/create.plain";
    printf("create: 1 KB streams in a book vs 1 KB plain files (median of %d)\n", rounds);
    printf("%8s %12s %12s %14s %14s %8s\n", "streams", "book (ms)", "plain (ms)", "book us/each", "plain us/each",
           "ratio");
    for (size_t n : {1000, 2000, 5000, 10000, 20000}) {
        std::vector<double> book, plain;
        for (int r = 0; r < rounds; ++r) {
            book.push_back(timed([&] {
                auto stg = cfb::CompoundStorage::create(bookPath);
                if (!stg) exit(1);
                for (size_t i = 1; i <= n; ++i)
                    if (stg->createStream("Image-" + std::to_string(i))->write(kilobyte.data(), 1024) != 1024) exit(1);
            }));
            std::filesystem::remove_all(plainDir);
            std::filesystem::create_directory(plainDir);
            plain.push_back(timed([&] {
                for (size_t i = 1; i <= n; ++i) {
                    const std::string name = plainDir + "/Image-" + std::to_string(i);
                    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                    if (fd < 0 || ::write(fd, kilobyte.data(), 1024) != 1024) exit(1);
                    ::close(fd);
                }
            }));
        }
        const double b = median(book), p = median(plain);
        printf("%8zu %12.1f %12.1f %14.2f %14.2f %8.2f\n", n, b * 1e3, p * 1e3, b * 1e6 / double(n),
               p * 1e6 / double(n), b / p);
    }
    std::filesystem::remove_all(plainDir);
    unlink(bookPath.c_str());
}

void benchOpen(const std::string& dir, const std::string& largePath, const std::vector<std::string>& records,
               int rounds)
{
    const std::string smallPath = dir + "/small.QVB";
    size_t smallBytes = 0, smallPages = 0;
    while (smallPages < records.size() && smallBytes < (1u << 20)) smallBytes += records[smallPages++].size();
    writeBook(smallPath, std::vector<std::string>(records.begin(), records.begin() + long(smallPages)));
    auto small = BookFile::open(smallPath, nullptr, cfb::Access::Read);
    auto large = BookFile::open(largePath, nullptr, cfb::Access::Read);
    if (!small || !large) exit(1);
    const std::string name = pageStreamName(PageKind::Image, 0);
    constexpr int kOpens = 2000;
    auto opens = [&](BookFile& book) {
        for (int i = 0; i < kOpens; ++i)
            if (!book.storage()->openStream(name, cfb::Access::Read)) exit(1);
    };
    opens(*small);
    opens(*large);
    std::vector<double> tSmall, tLarge;
    for (int r = 0; r < rounds; ++r) {
        tSmall.push_back(timed([&] { opens(*small); }));
        tLarge.push_back(timed([&] { opens(*large); }));
    }
    const double s = median(tSmall) / kOpens * 1e6, l = median(tLarge) / kOpens * 1e6;
    printf("open: one 100 KB stream, %.1f MB book %.2f us, %.1f MB book %.2f us, ratio %.2f (median of %d)\n",
           double(std::filesystem::file_size(smallPath)) / (1 << 20), s,
           double(std::filesystem::file_size(largePath)) / (1 << 20), l, l / s, rounds);
    // Page k costs the same whatever k is: the first and the last page of the large book.
    std::string file;
    uint16_t code;
    for (uint32_t idx : {0u, uint32_t(records.size() - 1)}) {
        std::vector<double> t;
        for (int r = 0; r < rounds; ++r) t.push_back(timed([&] { large->readPage(PageKind::Image, idx, file, code); }));
        const double us = median(t) * 1e6;
        printf("read page %u: %.1f us per page, %.3f us per KB\n", idx + 1, us, us / (double(file.size()) / 1024));
    }
    unlink(smallPath.c_str());
}

void benchRead(const std::string& bookPath, size_t pages, size_t total, int rounds)
{
    auto readBook = [&] {
        auto book = BookFile::open(bookPath, nullptr, cfb::Access::Read);
        std::vector<char> buf(128 * 1024);  // cat's buffer size
        size_t got = 0;
        for (size_t i = 0; i < pages; ++i) {
            auto st = book->storage()->openStream(pageStreamName(PageKind::Image, uint32_t(i)), cfb::Access::Read);
            int64_t r;
            while ((r = st->read(buf.data(), buf.size())) > 0) got += size_t(r);
        }
        if (got != total) {
            fprintf(stderr, "read %zu of %zu bytes\n", got, total);
            exit(1);
        }
    };
    const std::string cat = "cat " + bookPath + " > /dev/null";
    auto catFile = [&] {
        if (system(cat.c_str()) != 0) exit(1);
    };
    catFile();
    readBook();
    std::vector<double> tCat, tBook;
    for (int r = 0; r < rounds; ++r) {
        tCat.push_back(timed(catFile));
        tBook.push_back(timed(readBook));
    }
    const double mb = double(total) / (1 << 20), c = median(tCat), b = median(tBook);
    printf("read: %.0f MB, cat %.3f s (%.0f MB/s), book %.3f s (%.0f MB/s), book/cat %.2f (median of %d)\n", mb, c,
           mb / c, b, mb / b, b / c, rounds);
}

void benchWrite(const std::string& bookPath, const std::string& plainPath, const std::vector<std::string>& records,
                size_t total, int rounds)
{
    auto writePlain = [&] {
        int fd = ::open(plainPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (auto& r : records)
            for (size_t done = 0; done < r.size(); done += kPiece)
                if (::write(fd, r.data() + done, std::min(kPiece, r.size() - done)) < 0) exit(1);
        ::fdatasync(fd);
        ::close(fd);
    };
    std::vector<double> tPlain, tBook;
    for (int r = 0; r < rounds; ++r) {
        tPlain.push_back(timed(writePlain));
        tBook.push_back(timed([&] { writeBook(bookPath, records); }));
    }
    const double mb = double(total) / (1 << 20), p = median(tPlain), b = median(tBook);
    printf("write: plain %.3f s (%.0f MB/s), book %.3f s (%.0f MB/s), book/plain %.2f (median of %d)\n", p, mb / p, b,
           mb / b, b / p, rounds);
    unlink(plainPath.c_str());
}

void benchFill(const std::string& bookPath, const std::string& pool, size_t totalMb, int rounds)
{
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
    std::vector<double> t1, t10;
    for (int r = 0; r < rounds; ++r) {
        t1.push_back(timed([&] { threads(1); }));
        t10.push_back(timed([&] { threads(10); }));
    }
    const double mb = double(totalMb), a = median(t1), b = median(t10);
    printf("fill: 1 thread %.3f s (%.0f MB/s), 10 threads %.3f s (%.0f MB/s), 10/1 %.2f (median of %d)\n", a, mb / a,
           b, mb / b, b / a, rounds);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string dir = "/tmp";
    size_t totalMb = 300;
    int rounds = 7;
    std::set<std::string> parts;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-d" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "-m" && i + 1 < argc)
            totalMb = size_t(atoi(argv[++i]));
        else if (a == "-r" && i + 1 < argc)
            rounds = std::max(1, atoi(argv[++i]));
        else if (a == "create" || a == "open" || a == "read" || a == "write" || a == "fill")
            parts.insert(a);
        else {
            fprintf(stderr, "usage: store_bench [create|open|read|write|fill ...] [-d DIR] [-m MB] [-r ROUNDS]\n");
            return 2;
        }
    }
    if (parts.empty()) parts = {"create", "open", "read"};
    const std::string bookPath = dir + "/bench.QVB", plainPath = dir + "/bench.plain";

    if (parts.count("create")) benchCreate(dir, rounds);
    if (parts.count("open") || parts.count("read") || parts.count("write") || parts.count("fill")) {
        std::mt19937 rng(7);
        std::string pool(1 << 20, '\0');
        for (auto& c : pool) c = char(rng());
        size_t total = 0;
        const std::vector<std::string> records = makeRecords(pool, totalMb, total);
        printf("large book: %zu pages, %.1f MB\n", records.size(), double(total) / (1 << 20));
        if (parts.count("write"))
            benchWrite(bookPath, plainPath, records, total, std::min(rounds, 3));
        else if (parts.count("open") || parts.count("read"))
            writeBook(bookPath, records);
        if (parts.count("open")) benchOpen(dir, bookPath, records, rounds);
        if (parts.count("read")) benchRead(bookPath, records.size(), total, rounds);
        if (parts.count("fill")) benchFill(bookPath, pool, totalMb, std::min(rounds, 3));
    }
    unlink(bookPath.c_str());
    return 0;
}
