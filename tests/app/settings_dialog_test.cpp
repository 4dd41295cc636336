/*
 * Drives the settings dialog through its child widgets and checks what follows: which controls are
 * enabled, what reaches the settings in memory and what reaches the profile on disk. Each test
 * starts with the profile deleted and loaded again, so memory holds the defaults when the dialog
 * is built. Values are typed into numbered controls, then tryAccept, reject or a button click ends
 * the attempt. The result in memory is read with appSettings, the stored one with SettingsStore.
 */
#include "tests/support/test_home.h"
#include "tests/support/qt_app.h"

#include "app/settings_dialog.h"
#include "app/core/app_settings.h"
#include "app/core/messages.h"
#include "app/core/recording_window.h"
#include "app/core/settings_store.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace folivo;

namespace {

class SettingsDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt needs the application object before the first widget is made.
        test::ensureApp();
        // The order matters: the load after the removal resets the settings in memory, and the
        // dialog takes its field values from them. Otherwise values accepted by an earlier test
        // would show up here.
        std::filesystem::remove(SettingsStore::filePath());
        SettingsStore::loadAtStartup();
        dialog = std::make_unique<SettingsDialog>();
        dialog->showError = [this](const QString& text) { errors.push_back(text); };
    }
    template <typename T>
    T* control(int id)
    {
        // Controls are found by object name and type, so 1008 looks for "idc1008". A wrong number
        // or widget type gives null, and the failure is recorded with the number before the caller
        // uses the pointer.
        auto* w = dialog->findChild<T*>(QStringLiteral("idc%1").arg(id));
        EXPECT_NE(w, nullptr) << id;
        return w;
    }
    QPushButton* ok() { return dialog->findChild<QPushButton*>("idok"); }

    std::unique_ptr<SettingsDialog> dialog;
    std::vector<QString> errors;
};

}  // namespace

TEST_F(SettingsDialogTest, EnableRules)
{
    struct Case {
        bool proxy, auth;
        const char *host, *port, *user;
        bool okEnabled;
    };
    // With the proxy on, OK needs a host and a port, and "0" counts as no port just like an empty
    // field. Authentication adds the need for a user: the last two rows differ only in "bob".
    const Case cases[] = {
        {false, false, "", "0", "", true},
        {false, true, "", "", "", true},  // proxy off: whatever the other fields hold
        {true, false, "proxy.lan", "0", "", false},
        {true, false, "proxy.lan", "", "", false},
        {true, false, "", "8080", "", false},
        {true, false, "proxy.lan", "8080", "", true},
        {true, true, "proxy.lan", "8080", "", false},
        {true, true, "proxy.lan", "8080", "bob", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.proxy << c.auth << c.host << "/" << c.port << "/" << c.user);
        // One dialog serves all rows, so each row sets all five inputs and nothing carries over
        // from the row before. Setting a disabled control works too, which lets the second row
        // tick 1012 with the proxy off.
        control<QCheckBox>(1011)->setChecked(c.proxy);
        control<QCheckBox>(1012)->setChecked(c.auth);
        control<QLineEdit>(1008)->setText(c.host);
        control<QLineEdit>(1009)->setText(c.port);
        control<QLineEdit>(1013)->setText(c.user);
        EXPECT_EQ(ok()->isEnabled(), c.okEnabled);
        EXPECT_EQ(control<QLineEdit>(1008)->isEnabled(), c.proxy);
        EXPECT_EQ(control<QLineEdit>(1009)->isEnabled(), c.proxy);
        EXPECT_EQ(control<QCheckBox>(1012)->isEnabled(), c.proxy);
        EXPECT_EQ(control<QLineEdit>(1013)->isEnabled(), c.proxy && c.auth);
        EXPECT_EQ(control<QLineEdit>(1014)->isEnabled(), c.proxy && c.auth);
    }
}

TEST_F(SettingsDialogTest, OkRefusesAMissingFolderAndABadPort)
{
    control<QLineEdit>(1000)->setText("/no/such/folder");
    EXPECT_FALSE(dialog->tryAccept());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], QStringLiteral("无效的文件目录，请重新设置!"));

    control<QLineEdit>(1000)->setText(QString::fromStdString(test::testHome()));
    // The folder is valid now, so the port alone causes the refusal. This test never ticks the
    // proxy box: an empty port is refused by tryAccept even where the enable rules leave OK
    // enabled.
    control<QLineEdit>(1009)->setText("");
    EXPECT_FALSE(dialog->tryAccept());
    EXPECT_EQ(errors.size(), 2u);
    // Nothing was stored by the refused attempts.
    EXPECT_EQ(SettingsStore::readString("PATH", "unset"), "unset");
    EXPECT_EQ(appSettings().PATH, test::testHome() + "/Folivo");
}

TEST_F(SettingsDialogTest, OkStoresEverythingAndMakesTheFolders)
{
    const std::string lib = test::testHome() + "/lib2";
    // Only the library folder itself is made here, since a missing one is refused. LOCAL and
    // DELETE must come from accepting.
    std::filesystem::create_directories(lib);
    control<QLineEdit>(1000)->setText(QString::fromStdString(lib));
    control<QLineEdit>(1015)->setText("ALICE");
    control<QLineEdit>(1022)->setText("s3cret");
    control<QCheckBox>(1011)->setChecked(true);
    control<QLineEdit>(1008)->setText("proxy.lan");
    control<QLineEdit>(1009)->setText("3128");
    ASSERT_TRUE(dialog->tryAccept());
    EXPECT_TRUE(errors.empty());
    const AppSettings a = appSettings();
    EXPECT_EQ(a.PATH, lib);
    EXPECT_EQ(a.PROXY_PORT, 3128);
    EXPECT_TRUE(std::filesystem::is_directory(lib + "/LOCAL"));
    EXPECT_TRUE(std::filesystem::is_directory(lib + "/DELETE"));
    // Reads the profile again, so these checks cover the stored values and not the copy in memory.
    const AppSettings stored = SettingsStore::load();
    EXPECT_EQ(stored.PATH, lib);
    EXPECT_EQ(stored.USER, "ALICE");
    EXPECT_EQ(stored.PASS, "s3cret");  // stored though RECOLLECT is 0
    EXPECT_EQ(stored.PROXY, 1);
    EXPECT_EQ(stored.PROXY_HOST, "proxy.lan");
}

TEST_F(SettingsDialogTest, LibraryFolderGbkCannotNameIsKeptAsItIs)
{
    // A path is never converted to GBK: "ö" and an emoji would become "?".
    const std::string lib = test::testHome() + "/jörg🙂/书库";
    std::filesystem::create_directories(lib);
    control<QLineEdit>(1000)->setText(QString::fromStdString(lib));
    ASSERT_TRUE(dialog->tryAccept());
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(appSettings().PATH, lib);
    EXPECT_TRUE(std::filesystem::is_directory(lib + "/LOCAL"));
    EXPECT_TRUE(std::filesystem::is_directory(lib + "/DELETE"));
    EXPECT_EQ(SettingsStore::load().PATH, lib);
    // The next start reads it back and the dialog shows it as it is.
    SettingsStore::loadAtStartup();
    EXPECT_EQ(appSettings().PATH, lib);
    SettingsDialog again;
    EXPECT_EQ(again.findChild<QLineEdit*>("idc1000")->text(), QString::fromStdString(lib));
}

// OK with a damaged key file stores everything but the password, keeps it in memory for this
// session, and tells the user; the program goes on.
TEST_F(SettingsDialogTest, OkWithADamagedKeyFileStoresNoPassword)
{
    const std::string key = test::testHome() + "/config/Folivo/secret.key";
    std::filesystem::create_directories(std::filesystem::path(key).parent_path());
    std::ofstream(key, std::ios::trunc) << "damaged";
    std::vector<QString> told;
    // The handler is shared by the whole process and refers to a local vector, so it must be
    // cleared before this test returns.
    SettingsStore::setProblemHandler([&](const QString& text) { told.push_back(text); });
    control<QLineEdit>(1000)->setText(QString::fromStdString(test::testHome()));
    control<QLineEdit>(1015)->setText("ALICE");
    control<QLineEdit>(1022)->setText("s3cret");
    EXPECT_TRUE(dialog->tryAccept());
    SettingsStore::setProblemHandler({});
    // Left in place, the damaged key would keep later tests from storing a password.
    std::filesystem::remove(key);

    EXPECT_EQ(told.size(), 1u);  // the password (the empty proxy password needs no key)
    EXPECT_EQ(appSettings().PASS, "s3cret");
    const AppSettings stored = SettingsStore::load();
    EXPECT_EQ(stored.USER, "ALICE");
    EXPECT_EQ(stored.PASS, "");
    std::ifstream in(SettingsStore::filePath());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Searches the raw file, because an empty PASS from the load alone would not rule out clear
    // text on disk.
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

TEST_F(SettingsDialogTest, CancelAndRestoreChangeNoSetting)
{
    const std::string pathBefore = appSettings().PATH;
    control<QLineEdit>(1000)->setText("/elsewhere");
    dialog->reject();
    EXPECT_EQ(SettingsStore::readString("PATH", "unset"), "unset");
    EXPECT_EQ(appSettings().PATH, pathBefore);  // nor in memory

    auto page = std::make_shared<RecordingWindow>();
    // Stands in for the page view under its registered name and records the messages sent to it.
    ASSERT_TRUE(WindowRegistry::add(window_name::kPageView, page));
    dialog = std::make_unique<SettingsDialog>();
    dialog->findChild<QLineEdit*>("idc1000")->setText("/elsewhere");
    // This button sends the style reset and closes the dialog as accepted, yet the folder typed
    // above is not stored.
    dialog->findChild<QPushButton*>("idc1021")->click();
    EXPECT_EQ(page->entriesOf(UM_TEXT_STYLE_RESET).size(), 1u);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(SettingsStore::readString("PATH", "unset"), "unset");
    // The registry outlives the test, so the entry is taken out again.
    WindowRegistry::remove(window_name::kPageView, page);
}

TEST_F(SettingsDialogTest, UserNameLettersBecomeCapitals)
{
    auto* user = control<QLineEdit>(1015);
    user->clear();
    // Sends real key events, one per character; the digit stays as it is. Clearing first keeps a
    // prefilled name out of the result.
    QTest::keyClicks(user, "bob7");
    EXPECT_EQ(user->text(), QStringLiteral("BOB7"));
}
