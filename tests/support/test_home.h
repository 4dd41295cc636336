// Gives the test program a home of its own (settings, library, runtime folder), so that tests
// never touch the user's files and a running Folivo never sees them. Include it once per
// test program; it takes effect before main(). The home and the program's shared block go
// when the test program ends (not when a child it forked ends).
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace folivo::test {

inline const std::string& testHome()
{
    static const std::string home = [] {
        char pattern[] = "/tmp/folivo-test-XXXXXX";
        std::string dir = mkdtemp(pattern);
        for (const char* sub : {"/config", "/data", "/run", "/tmp"}) std::filesystem::create_directories(dir + sub);
        std::filesystem::permissions(dir + "/run", std::filesystem::perms::owner_all);
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
        setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Shared blocks of this program get names of their own: tests run side by side.
        setenv("FOLIVO_SHM_TAG", ("t" + std::to_string(getpid())).c_str(), 1);
        // Kept in plain storage: the handler runs after the strings here are destroyed.
        static char saved[sizeof pattern];
        static pid_t owner = getpid();
        std::memcpy(saved, dir.c_str(), sizeof pattern);
        std::atexit([] {
            if (getpid() != owner) return;
            std::error_code ignored;
            std::filesystem::remove_all(saved, ignored);
            shm_unlink(("/folivo-" + std::to_string(geteuid()) + "-BOOK_BUFFER-t" + std::to_string(owner)).c_str());
        });
        return dir;
    }();
    return home;
}

inline const bool homeReady = !testHome().empty();

}  // namespace folivo::test
