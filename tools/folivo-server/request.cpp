/*
 * Turns the raw bytes of a GET request into the values the server acts on, without touching a
 * socket. parseRequestHead takes the target, the range start and the session cookie from the head;
 * bookRequestOf then splits the target through parseQuery and reads the book reference through
 * parsePageReference. staticTarget is the other way to read the same target, for plain web files.
 * The functions share no state, and malformed input leads to false, a skipped line or a default
 * value.
 */
#include "request.h"

#include <charconv>
#include <sstream>

namespace folivo::server {
namespace {

// Returns -1 for anything but a hex digit, which percentDecode needs to tell "%0" followed by a
// digit from a stray "%".
int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool parseLong(std::string_view text, long& out)
{
    // from_chars takes no leading space or "+", and reports empty or overflowing text as an error.
    // "12x" stops at the "x", so p falls short of the end. "-5" does parse and is refused by its
    // sign, after out was written: use out only when the result is true.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && p == text.data() + text.size() && out >= 0;
}

std::string upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return text;
}

std::string percentDecode(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Two more characters must follow, so a "%4" at the end is copied as it is. "%41" gives 4
        // * 16 + 1 = 65, the letter A. Decoded output is not scanned again: "%2541" becomes "%41".
        // A "+" stays a plus.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int h = hexValue(text[i + 1]), l = hexValue(text[i + 2]);
            if (h >= 0 && l >= 0) {
                out += static_cast<char>(h * 16 + l);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool parseRequestHead(std::string_view head, Request& request)
{
    std::istringstream lines{std::string(head)};
    std::string line;
    std::getline(lines, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first and the last space bound the target, so a target with spaces inside survives. With
    // a single space both positions are equal and the request is refused, so the version part must
    // be there.
    const size_t a = line.find(' '), b = line.rfind(' ');
    if (a == std::string::npos || b <= a || line.substr(0, a) != "GET") return false;
    std::string target = line.substr(a + 1, b - a - 1);
    if (upper(target.substr(0, 7)) == "HTTP://") {
        const size_t slash = target.find_first_of("/?", 7);
        target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    request.target = target;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = upper(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        if (name == "RANGE" && upper(value.substr(0, 6)) == "BYTES=") {
            // Only the first number counts: in "bytes=500-999" the "-" is at 9, so 9 - 6 = 3
            // characters give "500", and the end is ignored. "bytes=-500" gives empty text, which
            // parseLong refuses, so the request counts as having no range.
            const std::string first = value.substr(6, value.find('-') - 6);
            long start = 0;
            if (parseLong(first, start)) {
                request.rangeStart = start;
                request.hasRange = true;
            }
        } else if (name == "COOKIE") {
            std::istringstream cookies(value);
            std::string piece;
            while (std::getline(cookies, piece, ';')) {
                piece.erase(0, piece.find_first_not_of(' '));
                // The name matches in any case, while the value is kept exactly as sent, because
                // it is compared with the stored session ids.
                if (upper(piece.substr(0, 7)) == "USERID=") request.session = piece.substr(7);
            }
        }
    }
    return true;
}

Query parseQuery(const std::string& target)
{
    Query q;
    const size_t first = target.find('?');
    if (first == std::string::npos) return q;
    std::string rest = target.substr(first + 1);
    // Either separator ends the command, so "/p?Display?NO=A-1-2" and "/p?Display&NO=A-1-2" give
    // the same result.
    const size_t second = rest.find_first_of("?&");
    q.command = rest.substr(0, second);
    if (second == std::string::npos) return q;
    rest = rest.substr(second + 1);
    // "Display?NO=…" and "Login?USER=…": the parameters follow the command's "?".
    std::istringstream parts(rest);
    std::string part;
    while (std::getline(parts, part, '&')) {
        const size_t eq = part.find('=');
        if (eq == std::string::npos) continue;
        // Splitting at "&" and "=" comes before decoding, so an encoded "%26" can be part of a
        // value. A value may also hold further "=" signs. When a name is repeated, the last one
        // wins.
        q.params[upper(part.substr(0, eq))] = percentDecode(part.substr(eq + 1));
    }
    return q;
}

bool parsePageReference(const std::string& ref, std::string& bookId, std::uint32_t& bookNumber, std::uint32_t& page)
{
    // Works from the right because the book id may contain "-": "AB-C-12-7" splits into page 7,
    // number 12 and book id "AB-C". The outputs are written only once both numbers have passed.
    const size_t last = ref.rfind('-');
    if (last == std::string::npos || last == 0) return false;
    const size_t middle = ref.rfind('-', last - 1);
    if (middle == std::string::npos) return false;
    long number = 0, entry = 0;
    if (!parseLong(std::string_view(ref).substr(middle + 1, last - middle - 1), number) ||
        !parseLong(std::string_view(ref).substr(last + 1), entry) || number > 0xFFFFFFFFL || entry < 1 ||
        entry > 0xFFFFFFFFL)
        return false;
    bookId = ref.substr(0, middle);
    bookNumber = static_cast<std::uint32_t>(number);
    page = static_cast<std::uint32_t>(entry);
    return true;
}

BookRequest bookRequestOf(const Request& request)
{
    BookRequest book;
    book.query = parseQuery(request.target);
    const Query& query = book.query;
    auto ref = query.params.find(query.command == "Display" ? "NO" : "PAGE");
    // When the parameter is missing or malformed, hasRef stays false and the book fields keep
    // their defaults, so callers must check hasRef before using them.
    book.hasRef = ref != query.params.end() && parsePageReference(ref->second, book.bookId, book.bookNumber, book.page);
    book.isPage = query.command == "SendText" || query.command == "SendImage";
    return book;
}

std::string logField(std::string_view text)
{
    if (text.empty()) return "-";
    std::string out(text);
    for (char& c : out)
        if (c <= ' ' || c > '~') c = '?';
    return out;
}

std::string requestLogLine(const Request& request, const BookRequest& book)
{
    // A page is logged only for SendText and SendImage, even if another command's reference names
    // one. An example line: "SendImage page=7 range=4096 book=AB-12".
    return logField(book.query.command) + " page=" + (book.hasRef && book.isPage ? std::to_string(book.page) : "-") +
           " range=" + (request.hasRange ? std::to_string(request.rangeStart) : "-") +
           " book=" + (book.hasRef ? logField(book.bookId) + "-" + std::to_string(book.bookNumber) : "-") + "\n";
}

bool staticTarget(const std::string& target, std::string& word, std::string& relative)
{
    // The query is cut off before decoding, so an encoded "%3F" stays part of the file name. The
    // path words match in exact case.
    std::string path = target.substr(0, target.find_first_of("?#"));
    word.clear();
    for (const char* w : {"/ORBIWEB/", "/TALAWEB/"})
        if (path.rfind(w, 0) == 0) word = w;
    if (word.empty()) return false;
    relative = percentDecode(path.substr(word.size()));
    return true;
}

}  // namespace folivo::server
