// PlayerDialog ("播放器"): the small window in which a media button's player page plays. The
// frame owns it and keeps at most one; a second media link replaces it. It is shown centred on
// the frame without taking the focus, sized by the player page (MediaTarget), and its web view
// is deleted when it closes, so the sound stops with the window.
//
// The web view runs in a profile of its own, off the record (nothing kept on disk), and is
// kept to what a player page needs: http and https navigation only, no new windows, requests
// of other schemes (file:, a custom one) refused, every permission (camera, microphone,
// location, notifications, ...) denied. Playback may start without a gesture: the user's
// press of the media button was the gesture.
#pragma once

#include "reader/views/web_view_module.h"

#include <QDialog>
#include <QPointer>
#include <QUrl>

class QWebEngineProfile;
class QWebEngineView;

namespace folivo {

class PlayerDialog : public QDialog, public MediaPlayer {
public:
    PlayerDialog(QWidget* frame, const QUrl& link, QSize size);
    ~PlayerDialog() override;

    // The web view while the window is open; null once it was closed.
    QWebEngineView* webView() const;
    const QUrl& link() const { return link_; }

    QWidget* widget() override { return this; }
    PlayerDialog* playerDialog() override { return this; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void releaseView();

    QUrl link_;
    QWebEngineProfile* profile_ = nullptr;
    QPointer<QWebEngineView> view_;
};

}  // namespace folivo
