/*
 * Shows the library's categories as a tree and turns keys, the context menu, mouse drags and book
 * drops into folder changes. A category change goes to the library functions first, and the items
 * follow only when the status is Ok, so the tree keeps step with the disk. Each change of the
 * current item is reported to the book list, except while the tree is refilled or a book drag
 * borrows the current item as its drop marker. Two separate drags share the view: categories are
 * dragged with plain mouse events and an override cursor, books arrive through Qt's drag and drop.
 * Item pointers kept between events must be dropped before the items are deleted.
 */
#include "store/views/book_tree_view.h"

#include "app/core/app_settings.h"
#include "app/core/command_ids.h"
#include "app/core/messages.h"
#include "app/core/qt_window.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "store/library.h"
#include "store/views/library_items.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QStyledItemDelegate>

namespace folivo {
namespace {

QString fromPath(const std::string& s)
{
    // The bytes are taken as UTF-8 and the length is passed along, so the conversion does not
    // depend on a terminating zero.
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The category path without its trailing "/".
std::string folderOf(const QTreeWidgetItem* item)
{
    std::string path = categoryPathOf(item);
    // At most one slash goes, and a path that is only "/" stays whole: "LOCAL/文学/" becomes
    // "LOCAL/文学".
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Shared by a failed rename and by tellCategoryRefused when it has no book to name.
QString categoryRefused()
{
    return QStringLiteral("分类已经存在或文件可能正在使用，请关闭后再试!");
}

// Why a category did not move: the book in use below it, by name; the rename message when the
// cause was another (or the book has been closed since).
void tellCategoryRefused(const std::string& dir, library::Status status)
{
    if (status == library::Status::InUse) {
        // The status is older than this lookup, so the book may be closed by now; an empty result
        // falls through to the general message.
        if (const auto book = library::firstInUse(dir)) {
            // Only the part after the last "/" is used. Without a slash rfind gives npos, and npos
            // + 1 wraps to 0, which keeps the whole string.
            const std::string name = library::bookDisplayName(book->substr(book->rfind('/') + 1));
            libraryPrompts().tell(QStringLiteral("图书【%1】正在阅读，请关闭后再试!").arg(fromPath(name)),
                                  QMessageBox::Warning);
            return;
        }
    }
    libraryPrompts().tell(categoryRefused(), QMessageBox::Warning);
}

// The label editor: Latin letters are typed in upper case, and the text is never applied by the
// editor itself: the tree renames the folder and sets the text when that worked.
class LabelDelegate : public QStyledItemDelegate {
public:
    explicit LabelDelegate(CBookTreeView* tree) : QStyledItemDelegate(tree), tree_(tree) {}

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        auto* edit = new QLineEdit(parent);
        edit->setObjectName("CategoryLabelEdit");
        // textEdited fires for the user's typing but not for setText, so the correction below does
        // not call this handler again.
        QObject::connect(edit, &QLineEdit::textEdited, edit, [edit](const QString& text) {
            QString upper = text;
            for (QChar& c : upper)
                if (c >= u'a' && c <= u'z') c = c.toUpper();
            if (upper != text) {
                // setText puts the cursor at the end. The old position stays right because each
                // letter is replaced one for one: typing "b" into the middle of "AC" leaves the
                // cursor after the new "B".
                const int cursor = edit->cursorPosition();
                edit->setText(upper);
                edit->setCursorPosition(cursor);
            }
        });
        return edit;
    }
    void setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const override
    {
        auto* edit = static_cast<QLineEdit*>(editor);
        QTreeWidgetItem* item = tree_->itemFromIndex(index);
        // The text is copied now because the editor may be gone when the queued call runs. The
        // model argument is left alone, so the label keeps its old text until finishRename sets
        // it.
        const QString text = edit->text();
        // After the editor has gone: a rename may show a message box.
        QMetaObject::invokeMethod(
            tree_, [tree = tree_, item, text] { tree->finishRename(item, text); }, Qt::QueuedConnection);
    }

private:
    CBookTreeView* tree_;
};

}  // namespace

CBookTreeView::CBookTreeView(QWidget* parent) : QTreeWidget(parent)
{
    setObjectName(window_name::kBookTreeView);
    setHeaderHidden(true);
    setColumnCount(1);
    // No click or key opens the label editor by itself; editing starts through editItem, in
    // newCategory and in the rename command.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setItemDelegate(new LabelDelegate(this));
    setAcceptDrops(true);
    setDragEnabled(false);
    setDropIndicatorShown(false);
    setMouseTracking(false);
    // Must come before the calls below that use localRoot(), which is simply top-level item 0.
    fillLibraryTree(this, QStringLiteral("本地资料"));
    localRoot()->setExpanded(true);
    handle_ = makeQtWindow(this, this);
    WindowRegistry::add(window_name::kBookTreeView, handle_);
    // Connected after the fill, so changes of the current item while the tree is built are not
    // reported.
    connect(this, &QTreeWidget::currentItemChanged, this, [this] { reportSelection(); });
    // The first root is chosen once the view is in place, which shows its books in the list.
    QMetaObject::invokeMethod(
        this, [this] { setCurrentItem(localRoot()); }, Qt::QueuedConnection);
}

CBookTreeView::~CBookTreeView()
{
    WindowRegistry::remove(window_name::kBookTreeView, handle_);
}

// Walks down one level per name with an exact, case-sensitive comparison. An empty list gives the
// root itself; once a name is missing, item stays null through the remaining names and null is
// returned.
QTreeWidgetItem* CBookTreeView::findItem(QTreeWidgetItem* root, const QStringList& names) const
{
    QTreeWidgetItem* item = root;
    for (const QString& name : names) {
        QTreeWidgetItem* next = nullptr;
        for (int i = 0; item && i < item->childCount() && !next; ++i)
            if (item->child(i)->text(0) == name) next = item->child(i);
        item = next;
    }
    return item;
}

void CBookTreeView::reportSelection()
{
    // During a book drag the current item only marks the drop target; reporting it would switch
    // the list away from the folder the books come from.
    if (refreshing_ || bookDrag_) return;
    QTreeWidgetItem* item = currentItem();
    if (!item) return;
    // The message carries a raw pointer into this string, so it has to be a named local that lives
    // until the send returns.
    const std::string path = categoryPathOf(item);
    sendIfAlive(WindowRegistry::find(window_name::kBookListView),
                {UM_BOOKLIST_SHOW, reinterpret_cast<WParam>(path.c_str()), inRecycleBin(item) ? 1 : 0, {}});
}

// ---- commands ------------------------------------------------------------------------------

QTreeWidgetItem* CBookTreeView::commandItem() const
{
    // A right-click on empty space leaves menuItem_ null, so the menu's commands then apply to the
    // current item.
    return menuItem_ ? menuItem_ : currentItem();
}

std::optional<CommandState> CBookTreeView::commandState(int id)
{
    QTreeWidgetItem* item = commandItem();
    // An item under the context menu counts as focus, so its commands stay enabled while the popup
    // is open.
    const bool focused = hasFocus() || menuItem_;
    switch (id) {
    // New categories are refused anywhere in the recycle bin, while deleting and renaming work
    // there too and are refused only for the two roots.
    case cmd::NewCategory: return CommandState{focused && item && !inRecycleBin(item), std::nullopt};
    case cmd::DeleteCategory:
    case cmd::RenameCategory: return CommandState{focused && item && !isLibraryRoot(item), std::nullopt};
    case cmd::RefreshLibrary: return CommandState{};
    default: return std::nullopt;
    }
}

void CBookTreeView::runCommand(int id)
{
    // Delete and F2 come here without asking for the state first. The check also guarantees a
    // non-null item for the three category commands below.
    auto state = commandState(id);
    if (!state || !state->enabled) return;
    QTreeWidgetItem* item = commandItem();
    switch (id) {
    case cmd::NewCategory: newCategory(item); break;
    case cmd::DeleteCategory: deleteCategory(item); break;
    case cmd::RenameCategory:
        scrollToItem(item);
        editItem(item);
        break;
    case cmd::RefreshLibrary: refresh(); break;
    default: break;
    }
}

void CBookTreeView::newCategory(QTreeWidgetItem* target)
{
    const auto name = library::createCategory(folderOf(target), "未命名");
    if (!name) return;  // the folder cannot be written: nothing to name
    // The item takes the name the library returned, not the one asked for, so that the label
    // matches the folder.
    QTreeWidgetItem* item = newCategoryItem(fromPath(*name), target);
    target->setExpanded(true);
    scrollToItem(item);
    editItem(item);
}

void CBookTreeView::finishRename(QTreeWidgetItem* item, const QString& newText)
{
    if (!item || isLibraryRoot(item)) return;
    // Gone in the meantime (a refresh): the pointer is checked against the tree.
    bool present = false;
    for (QTreeWidgetItemIterator it(this); *it && !present; ++it) present = *it == item;
    if (!present) return;
    const QString oldText = item->text(0);
    // Covers an editor closed without a change, and also a change of case alone: "abc" to "ABC"
    // touches neither folder nor label.
    if (newText.compare(oldText, Qt::CaseInsensitive) == 0) return;
    const std::string parentDir = folderOf(item->parent());
    const library::Status s = library::renameEntry(parentDir, oldText.toStdString(), newText.toStdString());
    if (s != library::Status::Ok) {
        libraryPrompts().tell(categoryRefused(), QMessageBox::Warning);
        return;
    }
    item->setText(0, newText);
    // The list may show this folder, or one below it, under its old path.
    for (QTreeWidgetItem* i = currentItem(); i; i = i->parent())
        if (i == item) reportSelection();
}

void CBookTreeView::deleteCategory(QTreeWidgetItem* target)
{
    // Deleting has two stages: a local category is merged into the delete folder without a
    // question, and one already in the recycle bin goes to the trash after the user agrees.
    const std::string dir = folderOf(target);
    if (!inRecycleBin(target)) {
        const library::Status s = library::mergeMove(dir, libraryDeleteDir());
        if (s == library::Status::InUse || s == library::Status::Exists) {
            tellCategoryRefused(dir, s);
            return;
        }
        if (s != library::Status::Ok) return;
        // The selection moves away first because moveItems deletes the target; the list then shows
        // the parent's folder.
        setCurrentItem(target->parent());
        moveItems(target, recycleRoot());
        return;
    }
    if (!libraryPrompts().ask(QStringLiteral("是否删除这个分类及所包含的图书!"))) return;
    const library::Status s = library::moveToTrash(dir);
    if (s == library::Status::InUse) {
        tellCategoryRefused(dir, s);
        return;
    }
    if (s != library::Status::Ok) return;
    if (currentItem() == target) setCurrentItem(target->parent());
    delete target;
}

void CBookTreeView::refresh()
{
    refreshing_ = true;
    // These pointers refer to items of the old tree and must not be used after the refill.
    pressItem_ = dragItem_ = highlighted_ = bookDragSource_ = menuItem_ = nullptr;
    fillLibraryTree(this, QStringLiteral("分类目录"));
    refreshing_ = false;
    localRoot()->setExpanded(true);
    setCurrentItem(localRoot());
    // setCurrentItem signals only a real change, so this call makes sure the list is told even if
    // the root was already current.
    reportSelection();
}

// Works on the items only; the caller has moved the folders already. An existing item of the same
// name, in any case, keeps its spelling and takes the children: moving "A" with "B" and "C" beside
// an "a" that holds "b" leaves "a" with "b" and "C". The new parent must not be the item's present
// parent, or the search would find the item itself.
QTreeWidgetItem* CBookTreeView::moveItems(QTreeWidgetItem* item, QTreeWidgetItem* newParent)
{
    QTreeWidgetItem* same = nullptr;
    for (int i = 0; i < newParent->childCount() && !same; ++i)
        if (newParent->child(i)->text(0).compare(item->text(0), Qt::CaseInsensitive) == 0) same = newParent->child(i);
    if (!same) same = newCategoryItem(item->text(0), newParent);
    while (item->childCount() > 0) moveItems(item->child(0), same);
    // Deleting an item also takes it out of its parent, which is what lets the loop above in the
    // calling level reach zero children.
    delete item;
    return same;
}

// ---- keys, mouse, menu ---------------------------------------------------------------------

void CBookTreeView::keyPressEvent(QKeyEvent* event)
{
    // While a label is being edited these keys must not delete the category or start another edit.
    if (state() != QAbstractItemView::EditingState) {
        if (event->key() == Qt::Key_Delete) {
            runCommand(cmd::DeleteCategory);
            return;
        }
        if (event->key() == Qt::Key_F2) {
            runCommand(cmd::RenameCategory);
            return;
        }
    }
    QTreeWidget::keyPressEvent(event);
}

void CBookTreeView::mousePressEvent(QMouseEvent* event)
{
    // The base class runs first so the press selects as usual. Roots are not remembered, so no
    // drag can start from them.
    QTreeWidget::mousePressEvent(event);
    pressItem_ = nullptr;
    if (event->button() == Qt::LeftButton) {
        QTreeWidgetItem* item = itemAt(event->position().toPoint());
        if (item && !isLibraryRoot(item)) {
            pressItem_ = item;
            pressPos_ = event->position().toPoint();
        }
    }
}

void CBookTreeView::mouseMoveEvent(QMouseEvent* event)
{
    // The distance is the sum of both axes: with a start distance of 10, a move of 6 across and 4
    // down begins the drag.
    if (!dragItem_ && pressItem_ && (event->buttons() & Qt::LeftButton) &&
        (event->position().toPoint() - pressPos_).manhattanLength() >= QApplication::startDragDistance())
        beginCategoryDrag(pressItem_);
    if (dragItem_) {
        hoverCategoryDrag(itemAt(event->position().toPoint()));
        return;
    }
    QTreeWidget::mouseMoveEvent(event);
}

void CBookTreeView::mouseReleaseEvent(QMouseEvent* event)
{
    pressItem_ = nullptr;
    if (dragItem_) {
        releaseCategoryDrag(itemAt(event->position().toPoint()));
        return;
    }
    QTreeWidget::mouseReleaseEvent(event);
}

void CBookTreeView::contextMenuEvent(QContextMenuEvent* event)
{
    QTreeWidgetItem* hit = itemAt(event->pos());
    QMenu menu(QStringLiteral("图书分类"), this);
    menu.setObjectName("LibraryTreeMenu");
    const std::pair<int, const char*> entries[] = {{cmd::NewCategory, "新建"},
                                                   {cmd::DeleteCategory, "删除"},
                                                   {cmd::RenameCategory, "重命名"},
                                                   {cmd::RefreshLibrary, "刷新"}};
    menuItem_ = hit;
    setDropHighlight(hit);
    for (const auto& [id, text] : entries) {
        QAction* a = menu.addAction(QString::fromUtf8(text));
        a->setData(id);
        const auto state = commandState(id);
        a->setEnabled(state && state->enabled);
    }
    QAction* chosen = menu.exec(event->globalPos());
    // The highlight goes before the command runs, since the command may delete the item. menuItem_
    // stays set until afterwards because runCommand looks it up.
    setDropHighlight(nullptr);
    if (chosen) runCommand(chosen->data().toInt());
    menuItem_ = nullptr;
}

// ---- category drag -------------------------------------------------------------------------

void CBookTreeView::setDropHighlight(QTreeWidgetItem* item)
{
    // The previous item is written to here, so the highlight has to be cleared before that item is
    // deleted.
    if (highlighted_) highlighted_->setBackground(0, QBrush());
    highlighted_ = item;
    if (item) item->setBackground(0, palette().brush(QPalette::Highlight).color().lighter(150));
}

bool CBookTreeView::validCategoryTarget(QTreeWidgetItem* target) const
{
    if (!dragItem_ || !target) return false;
    for (QTreeWidgetItem* i = target; i; i = i->parent())
        if (i == dragItem_) return false;  // itself or inside its own subtree
    return true;
}

void CBookTreeView::beginCategoryDrag(QTreeWidgetItem* item)
{
    if (!item || isLibraryRoot(item)) return;
    dragItem_ = item;
    // Pushes one override cursor; hovering only changes it, and the release takes it off again, so
    // the calls must stay paired.
    QApplication::setOverrideCursor(Qt::ForbiddenCursor);
}

void CBookTreeView::hoverCategoryDrag(QTreeWidgetItem* target)
{
    if (!dragItem_) return;
    setDropHighlight(target);
    QApplication::changeOverrideCursor(validCategoryTarget(target) ? Qt::ArrowCursor : Qt::ForbiddenCursor);
}

void CBookTreeView::releaseCategoryDrag(QTreeWidgetItem* target)
{
    QTreeWidgetItem* dragged = dragItem_;
    if (!dragged) return;
    // The drag is ended completely before anything is checked, so every return below leaves no
    // cursor or highlight behind.
    dragItem_ = nullptr;
    QApplication::restoreOverrideCursor();
    setDropHighlight(nullptr);
    // No target, itself, inside its own subtree, or its own parent: nothing to move.
    bool valid = target && target != dragged && target != dragged->parent();
    // Climbs from the target to its root: dropping "文学" on its child "小说" meets "文学" on the second
    // step and is refused.
    for (QTreeWidgetItem* i = target; valid && i; i = i->parent()) valid = i != dragged;
    if (!valid) {
        libraryPrompts().beep();
        return;
    }
    const library::Status s = library::mergeMove(folderOf(dragged), folderOf(target));
    if (s == library::Status::InUse || s == library::Status::Exists) {
        tellCategoryRefused(folderOf(dragged), s);
        return;
    }
    if (s != library::Status::Ok) return;
    // Has to be read before moveItems, which deletes the dragged item.
    const bool wasCurrent = currentItem() == dragged;
    QTreeWidgetItem* moved = moveItems(dragged, target);
    target->setExpanded(true);
    scrollToItem(moved);
    if (wasCurrent) setCurrentItem(moved);
}

// ---- book drop -----------------------------------------------------------------------------

void CBookTreeView::dragEnterEvent(QDragEnterEvent* event)
{
    if (!droppedBooks(event->mimeData())) {
        event->ignore();
        return;
    }
    // The source is remembered and the flag set before the current item changes; otherwise the
    // source would be lost and the list would switch folders.
    bookDragSource_ = currentItem();
    bookDrag_ = true;
    if (QTreeWidgetItem* item = itemAt(event->position().toPoint())) setCurrentItem(item);
    event->acceptProposedAction();
}

void CBookTreeView::dragMoveEvent(QDragMoveEvent* event)
{
    QTreeWidgetItem* item = itemAt(event->position().toPoint());
    if (!bookDrag_ || !item || item == bookDragSource_) {
        event->ignore();
        return;
    }
    setCurrentItem(item);
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void CBookTreeView::endBookDrag()
{
    // The source is selected again while bookDrag_ is still true, so nothing is reported: the list
    // has been showing that folder all along.
    if (bookDragSource_) setCurrentItem(bookDragSource_);
    bookDrag_ = false;
    bookDragSource_ = nullptr;
}

void CBookTreeView::dragLeaveEvent(QDragLeaveEvent* event)
{
    endBookDrag();
    event->accept();
}

void CBookTreeView::dropEvent(QDropEvent* event)
{
    QTreeWidgetItem* target = itemAt(event->position().toPoint());
    const auto books = droppedBooks(event->mimeData());
    // Copied because endBookDrag clears the member.
    QTreeWidgetItem* source = bookDragSource_;
    if (!bookDrag_ || !books || !target || !source || target == source) {
        endBookDrag();
        event->ignore();
        return;
    }
    const std::string from = categoryPathOf(source);
    moveBooksTelling(from, *books, categoryPathOf(target));
    endBookDrag();
    event->setDropAction(Qt::CopyAction);
    event->accept();
    // The list gets the source path, the folder the books were taken from, so that it can drop the
    // rows that have left.
    sendIfAlive(WindowRegistry::find(window_name::kBookListView),
                {UM_BOOKLIST_REFRESH, reinterpret_cast<WParam>(from.c_str()), 0, {}});
}

}  // namespace folivo
