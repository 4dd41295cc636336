// The open book without any widget: this program links no Qt Widgets at all. It drives the book
// through its messages and its user moves, records what it tells its observers, and stands a
// recording window in for the page view and the main frame.
#include "catalog_test_util.h"

#include "app/core/app_state.h"
#include "app/core/catalog_state.h"
#include "app/core/messages.h"
#include "app/core/recording_window.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "store/catalog_icons.h"
#include "store/open_book.h"

#include <QCoreApplication>

#include <filesystem>

using namespace folivo;
using namespace cattest;

namespace {

// Everything the book tells, in order, as short lines ("chosen 2", "status 完成", ...).
class Recorder : public OpenBookObserver {
public:
    std::vector<std::string> events;
    std::vector<std::string> messages;  // user messages (UTF-8)

    void catalogCleared() override { events.push_back("cleared"); }
    void catalogShown() override { events.push_back("shown"); }
    void iconChanged(int index) override { events.push_back("icon " + std::to_string(index)); }
    void entryChosen(int index) override { events.push_back("chosen " + std::to_string(index)); }
    void entryExpanded(int index) override { events.push_back("expanded " + std::to_string(index)); }
    void statusChanged(const QString& text) override { events.push_back("status " + text.toStdString()); }
    void userMessage(const QString& text) override { messages.push_back(text.toStdString()); }
    void readerWanted(const QString& title) override { events.push_back("reader " + title.toStdString()); }
    void pageControlsReset(bool shown) override { events.push_back(shown ? "controls" : "no controls"); }
    void pageNumberChanged(int number) override { events.push_back("number " + std::to_string(number)); }

    bool saw(const std::string& event) const { return std::find(events.begin(), events.end(), event) != events.end(); }
    std::vector<int> chosen() const
    {
        std::vector<int> out;
        for (const auto& e : events)
            if (e.rfind("chosen ", 0) == 0) out.push_back(std::stoi(e.substr(7)));
        return out;
    }
};

using folivo::test::ensureCoreApp;

class OpenBookTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureCoreApp();
        ShuttingDown = false;
        HandoverMode = 0;
        showText = false;
        pageView_->setHandler([this](const WindowMessage& m) -> LResult {
            if (m.id == UM_PAGE_SHOW) {
                const std::string path = reinterpret_cast<const char*>(m.wParam);
                shownPages.push_back(readFile(path));
                std::remove(path.c_str());
            }
            return 0;
        });
        WindowRegistry::add(window_name::kPageView, pageView_);
        WindowRegistry::add(window_name::kMainFrame, frame_);
        book = std::make_unique<OpenBook>();
        book->addObserver(&seen);
    }
    void TearDown() override
    {
        book.reset();
        WindowRegistry::remove(window_name::kPageView, pageView_);
        WindowRegistry::remove(window_name::kMainFrame, frame_);
    }

    LResult send(unsigned id, WParam w = 0, LParam l = 0) { return book->handle()->send(id, w, l); }
    void openLocal(const std::string& path) { send(UM_BOOK_OPEN, 0, reinterpret_cast<LParam>(path.c_str())); }
    bool catalogRead()
    {
        return runUntil([&] { return seen.saw("status 完成"); });
    }
    void openChapterBook()
    {
        path = dir.path() + "/书.QVB";
        packBook(chapterBook(), path);
        openLocal(path);
        ASSERT_TRUE(catalogRead());
    }

    std::shared_ptr<RecordingWindow> pageView_ = std::make_shared<RecordingWindow>();
    std::shared_ptr<RecordingWindow> frame_ = std::make_shared<RecordingWindow>();
    std::unique_ptr<OpenBook> book;
    Recorder seen;
    std::vector<std::string> shownPages;
    std::string path;
    TempDir dir;
};

TEST_F(OpenBookTest, LocalBookIsReadAndToldToItsObservers)
{
    openChapterBook();
    EXPECT_TRUE(book->hasBook());
    EXPECT_FALSE(book->isRemote());
    EXPECT_TRUE(book->rowsShown());
    EXPECT_EQ(book->rootLabel(), QString::fromUtf8("测试图书(本地)"));
    EXPECT_EQ(currentBookLabel(), "测试图书(本地)");
    ASSERT_EQ(book->pageCount(), 5);
    EXPECT_EQ(book->parents(), (std::vector<int>{-1, 0, 0, -1, 3}));
    const std::vector<int> icons = {kIconStoredHeading, kIconStoredPage, kIconPage, kIconHeading, kIconPage};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(book->iconOf(i), icons[size_t(i)]) << i;
    EXPECT_EQ(book->iconOf(5), -1);
    // The page controls come before the rows, and the status ends in "完成".
    const auto controls = std::find(seen.events.begin(), seen.events.end(), "controls");
    const auto shown = std::find(seen.events.begin(), seen.events.end(), "shown");
    ASSERT_NE(controls, seen.events.end());
    EXPECT_LT(controls, shown);
    EXPECT_EQ(seen.events.back(), "status 完成");
    EXPECT_TRUE(seen.saw("reader 书(本地)"));
    EXPECT_EQ(frame_->entriesOf(UM_SELECT_PANE).size(), 1u);

    // A stored page is handed to the page view; a missing one of a local book is refused with
    // a word; a heading opens what is under it.
    book->chooseEntry(1);
    ASSERT_TRUE(runUntil([&] { return shownPages.size() == 1; }));
    EXPECT_EQ(shownPages[0], imageBytes(1));
    EXPECT_EQ(book->currentEntry(), 1);
    EXPECT_EQ(currentPage.load(), 1);
    book->chooseEntry(2);
    EXPECT_EQ(seen.messages, std::vector<std::string>{"请先下载再阅读!"});
    EXPECT_EQ(book->currentEntry(), 1);  // nothing opened: the same click may try again
    book->chooseEntry(0);
    EXPECT_TRUE(seen.saw("expanded 0"));
}

// The page turns start from the row the user selected, skip headings, and stop at the ends.
TEST_F(OpenBookTest, PageTurnsFollowTheSelectionAndSkipHeadings)
{
    openChapterBook();
    struct Step {
        const char* name;
        unsigned message;
        WParam wParam;
        int selected;  // the row selected before the step
        int chosen;    // the row the book chooses, or -9 for none
    } steps[] = {
        {"next with nothing selected or opened starts at the first page", UM_PAGE_NEXT, 0, OpenBook::kNoSelection, 1},
        {"next skips nothing between pages", UM_PAGE_NEXT, 0, 1, 2},
        {"next skips a heading", UM_PAGE_NEXT, 0, 2, 4},
        {"next on the last page stays", UM_PAGE_NEXT, 0, 4, -9},
        {"previous skips a heading", UM_PAGE_PREV, 0, 4, 2},
        {"previous on the first page stays", UM_PAGE_PREV, 0, 1, -9},
        // The turn before went to entry 2 (currentPage), which is not stored: previous goes on
        // from there.
        {"previous with nothing selected goes on from the page turned to", UM_PAGE_PREV, 0, OpenBook::kNoSelection, 1},
        {"next from the book's own row starts at the first page", UM_PAGE_NEXT, 0, OpenBook::kBookRow, 1},
        {"go to a page by its number", UM_PAGE_GOTO, 4, OpenBook::kNoSelection, 3},
        {"go to a number beyond the book stays", UM_PAGE_GOTO, 6, 1, -9},
        {"first", UM_PAGE_FIRST_LAST, 1, 3, 0},
        {"last", UM_PAGE_FIRST_LAST, 0, 0, 4},
    };
    for (const Step& s : steps) {
        book->setSelectedRow(s.selected);
        seen.events.clear();
        send(s.message, s.wParam);
        const std::vector<int> chosen = seen.chosen();
        if (s.chosen == -9)
            EXPECT_TRUE(chosen.empty()) << s.name;
        else
            EXPECT_EQ(chosen, std::vector<int>{s.chosen}) << s.name;
    }
}

TEST_F(OpenBookTest, StorageIsLentForTheOpenBookOnlyAndCloseLetsGo)
{
    openChapterBook();
    const std::string link = dir.path() + "/link.QVB";
    std::filesystem::create_symlink(path, link);
    const std::string other = dir.path() + "/other.QVB";
    packBook(flatBook(1), other);
    const auto query = [&](const std::string& p) {
        return send(UM_BOOK_STORAGE_QUERY, reinterpret_cast<WParam>(p.c_str()));
    };
    ASSERT_NE(book->storage(), nullptr);
    const auto lent = reinterpret_cast<LResult>(book->storage()->get());
    EXPECT_EQ(query(path), lent);
    EXPECT_EQ(query(link), lent);  // the same file under another name
    EXPECT_EQ(query(other), 0);
    EXPECT_EQ(send(UM_BOOK_STORAGE_QUERY, 0), 0);

    book->closeBook();
    EXPECT_FALSE(book->hasBook());
    EXPECT_EQ(query(path), 0);
    EXPECT_TRUE(seen.saw("no controls"));
    EXPECT_EQ(seen.events.back(), "reader ");
    EXPECT_EQ(currentBookLabel(), "");
    EXPECT_EQ(currentPage.load(), -1);
    EXPECT_NE(BookFile::open(path), nullptr);  // the file is free for others now
}

TEST_F(OpenBookTest, StoredPageLightsItsRowAndTheHeadingAboveOnceHandedOver)
{
    openChapterBook();
    const auto bookPath = reinterpret_cast<WParam>(path.c_str());
    send(UM_PAGE_STORED, bookPath, 4);  // a fresh catalog ignores it
    EXPECT_EQ(book->iconOf(4), kIconPage);
    book->setCatalogFresh(false);
    seen.events.clear();
    send(UM_PAGE_STORED, bookPath, 4);
    EXPECT_EQ(book->iconOf(4), kIconStoredPage);
    EXPECT_EQ(book->iconOf(3), kIconStoredHeading);
    EXPECT_EQ(seen.events, (std::vector<std::string>{"icon 4", "icon 3"}));
    EXPECT_EQ(book->entries()[4].present, 1);
}

// A download of another book reports its pages by that book's path: the book on screen keeps
// its icons and flags.
TEST_F(OpenBookTest, StoredPageOfAnotherBookLeavesThisOneAlone)
{
    openChapterBook();
    const std::string other = dir.path() + "/other.QVB";
    packBook(chapterBook(), other);
    book->setCatalogFresh(false);
    ASSERT_EQ(book->iconOf(4), kIconPage);
    const auto present = book->entries()[4].present;
    seen.events.clear();
    send(UM_PAGE_STORED, reinterpret_cast<WParam>(other.c_str()), 4);
    send(UM_PAGE_STORED, 0, 4);
    EXPECT_EQ(book->iconOf(4), kIconPage);
    EXPECT_EQ(book->entries()[4].present, present);
    EXPECT_TRUE(seen.events.empty());
}

TEST_F(OpenBookTest, RefusedCatalogNamesItsVersion)
{
    TestBook newer = flatBook(1);
    newer.version = 0x0302;
    packBook(newer, dir.path() + "/newer.QVB");
    openLocal(dir.path() + "/newer.QVB");
    ASSERT_TRUE(runUntil([&] { return !seen.messages.empty(); }));
    EXPECT_EQ(seen.messages, std::vector<std::string>{"该图书版本 770 不支持!"});
    EXPECT_FALSE(seen.saw("shown"));
    EXPECT_EQ(book->pageCount(), 0);
}

// An address in which no server can be read opens nothing: the book open stays open.
TEST_F(OpenBookTest, AddressWithoutServerKeepsTheOpenBook)
{
    openChapterBook();
    for (const std::string address : {"u@h.example/x?SendTree?PAGE=B-1-1", "http://h.example/x?SendTree"}) {
        SCOPED_TRACE(address);
        seen.events.clear();
        send(UM_BOOK_OPEN, reinterpret_cast<WParam>(address.c_str()), 0);
        ASSERT_TRUE(runUntil([&] { return seen.saw("status 下载:图书目录:无法建立远程图书!"); }));
        EXPECT_TRUE(book->hasBook());
        EXPECT_FALSE(book->isRemote());
        EXPECT_FALSE(seen.saw("cleared"));
    }
}

}  // namespace

// The book list is told which book is open after every open, failed open and close, so its mark
// follows what is really open (a failed open leaves no false mark).
TEST_F(OpenBookTest, BookListIsToldThePathReallyOpen)
{
    auto bookList = std::make_shared<RecordingWindow>();
    std::vector<std::string> told;
    bookList->setHandler([&](const WindowMessage& m) -> LResult {
        if (m.id == UM_BOOKLIST_UNMARK) told.push_back(m.lParam ? reinterpret_cast<const char*>(m.lParam) : "<none>");
        return 0;
    });
    WindowRegistry::add(window_name::kBookListView, bookList);
    const std::string first = dir.path() + "/一.QVB", second = dir.path() + "/二.QVB";
    packBook(flatBook(2), first);
    packBook(flatBook(3), second);
    writeFile(dir.path() + "/bad.QVB", "not a book");
    const struct {
        const char* what;
        std::string open;  // "" = close
        std::string want;
    } steps[] = {
        {"first opens", first, first},
        {"a file that is no book", dir.path() + "/bad.QVB", first},
        {"a missing book", dir.path() + "/none.QVB", first},
        {"the same book again", first, first},
        {"second opens", second, second},
        {"closed", "", "<none>"},
        {"no book, a failed open", dir.path() + "/bad.QVB", "<none>"},
    };
    for (const auto& s : steps) {
        const size_t before = told.size();
        if (s.open.empty())
            book->closeBook();
        else
            openLocal(s.open);
        ASSERT_TRUE(runUntil([&] { return told.size() > before; })) << s.what;
        EXPECT_EQ(told.back(), s.want) << s.what;
        runFor(std::chrono::milliseconds(50));
        EXPECT_EQ(told.size(), before + 1) << s.what;
    }
    WindowRegistry::remove(window_name::kBookListView, bookList);
}
