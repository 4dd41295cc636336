#include "tests/support/test_home.h"

#include "app/core/settings_store.h"
#include "app/core/user_dirs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace folivo;

namespace {

namespace fs = std::filesystem;

unsigned modeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

// Library folders are made with the user's umask, and a folder that exists keeps its mode.
TEST(UserDirs, LibraryFoldersKeepTheirModes)
{
    const std::string root = test::testHome() + "/modes/lib";
    fs::create_directories(root + "/LOCAL");
    ASSERT_EQ(::chmod(root.c_str(), 0750), 0);
    ASSERT_EQ(::chmod((root + "/LOCAL").c_str(), 0700), 0);
    const mode_t old = ::umask(027);
    SettingsStore::makeLibraryDirs(root);
    SettingsStore::makeLibraryDirs(root);  // a second start, or OK in the settings
    ::umask(old);
    EXPECT_EQ(modeOf(root), 0750u);
    EXPECT_EQ(modeOf(root + "/LOCAL"), 0700u);
    EXPECT_EQ(modeOf(root + "/DELETE"), 0750u);  // made: 0777 less the umask

    const std::string fresh = test::testHome() + "/modes/new/a/b";
    ::umask(022);
    EXPECT_TRUE(makeDirs(fresh, 0700));
    ::umask(old);
    EXPECT_EQ(modeOf(fresh), 0700u);
    EXPECT_EQ(modeOf(test::testHome() + "/modes/new/a"), 0755u);
}

// Without a private temporary folder there is no folder name to write under: the empty text
// and a reason, never a name relative to the working directory. It is made again once possible.
TEST(UserDirs, PrivateTempDirThatCannotBeMadeIsRefused)
{
    const std::string tmp = test::testHome() + "/tmp";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    std::string error;
    const std::string dir = privateTempDir(&error);
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(dir.back(), '/');
    EXPECT_EQ(dir.rfind(tmp + "/", 0), 0u);
    EXPECT_EQ(modeOf(dir), 0700u);

    // Gone while the program runs (a cleaner emptied $TMPDIR), and $TMPDIR cannot hold a
    // folder: nothing.
    fs::remove_all(dir);
    const std::string notAFolder = test::testHome() + "/plain-file";
    std::ofstream(notAFolder) << "x";
    ::setenv("TMPDIR", notAFolder.c_str(), 1);
    EXPECT_EQ(privateTempDir(&error), "");
    EXPECT_FALSE(error.empty());

    // Made again once it can be.
    ::setenv("TMPDIR", tmp.c_str(), 1);
    EXPECT_EQ(privateTempDir(), dir);
    EXPECT_TRUE(fs::is_directory(dir));
}
