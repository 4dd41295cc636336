// The page viewer with its plug-ins: loading and refusing plug-in libraries, damaged files, the
// page-view-changed flags, and Quisk end to end (search text published in the shared block, red
// outlines checked on the pixels of the grabbed view).
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QScrollBar>
#include <QShortcut>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QTemporaryDir>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/core/book_buffer.h"
#include "app/core/gbk.h"
#include "pdfplugin/pdf_document.h"
#include "pdfplugin/views/pdf_page_view.h"
#include "pdfplugin/plugin_host.h"
#include "test_pdf.h"

namespace {

using folivo::BookBuffer;
using folivo::pdf::PdfDocument;
using folivo::pdf::PdfPageView;
using folivo::pdf::PluginHost;
using folivo::pdf::PluginLoad;
using folivo::testing::TextLine;

const QString kPluginDir = QStringLiteral(FOLIVO_BIN_DIR "/plugins");
const QString kTestPluginDir = QStringLiteral(FOLIVO_BIN_DIR "/test-plugins");
const QRgb kRed = qRgb(255, 0, 0);

struct Alert {
    int icon;
    QString text;
    QStringList buttons;
};

class PdfViewerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folivo::testing::ensureApplication();
        const std::string tag = "viewer_" + std::to_string(getpid());
        setenv("FOLIVO_SHM_TAG", tag.c_str(), 1);
        BookBuffer::unlink();
        ASSERT_TRUE(dir_.isValid());
        pdf_ = dir_.filePath("page.pdf");
        // Page 1: a Latin line and a Chinese line; page 2: the Chinese term elsewhere.
        ASSERT_TRUE(
            folivo::testing::writeTextPdf(pdf_, {{{QPointF(40, 80), QStringLiteral("Folivo reads scanned books")},
                                                  {QPointF(40, 120), QStringLiteral("数字图书馆的扫描图书 ABC")}},
                                                 {{QPointF(60, 200), QStringLiteral("page two 图书馆")}}}));
    }
    void TearDown() override { BookBuffer::unlink(); }

    // The view, shown offscreen at a fixed size, with the alert box replaced by a recorder.
    std::unique_ptr<PdfPageView> makeView(QSize size = QSize(600, 500))
    {
        auto view = std::make_unique<PdfPageView>(nullptr, kPluginDir);
        PluginHost::instance().setAlertHandler([this](int icon, const QString& text, const QStringList& buttons) {
            alerts_.push_back({icon, text, buttons});
            return 1;
        });
        view->resize(size);
        view->show();
        QApplication::processEvents();
        return view;
    }

    static void publish(const std::string& utf8Text)
    {
        BookBuffer block;
        ASSERT_TRUE(block.publish(folivo::utf8ToGbk(utf8Text)));
    }

    // Device rectangle of a run of words on `page`, as the viewer's conversion gives it: the
    // union of the words' boxes, outward to whole pixels.
    QRect deviceRect(const PdfPageView& view, int page, int first, int last)
    {
        auto doc = PdfDocument::open(pdf_);
        EXPECT_TRUE(doc);
        QRectF r;
        for (int i = first; i <= last; ++i) r = r.united(doc->words(page).at(static_cast<std::size_t>(i)).rect);
        const QRectF d = view.pageToDevice().mapRect(r);
        return QRect(QPoint(int(std::floor(d.left())), int(std::floor(d.top()))),
                     QPoint(int(std::ceil(d.right())), int(std::ceil(d.bottom()))));
    }

    static QImage grab(PdfPageView& view)
    {
        QApplication::processEvents();
        return view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }

    // The outline of `r` as the viewer draws it: columns left and right, rows top and bottom.
    static bool onOutline(const QRect& r, int x, int y)
    {
        const bool inX = x >= r.left() && x <= r.right();
        const bool inY = y >= r.top() && y <= r.bottom();
        return (inY && (x == r.left() || x == r.right())) || (inX && (y == r.top() || y == r.bottom()));
    }

    // Every pixel of each outline is red, and no red pixel lies anywhere else.
    static void expectOutlines(const QImage& img, const std::vector<QRect>& outlines)
    {
        for (const QRect& r : outlines) {
            int wrong = 0;
            for (int x = r.left(); x <= r.right(); ++x)
                for (int y : {r.top(), r.bottom()}) wrong += img.pixel(x, y) != kRed;
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x : {r.left(), r.right()}) wrong += img.pixel(x, y) != kRed;
            EXPECT_EQ(wrong, 0) << "outline " << r.left() << "," << r.top() << " " << r.right() << "," << r.bottom();
        }
        int stray = 0, red = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                if (img.pixel(x, y) != kRed) continue;
                ++red;
                bool onAny = false;
                for (const QRect& r : outlines) onAny = onAny || onOutline(r, x, y);
                stray += !onAny;
            }
        EXPECT_EQ(stray, 0) << "red pixels off the expected outlines";
        if (outlines.empty()) {
            EXPECT_EQ(red, 0);
        }
    }

    // Dark pixels inside `r`, its outline left out.
    static int inkInside(const QImage& img, const QRect& r)
    {
        int ink = 0;
        for (int y = r.top() + 1; y < r.bottom(); ++y)
            for (int x = r.left() + 1; x < r.right(); ++x) ink += qGray(img.pixel(x, y)) < 100;
        return ink;
    }

    // The outlines are where the viewer says and each one holds its word's ink: a check that does
    // not rest on the viewer's own page-to-device transform alone.
    static void expectOutlinedWords(const QImage& img, const std::vector<QRect>& outlines)
    {
        expectOutlines(img, outlines);
        for (const QRect& r : outlines)
            EXPECT_GT(inkInside(img, r), r.width() * r.height() / 20)
                << "no word inside " << r.left() << "," << r.top() << " " << r.right() << "," << r.bottom();
    }

    QTemporaryDir dir_;
    QString pdf_;
    std::vector<Alert> alerts_;
};

// Page 1 words: Folivo(0) reads(1) scanned(2) books(3) 数(4) 字(5) 图(6) 书(7) 馆(8) 的(9) 扫(10)
// 描(11) 图(12) 书(13) ABC(14). Page 2: page(0) two(1) 图(2) 书(3) 馆(4).
TEST_F(PdfViewerTest, WordsOfTheTestPageAreAsExpected)
{
    auto doc = PdfDocument::open(pdf_);
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->words(0).size(), 15u);
    EXPECT_EQ(doc->words(0)[2].text, "scanned");
    EXPECT_EQ(folivo::gbkToUtf8(doc->words(0)[7].text), "书");
    ASSERT_EQ(doc->words(1).size(), 5u);
}

TEST_F(PdfViewerTest, SearchTermsAreOutlinedAndFollowScrollZoomAndPage)
{
    // Two terms: the Chinese one with a space in it, the Latin one a prefix of "scanned".
    publish("图 书馆\x01SCAN");
    auto view = makeView();
    ASSERT_EQ(PluginHost::instance().plugins(), QStringList{"QIVA_FindStringEx"});
    ASSERT_TRUE(view->openFile(pdf_));

    // "图书馆" is three touching words on one line: one outline.
    std::vector<QRect> expected = {deviceRect(*view, 0, 6, 8), deviceRect(*view, 0, 2, 2)};
    for (const QRect& r : expected) ASSERT_TRUE(view->viewport()->rect().contains(r));
    expectOutlinedWords(grab(*view), expected);

    // Scrolling moves the page and the outlines with it: they stay on their words, at two
    // scroll positions.
    for (int scrolled : {40, 90}) {
        const QTransform before = view->pageToDevice();
        view->verticalScrollBar()->setValue(scrolled);
        ASSERT_NE(view->pageToDevice(), before);
        expected = {deviceRect(*view, 0, 6, 8), deviceRect(*view, 0, 2, 2)};
        expectOutlinedWords(grab(*view), expected);
    }

    // A zoom change searches again: the outlines land on the words at the new scale, and stay
    // on them when the zoomed page scrolls.
    view->setZoom(view->zoom() * 1.5);
    expected = {deviceRect(*view, 0, 6, 8), deviceRect(*view, 0, 2, 2)};
    expectOutlinedWords(grab(*view), expected);
    view->horizontalScrollBar()->setValue(view->horizontalScrollBar()->maximum() / 3);
    view->verticalScrollBar()->setValue(20);
    expected = {deviceRect(*view, 0, 6, 8), deviceRect(*view, 0, 2, 2)};
    expectOutlinedWords(grab(*view), expected);

    // Another page: only its own words.
    view->setPage(1);
    expectOutlinedWords(grab(*view), {deviceRect(*view, 1, 2, 4)});

    // A new view size refits the page; the outline follows.
    view->setFitWidth();
    view->resize(450, 400);
    expectOutlinedWords(grab(*view), {deviceRect(*view, 1, 2, 4)});
    EXPECT_TRUE(alerts_.empty());
}

TEST_F(PdfViewerTest, HighZoomRendersTheVisiblePartInPlace)
{
    publish("SCAN");
    auto view = makeView();
    ASSERT_TRUE(view->openFile(pdf_));
    // At 10 pixels a point the page would be 4200 x 5950 pixels: only what is seen is rendered.
    view->setZoom(10 / view->scale() * view->zoom());
    ASSERT_NEAR(view->scale(), 10, 1e-6);
    view->horizontalScrollBar()->setValue(1150);
    view->verticalScrollBar()->setValue(600);
    view->resize(601, 500);  // a size change searches again, at this scroll position
    const QRect word = deviceRect(*view, 0, 2, 2);
    ASSERT_TRUE(view->viewport()->rect().contains(word));
    expectOutlinedWords(grab(*view), {word});
}

TEST_F(PdfViewerTest, NoBlockOrNoMatchDrawsNothingAndSaysNothing)
{
    auto view = makeView();
    ASSERT_TRUE(view->openFile(pdf_));  // no block at all
    expectOutlines(grab(*view), {});
    publish("ZZZ\x01QQ");
    ASSERT_TRUE(view->openFile(pdf_));
    expectOutlines(grab(*view), {});
    view->setPage(1);
    expectOutlines(grab(*view), {});
    EXPECT_TRUE(alerts_.empty());
}

TEST_F(PdfViewerTest, SearchTextIsReadWhenADocumentOpensOnly)
{
    publish("SCAN");
    auto view = makeView();
    ASSERT_TRUE(view->openFile(pdf_));
    const std::vector<QRect> scanned = {deviceRect(*view, 0, 2, 2)};
    expectOutlines(grab(*view), scanned);
    // A new text is taken up by the next document, not by a page change.
    publish("BOOKS");
    view->setPage(1);
    view->setPage(0);
    expectOutlines(grab(*view), scanned);
    ASSERT_TRUE(view->openFile(pdf_));
    expectOutlines(grab(*view), {deviceRect(*view, 0, 3, 3)});
}

TEST_F(PdfViewerTest, FailureDuringASearchShowsTheAlertAndKeepsGoing)
{
    publish("SCAN");
    auto view = makeView();
    ASSERT_TRUE(view->openFile(pdf_));
    const std::vector<QRect> scanned = {deviceRect(*view, 0, 2, 2)};
    PluginHost::instance().injectFault(PK_ERR_BAD_HANDLE);
    view->setPage(1);
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].icon, PK_ALERT_WARNING);
    EXPECT_EQ(alerts_[0].text, QStringLiteral("字符串查找失败！"));
    EXPECT_EQ(alerts_[0].buttons, QStringList{QStringLiteral("关闭")});
    // The next search runs normally.
    view->setPage(0);
    expectOutlines(grab(*view), scanned);
    EXPECT_EQ(alerts_.size(), 1u);
}

TEST_F(PdfViewerTest, DamagedOrMissingFileShowsTheErrorText)
{
    const QString bad = dir_.filePath("bad.pdf");
    QFile f(bad);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 9 0 R >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n");
    f.close();
    publish("SCAN");
    auto view = makeView();
    for (const QString& path : {bad, dir_.filePath("missing.pdf")}) {
        EXPECT_FALSE(view->openFile(path));
        EXPECT_FALSE(view->hasDocument());
        EXPECT_FALSE(view->errorText().isEmpty());
        const QImage img = grab(*view);  // paints the text, and nothing of a page
        ASSERT_FALSE(img.isNull());
        int text = 0;  // pixels apart from the plain background the view is filled with
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) text += img.pixel(x, y) != img.pixel(0, 0);
        EXPECT_GT(text, 50) << "the error text is not drawn";
        expectOutlines(img, {});
        view->nextPage();
        view->setZoom(2);
    }
    // The view still opens a good file afterwards.
    EXPECT_TRUE(view->openFile(pdf_));
    EXPECT_TRUE(view->errorText().isEmpty());
}

TEST_F(PdfViewerTest, BadPluginsAreRefusedAndForgotten)
{
    auto view = makeView();
    PluginHost& host = PluginHost::instance();
    struct Case {
        const char* file;
        PluginLoad expected;
    };
    const std::vector<Case> cases = {
        {"noentry.so", PluginLoad::NoEntry},
        {"badversion.so", PluginLoad::WrongVersion},
        {"failsetup.so", PluginLoad::SetupFailed},
        {"failinit.so", PluginLoad::InitFailed},
    };
    for (const Case& c : cases) EXPECT_EQ(host.loadPlugin(kTestPluginDir + "/" + c.file), c.expected) << c.file;
    const QString notALibrary = dir_.filePath("text.so");
    QFile f(notALibrary);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a library");
    f.close();
    EXPECT_EQ(host.loadPlugin(notALibrary), PluginLoad::NotALibrary);
    EXPECT_EQ(host.plugins(), QStringList{"QIVA_FindStringEx"});
    EXPECT_EQ(host.loadPlugin(kPluginDir + "/quisk.so"), PluginLoad::AlreadyLoaded);

    // failinit registered a handler for every event and a drawing procedure, each of which
    // traps; the viewer goes on with Quisk only.
    publish("SCAN");
    ASSERT_TRUE(view->openFile(pdf_));
    view->setZoom(2);
    expectOutlines(grab(*view), {deviceRect(*view, 0, 2, 2)});
}

TEST_F(PdfViewerTest, PageViewChangesCarryTheirFlags)
{
    auto view = makeView();
    const QString recorder = kTestPluginDir + "/recorder.so";
    ASSERT_EQ(PluginHost::instance().loadPlugin(recorder), PluginLoad::Loaded);
    void* lib = dlopen(QFile::encodeName(recorder).constData(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_TRUE(lib);
    auto log = reinterpret_cast<const char* (*)(int)>(dlsym(lib, "RecorderLog"));
    ASSERT_TRUE(log);
    auto take = [&] {
        QApplication::processEvents();
        return std::string(log(1));
    };

    ASSERT_TRUE(view->openFile(pdf_));
    EXPECT_EQ(take(), "open;");
    view->setPage(1);
    EXPECT_EQ(take(), "change:2;");
    view->setZoom(view->zoom() * 0.8);  // smaller: no scroll bar comes or goes
    EXPECT_EQ(take(), "change:8;");
    view->verticalScrollBar()->setValue(30);
    EXPECT_EQ(take(), "change:1;");
    view->resize(500, 300);  // not fitted any more: the size alone
    EXPECT_EQ(take(), "change:4;");
    view->setFitWidth();
    EXPECT_EQ(take(), "change:8;");
    view->resize(400, 300);  // fitted: the zoom follows the size
    EXPECT_EQ(take(), "change:12;");
    dlclose(lib);
}

}  // namespace

// The frame holds PageDown and PageUp as shortcuts for the book's pages. Inside a PDF of several
// pages the keys page the PDF first (scrolling, then its next page) and reach the frame only at
// the document's ends.
TEST_F(PdfViewerTest, PageKeysPageThePdfBeforeTheBook)
{
    QWidget frame;
    auto* layout = new QVBoxLayout(&frame);
    auto* view = new PdfPageView(&frame, kPluginDir);
    layout->addWidget(view);
    int bookNext = 0, bookPrevious = 0;
    QObject::connect(new QShortcut(QKeySequence(Qt::Key_PageDown), &frame), &QShortcut::activated, [&] { ++bookNext; });
    QObject::connect(new QShortcut(QKeySequence(Qt::Key_PageUp), &frame), &QShortcut::activated,
                     [&] { ++bookPrevious; });
    frame.resize(600, 500);
    frame.show();
    QApplication::setActiveWindow(&frame);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&frame));
    ASSERT_TRUE(view->openFile(pdf_));
    ASSERT_EQ(view->pageCount(), 2);
    view->setFocus();
    ASSERT_GT(view->verticalScrollBar()->maximum(), 0);  // fitted to the width, the page scrolls

    // Down through the whole document: every press stays with the PDF.
    for (int i = 0; i < 40 && !(view->currentPage() == 1 &&
                                view->verticalScrollBar()->value() == view->verticalScrollBar()->maximum());
         ++i)
        QTest::keyClick(view, Qt::Key_PageDown);
    EXPECT_EQ(view->currentPage(), 1);
    EXPECT_EQ(bookNext, 0);
    // At its very end the key goes on to the book's next page.
    QTest::keyClick(view, Qt::Key_PageDown);
    EXPECT_EQ(bookNext, 1);
    EXPECT_EQ(view->currentPage(), 1);

    // And back up: the PDF first, the book's previous page at the top of its first page.
    for (int i = 0; i < 40 && !(view->currentPage() == 0 && view->verticalScrollBar()->value() == 0); ++i)
        QTest::keyClick(view, Qt::Key_PageUp);
    EXPECT_EQ(view->currentPage(), 0);
    EXPECT_EQ(bookPrevious, 0);
    QTest::keyClick(view, Qt::Key_PageUp);
    EXPECT_EQ(bookPrevious, 1);
}

// Without a keyboard too: the wheel goes on past a page's end to the next page, and back.
TEST_F(PdfViewerTest, TheWheelTurnsThePageAtAPagesEnds)
{
    auto view = makeView();
    ASSERT_TRUE(view->openFile(pdf_));
    ASSERT_EQ(view->pageCount(), 2);
    const QScrollBar* v = view->verticalScrollBar();
    ASSERT_GT(v->maximum(), 0);
    const auto wheel = [&](int dy) {
        const QPointF at(100, 100);
        QWheelEvent e(at, view->viewport()->mapToGlobal(at), QPoint(), QPoint(0, dy), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(view->viewport(), &e);
    };
    for (int i = 0; i < 200 && view->currentPage() == 0; ++i) wheel(-120);
    EXPECT_EQ(view->currentPage(), 1);
    EXPECT_EQ(v->value(), 0) << "the next page starts at its top";
    for (int i = 0; i < 200; ++i) wheel(-120);
    EXPECT_EQ(view->currentPage(), 1) << "the last page stays";
    EXPECT_EQ(v->value(), v->maximum());

    for (int i = 0; i < 400 && view->currentPage() == 1; ++i) wheel(120);
    EXPECT_EQ(view->currentPage(), 0);
    EXPECT_EQ(v->value(), v->maximum()) << "the page before is seen from its bottom";
}
