#include "reader/views/text_page_view.h"

#include "app/core/app_state.h"

#include <QContextMenuEvent>
#include <QDir>
#include <QMenu>
#include <QWebEngineFindTextResult>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>

namespace folivo {

// Lets a text page load itself and its background picture, and nothing else.
class PageRequestFilter : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

    void allow(const QString& page, const QString& picture)
    {
        page_ = QDir::cleanPath(page);
        picture_ = picture.isEmpty() ? QString() : QDir::cleanPath(picture);
    }

    void interceptRequest(QWebEngineUrlRequestInfo& info) override
    {
        const QUrl url = info.requestUrl();
        const QString file = url.isLocalFile() ? QDir::cleanPath(url.toLocalFile()) : QString();
        bool allowed = false;
        if (!file.isEmpty()) {
            if (info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame)
                allowed = file == page_;
            else if (info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeImage)
                allowed = !picture_.isEmpty() && file == picture_;
        }
        if (!allowed) info.block(true);
    }

private:
    QString page_;
    QString picture_;
};

CTextPageView::CTextPageView(QWebEngineProfile* profile, QWidget* parent)
    : QWebEngineView(parent), filter_(new PageRequestFilter(this))
{
    setPage(new QWebEnginePage(profile, this));
    page()->setUrlRequestInterceptor(filter_);
    QWebEngineSettings* settings = page()->settings();
    // A page is a document to read: its scripts never run, and it reaches neither other local
    // files nor the network. Local file access stays on because without it the engine refuses
    // the background picture too; the request filter then lets through that one picture only.
    settings->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    settings->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
    // Pages are GBK; many say so nowhere.
    settings->setDefaultTextEncoding(QStringLiteral("GBK"));
    connect(this, &QWebEngineView::loadFinished, this, [this] { history()->clear(); });
}

QWebEngineProfile* CTextPageView::makeProfile(QObject* parent)
{
    // A profile without a storage name lives in memory only.
    auto* profile = new QWebEngineProfile(parent);
    profile->setHttpCacheType(QWebEngineProfile::NoCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    return profile;
}

void CTextPageView::navigateFile(const QString& path, const QString& picture)
{
    filter_->allow(path, picture);
    setUrl(QUrl::fromLocalFile(path));
}

void CTextPageView::onLoadFinished(std::function<void(bool ok)> done)
{
    connect(this, &QWebEngineView::loadFinished, this, std::move(done));
}

void CTextPageView::refresh()
{
    page()->triggerAction(QWebEnginePage::ReloadAndBypassCache);
}

void CTextPageView::markWords(const QString& words, bool backward, std::function<void(int, int)> done)
{
    // The same words again move on to their next place; the engine wraps at the page's end.
    page()->findText(words, backward ? QWebEnginePage::FindBackward : QWebEnginePage::FindFlags(),
                     [done = std::move(done)](const QWebEngineFindTextResult& result) {
                         if (done) done(result.activeMatch(), result.numberOfMatches());
                     });
}

QPointF CTextPageView::scrollPosition()
{
    return page()->scrollPosition();
}

QSizeF CTextPageView::contentsSize()
{
    return page()->contentsSize();
}

void CTextPageView::onScrollChanged(std::function<void()> changed)
{
    connect(page(), &QWebEnginePage::scrollPositionChanged, this, [changed = std::move(changed)] { changed(); });
}

void CTextPageView::scrollToFraction(double across, double down)
{
    // The page's size is taken there: when loading ends the view may not have laid the whole
    // page out yet.
    const QString script = QStringLiteral("{ const e = document.documentElement;"
                                          " window.scrollTo(%1 * e.scrollWidth, %2 * e.scrollHeight); }");
    page()->runJavaScript(script.arg(across, 0, 'g', 17).arg(down, 0, 'g', 17), QWebEngineScript::ApplicationWorld);
}

void CTextPageView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = createStandardContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Pages from a single record or a local path get a copy command even where the standard
    // menu leaves it out, so that their text can always be taken elsewhere.
    QAction* copy = page()->action(QWebEnginePage::Copy);
    if (HandoverMode == 1 && !menu->actions().contains(copy)) {
        auto* item = new QAction(QStringLiteral("复制(&C)"), menu);
        connect(item, &QAction::triggered, this, [this] { page()->triggerAction(QWebEnginePage::Copy); });
        const QList<QAction*> items = menu->actions();
        menu->insertAction(items.size() > 1 ? items.at(1) : nullptr, item);
    }
    menu->popup(event->globalPos());
}

}  // namespace folivo
