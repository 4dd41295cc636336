/*
 * Turns the task list into bytes and back, and finds a task's book on disk. Encoding appends the
 * tasks, then the file names and the endings when some task has them. Decoding walks the same
 * order with one Reader that moves past whatever it takes, so a change to either side needs the
 * same change in the other. A bad task or file name ends the reading and keeps the tasks before
 * it; a bad endings block costs only the endings.
 */
#include "net/download/down_task.h"

#include "store/library.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace folivo::net {
namespace {

// Marks the real file names that follow the tasks.
constexpr std::string_view kFileNamesTag = "FILE";
// Marks how each task last ended; it follows the file names.
constexpr std::string_view kEndingsTag = "ENDS";

void put8(std::string& out, std::uint8_t v)
{
    out.push_back(static_cast<char>(v));
}
// Low byte first: 0x1234 goes out as 34 12. The wider writers split their value into halves the
// same way, so the order holds whatever the machine's own is.
void put16(std::string& out, std::uint16_t v)
{
    put8(out, static_cast<std::uint8_t>(v));
    put8(out, static_cast<std::uint8_t>(v >> 8));
}
void put32(std::string& out, std::uint32_t v)
{
    put16(out, static_cast<std::uint16_t>(v));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::string& out, std::uint64_t v)
{
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

// A length of 254 is the single byte FE. 255 no longer fits, as FF is the marker: it becomes FF,
// then FF 00. 65534 becomes FF, FF FF, then FE FF 00 00.
bool putText(std::string& out, const std::string& text)
{
    const std::size_t n = text.size();
    if (n > std::numeric_limits<std::uint32_t>::max()) return false;
    if (n < 0xFF) {
        put8(out, static_cast<std::uint8_t>(n));
    } else if (n < 0xFFFE) {
        put8(out, 0xFF);
        put16(out, static_cast<std::uint16_t>(n));
    } else {
        put8(out, 0xFF);
        put16(out, 0xFFFF);
        put32(out, static_cast<std::uint32_t>(n));
    }
    out += text;
    return true;
}

// Reads little-endian values from the bytes left; every read checks the length first.
class Reader {
public:
    // Holds a view, not a copy: the bytes must outlive the reader and the blocks cut from it.
    explicit Reader(std::string_view bytes) : rest_(bytes) {}
    std::size_t left() const { return rest_.size(); }
    // Takes `want` when the bytes left begin with it.
    bool tag(std::string_view want)
    {
        if (rest_.substr(0, want.size()) != want) return false;
        rest_.remove_prefix(want.size());
        return true;
    }
    bool u8(std::uint8_t& v)
    {
        if (rest_.empty()) return false;
        v = static_cast<std::uint8_t>(rest_[0]);
        rest_.remove_prefix(1);
        return true;
    }
    bool u16(std::uint16_t& v)
    {
        std::uint8_t a, b;
        // The length is checked for the whole value first, so a failed read takes nothing, not
        // even the first byte.
        if (left() < 2 || !u8(a) || !u8(b)) return false;
        v = static_cast<std::uint16_t>(a | (b << 8));
        return true;
    }
    bool u32(std::uint32_t& v)
    {
        std::uint16_t a, b;
        if (left() < 4 || !u16(a) || !u16(b)) return false;
        v = static_cast<std::uint32_t>(a) | (static_cast<std::uint32_t>(b) << 16);
        return true;
    }
    bool u64(std::uint64_t& v)
    {
        std::uint32_t a, b;
        if (left() < 8 || !u32(a) || !u32(b)) return false;
        v = static_cast<std::uint64_t>(a) | (static_cast<std::uint64_t>(b) << 32);
        return true;
    }
    // The next `n` bytes as a reader of their own.
    bool block(std::size_t n, Reader& out)
    {
        if (n > left()) return false;
        out = Reader(rest_.substr(0, n));
        rest_.remove_prefix(n);
        return true;
    }
    bool text(std::string& out)
    {
        std::uint8_t b;
        if (!u8(b)) return false;
        std::uint32_t n = b;
        if (b == 0xFF) {
            std::uint16_t w;
            if (!u16(w)) return false;
            n = w;
            // 0xFFFF is a marker too, and the 32-bit length after it replaces it in n.
            if (w == 0xFFFF && !u32(n)) return false;
        }
        if (n > left()) return false;  // the length must fit in what the file still holds
        out.assign(rest_.data(), n);
        rest_.remove_prefix(n);
        return true;
    }

private:
    std::string_view rest_;
};

// One such task is enough for the block to be written. A new field stored in the block belongs in
// this test, or a list where only that field is set would lose it.
bool hasEnding(const DownTask& t)
{
    return t.outcome != TaskOutcome::None || t.endedAt != 0 || t.pagesStored != 0 || !t.failures.empty();
}

// Builds the block in a string of its own, because its size goes in front of it. On false `out` is
// left as it was.
bool putEndings(std::string& out, const std::vector<DownTask>& tasks)
{
    std::string block;
    for (const DownTask& t : tasks) {
        put8(block, static_cast<std::uint8_t>(t.outcome));
        put64(block, static_cast<std::uint64_t>(t.endedAt));
        put32(block, t.pagesStored);
        if (t.failures.size() > std::numeric_limits<std::uint32_t>::max()) return false;
        put32(block, static_cast<std::uint32_t>(t.failures.size()));
        for (const PageFailure& f : t.failures) {
            put32(block, f.page);
            if (!putText(block, f.reason)) return false;
        }
    }
    if (block.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    out += kEndingsTag;
    put32(out, static_cast<std::uint32_t>(block.size()));
    out += block;
    return true;
}

// The endings of `tasks`, in order; false when the block does not read whole.
bool readEndings(Reader& in, std::vector<DownTask>& tasks)
{
    std::uint32_t size = 0;
    Reader block{std::string_view{}};
    if (!in.u32(size) || !in.block(size, block)) return false;
    for (DownTask& t : tasks) {
        std::uint8_t outcome = 0;
        std::uint64_t at = 0;
        std::uint32_t failures = 0;
        // A failure takes at least 5 bytes, 4 for the page and 1 for an empty reason's length.
        // With 20 bytes left a count of 5 is refused before the resize below can allocate for it.
        // A value added after Incomplete would be refused here until the bound moves.
        if (!block.u8(outcome) || outcome > static_cast<std::uint8_t>(TaskOutcome::Incomplete) || !block.u64(at) ||
            !block.u32(t.pagesStored) || !block.u32(failures) || failures > block.left() / 5)
            return false;
        t.outcome = static_cast<TaskOutcome>(outcome);
        t.endedAt = static_cast<std::int64_t>(at);
        t.failures.resize(failures);
        for (PageFailure& f : t.failures)
            if (!block.u32(f.page) || !block.text(f.reason)) return false;
    }
    // Bytes left over mean the block was not written for this many tasks.
    return block.left() == 0;
}

}  // namespace

// Asks for the exact name first and reads the directory only when that fails. lstat does not
// follow links, so a link counts as found even when its target is gone.
std::string findBookFile(const std::string& directory, const std::string& name)
{
    struct stat st {};
    if (::lstat((directory + name + ".QVB").c_str(), &st) == 0) return directory + name + ".QVB";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir) return {};
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string_view entry(e->d_name);
        // The 4 is the length of the extension: for "atlas" only entries of 9 bytes that begin
        // with it go on to the last test. Of several matches the first the directory yields is
        // taken.
        if (entry.size() == name.size() + 4 && entry.substr(0, name.size()) == name && library::isBookFileName(entry))
            return directory + std::string(entry);
    }
    return {};
}

std::string DownTask::bookPath() const
{
    if (!fileName.empty()) return directory + fileName;
    const std::string found = findBookFile(directory, name);
    // A missing book still gets a path, the one ending in ".QVB", so the result does not tell
    // whether the file exists.
    return found.empty() ? plainBookPath() : found;
}

// On false `out` may hold the first part of a list and must not be stored.
bool encodeTaskList(const std::vector<DownTask>& tasks, std::string& out)
{
    out.clear();
    if (tasks.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    put32(out, static_cast<std::uint32_t>(tasks.size()));
    for (const DownTask& t : tasks) {
        if (!putText(out, t.directory) || !putText(out, t.name)) return false;
        // The task's own state is not looked at, so no task comes back from the file as running.
        put8(out, static_cast<std::uint8_t>(TaskState::Stopped));
        put8(out, t.threadCount);
        put32(out, static_cast<std::uint32_t>(t.redownload));
        put8(out, t.flags);
        const std::size_t n = t.pageCount();
        if (n > std::numeric_limits<std::uint32_t>::max()) return false;
        // 65534 pages still fit in the short count; 65535 is the marker's own value and takes the
        // long form.
        if (n < 0xFFFF) {
            put16(out, static_cast<std::uint16_t>(n));
        } else {
            put16(out, 0xFFFF);
            put32(out, static_cast<std::uint32_t>(n));
        }
        // A task without a page list was counted as 0 pages by pageCount(), so nothing may follow
        // its count.
        if (t.pages)
            for (std::uint32_t page : *t.pages) put32(out, page);
    }
    // Without a real file name or an ending the list keeps the layout older lists have.
    if (std::any_of(tasks.begin(), tasks.end(), [](const DownTask& t) { return !t.fileName.empty(); })) {
        out += kFileNamesTag;
        // Tasks without a file name write an empty text: the reader pairs names with tasks by
        // position alone.
        for (const DownTask& t : tasks)
            if (!putText(out, t.fileName)) return false;
    }
    if (std::any_of(tasks.begin(), tasks.end(), hasEnding) && !putEndings(out, tasks)) return false;
    return true;
}

TaskListRead decodeTaskList(std::string_view bytes)
{
    TaskListRead result;
    if (bytes.size() <= 3) return result;
    Reader in(bytes);
    std::uint32_t count = 0;
    if (!in.u32(count)) {
        result.damaged = true;
        result.problem = "no task count";
        return result;
    }
    // No reservation by `count`: it is only believed task by task.
    for (std::uint32_t i = 0; i < count; ++i) {
        DownTask t;
        std::uint8_t state = 0, threads = 0, flags = 0;
        std::uint32_t redownload = 0, pages = 0;
        std::uint16_t shortCount = 0;
        // The order of these reads is the file's layout, and && stops at the first that fails.
        bool ok = in.text(t.directory) && in.text(t.name) && in.u8(state) && in.u8(threads) && in.u32(redownload) &&
                  in.u8(flags) && in.u16(shortCount);
        if (ok) {
            pages = shortCount;
            if (shortCount == 0xFFFF) ok = in.u32(pages);
        }
        // Four bytes per index must still be there before the list is made.
        if (ok && pages > in.left() / 4) ok = false;
        if (!ok) {
            result.damaged = true;
            result.problem = "task " + std::to_string(i + 1) + " of " + std::to_string(count) + " is cut short";
            return result;
        }
        t.pages->resize(pages);
        // The results need no check: the test above made sure that all the indices are there.
        for (std::uint32_t& page : *t.pages) in.u32(page);
        t.state = TaskState::Stopped;
        t.threadCount = threads;
        t.redownload = static_cast<std::int32_t>(redownload);
        t.flags = flags;
        result.tasks.push_back(std::move(t));
    }
    // tag() takes nothing when the bytes differ, so a list without names goes on to the endings
    // from the same place.
    if (in.tag(kFileNamesTag)) {
        for (std::size_t i = 0; i < result.tasks.size(); ++i) {
            std::string file;
            // A name that would leave the task's folder, or is no book's, is not believed.
            const bool ok =
                in.text(file) && (file.empty() || (library::isPlainName(file) && library::isBookFileName(file)));
            if (!ok) {
                // Drops this task and those after it, whose names are now unread. If the second of
                // three names is bad, only the first task is kept.
                result.tasks.resize(i);
                result.damaged = true;
                result.problem = "the file name of task " + std::to_string(i + 1) + " is cut short or no book's";
                return result;
            }
            result.tasks[i].fileName = std::move(file);
        }
    }
    // readEndings fills the tasks as it goes, so a failure may leave some with endings and some
    // without; the loop clears them all.
    if (in.tag(kEndingsTag) && !readEndings(in, result.tasks)) {
        // The tasks stand without their endings: what they are to fetch is all read.
        for (DownTask& t : result.tasks) {
            t.outcome = TaskOutcome::None;
            t.endedAt = 0;
            t.pagesStored = 0;
            t.failures.clear();
        }
        result.damaged = true;
        result.problem = "the block of the tasks' endings is cut short or damaged";
        return result;
    }
    // A tag that is not known ends here too, with the tasks kept and the list marked as damaged.
    if (in.left() != 0) {
        // Bytes after the last task: the count was smaller than what was written.
        result.damaged = true;
        result.problem = std::to_string(in.left()) + " bytes after the last task";
    }
    return result;
}

}  // namespace folivo::net
