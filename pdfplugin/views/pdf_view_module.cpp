// The entry of libfolivo_pdfview.so (pdf_view_module.h).
#include "pdfplugin/views/pdf_view_module.h"

#include "pdfplugin/views/pdf_page_view.h"

namespace folivo {
namespace {

class PdfViews final : public PdfViewModule {
public:
    PdfPageBrowser* newPdfView(QWidget* parent) override { return new pdf::PdfPageView(parent); }
};

}  // namespace
}  // namespace folivo

extern "C" __attribute__((visibility("default"))) void* folivo_pdf_view_module()
{
    static folivo::PdfViews module;
    // Converted to the interface before becoming void*: a void* must be cast back to the pointer
    // type it came from, and callers know only PdfViewModule.
    return static_cast<folivo::PdfViewModule*>(&module);
}
