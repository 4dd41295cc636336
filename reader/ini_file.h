// IniFile: the small INI-file class behind the text style file. It keeps the file's lines in
// memory so that an update changes one line and writes every other line back as it was.
//
// Names, keys and values are byte strings (GBK) compared byte for byte. Lookups reload the file
// every time, so a value edited by hand is seen at once; updates work on the lines in memory and
// rewrite the whole file with CR LF line ends. The file is replaced whole (a new file renamed over
// it), so a failed write leaves the old one as it was. No Qt.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace folivo {

class IniFile {
public:
    // Relative names resolve against the process's current directory.
    void SetFile(std::string name) { file_ = std::move(name); }
    const std::string& File() const { return file_; }

    // Reloads the lines from the file, then looks the key up in the first section called
    // `section`. `def` when the file cannot be read, the section or the key is absent.
    std::string GetValue(const std::string& section, const std::string& key, const std::string& def);

    // Changes the lines in memory (no reload) and rewrites the whole file from them. A fresh
    // IniFile therefore writes a file that holds only what was set through it. False when the
    // file cannot be written.
    bool SetValue(const std::string& section, const std::string& key, const std::string& value);
    // Several SetValue()s in order, with one rewrite of the file at the end: a reader or a crash
    // never sees a file that holds only some of them.
    bool SetValues(const std::string& section, const std::vector<std::pair<std::string, std::string>>& entries);

    const std::vector<std::string>& Lines() const { return lines_; }
    // Result of the last open for reading.
    bool LastOpenOk() const { return lastOpen_; }

private:
    bool load();
    bool save() const;
    void set(const std::string& section, const std::string& key, const std::string& value);

    std::string file_ = "plan.ini";
    std::vector<std::string> lines_;
    bool lastOpen_ = false;
};

}  // namespace folivo
