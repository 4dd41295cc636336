/*
 * Lays out one page in a scrolling viewport, paints it from a cached image and reports changes to
 * the plug-in host. Page, zoom and size changes go through relayout, which settles the scale and
 * the scroll ranges, tells the plug-ins and asks for a repaint; the image is made only then, when
 * paintEvent calls ensureRendered. pagePixels and pageOrigin are the geometry that painting and
 * the plug-ins' coordinates share, so a change to either moves both. relayouting_ marks scroll bar
 * moves that belong to a layout change, so that they are not reported as scrolls.
 */
#include "pdfplugin/views/pdf_page_view.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "pdfplugin/pdf_document.h"

namespace folivo::pdf {
namespace {

constexpr int kMargin = 8;          // grey border around the page
constexpr double kMinScale = 0.05;  // a page never shrinks to nothing
constexpr double kMaxScale = 16.0;  // 1600 % at 72 dpi, about 1200 % on a common screen
constexpr double kZoomStep = 1.25;
// Larger pages are rendered only where they are seen: 16 M pixels are 64 MB of image.
constexpr qint64 kWholePagePixels = 16'000'000;

// Blocks in the box's own event loop, so the view can be repainted while the alert is open.
int showAlert(QWidget* parent, int icon, const QString& text, const QStringList& buttons)
{
    QMessageBox box(parent);
    box.setIcon(icon == PK_ALERT_ERROR     ? QMessageBox::Critical
                : icon == PK_ALERT_WARNING ? QMessageBox::Warning
                                           : QMessageBox::Information);
    box.setWindowTitle(QStringLiteral("消息"));
    box.setText(text);
    QList<QAbstractButton*> made;
    for (const QString& b : buttons) made << box.addButton(b, QMessageBox::AcceptRole);
    box.exec();
    // The result counts from 1: the second button has index 1 and gives 2. If the box closes
    // without one of these buttons, indexOf gives -1 and the result is 1, as for the first button.
    const int pressed = static_cast<int>(made.indexOf(box.clickedButton()));
    return pressed < 0 ? 1 : pressed + 1;
}

}  // namespace

PdfPageView::PdfPageView(QWidget* parent, const QString& pluginDir) : QAbstractScrollArea(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    // A fitted page that grows a scroll bar would fit again, narrower, and lose it again.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    viewport()->setCursor(Qt::OpenHandCursor);
    // Move events are needed without a pressed button too, because mouseMoveEvent restores the
    // hand cursor.
    viewport()->setMouseTracking(true);
    horizontalScrollBar()->setSingleStep(20);
    verticalScrollBar()->setSingleStep(20);
    PluginHost& host = PluginHost::instance();
    // Set before start, so an alert raised while plug-ins load already has a handler. The lambda
    // captures nothing of this view, and so does not depend on its lifetime.
    host.setAlertHandler([](int icon, const QString& text, const QStringList& buttons) {
        return showAlert(QApplication::activeWindow(), icon, text, buttons);
    });
    host.start(pluginDir);
}

PdfPageView::~PdfPageView()
{
    // The document leaves the host first, while the view it was added with is still registered.
    closeDocument();
    PluginHost::instance().removePageView(this);
}

bool PdfPageView::openFile(const QString& path)
{
    closeDocument();
    QString why;
    doc_ = PdfDocument::open(path, &why);
    if (!doc_) {
        // Set after closeDocument, which clears error_; paintEvent shows it while there is no
        // document.
        error_ = why;
        viewport()->update();
        return false;
    }
    error_.clear();
    page_ = 0;
    fitWidth_ = true;
    avDoc_ = PluginHost::instance().addDocument(doc_.get(), this);
    // The plug-ins hear of the new document as a whole, not of its first layout as a change.
    relayout(0, false);
    // Comes after relayout, so a plug-in that asks for the page's place during this call gets the
    // fitted scale and the new scroll ranges.
    PluginHost::instance().notifyDocumentOpened(avDoc_);
    viewport()->update();
    emit pageChanged(page_);
    return true;
}

void PdfPageView::closeDocument()
{
    // The host was given the raw pointer doc_.get(), so it must let go before doc_ is destroyed.
    if (avDoc_) PluginHost::instance().removeDocument(avDoc_);
    avDoc_ = nullptr;
    doc_.reset();
    image_ = QImage();
    imageArea_ = QRect();
    imagePage_ = -1;
    error_.clear();
    page_ = 0;
    // doc_ is already null here, so a scroll bar that jumps back to 0 sends the plug-ins no scroll
    // notice.
    horizontalScrollBar()->setRange(0, 0);
    verticalScrollBar()->setRange(0, 0);
    viewport()->update();
}

int PdfPageView::pageCount() const
{
    return doc_ ? doc_->pageCount() : 0;
}

void PdfPageView::setPage(int page)
{
    if (!doc_) return;
    page = std::clamp(page, 0, doc_->pageCount() - 1);
    if (page == page_) return;
    page_ = page;
    // The jump to the top is part of the page change; the flag leaves the plug-ins with one
    // notice, sent by relayout once the new page is in place.
    relayouting_ = true;
    verticalScrollBar()->setValue(0);
    relayouting_ = false;
    relayout(PK_CHANGE_PAGE);
    emit pageChanged(page_);
}

void PdfPageView::nextPage()
{
    setPage(page_ + 1);
}

void PdfPageView::previousPage()
{
    setPage(page_ - 1);
}

// PDF sizes are in points, 72 to the inch: a 96 dpi screen gives 96 / 72 = 1.33 pixels per point,
// so zoom 1.0 there means scale_ 1.33.
double PdfPageView::screenScale() const
{
    return logicalDpiX() / 72.0;
}

double PdfPageView::zoom() const
{
    return scale_ / screenScale();
}

void PdfPageView::setZoom(double zoom)
{
    // Cleared before the early return, so asking for the present zoom still stops the fitting on
    // later resizes.
    fitWidth_ = false;
    const double scale = std::clamp(zoom * screenScale(), kMinScale, kMaxScale);
    if (scale == scale_) return;
    scale_ = scale;
    relayout(PK_CHANGE_ZOOM);
}

void PdfPageView::setFitWidth()
{
    fitWidth_ = true;
    // Passes no flag of its own; relayout adds the zoom flag if fitting changes the scale, and
    // otherwise the plug-ins hear nothing.
    relayout(0);
}

void PdfPageView::zoomIn()
{
    setZoom(zoom() * kZoomStep);
}

void PdfPageView::zoomOut()
{
    setZoom(zoom() / kZoomStep);
}

double PdfPageView::fitWidthScale() const
{
    const QSizeF size = doc_ ? doc_->pageSize(page_) : QSizeF();
    // Without a document or a usable page width the present scale stays, which also avoids a
    // division by zero.
    if (size.width() <= 0) return scale_;
    // A viewport 816 wide leaves 800 pixels between the margins; a page 600 points wide then gets
    // scale 1.33.
    const int room = std::max(1, viewport()->width() - 2 * kMargin);
    return std::clamp(room / size.width(), kMinScale, kMaxScale);
}

QPoint PdfPageView::pageOrigin() const
{
    // Centres a narrow page and keeps the margin beside a wide one: in a viewport 800 wide, a page
    // of 600 pixels starts at 100 and one of 1000 at 8.
    const int x = std::max(kMargin, (viewport()->width() - pagePixels().width()) / 2);
    return {x - horizontalScrollBar()->value(), kMargin - verticalScrollBar()->value()};
}

QTransform PdfPageView::pageToDevice() const
{
    const QPoint o = pageOrigin();
    // Scales first and then shifts. The y axis runs down from the page's top-left corner, as in
    // Qt.
    return QTransform(scale_, 0, 0, scale_, o.x(), o.y());
}

void PdfPageView::relayout(int how, bool notify)
{
    if (!doc_) return;
    if (fitWidth_) {
        const double fit = fitWidthScale();
        // The tolerance keeps rounding noise from being announced as a zoom.
        if (std::abs(fit - scale_) > 1e-9) {
            scale_ = fit;
            how |= PK_CHANGE_ZOOM;
        }
    }
    // Setting the ranges may move the scroll bars; that belongs to this change, not to a scroll.
    relayouting_ = true;
    const QSize vp = viewport()->size();
    const QSize pixels = pagePixels();
    // A page 1000 wide in a viewport of 800 gives 1000 + 16 - 800 = 216; scrolled fully, its right
    // edge is at 8 + 1000 - 216 = 792, which leaves the margin of 8.
    horizontalScrollBar()->setRange(0, std::max(0, pixels.width() + 2 * kMargin - vp.width()));
    verticalScrollBar()->setRange(0, std::max(0, pixels.height() + 2 * kMargin - vp.height()));
    horizontalScrollBar()->setPageStep(vp.width());
    verticalScrollBar()->setPageStep(vp.height());
    relayouting_ = false;
    if (how & PK_CHANGE_ZOOM) emit zoomChanged(zoom());
    // Sent after the ranges are set, because pageToDevice depends on the scroll values.
    if (how && notify) PluginHost::instance().notifyPageViewChanged(this, how);
    viewport()->update();
}

QSize PdfPageView::pagePixels() const
{
    const QSizeF points = doc_ ? doc_->pageSize(page_) : QSizeF();
    // Rounds up, so a fraction of a pixel at the right or bottom edge still gets its own column or
    // row.
    return QSize(int(std::ceil(points.width() * scale_)), int(std::ceil(points.height() * scale_)));
}

void PdfPageView::ensureRendered()
{
    const QRect page(QPoint(0, 0), pagePixels());
    // Subtracting the origin turns the viewport into page pixels: with the page's top at -500, the
    // visible part starts at row 500.
    const QRect visible = QRect(-pageOrigin(), viewport()->size()).intersected(page);
    const bool sameLook = imagePage_ == page_ && imageScale_ == scale_;
    // An image of the same page and scale is kept while it covers what is visible, so most short
    // scrolls need no rendering.
    if (sameLook && (imageArea_ == page || imageArea_.contains(visible))) return;
    QRect area = page;
    // Widened to 64 bits first, since the product can exceed an int for a large page at high zoom.
    if (qint64(page.width()) * page.height() > kWholePagePixels) {
        const QSize vp = viewport()->size();
        // Half a viewport extra on each side: with a height of 1000, about 500 pixels of scrolling
        // pass before a new image is needed.
        area = visible.adjusted(-vp.width() / 2, -vp.height() / 2, vp.width() / 2, vp.height() / 2).intersected(page);
    }
    image_ = doc_->render(page_, scale_, area);
    // A failed render leaves an empty area, which covers nothing, so the next paint tries again.
    imageArea_ = image_.isNull() ? QRect() : area;
    imagePage_ = page_;
    imageScale_ = scale_;
}

void PdfPageView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    // While the width is fitted, relayout may add the zoom flag to the size flag.
    relayout(PK_CHANGE_SIZE);
}

void PdfPageView::scrollContentsBy(int /*dx*/, int /*dy*/)
{
    // The page is drawn at an offset taken from the scroll bars, so the whole viewport is
    // repainted rather than shifted.
    viewport()->update();
    if (!relayouting_ && doc_) PluginHost::instance().notifyPageViewChanged(this, PK_CHANGE_SCROLL);
}

void PdfPageView::paintEvent(QPaintEvent* event)
{
    QPainter p(viewport());
    p.fillRect(event->rect(), palette().color(QPalette::Dark));
    if (!doc_) {
        if (!error_.isEmpty()) {
            p.setPen(palette().color(QPalette::BrightText));
            p.drawText(viewport()->rect().adjusted(kMargin, kMargin, -kMargin, -kMargin),
                       Qt::AlignCenter | Qt::TextWordWrap, error_);
        }
        return;
    }
    ensureRendered();
    const QPoint origin = pageOrigin();
    // The white sheet shows wherever the image has no pixels, for example after a failed render.
    p.fillRect(QRect(origin, pagePixels()), Qt::white);
    p.drawImage(origin + imageArea_.topLeft(), image_);
    // Last, so that what plug-ins draw lies on top of the page.
    PluginHost::instance().drawPageView(this, p, event->rect());
}

void PdfPageView::invalidateDevice(const QRect& area)
{
    viewport()->update(area);
}

void PdfPageView::showBusyCursor()
{
    // Until the pointer moves again (mouseMoveEvent puts the view's own cursor back).
    viewport()->setCursor(Qt::BusyCursor);
}

bool PdfPageView::event(QEvent* event)
{
    // Qt sends this event before it looks for a matching shortcut; accepting it makes the key
    // arrive in keyPressEvent instead.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        const QScrollBar* v = verticalScrollBar();
        const bool atEnd = v->value() >= v->maximum() && page_ + 1 >= pageCount();
        const bool atStart = v->value() <= v->minimum() && page_ <= 0;
        if (key->modifiers() == Qt::NoModifier && doc_ &&
            ((key->key() == Qt::Key_PageDown && !atEnd) || (key->key() == Qt::Key_PageUp && !atStart))) {
            event->accept();  // delivered as a key press to this view, not to the frame's shortcut
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

void PdfPageView::keyPressEvent(QKeyEvent* event)
{
    QScrollBar* v = verticalScrollBar();
    switch (event->key()) {
    case Qt::Key_PageDown:
        if (v->value() >= v->maximum() && page_ + 1 < pageCount())
            nextPage();
        else
            v->setValue(v->value() + v->pageStep());
        return;
    case Qt::Key_PageUp:
        if (v->value() <= v->minimum() && page_ > 0) {
            previousPage();
            // previousPage has already set the new page's range, so maximum() is that page's foot
            // and reading continues upwards from there.
            v->setValue(v->maximum());
        } else {
            v->setValue(v->value() - v->pageStep());
        }
        return;
    case Qt::Key_Home:
        if (event->modifiers() & Qt::ControlModifier)
            setPage(0);
        else
            QAbstractScrollArea::keyPressEvent(event);
        return;
    case Qt::Key_End:
        if (event->modifiers() & Qt::ControlModifier)
            setPage(pageCount() - 1);
        else
            QAbstractScrollArea::keyPressEvent(event);
        return;
    case Qt::Key_Plus:
    // Ctrl and the "=" key zoom in as well, because "+" needs Shift on many keyboards.
    case Qt::Key_Equal:
        if (event->modifiers() & Qt::ControlModifier) return zoomIn();
        break;
    case Qt::Key_Minus:
        if (event->modifiers() & Qt::ControlModifier) return zoomOut();
        break;
    default: break;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void PdfPageView::wheelEvent(QWheelEvent* event)
{
    if (event->modifiers() & Qt::ControlModifier) {
        if (event->angleDelta().y() > 0)
            zoomIn();
        else if (event->angleDelta().y() < 0)
            zoomOut();
        // Accepted even with no vertical movement, so a Ctrl wheel event never scrolls.
        event->accept();
        return;
    }
    // Past the end of a page the wheel goes on to the next one, as PageDown does: without a
    // keyboard, too, every page can be reached.
    QScrollBar* v = verticalScrollBar();
    const int dy = event->angleDelta().y();
    // Tests the position before this event: a turn that only reaches the end stops there, and the
    // next one changes the page.
    if (dy < 0 && v->value() >= v->maximum() && page_ + 1 < pageCount()) {
        nextPage();
        event->accept();
        return;
    }
    if (dy > 0 && v->value() <= v->minimum() && page_ > 0) {
        previousPage();
        v->setValue(v->maximum());
        event->accept();
        return;
    }
    QAbstractScrollArea::wheelEvent(event);
}

void PdfPageView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(event);
    dragging_ = true;
    dragStart_ = event->position().toPoint();
    // Positions are worked out from the values at the press, not from the last move, so rounding
    // does not add up during a drag.
    dragScroll_ = {horizontalScrollBar()->value(), verticalScrollBar()->value()};
    viewport()->setCursor(Qt::ClosedHandCursor);
}

void PdfPageView::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragging_) {
        viewport()->setCursor(Qt::OpenHandCursor);
        return;
    }
    const QPoint delta = event->position().toPoint() - dragStart_;
    // The page follows the pointer: from scroll value 200, a drag of 50 to the right gives 150.
    // The scroll bar limits values outside its range.
    horizontalScrollBar()->setValue(dragScroll_.x() - delta.x());
    verticalScrollBar()->setValue(dragScroll_.y() - delta.y());
}

void PdfPageView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && dragging_) {
        dragging_ = false;
        viewport()->setCursor(Qt::OpenHandCursor);
        return;
    }
    QAbstractScrollArea::mouseReleaseEvent(event);
}

}  // namespace folivo::pdf
