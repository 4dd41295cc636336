#include "handover.h"

#include "app_state.h"
#include "messages.h"


namespace folivo {
namespace {

constexpr std::string_view kScheme = "Folivo://";

bool startsWithSchemeIgnoringCase(std::string_view text)
{
    if (text.size() < kScheme.size()) return false;
    for (size_t i = 0; i < kScheme.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(text[i]);
        unsigned char b = static_cast<unsigned char>(kScheme[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
        if (a != b) return false;  // a GBK lead byte (>= 0x81) never equals an ASCII byte
    }
    return true;
}

bool hasControlByte(std::string_view s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

}  // namespace

std::string instanceName()
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "FOLIVORUNONE%s%d%s", "QIVA", 768, "QVBR");
    return buf;
}

std::optional<HandoverTarget> classifyHandoverText(std::string_view text)
{
    HandoverTarget t;
    if (!startsWithSchemeIgnoringCase(text)) {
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
        if (trace) trace("HANDOVER REFUSED--control byte in the address");
        return std::nullopt;
    }
    HandoverMode = handoverModeFor(text);
    if (text.empty()) return std::nullopt;
    // A carried session belongs to the server of the link that carried it; a link without one
    // keeps the current session, which still goes only to its own server.
    if (target->session) setSessionUserId(*target->session, serverOrigin(target->serverAddress));
    if (!catalogView || !catalogView->isAlive()) return std::nullopt;
    if (target->isAddress)
        return catalogView->send(UM_BOOK_OPEN, reinterpret_cast<WParam>(target->serverAddress.c_str()), 0);
    return catalogView->send(UM_BOOK_OPEN, 0, reinterpret_cast<LParam>(target->localPath.c_str()));
}

}  // namespace folivo
