/*
 * Holds one page at a time for the reader, as a raster picture or a DjVu page, and moves it in and
 * out by opening, adopting, taking and saving. isDjvu_ decides which of the two holders
 * CurrentImage() returns, so opening and adopting set it before they fill a holder; the other
 * holder may still own an earlier picture. Opening and saving both choose the format from the
 * path's extension. Saving through the dialog builds a proposed name and folder, asks for the
 * path, then writes.
 */
#include "reader/folivo_doc.h"

#include "reader/image_formats.h"
#include "reader/page_geometry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace folivo {

namespace {

const QString kUntitled = QStringLiteral("Untitled");

// The writable or readable rows as a Qt file dialog shows them: "BMP files (*.bmp)".
QStringList dialogFilters(bool writable)
{
    // Keeps the table's order and skips the same rows as imageFormatPosition(), so a position from
    // there is a valid index into this list. "*.jpg;*.jpeg" becomes "JPG files (*.jpg *.jpeg)", as
    // Qt separates patterns with spaces.
    QStringList filters;
    for (const auto& row : imageFormatTable()) {
        if (!(writable ? row.writable : row.readable)) continue;
        filters << QStringLiteral("%1 (%2)").arg(QString::fromLatin1(row.description),
                                                 QString::fromLatin1(row.pattern).replace(';', ' '));
    }
    return filters;
}

}  // namespace

QString pageFileName(const QString& title, const QString& extension)
{
    QString name = title;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    const QString suffix = QLatin1Char('.') + extension;
    // With extension "jpg", "Book/3" has become "Book_3" and ends as "Book_3.jpg", while
    // "Scan.JPG" stays as it is.
    if (!extension.isEmpty() && !name.endsWith(suffix, Qt::CaseInsensitive)) name += suffix;
    return name;
}

CFolivoDoc::CFolivoDoc(DocPrompts& prompts, QObject* parent) : QObject(parent), prompts_(prompts), title_(kUntitled)
{
    // Room for the largest band at once: AddRubberPoint() stops at this count and clear() keeps
    // the capacity, so a drag never reallocates.
    rubber_.reserve(kMaxRubberPoints);
}

CFolivoDoc::~CFolivoDoc() = default;

bool CFolivoDoc::OnNewDocument()
{
    // Without a path, proposedSaveName() builds its proposal from the page name or title instead.
    pathName_.clear();
    SetTitle(kUntitled);
    return true;
}

void CFolivoDoc::SetTitle(const QString& title)
{
    title_ = title;
    emit titleChanged(title_);
}

CxImage* CFolivoDoc::CurrentImage()
{
    // Null once TakePicture() has moved the page out, even if the other holder still has a
    // picture.
    if (isDjvu_) return djvu_.get();
    return picture_.get();
}

bool CFolivoDoc::AddRubberPoint(QPoint point)
{
    if (int(rubber_.size()) >= kMaxRubberPoints) return false;
    rubber_.push_back(point);
    return true;
}

bool CFolivoDoc::OnOpenDocument(const QString& path)
{
    const std::string extension = lowerExtension(path.toStdString());
    // Returns before any member changes, so the current page stays as it was.
    if (extension.empty()) return false;
    const int type = imageTypeFromExtension(extension);
    // Set before the open is tried, so after a failure CurrentImage() does not fall back to a
    // picture of the other kind.
    isDjvu_ = type == kImageDjvu;
    quarterTurns_ = 0;
    if (isDjvu_) return openDjvu(path);
    // An extension that is not listed arrives here as kImageUnknown, and the kit then detects the
    // format by content.
    return openPicture(path, type);
}

void CFolivoDoc::AdoptPicture(PreparedPicture picture)
{
    quarterTurns_ = 0;
    // The DjVu pointer alone tells the kind. With neither pointer set, picture_ becomes null and
    // the document has no current image.
    isDjvu_ = picture.djvu != nullptr;
    if (isDjvu_) {
        djvu_ = std::move(picture.djvu);
        // Set without a check: the page handed in must already be decoded.
        djvuOpened_ = true;
    } else {
        picture_ = std::move(picture.picture);
    }
}

PreparedPicture CFolivoDoc::TakePicture()
{
    PreparedPicture out;
    if (isDjvu_ && djvuOpened_ && djvu_ && djvu_->IsValid()) {
        // Read before the move on the next line, which leaves djvu_ null.
        out.scale = djvu_->g().scale;
        out.djvu = std::move(djvu_);
        // Goes with the emptied djvu_; openDjvu() creates a new object when it finds none.
        djvuOpened_ = false;
    } else if (!isDjvu_ && picture_ && picture_->IsValid() && picture_->GetNumFrames() <= 1) {
        out.picture = std::move(picture_);
    }
    return out;
}

bool CFolivoDoc::openDjvu(const QString& path)
{
    if (djvu_)
        djvu_->Destroy();
    else
        djvu_ = std::make_unique<CxImageDJVU>();
    // The object stays in djvu_ even when decoding fails, so djvuOpened_ is what tells a decoded
    // page from a failed one.
    djvuOpened_ = djvu_->Decode(path.toStdString().c_str());
    if (djvuOpened_) return true;
    // A reason only when DjVuLibre itself is missing; any other failure is the file's.
    const std::string& why = djvu_->GetLastError();
    prompts_.message(why.empty() ? QStringLiteral("文件被损坏") : QString::fromStdString(why));
    return false;
}

bool CFolivoDoc::openPicture(const QString& path, int type)
{
    const std::string file = path.toStdString();
    if (picture_)
        picture_->Destroy();
    else
        picture_ = std::make_unique<CxImage>();
    // Clears the frame number and error left by the previous picture, so a reused object starts
    // again at frame 0.
    picture_->Startup(type);
    picture_->Load(file, type);
    // Validity, not Load()'s result, decides. On failure the message is taken from the object
    // before reset() destroys it, and CurrentImage() then returns null.
    if (!picture_->IsValid()) {
        prompts_.message(QString::fromStdString(picture_->GetLastError()));
        picture_.reset();
        return false;
    }
    const int frames = picture_->GetNumFrames();
    // Declining keeps frame 0, which is already loaded. Accepting steps through the rest, each
    // replacing the one before: with 3 frames, j runs 1 to 2 and the third stays on screen.
    if (frames > 1 && prompts_.confirm(QString::asprintf("File with %d images. Read all?", frames))) {
        const QString name = QFileInfo(path).fileName();
        for (int j = 1; j < frames; ++j) {
            // One document in this program: each "new document" for a frame is this one.
            OnNewDocument();
            auto frame = std::make_unique<CxImage>(type);
            // Must follow the constructor, which resets the frame to 0, and precede Load(), which
            // reads the frame set here.
            frame->SetFrame(j);
            frame->Load(file, type);
            if (!frame->IsValid()) {
                // Keep the last frame that did read rather than showing an empty picture.
                prompts_.message(QString::fromStdString(frame->GetLastError()));
                break;
            }
            picture_ = std::move(frame);
            // Frame indexes start at 0 and titles at 1: j = 1 of "scan.tif" gives "scan.tif (2)".
            // The picture is replaced before the signals, so a listener finds the new frame in
            // CurrentImage().
            SetTitle(QStringLiteral("%1 (%2)").arg(name).arg(j + 1));
            emit frameTitleChanged(title_);
            emit updateAllViews(kHintNewPicture);
        }
    }
    return true;
}

bool CFolivoDoc::OnSaveDocument(const QString& path)
{
    const std::string extension = lowerExtension(path.toStdString());
    if (extension.empty()) return false;
    const int type = imageTypeFromExtension(extension);
    // Opening lets the kit detect an unknown type by content; writing needs a definite format.
    if (type == kImageUnknown) return false;
    CxImage* image = CurrentImage();
    if (!image) return false;
    return image->Save(path.toStdString(), type);
}

QString CFolivoDoc::proposedSaveName() const
{
    if (!pathName_.isEmpty()) return pathName_;
    // The page's name, as its mail copy is named; without one, the document's title.
    QString title = pageName_;
    if (title.isEmpty()) {
        title = title_;
        for (QChar bad : QStringLiteral("#%;/\\")) {
            if (title.contains(bad)) {
                // One such character replaces the whole title. A page name skips this test, and
                // pageFileName() turns its "/" into "_".
                title = QStringLiteral("UntitledImage");
                break;
            }
        }
    }
    const CxImage* image = isDjvu_ ? static_cast<const CxImage*>(djvu_.get()) : picture_.get();
    // Empty for a picture without a type, as no table row has type 0; pageFileName() then adds no
    // suffix.
    const std::string extension = image ? imageFirstExtension(image->GetType()) : std::string();
    return QDir(saveFolder()).filePath(pageFileName(title, QString::fromStdString(extension)));
}

QString CFolivoDoc::saveFolder() const
{
    // Never the working directory, which is the program's own folder as often as not.
    if (!lastSaveFolder_.isEmpty() && QFileInfo(lastSaveFolder_).isDir()) return lastSaveFolder_;
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (!pictures.isEmpty() && QFileInfo(pictures).isDir()) return pictures;
    return QDir::homePath();
}

void CFolivoDoc::OnFileSaveAs()
{
    CxImage* image = CurrentImage();
    if (!image) return;
    const int type = image->GetType();
    SaveDialogRequest request;
    request.caption = QStringLiteral("Save image file");
    request.proposedName = proposedSaveName();
    request.filters = dialogFilters(true);
    const int position = imageFormatPosition(type, true);
    // A type without a writable row, such as WMF, gives -1 and selects row 0, "Supported files".
    // The filter only guides the dialog: OnSaveDocument() goes by the extension of the chosen
    // path.
    request.selectedFilter = position >= 0 ? position : 0;
    request.defaultSuffix = QString::fromStdString(imageFirstExtension(type));
    const QString path = prompts_.askSavePath(request);
    if (path.isEmpty()) return;

    // The save writes the file only once the picture is encoded, and atomically. So a failed
    // save has written nothing, and only a file that this save created may be removed: a file
    // that was there before is left as it was.
    const bool existed = QFileInfo::exists(path);
    prompts_.setBusy(true);
    const bool saved = OnSaveDocument(path);
    prompts_.setBusy(false);
    if (saved) lastSaveFolder_ = QFileInfo(path).absolutePath();
    if (!saved && !existed) QFile::remove(path);
}

CFolivoDoc::CommandState CFolivoDoc::OnUpdatePictureCommand(int id)
{
    const bool image = CurrentImage() != nullptr;
    switch (id) {
    case ID_PICTURE_ZOOM_IN: return {image && zoomInOffered(nominalZoom_), false};
    case ID_PICTURE_ZOOM_OUT: return {image && zoomOutOffered(nominalZoom_), false};
    case ID_PICTURE_ZOOM_LIST: return {true, false};
    case ID_PICTURE_TOOL_ZOOM:
        // Done before the state is built, so the same answer already reports the zoom tool as
        // unchecked.
        if (nominalZoom_ >= kZoomInLimit) tool_ = kToolPan;
        return {image && zoomInOffered(nominalZoom_), tool_ == kToolZoomRect};
    case ID_PICTURE_TOOL_PAN: return {image, tool_ == kToolPan};
    case ID_PICTURE_MIRROR:
    case ID_PICTURE_FLIP:
    case ID_PICTURE_NEGATIVE:
    case ID_PICTURE_ROTATE_LEFT:
    case ID_PICTURE_ROTATE_RIGHT:
    case ID_PICTURE_COPY:
    case ID_PICTURE_PRINT:
    case ID_PICTURE_SAVE_AS: return {image, false};
    default: return {false, false};
    }
}

}  // namespace folivo
