/*
 * Turns raw counts and times of a download run into speed, time left and short texts. It keeps no
 * state, so the caller supplies both time points.
 */
#include "net/download/transfer_figures.h"

#include <cstdio>

namespace folivo::net {

TransferFigures transferFigures(std::size_t wanted, std::size_t stored, std::size_t failed, std::uint64_t bytes,
                                std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now)
{
    TransferFigures f;
    f.wanted = wanted;
    f.stored = stored;
    f.failed = failed;
    f.bytes = bytes;
    f.seconds = std::chrono::duration<double>(now - start).count();
    // With no time elapsed the speed stays 0, avoiding a division by zero.
    if (f.seconds > 0) f.bytesPerSecond = static_cast<double>(bytes) / f.seconds;
    const std::size_t done = f.ended();
    // Failed pages count as ended: 20 of 100 in 40 s leaves 40 / 20 * 80 = 160 s.
    if (done > 0 && done < wanted && f.seconds > 0)
        f.secondsLeft = f.seconds / static_cast<double>(done) * static_cast<double>(wanted - done);
    else if (done >= wanted)
        f.secondsLeft = 0;
    return f;
}

std::string humanBytes(double bytes)
{
    const char* units[] = {"B", "KB", "MB", "GB"};
    int u = 0;
    while (bytes >= 1024 && u < 3) bytes /= 1024, ++u;
    char buf[32];
    // Whole bytes get no decimal: 1536 gives "1.5 KB".
    std::snprintf(buf, sizeof buf, u ? "%.1f %s" : "%.0f %s", bytes, units[u]);
    return buf;
}

std::string humanDuration(double seconds)
{
    if (seconds < 0) return "-";
    // Rounded first, so 59.6 gives "1:00".
    const long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

}  // namespace folivo::net
