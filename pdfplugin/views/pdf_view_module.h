// The PDF view's module (libfolivo_pdfview.so): the PDF page viewer with Poppler and the plug-in
// host behind it. The page view loads it the first time a PDF page is shown
// (app/core/program_modules.h); the program starts without Poppler.
//
// The program reaches the module only through the virtual functions below; code that links the
// module (its tests) may use pdf::PdfPageView itself through pdfView().
#pragma once

#include "app/core/program_modules.h"

class QString;
class QWidget;

namespace folivo {
namespace pdf {
class PdfPageView;
}

// What the page view asks of its PDF display (pdf::PdfPageView).
class PdfPageBrowser {
public:
    virtual QWidget* widget() = 0;
    virtual pdf::PdfPageView* pdfView() = 0;
    // Opens a PDF file at its first page; on failure the display shows why.
    virtual bool openFile(const QString& path) = 0;

protected:
    ~PdfPageBrowser() = default;  // the widget owns the display
};

class PdfViewModule {
public:
    virtual PdfPageBrowser* newPdfView(QWidget* parent) = 0;

protected:
    ~PdfViewModule() = default;  // lives as long as the process
};

// Loads libfolivo_pdfview.so on first use (entry: folivo_pdf_view_module); null with a
// message for the user in `error` when it cannot.
inline PdfViewModule* pdfViewModule(QString* error)
{
    return programModule<PdfViewModule>("folivo_pdfview", "folivo_pdf_view_module", error);
}

}  // namespace folivo
