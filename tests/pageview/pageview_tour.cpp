// A walk through the sample book as a reader would take it, in the program's main window with
// its catalog view beside the page view: every kind of page, zoom and rotation, the text pages in the
// user's style, and a print to a PDF file. It saves a screenshot after each step into OUTDIR.
//
// usage: pageview_tour BOOK.QVB OUTDIR
#include "app/core/app_state.h"
#include "app/core/command_ids.h"
#include "app/core/gbk.h"
#include "app/core/messages.h"
#include "app/core/window_names.h"
#include "app/main_frame.h"
#include "reader/views/folivo_view.h"
#include "reader/views/picture_toolbar.h"
#include "app/core/window_registry.h"

#include <QApplication>
#include <QDir>
#include <QPrinter>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>

using namespace folivo;

namespace {

void shot(QWidget& window, const QString& dir, const QString& name)
{
    QTest::qWait(400);
    window.grab().save(dir + "/" + name + ".png");
    std::printf("%s/%s.png\n", qPrintable(dir), qPrintable(name));
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fputs("usage: pageview_tour BOOK.QVB OUTDIR\n", stderr);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(out);
    CMainFrame frame;
    frame.resize(1280, 800);
    frame.show();
    auto* view = qobject_cast<CFolivoView*>(frame.centralWidget());
    if (!view) return 1;

    // The frame made the catalog view; it is reached, as everywhere, through its handle.
    const WindowHandle catalog = WindowRegistry::find(window_name::kCatalogView);
    if (!catalog) return 1;
    const std::string book = utf8ToGbk(argv[1]);
    catalog->send(UM_BOOK_OPEN, 0, reinterpret_cast<LParam>(book.c_str()));
    frame.handle()->send(UM_SELECT_PANE, 1, 0);
    QTest::qWait(500);
    auto go = [&](int page) {
        catalog->send(UM_PAGE_GOTO, static_cast<WParam>(page), 0);
        QTest::qWait(300);
    };
    go(1);
    shot(frame, out, "1-jpeg-cover-fit-width");
    go(2);
    shot(frame, out, "2-djvu-colour");
    view->pictureToolBar()->runCommand(ID_PICTURE_ZOOM_IN);
    view->pictureToolBar()->runCommand(ID_PICTURE_ROTATE_RIGHT);
    shot(frame, out, "3-djvu-zoomed-rotated");
    go(3);
    shot(frame, out, "4-djvu-bitonal");
    go(5);
    shot(frame, out, "5-png");
    go(6);
    view->pictureToolBar()->zoomList()->setCurrentIndex(kZoomEntry100);
    view->zoomEntryChosen(kZoomEntry100);
    shot(frame, out, "6-tiff-100");
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(out + "/printed-map.pdf");
    std::printf("printed: %d\n", view->printTo(printer) ? 1 : 0);
    go(7);
    QTest::qWait(500);
    shot(frame, out, "7-pdf-search-word");

    // The text of the same pages: the frame's "显示文本" button.
    QSignalSpy loaded(view, &CFolivoView::textPageLoaded);
    frame.route(cmd::ShowText);
    loaded.wait(30000);
    shot(frame, out, "8-text-default-style");
    FontChoice c = view->initialFontChoice();
    c.face = QStringLiteral("WenQuanYi Zen Hei");
    c.pointSize = 20;
    c.weight = 700;
    c.color = QColor(160, 20, 20);
    view->applyFont(c);
    loaded.wait(10000);
    shot(frame, out, "9-text-red-bold");
    view->applyBackgroundColor(QColor(220, 235, 250));
    loaded.wait(10000);
    shot(frame, out, "10-text-background-colour");
    view->resetTextStyle();
    loaded.wait(10000);
    shot(frame, out, "11-text-restored");
    return 0;
}
