#include "tests/support/test_home.h"
#include "tests/support/link_servers.h"
#include "tests/support/qt_app.h"

#include "app/folivo_app.h"
#include "app/core/gbk.h"

#include "app/core/app_state.h"
#include "app/core/handover.h"
#include "app/core/messages.h"
#include "app/core/recording_window.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QTimer>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace folivo;

TEST(Handover, InstanceNameFollowsItsFormat)
{
    const std::string name = instanceName();
    ASSERT_EQ(name.size(), std::string("FOLIVORUNONEQIVA768").size() + 4);
    EXPECT_EQ(name.rfind("FOLIVORUNONEQIVA768", 0), 0u);
    for (char c : name.substr(19)) EXPECT_TRUE(c >= 'A' && c <= 'Z');
}

TEST(Handover, AddressRule)
{
    struct Case {
        const char* text;
        bool accepted;
        bool isAddress;
        const char* server;
        const char* session;  // nullptr: unchanged
        const char* path;
    };
    const Case cases[] = {
        {"folivo:///host:8080/cgi/Tree?SendTree&ID=1", true, true, "host:8080/cgi/Tree?SendTree&ID=1", nullptr, ""},
        {"FOLIVO://AB12/host/cgi?SendText&NO=3", true, true, "host/cgi?SendText&NO=3", "AB12", ""},
        {"Folivo://AB12", true, true, "", "AB12", ""},
        {"Folivo://", true, true, "", "", ""},
        {"Folivo:///", true, true, "", nullptr, ""},
        {"Folivo:/", true, false, "", nullptr, "Folivo:/"},
        {"/home/u/Folivo/LOCAL/书/a.QVB", true, false, "", nullptr, "/home/u/Folivo/LOCAL/书/a.QVB"},
        // A path keeps its bytes, whatever GBK can hold.
        {"/home/jörg🙂/a.QVB", true, false, "", nullptr, "/home/jörg🙂/a.QVB"},
        // Desktop launchers pass "file:" URIs: the local path they name, percent-decoded.
        {"file:///home/j%C3%B6rg%F0%9F%99%82/a%20b.QVB", true, false, "", nullptr, "/home/jörg🙂/a b.QVB"},
        {"FILE://LocalHost/books/%E4%B9%A6.QVB", true, false, "", nullptr, "/books/书.QVB"},
        {"file:/books/a.QVB", true, false, "", nullptr, "/books/a.QVB"},
        {"file:///books/a%23b.QVB#page", true, false, "", nullptr, "/books/a#b.QVB"},
        {"file://server/books/a.QVB", false, false, "", nullptr, ""},  // not on this machine
        {"file:///books/a%zz.QVB", false, false, "", nullptr, ""},
        {"file:///books/a%00.QVB", false, false, "", nullptr, ""},
        {"file:///books/a%4", false, false, "", nullptr, ""},
        {"file:books/a.QVB", false, false, "", nullptr, ""},
        {"", true, false, "", nullptr, ""},
        // Control bytes never get into a request line.
        {"Folivo://AB\r\nX: 1/host/x", false, false, "", nullptr, ""},
        {"Folivo:///host/x?SendTree\r\nCookie: a", false, false, "", nullptr, ""},
        {"Folivo://AB/host/x\ty", false, false, "", nullptr, ""},
        {"Folivo://AB/host/x\x7f", false, false, "", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto t = classifyHandoverText(c.text);
        ASSERT_EQ(t.has_value(), c.accepted);
        if (!t) continue;
        EXPECT_EQ(t->isAddress, c.isAddress);
        EXPECT_EQ(t->serverAddress, c.server);
        EXPECT_EQ(t->localPath, c.path);
        EXPECT_EQ(t->session.has_value(), c.session != nullptr);
        if (c.session && t->session) {
            EXPECT_EQ(*t->session, c.session);
        }
    }
    // A control byte inside a text with NUL (std::string_view keeps it).
    EXPECT_FALSE(classifyHandoverText(std::string_view("Folivo://A\0B/h", 14)).has_value());
}

TEST(Handover, CommandLineArgumentKeepsAPathsBytes)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    struct Case {
        std::string argument, text;
    };
    const Case cases[] = {
        {"/home/jörg🙂/a.QVB", "/home/jörg🙂/a.QVB"},
        {"file:///home/j%C3%B6rg/a.QVB", "file:///home/j%C3%B6rg/a.QVB"},
        {"jörg🙂/a.QVB", std::string(cwd) + "/jörg🙂/a.QVB"},  // the folder of this start
        {"", ""},
        // An address is the server's text: GBK.
        {"Folivo://S1/host/书?SendTree", utf8ToGbk("Folivo://S1/host/书?SendTree")},
    };
    for (const Case& c : cases) EXPECT_EQ(handoverTextFromArgument(c.argument), c.text) << c.argument;
}

namespace {
struct Sent {
    std::string server, path;
    bool any = false;
};
}  // namespace

TEST(Handover, DeliverySetsModeSessionAndSendsBookOpen)
{
    auto catalog = std::make_shared<RecordingWindow>();
    Sent sent;
    catalog->setHandler([&](const WindowMessage& m) -> LResult {
        sent.any = true;
        EXPECT_EQ(m.id, UM_BOOK_OPEN);
        sent.server = m.wParam ? reinterpret_cast<const char*>(m.wParam) : "";
        sent.path = m.lParam ? reinterpret_cast<const char*>(m.lParam) : "";
        return 0;
    });

    setSessionUserId("OLD");
    EXPECT_EQ(deliverHandover("folivo:///h/p?SendTree", catalog), LResult{0});
    EXPECT_EQ(HandoverMode, 0);
    EXPECT_EQ(sessionUserId(), "OLD");
    EXPECT_EQ(sent.server, "h/p?SendTree");

    EXPECT_EQ(deliverHandover("Folivo://S1/h/p?SendText", catalog), LResult{0});
    EXPECT_EQ(HandoverMode, 1);
    EXPECT_EQ(sessionUserId(), "S1");
    EXPECT_EQ(sent.server, "h/p?SendText");

    sent = {};
    EXPECT_EQ(deliverHandover("/books/a.QVB", catalog), LResult{0});
    EXPECT_EQ(sent.path, "/books/a.QVB");
    EXPECT_EQ(sent.server, "");

    sent = {};
    EXPECT_EQ(deliverHandover("file:///tmp/j%C3%B6rg%F0%9F%99%82/a.QVB", catalog), LResult{0});
    EXPECT_EQ(sent.path, "/tmp/jörg🙂/a.QVB");
    EXPECT_EQ(HandoverMode, 1);

    // An empty text (a second start without argument): mode 1, nothing sent.
    HandoverMode = 0;
    sent = {};
    EXPECT_FALSE(deliverHandover("", catalog).has_value());
    EXPECT_EQ(HandoverMode, 1);
    EXPECT_FALSE(sent.any);

    // A refused text changes nothing and sends nothing.
    HandoverMode = 2;
    std::vector<std::string> traced;
    const auto trace = [&](const std::string& line) { traced.push_back(line); };
    EXPECT_FALSE(deliverHandover("Folivo://EVIL\r\n/h/p?SendTree", catalog, trace).has_value());
    EXPECT_EQ(traced.size(), 1u);
    EXPECT_EQ(HandoverMode, 2);
    EXPECT_EQ(sessionUserId(), "S1");
    EXPECT_FALSE(sent.any);

    // A file on another machine is refused the same way.
    EXPECT_FALSE(deliverHandover("file://server/books/a.QVB", catalog, trace).has_value());
    EXPECT_EQ(traced.size(), 2u);
    EXPECT_EQ(HandoverMode, 2);
    EXPECT_FALSE(sent.any);

    // No catalog view yet: the state still changes, nothing is sent anywhere.
    EXPECT_FALSE(deliverHandover("Folivo://S2/h?SendTree", nullptr).has_value());
    EXPECT_EQ(sessionUserId(), "S2");
}

// A session belongs to the server of the link that carried it; a link without a session keeps
// it, bound to where it was.
TEST(Handover, SessionIsBoundToTheServerOfItsLink)
{
    struct Case {
        const char* text;
        const char* session;
        const char* origin;
    };
    const Case cases[] = {
        {"Folivo://S1/Books.Example:8080/cgi/R.dll?SendTree", "S1", "books.example:8080"},
        {"Folivo:///other.example/cgi/R.dll?SendTree", "S1", "books.example:8080"},
        {"Folivo://S2/h.example/cgi?SendText", "S2", "h.example:80"},
        {"Folivo://S3", "S3", ""},                   // no server: sent to none
        {"Folivo://S4/user@h.example/x", "S3", ""},  // no usable server: refused, the session stays
    };
    setSessionUserId({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        deliverHandover(c.text, nullptr);
        EXPECT_EQ(sessionUserId(), c.session);
        EXPECT_EQ(sessionOrigin(), c.origin);
    }
    setSessionUserId("S1", "books.example:8080");
    EXPECT_EQ(sessionUserIdFor(serverOrigin("HTTP://BOOKS.example:8080/cgi")), "S1");
    EXPECT_EQ(sessionUserIdFor(serverOrigin("HTTP://books.example/cgi")), "");
    EXPECT_EQ(sessionUserIdFor(serverOrigin("HTTP://other.example:8080/cgi")), "");
    EXPECT_EQ(sessionUserIdFor(""), "");
    setSessionUserId({});
}

TEST(HandoverGate, WaitsWhileADialogRunsItsLoopThenHandsOverInOrder)
{
    test::ensureApp();
    std::vector<std::string> got;
    HandoverGate gate([&](const std::string& text) { got.push_back(text); });
    gate.receive("first");  // no dialog: at once
    ASSERT_EQ(got.size(), 1u);

    // A login dialog up in its own loop: what arrives waits until the dialog is gone.
    QDialog dialog;
    size_t duringDialog = 99;
    QTimer::singleShot(0, &dialog, [&] {
        gate.receive("second");
        gate.receive("third");
        QTimer::singleShot(300, &dialog, [&] {
            duringDialog = got.size();
            dialog.accept();
        });
    });
    dialog.exec();
    EXPECT_EQ(duringDialog, 1u);
    const QDeadlineTimer deadline(10000);
    while (got.size() < 3 && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(gate.waiting(), 0u);
}

// The server a link's session is bound to is the one every request made from the link goes to;
// a link whose server cannot be read cleanly is refused.
TEST(Handover, OneLinkOneServer)
{
    struct Case {
        std::string text;
        std::optional<std::string> origin;  // where the requests go; nullopt: refused
    };
    const std::string longHost(250, 'a');
    const Case cases[] = {
        {"Folivo://S/127.0.0.1:18461/cgi/Reader.dll?SendTree?PAGE=B-1-1&DICK=0", "127.0.0.1:18461"},
        {"folivo:///Books.Example:8080/cgi/Tree?SendTree&ID=1", "books.example:8080"},
        {"Folivo://S/h.example/cgi?SendText?PAGE=B-1-5&SEARCH=x", "h.example:80"},
        {"Folivo://S", ""},
        // "SendText", "SEARCH" or the record list's words in the host stay as written.
        {"Folivo://S/SendTexthost:80/a?SendText?PAGE=B-1-1", "sendtexthost:80"},
        {"Folivo://S/SEARCH.example/a?SendText&SEARCH=w", "search.example:80"},
        {"Folivo://S/SendTree?PAGE=B-1-1&X", "sendtree:80"},
        {"Folivo://S/xTALABIN.example/cgi/R.dll?SendTree?PAGE=B-1-1&X", "xtalabin.example:80"},
        // No path: the login program is at the server's root, the mode-1 parameter after a "/".
        {"Folivo://S/h.example:81?SendTree?PAGE=B-1-1", "h.example:81"},
        {"Folivo://S/h.example", "h.example:80"},
        // A directory too long for the login address leaves no login rather than another host.
        {"Folivo://S/" + longHost + "/x?SendTree?PAGE=B-1-1", longHost + ":80"},
        {"Folivo://S/h.example:08080/x?SendTree", "h.example:8080"},
        {"Folivo://S/h.example:/x?SendTree", "h.example:80"},
        // A scheme, user information or anything a reader could take for another host.
        {"Folivo://S/http://evil.example/a?SendTree?PAGE=B-1-1", std::nullopt},
        {"Folivo://S/HTTP://evil.example/a?SendTree", std::nullopt},
        {"Folivo://S/user@h.example/x?SendTree", std::nullopt},
        {"Folivo://S/h.example@evil.example/x", std::nullopt},
        {"Folivo://S/h.example%2f@evil.example/x", std::nullopt},
        {"Folivo://S/h.example\\evil.example/x", std::nullopt},
        {"Folivo://S/h.example#@evil.example/x", std::nullopt},
        {"Folivo://S/h.example;evil.example/x", std::nullopt},
        {"Folivo://S/h.ex ample/x", std::nullopt},
        {"Folivo://S/h.ex\tample/x", std::nullopt},
        {"Folivo://S/h\xD6\xD0.example/x", std::nullopt},
        {"Folivo://S/[::1]:80/x", std::nullopt},
        {"Folivo://S//h.example/x", std::nullopt},
        {"Folivo://S/:80/x", std::nullopt},
        {"Folivo:///?SendTree", std::nullopt},
        // Ports that are no port.
        {"Folivo://S/h.example:0/x", std::nullopt},
        {"Folivo://S/h.example:65536/x", std::nullopt},
        {"Folivo://S/h.example:99999999999999999999/x", std::nullopt},
        {"Folivo://S/h.example:-1/x", std::nullopt},
        {"Folivo://S/h.example:+80/x", std::nullopt},
        {"Folivo://S/h.example:80:81/x", std::nullopt},
        {"Folivo://S/h.example:8x/x", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const test::LinkCheck check = test::checkLink(c.text);
        EXPECT_EQ(check.fault, "");
        EXPECT_EQ(check.refused, !c.origin);
        if (c.origin) EXPECT_EQ(check.origin, c.origin);
    }
    setSessionUserId({});
}
