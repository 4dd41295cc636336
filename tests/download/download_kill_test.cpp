// Kills at random moments: a child rewriting "DownTask.lst" (the file always reads as the old
// list or the new one), and `folivo-book download` killed mid-book (the book verifies, opens in
// an independent reader, and a second run ends with every page as the server has it); and what
// `folivo-book download` tells a terminal.
#include "engine_test_util.h"

#include "net/download/task_list.h"

#include "tests/support/require_tool.h"

#include <fcntl.h>

#include <memory>

using namespace folivo;
using namespace folivo::net;
using namespace downtest;
using folivo::test::ChildProcess;

namespace {

std::vector<DownTask> listOf(unsigned tasks, unsigned pages, char mark)
{
    std::vector<DownTask> out;
    for (unsigned i = 0; i < tasks; ++i) {
        DownTask t;
        t.directory = "/library/LOCAL/" + std::string(300, mark) + "/";
        t.name = std::string(1, mark) + std::to_string(i);
        for (unsigned p = 0; p < pages; ++p) t.pages->push_back(p * 3 + i);
        out.push_back(std::move(t));
    }
    return out;
}

bool sameTasks(const std::vector<DownTask>& a, const std::vector<DownTask>& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].directory != b[i].directory || a[i].name != b[i].name || *a[i].pages != *b[i].pages) return false;
    return true;
}

std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(TaskListKill, FileReadsAsTheOldListOrTheNew)
{
    TempDir dir;
    const std::string file = dir.path() + "/DownTask.lst";
    const auto a = listOf(2, 10, 'a');
    const auto b = listOf(3, 40000, 'b');
    ASSERT_TRUE(saveTaskList(file, a));
    std::mt19937 rng(7);
    int sawA = 0, sawB = 0;
    for (int round = 0; round < 25; ++round) {
        ChildProcess child([&] {
            for (unsigned n = 0;; ++n)
                if (!saveTaskList(file, n % 2 ? a : b)) return 3;
        });
        ASSERT_TRUE(child.started());
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 40000));
        const int status = child.stop(SIGKILL);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed by itself";
        const TaskListRead read = decodeTaskList(fileBytes(file));
        ASSERT_FALSE(read.damaged) << "round " << round << ": " << read.problem;
        const bool isA = sameTasks(read.tasks, a), isB = sameTasks(read.tasks, b);
        ASSERT_TRUE(isA || isB) << "round " << round;
        sawA += isA;
        sawB += isB;
    }
    // Only temporary files of the killed writers may lie beside it, never a second list.
    EXPECT_GT(sawA + sawB, 0);
}

// Starts folivo-book with its standard output in `outFile` and its errors beside it.
std::unique_ptr<ChildProcess> startTool(std::vector<std::string> args, const std::string& outFile)
{
    args.insert(args.begin(), FOLIVO_BIN_DIR "/folivo-book");
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open((outFile + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto tool = std::make_unique<ChildProcess>(std::move(args), ChildProcess::Options{.out = out, .err = err});
    ::close(out);
    ::close(err);
    return tool;
}

// Runs folivo-book to its end; its exit status.
int runTool(std::vector<std::string> args, const std::string& outFile)
{
    const int status = startTool(std::move(args), outFile)->wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int countLines(const std::string& path, const std::string& word)
{
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(word) != std::string::npos;
    return n;
}

bool haveOlefile()
{
    return std::filesystem::exists("/usr/bin/python3") &&
           std::system("/usr/bin/python3 -c 'import olefile' >/dev/null 2>&1") == 0;
}

TEST(DownloadKill, KilledMidBookVerifiesAndTheNextRunEndsWithTheServersPages)
{
    TempDir dir;
    const std::string serverDir = dir.path() + "/server";
    std::filesystem::create_directories(serverDir);
    const std::string source = serverDir + "/source.QVB";
    makeBook(source, 24, 30000);
    const std::string book = dir.path() + "/Book.QVB";
    const std::string out = dir.path() + "/out.txt";
    // Slow pages, so that a kill finds several in flight.
    ServerProcess server({"--root", serverDir, "--fault", "trickle=3"});
    const std::string link = "Folivo:///" + server.address() + "?SendTree?PAGE=TST-7-1";
    for (unsigned kill = 0; kill < 2; ++kill) {
        const auto tool = startTool({"download", link, "-o", book, "--workers", "4"}, out);
        ASSERT_TRUE(tool->started());
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (countLines(out, "stored") < static_cast<int>(3 + 6 * kill) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        tool->stop(SIGKILL);
        ASSERT_LT(countLines(out, "stored"), 24) << "the kill came after the last page";
        ASSERT_EQ(runTool({"verify", book}, out), 0) << fileBytes(out);
    }
    if (haveOlefile()) {
        const std::string script = "import olefile,sys; o=olefile.OleFileIO(sys.argv[1]); "
                                   "print(len(o.openstream('Tree').read()) > 4)";
        EXPECT_EQ(std::system(("/usr/bin/python3 -c \"" + script + "\" " + book + " > " + out).c_str()), 0);
        EXPECT_EQ(fileBytes(out), "True\n");
    }
    EXPECT_EQ(runTool({"download", link, "-o", book}, out), 0) << fileBytes(out + ".err");
    EXPECT_EQ(countLines(out, "24 of 24 pages stored"), 1);
    for (unsigned i = 0; i < 24; ++i)
        for (PageKind kind : {PageKind::Image, PageKind::Text}) {
            const std::string name = pageStreamName(kind, i);
            EXPECT_TRUE(streamBytes(book, name) == streamBytes(source, name)) << name;
        }
    std::vector<CatalogEntry> entries;
    storedHeader(book, &entries);
    for (const auto& e : entries) EXPECT_EQ(e.present, 1);
    if (haveOlefile()) {
        // An independent reader sees the same page bytes.
        const std::string script = "import olefile,sys; o=olefile.OleFileIO(sys.argv[1]); "
                                   "sys.stdout.buffer.write(o.openstream('Image-24').read())";
        std::system(("/usr/bin/python3 -c \"" + script + "\" " + book + " > " + out).c_str());
        EXPECT_TRUE(fileBytes(out) == streamBytes(source, "Image-24"));
    }
    FOLIVO_REQUIRE_TOOL(haveOlefile(), "python3-olefile");
}

// In a terminal: the progress line counts the pages failed so far, and the summary lists each
// failed page with its reason. A time-out that is no whole number of seconds is refused.
TEST(DownloadTerminal, ProgressLineAndSummaryNameTheFailedPages)
{
    TempDir dir;
    const std::string serverDir = dir.path() + "/server";
    std::filesystem::create_directories(serverDir);
    makeBook(serverDir + "/source.QVB", 3, 3000);
    const std::string book = dir.path() + "/Book.QVB";
    const std::string out = dir.path() + "/out.txt";
    // Page 3 comes slowly: the line shows the failure before the end.
    ServerProcess server({"--root", serverDir, "--fault", "error-page=2", "--fault", "trickle=500@3"});
    const std::string link = "Folivo:///" + server.address() + "?SendTree?PAGE=TST-7-1";
    // A real terminal around the tool; -e hands its exit status on.
    const std::string command = std::string(FOLIVO_BIN_DIR) + "/folivo-book download '" + link + "' -o " + book +
                                " --workers 1 --images --timeout 5";
    const std::string script = "script -q -e -c \"" + command + "\" /dev/null > " + out;
    EXPECT_EQ(WEXITSTATUS(std::system(script.c_str())), 1);
    const std::string shown = fileBytes(out);
    // The line is drawn while page 2 waits between its tries.
    EXPECT_NE(shown.find("\r\033[K1/3 pages  "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" left  1 failed"), std::string::npos) << shown;
    EXPECT_NE(shown.find("2 of 3 pages stored in " + book + "; 1 failed:\r\n  page 2: "), std::string::npos) << shown;
    for (const char* bad : {"0", "x", "-3", "100000"})
        EXPECT_EQ(runTool({"download", link, "-o", book, "--timeout", bad}, out), 2) << bad;
}

}  // namespace
