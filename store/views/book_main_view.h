// CBookMainView, the "本地资料" pane: the library tree above the book list in a splitter.
#pragma once

#include <QFrame>

class QSplitter;

namespace folivo {

class CBookTreeView;
class CBookListView;

class CBookMainView : public QFrame {
public:
    explicit CBookMainView(QWidget* parent = nullptr);
    CBookTreeView* tree() const { return tree_; }
    CBookListView* list() const { return list_; }
    QSplitter* splitter() const { return splitter_; }
    // The tree's first height: two thirds of the screen height less 100 pixels.
    static int initialTreeHeight();

private:
    QSplitter* splitter_;
    CBookTreeView* tree_;
    CBookListView* list_;
};

}  // namespace folivo
