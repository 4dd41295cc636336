// Helpers of the network tests: a folivo-server process on a free loopback port, a raw socket
// peer for replies no well-behaved server sends, and small books made with the store.
#pragma once

#include "app/core/unique_fd.h"
#include "store/book_file.h"

#include <gtest/gtest.h>

#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nettest {

using folivo::test::TempDir;

using folivo::test::ServerProcess;

// Accepts connections on a loopback port; for each, records the request head and answers
// with `respond` (which may also stall or write forever).
class RawPeer {
public:
    using Responder = std::function<void(int fd, const std::string& request)>;
    explicit RawPeer(Responder respond) : respond_(std::move(respond))
    {
        fd_.reset(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_.get(), 8);
        socklen_t len = sizeof a;
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~RawPeer()
    {
        done_ = true;
        thread_.join();
    }
    int port() const { return port_; }
    std::vector<std::string> requests()
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    bool stopping() const { return done_; }

    static void sendText(int fd, const std::string& s) { send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

private:
    void loop()
    {
        while (!done_) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const folivo::UniqueFd c(accept(fd_.get(), nullptr, nullptr));
            if (!c) continue;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(c.get(), buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            respond_(c.get(), request);
        }
    }
    Responder respond_;
    folivo::UniqueFd fd_;
    int port_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

inline std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// A book "<dir>/<name>.QVB" with id TST / number 7, `pages` entries, each with an image page
// (format 7, `imageSize` random bytes) and a text page (format 101, compressed HTML).
inline void makeBook(const std::string& path, unsigned pages, size_t imageSize, const char* bookId = "TST",
                     std::uint32_t bookNumber = 7)
{
    auto book = folivo::BookFile::create(path);
    ASSERT_TRUE(book);
    book->header = {};
    book->header.version = 0x0300;
    std::strncpy(book->header.bookId, bookId, 5);
    book->header.bookNumber = bookNumber;
    std::strcpy(book->header.title, "Test book");
    book->header.entryCount = pages;
    book->header.flags = folivo::kBookHasImages | folivo::kBookHasText;
    book->entries.assign(pages, folivo::CatalogEntry{});
    for (unsigned i = 0; i < pages; ++i) {
        book->entries[i].level = 1;
        std::snprintf(book->entries[i].title, sizeof book->entries[i].title, "Page %u", i + 1);
        book->entries[i].flags = folivo::kEntryDownloadPage | folivo::kEntryHasPage;
        ASSERT_TRUE(book->writePage(folivo::PageKind::Image, i, 7, randomBytes(imageSize, i + 1)));
        ASSERT_TRUE(book->writePage(folivo::PageKind::Text, i, 101, "<p>page " + std::to_string(i + 1) + "</p>"));
    }
    ASSERT_TRUE(book->writeCatalog());
    ASSERT_TRUE(book->commit());
}

// The whole content of one stream of a book file (empty when missing).
inline std::string streamBytes(const std::string& path, const std::string& name)
{
    auto storage = folivo::cfb::CompoundStorage::open(path, folivo::cfb::Access::Read);
    if (!storage) return {};
    auto stream = storage->openStream(name, folivo::cfb::Access::Read);
    if (!stream) return {};
    std::string bytes(stream->size(), '\0');
    if (stream->read(bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size())) return {};
    return bytes;
}

}  // namespace nettest
