// Process-wide values that several subsystems read and that workers may read while the
// interface thread writes them. Numbers are atomics; texts go through a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace folivo {

// 0: the last hand-over was a book link (or none yet); 1: a single record or a local path
// (its text lacks "SendTree"); 2: a book whose secondary-literature records were fetched.
inline std::atomic<int> HandoverMode{0};
// Set when the program ends; no progress is reported while it is set.
inline std::atomic<bool> ShuttingDown{false};
// The primary screen's size, recorded at start-up; base of pane and column sizes.
inline std::atomic<int> ScreenWidth{1024};
inline std::atomic<int> ScreenHeight{768};
// Pages are shown from their text stream instead of their image stream.
inline std::atomic<bool> showText{false};
// Copies of the open book's header version, entryCount and flags.
inline std::atomic<std::uint32_t> BookVersion{0};
inline std::atomic<std::uint32_t> contentEntryCount{0};
inline std::atomic<std::uint8_t> contentFlags{0};

// The server's "USERID" cookie for this run; empty means not logged in. GBK text.
std::string sessionUserId();
void setSessionUserId(std::string id);

}  // namespace folivo
