/*
 * Shows the library's category folders as a tree under two roots, one for the local directory and
 * one for the deleted books, and turns a tree item back into a folder path. Each item stores its
 * icon code, and the code on an item's root decides which side it belongs to, so labels can be
 * translated freely. The rest decodes dragged book lists and moves books, reporting refusals
 * through replaceable prompts.
 */
#include "store/views/library_items.h"

#include "app/core/app_settings.h"
#include "app/core/views/icons.h"

#include <QApplication>
#include <QStyle>
#include <QTreeWidget>

namespace folivo {
namespace {

constexpr int kIconRole = Qt::UserRole + 1;

QString fromPath(const std::string& name)
{
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

void addNodes(QTreeWidgetItem* parent, const std::vector<library::CategoryNode>& nodes)
{
    // The item is made before the recursion, since it is the parent its children attach to.
    for (const auto& node : nodes) addNodes(newCategoryItem(fromPath(node.name), parent), node.children);
}

QTreeWidgetItem* newRoot(QTreeWidget* tree, const QString& label, int icon, const std::string& dir)
{
    auto* root = new QTreeWidgetItem(tree, QStringList{label});
    root->setIcon(0, libraryIcon(icon));
    root->setData(0, kIconRole, icon);
    root->setFlags(root->flags() & ~Qt::ItemIsEditable);
    addNodes(root, library::categoryTree(dir));
    return root;
}

}  // namespace

QIcon libraryIcon(int code)
{
    // The style's own icons where the theme lacks the name (the names are the ones the style
    // would look up itself).
    auto style = [](QStyle::StandardPixmap pixmap) {
        return [pixmap] { return QApplication::style()->standardIcon(pixmap); };
    };
    switch (code) {
    case kIconRecycleBin: return icons::themed("user-trash", style(QStyle::SP_TrashIcon));
    case kIconLibraryRoot: return icons::themed("user-home", style(QStyle::SP_DirHomeIcon));
    default: return icons::themed("folder", style(QStyle::SP_DirIcon));
    }
}

int libraryIconOf(const QTreeWidgetItem* item)
{
    // A null item gives -1, while an item that never had a code stored gives 0, because toInt() of
    // an empty variant is 0.
    return item ? item->data(0, kIconRole).toInt() : -1;
}

QTreeWidgetItem* newCategoryItem(const QString& name, QTreeWidgetItem* parent)
{
    auto* item = new QTreeWidgetItem(parent, QStringList{name});
    item->setIcon(0, libraryIcon(kIconCategory));
    item->setData(0, kIconRole, int(kIconCategory));
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    return item;
}

void fillLibraryTree(QTreeWidget* tree, const QString& firstLabel)
{
    // clear() deletes the old items, so item pointers held from before a refill dangle.
    tree->clear();
    newRoot(tree, firstLabel, kIconLibraryRoot, libraryLocalDir());
    newRoot(tree, QStringLiteral("回收站"), kIconRecycleBin, libraryDeleteDir());
}

bool isLibraryRoot(const QTreeWidgetItem* item)
{
    return item && !item->parent();
}

bool inRecycleBin(const QTreeWidgetItem* item)
{
    if (!item) return false;
    while (item->parent()) item = item->parent();
    // The loop has climbed to the root here, so a root passed in is judged by its own code.
    return libraryIconOf(item) == kIconRecycleBin;
}

std::string categoryPathOf(const QTreeWidgetItem* item)
{
    std::vector<std::string> names;
    // Names go in at the front because the walk runs upwards: for root > A > B the list becomes
    // {A, B}, without the root's label. The loop leaves item at the root, which still answers
    // inRecycleBin below.
    for (; item && item->parent(); item = item->parent()) names.insert(names.begin(), item->text(0).toStdString());
    return library::categoryPath(libraryRoot(), inRecycleBin(item), names);
}

std::optional<std::vector<std::string>> droppedBooks(const QMimeData* data)
{
    // The cast accepts only this program's own drag object and also turns away null, before
    // hasFormat is called.
    if (!dynamic_cast<const BookListMimeData*>(data) || !data->hasFormat(kBookListMimeType)) return std::nullopt;
    const QByteArray bytes = data->data(kBookListMimeType);
    return library::decodeBookList(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

LibraryPrompts& libraryPrompts()
{
    static LibraryPrompts prompts{
        [](const QString& text, QMessageBox::Icon icon) {
            QMessageBox box(icon, QStringLiteral("消息"), text, QMessageBox::Ok, QApplication::activeWindow());
            box.exec();
        },
        [](const QString& question) {
            QMessageBox box(QMessageBox::Information, QStringLiteral("消息"), question,
                            QMessageBox::Yes | QMessageBox::No, QApplication::activeWindow());
            return box.exec() == QMessageBox::Yes;
        },
        [] { QApplication::beep(); },
    };
    // Returned by reference, so a prompt assigned by a caller stays in force for later calls.
    return prompts;
}

QString bookMoveRefused(const QString& name)
{
    return QStringLiteral("无法移动【%1】!\n图书可能已被打开，请关闭后在试!\n或目标目录中已经存在同名图书!").arg(name);
}

int moveBooksTelling(const std::string& fromDir, const std::vector<std::string>& fileNames, const std::string& toDir)
{
    int moved = 0;
    for (const std::string& name : fileNames) {
        // A refused book is reported and the loop goes on: three names with one refusal return 2.
        if (library::moveBook(fromDir, name, toDir) == library::Status::Ok)
            ++moved;
        else
            libraryPrompts().tell(bookMoveRefused(fromPath(library::bookDisplayName(name))), QMessageBox::Critical);
    }
    return moved;
}

}  // namespace folivo
