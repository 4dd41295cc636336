// libFuzzer target: an arbitrary byte string as what a server sent in reply, handled as the
// download does: split at the end of the header, fields parsed, the reply classified, the error
// text and the announced length taken. Checks what parseHeader promises about the fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http_socket.h"
#include "net/protocol.h"

using namespace folivo::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view received(reinterpret_cast<const char*>(data), size);
    HeaderMap fields;
    std::string body;
    if (!splitReply(received, fields, body)) return 0;
    if (body.size() > size) abort();
    for (const auto& [name, value] : fields) {
        // Values are never empty, hold no ":" and start with no blank; names hold no ":".
        if (value.empty() || value.find(':') != std::string::npos || value[0] == ' ' || value[0] == '\t') abort();
        if (name.find(':') != std::string::npos) abort();
    }
    switch (classifyReply(fields)) {
    case ReplyKind::ServerError: (void)serverErrorText(fields["ERROR"]); break;
    case ReplyKind::LoginRequired:
    case ReplyKind::Data: break;
    }
    std::uint64_t length = 0;
    if (contentLength(fields, length) && length > 0xFFFFFFFFull) abort();
    return 0;
}
