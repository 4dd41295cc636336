// DownTask: one download task, and the task list file "DownTask.lst" that keeps the queue from
// one run of the program to the next.
//
// The file: all integers little-endian. A 32-bit task count, then per task the directory and
// the name as counted texts (length as one byte below 255; else 0xFF and a 16-bit length below
// 0xFFFE; else 0xFF, 0xFFFF and a 32-bit length; then the bytes, no terminator), the state
// (1 byte, always written as Stopped), the worker count (1 byte), the re-download switch
// (32-bit), the content flags (1 byte), the page count (16-bit below 0xFFFF; else 0xFFFF and a
// 32-bit count) and the 0-based catalog indices (32-bit each), in fetch order. When any task
// names its book's real file, the tasks are followed by the four bytes "FILE" and, per task in
// the same order, that file name as a counted text (empty for "<name>.QVB"); a list without them
// is read as every task's book being "<name>.QVB".
//
// After them (and after "FILE" when it is there), when any task has ended or stored pages, the
// four bytes "ENDS", a 32-bit count of the bytes that follow in the block, and per task in the
// same order: how it last ended (1 byte: 0 not yet, 1 finished, 2 pages failed), when (64-bit
// seconds since 1970), the pages stored (32-bit), the failed pages (32-bit count, then per page
// its 0-based index, 32-bit, and its last reason as a counted text, GBK as the client gave it).
// A list without the block reads as no task having ended. Readers that stop at "FILE" see the
// block as bytes after the last task: they keep every task and set the file aside.
//
// Directory and name are paths in the file system's bytes (UTF-8 as the user's system has them),
// never converted: only this program reads the file. The directory ends with "/".
//
// Reading trusts nothing in the file: every count and length is checked against the bytes left
// before anything is allocated, so a damaged or hostile file costs at most its own size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace folivo::net {

enum class TaskState : std::uint8_t { Running = 1, Waiting = 2, Stopped = 3 };

// DownTask::flags: the settings dialog reads the "offered" bits, the engine the "fetch" bits.
inline constexpr std::uint8_t kFetchText = 0x01;
inline constexpr std::uint8_t kFetchImages = 0x04;
inline constexpr std::uint8_t kTextOffered = 0x40;
inline constexpr std::uint8_t kImagesOffered = 0x80;
inline constexpr std::uint8_t kWantText = kTextOffered | kFetchText;        // 0x41
inline constexpr std::uint8_t kWantImages = kImagesOffered | kFetchImages;  // 0x84

// The worker counts a task may ask for; anything outside is brought to the nearest.
inline constexpr unsigned kMinThreads = 1;
inline constexpr unsigned kMaxThreads = 10;
inline constexpr unsigned kDefaultThreads = 5;

// How a task's last run ended, kept until it runs again.
enum class TaskOutcome : std::uint8_t { None = 0, Finished = 1, Incomplete = 2 };

// A page that could not be stored, with its last reason (GBK, the client's message).
struct PageFailure {
    std::uint32_t page = 0;
    std::string reason;
    bool operator==(const PageFailure&) const = default;
};

struct DownTask {
    std::string directory;  // the category folder, ending with "/"
    std::string name;       // the book's file name without ".QVB"
    // The book's real file name in `directory` ("a.qvb", ".QVB"): a local book downloads into its
    // own file, whatever the case of its extension. Empty: "<name>.QVB" (a book made by the
    // download, or a task of a list that did not store it).
    std::string fileName;
    // 0-based catalog indices, in fetch order. Shared between the task list and the engine
    // while the task runs; neither changes it then.
    std::shared_ptr<std::vector<std::uint32_t>> pages = std::make_shared<std::vector<std::uint32_t>>();
    TaskState state = TaskState::Stopped;
    std::uint8_t threadCount = kDefaultThreads;
    std::int32_t redownload = 0;
    std::uint8_t flags = kWantImages | kWantText;
    // The last run: how it ended and when (seconds since 1970, 0 while it has not), the pages
    // found stored, and the pages that failed.
    TaskOutcome outcome = TaskOutcome::None;
    std::int64_t endedAt = 0;
    std::uint32_t pagesStored = 0;
    std::vector<PageFailure> failures;
    // The book file was not there when the task was last loaded or started (not in the file).
    bool bookGone = false;

    // "<directory><fileName>" when the real file name is known. Else "<directory><name>.QVB", or
    // the book of that name whose extension differs in case only ("<name>.qvb") when that one is
    // there and "<name>.QVB" is not: that looks at the disk, for opening or deleting the book,
    // not for showing its name.
    std::string bookPath() const;
    // The path as the task names it, without a look at the disk.
    std::string plainBookPath() const { return directory + (fileName.empty() ? name + ".QVB" : fileName); }
    std::size_t pageCount() const { return pages ? pages->size() : 0; }
};

// The path of the book file "<name>.QVB" in `directory` (ending with "/"), its extension matched
// in any case; empty when there is none.
std::string findBookFile(const std::string& directory, const std::string& name);

// The file's bytes for `tasks` (every state written as Stopped). Texts longer than 4 GiB and
// page lists of more than 2^32 - 1 entries cannot be written: false.
bool encodeTaskList(const std::vector<DownTask>& tasks, std::string& out);

struct TaskListRead {
    std::vector<DownTask> tasks;  // every task read whole, in file order, all Stopped
    bool damaged = false;         // the file ended or went wrong before its last task
    std::string problem;          // what was wrong (for a log), empty when sound
};
// Reads a file's bytes. A file of 3 bytes or less is an empty list. A task that does not read
// whole (a stored file name that is not a book file's name in its folder counts as not read)
// ends the reading: the tasks before it are kept and `damaged` is set.
TaskListRead decodeTaskList(std::string_view bytes);

}  // namespace folivo::net
