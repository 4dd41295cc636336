#include "store/page_prepare.h"

#include "app/core/app_state.h"
#include "app/core/user_dirs.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "reader/page_geometry.h"
#include "reader/prepared_page_messages.h"
#include "store/catalog_icons.h"
#include "store/catalog_text.h"
#include "store/open_book.h"
#include "store/reading_place.h"

#include <atomic>
#include <cstdio>
#include <utility>

namespace folivo {
namespace {

// Keys are unique across every book opened in this process, so that a page view never takes
// one book's page for another's.
std::atomic<unsigned long> generations{0};

// The reports of a fetch ahead, wrapped on their way to the open book, so that they are told
// from the reports of the page the user asked for and from those of an earlier fetch ahead.
class AheadReports : public Window {
public:
    AheadReports(WindowHandle book, unsigned long serial) : book_(std::move(book)), serial_(serial) {}
    LResult send(WindowMessage message) override
    {
        return book_->isAlive() ? book_->send(wrap(std::move(message))) : 0;
    }
    bool post(WindowMessage message) override { return book_->isAlive() && book_->post(wrap(std::move(message))); }
    bool isAlive() const override { return book_->isAlive(); }

private:
    WindowMessage wrap(WindowMessage message) const
    {
        return {UM_PAGE_AHEAD_REPORT, static_cast<WParam>(serial_), 0, std::any(std::move(message))};
    }
    WindowHandle book_;
    unsigned long serial_;
};

}  // namespace

bool PagePreparer::enabledInSettings()
{
    return readingSwitch("PrepareNextPages");
}

PagePreparer::PagePreparer(OpenBook& book) : book_(book), enabled_(enabledInSettings()), generation_(++generations) {}

void PagePreparer::setEnabled(bool on)
{
    forced_ = on;
    enabled_ = on;
    if (!on) forgetFetch();
}

void PagePreparer::bookChanged()
{
    generation_ = ++generations;
    forgetFetch();
    enabled_ = forced_ ? *forced_ : enabledInSettings();
}

std::string PagePreparer::keyOf(int index) const
{
    return std::to_string(generation_) + (book_.shownKind() == PageKind::Text ? ":text:" : ":image:") +
           std::to_string(index);
}

int PagePreparer::fetchingAhead() const
{
    const auto fetch = ahead_.lock();
    return fetch && book_.fetch_->current() == fetch && !fetch->stop ? aheadIndex_ : -1;
}

void PagePreparer::forgetFetch()
{
    // Reports of the fetch ahead that was running are ignored from here on; the fetch itself is
    // stopped by whoever takes the slot next.
    ahead_.reset();
    aheadIndex_ = -1;
    ++aheadSerial_;
    wanted_ = false;
}

bool PagePreparer::showPrepared(int index)
{
    if (!enabled_ || book_.textLinkMode_ || !book_.book_) return false;
    if (fetchingAhead() == index) {
        // Its stream is on its way: the page is shown as soon as it is in the book.
        wanted_ = true;
        book_.setFetchingStatus(index);
        return true;
    }
    forgetFetch();
    WindowHandle view = WindowRegistry::find(window_name::kPageView);
    if (!view || book_.book_->testPage(book_.shownKind(), static_cast<uint32_t>(index)) != PageState::Complete)
        return false;
    book_.publishBookBuffer();
    const std::string key = keyOf(index);
    const std::string title = book_.pageTitle(index);
    if (sendIfAlive(view, {UM_PAGE_SHOW_PREPARED,
                           reinterpret_cast<WParam>(key.c_str()),
                           reinterpret_cast<LParam>(title.c_str()),
                           {}}) != 1)
        return false;
    book_.setStatus(QString::fromUtf8("完成"));
    // Whatever runs in the fetch slot was for another page: stop it, then prepare the next one.
    book_.fetch_->stopAndForward(book_.handle_, {UM_PAGE_AHEAD, 0, index, {}});
    return true;
}

void PagePreparer::pageShown(int index, bool picture)
{
    if (!enabled_ || book_.textLinkMode_) return;
    if (picture) {
        const std::string key = keyOf(index);
        sendIfAlive(WindowRegistry::find(window_name::kPageView),
                    {UM_PAGE_KEEP, reinterpret_cast<WParam>(key.c_str()), 0, {}});
    }
    // Posted through the fetch slot: the page just shown is drawn first.
    book_.fetch_->stopAndForward(book_.handle_, {UM_PAGE_AHEAD, 0, index, {}});
}

int PagePreparer::nextInReadingOrder(int index) const
{
    // As "next page" goes: the next row that opens a page; in a local book only a stored one
    // opens (the others ask to be downloaded first).
    const auto& entries = book_.entries_;
    for (int i = index + 1; static_cast<size_t>(i) < entries.size(); ++i) {
        if (!entryOpensPage(entries[static_cast<size_t>(i)]) || !book_.hasRow(i)) continue;
        if (!book_.isRemote_ && book_.iconOf(i) != kIconStoredPage) return -1;
        return i;
    }
    return -1;
}

bool PagePreparer::viewHolds(int index) const
{
    const std::string key = keyOf(index);
    return sendIfAlive(WindowRegistry::find(window_name::kPageView),
                       {UM_PAGE_PREPARED_QUERY, reinterpret_cast<WParam>(key.c_str()), 0, {}}) == 1;
}

void PagePreparer::prepareAfter(int index)
{
    // Only while that page is still the one on screen.
    if (!enabled_ || book_.textLinkMode_ || !book_.book_ || index != book_.currentEntry_) return;
    const int next = nextInReadingOrder(index);
    if (next < 0 || viewHolds(next)) return;
    const PageState state = book_.book_->testPage(book_.shownKind(), static_cast<uint32_t>(next));
    if (state == PageState::Complete)
        handToView(next);
    else
        fetchAhead(next);
}

void PagePreparer::handToView(int index)
{
    // Text and PDF pages are shown by engines of their own: what they gain is the fetch. The
    // page's format code (after its 4-byte length) tells, before the page is unpacked.
    unsigned char head[kPageRecordHeaderSize];
    const std::string stream = pageStreamName(book_.shownKind(), static_cast<uint32_t>(index));
    if (book_.book_->storage()->readStreamStart(stream, head, sizeof head) != int64_t(sizeof head)) return;
    const PageFormat* format = findPageFormat(static_cast<uint16_t>(head[4] | head[5] << 8));
    if (!format || displayForPath(std::string("page.") + format->extension) != PageDisplay::Picture) return;

    std::string error;
    const std::string temp = privateTempDir(&error);
    if (temp.empty()) return;
    const std::string path = book_.book_->extractPage(book_.shownKind(), static_cast<uint32_t>(index), temp, &error);
    if (path.empty()) return;
    const std::string key = keyOf(index);
    const bool taken =
        displayForPath(path) == PageDisplay::Picture &&
        sendIfAlive(
            WindowRegistry::find(window_name::kPageView),
            {UM_PAGE_PREPARE, reinterpret_cast<WParam>(path.c_str()), reinterpret_cast<LParam>(key.c_str()), {}}) == 1;
    if (!taken) std::remove(path.c_str());
}

void PagePreparer::fetchAhead(int index)
{
    // Only what the user could fetch without a word: a book read from the server, with a
    // session, that may be written.
    if (!book_.isRemote_ || book_.serverAddress_.empty() || book_.bookReadOnly() || sessionUserId().empty()) return;
    if (book_.fetch_->current()) return;  // the slot is someone else's
    auto fetch = book_.pageFetch(index, book_.shownKind());
    if (!fetch) return;
    forgetFetch();
    auto reports = std::make_shared<AheadReports>(book_.handle_, aheadSerial_);
    if (!book_.fetch_->start(fetch, reports)) return;
    ahead_ = fetch;
    aheadIndex_ = index;
}

void PagePreparer::aheadReport(const WindowMessage& message)
{
    const auto* report = std::any_cast<WindowMessage>(&message.data);
    if (!report || message.wParam != aheadSerial_) return;  // an earlier fetch ahead's
    const int index = aheadIndex_;
    const bool wanted = wanted_;
    switch (report->id) {
    case UM_PAGE_EXTRACT:
        forgetFetch();
        if (wanted && index == book_.currentEntry_)
            book_.extractPage(index);  // shown, and the next one prepared
        else if (index >= 0 && book_.book_)
            handToView(index);
        return;
    case UM_LOGIN_NEEDED:
        // Asked only for the page the user turned to; a fetch ahead is dropped without a word.
        if (wanted) {
            forgetFetch();
            book_.loginNeeded();
        } else {
            book_.fetch_->forget(ahead_.lock());
            forgetFetch();
        }
        return;
    case UM_FETCH_PROGRESS:
    case UM_FETCH_STATUS:
        if (wanted) book_.onMessage(*report);
        return;
    default:
        // A failure ends the fetch ahead; the user hears of it only for the page turned to.
        forgetFetch();
        if (wanted) book_.onMessage(*report);
        return;
    }
}

}  // namespace folivo
