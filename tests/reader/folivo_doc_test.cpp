// The reader document: opening by extension, frames, the error texts the user sees, saving,
// the save dialog's proposal and the picture commands' enabling.
#include "tests/support/test_home.h"

#include "reader/folivo_doc.h"
#include "reader/image_formats.h"
#include "reader_test_support.h"

#include <QDir>
#include <QImage>
#include <QSignalSpy>

#include <functional>

namespace folivo {
namespace {

using test::run;

const auto* const kQtEnv = ::testing::AddGlobalTestEnvironment(new test::QtAppEnvironment);

// Answers the document's questions as the test says and records what was asked.
class RecordingPrompts : public DocPrompts {
public:
    void message(const QString& text) override { messages << text; }
    bool confirm(const QString& text) override
    {
        questions << text;
        return answer;
    }
    QString askSavePath(const SaveDialogRequest& r) override
    {
        request = r;
        ++dialogs;
        return savePath;
    }
    void setBusy(bool busy) override { busyCalls << busy; }

    QStringList messages;
    QStringList questions;
    bool answer = true;
    QString savePath;
    SaveDialogRequest request;
    int dialogs = 0;
    QList<bool> busyCalls;
};

class DocTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir_.filePath(name); }
    QString writePng(const QString& name, int w = 6, int h = 4)
    {
        QImage image(w, h, QImage::Format_RGB32);
        image.fill(qRgb(0, 200, 0));
        EXPECT_TRUE(image.save(path(name), "PNG"));
        return path(name);
    }

    QTemporaryDir dir_;
    RecordingPrompts prompts_;
    CFolivoDoc doc_{prompts_};
};

TEST_F(DocTest, OpensByLowerCasedExtension)
{
    QImage image(8, 5, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(path("page.JPG"), "JPEG"));
    ASSERT_TRUE(doc_.OnOpenDocument(path("page.JPG")));
    ASSERT_NE(doc_.CurrentImage(), nullptr);
    EXPECT_EQ(doc_.CurrentImage()->GetType(), kImageJpg);
    EXPECT_EQ(doc_.CurrentImage()->GetWidth(), 8);
    EXPECT_FALSE(doc_.IsDjvu());
    EXPECT_TRUE(prompts_.messages.isEmpty());

    // No type by extension: the kit recognises the content.
    writePng("icon.cur");
    ASSERT_TRUE(doc_.OnOpenDocument(path("icon.cur")));
    EXPECT_EQ(doc_.CurrentImage()->GetType(), kImagePng);
}

TEST_F(DocTest, FailuresTellTheUser)
{
    EXPECT_FALSE(doc_.OnOpenDocument(path("noextension")));
    EXPECT_TRUE(prompts_.messages.isEmpty());

    ASSERT_TRUE(test::writeFile(path("broken.png"), "\x89PNG\r\n\x1a\n broken"));
    EXPECT_FALSE(doc_.OnOpenDocument(path("broken.png")));
    ASSERT_EQ(prompts_.messages.size(), 1);
    EXPECT_FALSE(prompts_.messages[0].isEmpty());
    EXPECT_EQ(doc_.CurrentImage(), nullptr);

    // A DjVu header whose FORM claims 16 bytes where 4 follow. The literal is split so that
    // "\x10" stays one byte before "DJVU", and its length is given: it holds NULs.
    const char damaged[] = "AT&TFORM\0\0\0\x10"
                           "DJVU";
    ASSERT_TRUE(test::writeFile(path("broken.djvu"), QByteArray(damaged, sizeof damaged - 1)));
    ASSERT_EQ(QFileInfo(path("broken.djvu")).size(), 16);
    EXPECT_FALSE(doc_.OnOpenDocument(path("broken.djvu")));
    EXPECT_EQ(prompts_.messages.last(), QStringLiteral("文件被损坏"));
    EXPECT_TRUE(doc_.IsDjvu());
    EXPECT_FALSE(doc_.DjvuOpened());

    // A lower-case ".htm" is a picture file here, and not one the kit knows.
    ASSERT_TRUE(test::writeFile(path("page.htm"), "<html><body>text</body></html>"));
    EXPECT_FALSE(doc_.OnOpenDocument(path("page.htm")));
    EXPECT_EQ(prompts_.messages.last(), QStringLiteral("Unknown file format"));
}

TEST_F(DocTest, APictureWhoseLibraryIsMissingSaysWhich)
{
    run("convert", {"-size", "30x20", "xc:orange", path("p.ppm")});
    run("c44", {path("p.ppm"), path("p.djvu")});
    run("convert", {"-size", "30x20", "xc:orange", path("p.pcx")});
    QTemporaryDir empty;
    test::ProgramModuleDirs noModules({empty.path()});
    test::DjvuLibraryFile noDjvu("libfolivo-no-djvulibre.so.21");
    const struct {
        const char* file;
        const char* named;  // in the message the user sees
    } cases[] = {{"p.djvu", "libfolivo-no-djvulibre.so.21"}, {"p.pcx", "libfolivo_magick.so"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_FALSE(doc_.OnOpenDocument(path(c.file)));
        ASSERT_FALSE(prompts_.messages.isEmpty());
        EXPECT_TRUE(prompts_.messages.last().contains(QLatin1String(c.named)))
            << prompts_.messages.last().toStdString();
        EXPECT_FALSE(doc_.CurrentImage() && doc_.CurrentImage()->IsValid());
    }
}

TEST_F(DocTest, MultiFrameFilesAreOfferedFrameByFrame)
{
    run("convert", {"-size", "10x6", "xc:red", "-size", "10x6", "xc:blue", path("two.gif")});
    QSignalSpy updates(&doc_, &CFolivoDoc::updateAllViews);
    ASSERT_TRUE(doc_.OnOpenDocument(path("two.gif")));
    EXPECT_EQ(prompts_.questions, QStringList{"File with 2 images. Read all?"});
    EXPECT_EQ(doc_.GetTitle(), "two.gif (2)");
    EXPECT_EQ(qBlue(doc_.CurrentImage()->image().pixel(1, 1)), 255);
    ASSERT_EQ(updates.size(), 1);
    EXPECT_EQ(updates[0][0].toInt(), kHintNewPicture);

    // Cancel keeps the first frame, and a reused picture starts again at frame 0.
    prompts_.answer = false;
    doc_.SetTitle("Untitled");
    run("convert", {"-size", "10x6", "xc:red", "-size", "10x6", "xc:blue", path("two.tif")});
    ASSERT_TRUE(doc_.OnOpenDocument(path("two.tif")));
    EXPECT_EQ(doc_.GetTitle(), "Untitled");
    EXPECT_EQ(qRed(doc_.CurrentImage()->image().pixel(1, 1)), 255);
}

TEST_F(DocTest, DjvuPageAndRasterPictureAreKeptSideBySide)
{
    run("convert", {"-size", "300x200", "xc:orange", path("p.ppm")});
    run("c44", {path("p.ppm"), path("p.djvu")});
    writePng("r.png");
    ASSERT_TRUE(doc_.OnOpenDocument(path("r.png")));
    CxImage* raster = doc_.CurrentImage();
    doc_.SetRotated(true);
    ASSERT_TRUE(doc_.OnOpenDocument(path("p.djvu")));
    EXPECT_FALSE(doc_.IsRotated());
    EXPECT_TRUE(doc_.IsDjvu());
    EXPECT_TRUE(doc_.DjvuOpened());
    EXPECT_EQ(doc_.CurrentImage(), doc_.Djvu());
    EXPECT_EQ(doc_.Picture(), raster);  // still in memory
    CxImageDJVU* adapter = doc_.Djvu();
    ASSERT_TRUE(adapter->GetDjvuFromScale(0.5));

    // Saving a rendered page writes the pixels at the current zoom.
    ASSERT_TRUE(doc_.OnSaveDocument(path("page.bmp")));
    EXPECT_EQ(QImage(path("page.bmp")).size(), QSize(150, 100));
    EXPECT_FALSE(doc_.OnSaveDocument(path("page.djvu")));

    ASSERT_TRUE(doc_.OnOpenDocument(path("p.djvu")));
    EXPECT_EQ(doc_.Djvu(), adapter);  // reused
    ASSERT_TRUE(doc_.OnOpenDocument(path("r.png")));
    EXPECT_EQ(doc_.CurrentImage(), raster);
}

TEST_F(DocTest, SavesByExtension)
{
    writePng("r.png", 9, 7);
    EXPECT_FALSE(doc_.OnSaveDocument(path("nothing.bmp")));  // no picture yet
    ASSERT_TRUE(doc_.OnOpenDocument(path("r.png")));
    const struct {
        const char* name;
        bool saved;
    } cases[] = {{"out.BMP", true},  {"out.tif", true},  {"out.gif", true},  {"out", false},
                 {"out.xyz", false}, {"out.wmf", false}, {"out.djvu", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(doc_.OnSaveDocument(path(c.name)), c.saved);
        EXPECT_EQ(QFile::exists(path(c.name)), c.saved);
        if (c.saved) EXPECT_EQ(QImage(path(c.name)).size(), QSize(9, 7));
    }
}

TEST_F(DocTest, SaveAsProposesANameAndCleansUpAFailedSave)
{
    doc_.OnFileSaveAs();
    EXPECT_EQ(prompts_.dialogs, 0);  // nothing to save

    QImage image(8, 5, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(path("page.jpg"), "JPEG"));
    ASSERT_TRUE(doc_.OnOpenDocument(path("page.jpg")));

    prompts_.savePath = path("copy.png");
    doc_.OnFileSaveAs();
    EXPECT_EQ(prompts_.request.caption, "Save image file");
    EXPECT_EQ(prompts_.request.proposedName, QDir::homePath() + "/Untitled.jpg");  // no Pictures folder
    EXPECT_EQ(prompts_.request.defaultSuffix, "jpg");
    EXPECT_EQ(prompts_.request.filters.size(), 16);
    EXPECT_EQ(prompts_.request.filters[prompts_.request.selectedFilter], "JPG files (*.jpg *.jpeg)");
    EXPECT_EQ(QImage(path("copy.png")).size(), QSize(8, 5));  // the typed extension decides
    EXPECT_EQ(prompts_.busyCalls, (QList<bool>{true, false}));

    doc_.SetTitle("page.jpg (2)#");
    doc_.OnFileSaveAs();
    EXPECT_EQ(prompts_.request.proposedName, path("UntitledImage.jpg"));  // where the last save went
    doc_.SetPathName("/books/page.jpg");
    doc_.OnFileSaveAs();
    EXPECT_EQ(prompts_.request.proposedName, "/books/page.jpg");

    // A failed save leaves no file behind, and never removes one that was there before.
    prompts_.savePath = path("copy.DJVU");
    doc_.OnFileSaveAs();
    EXPECT_FALSE(QFile::exists(path("copy.DJVU")));
    ASSERT_TRUE(test::writeFile(path("kept.djvu"), "earlier file"));
    prompts_.savePath = path("kept.djvu");
    doc_.OnFileSaveAs();
    EXPECT_EQ(test::readFile(path("kept.djvu")), QByteArray("earlier file"));

    // Cancel does nothing: no file, no message, no busy cursor, the document as it was.
    prompts_.savePath.clear();
    const int before = prompts_.dialogs;
    const QStringList filesBefore = QDir(dir_.path()).entryList(QDir::Files, QDir::Name);
    const QStringList messagesBefore = prompts_.messages;
    const QList<bool> busyBefore = prompts_.busyCalls;
    doc_.OnFileSaveAs();
    EXPECT_EQ(prompts_.dialogs, before + 1);
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files, QDir::Name), filesBefore);
    EXPECT_EQ(prompts_.messages, messagesBefore);
    EXPECT_EQ(prompts_.busyCalls, busyBefore);
    EXPECT_EQ(doc_.GetPathName(), QStringLiteral("/books/page.jpg"));
    EXPECT_EQ(QImage(path("copy.png")).size(), QSize(8, 5));
}

// The dialog proposes the page's own name, as its mail copy is named, in the folder saved to
// last; before any save (or when that folder has gone) the Pictures folder, else home.
TEST_F(DocTest, SaveAsProposesThePagesNameInTheFolderSavedToLast)
{
    const QString home = QDir::homePath();
    const QString pictures = home + "/Pictures";
    writePng("page.png");
    ASSERT_TRUE(doc_.OnOpenDocument(path("page.png")));
    doc_.SetPageName(QStringLiteral("样书 - 第1/2页#"));
    const QString name = QStringLiteral("样书 - 第1_2页#.png");
    const QString elsewhere = path("elsewhere");
    const struct {
        const char* step;
        std::function<void()> before;
        QString saveTo;  // what the user picks; empty: cancel
        QString proposed;
    } steps[] = {
        {"no Pictures folder", [] {}, {}, home + "/" + name},
        {"a Pictures folder", [&] { QDir().mkpath(pictures); }, elsewhere + "/copy.png", pictures + "/" + name},
        {"saved elsewhere", [] {}, {}, elsewhere + "/" + name},
        {"that folder gone", [&] { QDir(elsewhere).removeRecursively(); }, {}, pictures + "/" + name},
    };
    QDir().mkpath(elsewhere);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        step.before();
        prompts_.savePath = step.saveTo;
        doc_.OnFileSaveAs();
        EXPECT_EQ(prompts_.request.proposedName.toStdString(), step.proposed.toStdString());
    }
    // A user's own file is titled with its file name: no second extension.
    doc_.SetPageName(QStringLiteral("mine.PNG"));
    doc_.OnFileSaveAs();
    EXPECT_EQ(prompts_.request.proposedName.toStdString(), (pictures + "/mine.PNG").toStdString());
    QDir(pictures).removeRecursively();
}

TEST_F(DocTest, PictureCommandsEnabling)
{
    const int commands[] = {ID_PICTURE_ZOOM_IN,      ID_PICTURE_ZOOM_OUT, ID_PICTURE_TOOL_ZOOM, ID_PICTURE_TOOL_PAN,
                            ID_PICTURE_MIRROR,       ID_PICTURE_FLIP,     ID_PICTURE_NEGATIVE,  ID_PICTURE_ROTATE_LEFT,
                            ID_PICTURE_ROTATE_RIGHT, ID_PICTURE_COPY,     ID_PICTURE_PRINT,     ID_PICTURE_SAVE_AS};
    for (int id : commands) EXPECT_FALSE(doc_.OnUpdatePictureCommand(id).enabled) << id;
    EXPECT_TRUE(doc_.OnUpdatePictureCommand(ID_PICTURE_ZOOM_LIST).enabled);

    ASSERT_TRUE(doc_.OnOpenDocument(writePng("r.png")));
    for (int id : commands) EXPECT_TRUE(doc_.OnUpdatePictureCommand(id).enabled) << id;
    EXPECT_TRUE(doc_.OnUpdatePictureCommand(ID_PICTURE_TOOL_PAN).checked);

    doc_.SetTool(kToolZoomRect);
    EXPECT_TRUE(doc_.OnUpdatePictureCommand(ID_PICTURE_TOOL_ZOOM).checked);
    EXPECT_FALSE(doc_.OnUpdatePictureCommand(ID_PICTURE_TOOL_PAN).checked);

    // Zoom steps from 1.0: four steps in stay enabled up to 1.953125; 2.44 disables zoom in
    // and the zoom tool, which falls back to pan.
    doc_.SetNominalZoom(1.953125f);
    EXPECT_TRUE(doc_.OnUpdatePictureCommand(ID_PICTURE_ZOOM_IN).enabled);
    doc_.SetNominalZoom(2.44140625f);
    EXPECT_FALSE(doc_.OnUpdatePictureCommand(ID_PICTURE_ZOOM_IN).enabled);
    const auto tool = doc_.OnUpdatePictureCommand(ID_PICTURE_TOOL_ZOOM);
    EXPECT_FALSE(tool.enabled);
    EXPECT_FALSE(tool.checked);
    EXPECT_EQ(doc_.Tool(), kToolPan);
    doc_.SetNominalZoom(0.12f);
    EXPECT_FALSE(doc_.OnUpdatePictureCommand(ID_PICTURE_ZOOM_OUT).enabled);
}

TEST_F(DocTest, RubberBandHoldsAtMost8000Points)
{
    for (int i = 0; i < CFolivoDoc::kMaxRubberPoints; ++i) ASSERT_TRUE(doc_.AddRubberPoint({i, i}));
    EXPECT_FALSE(doc_.AddRubberPoint({1, 1}));
    EXPECT_EQ(doc_.RubberCount(), 8000);
    doc_.ClearRubberBand();
    EXPECT_EQ(doc_.RubberCount(), 0);
    EXPECT_EQ(doc_.DisplayZoom(), 1.0f);
    EXPECT_EQ(doc_.NominalZoom(), 1.0f);
    EXPECT_FALSE(doc_.IsModified());
}

}  // namespace
}  // namespace folivo
