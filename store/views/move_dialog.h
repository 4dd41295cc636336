// The move dialog ("移动"): the library's two trees, as in the library tree; OK moves the given
// books from their category to the chosen one, never replacing a book there.
#pragma once

#include <QDialog>

#include <string>
#include <vector>

class QTreeWidget;

namespace folivo {

class CMoveDialog : public QDialog {
public:
    CMoveDialog(std::string sourceDir, std::vector<std::string> fileNames, QWidget* parent = nullptr);
    QTreeWidget* tree() const { return tree_; }
    void accept() override;

private:
    std::string sourceDir_;
    std::vector<std::string> fileNames_;
    QTreeWidget* tree_;
};

}  // namespace folivo
