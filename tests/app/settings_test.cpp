#include "tests/support/size_limit.h"
#include "tests/support/test_home.h"

#include "app/core/app_settings.h"
#include "app/core/gbk.h"
#include "app/core/secret_box.h"
#include "app/core/settings_store.h"
#include "net/login.h"

#include <QSettings>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

using namespace folivo;

namespace {

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeProfile(const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(SettingsStore::filePath()).parent_path());
    std::ofstream(SettingsStore::filePath(), std::ios::trunc) << text;
}

}  // namespace

TEST(Settings, FirstRunGivesDefaultsAndMakesTheLibraryFolders)
{
    std::filesystem::remove(SettingsStore::filePath());
    SettingsStore::loadAtStartup();
    const AppSettings a = appSettings();
    EXPECT_EQ(a.PATH, test::testHome() + "/Folivo");
    EXPECT_EQ(a.USER, "Guest");
    EXPECT_EQ(a.PASS, "");
    EXPECT_EQ(a.AUTOLOGIN + a.RECOLLECT + a.PROXY + a.PROXY_PORT + a.ATTESTATION, 0);
    EXPECT_TRUE(std::filesystem::is_directory(a.PATH + "/LOCAL"));
    EXPECT_TRUE(std::filesystem::is_directory(a.PATH + "/DELETE"));
    EXPECT_EQ(libraryLocalDir(), a.PATH + "/LOCAL");
    // The computed folder is not written back.
    EXPECT_EQ(SettingsStore::readString("PATH", "unset"), "unset");
}

TEST(Settings, PasswordsNeverStandInClearText)
{
    const std::string secret = utf8ToGbk("pa&ss=口令");
    SettingsStore::writeSecret("PASS", secret);
    SettingsStore::writeSecret("PROXY_PASS", "proxy-secret");
    const std::string text = fileText(SettingsStore::filePath());
    EXPECT_EQ(text.find("pa&ss"), std::string::npos);
    EXPECT_EQ(text.find("proxy-secret"), std::string::npos);
    EXPECT_NE(text.find("enc1:"), std::string::npos);
    const AppSettings a = SettingsStore::load();
    EXPECT_EQ(a.PASS, secret);
    EXPECT_EQ(a.PROXY_PASS, "proxy-secret");
    // The key file is the user's alone.
    const auto perms = std::filesystem::status(test::testHome() + "/config/Folivo/secret.key").permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
}

TEST(Settings, PlainStoredPasswordIsAcceptedAndProtectedAtTheNextWrite)
{
    writeProfile("[3.0]\nPASS=plainword\n");
    AppSettings a = SettingsStore::load();
    EXPECT_EQ(a.PASS, "plainword");
    SettingsStore::writeSecret("PASS", a.PASS);
    EXPECT_EQ(fileText(SettingsStore::filePath()).find("plainword"), std::string::npos);
    EXPECT_EQ(SettingsStore::load().PASS, "plainword");
}

TEST(Settings, DamagedValuesGiveTheirDefaults)
{
    writeProfile("[3.0]\nPROXY=yes\nPROXY_PORT=@Variant(\\0\\0\\0\\x7f)\nAUTOLOGIN=\nUSER=KIM\n"
                 "PASS=enc1:!!notbase64\nPROXY_PASS=enc1:AAAA\n\x01\x02garbage line\n");
    const AppSettings a = SettingsStore::load();
    EXPECT_EQ(a.PROXY, 0);
    EXPECT_EQ(a.PROXY_PORT, 0);
    EXPECT_EQ(a.AUTOLOGIN, 0);
    EXPECT_EQ(a.USER, "KIM");
    EXPECT_EQ(a.PASS, "");
    EXPECT_EQ(a.PROXY_PASS, "");
}

// The store's INI file is written by QSettings through QSaveFile (a new file renamed over the
// old one; atomic sync is QSettings' default): a write the disk stops halfway leaves the old
// file, and a write that works is a new file with the old one's permissions.
TEST(Settings, WritesReplaceTheFileWhole)
{
    writeProfile("[3.0]\nUSER=KIM\n");
    const std::string file = SettingsStore::filePath();
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    const std::string old = fileText(file);
    const std::string longName(500, 'N');
    EXPECT_TRUE(test::writeWithSizeLimit(old.size(), [&] {
        SettingsStore::writeString("USER", longName);
        return true;
    }));
    EXPECT_EQ(fileText(file), old);
    EXPECT_EQ(SettingsStore::load().USER, "KIM");

    struct stat before {
    }, after{};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    SettingsStore::writeString("USER", longName);
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(SettingsStore::load().USER, longName);
    EXPECT_NE(after.st_ino, before.st_ino);  // renamed into place, not rewritten in place
    EXPECT_EQ(after.st_mode & 07777, 0640u);
}

// A key file that is damaged, or that cannot be made, ends nothing: a stored password reads as
// empty, a new one is not stored (never in clear text), and the user is told each time.
TEST(Settings, KeyFileProblemsAreReportedAndNoPasswordIsStored)
{
    const std::string keyDir = test::testHome() + "/config/Folivo";
    const struct {
        const char* name;
        std::function<void()> fault;
    } faults[] = {
        {"damaged key file", [&] { std::ofstream(keyDir + "/secret.key", std::ios::trunc) << "short"; }},
        {"key folder cannot be made",
         [&] {
             std::filesystem::remove_all(keyDir);
             std::ofstream(keyDir) << "a file where the folder should be";
         }},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        std::filesystem::remove_all(keyDir);
        writeProfile("[3.0]\n");
        ASSERT_TRUE(SettingsStore::writeSecret("PASS", "sealed-before"));
        f.fault();
        std::vector<QString> told;
        SettingsStore::setProblemHandler([&](const QString& text) { told.push_back(text); });

        EXPECT_EQ(SettingsStore::load().PASS, "");  // at start-up
        EXPECT_EQ(told.size(), 1u);
        EXPECT_FALSE(SettingsStore::writeSecret("PASS", "typed-secret"));
        EXPECT_EQ(told.size(), 2u);
        AppSettings login = SettingsStore::load();
        login.PASS = "login-secret";
        login.RECOLLECT = 1;
        net::storeLoginSettings(login);  // after a successful login
        EXPECT_EQ(told.size(), 3u);
        const std::string text = fileText(SettingsStore::filePath());
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        EXPECT_EQ(text.find("PASS"), std::string::npos) << text;
        for (const QString& t : told) EXPECT_TRUE(t.contains(QStringLiteral("口令"))) << t.toStdString();

        SettingsStore::setProblemHandler({});
        std::filesystem::remove_all(keyDir);
    }
    // Repaired (here: the damaged file removed), passwords are stored again.
    EXPECT_TRUE(SettingsStore::writeSecret("PASS", "again"));
    EXPECT_EQ(SettingsStore::load().PASS, "again");
}

TEST(SecretBox, SealedValuesOpenOnlyWhenIntact)
{
    const std::string sealed = protectSecret("hello").value();
    EXPECT_TRUE(isProtectedSecret(sealed));
    EXPECT_NE(protectSecret("hello").value(), sealed);  // a fresh nonce each time
    EXPECT_EQ(unprotectSecret(sealed), "hello");
    std::string tampered = sealed;
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(unprotectSecret(tampered).has_value());
    EXPECT_EQ(unprotectSecret("legacy"), "legacy");
}

// The request time-outs stand in a group of their own; a value that would never give up keeps
// the default.
TEST(Settings, TimeOutsReadFromTheirGroup)
{
    const struct {
        const char* profile;
        int connect, reply;
    } cases[] = {
        {"[3.0]\nUSER=KIM\n", 15, 30},
        {"[Network]\nConnectTimeout=4\nReplyTimeout=7\n", 4, 7},
        {"[Network]\nConnectTimeout=0\nReplyTimeout=-3\n", 15, 30},
        {"[3.0]\nConnectTimeout=4\nReplyTimeout=7\n", 15, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        writeProfile(c.profile);
        const AppSettings a = SettingsStore::load();
        EXPECT_EQ(a.ConnectTimeout, c.connect);
        EXPECT_EQ(a.ReplyTimeout, c.reply);
    }
}
