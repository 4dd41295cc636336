/*
 * Turns a command-line argument into text that another running instance can act on, and applies
 * such text on the receiving side. handoverTextFromArgument prepares the text in the starting
 * process; deliverHandover has classifyHandoverText split it into a HandoverTarget, then updates
 * the program's mode and session and sends one message to the catalog view. Classification
 * finishes before any shared state is touched, so a refused text leaves the mode and session as
 * they were. File URIs pass through unchanged at the start and are decoded only during
 * classification.
 */
#include "handover.h"

#include "app_state.h"
#include "gbk.h"
#include "messages.h"

#include <climits>
#include <unistd.h>

namespace folivo {
namespace {

constexpr std::string_view kScheme = "Folivo://";

// Folds only A to Z, independent of locale; bytes from 0x80 up must match exactly.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(text[i]);
        unsigned char b = static_cast<unsigned char>(prefix[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

bool startsWithSchemeIgnoringCase(std::string_view text)
{
    return startsWithIgnoringCase(text, kScheme);  // a GBK lead byte (>= 0x81) never equals an ASCII byte
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool hasControlByte(std::string_view s)
{
    // The unsigned loop variable matters: where char is signed, GBK and UTF-8 bytes from 0x80 up
    // would be negative and count as below 0x20.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

}  // namespace

// Built from constants alone, so each start arrives at the same name: "FOLIVORUNONEQIVA768QVBR",
// 23 characters in the 64-byte buffer.
std::string instanceName()
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "FOLIVORUNONE%s%d%s", "QIVA", 768, "QVBR");
    return buf;
}

std::string handoverTextFromArgument(std::string_view argument)
{
    if (startsWithSchemeIgnoringCase(argument)) return utf8ToGbk(argument);
    if (argument.empty() || argument.front() == '/' || isFileUri(argument)) return std::string(argument);
    // A relative path means the folder this start was made in, which the running program
    // (that may get it handed over) does not know.
    char cwd[PATH_MAX];
    // getcwd fails when the folder was removed or its path exceeds PATH_MAX; the argument then
    // goes on still relative.
    if (!::getcwd(cwd, sizeof cwd)) return std::string(argument);
    std::string path = cwd;
    // Only the root folder already ends in a slash; without the test "/" and "a" would give "//a".
    if (path.back() != '/') path += '/';
    return path.append(argument);
}

bool isFileUri(std::string_view text)
{
    return startsWithIgnoringCase(text, "file:");
}

std::optional<std::string> localPathFromFileUri(std::string_view uri)
{
    if (!isFileUri(uri)) return std::nullopt;
    std::string_view rest = uri.substr(5);
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const std::string_view host = rest.substr(0, slash);
        // The length test makes the prefix comparison an exact match, so "localhost.example" is
        // refused.
        if (!host.empty() && !(host.size() == 9 && startsWithIgnoringCase(host, "localhost"))) return std::nullopt;
        rest.remove_prefix(slash);
    }
    if (rest.empty() || rest.front() != '/') return std::nullopt;
    // A query or fragment is no part of the file's name (a "?" or "#" in a name comes escaped).
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string path;
    path.reserve(rest.size());
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        const int high = i + 2 < rest.size() ? hexValue(rest[i + 1]) : -1;
        const int low = i + 2 < rest.size() ? hexValue(rest[i + 2]) : -1;
        // An escaped NUL is refused because the path is later passed as a C string, which would
        // end there.
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
        // For "%2F" the digits are 2 and 15, giving 2 * 16 + 15 = 47, a slash.
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return path;
}

std::optional<HandoverTarget> classifyHandoverText(std::string_view text)
{
    HandoverTarget t;
    if (!startsWithSchemeIgnoringCase(text)) {
        if (isFileUri(text)) {
            auto path = localPathFromFileUri(text);
            if (!path) return std::nullopt;
            t.localPath = std::move(*path);
            return t;
        }
        t.localPath = std::string(text);
        return t;
    }
    t.isAddress = true;
    std::string_view rest = text.substr(kScheme.size());
    if (!rest.empty() && rest.front() == '/') {
        t.serverAddress = std::string(rest.substr(1));
    } else {
        const size_t slash = rest.find('/');
        t.session = std::string(rest.substr(0, slash));
        if (slash != std::string_view::npos) t.serverAddress = std::string(rest.substr(slash + 1));
    }
    if (hasControlByte(t.serverAddress) || (t.session && hasControlByte(*t.session))) return std::nullopt;
    if (!t.serverAddress.empty()) {
        const auto server = addressServer(t.serverAddress);
        if (!server) return std::nullopt;
        t.serverOrigin = serverOrigin(*server);
    }
    return t;
}

int handoverModeFor(std::string_view text)
{
    return text.find("SendTree") == std::string_view::npos ? 1 : 0;
}

std::optional<LResult> deliverHandover(std::string_view text, const WindowHandle& catalogView,
                                       const std::function<void(const std::string&)>& trace)
{
    const auto target = classifyHandoverText(text);
    if (!target) {
        if (trace)
            trace(isFileUri(text)        ? "HANDOVER REFUSED--not a local file"
                  : hasControlByte(text) ? "HANDOVER REFUSED--control byte in the address"
                                         : "HANDOVER REFUSED--no server in the address");
        return std::nullopt;
    }
    HandoverMode = handoverModeFor(text);
    if (text.empty()) return std::nullopt;
    // A carried session belongs to the server of the link that carried it; a link without one
    // keeps the current session, which still goes only to its own server.
    if (target->session) setSessionUserId(*target->session, target->serverOrigin);
    // By now the mode and any session are set, even if no view is there to receive the message.
    if (!catalogView || !catalogView->isAlive()) return std::nullopt;
    if (target->isAddress)
        return catalogView->send(UM_BOOK_OPEN, reinterpret_cast<WParam>(target->serverAddress.c_str()), 0);
    // The pointer refers to the local target, which works because send blocks until the handler
    // has finished or will never run.
    return catalogView->send(UM_BOOK_OPEN, 0, reinterpret_cast<LParam>(target->localPath.c_str()));
}

}  // namespace folivo
