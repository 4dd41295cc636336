// The web view that shows text pages. It keeps no history and no cache (the page file is
// rewritten in place, and a cached copy would show the old style), and when the pages come from
// a single record or a local path its context menu always offers "复制(&C)".
//
// A text page comes from a server or a book and is shown as a document only: no script runs,
// and the page loads nothing but itself and the background picture the restyling names in its
// body tag. Every other request (local files, remote addresses, frames) is refused, so a page
// cannot read or show a file of the user's.
#pragma once

#include "reader/views/web_view_module.h"

#include <QWebEngineView>

#include <functional>

class QWebEngineProfile;

namespace folivo {

class PageRequestFilter;

class CTextPageView : public QWebEngineView, public TextPageBrowser {
    Q_OBJECT
public:
    // `profile` is off the record and outlives the view.
    CTextPageView(QWebEngineProfile* profile, QWidget* parent = nullptr);

    // Loads a local file afresh, never from a cache, and leaves no history entry. `picture` is
    // the background picture the page may load (a local path; empty for none).
    void navigateFile(const QString& path, const QString& picture = {}) override;
    void refresh();
    // Marks every place of `words` on the page and brings the next one (backward: the previous
    // one) into view; `done` gets that place's number (1-based, 0 for none) and how many there are.
    void markWords(const QString& words, bool backward, std::function<void(int, int)> done) override;

    QWidget* widget() override { return this; }
    CTextPageView* textView() override { return this; }
    void onLoadFinished(std::function<void(bool ok)> done) override;
    QPointF scrollPosition() override;
    QSizeF contentsSize() override;
    void onScrollChanged(std::function<void()> changed) override;
    void scrollToFraction(double across, double down) override;

    // The profile the page view shares between its text views: in memory, no HTTP cache.
    static QWebEngineProfile* makeProfile(QObject* parent);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    PageRequestFilter* filter_;
};

}  // namespace folivo
