// Runs a shell command and returns what it wrote on its standard output; `status` (may be null)
// gets its wait status as pclose() gives it.
#pragma once

#include <cstdio>
#include <string>

namespace folivo::test {

inline std::string commandOutput(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

}  // namespace folivo::test
