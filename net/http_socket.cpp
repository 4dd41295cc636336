#include "net/http_socket.h"

#include "app/core/app_settings.h"
#include "app/core/app_state.h"
#include "app/core/messages.h"
#include "app/core/user_dirs.h"
#include "app/core/window_registry.h"
#include "net/base64.h"
#include "net/debug_trace.h"
#include "net/texts.h"
#include "store/compound/compound_storage.h"

#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace folivo::net {

using enum DownloadResult;

namespace {

std::mutex handlerMutex;
std::function<void(const std::string&)> userMessageHandler;

void showUserMessage(const std::string& text)
{
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(handlerMutex);
        handler = userMessageHandler;
    }
    if (handler)
        handler(text);
    else
        DebugTrace("%s", text.c_str());
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

bool writeAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

bool splitReply(std::string_view received, HeaderMap& fields, std::string& firstBody)
{
    const size_t end = received.find("\r\n\r\n");
    if (end == std::string_view::npos || end > kMaxHeaderSize) return false;
    fields = parseHeader(received.substr(0, end));
    firstBody = std::string(received.substr(end + 4));
    return true;
}

bool contentLength(const HeaderMap& headers, std::uint64_t& out)
{
    out = 0;
    auto it = headers.find("CONTENT-LENGTH");
    if (it == headers.end()) return true;
    std::string_view v = it->second;
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v.empty() || v.size() > 12) return false;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    return ec == std::errc() && ptr == v.data() + v.size() && out <= 0xFFFFFFFFull;
}

void setUserMessageHandler(std::function<void(const std::string&)> handler)
{
    std::lock_guard lock(handlerMutex);
    userMessageHandler = std::move(handler);
}

std::string resultText(DownloadResult result)
{
    switch (result) {
    case IDS_DOWNLOAD_STOPPED: return text::downloadStopped();
    case IDS_SOCKET_CREATE_FAILED: return text::socketCreateFailed();
    case IDS_CONNECT_FAILED: return text::connectFailed();
    case IDS_NOT_LOGGED_IN: return text::notLoggedIn();
    case IDS_DATA_ERROR: return text::dataError();
    case IDS_FUNCTION_EXCEPTION: return text::functionException();
    default: return {};
    }
}

bool CHttpSocket::stopped() const { return stopFlag_ && stopFlag_->load(std::memory_order_relaxed); }

DownloadResult CHttpSocket::fail(DownloadResult code)
{
    socket_.close();
    if (code == IDS_FUNCTION_EXCEPTION) DebugTrace("ERROR--");
    if (code != IDS_SERVER_ERROR) errorText_ = resultText(code);
    return code;
}

void CHttpSocket::postStatus(const std::string& text)
{
    if (ShuttingDown.load() || !window_ || !window_->isAlive()) return;
    window_->post(UM_FETCH_STATUS, progressId_, 0, text);
}

void CHttpSocket::sendStatus(const std::string& text)
{
    if (ShuttingDown.load() || !window_ || !window_->isAlive()) return;
    WindowMessage m{UM_FETCH_STATUS, progressId_, reinterpret_cast<LParam>(text.c_str()), text};
    window_->send(std::move(m));
}

void CHttpSocket::sendProgress(std::uint64_t done, std::uint64_t total)
{
    if (ShuttingDown.load() || !window_ || !window_->isAlive() || total == 0) return;
    // 64-bit arithmetic: a 32-bit product overflows for resources above 42 MB.
    const std::uint64_t percent = std::min<std::uint64_t>(done * 100 / total, 100);
    window_->send(UM_FETCH_PROGRESS, progressId_, static_cast<LParam>(percent));
}

DownloadResult CHttpSocket::connectAndSend(const std::string& url, std::uint32_t rangeStart, bool report)
{
    UrlAddress target;
    if (!splitUrl(url, target)) {
        DebugTrace("refused: not an HTTP URL");
        return IDS_FUNCTION_EXCEPTION;
    }
    // The session goes only to the server it belongs to; any other server gets an empty
    // cookie and asks for a login of its own.
    const std::string session = sessionUserIdFor(serverOrigin(ServerHost{target.host, target.port}));
    // A CR or LF here would let a link or a cookie value write request headers of its own.
    if (hasControlByte(url) || hasControlByte(session)) {
        DebugTrace("refused: control byte in request");
        return IDS_FUNCTION_EXCEPTION;
    }
    if (!socket_.create()) return IDS_SOCKET_CREATE_FAILED;
    if (report) postStatus(text::statusConnecting());

    const AppSettings settings = appSettings();
    std::string host = target.host;
    std::uint16_t port = target.port;
    std::string credential;
    if (settings.PROXY != 0 && !settings.PROXY_HOST.empty() && settings.PROXY_PORT != 0) {
        if (settings.PROXY_PORT < 0 || settings.PROXY_PORT > 65535) return IDS_CONNECT_FAILED;
        host = settings.PROXY_HOST;
        port = static_cast<std::uint16_t>(settings.PROXY_PORT);
        if (settings.ATTESTATION != 0 && !settings.PROXY_USER.empty())
            credential = Base64Encoder::encode(settings.PROXY_USER + ":" + settings.PROXY_PASS);
    }
    if (!socket_.connect(host, port, stopFlag_)) {
        socket_.close();
        return IDS_CONNECT_FAILED;
    }
    if (report) postStatus(text::statusHeader());
    const std::string request = buildRequest(url, target.host, session, rangeStart, credential);
    // A failed send shows up as a failed header read.
    socket_.sendAll(request.data(), request.size(), stopFlag_);
    return DOWNLOAD_OK;
}

DownloadResult CHttpSocket::readHeader(Reply& reply)
{
    headers_.clear();
    std::string buffer;
    char chunk[kChunkSize];
    size_t end = std::string::npos;
    while (!stopped()) {
        const long n = socket_.receive(chunk, sizeof chunk, stopFlag_);
        if (n <= 0) break;
        // Only the bytes that could complete a terminator need a second look.
        const size_t from = buffer.size() >= 3 ? buffer.size() - 3 : 0;
        buffer.append(chunk, static_cast<size_t>(n));
        end = buffer.find("\r\n\r\n", from);
        if (end != std::string::npos) break;
        if (buffer.size() > kMaxHeaderSize) {
            DebugTrace("header over %zu bytes", kMaxHeaderSize);
            return IDS_FUNCTION_EXCEPTION;
        }
    }
    if (stopped()) return IDS_DOWNLOAD_STOPPED;
    if (end == std::string::npos) {
        // The connection ended inside the header: nothing is known about the resource, so the
        // stored part must stay as it is for the next try.
        DebugTrace("no header end (%zu bytes)", buffer.size());
        return IDS_FUNCTION_EXCEPTION;
    }
    return splitReply(buffer, headers_, reply.firstBody) ? DOWNLOAD_OK : IDS_FUNCTION_EXCEPTION;
}

DownloadResult CHttpSocket::Download(cfb::CompoundStream& stream, const std::string& url, WindowHandle progressWindow,
                                   std::uint32_t progressId, const std::atomic<bool>* stopFlag)
{
    stopFlag_ = stopFlag;
    window_ = std::move(progressWindow);
    progressId_ = progressId;
    try {
        const int mode = HandoverMode.load();
        if (recordListWanted(mode, url)) {
            DownloadRecords(url);
            if (mode == 0) {
                int expected = 0;
                HandoverMode.compare_exchange_strong(expected, 2);
            }
        }
        const DownloadResult result = fetch(stream, url);
        socket_.close();
        window_.reset();
        return result;
    } catch (...) {
        window_.reset();
        return fail(IDS_FUNCTION_EXCEPTION);
    }
}

DownloadResult CHttpSocket::fetch(cfb::CompoundStream& stream, const std::string& url)
{
    if (stopped()) return fail(IDS_DOWNLOAD_STOPPED);

    std::uint32_t storedTotal = 0;
    std::uint32_t already = 0;
    if (stream.seek(0) < 0) return fail(IDS_FUNCTION_EXCEPTION);
    const std::uint64_t size = stream.size();
    if (size > 4) {
        unsigned char total[4];
        if (stream.read(total, 4) != 4) return fail(IDS_FUNCTION_EXCEPTION);
        storedTotal = std::uint32_t(total[0]) | std::uint32_t(total[1]) << 8 | std::uint32_t(total[2]) << 16 |
                      std::uint32_t(total[3]) << 24;
        if (size - 4 > 0xFFFFFFFFull) return fail(IDS_FUNCTION_EXCEPTION);
        already = static_cast<std::uint32_t>(size - 4);
        if (stream.seek(0, cfb::Whence::End) < 0) return fail(IDS_FUNCTION_EXCEPTION);
    }

    Reply reply;
    std::uint64_t length = 0;
    for (;;) {
        if (const DownloadResult r = connectAndSend(url, already, true); r != DOWNLOAD_OK) return fail(r);
        if (const DownloadResult r = readHeader(reply); r != DOWNLOAD_OK) return fail(r);
        switch (classifyReply(headers_)) {
        case ReplyKind::ServerError:
            errorText_ = serverErrorText(headers_["ERROR"]);
            return fail(IDS_SERVER_ERROR);
        case ReplyKind::LoginRequired: return fail(IDS_NOT_LOGGED_IN);
        case ReplyKind::Data: break;
        }
        if (!contentLength(headers_, length) || length + already > 0xFFFFFFFFull) {
            DebugTrace("bad Content-Length");
            return fail(IDS_FUNCTION_EXCEPTION);
        }
        if (storedTotal == length + already) break;  // the reply continues what is stored
        // The stored part belongs to another version of the resource (or the server ignored
        // the range): start the stream anew with this reply's total.
        storedTotal = static_cast<std::uint32_t>(length + already);
        const unsigned char total[4] = {static_cast<unsigned char>(storedTotal),
                                        static_cast<unsigned char>(storedTotal >> 8),
                                        static_cast<unsigned char>(storedTotal >> 16),
                                        static_cast<unsigned char>(storedTotal >> 24)};
        if (!stream.setSize(0) || stream.seek(0) < 0 || stream.write(total, 4) != 4)
            return fail(IDS_FUNCTION_EXCEPTION);
        if (already == 0) break;
        // The body of this reply starts in the middle: ask again from byte 0, once.
        already = 0;
        socket_.close();
    }

    const std::uint64_t total = storedTotal;
    if (total == 0) return fail(IDS_FUNCTION_EXCEPTION);  // no length known: no percentage

    if (stream.seek(0, cfb::Whence::End) < 0) return fail(IDS_FUNCTION_EXCEPTION);
    // Bytes beyond the announced length would shift every later resume: keep them out.
    if (reply.firstBody.size() > length) reply.firstBody.resize(length);
    std::uint64_t received = reply.firstBody.size();
    if (received > 0 && stream.write(reply.firstBody.data(), reply.firstBody.size()) != static_cast<int64_t>(received))
        return fail(IDS_FUNCTION_EXCEPTION);
    sendStatus(text::statusData());
    sendProgress(received + already, total);

    char chunk[kChunkSize];
    while (received < length && !stopped()) {
        const size_t want = static_cast<size_t>(std::min<std::uint64_t>(sizeof chunk, length - received));
        const long n = socket_.receive(chunk, want, stopFlag_);
        if (n <= 0) break;
        if (stream.write(chunk, static_cast<size_t>(n)) != n) return fail(IDS_FUNCTION_EXCEPTION);
        received += static_cast<std::uint64_t>(n);
        sendProgress(received + already, total);
    }
    socket_.close();
    if (received == length) return DOWNLOAD_OK;
    if (stopped()) return fail(IDS_DOWNLOAD_STOPPED);
    DebugTrace("%llu--%llu", static_cast<unsigned long long>(received), static_cast<unsigned long long>(length));
    return fail(IDS_DATA_ERROR);
}

void CHttpSocket::DownloadRecords(const std::string& url)
{
    const std::string listUrl = recordListUrl(url);
    if (connectAndSend(listUrl, 0, false) != DOWNLOAD_OK) {
        socket_.close();
        return;
    }
    const std::string dir = privateTempDir();
    if (dir.empty()) {  // never in the working directory: the record list is dropped
        showUserMessage(text::xmlReceiveFailed());
        socket_.close();
        return;
    }
    const std::string path = dir + "zpa.xml";
    {
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.get() < 0) {
        showUserMessage(text::xmlReceiveFailed());
        socket_.close();
        return;
    }
    static constexpr std::string_view kStart = "<?xml";
    static constexpr std::string_view kEnd = "</QIVA_TEST_SHOW>";
    bool started = false;
    char chunk[kChunkSize];
    for (;;) {
        const long n = socket_.receive(chunk, sizeof chunk, stopFlag_);
        if (n <= 0) break;
        std::string_view data(chunk, static_cast<size_t>(n));
        if (!started) {
            const size_t at = data.find(kStart);
            if (at == std::string_view::npos) continue;
            data.remove_prefix(at);
            started = true;
        }
        if (!writeAll(file.get(), data.data(), data.size())) break;
        if (data.find(kEnd) != std::string_view::npos) break;
    }
    }  // the work file is complete and closed before anyone is told
    socket_.close();
    if (WindowHandle main = WindowRegistry::find(kMainWindowName)) {
        WindowMessage m{UM_RECORDS_ARRIVED, 0, reinterpret_cast<LParam>(url.c_str()), url};
        sendIfAlive(main, std::move(m));
    }
}

}  // namespace folivo::net
