// URL forms, the record-list rewrite, reply recognition and the request text, one table each.
#include "net/base64.h"
#include "net/protocol.h"

#include "app/core/gbk.h"

#include <gtest/gtest.h>

using namespace folivo::net;

namespace {

// Runs the text-building and text-reading functions of the protocol over fixed strings and
// compares each result exactly, so a changed byte in a URL, header or request shows up as a
// failure. No server is started and the tests share only this constant, so they can run in any
// order. The functions build on one another: a page or catalog URL goes through the server check,
// then into the request text, and the reply's header map goes on to be classified.
const std::string kBase = "HTTP://books.example:8080/cgi/Reader.dll";

// The page index is zero-based and the URL one-based, so index 41 gives 42. The sum needs more
// than 32 bits: index 4294967295 must give 4294967296, not wrap to 0. In a search text "&" and
// control bytes are escaped here, while a space and "+" stay as they are until buildRequest
// escapes them.
TEST(Protocol, PageUrls)
{
    struct Case {
        std::string got, want;
    } cases[] = {
        {pageTextUrl(kBase, "ABC", 7, 0), kBase + "?SendText?PAGE=ABC-7-1"},
        {pageImageUrl(kBase, "ABC", 7, 0), kBase + "?SendImage?PAGE=ABC-7-1"},
        {pageImageUrl(kBase, "ABCDE", 4294967295u, 41), kBase + "?SendImage?PAGE=ABCDE-4294967295-42"},
        {pageTextSearchUrl(kBase, "ABC", 7, 2, "a&b c+d"), kBase + "?SendText?PAGE=ABC-7-3&SEARCH=a%26b c+d"},
        {pageTextSearchUrl(kBase, "ABC", 7, 2, "one\x01two"), kBase + "?SendText?PAGE=ABC-7-3&SEARCH=one%01two"},
        {pageTextSearchUrl(kBase, "ABC", 7, 2, ""), kBase + "?SendText?PAGE=ABC-7-3&SEARCH="},
        {pageReference("X", 0, 0), "X-0-1"},
        {pageReference("", 12, 4294967295u), "-12-4294967296"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Protocol, CatalogFromHandover)
{
    struct Case {
        std::string address;
        int mode;
        std::string want;
        bool catalog;
    } cases[] = {
        {"h/p.dll?SendTree?PAGE=AB-1-1", 0, "HTTP://h/p.dll?SendTree?PAGE=AB-1-1", true},
        {"h/p.dll?SendText?PAGE=AB-1-5&SEARCH=x", 1, "HTTP://h/p.dll?SendTree?PAGE=AB-1-5&CMD=x&DICK=0", true},
        {"h/p.dll?SendText?PAGE=AB-1-5&SEARCH=x", 0, "HTTP://h/p.dll?SendText?PAGE=AB-1-5&SEARCH=x", false},
        {"h/p.dll?Show?ID=9", 1, "HTTP://h/p.dll?Show?ID=9&DICK=0", false},
        {"h/p?SendTextSendText&SEARCHSEARCH", 1, "HTTP://h/p?SendTreeSendTree&CMDCMD&DICK=0", true},
        // Only the query is rewritten: the host and the program path stay as the link has them.
        {"SendText.h/SEARCH/SendText?SendText?SEARCH=x", 1, "HTTP://SendText.h/SEARCH/SendText?SendTree?CMD=x&DICK=0",
         true},
        {"SendTexthost:80/a?SendText?PAGE=B-1-1", 1, "HTTP://SendTexthost:80/a?SendTree?PAGE=B-1-1&DICK=0", true},
        {"h:81", 1, "HTTP://h:81/&DICK=0", false},
        // No server to be read: no request.
        {"http://evil.example/a?SendTree?PAGE=B-1-1", 0, "", false},
        {"u@h/p?SendTree", 0, "", false},
        {"", 0, "", false},
    };
    // The result is fed straight to isCatalogUrl, so a refused address, which gives an empty
    // string, must also count as no catalog.
    for (const auto& c : cases) {
        const std::string url = catalogUrlFromHandover(c.address, c.mode);
        EXPECT_EQ(url, c.want) << c.address;
        EXPECT_EQ(isCatalogUrl(url), c.catalog) << c.address;
    }
    // The program URL ends before the first "?", not the last; a URL without a query comes back
    // whole.
    EXPECT_EQ(serverProgramUrl("HTTP://h:1/p.dll?SendTree?PAGE=A-1-1"), "HTTP://h:1/p.dll");
    EXPECT_EQ(serverProgramUrl("HTTP://h/p.dll"), "HTTP://h/p.dll");
}

// The list URL keeps what stands before the first "&", changes "SendTree?PAGE" to "Display?NO" and
// appends the book id to a fixed tail. The id runs from "PAGE=" to the first "-"; with no "-" it
// takes the rest, hence "ABC&Z=1". Without PAGE the id is empty and the program name stays
// SendTree. A URL that is no catalog comes back unchanged.
TEST(Protocol, RecordList)
{
    struct Case {
        std::string url, bookId, list;
    } cases[] = {
        {"HTTP://h/p.dll?SendTree?PAGE=AB-1-1&DICK=0", "AB",
         "HTTP://h/p.dll?Display?NO=AB-1-1&DICK=0&SHOW_EXPRESSION=AB%09%09"},
        {"HTTP://h/p.dll?SendTree?PAGE=AB-1-5&CMD=x y&DICK=0", "AB",
         "HTTP://h/p.dll?Display?NO=AB-1-5&DICK=0&SHOW_EXPRESSION=AB%09%09"},
        // no "&": nothing of the server part survives, and the request fails harmlessly
        {"HTTP://h/p.dll?SendTree?PAGE=AB-1-1", "AB", "DICK=0&SHOW_EXPRESSION=AB%09%09"},
        {"HTTP://h/p.dll?SendTree?X=1&Y=2", "", "HTTP://h/p.dll?SendTree?X=1&DICK=0&SHOW_EXPRESSION=%09%09"},
        {"HTTP://h/p.dll?SendText?PAGE=AB-1-1", "AB", "HTTP://h/p.dll?SendText?PAGE=AB-1-1"},
        {"HTTP://h/p.dll?SendTree?PAGE=ABC&Z=1", "ABC&Z=1",
         "HTTP://h/p.dll?Display?NO=ABC&DICK=0&SHOW_EXPRESSION=ABC&Z=1%09%09"},
        // The list comes from the catalog's server, whatever its name holds.
        {"HTTP://SendTree?PAGE=B-1-1&X", "B", "HTTP://SendTree?PAGE=B-1-1&DICK=0&SHOW_EXPRESSION=B%09%09"},
        {"HTTP://u@h/p?SendTree?PAGE=B-1-1&X", "B", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recordListBookId(c.url), c.bookId) << c.url;
        EXPECT_EQ(recordListUrl(c.url), c.list) << c.url;
    }
    // Mode 0 wants the list for a page URL too, mode 1 only for a catalog URL, and mode 2 not even
    // for that.
    struct Wanted {
        int mode;
        std::string url;
        bool want;
    } wanted[] = {{0, "HTTP://h/p?SendText?PAGE=A-1-1", true},
                  {1, "HTTP://h/p?SendText?PAGE=A-1-1", false},
                  {1, "HTTP://h/p?SendTree?PAGE=A-1-1", true},
                  {2, "HTTP://h/p?SendTree?PAGE=A-1-1", false}};
    for (const auto& w : wanted) EXPECT_EQ(recordListWanted(w.mode, w.url), w.want) << w.mode << w.url;
}

TEST(Protocol, Login)
{
    struct Case {
        std::string server, want;
    } cases[] = {
        {"HTTP://h/cgi/Reader.dll", "HTTP://h/cgi/Select.DLL?Login?"},
        {"HTTP://h\\cgi\\Reader.dll", "HTTP://h\\cgi\\Select.DLL?Login?"},
        {"Reader.dll", "Select.DLL?Login?"},
        {"HTTP://h/" + std::string(300, 'a') + "/x", "HTTP://h/" + std::string(246, 'a') + "Select.DLL?Login?"},
        // The login program is on the book's server, never on a host made from a cut address.
        {"HTTP://h:81", "HTTP://h:81/Select.DLL?Login?"},
        {"HTTP://" + std::string(247, 'a') + "/x", "HTTP://" + std::string(247, 'a') + "/Select.DLL?Login?"},
        {"HTTP://" + std::string(248, 'a') + "/x", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(loginAddress(c.server), c.want);
    // A password holding "&" or "=" stays one value.
    EXPECT_EQ(loginRequestUrl("HTTP://h/Select.DLL?Login?", "ME", "a&DB=x=1 %", "AB"),
              "HTTP://h/Select.DLL?Login?USER=ME&PASS=a%26DB%3Dx%3D1%20%25&SHOW=FALSE&DB=AB");
    // Bytes above 0x7F become two upper-case hex digits each, while the marks "-_.~" stay plain.
    EXPECT_EQ(percentEncode("\xD6\xD0-_.~"), "%D6%D0-_.~");
}

// The scheme matches in any letter case, the host ends at "/", "?" or ":", and the port defaults
// to 80. A port must be digits only and lie in 1 to 65535: 70000 must not wrap to 4464, nor may a
// twenty-digit number overflow into a valid one, though leading zeros are fine. A host holding
// "@", "%", "#", a backslash or brackets is refused, so that no other reader of the URL can see a
// different server in it.
TEST(Protocol, SplitUrl)
{
    struct Case {
        std::string url;
        bool ok;
        std::string host;
        int port;
    } cases[] = {
        {"HTTP://books.example/p?x", true, "books.example", 80},
        {"http://127.0.0.1:8080/p?SendTree?PAGE=A-1-1", true, "127.0.0.1", 8080},
        {"Http://h:/p", true, "h", 80},
        {"HTTP://h?q:1", true, "h", 80},
        {"HTTP://h:0/p", false, "", 0},
        {"HTTP://h:70000/p", false, "", 0},
        {"HTTP://h:8x/p", false, "", 0},
        {"HTTP:///p", false, "", 0},
        {"ftp://h/p", false, "", 0},
        {"h/p", false, "", 0},
        {"HTTP://user@evil/p", false, "", 0},
        {"HTTP://http://evil/p", false, "", 0},
        {"HTTP://h\\evil/p", false, "", 0},
        {"HTTP://h#@evil/p", false, "", 0},
        {"HTTP://h%2e/p", false, "", 0},
        {"HTTP://[::1]:80/p", false, "", 0},
        {"HTTP://h:80:81/p", false, "", 0},
        {"HTTP://h:+80/p", false, "", 0},
        {"HTTP://h:99999999999999999999/p", false, "", 0},
        {"HTTP://h:00080?q", true, "h", 80},
        {"HTTP://H_1.example-2", true, "H_1.example-2", 80},
        {" HTTP://h/p", false, "", 0},
        {"HTTP://h/p?x=http://evil/", true, "h", 80},
    };
    // Host and port are compared only for accepted URLs; the empty values in the refused rows are
    // fillers.
    for (const auto& c : cases) {
        UrlAddress a;
        ASSERT_EQ(splitUrl(c.url, a), c.ok) << c.url;
        if (!c.ok) continue;
        EXPECT_EQ(a.host, c.host) << c.url;
        EXPECT_EQ(a.port, c.port) << c.url;
    }
}

TEST(Protocol, HeaderParsing)
{
    // Each line tries one rule. Names are upper-cased, leading blanks of a value go, and a value
    // ends at its next colon, so the Date keeps only the hour. A line without a colon is skipped,
    // an empty line does not end the parsing, an empty value is dropped, the later duplicate wins,
    // and the last line needs no line end.
    const std::string header = "HTTP/1.0 500 Internal: Error\r\n"
                               "content-length:  1234\r\n"
                               "Date: Tue, 15 Dec 2026 05:42:28 GMT\r\n"
                               "no colon here\r\n"
                               "\r\n"
                               "X-Empty:   \r\n"
                               "Login: true\r\n"
                               "x-dup: first\r\n"
                               "X-DUP: second\r\n"
                               "\xB2\xE2\xca\xd4-name: gbk\r\n"
                               "Error: \xBA\xAF\xCA\xFD";
    const HeaderMap h = parseHeader(header);
    const HeaderMap want = {
        {"CONTENT-LENGTH", "1234"}, {"DATE", "Tue, 15 Dec 2026 05"},  {"LOGIN", "true"},
        {"X-DUP", "second"},        {"\xB2\xE2\xca\xd4-NAME", "gbk"}, {"ERROR", "\xBA\xAF\xCA\xFD"},
    };
    // Comparing whole maps also catches fields that should not be there, such as X-EMPTY or one
    // made from the status line, which holds a colon here.
    EXPECT_EQ(h, want);
    // The trail byte of a GBK character may look like a lower-case letter: it stays.
    EXPECT_EQ(upperGbk("a\x81"
                       "ab"),
              "A\x81"
              "aB");
    EXPECT_TRUE(parseHeader("").empty());
    EXPECT_TRUE(parseHeader("Content-Length: 5").empty());  // the status line is never a field
}

// A non-empty ERROR outranks LOGIN. The LOGIN value is matched in any letter case but in full, so
// "TRUE " with a trailing space is ordinary data. The keys are in upper case because parseHeader
// stores them so.
TEST(Protocol, ReplyRecognition)
{
    struct Case {
        HeaderMap headers;
        ReplyKind kind;
    } cases[] = {
        {{}, ReplyKind::Data},
        {{{"ERROR", "x"}, {"LOGIN", "TRUE"}}, ReplyKind::ServerError},
        {{{"LOGIN", "tRuE"}}, ReplyKind::LoginRequired},
        {{{"LOGIN", "FALSE"}}, ReplyKind::Data},
        {{{"LOGIN", "TRUE "}}, ReplyKind::Data},
        {{{"ERROR", ""}}, ReplyKind::Data},
    };
    for (const auto& c : cases) EXPECT_EQ(classifyReply(c.headers), c.kind);
    using folivo::utf8ToGbk;
    // One known server message is replaced by a friendlier one; another passes through unchanged.
    // Both sides are GBK, the encoding of the server's texts.
    EXPECT_EQ(serverErrorText(utf8ToGbk("函数执行异常--SendText!")), utf8ToGbk("无文本显示内容!"));
    EXPECT_EQ(serverErrorText(utf8ToGbk("没有找到图书!")), utf8ToGbk("没有找到图书!"));
}

TEST(Protocol, RequestText)
{
    // The request line carries the full URL, as a proxy needs it. Cookie and Range are sent even
    // with an empty user id and offset 0, but the proxy line appears only when credentials are
    // given.
    EXPECT_EQ(buildRequest("HTTP://h:81/p?SendText?PAGE=A-1-1&SEARCH=a b+c", "h", "", 0, ""),
              "GET HTTP://h:81/p?SendText?PAGE=A-1-1&SEARCH=a%20b%2Bc HTTP/1.0\r\n"
              "Host: h\r\n"
              "Cookie: USERID=\r\n"
              "Range: bytes=0-\r\n"
              "User-Agent: Folivo/3.0\r\n"
              "Accept: */*\r\nPragma: no-cache\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(buildRequest("HTTP://h/p", "h", "S1", 300, "dTpw"),
              "GET HTTP://h/p HTTP/1.0\r\n"
              "Host: h\r\n"
              "Cookie: USERID=S1\r\n"
              "Range: bytes=300-\r\n"
              "User-Agent: Folivo/3.0\r\n"
              "Proxy-Authorization: Basic dTpw\r\n"
              "Accept: */*\r\nPragma: no-cache\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n");
    // An existing "%20" is not escaped again to "%2520", so escapes made by pageTextSearchUrl
    // survive this step.
    EXPECT_EQ(escapeRequestUrl("a b+c%20"), "a%20b%2Bc%20");
    // A line break inside a value would end its header line and start another.
    EXPECT_TRUE(hasControlByte("a\r\nb"));
    // The length is given because a plain literal would stop at the zero byte.
    EXPECT_TRUE(hasControlByte(std::string("a\0b", 3)));
    EXPECT_TRUE(hasControlByte("\x7f"));
    // GBK bytes are above 0x7F and negative where char is signed; they must not pass for values
    // below 0x20.
    EXPECT_FALSE(hasControlByte("\xD6\xD0 ok"));
}

// Lengths 1, 2 and 3 cover both paddings and none: "f" is 01100110, split into 25 and 32, giving
// "Zg" and two "=". The bytes 0xFF and 0xFE must be read as unsigned, and zero bytes must not end
// the input.
TEST(Protocol, Base64)
{
    struct Case {
        std::string in, out;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"user:p\xff\xfe", "dXNlcjpw//4="},
                 {std::string("\0\0\0", 3), "AAAA"}};
    for (const auto& c : cases) EXPECT_EQ(Base64Encoder::encode(c.in), c.out);
}

}  // namespace
