// The reference server: answers the book protocol (catalog, page text and image, record list,
// login) for the books found under a folder, over HTTP/1.0 on one listening socket, one thread
// per connection. Fault modes misbehave on purpose for the client's tests.
//
// The request log (--log FILE) gets one line per request as soon as its head is read, before the
// reply, appended with one write() so that lines of concurrent connections never mix and a test
// can read the file while the server runs:
//   <COMMAND> page=<PAGE|-> range=<START|-> book=<BOOKID-NUMBER|->
// COMMAND is the protocol command of the URL (SendTree, SendImage, SendText, Display, Login) or
// "-"; page is the entry of SendImage/SendText (1-based, as in the URL), "-" for other commands;
// range is the first byte of the Range header ("bytes=START-"), "-" without one; book is the book
// the PAGE (or Display's NO) names. Characters outside printable ASCII, and spaces, become '?'.
#pragma once

#include "app/core/unique_fd.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace folivo::server {

struct Faults {
    bool ignoreRange = false;
    long closeAfter = -1;      // close the connection after this many body bytes
    long stallAfter = -1;      // stop sending (without closing) after this many body bytes
    bool stallHeader = false;  // send nothing at all
    int trickleMs = 0;         // body in 1024-byte pieces, this many ms apart
    int errorEvery = 0;        // an ERROR header on every Nth data request
    bool noLength = false;     // no Content-Length line
    bool endlessHeader = false;
};

struct Options {
    std::string root;
    std::string bind = "127.0.0.1";
    int port = 8080;
    std::string usersFile;
    bool requireLogin = false;
    std::string logFile;  // the request log; empty: none
    Faults faults;
};

// Parses one "--fault" value ("ignore-range", "close-after=N", ...); false when unknown.
bool parseFault(const std::string& text, Faults& faults);

class Server {
public:
    explicit Server(Options options);
    // Binds and listens; false with a message on stderr. port() is the real port afterwards.
    bool listen();
    int port() const { return port_; }
    // Accepts connections until the process ends.
    void run();

private:
    void handle(int fd);
    std::string findBook(const std::string& bookId, std::uint32_t bookNumber);
    void scanBooks();
    bool loadUsers();
    void logRequest(const std::string& line);

    Options options_;
    UniqueFd listenFd_;
    UniqueFd logFd_;
    int port_ = 0;
    std::mutex mutex_;
    std::map<std::string, std::string> books_;  // "bookId-bookNumber" -> path
    std::map<std::string, std::string> users_;  // upper-case user -> password
    std::set<std::string> sessions_;
    std::atomic<long> dataRequests_{0};
};

}  // namespace folivo::server
