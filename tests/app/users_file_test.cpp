// A file of the user's own handed to the program (its argument, a hand-over, a "file:" URI),
// through the real frame, catalog view and page view offscreen.
#include "tests/support/test_home.h"
#include "tests/support/qt_app.h"

#include "app/core/app_state.h"
#include "app/core/handover.h"
#include "app/core/messages.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "app/main_frame.h"
#include "pdfplugin/views/pdf_page_view.h"
#include "reader/views/folivo_view.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace folivo;

namespace {

// Answers every message box with its OK button and keeps what each said.
class BoxAnswerer {
public:
    BoxAnswerer()
    {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            texts << box->text();
            if (QAbstractButton* ok = box->button(QMessageBox::Ok))
                ok->click();
            else
                box->reject();
        });
        timer_.start();
    }
    QStringList texts;

private:
    QTimer timer_;
};

class UsersFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::ensureApp();
        ASSERT_TRUE(dir_.isValid());
        frame_ = std::make_unique<CMainFrame>();
        frame_->show();
        QApplication::setActiveWindow(frame_.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(frame_.get()));
        view_ = qobject_cast<CFolivoView*>(frame_->centralWidget());
        ASSERT_NE(view_, nullptr);
    }
    void TearDown() override
    {
        frame_.reset();
        HandoverMode = 0;
    }

    QString file(const QString& name) const { return dir_.filePath(name); }

    // As a second start hands its argument over, or (`startUp`) as the program hands its own
    // argument to the catalog; the open book opens it from its own loop.
    void handOver(const std::string& text, bool startUp = false)
    {
        QSignalSpy shown(view_, &CFolivoView::pageShown);
        if (startUp)
            deliverHandover(text, WindowRegistry::find(window_name::kCatalogView));
        else
            frame_->receiveHandover(text);
        EXPECT_TRUE(shown.wait(10000)) << "nothing was shown";
    }

    // A PDF of `pages` pages, each with its number on it.
    QString writePdf(const QString& name, int pages)
    {
        QPdfWriter writer(file(name));
        QPainter p(&writer);
        for (int i = 0; i < pages; ++i) {
            if (i > 0) writer.newPage();
            p.drawText(600, 1200, QStringLiteral("page %1").arg(i + 1));
        }
        return file(name);
    }

    QTemporaryDir dir_;
    std::unique_ptr<CMainFrame> frame_;
    CFolivoView* view_ = nullptr;
};

// The three ways a file reaches the program; the PDF opens in the PDF view whatever the case
// of its extension, and PageDown reaches every page of it.
TEST_F(UsersFileTest, APdfFileOpensInThePdfViewWithEveryPageReachable)
{
    const struct {
        const char* name;
        bool startUp;  // the program's own argument, not a hand-over
        std::function<std::string(const QString& path)> text;
    } forms[] = {
        {"pages.pdf", true,
         [this](const QString& path) {
             // Relative to the folder the program was started in.
             const QString old = QDir::currentPath();
             QDir::setCurrent(dir_.path());
             const std::string text = handoverTextFromArgument(QFileInfo(path).fileName().toStdString());
             QDir::setCurrent(old);
             return text;
         }},
        {"Scan.PDF", false, [](const QString& path) { return path.toStdString(); }},
        {"页 面.pdf", false, [](const QString& path) { return QUrl::fromLocalFile(path).toEncoded().toStdString(); }},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        const QString pdf = writePdf(QString::fromUtf8(form.name), 3);
        BoxAnswerer boxes;
        frame_->onMessage({UM_SELECT_PANE, 0, 0, {}});  // the user was in the library
        handOver(form.text(pdf), form.startUp);
        EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join('|').toStdString();
        EXPECT_FALSE(view_->pictureMode());
        pdf::PdfPageView* shown = view_->pdfView();
        ASSERT_NE(shown, nullptr);
        ASSERT_TRUE(shown->hasDocument());
        EXPECT_EQ(shown->pageCount(), 3);
        EXPECT_EQ(view_->currentFile().toStdString(), pdf.toStdString());

        // The keys go where the user's focus is, as typed.
        for (int i = 0; i < 60 && shown->currentPage() < 2; ++i) {
            QWidget* focus = QApplication::focusWidget();
            ASSERT_NE(focus, nullptr);
            QTest::keyClick(focus, Qt::Key_PageDown);
        }
        EXPECT_EQ(shown->currentPage(), 2);
        EXPECT_TRUE(QFile::exists(pdf)) << "the user's file is the user's";
    }
    frame_.reset();
    for (const auto& form : forms) EXPECT_TRUE(QFile::exists(file(QString::fromUtf8(form.name)))) << form.name;
}

// The frame on screen of a picture of several names itself in the window's title.
TEST_F(UsersFileTest, TheLastFrameOfAPictureTitlesTheWindow)
{
    for (const char* name : {"anim.gif", "scan.tif"}) {
        SCOPED_TRACE(name);
        const QString path = file(QString::fromUtf8(name));
        ASSERT_EQ(QProcess::execute("convert", {"-size", "10x6", "xc:red", "-size", "10x6", "xc:blue", path}), 0)
            << "convert (imagemagick) is needed";
        BoxAnswerer boxes;  // "Read all?": OK
        handOver(path.toStdString());
        EXPECT_EQ(boxes.texts.join('|').toStdString(), "File with 2 images. Read all?");
        EXPECT_EQ(frame_->windowTitle().toStdString(), std::string(name) + " (2) - Quorvel电子文献阅读器");
    }
}

}  // namespace
