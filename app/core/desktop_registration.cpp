#include "desktop_registration.h"

#include "user_dirs.h"

#include <QProcess>
#include <QString>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace folivo {
namespace {

// Writes `content` to `path` unless the file already holds exactly that.
bool writeIfChanged(const std::filesystem::path& path, const std::string& content)
{
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream have;
        have << in.rdbuf();
        if (in && have.str() == content) return false;
    }
    const auto tmp = path.string() + ".new";
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) return false;
    std::filesystem::rename(tmp, path, ec);
    return !ec;
}

std::string quoteForExec(const std::string& path)
{
    // Desktop entry Exec quoting: wrap in double quotes and escape the reserved characters.
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

void registerWithDesktop(const std::string& program)
{
    const std::filesystem::path data = xdgDataHome();
    const std::string desktop =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Folivo\n"
        "Name[zh_CN]=Quorvel电子文献阅读器\n"
        "Comment=Read and download scanned books\n"
        "Exec=" + quoteForExec(program) + " %u\n"
        "Terminal=false\n"
        "Categories=Office;Viewer;Education;\n"
        "MimeType=application/x-qvb;x-scheme-handler/folivo;\n";
    const std::string mime =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
        "  <mime-type type=\"application/x-qvb\">\n"
        "    <comment>Quorvel电子文献</comment>\n"
        "    <glob pattern=\"*.qvb\"/>\n"
        "    <glob pattern=\"*.QVB\"/>\n"
        "  </mime-type>\n"
        "</mime-info>\n";
    const bool desktopChanged = writeIfChanged(data / "applications" / "folivo.desktop", desktop);
    const bool mimeChanged = writeIfChanged(data / "mime" / "packages" / "folivo.xml", mime);
    // The desktop reads its caches, not our files: refresh them when something changed,
    // in the background so that start-up does not wait (a missing tool is no error).
    if (mimeChanged)
        QProcess::startDetached("update-mime-database", {QString::fromStdString((data / "mime").string())});
    if (desktopChanged)
        QProcess::startDetached("update-desktop-database",
                                {QString::fromStdString((data / "applications").string())});
}

}  // namespace folivo
