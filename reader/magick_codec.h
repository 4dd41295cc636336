// The Magick back end of the image kit: the formats Qt's image I/O lacks. Internal to the kit.
#pragma once

#include <QByteArray>
#include <QImage>

#include <string>

namespace folivo::magick {

// Decodes `data` with the coder named `coder` ("PCX", "SUN", ...), never by guessing: the
// coder is always given explicitly. Fills `image` (RGB888, Grayscale8 or ARGB32) and `dpi`.
bool decode(const QByteArray& data, const char* coder, QImage& image, int& xdpi, int& ydpi, std::string& error);
// Encodes `image` with the coder named `coder`.
bool encode(const QImage& image, const char* coder, int xdpi, int ydpi, QByteArray& out, std::string& error);

}  // namespace folivo::magick
