// The player window with a real web view against folivo-server's web folder: the player page
// plays a WAV the test made, the window has the page's size, and closing it deletes the view.
#include "tests/support/test_home.h"
#include "tests/support/qt_app.h"
#include "tests/support/core_app.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

#include "app/views/player_dialog.h"

#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>

using namespace folivo;

namespace {

// One second of a 440 Hz tone: 8 kHz, 16-bit mono PCM.
std::string wavBytes()
{
    const std::uint32_t rate = 8000, samples = rate;
    std::string data;
    for (std::uint32_t i = 0; i < samples; ++i) {
        const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate));
        data += static_cast<char>(v & 0xFF);
        data += static_cast<char>((v >> 8) & 0xFF);
    }
    auto le = [](std::uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i));
        return s;
    };
    return "RIFF" + le(36 + static_cast<std::uint32_t>(data.size()), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
           le(rate, 4) + le(rate * 2, 4) + le(2, 2) + le(16, 2) + "data" +
           le(static_cast<std::uint32_t>(data.size()), 4) + data;
}

}  // namespace

TEST(Player, PlaysTheMediaOfItsPageAndStopsOnClose)
{
    test::ensureApp();
    test::TempDir dir;
    std::filesystem::create_directories(dir.path() + "/web/TST/sound");
    std::filesystem::create_directories(dir.path() + "/books");
    std::ofstream(dir.path() + "/web/TST/sound/read.wav", std::ios::binary) << wavBytes();
    test::ServerProcess server({"--root", dir.path() + "/books", "--web", dir.path() + "/web"});
    ASSERT_GT(server.port(), 0);
    QWidget frame;
    frame.resize(800, 600);
    frame.show();
    const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(server.port());
    PlayerDialog player(&frame, QUrl(origin + "/ORBIWEB/main_audio.html?/ORBIWEB/TST/sound/read.wav"), QSize(350, 125));
    player.show();
    EXPECT_EQ(player.size(), QSize(350, 125));
    EXPECT_EQ(player.windowTitle(), QStringLiteral("播放器"));
    // Centred on the frame (QRect's centre rounds down, hence a pixel either way).
    const QPoint offset = player.geometry().center() - QRect(frame.mapToGlobal(QPoint(0, 0)), frame.size()).center();
    EXPECT_LE(offset.manhattanLength(), 4) << offset.x() << "," << offset.y();
    ASSERT_NE(player.webView(), nullptr);
    QWebEnginePage* page = player.webView()->page();
    // The page reports its state in its title; "playing" or "ended" means no media error.
    ASSERT_TRUE(test::runUntil(
        [&] { return page->title() == "playing" || page->title() == "ended" || page->title().startsWith("error"); },
        std::chrono::seconds(30)))
        << page->title().toStdString();
    EXPECT_TRUE(page->title() == "playing" || page->title() == "ended") << page->title().toStdString();

    // Only web navigation: a file address is refused and the page stays. Asked by the program,
    // not by the page's script, which the engine itself would stop short of a file address.
    page->setUrl(QUrl(QStringLiteral("file:///etc/hostname")));
    test::runUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(page->url().scheme(), "http");

    player.close();
    EXPECT_EQ(player.webView(), nullptr);
}
