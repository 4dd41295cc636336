// PagePreparer: the open book's reading ahead. While the user reads a page, the next page in
// the catalog's reading order (the one "next page" would open) is made ready: for a book read
// from the server its missing stream is fetched first, through the book's single fetch slot;
// then the page is extracted and handed to the page view, which decodes it in the background.
// The page the user leaves stays decoded in the page view too. Turning to either shows it from
// memory; asking for any other page stops the fetch ahead at once, and the page view's decode
// with it.
//
// Switched by the settings file's [Reading] PrepareNextPages (true when absent); off, the book
// behaves as it always did. A fetch ahead never asks for a login, never reports to the status
// line, and is made only for a page the user could open without being asked anything.
//
// Interface thread only, like the open book it belongs to.
#pragma once

#include "app/core/messages.h"
#include "app/core/window.h"

#include <memory>
#include <optional>
#include <string>

namespace folivo {

// The open book's own messages: prepare the page after entry lParam; a fetch ahead's report
// (wParam the fetch's serial, data the report as a WindowMessage).
inline constexpr unsigned UM_PAGE_AHEAD = kUserBase + 64;
inline constexpr unsigned UM_PAGE_AHEAD_REPORT = kUserBase + 65;

class OpenBook;
struct CatalogFetch;

class PagePreparer {
public:
    // The settings file's switch.
    static bool enabledInSettings();

    explicit PagePreparer(OpenBook& book);

    bool enabled() const { return enabled_; }
    void setEnabled(bool on);

    // A book was opened or closed: nothing prepared before belongs to it. Reads the switch.
    void bookChanged();
    // openEntry's last step: true when entry `index` is shown from what was prepared (or will be
    // when its fetch ahead ends); false leaves the page to the usual fetch and extraction, which
    // stop whatever was being prepared.
    bool showPrepared(int index);
    // The page of entry `index` was handed to the page view with UM_PAGE_SHOW.
    void pageShown(int index, bool picture);
    // UM_PAGE_AHEAD: prepare the page after entry `index` (the fetch slot is free now).
    void prepareAfter(int index);
    // UM_PAGE_AHEAD_REPORT: a report of a fetch ahead.
    void aheadReport(const WindowMessage& message);

    // The entry being fetched ahead (-1: none), for tests.
    int fetchingAhead() const;

private:
    std::string keyOf(int index) const;
    int nextInReadingOrder(int index) const;
    bool viewHolds(int index) const;
    void handToView(int index);
    void fetchAhead(int index);
    void forgetFetch();

    OpenBook& book_;
    bool enabled_ = true;
    std::optional<bool> forced_;  // set by setEnabled, over the settings file
    unsigned long generation_ = 0;
    std::weak_ptr<CatalogFetch> ahead_;
    int aheadIndex_ = -1;
    unsigned long aheadSerial_ = 0;
    bool wanted_ = false;  // the user turned to the page being fetched ahead
};

}  // namespace folivo
