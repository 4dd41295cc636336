// The find bar over a real open book (offscreen): hits listed, a hit opening its page in the text
// view, Enter walking the marks of a page and then the hits, and the book's closing ending it all.
// A recording window stands in for the page view, a stub for its marks.
#include "catalog_test_util.h"

#include "app/core/app_state.h"
#include "app/core/messages.h"
#include "app/core/recording_window.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "store/views/find_bar.h"
#include "tests/support/qt_app.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>

using namespace folivo;
using namespace cattest;

namespace {

class FindBarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folivo::test::ensureApp();
        resetReadingState();
        pageView_->setHandler([this](const WindowMessage& m) -> LResult {
            if (m.id == UM_PAGE_SHOW) {
                const std::string path = reinterpret_cast<const char*>(m.wParam);
                shown.push_back(path.substr(path.rfind('.')));
                std::remove(path.c_str());
            }
            return 0;
        });
        WindowRegistry::add(window_name::kPageView, pageView_);
        book = std::make_unique<OpenBook>();
        bar = std::make_unique<FindBar>(*book);
        // Each page the stub marks has two places of the words.
        bar->markWords = [this](const QString& words, bool backward, std::function<void(int, int)> done) {
            marks.push_back((backward ? "back " : "") + words.toStdString() + " @" +
                            std::to_string(book->currentEntry()));
            active = backward ? (active <= 1 ? 2 : active - 1) : (active % 2) + 1;
            done(active, 2);
        };
        bar->show();
    }
    void TearDown() override
    {
        bar.reset();
        book.reset();
        WindowRegistry::remove(window_name::kPageView, pageView_);
        showText = false;
    }
    void openBook(int flags)
    {
        TestBook b;
        b.flags = flags;
        const char* texts[] = {"<p>The GINKGO tree</p>", "<p>nothing here</p>", "<p>银杏 &amp; ginkgo</p>",
                               "<p>Ginkgo again</p>"};
        for (int i = 0; i < 4; ++i)
            b.entries.push_back({1, "Page " + std::to_string(i + 1), 3, 1, imageBytes(size_t(i)),
                                 folivo::utf8ToGbk("<html><body>" + std::string(texts[i]) + "</body></html>")});
        path = dir.path() + "/find-" + std::to_string(flags) + ".QVB";
        packBook(b, path);
        book->handle()->send(UM_BOOK_OPEN, 0, reinterpret_cast<LParam>(path.c_str()));
        ASSERT_TRUE(runUntil([&] { return book->rowsShown(); }));
    }
    void search(const char* words)
    {
        bar->edit()->setText(QString::fromUtf8(words));
        bar->startNow();
        ASSERT_TRUE(runUntil([&] { return !bar->finder().searching(); }));
    }
    std::vector<int> hitEntries() const
    {
        std::vector<int> out;
        for (const FindHit& h : bar->hits()) out.push_back(h.entry);
        return out;
    }
    // Enter in the bar, then the page it opened (if any) loads.
    void enter(bool backward = false)
    {
        const size_t before = shown.size();
        bar->step(backward);
        if (runUntil([&] { return shown.size() > before; }, std::chrono::milliseconds(500))) bar->pageLoaded();
    }

    std::shared_ptr<RecordingWindow> pageView_ = std::make_shared<RecordingWindow>();
    std::unique_ptr<OpenBook> book;
    std::unique_ptr<FindBar> bar;
    std::vector<std::string> shown;  // extensions of the pages shown
    std::vector<std::string> marks;
    int active = 0;
    TempDir dir;
    std::string path;
};

}  // namespace

TEST_F(FindBarTest, HitsAreListedAndEnterWalksMarksThenHits)
{
    openBook(0x03);  // text pages shown
    search("ginkgo");
    EXPECT_EQ(hitEntries(), (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(bar->hitList()->count(), 3);
    EXPECT_EQ(bar->statusLabel()->text(), QString::fromUtf8("3 页"));
    EXPECT_TRUE(bar->hitList()->item(1)->text().contains(QString::fromUtf8("银杏 & ginkgo")));

    enter();  // no page yet: the first hit opens and its first place is marked
    EXPECT_EQ(book->currentEntry(), 0);
    EXPECT_EQ(shown, (std::vector<std::string>{".HTM"}));
    enter();  // the page's second place
    EXPECT_EQ(book->currentEntry(), 0);
    enter();  // the page's places are done: the next hit
    EXPECT_EQ(book->currentEntry(), 2);
    EXPECT_EQ(marks, (std::vector<std::string>{"ginkgo @0", "ginkgo @0", "ginkgo @2"}));
    enter(true);  // back: the page's first place is on screen, so the hit before
    EXPECT_EQ(book->currentEntry(), 0);
    EXPECT_EQ(marks.back(), "back ginkgo @0");

    // A click on a hit opens its page; a page turned to by other means is marked when it is a hit.
    bar->hitList()->setCurrentRow(2);
    emit bar->hitList()->itemClicked(bar->hitList()->item(2));
    ASSERT_TRUE(runUntil([&] { return book->currentEntry() == 3; }));
    bar->pageLoaded();
    EXPECT_EQ(marks.back(), "ginkgo @3");

    // Changed words: Enter searches them first, then opens their first hit.
    bar->edit()->setText(QString::fromUtf8("银杏"));
    bar->step(false);
    ASSERT_TRUE(runUntil([&] { return book->currentEntry() == 2; }));
    EXPECT_EQ(hitEntries(), (std::vector<int>{2}));
}

TEST_F(FindBarTest, BookShowingPicturesShowsTheHitsText)
{
    openBook(0x05);  // text and pictures, pictures shown
    search("GINKGO");
    ASSERT_EQ(hitEntries(), (std::vector<int>{0, 2, 3}));
    enter();
    EXPECT_TRUE(showText);
    EXPECT_EQ(shown, (std::vector<std::string>{".HTM"}));
}

TEST_F(FindBarTest, ClosingTheBookEndsTheSearchAndItsHits)
{
    openBook(0x03);
    search("ginkgo");
    ASSERT_EQ(bar->hitList()->count(), 3);
    book->handle()->send(UM_BOOK_CLOSE);
    EXPECT_EQ(bar->hitList()->count(), 0);
    EXPECT_TRUE(bar->hits().empty());
    EXPECT_EQ(bar->finder().pagesIndexed(), 0);
    bar->startNow();
    EXPECT_EQ(bar->statusLabel()->text(), QString::fromUtf8("没有打开的图书"));
}
