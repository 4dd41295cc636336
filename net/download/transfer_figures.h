// The figures of a running download as a user reads them: pages stored and failed of pages
// wanted, bytes, speed and time left, shared by the task list and the command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace folivo::net {

struct TransferFigures {
    std::size_t wanted = 0;  // pages the task fetches
    std::size_t stored = 0;  // stored, or found complete
    std::size_t failed = 0;  // every try failed
    std::uint64_t bytes = 0;
    double seconds = 0;         // since the task started
    double bytesPerSecond = 0;  // over the whole run
    double secondsLeft = -1;    // -1 while it cannot be told
    std::size_t ended() const { return stored + failed; }
};

// The figures at `now` of a run that started at `start`: the time left from the pages still to
// end at the pace the ended ones kept.
TransferFigures transferFigures(std::size_t wanted, std::size_t stored, std::size_t failed, std::uint64_t bytes,
                                std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now);

std::string humanBytes(double bytes);       // "512 B", "3.2 MB"
std::string humanDuration(double seconds);  // "m:ss", "h:mm:ss"; "-" when below 0

}  // namespace folivo::net
