#include "tests/support/test_home.h"

#include "app/core/settings_store.h"
#include "app/core/user_dirs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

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

