/*
 * Converts a fetched XML record into an HTML page and a list of secondary records. convertRecords
 * walks the fields of the RECORD element: type "1" is wrapped by writeHtml between the head and
 * tail templates, the others go to the caller's list as GBK text. The XML file is removed at the
 * end whatever was found, so a conversion cannot be repeated from the same file.
 */
#include "app/records/record_conversion.h"

#include "app/core/gbk.h"
#include "app/core/unique_fd.h"
#include "app/records/xml_document.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <unistd.h>

namespace folivo {
namespace {

// An empty file gives an empty string, not nullopt, so an empty template counts as present.
std::optional<std::string> readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// write may take only part of the bytes, so the rest is offered again. A result of 0 counts as
// failure; otherwise the loop might never end.
bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t w = ::write(fd, bytes.data(), bytes.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(w));
    }
    return true;
}

// head, a line feed, the body, tail.
RecordProblem writeHtml(const RecordFiles& files, const std::string& body)
{
    // Both templates are read before the page is opened, since opening truncates it: a missing
    // template leaves the former page as it was.
    const auto head = readWhole(files.head);
    if (!head) return RecordProblem::TemplateMissing;
    const auto tail = readWhole(files.tail);
    if (!tail) return RecordProblem::TemplateMissing;
    // With O_NOFOLLOW a symbolic link at this name makes the open fail, reported as
    // HtmlNotCreated. The mode counts only when the file is created.
    UniqueFd fd(::open(files.html.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return RecordProblem::HtmlNotCreated;
    // A short write leaves a short page that nobody opens; the user is not told twice.
    writeAll(fd.get(), *head) && writeAll(fd.get(), "\n") && writeAll(fd.get(), body) && writeAll(fd.get(), *tail);
    return RecordProblem::None;
}

}  // namespace

RecordList& recordList()
{
    static RecordList list;
    return list;
}

RecordFiles RecordFiles::in(const std::string& tempDir, const std::string& dataDir)
{
    // tempDir must end in "/", as the names are appended directly; dataDir gets its slash here.
    return {tempDir + "zpa.xml", tempDir + "zpa.HTM", dataDir + "/head.dat", dataDir + "/tail.dat"};
}

const char* recordProblemText(RecordProblem problem)
{
    switch (problem) {
    case RecordProblem::TemplateMissing: return "模板文件没有找到";
    case RecordProblem::HtmlNotCreated: return "文件创建失败";
    case RecordProblem::None: break;
    }
    return "";
}

// Reads leading blanks, a sign and digits, and stops at the first other character: "12x" gives 12,
// text without digits 0.
std::int32_t recordType(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Checked after each digit, so `value` cannot overflow. Too large a number is clamped:
        // "99999999999" gives 2147483647, with a minus -2147483648.
        if (value > std::numeric_limits<std::int32_t>::max()) {
            value = std::numeric_limits<std::int32_t>::max() + (negative ? 1LL : 0LL);
            break;
        }
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

RecordConversion convertRecords(const RecordFiles& files, int handoverMode, RecordList& out)
{
    RecordConversion result;
    // Cleared first, so a failed conversion leaves no records of the previous one.
    out.clear();
    {
        // The block destroys the document before its file is unlinked.
        XmlDocument doc;
        doc.open(files.xml);
        if (XmlElement record = doc.findElement("RECORD")) {
            result.found = true;
            for (const XmlElement& field : record.childElements()) {
                const std::string type = field.attribute("TYPE");
                // The raw text is compared: "01" is not the page but a list entry of type 1.
                if (type == "1") {
                    // In other modes the page text is dropped, neither written nor listed.
                    if (handoverMode != 1) continue;
                    const RecordProblem p = writeHtml(files, utf8ToGbk(field.text()));
                    // The first problem is kept, though a later type "1" field still overwrites
                    // the page.
                    if (result.problem == RecordProblem::None) result.problem = p;
                    continue;
                }
                std::string value = utf8ToGbk(field.text());
                if (value.empty()) continue;
                out.push_back({utf8ToGbk(field.attribute("NAME")), std::move(value), recordType(type)});
            }
        }
    }
    ::unlink(files.xml.c_str());
    return result;
}

}  // namespace folivo
