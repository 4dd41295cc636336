// CHttpSocket: the program's own HTTP/1.0 client. Download() fetches one request into one byte
// sink, resuming a partly stored resource with a byte range, directly or through the request's
// proxy, and reports progress to a window. The request says everything the client sends: it
// reads no settings and no session of its own (the caller builds the request from them).
//
// Threading: one object per worker thread, used from that thread only. The stop flag belongs to
// the caller and may be raised from any thread: every blocking wait (connect, send, receive)
// gives up within kWaitSliceMs of it. Progress goes through the Window interface only while the
// window is alive and ShuttingDown is clear: UM_FETCH_STATUS carries its GBK text as the
// std::string payload (and, for the one sent synchronously, also as a char pointer in lParam);
// UM_FETCH_PROGRESS carries the percentage in lParam. Both carry `progressId` in wParam.
//
// The sink layout: the first 4 bytes are the total announced by the server (little-endian),
// the body follows. A sink holding more than 4 bytes is continued from byte size - 4.
#pragma once

#include "app/core/window.h"
#include "net/protocol.h"
#include "net/socket.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace folivo::net {

// What a download ended with; each value but DOWNLOAD_OK is also the number of its message.
enum class DownloadResult : std::int32_t {
    DOWNLOAD_OK = 0,
    IDS_DOWNLOAD_STOPPED = 61446,
    IDS_SOCKET_CREATE_FAILED = 61447,
    IDS_CONNECT_FAILED = 61448,
    IDS_SERVER_ERROR = 61449,
    IDS_NOT_LOGGED_IN = 61450,
    IDS_DATA_ERROR = 61451,
    IDS_FUNCTION_EXCEPTION = 61452,
    // The connect or the reply waited past its time-out: given up like a cut connection.
    IDS_NO_RESPONSE = 61453,
};
// The message number of a result (the value itself).
constexpr std::int32_t messageNumber(DownloadResult result)
{
    return static_cast<std::int32_t>(result);
}
// The GBK message of a result (the server's text for 61449 is not known here: empty).
std::string resultText(DownloadResult result);

inline constexpr size_t kChunkSize = 4096;
// The most a single receive of a reply's body takes.
inline constexpr size_t kBodyChunkSize = 64 * 1024;
// A reply header larger than this fails with 61452: a server sending an endless header must
// not exhaust memory.
inline constexpr size_t kMaxHeaderSize = 64 * 1024;
// The reply header as received, pure: splits `received` at the first CR LF CR LF into the
// parsed fields (parseHeader) and the body bytes that came with the header. False when the
// header does not end within kMaxHeaderSize bytes.
bool splitReply(std::string_view received, HeaderMap& fields, std::string& firstBody);
// CONTENT-LENGTH as a decimal count; absent is 0. False for anything that is not a plain
// non-negative number that fits the 4-byte total of the stream.
bool contentLength(const HeaderMap& headers, std::uint64_t& out);
// Shows a GBK message to the user (the record list's "接收XML文件失败"). The program installs
// one that hands the text to the interface thread; without one the text goes to DebugTrace.
void setUserMessageHandler(std::function<void(const std::string& gbkText)> handler);
void showUserMessage(const std::string& gbkText);

// The proxy a request goes through.
struct HttpProxy {
    std::string host;
    std::int32_t port = 0;  // outside 1..65535 the connection fails (IDS_CONNECT_FAILED)
    std::string user;       // empty: no Proxy-Authorization
    std::string password;
};

// How long a request may wait before it is given up with IDS_NO_RESPONSE; zero waits for ever.
struct HttpTimeouts {
    std::chrono::milliseconds connect{15000};  // the whole connect, name lookup included
    std::chrono::milliseconds reply{30000};    // without a byte arriving (or leaving)
};

// One request as it goes out.
struct HttpRequest {
    std::string url;                 // absolute: "HTTP://host[:port]/…"
    std::optional<HttpProxy> proxy;  // none: straight to the URL's host
    std::string sessionUserId;       // the USERID cookie; empty sends an empty one
    HttpTimeouts timeouts;
};

// Where Download() stores a resource, in the layout above. The byte range of a resumed request
// is what the sink already holds.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual std::uint64_t size() const = 0;
    // Reads the first `n` bytes; false unless all `n` were read.
    virtual bool readFront(void* out, std::size_t n) = 0;
    // Drops everything held.
    virtual bool clear() = 0;
    // Adds `n` bytes at the end; false unless all `n` were written.
    virtual bool append(const void* data, std::size_t n) = 0;
    // Room for up to `n` more bytes that the client receives the body straight into, sparing a
    // copy through a buffer of its own; null (the default) when the sink has none. The bytes
    // received there count only once appendReceived() has taken them.
    virtual char* receiveSpace(std::size_t /*n*/) { return nullptr; }
    // Adds the first `n` bytes of the room receiveSpace() gave; false unless all `n` were kept.
    virtual bool appendReceived(std::size_t /*n*/) { return false; }
};

class CHttpSocket {
public:
    // Fetches `request` into `sink`. errorText() explains a failure.
    DownloadResult Download(const HttpRequest& request, ByteSink& sink, WindowHandle progressWindow,
                            std::uint32_t progressId, const std::atomic<bool>* stopFlag);

    // A plain request for a whole resource, without reports: connects, sends it and leaves the
    // reply, header and all, to receive() until that returns 0 or less. A failure closes the
    // connection.
    DownloadResult sendRequest(const HttpRequest& request, const std::atomic<bool>* stopFlag);
    // The next bytes of the reply to sendRequest(); 0 or less at its end, or once stopped.
    long receive(char* buffer, std::size_t size);
    void close();

    const HeaderMap& headers() const { return headers_; }
    const std::string& errorText() const { return errorText_; }

private:
    struct Reply {
        std::string firstBody;  // body bytes that came with the header
    };
    // Steps shared by both requests: connect (direct or proxy) and send the request.
    DownloadResult connectAndSend(const HttpRequest& request, std::uint32_t rangeStart, bool report);
    // Reads up to the end of the header and parses it.
    DownloadResult readHeader(Reply& reply);
    DownloadResult fetch(const HttpRequest& request, ByteSink& sink);
    DownloadResult fail(DownloadResult code);
    bool stopped() const;
    void postStatus(const std::string& text);
    void sendStatus(const std::string& text);
    void sendProgress(std::uint64_t done, std::uint64_t total);

    TcpSocket socket_;
    const std::atomic<bool>* stopFlag_ = nullptr;
    WindowHandle window_;
    std::uint32_t progressId_ = 0;
    HeaderMap headers_;
    std::string errorText_;
};

}  // namespace folivo::net
