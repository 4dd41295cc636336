// SettingsDialog ("设置"): the library folder, the server login and the proxy. OK checks the
// folder and writes the settings; "恢复文本设置" restores the text page style instead.
#pragma once

#include <QDialog>

#include <functional>

class QCheckBox;
class QGridLayout;
class QLineEdit;
class QPushButton;

namespace folivo {

class SettingsDialog : public QDialog {
public:
    explicit SettingsDialog(QWidget* parent = nullptr);

    // Recomputes which controls are enabled (run whenever a control changes).
    void updateEnabled();
    // OK: checks, stores and closes; false (dialog stays open) when a check fails.
    bool tryAccept();
    void restoreTextStyle();
    // Opens the folder picker and puts the chosen folder into the directory field.
    void browseFolder();

    // Replaceable for tests: shows an error text and waits for the user.
    std::function<void(const QString&)> showError;

private:
    QLineEdit* edit(int id, const QString& label, QGridLayout* grid, int row, QWidget* parent);

    QLineEdit* path_;
    QCheckBox* autoLogin_;
    QLineEdit* user_;
    QLineEdit* pass_;
    QCheckBox* proxy_;
    QLineEdit* proxyHost_;
    QLineEdit* proxyPort_;
    QCheckBox* attestation_;
    QLineEdit* proxyUser_;
    QLineEdit* proxyPass_;
    QPushButton* ok_;
};

}  // namespace folivo
