// The viewer's side of the plug-in interface (plugin_api.h): loads plug-in libraries, offers them
// the host tables, and passes the viewer's events (viewer initialised, document opened, page
// view changed, page view drawing) to what they registered.
//
// One host per process, like the viewer application the interface was made for: plug-ins keep
// process-wide state. Interface thread only. Qt Gui, no widgets: the viewer widget implements
// HostPageView and installs the alert box.
#pragma once

#include <QPainter>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTransform>

#include <functional>
#include <memory>

#include "pdfplugin/plugin_api.h"

namespace folivo::pdf {

class PdfDocument;

// A view that shows one page of a document. Device space is the visible area of the view.
class HostPageView {
public:
    virtual ~HostPageView() = default;
    virtual int currentPage() const = 0;
    // Points on the current page (origin top-left) to device pixels, scrolling included.
    virtual QTransform pageToDevice() const = 0;
    virtual void invalidateDevice(const QRect& area) = 0;
    virtual void showBusyCursor() = 0;
};

enum class PluginLoad {
    Loaded,
    AlreadyLoaded,
    NotALibrary,   // dlopen refused the file
    NoEntry,       // no PlugInMain
    WrongVersion,  // answered a handshake version other than 2.0, or no set-up procedure
    SetupFailed,   // set-up or handshake said no (a host table it needs is missing, ...)
    InitFailed,    // import-and-register or initialise said no
};

class PluginHost {
public:
    static PluginHost& instance();

    // The folder the viewer loads its plug-ins from: "plugins" beside the program when it runs
    // from its build tree, else the installed lib/<multiarch>/folivo/plugins.
    static QString defaultPluginDir();

    // Loads every "*.so" in `dir` (in name order) once, then raises "viewer initialised" the
    // first time it is called. Plug-ins that fail are unloaded and skipped.
    void start(const QString& dir);
    PluginLoad loadPlugin(const QString& path);
    // Extension names of the plug-ins loaded.
    QStringList plugins() const;

    // Documents shown by a page view. The handle lives until removeDocument.
    PkAvDoc addDocument(PdfDocument* doc, HostPageView* view);
    void removeDocument(PkAvDoc doc);
    void removePageView(HostPageView* view);

    void notifyDocumentOpened(PkAvDoc doc);
    void notifyPageViewChanged(HostPageView* view, int how);
    // Runs the plug-ins' drawing procedures on `painter` (in device space).
    void drawPageView(HostPageView* view, QPainter& painter, const QRect& update);

    // Shows a plug-in's alert: icon type, UTF-8 text, button texts; returns 1 to 3. Without a
    // handler the alert is written to standard error and answers 1.
    using AlertHandler = std::function<int(int icon, const QString& text, const QStringList& buttons)>;
    void setAlertHandler(AlertHandler handler);

    // For testing plug-ins' failure handling: the next host call inside an exception frame that
    // takes a document or page view raises `code` instead of doing its work.
    void injectFault(int32_t code);

    ~PluginHost();
    struct Impl;

private:
    PluginHost();
    std::unique_ptr<Impl> d;
};

}  // namespace folivo::pdf
