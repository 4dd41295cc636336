#include "store/views/book_main_view.h"

#include "app/core/app_state.h"
#include "store/views/book_list_view.h"
#include "store/views/book_tree_view.h"

#include <QSplitter>
#include <QVBoxLayout>

namespace folivo {

int CBookMainView::initialTreeHeight()
{
    return ((ScreenHeight.load() - 100) / 3) * 2;
}

CBookMainView::CBookMainView(QWidget* parent) : QFrame(parent)
{
    setObjectName("CBookMainView");
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    splitter_ = new QSplitter(Qt::Vertical, this);
    splitter_->setChildrenCollapsible(false);
    // The list is made first: the tree shows its first root in it as soon as it is in place.
    list_ = new CBookListView;
    tree_ = new CBookTreeView;
    splitter_->addWidget(tree_);
    splitter_->addWidget(list_);
    const int treeHeight = initialTreeHeight();
    splitter_->setSizes({treeHeight, std::max(1, ScreenHeight.load() - treeHeight)});
    layout->addWidget(splitter_);
}

}  // namespace folivo
