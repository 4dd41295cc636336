// Text in files, on the wire and in shared blocks is GBK (code page 936); the interface and the
// file system speak UTF-8. These functions cross that border, and are the only place that talks
// to iconv. By default bytes that do not convert become '?', one '?' per byte, so a damaged text
// never stops the caller; the options below name the other rules some callers need.
// Qt-free (part of folivo_files), so the tools and the OCR engine use the same conversion.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace folivo {

// What utf8ToGbk writes for input it cannot convert (a byte that is not UTF-8, a sequence cut
// short at the end, a character GBK lacks).
enum class Unconvertible {
    QuestionPerByte,       // one '?' per byte: an emoji (four bytes) becomes "????"
    QuestionPerCharacter,  // one '?' per UTF-8 sequence, its length read from its lead byte
                           // (utf8SequenceLength): an emoji becomes "?"
};

// What a conversion does when the C library has no GBK converter at all (a system without
// glibc's conversion modules). Throwing (std::runtime_error) is the default for the program,
// which cannot work without GBK; the tools and the OCR engine pass the text on unconverted.
enum class MissingConverter { Throw, ReturnInput };

std::string gbkToUtf8(std::string_view gbk, MissingConverter missing = MissingConverter::Throw);
std::string utf8ToGbk(std::string_view utf8, Unconvertible bad = Unconvertible::QuestionPerByte,
                      MissingConverter missing = MissingConverter::Throw);

// GBK to UTF-8 that replaces nothing: nullopt when any byte does not convert, or when there is
// no GBK converter. For checking text that must be GBK as it stands.
std::optional<std::string> gbkToUtf8Strict(std::string_view gbk);

// Length of the UTF-8 sequence a lead byte starts: 2 to 4 for a multi-byte lead, 1 for ASCII
// and for a byte that cannot start a sequence (a stray continuation byte, 0xC0, 0xC1, 0xF5 and
// up), so such a byte is taken on its own.
std::size_t utf8SequenceLength(unsigned char lead);

}  // namespace folivo
