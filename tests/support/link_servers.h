// Follows one hand-over text the way the program does (a second start hands it to the catalog
// view, which makes the catalog request; the client fetches the record list first; pages, the
// login and the media buttons are made from the catalog URL) and finds the first place where a
// request would go to another server than the one the link's session was bound to. Shared by
// the hand-over tests and the fuzz target.
#pragma once

#include "app/core/app_state.h"
#include "app/core/handover.h"
#include "app/core/messages.h"
#include "app/core/recording_window.h"
#include "app/records/media_links.h"
#include "net/protocol.h"
#include "store/stream_download.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace folivo::test {

struct LinkCheck {
    bool refused = false;  // the text was refused and nothing changed
    std::string origin;    // where the catalog request goes ("" for none)
    std::string fault;     // the first disagreement, empty when there is none
};

inline LinkCheck checkLink(std::string_view text)
{
    constexpr const char* kOldSession = "BEFORE";
    constexpr const char* kOldOrigin = "before.example:80";
    setSessionUserId(kOldSession, kOldOrigin);
    HandoverMode = 2;
    auto catalog = std::make_shared<RecordingWindow>();
    std::optional<std::string> address;
    catalog->setHandler([&](const WindowMessage& m) -> LResult {
        if (m.id == UM_BOOK_OPEN && m.wParam) address = reinterpret_cast<const char*>(m.wParam);
        return 0;
    });
    const auto target = classifyHandoverText(text);
    deliverHandover(text, catalog);

    LinkCheck c;
    const auto fail = [&c](std::string what) {
        c.fault = std::move(what);
        return c;
    };
    if (!target) {
        c.refused = true;
        if (address || sessionUserId() != kOldSession || sessionOrigin() != kOldOrigin || HandoverMode != 2)
            return fail("a refused text changed the state");
        return c;
    }
    const std::string session = sessionUserId();
    const std::string bound = sessionOrigin();
    if (!target->isAddress) return c;
    if (!address) return fail("an address was not opened");
    if (address->empty()) {
        if (target->session && !bound.empty()) return fail("a session without server is bound to " + bound);
        return c;
    }

    // Where the client sends a URL (it connects to what splitUrl reads, nowhere when it reads
    // nothing).
    const auto sentTo = [](const std::string& url) {
        net::UrlAddress to;
        return net::splitUrl(url, to) ? serverOrigin(ServerHost{to.host, to.port}) : std::string();
    };
    const std::string url = net::catalogUrlFromHandover(*address, HandoverMode);
    net::UrlAddress to;
    if (!net::splitUrl(url, to)) return fail("an accepted link makes no request: " + url);
    c.origin = sentTo(url);
    if (target->session && bound != c.origin)
        return fail("session bound to " + bound + ", catalog sent to " + c.origin);
    // What the catalog request carries: the session exactly when it belongs to that server.
    const std::string sent = httpRequestFor(url).sessionUserId;
    if (sent != (bound == c.origin ? session : std::string())) return fail("the catalog request carries " + sent);

    const std::string base = net::serverProgramUrl(url);
    const struct {
        const char* what;
        std::string url;
        bool mayBeNone;  // no server at all means no request is made
    } made[] = {
        {"page text", net::pageTextUrl(base, "B", 1, 0), false},
        {"page image", net::pageImageUrl(base, "B", 1, 0), false},
        {"page text with search", net::pageTextSearchUrl(base, "B", 1, 0, "a&b"), false},
        {"record list", net::recordListUrl(url), true},
        {"login", net::loginRequestUrl(net::loginAddress(base), "U", "P", "D"), true},
    };
    for (const auto& m : made) {
        const std::string origin = sentTo(m.url);
        if (origin.empty() && m.mayBeNone) continue;
        if (origin != c.origin) return fail(std::string(m.what) + " sent to " + origin + ": " + m.url);
    }
    // The media buttons open their pages on the server's host, on the web server's port.
    for (const char* value : {"a.mp3", "a.doc"}) {
        const std::string link = mediaLink(value, url, 513);
        const std::string origin = sentTo(link);
        if (origin.empty()) {
            if (link.empty() || link.front() != '/')
                return fail("a media link neither relative nor on a server: " + link);
            continue;
        }
        if (origin != serverOrigin(ServerHost{to.host, 80})) return fail("media link on " + origin + ": " + link);
    }
    return c;
}

}  // namespace folivo::test
