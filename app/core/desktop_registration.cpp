#include "desktop_registration.h"

#include "replace_file.h"
#include "user_dirs.h"

#include <QProcess>
#include <QString>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace folivo {
namespace {

namespace fs = std::filesystem;

// The layout of the entry we write; raise it when the entry's content changes, so that entries
// written by older builds are brought up to date.
constexpr int kEntryVersion = 2;  // 2: the entry names its icon
constexpr const char kMarkerKey[] = "X-Folivo-Generated=";

// `withIcon` false gives the entry of the builds before the application icon.
std::string entryBody(const std::string& exec, bool withIcon = true)
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Folivo\n"
           "Name[zh_CN]=Quorvel电子文献阅读器\n"
           "Comment=Read and download scanned books\n"
           "Exec=" +
           exec + "\n" + (withIcon ? "Icon=folivo\n" : "") +
           "Terminal=false\n"
           "Categories=Office;Viewer;Education;\n"
           "MimeType=application/x-qvb;x-scheme-handler/folivo;\n";
}

std::optional<std::string> readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream have;
    have << in.rdbuf();
    return have.str();
}

// The value of the first line that starts with `prefix`.
std::optional<std::string> lineValue(const std::string& text, const std::string& prefix)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return std::nullopt;
}

// Builds before the marker wrote exactly entryBody() with some Exec line: still ours.
bool isUnmarkedEntryOfOurs(const std::string& text)
{
    const std::optional<std::string> exec = lineValue(text, "Exec=");
    return exec && (text == entryBody(*exec) || text == entryBody(*exec, false));
}

bool isExecutableFile(const std::string& path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Whether `existing` (nullopt: no file) is to be replaced by `wanted`.
bool shouldWriteEntry(const std::optional<std::string>& existing, const std::string& wanted)
{
    if (!existing) return true;
    if (*existing == wanted) return false;
    int version = 0;
    if (const auto marker = lineValue(*existing, kMarkerKey)) {
        version = std::atoi(marker->c_str());
    } else if (!isUnmarkedEntryOfOurs(*existing)) {
        return false;  // the user's own entry
    }
    if (version < kEntryVersion) return true;
    const std::optional<std::string> exec = lineValue(*existing, "Exec=");
    return !exec || !isExecutableFile(desktopExecProgram(*exec));
}

// Writes `content` to `path` unless the file already holds exactly that.
bool writeIfChanged(const fs::path& path, const std::string& content)
{
    if (readFile(path) == content) return false;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    return replaceFile(path.string(), content, true);
}

}  // namespace

std::string desktopExecValue(const std::string& program)
{
    // Inside double quotes a backslash escapes '"', '`', '$' and '\'. A literal '%' is "%%"
    // (field codes are expanded after the quotes are undone). Then the value is escaped as any
    // string value of a desktop entry, which doubles every backslash again and writes control
    // characters as \n, \t, \r: so a backslash in the path becomes four of them.
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += "\"";
    std::string value;
    for (char c : quoted) {
        switch (c) {
        case '\\': value += "\\\\"; break;
        case '\n': value += "\\n"; break;
        case '\t': value += "\\t"; break;
        case '\r': value += "\\r"; break;
        default: value += c;
        }
    }
    return value + " %u";
}

std::string desktopExecProgram(const std::string& execValue)
{
    // The string escapes first.
    std::string text;
    for (size_t i = 0; i < execValue.size(); ++i) {
        const char c = execValue[i];
        if (c != '\\' || i + 1 == execValue.size()) {
            text += c;
            continue;
        }
        const char next = execValue[++i];
        switch (next) {
        case 's': text += ' '; break;
        case 'n': text += '\n'; break;
        case 't': text += '\t'; break;
        case 'r': text += '\r'; break;
        case '\\': text += '\\'; break;
        default: text += '\\'; text += next;
        }
    }
    // Then the first argument's quoting, then "%%".
    std::string argument;
    size_t i = 0;
    if (!text.empty() && text[0] == '"') {
        for (i = 1; i < text.size() && text[i] != '"'; ++i) {
            if (text[i] == '\\' && i + 1 < text.size()) ++i;
            argument += text[i];
        }
    } else {
        argument = text.substr(0, text.find(' '));
    }
    std::string program;
    for (size_t k = 0; k < argument.size(); ++k) {
        program += argument[k];
        if (argument[k] == '%' && k + 1 < argument.size() && argument[k + 1] == '%') ++k;
    }
    return program;
}

std::string desktopEntryFor(const std::string& program)
{
    return entryBody(desktopExecValue(program)) + kMarkerKey + std::to_string(kEntryVersion) + "\n";
}

void registerWithDesktop(const std::string& program)
{
    const fs::path data = xdgDataHome();
    const std::string mime = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
                             "  <mime-type type=\"application/x-qvb\">\n"
                             "    <comment>Quorvel电子文献</comment>\n"
                             "    <glob pattern=\"*.qvb\"/>\n"
                             "    <glob pattern=\"*.QVB\"/>\n"
                             "  </mime-type>\n"
                             "</mime-info>\n";
    const fs::path entry = data / "applications" / "folivo.desktop";
    const std::string wanted = desktopEntryFor(program);
    const bool desktopChanged = shouldWriteEntry(readFile(entry), wanted) && writeIfChanged(entry, wanted);
    const bool mimeChanged = writeIfChanged(data / "mime" / "packages" / "folivo.xml", mime);
    // The desktop reads its caches, not our files: refresh them when something changed,
    // in the background so that start-up does not wait (a missing tool is no error).
    if (mimeChanged)
        QProcess::startDetached("update-mime-database", {QString::fromStdString((data / "mime").string())});
    if (desktopChanged)
        QProcess::startDetached("update-desktop-database", {QString::fromStdString((data / "applications").string())});
}

}  // namespace folivo
