// The secondary literature through the real chain: folivo-server serves a book, its record list
// and its web folder; the frame, its catalog view and the real HTTP client fetch the list; the
// frame fills the RecordList, the info pane and the media buttons. Direct links are caught with
// Qt's URL handler hook, so no browser starts.
#include "tests/support/test_home.h"
#include "tests/support/qt_app.h"
#include "tests/support/core_app.h"
#include "tests/support/hostile_xml.h"
#include "tests/net/net_test_util.h"

#include "app/core/app_state.h"
#include "app/core/command_ids.h"
#include "app/core/gbk.h"
#include "app/core/messages.h"
#include "app/core/program_modules.h"
#include "app/core/user_dirs.h"
#include "app/main_frame.h"
#include "app/records/secondary_record.h"
#include "app/core/app_settings.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "net/login.h"
#include "net/protocol.h"
#include "app/tabbed_pane_bar.h"
#include "app/views/book_info_view.h"
#include "app/views/player_dialog.h"

#include <QAction>
#include <QBuffer>
#include <QDesktopServices>
#include <QImage>
#include <QTabWidget>
#include <QToolBar>

#include <gtest/gtest.h>

using namespace folivo;
using folivo::test::ServerProcess;
using folivo::test::TempDir;

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.push_back(url); }
};

namespace {

void writeFile(const std::string& path, const std::string& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

bool fileExists(const std::string& path)
{
    return std::filesystem::exists(path);
}

// GB2312 declared, GBK text: 镕 and 《》 are outside GB2312.
const char kFields[] = "<FIELD TYPE=\"3\" NAME=\"题名\">江南草木志 朱镕基《序》</FIELD>"
                       "<FIELD TYPE=\"1\" NAME=\"\">&lt;p&gt;单条记录&lt;/p&gt;</FIELD>"
                       "<FIELD TYPE=\"7\" NAME=\"\">sound\\read.wav</FIELD>"
                       "<FIELD TYPE=\"4\" NAME=\"作者\">佚名</FIELD>"
                       "<FIELD TYPE=\"7\" NAME=\"\">clips\\one.wmv,two.wmv</FIELD>"
                       "<FIELD TYPE=\"7\" NAME=\"\">docs\\paper.doc</FIELD>";

std::string recordListXml(const std::string& fieldsUtf8)
{
    return utf8ToGbk("<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<QIVA_TEST_SHOW>\r\n<RECORD>" + fieldsUtf8 +
                     "</RECORD>\r\n</QIVA_TEST_SHOW>\r\n");
}

class RecordsArrival : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::ensureApp();
        HandoverMode = 0;
        BookVersion = 0;
        recordList().clear();
        std::filesystem::create_directories(dir.path() + "/books");
        nettest::makeBook(dir.path() + "/books/book.QVB", 2, 500);
        writeFile(dir.path() + "/books/book.xml", recordListXml(kFields));
        log = dir.path() + "/requests.log";
        startServer({});
        frame = std::make_unique<CMainFrame>();
        frame->showProblem = [this](const QString& text) { problems.push_back(text); };
        frame->show();
        info = dynamic_cast<CBookInfoView*>(frame->paneView(3));
        ASSERT_NE(info, nullptr);
        QDesktopServices::setUrlHandler("http", &catcher, "open");
        QDesktopServices::setUrlHandler("https", &catcher, "open");
    }
    void TearDown() override
    {
        QDesktopServices::unsetUrlHandler("http");
        QDesktopServices::unsetUrlHandler("https");
        frame.reset();
        HandoverMode = 0;
    }
    // folivo-server over the books and the web folder, logging to `log`, with `extra` options.
    void startServer(std::vector<std::string> extra)
    {
        server.reset();
        std::vector<std::string> args{"--root", dir.path() + "/books", "--web", dir.path() + "/web", "--log", log};
        args.insert(args.end(), extra.begin(), extra.end());
        server = std::make_unique<ServerProcess>(args);
        ASSERT_GT(server->port(), 0);
    }
    std::string link(const char* command) const
    {
        return "Folivo://GUEST/127.0.0.1:" + std::to_string(server->port()) + "/ORBIBIN/Reader.dll?" + command;
    }
    // The requests the server has logged that start with `word`.
    int logged(const char* word) const
    {
        std::ifstream in(log);
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.rfind(word, 0) == 0 ? 1 : 0;
        return n;
    }
    // The record list is fetched before the catalog, and the client waits for the frame's
    // handling: once the catalog was asked for, the arrival has been handled.
    bool handedOverAndArrived(const std::string& text)
    {
        const int trees = logged("SendTree ");
        frame->receiveHandover(text);
        return test::runUntil([&] { return logged("SendTree ") > trees; });
    }
    QList<QAction*> buttons() const { return frame->mainToolBar()->actions(); }
    QAction* mediaButton(int k) const { return frame->commandAction(cmd::MediaFirst + k); }
    std::string workFile() const { return privateTempDir() + "zpa.xml"; }
    std::string htmlFile() const { return privateTempDir() + "zpa.HTM"; }

    TempDir dir;
    std::string log;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<CMainFrame> frame;
    CBookInfoView* info = nullptr;
    UrlCatcher catcher;
    std::vector<QString> problems;
};

}  // namespace

TEST_F(RecordsArrival, BookLinkGivesMediaButtonsAndAnEmptyInfoPane)
{
    // Rows of a record shown before: book mode empties the pane and does not fill it.
    recordList() = {{"old", "old", 3}};
    info->onMessage({UM_INFO_SHOW, 0, 0, {}});
    ASSERT_EQ(info->rowCount(), 1);
    std::filesystem::remove(htmlFile());

    ASSERT_TRUE(handedOverAndArrived(link("SendTree?PAGE=TST-7-1&DICK=0")));
    EXPECT_EQ(HandoverMode.load(), 2);
    EXPECT_EQ(logged("Display "), 1);
    const RecordList expected = {
        {utf8ToGbk("题名"), utf8ToGbk("江南草木志 朱镕基《序》"), 3},
        {"", "sound\\read.wav", 7},
        {utf8ToGbk("作者"), utf8ToGbk("佚名"), 4},
        {"", "clips\\one.wmv,two.wmv", 7},
        {"", "docs\\paper.doc", 7},
    };
    EXPECT_EQ(recordList(), expected);
    EXPECT_EQ(info->rowCount(), 0);
    EXPECT_EQ(frame->paneBar()->currentPage(), 1);
    EXPECT_FALSE(fileExists(workFile()));
    EXPECT_FALSE(fileExists(htmlFile()));
    EXPECT_TRUE(problems.empty());

    // Built with the web word of the book open when the list came (none yet: 513's).
    const std::vector<std::string> links = {
        "HTTP://127.0.0.1/ORBIWEB/main_audio.html?/ORBIWEB/TST/sound/read.wav",
        "HTTP://127.0.0.1/ORBIWEB/main_media.html?/ORBIWEB/TST/clips/two.wmv",
        "HTTP://127.0.0.1/ORBIWEB/TST/docs/paper.doc",
    };
    EXPECT_EQ(frame->mediaLinks(), links);
    const QList<QAction*> all = buttons();
    ASSERT_EQ(all.size(), 14 + 3);
    EXPECT_EQ(all[12]->text(), QStringLiteral("传送邮件"));
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(all[13 + k]->data().toInt(), cmd::MediaFirst + k);
        EXPECT_TRUE(all[13 + k]->text().isEmpty());
        EXPECT_FALSE(all[13 + k]->icon().isNull());
        EXPECT_TRUE(all[13 + k]->isEnabled());
    }
    EXPECT_EQ(all.last()->data().toInt(), cmd::Exit);
    EXPECT_EQ(all.last()->text(), QStringLiteral("退出"));

    // The book (version 768) is open now: its web word is taken when a link opens.
    ASSERT_TRUE(test::runUntil([] { return BookVersion.load() == 768; }));
    mediaButton(2)->trigger();
    ASSERT_EQ(catcher.urls.size(), 1u);
    EXPECT_EQ(catcher.urls[0].toString(), "http://127.0.0.1/TALAWEB/TST/docs/paper.doc");
    EXPECT_EQ(frame->playerDialog(), nullptr);

    mediaButton(0)->trigger();
    QPointer<PlayerDialog> first = frame->playerDialog();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->link().toString(), "http://127.0.0.1/TALAWEB/main_audio.html?/TALAWEB/TST/sound/read.wav");
    EXPECT_EQ(first->size(), QSize(350, 125));
    EXPECT_EQ(first->windowTitle(), QStringLiteral("播放器"));
    EXPECT_TRUE(first->isVisible());
    mediaButton(1)->trigger();
    EXPECT_TRUE(first.isNull());  // replaced
    ASSERT_NE(frame->playerDialog(), nullptr);
    EXPECT_EQ(frame->playerDialog()->size(), QSize(295, 325));
    // A command past the links does nothing.
    QPointer<PlayerDialog> second = frame->playerDialog();
    frame->route(cmd::MediaFirst + 3);
    frame->route(cmd::MediaLast);
    EXPECT_EQ(frame->playerDialog(), second.data());
    EXPECT_EQ(catcher.urls.size(), 1u);
    EXPECT_EQ(frame->commandState(cmd::MediaLast)->enabled, true);

    // A later book link whose list has no record takes the buttons away.
    writeFile(dir.path() + "/books/book.xml",
              "<?xml version=\"1.0\" encoding=\"GB2312\"?><QIVA_TEST_SHOW></QIVA_TEST_SHOW>");
    ASSERT_TRUE(handedOverAndArrived(link("SendTree?PAGE=TST-7-1&DICK=0")));
    EXPECT_EQ(logged("Display "), 2);
    EXPECT_TRUE(recordList().empty());
    EXPECT_TRUE(frame->mediaLinks().empty());
    EXPECT_EQ(buttons().size(), 14);
    EXPECT_EQ(buttons().last()->data().toInt(), cmd::Exit);
}

// A server that wants a login answers the hand-over's list with "LOGIN: TRUE", as it answers the
// catalog. The login the catalog asks for (the dialog submits by itself) brings the list too,
// once: the pages read afterwards ask for no list.
TEST_F(RecordsArrival, ListRefusedForWantOfALoginComesOnceAfterTheLogin)
{
    // The page read at the end is a real picture: a page that cannot be shown would put up a
    // message box that waits for a click, when the page comes before the test has ended.
    {
        QImage picture(8, 8, QImage::Format_RGB32);
        picture.fill(Qt::darkGreen);
        QByteArray png;
        QBuffer buffer(&png);
        ASSERT_TRUE(buffer.open(QIODevice::WriteOnly) && picture.save(&buffer, "PNG"));
        auto book = BookFile::open(dir.path() + "/books/book.QVB");
        ASSERT_TRUE(book);
        ASSERT_TRUE(book->writePage(PageKind::Image, 1, 4, std::string_view(png.constData(), png.size())));
        ASSERT_TRUE(book->commit());
    }
    const std::string users = dir.path() + "/users";
    writeFile(users, "READER:pw\n");
    startServer({"--users", users, "--require-login"});
    AppSettings s = appSettings();
    s.USER = "READER";
    s.PASS = "pw";
    s.AUTOLOGIN = 1;
    s.RECOLLECT = 0;
    setAppSettings(s);
    net::rememberPasswordServer(s, serverOrigin(server->url()));
    setSessionUserId("");

    frame->receiveHandover(link("SendTree?PAGE=TST-7-1&DICK=0"));  // GUEST: unknown to this server
    ASSERT_TRUE(test::runUntil([] { return BookVersion.load() == 768; }));
    EXPECT_FALSE(sessionUserId().empty());
    EXPECT_EQ(logged("Display "), 2);  // refused, then fetched with the session
    EXPECT_EQ(recordList().size(), 5u);
    EXPECT_EQ(frame->mediaLinks().size(), 3u);
    EXPECT_EQ(buttons().size(), 14 + 3);
    EXPECT_FALSE(fileExists(workFile()));

    const WindowHandle catalog = WindowRegistry::find(window_name::kCatalogView);
    ASSERT_TRUE(catalog);
    catalog->send(UM_PAGE_GOTO, 2);  // its list would go out before the page
    ASSERT_TRUE(test::runUntil([&] { return logged("SendImage ") > 0; }));
    EXPECT_EQ(logged("Display "), 2);
    EXPECT_EQ(buttons().size(), 14 + 3);
    EXPECT_TRUE(problems.empty());
}

// The player's web engine is a module loaded with the first media button played: missing, it
// is one message naming it, and no window.
TEST_F(RecordsArrival, AMissingPlayerModuleIsOneMessage)
{
    ASSERT_TRUE(handedOverAndArrived(link("SendTree?PAGE=TST-7-1&DICK=0")));
    ASSERT_TRUE(test::runUntil([] { return BookVersion.load() == 768; }));
    ASSERT_TRUE(problems.empty());
    TempDir empty;
    setProgramModuleDirs({QString::fromStdString(empty.path())});
    mediaButton(0)->trigger();
    setProgramModuleDirs({});
    EXPECT_EQ(frame->playerDialog(), nullptr);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_TRUE(problems[0].contains(QLatin1String("libfolivo_webviews.so"))) << problems[0].toStdString();

    mediaButton(0)->trigger();
    ASSERT_NE(frame->playerDialog(), nullptr);
    EXPECT_TRUE(frame->playerDialog()->isVisible());
    EXPECT_EQ(problems.size(), 1u);
}

TEST_F(RecordsArrival, SingleRecordFillsTheInfoPaneAndWritesTheBody)
{
    std::filesystem::remove(htmlFile());
    ASSERT_TRUE(handedOverAndArrived(link("SendText?PAGE=TST-7-1&SEARCH=x")));
    EXPECT_EQ(HandoverMode.load(), 1);
    EXPECT_EQ(frame->paneBar()->currentPage(), 3);
    ASSERT_EQ(info->rowCount(), 2);
    EXPECT_EQ(info->item(0, 0)->text(), QStringLiteral("题名"));
    EXPECT_EQ(info->item(0, 1)->text(), QStringLiteral("江南草木志 朱镕基《序》"));
    EXPECT_EQ(info->item(1, 0)->text(), QStringLiteral("作者"));
    EXPECT_EQ(info->item(1, 1)->text(), QStringLiteral("佚名"));
    EXPECT_EQ(frame->mediaLinks().size(), 3u);
    EXPECT_EQ(buttons().size(), 17);
    EXPECT_FALSE(fileExists(workFile()));
    std::ifstream in(htmlFile(), std::ios::binary);
    const std::string html((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(html.find("\n" + utf8ToGbk("<p>单条记录</p>") + "\n</body>"), std::string::npos);
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_TRUE(problems.empty());

    // A list that fails in single-record mode leaves no fields of the last record behind.
    EXPECT_EQ(frame->onMessage({UM_RECORDS_ARRIVED, 0, 0, std::string("HTTP://h/ORBIBIN/x?SendTree")}), -1);
    EXPECT_EQ(info->rowCount(), 0);
    EXPECT_EQ(buttons().size(), 14);
    EXPECT_TRUE(problems.empty());
}

TEST_F(RecordsArrival, MissingTemplatesAreOneMessage)
{
    setenv("FOLIVO_DATA_DIR", (dir.path() + "/no-templates").c_str(), 1);
    writeFile(privateTempDir() + "zpa.xml", recordListXml(std::string(kFields) + kFields));
    HandoverMode = 1;
    EXPECT_EQ(frame->onMessage({UM_RECORDS_ARRIVED, 0, 0, std::string("HTTP://h/ORBIBIN/x?SendTree?PAGE=B-1")}), 1);
    unsetenv("FOLIVO_DATA_DIR");
    EXPECT_EQ(problems, std::vector<QString>{QStringLiteral("模板文件没有找到")});
    EXPECT_EQ(info->rowCount(), 4);
}

TEST_F(RecordsArrival, HostileListsServedAreRefused)
{
    const std::string secret = dir.path() + "/secret.txt";
    writeFile(secret, "TOPSECRET");
    nettest::RawPeer dtdServer([](int, const std::string&) {});
    const std::string dtd = "http://127.0.0.1:" + std::to_string(dtdServer.port()) + "/x.dtd";
    const std::string laughs = test::nestedEntityDoctype("QIVA_TEST_SHOW");
    const std::string decl = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n";
    const std::string body = "<QIVA_TEST_SHOW><RECORD><F TYPE=\"3\" NAME=\"n\">";
    const std::string end = "</F><F TYPE=\"7\">a.mp3</F></RECORD></QIVA_TEST_SHOW>";
    const struct {
        const char* what;
        std::string xml;
    } cases[] = {
        {"external entity",
         decl + "<!DOCTYPE QIVA_TEST_SHOW [<!ENTITY s SYSTEM \"file://" + secret + "\">]>" + body + "&s;" + end},
        {"external DTD", decl + "<!DOCTYPE QIVA_TEST_SHOW SYSTEM \"" + dtd + "\">" + body + "v" + end},
        {"nested entities", decl + laughs + body + "&k;" + end},
        {"truncated", decl + body + "TOPSE"},
        {"over the bound", decl + body + std::string(net::kRecordListLimit, 'x') + end},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir.path() + "/books/book.xml", c.xml);
        const int lists = logged("Display ");
        ASSERT_TRUE(handedOverAndArrived(link("SendTree?PAGE=TST-7-1&DICK=0")));
        EXPECT_EQ(logged("Display "), lists + 1);
        EXPECT_TRUE(recordList().empty());
        EXPECT_TRUE(frame->mediaLinks().empty());
        EXPECT_EQ(buttons().size(), 14);
        EXPECT_FALSE(fileExists(workFile()));
        EXPECT_TRUE(dtdServer.requests().empty());
    }
    EXPECT_TRUE(problems.empty());
}

TEST_F(RecordsArrival, OnlyTheFirst101LinksGetButtons)
{
    std::string fields;
    for (int i = 0; i < 103; ++i) fields += "<F TYPE=\"7\">m" + std::to_string(i) + ".doc</F>";
    writeFile(privateTempDir() + "zpa.xml", recordListXml(fields));
    HandoverMode = 2;
    EXPECT_EQ(frame->onMessage({UM_RECORDS_ARRIVED, 0, 0, std::string("HTTP://h/ORBIBIN/x?SendTree?PAGE=B-1")}), 1);
    EXPECT_EQ(frame->mediaLinks().size(), 103u);
    const QList<QAction*> all = buttons();
    ASSERT_EQ(all.size(), 14 + 101);
    EXPECT_EQ(all[13 + 100]->data().toInt(), cmd::MediaLast);
    EXPECT_EQ(all.last()->data().toInt(), cmd::Exit);
    frame->route(cmd::MediaLast);
    ASSERT_EQ(catcher.urls.size(), 1u);
    EXPECT_EQ(catcher.urls[0].toString(), "http://h/ORBIWEB/B/m100.doc");
}

#include "records_arrival_test.moc"
