/*
 * Builds the request URLs and the request text for the book server, and sorts a reply header into
 * data, error or login. Page requests go through one helper that joins the program URL, a command
 * word and the page reference; catalog, record-list and login URLs are made by rewriting an
 * address. buildRequest escapes the finished URL a last time, so the builders leave blanks and "+"
 * as they are. On the way back parseHeader upper-cases the field names, which the look-ups in
 * classifyReply rely on. Nothing is remembered between calls, and an address whose server cannot
 * be read gives an empty string or false.
 */
#include "net/protocol.h"

#include "app/core/app_state.h"
#include "net/texts.h"

namespace folivo::net {
namespace {

// Works in one pass from left to right and does not search the text it has put in, so a
// replacement that holds the pattern cannot make it loop.
std::string replaceAll(std::string text, std::string_view from, std::string_view to)
{
    // An empty pattern is found at every position without moving pos on, so the loop below would
    // not end.
    if (from.empty()) return text;
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        const size_t hit = text.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text, pos, std::string::npos);
    return out;
}

// Taking the byte as unsigned keeps GBK bytes out of the range: as a negative char, 0xB0 would
// compare below 0x20.
bool isControl(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

// Folds a-z by hand, so the result does not depend on the locale. The length test comes first and
// keeps b[i] inside its text.
bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x -= 32;
        if (y >= 'a' && y <= 'z') y -= 32;
        if (x != y) return false;
    }
    return true;
}

std::string pageUrl(std::string_view base, const char* command, std::string_view bookId, std::uint32_t bookNumber,
                    std::uint32_t entryIndex)
{
    std::string url(base);
    url += '?';
    url += command;
    url += "?PAGE=";
    url += pageReference(bookId, bookNumber, entryIndex);
    return url;
}

}  // namespace

std::string pageReference(std::string_view bookId, std::uint32_t bookNumber, std::uint32_t entryIndex)
{
    std::string ref(bookId);
    ref += '-';
    ref += std::to_string(bookNumber);
    ref += '-';
    // Widened before the addition: index 4294967295 becomes 4294967296 instead of wrapping to 0.
    ref += std::to_string(static_cast<std::uint64_t>(entryIndex) + 1);
    return ref;
}

std::string pageTextUrl(std::string_view base, std::string_view bookId, std::uint32_t bookNumber,
                        std::uint32_t entryIndex)
{
    return pageUrl(base, "SendText", bookId, bookNumber, entryIndex);
}

std::string pageTextSearchUrl(std::string_view base, std::string_view bookId, std::uint32_t bookNumber,
                              std::uint32_t entryIndex, std::string_view searchText)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string url = pageTextUrl(base, bookId, bookNumber, entryIndex);
    url += "&SEARCH=";
    for (unsigned char c : searchText) {
        if (c == '&') {
            url += "%26";
        } else if (isControl(c)) {
            url += '%';
            // The high four bits pick the first digit and the low four the second, so 0x1F becomes
            // "%1F".
            url += hex[c >> 4];
            url += hex[c & 15];
        } else {
            url += static_cast<char>(c);
        }
    }
    return url;
}

std::string pageImageUrl(std::string_view base, std::string_view bookId, std::uint32_t bookNumber,
                         std::uint32_t entryIndex)
{
    return pageUrl(base, "SendImage", bookId, bookNumber, entryIndex);
}

std::string catalogUrlFromHandover(std::string_view address, int handoverMode)
{
    std::size_t serverEnd = 0;
    if (!addressServer(address, &serverEnd)) return {};
    std::string changed(address);
    if (handoverMode == 1) {
        // Only the query is rewritten: the server (and the program path) stay as the link wrote
        // them, so the request goes where the link's session was bound.
        const std::size_t query = changed.find('?', serverEnd);
        if (query != std::string::npos) {
            std::string rest = replaceAll(changed.substr(query), "SendText", "SendTree");
            changed.replace(query, std::string::npos, replaceAll(std::move(rest), "SEARCH", "CMD"));
        }
        // After a bare server the parameter would become part of its name or port.
        if (changed.size() == serverEnd) changed += '/';
        changed += "&DICK=0";
    }
    return "HTTP://" + changed;
}

bool isCatalogUrl(std::string_view url)
{
    return url.find("SendTree") != std::string_view::npos;
}

std::string serverProgramUrl(std::string_view url)
{
    // Without a "?" the length is npos, which substr takes as "to the end", so the URL comes back
    // whole.
    return std::string(url.substr(0, url.find('?')));
}

std::string recordListBookId(std::string_view url)
{
    const size_t page = url.find("PAGE=");
    if (page == std::string_view::npos) return {};
    // Skips the five characters of "PAGE=". From "PAGE=AB-3-1" the id "AB" is taken; without a "-"
    // it runs to the end of the URL.
    const size_t start = page + 5;
    const size_t dash = url.find('-', start);
    return std::string(url.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
}

std::string recordListUrl(std::string_view url)
{
    if (!isCatalogUrl(url)) return std::string(url);
    std::size_t serverEnd = 0;
    if (!serverHost(url, &serverEnd)) return {};
    const std::string bookId = recordListBookId(url);
    // The server part is kept as it is: the list comes from the server the catalog comes from.
    std::string list(url.substr(0, serverEnd));
    list += replaceAll(std::string(url.substr(serverEnd)), "SendTree?PAGE", "Display?NO");
    // Without an "&" nothing before it is kept: the request then has no server part and fails,
    // which the caller ignores.
    const size_t amp = list.find('&');
    // Keeps the "&" and drops the parameters after it, so the fixed ones can be joined on
    // directly.
    list = amp == std::string::npos ? std::string() : list.substr(0, amp + 1);
    list += "DICK=0&SHOW_EXPRESSION=";
    list += bookId;
    list += "%09%09";
    return list;
}

// Mode 0 does not look at the URL, mode 1 wants a catalog URL, and any other mode gives false.
bool recordListWanted(int handoverMode, std::string_view url)
{
    return handoverMode == 0 || (handoverMode == 1 && isCatalogUrl(url));
}

std::string loginAddress(std::string_view serverAddress)
{
    constexpr size_t kLimit = 255;
    const size_t slash = serverAddress.find_last_of("/\\");
    std::string dir(slash == std::string_view::npos ? std::string_view() : serverAddress.substr(0, slash + 1));
    std::size_t serverEnd = 0;
    if (serverHost(serverAddress, &serverEnd)) {
        // The login program sits on the book's server: a directory that ends inside the scheme or
        // the server ("HTTP://h:80") would make "Select.DLL" part of the host name.
        if (dir.size() <= serverEnd) dir = std::string(serverAddress.substr(0, serverEnd)) + '/';
        // Cutting a server part this long would leave a different host name, so no address is
        // returned.
        if (serverEnd + 1 > kLimit) return {};
    }
    // Once a server was recognised it fits within the limit together with its slash, so this cut
    // takes away path characters and leaves the host whole.
    if (dir.size() > kLimit) dir.resize(kLimit);
    return dir + "Select.DLL?Login?";
}

// Apply it once to a raw value: a "%" is encoded too, so a second pass would turn "%20" into
// "%2520".
std::string percentEncode(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The address must already end in "?", as loginAddress makes it. The encoded values hold no blank
// or "+", so the later escapeRequestUrl leaves them alone.
std::string loginRequestUrl(std::string_view loginAddress, std::string_view user, std::string_view password,
                            std::string_view database)
{
    std::string url(loginAddress);
    url += "USER=" + percentEncode(user);
    url += "&PASS=" + percentEncode(password);
    url += "&SHOW=FALSE&DB=" + percentEncode(database);
    return url;
}

// "a b+c" becomes "a%20b%2Bc". Existing "%" signs are kept and neither replacement holds a blank
// or "+", so a second pass changes nothing.
std::string escapeRequestUrl(std::string_view url)
{
    return replaceAll(replaceAll(std::string(url), " ", "%20"), "+", "%2B");
}

// On failure `out` keeps its former contents.
bool splitUrl(std::string_view url, UrlAddress& out)
{
    // The same reading of host and port that decides which server a session belongs to.
    const auto server = serverHost(url);
    if (!server) return false;
    out.host = server->host;
    out.port = server->port;
    return true;
}

// GBK trail bytes start at 0x40 and leave out 0x7F, so a double-byte character does not set this
// off.
bool hasControlByte(std::string_view text)
{
    for (unsigned char c : text)
        if (isControl(c)) return true;
    return false;
}

std::string upperGbk(std::string_view text)
{
    std::string out(text);
    for (size_t i = 0; i < out.size(); ++i) {
        const unsigned char c = out[i];
        // A trail byte may have the value of a small letter: in 0x81 0x61, changing 0x61 to 0x41
        // would make another character. A lead byte at the very end has no partner and is kept.
        if (c >= 0x81 && c <= 0xFE && i + 1 < out.size()) {
            ++i;  // the trail byte of a double-byte character is never a letter to change
        } else if (c >= 'a' && c <= 'z') {
            out[i] = static_cast<char>(c - 32);
        }
    }
    return out;
}

HeaderMap parseHeader(std::string_view header)
{
    HeaderMap fields;
    size_t pos = 0;
    bool statusLine = true;
    // Equality is allowed for a text ending in CR LF: the last round sees an empty line and drops
    // it. After a line without CR LF, pos lies past the end and the loop stops.
    while (pos <= header.size()) {
        size_t end = header.find("\r\n", pos);
        if (end == std::string_view::npos) end = header.size();
        const std::string_view line = header.substr(pos, end - pos);
        pos = end + 2;
        if (statusLine) {
            statusLine = false;
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        // "ERROR: no page: 7" is stored as "no page". Blanks at the end of a value are kept.
        value = value.substr(0, value.find(':'));
        const size_t first = value.find_first_not_of(" \t");
        // Leaving before the assignment means a later field with an empty value does not wipe out
        // an earlier one of the same name.
        if (first == std::string_view::npos) continue;
        value = value.substr(first);
        fields[upperGbk(line.substr(0, colon))] = std::string(value);
    }
    return fields;
}

// The names must be upper-case already, while the value "true" is accepted in any case. A LOGIN
// field with another value counts as data.
ReplyKind classifyReply(const HeaderMap& headers)
{
    if (auto it = headers.find("ERROR"); it != headers.end() && !it->second.empty()) return ReplyKind::ServerError;
    if (auto it = headers.find("LOGIN"); it != headers.end() && equalsNoCase(it->second, "TRUE"))
        return ReplyKind::LoginRequired;
    return ReplyKind::Data;
}

// The comparison is byte for byte, so the value must arrive in GBK, as the stored texts are.
std::string serverErrorText(const std::string& errorValue)
{
    return errorValue == text::sendTextFailed() ? text::noTextContent() : errorValue;
}

// Only the URL is escaped here; host, user id and credential are written as given and have to be
// ready for a header line.
std::string buildRequest(std::string_view url, std::string_view host, std::string_view sessionUserId,
                         std::uint32_t rangeStart, std::string_view proxyCredential)
{
    std::string request;
    request.reserve(256 + url.size());
    request += "GET ";
    request += escapeRequestUrl(url);
    request += " HTTP/1.0\r\nHost: ";
    request += host;
    request += "\r\nCookie: USERID=";
    request += sessionUserId;
    request += "\r\nRange: bytes=";
    request += std::to_string(rangeStart);
    // The leading "-" completes the range: 1024 stored bytes ask for "bytes=1024-", which is the
    // rest from that offset. A start of 0 asks for the whole.
    request += "-\r\nUser-Agent: Folivo/3.0\r\n";
    if (!proxyCredential.empty()) {
        request += "Proxy-Authorization: Basic ";
        request += proxyCredential;
        request += "\r\n";
    }
    // The empty line at the end closes the header, so further fields have to go before it.
    request += "Accept: */*\r\nPragma: no-cache\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
    return request;
}

}  // namespace folivo::net
