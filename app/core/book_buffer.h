// The shared block "BOOK_BUFFER": the search text of the open book, published by the catalog view
// and read by the PDF search plug-in, which lives in the PDF viewer and has no other channel to
// the program.
//
// Layout (4096 bytes): byte 0 is reserved and written as 0; from byte 1 a NUL-terminated GBK
// text of at most 4094 bytes.
//
// The block is POSIX shared memory, one per user: its name carries the user id and it is created
// with mode 0600. A block found under our name that another user owns, or that others may open,
// is refused, so nobody else can plant search text in it or read ours.
//
// This file uses the C library only (no Qt), because the plug-in compiles it in as well.
#pragma once

#include "unique_fd.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace folivo {

class BookBuffer {
public:
    static constexpr std::size_t kSize = 4096;
    static constexpr std::size_t kMaxText = kSize - 2;  // byte 0 reserved, one NUL at the end

    BookBuffer() = default;
    ~BookBuffer();
    BookBuffer(const BookBuffer&) = delete;
    BookBuffer& operator=(const BookBuffer&) = delete;

    // Opens this user's block, creating it (4096 zero bytes) when it does not exist. The block
    // stays in the system after close, so the plug-in finds it while the program runs.
    bool open();
    bool isOpen() const { return fd_.valid(); }
    void close();

    // Writes byte 0 = 0 and the text (GBK) from byte 1, NUL-terminated. A text longer than
    // 4094 bytes is cut there, before a double-byte character rather than through it. An empty
    // text marks a local book: nothing to search.
    bool publish(std::string_view gbkText);

    // Reader side: the text from byte 1 up to its NUL or the end of the block, never beyond.
    // Empty optional when the block does not exist or is not a safe block of ours.
    static std::optional<std::string> read();

    // Removes the block from the system (for tests and for a clean shutdown).
    static void unlink();

    // "/folivo-<uid>-BOOK_BUFFER"; FOLIVO_SHM_TAG (letters, digits, '_' only) appends "-<tag>", so
    // tests running side by side do not share one block.
    static std::string name();

private:
    UniqueFd fd_;
};

}  // namespace folivo
