// CBookTreeView: the library's categories ("本地资料", the folders under "LOCAL") and the recycle
// bin ("回收站", under "DELETE") as a tree. It creates, renames, deletes and moves categories,
// takes books dropped from the book list, and tells the book list (through the window registry,
// "CBookListView") which folder to show. Registered as "CBookTreeView"; the frame asks it first
// for every command. Every change goes through store/library.h, so nothing on disk is ever
// replaced and nothing in use is moved.
#pragma once

#include "app/command_target.h"
#include "app/core/window.h"

#include <QTreeWidget>

#include <optional>
#include <string>

namespace folivo {

class CBookTreeView : public QTreeWidget, public CommandTarget, public MessageTarget {
public:
    explicit CBookTreeView(QWidget* parent = nullptr);
    ~CBookTreeView() override;

    std::optional<CommandState> commandState(int id) override;
    void runCommand(int id) override;
    LResult onMessage(const WindowMessage&) override { return 0; }

    QTreeWidgetItem* localRoot() const { return topLevelItem(0); }
    QTreeWidgetItem* recycleRoot() const { return topLevelItem(1); }
    // The item of a category path below a root ({"文学", "小说"}), or null.
    QTreeWidgetItem* findItem(QTreeWidgetItem* root, const QStringList& names) const;

    // A category drag as the mouse makes it (exposed for tests): start on `item`, hover over
    // `target` (null: empty space), release there. releaseCategoryDrag beeps when nothing moves.
    void beginCategoryDrag(QTreeWidgetItem* item);
    void hoverCategoryDrag(QTreeWidgetItem* target);
    void releaseCategoryDrag(QTreeWidgetItem* target);
    bool categoryDragging() const { return dragItem_ != nullptr; }
    // Whether the target would take the dragged category (the arrow cursor) or not (forbidden).
    bool validCategoryTarget(QTreeWidgetItem* target) const;

    // Rename an item as the label editor would on its end (tests; the editor calls it).
    void finishRename(QTreeWidgetItem* item, const QString& newText);
    // Merge `item` with its subtree under `newParent` (items of the same name merge).
    static QTreeWidgetItem* moveItems(QTreeWidgetItem* item, QTreeWidgetItem* newParent);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void reportSelection();
    QTreeWidgetItem* commandItem() const;
    void newCategory(QTreeWidgetItem* target);
    void deleteCategory(QTreeWidgetItem* target);
    void refresh();
    void setDropHighlight(QTreeWidgetItem* item);
    void endBookDrag();

    WindowHandle handle_;
    bool refreshing_ = false;
    // A category drag.
    QTreeWidgetItem* pressItem_ = nullptr;
    QPoint pressPos_;
    QTreeWidgetItem* dragItem_ = nullptr;
    QTreeWidgetItem* highlighted_ = nullptr;
    // A book drag from the list: the item selected when it entered.
    bool bookDrag_ = false;
    QTreeWidgetItem* bookDragSource_ = nullptr;
    // The item under the context menu while one of its commands runs.
    QTreeWidgetItem* menuItem_ = nullptr;
};

}  // namespace folivo
