// The conversion of the record-list work file: the fields of the first "RECORD" element into a
// RecordList, and in single-record mode the record's HTML body into the HTML work file, built
// from the templates head.dat and tail.dat.
//
// Engine only: what the user must be told comes back as a problem; the caller shows it.
// Threading: any one thread at a time (the interface thread in the program).
#pragma once

#include "app/records/secondary_record.h"

#include <string>

namespace folivo {

struct RecordFiles {
    std::string xml;   // the work file the client wrote; deleted by every conversion
    std::string html;  // written in single-record mode, left in place
    std::string head;  // the templates
    std::string tail;

    // "<tempDir>zpa.xml", "<tempDir>zpa.HTM" (tempDir ends with "/"), and the templates in
    // `dataDir` (the folder of the files the program only reads).
    static RecordFiles in(const std::string& tempDir, const std::string& dataDir);
};

enum class RecordProblem {
    None,
    TemplateMissing,  // "模板文件没有找到"
    HtmlNotCreated,   // "文件创建失败"
};

// The text the user sees for a problem (UTF-8); its caption is "消息".
const char* recordProblemText(RecordProblem problem);

struct RecordConversion {
    bool found = false;  // a "RECORD" element was there
    // The first problem met while writing HTML bodies; later ones are not reported, so that an
    // arrival shows at most one message.
    RecordProblem problem = RecordProblem::None;
};

// Reads files.xml into `out` (emptied first) and deletes files.xml, whatever it held.
// `handoverMode` 1 writes each type-1 body to files.html (the last one wins).
RecordConversion convertRecords(const RecordFiles& files, int handoverMode, RecordList& out);

// The decimal number at the start of a "TYPE" text ("7", "12abc", " -3"); 0 when there is none.
// Values beyond 32 bits are clamped.
std::int32_t recordType(std::string_view text);

}  // namespace folivo
