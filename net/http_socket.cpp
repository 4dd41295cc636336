/*
 * Fetches an HTTP resource over a raw socket into a sink and continues one that is partly stored.
 * Download() keeps the stop flag and the progress window, then fetch() derives the resume offset
 * from the sink, sends the request, reads the header and copies the body until the announced
 * length is in. sendRequest() shares the connect step but leaves the reply to receive(), so it has
 * to come first. Failures in fetch() leave through fail(), which closes the socket and settles the
 * error text. The user message handler is process-wide and sits behind its own mutex.
 */
#include "net/http_socket.h"

#include "app/core/app_state.h"
#include "app/core/messages.h"
#include "net/base64.h"
#include "net/debug_trace.h"
#include "net/texts.h"

#include <charconv>
#include <mutex>
#include <vector>

namespace folivo::net {

using enum DownloadResult;

namespace {

std::mutex handlerMutex;
std::function<void(const std::string&)> userMessageHandler;

}  // namespace

bool splitReply(std::string_view received, HeaderMap& fields, std::string& firstBody)
{
    const size_t end = received.find("\r\n\r\n");
    if (end == std::string_view::npos || end > kMaxHeaderSize) return false;
    fields = parseHeader(received.substr(0, end));
    // Skips the four terminator bytes: in "A: b", CR LF CR LF, "XY" the terminator is at 4 and the
    // body starts at 8. With no body yet, end + 4 equals the size and substr gives an empty
    // string.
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
    // from_chars stops at the first non-digit, so "12a" fails on ptr, and it takes no minus sign
    // for an unsigned type. Twelve characters cannot overflow 64 bits; the last test then enforces
    // the 32-bit limit.
    return ec == std::errc() && ptr == v.data() + v.size() && out <= 0xFFFFFFFFull;
}

void setUserMessageHandler(std::function<void(const std::string&)> handler)
{
    std::lock_guard lock(handlerMutex);
    userMessageHandler = std::move(handler);
}

void showUserMessage(const std::string& text)
{
    std::function<void(const std::string&)> handler;
    {
        // The handler is copied under the lock and called after it is released, so it may itself
        // call setUserMessageHandler() or showUserMessage() without a deadlock. A handler just
        // replaced can therefore still run once more.
        std::lock_guard lock(handlerMutex);
        handler = userMessageHandler;
    }
    if (handler)
        handler(text);
    else
        DebugTrace("%s", text.c_str());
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
    case IDS_NO_RESPONSE: return text::noResponse();
    // IDS_SERVER_ERROR ends here as well as DOWNLOAD_OK, which is why fail() does not take its
    // text from this function.
    default: return {};
    }
}

bool CHttpSocket::stopped() const
{
    // A null flag means the transfer cannot be stopped. Relaxed order is enough because the flag
    // announces no other data.
    return stopFlag_ && stopFlag_->load(std::memory_order_relaxed);
}

DownloadResult CHttpSocket::fail(DownloadResult code)
{
    socket_.close();
    if (code == IDS_FUNCTION_EXCEPTION) DebugTrace("ERROR--");
    // For IDS_SERVER_ERROR the caller must have set errorText_ beforehand, as fetch() does;
    // overwriting it here would lose the server's text.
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
    // lParam points into the caller's string, so it is valid only while that string lives. A
    // posted message must not carry such a pointer.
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

// Returns the code without calling fail(): fetch() passes it on to fail(), while sendRequest()
// just closes the socket and leaves errorText_ alone.
DownloadResult CHttpSocket::connectAndSend(const HttpRequest& request, std::uint32_t rangeStart, bool report)
{
    const std::string& url = request.url;
    UrlAddress target;
    if (!splitUrl(url, target)) {
        DebugTrace("refused: not an HTTP URL");
        return IDS_FUNCTION_EXCEPTION;
    }
    const std::string& session = request.sessionUserId;
    // A CR or LF here would let a link or a cookie value write request headers of its own.
    if (hasControlByte(url) || hasControlByte(session)) {
        DebugTrace("refused: control byte in request");
        return IDS_FUNCTION_EXCEPTION;
    }
    if (!socket_.create()) return IDS_SOCKET_CREATE_FAILED;
    socket_.setTimeouts(request.timeouts.connect, request.timeouts.reply);
    if (report) postStatus(text::statusConnecting());

    std::string host = target.host;
    std::uint16_t port = target.port;
    std::string credential;
    if (const auto& proxy = request.proxy) {
        // The range is tested before the cast to 16 bits, which would otherwise turn 65616 into
        // port 80.
        if (proxy->port < 1 || proxy->port > 65535) return IDS_CONNECT_FAILED;
        // The proxy replaces only the endpoint of the connection; buildRequest() below still gets
        // the URL and the target's own host.
        host = proxy->host;
        port = static_cast<std::uint16_t>(proxy->port);
        if (!proxy->user.empty()) credential = Base64Encoder::encode(proxy->user + ":" + proxy->password);
    }
    if (!socket_.connect(host, port, stopFlag_)) {
        socket_.close();
        return socket_.timedOut() && !stopped() ? IDS_NO_RESPONSE : IDS_CONNECT_FAILED;
    }
    if (report) postStatus(text::statusHeader());
    const std::string line = buildRequest(url, target.host, session, rangeStart, credential);
    // A failed send shows up as a failed header read.
    socket_.sendAll(line.data(), line.size(), stopFlag_);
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
        // A terminator split between two receives is found too: with 4096 bytes held that end in
        // CR LF CR, the search starts at 4093 and the next LF completes it.
        end = buffer.find("\r\n\r\n", from);
        if (end != std::string::npos) break;
        // Tested after each chunk without a terminator, so the buffer stays within 64 KB plus one
        // 4 KB chunk. A terminator found beyond the limit is refused by splitReply().
        if (buffer.size() > kMaxHeaderSize) {
            DebugTrace("header over %zu bytes", kMaxHeaderSize);
            return IDS_FUNCTION_EXCEPTION;
        }
    }
    // Asked first, because a stop also ends the loop without a header and would otherwise be
    // reported as a time-out or a broken reply.
    if (stopped()) return IDS_DOWNLOAD_STOPPED;
    if (end == std::string::npos && socket_.timedOut()) return IDS_NO_RESPONSE;
    if (end == std::string::npos) {
        // The connection ended inside the header: nothing is known about the resource, so the
        // stored part must stay as it is for the next try.
        DebugTrace("no header end (%zu bytes)", buffer.size());
        return IDS_FUNCTION_EXCEPTION;
    }
    return splitReply(buffer, headers_, reply.firstBody) ? DOWNLOAD_OK : IDS_FUNCTION_EXCEPTION;
}

DownloadResult CHttpSocket::Download(const HttpRequest& request, ByteSink& sink, WindowHandle progressWindow,
                                     std::uint32_t progressId, const std::atomic<bool>* stopFlag)
{
    stopFlag_ = stopFlag;
    window_ = std::move(progressWindow);
    progressId_ = progressId;
    // An exception from fetch(), such as a failed allocation, becomes a result code for the
    // caller. Both ways out release the window handle.
    try {
        const DownloadResult result = fetch(request, sink);
        socket_.close();
        window_.reset();
        return result;
    } catch (...) {
        window_.reset();
        return fail(IDS_FUNCTION_EXCEPTION);
    }
}

DownloadResult CHttpSocket::sendRequest(const HttpRequest& request, const std::atomic<bool>* stopFlag)
{
    stopFlag_ = stopFlag;
    const DownloadResult result = connectAndSend(request, 0, false);
    if (result != DOWNLOAD_OK) socket_.close();
    return result;
}

long CHttpSocket::receive(char* buffer, std::size_t size)
{
    // Uses the flag given to sendRequest(), which must therefore outlive these calls.
    return socket_.receive(buffer, size, stopFlag_);
}

void CHttpSocket::close()
{
    socket_.close();
}

DownloadResult CHttpSocket::fetch(const HttpRequest& request, ByteSink& sink)
{
    if (stopped()) return fail(IDS_DOWNLOAD_STOPPED);

    std::uint32_t storedTotal = 0;
    std::uint32_t already = 0;
    const std::uint64_t size = sink.size();
    // With 4 bytes or fewer there is no body to continue, so both values stay 0 and the resource
    // is requested from its start.
    if (size > 4) {
        unsigned char total[4];
        if (!sink.readFront(total, 4)) return fail(IDS_FUNCTION_EXCEPTION);
        // Bytes 10 27 00 00 (hex) give 10000; if the sink holds 3004 bytes, 3000 of them are body
        // and the request starts at byte 3000.
        storedTotal = std::uint32_t(total[0]) | std::uint32_t(total[1]) << 8 | std::uint32_t(total[2]) << 16 |
                      std::uint32_t(total[3]) << 24;
        if (size - 4 > 0xFFFFFFFFull) return fail(IDS_FUNCTION_EXCEPTION);
        already = static_cast<std::uint32_t>(size - 4);
    }

    Reply reply;
    std::uint64_t length = 0;
    // Runs at most twice: the second pass has already == 0, so it ends at one of the two breaks or
    // fails.
    for (;;) {
        if (const DownloadResult r = connectAndSend(request, already, true); r != DOWNLOAD_OK) return fail(r);
        if (const DownloadResult r = readHeader(reply); r != DOWNLOAD_OK) return fail(r);
        switch (classifyReply(headers_)) {
        case ReplyKind::ServerError: errorText_ = serverErrorText(headers_["ERROR"]); return fail(IDS_SERVER_ERROR);
        case ReplyKind::LoginRequired: return fail(IDS_NOT_LOGGED_IN);
        case ReplyKind::Data: break;
        }
        // Both terms fit 32 bits, so the 64-bit sum cannot wrap, and the narrowing to storedTotal
        // below loses nothing.
        if (!contentLength(headers_, length) || length + already > 0xFFFFFFFFull) {
            DebugTrace("bad Content-Length");
            return fail(IDS_FUNCTION_EXCEPTION);
        }
        // With 3000 of 10000 stored, a length of 7000 matches. A server that ignores the range
        // announces 10000, the sum is 13000, and the sink is restarted.
        if (storedTotal == length + already) break;  // the reply continues what is stored
        // The stored part belongs to another version of the resource (or the server ignored
        // the range): start the sink anew with this reply's total.
        storedTotal = static_cast<std::uint32_t>(length + already);
        const unsigned char total[4] = {
            static_cast<unsigned char>(storedTotal), static_cast<unsigned char>(storedTotal >> 8),
            static_cast<unsigned char>(storedTotal >> 16), static_cast<unsigned char>(storedTotal >> 24)};
        if (!sink.clear() || !sink.append(total, 4)) return fail(IDS_FUNCTION_EXCEPTION);
        if (already == 0) break;
        // The body of this reply starts in the middle: ask again from byte 0, once.
        already = 0;
        socket_.close();
    }

    const std::uint64_t total = storedTotal;
    if (total == 0) return fail(IDS_FUNCTION_EXCEPTION);  // no length known: no percentage

    // Bytes beyond the announced length would shift every later resume: keep them out.
    if (reply.firstBody.size() > length) reply.firstBody.resize(length);
    std::uint64_t received = reply.firstBody.size();
    if (received > 0 && !sink.append(reply.firstBody.data(), reply.firstBody.size()))
        return fail(IDS_FUNCTION_EXCEPTION);
    sendStatus(text::statusData());
    sendProgress(received + already, total);

    // The body is taken as the socket hands it over, up to kBodyChunkSize at a time: a page
    // of 200 KB in 4 KB receives costs fifty calls, a progress report and a stream write each.
    // It goes into the sink's own room when the sink offers one, else through `chunk`.
    std::vector<char> chunk;
    while (received < length && !stopped()) {
        // Never asks for more than is missing: with 196608 of 200000 bytes in, want is 3392.
        // Nothing past the announced length reaches the sink.
        const size_t want = static_cast<size_t>(std::min<std::uint64_t>(kBodyChunkSize, length - received));
        char* room = sink.receiveSpace(want);
        // Allocated at full size on first need, so it fits each later want as well.
        if (!room && chunk.empty()) chunk.resize(kBodyChunkSize);
        const long n = socket_.receive(room ? room : chunk.data(), want, stopFlag_);
        if (n <= 0) break;
        const bool kept =
            room ? sink.appendReceived(static_cast<size_t>(n)) : sink.append(chunk.data(), static_cast<size_t>(n));
        if (!kept) return fail(IDS_FUNCTION_EXCEPTION);
        received += static_cast<std::uint64_t>(n);
        sendProgress(received + already, total);
    }
    socket_.close();
    // A complete body counts as success even if the stop flag was raised at the last moment. In
    // the failures below the sink keeps what it received, so a later Download() can resume from
    // there.
    if (received == length) return DOWNLOAD_OK;
    if (stopped()) return fail(IDS_DOWNLOAD_STOPPED);
    if (socket_.timedOut()) return fail(IDS_NO_RESPONSE);
    DebugTrace("%llu--%llu", static_cast<unsigned long long>(received), static_cast<unsigned long long>(length));
    return fail(IDS_DATA_ERROR);
}

}  // namespace folivo::net
