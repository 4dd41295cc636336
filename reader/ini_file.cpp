/*
 * Reads and edits an INI file as a list of raw lines, parsed afresh at each lookup or update. A
 * lookup first refills the list from disk, while an update edits the list as it stands and then
 * writes all of it out. To keep a file's other lines, a caller must therefore have read it through
 * GetValue() before the first update. Both paths use the same parsing helpers, so they agree on
 * which line holds a key.
 */
#include "reader/ini_file.h"

#include "app/core/replace_file.h"

#include <fstream>
#include <optional>

namespace folivo {
namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string trimLeft(const std::string& s)
{
    size_t i = 0;
    while (i < s.size() && isBlank(s[i])) ++i;
    return s.substr(i);
}

std::string trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && isBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// The section name of a header line (leading blanks already stripped), or nothing.
std::optional<std::string> headerName(const std::string& stripped)
{
    if (stripped.empty() || stripped[0] != '[') return std::nullopt;
    const size_t close = stripped.find(']', 1);
    // In "[ab] x" the bracket closes at 3, so two characters from index 1 give "ab". Without a "]"
    // the rest of the line is the name.
    return trim(stripped.substr(1, close == std::string::npos ? std::string::npos : close - 1));
}

// Key and value of an entry line; a line without "=" has the empty key.
std::string keyOf(const std::string& stripped)
{
    const size_t eq = stripped.find('=');
    return eq == std::string::npos ? std::string() : trim(stripped.substr(0, eq));
}

std::string valueOf(const std::string& stripped)
{
    const size_t eq = stripped.find('=');
    return trim(eq == std::string::npos ? stripped : stripped.substr(eq + 1));
}

}  // namespace

bool IniFile::load()
{
    std::ifstream in(file_, std::ios::binary);
    lastOpen_ = bool(in);
    if (!in) return false;
    // Cleared only once the file is open, so a failed load keeps the earlier lines.
    lines_.clear();
    std::string line;
    while (std::getline(in, line)) {
        // The file is written with CR LF; a text-mode read sees neither.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines_.push_back(std::move(line));
    }
    return true;
}

bool IniFile::save() const
{
    std::string text;
    for (const std::string& line : lines_) text += line + "\r\n";
    return replaceFile(file_, text, true);
}

std::string IniFile::GetValue(const std::string& section, const std::string& key, const std::string& def)
{
    if (!load()) return def;
    size_t i = 0;
    for (; i < lines_.size(); ++i) {
        auto name = headerName(trimLeft(lines_[i]));
        if (name && *name == section) break;
    }
    // Steps past the header; when no section matched, i is already past the last line and `def` is
    // returned.
    for (++i; i < lines_.size(); ++i) {
        const std::string stripped = trimLeft(lines_[i]);
        if (!stripped.empty() && stripped[0] == '[') return def;
        if (keyOf(stripped) == key) return valueOf(stripped);
    }
    return def;
}

void IniFile::set(const std::string& section, const std::string& key, const std::string& value)
{
    const std::string entry = key + "=" + value;
    size_t i = 0;
    for (; i < lines_.size(); ++i) {
        auto name = headerName(trimLeft(lines_[i]));
        if (name && *name == section) break;
    }
    if (i == lines_.size()) {
        lines_.push_back("[" + section + "]");
        lines_.push_back(entry);
        return;
    }
    for (++i; i < lines_.size(); ++i) {
        const std::string stripped = trimLeft(lines_[i]);
        if (!stripped.empty() && stripped[0] == '[') break;
        if (keyOf(stripped) == key) {
            lines_[i] = entry;
            return;
        }
    }
    // Here i is the next header or the end, so a new key goes last in its section, after any blank
    // lines there.
    lines_.insert(lines_.begin() + std::ptrdiff_t(i), entry);
}

bool IniFile::SetValue(const std::string& section, const std::string& key, const std::string& value)
{
    set(section, key, value);
    // If the write fails, the change stays in lines_ until a later load replaces it.
    return save();
}

bool IniFile::SetValues(const std::string& section, const std::vector<std::pair<std::string, std::string>>& entries)
{
    for (const auto& [key, value] : entries) set(section, key, value);
    return save();
}

}  // namespace folivo
