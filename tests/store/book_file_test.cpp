// The book layer: layouts, codec, catalog decode/encode with its failure cases, page records,
// completeness, extraction and the book operations.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "store/book_file.h"
#include "test_support.h"
#include "tests/support/sanitizer.h"

using namespace folivo;
namespace fs = std::filesystem;

namespace {

// Builds books in known states and checks what the book layer hands back. The helpers fill
// headers, entries and Tree contents with fixed bytes, which the catalog tests feed straight to
// encodeCatalog and decodeCatalog. The BookTest cases put the same samples through BookFile, on
// disk or in memory. There, header and entries are working copies: a test sets both and calls
// writeCatalog, and readCatalog replaces them with what is stored. A writer or stream has to be
// released before the same file or stream is opened again, hence the inner scopes and reset calls.
BookHeader sampleHeader(uint32_t count)
{
    BookHeader h{};
    h.version = 0x0300;
    memcpy(h.bookId, "AB123", 6);  // 5 characters and the NUL fill the field
    h.bookNumber = 4711;
    // The literal is split because a hex escape takes every hex digit that follows: joined,
    // "\x01be" would be read as a single escape.
    strcpy(h.searchText, "alpha\x01"
                         "beta");
    strcpy(h.title, "Title");
    h.title[150] = 'k';  // after the NUL: must survive a rewrite
    h.entryCount = count;
    h.startEntry = 2;
    h.flags = 0x05 | 0x80;
    // A nonzero byte in the reserved area, so that the memcmp checks notice a codec that drops or
    // clears it.
    h.reserved[3] = 0x5A;
    return h;
}

std::vector<CatalogEntry> sampleEntries(uint32_t count)
{
    std::vector<CatalogEntry> v(count);
    for (uint32_t i = 0; i < count; ++i) {
        // Entry 0 is at level 1, and later ones are at level 2 when i % 3 is 1, otherwise at level
        // 1. Seven entries get 1, 2, 1, 1, 2, 1, 1, so no level is ever skipped.
        v[i].level = uint8_t(i == 0 ? 1 : 1 + (i % 3 == 1));
        snprintf(v[i].title, sizeof v[i].title, "Entry %u", i);
        v[i].flags = kEntryHasPage;
        v[i].present = i % 2;
        // Marks the record with its own index, modulo 256, so swapped or shifted records fail a
        // byte comparison.
        v[i].reserved[18] = uint8_t(i);
    }
    return v;
}

std::string rawDeflate(const std::string& plain)
{
    std::string out;
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which does not compile in a
    // function returning a string.
    EXPECT_TRUE(StreamCodec::compress(plain.data(), plain.size(), out));
    return out;
}

// Wraps plain bytes as the Tree stream holds them: a 4-byte length of the compressed data, then
// the raw deflate data. The length is copied in host byte order, so it matches the hand-written
// little-endian literals below on a little-endian machine.
std::string treeBytes(const std::string& plain)
{
    std::string packed = rawDeflate(plain);
    uint32_t n = uint32_t(packed.size());
    return std::string(reinterpret_cast<char*>(&n), 4) + packed;
}

}  // namespace

TEST(StreamCodecTest, RoundTripAndForeignStreams)
{
    std::string text(100000, 'a');
    // At multiples of 13, i % 26 is 0 or 13, so this writes 'a' or 'n'. The text stays highly
    // repetitive and compresses to far less than its 100000 bytes.
    for (size_t i = 0; i < text.size(); i += 13) text[i] = char('a' + i % 26);
    std::string packed, back;
    ASSERT_TRUE(StreamCodec::compress(text.data(), text.size(), packed));
    ASSERT_TRUE(StreamCodec::decompress(packed.data(), packed.size(), back));
    EXPECT_EQ(back, text);
    // A stored-block stream (level 0) made by zlib is read too.
    z_stream z{};
    // Negative window bits select raw deflate without the zlib header and checksum, the form the
    // codec reads.
    ASSERT_EQ(deflateInit2(&z, 0, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // Stored blocks carry a header each, so the output is larger than the input. The extra 1000
    // bytes let a single deflate call finish and return Z_STREAM_END.
    std::string stored(text.size() + 1000, '\0');
    z.next_in = reinterpret_cast<Bytef*>(text.data());
    z.avail_in = uInt(text.size());
    z.next_out = reinterpret_cast<Bytef*>(stored.data());
    z.avail_out = uInt(stored.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    stored.resize(z.total_out);
    deflateEnd(&z);
    ASSERT_TRUE(StreamCodec::decompress(stored.data(), stored.size(), back));
    // back still held the text from the first round trip, so a decompress that appended to its
    // output would fail here.
    EXPECT_EQ(back, text);
    // Damaged and truncated data fail; a bomb beyond the limit fails.
    EXPECT_FALSE(StreamCodec::decompress(packed.data(), packed.size() / 2, back));
    // The low bits of the first byte, 0xff, give block type 3, which deflate reserves, so decoding
    // fails at the first block.
    std::string junk = "\xff\xff\xff\xff garbage";
    EXPECT_FALSE(StreamCodec::decompress(junk.data(), junk.size(), back));
    // The stream itself is sound here: 100000 bytes of output against a limit of 1000 is what
    // makes the call fail.
    EXPECT_FALSE(StreamCodec::decompress(packed.data(), packed.size(), back, 1000));
}

TEST(CatalogTest, EncodeDecodeKeepsEveryByte)
{
    BookHeader h = sampleHeader(7);
    auto entries = sampleEntries(7);
    std::string bytes;
    ASSERT_TRUE(encodeCatalog(h, entries, bytes));
    // Decoding has to stop where the length prefix says, because a shorter catalog written over a
    // longer one leaves the old tail in the stream.
    bytes += "leftover bytes of an older, longer catalog";
    BookHeader h2;
    std::vector<CatalogEntry> e2;
    ASSERT_EQ(decodeCatalog(bytes.data(), bytes.size(), h2, e2), CatalogStatus::Ok);
    EXPECT_EQ(memcmp(&h, &h2, sizeof h), 0);
    ASSERT_EQ(e2.size(), 7u);
    EXPECT_EQ(memcmp(entries.data(), e2.data(), 7 * sizeof(CatalogEntry)), 0);
    EXPECT_STREQ(h2.bookId, "AB123");
    EXPECT_EQ(h2.bookNumber, 4711u);
}

TEST(CatalogTest, FailureCases)
{
    BookHeader h;
    std::vector<CatalogEntry> e;
    std::string header(sizeof(BookHeader), '\0');
    // Makes a Tree whose header claims count entries while entryBytes bytes of entry data follow,
    // so claim and content can be set to disagree.
    auto withHeader = [&](uint16_t version, uint32_t count, size_t entryBytes) {
        BookHeader x = sampleHeader(count);
        x.version = version;
        std::string plain(reinterpret_cast<char*>(&x), sizeof x);
        plain += std::string(entryBytes, '\x01');
        return treeBytes(plain);
    };
    // BadLength is about the prefix itself: missing, under 4 bytes, or zero. A prefix of 16 with 3
    // bytes behind it is Damaged, as is data that inflates to less than a header. The count
    // 0xFFFFFFFF times 224 bytes per entry does not fit in 32 bits, so a size computed in 32 bits
    // would wrap.
    struct Case {
        const char* name;
        std::string tree;
        CatalogStatus expect;
        unsigned claimed = 0;  // the version of the header, once one was decoded
    } cases[] = {
        {"empty", "", CatalogStatus::BadLength},
        {"short length", std::string("\x01\x00", 2), CatalogStatus::BadLength},
        {"zero length", std::string(8, '\0'), CatalogStatus::BadLength},
        {"length beyond data",
         std::string("\x10\x00\x00\x00"
                     "abc",
                     7),
         CatalogStatus::Damaged},
        {"damaged deflate", std::string("\x05\x00\x00\x00\xff\xff\xff\xff\xff", 9), CatalogStatus::Damaged},
        {"fewer than 368 bytes", treeBytes(std::string(100, 'x')), CatalogStatus::Damaged},
        {"version too new", withHeader(0x0301, 0, 0), CatalogStatus::Unsupported, 0x0301},
        {"absurd entryCount", withHeader(0x0300, 0xFFFFFFFF, 224), CatalogStatus::Damaged, 0x0300},
        {"count at the cap", withHeader(0x0300, kMaxCatalogEntries, kMaxCatalogEntries * sizeof(CatalogEntry)),
         CatalogStatus::Ok, 0x0300},
        // A few compressed bytes cannot hold 100000 records: zero-filling them all is refused.
        {"more entries than the data can hold", withHeader(0x0300, kMaxCatalogEntries, 224), CatalogStatus::Damaged,
         0x0300},
    };
    // h and e are shared by all cases on purpose of the checks below: the last case fails right
    // after one that filled e up to the cap, and must still leave both cleared.
    for (auto& c : cases) {
        // A value no case expects. Where claimed is 0, the check shows that decodeCatalog sets the
        // version even when it never got as far as a header.
        unsigned version = 12345;
        EXPECT_EQ(decodeCatalog(c.tree.data(), c.tree.size(), h, e, nullptr, &version), c.expect) << c.name;
        // The refused version comes back as a number, for the message that names it.
        EXPECT_EQ(version, c.claimed) << c.name;
        if (c.expect != CatalogStatus::Ok) {
            EXPECT_EQ(h.version, 0) << c.name;
            EXPECT_TRUE(e.empty()) << c.name;
        }
    }
    EXPECT_EQ(catalogMessage(CatalogStatus::BadLength, 0), "错误的目录数据!");
    // 769 is 0x0301 in decimal (3 * 256 + 1), the version refused in the table above.
    EXPECT_EQ(catalogMessage(CatalogStatus::Unsupported, 769), "该图书版本 769 不支持!");
}

// A modest shortfall is tolerated, unlike the 100000-entry claim in FailureCases. Three entries
// need 672 bytes and 324 are there: entry 0 is whole, entry 1 has its first 100 bytes and zeros
// after them, and entry 2 is all zeros.
TEST(CatalogTest, DataEndingInsideEntriesLeavesZeroRecords)
{
    BookHeader x = sampleHeader(3);
    std::string plain(reinterpret_cast<char*>(&x), sizeof x);
    plain += std::string(224 + 100, '\x07');  // one whole entry and part of the second
    std::string tree = treeBytes(plain);
    BookHeader h;
    std::vector<CatalogEntry> e;
    ASSERT_EQ(decodeCatalog(tree.data(), tree.size(), h, e), CatalogStatus::Ok);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].level, 7);
    EXPECT_EQ(e[1].level, 7);
    EXPECT_EQ(e[1].present, 0);  // offset 204 > 100: not covered
    EXPECT_EQ(e[2].level, 0);
}

// The parent is the nearest earlier entry with a smaller level, or -1 if there is none. Entry 5
// (level 3) finds entry 4 (level 1) although level 2 is skipped. Entry 6 (level 2) passes over
// entry 5, which is deeper, and also gets 4.
TEST(CatalogTest, ParentsFromLevels)
{
    std::vector<CatalogEntry> e(7);
    const uint8_t levels[] = {1, 2, 3, 2, 1, 3, 2};  // entry 5 jumps two levels
    for (size_t i = 0; i < 7; ++i) e[i].level = levels[i];
    EXPECT_EQ(catalogParents(e), (std::vector<int>{-1, 0, 1, 0, -1, 4, 4}));
}

TEST(PageFormatTest, Table)
{
    EXPECT_STREQ(findPageFormat(6)->extension, "DJVU");
    EXPECT_STREQ(findPageFormat(101)->extension, "HTM");
    EXPECT_STREQ(findPageFormat(150)->name, "装订文件");
    // An unknown code gives a null pointer, so callers must check before using the result. In the
    // other direction, an unknown extension gives 0.
    EXPECT_EQ(findPageFormat(99), nullptr);
    EXPECT_EQ(pageFormatForExtension("jpeg"), 7);
    // The lookup ignores case: the table spells this extension "HTM".
    EXPECT_EQ(pageFormatForExtension("Htm"), 101);
    EXPECT_EQ(pageFormatForExtension("xyz"), 0);
    EXPECT_EQ(pageStreamName(PageKind::Text, 0), "Text-1");
    // Page indexes count from 0 and stream names from 1, so index 41 is "Image-42".
    EXPECT_EQ(pageStreamName(PageKind::Image, 41), "Image-42");
}

// GoogleTest builds a new fixture for each test, so each has its own folder. Locals of the test
// body, such as open books, are destroyed before tmp is.
class BookTest : public ::testing::Test {
protected:
    test::TempDir tmp;
    std::string path() { return tmp.path + "/b.QVB"; }
};

TEST_F(BookTest, CatalogPagesUrlAndReopen)
{
    {
        // The inner scope closes this book before it is opened again below. No commit is called,
        // so the reopen also shows that destroying the book is enough to keep its data.
        auto book = BookFile::create(path());
        ASSERT_TRUE(book);
        book->header = sampleHeader(3);
        book->entries = sampleEntries(3);
        ASSERT_TRUE(book->writeCatalog());
        ASSERT_TRUE(book->writeUrl("HTTP://example.test/srv"));
        ASSERT_TRUE(book->writePage(PageKind::Image, 0, 7, "JPEGDATA"));
        ASSERT_TRUE(book->writePage(PageKind::Text, 0, 101, "<html>hello</html>"));
        // Code 99 has no entry in the format table, yet the page must be accepted and come back
        // unchanged.
        ASSERT_TRUE(book->writePage(PageKind::Image, 1, 99, "as is"));
    }
    std::string err;
    auto book = BookFile::open(path(), &err);
    ASSERT_TRUE(book) << err;
    ASSERT_EQ(book->readCatalog(), CatalogStatus::Ok);
    BookHeader expected = sampleHeader(3);
    EXPECT_EQ(memcmp(&book->header, &expected, sizeof(BookHeader)), 0);
    ASSERT_TRUE(book->readUrl());
    EXPECT_EQ(book->serverAddress, "HTTP://example.test/srv");
    std::string file;
    uint16_t code;
    ASSERT_TRUE(book->readPage(PageKind::Text, 0, file, code));
    EXPECT_EQ(code, 101);
    EXPECT_EQ(file, "<html>hello</html>");
    ASSERT_TRUE(book->readPage(PageKind::Image, 1, file, code));
    EXPECT_EQ(file, "as is");  // code 99: stored as is
    EXPECT_EQ(book->testPage(PageKind::Image, 0), PageState::Complete);
    EXPECT_EQ(book->testPage(PageKind::Image, 2), PageState::Missing);
    // A rewrite with fewer entries leaves the longer old data behind, and still reads back.
    book->header.entryCount = 1;
    // Shrunk together with entryCount, so that the header and the records written describe the
    // same catalog.
    book->entries.resize(1);
    book->entries[0].present = 1;
    ASSERT_TRUE(book->writeCatalog());
    ASSERT_EQ(book->readCatalog(), CatalogStatus::Ok);
    EXPECT_EQ(book->entries.size(), 1u);
    EXPECT_EQ(book->entries[0].present, 1);
    EXPECT_EQ(book->header.title[150], 'k');
    // Extraction to "<dir>Vex<n>.<ext>".
    std::string out = book->extractPage(PageKind::Text, 0, tmp.path + "/", &err);
    ASSERT_FALSE(out.empty()) << err;
    EXPECT_EQ(fs::path(out).filename().string().substr(0, 3), "Vex");
    EXPECT_EQ(fs::path(out).extension(), ".HTM");
    EXPECT_EQ(test::slurp(out), "<html>hello</html>");
    EXPECT_TRUE(book->extractPage(PageKind::Image, 2, tmp.path + "/", &err).empty());
    // Remove an unfinished page.
    book->removePage(0);
    EXPECT_EQ(book->testPage(PageKind::Image, 0), PageState::Missing);
    EXPECT_EQ(book->testPage(PageKind::Text, 0), PageState::Missing);
}

// A catalog the book layer writes, it reads: up to the limit a catalog round-trips, past it the
// write is refused and the catalog already in the book stays.
TEST_F(BookTest, CatalogsUpToTheLimitRoundTripAndLargerOnesAreRefusedAtWrite)
{
    auto book = BookFile::create(path());
    ASSERT_TRUE(book);
    book->header = sampleHeader(2);
    book->entries = sampleEntries(2);
    ASSERT_TRUE(book->writeCatalog());
    const struct {
        uint32_t count;
        bool written;
    } cases[] = {{kMaxCatalogEntries, true}, {kMaxCatalogEntries + 1, false}, {200000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        book->header = sampleHeader(c.count);
        book->entries = sampleEntries(c.count);
        std::string err, bytes;
        EXPECT_EQ(encodeCatalog(book->header, book->entries, bytes), c.written);
        ASSERT_EQ(book->writeCatalog(&err), c.written);
        if (!c.written) EXPECT_NE(err.find(std::to_string(kMaxCatalogEntries)), std::string::npos) << err;
        // Relies on the order of the cases: the accepted write comes first, so after each refused
        // one the book still holds the catalog at the cap.
        const uint32_t held = c.written ? c.count : kMaxCatalogEntries;  // what the last write left
        // Reading replaces the refused header and entries still held in memory, so the comparison
        // below is with the stored catalog.
        ASSERT_EQ(book->readCatalog(&err), CatalogStatus::Ok) << err;
        ASSERT_EQ(book->entries.size(), held);
        EXPECT_EQ(memcmp(book->entries.data(), sampleEntries(held).data(), held * sizeof(CatalogEntry)), 0);
    }
}

TEST_F(BookTest, CompletenessBoundaries)
{
    auto book = BookFile::create(path());
    // sizeAfter shows that testPage can change the book: streams of 1 and 4 bytes, with no data
    // after the length, are cut to 0, while longer incomplete ones keep their size.
    struct Case {
        std::string content;
        PageState state;
        uint64_t sizeAfter;
    };
    // Writes a length l followed by have bytes. A record is complete only if the two agree
    // exactly, so for l = 10 both 9 and 11 bytes are incomplete. The 5004-byte record is past the
    // 4096-byte mini stream cutoff, the 14-byte one below it.
    auto rec = [](uint32_t l, size_t have) {
        std::string s(reinterpret_cast<char*>(&l), 4);
        s += std::string(have, 'x');
        return s;
    };
    Case cases[] = {
        {"\x01", PageState::Incomplete, 0},       {"\x01\x02\x03\x04", PageState::Incomplete, 0},
        {rec(10, 10), PageState::Complete, 14},   {rec(10, 9), PageState::Incomplete, 13},
        {rec(10, 11), PageState::Incomplete, 15}, {rec(5000, 5000), PageState::Complete, 5004},
    };
    for (auto& c : cases) {
        auto st = book->createStream("Image-1");
        st->write(c.content.data(), c.content.size());
        // Streams are exclusive: testPage could not open "Image-1" while this handle exists.
        st.reset();
        EXPECT_EQ(book->testPage(PageKind::Image, 0), c.state) << c.content.size();
        auto again = book->storage()->openStream("Image-1", cfb::Access::Read);
        EXPECT_EQ(again->size(), c.sizeAfter);
    }
    ASSERT_TRUE(book->emptyPage(PageKind::Image, 0));
    // An emptied page keeps its stream, so it counts as Incomplete and not as Missing.
    EXPECT_EQ(book->testPage(PageKind::Image, 0), PageState::Incomplete);
}

TEST_F(BookTest, MissingTreeAndNotABook)
{
    auto book = BookFile::create(path());
    EXPECT_EQ(book->readCatalog(), CatalogStatus::Missing);
    // The length is given explicitly because the data is all NULs. The temporary stream closes at
    // the end of the statement, which lets readCatalog open it.
    book->createStream("Tree")->write("\0\0\0\0", 4);
    EXPECT_EQ(book->readCatalog(), CatalogStatus::BadLength);
    book.reset();
    test::spit(tmp.path + "/plain.QVB", "just text, not a compound file at all........");
    std::string err;
    EXPECT_FALSE(BookFile::open(tmp.path + "/plain.QVB", &err));
    EXPECT_FALSE(err.empty());
}

TEST_F(BookTest, MemoryBookMovesToTemporaryAndCopiesStreams)
{
    auto bytes = cfb::MemoryLockBytes::create();
    auto mem = BookFile::createInMemory(bytes);
    ASSERT_TRUE(mem);
    mem->header = sampleHeader(2);
    mem->entries = sampleEntries(2);
    ASSERT_TRUE(mem->writeCatalog());
    ASSERT_TRUE(mem->writeUrl("HTTP://h/p"));
    // Index 1 is the "Image-2" copied below. At 9000 bytes it lies in regular sectors, while the
    // short Url stream goes through the mini stream.
    ASSERT_TRUE(mem->writePage(PageKind::Image, 1, 4, std::string(9000, 'p')));
    ASSERT_TRUE(mem->commit());
    ASSERT_TRUE(mem->moveToTemporary(tmp.path));
    EXPECT_FALSE(BookFile::createInMemory(bytes) == nullptr);  // the memory is free again
    auto target = BookFile::create(path());
    for (const char* name : {"Tree", "Url", "Image-2"}) ASSERT_TRUE(target->copyStreamFrom(*mem, name)) << name;
    ASSERT_EQ(target->readCatalog(), CatalogStatus::Ok);
    EXPECT_EQ(target->entries.size(), 2u);
    std::string file;
    uint16_t code;
    ASSERT_TRUE(target->readPage(PageKind::Image, 1, file, code));
    EXPECT_EQ(file, std::string(9000, 'p'));
}

namespace {

// A version 4 file of 67 sectors (4096 bytes each, about 270 KB) whose sector table describes
// 64 Ki sectors: "Image-1" is chained through all of them and so claims about 256 MB, with a
// complete page record at its start, though only its first sector is in the file.
std::string hugeClaimImage(uint64_t* claimed)
{
    // Each 4096-byte table sector holds 1024 entries, so 64 of them describe sectors 0 to 65535.
    // The directory is sector 64 and the stream starts at 65, the last sector the file really
    // contains.
    const uint32_t ss = 4096, fatSectors = 64, dirSector = fatSectors, firstData = fatSectors + 1;
    const uint32_t lastSector = fatSectors * (ss / 4) - 1;
    std::string f(size_t(ss) * (firstData + 2), '\0');
    auto p16 = [&](size_t o, uint16_t v) { memcpy(f.data() + o, &v, 2); };
    auto p32 = [&](size_t o, uint32_t v) { memcpy(f.data() + o, &v, 4); };
    // The header fills the first 4096 bytes, so sector s starts one sector further on.
    auto sector = [&](uint32_t s) { return size_t(s + 1) * ss; };
    const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    memcpy(f.data(), sig, 8);
    p16(24, 0x3E);
    p16(26, 4);
    p16(28, 0xFFFE);
    p16(30, 12);
    p16(32, 6);
    p32(40, 1);
    p32(44, fatSectors);
    p32(48, dirSector);
    p32(56, 4096);
    p32(60, 0xFFFFFFFE);
    p32(64, 0);
    p32(68, 0xFFFFFFFE);
    p32(72, 0);
    // The header has room for 109 table sector numbers. With 64 in use, no further DIFAT sectors
    // are needed.
    for (uint32_t i = 0; i < 109; ++i) p32(76 + 4 * i, i < fatSectors ? i : 0xFFFFFFFF);
    for (uint32_t s = 0; s <= lastSector; ++s) {
        // Table sectors carry their own mark, the directory and the last sector end their chains,
        // and every other sector points to the next. Sector 65 thus leads through 66, 67 and so on
        // to 65535.
        uint32_t v = s < fatSectors ? 0xFFFFFFFD : s == dirSector || s == lastSector ? 0xFFFFFFFE : s + 1;
        p32(sector(s / (ss / 4)) + 4 * (s % (ss / 4)), v);
    }
    size_t dir = sector(dirSector);
    // A zero link would name entry 0, the root, so all 32 entries get the "no link" value first.
    for (int e = 0; e < 32; ++e)
        for (size_t link : {68, 72, 76}) p32(dir + 128 * e + link, 0xFFFFFFFF);
    *claimed = uint64_t(lastSector - firstData + 1) * ss;
    auto entry = [&](int e, const char16_t* name, uint8_t type, uint32_t start, uint64_t size) {
        size_t o = dir + 128 * e, n = 0;
        for (; name[n]; ++n) p16(o + 2 * n, name[n]);
        // The name length is in bytes and includes the NUL: the 7 characters of "Image-1" give 16.
        p16(o + 64, uint16_t((n + 1) * 2));
        f[o + 66] = char(type);
        f[o + 67] = 1;
        p32(o + 116, start);
        memcpy(f.data() + o + 120, &size, 8);
    };
    entry(0, u"Root Entry", 5, 0xFFFFFFFE, 0);
    entry(1, u"Image-1", 2, firstData, *claimed);
    p32(dir + 76, 1);
    // The length matches the claimed stream size exactly, so by the rule in CompletenessBoundaries
    // the record looks complete, and nothing but the size of the file speaks against it.
    p32(sector(firstData), uint32_t(*claimed - 4));  // L: a complete page record
    p16(sector(firstData) + 4, 7);
    return f;
}

// The first number in statm is the total virtual size in pages, the quantity RLIMIT_AS limits.
size_t addressSpaceInUse()
{
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    return pages * size_t(sysconf(_SC_PAGESIZE));
}

}  // namespace

// Sizes and chains are bounded by the sectors really in the file: a small file cannot make a
// stream look larger than the file, nor a page read allocate what the file does not hold.
TEST_F(BookTest, HugeClaimsAreBoundedByTheFile)
{
    uint64_t claimed = 0;
    std::string image = hugeClaimImage(&claimed);
    // Guards the test itself: the claim must be well above the 64 MB allowed below, or a read that
    // trusted it could still succeed.
    ASSERT_GT(claimed, uint64_t(200) << 20);
    test::spit(path(), image);
    {
        std::string err;
        auto stg = cfb::CompoundStorage::open(path(), cfb::Access::Read, &err);
        ASSERT_TRUE(stg) << err;
        auto st = stg->openStream("Image-1", cfb::Access::Read, &err);
        // Both outcomes are allowed: the stream opens with a size bounded by the file, or it is
        // refused with an error that names it.
        if (st) {
            EXPECT_LE(st->size(), image.size());
        } else {
            EXPECT_NE(err.find("Image-1"), std::string::npos) << err;
        }
    }
    // The page read, in a child whose address space may grow by 64 MB at the most (the address
    // sanitizer reserves huge ranges of its own, so there the bound is left out).
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!folivo::test::kAddressSanitizer) {
            rlim_t cap = rlim_t(addressSpaceInUse() + (size_t(64) << 20));
            struct rlimit lim {
                cap, cap
            };
            if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
        }
        try {
            auto book = BookFile::open(path(), nullptr, cfb::Access::Read);
            if (!book) _exit(4);
            std::string file;
            uint16_t code = 0;
            bool read = book->readPage(PageKind::Image, 0, file, code);
            // Exit code 0 means the read was refused, the expected result. The other codes tell
            // the parent which step went wrong. _exit also skips the parent's exit handlers and
            // buffered output, which the child inherited.
            _exit(read ? 5 : 0);
        } catch (...) {
            _exit(6);  // out of memory: the read tried to allocate what the file does not hold
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                : "exit " + std::to_string(WEXITSTATUS(status)));
    // Compared inside EXPECT_TRUE, so a mismatch does not print two images of about 270 KB.
    EXPECT_TRUE(test::slurp(path()) == image);
}
