// The PDF page viewer: shows one page of a PDF file at a time, rendered by Poppler at the view's
// size, with paging, zoom and scrolling, and hosts the viewer's plug-ins (plugin_host.h).
//
// Plug-ins see this widget as a page view. Its device space is the visible area (the
// viewport): scrolling moves the page under it. The view raises "document opened" after a file
// is opened and "page view changed" after every change, with the flags of plugin_api.h: 1 scroll,
// 2 page, 4 view size, 8 zoom. "Viewer initialised" is raised once per process, when the first
// view loads the plug-ins.
#pragma once

#include <QAbstractScrollArea>
#include <QImage>
#include <QPoint>
#include <QString>

#include <memory>

#include "pdfplugin/plugin_api.h"
#include "pdfplugin/plugin_host.h"
#include "pdfplugin/views/pdf_view_module.h"

namespace folivo::pdf {

class PdfDocument;

class PdfPageView : public QAbstractScrollArea, private HostPageView, public PdfPageBrowser {
    Q_OBJECT
public:
    // Loads the plug-ins of `pluginDir` (the first view of the process does).
    explicit PdfPageView(QWidget* parent = nullptr, const QString& pluginDir = PluginHost::defaultPluginDir());
    ~PdfPageView() override;

    // Opens a PDF file and shows its first page fitted to the width. On failure the view shows
    // errorText() and holds no document.
    bool openFile(const QString& path) override;
    void closeDocument();
    bool hasDocument() const { return doc_ != nullptr; }
    QString errorText() const { return error_; }

    QWidget* widget() override { return this; }
    PdfPageView* pdfView() override { return this; }

    int pageCount() const;
    int currentPage() const override { return page_; }  // from 0
    void setPage(int page);

    // Pixels per point of the page shown (1.0 = 72 dpi).
    double scale() const { return scale_; }
    // Zoom 1.0 = the page at its printed size on this screen.
    double zoom() const;
    void setZoom(double zoom);
    // Fits the page's width to the view, now and after every resize.
    void setFitWidth();
    bool fitWidth() const { return fitWidth_; }

    // Where the page's top-left corner is in device space, and points to device pixels.
    QTransform pageToDevice() const override;

public slots:
    void nextPage();
    void previousPage();
    void zoomIn();
    void zoomOut();

signals:
    void pageChanged(int page);
    void zoomChanged(double zoom);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    // PageDown/PageUp page this document first, though the frame holds them as its shortcuts
    // for the book's pages: they reach the frame only at the document's ends.
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // Ctrl zooms; past either end of a page the wheel turns to the next or previous page.
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void invalidateDevice(const QRect& area) override;
    void showBusyCursor() override;

    // Recomputes the scale (fit width), renders the page and sets the scroll ranges, then tells
    // the plug-ins of the change: `how`, plus the zoom when fitting changed it.
    void relayout(int how, bool notify = true);
    double fitWidthScale() const;
    QPoint pageOrigin() const;  // page's top-left in device space
    double screenScale() const;

    std::unique_ptr<PdfDocument> doc_;
    PkAvDoc avDoc_ = nullptr;
    QString error_;
    int page_ = 0;
    double scale_ = 1.0;
    bool fitWidth_ = true;
    // Renders what the view needs of the page: the whole page, or at zooms where that would be
    // too large an image, the visible part and some room around it.
    void ensureRendered();
    QSize pagePixels() const;

    QImage image_;
    QRect imageArea_;  // the part of the page image_ holds, in page pixels
    int imagePage_ = -1;
    double imageScale_ = 0;
    bool relayouting_ = false;
    QPoint dragStart_;
    QPoint dragScroll_;
    bool dragging_ = false;
};

}  // namespace folivo::pdf
