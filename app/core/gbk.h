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

// What gbkToUtf8 makes of each byte 0x80 and up, for code that walks GBK bytes itself.
// pair[lead - 0x80][trail]: the UTF-16 unit a lead byte and the byte after it stand for; 0 when
// the two make no character, and then the lead converts on its own: single[lead - 0x80], 0 when
// it does not convert either (gbkToUtf8 writes '?' and goes on with the next byte).
struct GbkCodes {
    char16_t pair[128][256];
    char16_t single[128];
};
// Read from the C library's converter on first use; throws std::runtime_error when there is none.
const GbkCodes& gbkCodes();

}  // namespace folivo
