/*
 * Builds a browser view confined to one player link and tears it down early. Two filters work
 * together: the profile's interceptor judges each request by scheme, and the page judges
 * navigations, new windows and permission requests. The constructor puts both in place before it
 * loads the link. Closing and destruction share releaseView, which may run twice.
 */
#include "app/views/player_dialog.h"

#include "net/debug_trace.h"

#include <QCloseEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

namespace folivo {
namespace {

// QUrl keeps schemes in lower case, so an exact comparison is enough; an address without a scheme
// fails.
bool isWebScheme(const QString& scheme)
{
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// What a player page may load: web addresses, and the data and blob addresses a page makes for
// itself.
class PlayerRequests : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo& info) override
    {
        const QString scheme = info.requestUrl().scheme();
        if (isWebScheme(scheme) || scheme == QLatin1String("data") || scheme == QLatin1String("blob")) return;
        net::DebugTrace("PLAYER: refused %s", info.requestUrl().toString().toUtf8().constData());
        info.block(true);
    }
};

class PlayerPage : public QWebEnginePage {
public:
    PlayerPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent)
    {
        // Every request is answered with a denial at once, so no prompt is needed and the page is
        // not left waiting.
        connect(this, &QWebEnginePage::featurePermissionRequested, this,
                [this](const QUrl& origin, QWebEnginePage::Feature feature) {
                    setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
                });
    }

protected:
    // Stricter than the interceptor: data and blob addresses may load as resources but cannot be
    // navigated to. The frame argument is ignored, so subframes follow the same rule.
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override
    {
        if (isWebScheme(url.scheme())) return true;
        net::DebugTrace("PLAYER: no navigation to %s", url.toString().toUtf8().constData());
        return false;
    }
    // Without a page to load into, Qt drops the request for a new window.
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

}  // namespace

PlayerDialog::PlayerDialog(QWidget* frame, const QUrl& link, QSize size) : QDialog(frame), link_(link)
{
    setObjectName("PlayerDialog");
    setWindowTitle(QStringLiteral("播放器"));
    setModal(false);
    setAttribute(Qt::WA_ShowWithoutActivating);

    // A profile without a storage name is off the record: no cookies, cache or history on disk.
    profile_ = new QWebEngineProfile(this);
    profile_->setHttpCacheType(QWebEngineProfile::NoCache);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile_->setUrlRequestInterceptor(new PlayerRequests(profile_));
    QWebEngineSettings* s = profile_->settings();
    s->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);

    view_ = new QWebEngineView(this);
    view_->setObjectName("PlayerView");
    // The page is a child of the view, so deleting the view deletes the page too, while the
    // profile stays with the dialog.
    view_->setPage(new PlayerPage(profile_, view_));
    view_->setFocusPolicy(Qt::NoFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    resize(size);
    // Centred on the frame's client area.
    if (frame) {
        // A top-level window moves in screen coordinates, hence the mapping. A 1000x800 frame at
        // (100, 100) has its centre at (599, 499), so a 400x300 player goes to (399, 349).
        const QRect area(frame->mapToGlobal(QPoint(0, 0)), frame->size());
        move(area.center() - QPoint(size.width() / 2, size.height() / 2));
    }
    view_->load(link_);
}

PlayerDialog::~PlayerDialog()
{
    // The page goes before its profile (a profile released under a live page is Qt's warning).
    releaseView();
}

QWebEngineView* PlayerDialog::webView() const
{
    return view_;
}

void PlayerDialog::closeEvent(QCloseEvent* event)
{
    // Closing alone would only hide the dialog and leave the page alive. The view is made only in
    // the constructor, so a closed dialog cannot play again.
    releaseView();
    QDialog::closeEvent(event);
}

void PlayerDialog::releaseView()
{
    // QPointer turns null once the view is gone, so a second call from the destructor deletes
    // nothing.
    delete view_;
}

}  // namespace folivo
