#include "tests/support/test_home.h"

#include "app/core/app_settings.h"
#include "app/core/gbk.h"
#include "app/core/secret_box.h"
#include "app/core/settings_store.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

TEST(SecretBox, SealedValuesOpenOnlyWhenIntact)
{
    const std::string sealed = protectSecret("hello");
    EXPECT_TRUE(isProtectedSecret(sealed));
    EXPECT_NE(protectSecret("hello"), sealed);  // a fresh nonce each time
    EXPECT_EQ(unprotectSecret(sealed), "hello");
    std::string tampered = sealed;
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(unprotectSecret(tampered).has_value());
    EXPECT_EQ(unprotectSecret("legacy"), "legacy");
}
