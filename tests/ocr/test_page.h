// Test pages: text drawn with the CJK font into an image file, the way a scanner would see it.
#pragma once

#include <string>
#include <vector>

namespace ocrtest {

// The English and the Chinese line of the standard test page, and words Tesseract reliably gets
// right from them (whole lines are not compared: a recogniser may slip on a letter).
inline const char kEnglishLine[] = "Folivo reads scanned books quickly";
inline const char kChineseLine[] = "扫描图书阅读器识别中文文本";
inline const std::vector<std::string> kEnglishWords = {"Folivo", "scanned", "books"};
inline const std::vector<std::string> kChineseWords = {"扫描", "图书", "阅读", "中文"};

// Draws `lines` black on white and saves them to `path`; the format follows the file's extension
// (png, jpg, bmp, tif). Starts a Qt GUI application on the offscreen platform if none runs.
// Returns false if the font or the file could not be had.
bool renderPage(const std::string& path, const std::vector<std::string>& lines);

// The standard page: kEnglishLine above kChineseLine.
bool renderStandardPage(const std::string& path);

}  // namespace ocrtest
