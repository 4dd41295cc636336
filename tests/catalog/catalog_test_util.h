// Helpers of the catalog view's tests: a home of their own, books made with `folivo-book pack`,
// folivo-server on a free loopback port, and a loop that runs the interface thread until a
// condition holds.
#pragma once

#include "app/core/app_state.h"
#include "app/core/gbk.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/core_app.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_home.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace cattest {

using folivo::test::testHome;
inline const bool homeReady = !testHome().empty();

using folivo::test::runUntil;

// Runs the interface thread for a while (to see that nothing more happens).
inline void runFor(std::chrono::milliseconds time)
{
    runUntil([] { return false; }, time);
}

using folivo::test::TempDir;

// Another process holding the file's lock for writing, as another reader would; once it is
// made, the lock is held (else the child did not start: check started()).
inline std::unique_ptr<folivo::test::ChildProcess> holdInAnotherProcess(const std::string& path)
{
    auto holder = std::make_unique<folivo::test::ChildProcess>(
        [path] {
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0 || flock(fd, LOCK_EX) != 0) return 1;
            for (;;) pause();
        },
        folivo::test::ChildOptions{.stopSignal = SIGKILL});
    const bool held = holder->started() && runUntil([&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const bool busy = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (fd >= 0) ::close(fd);
        return busy;
    });
    if (!held) holder->stop(SIGKILL);
    return holder;
}

// While it lives, this thread is refused writing to a file without write permission even when
// the tests run as root: its effective capabilities lose CAP_DAC_OVERRIDE (permitted keeps it,
// so it comes back at the end). The raw system calls change the calling thread only.
class WritesRefused {
public:
    WritesRefused()
    {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        ok_ = syscall(SYS_capget, &header_, saved_) == 0;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
        if (ok_) ok_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WritesRefused()
    {
        if (ok_) syscall(SYS_capset, &header_, saved_);
    }
    WritesRefused(const WritesRefused&) = delete;
    WritesRefused& operator=(const WritesRefused&) = delete;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool ok_ = false;
};

inline void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}
inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a program and waits for it; its exit status.
inline int runProgram(std::vector<std::string> args)
{
    const int status = folivo::test::ChildProcess(std::move(args)).wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program-wide reading state as a fresh start leaves it.
inline void resetReadingState()
{
    folivo::ShuttingDown = false;
    folivo::HandoverMode = 0;
    folivo::showText = false;
}

// One catalog entry of a test book. Pages are files written beside the manifest.
struct TestEntry {
    int level = 1;
    std::string title;  // UTF-8
    int flags = 3;      // DownloadPage | HasPage
    int present = 1;
    std::string image;  // bytes of a ".png" page ("" = none)
    std::string text;   // bytes of a ".htm" page ("" = none)
};

struct TestBook {
    std::string title = "测试图书";
    std::string bookId = "TST";
    unsigned bookNumber = 7;
    std::vector<std::string> searchText;
    int flags = 0x05;  // HasText | HasImages
    unsigned startEntry = 0;
    int version = 0x0300;
    std::string url;  // "" = no "Url" stream
    std::vector<TestEntry> entries;
};

// The image page bytes of entry i in the standard books.
inline std::string imageBytes(size_t i)
{
    return "IMAGE-PAGE-" + std::to_string(i + 1) + std::string(3000, char('a' + i % 26));
}
inline std::string textBytes(size_t i)
{
    return "<html><body><p>page " + std::to_string(i + 1) + "</p></body></html>";
}

// Packs `book` with folivo-book into `path`.
inline void packBook(const TestBook& book, const std::string& path)
{
    const std::string dir = path + ".src";
    std::filesystem::create_directories(dir);
    QJsonObject m;
    m["version"] = book.version;
    m["bookId"] = QString::fromStdString(book.bookId);
    m["bookNumber"] = double(book.bookNumber);
    QJsonArray search;
    for (const auto& s : book.searchText) search.append(QString::fromStdString(s));
    m["searchText"] = search;
    m["title"] = QString::fromStdString(book.title);
    m["flags"] = book.flags;
    m["startEntry"] = double(book.startEntry);
    if (!book.url.empty()) m["url"] = QString::fromStdString(book.url);
    QJsonArray entries;
    for (size_t i = 0; i < book.entries.size(); ++i) {
        const TestEntry& e = book.entries[i];
        QJsonObject o;
        o["level"] = e.level;
        o["title"] = QString::fromStdString(e.title);
        o["flags"] = e.flags;
        o["present"] = e.present;
        if (!e.image.empty()) {
            writeFile(dir + "/i" + std::to_string(i) + ".png", e.image);
            o["image"] = QString::fromStdString("i" + std::to_string(i) + ".png");
        }
        if (!e.text.empty()) {
            writeFile(dir + "/t" + std::to_string(i) + ".htm", e.text);
            o["text"] = QString::fromStdString("t" + std::to_string(i) + ".htm");
        }
        entries.append(o);
    }
    m["entries"] = entries;
    writeFile(dir + "/manifest.json", QJsonDocument(m).toJson().toStdString());
    ASSERT_EQ(runProgram({FOLIVO_BIN_DIR "/folivo-book", "pack", dir + "/manifest.json", "-o", path}), 0) << path;
}

// A flat book of `pages` pages, each with an image and a text page.
inline TestBook flatBook(size_t pages)
{
    TestBook b;
    for (size_t i = 0; i < pages; ++i)
        b.entries.push_back({1, "Page " + std::to_string(i + 1), 3, 1, imageBytes(i), textBytes(i)});
    return b;
}

// A book with headings: 0 "第一章" (heading), 1 page (stored), 2 page (not stored), 3 "第二章"
// (heading), 4 page (not stored).
inline TestBook chapterBook()
{
    TestBook b;
    b.entries = {
        {1, "第一章", 0, 0, "", ""}, {2, "Page A", 3, 1, imageBytes(1), textBytes(1)},
        {2, "Page B", 3, 0, "", ""}, {1, "第二章", 0, 0, "", ""},
        {2, "Page C", 3, 0, "", ""},
    };
    return b;
}

using folivo::test::ServerProcess;

}  // namespace cattest
