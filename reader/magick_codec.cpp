// The Magick back end: the module libfolivo_magick.so (magick_codec.h).
#include "reader/magick_codec.h"

#include "reader/image_kit.h"

#include <Magick++.h>

#include <cmath>
#include <mutex>

namespace folivo::magick {

namespace {

// Starts the library once and keeps every picture within the kit's memory bound, so that a
// header claiming a huge size fails early instead of swapping the machine.
void startOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Magick::InitializeMagick(nullptr);
        const auto maxBytes = static_cast<MagickCore::MagickSizeType>(CxImage::kMaxImageBytes);
        Magick::ResourceLimits::memory(maxBytes);
        Magick::ResourceLimits::area(maxBytes / 4);
        Magick::ResourceLimits::width(65535);
        Magick::ResourceLimits::height(65535);
        // Never spill pixels to temporary files on disk.
        Magick::ResourceLimits::disk(0);
    });
}

// The library's exception texts may name temporary files and source lines; keep the reason.
std::string shortReason(const std::exception& e)
{
    std::string text = e.what();
    const auto colon = text.find(": ");
    if (colon != std::string::npos && text.rfind("Magick", 0) == 0) text = text.substr(colon + 2);
    const auto paren = text.find(" `");
    if (paren != std::string::npos) text = text.substr(0, paren);
    if (text.empty()) text = "Decoding failed";
    return text;
}

int toDpi(const Magick::Image& image, double value)
{
    if (value <= 0) return 0;
    if (image.resolutionUnits() == Magick::PixelsPerCentimeterResolution) value *= 2.54;
    return int(std::floor(value + 0.5));
}

}  // namespace

bool decode(const QByteArray& data, const char* coder, QImage& out, int& xdpi, int& ydpi, std::string& error)
{
    startOnce();
    try {
        Magick::Blob blob(data.constData(), size_t(data.size()));
        Magick::Image image;
        // Warnings (a damaged but readable file) must not throw away the pixels.
        image.quiet(true);
        image.magick(coder);
        image.read(blob);
        const int w = int(image.columns());
        const int h = int(image.rows());
        if (w <= 0 || h <= 0) {
            error = "Empty picture";
            return false;
        }
        const bool alpha = image.matte();
        const bool gray = !alpha && image.type() == Magick::GrayscaleType;
        const QImage::Format format =
            alpha ? QImage::Format_ARGB32 : (gray ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
        const int bpp = alpha ? 4 : (gray ? 1 : 3);
        if (qint64(w) * h * bpp > CxImage::kMaxImageBytes) {
            error = "Can't allocate memory";
            return false;
        }
        QImage result(w, h, format);
        if (result.isNull()) {
            error = "Can't allocate memory";
            return false;
        }
        // QImage rows are 4-byte aligned and the library writes packed rows: one row per call.
        const char* map = alpha ? "BGRA" : (gray ? "R" : "RGB");
        for (int y = 0; y < h; ++y) image.write(0, y, size_t(w), 1, map, Magick::CharPixel, result.scanLine(y));
        xdpi = toDpi(image, image.xResolution());
        ydpi = toDpi(image, image.yResolution());
        out = std::move(result);
        return true;
    } catch (const std::exception& e) {
        error = shortReason(e);
        return false;
    }
}

bool encode(const QImage& in, const char* coder, int xdpi, int ydpi, QByteArray& out, std::string& error)
{
    startOnce();
    try {
        const bool alpha = in.hasAlphaChannel();
        const bool gray = !alpha && in.allGray();
        Magick::Image image;
        if (gray) {
            const QImage g = in.convertToFormat(QImage::Format_Grayscale8);
            QByteArray packed;
            packed.reserve(qsizetype(g.width()) * g.height());
            for (int y = 0; y < g.height(); ++y)
                packed.append(reinterpret_cast<const char*>(g.constScanLine(y)), g.width());
            image.read(size_t(g.width()), size_t(g.height()), "I", Magick::CharPixel, packed.constData());
            image.type(Magick::GrayscaleType);
        } else {
            // ARGB32 rows are always packed (4 bytes a pixel), and read as B, G, R, A in memory.
            const QImage c = in.convertToFormat(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
            image.read(size_t(c.width()), size_t(c.height()), "BGRA", Magick::CharPixel, c.constBits());
            image.matte(alpha);
        }
        if (xdpi > 0 && ydpi > 0) {
            image.resolutionUnits(Magick::PixelsPerInchResolution);
            image.density(Magick::Geometry(size_t(xdpi), size_t(ydpi)));
        }
        image.magick(coder);
        Magick::Blob blob;
        image.write(&blob);
        if (blob.length() == 0) {
            error = "Encoding failed";
            return false;
        }
        out = QByteArray(static_cast<const char*>(blob.data()), qsizetype(blob.length()));
        return true;
    } catch (const std::exception& e) {
        error = shortReason(e);
        return false;
    }
}

}  // namespace folivo::magick

extern "C" __attribute__((visibility("default"))) void* folivo_magick_module()
{
    static const folivo::magick::Codec codec{&folivo::magick::decode, &folivo::magick::encode};
    return const_cast<folivo::magick::Codec*>(&codec);
}
