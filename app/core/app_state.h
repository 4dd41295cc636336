// Process-wide values that several subsystems read and that workers may read while the
// interface thread writes them. Numbers are atomics; texts go through a lock.
#pragma once

#include <atomic>
#include <cstddef>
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

// Host and port of a server. One reading of a server address decides them for every use: the
// session a link carries is bound to them, and the catalog, page, record-list and login requests
// and the media links all go to them.
struct ServerHost {
    std::string host;
    std::uint16_t port = 80;
};
// The server at the start of a server address without scheme, as links carry it and as every
// request URL carries it after "HTTP://": "host[:port]" up to the first "/" or "?" or the end.
// The host is ASCII letters, digits, "-", "." and "_"; the port a decimal number from 1 to
// 65535, 80 when absent or empty. Anything else (user information, a scheme, a percent escape,
// blanks or controls, brackets, bytes above ASCII, another character after the port, "//" after
// the server) is nullopt: every reader of the address (our socket and Host line, libcurl at the
// login, the web view behind a media link) must find the same server in it, and such a host
// leaves no other reading. `end`, when given, receives the length of the server part.
std::optional<ServerHost> addressServer(std::string_view address, std::size_t* end = nullptr);
// The same after the scheme "http://" (any letter case) at the start of `url`; `end` counts the
// scheme too.
std::optional<ServerHost> serverHost(std::string_view url, std::size_t* end = nullptr);
// The server a session belongs to, "host:port" with the host in lower case; empty when the URL
// names no usable server.
std::string serverOrigin(std::string_view url);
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
