// The login request against folivo-server and raw peers, the cookie rule, the profile writes,
// and LoginDialog's AUTOLOGIN path.
#include "net/login.h"
#include "net/views/login_dialog.h"
#include "net/protocol.h"

#include "app/core/app_settings.h"
#include "app/core/app_state.h"
#include "app/core/gbk.h"
#include "app/core/settings_store.h"
#include "net_test_util.h"

#include <QApplication>
#include <QLineEdit>
#include <QSettings>
#include <QTimer>

using namespace folivo;
using namespace folivo::net;
using namespace nettest;

namespace {

TEST(LoginCookies, UserIdRule)
{
    struct Case {
        std::string cookies, want;
    } cases[] = {
        {"USERID=abc", "abc"},
        {"A=1; USERID=abc; B=2", "abc"},
        {"userid=low;", "low"},
        {"UserId=x; USERID=y", "x"},
        {"XUSERID=no; USERIDX=no", ""},
        {"USERID=", ""},
        {"", ""},
        {"USERID", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(userIdFromCookies(c.cookies), c.want) << c.cookies;
}

struct LoginPeerCase {
    std::string reply;
    LoginStatus status;
    std::string userId;
};

TEST(LoginRequest, RepliesOfRawPeers)
{
    const std::string ok(4, '\0'), refused("\1\0\0\0", 4);
    const LoginPeerCase cases[] = {
        {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n" + ok.substr(1), LoginStatus::NoConnection, ""},
        {"HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\n" + refused, LoginStatus::BadCredentials, ""},
        {"HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\n" + ok, LoginStatus::NoUserInfo, ""},
        {"HTTP/1.0 200 OK\r\nSet-Cookie: userid=low; path=/\r\nContent-Length: 4\r\n\r\n" + ok, LoginStatus::Ok, "low"},
        {"HTTP/1.0 200 OK\r\nSet-Cookie: OTHER=1\r\nSet-Cookie: USERID=S42;\r\nContent-Length: 8\r\n\r\n" + ok + "more",
         LoginStatus::Ok, "S42"},
        {"HTTP/1.0 500 Oops\r\n\r\n", LoginStatus::NoConnection, ""},
    };
    for (const auto& c : cases) {
        RawPeer peer([&](int fd, const std::string&) { RawPeer::sendText(fd, c.reply); });
        const std::string address = "http://127.0.0.1:" + std::to_string(peer.port()) + "/cgi/Select.DLL?Login?";
        const LoginResult r = requestLogin(address, "ME", "p&w=d", "TST");
        EXPECT_EQ(r.status, c.status) << c.reply;
        EXPECT_EQ(r.userId, c.userId) << c.reply;
        ASSERT_EQ(peer.requests().size(), 1u);
        EXPECT_EQ(
            peer.requests()[0].rfind("GET /cgi/Select.DLL?Login?USER=ME&PASS=p%26w%3Dd&SHOW=FALSE&DB=TST HTTP/1.1", 0),
            0u)
            << peer.requests()[0];
    }
}

TEST(LoginRequest, AgainstTheServer)
{
    TempDir dir;
    std::ofstream(dir.path() + "/users") << "# user:password\nME:s3cr&t=1\n";
    ServerProcess server({"--root", dir.path(), "--users", dir.path() + "/users"});
    const std::string address = loginAddress(server.url());
    const LoginResult ok = requestLogin(address, "ME", "s3cr&t=1", "TST");
    EXPECT_EQ(ok.status, LoginStatus::Ok);
    EXPECT_EQ(ok.userId.size(), 32u);
    EXPECT_EQ(requestLogin(address, "ME", "wrong", "TST").status, LoginStatus::BadCredentials);
    EXPECT_EQ(requestLogin(address, "NOBODY", "", "TST").status, LoginStatus::BadCredentials);
    EXPECT_EQ(requestLogin("http://127.0.0.1:1/Select.DLL?Login?", "ME", "x", "TST").status, LoginStatus::NoConnection);
}

// The dialog needs a settings folder of its own and an application object.
class LoginDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static TempDir config;
        setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(config.path()));
        static int argc = 1;
        static char name[] = "login_test";
        static char* argv[] = {name, nullptr};
        static QApplication app(argc, argv);
    }
    // In memory, as the dialog will find them: user "ME" with `pass`; nobody logged in.
    static AppSettings settingsFor(const std::string& pass, int autoLogin, int recollect)
    {
        AppSettings s = appSettings();
        s.USER = "ME";
        s.PASS = pass;
        s.AUTOLOGIN = autoLogin;
        s.RECOLLECT = recollect;
        setAppSettings(s);
        setSessionUserId("");
        return s;
    }
    // Whether a fresh dialog logs in by itself: it runs its queued "登录", then is looked at.
    static bool autoLogsIn(const ServerProcess& server, QString* passShown = nullptr, QString* userShown = nullptr)
    {
        setSessionUserId("");
        LoginDialog dialog(server.url(), "TST");
        std::vector<QString> messages;
        dialog.setMessageHandler([&](const QString& m) { messages.push_back(m); });
        dialog.show();
        for (int i = 0; i < 5 && dialog.result() != QDialog::Accepted; ++i) QApplication::processEvents();
        EXPECT_TRUE(messages.empty());
        if (passShown) *passShown = dialog.findChild<QLineEdit*>("1008")->text();
        if (userShown) *userShown = dialog.findChild<QLineEdit*>("1007")->text();
        const bool accepted = dialog.result() == QDialog::Accepted;
        EXPECT_EQ(accepted, !sessionUserId().empty());
        return accepted;
    }
};

TEST_F(LoginDialogTest, AutoLoginClosesByItselfAndKeepsStoredPassword)
{
    TempDir dir;
    std::ofstream(dir.path() + "/users") << "ME:pw\n";
    ServerProcess server({"--root", dir.path(), "--users", dir.path() + "/users"});
    SettingsStore::writeSecret("PASS", "old");
    AppSettings s = settingsFor("pw", 0, 0);
    {
        // This server accepted the password earlier in the run (typed, not remembered).
        LoginDialog first(server.url(), "TST");
        first.onLogin();
        ASSERT_EQ(first.result(), QDialog::Accepted);
    }
    s.AUTOLOGIN = 1;
    setAppSettings(s);
    setSessionUserId("");

    LoginDialog dialog(server.url(), "TST");
    std::vector<QString> messages;
    dialog.setMessageHandler([&](const QString& m) { messages.push_back(m); });
    QTimer::singleShot(10000, &dialog, &QDialog::reject);  // never hang the suite
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(sessionUserId().size(), 32u);
    EXPECT_EQ(sessionOrigin(), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(SettingsStore::readString("USER"), "ME");
    EXPECT_EQ(SettingsStore::load().PASS, "old");  // RECOLLECT 0: the stored password stays
    EXPECT_EQ(SettingsStore::load().AUTOLOGIN, 1);
}

TEST_F(LoginDialogTest, FailureKeepsTheDialogOpenWithTheTypedValues)
{
    TempDir dir;
    std::ofstream(dir.path() + "/users") << "ME:pw\n";
    ServerProcess server({"--root", dir.path(), "--users", dir.path() + "/users"});
    AppSettings s = appSettings();
    s.USER = "ME";
    s.PASS = "bad";
    s.AUTOLOGIN = 0;
    s.RECOLLECT = 1;
    setAppSettings(s);
    setSessionUserId("");
    SettingsStore::writeSecret("PASS", "before");

    LoginDialog dialog(server.url(), "TST");
    std::vector<QString> messages;
    dialog.setMessageHandler([&](const QString& m) { messages.push_back(m); });
    dialog.show();
    auto* pass = dialog.findChild<QLineEdit*>("1008");
    ASSERT_NE(pass, nullptr);
    pass->setText("worse");
    dialog.onLogin();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], QStringLiteral("错误的用户名或口令!"));
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(appSettings().PASS, "worse");           // typed values reach AppSettings
    EXPECT_EQ(SettingsStore::load().PASS, "before");  // but not the profile
    EXPECT_TRUE(sessionUserId().empty());
    EXPECT_TRUE(dialog.findChild<QWidget*>("1")->isEnabled());

    pass->setText("pw");
    dialog.onLogin();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(SettingsStore::load().PASS, "pw");  // RECOLLECT 1
    EXPECT_FALSE(sessionUserId().empty());
}

// Auto-login submits the stored password only to the server where it was last accepted: two
// servers that would both accept it, one of them never given it.
TEST_F(LoginDialogTest, AutoLoginOnlyWhereThePasswordWasAccepted)
{
    TempDir dir;
    std::ofstream(dir.path() + "/users") << "ME:pw\n";
    ServerProcess accepting({"--root", dir.path(), "--users", dir.path() + "/users"});
    ServerProcess other({"--root", dir.path(), "--users", dir.path() + "/users"});
    forgetPasswordServerOfRun();
    SettingsStore::writeString("PASS_SERVER", "");
    AppSettings s = settingsFor("pw", 1, 1);
    {
        // Never accepted anywhere yet: the user presses "登录" at the server of their choice.
        LoginDialog first(accepting.url(), "TST");
        QApplication::processEvents();
        ASSERT_NE(first.result(), QDialog::Accepted);
        first.findChild<QLineEdit*>("1008")->setText("pw");
        first.onLogin();
        ASSERT_EQ(first.result(), QDialog::Accepted);
    }

    QString pass, user;
    EXPECT_TRUE(autoLogsIn(accepting));
    EXPECT_FALSE(autoLogsIn(other, &pass, &user));
    EXPECT_EQ(user, "ME");
    EXPECT_EQ(pass, "");  // the password is not even offered there
    EXPECT_EQ(appSettings().PASS, "pw");

    // A new run knows the server from the profile.
    forgetPasswordServerOfRun();
    EXPECT_TRUE(autoLogsIn(accepting));
    EXPECT_FALSE(autoLogsIn(other));

    // A changed password (as the settings dialog stores it) is tied to no server, in this run
    // and the next.
    s.PASS = "changed";
    setAppSettings(s);
    SettingsStore::writeSecret("PASS", s.PASS);
    EXPECT_FALSE(autoLogsIn(accepting));
    forgetPasswordServerOfRun();
    EXPECT_FALSE(autoLogsIn(accepting));
    EXPECT_EQ(SettingsStore::readString("PASS_SERVER").rfind("enc1:", 0), 0u);  // sealed, never in clear
}

// "登录" pressed at a server the remembered password was never accepted by, with the field left
// empty as the dialog offers it there: whether that server refuses or takes the empty text, the
// remembered password stays, in memory and in the profile, and stays with its own server.
TEST_F(LoginDialogTest, NothingTypedAtAnotherServerKeepsTheRememberedPassword)
{
    TempDir dir;
    std::ofstream(dir.path() + "/users") << "ME:pw\n";
    std::ofstream(dir.path() + "/open") << "ME:\n";
    ServerProcess home({"--root", dir.path(), "--users", dir.path() + "/users"});
    const struct {
        const char* what;
        std::string users;
        bool accepted;
    } cases[] = {
        {"refused", dir.path() + "/users", false},
        {"an empty password accepted", dir.path() + "/open", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerProcess other({"--root", dir.path(), "--users", c.users});
        forgetPasswordServerOfRun();
        settingsFor("pw", 1, 1);
        {
            LoginDialog first(home.url(), "TST");
            first.setMessageHandler([](const QString&) {});
            first.findChild<QLineEdit*>("1008")->setText("pw");
            first.onLogin();
            ASSERT_EQ(first.result(), QDialog::Accepted);
        }
        ASSERT_EQ(SettingsStore::load().PASS, "pw");

        setSessionUserId("");
        LoginDialog dialog(other.url(), "TST");
        std::vector<QString> messages;
        dialog.setMessageHandler([&](const QString& m) { messages.push_back(m); });
        dialog.show();
        QApplication::processEvents();
        ASSERT_EQ(dialog.findChild<QLineEdit*>("1008")->text(), "");
        dialog.onLogin();
        EXPECT_EQ(dialog.result() == QDialog::Accepted, c.accepted);
        EXPECT_EQ(messages.size(), c.accepted ? 0u : 1u);
        EXPECT_EQ(appSettings().PASS, "pw");
        EXPECT_EQ(SettingsStore::load().PASS, "pw");

        QString pass;
        EXPECT_TRUE(autoLogsIn(home, &pass));
        EXPECT_EQ(pass, "pw");
        EXPECT_FALSE(autoLogsIn(other));
        forgetPasswordServerOfRun();  // the next run, from the profile
        EXPECT_TRUE(autoLogsIn(home));
    }
}

}  // namespace
