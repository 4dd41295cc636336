// The find bar above the catalog tree (Ctrl+F): words typed there are searched in every text page
// the open book holds (store/book_find.h), and the pages that have them are listed, each with its
// entry's title and a snippet with the words marked. A click on a hit opens its page (as a move to
// that page number) and marks the words there; Enter and F3 step through the marks of the page on
// screen and then on to the next hit (Shift: backwards). Escape closes the bar.
//
// The search runs off the interface thread and shows its progress; it stops when the words change
// (a new one starts a moment after the typing stops), when the bar closes and when the book closes
// or another opens. Marking words is the page view's business: the bar asks for it through
// `markWords`, which the window that holds both sets.
//
// The bar observes the open book; it is made only when the setting "Reading/FindInBook" is on.
#pragma once

#include "store/book_find.h"
#include "store/open_book.h"

#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;

namespace folivo {

class FindBar : public QWidget, private OpenBookObserver {
public:
    explicit FindBar(OpenBook& book, QWidget* parent = nullptr);
    ~FindBar() override;

    // A pane of `catalog` with this bar above it (the bar starts hidden).
    QWidget* paneWith(QWidget* catalog);

    // Marks `words` on the page on screen and brings the next (backward: previous) place into view;
    // `done` gets that place's number (1-based, 0 for none) and how many there are. Unset: no marks.
    std::function<void(const QString& words, bool backward, std::function<void(int, int)> done)> markWords;

    void showBar();  // Ctrl+F: shows the bar and selects its words
    void closeBar();
    void step(bool backward);  // Enter, F3
    // The page view finished loading a text page: marks the words when it is a hit's page.
    void pageLoaded();

    // State, for tests.
    QLineEdit* edit() const { return edit_; }
    QListWidget* hitList() const { return hits_; }
    QLabel* statusLabel() const { return status_; }
    const std::vector<FindHit>& hits() const { return found_; }
    BookFinder& finder() { return finder_; }
    void startNow();  // the search of the words typed, without waiting for the typing to stop

protected:
    void showEvent(QShowEvent* event) override;

private:
    void catalogCleared() override;
    void catalogShown() override;

    void wordsChanged();
    void progress(int done, int total, std::vector<FindHit> hits);
    void finished();
    void openHit(int row, bool backward);
    void addHitItem(const FindHit& hit);
    void fitHitList();

    OpenBook& book_;
    BookFinder finder_;
    QLineEdit* edit_ = nullptr;
    QLabel* status_ = nullptr;
    QListWidget* hits_ = nullptr;
    QTimer typing_;
    std::vector<FindHit> found_;
    QString searched_;        // the words of the hits listed
    int total_ = 0;           // pages the search looks at
    bool openFirst_ = false;  // Enter before the search: its first hit opens when it comes
    int markEntry_ = -1;      // the hit whose page is to be marked once loaded
    bool markBackward_ = false;
    int marksActive_ = 0;  // the mark on screen (1-based) and how many the page has
    int marksCount_ = 0;
    int marksEntry_ = -1;  // the entry those marks are on
};

}  // namespace folivo
