// The search of the PDF search plug-in, apart from any viewer: word normalisation, matching of
// search terms against a page's words, and joining of the matched words' rectangles. Plain C++
// over GBK bytes, so it is tested and measured without a viewer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pdfplugin/plugin_api.h"

namespace folivo::quisk {

// Brings a page word into the form the search text is compared in: full-width ASCII becomes
// ASCII (letters upper-case), ASCII letters upper-case, runs of blanks one blank, no blank at the
// start or the end of a line, no trailing blanks or control bytes. Works on GBK bytes; the text
// ends at its first NUL.
std::string normaliseWord(std::string_view gbk);

// The search text as read from the shared block, with every space byte removed.
std::string removeSpaces(std::string_view text);

// Splits the search text into terms at each byte 0x01; empty pieces are skipped.
std::vector<std::string> splitTerms(std::string_view searchText);

// Indices of the page words (in page order) that make up each term, terms in order. A run of
// consecutive words matches a term when the words, put together, spell the term; the first
// word of a run may be longer than the term (it is compared over the term's length only), but
// inside a run a word may not run past the term's end. The word that breaks a run is not tried
// again as the start of a new one. ASCII letters are compared without regard to case.
std::vector<int> matchTerms(const std::vector<std::string>& terms, const std::vector<std::string>& words);

// Joins rectangles in order: a rectangle that lies on the line of the one before (top and
// bottom within 2) and touches it (gap of at most 2) extends it to its right edge.
std::vector<PkDevRect> joinRects(const std::vector<PkDevRect>& rects);

}  // namespace folivo::quisk
