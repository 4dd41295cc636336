// The hand-over of a link or path from a second start of the program to the running one, and
// the address rule both sides apply to it.
#pragma once

#include "window.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace folivo {

// "FOLIVORUNONE" + "QIVA" + 768 + the fixed tag word: names the per-user lock and socket.
std::string instanceName();

inline constexpr size_t kHandoverMaxBytes = 4095;

// What the address rule makes of a hand-over text.
struct HandoverTarget {
    bool isAddress = false;              // began with "Folivo://" (any letter case)
    std::string serverAddress;           // for an address: the server URL without its scheme
    std::optional<std::string> session;  // for an address with a session identifier
    std::string serverOrigin;            // serverOrigin of the server address: where the session goes
    std::string localPath;               // for anything else: a book or image path (file system bytes)
};

// The hand-over text for the program's command-line argument. A "Folivo://" address is text for
// the server and becomes GBK; anything else is a path (or a "file:" URI) and keeps its bytes:
// a path is never converted, since GBK cannot hold every file name. A relative path is made
// absolute against the current folder.
std::string handoverTextFromArgument(std::string_view argument);

// The local path a "file:" URI names ("file:///p", "file://localhost/p", "file:/p"; scheme and
// host without regard to case), percent-decoded. nullopt for any other text, for another host
// and for an escape that is not two hex digits or stands for a NUL byte.
std::optional<std::string> localPathFromFileUri(std::string_view uri);
// True when the text begins with "file:" (any letter case).
bool isFileUri(std::string_view text);

// The address rule. A "file:" URI (desktop launchers pass them) is the local path it names.
// Returns nullopt for an address whose session identifier or server address holds a control
// byte (such text would end up inside an HTTP request line), for a server address that does not
// begin with a server addressServer reads (the session would be bound to one host and the
// requests sent to another) and for a "file:" URI that names no local path.
std::optional<HandoverTarget> classifyHandoverText(std::string_view text);

// 1 when the text lacks "SendTree" (a single record or a local path), else 0.
int handoverModeFor(std::string_view text);

// Applies a hand-over text: sets HandoverMode and SessionUserId (bound to the server the link
// names) and sends UM_BOOK_OPEN to the catalog view. Returns the send's result, or nullopt when
// nothing was sent (empty or refused text, no catalog view). A refused text changes nothing and
// is reported to `trace`.
std::optional<LResult> deliverHandover(std::string_view text, const WindowHandle& catalogView,
                                       const std::function<void(const std::string&)>& trace = {});

}  // namespace folivo
