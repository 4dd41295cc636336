/*
 * Turns the media records of a fetched list into links, and later turns a link into what opening
 * it does. buildMediaLinks filters the records and lets mediaLink join web root, book folder and
 * value; a type with a player page gets that page's address, with the file as its query. When a
 * link is opened, mediaTarget sets the web path word for the book's version and looks for a player
 * page name, while isBrowserLink judges links meant for the browser. Nothing is kept between
 * calls.
 */
#include "app/records/media_links.h"

#include "app/core/app_state.h"

namespace folivo {
namespace {

// webPath and mediaTarget both test against this value; they must agree, or a link built by one
// would be rewritten by the other.
constexpr std::uint32_t kSecondWebVersion = 768;

// The search goes on after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, since an empty string matches at every position.
std::string replaceAll(std::string text, std::string_view from, std::string_view to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string upperExtension(std::string_view text)
{
    const size_t dot = text.rfind('.');
    // Without a dot the result is empty and matches no media type.
    std::string e(dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1));
    for (char& c : e)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return e;
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != lower(prefix[i])) return false;
    return true;
}

struct PlayerPage {
    const char* name;
    int width;
    int height;
};
// Tested in this order.
constexpr PlayerPage kPlayerPages[] = {
    {"main_media.html", 295, 325},
    {"main_real.html", 320, 350},
    {"main_audio.html", 350, 125},
};

}  // namespace

std::string webPath(std::uint32_t bookVersion)
{
    return bookVersion == kSecondWebVersion ? "/TALAWEB/" : "/ORBIWEB/";
}

std::string webRoot(std::string_view address, std::uint32_t bookVersion)
{
    // The server is the one the session and every request of the book go to; the program path
    // word is looked for after it, so a host name holding the word changes nothing.
    std::size_t serverEnd = 0;
    const auto server = serverHost(address, &serverEnd);
    // Without a server the links start with "/", which isBrowserLink refuses.
    if (!server) return webPath(bookVersion);
    const std::string_view path = address.substr(serverEnd);
    if (path.find("TALABIN") == std::string_view::npos && path.find("ORBIBIN") == std::string_view::npos)
        return webPath(bookVersion);
    return std::string(address.substr(0, 7)) + server->host + webPath(bookVersion);
}

// "PAGE=K1-3" gives "K1/"; with no dash the whole rest of the address becomes the folder.
std::string bookFolder(std::string_view address)
{
    const size_t page = address.find("PAGE=");
    if (page == std::string_view::npos) return {};
    const size_t start = page + 5;
    const size_t dash = address.find('-', start);
    return std::string(address.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start)) +
           "/";
}

std::string mediaLink(std::string_view value, std::string_view address, std::uint32_t bookVersion)
{
    const std::string root = webRoot(address, bookVersion);
    // The player page gets this path as its query, without the host: "a.rm" in folder K1 ends as
    // "main_real.html?/ORBIWEB/K1/a.rm".
    const std::string inBook = webPath(bookVersion) + bookFolder(address) + std::string(value);
    // Taken before the comma is resolved, so the last name decides: "a.wmv,b.mp3" goes to the
    // audio page.
    const std::string e = upperExtension(value);
    std::string link;
    if (e == "RM" || e == "RMVB")
        link = root + "main_real.html?" + inBook;
    else if (e == "MP3" || e == "WAV")
        link = root + "main_audio.html?" + inBook;
    else if (e == "WMV" || e == "SWF" || e == "MPG")
        link = root + "main_media.html?" + inBook;
    else
        link = root + bookFolder(address) + std::string(value);
    // Must precede the comma step, which looks for "/" only: "folder\a.wmv,b.wmv" has to become
    // "folder/a.wmv,b.wmv" before it can end as "folder/b.wmv".
    link = replaceAll(std::move(link), "\\", "/");
    // "folder/a.wmv,b.wmv": the name after the comma is a file in the same folder.
    if (const size_t comma = link.find(','); comma != std::string::npos) {
        const std::string left = link.substr(0, comma);
        const size_t slash = left.rfind('/');
        link = left.substr(0, slash == std::string::npos ? 0 : slash + 1) + link.substr(comma + 1);
    }
    return link;
}

// The list is not cut at kMaxMediaButtons here; whoever makes the buttons has to keep that limit.
std::vector<std::string> buildMediaLinks(const RecordList& records, std::string_view address, std::uint32_t bookVersion)
{
    std::vector<std::string> links;
    for (const SecondaryRecord& r : records)
        if (r.type == SecondaryRecord::kMediaFile) links.push_back(mediaLink(r.value, address, bookVersion));
    return links;
}

MediaIcon mediaIconFor(std::string_view link)
{
    // A player link works too, because its last dot belongs to the media file and not to
    // "main_real.html".
    const std::string e = upperExtension(link);
    if (e == "RM" || e == "RMVB") return MediaIcon::Real;
    if (e == "MP3") return MediaIcon::Audio;
    if (e == "WMV" || e == "SWF" || e == "MPG") return MediaIcon::Video;
    if (e == "DOC") return MediaIcon::Document;
    return MediaIcon::Other;
}

MediaTarget mediaTarget(std::string link, std::uint32_t bookVersion)
{
    MediaTarget t;
    // Every occurrence changes, so a player link's own path and the file path in its query stay
    // under the same web path.
    t.link = bookVersion == kSecondWebVersion ? replaceAll(std::move(link), "ORBIWEB", "TALAWEB")
                                              : replaceAll(std::move(link), "TALAWEB", "ORBIWEB");
    // A link naming no player page keeps player false and size 0: it is a direct link.
    for (const PlayerPage& p : kPlayerPages) {
        if (t.link.find(p.name) != std::string::npos) {
            t.player = true;
            t.width = p.width;
            t.height = p.height;
            break;
        }
    }
    return t;
}

bool isBrowserLink(std::string_view link)
{
    size_t host;
    if (startsWithIgnoringCase(link, "http://"))
        host = 7;
    else if (startsWithIgnoringCase(link, "https://"))
        host = 8;
    else
        return false;
    // The authority ends at the first of these, so an "@" later in the path or query does not
    // refuse the link.
    const size_t end = link.find_first_of("/?#", host);
    const std::string_view authority =
        link.substr(host, end == std::string_view::npos ? std::string_view::npos : end - host);
    // A host is there, not just a port or user information; no blanks or controls anywhere.
    if (authority.empty() || authority.front() == ':' || authority.find('@') != std::string_view::npos) return false;
    for (char c : link)
        if (static_cast<unsigned char>(c) <= ' ') return false;
    return true;
}

}  // namespace folivo
