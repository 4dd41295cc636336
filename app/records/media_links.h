// MediaLinks: the addresses behind the frame's media buttons, made from the media records
// (type 7) of the RecordList and the address the list was fetched for, and what opening one
// means: a player page in the small player window, or a direct link for the desktop browser.
//
// Pure text rules, no state; the frame keeps the list.
#pragma once

#include "app/records/secondary_record.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace folivo {

// Link k backs the command cmd::MediaFirst + k; commands end at cmd::MediaLast, so only the
// first 101 links get a button (later ones would take the numbers of other commands).
inline constexpr std::size_t kMaxMediaButtons = 101;

// "/TALAWEB/" for a book of version 768, "/ORBIWEB/" for any other.
std::string webPath(std::uint32_t bookVersion);
// The scheme and host (serverHost, without the port) of the URL `address`, followed by the web
// path, when "TALABIN" or "ORBIBIN" follows its server; just the web path otherwise.
std::string webRoot(std::string_view address, std::uint32_t bookVersion);
// The text between "PAGE=" and the next "-", followed by "/"; empty without "PAGE=".
std::string bookFolder(std::string_view address);

// The link for one media record's value (GBK text; backslashes and a comma allowed).
std::string mediaLink(std::string_view value, std::string_view address, std::uint32_t bookVersion);
// The links of every type-7 record of `records`, in order.
std::vector<std::string> buildMediaLinks(const RecordList& records, std::string_view address,
                                         std::uint32_t bookVersion);

// The button image of a link, by the upper-cased text after its last ".".
enum class MediaIcon { Other = 14, Real = 15, Audio = 16, Document = 17, Video = 18 };
MediaIcon mediaIconFor(std::string_view link);

// What opening a link does.
struct MediaTarget {
    std::string link;  // with the web path word of the open book's version
    bool player = false;
    int width = 0;  // the player's size, by the player page the link names
    int height = 0;
};
MediaTarget mediaTarget(std::string link, std::uint32_t bookVersion);

// Whether a direct link may go to the desktop browser: an absolute http or https address with
// a host. Anything else (a relative path, another scheme) opens nothing.
bool isBrowserLink(std::string_view link);

}  // namespace folivo
