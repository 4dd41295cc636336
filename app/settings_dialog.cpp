/*
 * Builds the settings dialog in code, fills its controls from the settings in memory and stores
 * them again when the user confirms. The constructor creates the widgets, loads the values and
 * connects the signals, after which updateEnabled keeps the proxy controls and the OK button in
 * step with what is entered. tryAccept checks the input first, then replaces the settings in
 * memory and writes them to the store. Apart from the library path, texts are GBK in the settings
 * and QString in the controls, so they are converted in both directions.
 */
#include "settings_dialog.h"

#include "app/core/app_settings.h"
#include "app/core/gbk.h"
#include "app/core/messages.h"
#include "app/core/settings_store.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace folivo {
namespace {

QString fromGbk(const std::string& s)
{
    return QString::fromStdString(gbkToUtf8(s));
}

// The inverse of fromGbk, used for each text that tryAccept stores except the path.
std::string toGbk(const QString& s)
{
    return utf8ToGbk(s.toStdString());
}

// Leading digits of a port text; empty counts 0 (as the enable rule reads it).
unsigned leadingNumber(const QString& text)
{
    // Stops at the first character that is not a digit: "80a" gives 0*10+8 = 8, then 8*10+0 = 80,
    // and "a80" gives 0.
    unsigned n = 0;
    for (QChar c : text) {
        if (!c.isDigit()) break;
        n = n * 10 + static_cast<unsigned>(c.digitValue());
    }
    return n;
}

}  // namespace

// Puts the label in column 0 and the field in column 1 of the given row. The id becomes the object
// name, so 1015 gives "idc1015". The parent owns both widgets; the caller only keeps the pointer.
QLineEdit* SettingsDialog::edit(int id, const QString& label, QGridLayout* grid, int row, QWidget* parent)
{
    auto* e = new QLineEdit(parent);
    e->setObjectName(QStringLiteral("idc%1").arg(id));
    grid->addWidget(new QLabel(label, parent), row, 0);
    grid->addWidget(e, row, 1);
    return e;
}

SettingsDialog::SettingsDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("设置"));
    // Blocks until the user closes the message. It is set before anything can call it, and a
    // replacement has to be assigned after construction.
    showError = [this](const QString& text) { QMessageBox::warning(this, QStringLiteral("消息"), text); };
    auto* layout = new QVBoxLayout(this);

    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(new QLabel(QStringLiteral("文件目录："), this));
    path_ = new QLineEdit(this);
    path_->setObjectName("idc1000");
    pathRow->addWidget(path_, 1);
    auto* browse = new QPushButton(QStringLiteral("…"), this);
    browse->setObjectName("idc1001");
    pathRow->addWidget(browse);
    layout->addLayout(pathRow);

    auto* login = new QGroupBox(QStringLiteral("登录选项"), this);
    auto* loginGrid = new QGridLayout(login);
    autoLogin_ = new QCheckBox(QStringLiteral("自动登录"), login);
    autoLogin_->setObjectName("idc1010");
    loginGrid->addWidget(autoLogin_, 0, 0, 1, 2);
    user_ = edit(1015, QStringLiteral("用户名："), loginGrid, 1, login);
    pass_ = edit(1022, QStringLiteral("口令："), loginGrid, 2, login);
    pass_->setEchoMode(QLineEdit::Password);
    layout->addWidget(login);

    auto* proxy = new QGroupBox(QStringLiteral("代理服务器"), this);
    auto* proxyGrid = new QGridLayout(proxy);
    proxy_ = new QCheckBox(QStringLiteral("使用代理服务器"), proxy);
    proxy_->setObjectName("idc1011");
    proxyGrid->addWidget(proxy_, 0, 0, 1, 2);
    proxyHost_ = edit(1008, QStringLiteral("地址："), proxyGrid, 1, proxy);
    proxyPort_ = edit(1009, QStringLiteral("端口："), proxyGrid, 2, proxy);
    // Keeps typed input to ASCII digits. An empty field still matches the pattern, so tryAccept
    // has to handle that case itself.
    proxyPort_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), proxyPort_));
    attestation_ = new QCheckBox(QStringLiteral("代理服务器认证"), proxy);
    attestation_->setObjectName("idc1012");
    proxyGrid->addWidget(attestation_, 3, 0, 1, 2);
    proxyUser_ = edit(1013, QStringLiteral("用户名："), proxyGrid, 4, proxy);
    proxyPass_ = edit(1014, QStringLiteral("口令："), proxyGrid, 5, proxy);
    proxyPass_->setEchoMode(QLineEdit::Password);
    layout->addWidget(proxy);

    auto* buttons = new QHBoxLayout;
    auto* restore = new QPushButton(QStringLiteral("恢复文本设置"), this);
    restore->setObjectName("idc1021");
    ok_ = new QPushButton(QStringLiteral("确定"), this);
    ok_->setObjectName("idok");
    // Enter in a field triggers OK while the button is enabled.
    ok_->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setObjectName("idcancel");
    buttons->addWidget(restore);
    buttons->addStretch(1);
    buttons->addWidget(ok_);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);

    // Every control starts from the values in memory.
    const AppSettings a = appSettings();
    path_->setText(QString::fromStdString(a.PATH));  // a path: UTF-8, never GBK
    autoLogin_->setChecked(a.AUTOLOGIN != 0);
    user_->setText(fromGbk(a.USER));
    pass_->setText(fromGbk(a.PASS));
    proxy_->setChecked(a.PROXY != 0);
    proxyHost_->setText(fromGbk(a.PROXY_HOST));
    proxyPort_->setText(QString::number(a.PROXY_PORT));
    attestation_->setChecked(a.ATTESTATION != 0);
    proxyUser_->setText(fromGbk(a.PROXY_USER));
    proxyPass_->setText(fromGbk(a.PROXY_PASS));

    // Typed letters of the user name become capitals.
    connect(user_, &QLineEdit::textEdited, this, [this](const QString& text) {
        // setText moves the cursor to the end, so the position is saved and put back; otherwise
        // typing in the middle of a name would jump. setText does not emit textEdited, so this
        // handler does not call itself.
        const int cursor = user_->cursorPosition();
        user_->setText(text.toUpper());
        user_->setCursorPosition(cursor);
    });
    // These are the texts the enable rule reads; a password has no influence on it.
    for (QLineEdit* e : {proxyHost_, proxyPort_, proxyUser_})
        connect(e, &QLineEdit::textChanged, this, &SettingsDialog::updateEnabled);
    for (QCheckBox* c : {proxy_, attestation_}) connect(c, &QCheckBox::toggled, this, &SettingsDialog::updateEnabled);
    connect(browse, &QPushButton::clicked, this, &SettingsDialog::browseFolder);
    connect(ok_, &QPushButton::clicked, this, &SettingsDialog::tryAccept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(restore, &QPushButton::clicked, this, &SettingsDialog::restoreTextStyle);
    // The values were loaded before the signals were connected, so the first state must be
    // computed here.
    updateEnabled();
}

void SettingsDialog::updateEnabled()
{
    const bool proxy = proxy_->isChecked();
    const bool auth = attestation_->isChecked();
    proxyHost_->setEnabled(proxy);
    proxyPort_->setEnabled(proxy);
    attestation_->setEnabled(proxy);
    // The authentication box keeps its check mark while the proxy is off, so both conditions are
    // needed.
    proxyUser_->setEnabled(proxy && auth);
    proxyPass_->setEnabled(proxy && auth);
    // Without a proxy OK is always available. With one it needs a host and a port other than 0,
    // and with authentication also a user name: host "proxy" with port "8080" is enough when
    // authentication is off, while port "" or "0" disables OK.
    ok_->setEnabled(!proxy || (!proxyHost_->text().isEmpty() && leadingNumber(proxyPort_->text()) != 0 &&
                               (!auth || !proxyUser_->text().isEmpty())));
}

void SettingsDialog::browseFolder()
{
    const QString start = QString::fromStdString(appSettings().PATH);
    const QString chosen =
        QFileDialog::getExistingDirectory(this, QStringLiteral("当前选定的文件夹："), start, QFileDialog::ShowDirsOnly);
    // A cancelled picker returns an empty string and leaves the field as it was. The choice only
    // reaches the settings through tryAccept.
    if (!chosen.isEmpty()) path_->setText(QDir::toNativeSeparators(chosen));
}

// Both checks come before the first change, so a false return leaves the settings in memory and in
// the store untouched.
bool SettingsDialog::tryAccept()
{
    bool portOk = false;
    // The port is parsed even when the proxy is off, so an empty field or a number beyond 32 bits
    // stops here. A 0 passes; with the proxy on, updateEnabled has already disabled OK for it.
    const uint port = proxyPort_->text().toUInt(&portOk);
    if (!portOk) {
        showError(QStringLiteral("请输入一个正整数。"));
        proxyPort_->setFocus();
        return false;
    }
    const QString dir = path_->text();
    if (dir.isEmpty() || !QFileInfo(dir).isDir()) {
        showError(QStringLiteral("无效的文件目录，请重新设置!"));
        return false;
    }
    // Starts from a copy of the current settings, so values this dialog does not show survive the
    // replacement below.
    AppSettings a = appSettings();
    a.PATH = dir.toStdString();
    a.AUTOLOGIN = autoLogin_->isChecked() ? 1 : 0;
    a.USER = toGbk(user_->text());
    a.PASS = toGbk(pass_->text());
    a.PROXY = proxy_->isChecked() ? 1 : 0;
    a.PROXY_HOST = toGbk(proxyHost_->text());
    a.PROXY_PORT = static_cast<int>(port);
    a.ATTESTATION = attestation_->isChecked() ? 1 : 0;
    a.PROXY_USER = toGbk(proxyUser_->text());
    a.PROXY_PASS = toGbk(proxyPass_->text());
    setAppSettings(a);

    // The store gets the same converted values as the memory copy. The path and the two passwords
    // have their own write functions; keep them apart from writeString.
    SettingsStore::writePath("PATH", a.PATH);
    SettingsStore::makeLibraryDirs(a.PATH);
    SettingsStore::writeInt("AUTOLOGIN", a.AUTOLOGIN);
    SettingsStore::writeString("USER", a.USER);
    SettingsStore::writeSecret("PASS", a.PASS);
    SettingsStore::writeInt("PROXY", a.PROXY);
    SettingsStore::writeString("PROXY_HOST", a.PROXY_HOST);
    SettingsStore::writeInt("PROXY_PORT", a.PROXY_PORT);
    SettingsStore::writeInt("ATTESTATION", a.ATTESTATION);
    SettingsStore::writeString("PROXY_USER", a.PROXY_USER);
    SettingsStore::writeSecret("PROXY_PASS", a.PROXY_PASS);
    accept();
    return true;
}

// Does not read the controls, so edits made in the dialog are not stored on this way out. Without
// a registered page view only the closing remains.
void SettingsDialog::restoreTextStyle()
{
    // A direct call on this thread, not a queued message: the style is back before we close.
    if (auto view = WindowRegistry::find(window_name::kPageView)) view->send(UM_TEXT_STYLE_RESET, 0, 0);
    // Gives the same Accepted result as OK, so the result code does not tell the two apart.
    accept();
}

}  // namespace folivo
