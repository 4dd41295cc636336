#include "reader/ximage_djvu.h"

#include "app/core/library_symbol.h"

#include <libdjvu/ddjvuapi.h>

#include <dlfcn.h>

#include <cmath>
#include <limits>
#include <mutex>

namespace folivo {

// DjVuLibre's functions, loaded with the first Decode (the header's types only: the library is
// never linked). The header's release and status "functions" are macros over the job calls.
struct DjvuApi {
    decltype(&ddjvu_context_create) context_create = nullptr;
    decltype(&ddjvu_context_release) context_release = nullptr;
    decltype(&ddjvu_message_wait) message_wait = nullptr;
    decltype(&ddjvu_message_peek) message_peek = nullptr;
    decltype(&ddjvu_message_pop) message_pop = nullptr;
    decltype(&ddjvu_document_create_by_filename_utf8) document_create_by_filename_utf8 = nullptr;
    decltype(&ddjvu_document_job) document_job = nullptr;
    decltype(&ddjvu_document_get_pagenum) document_get_pagenum = nullptr;
    decltype(&ddjvu_page_create_by_pageno) page_create_by_pageno = nullptr;
    decltype(&ddjvu_page_job) page_job = nullptr;
    decltype(&ddjvu_page_get_width) page_get_width = nullptr;
    decltype(&ddjvu_page_get_height) page_get_height = nullptr;
    decltype(&ddjvu_page_get_type) page_get_type = nullptr;
    decltype(&ddjvu_page_render) page_render = nullptr;
    decltype(&ddjvu_job_status) job_status = nullptr;
    decltype(&ddjvu_job_release) job_release = nullptr;
    decltype(&ddjvu_format_create) format_create = nullptr;
    decltype(&ddjvu_format_release) format_release = nullptr;
    decltype(&ddjvu_format_set_row_order) format_set_row_order = nullptr;
    decltype(&ddjvu_format_set_y_direction) format_set_y_direction = nullptr;
};

namespace {

// The library file, and its functions once loaded; the page decoder's thread and the interface
// thread may both be the first to decode.
std::mutex& libraryMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string& libraryFile()
{
    static std::string file = "libdjvulibre.so.21";
    return file;
}

const DjvuApi*& loadedApi()
{
    static const DjvuApi* api = nullptr;
    return api;
}

// DjVuLibre's functions, loaded once; null with a message for the user in `error` when the
// library is missing or lacks one of them.
const DjvuApi* djvuApi(std::string& error)
{
    std::lock_guard lock(libraryMutex());
    if (loadedApi()) return loadedApi();
    const std::string& file = libraryFile();
    const auto failed = [&](const char* why) {
        error = "DjVu 页面无法显示：" + file + " 无法载入（" + (why ? why : "") + "）。请重新安装 Folivo。";
        return nullptr;
    };
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return failed(dlerror());
    // Never unloaded and never freed: the pages opened with it keep its functions.
    auto* api = new DjvuApi;
    const char* missing = nullptr;
    const auto bind = [&](auto& function, const char* name) {
        if (!bindLibrarySymbol(library, function, name) && !missing) missing = name;
    };
#define FOLIVO_DJVU_BIND(name) bind(api->name, "ddjvu_" #name)
    FOLIVO_DJVU_BIND(context_create);
    FOLIVO_DJVU_BIND(context_release);
    FOLIVO_DJVU_BIND(message_wait);
    FOLIVO_DJVU_BIND(message_peek);
    FOLIVO_DJVU_BIND(message_pop);
    FOLIVO_DJVU_BIND(document_create_by_filename_utf8);
    FOLIVO_DJVU_BIND(document_job);
    FOLIVO_DJVU_BIND(document_get_pagenum);
    FOLIVO_DJVU_BIND(page_create_by_pageno);
    FOLIVO_DJVU_BIND(page_job);
    FOLIVO_DJVU_BIND(page_get_width);
    FOLIVO_DJVU_BIND(page_get_height);
    FOLIVO_DJVU_BIND(page_get_type);
    FOLIVO_DJVU_BIND(page_render);
    FOLIVO_DJVU_BIND(job_status);
    FOLIVO_DJVU_BIND(job_release);
    FOLIVO_DJVU_BIND(format_create);
    FOLIVO_DJVU_BIND(format_release);
    FOLIVO_DJVU_BIND(format_set_row_order);
    FOLIVO_DJVU_BIND(format_set_y_direction);
#undef FOLIVO_DJVU_BIND
    if (missing) {
        delete api;
        const std::string why = std::string("缺少 ") + missing;
        return failed(why.c_str());
    }
    loadedApi() = api;
    return api;
}

// Removes the messages DjVuLibre queued for us; nothing here reacts to them, the job status
// tells whether decoding worked.
void drain(const DjvuApi& api, ddjvu_context_t* context)
{
    while (api.message_peek(context)) api.message_pop(context);
}

template <typename Done>
void waitUntil(const DjvuApi& api, ddjvu_context_t* context, Done done)
{
    while (!done()) {
        api.message_wait(context);
        drain(api, context);
    }
    drain(api, context);
}

// A job is done once its status is OK or worse (ddjvu_job_done).
bool jobDone(const DjvuApi& api, ddjvu_job_t* job)
{
    return api.job_status(job) >= DDJVU_JOB_OK;
}

struct FormatDeleter {
    const DjvuApi* api;
    void operator()(ddjvu_format_t* f) const { api->format_release(f); }
};
using Format = std::unique_ptr<ddjvu_format_t, FormatDeleter>;

// Rows top first, in the order the image stores them; rectangles measured from the top.
Format makeFormat(const DjvuApi& api, ddjvu_format_style_t style)
{
    Format format(api.format_create(style, 0, nullptr), FormatDeleter{&api});
    if (format) {
        api.format_set_row_order(format.get(), 1);
        api.format_set_y_direction(format.get(), 1);
    }
    return format;
}

// DjVuLibre builds its own working copy of what it renders before converting it into our
// buffer (at full page resolution when it scales down); rendering in bands of this many output
// bytes keeps that to a fraction of the page. Measured on a 2551 x 3301 page at 1600 wide:
// 256 KiB bands add 0.3 copies of the rendered pixels at their peak, 4 MiB bands 1.9.
constexpr qint64 kBandBytes = qint64(256) << 10;

int renderBands(const DjvuApi& api, ddjvu_page_t* page, ddjvu_render_mode_t mode, ddjvu_format_t* format,
                CxImage& image, int width, int height, int bytesPerPixel)
{
    const int bandRows = int(std::max<qint64>(16, kBandBytes / (qint64(width) * bytesPerPixel)));
    ddjvu_rect_t pageRect{0, 0, unsigned(width), unsigned(height)};
    for (int y = 0; y < height; y += bandRows) {
        const int rows = std::min(bandRows, height - y);
        ddjvu_rect_t band{0, y, unsigned(width), unsigned(rows)};
        uint8_t* first = image.RowBits(y);
        if (!first) return -1;
        if (!api.page_render(page, mode, &pageRect, &band, format, static_cast<unsigned long>(image.GetEffWidth()),
                             reinterpret_cast<char*>(first)))
            return y == 0 ? 0 : -1;
    }
    return 1;
}

}  // namespace

void setDjvuLibraryFile(const char* file)
{
    std::lock_guard lock(libraryMutex());
    libraryFile() = file;
    loadedApi() = nullptr;
}

CxImageDJVU::CxImageDJVU() = default;

CxImageDJVU::CxImageDJVU(const CxImageDJVU& other, bool copyPixels, bool copySelection, bool copyAlpha)
    : CxImage(other, copyPixels, copySelection, copyAlpha)
{}

CxImageDJVU& CxImageDJVU::operator=(const CxImageDJVU& other)
{
    if (this == &other) return *this;
    CxImage::operator=(other);
    api_ = other.api_;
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
    SetLastError({});
    if (!path) return false;
    if (!api_) {
        std::string error;
        api_ = djvuApi(error);
        if (!api_) {
            SetLastError(std::move(error));
            return false;
        }
    }
    const DjvuApi* api = api_;
    if (!context_) {
        context_.reset(api->context_create("folivo"), [api](ddjvu_context_t* c) { api->context_release(c); });
        if (!context_) return false;
    }
    ddjvu_context_t* context = context_.get();
    auto keepContext = context_;
    std::shared_ptr<ddjvu_document_t> document(
        api->document_create_by_filename_utf8(context, path, 0),
        [api, keepContext](ddjvu_document_t* d) { api->job_release(api->document_job(d)); });
    if (!document) return false;
    ddjvu_job_t* documentJob = api->document_job(document.get());
    waitUntil(*api, context, [&] { return jobDone(*api, documentJob); });
    if (api->job_status(documentJob) != DDJVU_JOB_OK) return false;
    if (api->document_get_pagenum(document.get()) < 1) return false;

    // Only the first page of a multi-page document is ever shown.
    std::shared_ptr<ddjvu_page_t> page(api->page_create_by_pageno(document.get(), 0),
                                       [api, document](ddjvu_page_t* p) { api->job_release(api->page_job(p)); });
    if (!page) return false;
    ddjvu_job_t* pageJob = api->page_job(page.get());
    waitUntil(*api, context, [&] { return jobDone(*api, pageJob); });
    if (api->job_status(pageJob) != DDJVU_JOB_OK) return false;
    const int w = api->page_get_width(page.get());
    const int h = api->page_get_height(page.get());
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
    bool colour = api_->page_get_type(page_.get()) != DDJVU_PAGETYPE_BITONAL;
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
    Format format = makeFormat(*api_, DDJVU_FORMAT_BGR24);
    if (!format) return -1;
    return renderBands(*api_, page_.get(), DDJVU_RENDER_COLORONLY, format.get(), *this, g_.renderWidth, g_.renderHeight,
                       3);
}

int CxImageDJVU::CopyBitmapData()
{
    if (!IsValid() || GetBpp() != 8) {
        SetLastError("GetBits failed");
        return -1;
    }
    Format format = makeFormat(*api_, DDJVU_FORMAT_GREY8);
    if (!format) return -1;
    const int done =
        renderBands(*api_, page_.get(), DDJVU_RENDER_MASKONLY, format.get(), *this, g_.renderWidth, g_.renderHeight, 1);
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
