#include "app/reading_place_keeper.h"

#include "app/core/app_state.h"
#include "app/core/messages.h"
#include "app/core/user_dirs.h"
#include "reader/page_geometry.h"
#include "reader/views/folivo_view.h"
#include "reader/views/picture_toolbar.h"
#include "store/catalog_icons.h"

#include <QComboBox>
#include <QScrollBar>

#include <cmath>

namespace folivo {
namespace {

// Long enough that scrolling through a page writes the file once, short enough that a crash
// loses little.
constexpr int kSaveDelayMs = 1500;

double fractionOf(double position, double size)
{
    return size > 0 ? std::clamp(position / size, 0.0, 1.0) : 0.0;
}

}  // namespace

ReadingPlaceKeeper::ReadingPlaceKeeper(OpenBook& book, CFolivoView& view, std::string file, QObject* parent)
    : QObject(parent), book_(book), view_(view), places_(file.empty() ? dataDir() + "/ReadingPlaces" : std::move(file))
{
    enabled_ = readingSwitch("ReopenWhereLeft");
    if (!enabled_) return;
    places_.load();
    book_.addObserver(this);
    saveTimer_.setSingleShot(true);
    saveTimer_.setInterval(kSaveDelayMs);
    connect(&saveTimer_, &QTimer::timeout, this, [this] { saveNow(); });
    connect(&view_, &CFolivoView::pageShown, this, [this] { pageShown(); });
    connect(&view_, &CFolivoView::textPageLoaded, this, [this](bool ok) {
        if (ok) restoreTextScroll();
    });
    // Zooming changes the range, panning the value: either is a new place on the page.
    for (QScrollBar* bar : {view_.horizontalScrollBar(), view_.verticalScrollBar()}) {
        connect(bar, &QScrollBar::valueChanged, this, [this] { changed(); });
        connect(bar, &QScrollBar::rangeChanged, this, [this] { changed(); });
    }
}

ReadingPlaceKeeper::~ReadingPlaceKeeper()
{
    // The keeper may go after the book and the view (it lives as long as the catalog view, whose
    // book goes first): only what was captured already is written, and neither is touched.
    if (dirty_) places_.save();
}

void ReadingPlaceKeeper::saveNow()
{
    capture();
    if (dirty_ && places_.save()) dirty_ = false;
}

void ReadingPlaceKeeper::catalogCleared()
{
    // The book closes (or its catalog is read again): its page is still on screen, so its place
    // is taken once more before it is written.
    capture();
    saveTimer_.stop();
    if (dirty_ && places_.save()) dirty_ = false;
    key_.clear();
    entry_ = -1;
    pending_.reset();
}

void ReadingPlaceKeeper::catalogShown()
{
    key_ = readingPlaceKey(book_.header(), book_.isRemote() ? std::string() : book_.bookPath());
    entry_ = -1;
    pending_.reset();
    if (key_.empty()) return;
    // A book read from the server opens its start entry right after this: the link asked for it.
    const uint32_t start = book_.header().startEntry;
    if (book_.isRemote() && start >= 1 && start <= static_cast<uint32_t>(book_.pageCount())) return;
    const std::optional<ReadingPlace> place = places_.find(key_);
    if (!place || !book_.opensPage(place->entry)) return;
    // A local book opens only the pages it holds; a page no longer there is not asked for (the
    // user would be told to download it before reading).
    if (!book_.isRemote() && book_.iconOf(place->entry) != kIconStoredPage) return;
    pending_ = place;
    places_.remember(key_, *place);  // read last: the last to be forgotten
    dirty_ = true;
    // After the catalog has been shown whole, as a move of the user's to that page number.
    book_.handle()->post(UM_PAGE_GOTO, static_cast<WParam>(place->entry + 1));
}

void ReadingPlaceKeeper::pageShown()
{
    if (ShuttingDown || key_.empty()) return;
    entry_ = book_.currentEntry();
    if (pending_ && pending_->entry != entry_) pending_.reset();  // the user went elsewhere first
    // A PDF page keeps its own zoom and place; a text page gets its place once it has loaded.
    if (pending_ && !view_.pictureMode() && !view_.isTextPage()) pending_.reset();
    if (pending_ && view_.pictureMode()) {
        const ReadingPlace p = *pending_;
        pending_.reset();
        if (!view_.hasContent() || !view_.document().CurrentImage()) return;  // the picture did not open
        QComboBox* list = view_.pictureToolBar()->zoomList();
        if (p.zoomEntry >= 0 && p.zoomEntry < list->count()) list->setCurrentIndex(p.zoomEntry);
        if (p.fitted && (p.zoomEntry == kZoomFitWidth || p.zoomEntry == kZoomFitHeight))
            view_.FitPage(p.zoomEntry == kZoomFitWidth);
        else if (p.zoom > 0)
            view_.SetZoom(static_cast<float>(p.zoom));
        const QSize size = view_.scrollSize();
        view_.scrollTo({static_cast<int>(std::lround(p.across * size.width())),
                        static_cast<int>(std::lround(p.down * size.height()))});
    }
    changed();
}

void ReadingPlaceKeeper::restoreTextScroll()
{
    TextPageBrowser* web = view_.textBrowser();
    if (key_.empty() || !web) return;
    // The text view tells its own scrolling (a new view comes after each picture page).
    if (watchedPage_ != web->widget()) {
        watchedPage_ = web->widget();
        QPointer<ReadingPlaceKeeper> self(this);
        web->onScrollChanged([self] {
            if (self) self->changed();
        });
    }
    if (!pending_ || pending_->entry != entry_ || !view_.isTextPage()) return;
    const ReadingPlace p = *pending_;
    pending_.reset();
    web->scrollToFraction(p.across, p.down);
}

void ReadingPlaceKeeper::capture()
{
    if (ShuttingDown || key_.empty() || entry_ < 0 || !view_.hasContent()) return;
    // Until the place of a book just opened is put back, what is on screen is not its place.
    if (pending_) return;
    ReadingPlace p;
    p.entry = entry_;
    if (view_.pictureMode()) {
        p.zoomEntry = view_.pictureToolBar()->zoomList()->currentIndex();
        p.fitted = view_.fitted();
        p.zoom = view_.zoom();
        const QSize size = view_.scrollSize();
        const QPoint at = view_.scrollPosition();
        p.across = fractionOf(at.x(), size.width());
        p.down = fractionOf(at.y(), size.height());
    } else if (view_.isTextPage() && view_.textBrowser()) {
        TextPageBrowser* page = view_.textBrowser();
        const QSizeF size = page->contentsSize();
        p.across = fractionOf(page->scrollPosition().x(), size.width());
        p.down = fractionOf(page->scrollPosition().y(), size.height());
    }
    if (places_.find(key_) == p) return;
    places_.remember(key_, p);
    dirty_ = true;
}

void ReadingPlaceKeeper::changed()
{
    if (key_.empty() || entry_ < 0) return;
    capture();
    if (dirty_) saveTimer_.start();
}

}  // namespace folivo
