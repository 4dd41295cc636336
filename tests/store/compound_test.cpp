// The compound storage: round trips through every storage kind, the mini stream boundary,
// large files that need DIFAT sectors, exclusive sharing, concurrent writers and damaged files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "store/compound/compound_storage.h"
#include "test_support.h"

using namespace folivo::cfb;
namespace fs = std::filesystem;

namespace {

using folivo::test::pattern;

std::string readAll(CompoundStream& st)
{
    std::string s(size_t(st.size()), '\0');
    st.seek(0);
    EXPECT_EQ(st.read(s.data(), s.size()), int64_t(s.size()));
    return s;
}

class CompoundTest : public ::testing::Test {
protected:
    folivo::test::TempDir tmp;
    std::string file(const char* name) { return tmp.path + "/" + name; }
};

}  // namespace

TEST_F(CompoundTest, StreamsOfEverySizeSurviveReopen)
{
    // Sizes around the mini sector, the mini cutoff and sector boundaries.
    const size_t sizes[] = {0, 1, 63, 64, 65, 511, 512, 513, 4095, 4096, 4097, 70000, 300001};
    std::string path = file("a.cfb");
    {
        auto stg = CompoundStorage::create(path);
        ASSERT_TRUE(stg);
        for (size_t i = 0; i < std::size(sizes); ++i) {
            auto st = stg->createStream("S" + std::to_string(i));
            ASSERT_TRUE(st);
            std::string data = pattern(sizes[i], unsigned(i));
            // Written in uneven pieces so that the stream crosses the mini cutoff while growing.
            size_t done = 0;
            while (done < data.size()) {
                size_t n = std::min<size_t>(data.size() - done, 1000 + i * 37);
                ASSERT_EQ(st->write(data.data() + done, n), int64_t(n));
                done += n;
            }
            EXPECT_EQ(st->size(), sizes[i]);
        }
    }
    auto stg = CompoundStorage::open(path, Access::Read);
    ASSERT_TRUE(stg);
    EXPECT_TRUE(stg->problems().empty());
    for (size_t i = 0; i < std::size(sizes); ++i) {
        auto st = stg->openStream("s" + std::to_string(i), Access::Read);  // names ignore case
        ASSERT_TRUE(st) << i;
        EXPECT_EQ(readAll(*st), pattern(sizes[i], unsigned(i))) << "size " << sizes[i];
    }
}

TEST_F(CompoundTest, SetSizeMovesBetweenMiniAndRegular)
{
    auto bytes = MemoryLockBytes::create();
    auto stg = CompoundStorage::createOnLockBytes(bytes);
    ASSERT_TRUE(stg);
    auto st = stg->createStream("x");
    std::string data = pattern(10000, 1);
    ASSERT_EQ(st->write(data.data(), data.size()), 10000);
    ASSERT_TRUE(st->setSize(100));  // regular -> mini
    EXPECT_EQ(readAll(*st), data.substr(0, 100));
    ASSERT_TRUE(st->setSize(5000));  // mini -> regular, zero filled
    std::string expect = data.substr(0, 100) + std::string(4900, '\0');
    EXPECT_EQ(readAll(*st), expect);
    ASSERT_TRUE(st->setSize(4500));
    EXPECT_EQ(readAll(*st), expect.substr(0, 4500));
    ASSERT_TRUE(st->setSize(0));
    EXPECT_EQ(st->size(), 0u);
    // Writing beyond the end leaves zeros in the gap.
    st->seek(10);
    ASSERT_EQ(st->write("ab", 2), 2);
    EXPECT_EQ(readAll(*st), std::string(10, '\0') + "ab");
    st.reset();
    stg.reset();
    auto again = CompoundStorage::openOnLockBytes(bytes, Access::Read);
    ASSERT_TRUE(again);
    auto st2 = again->openStream("x", Access::Read);
    ASSERT_TRUE(st2);
    EXPECT_EQ(readAll(*st2), std::string(10, '\0') + "ab");
}

// A stream that outgrows the mini stream moves to regular sectors and frees its mini ones. Its
// directory entry must name the new sectors before that, even when the first of them has the
// same number as the mini sector it started in; the file as it stands while the stream is still
// open (a writer killed there) must open. The padding moves the mini start past that number.
TEST_F(CompoundTest, StreamLeavingTheMiniStreamIsNamedBeforeItsMiniSectorsAreFreed)
{
    const std::string head = pattern(640, 3), rest = pattern(5000, 4);  // ten mini sectors
    for (int pad = 0; pad <= 40; ++pad) {
        SCOPED_TRACE("padding of " + std::to_string(pad) + " mini sectors");
        auto bytes = MemoryLockBytes::create();
        auto stg = CompoundStorage::createOnLockBytes(bytes);
        ASSERT_TRUE(stg);
        if (pad) {
            const std::string padding = pattern(size_t(pad) * 64, 5);
            ASSERT_EQ(stg->createStream("pad")->write(padding.data(), padding.size()), int64_t(padding.size()));
        }
        auto st = stg->createStream("t");
        ASSERT_EQ(st->write(head.data(), head.size()), int64_t(head.size()));
        ASSERT_EQ(st->write(rest.data(), rest.size()), int64_t(rest.size()));
        const std::vector<uint8_t> image = bytes->bytes();  // before the stream is closed
        auto snapshot =
            CompoundStorage::openOnLockBytes(MemoryLockBytes::fromBytes(image.data(), image.size()), Access::Read);
        ASSERT_TRUE(snapshot);
        std::string err;
        auto seen = snapshot->openStream("t", Access::Read, &err);
        ASSERT_TRUE(seen) << err;
        const std::string got = readAll(*seen);
        EXPECT_EQ(got, (head + rest).substr(0, got.size()));
    }
}

TEST_F(CompoundTest, RewriteKeepsTailAndReplacesHead)
{
    auto stg = CompoundStorage::create(file("r.cfb"));
    for (size_t first : {100u, 6000u}) {
        for (size_t second : {50u, 5000u, 9000u}) {
            auto st = stg->createStream("T");
            std::string a = pattern(first, 3), b = pattern(second, 4);
            ASSERT_EQ(st->write(a.data(), a.size()), int64_t(a.size()));
            ASSERT_TRUE(st->rewrite(b.data(), b.size()));
            std::string expect = b + (first > second ? a.substr(second) : "");
            EXPECT_EQ(readAll(*st), expect) << first << " " << second;
        }
    }
}

TEST_F(CompoundTest, LargeFileNeedsDifatSectors)
{
    // 109 FAT sectors cover 109 * 128 * 512 bytes (about 7 MB); 12 MB needs DIFAT sectors.
    std::string path = file("big.cfb");
    std::string chunk = pattern(1 << 20, 7);
    {
        auto stg = CompoundStorage::create(path);
        auto st = stg->createStream("Big");
        for (int i = 0; i < 12; ++i) ASSERT_EQ(st->write(chunk.data(), chunk.size()), int64_t(chunk.size()));
        auto small = stg->createStream("Small");
        ASSERT_EQ(small->write("hello", 5), 5);
    }
    auto stg = CompoundStorage::open(path, Access::ReadWrite);
    ASSERT_TRUE(stg);
    auto st = stg->openStream("Big", Access::Read);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->size(), 12u << 20);
    std::string buf(chunk.size(), '\0');
    st->seek(11 << 20);
    ASSERT_EQ(st->read(buf.data(), buf.size()), int64_t(buf.size()));
    EXPECT_EQ(buf, chunk);
    auto small = stg->openStream("Small", Access::Read);
    EXPECT_EQ(readAll(*small), "hello");
}

// Opening a stream follows its own chain and nothing in proportion to the file: the same page,
// regular or mini, costs the same chain-check work in a file of 130 KB and in one of 40 MB with
// 2,000 more mini streams, whichever way it is opened.
TEST_F(CompoundTest, OpeningAStreamCostsTheSameInASmallAndALargeFile)
{
    const std::string page = pattern(100000, 1), mini = pattern(1000, 2);
    auto make = [&](const std::string& path, bool large) {
        auto stg = CompoundStorage::create(path);
        ASSERT_TRUE(stg);
        ASSERT_EQ(stg->createStream("Page")->write(page.data(), page.size()), int64_t(page.size()));
        ASSERT_EQ(stg->createStream("Mini")->write(mini.data(), mini.size()), int64_t(mini.size()));
        if (!large) return;
        const std::string chunk = pattern(1 << 20, 3);
        auto big = stg->createStream("Big");
        for (int i = 0; i < 40; ++i) ASSERT_EQ(big->write(chunk.data(), chunk.size()), int64_t(chunk.size()));
        for (int i = 0; i < 2000; ++i) stg->createStream("M" + std::to_string(i))->write(mini.data(), mini.size());
    };
    make(file("small.cfb"), false);
    make(file("large.cfb"), true);
    const struct {
        const char* name;
        Access access;
        bool peek;  // readStreamStart instead of openStream
    } ways[] = {{"open for reading", Access::Read, false},
                {"open for writing", Access::ReadWrite, false},
                {"peek at the start", Access::Read, true}};
    for (const auto& way : ways) {
        for (const char* name : {"Page", "Mini"}) {
            SCOPED_TRACE(std::string(way.name) + " " + name);
            const std::string& want = std::string(name) == "Page" ? page : mini;
            uint64_t cells[2];
            for (int i = 0; i < 2; ++i) {
                auto stg = CompoundStorage::open(file(i ? "large.cfb" : "small.cfb"), way.access);
                ASSERT_TRUE(stg);
                const uint64_t before = stg->work().chainCheckCells;
                if (way.peek) {
                    std::string got(4096, '\0');
                    ASSERT_EQ(stg->readStreamStart(name, got.data(), got.size()),
                              int64_t(std::min(got.size(), want.size())));
                    EXPECT_EQ(got.substr(0, want.size()), want.substr(0, got.size()));
                } else {
                    auto st = stg->openStream(name, way.access);
                    ASSERT_TRUE(st);
                    EXPECT_EQ(readAll(*st), want);
                }
                cells[i] = stg->work().chainCheckCells - before;
            }
            EXPECT_GT(cells[0], 0u);
            EXPECT_EQ(cells[1], cells[0]);
        }
    }
}

// Peeking at a stream's start reads the same bytes as the whole stream would, for mini and
// regular streams, on every kind of open.
TEST_F(CompoundTest, ReadStreamStartMatchesTheStream)
{
    std::string path = file("peek.cfb");
    const struct {
        const char* name;
        size_t size;
    } streams[] = {{"Empty", 0}, {"Mini", 100}, {"Edge", 4096}, {"Regular", 5000}, {"Big", 9u << 20}};
    {
        auto stg = CompoundStorage::create(path);
        ASSERT_TRUE(stg);
        for (size_t i = 0; i < std::size(streams); ++i) {
            auto st = stg->createStream(streams[i].name);
            const std::string data = pattern(streams[i].size, unsigned(i));
            ASSERT_EQ(st->write(data.data(), data.size()), int64_t(data.size()));
        }
    }
    for (Access access : {Access::Read, Access::ReadWrite}) {
        auto stg = CompoundStorage::open(path, access);
        ASSERT_TRUE(stg);
        for (size_t i = 0; i < std::size(streams); ++i) {
            SCOPED_TRACE(streams[i].name);
            for (size_t want : {size_t(1), size_t(64), size_t(777), size_t(4096)}) {
                std::string got(want, '\0');
                uint64_t size = 0;
                const int64_t n = stg->readStreamStart(streams[i].name, got.data(), want, &size);
                EXPECT_EQ(size, streams[i].size);
                ASSERT_EQ(n, int64_t(std::min(want, streams[i].size)));
                got.resize(size_t(n));
                EXPECT_EQ(got, pattern(streams[i].size, unsigned(i)).substr(0, size_t(n)));
            }
        }
        char c;
        EXPECT_EQ(stg->readStreamStart("Missing", &c, 1), -1);
        // The whole stream still reads after a peek (the table read on the way is the same).
        auto big = stg->openStream("Big", Access::Read);
        ASSERT_TRUE(big);
        EXPECT_EQ(readAll(*big), pattern(9u << 20, 4));
    }
}

// A stream's start peeked at straight from a file is what an open storage reads, for a large
// file (whose name tree is followed instead of its whole directory being read) and a small one,
// sound or damaged; a file open for writing is refused as "in use".
TEST_F(CompoundTest, PeekStreamStartFromAFileIsWhatTheOpenStorageReads)
{
    const std::string built = file("large.cfb");
    {
        auto stg = CompoundStorage::create(built);
        ASSERT_TRUE(stg);
        const std::pair<std::string, size_t> streams[] = {{"Data", 300000}, {"Tree", 10000}, {"Little", 100}};
        for (const auto& [name, size] : streams) {
            const std::string data = pattern(size, unsigned(size));
            ASSERT_EQ(stg->createStream(name)->write(data.data(), data.size()), int64_t(size));
        }
        for (int i = 0; i < 300; ++i) stg->createStream("P" + std::to_string(i))->write("page", 4);
    }
    const std::string image = folivo::test::slurp(built);
    ASSERT_GT(image.size(), 256u * 1024);  // large enough for the name tree to be followed
    const std::vector<size_t> entry = folivo::test::directoryEntryOffsets(image);
    const int tree = folivo::test::findDirectoryEntry(image, "Tree");
    const int page = folivo::test::findDirectoryEntry(image, "P150");
    ASSERT_GE(tree, 0);
    ASSERT_GE(page, 0);
    const uint32_t rootChild = folivo::test::get32At(image, entry[0] + 76);
    const uint32_t firstDir = folivo::test::get32At(image, 48);
    auto put32 = [](std::string& s, size_t off, uint32_t v) { folivo::test::put32At(s, off, v); };
    const std::pair<const char*, std::function<void(std::string&)>> cases[] = {
        {"sound", [](std::string&) {}},
        {"siblings out of order", [&](std::string& s) { folivo::test::swapDirectoryElements(s, tree, page); }},
        {"a way that goes round", [&](std::string& s) { put32(s, entry[rootChild] + 68, rootChild); }},
        {"a way out of the directory", [&](std::string& s) { put32(s, entry[0] + 76, 5000000); }},
        {"a stream larger than the file", [&](std::string& s) { put32(s, entry[size_t(tree)] + 120, 0x7FFFFFF0); }},
        {"a directory chain that loops",
         [&](std::string& s) {
             const uint32_t fatSector = folivo::test::get32At(s, 76 + 4 * (firstDir / 128));
             put32(s, (size_t(fatSector) + 1) * 512 + 4 * (firstDir % 128), firstDir);
         }},
    };
    const std::string path = file("peek.cfb");
    for (const auto& [what, damage] : cases) {
        std::string bad = image;
        damage(bad);
        folivo::test::spit(path, bad);
        for (const char* name : {"Tree", "Data", "Little", "P150", "Missing"}) {
            SCOPED_TRACE(std::string(what) + ", " + name);
            std::string peeked(4096, '\0'), read(4096, '\0');
            uint64_t peekedSize = 0, readSize = 0;
            OpenFailure failure = OpenFailure::None;
            const int64_t n = CompoundStorage::peekStreamStart(path, name, peeked.data(), 4096, &peekedSize, &failure);
            auto stg = CompoundStorage::open(path, Access::Read);
            const int64_t m = stg ? stg->readStreamStart(name, read.data(), 4096, &readSize) : -1;
            EXPECT_EQ(n, m);
            if (n < 0 || m < 0) continue;
            EXPECT_EQ(peekedSize, readSize);
            EXPECT_EQ(peeked.substr(0, size_t(n)), read.substr(0, size_t(m)));
        }
    }
    // The way to a regular stream touches nothing else: with the mini stream's chain broken,
    // which makes open() refuse the whole file, the start of "Tree" is still read.
    std::string bad = image;
    put32(bad, entry[0] + 116, 0x00FFFFF0);
    folivo::test::spit(path, bad);
    EXPECT_FALSE(CompoundStorage::open(path, Access::Read));
    char c = 0;
    EXPECT_EQ(CompoundStorage::peekStreamStart(path, "Tree", &c, 1), 1);
    EXPECT_EQ(c, pattern(10000, 10000)[0]);
    EXPECT_EQ(CompoundStorage::peekStreamStart(path, "Little", &c, 1), -1);
    // Nor the directory beyond the way: with the link after its last sector leading out of the
    // file, the starts of a regular and of a mini stream are read all the same.
    bad = image;
    const uint32_t lastDir = uint32_t(entry.back() / 512 - 1);
    const uint32_t fatSector = folivo::test::get32At(bad, 76 + 4 * (lastDir / 128));
    put32(bad, (size_t(fatSector) + 1) * 512 + 4 * (lastDir % 128), 0x00FFFFF0);
    folivo::test::spit(path, bad);
    EXPECT_FALSE(CompoundStorage::open(path, Access::Read));
    for (const auto& [name, size] : {std::pair{"Tree", 10000}, {"Little", 100}}) {
        std::string got(200, '\0');
        uint64_t streamSize = 0;
        EXPECT_EQ(CompoundStorage::peekStreamStart(path, name, got.data(), got.size(), &streamSize),
                  std::min<int64_t>(200, size))
            << name;
        EXPECT_EQ(streamSize, uint64_t(size));
        EXPECT_EQ(got.substr(0, 100), pattern(size_t(size), unsigned(size)).substr(0, 100)) << name;
    }

    // Random damage may let the way to a stream through where open() stops: never more than
    // was asked, never a crash.
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::string noise = image;
        std::mt19937 rng(seed);
        for (size_t i = 512 + rng() % 64; i < noise.size(); i += 1 + rng() % 4096) noise[i] = char(rng());
        folivo::test::spit(path, noise);
        std::string got(4096, '\0');
        for (const char* name : {"Tree", "Data", "Little"})
            EXPECT_LE(CompoundStorage::peekStreamStart(path, name, got.data(), got.size()), 4096) << seed;
    }

    // Shared as an open for reading is: refused while the file is open for writing.
    folivo::test::spit(path, image);
    {
        auto writer = CompoundStorage::open(path, Access::ReadWrite);
        ASSERT_TRUE(writer);
        OpenFailure failure = OpenFailure::None;
        EXPECT_EQ(CompoundStorage::peekStreamStart(path, "Tree", &c, 1, nullptr, &failure), -1);
        EXPECT_EQ(failure, OpenFailure::InUse);
    }
    auto reader = CompoundStorage::open(path, Access::Read);
    EXPECT_EQ(CompoundStorage::peekStreamStart(path, "Tree", &c, 1), 1);
}

TEST_F(CompoundTest, ExclusiveSharing)
{
    std::string path = file("x.cfb");
    auto a = CompoundStorage::create(path);
    ASSERT_TRUE(a);
    std::string err;
    OpenFailure failure = OpenFailure::None;
    EXPECT_FALSE(CompoundStorage::open(path, Access::ReadWrite, &err, &failure));
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(failure, OpenFailure::InUse);
    failure = OpenFailure::None;
    EXPECT_FALSE(CompoundStorage::open(path, Access::Read, nullptr, &failure));
    EXPECT_EQ(failure, OpenFailure::InUse);
    EXPECT_FALSE(CompoundStorage::create(path));
    // Another process is refused too, and told why.
    pid_t pid = fork();
    if (pid == 0) {
        OpenFailure why = OpenFailure::None;
        if (CompoundStorage::open(path, Access::ReadWrite, nullptr, &why)) _exit(0);
        _exit(why == OpenFailure::InUse ? 3 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // Anything else is no "in use": a missing file, a file that is no compound file.
    std::ofstream(file("plain.txt")) << std::string(600, 'x');
    for (const std::string& other : {file("missing.cfb"), file("plain.txt")}) {
        failure = OpenFailure::None;
        EXPECT_FALSE(CompoundStorage::open(other, Access::ReadWrite, nullptr, &failure)) << other;
        EXPECT_EQ(failure, OpenFailure::Other) << other;
    }
    // Streams are exclusive as well.
    auto s1 = a->createStream("P");
    ASSERT_TRUE(s1);
    EXPECT_FALSE(a->openStream("P", Access::Read));
    EXPECT_FALSE(a->createStream("P"));
    EXPECT_FALSE(a->destroyElement("P"));
    s1.reset();
    EXPECT_TRUE(a->openStream("P", Access::Read));
    a.reset();
    EXPECT_TRUE(CompoundStorage::open(path, Access::ReadWrite));
    // Readers share with each other.
    failure = OpenFailure::InUse;
    auto r1 = CompoundStorage::open(path, Access::Read, nullptr, &failure);
    EXPECT_EQ(failure, OpenFailure::None);
    auto r2 = CompoundStorage::open(path, Access::Read);
    EXPECT_TRUE(r1 && r2);
    EXPECT_FALSE(CompoundStorage::open(path, Access::ReadWrite, nullptr, &failure));
    EXPECT_EQ(failure, OpenFailure::InUse);
}

TEST_F(CompoundTest, MemoryLockBytesIsReusedOnlyWhenFree)
{
    auto bytes = MemoryLockBytes::create();
    auto a = CompoundStorage::createOnLockBytes(bytes);
    ASSERT_TRUE(a);
    EXPECT_FALSE(CompoundStorage::createOnLockBytes(bytes));
    a->createStream("old");
    a.reset();
    auto b = CompoundStorage::createOnLockBytes(bytes);
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->exists("old"));
}

TEST_F(CompoundTest, DestroyAndManyElementsKeepTheTreeReadable)
{
    std::string path = file("many.cfb");
    {
        auto stg = CompoundStorage::create(path);
        for (int i = 1; i <= 600; ++i) {
            auto st = stg->createStream("Image-" + std::to_string(i));
            std::string v = std::to_string(i);
            st->write(v.data(), v.size());
        }
        for (int i = 1; i <= 600; i += 3) ASSERT_TRUE(stg->destroyElement("Image-" + std::to_string(i)));
        EXPECT_FALSE(stg->destroyElement("Image-1"));
    }
    auto stg = CompoundStorage::open(path, Access::ReadWrite);
    ASSERT_TRUE(stg);
    EXPECT_TRUE(stg->problems().empty());
    EXPECT_EQ(stg->elements().size(), 400u);
    for (int i = 1; i <= 600; ++i) {
        auto st = stg->openStream("Image-" + std::to_string(i), Access::Read);
        if (i % 3 == 1) {
            EXPECT_FALSE(st);
        } else {
            ASSERT_TRUE(st) << i;
            EXPECT_EQ(readAll(*st), std::to_string(i));
        }
    }
}

// Adding or removing an element costs name comparisons that grow with the logarithm of the
// element count, whatever order the names come in: the last of 4,000 costs about what the first
// did (in-order names used to grow the tree into a chain walked by every insert), and the
// directory is still sound afterwards.
TEST_F(CompoundTest, ElementsArePlacedAndRemovedAtACostThatDoesNotGrowWithTheirNumber)
{
    constexpr int kCount = 4000, kSample = 500;
    std::vector<int> inOrder(kCount);
    for (int i = 0; i < kCount; ++i) inOrder[size_t(i)] = i + 1;
    std::vector<int> reverse(inOrder.rbegin(), inOrder.rend()), shuffled = inOrder, zigzag;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
    for (int i = 0; i < kCount / 2; ++i) zigzag.insert(zigzag.end(), {i + 1, kCount - i});
    const struct {
        const char* name;
        const std::vector<int>& order;
    } orders[] = {{"in order", inOrder}, {"reverse", reverse}, {"shuffled", shuffled}, {"from both ends", zigzag}};
    for (const auto& o : orders) {
        SCOPED_TRACE(o.name);
        const std::string path = file("names.cfb");
        std::vector<uint64_t> perStep;  // comparisons per element: first adds, last adds, first and last removals
        {
            auto stg = CompoundStorage::create(path);
            ASSERT_TRUE(stg);
            auto timesOver = [&](size_t from, size_t to, bool add) {
                const uint64_t before = stg->work().nameComparisons;
                for (size_t k = from; k < to; ++k) {
                    const std::string name = "Image-" + std::to_string(o.order[k]);
                    if (add)
                        ASSERT_EQ(stg->createStream(name)->write(name.data(), name.size()), int64_t(name.size()));
                    else
                        ASSERT_TRUE(stg->destroyElement(name));
                }
                perStep.push_back((stg->work().nameComparisons - before) / (to - from));
            };
            timesOver(0, kSample, true);
            timesOver(kSample, kCount - kSample, true);
            timesOver(kCount - kSample, kCount, true);
            timesOver(0, kSample, false);
            timesOver(kCount - kSample, kCount, false);
        }
        EXPECT_LE(perStep[2], perStep[0] * 2) << "adding: the last " << perStep[2] << ", the first " << perStep[0];
        EXPECT_LE(perStep[4], perStep[3] * 2) << "removing: the last " << perStep[4] << ", the first " << perStep[3];
        auto stg = CompoundStorage::open(path, Access::Read);
        ASSERT_TRUE(stg);
        EXPECT_TRUE(stg->problems().empty());
        ASSERT_EQ(stg->elements().size(), size_t(kCount - 2 * kSample));
        for (size_t k = kSample; k < size_t(kCount - kSample); k += 97) {
            const std::string name = "Image-" + std::to_string(o.order[k]);
            auto st = stg->openStream(name, Access::Read);
            ASSERT_TRUE(st) << name;
            EXPECT_EQ(readAll(*st), name);
        }
        EXPECT_EQ(folivo::test::nameTreeProblem(folivo::test::slurp(path)), "");
    }
}

TEST_F(CompoundTest, CopyToAndTemporaryStorage)
{
    auto bytes = MemoryLockBytes::create();
    auto mem = CompoundStorage::createOnLockBytes(bytes);
    std::string big = pattern(50000, 9);
    mem->createStream("Tree")->write("tree", 4);
    mem->createStream("Image-1")->write(big.data(), big.size());
    auto temp = CompoundStorage::createTemporary(tmp.path);
    ASSERT_TRUE(temp);
    ASSERT_TRUE(mem->copyTo(*temp));
    EXPECT_EQ(readAll(*temp->openStream("Tree", Access::Read)), "tree");
    EXPECT_EQ(readAll(*temp->openStream("Image-1", Access::Read)), big);
    // Nothing of the temporary storage is left in the folder.
    EXPECT_TRUE(fs::is_empty(tmp.path));
    EXPECT_TRUE(temp->commit());
}

TEST_F(CompoundTest, ThreadsWriteDifferentStreamsWhileOneReads)
{
    std::string path = file("threads.cfb");
    auto stg = CompoundStorage::create(path);
    std::string stable = pattern(200000, 99);
    stg->createStream("Stable")->write(stable.data(), stable.size());
    std::atomic<bool> readerOk{true}, stop{false};
    std::atomic<int> reads{0}, writersMissedReads{0};
    std::thread reader([&] {
        while (!stop) {
            auto st = stg->openStream("Stable", Access::Read);
            if (!st || readAll(*st) != stable) readerOk = false;
            ++reads;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 10; ++t) {
        writers.emplace_back([&, t] {
            std::string data = pattern(150000 + t * 1000, unsigned(t));
            auto st = stg->createStream("Image-" + std::to_string(t + 1));
            // Small pieces: the stream starts in the mini stream and moves out while others grow.
            for (size_t done = 0; done < data.size();) {
                size_t n = std::min<size_t>(data.size() - done, 700 + t * 100);
                st->write(data.data() + done, n);
                done += n;
                if (done >= data.size() / 2 && done - n < data.size() / 2) {
                    // Halfway, let two whole reads happen, so reading really overlaps the writing.
                    const int seen = reads;
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                    while (reads < seen + 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
                    if (reads < seen + 2) ++writersMissedReads;
                }
            }
        });
    }
    for (auto& w : writers) w.join();
    stop = true;
    reader.join();
    EXPECT_EQ(writersMissedReads, 0) << "no read happened while the streams were being written";
    EXPECT_TRUE(readerOk);
    stg.reset();
    auto again = CompoundStorage::open(path, Access::Read);
    ASSERT_TRUE(again);
    for (int t = 0; t < 10; ++t) {
        auto st = again->openStream("Image-" + std::to_string(t + 1), Access::Read);
        ASSERT_TRUE(st);
        EXPECT_EQ(readAll(*st), pattern(150000 + t * 1000, unsigned(t))) << t;
    }
}

namespace {

// A small sound file ("Big", 20000 bytes, and "Small", 3 bytes) and damaged copies of it.
struct Damage {
    const char* name;
    std::string image;
    bool treeOnly;  // only the name tree is damaged: every stream is still where it was
    bool mustFail;  // not a compound file at all: the open must be refused
};

std::vector<Damage> damagedImages(const std::string& scratch)
{
    {
        auto stg = CompoundStorage::create(scratch);
        std::string big = pattern(20000, 5);
        stg->createStream("Big")->write(big.data(), big.size());
        stg->createStream("Small")->write("abc", 3);
    }
    std::string image = folivo::test::slurp(scratch);
    auto put32 = [](std::string& s, size_t off, uint32_t v) { folivo::test::put32At(s, off, v); };
    // Sector 0 is the FAT; the directory moves when it is rebalanced, so it is found from the
    // header. Entry offsets: left +68, right +72, child +76, size +120.
    std::vector<size_t> entry = folivo::test::directoryEntryOffsets(image);
    size_t dirOff = entry[0];
    size_t big = entry[size_t(folivo::test::findDirectoryEntry(image, "Big"))];
    size_t small = entry[size_t(folivo::test::findDirectoryEntry(image, "Small"))];
    int bigIndex = folivo::test::findDirectoryEntry(image, "Big");
    int smallIndex = folivo::test::findDirectoryEntry(image, "Small");
    // The tree as written: root -> Small, Small.left -> Big.
    EXPECT_EQ(folivo::test::get32At(image, dirOff + 76), uint32_t(smallIndex));
    EXPECT_EQ(folivo::test::get32At(image, small + 68), uint32_t(bigIndex));
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        bool treeOnly = false;
        bool mustFail = false;
    };
    Case cases[] = {
        {"not a compound file", [](std::string& s) { s[0] = 'X'; }, false, true},
        {"truncated header", [](std::string& s) { s.resize(300); }, false, true},
        {"truncated body", [](std::string& s) { s.resize(s.size() / 2); }},
        {"FAT sector outside", [&](std::string& s) { put32(s, 76, 0x00FFFFFF); }},
        {"huge FAT count", [&](std::string& s) { put32(s, 44, 0x7FFFFFFF); }},
        {"directory start outside", [&](std::string& s) { put32(s, 48, 0x00FFFFFF); }},
        {"FAT loop",
         [&](std::string& s) {
             put32(s, 512 + 4 * 2, 2);
             put32(s, 512 + 4 * 3, 2);
         }},
        {"FAT self loop everywhere",
         [&](std::string& s) {
             for (uint32_t i = 0; i < 128; ++i) put32(s, 512 + 4 * i, i);
         }},
        {"directory cycle",
         [&](std::string& s) {
             // Root's child points to entry 1 and entry 1 points back at itself on both sides.
             put32(s, dirOff + 128 + 68, 1);
             put32(s, dirOff + 128 + 72, 1);
         },
         true},
        {"directory points outside", [&](std::string& s) { put32(s, dirOff + 76, 5000); }, true},
        {"sibling points outside", [&](std::string& s) { put32(s, small + 72, 5000); }, true},
        {"sibling cycle", [&](std::string& s) { put32(s, big + 72, uint32_t(smallIndex)); }, true},
        {"siblings out of order", [&](std::string& s) { folivo::test::swapDirectoryElements(s, bigIndex, smallIndex); },
         true},
        {"two elements with one name", [&](std::string& s) { s.replace(big, 66, s.substr(small, 66)); }, true},
        {"tree names an empty entry", [&](std::string& s) { put32(s, small + 72, 3); }, true},
        {"stream size beyond file",
         [&](std::string& s) {
             for (int e = 1; e < 4; ++e) put32(s, dirOff + 128 * e + 120, 0x7FFFFFF0);
         }},
        {"random bytes",
         [](std::string& s) {
             std::mt19937 rng(1);
             for (size_t i = 512; i < s.size(); i += 7) s[i] = char(rng());
         }},
    };
    std::vector<Damage> out;
    for (auto& c : cases) {
        std::string bad = image;
        c.damage(bad);
        out.push_back({c.name, bad, c.treeOnly, c.mustFail});
    }
    return out;
}

}  // namespace

// Damaged files: each must fail cleanly (or open with the damaged stream refused), never crash,
// and a file that is only read is left exactly as it was, whether opened for reading or for
// writing.
TEST_F(CompoundTest, DamagedFilesFailCleanlyAndStayUntouched)
{
    std::string path = file("bad.cfb");
    for (const Damage& d : damagedImages(file("good.cfb"))) {
        for (Access access : {Access::Read, Access::ReadWrite}) {
            SCOPED_TRACE(std::string(d.name) + (access == Access::Read ? " (read)" : " (read/write)"));
            folivo::test::spit(path, d.image);
            {
                std::string err;
                auto stg = CompoundStorage::open(path, access, &err);
                if (d.mustFail) EXPECT_FALSE(stg) << "opened";
                if (!stg) {
                    EXPECT_FALSE(err.empty());
                } else {
                    // Opened: every stream either opens and reads, or is refused.
                    for (const auto& el : stg->elements()) {
                        auto st = stg->openStream(el.name, access);
                        if (!st) continue;
                        std::string buf(size_t(std::min<uint64_t>(st->size(), 1 << 20)), '\0');
                        (void)st->read(buf.data(), buf.size());
                    }
                }
            }
            EXPECT_TRUE(folivo::test::slurp(path) == d.image) << "the file was rewritten";
        }
    }
}

// A damaged file that the user does change is written, and its name tree is rebuilt on the way.
TEST_F(CompoundTest, ChangingADamagedTreeRebuildsIt)
{
    std::string path = file("bad.cfb");
    for (const Damage& d : damagedImages(file("good.cfb"))) {
        if (!d.treeOnly) continue;
        SCOPED_TRACE(d.name);
        folivo::test::spit(path, d.image);
        std::set<std::string> before;
        {
            std::string err;
            auto stg = CompoundStorage::open(path, Access::ReadWrite, &err);
            ASSERT_TRUE(stg) << err;
            EXPECT_FALSE(stg->problems().empty());
            for (const auto& el : stg->elements()) before.insert(el.name);
            auto st = stg->createStream("Added", &err);
            ASSERT_TRUE(st) << err;
            EXPECT_EQ(st->write("added", 5), 5);
        }
        std::string err;
        auto stg = CompoundStorage::open(path, Access::Read, &err);
        ASSERT_TRUE(stg) << err;
        EXPECT_TRUE(stg->problems().empty());
        auto added = stg->openStream("Added", Access::Read);
        ASSERT_TRUE(added);
        EXPECT_EQ(readAll(*added), "added");
        for (const std::string& name : before) EXPECT_TRUE(stg->exists(name)) << name;
    }
}

TEST_F(CompoundTest, ReadsAndUpdatesVersion4Files)
{
    // A version 4 file made by hand: 4096-byte sectors, FAT in sector 0, directory in sector 1,
    // one regular stream "Data" of 5000 bytes in sectors 2..3 and a mini FAT in sector 4 with a
    // mini stream container in sector 5 holding "Tiny" (10 bytes).
    const uint32_t ss = 4096;
    std::string f(ss * 7, '\0');
    auto p16 = [&](size_t o, uint16_t v) { memcpy(f.data() + o, &v, 2); };
    auto p32 = [&](size_t o, uint32_t v) { memcpy(f.data() + o, &v, 4); };
    const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    memcpy(f.data(), sig, 8);
    p16(24, 0x3E);
    p16(26, 4);
    p16(28, 0xFFFE);
    p16(30, 12);
    p16(32, 6);
    p32(40, 1);
    p32(44, 1);
    p32(48, 1);
    p32(56, 4096);
    p32(60, 4);
    p32(64, 1);
    p32(68, 0xFFFFFFFE);
    for (int i = 0; i < 109; ++i) p32(76 + 4 * i, i == 0 ? 0 : 0xFFFFFFFF);
    size_t fat = ss * 1;
    for (uint32_t i = 0; i < 1024; ++i) p32(fat + 4 * i, 0xFFFFFFFF);
    p32(fat + 0, 0xFFFFFFFD);
    p32(fat + 4, 0xFFFFFFFE);
    p32(fat + 8, 3);
    p32(fat + 12, 0xFFFFFFFE);
    p32(fat + 16, 0xFFFFFFFE);
    p32(fat + 20, 0xFFFFFFFE);
    size_t dir = ss * 2;
    for (int e = 0; e < 32; ++e) {
        p32(dir + 128 * e + 68, 0xFFFFFFFF);
        p32(dir + 128 * e + 72, 0xFFFFFFFF);
        p32(dir + 128 * e + 76, 0xFFFFFFFF);
    }
    auto entry = [&](int e, const char16_t* name, uint8_t type, uint32_t start, uint32_t size) {
        size_t o = dir + 128 * e;
        size_t n = 0;
        for (; name[n]; ++n) p16(o + 2 * n, name[n]);
        p16(o + 64, uint16_t((n + 1) * 2));
        f[o + 66] = char(type);
        f[o + 67] = 1;
        p32(o + 116, start);
        p32(o + 120, size);
    };
    entry(0, u"Root Entry", 5, 5, 64);
    entry(1, u"Data", 2, 2, 5000);
    entry(2, u"Tiny", 2, 0, 10);
    p32(dir + 76, 1);        // root -> Data
    p32(dir + 128 + 68, 2);  // Data.left = Tiny (shorter name? equal length: "DATA" < "TINY")
    // "TINY" > "DATA", so it belongs on the right.
    p32(dir + 128 + 68, 0xFFFFFFFF);
    p32(dir + 128 + 72, 2);
    for (int i = 0; i < 5000; ++i) f[ss * 3 + i] = char(i * 7);
    size_t minifat = ss * 5;
    for (uint32_t i = 0; i < 1024; ++i) p32(minifat + 4 * i, 0xFFFFFFFF);
    p32(minifat, 0xFFFFFFFE);
    memcpy(f.data() + ss * 6, "0123456789", 10);
    std::string path = file("v4.cfb");
    {
        std::ofstream out(path, std::ios::binary);
        out.write(f.data(), std::streamsize(f.size()));
    }
    ASSERT_TRUE(CompoundStorage::isStorageFile(path));
    std::string err;
    auto stg = CompoundStorage::open(path, Access::Read, &err);
    ASSERT_TRUE(stg) << err;
    EXPECT_EQ(stg->version(), 4);
    auto data = stg->openStream("Data", Access::Read);
    ASSERT_TRUE(data);
    std::string got = readAll(*data);
    ASSERT_EQ(got.size(), 5000u);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(got[i], char(i * 7)) << i;
    auto tiny = stg->openStream("Tiny", Access::Read);
    ASSERT_TRUE(tiny);
    EXPECT_EQ(readAll(*tiny), "0123456789");
    tiny.reset();
    data.reset();
    stg.reset();
    // Writing into a version 4 file keeps it a version 4 file.
    std::string more = pattern(300000, 11);
    {
        auto rw = CompoundStorage::open(path, Access::ReadWrite, &err);
        ASSERT_TRUE(rw) << err;
        rw->createStream("New")->write(more.data(), more.size());
        rw->createStream("Small")->write("small", 5);
        ASSERT_TRUE(rw->destroyElement("Tiny"));
    }
    auto again = CompoundStorage::open(path, Access::Read, &err);
    ASSERT_TRUE(again) << err;
    EXPECT_EQ(again->version(), 4);
    EXPECT_TRUE(again->problems().empty());
    EXPECT_EQ(readAll(*again->openStream("New", Access::Read)), more);
    EXPECT_EQ(readAll(*again->openStream("Small", Access::Read)), "small");
    EXPECT_EQ(readAll(*again->openStream("Data", Access::Read)).size(), 5000u);
    EXPECT_FALSE(again->exists("Tiny"));
}
