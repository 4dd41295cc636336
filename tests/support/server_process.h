// Runs the reference server folivo-server with the given arguments on a free loopback port
// (--port 0 is added; the port is read from its first line) and stops it at the end.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace folivo::test {

class ServerProcess {
public:
    explicit ServerProcess(std::vector<std::string> args)
    {
        args.insert(args.begin(), FOLIVO_BIN_DIR "/folivo-server");
        args.push_back("--port");
        args.push_back("0");
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        const size_t colon = line.rfind(':');
        if (line.rfind("listening on ", 0) == 0 && colon != std::string::npos)
            port_ = std::atoi(line.c_str() + colon + 1);
    }
    ~ServerProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    // The server program's address as a link carries it (no scheme), and as a URL.
    std::string address() const { return "127.0.0.1:" + std::to_string(port_) + "/cgi/Reader.dll"; }
    std::string url() const { return "HTTP://" + address(); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace folivo::test
