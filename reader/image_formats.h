// The picture formats the reader knows, by the type numbers the reader document and the image
// kit share, and the file-dialog format table with its lookups.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace folivo {

// Type numbers of the image kit. 0 means "no type": the kit detects the format by content.
enum ImageType : int {
    kImageUnknown = 0,
    kImageBmp = 1,
    kImageGif = 2,
    kImageJpg = 3,
    kImagePng = 4,
    kImageIco = 5,
    kImageTif = 6,
    kImageTga = 7,
    kImagePcx = 8,
    kImageWbmp = 9,
    kImageWmf = 10,
    kImageJp2 = 11,
    kImageJpc = 12,
    kImagePgx = 13,
    kImagePnm = 14,
    kImageRas = 15,
    kImageDjvu = 16,  // decoded by the DjVu adapter, never by the kit itself
};

// The type for a file-name extension (without the dot). The extension is compared in lower
// case, so "JPG" is a JPEG; anything not listed is kImageUnknown.
int imageTypeFromExtension(std::string_view extension);

// The text after the last "." of `path` (empty when there is none), lower-cased.
std::string lowerExtension(std::string_view path);

// One row of the file dialogs' format table.
struct ImageFormatRow {
    int type;
    bool readable;
    bool writable;
    const char* description;
    const char* pattern;
};

// The rows in dialog order (the "Supported files" row first, type 16 before type 14).
const std::vector<ImageFormatRow>& imageFormatTable();

// Pattern of the first row of `type`; empty when the table has no such row.
std::string imagePatternOfType(int type);
// Position of `type` among the writable rows (or the readable ones), or -1.
int imageFormatPosition(int type, bool writable);
// Type of the n-th (0-based) writable or readable row, or -1.
int imageFormatTypeAt(int position, bool writable);
// For each writable (or readable) row: description, NUL, pattern, NUL.
std::string imageFormatFilter(bool writable);
// The first extension of the pattern of `type`: the text after "*." up to the first ";" or
// the end ("bmp", "jpg", ...); empty when the type has no row.
std::string imageFirstExtension(int type);

}  // namespace folivo
