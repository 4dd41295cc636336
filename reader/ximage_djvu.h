// CxImageDJVU: a DjVu page seen as an image of the kit. Decode opens the file and measures its
// first page; GetDjvuFromScale renders the whole page at exactly the size the view shows, so
// the view draws it at 1:1 and never stretches it.
//
// Threads: DjVuLibre decodes on threads of its own; the calls here wait for them and must come
// from one thread at a time. Copies made by assignment share the open document and page.
//
// DjVuLibre is loaded with the first Decode (of any thread), not linked: a start does not map
// it for pages many sessions never show. Without it, Decode fails with a message saying so.
#pragma once

#include "reader/image_kit.h"

#include <cstdint>
#include <memory>

class QIODevice;
struct ddjvu_context_s;
struct ddjvu_document_s;
struct ddjvu_page_s;

namespace folivo {

struct DjvuApi;

// The file name of the DjVuLibre library Decode loads ("libdjvulibre.so.21"). A test may name
// another; the next Decode loads that one instead.
void setDjvuLibraryFile(const char* file);

// The render state of one adapter. The DjVuLibre document and page it renders stay inside the
// adapter; callers ask it (HasPage, SharesPageWith) rather than hold them.
struct DDJVUGlobal {
    int full[4] = {0, 0, 0, 0};     // xmin, ymin, xmax, ymax of the page at render size
    int segment[4] = {0, 0, 0, 0};  // the part rendered: always the whole page
    int renderWidth = 0;
    int renderHeight = 0;
    double scale = -1.0;  // last requested scale; -1 before the first render
};

// The header that sizes a rendered image, laid out as a device-independent bitmap's.
struct DibHeader {
    uint32_t size = 40;
    int32_t width = 0;
    int32_t height = 0;
    uint16_t planes = 0;
    uint16_t bitCount = 0;
    uint32_t compression = 0;
    uint32_t sizeImage = 0;
    int32_t xPelsPerMeter = 0;
    int32_t yPelsPerMeter = 0;
    uint32_t clrUsed = 0;
    uint32_t clrImportant = 0;
};
static_assert(sizeof(DibHeader) == 40, "a bitmap info header is 40 bytes");

class CxImageDJVU : public CxImage {
public:
    CxImageDJVU();
    // Copies the base image only (pixels and alpha as the flags say); the copy has no document.
    CxImageDJVU(const CxImageDJVU& other, bool copyPixels, bool copySelection, bool copyAlpha);
    CxImageDJVU(const CxImageDJVU&) = delete;
    // Copies everything and shares the open document and page with `other`.
    CxImageDJVU& operator=(const CxImageDJVU& other);
    virtual ~CxImageDJVU();

    // Opens the DjVu file `path` (UTF-8) and its first page and waits until the page is
    // decoded. No pixels yet. False when DjVuLibre cannot open the file or the page; when
    // DjVuLibre itself cannot be loaded, the last error text says so (empty otherwise).
    bool Decode(const char* path);
    // The page's own size from the last successful Decode; 0 before.
    unsigned long GetDjvuWidth() const { return width_; }
    unsigned long GetDjvuHeight() const { return height_; }

    // Replaces the pixels with the whole page rendered at `scale` (size truncated toward
    // zero): 24-bit colour, or 8-bit grey levels (white to black) for a page without colour.
    // The image carries no resolution. On failure the last error text says why: "Can't
    // allocate memory" or "process failed".
    bool DecodeFromScale(double scale);
    bool GetDjvuFromScale(double scale) { return DecodeFromScale(scale); }

    // DjVu is never written.
    using CxImage::Encode;
    bool Encode(QIODevice* file);

    // The render state of the last DecodeFromScale.
    const DDJVUGlobal& g() const { return g_; }
    // True from a successful Decode on: a page is open and can be rendered.
    bool HasPage() const { return page_ != nullptr; }
    // True when both adapters render the same open page of the same document (assignment
    // shares them); false when either has none.
    bool SharesPageWith(const CxImageDJVU& other) const
    {
        return page_ && page_ == other.page_ && document_ == other.document_;
    }

private:
    // Fills `header` for the current render size at `bits` per pixel.
    bool DibReadBitmapInfo(DibHeader* header, int bits) const;
    // Render the colour page, or the grey/bitonal stencil, into the image's pixels.
    // 1 done, 0 the page has no such layer, -1 failed.
    int CopyRgbmapData();
    int CopyBitmapData();

    const DjvuApi* api_ = nullptr;  // DjVuLibre's functions, from the first Decode on
    std::shared_ptr<ddjvu_context_s> context_;
    std::shared_ptr<ddjvu_document_s> document_;  // empty until Decode
    std::shared_ptr<ddjvu_page_s> page_;          // page 0, empty until Decode
    DDJVUGlobal g_;
    unsigned long width_ = 0;
    unsigned long height_ = 0;
};

}  // namespace folivo
