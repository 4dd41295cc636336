// The web views' module (libfolivo_webviews.so): the text page view and the media player's
// window, the program's only users of Qt WebEngine. The program loads it the first time a text
// page is shown or a media button plays (app/core/program_modules.h); it starts without it.
//
// The program reaches the module only through the virtual functions below, so it never links
// the module nor Qt WebEngine, nor needs the type information of its classes. Code that links
// the module (its tests) may use the views' own classes through textView() and playerDialog().
#pragma once

#include "app/core/program_modules.h"

#include <QPointF>
#include <QSize>
#include <QSizeF>

#include <functional>

class QObject;
class QUrl;
class QWidget;

namespace folivo {

class CTextPageView;
class PlayerDialog;

// What the page view asks of its text page display (CTextPageView).
class TextPageBrowser {
public:
    virtual QWidget* widget() = 0;
    virtual CTextPageView* textView() = 0;
    // Loads a local file afresh, never from a cache; `picture` is the background picture the
    // page may load (empty for none).
    virtual void navigateFile(const QString& path, const QString& picture) = 0;
    // `done` hears the end of every load (false when it failed), for as long as the view lives.
    virtual void onLoadFinished(std::function<void(bool ok)> done) = 0;
    // Marks every place of `words` on the page and brings the next one (backward: the previous
    // one) into view; `done` gets that place's number (1-based, 0 for none) and how many there are.
    virtual void markWords(const QString& words, bool backward, std::function<void(int, int)> done) = 0;
    // Where the page is scrolled to, and its whole size, in the page's own pixels.
    virtual QPointF scrollPosition() = 0;
    virtual QSizeF contentsSize() = 0;
    // `changed` hears every scroll of the page, for as long as the view lives.
    virtual void onScrollChanged(std::function<void()> changed) = 0;
    // Scrolls to a place given as fractions of the page's width and height, taken when the page
    // has laid itself out. The page's own scripts stay off: this one runs apart from them.
    virtual void scrollToFraction(double across, double down) = 0;

protected:
    ~TextPageBrowser() = default;  // the widget owns the display
};

// What the frame asks of its media player's window (PlayerDialog).
class MediaPlayer {
public:
    virtual QWidget* widget() = 0;
    virtual PlayerDialog* playerDialog() = 0;

protected:
    ~MediaPlayer() = default;  // the window is the widget
};

class WebViewModule {
public:
    // The profile the text views of one page view share: in memory, no HTTP cache. Owned by
    // `parent`; it must outlive the views made in it.
    virtual QObject* makeTextProfile(QObject* parent) = 0;
    virtual TextPageBrowser* newTextView(QObject* profile, QWidget* parent) = 0;
    // The player window of a media link (app/views/player_dialog.h), not yet shown.
    virtual MediaPlayer* newPlayer(QWidget* frame, const QUrl& link, QSize size) = 0;

protected:
    ~WebViewModule() = default;  // lives as long as the process
};

// Loads libfolivo_webviews.so on first use (entry: folivo_web_view_module), with what Qt
// WebEngine needs of the program before it loads; null with a message for the user in `error`
// when it cannot. Defined in web_view_loader.cpp, in the program, not in the module.
WebViewModule* webViewModule(QString* error);

}  // namespace folivo
