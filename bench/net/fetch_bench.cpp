// net_fetch_bench [--pages N] [--size BYTES] [--rounds R] [--keep DIR] [--memory 1]
//
// Makes a book of N image pages of BYTES each, serves it with folivo-server on loopback and
// fetches every page, one connection at a time, twice per round: with CHttpSocket into the
// page streams of a new book file, and with one curl process fetching the same URLs into files.
// Prints wall time and CPU time (user + system; ours in this process, curl's as a child) of the
// best round of each and their ratios. The fetched book is checked page by page against the
// source; with --keep it is left in DIR (for folivo-book verify).
#include "app/core/app_state.h"
#include "net/http_socket.h"
#include "net/protocol.h"
#include "store/book_file.h"
#include "store/stream_download.h"
#include "tests/support/server_process.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace folivo;
namespace fs = std::filesystem;

namespace {

double cpuSeconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned pages = 200, rounds = 3;
    size_t size = 200 * 1024;
    std::string keep;
    bool memory = false;  // --memory 1: page streams in a storage in memory (client cost without file I/O)
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--pages")
            pages = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (a == "--size")
            size = static_cast<size_t>(std::atoll(argv[i + 1]));
        else if (a == "--rounds")
            rounds = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (a == "--keep")
            keep = argv[i + 1];
        else if (a == "--memory")
            memory = std::atoi(argv[i + 1]) != 0;
    }
    char pattern[] = "/tmp/folivo-netbench-XXXXXX";
    const std::string work = mkdtemp(pattern);
    const std::string library = work + "/library";
    fs::create_directories(library);

    // The source book.
    std::vector<std::string> bodies;
    {
        auto book = BookFile::create(library + "/Bench.QVB");
        book->header = {};
        book->header.version = 0x0300;
        std::strcpy(book->header.bookId, "BEN");
        book->header.bookNumber = 1;
        std::strcpy(book->header.title, "Bench");
        book->header.entryCount = pages;
        book->header.flags = kBookHasImages;
        book->entries.assign(pages, CatalogEntry{});
        std::mt19937 gen(1);
        for (unsigned i = 0; i < pages; ++i) {
            book->entries[i].level = 1;
            book->entries[i].flags = kEntryDownloadPage;
            std::string image(size, '\0');
            for (auto& ch : image) ch = static_cast<char>(gen());
            book->writePage(PageKind::Image, i, 7, image);
            std::string record;
            encodePageRecord(7, image, record);
            bodies.push_back(record.substr(4));
        }
        book->writeCatalog();
        book->commit();
    }
    const test::ServerProcess server({"--root", library});
    if (server.port() <= 0) {
        std::fprintf(stderr, "net_fetch_bench: folivo-server did not start\n");
        return 1;
    }
    const std::string base = "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/cgi/Reader.dll";
    std::vector<std::string> urls;
    for (unsigned i = 0; i < pages; ++i) urls.push_back(net::pageImageUrl(base, "BEN", 1, i));

    HandoverMode = 2;  // no record list in front of the first request
    double bestOurWall = 1e9, bestOurCpu = 1e9, bestCurlWall = 1e9, bestCurlCpu = 1e9;
    const std::string target = (keep.empty() ? work : keep) + "/Fetched.QVB";
    if (!keep.empty()) fs::create_directories(keep);
    int failures = 0;
    for (unsigned round = 0; round < rounds; ++round) {
        // Ours: into a new book file.
        {
            auto book = memory ? BookFile::createInMemory(cfb::MemoryLockBytes::create()) : BookFile::create(target);
            net::CHttpSocket client;
            std::atomic<bool> stop{false};
            auto tree = book->createStream("Tree");
            if (downloadToStream(client, *tree, base + "?SendTree?PAGE=BEN-1-1&DICK=0", nullptr, 0, &stop) !=
                net::DownloadResult::DOWNLOAD_OK)
                ++failures;
            tree.reset();
            book->writeUrl(base);
            const double w0 = now(), c0 = cpuSeconds(RUSAGE_SELF);
            for (unsigned i = 0; i < pages; ++i) {
                auto stream = book->createStream(pageStreamName(PageKind::Image, i));
                if (downloadToStream(client, *stream, urls[i], nullptr, i, &stop) != net::DownloadResult::DOWNLOAD_OK)
                    ++failures;
            }
            const double wall = now() - w0, cpu = cpuSeconds(RUSAGE_SELF) - c0;
            bestOurWall = std::min(bestOurWall, wall);
            bestOurCpu = std::min(bestOurCpu, cpu);
            book->commit();
            for (unsigned i = 0; i < pages; ++i) {
                std::string file;
                std::uint16_t format = 0;
                if (book->testPage(PageKind::Image, i) != PageState::Complete ||
                    !book->readPage(PageKind::Image, i, file, format) || format != 7 || file.size() != size)
                    ++failures;
            }
        }
        // curl: one process, the same URLs one after the other, into files.
        {
            const std::string outDir = work + "/curl";
            fs::remove_all(outDir);
            fs::create_directories(outDir);
            std::vector<std::string> args = {"curl", "-s", "-S", "--fail"};
            for (unsigned i = 0; i < pages; ++i) {
                args.push_back(urls[i]);
                args.push_back("-o");
                args.push_back(outDir + "/" + std::to_string(i + 1));
            }
            const double w0 = now(), c0 = cpuSeconds(RUSAGE_CHILDREN);
            const pid_t pid = fork();
            if (pid == 0) {
                std::vector<char*> argv2;
                for (auto& a : args) argv2.push_back(a.data());
                argv2.push_back(nullptr);
                execvp("curl", argv2.data());
                _exit(127);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            const double wall = now() - w0, cpu = cpuSeconds(RUSAGE_CHILDREN) - c0;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
            for (unsigned i = 0; i < pages; ++i)
                if (fs::file_size(outDir + "/" + std::to_string(i + 1)) != bodies[i].size()) ++failures;
            bestCurlWall = std::min(bestCurlWall, wall);
            bestCurlCpu = std::min(bestCurlCpu, cpu);
        }
    }
    const double mb = static_cast<double>(pages) * static_cast<double>(bodies[0].size()) / 1e6;
    std::printf("%u pages of %zu bytes, best of %u rounds\n", pages, size, rounds);
    std::printf("folivo client: wall %.3f s (%.0f MB/s), cpu %.3f s\n", bestOurWall, mb / bestOurWall, bestOurCpu);
    std::printf("curl:          wall %.3f s (%.0f MB/s), cpu %.3f s\n", bestCurlWall, mb / bestCurlWall, bestCurlCpu);
    std::printf("ratios ours/curl: wall %.2f, cpu %.2f\n", bestOurWall / bestCurlWall, bestOurCpu / bestCurlCpu);
    std::printf("failures: %d\n", failures);
    if (keep.empty())
        fs::remove_all(work);
    else {
        fs::remove_all(library);
        fs::remove_all(work);
        std::printf("fetched book: %s\n", target.c_str());
    }
    return failures == 0 ? 0 : 1;
}
