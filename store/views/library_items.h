// What the library tree, the book list and the move dialog share: the two root items built from
// the disk, the category path of an item, the "BookListFile" drag data, and the message boxes
// (replaceable, so tests answer them).
#pragma once

#include "store/library.h"

#include <QMessageBox>
#include <QMimeData>
#include <QString>

#include <functional>
#include <string>
#include <vector>

class QTreeWidget;
class QTreeWidgetItem;

namespace folivo {

// Tree item icons: 0 a category, 1 the recycle bin, 2 the categories root.
enum LibraryIcon { kIconCategory = 0, kIconRecycleBin = 1, kIconLibraryRoot = 2 };
QIcon libraryIcon(int code);
int libraryIconOf(const QTreeWidgetItem* item);
QTreeWidgetItem* newCategoryItem(const QString& name, QTreeWidgetItem* parent);

// Clears `tree` and builds its two roots, `firstLabel` ("本地资料" or "分类目录") over "LOCAL" and
// "回收站" over "DELETE", each filled from the disk.
void fillLibraryTree(QTreeWidget* tree, const QString& firstLabel);
// An item is in the recycle bin when its top item is the recycle-bin root.
bool inRecycleBin(const QTreeWidgetItem* item);
bool isLibraryRoot(const QTreeWidgetItem* item);
// The category path of an item (ends with "/"); a root's is "<library>/LOCAL/" or ".../DELETE/".
std::string categoryPathOf(const QTreeWidgetItem* item);

// Book drags carry "BookListFile" data under this type, in a QMimeData of this program's own
// class: a drop whose data is not of that class came from another program and is refused.
inline constexpr char kBookListMimeType[] = "application/x-folivo-booklistfile";
class BookListMimeData : public QMimeData {
public:
    explicit BookListMimeData(const QByteArray& bookList) { setData(kBookListMimeType, bookList); }
};
// The book file names of a drop from this program's own list, or nullopt.
std::optional<std::vector<std::string>> droppedBooks(const QMimeData* data);

// Message boxes with the caption "消息". Tests replace both.
struct LibraryPrompts {
    std::function<void(const QString& text, QMessageBox::Icon icon)> tell;
    std::function<bool(const QString& question)> ask;  // Yes/No, information icon
    std::function<void()> beep;
};
LibraryPrompts& libraryPrompts();

// "无法移动【%s】!..." for a book that could not move.
QString bookMoveRefused(const QString& name);
// Moves the books to `toDir`, telling the user of each that does not move; the count moved.
int moveBooksTelling(const std::string& fromDir, const std::vector<std::string>& fileNames, const std::string& toDir);

}  // namespace folivo
