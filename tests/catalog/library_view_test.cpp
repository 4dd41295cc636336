// The library pane (offscreen): the tree and the list over a real library folder with books made
// by `folivo-book pack`, the open book that marks its row, and book drops driven by synthetic
// drag events. Message boxes, questions and beeps are recorded.
#include "catalog_test_util.h"
#include "tests/support/qt_app.h"

#include "app/core/app_settings.h"
#include "app/core/app_state.h"
#include "app/core/command_ids.h"
#include "app/core/messages.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "store/compound/compound_storage.h"
#include "store/library.h"
#include "store/open_book.h"
#include "store/views/book_list_view.h"
#include "store/views/book_main_view.h"
#include "store/views/book_tree_view.h"
#include "store/views/catalog_view.h"
#include "store/views/library_items.h"
#include "store/views/move_dialog.h"

#include <QContextMenuEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QSplitter>
#include <QTest>

#include <filesystem>

using namespace folivo;
using namespace cattest;
using folivo::test::ensureApp;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Fixture that gives each test its own library folder, a shown pane over it and recorders in place
// of the prompts. Tests act on the tree or the list, then compare three things: the files on disk,
// the widget rows, and what was told, asked or beeped.
class LibraryViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt needs the application object before the first widget is built.
        ensureApp();
        // The path has to be set before the pane is created, because the pane's first listing is
        // expected to come from this folder.
        AppSettings s = appSettings();
        s.PATH = dir.path();
        setAppSettings(s);
        local = dir.path() + "/LOCAL";
        bin = dir.path() + "/DELETE";
        // One category with a child and one without, so that merging, subtree drags and nested
        // lookups have something to work on.
        for (const char* d : {"/文学/小说", "/abc"}) fs::create_directories(local + d);
        fs::create_directories(bin);
        // The three books have different sizes (3, 1, 2), and these numbers come back in the
        // list's second column, so a row such as "b:1" identifies its book. The extensions differ
        // in case, and "c.d" has a dot of its own: only the last part of a file name may be cut
        // off as the extension.
        packBook(flatBook(3), local + "/abc/甲.QVB");
        packBook(flatBook(1), local + "/abc/b.qvb");
        packBook(flatBook(2), local + "/abc/c.d.QVB");
        auto& p = libraryPrompts();
        // The prompts are shared by the whole process, so the old set is copied before its members
        // are replaced and TearDown puts it back.
        saved = p;
        p.tell = [this](const QString& text, QMessageBox::Icon) { told.push_back(text.toStdString()); };
        // Reads `answer` when the question is asked, not when the hook is set, so a test can
        // switch from Yes to No between two commands.
        p.ask = [this](const QString& q) {
            asked.push_back(q.toStdString());
            return answer;
        };
        p.beep = [this] { ++beeps; };
        pane = std::make_unique<CBookMainView>();
        pane->resize(400, 700);
        pane->show();
        tree = pane->tree();
        list = pane->list();
        // The first listing is waited for instead of assumed. If it does not come, this fatal
        // failure in SetUp keeps the test body from running on an unfilled pane.
        ASSERT_TRUE(runUntil([&] { return list->folder() == local + "/"; }));
    }
    void TearDown() override
    {
        // The pane goes first, while the recorders are still in place; the hooks capture this
        // fixture and must not stay installed after it is gone.
        pane.reset();
        libraryPrompts() = saved;
    }

    // Walks down from one of the two roots by label, so {"abc", "XY"} is the category XY inside
    // abc. The result is null when a step is missing, which the tests use to check that a category
    // is there.
    QTreeWidgetItem* item(const QStringList& names, bool inBin = false) const
    {
        return tree->findItem(inBin ? tree->recycleRoot() : tree->localRoot(), names);
    }
    void choose(QTreeWidgetItem* i)
    {
        tree->setCurrentItem(i);
        // Lets events queued by the change of category run before the caller looks at the list.
        QCoreApplication::processEvents();
    }
    // Flattens each row to "name:second column", with a star when the row is marked, so one
    // comparison covers order, content and mark: "甲:3*" is the marked book of size 3.
    std::vector<std::string> rows() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            auto* r = list->topLevelItem(i);
            out.push_back(r->text(0).toStdString() + ":" + r->text(1).toStdString() +
                          (CBookListView::isMarked(r) ? "*" : ""));
        }
        return out;
    }
    void focus(QWidget* w)
    {
        w->setFocus();
        // The states of the commands depend on the focus, so tests call this before they query or
        // run one. A failed assertion here leaves only this helper; the test itself goes on.
        ASSERT_TRUE(runUntil([&] { return w->hasFocus(); }, 2s));
    }
    void selectRows(const QStringList& names)
    {
        list->clearSelection();
        // The names are those shown in the list, without extension. Each must be listed, since a
        // missing row comes back as null, and the list of names must not be empty.
        for (const QString& n : names) list->rowOf(n)->setSelected(true);
        // NoUpdate moves the current row without touching the selection; the default would reduce
        // it to this single row.
        list->setCurrentItem(list->rowOf(names.front()), 0, QItemSelectionModel::NoUpdate);
    }
    // A book drop as the drag manager delivers it: enter over `over`, then move and drop on `on`.
    bool dropOn(QMimeData* data, QTreeWidgetItem* on)
    {
        // The point is in viewport coordinates, which is why the events below go to the viewport
        // and not to the tree itself. The item must be laid out, that is, not hidden in a
        // collapsed parent.
        const QPoint p = tree->visualItemRect(on).center();
        QDragEnterEvent enter(p, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(tree->viewport(), &enter);
        // A refused enter ends the drag at once: no move or drop follows it.
        if (!enter.isAccepted()) return false;
        QDragMoveEvent move(p, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(tree->viewport(), &move);
        if (!move.isAccepted()) {
            // After a refused move the tree is told that the drag has left, so it can undo what it
            // did on enter; callers check that the source category is current again.
            QDragLeaveEvent leave;
            QApplication::sendEvent(tree->viewport(), &leave);
            return false;
        }
        QDropEvent drop(QPointF(p), Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(tree->viewport(), &drop);
        // True means the drop was taken, not that each book moved: a drop with one refused book
        // among two still returns true.
        return drop.isAccepted();
    }

    TempDir dir;
    // Both paths are without a trailing slash, while the list reports its folder with one, hence
    // the added "/" in the comparisons.
    std::string local, bin;
    LibraryPrompts saved;
    std::vector<std::string> told, asked;
    // Questions are answered Yes unless a test says otherwise.
    bool answer = true;
    int beeps = 0;
    std::unique_ptr<CBookMainView> pane;
    // Borrowed from the pane, which owns both widgets; they are not valid after TearDown resets
    // it.
    CBookTreeView* tree = nullptr;
    CBookListView* list = nullptr;
};

// Labels of the direct children, in tree order. A null item gives an empty list, so an empty
// result alone does not prove that the category exists.
QStringList childNames(QTreeWidgetItem* i)
{
    QStringList out;
    for (int k = 0; i && k < i->childCount(); ++k) out << i->child(k)->text(0);
    return out;
}

}  // namespace

// ---- the tree ------------------------------------------------------------------------------

TEST_F(LibraryViewTest, RootsAtStartAndAfterRefreshAndTheListFollowsTheSelection)
{
    EXPECT_EQ(tree->localRoot()->text(0), QString::fromUtf8("本地资料"));
    EXPECT_EQ(tree->recycleRoot()->text(0), QString::fromUtf8("回收站"));
    EXPECT_EQ(childNames(tree->localRoot()), (QStringList{"abc", QString::fromUtf8("文学")}));
    // ScreenHeight is a global, so it is put back right after the check; EXPECT does not leave the
    // test on failure, so the restoring line still runs.
    const int screen = ScreenHeight;
    ScreenHeight = 800;
    EXPECT_EQ(CBookMainView::initialTreeHeight(), 466);  // (700 / 3 = 233) * 2
    ScreenHeight = screen;
    choose(item({"abc"}));
    EXPECT_EQ(list->folder(), local + "/abc/");
    EXPECT_EQ(rows(), (std::vector<std::string>{"b:1", "c.d:2", "甲:3"}));
    // The same category again does not reload; a refresh for it does.
    fs::remove(local + "/abc/b.qvb");
    // The folder on disk is "abc"; only the spelling in the message differs. The string must stay
    // alive through both sends, as they pass its raw characters.
    std::string path = local + "/ABC/";
    list->handle()->send(UM_BOOKLIST_SHOW, reinterpret_cast<WParam>(path.c_str()), 0);
    EXPECT_EQ(list->folder(), local + "/abc/") << "a path differing in case only is the same folder";
    // The file of b is already gone, so three rows show that the list was kept and not read again.
    EXPECT_EQ(rows().size(), 3u);
    // Here the path travels in the second parameter, whereas the show message above takes it in
    // the first.
    list->handle()->send(UM_BOOKLIST_REFRESH, 0, reinterpret_cast<LParam>(path.c_str()));
    EXPECT_EQ(rows(), (std::vector<std::string>{"c.d:2", "甲:3"}));

    // Created behind the tree's back, so only the refresh can bring it in.
    fs::create_directories(local + "/新");
    tree->runCommand(cmd::RefreshLibrary);
    // The label of the local root is different after a refresh from the one at start; both texts
    // are checked on purpose.
    EXPECT_EQ(tree->localRoot()->text(0), QString::fromUtf8("分类目录"));
    EXPECT_EQ(childNames(tree->localRoot()), (QStringList{"abc", QString::fromUtf8("文学"), QString::fromUtf8("新")}));
    // The refresh also moves the selection from abc back to the local root, and the list follows
    // it.
    EXPECT_EQ(list->folder(), local + "/");
}

TEST_F(LibraryViewTest, NewCategoryTakesTheFirstFreeNumberAndOpensItsLabel)
{
    // With 1 and 2 taken, the first free number is 3.
    fs::create_directories(local + "/abc/未命名1");
    fs::create_directories(local + "/abc/未命名2");
    tree->runCommand(cmd::RefreshLibrary);
    choose(item({"abc"}));
    focus(tree);
    ASSERT_TRUE(tree->commandState(cmd::NewCategory)->enabled);
    tree->runCommand(cmd::NewCategory);
    // The folder exists under its provisional name while the label editor is still open; typing a
    // name afterwards is a rename.
    EXPECT_TRUE(fs::is_directory(local + "/abc/未命名3"));
    EXPECT_NE(item({"abc", QString::fromUtf8("未命名3")}), nullptr);
    // Latin letters are typed in upper case.
    auto* edit = tree->findChild<QLineEdit*>("CategoryLabelEdit");
    ASSERT_NE(edit, nullptr);
    // The typed text has to replace the proposed name, not extend it.
    edit->selectAll();
    QTest::keyClicks(edit, "xy");
    EXPECT_EQ(edit->text(), "XY");
    QTest::keyClick(edit, Qt::Key_Return);
    ASSERT_TRUE(runUntil([&] { return fs::is_directory(local + "/abc/XY"); }, 2s));
    EXPECT_NE(item({"abc", "XY"}), nullptr);
    // No new category in the recycle bin.
    choose(tree->recycleRoot());
    EXPECT_FALSE(tree->commandState(cmd::NewCategory)->enabled);
}

TEST_F(LibraryViewTest, RenameRefusesTakenAndEscapingNamesAndIgnoresCaseOnly)
{
    // For each case, `message` says whether the user is told something and `dirAfter` gives both
    // the folder on disk and the label expected afterwards. The order matters: the last case
    // really renames abc, and the ones before it need abc in place.
    const struct {
        const char* what;
        const char* text;
        bool message;
        const char* dirAfter;
    } cases[] = {
        {"another case of the same name", "ABC", false, "abc"},
        {"a category there already", "文学", true, "abc"},
        {"a slash", "x/y", true, "abc"},
        {"the parent folder", "..", true, "abc"},
        {"empty", "", true, "abc"},
        {"a free name", "新名", false, "新名"},
    };
    // F2 opens the label editor of the chosen category.
    choose(item({"abc"}));
    focus(tree);
    QTest::keyClick(tree, Qt::Key_F2);
    auto* edit = tree->findChild<QLineEdit*>("CategoryLabelEdit");
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->text(), "abc");
    // Escape gives up the edit, so abc keeps its name for the cases below.
    QTest::keyClick(edit, Qt::Key_Escape);
    for (const auto& c : cases) {
        told.clear();
        QTreeWidgetItem* i = tree->findItem(tree->localRoot(), {"abc"});
        if (!i) i = item({QString::fromUtf8("新名")});
        // Calls the end of the edit directly instead of typing, since the label editor turns Latin
        // letters into upper case and the cases need their text unchanged.
        tree->finishRename(i, QString::fromUtf8(c.text));
        EXPECT_EQ(!told.empty(), c.message) << c.what;
        EXPECT_TRUE(fs::is_directory(local + "/" + c.dirAfter)) << c.what;
        EXPECT_EQ(i->text(0).toStdString(), c.dirAfter) << c.what;
    }
    // Only the last case may have moved the folder away.
    EXPECT_FALSE(fs::exists(local + "/abc"));
}

TEST_F(LibraryViewTest, DeleteMergesIntoTheRecycleBinThenGoesToTheDesktopTrash)
{
    // The bin already has a category of the same name with another child, so the delete has to
    // merge: 旧 from the bin and 小说 from the library both end up below one 文学.
    fs::create_directories(bin + "/文学/旧");
    tree->runCommand(cmd::RefreshLibrary);
    choose(item({QString::fromUtf8("文学")}));
    focus(tree);
    QTest::keyClick(tree, Qt::Key_Delete);
    EXPECT_FALSE(fs::exists(local + "/文学"));
    EXPECT_TRUE(fs::is_directory(bin + "/文学/小说"));
    EXPECT_TRUE(fs::is_directory(bin + "/文学/旧"));
    EXPECT_EQ(childNames(tree->localRoot()), QStringList{"abc"});
    ASSERT_EQ(childNames(tree->recycleRoot()), QStringList{QString::fromUtf8("文学")});
    EXPECT_EQ(childNames(item({QString::fromUtf8("文学")}, true)),
              (QStringList{QString::fromUtf8("旧"), QString::fromUtf8("小说")}));
    // The category that was current is gone from the library, so the selection falls back to the
    // root.
    EXPECT_EQ(tree->currentItem(), tree->localRoot());

    // In the recycle bin: asked first; No keeps it, Yes sends it to the desktop trash.
    choose(item({QString::fromUtf8("文学")}, true));
    focus(tree);
    answer = false;
    tree->runCommand(cmd::DeleteCategory);
    // Exactly one question so far: the move into the bin above asked nothing.
    EXPECT_EQ(asked, (std::vector<std::string>{"是否删除这个分类及所包含的图书!"}));
    EXPECT_TRUE(fs::exists(bin + "/文学"));
    answer = true;
    // No new selection is needed, as the refused delete left the category current.
    tree->runCommand(cmd::DeleteCategory);
    EXPECT_FALSE(fs::exists(bin + "/文学"));
    EXPECT_TRUE(childNames(tree->recycleRoot()).isEmpty());
    // The desktop trash lies below XDG_DATA_HOME, which the test run must have set. The child is
    // looked for to show that the whole subtree went there.
    EXPECT_TRUE(fs::exists(std::string(getenv("XDG_DATA_HOME")) + "/Trash/files/文学/小说"));
    // The roots are not deleted.
    choose(tree->localRoot());
    EXPECT_FALSE(tree->commandState(cmd::DeleteCategory)->enabled);
}

// A category that holds the book open for reading stays where it is, and the user is told why,
// by the book's name: deleted, dragged, or deleted for good from the recycle bin.
TEST_F(LibraryViewTest, CategoryHoldingTheOpenBookStaysAndTheBookIsNamed)
{
    CCatalogView catalog;  // the real catalog view, registered as such
    // The open book lies one level below the category that gets deleted, so the check for open
    // books has to look into subfolders too.
    fs::create_directories(bin + "/旧/abc");
    packBook(flatBook(1), bin + "/旧/abc/乙.QVB");
    tree->runCommand(cmd::RefreshLibrary);
    const QString wx = QString::fromUtf8("文学"), old = QString::fromUtf8("旧");
    const struct {
        const char* what;
        QStringList category;
        bool inBin;
        const char* book;  // opened from the list first
        // Despite its name, this is the full path of the book file, used for the in-use check and
        // to see that the file stayed.
        std::string folder;
        std::function<void(QTreeWidgetItem*)> act;
    } cases[] = {
        {"deleted",
         {"abc"},
         false,
         "甲",
         local + "/abc/甲.QVB",
         [&](QTreeWidgetItem*) { tree->runCommand(cmd::DeleteCategory); }},
        {"dragged",
         {"abc"},
         false,
         "甲",
         local + "/abc/甲.QVB",
         [&](QTreeWidgetItem* i) {
             // The same three steps a mouse drag goes through: picked up, held over the target,
             // let go there.
             tree->beginCategoryDrag(i);
             tree->hoverCategoryDrag(item({wx}));
             tree->releaseCategoryDrag(item({wx}));
         }},
        {"deleted from the recycle bin",
         {old},
         true,
         "乙",
         bin + "/旧/abc/乙.QVB",
         [&](QTreeWidgetItem*) { tree->runCommand(cmd::DeleteCategory); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        told.clear();
        // In the bin case the list must show the subfolder that holds the book, while the action
        // later goes to its parent.
        if (c.inBin)
            choose(item({old, "abc"}, true));
        else
            choose(item(c.category));
        focus(list);
        selectRows({QString::fromUtf8(c.book)});
        list->runCommand(cmd::OpenBook);
        ASSERT_TRUE(runUntil([&] { return catalog.book().hasBook(); }));
        // Makes sure the refusal below is tested with the file really held open, and not passed
        // for another reason.
        ASSERT_TRUE(library::inUse(c.folder));
        choose(item(c.category, c.inBin));
        focus(tree);
        c.act(item(c.category, c.inBin));
        // One message only, with the book's name without its extension.
        EXPECT_EQ(told, (std::vector<std::string>{"图书【" + std::string(c.book) + "】正在阅读，请关闭后再试!"}));
        EXPECT_TRUE(fs::exists(c.folder));
        EXPECT_NE(item(c.category, c.inBin), nullptr);
        // Closed between cases so that the next one starts without an open book. The check follows
        // without waiting, so the message must do its work before send returns.
        catalog.book().handle()->send(UM_BOOK_CLOSE, 0, 0);
        ASSERT_FALSE(catalog.book().hasBook());
    }
    EXPECT_TRUE(fs::is_directory(local + "/abc"));
    // Where the dragged category would have landed.
    EXPECT_FALSE(fs::exists(local + "/文学/abc"));
}

TEST_F(LibraryViewTest, CategoryDragOnlyBeepsOntoItselfItsSubtreeItsParentOrNothing)
{
    // Gives the dragged category 小说 a child, needed for the drop into its own subtree and later to
    // show that children move along.
    fs::create_directories(local + "/文学/小说/短篇");
    tree->runCommand(cmd::RefreshLibrary);
    const QString wx = QString::fromUtf8("文学"), xs = QString::fromUtf8("小说");
    const struct {
        const char* what;
        QStringList target;      // empty: empty space
        Qt::CursorShape cursor;  // the parent is a place a category may go, just not this one
    } refusals[] = {
        {"onto itself", {wx, xs}, Qt::ForbiddenCursor},
        {"into its own subtree", {wx, xs, QString::fromUtf8("短篇")}, Qt::ForbiddenCursor},
        {"onto its own parent", {wx}, Qt::ArrowCursor},
        {"onto nothing", {}, Qt::ForbiddenCursor},
    };
    for (const auto& r : refusals) {
        // The counter runs on through the loop, so each case compares with its own starting value;
        // begin and hover must not beep, only the release.
        const int before = beeps;
        tree->beginCategoryDrag(item({wx, xs}));
        QTreeWidgetItem* target = r.target.isEmpty() ? nullptr : item(r.target);
        tree->hoverCategoryDrag(target);
        // There is an override cursor only between the start of the drag and its release, so the
        // shape has to be read here.
        EXPECT_EQ(QApplication::overrideCursor()->shape(), r.cursor) << r.what;
        tree->releaseCategoryDrag(target);
        EXPECT_EQ(beeps, before + 1) << r.what;
        EXPECT_TRUE(fs::is_directory(local + "/文学/小说/短篇")) << r.what;
        // The release has to take the cursor off again, also when refused; otherwise it would stay
        // for the whole application.
        EXPECT_EQ(QApplication::overrideCursor(), nullptr) << r.what;
    }
    tree->beginCategoryDrag(item({wx, xs}));
    tree->hoverCategoryDrag(item({"abc"}));
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::ArrowCursor);
    tree->releaseCategoryDrag(item({"abc"}));
    // The category arrives with its subtree, on disk and, below, in the tree.
    EXPECT_TRUE(fs::is_directory(local + "/abc/小说/短篇"));
    EXPECT_NE(item({"abc", xs, QString::fromUtf8("短篇")}), nullptr);
    EXPECT_TRUE(childNames(item({wx})).isEmpty());
}

// ---- book drops --------------------------------------------------------------------------

TEST_F(LibraryViewTest, BooksDroppedOnACategoryMoveAndTheListRefreshes)
{
    choose(item({"abc"}));
    selectRows({"b", QString::fromUtf8("甲")});
    // The caller owns the data. The same object serves both drops, so the refused first one must
    // leave it usable.
    std::unique_ptr<QMimeData> data(list->dragData());
    ASSERT_NE(data, nullptr);
    // On the category they came from: refused.
    EXPECT_FALSE(dropOn(data.get(), item({"abc"})));
    EXPECT_EQ(tree->currentItem(), item({"abc"}));
    // A book of that name in the target stays; the other moves.
    packBook(flatBook(5), local + "/文学/甲.QVB");
    // Two books are dropped and one is refused, yet the drop as a whole counts as accepted: b
    // moves and 甲 stays behind.
    EXPECT_TRUE(dropOn(data.get(), item({QString::fromUtf8("文学")})));
    EXPECT_TRUE(fs::exists(local + "/文学/b.qvb"));
    EXPECT_TRUE(fs::exists(local + "/abc/甲.QVB"));
    // Only the book that stayed is named; the one that moved gives no message.
    EXPECT_EQ(told, (std::vector<std::string>{
                        "无法移动【甲】!\n图书可能已被打开，请关闭后在试!\n或目标目录中已经存在同名图书!"}));
    EXPECT_EQ(tree->currentItem(), item({"abc"})) << "the source is selected again";
    EXPECT_EQ(rows(), (std::vector<std::string>{"c.d:2", "甲:3"}));
}

TEST_F(LibraryViewTest, HostileOrForeignDropDataMovesNothing)
{
    choose(item({"abc"}));
    // A well-formed list naming a book that exists, so that the first case can fail only for where
    // the data comes from.
    const std::string good = *library::encodeBookList({"b.qvb"});
    // The lengths are given explicitly because the data contains zero bytes, which would end a
    // plain C string. Some literals are split before "b.qvb" because b is a hex digit and would
    // otherwise be read as part of the escape in front of it.
    const struct {
        const char* what;
        QMimeData* data;
    } cases[] = {
        {"another program's data",
         [&] {
             // The right type name and valid bytes, but in a plain QMimeData and not in the
             // program's own class; that alone must be enough for a refusal.
             auto* m = new QMimeData;
             m->setData(kBookListMimeType, QByteArray::fromStdString(good));
             return m;
         }()},
        {"a name leaving its folder", new BookListMimeData(QByteArray("\x01\0\0\0\x0A../b.qvb\0\0", 15))},
        {"a count beyond the data", new BookListMimeData(QByteArray("\xFF\xFF\xFF\x7F\x05"
                                                                    "b.qvb",
                                                                    10))},
        {"a name cut short", new BookListMimeData(QByteArray("\x01\0\0\0\x20"
                                                             "b.qvb",
                                                             10))},
        {"no book", new BookListMimeData(QByteArray("\x01\0\0\0\x06"
                                                    "passwd",
                                                    11))},
    };
    for (const auto& c : cases) {
        // Takes over the object made in the table, so each case's data is freed after its one
        // drop.
        std::unique_ptr<QMimeData> owned(c.data);
        EXPECT_FALSE(dropOn(c.data, item({QString::fromUtf8("文学")}))) << c.what;
        EXPECT_TRUE(fs::exists(local + "/abc/b.qvb")) << c.what;
        EXPECT_EQ(tree->currentItem(), item({"abc"})) << c.what;
    }
    // Bad data is turned away silently, with no message box.
    EXPECT_TRUE(told.empty());
}

// ---- the list ------------------------------------------------------------------------------

TEST_F(LibraryViewTest, TheMarkFollowsTheBookReallyOpen)
{
    OpenBook catalog;  // registered as the catalog view
    choose(item({"abc"}));
    focus(list);
    selectRows({QString::fromUtf8("甲")});
    ASSERT_TRUE(list->commandState(cmd::OpenBook)->enabled);
    QTest::keyClick(list, Qt::Key_Return);  // Enter opens
    ASSERT_TRUE(runUntil([&] { return catalog.hasBook(); }));
    EXPECT_EQ(rows(), (std::vector<std::string>{"b:1", "c.d:2", "甲:3*"}));
    // While open: not opened again, not deleted, not dragged; "关闭" is offered.
    EXPECT_FALSE(list->commandState(cmd::OpenBook)->enabled);
    EXPECT_FALSE(list->commandState(cmd::DeleteBook)->enabled);
    EXPECT_TRUE(list->commandState(cmd::CloseBook)->enabled);
    // No data means that no drag can start from the open book.
    EXPECT_EQ(list->dragData(), nullptr);
    // The open book is still listed after a reload, through the catalog's storage.
    std::string path = local + "/abc/";
    list->handle()->send(UM_BOOKLIST_REFRESH, reinterpret_cast<WParam>(path.c_str()), 0);
    EXPECT_EQ(rows(), (std::vector<std::string>{"b:1", "c.d:2", "甲:3*"}));

    // A book that fails to open (gone from the disk) leaves no false mark: the open one keeps it.
    selectRows({"b"});
    // The file vanishes after its row was selected, so the list still offers b and the open
    // command runs into the missing file.
    fs::rename(local + "/abc/b.qvb", dir.path() + "/b.qvb");
    list->runCommand(cmd::OpenBook);
    ASSERT_TRUE(runUntil([&] { return !CBookListView::isMarked(list->rowOf("b")); }));
    EXPECT_TRUE(CBookListView::isMarked(list->rowOf(QString::fromUtf8("甲"))));
    // The selected row is b, while the open book is 甲: closing is offered only for the row of the
    // open book.
    EXPECT_FALSE(list->commandState(cmd::CloseBook)->enabled);

    // Closed from the list: the mark goes, and the book may go to the recycle bin, then for good.
    selectRows({QString::fromUtf8("甲")});
    list->runCommand(cmd::CloseBook);
    ASSERT_TRUE(runUntil([&] { return !catalog.hasBook(); }));
    EXPECT_FALSE(CBookListView::isMarked(list->rowOf(QString::fromUtf8("甲"))));
    QTest::keyClick(list, Qt::Key_Delete);
    EXPECT_TRUE(fs::exists(bin + "/甲.QVB"));
    EXPECT_EQ(list->rowOf(QString::fromUtf8("甲")), nullptr);
    choose(tree->recycleRoot());
    EXPECT_EQ(rows(), (std::vector<std::string>{"甲:3"}));
    focus(list);
    selectRows({QString::fromUtf8("甲")});
    QTest::keyClick(list, Qt::Key_Delete);
    // The single question belongs to the second delete, from the bin; the first, from the library
    // into the bin, asked nothing.
    EXPECT_EQ(asked, (std::vector<std::string>{"确定删除 1 本图书吗?"}));
    EXPECT_FALSE(fs::exists(bin + "/甲.QVB"));
    EXPECT_TRUE(rows().empty());
}

TEST_F(LibraryViewTest, DeletingBooksMovesEachAndNamesTheOnesThatStay)
{
    choose(item({"abc"}));
    focus(list);
    // Held by another program: listed before, refused now.
    auto held = cfb::CompoundStorage::open(local + "/abc/b.qvb", cfb::Access::ReadWrite);
    // A book of the same name in the bin blocks c.d, so two of the three selected books are
    // refused for different reasons and only 甲 goes.
    packBook(flatBook(1), bin + "/c.d.QVB");
    selectRows({"b", "c.d", QString::fromUtf8("甲")});
    list->runCommand(cmd::DeleteBook);
    EXPECT_EQ(told, (std::vector<std::string>{"图书 b 已经打开或者回收站中已经有同名的图书，无法删除!",
                                              "图书 c.d 已经打开或者回收站中已经有同名的图书，无法删除!"}));
    EXPECT_TRUE(fs::exists(bin + "/甲.QVB"));
    EXPECT_TRUE(fs::exists(local + "/abc/b.qvb"));
    // The refused books keep their rows; one failure does not stop the others from being handled.
    EXPECT_EQ(rows(), (std::vector<std::string>{"b:1", "c.d:2"}));
}

TEST_F(LibraryViewTest, MoveDialogRefusesNoTargetAndTheSameFolder)
{
    choose(item({"abc"}));
    CMoveDialog dialog(local + "/abc/", {"b.qvb", "c.d.QVB"});
    dialog.tree()->setCurrentItem(nullptr);
    // The dialog is never shown here: accept is called directly, as the confirming button would
    // do.
    dialog.accept();
    EXPECT_EQ(told, (std::vector<std::string>{"请选择目标目录！"}));
    dialog.tree()->setCurrentItem(dialog.tree()->topLevelItem(0)->child(0));  // abc
    dialog.accept();
    EXPECT_EQ(told.back(), "源目录和目标目录相同，请重新选择！");
    // Both refusals must leave the dialog undecided, so that the same dialog can still be accepted
    // with a proper target.
    EXPECT_EQ(dialog.result(), 0);
    dialog.tree()->setCurrentItem(dialog.tree()->topLevelItem(1));  // the recycle bin
    dialog.accept();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(fs::exists(bin + "/b.qvb"));
    EXPECT_TRUE(fs::exists(bin + "/c.d.QVB"));
}

// "确定" moves the books only where the user chose; the item the tree makes current by itself
// (the first root, once the tree has the focus) is no choice.
TEST_F(LibraryViewTest, MoveDialogMovesOnlyToTheCategoryTheUserChose)
{
    // Markers that cannot be mistaken for a category: "/" cannot be a folder name, and no category
    // called "-" is created here.
    const QString none = "-", root = "/";
    const struct {
        const char* what;
        QString chosen;       // a category of the first root, or `none`, or `root`
        std::string landsIn;  // empty: nothing moves, the dialog stays
    } cases[] = {
        {"nothing chosen", none, ""},
        {"the library's root", root, local + "/"},
        {"a category", QString::fromUtf8("文学"), local + "/文学/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        told.clear();
        // An accepted case moves the books away, so they are made again for the next one.
        for (const char* name : {"b.qvb", "c.d.QVB"})
            if (!fs::exists(local + "/abc/" + name)) packBook(flatBook(1), local + "/abc/" + name);
        CMoveDialog dialog(local + "/abc/", {"b.qvb", "c.d.QVB"});
        dialog.show();
        // The tree makes its first item current only once it has the focus; without this wait the
        // "nothing chosen" case could pass without meeting that situation.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
        QTreeWidget* t = dialog.tree();
        QTreeWidgetItem* chosen = c.chosen == root ? t->topLevelItem(0) : nullptr;
        for (int k = 0; k < t->topLevelItem(0)->childCount(); ++k)
            if (t->topLevelItem(0)->child(k)->text(0) == c.chosen) chosen = t->topLevelItem(0)->child(k);
        // Catches a category that was not found, which would otherwise run as if nothing had been
        // chosen.
        ASSERT_EQ(chosen == nullptr, c.chosen == none);
        // A real click is needed, since the dialog tells the user's choice from an item that is
        // merely current.
        if (chosen) QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, t->visualItemRect(chosen).center());
        QPushButton* ok = nullptr;
        for (QPushButton* b : dialog.findChildren<QPushButton*>())
            if (b->text() == QString::fromUtf8("确定")) ok = b;
        ASSERT_NE(ok, nullptr);
        QTest::mouseClick(ok, Qt::LeftButton);
        if (c.landsIn.empty()) {
            EXPECT_EQ(told, (std::vector<std::string>{"请选择目标目录！"}));
            EXPECT_NE(dialog.result(), QDialog::Accepted);
            EXPECT_TRUE(fs::exists(local + "/abc/b.qvb"));
            EXPECT_TRUE(fs::exists(local + "/abc/c.d.QVB"));
            // The first root is the item that becomes current by itself, so a book here would mean
            // it had been taken for a choice.
            EXPECT_FALSE(fs::exists(local + "/b.qvb"));
            continue;
        }
        EXPECT_TRUE(told.empty());
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_TRUE(fs::exists(c.landsIn + "b.qvb"));
        EXPECT_TRUE(fs::exists(c.landsIn + "c.d.QVB"));
        EXPECT_FALSE(fs::exists(local + "/abc/b.qvb"));
    }
}

// The list's commands go with the focus; the first right-click on a row after the move dialog
// (which had the focus) offers the commands as they are for the rows selected.
TEST_F(LibraryViewTest, FirstRightClickAfterTheMoveDialogOffersTheRealStates)
{
    choose(item({"abc"}));
    focus(list);
    selectRows({"b"});
    // Queued before the command because the move dialog is modal: the command does not return
    // until the dialog closes, and the timer fires in the dialog's own event loop.
    QTimer::singleShot(0, [] {
        if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) d->reject();
    });
    list->runCommand(cmd::MoveBooks);
    QStringList enabled;
    bool shown = false;
    // The same arrangement for the menu, which holds up the event that opens it. Without a popup
    // `shown` stays false, so an absent menu is not mistaken for one with no enabled entries.
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        shown = true;
        for (QAction* a : menu->actions())
            if (a->isEnabled()) enabled << a->text();
        // Ends the menu's event loop and lets the sendEvent call below return.
        menu->close();
    });
    // As the platform delivers a right-click: the press, then the menu request.
    const QPoint at = list->visualItemRect(list->rowOf(QString::fromUtf8("甲"))).center();
    // The click goes to a row other than the selected b, so the press has to bring back the focus
    // and change the selection before the menu is built.
    QTest::mousePress(list->viewport(), Qt::RightButton, {}, at);
    QContextMenuEvent request(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
    QApplication::sendEvent(list->viewport(), &request);
    QTest::mouseRelease(list->viewport(), Qt::RightButton, {}, at);
    ASSERT_TRUE(shown);
    // The whole list is compared, so an extra entry fails too: "关闭" must be disabled, as no book
    // is open.
    EXPECT_EQ(enabled,
              (QStringList{QString::fromUtf8("打开"), QString::fromUtf8("删除"), QString::fromUtf8("移动到…")}));
}
