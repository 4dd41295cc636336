// The page view's part in preparing pages: the open book names the pages (by keys) and hands
// over their files; the view decodes them ahead as it would show them, keeps the page it
// leaves, and shows a prepared page without reading its file again.
#include "app/core/catalog_state.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "reader/views/folivo_view.h"
#include "reader/views/picture_toolbar.h"

#include <QApplication>
#include <QFile>
#include <QStyle>

namespace folivo {

PageFit CFolivoView::fitOf(PageFit::Mode mode) const
{
    // The area without scroll bars; the fit takes off the bar the fitted page will need across.
    const QSize area = size().shrunkBy(contentsMargins());
    PageFit fit;
    fit.mode = mode;
    fit.areaWidth = area.width();
    fit.areaHeight = area.height();
    fit.scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    return fit;
}

PageFit CFolivoView::newPictureFit() const
{
    // As beginPicture and zoomNewPicture will do: a picture of another book (or after a text
    // page) is fitted to the width, else the zoom list's entry holds.
    const QString label = QString::fromStdString(currentBookLabel());
    const int entry = !bookLabel_ || *bookLabel_ != label ? kZoomFitWidth : toolbar_->zoomList()->currentIndex();
    if (entry == kZoomFitWidth) return fitOf(PageFit::Mode::Width);
    if (entry == kZoomFitHeight) return fitOf(PageFit::Mode::Height);
    PageFit fit = fitOf(PageFit::Mode::Fixed);
    fit.fixedZoom = toolbar_->zoomList()->shownZoom();
    return fit;
}

bool CFolivoView::prepareAhead(const QString& path, const std::string& key)
{
    if (path.isEmpty() || key.empty() || displayForPath(path.toStdString()) != PageDisplay::Picture) return false;
    if (key == shownKey_) return false;  // on screen already
    return prepared_->prepare(key, path, newPictureFit());
}

bool CFolivoView::showPreparedPage(const std::string& key, const QString& title)
{
    if (key.empty()) return false;
    std::optional<PreparedPages::Taken> page = prepared_->take(key);
    if (!page) return false;
    leavePage();
    textPage_ = false;
    pageFile_ = page->path;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    beginPicture(page->path, false);
    preparedScale_ = page->picture.scale;
    doc_->AdoptPicture(std::move(page->picture));
    zoomNewPicture();
    preparedScale_ = 0;
    endShow(page->path, title, false);
    shownKey_ = key;
    return true;
}

bool CFolivoView::keepShownPage(const std::string& key)
{
    // What the view held under that key is older than the page just shown.
    prepared_->forget(key);
    if (key.empty() || !hasContent_ || !pictureMode_ || !ownsCurrentFile_) return false;
    shownKey_ = key;
    pageTouched_ = false;
    return true;
}

bool CFolivoView::holdsPage(const std::string& key) const
{
    return !key.empty() && (key == shownKey_ || prepared_->has(key));
}

void CFolivoView::leavePage()
{
    if (!shownKey_.empty() && !pageTouched_ && ownsCurrentFile_ && hasContent_ && pictureMode_ &&
        !currentFile_.isEmpty()) {
        PreparedPicture picture = doc_->TakePicture();
        if (prepared_->keep(shownKey_, currentFile_, picture)) {
            // The file goes with the kept page.
            currentFile_.clear();
            ownsCurrentFile_ = false;
        }
    }
    shownKey_.clear();
    pageTouched_ = false;
    deleteOwnedFile();
}

}  // namespace folivo
