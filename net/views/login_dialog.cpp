/*
 * Asks for user name and password, sends them to the server and accepts only when the server
 * answers Ok. The constructor fills the fields from the application settings and may start the
 * login itself; onLogin then takes the same path as a press of the button. Text is GBK in the
 * settings and the request and Unicode in the controls, so it is converted at each crossing. After
 * a failure the dialog stays open for another try.
 */
#include "net/views/login_dialog.h"

#include "app/core/app_settings.h"
#include "app/core/app_state.h"
#include "app/core/gbk.h"
#include "net/login.h"
#include "net/protocol.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace folivo::net {
namespace {

QString fromGbk(const std::string& gbk)
{
    return QString::fromStdString(gbkToUtf8(gbk));
}
std::string toGbk(const QString& text)
{
    return utf8ToGbk(text.toStdString());
}

}  // namespace

// server_ is computed from loginAddress_, and members are initialized in the order of their
// declaration, so the class must declare loginAddress_ first.
LoginDialog::LoginDialog(const std::string& serverAddress, const std::string& database, QWidget* parent)
    : QDialog(parent), loginAddress_(net::loginAddress(serverAddress)), server_(serverOrigin(loginAddress_)),
      database_(database)
{
    setObjectName("146");
    setWindowTitle(QStringLiteral("登录对话框"));
    const AppSettings settings = appSettings();
    // The stored password goes by itself only to the server that accepted it. Elsewhere the
    // dialog waits for the user, without the password: pressing "登录" must not send it either.
    const bool autoLogin = settings.AUTOLOGIN == 1 && passwordAcceptedAt(settings.PASS, server_);
    const bool offerPassword = settings.AUTOLOGIN != 1 || autoLogin;

    user_ = new QLineEdit(fromGbk(settings.USER), this);
    user_->setObjectName(QString::number(IDC_USER));
    // Typed letters become capitals, as the server's user names are.
    connect(user_, &QLineEdit::textEdited, this, [this](const QString& text) {
        const QString upper = text.toUpper();
        if (upper != text) {
            // setText moves the cursor to the end, so its place is saved and restored for typing
            // in the middle of a name. textEdited reports only the user's edits, so this setText
            // does not call the handler again.
            const int cursor = user_->cursorPosition();
            user_->setText(upper);
            user_->setCursorPosition(cursor);
        }
    });
    pass_ = new QLineEdit(offerPassword ? fromGbk(settings.PASS) : QString(), this);
    pass_->setObjectName(QString::number(IDC_PASS));
    pass_->setEchoMode(QLineEdit::Password);
    recollect_ = new QCheckBox(QStringLiteral("记住密码"), this);
    recollect_->setObjectName(QString::number(IDC_RECOLLECT));
    recollect_->setChecked(settings.RECOLLECT == 1);
    autologin_ = new QCheckBox(QStringLiteral("自动登录"), this);
    autologin_->setObjectName(QString::number(IDC_AUTOLOGIN));
    autologin_->setChecked(settings.AUTOLOGIN == 1);
    ok_ = new QPushButton(QStringLiteral("登录"), this);
    ok_->setObjectName("1");
    ok_->setDefault(true);
    cancel_ = new QPushButton(QStringLiteral("退出"), this);
    cancel_->setObjectName("2");

    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel(QStringLiteral("用户名："), this), 0, 0);
    grid->addWidget(user_, 0, 1, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("密  码："), this), 1, 0);
    grid->addWidget(pass_, 1, 1, 1, 2);
    grid->addWidget(recollect_, 2, 1);
    grid->addWidget(autologin_, 2, 2);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);
    grid->addLayout(buttons, 3, 0, 1, 3);

    connect(ok_, &QPushButton::clicked, this, &LoginDialog::onLogin);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

    showMessage_ = [this](const QString& text) { QMessageBox::critical(this, QStringLiteral("消息"), text); };

    // Zero delay puts the login off until the event loop runs, so it does not start inside the
    // constructor, before the caller can show the dialog.
    if (autoLogin) QTimer::singleShot(0, this, &LoginDialog::onLogin);
}

void LoginDialog::setControlsEnabled(bool enabled)
{
    // The casts give the braced list one element type, which the range-based for needs to deduce
    // it.
    for (QWidget* w :
         {static_cast<QWidget*>(ok_), static_cast<QWidget*>(cancel_), static_cast<QWidget*>(user_),
          static_cast<QWidget*>(pass_), static_cast<QWidget*>(recollect_), static_cast<QWidget*>(autologin_)})
        w->setEnabled(enabled);
}

void LoginDialog::onLogin()
{
    // Starts from a fresh copy of the settings, so the values this dialog does not edit are passed
    // on unchanged.
    AppSettings settings = appSettings();
    const std::string typed = toGbk(pass_->text());
    // An empty field (as the dialog opens at a server the password was never accepted by)
    // never replaces the remembered password: that one stays with the server that took it.
    const bool keepRemembered = typed.empty() && !settings.PASS.empty();
    settings.USER = toGbk(user_->text());
    if (!keepRemembered) settings.PASS = typed;
    settings.AUTOLOGIN = autologin_->isChecked() ? 1 : 0;
    settings.RECOLLECT = recollect_->isChecked() ? 1 : 0;
    // The application settings take the entries before the answer is known, so they hold them even
    // after a failed login. storeLoginSettings runs only after success.
    setAppSettings(settings);

    setControlsEnabled(false);
    // Draws the disabled controls at once; the request below returns its result directly, with no
    // return to the event loop in between.
    repaint();
    // Sends what the field holds, not settings.PASS. With an empty field the two differ whenever a
    // remembered password was kept.
    const LoginResult result = requestLogin(loginAddress_, settings.USER, typed, database_);
    if (result.status == LoginStatus::Ok) setSessionUserId(result.userId, server_);
    // Enabled again before the result is examined, so both outcomes leave usable controls and the
    // user can correct the entries after the message.
    setControlsEnabled(true);
    if (result.status != LoginStatus::Ok) {
        showMessage_(fromGbk(loginMessage(result.status)));
        return;
    }
    storeLoginSettings(settings);
    // A kept password was not the one sent, so this server's Ok says nothing about it and must not
    // be recorded as its acceptance.
    if (!keepRemembered) rememberPasswordServer(settings, server_);
    accept();
}

}  // namespace folivo::net
