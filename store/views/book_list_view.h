// CBookListView: the books of the category chosen in the library tree, one row per ".QVB" file
// (any case) with its name and page count, the book open for reading marked. It opens, closes,
// deletes and moves books and starts book drags ("BookListFile" data). Registered as
// "CBookListView": the tree sends it UM_BOOKLIST_SHOW and UM_BOOKLIST_REFRESH, the catalog view
// UM_BOOKLIST_UNMARK with the path of the book it now has open (none: 0 or empty), which is
// what the mark follows. The download engine sends UM_BOOKLIST_DOWNLOAD as the book it fills
// gets on: that row shows a download icon and the tip "下载中 done/total".
#pragma once

#include "app/command_target.h"
#include "app/core/window.h"

#include <QTreeWidget>

#include <optional>
#include <string>
#include <vector>

namespace folivo {

class CBookListView : public QTreeWidget, public CommandTarget, public MessageTarget {
public:
    explicit CBookListView(QWidget* parent = nullptr);
    ~CBookListView() override;

    std::optional<CommandState> commandState(int id) override;
    void runCommand(int id) override;
    LResult onMessage(const WindowMessage& message) override;
    const WindowHandle& handle() const { return handle_; }

    const std::string& folder() const { return folder_; }
    bool showsRecycleBin() const { return inRecycleBin_; }
    static std::string fileNameOf(const QTreeWidgetItem* row);
    static bool isMarked(const QTreeWidgetItem* row);
    QTreeWidgetItem* rowOf(const QString& name) const;  // by the name shown
    // The drag data of the selected rows, or null when the open book is among them.
    QMimeData* dragData() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;

private:
    void load(const std::string& path, bool recycleBin);
    void reload();
    void markOpenBook();
    // The open mark (item data and icon), and the download mark of the book being downloaded.
    void setMark(QTreeWidgetItem* row, bool open);
    void downloadChanged(const WindowMessage& m);  // UM_BOOKLIST_DOWNLOAD
    QString downloadText() const;                  // "下载中 done/total"

    std::vector<QTreeWidgetItem*> selectedRows() const;
    void openBook();
    void deleteBooks();
    void moveBooks();

    WindowHandle handle_;
    std::string folder_;
    bool inRecycleBin_ = false;
    std::string openPath_;   // the book the catalog view has open ("" none)
    std::string requested_;  // the path last passed with UM_BOOK_OPEN (kept for the send)
    std::string downloadPath_;  // the book the download engine fills ("" none)
    unsigned downloadDone_ = 0, downloadTotal_ = 0;
    bool inMenu_ = false;    // the context menu is up, or runs its command
};

}  // namespace folivo
