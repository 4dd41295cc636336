// Fetching one resource from the server into a book stream: what the catalog's fetch thread
// does with the HTTP client. Here the request is built from the settings and the session, the
// book stream serves as the client's byte sink, and the record list is fetched first when the
// hand-over mode asks for it.
//
// Threading: the functions run on the fetching thread; the settings and the session are read
// once per request, the hand-over mode once per download.
#pragma once

#include "app/core/window.h"
#include "net/http_socket.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace folivo {

namespace cfb {
class CompoundStream;
}

// The request for `url` as the settings and the session stand now. The proxy of the settings
// is used when it is switched on with a host and a port (its user and password only when
// attestation is on and a user is set). The session goes only to the server it belongs to
// (host and port); any other server gets an empty cookie and asks for a login of its own. The
// time-outs are the settings' ConnectTimeout and ReplyTimeout.
net::HttpRequest httpRequestFor(const std::string& url);

// A book stream as the client's byte sink.
class CompoundStreamSink final : public net::ByteSink {
public:
    explicit CompoundStreamSink(cfb::CompoundStream& stream) : stream_(stream) {}
    std::uint64_t size() const override;
    bool readFront(void* out, std::size_t n) override;
    bool clear() override;
    bool append(const void* data, std::size_t n) override;

private:
    cfb::CompoundStream& stream_;
};

// The record list of the book `url` belongs to (recordListUrl), from its "<?xml" up to its
// closing tag, into "<tmp>zpa.xml", never more than net::kRecordListLimit + 1 bytes (the reader
// refuses such a file); then UM_RECORDS_ARRIVED with `url` to the main frame. A
// server that cannot be reached is passed over in silence; a work file that cannot be written
// is reported to the user ("接收XML文件失败") and nobody is told of a list. LoginWanted when the
// server answered "LOGIN: TRUE" (announced as a list without a record all the same).
enum class RecordListReply { Done, LoginWanted };
RecordListReply fetchRecordList(net::CHttpSocket& http, const std::string& url, const std::atomic<bool>* stopFlag);

// `url` into `stream` with the request of httpRequestFor(). When the hand-over mode wants the
// record list for `url` (recordListWanted) it is fetched first. Mode 0 becomes mode 2 before
// that fetch, in one atomic step, so that only the first download of a handed-over book brings
// it, even when several start at once. A list the server refused for want of a login turns
// mode 2 back to 0: the download after the login brings it.
net::DownloadResult downloadToStream(net::CHttpSocket& http, cfb::CompoundStream& stream, const std::string& url,
                                     WindowHandle progressWindow, std::uint32_t progressId,
                                     const std::atomic<bool>* stopFlag);

}  // namespace folivo
