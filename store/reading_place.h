// Where the user left each book: the last entry read, the zoom and the scroll position within
// that page, so that opening the book again goes back there.
//
// A book is known by its bookId and bookNumber (a book read from the server and its downloaded
// copy share one place), or, for a book without a bookId, by its file's identity on disk
// (device and inode, however the path is spelled).
//
// The places live in one small text file in the user's data folder, the most recently read book
// first. It holds at most a fixed number of books (the oldest read is forgotten first) and is
// replaced whole (app/core/replace_file.h), so a crash leaves the old file or the new one. Its
// contents are not trusted: a file without our first line is ignored, and so is every line whose
// fields do not all read as valid values; the rest of the file still counts.
//
// Plain data, one thread (the interface thread in the program). No widgets.
#pragma once

#include "store/book_file.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folivo {

struct ReadingPlace {
    int entry = -1;       // catalog entry index of the page read last
    int zoomEntry = -1;   // the zoom list's entry then (reader/page_geometry.h), -1 when unknown
    bool fitted = false;  // the zoom was the fit of that (fit) entry, to be fitted again
    double zoom = 0;      // the picture's zoom factor, 0 when none (a text page)
    double across = 0;    // scroll position as a fraction (0..1) of the page's width
    double down = 0;      // ... and of its height
    bool operator==(const ReadingPlace&) const = default;
};

// The key a book's place is kept under; empty when the book can be known by neither (a book
// without a bookId that is not a file, such as a single record read from the server).
std::string readingPlaceKey(const BookHeader& header, const std::string& bookPath);

// 200 books of about 80 bytes: a file of some 16 KB, read once at start-up.
inline constexpr size_t kMaxReadingPlaces = 200;
// A file larger than this is not ours (or is damaged): it is ignored as a whole.
inline constexpr size_t kMaxReadingPlacesFile = 256 * 1024;

class ReadingPlaces {
public:
    explicit ReadingPlaces(std::string path, size_t capacity = kMaxReadingPlaces);

    // Reads the file (missing or damaged contents give no places).
    void load();
    // Writes every place to the file through a temporary file; false with `error` on failure.
    bool save(std::string* error = nullptr) const;

    std::optional<ReadingPlace> find(const std::string& key) const;
    // Keeps `place` for `key` as the most recent; beyond the capacity the oldest is forgotten.
    // Kept as the file will give it back: a place whose entry no catalog has is not kept, and a
    // zoom entry, zoom or fraction out of range becomes unknown, none or the nearest edge.
    void remember(const std::string& key, const ReadingPlace& place);
    size_t size() const { return places_.size(); }
    const std::string& path() const { return path_; }

    // The file's text, and the places read back from such a text (damaged lines left out).
    std::string serialize() const;
    void parse(std::string_view text);

private:
    std::string path_;
    size_t capacity_;
    std::vector<std::pair<std::string, ReadingPlace>> places_;  // most recent first
};

// The settings of the reading aids: group "Reading" of the program's settings file (beside the
// "3.0" group, which they never touch). A missing or unreadable value gives `fallback`.
bool readingSwitch(const char* key, bool fallback = true);

}  // namespace folivo
