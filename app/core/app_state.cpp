/*
 * Reduces server addresses to one "host:port" form and ties the session identifier to it. A URL
 * loses its scheme, its server part is parsed, and the resulting text is compared byte for byte
 * when an identifier is asked for. Identifier and origin share one mutex and are replaced
 * together, so readers never see a mixed pair.
 */
#include "app_state.h"

#include <charconv>
#include <mutex>

namespace folivo {
namespace {
std::mutex sessionMutex;
std::string sessionValue;
std::string sessionServer;

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::optional<ServerHost> addressServer(std::string_view address, std::size_t* end)
{
    const auto hostByte = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    };
    std::size_t at = 0;
    while (at < address.size() && hostByte(static_cast<unsigned char>(address[at]))) ++at;
    if (at == 0) return std::nullopt;
    ServerHost out;
    out.host = std::string(address.substr(0, at));
    if (at < address.size() && address[at] == ':') {
        const std::size_t digits = ++at;
        while (at < address.size() && address[at] >= '0' && address[at] <= '9') ++at;
        // With no digits after the colon, as in "h:/x", the default port 80 stays.
        if (at > digits) {
            unsigned value = 0;
            const auto [ptr, ec] = std::from_chars(address.data() + digits, address.data() + at, value);
            // A number too large for unsigned is reported through ec, so "h:99999999999" fails
            // here as "h:0" and "h:65536" do.
            if (ec != std::errc() || value == 0 || value > 65535) return std::nullopt;
            out.port = static_cast<std::uint16_t>(value);
        }
    }
    if (at < address.size() && address[at] != '/' && address[at] != '?') return std::nullopt;
    // "//" after the server reads as a second server to some: "http://h/…" written where the
    // server belongs is "http" with an empty port to one reader and "h" to another.
    if (address.substr(at, 2) == "//") return std::nullopt;
    // Written on success only; "h:81/x" gives 4.
    if (end) *end = at;
    return out;
}

std::optional<ServerHost> serverHost(std::string_view url, std::size_t* end)
{
    constexpr std::string_view kScheme = "http://";
    if (url.size() < kScheme.size() || !equalsNoCase(url.substr(0, kScheme.size()), kScheme)) return std::nullopt;
    auto server = addressServer(url.substr(kScheme.size()), end);
    if (server && end) *end += kScheme.size();
    return server;
}

std::string serverOrigin(const ServerHost& server)
{
    std::string origin = server.host;
    for (char& c : origin)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return origin + ':' + std::to_string(server.port);
}

std::string serverOrigin(std::string_view url)
{
    const auto server = serverHost(url);
    return server ? serverOrigin(*server) : std::string();
}

std::string sessionUserId()
{
    std::lock_guard lock(sessionMutex);
    return sessionValue;
}

std::string sessionUserIdFor(std::string_view origin)
{
    std::lock_guard lock(sessionMutex);
    // An empty origin would equal the one stored when there is no session server, so it is refused
    // before the comparison.
    if (origin.empty() || origin != sessionServer) return {};
    return sessionValue;
}

std::string sessionOrigin()
{
    std::lock_guard lock(sessionMutex);
    return sessionServer;
}

void setSessionUserId(std::string id, std::string origin)
{
    std::lock_guard lock(sessionMutex);
    sessionValue = std::move(id);
    // Tests sessionValue because id has been moved from; clearing the identifier drops its origin
    // too.
    sessionServer = sessionValue.empty() ? std::string() : std::move(origin);
}

}  // namespace folivo
