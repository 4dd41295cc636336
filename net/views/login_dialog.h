// LoginDialog (dialog 146, "登录对话框"): asks for user name and password and logs in to the
// book's server. Result Accepted means SessionUserId now holds a session identifier.
//
// The controls are bound to AppSettings: "登录" copies them there before anything is sent,
// whether the login then succeeds or not, except that an empty password field keeps the
// remembered password (what is sent is the field's text); "退出" changes nothing. With AUTOLOGIN 1 the dialog
// presses "登录" itself once it is shown, but only for the server where the stored password was
// last accepted (see passwordAcceptedAt); for any other server it opens with the user name
// filled in, the password field empty, and waits for the user.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace folivo::net {

class LoginDialog : public QDialog {
    Q_OBJECT
public:
    enum ControlId { IDC_USER = 1007, IDC_PASS = 1008, IDC_RECOLLECT = 1009, IDC_AUTOLOGIN = 1010 };

    // serverAddress: the book's server address; database: the book's bookId (both GBK).
    LoginDialog(const std::string& serverAddress, const std::string& database, QWidget* parent = nullptr);

    // Where the three failure messages go (UTF-8 text); the default is an error message box
    // titled "消息". Tests replace it.
    void setMessageHandler(std::function<void(const QString&)> handler) { showMessage_ = std::move(handler); }
    const std::string& loginAddress() const { return loginAddress_; }

public slots:
    void onLogin();

private:
    void setControlsEnabled(bool enabled);

    std::string loginAddress_;
    std::string server_;  // serverOrigin of the login address: where the session will belong
    std::string database_;
    QLineEdit* user_;
    QLineEdit* pass_;
    QCheckBox* recollect_;
    QCheckBox* autologin_;
    QPushButton* ok_;
    QPushButton* cancel_;
    std::function<void(const QString&)> showMessage_;
};

}  // namespace folivo::net
