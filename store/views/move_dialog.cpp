/*
 * Lets the user pick a category in a tree filled from the disk and passes the books on to
 * moveBooksTelling. The constructor keeps the source path and the names; accept() checks the
 * choice before anything moves, and a refused choice leaves the dialog open for another try.
 */
#include "store/views/move_dialog.h"

#include "store/library.h"
#include "store/views/library_items.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace folivo {

CMoveDialog::CMoveDialog(std::string sourceDir, std::vector<std::string> fileNames, QWidget* parent)
    : QDialog(parent), sourceDir_(std::move(sourceDir)), fileNames_(std::move(fileNames))
{
    setWindowTitle(QStringLiteral("移动"));
    setObjectName("MoveDialog");
    auto* layout = new QVBoxLayout(this);
    tree_ = new QTreeWidget(this);
    tree_->setObjectName("MoveTree");
    tree_->setHeaderHidden(true);
    fillLibraryTree(tree_, QStringLiteral("本地资料"));
    // The LOCAL root is built first, so index 0 is the one opened.
    tree_->topLevelItem(0)->setExpanded(true);
    layout->addWidget(tree_);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(QStringLiteral("确定"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("退出"), QDialogButtonBox::RejectRole);
    // OK runs the checks of the override, while the other button closes the dialog straight
    // through QDialog::reject.
    connect(buttons, &QDialogButtonBox::accepted, this, &CMoveDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(300, 360);
}

void CMoveDialog::accept()
{
    // The chosen item is the selected one: the current item is no choice, as the tree makes
    // its first root current by itself once it has the focus.
    const QList<QTreeWidgetItem*> chosen = tree_->selectedItems();
    QTreeWidgetItem* target = chosen.isEmpty() ? nullptr : chosen.front();
    if (!target) {
        libraryPrompts().tell(QStringLiteral("请选择目标目录！"), QMessageBox::NoIcon);
        return;
    }
    const std::string targetDir = categoryPathOf(target);
    if (library::sameNameIgnoringCase(targetDir, sourceDir_)) {
        libraryPrompts().tell(QStringLiteral("源目录和目标目录相同，请重新选择！"), QMessageBox::NoIcon);
        return;
    }
    // The count moved is not needed: the user hears of each book that stayed, and the dialog
    // closes either way.
    moveBooksTelling(sourceDir_, fileNames_, targetDir);
    QDialog::accept();
}

}  // namespace folivo
