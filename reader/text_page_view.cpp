#include "reader/text_page_view.h"

#include "app/core/app_state.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

namespace folivo {

CTextPageView::CTextPageView(QWebEngineProfile* profile, QWidget* parent) : QWebEngineView(parent)
{
    setPage(new QWebEnginePage(profile, this));
    // Pages are local files that name local background pictures.
    page()->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
    page()->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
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

void CTextPageView::navigateFile(const QString& path)
{
    setUrl(QUrl::fromLocalFile(path));
}

void CTextPageView::refresh()
{
    page()->triggerAction(QWebEnginePage::ReloadAndBypassCache);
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
