#include "reader/image_kit.h"

#include "reader/magick_codec.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QSaveFile>
#include <QTransform>

#include <cmath>
#include <mutex>

namespace folivo {

namespace {

// Which back end reads and writes a type, and under which name.
struct Codec {
    const char* qtRead;   // Qt image format name, or null
    const char* qtWrite;  // Qt image format name, or null
    const char* magick;   // Magick coder name for what Qt lacks, or null
    const char* name;     // for error texts
};

// JBIG pictures have no type of the table ("*.jbg" is only in the "Supported files" pattern):
// the kit knows them by their header, and a picture read from one has no type (0).
constexpr int kJbigByContent = -2;

Codec codecOf(int type)
{
    switch (type) {
    case kJbigByContent: return {nullptr, nullptr, "JBIG", "JBIG"};
    case kImageBmp: return {"bmp", "bmp", nullptr, "BMP"};
    case kImageGif: return {"gif", nullptr, "GIF", "GIF"};
    case kImageJpg: return {"jpeg", "jpeg", nullptr, "JPEG"};
    case kImagePng: return {"png", "png", nullptr, "PNG"};
    case kImageIco: return {"ico", "ico", nullptr, "ICO"};
    case kImageTif: return {"tiff", "tiff", nullptr, "TIFF"};
    case kImageTga: return {"tga", nullptr, "TGA", "TGA"};
    case kImagePcx: return {nullptr, nullptr, "PCX", "PCX"};
    case kImageWbmp: return {"wbmp", "wbmp", nullptr, "WBMP"};
    case kImageWmf: return {nullptr, nullptr, "WMF", "WMF"};
    case kImageJp2: return {nullptr, nullptr, "JP2", "JP2"};
    // A code stream without the JP2 boxes; the library writes one only under this name.
    case kImageJpc: return {nullptr, nullptr, "J2K", "JPC"};
    case kImagePgx: return {nullptr, nullptr, "PGX", "PGX"};
    case kImagePnm: return {"ppm", nullptr, nullptr, "PNM"};
    case kImageRas: return {nullptr, nullptr, "SUN", "RAS"};
    default: return {nullptr, nullptr, nullptr, nullptr};
    }
}

// Content detection tries the formats with a firm signature first; TGA and WBMP have almost
// none and come last. A JBIG header starts as an icon's may, and goes before it.
constexpr int kDetectionOrder[] = {kImagePng, kImageJpg, kImageGif, kImageBmp, kImageTif, kImageJp2,
                                   kImageJpc, kImageRas, kImagePgx, kImageWmf, kImagePnm, kJbigByContent,
                                   kImageIco, kImagePcx, kImageTga, kImageWbmp};

bool startsWith(const QByteArray& data, std::initializer_list<unsigned char> bytes, int at = 0)
{
    if (data.size() < at + qsizetype(bytes.size())) return false;
    int i = at;
    for (unsigned char b : bytes) {
        if (static_cast<unsigned char>(data[i++]) != b) return false;
    }
    return true;
}

// Signatures of the formats the Magick back end reads (it is never asked to guess), and a
// header check for TGA, which has no signature.
bool magickSignature(int type, const QByteArray& d)
{
    switch (type) {
    case kImagePcx:
        // manufacturer 10, version 0-5, encoding 0-1, 1, 2, 4 or 8 bits a plane
        return d.size() >= 128 && static_cast<unsigned char>(d[0]) == 0x0A && static_cast<unsigned char>(d[1]) <= 5 &&
               static_cast<unsigned char>(d[2]) <= 1 && (d[3] == 1 || d[3] == 2 || d[3] == 4 || d[3] == 8);
    case kImageRas: return startsWith(d, {0x59, 0xA6, 0x6A, 0x95});
    case kImageWmf:
        // placeable header, or a plain header (type 1 or 2, header size 9 words)
        return startsWith(d, {0xD7, 0xCD, 0xC6, 0x9A}) || startsWith(d, {0x01, 0x00, 0x09, 0x00}) ||
               startsWith(d, {0x02, 0x00, 0x09, 0x00});
    case kImageJp2: return startsWith(d, {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A});
    case kImageJpc: return startsWith(d, {0xFF, 0x4F, 0xFF, 0x51});
    case kImagePgx: return d.startsWith("PG ML") || d.startsWith("PG LM");
    case kJbigByContent: {
        // The 20-byte header of a bi-level image entity: layers DL <= D, at least one plane, a
        // zero fill byte, a size and stripe height, MX <= 127, MY = 0, and no reserved bit set
        // in the order and option bytes.
        if (d.size() < 20) return false;
        const auto u = [&d](int i) { return static_cast<unsigned char>(d[i]); };
        const auto u32 = [&u](int i) {
            return quint32(u(i)) << 24 | quint32(u(i + 1)) << 16 | u(i + 2) << 8 | u(i + 3);
        };
        return u(0) <= u(1) && u(2) >= 1 && u(3) == 0 && u32(4) > 0 && u32(8) > 0 && u32(12) > 0 && u(16) <= 127 &&
               u(17) == 0 && (u(18) & 0xF0) == 0 && (u(19) & 0x80) == 0;
    }
    case kImageTga: {
        // No signature: a plausible header (colour-map type 0 or 1, a known image type, a
        // size) is enough to try, since detection tries TGA nearly last.
        if (d.size() < 18) return false;
        const auto u = [&d](int i) { return static_cast<unsigned char>(d[i]); };
        const int imageType = u(2);
        const bool knownType =
            imageType == 1 || imageType == 2 || imageType == 3 || imageType == 9 || imageType == 10 || imageType == 11;
        const int width = u(12) | (u(13) << 8), height = u(14) | (u(15) << 8);
        const int bits = u(16);
        return u(1) <= 1 && knownType && width > 0 && height > 0 &&
               (bits == 8 || bits == 15 || bits == 16 || bits == 24 || bits == 32);
    }
    default: return false;
    }
}

void setQtAllocationLimitOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { QImageReader::setAllocationLimit(int(CxImage::kMaxImageBytes >> 20)); });
}

int dpiOf(int dotsPerMeter)
{
    return dotsPerMeter > 0 ? int(std::floor(dotsPerMeter * 0.0254 + 0.5)) : 0;
}

bool isIndexed(QImage::Format f)
{
    return f == QImage::Format_Indexed8 || f == QImage::Format_Mono || f == QImage::Format_MonoLSB;
}

}  // namespace

CxImage::CxImage() = default;

CxImage::CxImage(int type)
{
    Startup(type);
}

CxImage::CxImage(const CxImage& other) = default;
CxImage& CxImage::operator=(const CxImage& other) = default;

CxImage::CxImage(const CxImage& other, bool copyPixels, bool /*copySelection*/, bool copyAlpha) : CxImage(other)
{
    if (image_.isNull()) return;
    if (!copyPixels) {
        image_ = QImage(other.image_.size(), other.image_.format());
        if (image_.isNull()) {
            lastError_ = "Can't allocate memory";
            return;
        }
        image_.setColorTable(other.image_.colorTable());
        image_.fill(0);
    }
    if (!copyAlpha && image_.hasAlphaChannel()) {
        if (isIndexed(image_.format())) {
            auto table = image_.colorTable();
            for (auto& c : table) c = qRgb(qRed(c), qGreen(c), qBlue(c));
            image_.setColorTable(table);
        } else {
            image_ = image_.convertToFormat(image_.depth() > 32 ? QImage::Format_RGBX64 : QImage::Format_RGB32);
        }
    }
}

CxImage::~CxImage() = default;

void CxImage::Startup(int type)
{
    image_ = QImage();
    type_ = type;
    frame_ = 0;
    numFrames_ = 0;
    xdpi_ = ydpi_ = 0;
    lastError_.clear();
}

void CxImage::Destroy()
{
    image_ = QImage();
}

void CxImage::SetImage(QImage image, int type)
{
    image_ = std::move(image);
    type_ = type;
}

std::optional<QByteArray> CxImage::readFile(const std::string& path)
{
    image_ = QImage();
    numFrames_ = 0;
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        lastError_ = "Can't open the file";
        return std::nullopt;
    }
    if (file.size() > kMaxImageBytes) {
        lastError_ = "Can't allocate memory";
        return std::nullopt;
    }
    return file.readAll();
}

bool CxImage::Load(const std::string& path, int type)
{
    const auto read = readFile(path);
    if (!read) return false;
    const QByteArray& data = *read;
    if (type != kImageUnknown && decodeWith(path, type, data)) return true;
    const std::string firstError = lastError_;
    if (detect(path, data)) return true;
    if (type != kImageUnknown) lastError_ = firstError;
    return false;
}

bool CxImage::Decode(const std::string& path, int type)
{
    const auto read = readFile(path);
    return read && decodeWith(path, type, *read);
}

bool CxImage::detect(const std::string& path, const QByteArray& data)
{
    for (int type : kDetectionOrder) {
        const Codec codec = codecOf(type);
        // TGA goes by our own header check: Qt's reader complains about every other file.
        bool candidate = magickSignature(type, data);
        if (!candidate && codec.qtRead && type != kImageTga) {
            QByteArray copy = data;  // shared, not copied
            QBuffer buffer(&copy);
            buffer.open(QIODevice::ReadOnly);
            QImageReader reader(&buffer, codec.qtRead);
            reader.setAutoDetectImageFormat(false);
            candidate = reader.canRead();
        }
        if (candidate && decodeWith(path, type, data)) return true;
    }
    lastError_ = "Unknown file format";
    return false;
}

bool CxImage::decodeWith(const std::string& /*path*/, int type, const QByteArray& data)
{
    const Codec codec = codecOf(type);
    image_ = QImage();
    if (codec.qtRead) {
        if (decodeQt(codec.qtRead, codec.name, data)) {
            type_ = type;
            return true;
        }
        // Qt's reader lacks some variants (compressed TGA): the Magick one may know them.
        if (!codec.magick) return false;
    }
    if (codec.magick) {
        const std::string qtError = codec.qtRead ? lastError_ : std::string();
        if (frame_ > 0) {
            numFrames_ = 1;
            lastError_ = "No such frame in the file";
            return false;
        }
        QImage image;
        int xdpi = 0, ydpi = 0;
        std::string error;
        const magick::Codec* backEnd = magick::codec(error);
        if (!backEnd || !backEnd->decode(data, codec.magick, image, xdpi, ydpi, error)) {
            // Qt's reason, unless the back end that might have read the file is missing.
            lastError_ = backEnd && !qtError.empty() ? qtError : error;
            return false;
        }
        numFrames_ = 1;
        xdpi_ = xdpi;
        ydpi_ = ydpi;
        image_ = std::move(image);
        type_ = type == kJbigByContent ? kImageUnknown : type;
        return true;
    }
    lastError_ = type == kImageDjvu ? "DjVu pages are not read by the image kit" : "Unknown image type";
    return false;
}

bool CxImage::decodeQt(const char* format, const char* name, const QByteArray& data)
{
    setQtAllocationLimitOnce();
    QByteArray copy = data;  // shared, not copied
    {
        // Counting frames walks the whole file; a reader of its own leaves the one that reads
        // the pixels at the start.
        QBuffer buffer(&copy);
        buffer.open(QIODevice::ReadOnly);
        QImageReader counter(&buffer, format);
        counter.setAutoDetectImageFormat(false);
        if (!counter.canRead()) {
            lastError_ = std::string("Not a ") + name + " file";
            return false;
        }
        const int count = counter.imageCount();
        numFrames_ = count > 0 ? count : 1;
    }
    if (frame_ >= numFrames_) {
        lastError_ = "No such frame in the file";
        return false;
    }
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setAutoDetectImageFormat(false);
    if (frame_ > 0 && !reader.jumpToImage(frame_)) {
        // Some readers cannot jump (GIF frames build on one another): read up to the frame.
        QImage skipped;
        for (int i = 0; i < frame_; ++i) {
            if (!reader.read(&skipped)) {
                lastError_ = reader.errorString().toStdString();
                return false;
            }
        }
    }
    const QSize size = reader.size();
    if (size.isValid() && qint64(size.width()) * size.height() * 4 > kMaxImageBytes) {
        lastError_ = "Can't allocate memory";
        return false;
    }
    QImage image;
    if (!reader.read(&image) || image.isNull()) {
        lastError_ = reader.errorString().toStdString();
        if (lastError_.empty()) lastError_ = std::string("Can't read the ") + name + " file";
        return false;
    }
    xdpi_ = dpiOf(image.dotsPerMeterX());
    ydpi_ = dpiOf(image.dotsPerMeterY());
    image_ = std::move(image);
    return true;
}

bool CxImage::Encode(QByteArray& out, int type)
{
    if (image_.isNull()) {
        lastError_ = "No picture to save";
        return false;
    }
    const Codec codec = codecOf(type);
    if (codec.qtWrite || type == kImagePnm) {
        const char* format = codec.qtWrite;
        if (type == kImagePnm) {
            const auto f = image_.format();
            format = (f == QImage::Format_Mono || f == QImage::Format_MonoLSB) ? "pbm"
                     : image_.allGray()                                        ? "pgm"
                                                                               : "ppm";
        }
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, format);
        if (xdpi_ > 0 && ydpi_ > 0) {
            QImage copy = image_;  // shares the pixels; only the header changes
            copy.setDotsPerMeterX(int(std::lround(xdpi_ / 0.0254)));
            copy.setDotsPerMeterY(int(std::lround(ydpi_ / 0.0254)));
            if (writer.write(copy)) return true;
        } else if (writer.write(image_)) {
            return true;
        }
        lastError_ = writer.errorString().toStdString();
        return false;
    }
    if (codec.magick && type != kImageWmf) {
        std::string error;
        const magick::Codec* backEnd = magick::codec(error);
        if (backEnd && backEnd->encode(image_, codec.magick, xdpi_, ydpi_, out, error)) return true;
        lastError_ = error;
        return false;
    }
    lastError_ = type == kImageWmf    ? "WMF files can't be written"
                 : type == kImageDjvu ? "DjVu files can't be written"
                                      : "Unknown image type";
    return false;
}

bool CxImage::Save(const std::string& path, int type)
{
    QByteArray data;
    if (!Encode(data, type)) return false;
    QSaveFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        lastError_ = "Can't write the file";
        return false;
    }
    return true;
}

bool CxImage::Create(int width, int height, int bpp, int type)
{
    image_ = QImage();
    type_ = type;
    numFrames_ = 0;
    QImage::Format format;
    switch (bpp) {
    case 1: format = QImage::Format_Mono; break;
    case 8: format = QImage::Format_Indexed8; break;
    case 24: format = QImage::Format_BGR888; break;
    case 32: format = QImage::Format_ARGB32; break;
    default: lastError_ = "Unsupported depth"; return false;
    }
    const qint64 stride = ((qint64(width) * bpp + 31) / 32) * 4;
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535 || stride * height > kMaxImageBytes) {
        lastError_ = "Can't allocate memory";
        return false;
    }
    QImage image(width, height, format);
    if (image.isNull()) {
        lastError_ = "Can't allocate memory";
        return false;
    }
    if (bpp <= 8) image.setColorTable(QList<QRgb>(1 << bpp, qRgb(0, 0, 0)));
    image.fill(0);
    image_ = std::move(image);
    return true;
}

QRgb CxImage::GetPaletteColor(int index) const
{
    if (index < 0 || index >= image_.colorCount()) return 0;
    return image_.color(index);
}

void CxImage::SetPaletteColor(int index, QRgb color)
{
    if (index < 0 || index >= image_.colorCount()) return;
    image_.setColor(index, color);
}

uint8_t* CxImage::RowBits(int y)
{
    if (image_.isNull() || y < 0 || y >= image_.height()) return nullptr;
    return image_.scanLine(y);
}

const uint8_t* CxImage::RowBits(int y) const
{
    if (image_.isNull() || y < 0 || y >= image_.height()) return nullptr;
    return image_.constScanLine(y);
}

CxImage CxImage::AlphaRemovedCopy(QRgb background) const
{
    CxImage copy(*this);
    if (!AlphaIsValid()) return copy;
    if (isIndexed(image_.format())) {
        auto table = image_.colorTable();
        for (auto& c : table) {
            const int a = qAlpha(c);
            auto mix = [a](int fg, int bg) { return (fg * a + bg * (255 - a) + 127) / 255; };
            c = qRgb(mix(qRed(c), qRed(background)), mix(qGreen(c), qGreen(background)),
                     mix(qBlue(c), qBlue(background)));
        }
        copy.image_.setColorTable(table);
        return copy;
    }
    QImage flat(image_.size(), QImage::Format_RGB32);
    if (flat.isNull()) {
        copy.image_ = QImage();
        copy.lastError_ = "Can't allocate memory";
        return copy;
    }
    flat.fill(background);
    {
        QPainter painter(&flat);
        painter.drawImage(0, 0, image_);
    }
    copy.image_ = std::move(flat);
    return copy;
}

bool CxImage::Negative()
{
    if (image_.isNull()) return false;
    if (isIndexed(image_.format())) {
        // Invert the palette, not the indices: a palette may have fewer than 256 entries.
        auto table = image_.colorTable();
        for (auto& c : table) c = qRgba(255 - qRed(c), 255 - qGreen(c), 255 - qBlue(c), qAlpha(c));
        image_.setColorTable(table);
    } else {
        image_.invertPixels(QImage::InvertRgb);
    }
    return true;
}

bool CxImage::Mirror()
{
    if (image_.isNull()) return false;
    image_ = std::move(image_).mirrored(true, false);
    return true;
}

bool CxImage::Flip()
{
    if (image_.isNull()) return false;
    image_ = std::move(image_).mirrored(false, true);
    return true;
}

namespace {
bool rotate(QImage& image, int degrees, int& xdpi, int& ydpi, std::string& error)
{
    if (image.isNull()) return false;
    QImage turned = image.transformed(QTransform().rotate(degrees));
    if (turned.isNull()) {
        error = "Can't allocate memory";
        return false;
    }
    image = std::move(turned);
    std::swap(xdpi, ydpi);
    return true;
}
}  // namespace

bool CxImage::RotateLeft()
{
    return rotate(image_, 270, xdpi_, ydpi_, lastError_);
}

bool CxImage::RotateRight()
{
    return rotate(image_, 90, xdpi_, ydpi_, lastError_);
}

}  // namespace folivo
