// The catalog view through its messages and clicks, against real book files made with
// folivo-book and against folivo-server through the real HTTP client. A recording window
// stands in for the page view, the main frame and the book list.
#include "catalog_test_util.h"

#include "app/core/command_ids.h"
#include "app/core/app_settings.h"
#include "app/core/app_state.h"
#include "app/core/book_buffer.h"
#include "app/core/catalog_state.h"
#include "app/core/messages.h"
#include "app/core/recording_window.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "net/login.h"
#include "net/views/login_dialog.h"
#include "store/catalog_icons.h"
#include "store/views/catalog_view.h"
#include "tests/support/qt_app.h"
#include "tests/support/sanitizer.h"

#include <QLabel>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include <QImage>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>

using namespace folivo;
using namespace cattest;
using folivo::test::ensureApp;
using namespace std::chrono_literals;

namespace {

struct Shown {
    std::string path;
    std::string title;  // GBK
    std::string bytes;
    bool usersFile = false;  // the user's own file: not the page view's to delete
};

class CatalogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApp();
        resetReadingState();
        setSessionUserId("TESTSESSION");
        pageView_->setHandler([this](const WindowMessage& m) -> LResult {
            if (m.id == UM_PAGE_SHOW) {
                // The page view owns the file, unless it is the user's: read it and delete it as
                // the page view would.
                const std::string path = reinterpret_cast<const char*>(m.wParam);
                const bool users = std::any_cast<UserFile>(&m.data) != nullptr;
                shown.push_back({path, reinterpret_cast<const char*>(m.lParam), readFile(path), users});
                if (!users) std::remove(path.c_str());
            }
            return 0;
        });
        WindowRegistry::add(window_name::kPageView, pageView_);
        WindowRegistry::add(window_name::kMainFrame, frame_);
        WindowRegistry::add(window_name::kBookListView, bookList_);
        makeView();
    }
    // The status panes and a catalog view in them, shown.
    void makeView()
    {
        panes_ = std::make_unique<QWidget>();
        holders_.clear();
        for (int i = 0; i < 7; ++i) holders_.push_back(new QWidget(panes_.get()));
        CatalogHost host;
        host.setMessageText = [this](const QString& t) { statuses.push_back(t); };
        host.statusPane = [this](int n) { return holders_.at(static_cast<size_t>(n)); };
        host.setDocumentTitle = [this](const QString& t) { titles.push_back(t); };
        view = std::make_unique<CCatalogView>(host);
        view->setMessageHandler([this](const QString& t) { boxes.push_back(t); });
        view->setLoginPrompt([this](const std::string&, const std::string&) {
            ++loginPrompts;
            return false;
        });
        view->resize(400, 600);
        view->show();
    }
    void TearDown() override
    {
        view.reset();
        ShuttingDown = false;
        HandoverMode = 0;
        WindowRegistry::remove(window_name::kPageView, pageView_);
        WindowRegistry::remove(window_name::kMainFrame, frame_);
        WindowRegistry::remove(window_name::kBookListView, bookList_);
    }

    LResult send(unsigned id, WParam w = 0, LParam l = 0) { return view->handle()->send(id, w, l); }
    // A path goes as the file system's bytes, never converted.
    void openLocal(const std::string& path) { send(UM_BOOK_OPEN, 0, reinterpret_cast<LParam>(path.c_str())); }
    void openRemote(const std::string& address) { send(UM_BOOK_OPEN, reinterpret_cast<WParam>(address.c_str()), 0); }
    bool treeBuilt()
    {
        return runUntil([&] { return view->model()->rowCount() > 0 && statusSeen("完成"); });
    }
    bool statusSeen(const char* text)
    {
        for (const auto& s : statuses)
            if (s == QString::fromUtf8(text)) return true;
        return false;
    }
    size_t statusesWith(const char* part)
    {
        size_t n = 0;
        for (const auto& s : statuses) n += s.contains(QString::fromUtf8(part)) ? 1 : 0;
        return n;
    }
    bool waitShown(size_t n)
    {
        return runUntil([&] { return shown.size() >= n; });
    }
    void click(const QModelIndex& item)
    {
        view->scrollTo(item);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(item).center());
    }
    // A row's check box. A click on it gives the model the new state, as this does.
    static Qt::CheckState checkState(const QModelIndex& item)
    {
        return static_cast<Qt::CheckState>(item.data(Qt::CheckStateRole).toInt());
    }
    void setCheckState(const QModelIndex& item, Qt::CheckState state)
    {
        view->catalogModel().setData(item, state, Qt::CheckStateRole);
    }
    QString pageNumber() const { return view->pageNumberLabel() ? view->pageNumberLabel()->text() : QString(); }
    size_t framesSelected() const { return frame_->entriesOf(UM_SELECT_PANE).size(); }

    std::shared_ptr<RecordingWindow> pageView_ = std::make_shared<RecordingWindow>();
    std::shared_ptr<RecordingWindow> frame_ = std::make_shared<RecordingWindow>();
    std::shared_ptr<RecordingWindow> bookList_ = std::make_shared<RecordingWindow>();
    std::unique_ptr<QWidget> panes_;
    std::vector<QWidget*> holders_;
    std::unique_ptr<CCatalogView> view;
    std::vector<Shown> shown;
    std::vector<QString> statuses, titles, boxes;
    int loginPrompts = 0;
    TempDir dir;
};

TEST_F(CatalogTest, LocalBookShowsItsTreeAndHandsPagesOver)
{
    const std::string path = dir.path() + "/书.QVB";
    packBook(chapterBook(), path);
    openLocal(path);
    ASSERT_TRUE(treeBuilt());
    const QModelIndex root = view->rootItem();
    EXPECT_EQ(root.data().toString(), QString::fromUtf8("测试图书(本地)"));
    EXPECT_EQ(view->iconOf(root), kIconBook);
    EXPECT_EQ(QString::fromStdString(currentBookLabel()), root.data().toString());
    ASSERT_EQ(view->model()->rowCount(root), 2);
    const int expected[] = {kIconStoredHeading, kIconStoredPage, kIconPage, kIconHeading, kIconPage};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(view->iconOf(view->itemOf(i)), expected[i]) << i;
    EXPECT_EQ(view->itemOf(1).parent(), view->itemOf(0));
    EXPECT_EQ(view->itemOf(4).parent(), view->itemOf(3));
    EXPECT_EQ(titles.back(), QString::fromUtf8("书(本地)"));
    EXPECT_GE(framesSelected(), 1u);
    EXPECT_EQ(contentEntryCount.load(), 5u);
    EXPECT_EQ(contentFlags.load(), 0x05);
    EXPECT_EQ(pageView_->entriesOf(UM_PAGE_DISCARD).size(), 1u);
    EXPECT_EQ(BookBuffer::read().value_or("x"), "");  // a local book has nothing to search

    // A stored page is extracted and handed over with "book - entry" as its title.
    click(view->itemOf(1));
    ASSERT_TRUE(waitShown(1));
    EXPECT_EQ(shown[0].bytes, imageBytes(1));
    EXPECT_TRUE(QString::fromStdString(shown[0].path).endsWith(".PNG"));
    EXPECT_EQ(shown[0].title, utf8ToGbk("测试图书 - Page A"));
    EXPECT_EQ(pageNumber(), QString::fromUtf8("  第2页"));
    EXPECT_EQ(view->pageSlider()->value(), 2);
    EXPECT_EQ(currentPage.load(), 1);
    EXPECT_TRUE(pageRequested.load());
    EXPECT_TRUE(statusSeen("下载:Page A"));

    // A page that is not stored in a local book cannot be read.
    click(view->itemOf(2));
    runFor(200ms);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], QString::fromUtf8("请先下载再阅读!"));
    EXPECT_EQ(shown.size(), 1u);

    // A heading only opens up.
    view->setExpanded(view->itemOf(3), false);
    click(view->itemOf(3));
    runFor(100ms);
    EXPECT_TRUE(view->isExpanded(view->itemOf(3)));
    EXPECT_EQ(shown.size(), 1u);

    // The root opens nothing; the page pane reads 0.
    click(root);
    runFor(100ms);
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_EQ(pageNumber(), QString::fromUtf8("  第0页"));

    // Enter opens the selected entry like a click.
    view->setCurrentIndex(view->itemOf(1));
    QTest::keyClick(view.get(), Qt::Key_Return);
    ASSERT_TRUE(waitShown(2));
    EXPECT_EQ(shown[1].bytes, imageBytes(1));
}

TEST_F(CatalogTest, StatusBarGoingFirstAtTheEndIsNoCrash)
{
    // When the program ends the frame's status bar, holding the page controls, may be
    // destroyed before this view.
    const std::string path = dir.path() + "/书.QVB";
    packBook(chapterBook(), path);
    openLocal(path);
    ASSERT_TRUE(treeBuilt());
    ASSERT_NE(view->pageSlider(), nullptr);
    panes_.reset();
    EXPECT_EQ(view->pageSlider(), nullptr);
    view.reset();
}

TEST_F(CatalogTest, SamePathAgainReloadsNothingButComesForward)
{
    const std::string path = dir.path() + "/again.QVB";
    packBook(flatBook(3), path);
    openLocal(path);
    ASSERT_TRUE(treeBuilt());
    setCheckState(view->itemOf(1), Qt::Checked);  // a mark that a reload would lose
    const size_t selects = framesSelected(), titleCount = titles.size();
    const size_t discards = pageView_->entriesOf(UM_PAGE_DISCARD).size();
    openLocal(path);
    ASSERT_TRUE(runUntil([&] { return framesSelected() == selects + 1 && titles.size() == titleCount + 1; }));
    EXPECT_EQ(checkState(view->itemOf(1)), Qt::Checked);
    EXPECT_EQ(pageView_->entriesOf(UM_PAGE_DISCARD).size(), discards);
    EXPECT_EQ(framesSelected(), selects + 1);
    EXPECT_EQ(titles.size(), titleCount + 1);
    EXPECT_EQ(titles.back(), QString::fromUtf8("again(本地)"));
    EXPECT_EQ(statuses.back(), QString::fromUtf8("完成"));  // not "下载:图书目录"

    // The storage is lent for the same file however its path is spelled, and only for it: a
    // name in another letter case is another file on Linux.
    const std::string link = dir.path() + "/link.QVB";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    const std::string relative = std::filesystem::relative(path).string();
    const std::string upper = dir.path() + "/AGAIN.qvb";
    packBook(flatBook(1), upper);
    for (const std::string& spelling : {link, relative, dir.path() + "/./again.QVB"}) {
        SCOPED_TRACE(spelling);
        const LResult lent = send(UM_BOOK_STORAGE_QUERY, reinterpret_cast<WParam>(spelling.c_str()), 0);
        ASSERT_NE(lent, 0);
        EXPECT_EQ(reinterpret_cast<cfb::CompoundStorage*>(lent), view->book().storage()->get());
    }
    for (const std::string& other : {upper, dir.path() + "/other.QVB"})
        EXPECT_EQ(send(UM_BOOK_STORAGE_QUERY, reinterpret_cast<WParam>(other.c_str()), 0), 0) << other;

    // Reached through the link the open book is the same book: nothing reloads, and nobody is
    // told that it is in use.
    openLocal(link);
    runFor(300ms);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(pageView_->entriesOf(UM_PAGE_DISCARD).size(), discards);
    EXPECT_EQ(checkState(view->itemOf(1)), Qt::Checked);
    // The name in the other letter case is another book, and it opens.
    openLocal(upper);
    ASSERT_TRUE(runUntil([&] { return view->book().entries().size() == 1; }));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(CatalogTest, MovesStopAtTheEndsAndFollowTheStatusBar)
{
    const std::string path = dir.path() + "/moves.QVB";
    packBook(flatBook(4), path);
    openLocal(path);
    ASSERT_TRUE(treeBuilt());
    ASSERT_NE(view->pageSlider(), nullptr);
    EXPECT_EQ(view->pageSlider()->maximum(), 4);
    EXPECT_EQ(pageNumber(), QString::fromUtf8("  第1页"));

    send(UM_PAGE_FIRST_LAST, 1);
    ASSERT_TRUE(waitShown(1));
    EXPECT_EQ(shown.back().bytes, imageBytes(0));
    EXPECT_FALSE(view->pageButton(0)->isEnabled());
    EXPECT_FALSE(view->pageButton(1)->isEnabled());
    EXPECT_TRUE(view->pageButton(2)->isEnabled());

    send(UM_PAGE_PREV);  // previous on entry 0 does not move
    runFor(300ms);
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_EQ(currentPage.load(), 0);

    QTest::mouseClick(view->pageButton(2), Qt::LeftButton);  // "后一页"
    ASSERT_TRUE(waitShown(2));
    EXPECT_EQ(shown.back().bytes, imageBytes(1));
    EXPECT_EQ(pageNumber(), QString::fromUtf8("  第2页"));

    send(UM_PAGE_FIRST_LAST, 0);
    ASSERT_TRUE(waitShown(3));
    EXPECT_EQ(shown.back().bytes, imageBytes(3));
    EXPECT_FALSE(view->pageButton(2)->isEnabled());
    EXPECT_FALSE(view->pageButton(3)->isEnabled());
    send(UM_PAGE_NEXT);  // next on the last page does not move
    runFor(300ms);
    EXPECT_EQ(shown.size(), 3u);
    EXPECT_EQ(currentPage.load(), 3);

    send(UM_PAGE_PREV);
    ASSERT_TRUE(waitShown(4));
    EXPECT_EQ(shown.back().bytes, imageBytes(2));

    // The slider shows the number while it is dragged and opens the page when let go.
    QSlider* slider = view->pageSlider();
    slider->setSliderDown(true);
    slider->setValue(2);
    runFor(100ms);
    EXPECT_EQ(pageNumber(), QString::fromUtf8("  第2页"));
    EXPECT_EQ(shown.size(), 4u);
    slider->setSliderDown(false);
    ASSERT_TRUE(waitShown(5));
    EXPECT_EQ(shown.back().bytes, imageBytes(1));

    send(UM_PAGE_GOTO, 4);
    ASSERT_TRUE(waitShown(6));
    EXPECT_EQ(shown.back().bytes, imageBytes(3));
    EXPECT_EQ(view->currentIndex(), view->itemOf(3));
    send(UM_PAGE_GOTO, 99);  // out of range: nothing
    runFor(200ms);
    EXPECT_EQ(shown.size(), 6u);

    // Text pages once the frame turns showText on.
    showText = true;
    send(UM_PAGE_REOPEN);
    ASSERT_TRUE(waitShown(7));
    EXPECT_EQ(shown.back().bytes, textBytes(3));
    EXPECT_TRUE(QString::fromStdString(shown.back().path).endsWith(".HTM"));
}

// Held on its track, the slider steps towards the pointer again and again: the page opens once,
// where the slider comes to rest, not at every step (a remote book would fetch each).
// The page buttons turn from the selected row, and from the page on screen when a click on the
// catalog's empty space has cleared the selection; that click itself moves nothing.
TEST_F(CatalogTest, PageTurnsKeepThePlaceWhenTheSelectionIsCleared)
{
    TestBook book = flatBook(7);
    book.entries[3] = {1, "插图", 0, 0, "", ""};
    book.entries[4].level = book.entries[5].level = 2;
    const std::string path = dir.path() + "/place.QVB";
    packBook(book, path);
    openLocal(path);
    ASSERT_TRUE(treeBuilt());
    enum Button { kPrev = 1, kNext = 2 };
    const struct {
        const char* name;
        int clicked;      // the row clicked first
        bool clickEmpty;  // then a click below the entries
        Button button;
        int opened;  // the entry the turn opens
    } cases[] = {
        {"empty space clicked, next", 2, true, kNext, 4},
        {"empty space clicked, previous", 2, true, kPrev, 1},
        {"an entry selected, next", 2, false, kNext, 4},
        {"an entry selected, previous", 2, false, kPrev, 1},
        {"a folder entry selected, next", 3, false, kNext, 4},
        {"a folder entry selected, previous", 3, false, kPrev, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = shown.size();
        click(view->itemOf(c.clicked));
        if (view->book().opensPage(c.clicked)) ASSERT_TRUE(waitShown(before + 1));
        const size_t pages = shown.size();
        if (c.clickEmpty) {
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, QPoint(60, view->viewport()->height() - 5));
            ASSERT_TRUE(view->selectionModel()->selectedIndexes().isEmpty());
            EXPECT_EQ(currentPage.load(), c.clicked);
            EXPECT_EQ(shown.size(), pages);
        }
        QTest::mouseClick(view->pageButton(c.button), Qt::LeftButton);
        ASSERT_TRUE(waitShown(pages + 1));
        EXPECT_EQ(shown.back().bytes, imageBytes(size_t(c.opened)));
        EXPECT_EQ(view->currentIndex(), view->itemOf(c.opened));
        EXPECT_EQ(pageNumber(), QString::fromUtf8("  第%1页").arg(c.opened + 1));
    }
}

TEST_F(CatalogTest, SliderTrackHeldOpensOnePageWhereItStops)
{
    const std::string path = dir.path() + "/track.QVB";
    packBook(flatBook(8), path);
    openLocal(path);
    ASSERT_TRUE(treeBuilt());
    QSlider* slider = view->pageSlider();
    ASSERT_NE(slider, nullptr);
    ASSERT_EQ(slider->value(), 1);
    const size_t before = shown.size();
    // The mouse goes down on the track; the slider's repeat steps it (as its timer would) while
    // the button stays down.
    const QPoint onTrack(slider->width() - 5, slider->height() / 2);
    QMouseEvent press(QEvent::MouseButtonPress, onTrack, slider->mapToGlobal(onTrack), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(slider, &press);
    for (int i = 0; i < 4; ++i) slider->triggerAction(QAbstractSlider::SliderPageStepAdd);
    ASSERT_GE(slider->value(), 4);
    runFor(200ms);
    EXPECT_EQ(shown.size(), before) << "a page opened while the track was held";
    EXPECT_EQ(pageNumber(), QString::fromUtf8("  第%1页").arg(slider->value()));  // the number follows
    QMouseEvent release(QEvent::MouseButtonRelease, onTrack, slider->mapToGlobal(onTrack), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(slider, &release);
    const int rest = slider->value();
    ASSERT_TRUE(waitShown(before + 1));
    runFor(200ms);
    EXPECT_EQ(shown.size(), before + 1);
    EXPECT_EQ(shown.back().bytes, imageBytes(size_t(rest - 1)));

    // A step of the wheel or a key is no hold: its page opens at once.
    slider->triggerAction(QAbstractSlider::SliderSingleStepSub);
    ASSERT_TRUE(waitShown(before + 2));
    EXPECT_EQ(shown.back().bytes, imageBytes(size_t(rest - 2)));
}

// Shown page controls go with the catalog view, or before it with the status panes that hold
// them, as the frame's status bar may when the program ends. Nothing may take the slider for a
// slider while it is being destroyed (the sanitizer build halts on that downcast).
TEST_F(CatalogTest, ShownPageControlsGoWithTheViewOrTheirPanes)
{
    const std::string path = dir.path() + "/go.QVB";
    packBook(flatBook(3), path);
    for (const bool panesFirst : {false, true}) {
        SCOPED_TRACE(panesFirst ? "panes first" : "view first");
        if (!view) makeView();
        statuses.clear();
        openLocal(path);
        ASSERT_TRUE(treeBuilt());
        ASSERT_NE(view->pageSlider(), nullptr);
        const QPointer<QObject> slider = view->pageSlider(), label = view->pageNumberLabel();
        if (panesFirst) {
            panes_.reset();
            EXPECT_TRUE(slider.isNull());
            EXPECT_EQ(view->pageSlider(), nullptr);
        }
        view.reset();
        EXPECT_TRUE(slider.isNull());
        EXPECT_TRUE(label.isNull());
        panes_.reset();
    }
}

// A check box toggled with Space is no click: the Enter that follows opens the page.
TEST_F(CatalogTest, EnterAfterSpaceOnACheckBoxOpensThePage)
{
    const std::string path = dir.path() + "/keys.QVB";
    packBook(flatBook(3), path);
    openLocal(path);
    ASSERT_TRUE(treeBuilt());
    view->setCurrentIndex(view->itemOf(1));
    view->setFocus();
    QTest::keyClick(view.get(), Qt::Key_Space);
    ASSERT_EQ(checkState(view->itemOf(1)), Qt::Checked);
    const size_t before = shown.size();
    QTest::keyClick(view.get(), Qt::Key_Return);
    ASSERT_TRUE(waitShown(before + 1));
    EXPECT_EQ(shown.back().bytes, imageBytes(1));
}

TEST_F(CatalogTest, CheckBoxesPropagateAndCount)
{
    const std::string path = dir.path() + "/checks.QVB";
    TestBook b = chapterBook();
    packBook(b, path);
    openLocal(path);
    ASSERT_TRUE(treeBuilt());
    const QModelIndex root = view->rootItem();
    const QModelIndex chapter = view->itemOf(0);
    // What a click on a check box does: the item's own state flips.
    setCheckState(view->itemOf(1), Qt::Checked);
    EXPECT_EQ(checkState(chapter), Qt::PartiallyChecked);
    EXPECT_EQ(checkState(root), Qt::PartiallyChecked);
    EXPECT_EQ(view->checkedCount(), 1);
    setCheckState(view->itemOf(2), Qt::Checked);
    EXPECT_EQ(checkState(chapter), Qt::Checked);
    EXPECT_EQ(view->checkedCount(), 3);
    // Partly checked becomes checked, for every item below.
    setCheckState(root, Qt::Checked);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(checkState(view->itemOf(i)), Qt::Checked) << i;
    EXPECT_EQ(view->checkedCount(), 6);
    setCheckState(view->itemOf(4), Qt::Unchecked);
    EXPECT_EQ(checkState(view->itemOf(3)), Qt::Unchecked);
    EXPECT_EQ(checkState(root), Qt::PartiallyChecked);
    EXPECT_EQ(view->checkedCount(), 3);
    setCheckState(chapter, Qt::Unchecked);
    EXPECT_EQ(checkState(root), Qt::Unchecked);
    EXPECT_EQ(view->checkedCount(), 0);
    EXPECT_TRUE(shown.empty());
}

TEST_F(CatalogTest, PageStoredUpdatesIconsOnceTheCatalogIsHandedOver)
{
    const std::string path = dir.path() + "/stored.QVB";
    packBook(chapterBook(), path);
    openLocal(path);
    ASSERT_TRUE(treeBuilt());
    send(UM_PAGE_STORED, reinterpret_cast<WParam>(path.c_str()), 4);  // a fresh catalog ignores it
    EXPECT_EQ(view->iconOf(view->itemOf(4)), kIconPage);
    view->book().setCatalogFresh(false);
    send(UM_PAGE_STORED, reinterpret_cast<WParam>(path.c_str()), 4);
    EXPECT_EQ(view->iconOf(view->itemOf(4)), kIconStoredPage);
    EXPECT_EQ(view->iconOf(view->itemOf(3)), kIconStoredHeading);
    EXPECT_EQ(view->book().entries()[4].present, 1);
    // Out of range: nothing changes.
    std::vector<int> icons;
    for (int i = 0; i < int(view->book().entries().size()); ++i) icons.push_back(view->iconOf(view->itemOf(i)));
    send(UM_PAGE_STORED, reinterpret_cast<WParam>(path.c_str()), 77);
    send(UM_PAGE_STORED, reinterpret_cast<WParam>(path.c_str()), static_cast<LParam>(-1));
    for (int i = 0; i < int(view->book().entries().size()); ++i)
        EXPECT_EQ(view->iconOf(view->itemOf(i)), icons[size_t(i)]) << i;
    EXPECT_EQ(view->book().entries()[4].present, 1);
}

// The largest catalog a book may have is shown without an object per entry: all the open book
// holds once its tree is on screen, its records of 224 bytes included, stays within 300 bytes an
// entry (a tree item per entry took about 780).
TEST_F(CatalogTest, LargestCatalogIsShownInLittleMemory)
{
    if (folivo::test::kAddressSanitizer) GTEST_SKIP() << "malloc's figures are the sanitizer's own";
    const std::string path = dir.path() + "/large.QVB";
    {
        auto book = BookFile::create(path);
        ASSERT_TRUE(book);
        book->header.version = 0x0300;
        book->header.entryCount = kMaxCatalogEntries;
        book->entries.resize(kMaxCatalogEntries);
        for (size_t i = 0; i < book->entries.size(); ++i) {
            CatalogEntry& e = book->entries[i];
            e.level = i % 10 == 0 ? 1 : 2;
            std::snprintf(e.title, sizeof e.title, "Page %zu", i + 1);
            e.flags = kEntryDownloadPage | kEntryHasPage;
            e.present = i % 2;
        }
        ASSERT_TRUE(book->writeCatalog() && book->commit());
    }
    auto heapInUse = [] {
        const struct mallinfo2 m = mallinfo2();
        return static_cast<double>(m.uordblks + m.hblkhd);
    };
    view->viewport()->repaint();
    const double before = heapInUse();
    openLocal(path);
    ASSERT_TRUE(treeBuilt());
    view->viewport()->repaint();
    EXPECT_LE((heapInUse() - before) / kMaxCatalogEntries, 300.0);
    EXPECT_EQ(view->book().entries().size(), kMaxCatalogEntries);
}

TEST_F(CatalogTest, CloseEmptiesTheViewAndTellsThePageViewAndTheList)
{
    const std::string path = dir.path() + "/close.QVB";
    packBook(flatBook(2), path);
    openLocal(path);
    ASSERT_TRUE(treeBuilt());
    view->setFocus();
    ASSERT_TRUE(runUntil([&] { return view->hasFocus(); }, 2s));
    auto state = view->commandState(cmd::CloseBook);
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->enabled);
    const size_t unmarks = bookList_->entriesOf(UM_BOOKLIST_UNMARK).size();
    view->runCommand(cmd::CloseBook);
    EXPECT_EQ(view->model()->rowCount(), 0);
    EXPECT_FALSE(view->book().hasBook());
    EXPECT_EQ(view->book().currentEntry(), -1);
    EXPECT_EQ(pageView_->entriesOf(UM_PAGE_CLOSE).size(), 1u);
    EXPECT_EQ(bookList_->entriesOf(UM_BOOKLIST_UNMARK).size(), unmarks + 1);
    EXPECT_TRUE(titles.back().isEmpty());
    EXPECT_FALSE(view->commandState(cmd::CloseBook)->enabled);
    // The file is free again: the book list or the download engine may open it now.
    EXPECT_NE(BookFile::open(path), nullptr);
}

// ---- bad input ---------------------------------------------------------------------------

TEST_F(CatalogTest, LevelJumpsHangUnderTheDeepestAncestor)
{
    const std::string path = dir.path() + "/jumps.QVB";
    TestBook b;
    b.entries = {{1, "A", 0, 0},
                 {3, "A.x.1", 3, 1, imageBytes(0)},
                 {2, "A.2", 3, 1, imageBytes(1)},
                 {5, "deep", 3, 1, imageBytes(2)},
                 {1, "B", 3, 1, imageBytes(3)},
                 {0, "zero", 3, 1, imageBytes(4)}};
    packBook(b, path);
    openLocal(path);
    ASSERT_TRUE(treeBuilt());
    EXPECT_EQ(view->itemOf(1).parent(), view->itemOf(0));
    EXPECT_EQ(view->itemOf(2).parent(), view->itemOf(0));
    EXPECT_EQ(view->itemOf(3).parent(), view->itemOf(2));
    EXPECT_EQ(view->itemOf(4).parent(), view->rootItem());
    EXPECT_EQ(view->itemOf(5).parent(), view->rootItem());  // level 0 hangs under the root
    click(view->itemOf(3));
    ASSERT_TRUE(waitShown(1));
    EXPECT_EQ(shown[0].bytes, imageBytes(2));
}

TEST_F(CatalogTest, BadCatalogsAreRefusedWithTheirMessages)
{
    TestBook newer = flatBook(1);
    newer.version = 0x0301;
    packBook(newer, dir.path() + "/newer.QVB");
    openLocal(dir.path() + "/newer.QVB");
    ASSERT_TRUE(runUntil([&] { return !boxes.empty(); }));
    EXPECT_EQ(boxes.back(), QString::fromUtf8("该图书版本 769 不支持!"));
    EXPECT_EQ(view->model()->rowCount(), 0);

    {
        auto book = BookFile::create(dir.path() + "/zero.QVB");
        ASSERT_TRUE(book);
        auto tree = book->createStream("Tree");
        const char zero[4] = {};
        tree->write(zero, 4);
        tree.reset();
        ASSERT_TRUE(book->commit());
    }
    openLocal(dir.path() + "/zero.QVB");
    ASSERT_TRUE(runUntil([&] { return boxes.size() == 2; }));
    EXPECT_EQ(boxes.back(), QString::fromUtf8("错误的目录数据!"));
    EXPECT_EQ(view->model()->rowCount(), 0);

    // Not a book at all: nothing happens.
    writeFile(dir.path() + "/plain.QVB", "just text");
    openLocal(dir.path() + "/plain.QVB");
    // Opens are handled in order: once a good book that follows is shown, the plain file is done.
    packBook(flatBook(1), dir.path() + "/after.QVB");
    statuses.clear();
    openLocal(dir.path() + "/after.QVB");
    ASSERT_TRUE(treeBuilt());
    EXPECT_EQ(boxes.size(), 2u);
}

TEST_F(CatalogTest, BookHeldByAnotherProcessGetsAClearMessage)
{
    const std::string path = dir.path() + "/held.QVB";
    packBook(flatBook(1), path);
    const auto holder = holdInAnotherProcess(path);
    ASSERT_TRUE(holder->running());
    openLocal(path);
    const bool told = runUntil([&] { return !boxes.empty(); });
    holder->stop(SIGKILL);
    ASSERT_TRUE(told);
    EXPECT_TRUE(boxes[0].contains(QString::fromUtf8("正被其他程序使用"))) << boxes[0].toStdString();
    EXPECT_EQ(view->model()->rowCount(), 0);
}

TEST_F(CatalogTest, BookWithoutUrlReadsStoredPagesAndReportsMissingOnes)
{
    const std::string path = dir.path() + "/nourl.QVB";
    TestBook b;
    b.entries = {{1, "stored", 3, 1, imageBytes(0)}, {1, "lost", 3, 1, ""}};  // says stored, has no stream
    packBook(b, path);
    openLocal(path);
    ASSERT_TRUE(treeBuilt());
    EXPECT_TRUE(view->book().serverAddress().empty());
    click(view->itemOf(0));
    ASSERT_TRUE(waitShown(1));
    click(view->itemOf(1));
    ASSERT_TRUE(
        runUntil([&] { return !statuses.empty() && statuses.back().contains(QString::fromUtf8("没有服务器地址")); }));
    EXPECT_EQ(loginPrompts, 0);
    EXPECT_EQ(shown.size(), 1u);
}

// A folder name GBK cannot hold: the path must reach the file system as it is.
const char* const kForeignFolder = "/jörg🙂";

TEST_F(CatalogTest, BookUnderAFolderGbkCannotNameOpens)
{
    const std::string folder = dir.path() + kForeignFolder;
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/书.QVB";
    packBook(chapterBook(), path);
    openLocal(path);
    ASSERT_TRUE(treeBuilt());
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(view->book().bookPath(), path);
    EXPECT_EQ(titles.back(), QString::fromUtf8("书(本地)"));
    click(view->itemOf(1));
    ASSERT_TRUE(waitShown(1));
    EXPECT_EQ(shown[0].bytes, imageBytes(1));
}

TEST_F(CatalogTest, PictureOpenedByNameIsShownAsTheUsersOwnFile)
{
    const std::string folder = dir.path() + kForeignFolder;
    std::filesystem::create_directories(folder + "/folder.png");
    QImage red(8, 8, QImage::Format_RGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(QString::fromStdString(folder + "/scan.png"), "PNG"));
    writeFile(folder + "/page.HTM", "<p>the user's own text page</p>");
    struct Case {
        const char* name;
        bool shown;
    };
    // A text page would be restyled in place by the page view: only pictures go there.
    const Case cases[] = {{"/scan.png", true}, {"/page.HTM", false}, {"/folder.png", false}, {"/missing.png", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder + c.name;
        const size_t before = shown.size();
        openLocal(path);
        ASSERT_TRUE(
            runUntil([&] { return !statuses.empty() && statuses.back() != QString::fromUtf8("下载:图书目录"); }));
        if (!c.shown) {
            runFor(100ms);
            EXPECT_EQ(shown.size(), before);
            continue;
        }
        ASSERT_EQ(shown.size(), before + 1);
        EXPECT_EQ(shown.back().path, path);
        EXPECT_TRUE(shown.back().usersFile);
        EXPECT_TRUE(std::filesystem::exists(path));
        EXPECT_EQ(titles.back(), QString::fromUtf8("scan.png"));
        EXPECT_EQ(statuses.back(), QString::fromUtf8("完成"));
    }
    EXPECT_EQ(readFile(folder + "/page.HTM"), "<p>the user's own text page</p>");
    EXPECT_TRUE(boxes.empty());
}

TEST_F(CatalogTest, BookTheUserMayOnlyReadOpensAndSaysWhyAPageCannotCome)
{
    const std::string path = dir.path() + "/readonly.QVB";
    TestBook b;
    b.url = "127.0.0.1:9/cgi/Reader.dll";  // never asked: nothing may be fetched into this book
    b.entries = {{1, "stored", 3, 1, imageBytes(0)}, {1, "lost", 3, 1, ""}};  // "lost" says stored, has no stream
    packBook(b, path);
    const std::string before = readFile(path);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    WritesRefused refused;  // root is refused too, as any user without the right
    const int probe = ::open(path.c_str(), O_RDWR);
    if (probe >= 0) ::close(probe);
    ASSERT_LT(probe, 0) << "writing was not refused";

    openLocal(path);
    ASSERT_TRUE(treeBuilt());
    EXPECT_TRUE(boxes.empty());
    click(view->itemOf(0));
    ASSERT_TRUE(waitShown(1));
    EXPECT_EQ(shown[0].bytes, imageBytes(0));
    click(view->itemOf(1));
    ASSERT_TRUE(runUntil([&] { return statusesWith("图书文件只读") == 1; }));
    // "重新下载" would empty the stored page first: refused the same way.
    view->setCurrentIndex(view->itemOf(0));
    view->runCommand(cmd::Redownload);
    ASSERT_TRUE(runUntil([&] { return statusesWith("图书文件只读") == 2; }));
    EXPECT_EQ(loginPrompts, 0);
    EXPECT_EQ(shown.size(), 1u);
    view.reset();
    EXPECT_EQ(readFile(path), before);
}

// ---- remote books through folivo-server ------------------------------------------------

class RemoteTest : public CatalogTest {
protected:
    void serve(const TestBook& book, std::vector<std::string> extra = {})
    {
        std::filesystem::create_directories(dir.path() + "/server");
        packBook(book, dir.path() + "/server/book.QVB");
        std::vector<std::string> args = {"--root", dir.path() + "/server"};
        args.insert(args.end(), extra.begin(), extra.end());
        server = std::make_unique<ServerProcess>(args);
        ASSERT_GT(server->port(), 0);
    }
    std::string catalogAddress() const { return server->address() + "?SendTree?PAGE=TST-7-1"; }
    std::unique_ptr<ServerProcess> server;
};

TEST_F(RemoteTest, RemoteBookFetchesItsCatalogAndPages)
{
    TestBook b = flatBook(3);
    b.searchText = {"甲", "乙"};
    b.entries[2].flags |= kEntryMarked;
    b.entries[2].present = 0;
    serve(b);
    openRemote(catalogAddress());
    ASSERT_TRUE(treeBuilt());
    EXPECT_TRUE(view->book().isRemote());
    EXPECT_TRUE(view->book().bookPath().empty());
    EXPECT_EQ(view->book().serverAddress(), server->url());
    EXPECT_EQ(view->rootItem().data().toString(), QString::fromUtf8("测试图书(远程)"));
    EXPECT_EQ(titles.front(), QString::fromUtf8("远程资料"));
    EXPECT_EQ(view->iconOf(view->itemOf(0)), kIconStoredPage);
    EXPECT_EQ(view->iconOf(view->itemOf(2)), kIconMarkedPage);
    EXPECT_TRUE(statusSeen("下载:图书目录"));
    EXPECT_TRUE(statusSeen("打开图书"));
    EXPECT_EQ(BookBuffer::read().value_or(""), utf8ToGbk("甲") + '\x01' + utf8ToGbk("乙"));
    EXPECT_TRUE(shown.empty());  // startEntry 0 opens no page by itself

    click(view->itemOf(1));
    ASSERT_TRUE(waitShown(1));
    EXPECT_EQ(shown[0].bytes, imageBytes(1));
    EXPECT_TRUE(statusSeen("下载:Page 2:下载数据:100%"));
    EXPECT_EQ(statuses.back(), QString::fromUtf8("完成"));
    // A page once fetched is read from the book's own storage the next time.
    click(view->itemOf(2));
    ASSERT_TRUE(waitShown(2));
    click(view->itemOf(1));
    ASSERT_TRUE(waitShown(3));
    EXPECT_EQ(shown[2].bytes, imageBytes(1));
    EXPECT_EQ(loginPrompts, 0);
}

TEST_F(RemoteTest, StartEntryOpensItsPage)
{
    TestBook b = flatBook(3);
    b.startEntry = 2;
    serve(b);
    openRemote(catalogAddress());
    ASSERT_TRUE(waitShown(1));
    EXPECT_EQ(shown[0].bytes, imageBytes(1));
    EXPECT_EQ(view->currentIndex(), view->itemOf(1));
    EXPECT_EQ(pageNumber(), QString::fromUtf8("  第2页"));
}

TEST_F(RemoteTest, AddressWithoutSendTreeShowsPageOneText)
{
    serve(flatBook(2));
    openRemote(server->address() + "?SendText?PAGE=TST-7-1&SEARCH=x");
    ASSERT_TRUE(waitShown(1));
    EXPECT_EQ(view->model()->rowCount(), 0);
    EXPECT_EQ(shown[0].bytes, textBytes(0));
    EXPECT_TRUE(QString::fromStdString(shown[0].path).endsWith(".HTM"));
    EXPECT_TRUE(showText.load());
}

TEST_F(RemoteTest, HandoverModeOneFetchesTheCatalogButShowsNoTree)
{
    serve(flatBook(3));
    HandoverMode = 1;
    // Only a catalog request ("SendTree") gets the catalog from this server: a tree-less view
    // that shows page 1's text proves the address was rewritten.
    openRemote(server->address() + "?SendText?PAGE=TST-7-3&SEARCH=abc");
    ASSERT_TRUE(waitShown(1));
    EXPECT_EQ(view->model()->rowCount(), 0);
    EXPECT_EQ(view->book().entries().size(), 3u);
    EXPECT_EQ(shown[0].bytes, textBytes(0));
    // Page moves still work by number.
    send(UM_PAGE_GOTO, 3);
    ASSERT_TRUE(waitShown(2));
    EXPECT_EQ(shown[1].bytes, textBytes(2));
}

TEST_F(RemoteTest, LoginOnDemandThenTheSameFetchAgain)
{
    const std::string users = dir.path() + "/users";
    writeFile(users, "READER:pa&ss\n");
    serve(flatBook(2), {"--users", users, "--require-login"});
    setSessionUserId({});
    AppSettings settings = appSettings();
    settings.USER = "READER";
    settings.PASS = "pa&ss";
    settings.AUTOLOGIN = 1;  // the real dialog presses "登录" by itself
    setAppSettings(settings);
    net::rememberPasswordServer(settings, serverOrigin(server->url()));  // where it was accepted before
    std::string askedServer, askedBook;
    view->setLoginPrompt([&](const std::string& server, const std::string& bookId) {
        ++loginPrompts;
        askedServer = server;
        askedBook = bookId;
        net::LoginDialog dialog(server, bookId, view.get());
        return dialog.exec() == QDialog::Accepted;
    });
    openRemote(catalogAddress());
    ASSERT_TRUE(treeBuilt());
    EXPECT_EQ(loginPrompts, 1);
    EXPECT_EQ(askedServer, server->url());
    EXPECT_EQ(askedBook, "TST");
    EXPECT_FALSE(sessionUserId().empty());
    click(view->itemOf(0));
    ASSERT_TRUE(waitShown(1));
    EXPECT_EQ(shown[0].bytes, imageBytes(0));
    EXPECT_EQ(loginPrompts, 1);

    // A cancelled login leaves the catalog unfetched and the view as it was.
    setSessionUserId({});
    view->setLoginPrompt([&](const std::string&, const std::string&) {
        ++loginPrompts;
        return false;
    });
    click(view->itemOf(1));  // the page is missing and nobody is logged in: asked before fetching
    runFor(300ms);
    EXPECT_EQ(loginPrompts, 2);
    EXPECT_EQ(shown.size(), 1u);
    click(view->itemOf(1));  // and asked again on the next try
    runUntil([&] { return loginPrompts == 3; }, 5s);
    EXPECT_EQ(loginPrompts, 3);
}

// The page on screen goes with its book: a book that replaces it, or a failed open that left no
// book, clears the page view.
TEST_F(RemoteTest, PageViewLetsGoOfThePageWhenItsBookGoes)
{
    const std::string first = dir.path() + "/first.QVB";
    packBook(flatBook(2), first);
    openLocal(first);
    ASSERT_TRUE(treeBuilt());
    click(view->itemOf(0));
    ASSERT_TRUE(waitShown(1));
    ASSERT_EQ(pageView_->entriesOf(UM_PAGE_CLOSE).size(), 0u);
    // A remote book whose catalog never comes: the local book is gone, and so is its page.
    serve(flatBook(2), {"--fault", "stall"});
    openRemote(catalogAddress());
    ASSERT_TRUE(runUntil([&] { return pageView_->entriesOf(UM_PAGE_CLOSE).size() == 1; }));
    EXPECT_EQ(view->model()->rowCount(), 0);
    EXPECT_FALSE(view->book().isRemote() && view->book().header().entryCount != 0);
}

TEST_F(RemoteTest, StalledFetchIsStoppedByTheNextOpenAndByClose)
{
    serve(flatBook(2), {"--fault", "stall"});
    openRemote(catalogAddress());
    ASSERT_TRUE(runUntil([&] { return view->book().fetchSlot().current() != nullptr; }));
    runFor(300ms);  // the server has the request and says nothing
    const std::string local = dir.path() + "/local.QVB";
    packBook(flatBook(2), local);
    // The open raises the stop at once; the fetch must be gone within one 2 s wait slice.
    const auto start = std::chrono::steady_clock::now();
    openLocal(local);
    ASSERT_TRUE(runUntil([&] { return view->book().fetchSlot().current() == nullptr; }));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 2000ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    ASSERT_TRUE(treeBuilt());
    EXPECT_EQ(view->book().fetchSlot().lastOutcome(), FetchOutcome::Stopped);

    // Close while a catalog fetch hangs: the fetch ends by itself soon after.
    openRemote(catalogAddress());
    ASSERT_TRUE(runUntil([&] { return view->book().fetchSlot().current() != nullptr; }));
    runFor(200ms);
    send(UM_BOOK_CLOSE);
    ASSERT_TRUE(runUntil([&] { return view->book().fetchSlot().current() == nullptr; }, 2000ms));
    EXPECT_EQ(view->book().fetchSlot().lastOutcome(), FetchOutcome::Stopped);

    // The program ends while a fetch hangs: the view goes without waiting for the server.
    openRemote(catalogAddress());
    ASSERT_TRUE(runUntil([&] { return view->book().fetchSlot().current() != nullptr; }));
    runFor(200ms);
    const auto end = std::chrono::steady_clock::now();
    view.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - end, 2000ms);
    EXPECT_TRUE(ShuttingDown.load());
}

TEST_F(RemoteTest, LocalBookFetchesAMissingPageAndRedownloads)
{
    serve(flatBook(3));
    // The local copy says page 2 is stored but lacks it; the server has it.
    TestBook b = flatBook(3);
    b.url = server->url();
    b.entries[1].image.clear();
    const std::string path = dir.path() + "/partial.QVB";
    packBook(b, path);
    openLocal(path);
    ASSERT_TRUE(treeBuilt());
    click(view->itemOf(1));
    ASSERT_TRUE(waitShown(1));
    EXPECT_EQ(shown[0].bytes, imageBytes(1));

    // "重新下载" empties the stream and fetches the page again.
    view->setCurrentIndex(view->itemOf(0));
    view->setFocus();
    view->runCommand(cmd::Redownload);
    ASSERT_TRUE(waitShown(2));
    EXPECT_EQ(shown[1].bytes, imageBytes(0));
    EXPECT_TRUE(statusSeen("下载:Page 1:下载数据:100%"));
}

// A server on a free loopback port that records every request and answers each with `answer`
// (on its own thread; the connection closes when it returns).
class LoopbackPeer {
public:
    explicit LoopbackPeer(std::function<void(int client)> answer) : answer_(std::move(answer))
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 4);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!done_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                const int c = accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                std::string req;
                char buf[4096];
                while (req.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    req.append(buf, static_cast<size_t>(n));
                }
                {
                    std::lock_guard lock(mutex_);
                    requests_ += req;
                }
                answer_(c);
                close(c);
            }
        });
    }
    ~LoopbackPeer()
    {
        done_ = true;
        thread_.join();
        close(fd_);
    }
    std::string requests()
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int port() const { return port_; }
    bool ending() const { return done_; }

private:
    std::function<void(int)> answer_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::string requests_;
};

// Answers every request with the same text page. (The first request of a run may be the record
// list's, which the client makes before the page itself.)
class TextPeer {
public:
    std::string requests() { return peer_.requests(); }
    int port() const { return peer_.port(); }
    const std::string page = "<p>searched</p>";

private:
    LoopbackPeer peer_{[this](int c) {
        std::string packed;
        StreamCodec::compress(page.data(), page.size(), packed);
        std::string body("\x65\x00", 2);  // format 101, HTM
        body += packed;
        const std::string reply =
            "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }};
};

TEST_F(CatalogTest, SearchWordsTravelWithAmpersandsEscaped)
{
    TextPeer peer;
    TestBook b;
    b.flags = 0x07;  // text shown first
    b.searchText = {"R&D", "x"};
    b.url = "HTTP://127.0.0.1:" + std::to_string(peer.port()) + "/cgi/Reader.dll";
    b.entries = {{1, "only", 3, 1, imageBytes(0), ""}};  // its text page is missing
    const std::string path = dir.path() + "/search.QVB";
    packBook(b, path);
    openLocal(path);
    ASSERT_TRUE(treeBuilt());
    EXPECT_TRUE(showText.load());
    click(view->itemOf(0));
    ASSERT_TRUE(waitShown(1)) << statuses.back().toStdString();
    EXPECT_EQ(shown[0].bytes, peer.page);
    const std::string request = peer.requests();
    EXPECT_NE(request.find("?SendText?PAGE=TST-7-1&SEARCH=R%26D%01x"), std::string::npos) << request;
}

TEST(CatalogIcons, RulesOfTheTable)
{
    auto entry = [](int level, int flags, int present) {
        CatalogEntry e{};
        e.level = static_cast<uint8_t>(level);
        e.flags = static_cast<uint8_t>(flags);
        e.present = static_cast<uint8_t>(present);
        return e;
    };
    struct Case {
        const char* name;
        bool remote;
        std::vector<CatalogEntry> entries;
        std::vector<int> icons;
    } cases[] = {
        {"flat", false, {entry(1, 3, 0), entry(1, 3, 1)}, {0, 6}},
        {"heading with a stored page", false, {entry(1, 0, 0), entry(2, 3, 1)}, {8, 6}},
        {"marked ignored in a local book", false, {entry(1, 0, 0), entry(2, 7, 0)}, {3, 0}},
        {"remote marked not stored", true, {entry(1, 0, 0), entry(2, 7, 0)}, {5, 1}},
        {"remote marked stored", true, {entry(1, 0, 0), entry(2, 7, 1)}, {8, 7}},
        {"marked then stored below", true, {entry(1, 0, 0), entry(2, 7, 0), entry(2, 3, 1)}, {9, 1, 6}},
        {"marked page as heading", true, {entry(1, 7, 0), entry(2, 3, 0)}, {5, 0}},
        {"deep", true, {entry(1, 0, 0), entry(2, 0, 0), entry(3, 7, 1)}, {8, 8, 7}},
    };
    for (const auto& c : cases) {
        const auto parents = catalogParents(c.entries);
        EXPECT_EQ(catalogIcons(c.entries, parents, c.remote), c.icons) << c.name;
    }
    std::vector<CatalogEntry> e = {entry(1, 0, 0), entry(2, 7, 0)};
    auto parents = catalogParents(e);
    auto icons = catalogIcons(e, parents, true);
    markPageStored(icons, parents, 1);
    EXPECT_EQ(icons, (std::vector<int>{9, 7}));
}

TEST(CatalogIcons, EveryRoleHasALegiblePicture)
{
    ensureApp();
    for (int code : kCatalogIconCodes) {
        const QPixmap p = CCatalogView::icon(code).pixmap(16, 16);
        ASSERT_FALSE(p.isNull()) << code;
        EXPECT_EQ(p.width(), 16);
        const QImage img = p.toImage();
        int opaque = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) opaque += qAlpha(img.pixel(x, y)) > 128;
        EXPECT_GT(opaque, 60) << code;  // a shape, not a dot
    }
    // No two roles look alike.
    for (int a : kCatalogIconCodes)
        for (int b : kCatalogIconCodes)
            if (a < b)
                EXPECT_NE(CCatalogView::icon(a).pixmap(16, 16).toImage(),
                          CCatalogView::icon(b).pixmap(16, 16).toImage())
                    << a << " " << b;
}

}  // namespace

TEST_F(RemoteTest, ClosingTheBookWhileALoginIsAskedForLetsGoOfIt)
{
    const std::string users = dir.path() + "/users";
    writeFile(users, "READER:pw\n");
    serve(flatBook(3), {"--users", users, "--require-login"});
    TestBook b = flatBook(3);
    b.url = server->url();
    b.entries[1].image.clear();  // says stored, has no stream: fetched on a click
    const std::string path = dir.path() + "/waiting.QVB";
    packBook(b, path);
    openLocal(path);
    ASSERT_TRUE(treeBuilt());
    setSessionUserId({});
    int asked = 0;
    bool freeWhileAsked = false;
    view->setLoginPrompt([&](const std::string&, const std::string&) {
        if (++asked == 1) return true;  // before the fetch: go on without a session
        // The server wants a login and the dialog is up: the book is closed meanwhile.
        send(UM_BOOK_CLOSE);
        freeWhileAsked = BookFile::open(path) != nullptr;
        return true;  // "logged in": the same fetch must not go into the closed book
    });
    click(view->itemOf(1));
    ASSERT_TRUE(runUntil([&] { return asked == 2; }));
    runFor(300ms);
    EXPECT_TRUE(freeWhileAsked) << "the closed book stayed locked by the fetch waiting for a login";
    EXPECT_EQ(view->book().fetchSlot().current(), nullptr);
    EXPECT_FALSE(view->book().hasBook());
    EXPECT_TRUE(shown.empty());
    EXPECT_NE(BookFile::open(path), nullptr);
}

// A server whose every reply announces `announced` bytes and then sends zeros until the client
// stops taking them. Counts what it got out.
class BigReplyPeer {
public:
    explicit BigReplyPeer(uint64_t announced) : announced_(announced) {}
    int port() const { return peer_.port(); }
    uint64_t sent() const { return sent_; }

private:
    uint64_t announced_;
    std::atomic<uint64_t> sent_{0};
    LoopbackPeer peer_{[this](int c) {
        static const std::string zeros(64 * 1024, '\0');
        const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(announced_) + "\r\n\r\n";
        send(c, head.data(), head.size(), MSG_NOSIGNAL);
        for (uint64_t left = announced_; left > 0 && !peer_.ending();) {
            const ssize_t n = send(c, zeros.data(), std::min<uint64_t>(left, zeros.size()), MSG_NOSIGNAL);
            if (n <= 0) break;
            left -= static_cast<uint64_t>(n);
            sent_ += static_cast<uint64_t>(n);
        }
    }};
};

TEST_F(CatalogTest, CatalogLargerThanAnyBookTheStoreAcceptsIsRefused)
{
    const uint64_t announced = 200'000'000;  // far beyond kMaxCatalogStream
    ASSERT_GT(announced, kMaxCatalogStream);
    BigReplyPeer peer(announced);
    openRemote("127.0.0.1:" + std::to_string(peer.port()) + "/cgi/Reader.dll?SendTree?PAGE=TST-7-1");
    ASSERT_TRUE(runUntil([&] { return statusesWith("目录数据过大") > 0; }));
    EXPECT_EQ(view->book().fetchSlot().lastOutcome(), FetchOutcome::TooLarge);
    EXPECT_EQ(view->book().fetchSlot().current(), nullptr);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(view->model()->rowCount(), 0);
    // Refused at the header: what the server got out is what the sockets buffer, not the reply.
    EXPECT_LT(peer.sent(), announced / 4);
}
