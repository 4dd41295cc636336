// The Magick back end of the image kit: the formats Qt's image I/O lacks. Internal to the kit.
//
// The back end is a program module (libfolivo_magick.so, app/core/program_modules.h) that the
// kit loads the first time it meets such a format: linked, the Magick libraries and those behind
// them (FFTW, Little CMS, liblqr, ...) took about 2.7 ms of every start to map and relocate,
// for pictures most sessions open long after the window is up, if ever.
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

// What the module's entry (folivo_magick_module) returns: the two functions above.
struct Codec {
    decltype(&magick::decode) decode = nullptr;
    decltype(&magick::encode) encode = nullptr;
};

// The module's codec, loaded on first use from any thread; null when the module cannot be
// loaded, with a message for the user naming it in `error`. Defined in the kit, not the module.
const Codec* codec(std::string& error);

}  // namespace folivo::magick
