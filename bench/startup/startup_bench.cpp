// startup_bench: the time from process start to the first painted frame, Folivo's main window
// against a bare Qt main window (bare_window), started the same way, alternating, in one run.
//
//   startup_bench [--rounds N] [--platform offscreen|xcb] [--display :N]
//
// Each program runs in a home of its own (settings naming an empty library, its own runtime
// folder); a first start of each, not counted, ends as a user's session does and so writes what a
// first session writes (the desktop entry, the key file, the text style, the drawn theme icons),
// so the counted starts are the everyday ones, with nothing to open. The clock starts just before
// the process is spawned and stops when it reports its first paint on its standard output. The
// report also says whether Qt WebEngine or Poppler was loaded by then.
#include "bench/support/median.h"
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using folivo::bench::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Start {
    double ms = 0;
    std::string report;
    bool ok = false;
};

std::string makeHome()
{
    char pattern[] = "/tmp/folivo-startup-XXXXXX";
    const std::string home = mkdtemp(pattern);
    for (const char* sub : {"/config/Quorvel", "/data", "/cache", "/run", "/library/LOCAL", "/library/DELETE"})
        fs::create_directories(home + sub);
    fs::permissions(home + "/run", fs::perms::owner_all);
    std::ofstream(home + "/config/Quorvel/Folivo.ini") << "[3.0]\nPATH=" << home << "/library\n";
    return home;
}

Start runOnce(const std::string& program, const std::string& home, const std::vector<std::string>& env)
{
    std::vector<std::string> vars = env;
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{{"HOME", home},
                                                                               {"XDG_CONFIG_HOME", home + "/config"},
                                                                               {"XDG_DATA_HOME", home + "/data"},
                                                                               {"XDG_CACHE_HOME", home + "/cache"},
                                                                               {"XDG_RUNTIME_DIR", home + "/run"},
                                                                               {"TMPDIR", home}})
        vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        const std::string s = *e;
        const bool replaced = std::any_of(vars.begin(), vars.end(), [&](const std::string& v) {
            return s.compare(0, v.find('=') + 1, v, 0, v.find('=') + 1) == 0;
        });
        if (!replaced) envp.push_back(*e);
    }
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Qt's warnings of the platform plug-in (the offscreen one has no size hints) are no result.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    const auto begin = Clock::now();
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    Start s;
    if (spawned == 0) {
        char buf[256];
        std::string line;
        ssize_t n;
        while (line.find('\n') == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0) line.append(buf, n);
        s.ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        s.ok = line.rfind("painted", 0) == 0;
        s.report = line.substr(0, line.find('\n'));
        int status = 0;
        waitpid(pid, &status, 0);
    }
    close(out[0]);
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 15;
    std::string platform = "offscreen";
    std::string display;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--rounds"))
            rounds = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--platform"))
            platform = argv[i + 1];
        else if (!std::strcmp(argv[i], "--display"))
            display = argv[i + 1];
    }
    const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
    std::vector<std::string> env = {"QT_QPA_PLATFORM=" + platform};
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    const std::string programs[2] = {(dir / "startup_bare_window").string(), (dir / "startup_folivo_window").string()};
    std::vector<double> times[2];
    std::string reports[2];
    const std::string homes[2] = {makeHome(), makeHome()};
    // One start of each first, not counted: the page cache then holds both programs' libraries.
    std::vector<std::string> warmUp = env;
    warmUp.push_back("STARTUP_BENCH_WARMUP=1");
    for (int p = 0; p < 2; ++p) runOnce(programs[p], homes[p], warmUp);
    for (int r = 0; r < rounds; ++r) {
        for (int p = 0; p < 2; ++p) {
            const Start s = runOnce(programs[p], homes[p], env);
            if (!s.ok) {
                std::fprintf(stderr, "startup_bench: %s did not report a painted frame\n", programs[p].c_str());
                for (const std::string& home : homes) fs::remove_all(home);
                return 1;
            }
            times[p].push_back(s.ms);
            reports[p] = s.report;
        }
    }
    for (const std::string& home : homes) fs::remove_all(home);
    const double bare = median(times[0]);
    const double folivo = median(times[1]);
    std::printf("platform %s%s, %d rounds, median ms from spawn to first painted frame\n", platform.c_str(),
                display.empty() ? "" : (" " + display).c_str(), rounds);
    std::printf("  bare QMainWindow  %8.1f   (%s)\n", bare, reports[0].c_str());
    std::printf("  Folivo            %8.1f   (%s)\n", folivo, reports[1].c_str());
    std::printf("  ratio             %8.2f   (target <= 1.30)\n", bare > 0 ? folivo / bare : 0.0);
    return 0;
}
