// folivo-book end to end: pack a manifest, read it back as text and JSON, extract pages, and
// verify a sound, an incomplete and a damaged book.
#include <gtest/gtest.h>

#include "../support/require_tool.h"

#include <cstdio>
#include <filesystem>

#include "store/book_file.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Runs the folivo-book program as a user would and judges it by exit code and printed text. The
// first test packs a manifest, reads the book back through the info, list and extract commands,
// then spoils the same file step by step and expects verify to tell incomplete from damaged. The
// second builds a book through the library, edits its directory bytes by hand and expects verify
// to object while info still works. The order of steps matters, since each one works on the file
// the previous one left.
std::string tool()
{
    return std::string(FOLIVO_BIN_DIR) + "/folivo-book";
}

// Returns the exit code and, if asked, standard output; standard error is dropped. The pipe is
// read to its end before pclose, so a long output cannot block the program. `out` is replaced, not
// appended to, so one string can serve several calls.
int run(const std::string& cmd, std::string* out = nullptr)
{
    FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
    int rc = pclose(p);
    if (out) *out = s;
    return WEXITSTATUS(rc);
}

}  // namespace

TEST(FolivoBookTool, PackInfoListExtractVerify)
{
    FOLIVO_REQUIRE_TOOL(fs::exists(tool()), "folivo-book");
    folivo::test::TempDir tmp;
    std::string d = tmp.path;
    std::string image(200000, '\0');
    // Covers all byte values, zero included, so treating the image as text would show. At i = 10
    // the sum is 311, stored as 55.
    for (size_t i = 0; i < image.size(); ++i) image[i] = char(i * 31 + i / 7);
    folivo::test::spit(d + "/p1.JPG", image);
    folivo::test::spit(d + "/p1.htm", "<html>第一页</html>");
    // The page files are named without a folder and the command does not change directory, so pack
    // has to find them beside the manifest. The second entry has no files, which the failing
    // extract below depends on.
    folivo::test::spit(d + "/m.json", R"({"version": 513, "bookId": "ABCDE", "bookNumber": 77, "title": "书名",
    "searchText": ["词", "two"], "flags": 7, "startEntry": 1, "url": "HTTP://h:1/s",
    "entries": [{"level": 1, "title": "章", "flags": 2, "present": 1, "image": "p1.JPG", "text": "p1.htm"},
                {"level": 2, "title": "节", "flags": 1, "present": 0}]})");
    std::string book = d + "/b.QVB";
    ASSERT_EQ(run(tool() + " pack " + d + "/m.json -o " + book), 0);
    std::string out;
    ASSERT_EQ(run(tool() + " info --json " + book, &out), 0);
    for (const char* want :
         {"\"version\": 513", "\"bookId\": \"ABCDE\"", "\"bookNumber\": 77", "\"title\": \"书名\"", "\"词\"",
          "\"entryCount\": 2", "\"startEntry\": 1", "\"flags\": 7", "\"url\": \"HTTP://h:1/s\""})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    ASSERT_EQ(run(tool() + " list --json " + book, &out), 0);
    EXPECT_NE(out.find("\"title\": \"节\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"level\": 2"), std::string::npos);
    // The title is GBK in the file.
    {
        auto b = folivo::BookFile::open(book, nullptr, folivo::cfb::Access::Read);
        ASSERT_EQ(b->readCatalog(), folivo::CatalogStatus::Ok);
        // In GBK 书 is CA E9 and 名 is C3 FB. The info check above found the same title in UTF-8, so
        // the tool converts in both directions.
        EXPECT_EQ(std::string(b->header.title), "\xCA\xE9\xC3\xFB");  // 书名
    }
    ASSERT_EQ(run(tool() + " extract " + book + " 1 --image -o " + d + "/x.jpg"), 0);
    EXPECT_EQ(folivo::test::slurp(d + "/x.jpg"), image);
    ASSERT_EQ(run(tool() + " extract " + book + " 1 --text -o " + d + "/x.htm"), 0);
    EXPECT_EQ(folivo::test::slurp(d + "/x.htm"), "<html>第一页</html>");
    // Entry 2 exists in the catalog but has no image, so extract must fail.
    EXPECT_EQ(run(tool() + " extract " + book + " 2 --image -o " + d + "/y"), 1);
    EXPECT_EQ(run(tool() + " verify " + book), 0);

    // An incomplete page is listed but the book is still sound.
    {
        auto b = folivo::BookFile::open(book);
        // Six bytes are only the start of a page record; no content follows.
        b->createStream("Image-2")->write("\x10\x00\x00\x00\x07\x00", 6);
    }
    ASSERT_EQ(run(tool() + " verify --json " + book, &out), 0);
    EXPECT_NE(out.find("Image-2"), std::string::npos) << out;
    EXPECT_EQ(run(tool() + " extract " + book + " 2 --image -o " + d + "/y"), 1);

    // Damage: cut the file in half.
    std::string bytes = folivo::test::slurp(book);
    // The header at the front survives, but sectors it leads to are gone.
    folivo::test::spit(book, bytes.substr(0, bytes.size() / 2));
    EXPECT_EQ(run(tool() + " verify " + book, &out), 1);
    EXPECT_NE(out.find("damaged"), std::string::npos) << out;
    folivo::test::spit(book, "not a book");
    EXPECT_EQ(run(tool() + " verify --json " + book, &out), 1);
    EXPECT_NE(out.find("\"sound\": false"), std::string::npos) << out;
    EXPECT_EQ(run(tool() + " info " + book), 1);
}

// Siblings out of the name order: our reader still reads the book, but readers that search the
// tree by name cannot find "Tree", so the checker calls the book damaged.
TEST(FolivoBookTool, VerifyReportsMisorderedSiblings)
{
    if (!fs::exists(tool())) GTEST_SKIP() << "folivo-book not built";
    folivo::test::TempDir tmp;
    std::string book = tmp.path + "/b.QVB";
    {
        auto b = folivo::BookFile::create(book);
        b->header.version = 0x0300;
        b->header.entryCount = 1;
        b->entries.assign(1, folivo::CatalogEntry{});
        b->entries[0].level = 1;
        ASSERT_TRUE(b->writeCatalog());
        ASSERT_TRUE(b->writeUrl("HTTP://h/p"));
        ASSERT_TRUE(b->writePage(folivo::PageKind::Image, 0, 7, "JPEG"));
        ASSERT_TRUE(b->commit());
    }
    std::string out;
    // Shows the book is sound first, so the later failure can only come from the swap.
    ASSERT_EQ(run(tool() + " verify " + book, &out), 0) << out;
    std::string image = folivo::test::slurp(book);
    int tree = folivo::test::findDirectoryEntry(image, "Tree");
    int page = folivo::test::findDirectoryEntry(image, "Image-1");
    // Entry 0 is the root and -1 means not found, so a usable index is above 0.
    ASSERT_GT(tree, 0);
    ASSERT_GT(page, 0);
    // Shorter names sort first: Url, Tree, Image-1. After the swap an in-order walk meets the
    // seven-letter name before the four-letter one.
    folivo::test::swapDirectoryElements(image, tree, page);
    folivo::test::spit(book, image);
    EXPECT_EQ(run(tool() + " verify " + book, &out), 1);
    EXPECT_NE(out.find("out of order"), std::string::npos) << out;
    EXPECT_NE(out.find("damaged"), std::string::npos) << out;
    EXPECT_EQ(run(tool() + " info " + book), 0);
    EXPECT_TRUE(folivo::test::slurp(book) == image);  // checking it changed nothing
}
