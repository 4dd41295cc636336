// Writing recognised text: encoding conversion and the whole-or-nothing output file.
#pragma once

#include "app/core/unique_fd.h"

#include <string>
#include <string_view>

namespace hwsdk {

// UTF-8 to GBK (code page 936). A character GBK lacks, or a byte that is not UTF-8, becomes '?':
// recognised text is for reading and searching, and one odd glyph must not lose a page.
std::string utf8ToGbk(std::string_view utf8);

// Tesseract separates every Chinese character with a space, since its line model sees them as
// words. Chinese text has no spaces between ideographs; searching the output for a word would
// fail with them in. Spaces between two CJK characters (ideographs, CJK punctuation, full-width
// forms) are removed; spaces next to Latin text stay.
std::string joinCjkRuns(std::string_view utf8);

// An output file that appears under its final name only when it is complete. The bytes go to a
// new file beside the target (same folder, so the final rename is atomic) which is renamed over
// the target by commit(); if commit() is never reached the temporary file is removed.
class PendingFile {
public:
    // Fails (ok() false) when the folder cannot take a new file or the target exists and is not a
    // writable regular file: a read-only file is not replaced behind its owner's back.
    explicit PendingFile(std::string target);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    bool ok() const { return fd_.valid(); }
    // Writes everything, flushes it to disk and renames it into place. False on any failure, in
    // which case the temporary file is gone and the target untouched.
    bool commit(std::string_view bytes);

private:
    void discard();

    std::string target_;
    std::string temp_;
    folivo::UniqueFd fd_;
};

}  // namespace hwsdk
