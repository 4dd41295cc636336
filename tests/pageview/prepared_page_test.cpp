// The page view's prepared pages offscreen: a page decoded ahead is shown from memory, as a
// page shown the usual way would be; the page left is kept; what is held stays bounded.
#include "app/core/app_state.h"
#include "app/core/catalog_state.h"
#include "app/core/command_ids.h"
#include "reader/prepared_page_messages.h"
#include "reader/views/folivo_view.h"
#include "tests/support/qt_app.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace folivo {
namespace {

// Only the messages matter: a page shown from memory must not report a file it cannot read.
struct Prompts : DocPrompts {
    void message(const QString& text) override { messages << text; }
    bool confirm(const QString&) override { return false; }
    QString askSavePath(const SaveDialogRequest&) override { return {}; }
    void setBusy(bool) override {}
    QStringList messages;
};

class PreparedPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        test::ensureApp();
        HandoverMode = 0;
        setCurrentBookLabel("Book(本地)");
        view_ = std::make_unique<CFolivoView>(nullptr, &prompts_, nullptr, dir_.filePath("config").toStdString());
        view_->resize(600, 500);
        view_->show();
        QApplication::processEvents();
    }
    void TearDown() override
    {
        view_.reset();
        setCurrentBookLabel({});
    }

    QString file(const QString& name) const { return dir_.filePath(name); }
    // A page in `color`, with a black band across its top, as a PNG or (through c44) a DjVu file.
    QString page(const QString& name, QColor color) const
    {
        QImage img(900, 1200, QImage::Format_RGB32);
        img.fill(color);
        QPainter(&img).fillRect(0, 0, 900, 150, Qt::black);
        const QString path = file(name);
        if (!name.endsWith(".DJVU")) return img.save(path, "PNG") ? path : QString();
        const QString ppm = path + ".ppm";
        if (!img.save(ppm, "PPM") || QProcess::execute("c44", {"-dpi", "100", ppm, path}) != 0) return {};
        return path;
    }
    void show(const QString& path)
    {
        const QByteArray p = path.toUtf8();
        view_->handle()->send(UM_PAGE_SHOW, reinterpret_cast<WParam>(p.constData()),
                              reinterpret_cast<LParam>("Book - Page"));
    }
    LResult sendKeyed(unsigned id, const std::string& key, const QString& path = {})
    {
        const QByteArray p = path.toUtf8();
        if (id == UM_PAGE_PREPARE)
            return view_->handle()->send(id, reinterpret_cast<WParam>(p.constData()),
                                         reinterpret_cast<LParam>(key.c_str()));
        return view_->handle()->send(id, reinterpret_cast<WParam>(key.c_str()),
                                     reinterpret_cast<LParam>("Book - Page"));
    }
    bool prepared(int decodes)
    {
        for (int i = 0; i < 500 && view_->preparedPages().decodesDone() < decodes; ++i) QTest::qWait(20);
        return view_->preparedPages().decodesDone() >= decodes;
    }
    QRgb pixel(QPoint at)
    {
        QApplication::processEvents();
        return view_->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32).pixel(at);
    }
    // The file is made unreadable: a page shown from it now would have to come from memory.
    static void spoil(const QString& path)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("not a picture any more");
    }

    Prompts prompts_;
    QTemporaryDir dir_;
    std::unique_ptr<CFolivoView> view_;
};

// The prepared page is shown without reading its file, at the zoom and scroll size the usual
// show gives the same page.
TEST_F(PreparedPageTest, PreparedPageIsShownFromMemoryAsTheUsualShowWouldShowIt)
{
    for (const char* ext : {".PNG", ".DJVU"}) {
        SCOPED_TRACE(ext);
        const QString usual = page(QStringLiteral("usual%1").arg(ext), Qt::red);
        const QString ahead = page(QStringLiteral("ahead%1").arg(ext), Qt::red);
        ASSERT_FALSE(usual.isEmpty() || ahead.isEmpty()) << "c44 (djvulibre-bin) is needed";
        show(usual);
        const float zoom = view_->zoom();
        const QSize scroll = view_->scrollSize();
        const int decodes = view_->preparedPages().decodesDone();

        ASSERT_EQ(sendKeyed(UM_PAGE_PREPARE, std::string("k") + ext, ahead), 1);
        ASSERT_TRUE(prepared(decodes + 1));
        spoil(ahead);
        ASSERT_EQ(sendKeyed(UM_PAGE_SHOW_PREPARED, std::string("k") + ext), 1);
        EXPECT_TRUE(prompts_.messages.isEmpty()) << prompts_.messages.join('\n').toStdString();
        EXPECT_EQ(view_->currentFile(), ahead);
        EXPECT_FLOAT_EQ(view_->zoom(), zoom);
        EXPECT_EQ(view_->scrollSize(), scroll);
        ASSERT_NE(view_->document().CurrentImage(), nullptr);
        EXPECT_EQ(view_->document().IsDjvu(), QString(ext) == ".DJVU");
        EXPECT_EQ(qRed(pixel({300, 10})), 0) << "the band";
        EXPECT_GT(qRed(pixel({300, 300})), 200) << "the page";
        // Nothing is held for a key any more once it is on screen.
        EXPECT_EQ(sendKeyed(UM_PAGE_SHOW_PREPARED, std::string("k") + ext), 0);
    }
}

// The page left is kept when the book asked for it, and comes back from memory; the pages
// held beside the one on screen never exceed the bound, the oldest going first with its file.
TEST_F(PreparedPageTest, LeftPageIsKeptAndWhatIsHeldStaysBounded)
{
    const QString first = page("p1.PNG", Qt::red);
    show(first);
    ASSERT_EQ(sendKeyed(UM_PAGE_KEEP, "p1"), 1);
    const QString p2 = page("p2.PNG", Qt::green), p3 = page("p3.PNG", Qt::blue), p4 = page("p4.PNG", Qt::yellow);
    ASSERT_EQ(sendKeyed(UM_PAGE_PREPARE, "p2", p2), 1);
    ASSERT_EQ(sendKeyed(UM_PAGE_PREPARE, "p3", p3), 1);
    ASSERT_EQ(sendKeyed(UM_PAGE_PREPARE, "p4", p4), 1);
    EXPECT_EQ(view_->preparedPages().size(), view_->preparedPages().capacity());
    EXPECT_EQ(view_->preparedPages().capacity(), 2u);
    EXPECT_EQ(sendKeyed(UM_PAGE_PREPARED_QUERY, "p2"), 0);
    EXPECT_FALSE(QFile::exists(p2));
    EXPECT_EQ(sendKeyed(UM_PAGE_PREPARED_QUERY, "p1"), 1);  // on screen

    // Turning to p4 keeps p1, beside p3.
    ASSERT_EQ(sendKeyed(UM_PAGE_SHOW_PREPARED, "p4"), 1);
    EXPECT_EQ(view_->preparedPages().size(), 2u);
    EXPECT_EQ(sendKeyed(UM_PAGE_PREPARED_QUERY, "p1"), 1);
    EXPECT_TRUE(QFile::exists(first));
    // Back to p1: from memory.
    spoil(first);
    ASSERT_EQ(sendKeyed(UM_PAGE_SHOW_PREPARED, "p1"), 1);
    EXPECT_TRUE(prompts_.messages.isEmpty());
    EXPECT_GT(qRed(pixel({300, 300})), 200);
    EXPECT_EQ(sendKeyed(UM_PAGE_PREPARED_QUERY, "p4"), 1);

    // A page the user turned is not kept as it is; another book forgets everything.
    view_->imageOperation(ID_PICTURE_ROTATE_RIGHT);
    show(page("p5.PNG", Qt::cyan));
    EXPECT_EQ(sendKeyed(UM_PAGE_PREPARED_QUERY, "p1"), 0);
    view_->handle()->send(UM_PAGE_DISCARD);
    EXPECT_EQ(view_->preparedPages().size(), 0u);
    EXPECT_FALSE(QFile::exists(p4));
}

}  // namespace
}  // namespace folivo
