// The secondary-literature records of the book or record last opened from the server: the
// descriptive fields the info pane lists and the media files behind the media buttons.
//
// Threading: the list is filled and read on the interface thread only (the frame refills it
// when a record list arrives; the info view and the media links read it afterwards).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace folivo {

struct SecondaryRecord {
    // Type 1 is the HTML body of a single record and is never stored; type 7 is a media file
    // (its value a path below the book's folder on the web server); any other type is a
    // descriptive field.
    static constexpr std::int32_t kHtmlBody = 1;
    static constexpr std::int32_t kMediaFile = 7;

    std::string name;   // GBK
    std::string value;  // GBK
    std::int32_t type = 0;

    bool operator==(const SecondaryRecord&) const = default;
};

using RecordList = std::vector<SecondaryRecord>;

// The process-wide list, empty at start.
RecordList& recordList();

}  // namespace folivo
