// libFuzzer target: an arbitrary byte string as the task list file "DownTask.lst". Whatever is
// read must write back and read again to the same tasks (with their file names and endings), and never hold more tasks or page
// indices than the input's bytes could describe.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/download/down_task.h"

using namespace folivo::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const TaskListRead read = decodeTaskList(bytes);
    size_t held = 0;
    for (const DownTask& t : read.tasks) held += t.directory.size() + t.name.size() + 4 * t.pageCount() + 11;
    if (held > size) abort();
    std::string again;
    if (!encodeTaskList(read.tasks, again)) abort();
    const TaskListRead back = decodeTaskList(again);
    if (back.damaged && !read.tasks.empty()) abort();
    if (back.tasks.size() != read.tasks.size()) abort();
    for (size_t i = 0; i < back.tasks.size(); ++i) {
        const DownTask& a = read.tasks[i];
        const DownTask& b = back.tasks[i];
        if (a.directory != b.directory || a.name != b.name || a.threadCount != b.threadCount ||
            a.redownload != b.redownload || a.flags != b.flags || *a.pages != *b.pages || b.state != TaskState::Stopped)
            abort();
        if (a.fileName != b.fileName || a.outcome != b.outcome || a.endedAt != b.endedAt ||
            a.pagesStored != b.pagesStored || a.failures != b.failures)
            abort();
    }
    return 0;
}
