#include "tests/support/test_home.h"

#include "app/core/desktop_registration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace folivo;

namespace {

namespace fs = std::filesystem;

std::string entryPath()
{
    return test::testHome() + "/data/applications/folivo.desktop";
}

std::string readEntry()
{
    std::ifstream in(entryPath(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeEntry(const std::string& text)
{
    fs::create_directories(fs::path(entryPath()).parent_path());
    std::ofstream(entryPath(), std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

// Each path as the Exec line of the written entry must hold it: inside double quotes '"', '`',
// '$' and '\' take a backslash, '%' is doubled, and then every backslash is doubled once more
// for the string value.
TEST(DesktopEntry, ExecQuoting)
{
    const struct {
        const char* program;
        const char* exec;
    } cases[] = {
        {"/usr/bin/folivo", R"("/usr/bin/folivo" %u)"},
        {"/opt/my apps/folivo", R"("/opt/my apps/folivo" %u)"},
        {"/opt/it's/folivo", R"("/opt/it's/folivo" %u)"},
        {"/opt/a\"b/folivo", R"("/opt/a\\"b/folivo" %u)"},
        {"/opt/back\\slash/folivo", R"("/opt/back\\\\slash/folivo" %u)"},
        {"/opt/$HOME/folivo", R"("/opt/\\$HOME/folivo" %u)"},
        {"/opt/`id`/folivo", R"("/opt/\\`id\\`/folivo" %u)"},
        {"/opt/100%/folivo", R"("/opt/100%%/folivo" %u)"},
        {"/opt/%u/folivo", R"("/opt/%%u/folivo" %u)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        fs::remove(entryPath());
        registerWithDesktop(c.program);
        const std::string entry = readEntry();
        const size_t exec = entry.find("\nExec=");
        ASSERT_NE(exec, std::string::npos);
        EXPECT_EQ(entry.substr(exec + 6, entry.find('\n', exec + 1) - exec - 6), c.exec);
        EXPECT_EQ(desktopExecProgram(c.exec), c.program);
    }
}

// The entry is written when it is missing or still ours and must change; never over the user's
// own, and not over another build of ours that still exists.
TEST(DesktopEntry, WrittenOnlyWhenMissingOrStillOurs)
{
    const std::string self = FOLIVO_BIN_DIR "/core_tests";
    const std::string mine = "[Desktop Entry]\nType=Application\nName=My reader\nExec=/usr/bin/other %u\n"
                             "MimeType=application/x-qvb;\n";
    const std::string otherBuild = "/bin/sh";  // exists and is executable
    const std::string otherBuildEntry = desktopEntryFor(otherBuild);
    // What builds before the version key wrote, here for a program that is gone.
    std::string unmarked = desktopEntryFor("/gone/folivo");
    unmarked.erase(unmarked.find("X-Folivo-Generated="));
    // What a build that still exists wrote before the entry named its icon (version 1).
    std::string withoutIcon = desktopEntryFor(otherBuild);
    withoutIcon.erase(withoutIcon.find("Icon=folivo\n"), 12);
    withoutIcon.replace(withoutIcon.find("X-Folivo-Generated=2"), 20, "X-Folivo-Generated=1");
    const struct {
        const char* name;
        std::optional<std::string> before;
        std::string after;
    } cases[] = {
        {"missing", std::nullopt, desktopEntryFor(self)},
        {"the user's own", mine, mine},
        {"ours, edited by the user", desktopEntryFor(self) + "NoDisplay=true\n",
         desktopEntryFor(self) + "NoDisplay=true\n"},
        {"another build that exists", otherBuildEntry, otherBuildEntry},
        {"ours, program gone", desktopEntryFor("/gone/folivo"), desktopEntryFor(self)},
        {"ours, older layout", unmarked, desktopEntryFor(self)},
        {"ours, before the icon", withoutIcon, desktopEntryFor(self)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(entryPath());
        if (c.before) writeEntry(*c.before);
        registerWithDesktop(self);
        EXPECT_EQ(readEntry(), c.after);
    }
}
