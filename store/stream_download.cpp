/*
 * Builds HTTP requests from the current settings and session, and streams a reply into a book's
 * compound stream. downloadToStream first decides whether the record list is due; if so,
 * fetchRecordList saves it to a work file and announces it to the main frame. The resource itself
 * follows over the same socket object, written through CompoundStreamSink. Downloads on several
 * threads share HandoverMode, which is changed here only by compare-and-exchange.
 */
#include "store/stream_download.h"

#include "app/core/app_settings.h"
#include "app/core/app_state.h"
#include "app/core/messages.h"
#include "app/core/unique_fd.h"
#include "app/core/user_dirs.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "net/debug_trace.h"
#include "net/protocol.h"
#include "net/texts.h"
#include "store/compound/compound_storage.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace folivo {
namespace {

// write may take fewer bytes than offered, so the loop goes on with the rest, and an interrupted
// call is repeated. A return of 0 counts as failure, which keeps the loop from spinning. After
// false, part of the data may already be in the file.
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

net::HttpRequest httpRequestFor(const std::string& url)
{
    net::HttpRequest request;
    request.url = url;
    net::UrlAddress target;
    // A URL that cannot be split leaves the request without a session user id.
    if (net::splitUrl(url, target))
        request.sessionUserId = sessionUserIdFor(serverOrigin(ServerHost{target.host, target.port}));
    const AppSettings settings = appSettings();
    // At least one second: a setting of 0 or below becomes 1.
    request.timeouts.connect = std::chrono::seconds(std::max(settings.ConnectTimeout, 1));
    request.timeouts.reply = std::chrono::seconds(std::max(settings.ReplyTimeout, 1));
    // Switch, host and port must all be set; otherwise request.proxy is left untouched.
    if (settings.PROXY != 0 && !settings.PROXY_HOST.empty() && settings.PROXY_PORT != 0) {
        net::HttpProxy proxy;
        proxy.host = settings.PROXY_HOST;
        proxy.port = settings.PROXY_PORT;
        if (settings.ATTESTATION != 0 && !settings.PROXY_USER.empty()) {
            proxy.user = settings.PROXY_USER;
            proxy.password = settings.PROXY_PASS;
        }
        request.proxy = std::move(proxy);
    }
    return request;
}

std::uint64_t CompoundStreamSink::size() const
{
    return stream_.size();
}

// Moves the stream to its start, so later calls cannot count on the position. A short read is a
// failure: 10 bytes asked for with 6 present gives false.
bool CompoundStreamSink::readFront(void* out, std::size_t n)
{
    return stream_.seek(0) >= 0 && stream_.read(out, n) == static_cast<std::int64_t>(n);
}

bool CompoundStreamSink::clear()
{
    return stream_.setSize(0);
}

// Seeks to the end itself, because readFront leaves the position near the front and a plain write
// would overwrite what is there.
bool CompoundStreamSink::append(const void* data, std::size_t n)
{
    return stream_.seek(0, cfb::Whence::End) >= 0 && stream_.write(data, n) == static_cast<std::int64_t>(n);
}

// Done covers both a list received and the failures; the caller can tell apart only the refusal
// for want of a login.
RecordListReply fetchRecordList(net::CHttpSocket& http, const std::string& url, const std::atomic<bool>* stopFlag)
{
    if (http.sendRequest(httpRequestFor(net::recordListUrl(url)), stopFlag) != net::DownloadResult::DOWNLOAD_OK)
        return RecordListReply::Done;
    const std::string dir = privateTempDir();
    if (dir.empty()) {  // never in the working directory: the record list is dropped
        net::showUserMessage(net::text::xmlReceiveFailed());
        http.close();
        return RecordListReply::Done;
    }
    const std::string path = dir + "zpa.xml";
    RecordListReply reply = RecordListReply::Done;
    {
        // O_TRUNC drops an earlier list, since the file name is fixed. O_NOFOLLOW makes the open
        // fail when the name is a symbolic link, and 0600 leaves the file to this user alone.
        UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!file) {
            net::showUserMessage(net::text::xmlReceiveFailed());
            http.close();
            return RecordListReply::Done;
        }
        static constexpr std::string_view kStart = "<?xml";
        static constexpr std::string_view kEnd = "</QIVA_TEST_SHOW>";
        bool started = false;
        bool headRead = false;
        // Gathers the reply's first bytes over several chunks, because the header may not arrive
        // in one.
        std::string head;
        char chunk[net::kChunkSize];
        size_t written = 0;
        for (;;) {
            // Zero and negative results both end the loop; what was written until then stays in
            // the file.
            const long n = http.receive(chunk, sizeof chunk);
            if (n <= 0) break;
            std::string_view data(chunk, static_cast<size_t>(n));
            if (!headRead) {
                // The header is looked at for the server's "LOGIN: TRUE" only; an endless one
                // is given up at the client's bound.
                head.append(data.substr(0, std::min(data.size(), net::kMaxHeaderSize + 4 - head.size())));
                net::HeaderMap fields;
                std::string body;
                if (net::splitReply(head, fields, body)) {
                    headRead = true;
                    reply = net::classifyReply(fields) == net::ReplyKind::LoginRequired ? RecordListReply::LoginWanted
                                                                                        : RecordListReply::Done;
                } else if (head.size() >= net::kMaxHeaderSize + 4) {
                    headRead = true;
                }
            }
            if (!started) {
                // The chunks still carry the reply's header. Cutting everything before the mark
                // removes it from the file too.
                const size_t at = data.find(kStart);
                if (at == std::string_view::npos) continue;
                data.remove_prefix(at);
                started = true;
            }
            // A list that will not end stops at the bound; the reader refuses a file of that size.
            const size_t room = net::kRecordListLimit + 1 - written;
            // `written` starts at 0 and a full chunk ends the loop, so `room` is never 0. With a
            // bound of 10 and 8 bytes written, room is 3: a chunk of 5 is cut to 3 and the file
            // ends at 11 bytes.
            const bool full = data.size() >= room;
            if (full) data = data.substr(0, room);
            if (!writeAll(file.get(), data.data(), data.size())) break;
            written += data.size();
            if (full) {
                net::DebugTrace("XML: record list cut at %zu bytes", written);
                break;
            }
            // Checked after the write, so the closing tag itself is in the file.
            if (data.find(kEnd) != std::string_view::npos) break;
        }
    }  // the work file is complete and closed before anyone is told
    http.close();
    if (WindowHandle main = WindowRegistry::find(window_name::kMainFrame)) {
        // The pointer is good only while `url` lives; the message's data carries the string as
        // well.
        WindowMessage m{UM_RECORDS_ARRIVED, 0, reinterpret_cast<LParam>(url.c_str()), url};
        sendIfAlive(main, std::move(m));
    }
    return reply;
}

net::DownloadResult downloadToStream(net::CHttpSocket& http, cfb::CompoundStream& stream, const std::string& url,
                                     WindowHandle progressWindow, std::uint32_t progressId,
                                     const std::atomic<bool>* stopFlag)
{
    try {
        // Mode 0 is claimed (0 -> 2) in one step before the list is fetched: of several
        // downloads that start together only the one that made the step writes the work file.
        int mode = 0;
        // On failure the exchange puts the current mode into `mode`, and recordListWanted judges
        // that value. From 0 the claim succeeds and `mode` stays 0; from 2 it fails and `mode`
        // becomes 2.
        const bool claimed = HandoverMode.compare_exchange_strong(mode, 2);
        if ((claimed || net::recordListWanted(mode, url)) &&
            fetchRecordList(http, url, stopFlag) == RecordListReply::LoginWanted && claimed) {
            // Refused for want of a login: the claim goes back (unless a hand-over came
            // meanwhile), so the download that follows the login brings the list.
            int claim = 2;
            // Only a mode that is still 2 goes back to 0. A plain store would wipe out a value set
            // during the fetch.
            HandoverMode.compare_exchange_strong(claim, 0);
        }
        CompoundStreamSink sink(stream);
        // The request is built anew, so settings or a session changed during the list fetch count
        // for this download.
        return http.Download(httpRequestFor(url), sink, std::move(progressWindow), progressId, stopFlag);
    } catch (...) {
        // No exception leaves the function. The socket is closed so that a half-read reply does
        // not stay open on it.
        http.close();
        net::DebugTrace("ERROR--");
        return net::DownloadResult::IDS_FUNCTION_EXCEPTION;
    }
}

}  // namespace folivo
