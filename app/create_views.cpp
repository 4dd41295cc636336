#include "create_views.h"

#include "app/core/app_settings.h"
#include "app/main_frame.h"
#include "app/reading_aids.h"
#include "app/views/book_info_view.h"
#include "net/views/down_views.h"
#include "reader/views/folivo_view.h"
#include "store/views/book_list_view.h"
#include "store/views/book_main_view.h"
#include "store/views/book_tree_view.h"
#include "store/views/catalog_view.h"

namespace folivo {

void createViews(CMainFrame& frame)
{
    // Each view is put in its place here, in the order the frame shows them:
    // frame.setPaneView(index, view) for the pane bar's pages (0 library, 1 catalog,
    // 2 downloads, 3 secondary literature), frame.setCentralWidget(view) for the page view,
    // frame.statusPane(n) for the holders of the status bar's page controls.
    // The library ("本地资料"): the tree is the first of the frame's command targets, so it takes
    // (or disables) the category commands whatever view the user works in.
    auto* library = new CBookMainView;
    frame.setPaneView(0, library);
    frame.addCommandTarget(library->tree(), CMainFrame::TargetPlace::First);

    // The page view: it carries the picture toolbar into the frame and takes the page, mail and
    // text style commands. It lives as long as the frame, so it stays a command target.
    auto* pageView = new CFolivoView(&frame, nullptr, &frame);
    frame.setCentralWidget(pageView);
    frame.addCommandTarget(pageView);

    // The catalog of the open book ("在读文献"): it owns the status bar's page controls and
    // hands pages to the page view through the window registry.
    CatalogHost host;
    host.setMessageText = [&frame](const QString& text) { frame.setMessageText(text); };
    host.statusPane = [&frame](int n) { return frame.statusPane(n); };
    auto setDocumentTitle = [&frame, base = frame.windowTitle()](const QString& title) {
        frame.setWindowTitle(title.isEmpty() ? base : title + QStringLiteral(" - ") + base);
    };
    host.setDocumentTitle = setDocumentTitle;
    // Each frame of a picture of several names itself in the window's title.
    QObject::connect(pageView, &CFolivoView::pictureTitleChanged, &frame, setDocumentTitle);
    host.activateReader = [pageView] { pageView->setFocus(); };
    auto* catalog = new CCatalogView(std::move(host));
    // Under its find bar; a book opens again where it was left.
    frame.setPaneView(1, addReadingAids(frame, catalog, pageView));
    frame.addCommandTarget(catalog);
    // The book list takes its commands while the user works in it (the catalog view takes
    // "关闭" while it has the focus).
    frame.addCommandTarget(library->list());

    // The downloads ("下载任务"): the task list, read from the library folder now, over the
    // progress of the running task.
    auto* downloads = new net::CDownMainView(libraryRoot() + "/DownTask.lst");
    frame.setPaneView(2, downloads);
    frame.addCommandTarget(downloads);
    // While the tab is hidden, the frame's status bar tells how the running task goes.
    downloads->onRunningFigures = [&frame, downloads](const QString& figures) {
        frame.setDownloadFigures(downloads->isVisible() ? QString() : figures);
    };

    // The secondary literature ("二次文献"): the frame fills it when a record list arrives, and
    // makes it then or when the user opens its page.
    frame.setPaneView(3, [] { return new CBookInfoView; });
}

}  // namespace folivo
