// libFuzzer target: an arbitrary byte string as what a client sends folivo-server, parsed as the
// server parses it (the head up to the first blank line). Whatever was sent, the range is not
// negative, the cookie's session is one piece, the page reference names a page and reads back
// from its parts, and the request log gets exactly one line of printable fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/folivo-server/request.h"

using namespace folivo::server;

namespace {

bool printable(std::string_view field)
{
    if (field.empty()) return false;
    for (const char c : field)
        if (c <= ' ' || c > '~') return false;
    return true;
}

// "COMMAND page=PAGE|- range=START|- book=BOOKID-NUMBER|-" and its line end.
void checkLogLine(const std::string& line, const Request& request, const BookRequest& book)
{
    if (line.empty() || line.back() != '\n') abort();
    const std::string_view fields(line.data(), line.size() - 1);
    std::string_view parts[4];
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t space = fields.find(' ', start);
        if ((space == std::string_view::npos) != (i == 3)) abort();
        parts[i] = fields.substr(start, space == std::string_view::npos ? space : space - start);
        if (!printable(parts[i])) abort();
        start = space + 1;
    }
    const std::string page = book.hasRef && book.isPage ? std::to_string(book.page) : "-";
    const std::string range = request.hasRange ? std::to_string(request.rangeStart) : "-";
    if (parts[1] != "page=" + page || parts[2] != "range=" + range || parts[3].substr(0, 5) != "book=") abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Request request;
    if (!parseRequestHead(bytes.substr(0, bytes.find("\r\n\r\n")), request)) return 0;
    if (request.hasRange ? request.rangeStart < 0 : request.rangeStart != 0) abort();
    if (request.session.find_first_of(";\n") != std::string::npos) abort();

    const BookRequest book = bookRequestOf(request);
    if (book.query.command.find_first_of("?&") != std::string::npos) abort();
    for (const auto& [name, value] : book.query.params)
        if (name != upper(name) || name.find('&') != std::string::npos) abort();
    if (book.hasRef) {
        if (book.page < 1) abort();
        // The reference written back from its parts names the same book and page.
        std::string id;
        std::uint32_t number = 0, page = 0;
        const std::string ref = book.bookId + "-" + std::to_string(book.bookNumber) + "-" + std::to_string(book.page);
        if (!parsePageReference(ref, id, number, page) || id != book.bookId || number != book.bookNumber ||
            page != book.page)
            abort();
    }
    checkLogLine(requestLogLine(request, book), request, book);

    std::string word, relative;
    if (staticTarget(request.target, word, relative)) {
        if (relative.size() > request.target.size() - word.size()) abort();
        const std::string field = logField(word + relative);
        if (!printable(field)) abort();
    }
    return 0;
}
