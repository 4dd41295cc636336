// The web view that shows text pages. It keeps no history and no cache (the page file is
// rewritten in place, and a cached copy would show the old style), and when the pages come from
// a single record or a local path its context menu always offers "复制(&C)".
#pragma once

#include <QWebEngineView>

class QWebEngineProfile;

namespace folivo {

class CTextPageView : public QWebEngineView {
    Q_OBJECT
public:
    // `profile` is off the record and outlives the view.
    CTextPageView(QWebEngineProfile* profile, QWidget* parent = nullptr);

    // Loads a local file afresh, never from a cache, and leaves no history entry.
    void navigateFile(const QString& path);
    void refresh();

    // The profile the page view shares between its text views: in memory, no HTTP cache.
    static QWebEngineProfile* makeProfile(QObject* parent);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
};

}  // namespace folivo
