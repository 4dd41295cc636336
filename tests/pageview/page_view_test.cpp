// The page view offscreen: which display each file gets, what happens to the files it is given,
// zoom and scroll sizes, the picture toolbar's enabling, and one pixel check per display mode.
#include "app/core/app_state.h"
#include "app/core/book_buffer.h"
#include "app/core/catalog_state.h"
#include "app/core/command_ids.h"
#include "app/core/gbk.h"
#include "app/core/messages.h"
#include "app/core/program_modules.h"
#include "app/core/user_dirs.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "reader/views/doc_prompts_qt.h"
#include "reader/views/folivo_view.h"
#include "reader/views/picture_toolbar.h"
#include "reader/views/text_page_view.h"
#include "pdfplugin/views/pdf_page_view.h"
#include "tests/support/test_home.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QPdfWriter>
#include <QPrinter>
#include <QShortcut>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <csignal>
#include <unistd.h>

namespace folivo {
namespace {

class QtApp : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        if (getuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
            qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox");
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        static int argc = 1;
        static char name[] = "pageview_view_tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QApplication> app_;
};
const auto* const kQtEnv = ::testing::AddGlobalTestEnvironment(new QtApp);

class RecordingPrompts : public DocPrompts {
public:
    void message(const QString& text) override { messages << text; }
    bool confirm(const QString&) override { return answer; }
    bool answer = false;
    QString askSavePath(const SaveDialogRequest& request) override
    {
        saveRequest = request;
        return {};
    }
    void setBusy(bool) override {}
    QStringList messages;
    SaveDialogRequest saveRequest;
};

const QRgb kHatchGrey = qRgb(191, 191, 191);

class PageViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        HandoverMode = 0;
        QDir().mkpath(styleDir());
    }
    void TearDown() override { HandoverMode = 0; }

    QString styleDir() const { return dir_.filePath("config"); }
    QString file(const QString& name) const { return dir_.filePath(name); }

    std::unique_ptr<CFolivoView> makeView(QSize size = {600, 500})
    {
        auto view = std::make_unique<CFolivoView>(nullptr, &prompts_, nullptr, styleDir().toStdString());
        view->resize(size);
        view->show();
        QApplication::processEvents();
        return view;
    }

    QString writeImage(const QString& name, QSize size, QColor color, const char* format = nullptr)
    {
        QImage img(size, QImage::Format_RGB32);
        img.fill(color);
        const QString path = file(name);
        EXPECT_TRUE(img.save(path, format));
        return path;
    }

    // A 600 x 900 DjVu page, orange with a blue band across its top; empty when c44 fails.
    QString bandedDjvuPage() const
    {
        QImage page(600, 900, QImage::Format_RGB32);
        page.fill(QColor(255, 160, 0));
        QPainter(&page).fillRect(0, 0, 600, 100, QColor(0, 0, 255));
        const QString ppm = file("page.ppm");
        const QString djvu = file("Vex1.DJVU");
        if (!page.save(ppm, "PPM") || QProcess::execute("c44", {"-dpi", "100", ppm, djvu}) != 0) return {};
        return djvu;
    }

    static void writeBytes(const QString& path, const QByteArray& bytes)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // The file under `path` now (a rewrite replaces the file: a handle opened before still
    // reads the old one).
    static QByteArray readBytes(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Sends the page as the catalog view does: through the window handle, C strings.
    static void send(CFolivoView& view, const QString& path, const QByteArray& title = "Book - Page")
    {
        const QByteArray p = path.toUtf8();
        view.handle()->send(UM_PAGE_SHOW, reinterpret_cast<WParam>(p.constData()),
                            reinterpret_cast<LParam>(title.constData()));
        QApplication::processEvents();
    }

    static bool isRed(QRgb c) { return qRed(c) > 200 && qGreen(c) < 60 && qBlue(c) < 60; }

    // The text view as painted, looked at until `enough` pixels are `first` (at most 5 s): how
    // many pixels are `first` and how many `second`.
    template <class First, class Second>
    static std::pair<int, int> countTextPixels(CFolivoView& view, int enough, First first, Second second)
    {
        std::pair<int, int> counts;
        for (int attempt = 0; attempt < 50 && counts.first < enough; ++attempt) {
            QTest::qWait(100);
            const QImage img = view.textView()->grab().toImage().convertToFormat(QImage::Format_RGB32);
            counts = {};
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x) {
                    const QRgb c = img.pixel(x, y);
                    counts.first += first(c);
                    counts.second += second(c);
                }
        }
        return counts;
    }

    static QImage grab(CFolivoView& view)
    {
        QApplication::processEvents();
        return view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }

    RecordingPrompts prompts_;
    QTemporaryDir dir_;
};

TEST_F(PageViewTest, ExtensionChoosesTheDisplayAndBadPagesShowTheErrorOnce)
{
    auto view = makeView();
    // A lower-case ".htm" is no text page: the image kit gets it and cannot read it.
    const QString htm = file("Vex1.htm");
    writeBytes(htm, "<html><body><p>text</p></body></html>\n");
    send(*view, htm);
    EXPECT_TRUE(view->pictureMode());
    EXPECT_TRUE(view->hasContent());
    EXPECT_EQ(view->textView(), nullptr);
    EXPECT_EQ(view->document().CurrentImage(), nullptr);
    ASSERT_EQ(prompts_.messages.size(), 1);
    EXPECT_FALSE(prompts_.messages[0].isEmpty());
    EXPECT_EQ(view->currentFile(), htm);  // a page that cannot be read is still the current file
    EXPECT_EQ(grab(*view).pixel(1, 1), kHatchGrey) << "only the background is drawn";

    // An empty file and a damaged JPEG: one message each.
    const QString empty = file("Vex2.JPG");
    writeBytes(empty, "");
    send(*view, empty);
    EXPECT_EQ(prompts_.messages.size(), 2);
    const QString damaged = file("Vex3.JPG");
    writeBytes(damaged, QByteArray("\xFF\xD8\xFF\xE0garbage", 11));
    send(*view, damaged);
    EXPECT_EQ(prompts_.messages.size(), 3);

    // The next page still works.
    send(*view, writeImage("Vex4.PNG", {40, 30}, Qt::blue, "PNG"));
    ASSERT_NE(view->document().CurrentImage(), nullptr);
    EXPECT_EQ(prompts_.messages.size(), 3);
    EXPECT_TRUE(view->pictureToolBarShown());
    EXPECT_EQ(WindowRegistry::find(window_name::kPageView), view->handle());
    EXPECT_EQ(view->title(), "Book - Page");
}

TEST_F(PageViewTest, TitlesAndRegistration)
{
    auto view = makeView();
    send(*view, writeImage("a.PNG", {10, 10}, Qt::red, "PNG"), "");
    EXPECT_EQ(view->title(), "未命名");
    // A title straight from the book is GBK.
    send(*view, writeImage("b.PNG", {10, 10}, Qt::red, "PNG"), QByteArray::fromStdString(utf8ToGbk("样书 - 第一页")));
    EXPECT_EQ(view->title(), "样书 - 第一页");
    send(*view, writeImage("c.PNG", {10, 10}, Qt::red, "PNG"), "样书 - 第二页");
    EXPECT_EQ(view->title(), "样书 - 第二页");
    // Save as proposes the page's title, as the mail copy is named.
    view->saveAs();
    EXPECT_EQ(QFileInfo(prompts_.saveRequest.proposedName).fileName().toStdString(), "样书 - 第二页.png");
}

TEST_F(PageViewTest, AUsersOwnPictureIsShownAndKept)
{
    // A picture opened by name, in a folder GBK cannot name: shown as it is, never deleted.
    auto view = makeView();
    ASSERT_TRUE(QDir().mkpath(file(QStringLiteral("jörg🙂"))));
    const QString mine = writeImage(QStringLiteral("jörg🙂/mine.PNG"), {10, 10}, Qt::red, "PNG");
    const QByteArray path = mine.toUtf8();
    const auto showMine = [&] {
        view->handle()->send({UM_PAGE_SHOW, reinterpret_cast<WParam>(path.constData()),
                              reinterpret_cast<LParam>("mine.PNG"), UserFile{}});
        QApplication::processEvents();
    };
    showMine();
    EXPECT_EQ(view->currentFile(), mine);
    EXPECT_TRUE(view->pictureMode());
    ASSERT_NE(view->document().CurrentImage(), nullptr);
    send(*view, writeImage("next.PNG", {10, 10}, Qt::red, "PNG"));
    EXPECT_TRUE(QFile::exists(mine));
    showMine();
    view->handle()->send(UM_PAGE_DISCARD);
    showMine();
    view.reset();
    EXPECT_TRUE(QFile::exists(mine));
}

TEST_F(PageViewTest, TheViewOwnsTheFilesItIsGiven)
{
    auto view = makeView();
    const QString a = writeImage("a.PNG", {10, 10}, Qt::red, "PNG");
    const QString b = writeImage("b.PNG", {10, 10}, Qt::red, "PNG");
    send(*view, a);
    send(*view, b);
    EXPECT_FALSE(QFile::exists(a)) << "the previous page is deleted by the next show";
    EXPECT_TRUE(QFile::exists(b));
    view->handle()->send(UM_PAGE_DISCARD);
    EXPECT_FALSE(QFile::exists(b));
    EXPECT_TRUE(view->currentFile().isEmpty());

    // A local file handed over by the user (mode 1) is not ours to delete.
    HandoverMode = 1;
    const QString mine = writeImage("mine.PNG", {10, 10}, Qt::red, "PNG");
    send(*view, mine);
    send(*view, writeImage("next.PNG", {10, 10}, Qt::red, "PNG"));
    EXPECT_TRUE(QFile::exists(mine));
    // Pages extracted to our private temporary folder are ours in every mode.
    const QString extracted = QString::fromStdString(privateTempDir()) + "VexPageViewTest.PNG";
    QImage(4, 4, QImage::Format_RGB32).save(extracted, "PNG");
    send(*view, extracted);
    send(*view, writeImage("after.PNG", {10, 10}, Qt::red, "PNG"));
    EXPECT_FALSE(QFile::exists(extracted));
    HandoverMode = 0;

    // The page shown last goes with the view.
    const QString last = writeImage("last.PNG", {10, 10}, Qt::red, "PNG");
    send(*view, last);
    view.reset();
    EXPECT_FALSE(QFile::exists(last));
}

TEST_F(PageViewTest, ScrollSizesFollowTheZoom)
{
    auto view = makeView({400, 300});
    send(*view, writeImage("p1.PNG", {1000, 800}, Qt::green, "PNG"));
    // A new book's first picture is fitted to the width.
    EXPECT_EQ(view->pictureToolBar()->zoomList()->currentIndex(), kZoomFitWidth);
    EXPECT_LE(view->scrollSize().width(), 400);

    // At "100%" the next picture of the same book keeps the list's zoom.
    view->pictureToolBar()->zoomList()->setCurrentIndex(kZoomEntry100);
    send(*view, writeImage("p2.PNG", {1000, 800}, Qt::green, "PNG"));
    EXPECT_EQ(view->scrollSize(), QSize(1000, 800));
    EXPECT_FLOAT_EQ(view->zoom(), 1.0f);
    view->ZoomIn();
    EXPECT_EQ(view->scrollSize(), QSize(1250, 1000));
    EXPECT_FLOAT_EQ(view->document().NominalZoom(), 1.25f);
    EXPECT_EQ(view->scrollPosition(), QPoint(0, 0));

    // A new picture keeps the scroll position in proportion.
    view->scrollTo({500, 400});
    const QPoint before = view->scrollPosition();
    view->ZoomOut();
    view->scrollTo(before);
    view->SetZoom(1.5f);
    EXPECT_EQ(view->scrollSize(), QSize(1500, 1200));

    // Choosing a fit entry keeps the position in proportion; 0 where the client holds the width.
    send(*view, writeImage("tall.PNG", {1000, 4000}, Qt::green, "PNG"));
    view->SetZoom(1.5f);
    ASSERT_EQ(view->scrollSize(), QSize(1500, 6000));
    view->scrollTo({600, 3000});
    ASSERT_EQ(view->scrollPosition(), QPoint(600, 3000));
    view->zoomEntryChosen(kZoomFitWidth);
    const QSize fitted = view->scrollSize();
    ASSERT_LE(fitted.width(), view->width());
    ASSERT_GT(fitted.height(), 3 * view->height());
    EXPECT_EQ(view->scrollPosition(), QPoint(0, fitted.height() * 3000 / 6000));
}

TEST_F(PageViewTest, ToolbarEnablingAtTheEnds)
{
    auto view = makeView();
    CPictureToolBar& bar = *view->pictureToolBar();
    bar.updateStates();
    for (int id : {ID_PICTURE_ZOOM_IN, ID_PICTURE_ZOOM_OUT, ID_PICTURE_TOOL_ZOOM, ID_PICTURE_TOOL_PAN,
                   ID_PICTURE_MIRROR, ID_PICTURE_COPY, ID_PICTURE_PRINT, ID_PICTURE_SAVE_AS})
        EXPECT_FALSE(bar.action(id)->isEnabled()) << id;
    // Choosing a zoom with nothing shown does nothing.
    view->zoomEntryChosen(7);
    EXPECT_FLOAT_EQ(view->zoom(), 1.0f);

    view->pictureToolBar()->zoomList()->setCurrentIndex(kZoomEntry100);
    send(*view, writeImage("p.PNG", {100, 80}, Qt::green, "PNG"));
    view->SetZoom(1.0f);
    bar.runCommand(ID_PICTURE_TOOL_ZOOM);
    EXPECT_EQ(view->document().Tool(), kToolZoomRect);
    EXPECT_TRUE(bar.action(ID_PICTURE_TOOL_ZOOM)->isChecked());
    EXPECT_FALSE(bar.action(ID_PICTURE_TOOL_PAN)->isChecked());
    int ins = 0;
    while (bar.action(ID_PICTURE_ZOOM_IN)->isEnabled() && ins < 10) {
        bar.runCommand(ID_PICTURE_ZOOM_IN);
        ++ins;
    }
    EXPECT_EQ(ins, 4);
    EXPECT_NEAR(view->document().NominalZoom(), 2.4414f, 1e-3);
    EXPECT_FALSE(bar.action(ID_PICTURE_TOOL_ZOOM)->isEnabled());
    EXPECT_EQ(view->document().Tool(), kToolPan) << "above 2.0 the zoom tool falls back to pan";
    EXPECT_TRUE(bar.action(ID_PICTURE_TOOL_PAN)->isChecked());

    view->SetZoom(1.0f);
    int outs = 0;
    while (bar.action(ID_PICTURE_ZOOM_OUT)->isEnabled() && outs < 20) {
        bar.runCommand(ID_PICTURE_ZOOM_OUT);
        ++outs;
    }
    EXPECT_EQ(outs, 10);
}

TEST_F(PageViewTest, PictureModeDrawsTheImageAtZoomOnTheHatch)
{
    auto view = makeView({300, 200});
    view->pictureToolBar()->zoomList()->setCurrentIndex(kZoomEntry100);
    send(*view, writeImage("p.PNG", {100, 60}, Qt::red, "PNG"), "A - 1");
    // First picture of a book: fitted to the width (no scroll bar needed at 300 x 200).
    ASSERT_EQ(view->pictureToolBar()->zoomList()->currentIndex(), kZoomFitWidth);
    QImage img = grab(*view);
    EXPECT_EQ(img.pixel(299, 179), qRgb(255, 0, 0));
    EXPECT_NE(img.pixel(150, 190), qRgb(255, 0, 0));  // below the page: background

    view->SetZoom(0.5f);
    img = grab(*view);
    EXPECT_EQ(img.pixel(49, 29), qRgb(255, 0, 0));
    EXPECT_NE(img.pixel(51, 31), qRgb(255, 0, 0));
    // The hatch: a diagonal cross every 8 pixels, grey on white.
    EXPECT_EQ(img.pixel(200, 104), kHatchGrey);
    EXPECT_EQ(img.pixel(204, 100), kHatchGrey);  // (x+y) % 8 == 0: one diagonal
    EXPECT_EQ(img.pixel(202, 102), qRgb(255, 255, 255));
    EXPECT_EQ(img.pixel(201, 102), kHatchGrey);  // (x%8) + (y%8) == 7: the other diagonal

    view->imageOperation(ID_PICTURE_NEGATIVE);
    EXPECT_EQ(grab(*view).pixel(10, 10), qRgb(0, 255, 255));
    view->imageOperation(ID_PICTURE_ROTATE_RIGHT);
    EXPECT_EQ(view->document().CurrentImage()->GetWidth(), 60);

    view->handle()->send(UM_PAGE_CLOSE);
    EXPECT_FALSE(view->hasContent());
    EXPECT_FALSE(view->pictureToolBarShown());
    EXPECT_NE(grab(*view).pixel(10, 10), qRgb(0, 255, 255));
}

TEST_F(PageViewTest, ZoomRectangleAndPan)
{
    auto view = makeView({300, 200});
    view->pictureToolBar()->zoomList()->setCurrentIndex(kZoomEntry100);
    send(*view, writeImage("p.PNG", {1000, 800}, Qt::darkGreen, "PNG"), "B - 1");
    view->SetZoom(1.0f);
    // Pan: dragging left and up moves the picture under the pointer.
    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, {100, 100});
    QTest::mouseMove(view->viewport(), {60, 70});
    QMouseEvent move(QEvent::MouseMove, QPointF(60, 70), view->viewport()->mapToGlobal(QPointF(60, 70)), Qt::NoButton,
                     Qt::LeftButton, {});
    QApplication::sendEvent(view->viewport(), &move);
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, {60, 70});
    EXPECT_EQ(view->scrollPosition(), QPoint(40, 30));

    // Zoom rectangle from (50,50) to (150,120): one zoom step in, its corner at the top left.
    view->scrollTo({0, 0});
    view->selectTool(kToolZoomRect);
    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, {50, 50});
    for (QPointF at : {QPointF(50, 50), QPointF(100, 90), QPointF(150, 120)}) {
        QMouseEvent m(QEvent::MouseMove, at, view->viewport()->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(view->viewport(), &m);
    }
    EXPECT_EQ(view->document().RubberCount(), 5);
    // The band is drawn red and white.
    const QImage band = grab(*view);
    int red = 0, white = 0;
    for (int x = 50; x < 150; ++x) {
        red += band.pixel(x, 50) == qRgb(250, 0, 0);
        white += band.pixel(x, 50) == qRgb(255, 255, 255);
    }
    EXPECT_GT(red, 40);
    EXPECT_GT(white, 40);
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, {150, 120});
    EXPECT_FLOAT_EQ(view->zoom(), 1.25f);
    EXPECT_EQ(view->scrollPosition(), QPoint(62, 62));
    EXPECT_EQ(view->document().RubberCount(), 0);
}

// Whether a picture keeps the zoom or is fitted anew follows the book the catalog has on screen,
// not the words of the page's title (a book's title may itself hold " - ").
TEST_F(PageViewTest, ZoomIsKeptWithinABookAndFittedForTheNext)
{
    auto view = makeView({400, 300});
    auto page = [&](const char* name) { return writeImage(name, {1000, 800}, Qt::green, "PNG"); };
    setCurrentBookLabel("Atlas - 1(本地)");
    send(*view, page("a1.PNG"), "Atlas - 1 - map");
    ASSERT_EQ(view->pictureToolBar()->zoomList()->currentIndex(), kZoomFitWidth);
    view->pictureToolBar()->zoomList()->setCurrentIndex(kZoomEntry100);
    send(*view, page("a2.PNG"), "Atlas - 1 - legend");
    EXPECT_EQ(view->pictureToolBar()->zoomList()->currentIndex(), kZoomEntry100) << "same book: zoom kept";
    setCurrentBookLabel("Atlas - 2(本地)");
    send(*view, page("b1.PNG"), "Atlas - 2 - map");
    EXPECT_EQ(view->pictureToolBar()->zoomList()->currentIndex(), kZoomFitWidth) << "another book: fitted";
    setCurrentBookLabel({});
}

// The zoom list reads the zoom on screen however it was reached, and the next picture of the
// book opens at the zoom it reads.
TEST_F(PageViewTest, ZoomListShowsTheZoomOnScreen)
{
    auto view = makeView({400, 300});
    CPictureToolBar& bar = *view->pictureToolBar();
    FlatZoomCombo& list = *bar.zoomList();
    setCurrentBookLabel("Flora(本地)");
    send(*view, writeImage("f1.PNG", {1000, 800}, Qt::green, "PNG"));
    const struct {
        const char* name;
        int chosen;  // the list's entry chosen first
        int ins, outs;
        const char* shown;  // nullptr: the zoom on screen as a percentage
    } cases[] = {
        {"a preset", 5, 0, 0, "150%"},
        {"a step up onto a preset", kZoomEntry100, 1, 0, "125%"},
        {"steps up between presets", kZoomEntry100, 4, 0, "244%"},
        {"a step down", kZoomEntry100, 0, 1, "80%"},
        {"steps up and down back to a preset", kZoomEntry100, 2, 2, "100%"},
        {"fit width", kZoomFitWidth, 0, 0, "适合宽度"},
        {"a step up from the fit", kZoomFitWidth, 1, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        list.setCurrentIndex(c.chosen);
        view->zoomEntryChosen(c.chosen);
        for (int i = 0; i < c.ins; ++i) bar.runCommand(ID_PICTURE_ZOOM_IN);
        for (int i = 0; i < c.outs; ++i) bar.runCommand(ID_PICTURE_ZOOM_OUT);
        const std::string expected = c.shown ? c.shown : std::to_string(std::lround(view->zoom() * 100.0f)) + "%";
        EXPECT_EQ(list.shownText().toStdString(), expected);
    }

    // 244% stays on the next page of the book, where the list used to send it back to 100%.
    view->zoomEntryChosen(kZoomEntry100);
    for (int i = 0; i < 4; ++i) bar.runCommand(ID_PICTURE_ZOOM_IN);
    send(*view, writeImage("f2.PNG", {1000, 800}, Qt::blue, "PNG"));
    EXPECT_NEAR(view->zoom(), 2.4414f, 1e-3);
    EXPECT_EQ(list.shownText().toStdString(), "244%");
    setCurrentBookLabel({});
}

// A zoom rectangle being drawn when the page turns goes with that page, and nothing keeps the
// program's mouse once the press is over.
TEST_F(PageViewTest, PageTurnDuringAZoomRectangleLeavesNoBandAndNoGrab)
{
    auto view = makeView({400, 300});
    send(*view, writeImage("z1.PNG", {1000, 800}, Qt::green, "PNG"));
    view->selectTool(kToolZoomRect);
    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, {50, 50});
    EXPECT_EQ(QWidget::mouseGrabber(), nullptr);
    for (QPointF at : {QPointF(50, 50), QPointF(150, 120)}) {
        QMouseEvent m(QEvent::MouseMove, at, view->viewport()->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(view->viewport(), &m);
    }
    ASSERT_EQ(view->document().RubberCount(), 5);
    // The next page comes while the button is still down (the release never reaches the view).
    send(*view, writeImage("z2.PNG", {1000, 800}, Qt::green, "PNG"));
    EXPECT_EQ(view->document().RubberCount(), 0);
    EXPECT_FALSE(view->document().HasSelection());
    const QImage shown = grab(*view);
    int red = 0;
    for (int x = 40; x < 160; ++x) red += shown.pixel(x, 50) == qRgb(250, 0, 0);
    EXPECT_EQ(red, 0) << "a stale band is drawn on the new page";
    EXPECT_EQ(QWidget::mouseGrabber(), nullptr);
}

TEST_F(PageViewTest, ZoomListSwallowsEnterAndEscape)
{
    auto view = makeView();
    QWidget window;
    int fired = 0;
    for (int key : {Qt::Key_Return, Qt::Key_Escape}) {
        auto* s = new QShortcut(QKeySequence(key), &window);
        QObject::connect(s, &QShortcut::activated, [&fired] { ++fired; });
    }
    FlatZoomCombo* list = view->pictureToolBar()->zoomList();
    list->setParent(&window);
    window.show();
    list->setFocus();
    QApplication::processEvents();
    QTest::keyClick(list, Qt::Key_Return);
    QTest::keyClick(list, Qt::Key_Escape);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(list->currentIndex(), kZoomEntry100);
    // Other keys still work the list.
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(list->currentIndex(), kZoomEntry100 + 1);
    list->setParent(view->pictureToolBar());
}

// ---- DjVu ------------------------------------------------------------------------------------

TEST_F(PageViewTest, DjvuPageIsRenderedAtTheFitWidth)
{
    const QString djvu = bandedDjvuPage();
    ASSERT_FALSE(djvu.isEmpty()) << "c44 (djvulibre-bin) is needed";

    auto view = makeView({400, 300});
    send(*view, djvu, "C - 1");
    ASSERT_TRUE(view->document().IsDjvu());
    ASSERT_TRUE(view->document().DjvuOpened());
    EXPECT_FLOAT_EQ(view->document().DisplayZoom(), 1.0f) << "a DjVu page is rendered at the zoom";
    const int client = view->clientSize().width();
    CxImage* image = view->document().CurrentImage();
    ASSERT_NE(image, nullptr);
    EXPECT_NEAR(image->GetWidth(), client, 1);
    EXPECT_NEAR(image->GetHeight(), 900 * client / 600, 2);
    EXPECT_EQ(view->scrollSize(), QSize(image->GetWidth(), image->GetHeight()));
    const QImage img = grab(*view);
    const QRgb top = img.pixel(client - 2, 5), below = img.pixel(client / 2, 200);
    EXPECT_LT(qRed(top), 60);
    EXPECT_GT(qBlue(top), 190);
    EXPECT_GT(qRed(below), 200);
    EXPECT_LT(qBlue(below), 60);

    // Zooming re-renders the page rather than stretching it.
    view->SetZoom(0.5f);
    EXPECT_EQ(view->document().CurrentImage()->GetWidth(), 300);
    EXPECT_FLOAT_EQ(view->document().DisplayZoom(), 1.0f);
}

// A fitted page keeps the reader's place when the window changes size: the same part of the page
// stays in view instead of the view jumping back to the top.
TEST_F(PageViewTest, ResizeInAFitModeKeepsThePlace)
{
    auto view = makeView({400, 300});
    send(*view, writeImage("tall.PNG", {1000, 4000}, Qt::green, "PNG"));
    ASSERT_EQ(view->pictureToolBar()->zoomList()->currentIndex(), kZoomFitWidth);
    const QSize before = view->scrollSize();
    view->scrollTo({0, before.height() / 2});
    const int half = view->scrollPosition().y();
    ASSERT_GT(half, 0);

    view->resize(520, 300);
    QApplication::processEvents();
    const QSize after = view->scrollSize();
    ASSERT_GT(after.height(), before.height());  // refitted to the wider window
    EXPECT_EQ(view->pictureToolBar()->zoomList()->currentIndex(), kZoomFitWidth);
    EXPECT_NEAR(view->scrollPosition().y(), qint64(after.height()) * half / before.height(), 1);
}

// A DjVu page is rendered anew at every zoom and refit; the turn the user gave it stays.
TEST_F(PageViewTest, TurnedDjvuPageStaysTurnedThroughZoomAndRefit)
{
    const QString djvu = bandedDjvuPage();
    ASSERT_FALSE(djvu.isEmpty()) << "c44 (djvulibre-bin) is needed";
    auto view = makeView({400, 300});
    send(*view, djvu, "C - 1");
    ASSERT_TRUE(view->document().DjvuOpened());

    // Turned clockwise the page lies on its side with the band on the right.
    auto bandOnTheRight = [&] {
        CxImage* image = view->document().CurrentImage();
        const QImage& img = image->image();
        const QRgb right = img.pixel(img.width() - 3, img.height() / 2), left = img.pixel(2, img.height() / 2);
        return image->GetWidth() > image->GetHeight() && qBlue(right) > 190 && qRed(right) < 60 && qRed(left) > 200;
    };
    view->imageOperation(ID_PICTURE_ROTATE_RIGHT);
    ASSERT_TRUE(bandOnTheRight());
    view->SetZoom(0.5f);
    EXPECT_TRUE(bandOnTheRight()) << "a zoom keeps the turn";
    EXPECT_EQ(view->document().CurrentImage()->GetWidth(), 450);  // the page's height, at half size
    view->zoomEntryChosen(kZoomFitWidth);
    EXPECT_TRUE(bandOnTheRight()) << "a refit keeps the turn";
    EXPECT_LE(view->scrollSize().width(), view->width());  // fitted by its width lying down
    view->resize(500, 300);
    QApplication::processEvents();
    EXPECT_TRUE(bandOnTheRight()) << "a resize keeps the turn";
    // Four quarter turns bring it back upright.
    for (int i = 0; i < 3; ++i) view->imageOperation(ID_PICTURE_ROTATE_RIGHT);
    EXPECT_FALSE(view->document().IsRotated());
}

// Each frame of a picture of several names itself ("%s (%d)") for the window's title.
TEST_F(PageViewTest, FramesOfAPictureNameThemselvesForTheWindowTitle)
{
    const QString gif = file("Vex5.GIF");
    ASSERT_EQ(QProcess::execute("convert", {"-size", "10x6", "xc:red", "-size", "10x6", "xc:blue", gif}), 0)
        << "convert (imagemagick) is needed";
    prompts_.answer = true;  // "Read all?"
    auto view = makeView();
    QSignalSpy titles(view.get(), &CFolivoView::pictureTitleChanged);
    send(*view, gif);
    ASSERT_EQ(titles.size(), 1);
    EXPECT_EQ(titles.first().first().toString(), QStringLiteral("Vex5.GIF (2)"));
}

// A question asked while a page is being shown comes with the normal pointer, not the busy one.
TEST_F(PageViewTest, PromptsShowTheNormalPointerDuringBusyWork)
{
    QtDocPrompts prompts;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    std::vector<Qt::CursorShape> seen;
    auto answerTheBox = [&] {
        QTimer::singleShot(50, [&] {
            seen.push_back(QApplication::overrideCursor() ? QApplication::overrideCursor()->shape() : Qt::ArrowCursor);
            if (QWidget* box = QApplication::activeModalWidget()) box->close();
        });
    };
    answerTheBox();
    prompts.message(QStringLiteral("文件被损坏"));
    answerTheBox();
    prompts.confirm(QStringLiteral("File with 2 images. Read all?"));
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);  // the work goes on busy
    QApplication::restoreOverrideCursor();
    EXPECT_EQ(seen, (std::vector<Qt::CursorShape>{Qt::ArrowCursor, Qt::ArrowCursor}));
}

// ---- Displays in modules ------------------------------------------------------------------------

// The text and PDF displays are modules loaded with the first such page. One that is missing
// leaves the view empty and tells the user which file it lacks; found again, it is loaded.
TEST_F(PageViewTest, AMissingDisplayModuleIsReportedAndTheViewStaysUsable)
{
    // The view deletes each page it was given when the next one comes: two of each.
    const auto pdf = [this](const QString& name) {
        QPdfWriter writer(file(name));
        QPainter(&writer).drawText(60, 120, QStringLiteral("page"));
        return file(name);
    };
    const auto htm = [this](const QString& name) {
        writeBytes(file(name), "<html><body><p>text</p></body></html>\n");
        return file(name);
    };
    struct Case {
        QString page;
        QString again;
        const char* module;
        std::function<bool(CFolivoView&)> shown;
    };
    const Case cases[] = {
        {htm("Vex1.HTM"), htm("Vex2.HTM"), "libfolivo_webviews.so",
         [](CFolivoView& v) { return v.textView() != nullptr; }},
        {pdf("Vex3.PDF"), pdf("Vex4.PDF"), "libfolivo_pdfview.so",
         [](CFolivoView& v) { return v.pdfView() && v.pdfView()->hasDocument(); }},
    };
    QTemporaryDir empty;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        prompts_.messages.clear();
        auto view = makeView();
        send(*view, writeImage("a.PNG", {40, 30}, Qt::blue, "PNG"));
        setProgramModuleDirs({empty.path()});
        send(*view, c.page);
        setProgramModuleDirs({});
        ASSERT_EQ(prompts_.messages.size(), 1);
        EXPECT_TRUE(prompts_.messages[0].contains(QLatin1String(c.module))) << prompts_.messages[0].toStdString();
        EXPECT_TRUE(prompts_.messages[0].contains(empty.path()));
        EXPECT_FALSE(view->hasContent());
        EXPECT_FALSE(view->isTextPage());
        EXPECT_EQ(view->textView(), nullptr);
        EXPECT_EQ(view->pdfView(), nullptr);
        EXPECT_FALSE(view->pictureToolBarShown());
        EXPECT_EQ(grab(*view).pixel(1, 1), kHatchGrey) << "the last picture is gone, the background drawn";
        EXPECT_EQ(view->currentFile(), c.page);

        // The module is found again: the next page shows.
        send(*view, c.again);
        EXPECT_EQ(prompts_.messages.size(), 1);
        EXPECT_TRUE(c.shown(*view));
        EXPECT_FALSE(view->pictureMode());
    }
}

// ---- PDF -------------------------------------------------------------------------------------

TEST_F(PageViewTest, PdfPageShowsTheSearchWordOutlinedInRed)
{
    const std::string tag = "pageview_" + std::to_string(getpid());
    setenv("FOLIVO_SHM_TAG", tag.c_str(), 1);
    BookBuffer::unlink();
    {
        BookBuffer block;
        ASSERT_TRUE(block.publish("ginkgo"));
    }
    const QString pdf = file("Vex1.PDF");
    {
        QPdfWriter writer(pdf);
        writer.setPageSize(QPageSize(QPageSize::A5));
        writer.setResolution(72);
        QPainter p(&writer);
        QFont f(QStringLiteral("DejaVu Sans"));
        f.setPointSize(24);
        p.setFont(f);
        p.drawText(60, 120, QStringLiteral("The ginkgo tree"));
    }
    auto view = makeView({500, 500});
    send(*view, pdf);
    EXPECT_FALSE(view->pictureMode());
    ASSERT_NE(view->pdfView(), nullptr);
    EXPECT_TRUE(view->pdfView()->hasDocument());
    EXPECT_FALSE(view->pictureToolBarShown());
    QApplication::processEvents();
    const QImage img = view->pdfView()->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int red = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) red += img.pixel(x, y) == qRgb(255, 0, 0);
    EXPECT_GT(red, 40) << "the outline of the search word";
    BookBuffer::unlink();

    // Back to a picture: the PDF viewer goes.
    send(*view, writeImage("p.PNG", {10, 10}, Qt::red, "PNG"));
    EXPECT_TRUE(view->pictureMode());
    QApplication::processEvents();
    EXPECT_EQ(view->pdfView(), nullptr);
}

// ---- Text pages ------------------------------------------------------------------------------

const char kTextPage[] =
    "<html>\n<head>\n<style>\nBODY\n{\nbackground-color: #ffffff;\ncolor: #000000;\nfont-family: serif;\n"
    "font-size: 12pt;\n}\n</style>\n</head>\n<body>\n<p>MMMMMMMM MMMMMMMM\nMMMMMMMM MMMMMMMM\nMMMMMMMM</p>\n</body>\n</html>\n";

TEST_F(PageViewTest, TextPageIsRestyledAndShownInTheUsersColours)
{
    // The user's style: red text on a pale blue background, no picture, large and bold.
    {
        QFile ini(styleDir() + "/FolivoBkConfig.ini");
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[SystemInfo]\r\nFontColor=ff0000\r\nFontName=DejaVu Sans\r\nFontSize=28\r\nBkColor=ddeeff\r\n"
                  "BkPic=\r\nFontWeight=1\r\nFontStyle=0\r\nUnderLine=0\r\nStrikeOut=0\r\n");
    }
    auto view = makeView({500, 400});
    EXPECT_EQ(view->textStyle().FontColor, "ff0000");
    const QString htm = file("Vex1.HTM");
    writeBytes(htm, kTextPage);
    QSignalSpy loaded(view.get(), &CFolivoView::textPageLoaded);
    send(*view, htm);
    EXPECT_FALSE(view->pictureMode());
    EXPECT_TRUE(view->isTextPage());
    ASSERT_NE(view->textView(), nullptr);
    QFile f(htm);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray restyled = f.readAll();
    EXPECT_TRUE(restyled.contains("color: #ff0000;\r\n"));
    EXPECT_TRUE(restyled.contains("FONT-WEIGHT: bold;\r\n}"));
    ASSERT_TRUE(loaded.wait(60000));
    EXPECT_TRUE(loaded.takeFirst().at(0).toBool());

    // The page as painted: background and text in the style's colours.
    const auto [redText, paleBlue] =
        countTextPixels(*view, 30, isRed, [](QRgb c) { return c == qRgb(0xdd, 0xee, 0xff); });
    EXPECT_GT(redText, 30);
    EXPECT_GT(paleBlue, 1000);

    // Restoring the defaults rewrites the page again, breaks included.
    EXPECT_EQ(view->handle()->send(UM_TEXT_STYLE_RESET), 1);
    EXPECT_EQ(view->textStyle().FontColor, "000000");
    const QByteArray reset = readBytes(htm);
    EXPECT_TRUE(reset.contains("color: #000000;"));
    // The line keeps the one break the first rewrite gave it (and the CR it holds since).
    EXPECT_TRUE(reset.contains("MMMMMMMM MMMMMMMM<br>\r\r\nMMMMMMMM</p>")) << reset.toStdString();
    EXPECT_FALSE(reset.contains("<br>\r<br>"));

    // A picture page in between: restoring does nothing there.
    send(*view, writeImage("p.PNG", {10, 10}, Qt::red, "PNG"));
    EXPECT_EQ(view->textView(), nullptr);
    EXPECT_EQ(view->resetTextStyle(), 0);

    // Nor after the book is closed: the page that was on screen stays as it is.
    const QString last = file("Vex4.HTM");
    writeBytes(last, kTextPage);
    send(*view, last);
    ASSERT_TRUE(view->isTextPage());
    view->handle()->send(UM_PAGE_CLOSE);
    const QByteArray closed = readBytes(last);
    EXPECT_EQ(view->handle()->send(UM_TEXT_STYLE_RESET), 0);
    EXPECT_EQ(readBytes(last), closed);
}

// A hostile text page: scripts that would change the title and the text and read a local file,
// and a local picture it names itself. None of it may work; the user's background picture,
// which the restyling puts in the body tag, still shows.
TEST_F(PageViewTest, TextPageRunsNoScriptAndReadsNoOtherLocalFile)
{
    QDir().mkpath(file("pics"));
    QDir().mkpath(file("private"));
    const QRgb green = qRgb(0, 200, 0);
    const QString picture = writeImage("pics/bg.png", {64, 64}, QColor(green), "PNG");
    const QString secretPicture = writeImage("private/red.png", {200, 200}, Qt::red, "PNG");
    const QString secretText = file("private/secret.txt");
    writeBytes(secretText, "TOPSECRET");
    {
        QFile ini(styleDir() + "/FolivoBkConfig.ini");
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write(
            "[SystemInfo]\r\nFontColor=000000\r\nFontName=DejaVu Sans\r\nFontSize=12\r\nBkColor=ffffff\r\nBkPic=" +
            picture.toUtf8() + "\r\nFontWeight=0\r\nFontStyle=0\r\nUnderLine=0\r\nStrikeOut=0\r\n");
    }
    const QByteArray secretUrl = QUrl::fromLocalFile(secretText).toEncoded();
    const QByteArray page =
        "<html>\n<head>\n<title>Quiet</title>\n<script>document.title = 'Scrip' + 'ted';</script>\n<style>\nBODY\n{\n"
        "background-color: #ffffff;\ncolor: #000000;\nfont-family: serif;\nfont-size: 12pt;\n}\n</style>\n</head>\n"
        "<body>\n<br>\n<p id=\"t\">MMMM</p>\n"
        "<script>\ndocument.getElementById('t').textContent = 'Chan' + 'ged';\n"
        "fetch('" +
        secretUrl +
        "').then(r => r.text()).then(t => { document.title = t; });\n"
        "var x = new XMLHttpRequest();\ntry { x.open('GET', '" +
        secretUrl +
        "', false); x.send(); "
        "document.getElementById('t').textContent = x.responseText; } catch (e) {}\n</script>\n"
        "<img src=\"" +
        QUrl::fromLocalFile(secretPicture).toEncoded() +
        "\" width=\"200\" height=\"200\">\n"
        "</body>\n</html>\n";
    auto view = makeView({500, 400});
    const QString htm = file("Vex3.HTM");
    writeBytes(htm, page);
    QSignalSpy loaded(view.get(), &CFolivoView::textPageLoaded);
    send(*view, htm);
    ASSERT_NE(view->textView(), nullptr);
    ASSERT_TRUE(loaded.wait(60000));

    // The background picture shows; the page's own local picture does not.
    const auto [greenPixels, redPixels] = countTextPixels(
        *view, 1000, [&](QRgb c) { return c == green; }, isRed);
    EXPECT_GT(greenPixels, 1000);
    EXPECT_EQ(redPixels, 0);

    // No script ran: the title and the text are the page's own, and nothing of the file came in.
    EXPECT_EQ(view->textView()->page()->title(), QStringLiteral("Quiet"));
    QString html;
    bool done = false;
    view->textView()->page()->toHtml([&](const QString& h) {
        html = h;
        done = true;
    });
    for (int i = 0; i < 100 && !done; ++i) QTest::qWait(100);
    ASSERT_TRUE(done);
    EXPECT_TRUE(html.contains("MMMM")) << html.toStdString();
    EXPECT_FALSE(html.contains("Changed"));
    EXPECT_FALSE(html.contains("TOPSECRET"));
}

// A text page that declares no charset is GBK, as every page of a book is.
TEST_F(PageViewTest, TextPageWithoutACharsetIsReadAsGbk)
{
    auto view = makeView();
    const QString htm = file("Vex3.HTM");
    // Too little text for the browser to guess the encoding from it.
    writeBytes(htm, QByteArray("<html><head><title>") + QByteArray::fromStdString(utf8ToGbk("书")) +
                        "</title></head><body><p>Page 1</p></body></html>\r\n");
    send(*view, htm);
    for (int i = 0; i < 100 && view->textView()->page()->title() != QStringLiteral("书"); ++i) QTest::qWait(50);
    EXPECT_EQ(view->textView()->page()->title(), QStringLiteral("书"));
}

TEST_F(PageViewTest, StyleCommandsRewriteThePageAndSaveTheStyle)
{
    auto view = makeView();
    const QString htm = file("Vex2.HTM");
    writeBytes(htm, kTextPage);
    send(*view, htm);
    EXPECT_TRUE(view->commandState(cmd::TextFont)->enabled);

    FontChoice c = view->initialFontChoice();
    c.face = "Kai";
    c.pointSize = 20;
    c.weight = 700;
    c.italic = true;
    c.color = QColor(0x12, 0x34, 0x56);
    ASSERT_TRUE(view->applyFont(c));
    QFile f(htm);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray text = f.readAll();
    EXPECT_TRUE(text.contains("color: #123456;\r\nfont-family:Kai;\r\nfont-size:20pt;\r\nFONT-WEIGHT: bold;\r\n"
                              "FONT-STYLE: italic;\r\n}\r\n"));
    QFile ini(styleDir() + "/FolivoBkConfig.ini");
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    EXPECT_TRUE(ini.readAll().contains("FontColor=123456\r\nFontName=Kai\r\nFontSize=20\r\n"));
    EXPECT_EQ(view->initialColorRef(), 0x563412);

    ASSERT_TRUE(view->applyBackgroundColor(QColor(1, 2, 3)));
    text = readBytes(htm);
    EXPECT_TRUE(text.contains("background-color: #010203;"));
    EXPECT_TRUE(text.contains("<body background=''>"));
    EXPECT_EQ(view->textStyle().BkPic, "");

    const QString pic = file("it's.jpg");
    ASSERT_TRUE(view->applyBackgroundPicture(pic));
    EXPECT_TRUE(readBytes(htm).contains("<body background='" + file("it&#39;s.jpg").toUtf8() + "'>"));
}

// ---- Mail ------------------------------------------------------------------------------------

TEST_F(PageViewTest, MailAttachesThePageUnderItsTitle)
{
    // A stand-in for xdg-email that records its arguments and the attachment's content.
    const QString bin = file("bin");
    QDir().mkpath(bin);
    const QString record = file("mail.txt");
    {
        QFile script(bin + "/xdg-email");
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(
            QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\nwc -c < \"$4\" >> '%1'\n").arg(record).toUtf8());
        script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    }
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", bin.toUtf8() + ":" + oldPath);
    auto view = makeView();
    EXPECT_FALSE(view->commandState(cmd::SendMail)->enabled);
    const QString page = writeImage("Vex9.PNG", {10, 10}, Qt::red, "PNG");
    const qint64 size = QFileInfo(page).size();
    send(*view, page, "样书 - 第一页");
    ASSERT_TRUE(view->commandState(cmd::SendMail)->enabled);
    view->runCommand(cmd::SendMail);
    qputenv("PATH", oldPath);
    // The mail program runs on its own: wait for what it wrote.
    QStringList args;
    for (int i = 0; i < 100 && args.size() < 6; ++i) {
        QTest::qWait(50);
        QFile f(record);
        if (f.open(QIODevice::ReadOnly)) args = QString::fromUtf8(f.readAll()).split('\n');
    }
    ASSERT_GE(args.size(), 5);
    EXPECT_EQ(args[0], "--subject");
    EXPECT_EQ(args[1], "样书 - 第一页");
    EXPECT_EQ(args[2], "--attach");
    EXPECT_EQ(QFileInfo(args[3]).fileName(), "样书 - 第一页.PNG");
    EXPECT_EQ(args[4].trimmed().toLongLong(), size);
    // The copy made for the mail goes with the view.
    view.reset();
    EXPECT_FALSE(QFile::exists(args[3]));
}

// A mail program that stays open with its compose window (or one that never ends) never holds up
// the view, and is no failure; a mail program that cannot start is reported at once.
TEST_F(PageViewTest, MailProgramRunsOnItsOwnAndAFailureToStartIsReportedAtOnce)
{
    const QString bin = file("bin");
    QDir().mkpath(bin);
    auto script = [&](const QByteArray& body) {
        QFile f(bin + "/xdg-email");
        f.remove();
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(body);
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
    };
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", bin.toUtf8() + ":" + oldPath);
    auto view = makeView();
    send(*view, writeImage("Vex9.PNG", {10, 10}, Qt::red, "PNG"), "样书 - 第一页");

    const QString pidFile = file("mail.pid");
    script(QStringLiteral("#!/bin/sh\necho $$ > '%1'\nexec sleep 30\n").arg(pidFile).toUtf8());  // stays open
    QElapsedTimer clock;
    clock.start();
    view->runCommand(cmd::SendMail);
    EXPECT_LT(clock.elapsed(), 5000) << "the view waited for the mail program";
    EXPECT_TRUE(prompts_.messages.isEmpty()) << prompts_.messages.join('|').toStdString();
    for (int i = 0; i < 100 && readBytes(pidFile).isEmpty(); ++i) QTest::qWait(50);
    const qint64 pid = readBytes(pidFile).trimmed().toLongLong();
    EXPECT_GT(pid, 0) << "the mail program did not start";

    script("#!/nonexistent/interpreter\n");  // found, but cannot start
    view->runCommand(cmd::SendMail);
    qputenv("PATH", oldPath);
    EXPECT_EQ(prompts_.messages, QStringList{QStringLiteral("无法发送邮件!")});
    if (pid > 0) ::kill(pid_t(pid), SIGKILL);
}

// How the mail program ended is what the user is told: status 0 is sent; another status (3: no
// mail program on this desktop) is "无法发送邮件!", as is no xdg-email at all.
TEST_F(PageViewTest, MailProgramThatFailsOrIsMissingIsReported)
{
    const QString bin = file("bin");
    QDir().mkpath(bin);
    auto view = makeView();
    send(*view, writeImage("Vex9.PNG", {10, 10}, Qt::red, "PNG"), "样书 - 第一页");
    const struct {
        const char* script;  // null: none on the PATH
        bool sent;
    } cases[] = {{"#!/bin/sh\nexit 0\n", true}, {"#!/bin/sh\nexit 3\n", false}, {nullptr, false}};
    const QByteArray oldPath = qgetenv("PATH");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script ? c.script : "missing");
        prompts_.messages.clear();
        QFile script(bin + "/xdg-email");
        script.remove();
        if (c.script) {
            ASSERT_TRUE(script.open(QIODevice::WriteOnly));
            script.write(c.script);
            script.close();
            script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
        }
        QSignalSpy ended(view.get(), &CFolivoView::mailProgramEnded);
        qputenv("PATH", bin.toUtf8());
        view->runCommand(cmd::SendMail);
        qputenv("PATH", oldPath);
        if (c.script) {
            ASSERT_TRUE(ended.wait(10000)) << "the end of the mail program was not seen";
            EXPECT_EQ(ended.first().first().toBool(), c.sent);
        }
        EXPECT_EQ(prompts_.messages, c.sent ? QStringList() : QStringList{QStringLiteral("无法发送邮件!")});
    }
}

// ---- Printing ----------------------------------------------------------------------------------

TEST_F(PageViewTest, PrintsOnePageToPdf)
{
    auto view = makeView();
    QImage img(400, 300, QImage::Format_ARGB32);
    img.fill(QColor(0, 0, 255, 128));
    const QString png = file("p.PNG");
    ASSERT_TRUE(img.save(png, "PNG"));
    send(*view, png);
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    const QString out = file("out.pdf");
    printer.setOutputFileName(out);
    ASSERT_TRUE(view->printTo(printer));
    QFile pdf(out);
    ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
    const QByteArray bytes = pdf.readAll();
    EXPECT_TRUE(bytes.startsWith("%PDF"));
    EXPECT_EQ(bytes.count("/Type /Page\n") + bytes.count("/Type /Page "), 1);
}

}  // namespace
}  // namespace folivo
