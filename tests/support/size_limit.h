// Runs a write as a full disk would stop it: in a child process that may not make any file
// larger than a given number of bytes (RLIMIT_FSIZE; the write then fails with EFBIG).
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

namespace folivo::test {

// What `write` returned in the child; false also when the child did not end normally.
inline bool writeWithSizeLimit(rlim_t limit, const std::function<bool()>& write)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit r{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &r);
        ::_exit(write() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace folivo::test
