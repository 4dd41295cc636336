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
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace folivo::cfb {
class CompoundStorage;
}

namespace folivo::server {

// One "--fault" rule, written MODE[=N][@PAGE][:COUNT]. It applies to the data replies (SendTree,
// SendImage, SendText) that would carry a body; "@PAGE" narrows it to SendImage/SendText of that
// page (1-based, as in the URL) and ":COUNT" to the first COUNT replies it matches, after which
// the server behaves again (a retry can then succeed). Rules combine: "close-after=5000@3:1" and
// "trickle=5" cut the first reply of page 3 and trickle every reply.
struct FaultRule {
    enum class Kind {
        IgnoreRange,    // ignore-range: always the whole body from byte 0, "200 OK"
        CloseAfter,     // close-after=N: close the connection after N body bytes
        StallAfter,     // stall-after=N: send N body bytes, then hold the connection without sending
        Stall,          // stall: send nothing at all, not even the header
        Trickle,        // trickle=MS: the body in 1024-byte pieces, MS milliseconds apart
        Error,          // error-page=P: the ERROR header instead of page P (image and text)
        NoLength,       // no-length: no Content-Length line
        EndlessHeader,  // endless-header: header lines without end
        Hold,           // hold: send nothing until the server gets SIGUSR1, then reply as usual
    };
    Kind kind;
    long value = 0;
    std::uint32_t page = 0;  // 0: every data reply
    long count = -1;         // matching replies still to misbehave; -1: all
};

struct Faults {
    std::vector<FaultRule> rules;
    int errorEvery = 0;  // error-every=N: an ERROR header on every Nth data request
};

// What the rules do to one reply.
struct ReplyFaults {
    bool ignoreRange = false;
    long closeAfter = -1;
    long stallAfter = -1;
    bool stallHeader = false;
    int trickleMs = 0;
    bool error = false;
    bool noLength = false;
    bool endlessHeader = false;
    bool hold = false;
};

struct Options {
    std::string root;
    std::string bind = "127.0.0.1";
    int port = 8080;
    std::string usersFile;
    bool requireLogin = false;
    std::string logFile;  // the request log; empty: none
    // The static web folder served under "/ORBIWEB/" and "/TALAWEB/" (both name the same
    // folder): media files below each book's folder, and the player pages. Files missing at
    // its top (the player pages and their script) come from `playerDir`, the program's own;
    // with no web folder only those are served.
    std::string webDir;
    std::string playerDir;
    Faults faults;
    int delayMs = 0;  // every reply waits this long after its request has arrived
};

// Parses one "--fault" value ("ignore-range", "close-after=N@3:1", ...) into `faults`; false when
// the mode is unknown or its number, page or count is malformed.
bool parseFault(const std::string& text, Faults& faults);

// Books kept open for reading between requests: an open reads the book's whole directory and
// sets up a sector table the size of the file, which made every page request cost as much as the
// book is large. A book is held while its file is the one that was opened (same file, size and
// modification time, looked at on every request), at most `capacity` books at once (the one
// unused longest goes first), and let go after `idle` without a request: a held book keeps its
// shared lock, which refuses every program that wants to write it (the reader opening it as a
// local book, a download into it).
class HeldBooks {
public:
    HeldBooks(size_t capacity, std::chrono::milliseconds idle);
    // The storage of the book at `path`, opened for reading when it is not held or its file
    // changed; null when it cannot be opened (missing, not a book, open for writing elsewhere).
    std::shared_ptr<cfb::CompoundStorage> get(const std::string& path);

private:
    struct Stamp {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{};
        bool operator==(const Stamp& o) const;
    };
    struct Held {
        std::string path;
        Stamp stamp;
        std::shared_ptr<cfb::CompoundStorage> storage;
        std::chrono::steady_clock::time_point used;
    };
    void letGoOfIdle(std::stop_token stop);

    size_t capacity_;
    std::chrono::milliseconds idle_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::list<Held> held_;  // most recently used first
    std::jthread sweeper_;  // last: it starts once the rest exists and is stopped before it goes
};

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
    // A GET of a static file under the web paths; false when `target` is not such a path.
    bool serveStatic(int fd, const std::string& target);
    std::string findBook(const std::string& bookId, std::uint32_t bookNumber);
    void scanBooks();
    bool loadUsers();
    void logRequest(const std::string& line);
    void delayReply() const;  // --delay
    // The faults for one data reply of `page` (0: not a page); counts down the rules it matches.
    ReplyFaults takeFaults(std::uint32_t page);

    Options options_;
    UniqueFd listenFd_;
    UniqueFd logFd_;
    int port_ = 0;
    std::mutex mutex_;
    std::map<std::string, std::string> books_;  // "bookId-bookNumber" -> path
    std::map<std::string, std::string> users_;  // upper-case user -> password
    std::set<std::string> sessions_;
    std::atomic<long> dataRequests_{0};
    HeldBooks heldBooks_{8, std::chrono::seconds(2)};
};

}  // namespace folivo::server
