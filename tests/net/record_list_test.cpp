// The record-list request the first download of a handed-over book makes: claimed once when
// downloads start together, and cut at the bound when a server sends a list without end.
#include "net/http_socket.h"
#include "net/protocol.h"
#include "store/compound/compound_storage.h"
#include "store/stream_download.h"

#include "app/core/app_settings.h"
#include "app/core/app_state.h"
#include "app/core/messages.h"
#include "app/core/recording_window.h"
#include "app/core/user_dirs.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "net_test_util.h"

#include <latch>

using namespace folivo;
using namespace nettest;

namespace {

// Runs real downloads against a local server and checks how the record list is fetched alongside
// them. HandoverMode 0 arms the fetch; whoever claims it leaves the mode at 2, and the list's
// arrival is reported to the registered main window. That mode, the session, the settings and the
// XML file are shared by the whole process, so the fixture resets them around each test. Each
// download writes to its own in-memory stream, whose members must keep their order because each is
// built from the one before.
struct MemoryStream {
    std::shared_ptr<cfb::MemoryLockBytes> bytes = cfb::MemoryLockBytes::create();
    std::shared_ptr<cfb::CompoundStorage> storage = cfb::CompoundStorage::createOnLockBytes(bytes);
    std::shared_ptr<cfb::CompoundStream> stream = storage->createStream("Tree");
};

class RecordList : public ::testing::Test {
protected:
    void SetUp() override
    {
        setSessionUserId("");
        setAppSettings(AppSettings{});
        // The window must be registered before a fetch starts, since the tests count the arrival
        // messages it records.
        ASSERT_TRUE(WindowRegistry::add(window_name::kMainFrame, main));
        // A file left by an earlier run would spoil the size check.
        std::filesystem::remove(xml);
    }
    void TearDown() override
    {
        WindowRegistry::remove(window_name::kMainFrame, main);
        // Mode 2 asks for no list, so later tests in this process do not fetch one by accident.
        HandoverMode = 2;
    }
    std::shared_ptr<RecordingWindow> main = std::make_shared<RecordingWindow>();
    const std::string xml = privateTempDir() + "zpa.xml";
};

}  // namespace

TEST_F(RecordList, DownloadsStartingTogetherFetchTheListOnce)
{
    TempDir dir;
    makeBook(dir.path() + "/Test.QVB", 3, 1000);
    const std::string log = dir.path() + "/requests.log";
    // The pauses between pieces stretch longer replies, giving the downloads more time to overlap.
    ServerProcess server({"--root", dir.path(), "--log", log, "--fault", "trickle=20"});
    ASSERT_GT(server.port(), 0);
    const std::string url = server.url() + "?SendTree?PAGE=TST-7-1&DICK=0";
    for (int round = 0; round < 3; ++round) {
        // Each round has to arm the fetch again, because the one before left the mode at 2.
        HandoverMode = 0;
        constexpr int kDownloads = 4;
        std::latch start(kDownloads);
        std::vector<std::thread> threads;
        std::atomic<int> ok{0};
        for (int i = 0; i < kDownloads; ++i) {
            threads.emplace_back([&] {
                MemoryStream s;
                net::CHttpSocket client;
                std::atomic<bool> stop{false};
                // The latch releases the four threads together, after each has built its client
                // and stream, so that they compete for the claim.
                start.arrive_and_wait();
                if (downloadToStream(client, *s.stream, url, nullptr, 0, &stop) == net::DownloadResult::DOWNLOAD_OK)
                    ++ok;
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(ok.load(), kDownloads);
        std::ifstream in(log);
        int lists = 0;
        // "Display" is the request name recordListUrl puts in place of SendTree, so these lines
        // are the list fetches.
        for (std::string line; std::getline(in, line);) lists += line.rfind("Display ", 0) == 0 ? 1 : 0;
        // The log only grows: one more list per round.
        EXPECT_EQ(lists, round + 1);
        EXPECT_EQ(HandoverMode.load(), 2);
    }
    EXPECT_EQ(main->entriesOf(UM_RECORDS_ARRIVED).size(), 3u);
}

TEST_F(RecordList, AListWithoutEndStopsAtTheBound)
{
    // The reply has no Content-Length, so only the client's own bound can end the reading. When
    // the client closes, send fails and the responder returns, which lets the peer's destructor
    // join its thread.
    RawPeer peer([](int fd, const std::string&) {
        RawPeer::sendText(fd, "HTTP/1.0 200 OK\r\n\r\n<?xml version=\"1.0\"?><QIVA_TEST_SHOW><RECORD><F TYPE=\"3\">");
        const std::string filler(64 * 1024, 'x');
        // Twice the bound, then the server would go on; the client must have stopped reading.
        for (size_t sent = 0; sent < 2 * net::kRecordListLimit; sent += filler.size())
            if (send(fd, filler.data(), filler.size(), MSG_NOSIGNAL) <= 0) return;
    });
    HandoverMode = 0;
    MemoryStream s;
    net::CHttpSocket client;
    std::atomic<bool> stop{false};
    // The "&X=1" is needed: recordListUrl drops the server part of a URL that has no "&".
    const std::string url = "HTTP://127.0.0.1:" + std::to_string(peer.port()) + "/p.dll?SendTree?PAGE=A-1-1&X=1";
    fetchRecordList(client, url, &stop);
    ASSERT_EQ(main->entriesOf(UM_RECORDS_ARRIVED).size(), 1u);
    // The file holds one byte more than the limit, and the arrival is still reported once although
    // the list was cut.
    EXPECT_EQ(std::filesystem::file_size(xml), net::kRecordListLimit + 1);
}
