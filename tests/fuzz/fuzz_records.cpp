// libFuzzer target: an arbitrary byte string as the record-list work file, converted in
// single-record mode (fields, media records and HTML bodies). The work file is always gone
// afterwards and no stored value is empty. (A record may still be of type 1: only a TYPE of
// exactly "1" is a body, "1 " is a field whose number is 1.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "app/records/media_links.h"
#include "app/records/record_conversion.h"

using namespace folivo;

namespace {

const RecordFiles& files()
{
    static const RecordFiles f = [] {
        char pattern[] = "/tmp/fuzz-records-XXXXXX";
        const std::string dir = mkdtemp(pattern);
        RecordFiles r = RecordFiles::in(dir + "/", dir);
        std::ofstream(r.head) << "<html><body>";
        std::ofstream(r.tail) << "</body></html>";
        return r;
    }();
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const RecordFiles& f = files();
    {
        std::ofstream out(f.xml, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    RecordList records;
    convertRecords(f, 1, records);
    if (::access(f.xml.c_str(), F_OK) == 0) abort();
    for (const SecondaryRecord& r : records)
        if (r.value.empty()) abort();
    // The links of whatever media records came through.
    const auto links = buildMediaLinks(records, "HTTP://h:8080/ORBIBIN/R.dll?SendTree?PAGE=B-1-1&X", 513);
    for (const std::string& link : links)
        if (link.find('\\') != std::string::npos) abort();
    return 0;
}
