/*
 * Maps file-name extensions to the image kit's type numbers and keeps the format table behind the
 * file dialogs. The two lists are separate: one turns an extension into a type, the other gives
 * dialog rows, patterns and a type's first extension. The position lookups and the filter text
 * walk the table in the same order and skip the same rows, so their positions agree for the same
 * `writable` value.
 */
#include "reader/image_formats.h"

#include <algorithm>
#include <cctype>

namespace folivo {

namespace {

struct ExtensionType {
    const char* extension;
    int type;
};

// Several extensions may share a type, as "wmf" and "emf" do. "cur" and "jbg" occur in the dialog
// patterns but not here, so they give kImageUnknown.
constexpr ExtensionType kExtensions[] = {
    {"bmp", kImageBmp},   {"gif", kImageGif}, {"jpg", kImageJpg},   {"jpeg", kImageJpg}, {"png", kImagePng},
    {"ico", kImageIco},   {"tif", kImageTif}, {"tiff", kImageTif},  {"tga", kImageTga},  {"pcx", kImagePcx},
    {"wbmp", kImageWbmp}, {"wmf", kImageWmf}, {"emf", kImageWmf},   {"jp2", kImageJp2},  {"j2k", kImageJp2},
    {"jpc", kImageJpc},   {"j2c", kImageJpc}, {"pgx", kImagePgx},   {"pnm", kImagePnm},  {"pgm", kImagePnm},
    {"ppm", kImagePnm},   {"ras", kImageRas}, {"djvu", kImageDjvu},
};

std::string toLower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

int imageTypeFromExtension(std::string_view extension)
{
    const std::string lower = toLower(extension);
    for (const auto& row : kExtensions) {
        if (lower == row.extension) return row.type;
    }
    return kImageUnknown;
}

std::string lowerExtension(std::string_view path)
{
    // Only the file-name part counts: a dot in a folder's name is no extension.
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // "/a.b/page" has its last dot before the last slash and gives an empty result, as does a name
    // ending in a dot.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    return toLower(path.substr(dot + 1));
}

const std::vector<ImageFormatRow>& imageFormatTable()
{
    // Built on the first call and kept, so the returned reference stays valid. Row order is part
    // of the contract: dialog positions count these rows, and lookups by type take the first
    // match.
    static const std::vector<ImageFormatRow> rows = {
        {-1, true, true, "Supported files",
         "*.bmp;*.gif;*.jpg;*.jpeg;*.png;*.ico;*.tif;*.tiff;*.tga;*.pcx;*.wbmp;*.wmf;*.emf;*.j2k;"
         "*.jp2;*.jbg;*.j2c;*.jpc;*.pgx;*.pnm;*.pgm;*.ppm;*.ras;*.djvu"},
        {kImageBmp, true, true, "BMP files", "*.bmp"},
        {kImageGif, true, true, "GIF files", "*.gif"},
        {kImageJpg, true, true, "JPG files", "*.jpg;*.jpeg"},
        {kImagePng, true, true, "PNG files", "*.png"},
        {kImageIco, true, true, "ICO CUR files", "*.ico;*.cur"},
        {kImageTif, true, true, "TIF files", "*.tif;*.tiff"},
        {kImageTga, true, true, "TGA files", "*.tga"},
        {kImagePcx, true, true, "PCX files", "*.pcx"},
        {kImageWbmp, true, true, "WBMP files", "*.wbmp"},
        {kImageWmf, true, false, "WMF EMF files", "*.wmf;*.emf"},
        {kImageJp2, true, true, "JP2 files", "*.j2k;*.jp2"},
        {kImageJpc, true, true, "JPC files", "*.j2c;*.jpc"},
        {kImagePgx, true, true, "PGX files", "*.pgx"},
        {kImageRas, true, true, "RAS files", "*.ras"},
        {kImageDjvu, true, true, "DJVU files", "*.DJVU"},
        {kImagePnm, true, true, "PNM files", "*.pnm;*.pgm;*.ppm"},
    };
    return rows;
}

std::string imagePatternOfType(int type)
{
    for (const auto& row : imageFormatTable()) {
        if (row.type == type) return row.pattern;
    }
    return {};
}

int imageFormatPosition(int type, bool writable)
{
    int position = 0;
    for (const auto& row : imageFormatTable()) {
        // Skipped rows do not count, so a position depends on `writable`: JP2 is 10 among the
        // writable rows but 11 among the readable ones, where WMF comes before it.
        if (!(writable ? row.writable : row.readable)) continue;
        if (row.type == type) return position;
        ++position;
    }
    return -1;
}

int imageFormatTypeAt(int position, bool writable)
{
    if (position < 0) return -1;
    int n = 0;
    for (const auto& row : imageFormatTable()) {
        if (!(writable ? row.writable : row.readable)) continue;
        // The reverse of imageFormatPosition() for the same `writable`. Position 0 also gives -1,
        // the type of the "Supported files" row.
        if (n == position) return row.type;
        ++n;
    }
    return -1;
}

std::string imageFormatFilter(bool writable)
{
    std::string filter;
    for (const auto& row : imageFormatTable()) {
        if (!(writable ? row.writable : row.readable)) continue;
        filter += row.description;
        // The NULs are part of the text, so callers need the string's size(); reading it as a C
        // string stops after the first description.
        filter += '\0';
        filter += row.pattern;
        filter += '\0';
    }
    return filter;
}

std::string imageFirstExtension(int type)
{
    const std::string pattern = imagePatternOfType(type);
    const auto star = pattern.find("*.");
    if (star == std::string::npos) return {};
    const auto start = star + 2;
    const auto end = pattern.find(';', start);
    // For "*.tif;*.tiff", start is 2 and end is 5, giving "tif". A single pattern has no ";" and
    // is taken to its end; letter case stays, so DjVu gives "DJVU".
    return pattern.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace folivo
