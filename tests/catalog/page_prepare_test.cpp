// The open book's reading ahead, without a widget: a recording window stands in for the page
// view, real books are made with folivo-book and served by folivo-server.
#include "catalog_test_util.h"

#include "app/core/app_state.h"
#include "app/core/messages.h"
#include "app/core/recording_window.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "reader/prepared_page_messages.h"
#include "store/open_book.h"
#include "store/page_prepare.h"

#include <QSettings>

using namespace folivo;
using namespace cattest;
using namespace std::chrono_literals;

namespace {

using folivo::test::ensureCoreApp;

class PagePrepareTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureCoreApp();
        ASSERT_TRUE(homeReady);
        resetReadingState();
        setSessionUserId("TESTSESSION");
        pageView_->setHandler([this](const WindowMessage& m) -> LResult {
            if (m.id == UM_PAGE_SHOW) {
                const std::string path = reinterpret_cast<const char*>(m.wParam);
                shownPages.push_back(readFile(path));
                std::remove(path.c_str());
            } else if (m.id == UM_PAGE_PREPARE) {
                prepared.push_back(readFile(reinterpret_cast<const char*>(m.wParam)));
            }
            return 0;  // takes nothing: the book keeps (and deletes) what it offered
        });
        WindowRegistry::add(window_name::kPageView, pageView_);
        WindowRegistry::add(window_name::kMainFrame, frame_);
        book = std::make_unique<OpenBook>();
    }
    void TearDown() override
    {
        book.reset();
        setSessionUserId({});
        QSettings settings(QSettings::IniFormat, QSettings::UserScope, "Quorvel", "Folivo");
        settings.remove("Reading");
        WindowRegistry::remove(window_name::kPageView, pageView_);
        WindowRegistry::remove(window_name::kMainFrame, frame_);
    }

    void open(const std::string& localPath, const std::string& address = {})
    {
        if (address.empty())
            book->handle()->send(UM_BOOK_OPEN, 0, reinterpret_cast<LParam>(localPath.c_str()));
        else
            book->handle()->send(UM_BOOK_OPEN, reinterpret_cast<WParam>(address.c_str()), 0);
        ASSERT_TRUE(runUntil([&] { return book->rowsShown() && book->statusText() == QString::fromUtf8("完成"); }));
    }
    void serve(const TestBook& b, std::vector<std::string> extra)
    {
        std::filesystem::create_directories(dir.path() + "/server");
        packBook(b, dir.path() + "/server/book.QVB");
        std::vector<std::string> args = {"--root", dir.path() + "/server", "--log", dir.path() + "/requests"};
        args.insert(args.end(), extra.begin(), extra.end());
        server = std::make_unique<ServerProcess>(args);
        ASSERT_GT(server->port(), 0);
    }
    // The requests for one page's image in the server's log.
    size_t imageRequests(int entry) const
    {
        const std::string log = readFile(dir.path() + "/requests");
        const std::string line = "SendImage page=" + std::to_string(entry);
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }

    std::shared_ptr<RecordingWindow> pageView_ = std::make_shared<RecordingWindow>();
    std::shared_ptr<RecordingWindow> frame_ = std::make_shared<RecordingWindow>();
    std::unique_ptr<OpenBook> book;
    std::unique_ptr<ServerProcess> server;
    std::vector<std::string> shownPages, prepared;
    TempDir dir;
};

// The switch in the settings file: on (or absent), the page after the one shown is handed to
// the page view to decode and the shown one is to be kept; off, the page view hears of neither.
TEST_F(PagePrepareTest, SettingsSwitchDecidesWhetherTheNextPageIsPrepared)
{
    const struct {
        const char* value;  // nullptr: no key
        bool prepares;
    } cases[] = {{nullptr, true}, {"true", true}, {"false", false}};
    const std::string path = dir.path() + "/book.QVB";
    packBook(flatBook(3), path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        {
            QSettings settings(QSettings::IniFormat, QSettings::UserScope, "Quorvel", "Folivo");
            if (c.value)
                settings.setValue("Reading/PrepareNextPages", c.value);
            else
                settings.remove("Reading");
        }
        book->closeBook();
        const size_t keeps = pageView_->entriesOf(UM_PAGE_KEEP).size();
        shownPages.clear();
        prepared.clear();
        open(path);
        EXPECT_EQ(book->preparer().enabled(), c.prepares);
        book->chooseEntry(0);
        ASSERT_TRUE(runUntil([&] { return shownPages.size() == 1; }));
        runUntil([&] { return !prepared.empty(); }, 500ms);
        EXPECT_EQ(shownPages[0], imageBytes(0));
        EXPECT_EQ(pageView_->entriesOf(UM_PAGE_KEEP).size() - keeps, c.prepares ? 1u : 0u);
        ASSERT_EQ(prepared.size(), c.prepares ? 1u : 0u);
        if (c.prepares) {
            EXPECT_EQ(prepared[0], imageBytes(1));
        }
    }
}

// A turn to the page whose stream is being fetched ahead waits for that fetch instead of
// starting it again; a turn to any other page stops it at once.
TEST_F(PagePrepareTest, FetchAheadIsTakenOverByItsPageAndStoppedByAnother)
{
    // Page 2 (entry 1) never comes; every other reply comes a second after its request.
    serve(flatBook(4), {"--fault", "stall@2", "--delay", "1000"});
    open({}, server->address() + "?SendTree?PAGE=TST-7-1");
    ASSERT_TRUE(book->isRemote());
    book->chooseEntry(0);
    ASSERT_TRUE(runUntil([&] { return shownPages.size() == 1; }));
    ASSERT_TRUE(runUntil([&] { return imageRequests(2) == 1; }));
    EXPECT_EQ(book->preparer().fetchingAhead(), 1);
    // Another page: the fetch ahead stops, the page asked for comes.
    book->chooseEntry(2);
    ASSERT_TRUE(runUntil([&] { return shownPages.size() == 2; }));
    EXPECT_EQ(shownPages[1], imageBytes(2));
    EXPECT_NE(book->preparer().fetchingAhead(), 1);
    EXPECT_EQ(imageRequests(3), 1u);

    // Turning to the page being fetched ahead: it is shown from that very fetch.
    ASSERT_TRUE(runUntil([&] { return imageRequests(4) == 1; }));
    EXPECT_EQ(book->preparer().fetchingAhead(), 3);
    book->chooseEntry(3);
    ASSERT_TRUE(runUntil([&] { return shownPages.size() == 3; }));
    EXPECT_EQ(shownPages[2], imageBytes(3));
    EXPECT_EQ(imageRequests(4), 1u);
}

}  // namespace
