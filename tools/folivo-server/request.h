// What the server makes of a request's bytes, with no socket: the request head, the protocol
// query of its URL, the book and page its PAGE names, and the request log's line for it. Every
// function here takes any bytes a client may send.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace folivo::server {

// A non-negative decimal number, all of `text`.
bool parseLong(std::string_view text, long& out);
// ASCII letters in upper case, every other byte as it is.
std::string upper(std::string text);
// "%XX" decoded; a "%" without two hex digits after it stays as it is.
std::string percentDecode(std::string_view text);

struct Request {
    std::string target;  // path and query
    long rangeStart = 0;
    bool hasRange = false;
    std::string session;  // the USERID cookie, if any
};

// Parses a request head: the bytes before the blank line that ends it. Accepts the absolute form
// ("GET HTTP://host:port/p?q HTTP/1.0", any case of scheme) and the origin form
// ("GET /p?q HTTP/1.0"); false for anything but a GET.
bool parseRequestHead(std::string_view head, Request& request);

// Command and parameters of a protocol query: "<path>?Command?A=1&B=2".
struct Query {
    std::string command;
    std::map<std::string, std::string> params;  // upper-case names, decoded values
};

Query parseQuery(const std::string& target);

// "BOOKID-NUMBER-PAGE" (the book id may hold "-" itself); false unless the number fits 32 bits
// and the page is 1 to 2^32-1.
bool parsePageReference(const std::string& ref, std::string& bookId, std::uint32_t& bookNumber, std::uint32_t& page);

// A protocol request: its query and the book and page its PAGE (Display's NO) names.
struct BookRequest {
    Query query;
    bool hasRef = false;  // the reference parsed; the three fields below hold it
    std::string bookId;
    std::uint32_t bookNumber = 0;
    std::uint32_t page = 0;
    bool isPage = false;  // SendText or SendImage
};

BookRequest bookRequestOf(const Request& request);

// A request log field: printable ASCII without spaces, "-" when empty.
std::string logField(std::string_view text);
// The log line of a protocol request (server.h), with its line end.
std::string requestLogLine(const Request& request, const BookRequest& book);

// A target under the static web paths ("/ORBIWEB/", "/TALAWEB/"): the path word and the
// decoded rest of the path (query and fragment left out); false for any other target.
bool staticTarget(const std::string& target, std::string& word, std::string& relative);

}  // namespace folivo::server
