// The service's request protocol: every URL the program builds for the server, the page
// reference, and how a reply header is recognised. Pure functions on GBK text, no I/O.
//
// The command travels in the query with "?" between command words ("…?SendText?PAGE=…");
// parameters are joined by "&". The server program URL is the part of a catalog URL before
// its first "?".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace folivo::net {

// Header fields of one reply, names upper-cased.
using HeaderMap = std::map<std::string, std::string>;

// "%s-%lu-%lu": book id, book number and the 1-based entry number (entry index + 1).
std::string pageReference(std::string_view bookId, std::uint32_t bookNumber, std::uint32_t entryIndex);

// Page requests on the server program URL `base`. `entryIndex` is the 0-based catalog index.
std::string pageTextUrl(std::string_view base, std::string_view bookId, std::uint32_t bookNumber,
                        std::uint32_t entryIndex);
// With the header's search words; "&" in them is written "%26" so it cannot split the query,
// and the term separator 0x01 (like any control byte) is written "%01" so the request line
// stays free of control bytes.
std::string pageTextSearchUrl(std::string_view base, std::string_view bookId, std::uint32_t bookNumber,
                              std::uint32_t entryIndex, std::string_view searchText);
std::string pageImageUrl(std::string_view base, std::string_view bookId, std::uint32_t bookNumber,
                         std::uint32_t entryIndex);

// The catalog request for a handed-over address (without scheme). In hand-over mode 1 a text
// request becomes a catalog request: "SendText" -> "SendTree", "SEARCH" -> "CMD", "&DICK=0"
// appended. The result carries "HTTP://" in front.
std::string catalogUrlFromHandover(std::string_view address, int handoverMode);
// True when the URL asks for a catalog (it holds "SendTree"); otherwise a single text record.
bool isCatalogUrl(std::string_view url);
// The server program URL: everything before the first "?".
std::string serverProgramUrl(std::string_view url);

// The record-list request made from a catalog URL, and the book id it carries.
std::string recordListBookId(std::string_view url);
std::string recordListUrl(std::string_view url);
// Whether a request in this hand-over mode is preceded by the record-list request.
bool recordListWanted(int handoverMode, std::string_view url);
// The largest record-list work file the client writes and the reader parses. A list names a
// book's fields and media files: a few kilobytes. The bound keeps a hostile or broken server
// from filling the temporary folder or the memory of the parser.
inline constexpr std::size_t kRecordListLimit = 8u << 20;

// The login program of a book's server: its directory part (up to and including the last
// "/" or "\", at most 255 characters) + "Select.DLL?Login?".
std::string loginAddress(std::string_view serverAddress);
// The login request. User, password and database name are percent-encoded so that a password
// holding "&" or "=" cannot add or change parameters.
std::string loginRequestUrl(std::string_view loginAddress, std::string_view user, std::string_view password,
                            std::string_view database);
// Percent-encodes every byte outside A-Z a-z 0-9 - _ . ~ (GBK bytes included).
std::string percentEncode(std::string_view text);

// What the request line carries: blanks -> "%20", then "+" -> "%2B"; nothing else changes.
std::string escapeRequestUrl(std::string_view url);

// Host and port of an absolute URL ("http://host[:port]/…", scheme without regard to case).
struct UrlAddress {
    std::string host;
    std::uint16_t port = 80;
};
bool splitUrl(std::string_view url, UrlAddress& out);

// True when the text holds a byte below 0x20 or 0x7F: such a text must never reach a request
// line, where a CR or LF would start a header of the sender's choosing.
bool hasControlByte(std::string_view text);

// Parses a reply header (the text before CR LF CR LF). The status line is skipped; each further
// line is split at its first ":"; the value ends at its next ":" and loses its leading blanks;
// lines without ":" or with an empty value are dropped; names are upper-cased (ASCII letters
// only, GBK double-byte characters kept whole); a later line replaces an earlier one.
HeaderMap parseHeader(std::string_view header);
// ASCII upper-casing that steps over GBK double-byte characters.
std::string upperGbk(std::string_view text);

enum class ReplyKind { Data, ServerError, LoginRequired };
// ERROR first, then LOGIN, then data (whatever the status line said).
ReplyKind classifyReply(const HeaderMap& headers);
// The message shown for an ERROR value (the server's text-page failure gets a friendlier one).
std::string serverErrorText(const std::string& errorValue);

// The request our client sends, byte for byte. `rangeStart` is the stored byte count.
std::string buildRequest(std::string_view url, std::string_view host, std::string_view sessionUserId,
                         std::uint32_t rangeStart, std::string_view proxyCredential);

}  // namespace folivo::net
