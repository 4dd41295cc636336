// Element names: UTF-8 as callers spell them, UTF-16 as the directory holds them, and the
// directory's order and case rules.
#pragma once

#include <string>

namespace folivo::cfb {

// UTF-8 <-> UTF-16 for element names (names are short; invalid bytes become U+FFFD).
std::u16string toUtf16(const std::string& s);
std::string toUtf8(const std::u16string& s);
char16_t upper16(char16_t c);
std::u16string upperName(const std::u16string& s);
// The directory's order: shorter names first, then code unit by code unit in upper case.
int compareNames(const std::u16string& a, const std::u16string& b);
// A name an element may take: 1 to 31 code units, none of them / \ : or !.
bool validName(const std::u16string& n);

}  // namespace folivo::cfb
