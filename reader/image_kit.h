// The image kit: one picture in memory (pixels, palette, size, frames, resolution, last error),
// decoded from and encoded to files by the reader's type numbers (see image_formats.h).
//
// Back ends: Qt's image I/O for every format it has (fast, and it is what draws the pixels), the
// Magick back end for the rest. Files are read by this kit and handed to the decoders as bytes,
// never as names, so a file name can never select a coder, a frame range or an outside program.
//
// Pixels live in a QImage in Qt's row order (top row first); `image()` is a view of them for
// drawing, without a copy. Every decoder and operation keeps the picture within
// kMaxImageBytes, so a hostile header or an absurd zoom fails with an error text instead of
// exhausting memory. Not thread-safe: one thread uses one object at a time.
#pragma once

#include "reader/image_formats.h"

#include <QImage>
#include <QRgb>

#include <cstdint>
#include <optional>
#include <string>

class QByteArray;

namespace folivo {

class CxImage {
public:
    // The largest pixel buffer one picture may hold.
    static constexpr qint64 kMaxImageBytes = qint64(1) << 30;

    CxImage();
    // An empty picture started up for `type` (the decoder tried first by Load).
    explicit CxImage(int type);
    // Copies `other`: its pixels when `copyPixels` (otherwise a cleared picture of the same size
    // and depth), its alpha channel when `copyAlpha`. The kit keeps no selection of its own (the
    // reader document holds that flag), so `copySelection` has nothing to copy.
    CxImage(const CxImage& other, bool copyPixels, bool copySelection, bool copyAlpha);
    CxImage(const CxImage& other);
    CxImage& operator=(const CxImage& other);
    virtual ~CxImage();

    // Forgets pixels, error text and frame index and makes `type` the decoder to try first.
    void Startup(int type);
    // Frees the pixels; size, type and frame index stay.
    void Destroy();

    // Reads frame GetFrame() of `path`: the decoder of `type` first, then (when that fails or
    // `type` is 0) every decoder of the kit by the file's content. When both fail the first
    // attempt's error text stays.
    bool Load(const std::string& path, int type = kImageUnknown);
    // Reads with the decoder of `type` only.
    bool Decode(const std::string& path, int type);
    // Encodes into `out` in the format of `type`.
    virtual bool Encode(QByteArray& out, int type);
    // Encodes and writes `path`. The file is replaced only after the encoding succeeded, and
    // atomically, so a failed save never leaves a partly written file.
    bool Save(const std::string& path, int type);

    // A new picture of `width` x `height` at `bpp` bits (1, 8, 24 or 32). An 8-bit picture has a
    // 256-entry palette of black; the pixels are cleared. Fails (with "Can't allocate memory")
    // for an empty or too large size.
    bool Create(int width, int height, int bpp, int type);

    bool IsValid() const { return !image_.isNull(); }
    int GetWidth() const { return image_.width(); }
    int GetHeight() const { return image_.height(); }
    // Bits per pixel of the stored pixels (1, 8, 16, 24, 32 or 64).
    int GetBpp() const { return image_.isNull() ? 0 : image_.depth(); }
    // Bytes per row of the stored pixels (rows are 4-byte aligned).
    qsizetype GetEffWidth() const { return image_.bytesPerLine(); }
    // The type of the decoder that read the pixels (or given to Create/Startup).
    int GetType() const { return type_; }

    // Frame to read at the next Load, and the number of frames of the last file read.
    int GetFrame() const { return frame_; }
    void SetFrame(int frame) { frame_ = frame < 0 ? 0 : frame; }
    int GetNumFrames() const { return numFrames_; }

    // Resolution in dots per inch; 0 when the picture carries none.
    int GetXDPI() const { return xdpi_; }
    int GetYDPI() const { return ydpi_; }
    void SetXDPI(int dpi) { xdpi_ = dpi; }
    void SetYDPI(int dpi) { ydpi_ = dpi; }

    const std::string& GetLastError() const { return lastError_; }
    void SetLastError(std::string text) { lastError_ = std::move(text); }

    // Palette of an indexed picture (8 bits or less); 0 entries otherwise.
    int GetNumColors() const { return int(image_.colorCount()); }
    QRgb GetPaletteColor(int index) const;
    void SetPaletteColor(int index, QRgb color);

    // Row `y` of the pixels, counted from the top; null when invalid or out of range.
    uint8_t* RowBits(int y);
    const uint8_t* RowBits(int y) const;

    bool AlphaIsValid() const { return !image_.isNull() && image_.hasAlphaChannel(); }
    // A copy without the alpha channel: transparent pixels are blended onto `background`.
    CxImage AlphaRemovedCopy(QRgb background = qRgb(255, 255, 255)) const;

    // In place; false when there is no picture.
    bool Negative();
    bool Mirror();       // left to right
    bool Flip();         // top to bottom
    bool RotateLeft();   // a quarter turn counter-clockwise
    bool RotateRight();  // a quarter turn clockwise

    // The pixels for drawing, without a copy.
    const QImage& image() const { return image_; }
    // Replaces the pixels (kept as they are, no conversion).
    void SetImage(QImage image, int type);

private:
    bool decodeWith(const std::string& path, int type, const QByteArray& data);
    bool decodeQt(const char* format, const char* name, const QByteArray& data);
    bool detect(const std::string& path, const QByteArray& data);
    // Clears the picture and reads a whole image file, refusing one above kMaxImageBytes.
    std::optional<QByteArray> readFile(const std::string& path);

    QImage image_;
    int type_ = kImageUnknown;
    int frame_ = 0;
    int numFrames_ = 0;
    int xdpi_ = 0;
    int ydpi_ = 0;
    std::string lastError_;
};

}  // namespace folivo
