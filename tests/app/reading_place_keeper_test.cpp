// A book opens again where it was left: the real open book and page view offscreen, a local book
// of picture pages, and the keeper between them.
#include "tests/catalog/catalog_test_util.h"

#include "app/core/messages.h"
#include "app/reading_place_keeper.h"
#include "reader/views/folivo_view.h"
#include "reader/views/picture_toolbar.h"
#include "reader/views/text_page_view.h"
#include "tests/support/qt_app.h"

#include <QBuffer>
#include <QImage>
#include <QSettings>
#include <QWebEnginePage>
#include <QWebEngineScript>

#include <cmath>

using namespace folivo;
using namespace cattest;

namespace {

// The hue steps by 40 degrees a page, so page 1 gets 40 and page 3 gets 120; colours first repeat
// at number 9. At 1200 x 1700 the picture is larger than the fixture's 800 x 600 view, which
// leaves room to scroll once it is zoomed in.
std::string pngPage(int number)
{
    QImage image(1200, 1700, QImage::Format_RGB32);
    image.fill(QColor::fromHsv(number * 40 % 360, 80, 240));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// The view lives for the whole test, while start() builds the open book and the keeper. A test
// plays a restart of the program by dropping those two and calling start() again; only the places
// file carries the reading place across.
class ReadingPlaceKeeperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folivo::test::ensureApp();
        resetReadingState();
        TestBook book;
        book.bookId = "";  // known by its file
        for (int i = 0; i < 4; ++i) book.entries.push_back({1, "Page " + std::to_string(i + 1), 3, 1, pngPage(i), ""});
        path = dir.path() + "/pictures.QVB";
        packBook(book, path);
        view = std::make_unique<CFolivoView>();
        view->resize(800, 600);
        view->show();
        QObject::connect(view.get(), &CFolivoView::pageShown, [this] { ++pagesShown; });
    }
    void TearDown() override
    {
        // The keeper goes first because it was built on references to the open book and the view.
        keeper.reset();
        openBook.reset();
        view.reset();
    }
    void start()
    {
        openBook = std::make_unique<OpenBook>();
        keeper = std::make_unique<ReadingPlaceKeeper>(*openBook, *view, placesFile);
    }
    void open()
    {
        // The message carries a bare pointer to the text of `path`, which is a member and so
        // outlives the call.
        openBook->handle()->send(UM_BOOK_OPEN, 0, reinterpret_cast<LParam>(path.c_str()));
        ASSERT_TRUE(runUntil([&] { return openBook->rowsShown(); }));
    }
    void close() { openBook->handle()->send(UM_BOOK_CLOSE); }
    // A move to page `number`, until that page is on screen.
    void gotoPage(int number)
    {
        // The count is taken before the message goes out, so a page shown during send() itself
        // still counts. Page numbers start at 1 and entries at 0: gotoPage(3) waits for entry 2.
        const int before = pagesShown;
        openBook->handle()->send(UM_PAGE_GOTO, static_cast<WParam>(number));
        ASSERT_TRUE(runUntil([&] { return pagesShown > before && openBook->currentEntry() == number - 1; }));
    }

    TempDir dir;
    std::string path;
    // Built from `dir`, which must therefore stay declared above it.
    std::string placesFile = dir.path() + "/ReadingPlaces";
    std::unique_ptr<CFolivoView> view;
    std::unique_ptr<OpenBook> openBook;
    std::unique_ptr<ReadingPlaceKeeper> keeper;
    int pagesShown = 0;
};

}  // namespace

TEST_F(ReadingPlaceKeeperTest, BookReopensAtItsPageZoomAndPlace)
{
    start();
    ASSERT_TRUE(keeper->enabled());
    open();
    EXPECT_EQ(openBook->currentEntry(), -1);  // nothing read yet: no page opens by itself
    gotoPage(3);
    view->ZoomIn();  // from the fit to the width: no longer fitted
    view->scrollTo({60, 500});
    const float zoom = view->zoom();
    const QPoint place = view->scrollPosition();
    // Confirms that the zoomed page is large enough to take this scroll position unclamped; the
    // comparison after the restart relies on it.
    ASSERT_EQ(place, QPoint(60, 500));
    close();

    // Another start of the program: a new book object, keeper and places read from the file.
    keeper.reset();
    openBook.reset();
    // The view survives the restart and would still hold the old zoom. Moving it to another one
    // means the zoom checked below has to come from the stored place.
    view->pictureToolBar()->zoomList()->setCurrentIndex(kZoomEntry100);
    start();
    open();
    // No gotoPage() here: page 3, entry 2, has to open by itself.
    ASSERT_TRUE(runUntil([&] { return openBook->currentEntry() == 2 && view->hasContent(); }));
    EXPECT_FLOAT_EQ(view->zoom(), zoom);
    EXPECT_FALSE(view->fitted());
    // The list reads that zoom, not the fit it was stepped from.
    EXPECT_EQ(view->pictureToolBar()->zoomList()->shownText().toStdString(),
              std::to_string(std::lround(zoom * 100.0f)) + "%");
    EXPECT_EQ(view->scrollPosition(), place);

    // A fitted page comes back fitted, at the same part of the page.
    view->pictureToolBar()->zoomList()->setCurrentIndex(kZoomFitHeight);
    gotoPage(2);
    ASSERT_TRUE(view->fitted());
    close();
    keeper.reset();
    openBook.reset();
    // Again takes the surviving view away from the state to be restored, here the fit to the
    // height.
    view->pictureToolBar()->zoomList()->setCurrentIndex(kZoomEntry100);
    view->SetZoom(1.0f);
    start();
    open();
    ASSERT_TRUE(runUntil([&] { return openBook->currentEntry() == 1 && view->hasContent(); }));
    EXPECT_TRUE(view->fitted());
    EXPECT_EQ(view->pictureToolBar()->zoomList()->currentIndex(), kZoomFitHeight);
}

TEST_F(ReadingPlaceKeeperTest, DamagedPlacesFileOpensTheBookAsBefore)
{
    std::ofstream(placesFile, std::ios::binary) << "FolivoReadingPlaces 1\n" << std::string(3000, '\xff') << '\n';
    start();
    open();
    // The expected result is that nothing happens, so there is no condition to wait for; the event
    // loop simply gets time in which a late jump to a page would show.
    runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(openBook->currentEntry(), -1);
    EXPECT_TRUE(openBook->rowsShown());
    // Reading on replaces the damaged file with a good one.
    gotoPage(4);
    close();
    // Read while the keeper still exists, so the place must be on disk once the book is closed,
    // not only after the keeper is destroyed.
    ReadingPlaces places(placesFile);
    places.load();
    ASSERT_EQ(places.size(), 1u);
    EXPECT_EQ(places.find(readingPlaceKey(BookHeader{}, path))->entry, 3);
}

TEST_F(ReadingPlaceKeeperTest, SwitchedOffKeepsAndReadsNoPlace)
{
    {
        // A place from before the switch went off is not used either.
        ReadingPlaces places(placesFile);
        // Entry 1 differs from entry 2, which gotoPage(3) reaches below, so the last check can
        // tell an untouched place from an overwritten one.
        places.remember(readingPlaceKey(BookHeader{}, path), ReadingPlace{1, -1, false, 0, 0, 0});
        ASSERT_TRUE(places.save());
    }
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Quorvel"), QStringLiteral("Folivo"));
    settings.setValue(QStringLiteral("Reading/ReopenWhereLeft"), false);
    settings.sync();
    start();
    // The keeper has taken the switch by now and stays off without it. Removing it keeps the
    // setting from reaching later tests.
    settings.remove(QStringLiteral("Reading"));
    settings.sync();
    EXPECT_FALSE(keeper->enabled());
    open();
    runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(openBook->currentEntry(), -1);
    gotoPage(3);
    close();
    // Destroyed before the file is read, so that a save made on destruction would be noticed too.
    keeper.reset();
    ReadingPlaces places(placesFile);
    places.load();
    EXPECT_EQ(places.find(readingPlaceKey(BookHeader{}, path))->entry, 1);
}

TEST_F(ReadingPlaceKeeperTest, TextPageComesBackScrolledAsLeft)
{
    TestBook book;
    book.bookId = "TXT";
    book.flags = 0x03;  // text pages, shown
    std::string body;
    // 300 paragraphs make the page tall enough to scroll to 1500.
    for (int i = 0; i < 300; ++i) body += "<p>第" + std::to_string(i + 1) + "段 银杏 ginkgo</p>";
    for (int i = 0; i < 2; ++i)
        book.entries.push_back({1, "Text " + std::to_string(i + 1), 3, 1, "",
                                folivo::utf8ToGbk("<html><body>" + body + "</body></html>")});
    path = dir.path() + "/text.QVB";
    packBook(book, path);
    // Counts successful loads over both starts, since the view is the same one: 1 after the first
    // reading, 2 after the book reopens.
    int loaded = 0;
    QObject::connect(view.get(), &CFolivoView::textPageLoaded, [&loaded](bool ok) { loaded += ok ? 1 : 0; });
    // Gives -1 while there is no text view, a value that neither wait below accepts.
    auto scrolledTo = [&] { return view->textView() ? view->textView()->page()->scrollPosition().y() : -1.0; };

    start();
    open();
    gotoPage(2);
    ASSERT_TRUE(runUntil([&] { return loaded == 1; }, std::chrono::seconds(60)));
    // The script runs asynchronously, hence the wait that follows. The position actually reached
    // is then read back into `left` instead of assuming exactly 1500.
    view->textView()->page()->runJavaScript(QStringLiteral("window.scrollTo(0, 1500)"),
                                            QWebEngineScript::ApplicationWorld);
    ASSERT_TRUE(runUntil([&] { return scrolledTo() > 1400; }));
    const double left = scrolledTo();
    close();
    keeper.reset();
    openBook.reset();

    start();
    open();
    ASSERT_TRUE(runUntil([&] { return loaded == 2 && openBook->currentEntry() == 1; }, std::chrono::seconds(60)));
    // Polled because the scroll may come after the load is reported; a difference under 2 allows
    // for rounding.
    EXPECT_TRUE(runUntil([&] { return std::abs(scrolledTo() - left) < 2; })) << scrolledTo() << " " << left;
}
