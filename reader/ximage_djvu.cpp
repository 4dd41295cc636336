#include "reader/ximage_djvu.h"

#include <libdjvu/ddjvuapi.h>

#include <cmath>
#include <limits>

namespace folivo {

namespace {

// Removes the messages DjVuLibre queued for us; nothing here reacts to them, the job status
// tells whether decoding worked.
void drain(ddjvu_context_t* context)
{
    while (ddjvu_message_peek(context)) ddjvu_message_pop(context);
}

template <typename Done>
void waitUntil(ddjvu_context_t* context, Done done)
{
    while (!done()) {
        ddjvu_message_wait(context);
        drain(context);
    }
    drain(context);
}

struct FormatDeleter {
    void operator()(ddjvu_format_t* f) const { ddjvu_format_release(f); }
};
using Format = std::unique_ptr<ddjvu_format_t, FormatDeleter>;

// Rows top first, in the order the image stores them; rectangles measured from the top.
Format makeFormat(ddjvu_format_style_t style)
{
    Format format(ddjvu_format_create(style, 0, nullptr));
    if (format) {
        ddjvu_format_set_row_order(format.get(), 1);
        ddjvu_format_set_y_direction(format.get(), 1);
    }
    return format;
}

// DjVuLibre builds its own working copy of what it renders before converting it into our
// buffer (at full page resolution when it scales down); rendering in bands of this many output
// bytes keeps that to a fraction of the page. Measured on a 2551 x 3301 page at 1600 wide:
// 256 KiB bands add 0.3 copies of the rendered pixels at their peak, 4 MiB bands 1.9.
constexpr qint64 kBandBytes = qint64(256) << 10;

int renderBands(ddjvu_page_t* page, ddjvu_render_mode_t mode, ddjvu_format_t* format, CxImage& image, int width,
                int height, int bytesPerPixel)
{
    const int bandRows = int(std::max<qint64>(16, kBandBytes / (qint64(width) * bytesPerPixel)));
    ddjvu_rect_t pageRect{0, 0, unsigned(width), unsigned(height)};
    for (int y = 0; y < height; y += bandRows) {
        const int rows = std::min(bandRows, height - y);
        ddjvu_rect_t band{0, y, unsigned(width), unsigned(rows)};
        uint8_t* first = image.RowBits(y);
        if (!first) return -1;
        if (!ddjvu_page_render(page, mode, &pageRect, &band, format, static_cast<unsigned long>(image.GetEffWidth()),
                               reinterpret_cast<char*>(first)))
            return y == 0 ? 0 : -1;
    }
    return 1;
}

}  // namespace

CxImageDJVU::CxImageDJVU() = default;

CxImageDJVU::CxImageDJVU(const CxImageDJVU& other, bool copyPixels, bool copySelection, bool copyAlpha)
    : CxImage(other, copyPixels, copySelection, copyAlpha)
{}

CxImageDJVU& CxImageDJVU::operator=(const CxImageDJVU& other)
{
    if (this == &other) return *this;
    CxImage::operator=(other);
    context_ = other.context_;
    document_ = other.document_;
    page_ = other.page_;
    g_ = other.g_;
    width_ = other.width_;
    height_ = other.height_;
    return *this;
}

CxImageDJVU::~CxImageDJVU()
{
    // The page goes before its document.
    page_.reset();
    document_.reset();
}

bool CxImageDJVU::Decode(const char* path)
{
    g_.scale = -1.0;
    width_ = height_ = 0;
    page_.reset();
    document_.reset();
    if (!path) return false;
    if (!context_) {
        context_.reset(ddjvu_context_create("folivo"), [](ddjvu_context_t* c) { ddjvu_context_release(c); });
        if (!context_) return false;
    }
    ddjvu_context_t* context = context_.get();
    auto keepContext = context_;
    std::shared_ptr<ddjvu_document_t> document(ddjvu_document_create_by_filename_utf8(context, path, 0),
                                               [keepContext](ddjvu_document_t* d) { ddjvu_document_release(d); });
    if (!document) return false;
    waitUntil(context, [&] { return ddjvu_document_decoding_done(document.get()); });
    if (ddjvu_document_decoding_status(document.get()) != DDJVU_JOB_OK) return false;
    if (ddjvu_document_get_pagenum(document.get()) < 1) return false;

    // Only the first page of a multi-page document is ever shown.
    std::shared_ptr<ddjvu_page_t> page(ddjvu_page_create_by_pageno(document.get(), 0),
                                       [document](ddjvu_page_t* p) { ddjvu_page_release(p); });
    if (!page) return false;
    waitUntil(context, [&] { return ddjvu_page_decoding_done(page.get()); });
    if (ddjvu_page_decoding_status(page.get()) != DDJVU_JOB_OK) return false;
    const int w = ddjvu_page_get_width(page.get());
    const int h = ddjvu_page_get_height(page.get());
    if (w <= 0 || h <= 0) return false;
    document_ = std::move(document);
    page_ = std::move(page);
    width_ = static_cast<unsigned long>(w);
    height_ = static_cast<unsigned long>(h);
    return true;
}

bool CxImageDJVU::DibReadBitmapInfo(DibHeader* header, int bits) const
{
    if (!header) return false;
    *header = DibHeader{};
    header->width = g_.renderWidth;
    header->height = g_.renderHeight;
    header->bitCount = uint16_t(bits);
    if (bits == 8) {
        header->clrUsed = 256;
        header->planes = 0;
    } else {
        header->planes = 1;
    }
    return true;
}

bool CxImageDJVU::DecodeFromScale(double scale)
{
    g_.scale = scale;
    // Truncated toward zero; anything that is not a size an int holds cannot be rendered.
    auto toSize = [](double v) {
        if (!(v > -1.0) || v >= double(std::numeric_limits<int>::max())) return -1;
        return int(v);
    };
    g_.renderWidth = toSize(double(width_) * scale);
    g_.renderHeight = toSize(double(height_) * scale);
    g_.full[0] = g_.full[1] = 0;
    g_.full[2] = g_.renderWidth;
    g_.full[3] = g_.renderHeight;
    for (int i = 0; i < 4; ++i) g_.segment[i] = g_.full[i];
    if (!page_) {
        SetLastError("process failed");
        return false;
    }

    // Colour first; a page without a colour layer (bitonal text) gives grey levels instead.
    bool colour = ddjvu_page_get_type(page_.get()) != DDJVU_PAGETYPE_BITONAL;
    DibHeader header;
    if (colour) {
        DibReadBitmapInfo(&header, 24);
        if (!Create(header.width, header.height, header.bitCount, kImageBmp)) {
            SetLastError("Can't allocate memory");
            return false;
        }
        SetXDPI(int(std::floor(header.xPelsPerMeter * 0.0254 + 0.5)));
        SetYDPI(int(std::floor(header.yPelsPerMeter * 0.0254 + 0.5)));
        const int done = CopyRgbmapData();
        if (done < 0) {
            SetLastError("process failed");
            return false;
        }
        colour = done > 0;
    }
    if (!colour) {
        DibReadBitmapInfo(&header, 8);
        Destroy();
        if (!Create(header.width, header.height, header.bitCount, kImageBmp)) {
            SetLastError("Can't allocate memory");
            return false;
        }
        SetXDPI(int(std::floor(header.xPelsPerMeter * 0.0254 + 0.5)));
        SetYDPI(int(std::floor(header.yPelsPerMeter * 0.0254 + 0.5)));
        if (CopyBitmapData() <= 0) {
            SetLastError("process failed");
            return false;
        }
    }
    return true;
}

int CxImageDJVU::CopyRgbmapData()
{
    if (!IsValid() || GetBpp() != 24) {
        SetLastError("GetBits failed");
        return -1;
    }
    Format format = makeFormat(DDJVU_FORMAT_BGR24);
    if (!format) return -1;
    return renderBands(page_.get(), DDJVU_RENDER_COLORONLY, format.get(), *this, g_.renderWidth, g_.renderHeight, 3);
}

int CxImageDJVU::CopyBitmapData()
{
    if (!IsValid() || GetBpp() != 8) {
        SetLastError("GetBits failed");
        return -1;
    }
    Format format = makeFormat(DDJVU_FORMAT_GREY8);
    if (!format) return -1;
    const int done =
        renderBands(page_.get(), DDJVU_RENDER_MASKONLY, format.get(), *this, g_.renderWidth, g_.renderHeight, 1);
    if (done <= 0) return done;

    // DjVuLibre hands out grey values, white 255; the image keeps palette indices of grey
    // levels, level 0 white. A page that came out purely black and white gets the two-level
    // palette; a scaled page (smoothed edges) gets 256 levels, index 255 - grey.
    bool present[256] = {};
    const int w = g_.renderWidth;
    for (int y = 0; y < g_.renderHeight; ++y) {
        uint8_t* row = RowBits(y);
        for (int x = 0; x < w; ++x) {
            present[row[x]] = true;
            row[x] = uint8_t(255 - row[x]);
        }
    }
    bool bitonal = true;
    for (int v = 1; v < 255; ++v) bitonal = bitonal && !present[v];
    const unsigned levels = bitonal ? 2 : 256;
    if (bitonal) {
        for (int y = 0; y < g_.renderHeight; ++y) {
            uint8_t* row = RowBits(y);
            for (int x = 0; x < w; ++x) row[x] = row[x] ? 1 : 0;
        }
    }
    for (unsigned k = 0; k < levels; ++k) {
        const unsigned grey = ((0xff0000u - k * (0xff0000u / (levels - 1))) >> 16) & 0xff;
        SetPaletteColor(int(k), qRgb(int(grey), int(grey), int(grey)));
    }
    return 1;
}

bool CxImageDJVU::Encode(QIODevice* /*file*/)
{
    SetLastError("DjVu files can't be written");
    return false;
}

}  // namespace folivo
