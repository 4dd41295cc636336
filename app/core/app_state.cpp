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

std::optional<ServerHost> serverHost(std::string_view address)
{
    std::string_view rest = address;
    // A scheme stands before the first "/": "HTTP://h/…"; a link's address starts at the host.
    const size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos && scheme < rest.find('/')) {
        if (!equalsNoCase(rest.substr(0, scheme), "http")) return std::nullopt;
        rest.remove_prefix(scheme + 3);
    }
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    ServerHost out;
    std::string_view host = authority;
    const size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        const std::string_view digits = authority.substr(colon + 1);
        if (!digits.empty()) {
            unsigned value = 0;
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (ec != std::errc() || ptr != digits.data() + digits.size() || value == 0 || value > 65535)
                return std::nullopt;
            out.port = static_cast<std::uint16_t>(value);
        }
    }
    if (host.empty() || host.find('@') != std::string_view::npos) return std::nullopt;
    out.host = std::string(host);
    return out;
}

std::string serverOrigin(const ServerHost& server)
{
    std::string origin = server.host;
    for (char& c : origin)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return origin + ':' + std::to_string(server.port);
}

std::string serverOrigin(std::string_view address)
{
    const auto server = serverHost(address);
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
    sessionServer = sessionValue.empty() ? std::string() : std::move(origin);
}

}  // namespace folivo
