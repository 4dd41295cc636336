// One real drag of a book from the list onto a category of the tree, on an X server of its own
// (Xvfb) with the mouse moved by xdotool, so the drag goes through the platform's drag and drop
// instead of synthetic events.
#include "catalog_test_util.h"

#include "app/core/app_settings.h"
#include "store/views/book_list_view.h"
#include "store/views/book_main_view.h"
#include "store/views/book_tree_view.h"
#include "tests/support/require_tool.h"

#include <QApplication>
#include <QTest>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>

using namespace folivo;
using namespace cattest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool onPath(const std::string& program)
{
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "";
    for (size_t start = 0; start <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        if (access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Runs a program to its end; true when it exits with 0.
bool succeeds(std::vector<std::string> args)
{
    const int status = test::ChildProcess(std::move(args)).wait();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An X server on a free display, gone with this object.
class XServer {
public:
    XServer()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        // The server writes its display number to the pipe's write end, kept at its number.
        // Without -noreset it starts over each time its last client leaves (the probe below),
        // and a connection made meanwhile is refused.
        process_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                                  "1024x768x24", "-nolisten", "tcp", "-noreset"},
                         test::ChildProcess::Options{.keep = {fds[1]}});
        ::close(fds[1]);
        // The number and its line end come in separate writes: the pipe stays open until the
        // line end is in, or the server dies of a broken pipe writing it.
        std::string number;
        char c = 0;
        while (process_->started() && number.size() < 16 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (c == '\n' && !number.empty()) display_ = ":" + number;
    }
    const std::string& display() const { return display_; }

private:
    std::optional<test::ChildProcess> process_;
    std::string display_;
};

}  // namespace

TEST(LibraryDrag, ARealDragFromTheListMovesTheBookOntoTheCategory)
{
    FOLIVO_REQUIRE_TOOL(onPath("Xvfb") && onPath("xdotool"), "Xvfb and xdotool (scripts/setup installs them)");
    // An X server that takes connections; a loaded machine may need another try.
    std::unique_ptr<XServer> server;
    bool ready = false;
    for (int attempt = 0; attempt < 3 && !ready; ++attempt) {
        server = std::make_unique<XServer>();
        if (server->display().empty()) continue;
        setenv("DISPLAY", server->display().c_str(), 1);
        ready = runUntil([] { return succeeds({"xdotool", "getmouselocation"}); }, 15s);
    }
    ASSERT_TRUE(ready) << "no X server took connections (last display " << server->display() << ")";
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "library-drag-test";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    TempDir dir;
    AppSettings s = appSettings();
    s.PATH = dir.path();
    setAppSettings(s);
    fs::create_directories(dir.path() + "/LOCAL/甲");
    fs::create_directories(dir.path() + "/LOCAL/乙");
    fs::create_directories(dir.path() + "/DELETE");
    packBook(flatBook(2), dir.path() + "/LOCAL/甲/书.QVB");

    CBookMainView pane;
    pane.setGeometry(0, 0, 320, 600);
    pane.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
    CBookTreeView* tree = pane.tree();
    CBookListView* list = pane.list();
    QTreeWidgetItem* from = tree->findItem(tree->localRoot(), {QString::fromUtf8("甲")});
    QTreeWidgetItem* to = tree->findItem(tree->localRoot(), {QString::fromUtf8("乙")});
    ASSERT_TRUE(from && to);
    ASSERT_TRUE(runUntil([&] { return list->folder() == dir.path() + "/LOCAL/"; }));
    tree->setCurrentItem(from);
    ASSERT_TRUE(runUntil([&] { return list->topLevelItemCount() == 1; }));
    runFor(300ms);  // let the window settle where the server put it

    const QPoint start = list->viewport()->mapToGlobal(list->visualItemRect(list->topLevelItem(0)).center());
    const QPoint end = tree->viewport()->mapToGlobal(tree->visualItemRect(to).center());
    std::vector<std::string> moves = {
        "xdotool", "mousemove", std::to_string(start.x()), std::to_string(start.y()), "sleep", "0.3", "mousedown", "1"};
    for (int step = 1; step <= 12; ++step) {
        const QPoint p = start + (end - start) * step / 12;
        for (const std::string& a : {std::string("sleep"), std::string("0.08"), std::string("mousemove"),
                                     std::to_string(p.x()), std::to_string(p.y())})
            moves.push_back(a);
    }
    for (const char* a : {"sleep", "0.4", "mouseup", "1"}) moves.push_back(a);
    test::ChildProcess mouse(moves);
    ASSERT_TRUE(mouse.started());
    const bool moved = runUntil([&] { return fs::exists(dir.path() + "/LOCAL/乙/书.QVB"); }, 20s);
    mouse.wait();
    ASSERT_TRUE(moved);
    EXPECT_FALSE(fs::exists(dir.path() + "/LOCAL/甲/书.QVB"));
    // The list of the source category is refreshed and the source is selected again.
    EXPECT_TRUE(runUntil([&] { return list->topLevelItemCount() == 0; }, 5s));
    EXPECT_EQ(tree->currentItem(), from);
}
