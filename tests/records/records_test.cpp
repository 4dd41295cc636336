// The conversion of the record-list work file, and documents a hostile server could send.
#include "app/core/gbk.h"
#include "app/core/unique_fd.h"
#include "app/records/record_conversion.h"
#include "app/records/xml_document.h"
#include "net/protocol.h"
#include "tests/support/hostile_xml.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace folivo;
using folivo::test::TempDir;

namespace {

// Checks how a record-list XML work file becomes a RecordList and, in mode 1, an HTML file as
// well. The fixture makes a scratch folder with the head and tail templates; convert writes the
// XML, runs the conversion and leaves the fields in records. Tests then compare the returned found
// and problem values, the records and the files that remain, since the work file must be gone
// after every outcome. Later tests feed documents that point at a local file or a loopback
// listener, and exercise the XML reader directly.
const char kHead[] = "<html><head><meta charset=\"gbk\"></head><body>";
const char kTail[] = "</body></html>\n";

// The stream is a temporary, so the file is flushed and closed when the statement ends, before the
// conversion opens it.
void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// A missing file reads as an empty string, so tests that care about the difference ask exists()
// too.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

// A record list as the service writes it: GB2312 declared, GBK text.
std::string recordListXml(const std::string& fieldsUtf8)
{
    // Markup is ASCII and stays the same in GBK, so converting the whole string changes only the
    // field text.
    return utf8ToGbk("<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<QIVA_TEST_SHOW><RECORD>" + fieldsUtf8 +
                     "</RECORD></QIVA_TEST_SHOW>\r\n");
}

// records outlives a single convert call, which lets a test put old entries in it and see whether
// the conversion clears them.
class Conversion : public ::testing::Test {
protected:
    // Can be called again within a test: existing folders are accepted, the paths are reset and
    // both templates are written anew.
    void SetUp() override
    {
        std::filesystem::create_directories(dir.path() + "/tmp");
        std::filesystem::create_directories(dir.path() + "/data");
        files = RecordFiles::in(dir.path() + "/tmp/", dir.path() + "/data");
        writeFile(files.head, kHead);
        writeFile(files.tail, kTail);
    }
    // Writes the XML on each call because the conversion removes the work file.
    RecordConversion convert(const std::string& xml, int mode)
    {
        writeFile(files.xml, xml);
        return convertRecords(files, mode, records);
    }

    TempDir dir;
    RecordFiles files;
    RecordList records;
};

}  // namespace

TEST_F(Conversion, FieldsByTypeAndTheLastHtmlBodyWins)
{
    // 《》 and 镕 are GBK characters outside GB2312: decoding the declared GB2312 strictly would
    // lose them.
    const std::string fields = "<F TYPE=\"3\" NAME=\"题名\">江南草木志 朱镕基 《序》</F>"
                               "<F TYPE=\"7\" NAME=\"\">clips\\talk.rm,b.rm</F>"
                               "<F TYPE=\"1\" NAME=\"x\">&lt;p&gt;first&lt;/p&gt;</F>"
                               "<F TYPE=\"12abc\" NAME=\"页数\">300</F>"
                               // Only a TYPE of exactly "1" is a body: "1 " is a field numbered 1.
                               "<F TYPE=\"1 \" NAME=\"t\">v</F>"
                               "<F TYPE=\"5\" NAME=\"空\"></F>"
                               "<F NAME=\"无类型\">value</F>"
                               "<F TYPE=\"1\">&lt;p&gt;段落&lt;/p&gt;</F>";
    const struct {
        int mode;
        bool html;
    } modes[] = {{0, false}, {2, false}, {1, true}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        // Without this, a file left by an earlier pass could hide whether the current mode wrote
        // one.
        std::filesystem::remove(files.html);
        const RecordConversion r = convert(recordListXml(fields), m.mode);
        EXPECT_TRUE(r.found);
        EXPECT_EQ(r.problem, RecordProblem::None);
        // Five of the eight fields remain: the two of TYPE exactly "1" are bodies, and the one
        // without a value is dropped. An empty name is kept, "12abc" counts as 12 and a missing
        // TYPE as 0.
        const RecordList expected = {
            {utf8ToGbk("题名"), utf8ToGbk("江南草木志 朱镕基 《序》"), 3},
            {"", "clips\\talk.rm,b.rm", 7},
            {utf8ToGbk("页数"), "300", 12},
            {"t", "v", 1},
            {utf8ToGbk("无类型"), "value", 0},
        };
        EXPECT_EQ(records, expected);
        EXPECT_FALSE(exists(files.xml));
        EXPECT_EQ(exists(files.html), m.html);
        if (m.html) {
            // The second body replaces the first, with its entities decoded. A newline follows the
            // head, but none is added before the tail.
            EXPECT_EQ(readFile(files.html), std::string(kHead) + "\n" + utf8ToGbk("<p>段落</p>") + kTail);
        }
    }
}

TEST_F(Conversion, TemplateOrHtmlFileMissingIsOneProblem)
{
    // A body stands on each side of the field, so a failure at the first one must not stop the
    // reading of what follows.
    const std::string two = recordListXml("<F TYPE=\"1\">a</F><F TYPE=\"3\" NAME=\"n\">v</F><F TYPE=\"1\">b</F>");
    const struct {
        const char* what;
        // Takes the paths by reference so that a case can also redirect one. The last case points
        // into a folder that does not exist, which fails even for root, unlike a permission bit.
        std::function<void(RecordFiles&)> spoil;
        RecordProblem problem;
    } cases[] = {
        {"head.dat missing", [](RecordFiles& f) { std::filesystem::remove(f.head); }, RecordProblem::TemplateMissing},
        {"tail.dat missing", [](RecordFiles& f) { std::filesystem::remove(f.tail); }, RecordProblem::TemplateMissing},
        {"HTML file cannot be made", [](RecordFiles& f) { f.html = f.html + ".missing/zpa.HTM"; },
         RecordProblem::HtmlNotCreated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores what the previous case removed or redirected; it has to run before spoil, or it
        // would undo the damage.
        SetUp();
        c.spoil(files);
        const RecordConversion r = convert(two, 1);
        EXPECT_TRUE(r.found);
        EXPECT_EQ(r.problem, c.problem);
        // The fields are still read.
        EXPECT_EQ(records, (RecordList{{"n", "v", 3}}));
        EXPECT_FALSE(exists(files.xml));
        EXPECT_STRNE(recordProblemText(r.problem), "");
    }
}

TEST_F(Conversion, NoRecordMeansNothingAndTheWorkFileGoes)
{
    // The truncated case keeps 70 bytes: 39 of declaration, 2 of line break, 16 of root tag, 8 of
    // RECORD tag and the 5 of "<F TY". A RECORD that was opened but never completed therefore does
    // not count as found.
    const struct {
        const char* what;
        std::string xml;
    } cases[] = {
        {"empty list", "<?xml version=\"1.0\" encoding=\"GB2312\"?><QIVA_TEST_SHOW></QIVA_TEST_SHOW>"},
        {"not XML", "<html>502 Bad Gateway"},
        {"truncated", recordListXml("<F TYPE=\"3\" NAME=\"n\">v</F>").substr(0, 70)},
        {"empty file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A stale entry shows that records is cleared even when nothing is found.
        records = {{"old", "old", 3}};
        const RecordConversion r = convert(c.xml, 1);
        EXPECT_FALSE(r.found);
        EXPECT_TRUE(records.empty());
        EXPECT_FALSE(exists(files.xml));
    }
    // No work file at all.
    records = {{"old", "old", 3}};
    // Calls convertRecords directly, since convert would write the work file first.
    EXPECT_FALSE(convertRecords(files, 0, records).found);
    EXPECT_TRUE(records.empty());
}

TEST(RecordType, LeadingNumber)
{
    // Leading blanks are skipped, reading stops at the first character that is no digit, and
    // values out of range clamp to the 32-bit limits instead of wrapping.
    const std::pair<const char*, std::int32_t> cases[] = {
        {"7", 7},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {" -3", -3},
        {"99999999999", 2147483647},
        {"-99999999999", -2147483647 - 1},
    };
    for (const auto& [text, type] : cases) EXPECT_EQ(recordType(text), type) << text;
}

// ---- hostile documents ---------------------------------------------------------------------

namespace {

// A loopback listener that counts the connections made to it.
class Listener {
public:
    Listener()
    {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The port stays 0, so the kernel picks a free one and getsockname below reads it back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_.get(), 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    int port() const { return port_; }
    // Connections waiting to be accepted now (a parser that fetched would have connected
    // before it returned).
    int connections()
    {
        // The kernel completes connections up to the backlog without an accept, so they can be
        // counted afterwards. Accepting takes them off the queue, so a later call counts only new
        // ones.
        int n = 0;
        for (;;) {
            pollfd p{fd_.get(), POLLIN, 0};
            // A timeout of 0 makes poll return at once, so an empty queue ends the count instead
            // of blocking the test.
            if (::poll(&p, 1, 0) <= 0) return n;
            UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c) return n;
            ++n;
        }
    }

private:
    UniqueFd fd_;
    int port_ = 0;
};

}  // namespace

TEST_F(Conversion, HostileDocumentsAreRefused)
{
    const std::string secretPath = dir.path() + "/secret.txt";
    // The file exists and can be read, so its text missing from the records cannot be due to a bad
    // path.
    writeFile(secretPath, "TOPSECRET");
    Listener listener;
    const std::string dtdUrl = "http://127.0.0.1:" + std::to_string(listener.port()) + "/x.dtd";
    const std::string laughs = test::nestedEntityDoctype("Q");
    const std::string decl = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n";
    // The case over the bound has a value of kRecordListLimit bytes, so the markup around it takes
    // the document past the limit.
    const struct {
        const char* what;
        std::string xml;
    } cases[] = {
        {"external entity naming a file", decl + "<!DOCTYPE Q [<!ENTITY s SYSTEM \"file://" + secretPath +
                                              "\">]><Q><RECORD><F TYPE=\"3\" NAME=\"n\">&s;</F></RECORD></Q>"},
        {"external DTD on a loopback listener",
         decl + "<!DOCTYPE Q SYSTEM \"" + dtdUrl + "\"><Q><RECORD><F TYPE=\"3\" NAME=\"n\">v</F></RECORD></Q>"},
        {"parameter entity fetching a DTD", decl + "<!DOCTYPE Q [<!ENTITY % p SYSTEM \"" + dtdUrl +
                                                "\"> %p;]><Q><RECORD><F TYPE=\"3\">v</F></RECORD></Q>"},
        {"nested entity expansion", decl + laughs + "<Q><RECORD><F TYPE=\"3\" NAME=\"n\">&k;</F></RECORD></Q>"},
        {"XInclude",
         decl + "<Q xmlns:xi=\"http://www.w3.org/2001/XInclude\"><RECORD><F TYPE=\"3\" NAME=\"n\"><xi:include href=\"" +
             secretPath + "\" parse=\"text\"/></F></RECORD></Q>"},
        {"truncated", decl + "<Q><RECORD><F TYPE=\"3\" NAME=\"n\">TOPSE"},
        {"over the bound",
         decl + "<Q><RECORD><F TYPE=\"3\" NAME=\"n\">" + std::string(net::kRecordListLimit, 'x') + "</F></RECORD></Q>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RecordConversion r = convert(c.xml, 1);
        for (const SecondaryRecord& record : records) {
            // These checks hold whether or not a record was found; the size check would catch an
            // expanded entity.
            EXPECT_EQ(record.value.find("TOPSECRET"), std::string::npos);
            EXPECT_LT(record.value.size(), 1000u);
        }
        // Counted per case, so a fetch is reported under the document that caused it.
        EXPECT_EQ(listener.connections(), 0);
        EXPECT_FALSE(exists(files.xml));
        // Only XInclude leaves a document with a record: the include element is not followed and
        // the field has no text, so no record is stored.
        if (std::string(c.what) == "XInclude") {
            EXPECT_TRUE(r.found);
            EXPECT_TRUE(records.empty());
        } else {
            EXPECT_FALSE(r.found);
        }
    }
}

TEST(XmlDocumentTest, MissingFileIsAnEmptyDocumentAndFindsTheFirstRecord)
{
    TempDir dir;
    XmlDocument doc;
    // A missing file still opens successfully, as a document whose root is kEmptyRoot, so callers
    // see "no record" rather than an error.
    EXPECT_TRUE(doc.open(dir.path() + "/none.xml"));
    EXPECT_FALSE(doc.findElement("RECORD"));
    EXPECT_TRUE(doc.findElement(XmlDocument::kEmptyRoot));

    // The first RECORD lies deeper than the second but comes earlier in the text. The search must
    // go depth first and find X with TYPE 1; going level by level would give Y with 2.
    ASSERT_TRUE(doc.openBytes("<?xml version=\"1.0\"?><A><B><RECORD><X TYPE=\"1\"/></RECORD></B>"
                              "<RECORD><Y TYPE=\"2\"/></RECORD></A>"));
    XmlElement first = doc.findElement("RECORD");
    ASSERT_TRUE(first);
    ASSERT_EQ(first.childElements().size(), 1u);
    EXPECT_EQ(first.childElements()[0].attribute("TYPE"), "1");
    // An absent attribute reads as an empty string, the same as one that is present but empty.
    EXPECT_EQ(first.childElements()[0].attribute("NAME"), "");
    // After release a lookup gives an empty element, so usable() is what tells a released document
    // from one without the element.
    doc.release();
    EXPECT_FALSE(doc.usable());
    EXPECT_FALSE(doc.findElement("RECORD"));
}
