// folivo-server --root DIR [--port N] [--bind ADDR] [--users FILE] [--require-login]
//               [--web DIR] [--log FILE] [--delay MS] [--fault MODE]...
// Prints "listening on http://ADDR:PORT/" once it accepts connections.
#include "server.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Goes to stderr even for --help, so a script that reads stdout for the "listening on" line does
// not get this text mixed into it. It does not exit: each caller picks its own status, 0 for help
// and 2 for a bad command line.
void usage()
{
    std::fprintf(stderr, "usage: folivo-server --root DIR [--port N] [--bind ADDR] [--users FILE] [--require-login]\n"
                         "                     [--web DIR] [--log FILE] [--delay MS] [--fault MODE]...\n"
                         "  --port N          listening port (default 8080; 0 picks a free one)\n"
                         "  --bind ADDR       listening address (default 127.0.0.1)\n"
                         "  --users FILE      lines \"USER:PASSWORD\" allowed to log in\n"
                         "  --require-login   data requests need a session cookie (reply LOGIN: TRUE)\n"
                         "  --web DIR         serve DIR under /ORBIWEB/ and /TALAWEB/ (media files, player\n"
                         "                    pages); the program's own player pages fill in the rest\n"
                         "  --log FILE        append one line per request, written as it arrives:\n"
                         "                    COMMAND page=PAGE|- range=START|- book=BOOKID-NUMBER|-\n"
                         "  --delay MS        every reply waits MS milliseconds after its request\n"
                         "  --fault MODE[@PAGE][:COUNT]  misbehave on data replies (SendTree, SendImage,\n"
                         "                    SendText); @PAGE: only SendImage/SendText of that page;\n"
                         "                    :COUNT: only the first COUNT replies it matches; repeatable\n"
                         "fault modes:\n"
                         "  close-after=N     close the connection after N body bytes\n"
                         "  stall-after=N     send N body bytes, then hold the connection silent\n"
                         "  stall             send nothing, not even the header\n"
                         "  trickle=MS        the body in 1024-byte pieces, MS milliseconds apart\n"
                         "  ignore-range      whole body from byte 0 whatever Range asks (200 OK)\n"
                         "  error-page=P      an ERROR header instead of page P (no @PAGE; :COUNT allowed)\n"
                         "  error-every=N     an ERROR header on every Nth data request (no @ or :)\n"
                         "  no-length         no Content-Length line\n"
                         "  endless-header    header lines without end\n"
                         "  hold              send nothing until the server gets SIGUSR1; from then on\n"
                         "                    no reply is held\n");
}

// The program's own player pages: installed beside the data files, or in the source tree's
// res/web when run from the build tree.
std::string playerPagesDir()
{
    std::error_code ec;
    // The link names the running binary wherever it was started from, so neither the working
    // directory nor argv[0] matters. Two parent_path() steps drop the file name and its directory:
    // /usr/bin/folivo-server leads to /usr/share/folivo/web.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto installed = exe.parent_path().parent_path() / "share" / "folivo" / "web";
        // One known page stands for the whole folder: without main_audio.html there, the directory
        // fixed at build time is used. The same fallback applies when the link cannot be read.
        if (std::filesystem::exists(installed / "main_audio.html", ec)) return installed.string();
    }
    return FOLIVO_PLAYER_DIR;
}

}  // namespace

// Reads the options from left to right, then hands them to the server. The exit status is 2 for a
// bad command line, 1 when listening fails, and 0 after --help or once run() returns.
int main(int argc, char** argv)
{
    folivo::server::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the current option and moves i past it, so the loop does not
        // read the value as an option. An option that stands last without its value ends the
        // program with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--root")
            options.root = value();
        else if (arg == "--port")
            options.port = std::atoi(value().c_str());
        else if (arg == "--bind")
            options.bind = value();
        else if (arg == "--users")
            options.usersFile = value();
        else if (arg == "--web")
            options.webDir = value();
        else if (arg == "--log")
            options.logFile = value();
        else if (arg == "--delay") {
            const std::string text = value();
            char* end = nullptr;
            const long ms = std::strtol(text.c_str(), &end, 10);
            // All of the text must be a number: "250" passes, "250ms" leaves end on the "m" and is
            // refused. The empty text needs its own test, since end then already points at the
            // terminator. A number too large for long comes back as LONG_MAX and fails the upper
            // limit of 600000, ten minutes.
            if (text.empty() || *end != '\0' || ms < 0 || ms > 600000) {
                usage();
                return 2;
            }
            options.delayMs = static_cast<int>(ms);
        } else if (arg == "--require-login")
            options.requireLogin = true;
        else if (arg == "--fault") {
            const std::string mode = value();
            // Each accepted --fault adds to options.faults, so the option can be repeated. A known
            // mode with a bad value, page or count also ends here with the same message.
            if (!folivo::server::parseFault(mode, options.faults)) {
                std::fprintf(stderr, "folivo-server: unknown fault mode %s\n", mode.c_str());
                return 2;
            }
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else {
            usage();
            return 2;
        }
    }
    // Checked after the loop because the options may come in any order. An empty root covers both
    // a missing --root and one given as an empty string.
    if (options.root.empty() || options.port < 0 || options.port > 65535) {
        usage();
        return 2;
    }
    options.playerDir = playerPagesDir();
    folivo::server::Server server(options);
    if (!server.listen()) return 1;
    // port() rather than options.port: with --port 0 the system picks the port, and this line is
    // where a caller learns it.
    std::printf("listening on http://%s:%d/\n", options.bind.c_str(), server.port());
    // On a pipe stdout is buffered in blocks and run() keeps the program busy, so without the
    // flush a waiting parent process would not see the line.
    std::fflush(stdout);
    server.run();
    return 0;
}
