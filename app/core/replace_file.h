// Replacing a file whole: the new bytes go to a fresh file in the same folder, which is then
// renamed over the old one. A reader, a crash or a full disk sees either the old file or the new
// one, never half of either. No Qt: the text style library uses it too.
#pragma once

#include <string>
#include <string_view>

namespace folivo {

// Writes `bytes` to `path` through a temporary file beside it. An existing file keeps its
// permission bits; a new one gets 0666 less the umask. A symbolic link is followed: the file
// it names is replaced and the link stays. With `durable` the data and the rename are flushed
// to disk before this returns (for files that must survive a power cut). False on any failure,
// with the old file untouched and no temporary file left; `error` then tells why (errno text).
bool replaceFile(const std::string& path, std::string_view bytes, bool durable, std::string* error = nullptr);

}  // namespace folivo
