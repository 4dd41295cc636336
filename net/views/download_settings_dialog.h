// The download settings dialog ("下载设置"): the category of "本地资料" and the file name a
// download goes to, the number of workers, whether stored pages are fetched again, and the
// content the book offers (shown, not chosen). Asked before a download from the catalog is made
// and when a task's properties are looked at; there the target is fixed.
//
// The caller sets the values, shows the dialog modally and, after "下载" (OK), reads them back.
// Texts and paths are UTF-8 (the file system's bytes).
#pragma once

#include <QDialog>
#include <QMessageBox>

#include <cstdint>
#include <functional>
#include <string>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace folivo::net {

class DownloadSettingsDialog : public QDialog {
public:
    DownloadSettingsDialog(std::string fileName, bool fixed, QWidget* parent = nullptr);

    // In before the dialog shows, out after OK.
    std::string fileName;         // without ".QVB"
    std::string targetDirectory;  // the category folder, ending with "/"; in when fixed, out otherwise
    unsigned threadCount = 5;     // 1-10
    std::int32_t redownload = 0;
    std::uint8_t flags = 0;  // DownTask flags: what the book offers on the way in, the choice on the way out
    bool fixed() const { return fixed_; }

    // The message boxes (caption "消息"); tests answer them. Returns the button pressed.
    std::function<QMessageBox::StandardButton(QMessageBox::Icon, const QString&, QMessageBox::StandardButtons)> ask;

    // The controls, for tests.
    QTreeWidget* categoryTree() const { return tree_; }
    QLineEdit* nameEdit() const { return nameEdit_; }
    QLineEdit* threadEdit() const { return threadEdit_; }
    QToolButton* threadUp() const { return up_; }
    QToolButton* threadDown() const { return down_; }
    QCheckBox* redownloadBox() const { return redownloadBox_; }
    QCheckBox* imagesBox() const { return imagesBox_; }
    QCheckBox* textBox() const { return textBox_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* cancelButton() const { return cancel_; }

    // The controls take the values now (done by the first show).
    void loadControls();
    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void fillTree();
    void stepThreads(int delta);
    std::string selectedDirectory() const;
    QMessageBox::StandardButton tell(QMessageBox::Icon icon, const QString& text,
                                     QMessageBox::StandardButtons buttons = QMessageBox::Ok);

    bool fixed_;
    bool loaded_ = false;
    QTreeWidget* tree_;
    QLineEdit* nameEdit_;
    QLineEdit* threadEdit_;
    QToolButton* up_;
    QToolButton* down_;
    QCheckBox* redownloadBox_;
    QCheckBox* imagesBox_;
    QCheckBox* textBox_;
    QPushButton* ok_;
    QPushButton* cancel_;
};

}  // namespace folivo::net
