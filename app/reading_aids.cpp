#include "app/reading_aids.h"

#include "app/core/messages.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "app/main_frame.h"
#include "app/reading_place_keeper.h"
#include "reader/views/folivo_view.h"
#include "store/reading_place.h"
#include "store/views/catalog_view.h"
#include "store/views/find_bar.h"

#include <QApplication>
#include <QPointer>
#include <QShortcut>

namespace folivo {

QWidget* addReadingAids(CMainFrame& frame, CCatalogView* catalog, CFolivoView* pageView)
{
    // The keeper lives as long as the catalog view.
    new ReadingPlaceKeeper(catalog->book(), *pageView, {}, catalog);
    if (!readingSwitch("FindInBook")) return catalog;

    auto* bar = new FindBar(catalog->book());
    QWidget* pane = bar->paneWith(catalog);
    QPointer<CFolivoView> view(pageView);
    bar->markWords = [view](const QString& words, bool backward, std::function<void(int, int)> done) {
        if (view && view->isTextPage() && view->textBrowser())
            view->textBrowser()->markWords(words, backward, std::move(done));
        else if (done)
            done(0, 0);  // a picture page has no words to mark
    };
    QObject::connect(pageView, &CFolivoView::textPageLoaded, bar, [bar](bool ok) {
        if (ok) bar->pageLoaded();
    });

    // The keys work wherever the user is in the main window, and in the pane bar when it floats
    // (a window of its own); never in a dialog.
    auto inReader = [&frame, pane] {
        QWidget* active = QApplication::activeWindow();
        return active == &frame || active == pane->window();
    };
    const std::pair<QKeySequence, int> keys[] = {
        {QKeySequence::Find, 0}, {QKeySequence(Qt::Key_F3), 1}, {QKeySequence(Qt::SHIFT | Qt::Key_F3), 2}};
    for (const auto& [key, action] : keys) {
        auto* shortcut = new QShortcut(key, &frame, nullptr, nullptr, Qt::ApplicationShortcut);
        QObject::connect(shortcut, &QShortcut::activated, bar, [&frame, bar, inReader, action = action] {
            if (!inReader()) return;
            if (action == 0) {
                frame.onMessage({UM_SELECT_PANE, 1, 0, {}});
                bar->showBar();
            } else if (bar->isVisible()) {
                bar->step(action == 2);
            }
        });
    }
    return pane;
}

}  // namespace folivo
