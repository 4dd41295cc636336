/*
 * Answers HTTP/1.0 GET requests for static web files and for the records of book files, one
 * request per connection, and can spoil data replies on purpose for testing clients. listen() must
 * succeed before run(), which gives each accepted connection its own thread in handle(). There a
 * request is read, tried as a static file, logged, delayed, and then answered as a login, a book
 * description or a data record. The threads share the book index, the sessions and the fault
 * counts under the server's mutex, while HeldBooks guards its list of open book files with its
 * own.
 */
#include "server.h"

#include "request.h"

#include "app/core/gbk.h"
#include "store/book_file.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace folivo::server {
namespace fs = std::filesystem;
namespace {

// Limit on the bytes gathered while the blank line has not come. readRequest checks it after
// adding a chunk, so the buffer can exceed it by at most one chunk.
constexpr size_t kMaxRequest = 64 * 1024;

// send() may take only part of the data, so this loops until all of it is handed over. False means
// that the connection can no longer be written, and callers give up on the reply. MSG_NOSIGNAL
// turns a write to a closed connection into an error instead of a SIGPIPE.
bool sendAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}
bool sendAll(int fd, std::string_view s)
{
    return sendAll(fd, s.data(), s.size());
}

// Holds the connection open without sending until the client goes away.
void stall(int fd)
{
    char sink[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, 1000);
        if (n < 0 && errno != EINTR) return;
        if (n > 0) {
            // The incoming bytes are read only to be dropped: left unread, they would make every
            // poll return at once and the loop spin. A result of 0 means that the client closed
            // its side.
            const ssize_t r = ::recv(fd, sink, sizeof sink, 0);
            if (r <= 0) return;
        }
    }
}

// Set by SIGUSR1: from then on "hold" holds nothing. The handler runs on whichever thread the
// signal lands on and the connections' threads read it: a lock-free atomic, not sig_atomic_t.
std::atomic<bool> holdsReleased{false};
// If the atomic used a lock inside, the handler could interrupt a thread that holds that lock and
// wait for it forever.
static_assert(std::atomic<bool>::is_always_lock_free);

void releaseHolds(int)
{
    // The interrupted thread may be between a failed call and its look at errno, so the handler
    // must leave errno as it found it.
    const int saved = errno;
    holdsReleased.store(true);
    errno = saved;
}

// Holds the reply, sending nothing, until SIGUSR1 came; false when the client went away first.
bool hold(int fd)
{
    char sink[4096];
    while (!holdsReleased) {
        pollfd p{fd, POLLIN, 0};
        // The signal interrupts one thread only. The others learn of the release when this wait
        // runs out, so a held reply goes on within about 20 ms. An interrupted poll just goes
        // round again and sees the flag.
        const int n = ::poll(&p, 1, 20);
        if (n < 0 && errno != EINTR) return false;
        if (n > 0 && ::recv(fd, sink, sizeof sink, 0) <= 0) return false;
    }
    return true;
}

// Works byte by byte, also on GBK text: the four escaped characters lie below 0x40, where no
// second byte of a two-byte GBK character falls, so no character is torn apart.
std::string xmlEscape(std::string_view text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string fieldText(const char* field, size_t size)
{
    // A header field that uses its full size has no terminating zero, so the search for one stops
    // at the field's end.
    return std::string(field, strnlen(field, size));
}

// Makes a session id of 16 random bytes written as 32 hex digits, which needs no escaping in a
// cookie.
std::string randomSession()
{
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may be interrupted or deliver fewer bytes than asked for, so the loop
        // continues behind what has already arrived.
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        // High half first: the byte 0xAF becomes "AF".
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Reads the request head from the connection and parses it.
bool readRequest(int fd, Request& request)
{
    std::string buffer;
    char chunk[4096];
    size_t end;
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // Ends the attempt when the client closes before its head is complete, and also when the
        // receive timeout set in run() expires.
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
        // Searches the whole buffer and not just the new chunk, because the four bytes of the
        // blank line can be split between two reads.
        end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) break;
        if (buffer.size() > kMaxRequest) return false;
    }
    // Bytes that arrived after the blank line are ignored, and the head is passed on without the
    // blank line itself.
    return parseRequestHead(std::string_view(buffer).substr(0, end), request);
}

// A record stream as read: its bytes, and in them the body that follows the 4-byte length field.
struct Record {
    // Owns the memory that body points into, so body is valid only as long as this record keeps
    // its buffer.
    std::unique_ptr<char[]> bytes;
    std::string_view body;
};

// Reads stream `name` of `storage`; false when the stream is missing or incomplete. The stream is
// not opened, so that requests for the same page on several connections do not stand in each
// other's way, and it is read in one call, since each call follows its sector chain from the start.
bool readRecord(cfb::CompoundStorage& storage, const std::string& name, Record& record)
{
    uint64_t size = 0;
    // The first call passes no buffer and only learns the size. A stream of 4 bytes or fewer has
    // room for the length field at most, and counts as incomplete.
    if (storage.readStreamStart(name, nullptr, 0, &size) < 0 || size <= 4) return false;
    record.bytes = std::make_unique_for_overwrite<char[]>(size);  // the read fills every byte
    if (storage.readStreamStart(name, record.bytes.get(), size) != static_cast<int64_t>(size)) return false;
    const auto* length = reinterpret_cast<const unsigned char*>(record.bytes.get());
    // The length is stored lowest byte first: 10 27 00 00 (hex) is 0x2710, or 10000. The 64-bit
    // type keeps the shift by 24 away from a sign bit and n + 4 from wrapping around.
    const std::uint64_t n = std::uint64_t(length[0]) | std::uint64_t(length[1]) << 8 | std::uint64_t(length[2]) << 16 |
                            std::uint64_t(length[3]) << 24;
    // The stated length must fit behind the 4-byte field. The stream may be longer than that; what
    // follows the body is not served.
    if (n == 0 || n + 4 > size) return false;
    record.body = std::string_view(record.bytes.get() + 4, n);
    return true;
}

// A request log field: printable ASCII without spaces, "-" when empty.
std::string reply(const std::string& extraHeaders, const std::string& body, bool withLength = true)
{
    // Builds a complete reply in memory. The status is 200 OK even for refusals: those are told by
    // an extra header line such as ERROR or LOGIN. Each line in extraHeaders must bring its own
    // line end, because the blank line that closes the header follows directly.
    std::string head = "HTTP/1.0 200 OK\r\nServer: folivo-server\r\nContent-Type: application/octet-stream\r\n";
    if (withLength) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += extraHeaders;
    head += "\r\n";
    return head + body;
}

// Content types of the static web folder, by extension (lower case).
const char* contentTypeOf(const fs::path& path)
{
    std::string e = path.extension().string();
    for (char& c : e)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".txt", "text/plain; charset=utf-8"},
        {".wav", "audio/wav"},
        {".mp3", "audio/mpeg"},
        {".ogg", "audio/ogg"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
        {".mpg", "video/mpeg"},
        {".wmv", "video/x-ms-wmv"},
        {".rm", "application/vnd.rn-realmedia"},
        {".rmvb", "application/vnd.rn-realmedia-vbr"},
        {".swf", "application/x-shockwave-flash"},
        {".doc", "application/msword"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".svg", "image/svg+xml"},
    };
    for (const auto& [ext, type] : types)
        if (e == ext) return type;
    return "application/octet-stream";
}

// `relative` (decoded, "/"-separated) inside `base`, or empty when it would leave it: no "..",
// no absolute part, and the real path (links followed) still inside the real base.
fs::path confinedPath(const std::string& base, const std::string& relative)
{
    // An embedded zero byte is refused because system calls would end the path there, while the
    // checks on the string see all of it.
    if (base.empty() || relative.empty() || relative.find('\0') != std::string::npos) return {};
    const fs::path rel(relative);
    // Absolute parts must be caught before the join below: joining an absolute path with "/"
    // discards root altogether.
    for (const auto& part : rel)
        if (part == ".." || part.is_absolute() || part.has_root_name() || part == "/") return {};
    std::error_code ec;
    const fs::path root = fs::canonical(base, ec);
    if (ec) return {};
    // canonical() needs the file to exist, so a missing file gives the same empty result as one
    // outside the base.
    const fs::path real = fs::canonical(root / rel, ec);
    if (ec) return {};
    auto r = root.begin();
    auto p = real.begin();
    // Compares whole path components and not characters, so a base of /srv/web does not accept
    // /srv/web2/x.
    for (; r != root.end(); ++r, ++p)
        if (p == real.end() || *p != *r) return {};
    return real;
}

}  // namespace

// Takes the text apart from the right: first ":COUNT", then "@PAGE", then "=VALUE". For
// "stall-after=100@3:2" this leaves count 2, page 3, value 100 and the name "stall-after". False
// means that nothing was added to faults.
bool parseFault(const std::string& text, Faults& faults)
{
    std::string mode = text;
    // The kind here is only a starting value; the table loop below replaces it before the rule is
    // stored.
    FaultRule rule{FaultRule::Kind::IgnoreRange};
    if (const size_t colon = mode.rfind(':'); colon != std::string::npos) {
        if (!parseLong(std::string_view(mode).substr(colon + 1), rule.count) || rule.count < 1) return false;
        mode.erase(colon);
    }
    bool pageGiven = false;
    if (const size_t at = mode.rfind('@'); at != std::string::npos) {
        long page = 0;
        if (!parseLong(std::string_view(mode).substr(at + 1), page) || page < 1 || page > 0xFFFFFFFFL) return false;
        rule.page = static_cast<std::uint32_t>(page);
        pageGiven = true;
        mode.erase(at);
    }
    const size_t eq = mode.find('=');
    const std::string name = mode.substr(0, eq);
    const bool hasValue = eq != std::string::npos && parseLong(std::string_view(mode).substr(eq + 1), rule.value);
    if (eq != std::string::npos && !hasValue) return false;
    using Kind = FaultRule::Kind;
    static const struct {
        const char* name;
        Kind kind;
        bool takesValue;
    } modes[] = {
        {"ignore-range", Kind::IgnoreRange, false}, {"close-after", Kind::CloseAfter, true},
        {"stall-after", Kind::StallAfter, true},    {"stall", Kind::Stall, false},
        {"trickle", Kind::Trickle, true},           {"error-page", Kind::Error, true},
        {"no-length", Kind::NoLength, false},       {"endless-header", Kind::EndlessHeader, false},
        {"hold", Kind::Hold, false},
    };
    // Stored as a single number and not as a rule, so when it is given again the last one counts.
    // A count of -1 means that no ":COUNT" was given.
    if (name == "error-every") {
        // A count over all data requests: no page or count of its own.
        if (!hasValue || rule.value < 1 || rule.value > 1000000 || pageGiven || rule.count != -1) return false;
        faults.errorEvery = static_cast<int>(rule.value);
        return true;
    }
    for (const auto& m : modes) {
        // A value must be present exactly when the mode takes one, so "stall=5" and a bare
        // "trickle" both run through the table and end in false.
        if (name != m.name || hasValue != m.takesValue) continue;
        rule.kind = m.kind;
        if (m.kind == Kind::Error) {
            // The page is the value: "error-page=P".
            if (pageGiven || rule.value < 1 || rule.value > 0xFFFFFFFFL) return false;
            // Turns the value into the rule's page, so that takeFaults matches it like any "@PAGE"
            // rule.
            rule.page = static_cast<std::uint32_t>(rule.value);
        }
        if (m.kind == Kind::Trickle && (rule.value < 1 || rule.value > 60000)) return false;
        faults.rules.push_back(rule);
        return true;
    }
    return false;
}

// Tells whether a path still leads to the same unchanged file. Device and inode reveal a file
// replaced by another; size and modification time, down to the nanosecond, reveal one rewritten in
// place.
bool HeldBooks::Stamp::operator==(const Stamp& o) const
{
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
}

// The sweeper thread starts during construction and uses the mutex, the list and the condition
// variable at once, so those members must be declared before sweeper_.
HeldBooks::HeldBooks(size_t capacity, std::chrono::milliseconds idle)
    : capacity_(capacity), idle_(idle), sweeper_([this](std::stop_token stop) { letGoOfIdle(stop); })
{}

// Returns the open storage for a path, reusing the held one while the file is unchanged. Null
// means that the file is missing or cannot be opened, and nothing is then added to the list.
std::shared_ptr<cfb::CompoundStorage> HeldBooks::get(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return nullptr;
    // Taken before the open: a file replaced in between is opened again at the next request,
    // never served from the old one's tables.
    const Stamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    const auto now = std::chrono::steady_clock::now();
    // Held during the open as well, so that two requests for the same new book open it once and
    // the second finds it in the list.
    std::lock_guard lock(mutex_);
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (it->path != path) continue;
        if (it->stamp == stamp) {
            it->used = now;
            // Moves the entry to the front without copying it, and the iterator stays valid for
            // the return below. The order matters: both the capacity limit and the sweeper take
            // entries from the back.
            held_.splice(held_.begin(), held_, it);
            return it->storage;
        }
        held_.erase(it);  // the file changed: its tables may say anything now
        break;
    }
    auto storage = cfb::CompoundStorage::open(path, cfb::Access::Read);
    if (!storage) return nullptr;
    held_.push_front({path, stamp, storage, now});
    // Drops the least recently used entry. Requests still working with that storage hold their own
    // shared pointer, so it stays alive for them.
    if (held_.size() > capacity_) held_.pop_back();
    // Wakes the sweeper, which sleeps without a time limit while the list is empty.
    wake_.notify_one();
    return storage;
}

// Body of the sweeper thread: closes storages that went unused for the idle time. It holds the
// mutex except while waiting, and the stop token ends either wait early.
void HeldBooks::letGoOfIdle(std::stop_token stop)
{
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (held_.empty()) {
            wake_.wait(lock, stop, [this] { return !held_.empty(); });
            continue;
        }
        // The list runs from the most recently used: its end is the first to be let go.
        const auto due = held_.back().used + idle_;
        if (std::chrono::steady_clock::now() < due) {
            // The predicate is never true, so a notify from get() does not end this wait; only the
            // due time or a stop does. The due time is then worked out anew, since the entry may
            // have been used meanwhile: with 5 s idle, an entry used at 10 s is due at 15 s, but
            // used again at 12 s it stays until 17 s.
            wake_.wait_until(lock, stop, due, [] { return false; });
            continue;
        }
        // A request still reading it keeps the storage (and its lock) until it is done.
        held_.pop_back();
    }
}

Server::Server(Options options) : options_(std::move(options)) {}

// Fills the table that Login checks. listen() calls it before any connection thread exists, and
// handle() only reads the table, which is why it needs no lock. Without a users file the table
// stays empty and every login is refused.
bool Server::loadUsers()
{
    if (options_.usersFile.empty()) return true;
    std::ifstream in(options_.usersFile);
    if (!in) {
        std::fprintf(stderr, "folivo-server: cannot read %s\n", options_.usersFile.c_str());
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // Splits at the first colon, so a password may contain colons. Lines without a colon or
        // without a name are skipped silently.
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        // The name is stored in upper case and looked up that way, so logins ignore its ASCII
        // case, while the password must match exactly. A repeated name takes the last password.
        users_[upper(line.substr(0, colon))] = line.substr(colon + 1);
    }
    return true;
}

// Builds the index from "BOOKID-NUMBER" to file path by opening every .qvb file below the root and
// reading its catalog. Files that do not open or whose catalog is not in order are left out.
void Server::scanBooks()
{
    std::map<std::string, std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(options_.root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        if (upper(it->path().extension().string()) != ".QVB") continue;
        auto book = BookFile::open(it->path().string(), nullptr, cfb::Access::Read);
        if (!book || book->readCatalog() != CatalogStatus::Ok) continue;
        const std::string key =
            fieldText(book->header.bookId, sizeof book->header.bookId) + "-" + std::to_string(book->header.bookNumber);
        // emplace keeps the first path when two files carry the same book id and number; which one
        // that is depends on the order of the directory walk.
        found.emplace(key, it->path().string());
    }
    // Locked only to swap in the finished map, so other requests can use the old index during the
    // slow walk.
    std::lock_guard lock(mutex_);
    books_ = std::move(found);
}

// Looks in the index first and rescans the root on a miss, so a new book needs no restart, but
// each request for an unknown book costs a full scan. Returns an empty string when the book is
// still not found. The lock must be released before scanBooks(), which takes it itself.
std::string Server::findBook(const std::string& bookId, std::uint32_t bookNumber)
{
    const std::string key = bookId + "-" + std::to_string(bookNumber);
    {
        std::lock_guard lock(mutex_);
        if (auto it = books_.find(key); it != books_.end()) return it->second;
    }
    scanBooks();  // a book added since the last look
    std::lock_guard lock(mutex_);
    auto it = books_.find(key);
    return it == books_.end() ? std::string() : it->second;
}

// Combines all rules that match this reply into one set of faults and uses up one count of each.
// Page 0 stands for a reply without a page (SendTree), which only rules without a page can match.
// When two rules of the same kind match, the later value wins.
ReplyFaults Server::takeFaults(std::uint32_t page)
{
    ReplyFaults out;
    std::lock_guard lock(mutex_);
    for (FaultRule& rule : options_.faults.rules) {
        // A count of 0 is used up. A negative count never changes and so applies without limit.
        if (rule.count == 0 || (rule.page != 0 && rule.page != page)) continue;
        if (rule.count > 0) --rule.count;
        switch (rule.kind) {
        case FaultRule::Kind::IgnoreRange: out.ignoreRange = true; break;
        case FaultRule::Kind::CloseAfter: out.closeAfter = rule.value; break;
        case FaultRule::Kind::StallAfter: out.stallAfter = rule.value; break;
        case FaultRule::Kind::Stall: out.stallHeader = true; break;
        case FaultRule::Kind::Trickle: out.trickleMs = static_cast<int>(rule.value); break;
        case FaultRule::Kind::Error: out.error = true; break;
        case FaultRule::Kind::NoLength: out.noLength = true; break;
        case FaultRule::Kind::EndlessHeader: out.endlessHeader = true; break;
        case FaultRule::Kind::Hold: out.hold = true; break;
        }
    }
    return out;
}

void Server::delayReply() const
{
    // A server far away or under load: every reply comes that much later; the request is in
    // the log already.
    if (options_.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options_.delayMs));
}

void Server::logRequest(const std::string& line)
{
    if (!logFd_) return;
    // O_APPEND and one write per line: lines of concurrent connections never interleave.
    const ssize_t w = ::write(logFd_.get(), line.data(), line.size());
    (void)w;
}

bool Server::listen()
{
    // Users, log file and book index are ready before the socket listens, so the first connection
    // already finds all of them.
    if (!loadUsers()) return false;
    if (!options_.logFile.empty()) {
        logFd_.reset(::open(options_.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (!logFd_) {
            std::fprintf(stderr, "folivo-server: cannot write %s: %s\n", options_.logFile.c_str(),
                         std::strerror(errno));
            return false;
        }
    }
    scanBooks();
    listenFd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listenFd_) return false;
    const int on = 1;
    // Lets a restarted server take the same port again while connections of the previous run are
    // still in TIME_WAIT.
    setsockopt(listenFd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(options_.port));
    // Accepts numeric IPv4 addresses only: a name such as "localhost" is reported as a bad
    // address.
    if (inet_pton(AF_INET, options_.bind.c_str(), &address.sin_addr) != 1) {
        std::fprintf(stderr, "folivo-server: bad address %s\n", options_.bind.c_str());
        return false;
    }
    if (::bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_.get(), 64) != 0) {
        std::fprintf(stderr, "folivo-server: cannot listen on %s:%d: %s\n", options_.bind.c_str(), options_.port,
                     std::strerror(errno));
        return false;
    }
    socklen_t len = sizeof address;
    // Asks for the address really bound, since port 0 lets the system choose; port() passes the
    // result on to the caller.
    getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&address), &len);
    port_ = ntohs(address.sin_port);
    return true;
}

// Accepts connections until accept fails for a reason that waiting cannot cure, then returns.
// Signals are set up first, so that they are in effect before the first connection.
void Server::run()
{
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction release {};
    release.sa_handler = releaseHolds;
    // Restarts an interrupted accept, but not poll, which is why stall() and hold() deal with
    // EINTR themselves.
    release.sa_flags = SA_RESTART;
    sigemptyset(&release.sa_mask);
    sigaction(SIGUSR1, &release, nullptr);
    for (;;) {
        UniqueFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                // Out of file descriptors: the pending connection stays in the queue, and
                // accepting again at once would spin. The pause gives running threads time to
                // finish and free some.
                if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return;
        }
        // A client that connects and never finishes its request must not hold a thread forever.
        timeval idle{30, 0};
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
        // The thread owns the connection: it is closed when the request has been handled.
        std::thread([this, fd = std::move(fd)] { handle(fd.get()); }).detach();
    }
}

// Returns true when the target belongs to the static paths, even if the answer was a 404, and
// false when handle() must treat it as a protocol request.
bool Server::serveStatic(int fd, const std::string& target)
{
    std::string word, relative;
    if (!staticTarget(target, word, relative)) return false;
    logRequest("GET " + logField(word + relative) + "\n");
    delayReply();
    fs::path file = confinedPath(options_.webDir, relative);
    std::error_code ec;
    if (file.empty() || !fs::is_regular_file(file, ec)) {
        // The player pages and their script, when the web folder has none of its own.
        const bool topLevel = relative.find('/') == std::string::npos;
        // The built-in pages are offered only for names without a folder, so a missing
        // "media/a.mp3" gives a 404 without a look in playerDir.
        file = topLevel ? confinedPath(options_.playerDir, relative) : fs::path();
    }
    std::string body;
    if (!file.empty() && fs::is_regular_file(file, ec)) {
        std::ifstream in(file, std::ios::binary);
        body.assign(std::istreambuf_iterator<char>(in), {});
    } else {
        const std::string missing = "not found\n";
        sendAll(fd, "HTTP/1.0 404 Not Found\r\nServer: folivo-server\r\nContent-Type: text/plain\r\n"
                    "Content-Length: " +
                        std::to_string(missing.size()) + "\r\n\r\n" + missing);
        return true;
    }
    sendAll(fd, "HTTP/1.0 200 OK\r\nServer: folivo-server\r\nContent-Type: " + std::string(contentTypeOf(file)) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    sendAll(fd, body);
    shutdown(fd, SHUT_WR);
    return true;
}

// Handles the one request of a connection from reading to reply. Returning is what closes the
// connection, since the calling thread owns the descriptor and ends with this call. An unreadable
// request gets no reply at all.
void Server::handle(int fd)
{
    Request request;
    if (!readRequest(fd, request)) return;
    if (serveStatic(fd, request.target)) return;
    const BookRequest book = bookRequestOf(request);
    const Query& query = book.query;
    const std::string& bookId = book.bookId;
    const std::uint32_t bookNumber = book.bookNumber, page = book.page;
    const bool hasRef = book.hasRef, isPage = book.isPage;
    logRequest(requestLogLine(request, book));
    delayReply();

    if (query.command == "Login") {
        auto param = [&](const char* name) {
            auto it = query.params.find(name);
            return it == query.params.end() ? std::string() : it->second;
        };
        auto user = users_.find(upper(param("USER")));
        // The login result is a 4-byte body: all zeros for success, first byte 1 for failure. Only
        // a success also sets the session cookie.
        std::string status(4, '\0');
        std::string cookie;
        if (user != users_.end() && user->second == param("PASS")) {
            const std::string session = randomSession();
            {
                std::lock_guard lock(mutex_);
                sessions_.insert(session);
            }
            cookie = "Set-Cookie: USERID=" + session + "; path=/\r\n";
        } else {
            status[0] = 1;
        }
        sendAll(fd, reply(cookie, status));
        return;
    }

    const bool isData = query.command == "SendTree" || query.command == "SendText" || query.command == "SendImage";
    if (!isData && query.command != "Display") {
        sendAll(fd, reply("ERROR: " + utf8ToGbk("未知的请求!") + "\r\n", {}));
        return;
    }
    if (options_.requireLogin) {
        bool known;
        {
            std::lock_guard lock(mutex_);
            // A request without a cookie has an empty session, which never matches, because stored
            // ids have 32 digits.
            known = sessions_.count(request.session) > 0;
        }
        if (!known) {
            sendAll(fd, reply("LOGIN: TRUE\r\n", {}));
            return;
        }
    }

    // Empty both for a missing or malformed reference and for an unknown book, so the code below
    // treats these cases alike.
    const std::string path = hasRef ? findBook(bookId, bookNumber) : std::string();

    if (query.command == "Display") {
        std::string xml;
        if (!path.empty()) {
            // A file beside the book with the same name and the ending .xml is sent as it is. Only
            // without one is a short description built from the book's own header.
            const fs::path sidecar = fs::path(path).replace_extension(".xml");
            std::ifstream in(sidecar, std::ios::binary);
            if (in) {
                xml.assign(std::istreambuf_iterator<char>(in), {});
            } else if (auto book = BookFile::open(path, nullptr, cfb::Access::Read);
                       book && book->readCatalog() == CatalogStatus::Ok) {
                xml = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<QIVA_TEST_SHOW><RECORD>";
                xml += "<FIELD TYPE=\"3\" NAME=\"" + utf8ToGbk("题名") + "\">" +
                       xmlEscape(fieldText(book->header.title, sizeof book->header.title)) + "</FIELD>";
                xml += "<FIELD TYPE=\"3\" NAME=\"" + utf8ToGbk("书号") + "\">" + xmlEscape(bookId) + "-" +
                       std::to_string(bookNumber) + "</FIELD>";
                xml += "</RECORD></QIVA_TEST_SHOW>\r\n";
            }
        }
        // Reached without a usable book, or with an empty sidecar file: the client still gets
        // well-formed XML, just without a record.
        if (xml.empty()) xml = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<QIVA_TEST_SHOW></QIVA_TEST_SHOW>\r\n";
        sendAll(fd, reply("Content-Type: text/xml\r\n", xml));
        return;
    }

    const long number = ++dataRequests_;
    const std::string busy = "ERROR: " + utf8ToGbk("服务器忙!") + "\r\n";
    // The count covers all data requests, including those that would fail anyway: with 3, the
    // requests numbered 3, 6, 9 and so on get the error.
    if (options_.faults.errorEvery > 0 && number % options_.faults.errorEvery == 0) {
        sendAll(fd, reply(busy, "ignored body"));
        return;
    }
    Record record;
    std::string error;
    // The shared pointer keeps the storage open until this reply is finished, even if HeldBooks
    // lets go of it meanwhile.
    const auto storage = path.empty() ? nullptr : heldBooks_.get(path);
    if (path.empty()) {
        error = utf8ToGbk("没有找到图书!");
    } else if (query.command == "SendTree") {
        if (!storage || !readRecord(*storage, "Tree", record)) error = utf8ToGbk("目录数据错误!");
    } else if (query.command == "SendText") {
        if (!storage || !readRecord(*storage, "Text-" + std::to_string(page), record))
            error = utf8ToGbk("函数执行异常--SendText!");
    } else if (!storage || !readRecord(*storage, "Image-" + std::to_string(page), record)) {
        error = utf8ToGbk("没有找到页面!");
    }
    if (!error.empty()) {
        sendAll(fd, reply("ERROR: " + error + "\r\n", {}));
        return;
    }

    // Asked for only once the record has been read, so requests that fail on a missing book or
    // page do not use up a rule's count.
    const ReplyFaults faults = takeFaults(isPage ? page : 0);
    if (faults.error) {
        sendAll(fd, reply(busy, "ignored body"));
        return;
    }
    if (faults.stallHeader) {
        stall(fd);
        return;
    }
    if (faults.hold && !hold(fd)) return;
    if (faults.endlessHeader) {
        if (!sendAll(fd, "HTTP/1.0 200 OK\r\n")) return;
        const std::string pad = "X-Pad: " + std::string(1000, 'a') + "\r\n";
        // Ends only when sending fails, that is when the client has gone.
        while (sendAll(fd, pad)) {}
        return;
    }
    // A start beyond the end is cut to the body's size and gives an empty rest. For a body of 1000
    // bytes and a start of 400, the reply is a 206 with the last 600 bytes.
    size_t start = 0;
    if (!faults.ignoreRange && request.rangeStart > 0)
        start = std::min<size_t>(static_cast<size_t>(request.rangeStart), record.body.size());
    const std::string_view rest = record.body.substr(start);
    std::string head = "HTTP/1.0 " + std::string(start > 0 ? "206 Partial Content" : "200 OK") +
                       "\r\nServer: folivo-server\r\nContent-Type: application/octet-stream\r\n";
    // States the full remaining length even if a fault cuts the body short below, so a client can
    // tell that bytes are missing.
    if (!faults.noLength) head += "Content-Length: " + std::to_string(rest.size()) + "\r\n";
    head += "\r\n";
    if (!sendAll(fd, head)) return;

    // A negative closeAfter or stallAfter means that the fault is not set. When both are set, the
    // smaller one decides how much is sent.
    size_t limit = rest.size();
    if (faults.closeAfter >= 0) limit = std::min(limit, static_cast<size_t>(faults.closeAfter));
    if (faults.stallAfter >= 0) limit = std::min(limit, static_cast<size_t>(faults.stallAfter));
    const size_t piece = faults.trickleMs > 0 ? 1024 : 256 * 1024;
    for (size_t sent = 0; sent < limit;) {
        const size_t n = std::min(piece, limit - sent);
        if (!sendAll(fd, rest.data() + sent, n)) return;
        sent += n;
        // The pause falls between pieces and not after the last one: 2500 bytes go out as 1024,
        // 1024 and 452, with two pauses.
        if (faults.trickleMs > 0 && sent < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(faults.trickleMs));
    }
    // Stalls only if something was held back. A limit at or above the body's size lets the reply
    // end normally.
    if (faults.stallAfter >= 0 && limit < rest.size()) stall(fd);
    // close-after: returning closes the connection with the body cut short.
    shutdown(fd, SHUT_WR);
}

}  // namespace folivo::server
