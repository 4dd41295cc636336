// Runs the reference server folivo-server with the given arguments on a free loopback port
// (--port 0 is added; the port is read from its first line) and stops it at the end. The server
// ends with the test process however that ends (tests/support/child_process.h).
#pragma once

#include "tests/support/child_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace folivo::test {

class ServerProcess {
public:
    explicit ServerProcess(std::vector<std::string> args)
    {
        args.insert(args.begin(), FOLIVO_BIN_DIR "/folivo-server");
        args.push_back("--port");
        args.push_back("0");
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        process_.emplace(std::move(args), ChildProcess::Options{.out = out[1]});
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        const size_t colon = line.rfind(':');
        if (line.rfind("listening on ", 0) == 0 && colon != std::string::npos)
            port_ = std::atoi(line.c_str() + colon + 1);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return process_ ? process_->pid() : -1; }
    // The server program's address as a link carries it (no scheme), and as a URL.
    std::string address() const { return "127.0.0.1:" + std::to_string(port_) + "/cgi/Reader.dll"; }
    std::string url() const { return "HTTP://" + address(); }

private:
    std::optional<ChildProcess> process_;
    int port_ = 0;
};

}  // namespace folivo::test
