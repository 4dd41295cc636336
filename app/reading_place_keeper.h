// Reopening a book where the user left it. The keeper watches the open book (its key, the entry
// on screen) and the page view (zoom and scroll position), keeps the place of the book being read
// in the places file (store/reading_place.h), and when a book's catalog is shown again it turns to
// that entry and, once the page is on screen, puts back its zoom and scroll position.
//
// A start entry wins: a book read from the server that opens its own start entry (the link asked
// for it) is left on that page. Nothing is done for a book opened from a link to one text record.
// The places are written a moment after the user stops moving (a crash loses at most that
// moment), when a book closes and when the keeper goes. Switched off with the setting
// "Reading/ReopenWhereLeft" (read once, at creation): then no place is read, kept or written.
//
// Interface thread only; the book and the view outlive the keeper.
#pragma once

#include "store/open_book.h"
#include "store/reading_place.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <optional>
#include <string>

namespace folivo {

class CFolivoView;

class ReadingPlaceKeeper : public QObject, private OpenBookObserver {
public:
    // `file` empty: "ReadingPlaces" in the user's data folder.
    ReadingPlaceKeeper(OpenBook& book, CFolivoView& view, std::string file = {}, QObject* parent = nullptr);
    ~ReadingPlaceKeeper() override;

    bool enabled() const { return enabled_; }
    const ReadingPlaces& places() const { return places_; }
    // Writes the place of the book on screen now (tests; the program waits for the timer).
    void saveNow();

private:
    void catalogCleared() override;
    void catalogShown() override;
    void pageShown();
    void restoreTextScroll();
    void capture();  // the place on screen into places_, when it is this book's page
    void changed();

    OpenBook& book_;
    CFolivoView& view_;
    ReadingPlaces places_;
    bool enabled_ = true;
    std::string key_;                      // the book whose catalog is shown; empty for none
    int entry_ = -1;                       // its entry on screen, -1 when its page is not
    std::optional<ReadingPlace> pending_;  // to put back when its entry comes on screen
    bool dirty_ = false;
    QTimer saveTimer_;
    QPointer<QObject> watchedPage_;  // the text view whose scrolling is followed
};

}  // namespace folivo
