#include "reader/views/folivo_view.h"

#include "app/core/command_ids.h"
#include "app/core/app_state.h"
#include "app/core/catalog_state.h"
#include "app/core/gbk.h"
#include "app/core/messages.h"
#include "app/core/qt_window.h"
#include "app/core/user_dirs.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "reader/prepared_page_messages.h"
#include "reader/views/doc_prompts_qt.h"
#include "reader/views/picture_toolbar.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStringDecoder>

namespace folivo {
namespace {

// The hatch of the background: a diagonal cross every 8 pixels, grey on white.
const QPixmap& hatchTile()
{
    static const QPixmap tile = [] {
        QImage img(8, 8, QImage::Format_RGB32);
        img.fill(Qt::white);
        for (int i = 0; i < 8; ++i) {
            img.setPixel(i, i, qRgb(191, 191, 191));
            img.setPixel(7 - i, i, qRgb(191, 191, 191));
        }
        return QPixmap::fromImage(img);
    }();
    return tile;
}

// A path is the file system's bytes (UTF-8), never GBK: no guessing.
QString decodePath(const char* path)
{
    return path ? QFile::decodeName(path) : QString();
}

// Titles from the catalog are GBK (a title comes from the book); UTF-8 is taken too.
QString decodeText(const char* text)
{
    if (!text || !*text) return {};
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString s = utf8(QByteArray(text));
    if (!utf8.hasError()) return s;
    return QString::fromStdString(gbkToUtf8(text));
}

bool isUnderPrivateTemp(const QString& path)
{
    const QString dir = QFileInfo(QString::fromStdString(privateTempDir())).canonicalFilePath();
    const QString file = QFileInfo(path).canonicalFilePath();
    return !dir.isEmpty() && !file.isEmpty() && file.startsWith(dir + "/");
}

std::string gbk(const QString& s)
{
    return utf8ToGbk(s.toStdString());
}
QString fromGbk(const std::string& s)
{
    return QString::fromStdString(gbkToUtf8(s));
}

}  // namespace

CFolivoView::CFolivoView(QWidget* parent, DocPrompts* prompts, QMainWindow* frame, const std::string& styleDir)
    : QAbstractScrollArea(parent), frame_(frame)
{
    setObjectName(window_name::kFolivoView);
    if (!prompts) {
        ownPrompts_ = std::make_unique<QtDocPrompts>(this);
        prompts = ownPrompts_.get();
    }
    prompts_ = prompts;
    doc_ = std::make_unique<CFolivoDoc>(*prompts_, this);
    connect(doc_.get(), &CFolivoDoc::updateAllViews, this, [this](int hint) { onUpdate(hint); });
    connect(doc_.get(), &CFolivoDoc::frameTitleChanged, this, &CFolivoView::pictureTitleChanged);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setMouseTracking(false);
    setFocusPolicy(Qt::StrongFocus);

    dashTimer_.setInterval(100);
    connect(&dashTimer_, &QTimer::timeout, this, [this] {
        dashPhase_ = (dashPhase_ + 1) % 8;
        viewport()->update(rubberBounds());
    });

    // The picture toolbar starts disabled; it is shown and enabled with the first picture.
    if (frame_) {
        toolbar_ = new CPictureToolBar(*this, frame_);
        // A row of its own under the main toolbar: side by side the two no longer fit a window
        // 1,280 pixels wide, and the last buttons would be reachable only through the overflow.
        frame_->addToolBarBreak(Qt::TopToolBarArea);
        frame_->addToolBar(Qt::TopToolBarArea, toolbar_);
    } else {
        looseToolbar_ = std::make_unique<CPictureToolBar>(*this);
        toolbar_ = looseToolbar_.get();
    }
    toolbar_->setEnabled(false);
    toolbar_->setVisible(false);

    styleDir_ = styleDir.empty() ? configDir() : styleDir;
    makeDirs(styleDir_, 0700);
    dataDir_ = programDataDir();
    style_ = LoadTextStyle(styleDir_, dataDir_);

    // The page files go when the program ends, even if the window is never torn down.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        removeOwnedFiles();
        prepared_->clear();
    });
    prepared_ = std::make_unique<PreparedPages>();

    handle_ = makeQtWindow(this, this);
    WindowRegistry::add(window_name::kFolivoView, handle_);
    // The catalog view hands its first page to "PICTURE_VIEW": be there before it.
    WindowRegistry::add(window_name::kPageView, handle_);
}

CFolivoView::~CFolivoView()
{
    WindowRegistry::remove(window_name::kPageView, handle_);
    WindowRegistry::remove(window_name::kFolivoView, handle_);
    dashTimer_.stop();
    removeOwnedFiles();
    prepared_.reset();
    // The pages go before the profile they were made in.
    // (also those released but not yet deleted).
    const QObjectList children = this->children();
    for (QObject* child : children)
        if (child->inherits("folivo::CTextPageView")) delete child;
    delete pdf_.widget();
    delete profile_;
    if (toolbar_ && !looseToolbar_) delete toolbar_;
}

// ---------------------------------------------------------------------------------------------
// Messages and commands

LResult CFolivoView::onMessage(const WindowMessage& m)
{
    switch (m.id) {
    case UM_PAGE_SHOW:
        showPage(decodePath(reinterpret_cast<const char*>(m.wParam)),
                 decodeText(reinterpret_cast<const char*>(m.lParam)), std::any_cast<UserFile>(&m.data) != nullptr);
        return 0;
    case UM_PAGE_DISCARD: discardPage(); return 0;
    case UM_PAGE_CLOSE: closePage(); return 0;
    case UM_TEXT_STYLE_RESET: return resetTextStyle();
    case UM_PAGE_PREPARE:
        return prepareAhead(decodePath(reinterpret_cast<const char*>(m.wParam)),
                            reinterpret_cast<const char*>(m.lParam))
                   ? 1
                   : 0;
    case UM_PAGE_SHOW_PREPARED:
        return showPreparedPage(reinterpret_cast<const char*>(m.wParam),
                                decodeText(reinterpret_cast<const char*>(m.lParam)))
                   ? 1
                   : 0;
    case UM_PAGE_KEEP: return keepShownPage(reinterpret_cast<const char*>(m.wParam)) ? 1 : 0;
    case UM_PAGE_PREPARED_QUERY: return holdsPage(reinterpret_cast<const char*>(m.wParam)) ? 1 : 0;
    case kMailEnded: mailEnded(m.wParam != 0); return 0;
    default: return 0;
    }
}

std::optional<CommandState> CFolivoView::commandState(int id)
{
    switch (id) {
    case cmd::SendMail: return CommandState{!currentFile_.isEmpty(), std::nullopt};
    case cmd::NextPage:
    case cmd::PrevPage: return CommandState{WindowRegistry::find(window_name::kCatalogView) != nullptr, std::nullopt};
    case cmd::TextFont:
    case cmd::TextBackColor:
    case cmd::TextBackPicture: return CommandState{textPage_, std::nullopt};
    case ID_PICTURE_ZOOM_IN:
    case ID_PICTURE_ZOOM_OUT: {
        const auto s = doc_->OnUpdatePictureCommand(id);
        return CommandState{pictureMode_ && s.enabled, std::nullopt};
    }
    default: return std::nullopt;
    }
}

void CFolivoView::runCommand(int id)
{
    switch (id) {
    case cmd::SendMail: sendMail(); break;
    case cmd::NextPage: sendIfAlive(WindowRegistry::find(window_name::kCatalogView), {UM_PAGE_NEXT, 0, 0, {}}); break;
    case cmd::PrevPage: sendIfAlive(WindowRegistry::find(window_name::kCatalogView), {UM_PAGE_PREV, 0, 0, {}}); break;
    case cmd::TextFont: fontCommand(); break;
    case cmd::TextBackColor: backgroundColorCommand(); break;
    case cmd::TextBackPicture: backgroundPictureCommand(); break;
    case ID_PICTURE_ZOOM_IN:
    case ID_PICTURE_ZOOM_OUT: toolbar_->runCommand(id); break;
    default: break;
    }
}

// ---------------------------------------------------------------------------------------------
// Showing, discarding and closing

void CFolivoView::removeOwnedFiles()
{
    deleteOwnedFile();
    ownsCurrentFile_ = false;
    for (const QString& copy : mailCopies_) {
        QFile::remove(copy);
        QDir().rmdir(QFileInfo(copy).path());
    }
    mailCopies_.clear();
}

void CFolivoView::deleteOwnedFile()
{
    if (!currentFile_.isEmpty() && ownsCurrentFile_) QFile::remove(currentFile_);
}

void CFolivoView::showPage(const QString& path, const QString& title, bool usersFile)
{
    // The sender hands over a file of its own making, except for a user's own file (never
    // deleted nor changed) and for a local path or a single record (hand-over mode 1): then
    // only our private temporary files are ours to delete. Who
    // owns a file is settled when it comes (ownsCurrentFile_), so that the pages extracted
    // while a local book is read do not pile up until the program ends.
    leavePage();
    // The user asked for a page that was not prepared: it goes before any preparing.
    prepared_->stopWork();
    const std::string utf8 = path.toStdString();
    const PageDisplay display = usersFile ? displayForUsersFile(utf8) : displayForPath(utf8);
    textPage_ = display == PageDisplay::Text;
    pageFile_ = path;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QString failure;

    if (display == PageDisplay::Picture) {
        beginPicture(path, usersFile);
        doc_->OnOpenDocument(path);
        zoomNewPicture();
    } else if (!ensureBrowserMode(display, &failure)) {
        // Without its display the page cannot be shown: the view stays empty and says why.
        closePage();
    } else {
        pictureMode_ = false;
        hasContent_ = true;
        if (textPage_ && !usersFile) rewritePageFile(utf8, preparePage, style_);
        stopDash();
        if (display == PageDisplay::Text)
            navigateText();
        else
            pdf_->openFile(path);
    }
    endShow(path, title, usersFile, failure);
}

void CFolivoView::beginPicture(const QString& path, bool usersFile)
{
    // A new book's first picture is fitted to the width; the catalog publishes which book is
    // on screen (a user's own picture is a book of its own).
    const QString label = usersFile ? QStringLiteral("file:") + path : QString::fromStdString(currentBookLabel());
    if (!bookLabel_ || *bookLabel_ != label) {
        bookLabel_ = label;
        toolbar_->zoomList()->setCurrentIndex(kZoomFitWidth);
    }
    showToolBar(true);
    releaseBrowsers();
    pictureMode_ = true;
    hasContent_ = true;
    stopDash();
    selectTool(kToolPan);
}

void CFolivoView::zoomNewPicture()
{
    const int entry = toolbar_->zoomList()->currentIndex();
    if (entry == kZoomFitHeight)
        FitPage(false);
    else if (entry == kZoomFitWidth)
        FitPage(true);
    else
        SetZoom(toolbar_->zoomList()->shownZoom());
    scrollTo({0, 0});
    onUpdate(kHintNewPicture);
    toolbar_->setEnabled(true);
    toolbar_->updateStates();
}

void CFolivoView::endShow(const QString& path, const QString& title, bool usersFile, const QString& failure)
{
    currentFile_ = path;
    ownsCurrentFile_ = !usersFile && (HandoverMode != 1 || isUnderPrivateTemp(path));
    title_ = title.isEmpty() ? QStringLiteral("未命名") : title;
    doc_->SetPageName(title_);
    WindowRegistry::add(window_name::kPageView, handle_);
    // A file the user opened by name is what the user wants to look at: its keys (PageDown in a
    // PDF) go to it, also when the window is not active yet and the pane bar took the focus.
    if (usersFile) setFocus(Qt::OtherFocusReason);
    QApplication::restoreOverrideCursor();
    viewport()->update();
    if (!failure.isEmpty()) prompts_->message(failure);
    emit pageShown(path);
}

void CFolivoView::discardPage()
{
    // Another book: nothing prepared for the last one is of use any more.
    prepared_->clear();
    shownKey_.clear();
    if (currentFile_.isEmpty()) return;
    deleteOwnedFile();
    currentFile_.clear();
}

void CFolivoView::closePage()
{
    prepared_->clear();
    shownKey_.clear();
    hasContent_ = false;
    pictureMode_ = true;
    textPage_ = false;
    showToolBar(false);
    releaseBrowsers();
    onUpdate(kHintNewPicture);
}

void CFolivoView::showToolBar(bool show)
{
    toolbarShown_ = show;
    if (frame_) toolbar_->setVisible(show);
}

bool CFolivoView::ensureBrowserMode(PageDisplay display, QString* error)
{
    if (display == PageDisplay::Text && !web_) {
        // Chromium starts with the first text page only, and its module is loaded then: it is
        // slow to start and many books have none.
        WebViewModule* module = webViewModule(error);
        if (!module) return false;
        setScrollSize({});
        showToolBar(false);
        if (!profile_) profile_ = module->makeTextProfile(this);
        web_ = module->newTextView(profile_, this);
        web_->onLoadFinished([this](bool ok) { emit textPageLoaded(ok); });
        bookLabel_.reset();
    }
    if (display == PageDisplay::Pdf && !pdf_) {
        // Poppler too is loaded with the first PDF page.
        PdfViewModule* module = pdfViewModule(error);
        if (!module) return false;
        setScrollSize({});
        showToolBar(false);
        pdf_ = module->newPdfView(this);
        bookLabel_.reset();
    }
    QWidget* shown = display == PageDisplay::Text ? web_.widget() : pdf_.widget();
    QWidget* other = display == PageDisplay::Text ? pdf_.widget() : web_.widget();
    if (other) other->hide();
    shown->setGeometry(rect());
    shown->show();
    shown->raise();
    // The PDF display takes the keys given to the view: PageDown and PageUp turn the PDF's own
    // pages first (a text page leaves them to the book).
    const bool focused = holdsFocus();
    setFocusProxy(display == PageDisplay::Pdf ? shown : nullptr);
    if (focused) setFocus();
    return true;
}

bool CFolivoView::holdsFocus() const
{
    QWidget* focus = QApplication::focusWidget();
    return focus && (focus == this || isAncestorOf(focus));
}

void CFolivoView::releaseBrowsers()
{
    // The keys come back to the view itself, with the focus if a display had it.
    const bool focused = holdsFocus();
    setFocusProxy(nullptr);
    if (focused) setFocus();
    if (web_) {
        web_.widget()->hide();
        web_.widget()->deleteLater();
        web_ = nullptr;
    }
    if (pdf_) {
        pdf_.widget()->hide();
        pdf_.widget()->deleteLater();
        pdf_ = nullptr;
    }
}

void CFolivoView::navigateText()
{
    if (web_) web_->navigateFile(pageFile_, fromGbk(style_.BkPic));
}

void CFolivoView::refreshBrowser()
{
    if (!currentFile_.isEmpty() && !pictureMode_ && web_) web_->navigateFile(currentFile_, fromGbk(style_.BkPic));
}

// ---------------------------------------------------------------------------------------------
// Geometry, scrolling and drawing

QSize CFolivoView::clientSize() const
{
    return viewport()->size();
}

QPoint CFolivoView::scrollPosition() const
{
    return {horizontalScrollBar()->value(), verticalScrollBar()->value()};
}

void CFolivoView::scrollTo(QPoint p)
{
    horizontalScrollBar()->setValue(p.x());
    verticalScrollBar()->setValue(p.y());
}

void CFolivoView::setScrollSize(QSize size)
{
    scrollSize_ = size;
    updateScrollBars();
}

void CFolivoView::updateScrollBars()
{
    const QSize client = viewport()->size();
    horizontalScrollBar()->setRange(0, std::max(0, scrollSize_.width() - client.width()));
    horizontalScrollBar()->setPageStep(client.width());
    horizontalScrollBar()->setSingleStep(16);
    verticalScrollBar()->setRange(0, std::max(0, scrollSize_.height() - client.height()));
    verticalScrollBar()->setPageStep(client.height());
    verticalScrollBar()->setSingleStep(16);
}

void CFolivoView::onUpdate(int hint)
{
    CxImage* image = hasContent_ ? doc_->CurrentImage() : nullptr;
    if (image && doc_->IsDjvu() && !doc_->DjvuOpened()) image = nullptr;
    const Size2 next = image ? scrollSizeFor(image->GetWidth(), image->GetHeight(), doc_->DisplayZoom()) : Size2{};
    if (hint == kHintNewPicture && image) {
        const Size2 old{scrollSize_.width(), scrollSize_.height()};
        const QPoint pos = scrollPosition();
        const QSize client = size();
        setScrollSize({next.width, next.height});
        if (old.width != 0 || old.height != 0) {
            const Size2 p = proportionalScroll(old, {pos.x(), pos.y()}, next, {client.width(), client.height()});
            scrollTo({p.width, p.height});
        }
        if (!doc_->HasSelection()) dashTimer_.stop();
    } else {
        setScrollSize({next.width, next.height});
    }
    viewport()->update();
}

void CFolivoView::resizeEvent(QResizeEvent* e)
{
    QAbstractScrollArea::resizeEvent(e);
    if (web_) web_.widget()->setGeometry(rect());
    if (pdf_) pdf_.widget()->setGeometry(rect());
    updateScrollBars();
    // A fit entry keeps the picture fitted when the window (or the pane bar beside it) changes.
    // Scroll bars coming and going resize only the viewport, not the view; an explicit zoom is
    // left alone. The view's own size is compared with the one it was fitted for: the resize
    // may reach this handler only as the viewport's.
    if (pictureMode_ && hasContent_ && fitted_ && doc_->CurrentImage() && size() != fittedFor_) {
        const int entry = toolbar_->zoomList()->currentIndex();
        if (entry == kZoomFitHeight || entry == kZoomFitWidth) refitKeepingPlace(entry == kZoomFitWidth);
    }
}

void CFolivoView::scrollContentsBy(int, int)
{
    viewport()->update();
}

void CFolivoView::paintEvent(QPaintEvent* e)
{
    QPainter p(viewport());
    const QPoint scroll = scrollPosition();
    // The hatch moves with the picture: its origin is the logical origin on the device.
    QBrush hatch(hatchTile());
    hatch.setTransform(QTransform::fromTranslate(-(scroll.x() % 8), -(scroll.y() % 8)));
    p.fillRect(e->rect(), hatch);
    if (!hasContent_ || !pictureMode_) return;
    CxImage* image = doc_->CurrentImage();
    if (!image || !image->IsValid()) return;
    if (doc_->IsDjvu() && !doc_->DjvuOpened()) return;
    const float z = doc_->DisplayZoom();
    if (z == 1.0f) {
        p.drawImage(QPoint(-scroll.x(), -scroll.y()), image->image());
    } else {
        const Size2 s = scrollSizeFor(image->GetWidth(), image->GetHeight(), z);
        p.setRenderHint(QPainter::SmoothPixmapTransform, z < 1.0f);
        p.drawImage(QRect(-scroll.x(), -scroll.y(), s.width, s.height), image->image());
    }
    drawRubberBand(p);
}

// ---------------------------------------------------------------------------------------------
// Zoom and picture operations

void CFolivoView::afterZoom(bool scrollHome)
{
    fitted_ = false;
    if (doc_->IsDjvu() && doc_->Djvu()) {
        // A prepared page comes rendered, upright, at the zoom it was prepared for.
        if (preparedScale_ <= 0 || preparedScale_ != double(zoom_)) {
            doc_->Djvu()->GetDjvuFromScale(zoom_);
            // The new rendering is upright: give it the turns the user gave the page.
            const int turns = doc_->QuarterTurns();
            if (turns == 3)
                doc_->Djvu()->RotateLeft();
            else
                for (int i = 0; i < turns; ++i) doc_->Djvu()->RotateRight();
        }
        doc_->SetDisplayZoom(1.0f);
    } else {
        doc_->SetDisplayZoom(zoom_);
    }
    doc_->SetNominalZoom(zoom_);
    if (scrollHome) scrollTo({0, 0});
    emit doc_->updateAllViews(0);
    toolbar_->zoomList()->showZoom(zoom_);
    toolbar_->updateStates();
}

void CFolivoView::ZoomIn()
{
    if (!doc_->CurrentImage()) return;
    zoom_ *= kZoomInStep;
    afterZoom(true);
}

void CFolivoView::ZoomOut()
{
    if (!doc_->CurrentImage()) return;
    zoom_ *= kZoomOutStep;
    afterZoom(true);
}

void CFolivoView::SetZoom(float zoom)
{
    if (!doc_->CurrentImage() || zoom <= 0) return;
    zoom_ = zoom;
    afterZoom(true);
}

void CFolivoView::FitPage(bool byWidth)
{
    CxImage* image = doc_->CurrentImage();
    if (!image) return;
    int w = image->GetWidth(), h = image->GetHeight();
    if (doc_->IsDjvu()) {
        if (!doc_->DjvuOpened()) return;
        w = int(doc_->Djvu()->GetDjvuWidth());
        h = int(doc_->Djvu()->GetDjvuHeight());
        if (doc_->QuarterTurns() % 2) std::swap(w, h);  // turned on its side
    }
    if (w <= 0 || h <= 0) return;
    zoom_ = fitOf(byWidth ? PageFit::Mode::Width : PageFit::Mode::Height).zoomFor(w, h);
    afterZoom(false);
    fitted_ = true;
    fittedFor_ = size();
    toolbar_->zoomList()->setCurrentIndex(byWidth ? kZoomFitWidth : kZoomFitHeight);
}

void CFolivoView::refitKeepingPlace(bool byWidth)
{
    // The fit's own redraw already sets the new scroll size, which would clamp the position:
    // give the redraw below the old size and place, so the same part of the page stays in view.
    const QSize oldSize = scrollSize_;
    const QPoint oldPos = scrollPosition();
    FitPage(byWidth);
    setScrollSize(oldSize);
    scrollTo(oldPos);
    onUpdate(kHintNewPicture);
}

void CFolivoView::zoomEntryChosen(int entry)
{
    if (!doc_->CurrentImage()) return;
    stopDash();
    if (entry == kZoomFitHeight || entry == kZoomFitWidth) {
        refitKeepingPlace(entry == kZoomFitWidth);
    } else if (entry >= 0 && entry < kZoomFitHeight) {
        SetZoom(zoomFromEntryText(zoomEntryText(entry)));
    }
}

void CFolivoView::imageOperation(int id)
{
    CxImage* image = doc_->CurrentImage();
    if (!image) return;
    switch (id) {
    case ID_PICTURE_MIRROR: image->Mirror(); break;
    case ID_PICTURE_FLIP: image->Flip(); break;
    case ID_PICTURE_NEGATIVE: image->Negative(); break;
    case ID_PICTURE_ROTATE_LEFT: image->RotateLeft(); break;
    case ID_PICTURE_ROTATE_RIGHT: image->RotateRight(); break;
    default: return;
    }
    pageTouched_ = true;  // not kept as it is now when the user leaves it
    if (doc_->IsDjvu() && (id == ID_PICTURE_ROTATE_LEFT || id == ID_PICTURE_ROTATE_RIGHT))
        doc_->AddQuarterTurns(id == ID_PICTURE_ROTATE_RIGHT ? 1 : -1);
    emit doc_->updateAllViews(0);
}

void CFolivoView::selectTool(int tool)
{
    doc_->SetTool(tool);
    toolbar_->updateStates();
}

void CFolivoView::stopDash()
{
    // A zoom rectangle being drawn ends with the page it was drawn on.
    dashTimer_.stop();
    dragging_ = false;
    if (doc_->RubberCount() > 0 || doc_->HasSelection()) {
        doc_->ClearRubberBand();
        doc_->SetSelection(false);
        viewport()->update();
    }
}

void CFolivoView::saveAs()
{
    doc_->OnFileSaveAs();
}

// ---------------------------------------------------------------------------------------------
// Mouse tools

bool CFolivoView::imageAt(QPoint pos) const
{
    const QPoint s = scrollPosition();
    return QRect(QPoint(0, 0), scrollSize_).contains(pos + s);
}

QPoint CFolivoView::toImage(QPoint pos) const
{
    const float z = doc_->DisplayZoom();
    const QPoint s = scrollPosition() + pos;
    return {int(float(s.x()) / z), int(float(s.y()) / z)};
}

QPoint CFolivoView::fromImage(QPoint ip) const
{
    const float z = doc_->DisplayZoom();
    return QPoint(int(float(ip.x()) * z), int(float(ip.y()) * z)) - scrollPosition();
}

QRect CFolivoView::rubberBounds() const
{
    QRect r;
    for (const QPoint& ip : doc_->RubberPoints()) r |= QRect(fromImage(ip), QSize(1, 1));
    return r.adjusted(-50, -50, 50, 50);
}

void CFolivoView::drawRubberBand(QPainter& p)
{
    const auto& pts = doc_->RubberPoints();
    if (pts.size() < 2) return;
    QVector<QPoint> white, red;
    int counter = dashPhase_;
    for (size_t i = 0; i + 1 < pts.size(); ++i) {
        // Pixel by pixel, so the pattern runs on around the corners.
        const QPoint a = fromImage(pts[i]), b = fromImage(pts[i + 1]);
        const int steps = std::max(std::abs(b.x() - a.x()), std::abs(b.y() - a.y()));
        for (int k = 0; k < steps; ++k) {
            const QPoint q(a.x() + (b.x() - a.x()) * k / std::max(steps, 1),
                           a.y() + (b.y() - a.y()) * k / std::max(steps, 1));
            (counter % 8 < 4 ? white : red).push_back(q);
            ++counter;
        }
    }
    p.setPen(QPen(Qt::white, 1));
    p.drawPoints(white.data(), int(white.size()));
    p.setPen(QPen(QColor(250, 0, 0), 1));
    p.drawPoints(red.data(), int(red.size()));
}

void CFolivoView::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton || !hasContent_ || !pictureMode_ || !doc_->CurrentImage()) return;
    dragScroll_ = scrollPosition();
    dragPress_ = e->position().toPoint();
    dragging_ = true;
    doc_->ClearRubberBand();
    // No explicit grab: the press already sends every move and the release here (an explicit
    // grab would outlive a release that never comes, and take the whole program's mouse).
}

void CFolivoView::mouseMoveEvent(QMouseEvent* e)
{
    if (!dragging_ || !(e->buttons() & Qt::LeftButton)) return;
    const QPoint pos = e->position().toPoint();
    if (!imageAt(pos)) return;
    if (doc_->Tool() == kToolPan) {
        viewport()->setCursor(Qt::ClosedHandCursor);
        const QSize client = clientSize();
        const QPoint target = dragScroll_ + dragPress_ - pos;
        scrollTo({scrollSize_.width() > client.width() ? target.x() : 0,
                  scrollSize_.height() > client.height() ? target.y() : 0});
    } else if (doc_->Tool() == kToolZoomRect) {
        viewport()->setCursor(Qt::CrossCursor);
        const QRect before = rubberBounds();
        const QPoint ip = toImage(pos);
        if (doc_->RubberCount() == 0) {
            doc_->AddRubberPoint(ip);
        } else {
            const QPoint start = doc_->RubberPoints().front();
            doc_->ClearRubberBand();
            for (QPoint q : {start, QPoint(ip.x(), start.y()), ip, QPoint(start.x(), ip.y()), start})
                doc_->AddRubberPoint(q);
            doc_->SetSelection(true);
            if (!dashTimer_.isActive()) dashTimer_.start();
        }
        viewport()->update(before | rubberBounds());
    }
}

void CFolivoView::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton) return;
    viewport()->unsetCursor();
    const bool wasDragging = dragging_;
    dragging_ = false;
    if (wasDragging && doc_->Tool() == kToolZoomRect && doc_->CurrentImage()) {
        if (doc_->RubberCount() < 3) {
            doc_->SetSelection(false);
            doc_->ClearRubberBand();
        } else {
            QPoint corner = doc_->RubberPoints().front();
            for (const QPoint& q : doc_->RubberPoints())
                corner = QPoint(std::min(corner.x(), q.x()), std::min(corner.y(), q.y()));
            const bool djvu = doc_->IsDjvu();
            doc_->ClearRubberBand();
            doc_->SetSelection(false);
            dashTimer_.stop();
            ZoomIn();
            // DjVu points are pixels of the old rendering; others are image pixels.
            const float factor = djvu ? kZoomInStep : doc_->DisplayZoom();
            scrollTo({int(float(corner.x()) * factor), int(float(corner.y()) * factor)});
        }
    }
    viewport()->update();
}

// ---------------------------------------------------------------------------------------------
// Text style

bool CFolivoView::saveStyle()
{
    return SaveTextStyle(styleDir_, style_);
}

LResult CFolivoView::resetTextStyle()
{
    // Only a text page on screen is restyled: the file of a page that has gone (its book was
    // closed) is nobody's to rewrite.
    if (!hasContent_ || !textPage_ || !pageFile_.contains(QStringLiteral(".HTM"))) return 0;
    style_ = TextStyle::Defaults(dataDir_);
    saveStyle();
    rewritePageFile(pageFile_.toStdString(), restylePage, style_);
    refreshBrowser();
    return 1;
}

FontChoice CFolivoView::initialFontChoice() const
{
    FontChoice c;
    c.face = fromGbk(style_.FontName.substr(0, 31));
    c.pointSize = std::atoi(style_.FontSize.c_str());
    c.weight = std::atoi(style_.FontWeight.c_str()) != 0 ? 700 : 400;
    c.italic = std::atoi(style_.FontStyle.c_str()) != 0;
    c.underline = std::atoi(style_.UnderLine.c_str()) != 0;
    c.strikeOut = std::atoi(style_.StrikeOut.c_str()) != 0;
    const long long ref = initialColorRef();
    // An unreadable colour is the reference -1: every byte set, which the dialog shows as white.
    const long long bits = ref < 0 ? 0xffffff : ref;
    c.color = QColor(int(bits & 0xff), int((bits >> 8) & 0xff), int((bits >> 16) & 0xff));
    return c;
}

long long CFolivoView::initialColorRef() const
{
    return style_.FontColor.empty() ? 0 : fontColorToColorRef(style_.FontColor);
}

bool CFolivoView::applyFont(const FontChoice& c)
{
    style_.FontColor = colorToHex(c.color.red(), c.color.green(), c.color.blue());
    style_.FontSize = std::to_string(c.pointSize);
    style_.FontName = boundedFontName(gbk(c.face));
    style_.FontWeight = c.weight == 700 ? "1" : "0";
    style_.FontStyle = c.italic ? "1" : "0";
    style_.UnderLine = c.underline ? "1" : "0";
    style_.StrikeOut = c.strikeOut ? "1" : "0";
    if (!rewritePageFile(pageFile_.toStdString(), rewriteFont, style_)) {
        QMessageBox::warning(this, QString(), QStringLiteral("file open failed"), QMessageBox::Ok);
        return false;
    }
    saveStyle();
    refreshBrowser();
    return true;
}

bool CFolivoView::applyBackgroundColor(const QColor& color)
{
    style_.BkColor = colorToHex(color.red(), color.green(), color.blue());
    style_.BkPic.clear();
    if (!rewritePageFile(pageFile_.toStdString(), rewriteBackgroundColor, style_)) {
        QMessageBox::warning(this, QString(), QStringLiteral("file open failed"), QMessageBox::Ok);
        return false;
    }
    saveStyle();
    refreshBrowser();
    return true;
}

bool CFolivoView::applyBackgroundPicture(const QString& path)
{
    if (!isBackgroundPictureName(path.toStdString())) {
        QMessageBox::warning(this, QString(), QStringLiteral("请选择bmp 或JPEG文件"), QMessageBox::Ok);
        return false;
    }
    style_.BkPic = gbk(path);
    if (!rewritePageFile(pageFile_.toStdString(), rewriteBackgroundPicture, style_)) {
        QMessageBox::warning(this, QString(), QStringLiteral("file open failed"), QMessageBox::Ok);
        return false;
    }
    saveStyle();
    refreshBrowser();
    return true;
}

}  // namespace folivo
