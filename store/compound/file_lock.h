// The cross-process and in-process lock on an open storage file: a writer holds it alone,
// readers share it.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <string>

#include "app/core/unique_fd.h"
#include "store/compound/compound_storage.h"

namespace folivo::cfb {

// Identifies a file whatever the path it was opened by.
struct FileKey {
    dev_t dev;
    ino_t ino;
    bool operator<(const FileKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// Opens a file and takes its lock: exclusive for a writer, shared for a reader, plus an entry
// in the in-process registry (the lock alone would also refuse a second opener here, but the
// registry keeps that true whatever the file system does with locks).
// `failure` tells a file held elsewhere (InUse) from any other refusal. *size gets the file's
// size as it is under the lock (what a reader may rely on while it holds the lock).
UniqueFd openLocked(const std::string& path, bool write, bool create, FileKey& key, std::string* error,
                    OpenFailure* failure = nullptr, uint64_t* size = nullptr);
// True when the file is open here (any open through openLocked) or locked by another process.
// The probe takes and drops a lock of its own, so it never leaves the file held.
bool fileInUse(const std::string& path);
// Gives up the registry entry openLocked made for `key` (the file lock goes with the file).
void releaseLocked(const FileKey& key);

}  // namespace folivo::cfb
