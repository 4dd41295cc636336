// Downloads from the catalog through the real chain, offscreen: a book read from folivo-server
// (or a local book) in the real catalog view, the download settings dialog (answered by the
// test), the real task list and download engine of the download tab, and the real book list,
// over a library folder of the test's own. Plus the dialog's refusals, one table.
#include "catalog_test_util.h"

#include "app/core/app_settings.h"
#include "app/core/app_state.h"
#include "app/core/catalog_state.h"
#include "app/core/command_ids.h"
#include "app/core/messages.h"
#include "app/core/recording_window.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "net/views/down_views.h"
#include "net/views/download_settings_dialog.h"
#include "store/catalog_icons.h"
#include "store/library.h"
#include "store/page_prepare.h"
#include "store/views/book_list_view.h"
#include "store/views/catalog_view.h"
#include "tests/support/qt_app.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QTreeWidget>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <optional>

using namespace folivo;
using namespace cattest;
using folivo::test::ensureApp;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The server's book: two chapters with pages (one of them marked), and a heading without pages.
TestBook serverBook()
{
    TestBook b;
    b.entries = {
        {1, "第一章", 0, 0, "", ""},
        {2, "Page A", 3, 0, imageBytes(1), textBytes(1)},
        {2, "Page B", 3 | kEntryMarked, 0, imageBytes(2), textBytes(2)},
        {1, "第二章", 0, 0, "", ""},
        {2, "Page C", 3, 0, imageBytes(4), textBytes(4)},
        {2, "Page D", 3, 0, imageBytes(5), textBytes(5)},
        {1, "附录", 0, 0, "", ""},
    };
    return b;
}

std::string streamBytes(const std::string& path, const std::string& name)
{
    auto book = BookFile::open(path, nullptr, cfb::Access::Read);
    if (!book) return "<no book>";
    auto s = book->storage()->openStream(name, cfb::Access::Read);
    if (!s) return "<no stream>";
    std::string bytes(s->size(), '\0');
    s->read(bytes.data(), bytes.size());
    return bytes;
}

std::vector<CatalogEntry> storedEntries(const std::string& path, BookHeader* header = nullptr)
{
    auto book = BookFile::open(path, nullptr, cfb::Access::Read);
    if (!book || book->readCatalog() != CatalogStatus::Ok) return {};
    if (header) *header = book->header;
    return book->entries;
}

QTreeWidgetItem* category(QTreeWidget* tree, const QStringList& names)
{
    QTreeWidgetItem* item = tree->topLevelItem(0);
    for (const QString& n : names) {
        QTreeWidgetItem* next = nullptr;
        for (int i = 0; item && i < item->childCount(); ++i)
            if (item->child(i)->text(0) == n) next = item->child(i);
        item = next;
    }
    return item;
}

// Records the tasks the task list holds each time its rows change.
struct TaskSeen : net::TaskListObserver {
    net::TaskList* list = nullptr;
    std::vector<net::DownTask> added;
    void rowsChanged() override
    {
        for (const net::DownTask& t : list->tasks()) {
            bool known = false;
            for (const net::DownTask& a : added) known = known || a.pages == t.pages;
            if (!known) added.push_back(t);
        }
    }
};

class CatalogDownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApp();
        resetReadingState();
        setSessionUserId("TESTSESSION");
        AppSettings s = appSettings();
        s.PATH = dir.path() + "/lib";
        setAppSettings(s);
        local = dir.path() + "/lib/LOCAL";
        fs::create_directories(local + "/文学/小说");
        fs::create_directories(dir.path() + "/lib/DELETE");
        WindowRegistry::add(window_name::kPageView, pageView_);
        WindowRegistry::add(window_name::kMainFrame, frame_);
        downloads = std::make_unique<net::CDownMainView>(dir.path() + "/lib/DownTask.lst");
        downloads->threadView().engine().setRetryPause(50ms);
        // Nothing modal may stop a test: the messages and the login are recorded.
        downloads->taskView().showMessage = [this](const QString& t) { boxes.push_back(t.toStdString()); };
        downloads->threadView().engine().setLoginPrompt([this](const std::string&, const std::string&) {
            boxes.push_back("login");
            return false;
        });
        seen.list = &downloads->taskView().tasks();
        seen.list->addObserver(&seen);
        list = std::make_unique<CBookListView>();
        view = std::make_unique<CCatalogView>();
        view->setMessageHandler([this](const QString& t) { boxes.push_back(t.toStdString()); });
        view->setLoginPrompt([](const std::string&, const std::string&) { return false; });
        view->resize(400, 600);
        view->show();
    }
    void TearDown() override
    {
        view.reset();
        list.reset();
        seen.list->removeObserver(&seen);
        downloads.reset();
        ShuttingDown = false;
        WindowRegistry::remove(window_name::kPageView, pageView_);
        WindowRegistry::remove(window_name::kMainFrame, frame_);
    }

    void serve(const TestBook& book, const std::vector<std::string>& more = {})
    {
        fs::create_directories(dir.path() + "/server");
        serverBookPath = dir.path() + "/server/book.QVB";
        packBook(book, serverBookPath);
        serverLog = dir.path() + "/server.log";
        std::vector<std::string> args{"--root", dir.path() + "/server", "--log", serverLog};
        args.insert(args.end(), more.begin(), more.end());
        server = std::make_unique<ServerProcess>(std::move(args));
        ASSERT_GT(server->port(), 0);
        setSessionUserId("TESTSESSION", serverOrigin(server->url()));
    }
    void openRemote()
    {
        const std::string address = server->address() + "?SendTree?PAGE=TST-7-1";
        view->handle()->send(UM_BOOK_OPEN, reinterpret_cast<WParam>(address.c_str()), 0);
        ASSERT_TRUE(runUntil([&] { return view->model()->rowCount() > 0 && view->book().catalogFresh(); }));
    }
    void openLocal(const std::string& path)
    {
        view->handle()->send(UM_BOOK_OPEN, 0, reinterpret_cast<LParam>(path.c_str()));
        ASSERT_TRUE(runUntil([&] { return view->model()->rowCount() > 0 && view->book().catalogFresh(); }));
    }
    // The server's book as a local book that has none of its pages yet, fetched from the server.
    TestBook unfetchedServerBook() const
    {
        TestBook b = serverBook();
        b.url = server->url();
        for (auto& e : b.entries) e.image.clear(), e.text.clear();
        return b;
    }
    size_t logLines(const std::string& part) const
    {
        size_t n = 0;
        std::istringstream in(readFile(serverLog));
        for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    // The user's click on an item's check box: what it gives the model.
    void setCheckState(const QModelIndex& item, Qt::CheckState state)
    {
        view->catalogModel().setData(item, state, Qt::CheckStateRole);
    }
    void check(int index) { setCheckState(view->itemOf(index), Qt::Checked); }
    bool tasksDone()
    {
        // A finished task stays in the list, saying so.
        return runUntil(
            [&] {
                const auto& tasks = downloads->taskView().tasks().tasks();
                return std::all_of(tasks.begin(), tasks.end(), [](const net::DownTask& t) {
                    return t.state == net::TaskState::Stopped && t.outcome == net::TaskOutcome::Finished;
                });
            },
            30s);
    }
    int icon(int index) const { return view->iconOf(view->itemOf(index)); }
    bool enabled(int id) const { return view->commandState(id).value_or(CommandState{false}).enabled; }
    // Answers the settings dialog: `choose` may change it; then OK.
    void answerDialog(std::function<void(net::DownloadSettingsDialog&)> choose)
    {
        view->runDownloadDialog = [this, choose](net::DownloadSettingsDialog& d) {
            d.ask = [this](QMessageBox::Icon, const QString& text, QMessageBox::StandardButtons) {
                asked.push_back(text.toStdString());
                return QMessageBox::Yes;
            };
            d.loadControls();
            proposals.push_back(
                {d.fileName, d.targetDirectory, d.fixed(), d.flags,
                 d.categoryTree()->currentItem() ? d.categoryTree()->currentItem()->text(0) : QString()});
            if (choose) choose(d);
            d.accept();
            return d.result() == QDialog::Accepted;
        };
    }
    void chooseCategory(net::DownloadSettingsDialog& d, const QStringList& names)
    {
        QTreeWidgetItem* item = category(d.categoryTree(), names);
        ASSERT_TRUE(item);
        d.categoryTree()->setCurrentItem(item);
    }

    struct Proposal {
        std::string name, directory;
        bool fixed;
        std::uint8_t flags;
        QString selected;  // the category item selected when the dialog opened
    };

    TempDir dir;
    std::string local, serverBookPath, serverLog;
    std::unique_ptr<ServerProcess> server;
    std::shared_ptr<RecordingWindow> pageView_ = std::make_shared<RecordingWindow>();
    std::shared_ptr<RecordingWindow> frame_ = std::make_shared<RecordingWindow>();
    std::unique_ptr<net::CDownMainView> downloads;
    std::unique_ptr<CBookListView> list;
    std::unique_ptr<CCatalogView> view;
    TaskSeen seen;
    std::vector<std::string> boxes, asked;
    std::vector<Proposal> proposals;
};

// A book read from the server, downloaded whole into a chosen category: the file is there at
// once with the book's catalog and the page image already read, the task runs, the tree marks
// the pages as they arrive, the book list shows the book, and the file is a sound book holding
// every page as the server has it.
TEST_F(CatalogDownloadTest, RemoteBookDownloadedWholeBecomesALibraryBook)
{
    serve(serverBook());
    openRemote();
    // The server's requests are counted: no page is fetched ahead of the reader here.
    view->book().preparer().setEnabled(false);
    // Page A is read first: its image is in the remote book already.
    view->book().chooseEntry(1);
    ASSERT_TRUE(runUntil([&] { return !pageView_->entriesOf(UM_PAGE_SHOW).empty(); }));
    ASSERT_EQ(logLines("SendImage"), 1u);
    EXPECT_EQ(icon(0), kIconMarkedHeading);
    EXPECT_EQ(icon(2), kIconMarkedPage);
    const std::string folder = local + "/文学/";
    list->handle()->send(UM_BOOKLIST_SHOW, reinterpret_cast<WParam>(folder.c_str()), 0);
    ASSERT_EQ(list->topLevelItemCount(), 0);

    const std::string path = folder + "测试图书.QVB";
    std::optional<BookHeader> atOnce;
    // When the task joins the list, before it starts, the file is there with the catalog.
    struct Peek : net::TaskListObserver {
        std::string path;
        std::optional<BookHeader>* header;
        void rowsChanged() override
        {
            if (*header) return;
            if (auto file = cfb::CompoundStorage::open(path, cfb::Access::Read))
                *header = library::readCatalogHeader(*file);
        }
    } peek;
    peek.path = path;
    peek.header = &atOnce;
    downloads->taskView().tasks().addObserver(&peek);
    answerDialog([&](net::DownloadSettingsDialog& d) { chooseCategory(d, {"文学"}); });
    ASSERT_TRUE(enabled(cmd::DownloadAll));
    view->runCommand(cmd::DownloadAll);
    downloads->taskView().tasks().removeObserver(&peek);

    ASSERT_EQ(proposals.size(), 1u);
    EXPECT_EQ(proposals[0].name, "测试图书");
    EXPECT_FALSE(proposals[0].fixed);
    EXPECT_EQ(proposals[0].flags, 0xC5);
    EXPECT_EQ(proposals[0].selected, QString::fromUtf8("本地资料"));
    EXPECT_TRUE(boxes.empty());
    ASSERT_TRUE(fs::exists(path));
    ASSERT_TRUE(atOnce);
    EXPECT_EQ(std::string(atOnce->bookId), "TST");
    EXPECT_EQ(atOnce->entryCount, 7u);
    ASSERT_EQ(seen.added.size(), 1u);
    EXPECT_EQ(*seen.added[0].pages, (std::vector<std::uint32_t>{1, 2, 4, 5}));
    EXPECT_EQ(seen.added[0].directory, folder);
    EXPECT_EQ(seen.added[0].name, "测试图书");
    EXPECT_EQ(seen.added[0].flags, 0xC5);
    EXPECT_EQ(seen.added[0].threadCount, 5);
    // The book list was told the category changed while the file was free to be read.
    ASSERT_NE(list->rowOf(QString::fromUtf8("测试图书")), nullptr);
    EXPECT_EQ(view->book().downloadTarget(), folder + "测试图书");
    EXPECT_FALSE(view->book().catalogFresh());

    ASSERT_TRUE(tasksDone());
    EXPECT_EQ(icon(1), kIconStoredPage);
    EXPECT_EQ(icon(2), kIconMarkedStoredPage);
    EXPECT_EQ(icon(4), kIconStoredPage);
    EXPECT_EQ(icon(5), kIconStoredPage);
    EXPECT_EQ(icon(0), kIconMarkedStoredHeading);
    EXPECT_EQ(icon(3), kIconStoredHeading);
    EXPECT_EQ(icon(6), kIconPage);
    for (int i : {1, 2, 4, 5}) EXPECT_EQ(view->book().entries()[size_t(i)].present, 1) << i;
    // The image read before was copied, not fetched again.
    EXPECT_EQ(logLines("SendImage"), 4u);
    EXPECT_EQ(logLines("SendImage page=2 "), 1u);

    server.reset();
    const std::string verify = dir.path() + "/verify.json";
    ASSERT_EQ(runProgram({"/bin/sh", "-c",
                          std::string(FOLIVO_BIN_DIR "/folivo-book verify --json '") + path + "' > '" + verify + "'"}),
              0);
    EXPECT_NE(readFile(verify).find("\"sound\": true"), std::string::npos) << readFile(verify);
    for (std::uint32_t i : {1u, 2u, 4u, 5u})
        for (PageKind kind : {PageKind::Image, PageKind::Text}) {
            const std::string name = pageStreamName(kind, i);
            EXPECT_TRUE(streamBytes(path, name) == streamBytes(serverBookPath, name)) << name;
        }
    const auto entries = storedEntries(path);
    ASSERT_EQ(entries.size(), 7u);
    for (int i : {1, 2, 4, 5}) EXPECT_EQ(entries[size_t(i)].present, 1) << i;
}

// Only a heading without pages checked: the task has no page at all.
TEST_F(CatalogDownloadTest, SelectedHeadingsWithoutPagesMakeAnEmptyTask)
{
    serve(serverBook());
    openRemote();
    EXPECT_FALSE(enabled(cmd::DownloadSelected));
    check(6);
    ASSERT_EQ(view->checkedCount(), 1);
    ASSERT_TRUE(enabled(cmd::DownloadSelected));
    answerDialog([&](net::DownloadSettingsDialog& d) { chooseCategory(d, {"文学", "小说"}); });
    view->runCommand(cmd::DownloadSelected);
    ASSERT_EQ(seen.added.size(), 1u);
    EXPECT_TRUE(seen.added[0].pages->empty());
    EXPECT_EQ(seen.added[0].directory, local + "/文学/小说/");
    ASSERT_TRUE(tasksDone());
    EXPECT_TRUE(boxes.empty());
}

// Checked items go in the tree's order, headings left out; a second download of the same book
// proposes the first one's target and goes on in its file without copying anything again.
TEST_F(CatalogDownloadTest, SecondDownloadOfTheSameBookGoesOnInTheFirstOnesFile)
{
    serve(serverBook());
    openRemote();
    check(3);  // "第二章" and its pages C and D
    check(1);
    answerDialog([&](net::DownloadSettingsDialog& d) { chooseCategory(d, {"文学"}); });
    view->runCommand(cmd::DownloadSelected);
    ASSERT_EQ(seen.added.size(), 1u);
    EXPECT_EQ(*seen.added[0].pages, (std::vector<std::uint32_t>{1, 4, 5}));
    ASSERT_TRUE(tasksDone());
    const std::string path = local + "/文学/测试图书.QVB";
    EXPECT_EQ(storedEntries(path).at(1).present, 1);
    EXPECT_EQ(icon(1), kIconStoredPage);
    EXPECT_EQ(icon(2), kIconMarkedPage);

    // Second: page B only. The dialog proposes the same category and name, and asks before it
    // "overwrites" (the book goes on in it).
    setCheckState(view->itemOf(3), Qt::Unchecked);
    setCheckState(view->itemOf(1), Qt::Unchecked);
    check(2);
    answerDialog({});
    view->runCommand(cmd::DownloadSelected);
    ASSERT_EQ(proposals.size(), 2u);
    EXPECT_EQ(proposals[1].directory, local + "/文学/");
    EXPECT_EQ(proposals[1].name, "测试图书");
    EXPECT_EQ(proposals[1].selected, QString::fromUtf8("文学"));
    EXPECT_EQ(asked, std::vector<std::string>{"同名的图书已经存在，是否覆盖?"});
    ASSERT_EQ(seen.added.size(), 2u);
    EXPECT_EQ(*seen.added[1].pages, (std::vector<std::uint32_t>{2}));
    ASSERT_TRUE(tasksDone());
    // The file was not made anew: what the first download stored is still marked.
    const auto entries = storedEntries(path);
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_EQ(entries[1].present, 1);
    EXPECT_EQ(entries[2].present, 1);
    EXPECT_EQ(entries[4].present, 1);
    EXPECT_EQ(icon(2), kIconMarkedStoredPage);
    EXPECT_EQ(logLines("SendImage page=2 "), 1u);
}

// A file of another book where the last download went is made anew (after the question),
// never filled as if it were this book.
TEST_F(CatalogDownloadTest, AnotherBooksFileIsMadeAnew)
{
    serve(serverBook());
    openRemote();
    check(1);
    answerDialog([&](net::DownloadSettingsDialog& d) { chooseCategory(d, {"文学"}); });
    view->runCommand(cmd::DownloadSelected);
    ASSERT_TRUE(tasksDone());
    const std::string path = local + "/文学/测试图书.QVB";
    TestBook other = flatBook(2);
    other.bookId = "OTH";
    fs::remove(path);
    packBook(other, path);

    answerDialog({});
    view->runCommand(cmd::DownloadSelected);
    ASSERT_EQ(asked.size(), 1u);
    ASSERT_TRUE(tasksDone());
    BookHeader header{};
    const auto entries = storedEntries(path, &header);
    EXPECT_EQ(std::string(header.bookId), "TST");
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_EQ(entries[1].present, 1);
    EXPECT_TRUE(streamBytes(path, pageStreamName(PageKind::Image, 1)) ==
                streamBytes(serverBookPath, pageStreamName(PageKind::Image, 1)));
}

// A target that cannot be made gets no task and leaves no file; a half-made one is removed.
TEST_F(CatalogDownloadTest, TargetThatCannotBeMadeGetsNoTask)
{
    serve(serverBook());
    openRemote();
    // The category goes while the dialog is up.
    answerDialog([&](net::DownloadSettingsDialog& d) {
        chooseCategory(d, {"文学", "小说"});
        fs::remove_all(local + "/文学/小说");
    });
    view->runCommand(cmd::DownloadAll);
    EXPECT_EQ(boxes, std::vector<std::string>{"无法下载图书:测试图书"});
    EXPECT_TRUE(seen.added.empty());
    EXPECT_TRUE(view->book().catalogFresh());

    // The disk fills while the catalog is copied: the half-made file goes.
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    answerDialog([&](net::DownloadSettingsDialog& d) {
        chooseCategory(d, {"文学"});
        const struct rlimit small {
            2048, old.rlim_max
        };
        ::setrlimit(RLIMIT_FSIZE, &small);
    });
    view->runCommand(cmd::DownloadAll);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldSignal);
    EXPECT_EQ(boxes.size(), 2u);
    EXPECT_FALSE(fs::exists(local + "/文学/测试图书.QVB"));
    EXPECT_TRUE(seen.added.empty());
}

// Another book opened while the dialog is up: the answer was for the book that is gone.
TEST_F(CatalogDownloadTest, BookReplacedWhileTheDialogIsUpGetsNoDownload)
{
    serve(serverBook());
    const std::string other = local + "/别的.QVB";
    packBook(flatBook(2), other);
    openRemote();
    answerDialog([&](net::DownloadSettingsDialog& d) {
        chooseCategory(d, {"文学"});
        view->handle()->send(UM_BOOK_OPEN, 0, reinterpret_cast<LParam>(other.c_str()));
        ASSERT_TRUE(runUntil([&] { return !view->book().isRemote() && view->book().rowsShown(); }));
    });
    view->runCommand(cmd::DownloadAll);
    ASSERT_EQ(proposals.size(), 1u);
    EXPECT_TRUE(seen.added.empty());
    EXPECT_FALSE(fs::exists(local + "/文学/测试图书.QVB"));
    EXPECT_TRUE(boxes.empty());
}

// A local book downloads into itself, whatever the dialog was made to say.
TEST_F(CatalogDownloadTest, LocalBookDownloadsIntoItself)
{
    serve(serverBook());
    const std::string path = local + "/文学/本地书.QVB";
    const TestBook b = unfetchedServerBook();
    packBook(b, path);
    openLocal(path);
    answerDialog([&](net::DownloadSettingsDialog& d) {
        d.fileName = "别的";
        d.targetDirectory = local + "/";
    });
    view->runCommand(cmd::DownloadAll);
    ASSERT_EQ(proposals.size(), 1u);
    EXPECT_TRUE(proposals[0].fixed);
    EXPECT_EQ(proposals[0].name, "本地书");
    EXPECT_EQ(proposals[0].directory, local + "/文学/");
    ASSERT_EQ(seen.added.size(), 1u);
    EXPECT_EQ(seen.added[0].bookPath(), path);
    ASSERT_TRUE(tasksDone());
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(fs::exists(local + "/别的.QVB"));
    // The book was lent by the catalog view; its icons follow.
    EXPECT_EQ(icon(4), kIconStoredPage);
    EXPECT_EQ(icon(3), kIconStoredHeading);

    // A book whose extension the user wrote in small letters is still the book downloaded.
    const std::string small = local + "/文学/小写.qvb";
    packBook(b, small);
    openLocal(small);
    answerDialog({});
    view->runCommand(cmd::DownloadAll);
    ASSERT_TRUE(tasksDone());
    EXPECT_TRUE(boxes.empty()) << boxes.front();
    EXPECT_EQ(icon(4), kIconStoredPage);
    EXPECT_FALSE(fs::exists(local + "/文学/小写.QVB"));
    view.reset();
    for (const std::string& book : {path, small})
        EXPECT_TRUE(streamBytes(book, pageStreamName(PageKind::Image, 4)) ==
                    streamBytes(serverBookPath, pageStreamName(PageKind::Image, 4)))
            << book;
}

// A local book fills its own file, whatever its name: only an extension, or a sibling whose name
// differs in case only (which of two such names the folder lists first must not matter). The
// sibling keeps its bytes, and the task names the real file.
TEST_F(CatalogDownloadTest, LocalBookFillsItsOwnFileWhateverItsName)
{
    serve(serverBook());
    const TestBook b = unfetchedServerBook();
    const struct Case {
        const char* what;
        std::string open, sibling;  // file names; no sibling when empty
    } cases[] = {
        {"a name that is only the extension", ".QVB", ""},
        {"small letters beside capitals", "a.qvb", "a.QVB"},
        {"capitals beside small letters", "a.QVB", "a.qvb"},
        {"mixed case beside small letters", "a.Qvb", "a.qvb"},
        {"small letters beside mixed case", "a.qvb", "a.Qvb"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = local + "/case" + std::to_string(++n) + "/";
        fs::create_directories(folder);
        const std::string path = folder + c.open;
        packBook(b, path);
        std::string siblingBytes;
        if (!c.sibling.empty()) {
            packBook(b, folder + c.sibling);
            siblingBytes = readFile(folder + c.sibling);
        }
        openLocal(path);
        answerDialog({});
        const size_t before = seen.added.size();
        view->runCommand(cmd::DownloadAll);
        ASSERT_EQ(seen.added.size(), before + 1);
        EXPECT_EQ(seen.added.back().bookPath(), path);
        EXPECT_EQ(proposals.back().directory, folder);
        // Done, or refused by the engine (the task stays, Stopped).
        ASSERT_TRUE(runUntil(
            [&] {
                for (const net::DownTask& t : downloads->taskView().tasks().tasks())
                    if (t.state != net::TaskState::Stopped) return false;
                return true;
            },
            30s));
        EXPECT_TRUE(boxes.empty()) << boxes.front();
        boxes.clear();
        EXPECT_EQ(icon(4), kIconStoredPage);
        if (!c.sibling.empty()) {
            EXPECT_TRUE(readFile(folder + c.sibling) == siblingBytes);
        }
        EXPECT_FALSE(fs::exists(path + ".QVB"));
        view->book().closeBook();
        EXPECT_TRUE(streamBytes(path, pageStreamName(PageKind::Image, 4)) ==
                    streamBytes(serverBookPath, pageStreamName(PageKind::Image, 4)));
    }
}

// A local book whose file a download cannot name is refused with the message, before the
// dialog, and no other file is filled: a name that is no book file's, and a book whose file was
// moved away while it was open (another book now at its path).
TEST_F(CatalogDownloadTest, LocalBookThatCannotBeTheTargetIsRefused)
{
    serve(serverBook());
    const TestBook b = unfetchedServerBook();
    const struct Case {
        const char* what;
        std::string open;
        std::string movedTo;  // where the open book's file goes; empty: it stays
        std::string other;    // another book, its bytes kept
        std::string told;
    } cases[] = {
        {"not a book file's name", "书.dat", "", "书.QVB", "无法下载图书:书.dat"},
        {"moved while open", "原来.QVB", "后来.QVB", "原来.QVB", "无法下载图书:原来.QVB"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = local + "/refused" + std::to_string(++n) + "/";
        fs::create_directories(folder);
        packBook(b, folder + c.open);
        openLocal(folder + c.open);
        if (!c.movedTo.empty()) fs::rename(folder + c.open, folder + c.movedTo);
        if (!fs::exists(folder + c.other)) packBook(b, folder + c.other);
        const std::string otherBytes = readFile(folder + c.other);
        answerDialog({});
        proposals.clear();
        boxes.clear();
        view->runCommand(cmd::DownloadAll);
        EXPECT_EQ(boxes, std::vector<std::string>{c.told});
        EXPECT_TRUE(proposals.empty());
        EXPECT_TRUE(seen.added.empty());
        EXPECT_TRUE(view->book().catalogFresh());
        EXPECT_TRUE(readFile(folder + c.other) == otherBytes);
        view->book().closeBook();
    }
}

// UM_PAGE_STORED marks a page only when it names the file this book is downloaded into.
TEST_F(CatalogDownloadTest, PageStoredAppliesOnlyToTheBookItNames)
{
    serve(serverBook());
    openRemote();
    const std::string path = local + "/文学/测试图书.QVB";
    check(6);
    answerDialog([&](net::DownloadSettingsDialog& d) { chooseCategory(d, {"文学"}); });
    view->runCommand(cmd::DownloadSelected);
    ASSERT_TRUE(tasksDone());
    const std::string elsewhere = dir.path() + "/other.QVB";
    packBook(flatBook(6), elsewhere);
    view->handle()->send(UM_PAGE_STORED, reinterpret_cast<WParam>(elsewhere.c_str()), 4);
    EXPECT_EQ(icon(4), kIconPage);
    view->handle()->send(UM_PAGE_STORED, reinterpret_cast<WParam>(path.c_str()), 4);
    EXPECT_EQ(icon(4), kIconStoredPage);
    EXPECT_EQ(icon(3), kIconStoredHeading);
    // The same book opened again is a new catalog: the old download reports nothing to it, even
    // once this one is handed over.
    openRemote();
    view->book().setCatalogFresh(false);
    view->handle()->send(UM_PAGE_STORED, reinterpret_cast<WParam>(path.c_str()), 5);
    EXPECT_EQ(icon(5), kIconPage);
}

// The download commands stay with a shown catalog when the focus is elsewhere; "关闭" does not.
TEST_F(CatalogDownloadTest, DownloadsNeedACatalogNotTheFocus)
{
    EXPECT_FALSE(enabled(cmd::DownloadAll));
    serve(serverBook());
    openRemote();
    QLineEdit elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    elsewhere.setFocus();
    QCoreApplication::processEvents();
    ASSERT_FALSE(view->hasFocus());
    EXPECT_TRUE(enabled(cmd::DownloadAll));
    EXPECT_FALSE(enabled(cmd::DownloadSelected));
    check(1);
    EXPECT_TRUE(enabled(cmd::DownloadSelected));
    EXPECT_FALSE(view->commandState(cmd::CloseBook).has_value());
    view->book().closeBook();
    EXPECT_FALSE(enabled(cmd::DownloadAll));
}

// ---- the dialog's rules ----------------------------------------------------------------------

class SettingsDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApp();
        ShuttingDown = false;
        AppSettings s = appSettings();
        s.PATH = dir.path();
        setAppSettings(s);
        local = dir.path() + "/LOCAL";
        fs::create_directories(local + "/文学/小说");
        fs::create_directories(local + "/Abc");
        packBook(flatBook(1), local + "/文学/旧书.QVB");
        packBook(flatBook(1), local + "/文学/小写.qvb");
    }
    TempDir dir;
    std::string local;
};

TEST_F(SettingsDialogTest, ChecksAtOkInTheirOrder)
{
    const std::string kRange = "请输入一个介于 1 和 10 之间的整数。";
    const std::string kCategory = "请选择图书分类!";
    const std::string kChars = "文件名中不能含有下列字符：/\\:*?\"<>|";
    const std::string kExists = "同名的图书已经存在，是否覆盖?";
    struct Case {
        const char* what;
        std::string name;
        QStringList category;  // empty: no selection
        QString threads;
        QMessageBox::StandardButton answer;
        std::vector<std::string> told;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"thread count 0", "新书", {"文学"}, "0", QMessageBox::Yes, {kRange}, false},
        {"thread count 11", "新书", {"文学"}, "11", QMessageBox::Yes, {kRange}, false},
        {"thread count empty", "新书", {"文学"}, "", QMessageBox::Yes, {kRange}, false},
        {"no category", "新书", {}, "5", QMessageBox::Yes, {kCategory}, false},
        {"a colon", "a:b", {"文学"}, "5", QMessageBox::Yes, {kChars}, false},
        {"a backslash", "a\\b", {"文学"}, "5", QMessageBox::Yes, {kChars}, false},
        {"a slash", "a/b", {"文学"}, "5", QMessageBox::Yes, {kChars}, false},
        {"blank", "   ", {"文学"}, "5", QMessageBox::Yes, {"文件名不能为空!"}, false},
        {"a tab", "a\tb", {"文学"}, "5", QMessageBox::Yes, {"文件名中不能含有控制字符!"}, false},
        {"an existing book, no", "旧书", {"文学"}, "5", QMessageBox::No, {kExists}, false},
        {"an existing book, yes", "旧书", {"文学"}, "5", QMessageBox::Yes, {kExists}, true},
        {"extension in another case", "小写", {"文学"}, "5", QMessageBox::No, {kExists}, false},
        {"a new book", "新书", {"文学"}, "10", QMessageBox::No, {}, true},
        // Several faults at once: only the first in the order is told.
        {"the count before the category", "a:b", {}, "0", QMessageBox::Yes, {kRange}, false},
        {"the category before the name", "a:b", {}, "5", QMessageBox::Yes, {kCategory}, false},
        {"the root", "新书", {QString()}, "1", QMessageBox::No, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        net::DownloadSettingsDialog d("proposed", false);
        std::vector<std::string> told;
        d.ask = [&](QMessageBox::Icon, const QString& text, QMessageBox::StandardButtons) {
            told.push_back(text.toStdString());
            return c.answer;
        };
        d.flags = 0xC5;
        d.loadControls();
        d.nameEdit()->setText(QString::fromStdString(c.name));
        d.threadEdit()->setText(c.threads);
        if (c.category.isEmpty())
            d.categoryTree()->setCurrentItem(nullptr), d.categoryTree()->clearSelection();
        else if (c.category.front().isNull())
            d.categoryTree()->setCurrentItem(d.categoryTree()->topLevelItem(0));
        else
            d.categoryTree()->setCurrentItem(category(d.categoryTree(), c.category));
        d.accept();
        EXPECT_EQ(told, c.told);
        EXPECT_EQ(d.result() == QDialog::Accepted, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(d.fileName, c.name);
            EXPECT_EQ(d.targetDirectory, c.category.front().isNull() ? local + "/" : local + "/文学/");
            EXPECT_EQ(d.threadCount, c.threads.toUInt());
            EXPECT_EQ(d.flags, 0xC5);
        }
    }
}

TEST_F(SettingsDialogTest, OpensWithTheCallersValues)
{
    // The category of the target is preselected, names matched in any case.
    net::DownloadSettingsDialog d("书", false);
    d.targetDirectory = local + "/abc/";
    d.threadCount = 3;
    d.redownload = 1;
    d.flags = 0x41;  // text only
    d.loadControls();
    EXPECT_EQ(d.windowTitle(), QString::fromUtf8("下载设置"));
    ASSERT_TRUE(d.categoryTree()->currentItem());
    EXPECT_EQ(d.categoryTree()->currentItem()->text(0), "Abc");
    EXPECT_EQ(d.threadEdit()->text(), "3");
    EXPECT_TRUE(d.redownloadBox()->isChecked());
    EXPECT_FALSE(d.imagesBox()->isChecked());
    EXPECT_TRUE(d.textBox()->isChecked());
    EXPECT_FALSE(d.imagesBox()->isEnabled());
    EXPECT_FALSE(d.textBox()->isEnabled());
    // The spin steps within 1-10.
    for (int i = 0; i < 12; ++i) d.threadUp()->click();
    EXPECT_EQ(d.threadEdit()->text(), "10");
    d.redownloadBox()->setChecked(false);
    d.accept();
    ASSERT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(d.flags, 0x41);
    EXPECT_EQ(d.redownload, 0);
    EXPECT_EQ(d.threadCount, 10u);
    EXPECT_EQ(d.targetDirectory, local + "/Abc/");

    // Fixed: nothing to choose, an empty selection accepted, the target kept as given.
    net::DownloadSettingsDialog fixed("旧书", true);
    fixed.targetDirectory = "/somewhere/else/";
    fixed.flags = 0xC5;
    fixed.loadControls();
    EXPECT_FALSE(fixed.categoryTree()->isEnabled());
    EXPECT_FALSE(fixed.nameEdit()->isEnabled());
    fixed.categoryTree()->setCurrentItem(nullptr);
    fixed.categoryTree()->clearSelection();
    fixed.ask = [](QMessageBox::Icon, const QString& text, QMessageBox::StandardButtons) {
        ADD_FAILURE() << text.toStdString();
        return QMessageBox::No;
    };
    fixed.accept();
    ASSERT_EQ(fixed.result(), QDialog::Accepted);
    EXPECT_EQ(fixed.targetDirectory, "/somewhere/else/");
    EXPECT_EQ(fixed.fileName, "旧书");
    EXPECT_EQ(fixed.flags, 0xC5);

    // No preselection: the root, expanded.
    net::DownloadSettingsDialog none("书", false);
    none.targetDirectory = local + "/gone/";
    none.loadControls();
    EXPECT_EQ(none.categoryTree()->currentItem(), none.categoryTree()->topLevelItem(0));
    EXPECT_TRUE(none.categoryTree()->topLevelItem(0)->isExpanded());
}

// "属性" of a task: the dialog with the target fixed; OK takes the worker count, the re-download
// choice and the content, never the target.
TEST_F(SettingsDialogTest, TaskPropertiesTakeTheDialogsSettings)
{
    const std::string listFile = dir.path() + "/DownTask.lst";
    net::DownTask t;
    t.directory = local + "/文学/";
    t.name = "旧书";
    *t.pages = {0};
    t.threadCount = 5;
    t.flags = 0xC5;
    ASSERT_TRUE(net::saveTaskList(listFile, {t}));
    net::CDownMainView pane(listFile);
    auto& rows = pane.taskView();
    rows.setCurrentItem(rows.topLevelItem(0));
    ASSERT_TRUE(pane.commandState(cmd::TaskProperties)->enabled);
    int shown = 0;
    rows.runSettingsDialog = [&](net::DownloadSettingsDialog& d) {
        ++shown;
        d.loadControls();
        EXPECT_TRUE(d.fixed());
        EXPECT_EQ(d.fileName, "旧书");
        EXPECT_EQ(d.threadEdit()->text(), "5");
        EXPECT_TRUE(d.imagesBox()->isChecked());
        d.threadEdit()->setText("2");
        d.redownloadBox()->setChecked(true);
        d.accept();
        return d.result() == QDialog::Accepted;
    };
    pane.runCommand(cmd::TaskProperties);
    ASSERT_EQ(shown, 1);
    const net::DownTask& after = rows.tasks().tasks().at(0);
    EXPECT_EQ(after.threadCount, 2);
    EXPECT_EQ(after.redownload, 1);
    EXPECT_EQ(after.flags, 0xC5);
    EXPECT_EQ(after.directory, local + "/文学/");
    EXPECT_EQ(after.name, "旧书");
    const auto inFile = net::decodeTaskList(readFile(listFile)).tasks;
    ASSERT_EQ(inFile.size(), 1u);
    EXPECT_EQ(inFile[0].threadCount, 2);

    // Cancel changes nothing.
    rows.runSettingsDialog = [](net::DownloadSettingsDialog& d) {
        d.loadControls();
        d.threadEdit()->setText("9");
        d.reject();
        return false;
    };
    pane.runCommand(cmd::TaskProperties);
    EXPECT_EQ(rows.tasks().tasks().at(0).threadCount, 2);
}

}  // namespace

// The book a download fills is a book meanwhile. The server holds page D (URL page 6) until the
// test lets it go, so the task is mid-way for as long as the test looks: the refreshed list keeps
// the book, marked with how far it is; it opens through the download's storage with the pages
// stored so far; page D is marked and readable once it arrives. Only another process holding a
// book gets the message that blames another program.
TEST_F(CatalogDownloadTest, BookBeingDownloadedIsListedAndOpensAsItFills)
{
    serve(serverBook(), {"--fault", "hold@6"});
    const std::string folder = local + "/文学/";
    const std::string path = folder + "在途.QVB";
    packBook(unfetchedServerBook(), path);
    list->handle()->send(UM_BOOKLIST_SHOW, reinterpret_cast<WParam>(folder.c_str()), 0);
    ASSERT_NE(list->rowOf(QString::fromUtf8("在途")), nullptr);

    net::DownloadEngine& engine = downloads->threadView().engine();
    net::DownTask task;
    task.directory = folder;
    task.name = "在途";
    *task.pages = {1, 2, 4, 5};
    ASSERT_EQ(engine.start(task), 0) << engine.lastError();
    ASSERT_TRUE(runUntil([&] { return engine.pagesEnded() == 3 && logLines("SendImage page=6 ") == 1; }));

    list->handle()->send(UM_BOOKLIST_REFRESH, reinterpret_cast<WParam>(folder.c_str()), 0);
    QTreeWidgetItem* row = list->rowOf(QString::fromUtf8("在途"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->text(1), "7");
    EXPECT_EQ(row->toolTip(0), QString::fromUtf8("下载中 3/4"));

    view->handle()->send(UM_BOOK_OPEN, 0, reinterpret_cast<LParam>(path.c_str()));
    ASSERT_TRUE(runUntil([&] { return view->model()->rowCount() > 0 || !boxes.empty(); }));
    ASSERT_TRUE(boxes.empty()) << boxes[0];
    EXPECT_TRUE(view->book().isOpenBook(path));
    for (int i : {1, 2, 4}) EXPECT_EQ(icon(i), kIconStoredPage) << i;
    EXPECT_EQ(icon(5), kIconPage);
    view->book().chooseEntry(4);
    ASSERT_TRUE(runUntil([&] { return pageView_->entriesOf(UM_PAGE_SHOW).size() == 1; }));
    EXPECT_EQ(list->rowOf(QString::fromUtf8("在途"))->toolTip(0), QString::fromUtf8("下载中 3/4"));

    // A book another process holds is still refused with the message, while the download runs.
    const std::string held = folder + "别人的.QVB";
    packBook(flatBook(1), held);
    const auto holder = holdInAnotherProcess(held);
    ASSERT_TRUE(holder->running());
    view->handle()->send(UM_BOOK_OPEN, 0, reinterpret_cast<LParam>(held.c_str()));
    ASSERT_TRUE(runUntil([&] { return !boxes.empty(); }));
    EXPECT_NE(boxes[0].find("正被其他程序使用"), std::string::npos) << boxes[0];
    holder->stop(SIGKILL);
    EXPECT_TRUE(view->book().isOpenBook(path));

    ::kill(server->pid(), SIGUSR1);
    ASSERT_TRUE(runUntil([&] { return !engine.running(); }, 30s));
    EXPECT_EQ(icon(5), kIconStoredPage);
    // The end reaches the list as a posted message: it may come after the engine stopped running.
    EXPECT_TRUE(runUntil([&] { return list->rowOf(QString::fromUtf8("在途"))->toolTip(0).isEmpty(); }));
    view->book().chooseEntry(5);
    ASSERT_TRUE(runUntil([&] { return pageView_->entriesOf(UM_PAGE_SHOW).size() == 2; }));
    EXPECT_EQ(logLines("SendImage page=6 "), 1u);  // read from the book, not fetched again
}
