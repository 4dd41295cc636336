// Finding words in a book's text pages: the text a page yields, hits across pages in Latin,
// Chinese and entity-encoded text, the index kept between searches, and a search stopped midway.
#include "store/book_find.h"

#include "app/core/gbk.h"
#include "store/book_file.h"
#include "tests/support/core_app.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

using namespace folivo;
using folivo::test::runUntil;
using folivo::test::TempDir;

namespace {

constexpr uint16_t kHtm = 101;
constexpr uint16_t kTxt = 100;

std::string html(const std::string& body)
{
    return utf8ToGbk("<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">"
                     "<title>标题 Ginkgo 白果</title><style>BODY { font-family: 宋体; }</style></head><body>\r\n" +
                     body + "\r\n</body></html>");
}

// A book in a file: page texts by entry (HTM unless said), some entries without a text page.
class FindBook {
public:
    FindBook(const TempDir& dir, const std::map<int, std::pair<uint16_t, std::string>>& pages, int entries)
    {
        path = dir.path() + "/find.QVB";
        book = BookFile::create(path);
        for (const auto& [entry, page] : pages)
            EXPECT_TRUE(book->writePage(PageKind::Text, static_cast<uint32_t>(entry), page.first, page.second));
        for (int i = 0; i < entries; ++i) entryList.push_back(i);
    }
    std::string path;
    std::unique_ptr<BookFile> book;
    std::vector<int> entryList;
};

// Runs a search to its end; the hits by entry.
struct Search {
    explicit Search()
        : finder({[this](int, int, std::vector<FindHit> hits) { add(std::move(hits)); }, [this] { ++finishedCount; }})
    {}
    void add(std::vector<FindHit> more)
    {
        for (FindHit& h : more) hits.push_back(std::move(h));
    }
    std::map<int, int> run(const QString& words)
    {
        hits.clear();
        const int before = finishedCount;
        finder.find(words);
        EXPECT_TRUE(runUntil([&] { return finishedCount > before; }));
        std::map<int, int> counts;
        for (const FindHit& h : hits) counts[h.entry] = h.count;
        return counts;
    }
    std::vector<FindHit> hits;
    int finishedCount = 0;
    BookFinder finder;
};

}  // namespace

TEST(BookFindTest, PageTextIsWhatTheReaderSees)
{
    struct Case {
        const char* name;
        std::string page;
        uint16_t format;
        const char* text;
    };
    const Case cases[] = {
        {"head, style and script left out", html("<p>银杏</p><script>var x = '银杏';</script>"), kHtm, "银杏"},
        {"inline tags join, block tags part", html("<b>Gin</b>kgo<p>tree<br>叶</p>"), kHtm, "Ginkgo tree 叶"},
        {"entities", utf8ToGbk("a&amp;b &lt;c&gt; &#38451;&#x5149; &nbsp;&quot;q&quot; &hellip;"), kHtm,
         "a&b <c> 阳光 \"q\" …"},
        {"unknown or broken entities stay", utf8ToGbk("&nosuch; &#0; &#xZZ; & alone"), kHtm,
         "&nosuch; &#0; &#xZZ; & alone"},
        {"comments and quoted brackets", utf8ToGbk("x<!-- <p>hidden</p> -->y<a title=\"a>b\">z</a>"), kHtm, "xyz"},
        {"a bracket that opens no tag", utf8ToGbk("1 < 2 <3"), kHtm, "1 < 2 <3"},
        {"white space made one", utf8ToGbk("  a \r\n\t b  "), kHtm, "a b"},
        {"plain text keeps its brackets", utf8ToGbk("<b>银杏</b>  &amp;"), kTxt, "<b>银杏</b> &amp;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(findableText(c.page, c.format), c.text);
    }
    // Latin letters fold, Chinese and other scripts stay as written, the length stays.
    const QString mixed = QString::fromUtf8("ÉCOLE Straße ＡＢ 銀杏 ΑΒΓ");
    const QString folded = foldForFind(mixed);
    EXPECT_EQ(folded.toStdString(), "école straße ａｂ 銀杏 ΑΒΓ");
    EXPECT_EQ(folded.size(), mixed.size());
    EXPECT_EQ(findQuery(QString::fromUtf8("  Ginkgo \t TREE ")).toStdString(), "ginkgo tree");
}

TEST(BookFindTest, ByteSearchFindsThePlaceWhereverItStands)
{
    // Places in and across the search's blocks of bytes and in the few bytes after the last.
    std::string text;
    for (int i = 0; i < 200; ++i) text += static_cast<char>("abcab\xB0\xA1"[i % 7] + (i % 23 == 0));
    for (size_t length = 1; length <= 40; ++length)
        for (size_t at = 0; at + length <= text.size(); at += 3) {
            const std::string_view needle = std::string_view(text).substr(at, length);
            for (const size_t from : {size_t(0), at, at + 1}) {
                SCOPED_TRACE(std::to_string(length) + " at " + std::to_string(at) + " from " + std::to_string(from));
                ASSERT_EQ(findBytes(text, needle, from), std::string_view(text).find(needle, from));
            }
        }
}

TEST(BookFindTest, HitsAcrossPages)
{
    folivo::test::ensureCoreApp();
    TempDir dir;
    const FindBook book(dir,
                        {
                            {0, {kHtm, html("<p>The GINKGO tree; ginkgo leaves. Ginkgo!</p>")}},
                            {1, {kHtm, html("<p>银杏（ginkgo）是<b>极古老</b>的树种。白果可入药。</p>")}},
                            {3, {kHtm, html("<p>Tom &amp; Jerry &lt;cartoon&gt; &#38134;&#26447;</p>")}},
                            {4, {kTxt, utf8ToGbk("plain text: Ginkgo & 白果\r\n")}},
                            {5, {kHtm, html("<p>銀杏 in traditional script; gin kgo apart</p>")}},
                        },
                        7);  // entries 2 and 6 have no text page
    Search search;
    search.finder.open(book.book->storage(), book.entryList);
    struct Case {
        const char* words;
        std::map<int, int> hits;  // entry: count
    };
    const Case cases[] = {
        {"ginkgo", {{0, 3}, {1, 1}, {4, 1}}},
        {"GinKGO", {{0, 3}, {1, 1}, {4, 1}}},
        {"银杏", {{1, 1}, {3, 1}}},  // page 3 writes it as character references
        {"銀杏", {{5, 1}}},          // the traditional form is another word
        {"极古老的树种", {{1, 1}}},  // across an inline tag
        {"tom & jerry <cartoon>", {{3, 1}}},
        {"&amp;", {}},
        {"白果", {{1, 1}, {4, 1}}},
        {"标题", {}},  // the head's title is not page text
        {"宋体", {}},  // nor its style
        {"tree ginkgo", {}},
        {"  the   ginkgo  ", {{0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        EXPECT_EQ(search.run(QString::fromUtf8(c.words)), c.hits);
    }
    // The snippet shows the words as the page writes them, in their context.
    search.run(QStringLiteral("ginkgo leaves"));
    ASSERT_EQ(search.hits.size(), 1u);
    EXPECT_EQ(search.hits[0].before.toStdString(), "The GINKGO tree; ");
    EXPECT_EQ(search.hits[0].match.toStdString(), "ginkgo leaves");
    EXPECT_EQ(search.hits[0].after.toStdString(), ". Ginkgo!");
}

TEST(BookFindTest, CharactersAreFoundWholeAndShownAsWritten)
{
    // The index keeps a page in GBK's own width, so a character's bytes may stand inside other
    // characters: it is found only where a character starts. Characters GBK lacks (an entity's,
    // the euro sign's, a capital whose small letter it lacks) are found and shown as written.
    folivo::test::ensureCoreApp();
    TempDir dir;
    std::string smiles;
    for (int i = 0; i < 30; ++i) smiles += "&#x263A;";
    const FindBook book(dir,
                        {
                            // "啊啊 乤": bytes A1 B0 ("“") and 61 ("a") inside its characters
                            {0, {kTxt, std::string("\xB0\xA1\xB0\xA1 \x81\x61")}},
                            {1, {kHtm, html("“引文” a")}},
                            {2, {kHtm, smiles + utf8ToGbk("中word")}},
                            {3, {kTxt, std::string("\x80 \xA2\xFC")}},  // "€ Ⅻ"
                        },
                        4);
    Search search;
    search.finder.open(book.book->storage(), book.entryList);
    std::string smiled;  // 23 of them
    for (int i = 0; i < 23; ++i) smiled += "☺";
    struct Case {
        const char* words;
        std::map<int, int> hits;
        std::string before;  // the one hit's snippet
        const char* match;
    };
    const Case cases[] = {
        {"“", {{1, 1}}, "", "“"},
        {"a", {{1, 1}}, "“引文” ", "a"},
        {"啊", {{0, 2}}, "", "啊"},
        {"word", {{2, 1}}, smiled + "中", "word"},
        {"☺中", {{2, 1}}, smiled + "☺", "☺中"},
        {"€", {{3, 1}}, "", "€"},
        {"ⅻ", {{3, 1}}, "€ ", "Ⅻ"},
        {"Ⅻ", {{3, 1}}, "€ ", "Ⅻ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        EXPECT_EQ(search.run(QString::fromUtf8(c.words)), c.hits);
        if (search.hits.size() != 1) continue;
        EXPECT_EQ(search.hits[0].before.toStdString(), c.before);
        EXPECT_EQ(search.hits[0].match.toStdString(), c.match);
    }
}

TEST(BookFindTest, IndexTakesNoMoreRoomThanThePageText)
{
    // Chinese with Latin words, as books have them: the index keeps it in at most a tenth more
    // than the page text's own bytes.
    folivo::test::ensureCoreApp();
    TempDir dir;
    std::map<int, std::pair<uint16_t, std::string>> pages;
    size_t text = 0;
    for (int i = 0; i < 20; ++i) {
        std::string body;
        for (int k = 0; k < 60; ++k) body += "<p>银杏是极古老的树种 Ginkgo biloba，白果可入药。</p>\r\n";
        pages[i] = {kHtm, html(body)};
        text += pages[i].second.size();
    }
    const FindBook book(dir, pages, 20);
    Search search;
    search.finder.open(book.book->storage(), book.entryList);
    EXPECT_EQ(search.run(QStringLiteral("ginkgo")).size(), 20u);
    EXPECT_EQ(search.finder.pagesIndexed(), 20);
    EXPECT_LE(search.finder.indexBytes(), text * 11 / 10);
}

TEST(BookFindTest, LongBookReadByHelpersGivesEveryHitInPageOrder)
{
    // Enough pages missing from the index for helper threads to read them beside the search.
    folivo::test::ensureCoreApp();
    TempDir dir;
    std::map<int, std::pair<uint16_t, std::string>> pages;
    std::vector<int> expected;
    for (int i = 0; i < 400; ++i) {
        pages[i] = {kHtm, html(i % 3 == 0 ? "<p>甲 word 乙</p>" : "<p>甲乙</p>")};
        if (i % 3 == 0) expected.push_back(i);
    }
    const FindBook book(dir, pages, 400);
    Search search;
    search.finder.open(book.book->storage(), book.entryList);
    for (const char* words : {"word", "WORD"}) {  // the second over the index
        SCOPED_TRACE(words);
        search.run(QString::fromUtf8(words));
        std::vector<int> found;
        for (const FindHit& h : search.hits) found.push_back(h.entry);
        EXPECT_EQ(found, expected);
        EXPECT_EQ(search.finder.pagesIndexed(), 400);
    }
}

TEST(BookFindTest, IndexIsKeptAndMissingPagesAreLookedForAgain)
{
    folivo::test::ensureCoreApp();
    TempDir dir;
    FindBook book(dir, {{0, {kHtm, html("<p>alpha</p>")}}, {2, {kHtm, html("<p>alpha beta</p>")}}}, 3);
    Search search;
    search.finder.open(book.book->storage(), book.entryList);
    EXPECT_EQ(search.run(QStringLiteral("alpha")), (std::map<int, int>{{0, 1}, {2, 1}}));
    EXPECT_EQ(search.finder.pagesIndexed(), 2);
    // A page fetched while the book is open is found by the next search.
    ASSERT_TRUE(book.book->writePage(PageKind::Text, 1, kHtm, html("<p>beta alpha</p>")));
    EXPECT_EQ(search.run(QStringLiteral("beta")), (std::map<int, int>{{1, 1}, {2, 1}}));
    EXPECT_EQ(search.finder.pagesIndexed(), 3);
    // Another book: the index starts afresh.
    search.finder.open(book.book->storage(), {0});
    EXPECT_EQ(search.finder.pagesIndexed(), 0);
    search.finder.close();
    search.finder.find(QStringLiteral("alpha"));  // no book: nothing runs
    EXPECT_FALSE(search.finder.searching());
}

TEST(BookFindTest, ChangedWordsOrClosedBookStopTheSearch)
{
    folivo::test::ensureCoreApp();
    TempDir dir;
    std::map<int, std::pair<uint16_t, std::string>> pages;
    for (int i = 0; i < 200; ++i) pages[i] = {kHtm, html("<p>word " + std::to_string(i) + "</p>")};
    const FindBook book(dir, pages, 200);

    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "book closed" : "words changed");
        Search search;
        search.finder.open(book.book->storage(), book.entryList);
        // The first search reports its first hits (it rests past the report interval at the 4th
        // page), then waits at the 6th page until it is told to stop: the stop comes from the
        // change, not from the search running out of pages, and its report is still queued.
        std::atomic<bool> first{true};
        std::atomic<bool> reached{false};
        std::atomic<int> lastPage{-1};
        search.finder.setPageHook([&](int k) {
            if (!first) return;
            lastPage = k;
            if (k == 3) std::this_thread::sleep_for(std::chrono::milliseconds(150));
            if (k != 5) return;
            reached = true;
            while (!search.finder.stopRequested()) std::this_thread::yield();
            first = false;
        });
        search.finder.find(QStringLiteral("word"));
        while (!reached) std::this_thread::yield();
        if (close)
            search.finder.close();
        else
            search.finder.find(QStringLiteral("nothing like it"));
        EXPECT_EQ(lastPage, 5);
        if (!close) {
            // Only the new search tells anything: no hit of the old words comes after the change.
            ASSERT_TRUE(runUntil([&] { return search.finishedCount == 1; }));
            EXPECT_TRUE(search.hits.empty());
            EXPECT_EQ(search.finder.pagesIndexed(), 200);
        } else {
            EXPECT_FALSE(search.finder.searching());
            runUntil([] { return false; }, std::chrono::milliseconds(200));
            EXPECT_EQ(search.finishedCount, 0);
            EXPECT_TRUE(search.hits.empty());
        }
    }
}
