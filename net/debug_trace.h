// DebugTrace: debug lines for an outside monitor (folivo-trace), never shown to the user.
//
// The monitor owns three per-user objects: the shared block "Vex_BUFFER" (4096 bytes: process
// id, thread id, then the zero-terminated line from offset 8), and the semaphores
// "Vex_BUFFER_READY" (the monitor is ready for a line) and "Vex_DATA_READY" (a line is there).
// A writer that finds no monitor does nothing; one that finds a monitor busy waits at most
// kTraceWaitMs and then drops the line. Safe to call from any thread.
#pragma once

#include <string>

namespace folivo::net {

inline constexpr int kTraceWaitMs = 200;
inline constexpr size_t kTraceBufferSize = 4096;
inline constexpr size_t kTraceLineSize = 1024;

// POSIX object names for this user ("/Vex_BUFFER.<uid>", ...).
std::string traceBufferName();
std::string traceBufferReadyName();
std::string traceDataReadyName();

// printf-style; the line is cut to 1023 bytes.
void DebugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace folivo::net
