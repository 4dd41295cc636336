/*
 * Shows the books of one library folder as rows and carries out open, close, delete and move on
 * the selected ones. Window messages drive it: show and refresh refill the rows, while reports
 * about the open book or a download only redraw marks. A row holds its file name and open mark as
 * item data; folder_ is put directly before the file name to form a path, so it must end in a
 * separator. Keys, double click and menu go through runCommand, which asks commandState first.
 * Opening and closing are requests to the catalog view, whose report settles the marks.
 */
#include "store/views/book_list_view.h"

#include "app/core/app_settings.h"
#include "app/core/views/icons.h"
#include "app/core/app_state.h"
#include "app/core/command_ids.h"
#include "app/core/messages.h"
#include "app/core/qt_window.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "store/library.h"
#include "store/views/library_items.h"
#include "store/views/move_dialog.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QScopedValueRollback>
#include <QStyle>

#include <sys/stat.h>

#include <algorithm>

namespace folivo {
namespace {

// The file name, kept apart from the title that the first column shows.
constexpr int kFileRole = Qt::UserRole;
// Whether the row is marked as the open book. isMarked reads this, not the icon.
constexpr int kMarkRole = Qt::UserRole + 1;

QString fromPath(const std::string& s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Made once: a style's icon is loaded anew on every call, far slower than a row.
const QIcon& bookIcon(bool open)
{
    // Built on the first call, which needs a running QApplication for its style.
    static const QIcon closedIcon =
        icons::themed("text-x-generic", [] { return QApplication::style()->standardIcon(QStyle::SP_FileIcon); });
    static const QIcon openIcon =
        icons::themed("document-open", [] { return QApplication::style()->standardIcon(QStyle::SP_DialogOpenButton); });
    return open ? openIcon : closedIcon;
}

const QIcon& downloadIcon()
{
    static const QIcon icon =
        icons::themed("folder-download", [] { return QApplication::style()->standardIcon(QStyle::SP_ArrowDown); });
    return icon;
}

// Two paths naming the same file, however spelled.
bool sameFile(const std::string& a, const std::string& b)
{
    struct stat sa {
    }, sb{};
    // An empty path or a missing file equals nothing, so an empty openPath_ marks no row. Device
    // and inode together identify the file; an inode number alone can repeat on another device.
    return !a.empty() && !b.empty() && ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

CBookListView::CBookListView(QWidget* parent) : QTreeWidget(parent)
{
    setObjectName(window_name::kBookListView);
    setRootIsDecorated(false);
    setColumnCount(2);
    setHeaderLabels({QStringLiteral("名称"), QStringLiteral("页数")});
    // A quarter of the screen's width less 68: a width of 1920 gives 480 - 68 = 412.
    header()->resizeSection(0, int((unsigned(ScreenWidth.load()) >> 2) - 68));
    header()->resizeSection(1, 50);
    // Otherwise Qt would widen the last column to fill the view and override the 50 set above.
    header()->setStretchLastSection(false);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setAllColumnsShowFocus(true);
    setDragEnabled(true);
    setDragDropMode(QAbstractItemView::DragOnly);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Other windows reach this list by its registered name, so the handle must exist before it is
    // added.
    handle_ = makeQtWindow(this, this);
    WindowRegistry::add(window_name::kBookListView, handle_);
    connect(this, &QTreeWidget::itemDoubleClicked, this, [this] { runCommand(cmd::OpenBook); });
}

CBookListView::~CBookListView()
{
    // After this, a lookup by name no longer finds the list that is going away.
    WindowRegistry::remove(window_name::kBookListView, handle_);
}

std::string CBookListView::fileNameOf(const QTreeWidgetItem* row)
{
    return row ? row->data(0, kFileRole).toString().toStdString() : std::string();
}

bool CBookListView::isMarked(const QTreeWidgetItem* row)
{
    return row && row->data(0, kMarkRole).toBool();
}

// Compares the shown title exactly, not the file name. With equal titles the topmost row is
// returned, and null when none matches.
QTreeWidgetItem* CBookListView::rowOf(const QString& name) const
{
    for (int i = 0; i < topLevelItemCount(); ++i)
        if (topLevelItem(i)->text(0) == name) return topLevelItem(i);
    return nullptr;
}

// ---- messages ------------------------------------------------------------------------------

LResult CBookListView::onMessage(const WindowMessage& m)
{
    // No exception passes to the sender. The answer is 0 whether a message was handled, unknown or
    // failed.
    try {
        switch (m.id) {
        case UM_BOOKLIST_SHOW:
            // wParam is the folder's path and a null one is ignored; lParam 1 says that the folder
            // is the recycle bin.
            if (m.wParam) load(reinterpret_cast<const char*>(m.wParam), m.lParam == 1);
            return 0;
        case UM_BOOKLIST_REFRESH: {
            // Either parameter may name a changed folder, as when books went from one to the
            // other. One match is enough, and the break keeps the list from loading twice.
            for (const auto p : {static_cast<LParam>(m.wParam), m.lParam}) {
                if (p && !folder_.empty() && library::sameNameIgnoringCase(reinterpret_cast<const char*>(p), folder_)) {
                    reload();
                    break;
                }
            }
            return 0;
        }
        case UM_BOOKLIST_UNMARK:
            // A null path means that no book is open, and the pass that follows then unmarks every
            // row.
            openPath_ = m.lParam ? reinterpret_cast<const char*>(m.lParam) : "";
            markOpenBook();
            return 0;
        case UM_BOOKLIST_DOWNLOAD:
            downloadChanged(m);
            return 0;
        default: return 0;
        }
    } catch (...) {
        return 0;
    }
}

// A folder already shown is left as it is, selection included; UM_BOOKLIST_REFRESH is the way to
// read it again.
void CBookListView::load(const std::string& path, bool recycleBin)
{
    if (!folder_.empty() && library::sameNameIgnoringCase(path, folder_)) return;
    inRecycleBin_ = recycleBin;
    folder_ = path;
    reload();
}

void CBookListView::reload()
{
    // Deletes the row items, so a row pointer obtained before reload must not be used after it.
    clear();
    // A book the catalog view holds open, or the download engine fills, is read through its
    // holder's storage.
    const library::StorageLender lend = [](const std::string& path) {
        // The catalog view is asked first, and the download view only when the first lends
        // nothing. The result may be null.
        auto storage = library::borrowStorage(window_name::kCatalogView, path);
        return storage ? storage : library::borrowStorage(window_name::kDownThreadView, path);
    };
    for (const library::BookRow& book : library::listBooks(folder_, lend)) {
        // Passing the tree as parent appends the row and gives the tree ownership of it.
        auto* row = new QTreeWidgetItem(this, QStringList{fromPath(book.name), QString::number(book.entryCount)});
        row->setData(0, kFileRole, fromPath(book.fileName));
        row->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        // Gives the row its mark data and icon; markOpenBook compares it with the open book once
        // the rows are in place.
        setMark(row, false);
    }
    markOpenBook();
}

void CBookListView::setMark(QTreeWidgetItem* row, bool open)
{
    row->setData(0, kMarkRole, open);
    // The open mark is the one the commands follow; the tip still tells the download.
    const bool downloading = !downloadPath_.empty() && sameFile(folder_ + fileNameOf(row), downloadPath_);
    // An open book shows the open icon even while it downloads. The download icon is for a
    // downloading book that is not open, the closed one for the rest.
    row->setIcon(0, open || !downloading ? bookIcon(open) : downloadIcon());
    // The tip is empty unless the book is downloading, and downloadChanged finds the downloading
    // row by that.
    const QString tip = downloading ? downloadText() : QString();
    row->setToolTip(0, tip);
    row->setToolTip(1, tip);
}

QString CBookListView::downloadText() const
{
    // With 3 of 12 done the text is "下载中 3/12".
    return QStringLiteral("下载中 %1/%2").arg(downloadDone_).arg(downloadTotal_);
}

// lParam 1 with a path reports a start or progress; anything else reports an end.
void CBookListView::downloadChanged(const WindowMessage& m)
{
    const std::string path = m.wParam ? reinterpret_cast<const char*>(m.wParam) : "";
    if (m.lParam == 1 && !path.empty()) {
        // The pointer form of any_cast gives null for data of another type instead of throwing,
        // and the counts then become 0.
        const auto* progress = std::any_cast<DownloadProgress>(&m.data);
        downloadDone_ = progress ? progress->done : 0;
        downloadTotal_ = progress ? progress->total : 0;
        // A page ended: only the book's row changes, and the files are compared once per book.
        if (path == downloadPath_) {
            // The row that already has a tip is the downloading one. Its open mark is passed back
            // unchanged, so only the counts are renewed.
            for (int i = 0; i < topLevelItemCount(); ++i)
                if (!topLevelItem(i)->toolTip(0).isEmpty()) setMark(topLevelItem(i), isMarked(topLevelItem(i)));
            return;
        }
        // Another book is downloading now. The full pass at the end gives its row the icon and
        // takes it from the row before.
        downloadPath_ = path;
    } else if (path == downloadPath_ || path.empty()) {
        // An end without a path clears whatever download is shown. An end for some other book
        // returns below and changes nothing.
        downloadPath_.clear();
    } else {
        return;
    }
    markOpenBook();
}

// Sets each row afresh, which also clears the mark of a book closed since and redraws the download
// icon and tips.
void CBookListView::markOpenBook()
{
    for (int i = 0; i < topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = topLevelItem(i);
        setMark(row, sameFile(folder_ + fileNameOf(row), openPath_));
    }
}

// ---- commands ------------------------------------------------------------------------------

std::vector<QTreeWidgetItem*> CBookListView::selectedRows() const
{
    // In the order of the list, not of the clicks, so front() is the topmost selected row.
    std::vector<QTreeWidgetItem*> rows;
    for (int i = 0; i < topLevelItemCount(); ++i)
        if (topLevelItem(i)->isSelected()) rows.push_back(topLevelItem(i));
    return rows;
}

// nullopt means that the command is not this list's to answer for now; a state with enabled false
// means that it is, but cannot run.
std::optional<CommandState> CBookListView::commandState(int id)
{
    if (id != cmd::OpenBook && id != cmd::DeleteBook && id != cmd::CloseBook && id != cmd::MoveBooks)
        return std::nullopt;
    // The list's commands belong to it while it is the view the user works in, or shows its menu.
    if (!hasFocus() && !inMenu_) return std::nullopt;
    const auto rows = selectedRows();
    const bool anyOpen = std::any_of(rows.begin(), rows.end(), isMarked);
    switch (id) {
    // Exactly one book, and not one already marked open.
    case cmd::OpenBook: return CommandState{rows.size() == 1 && !anyOpen, std::nullopt};
    case cmd::DeleteBook: return CommandState{!rows.empty() && !anyOpen, std::nullopt};
    // Judged by the topmost selected row alone.
    case cmd::CloseBook: return CommandState{!rows.empty() && isMarked(rows.front()), std::nullopt};
    default: return CommandState{!rows.empty(), std::nullopt};
    }
}

void CBookListView::runCommand(int id)
{
    // Asked again here because keys and double clicks arrive without any check. A command that is
    // not ours or not enabled does nothing.
    const auto state = commandState(id);
    if (!state || !state->enabled) return;
    try {
        switch (id) {
        case cmd::OpenBook: openBook(); break;
        case cmd::DeleteBook: deleteBooks(); break;
        case cmd::CloseBook:
            // The message names no book, and the row's mark stays until the catalog view reports
            // back.
            sendIfAlive(WindowRegistry::find(window_name::kCatalogView), {UM_BOOK_CLOSE, 0, 0, {}});
            break;
        case cmd::MoveBooks: moveBooks(); break;
        default: break;
        }
    } catch (...) {}
}

void CBookListView::openBook()
{
    const auto rows = selectedRows();
    if (rows.empty()) return;
    // Held in a member because the message carries only the address of its characters, which a
    // local string would lose on return.
    requested_ = folder_ + fileNameOf(rows.front());
    // Marked now; the catalog view's report (UM_BOOKLIST_UNMARK with the path it really has
    // open) keeps or moves the mark.
    setMark(rows.front(), true);
    sendIfAlive(WindowRegistry::find(window_name::kCatalogView),
                {UM_BOOK_OPEN, 0, reinterpret_cast<LParam>(requested_.c_str()), {}});
}

// Outside the recycle bin, books are moved into it without a question; inside it they are deleted
// for good after one question for the whole selection.
void CBookListView::deleteBooks()
{
    const auto rows = selectedRows();
    if (!inRecycleBin_) {
        const std::string bin = libraryDeleteDir() + "/";
        // `rows` is a copy of the selection, so deleting an item, which also takes it out of the
        // tree, does not disturb the loop.
        for (QTreeWidgetItem* row : rows) {
            // A book that could not be moved keeps its row and is reported by title, and the loop
            // goes on with the next.
            if (library::moveBook(folder_, fileNameOf(row), bin) == library::Status::Ok)
                delete row;
            else
                libraryPrompts().tell(
                    QStringLiteral("图书 %1 已经打开或者回收站中已经有同名的图书，无法删除!").arg(row->text(0)),
                    QMessageBox::Warning);
        }
        return;
    }
    if (!libraryPrompts().ask(QStringLiteral("确定删除 %1 本图书吗?").arg(rows.size()))) return;
    for (QTreeWidgetItem* row : rows) {
        if (library::deleteBook(folder_ + fileNameOf(row)) == library::Status::Ok)
            delete row;
        else
            libraryPrompts().tell(QStringLiteral("图书 %1 已经打开，无法删除!").arg(row->text(0)),
                                  QMessageBox::Warning);
    }
}

void CBookListView::moveBooks()
{
    std::vector<std::string> names;
    // The names are copied before the dialog opens: its event loop can bring a refresh, which
    // would delete the rows.
    for (QTreeWidgetItem* row : selectedRows()) names.push_back(fileNameOf(row));
    CMoveDialog dialog(folder_, names, this);
    // Only an accepted dialog reloads the list; a cancelled one leaves rows and selection alone.
    if (dialog.exec() == QDialog::Accepted) reload();
}

// ---- keys, menu, drag ----------------------------------------------------------------------

void CBookListView::keyPressEvent(QKeyEvent* event)
{
    // Handled keys end here even when the command is disabled, so the tree's own handling does not
    // see them.
    if (event->key() == Qt::Key_Delete) {
        runCommand(cmd::DeleteBook);
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        runCommand(cmd::OpenBook);
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

void CBookListView::contextMenuEvent(QContextMenuEvent* event)
{
    // A right-click makes the list the view the user works in, even while its window has not
    // yet got the focus back (just after a dialog closed): the menu shows the real states.
    setFocus(Qt::PopupFocusReason);
    // The open menu takes the focus, and this flag lets commandState answer all the same. It is
    // put back on every way out, after the chosen command has run.
    const QScopedValueRollback<bool> inMenu(inMenu_, true);
    QMenu menu(QStringLiteral("图书列表"), this);
    menu.setObjectName("BookListMenu");
    const std::pair<int, const char*> entries[] = {
        {cmd::OpenBook, "打开"}, {cmd::CloseBook, "关闭"}, {cmd::DeleteBook, "删除"}, {cmd::MoveBooks, "移动到…"}};
    for (const auto& [id, text] : entries) {
        QAction* a = menu.addAction(QString::fromUtf8(text));
        a->setData(id);
        const auto state = commandState(id);
        // A command without a state is shown disabled, just like one that cannot run now.
        a->setEnabled(state && state->enabled);
    }
    // exec gives null when the menu is dismissed without a choice.
    if (QAction* chosen = menu.exec(event->globalPos())) runCommand(chosen->data().toInt());
}

// Null means nothing to drag: no selection, a marked book in it, or names that could not be
// encoded. Otherwise the caller owns the result.
QMimeData* CBookListView::dragData() const
{
    std::vector<std::string> names;
    for (QTreeWidgetItem* row : selectedRows()) {
        // One open book stops the whole drag; the other selected books are not taken without it.
        if (isMarked(row)) return nullptr;  // the open book does not move
        names.push_back(fileNameOf(row));
    }
    if (names.empty()) return nullptr;
    const auto bytes = library::encodeBookList(names);
    if (!bytes) return nullptr;
    return new BookListMimeData(QByteArray::fromStdString(*bytes));
}

void CBookListView::startDrag(Qt::DropActions)
{
    QMimeData* data = dragData();
    if (!data) return;
    auto* drag = new QDrag(this);
    // From here the drag object owns the data.
    drag->setMimeData(data);
    drag->setPixmap(bookIcon(false).pixmap(16, 16));
    // The tree moves the books and asks this list to refresh.
    drag->exec(Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, Qt::CopyAction);
}

}  // namespace folivo
