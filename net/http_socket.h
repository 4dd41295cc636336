// CHttpSocket: the program's own HTTP/1.0 client. Download() fetches one URL into one book
// stream, resuming a partly stored resource with a byte range, directly or through the proxy of
// the settings, and reports progress to a window.
//
// Threading: one object per worker thread, used from that thread only. The stop flag belongs to
// the caller and may be raised from any thread: every blocking wait (connect, send, receive)
// gives up within kWaitSliceMs of it. Progress goes through the Window interface only while the
// window is alive and ShuttingDown is clear: UM_FETCH_STATUS carries its GBK text as the
// std::string payload (and, for the one sent synchronously, also as a char pointer in lParam);
// UM_FETCH_PROGRESS carries the percentage in lParam. Both carry `progressId` in wParam.
//
// The stream layout: the first 4 bytes are the total announced by the server (little-endian),
// the body follows. A stream longer than 4 bytes is continued from byte size - 4.
#pragma once

#include "app/core/window.h"
#include "net/protocol.h"
#include "net/socket.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace folivo::cfb {
class CompoundStream;
}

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
};
// The message number of a result (the value itself).
constexpr std::int32_t messageNumber(DownloadResult result) { return static_cast<std::int32_t>(result); }
// The GBK message of a result (the server's text for 61449 is not known here: empty).
std::string resultText(DownloadResult result);

inline constexpr size_t kChunkSize = 4096;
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
// Name under which the main frame registers in WindowRegistry: the record list's
// UM_RECORDS_ARRIVED goes there.
inline constexpr const char* kMainWindowName = "CMainFrame";

// Shows a GBK message to the user (the record list's "接收XML文件失败"). The program installs
// one that hands the text to the interface thread; without one the text goes to DebugTrace.
void setUserMessageHandler(std::function<void(const std::string& gbkText)> handler);

class CHttpSocket {
public:
    // Fetches `url` into `stream`. errorText() explains a failure.
    DownloadResult Download(cfb::CompoundStream& stream, const std::string& url, WindowHandle progressWindow,
                          std::uint32_t progressId, const std::atomic<bool>* stopFlag);

    const HeaderMap& headers() const { return headers_; }
    const std::string& errorText() const { return errorText_; }

private:
    struct Reply {
        std::string firstBody;  // body bytes that came with the header
    };
    // The record list of a book, into "<tmp>zpa.xml", then UM_RECORDS_ARRIVED to the main frame.
    void DownloadRecords(const std::string& url);
    // Steps shared by both requests: connect (direct or proxy) and send the request.
    DownloadResult connectAndSend(const std::string& url, std::uint32_t rangeStart, bool report);
    // Reads up to the end of the header and parses it.
    DownloadResult readHeader(Reply& reply);
    DownloadResult fetch(cfb::CompoundStream& stream, const std::string& url);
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
