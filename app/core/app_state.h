// Process-wide values that several subsystems read and that workers may read while the
// interface thread writes them. Numbers are atomics; texts go through a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folivo {

// 0: the last hand-over was a book link (or none yet); 1: a single record or a local path
// (its text lacks "SendTree"); 2: a book whose secondary-literature records were fetched.
inline std::atomic<int> HandoverMode{0};
// Set when the program ends; no progress is reported while it is set.
inline std::atomic<bool> ShuttingDown{false};
// The primary screen's size, recorded at start-up; base of pane and column sizes.
inline std::atomic<int> ScreenWidth{1024};
inline std::atomic<int> ScreenHeight{768};
// Pages are shown from their text stream instead of their image stream.
inline std::atomic<bool> showText{false};
// Copies of the open book's header version, entryCount and flags.
inline std::atomic<std::uint32_t> BookVersion{0};
inline std::atomic<std::uint32_t> contentEntryCount{0};
inline std::atomic<std::uint8_t> contentFlags{0};

// Host and port of a server address: "http://host[:port]/path?query", or the same without
// the scheme as links carry it. The port is 80 when none is given. nullopt when there is no
// usable host (empty, user information, a port that is no number from 1 to 65535) or the
// scheme is not HTTP.
struct ServerHost {
    std::string host;
    std::uint16_t port = 80;
};
std::optional<ServerHost> serverHost(std::string_view address);
// The server a session belongs to, "host:port" with the host in lower case; empty when the
// address names no usable server.
std::string serverOrigin(std::string_view address);
std::string serverOrigin(const ServerHost& server);

// The server's "USERID" cookie for this run; empty means not logged in. GBK text.
//
// A session belongs to one server, its origin (serverOrigin): the server that accepted the
// login, or the server named by the link that carried the identifier. The identifier is only
// ever sent to that server; an empty origin sends it nowhere.
std::string sessionUserId();
// The identifier when the session belongs to `origin`, else empty.
std::string sessionUserIdFor(std::string_view origin);
// The origin the session belongs to (empty when there is no session).
std::string sessionOrigin();
void setSessionUserId(std::string id, std::string origin = {});

}  // namespace folivo
