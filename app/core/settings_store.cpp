#include "settings_store.h"

#include "gbk.h"
#include "secret_box.h"
#include "user_dirs.h"

#include <QSettings>
#include <QString>

#include <memory>

namespace folivo {
namespace {

// Keys stand in the group "3.0" of the user's Quorvel/Folivo INI file. Values are kept as UTF-8
// text in the file (it is meant to be readable) and as GBK in memory, except paths ("PATH"),
// which are UTF-8 in both.
std::unique_ptr<QSettings> open()
{
    auto s = std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, "Quorvel", "Folivo");
    s->beginGroup("3.0");
    return s;
}

std::string readText(QSettings& s, const char* key, const std::string& fallback)
{
    const QVariant v = s.value(key);
    if (!v.isValid() || !v.canConvert<QString>()) return fallback;
    return utf8ToGbk(v.toString().toStdString());
}

// A path is kept in the file system's bytes (UTF-8) in the file and in memory: never GBK.
std::string readPath(QSettings& s, const char* key)
{
    const QVariant v = s.value(key);
    if (!v.isValid() || !v.canConvert<QString>()) return {};
    return v.toString().toStdString();
}

int readInt(QSettings& s, const char* key, int fallback)
{
    bool ok = false;
    const int value = s.value(key).toInt(&ok);
    return ok ? value : fallback;
}

std::string readSecret(QSettings& s, const char* key)
{
    const QVariant v = s.value(key);
    if (!v.isValid()) return {};
    const std::string stored = v.toString().toStdString();
    if (!isProtectedSecret(stored)) return utf8ToGbk(stored);
    // A value sealed under another key (the key file was lost) cannot be read: no password.
    return unprotectSecret(stored).value_or(std::string());
}

}  // namespace

AppSettings SettingsStore::load()
{
    auto s = open();
    AppSettings a;
    a.PATH = readPath(*s, "PATH");
    if (a.PATH.empty()) a.PATH = defaultLibraryDir();
    a.USER = readText(*s, "USER", "Guest");
    a.PASS = readSecret(*s, "PASS");
    a.AUTOLOGIN = readInt(*s, "AUTOLOGIN", 0);
    a.RECOLLECT = readInt(*s, "RECOLLECT", 0);
    a.PROXY = readInt(*s, "PROXY", 0);
    a.PROXY_HOST = readText(*s, "PROXY_HOST", "");
    a.PROXY_PORT = readInt(*s, "PROXY_PORT", 0);
    a.ATTESTATION = readInt(*s, "ATTESTATION", 0);
    a.PROXY_USER = readText(*s, "PROXY_USER", "");
    a.PROXY_PASS = readSecret(*s, "PROXY_PASS");
    return a;
}

void SettingsStore::makeLibraryDirs(const std::string& root)
{
    makeDirs(root + "/LOCAL");
    makeDirs(root + "/DELETE");
}

void SettingsStore::loadAtStartup()
{
    AppSettings a = load();
    // Create the library folder before its two sub-folders, so a fresh default works.
    makeLibraryDirs(a.PATH);
    setAppSettings(a);
}

void SettingsStore::writeString(const char* key, const std::string& gbk)
{
    open()->setValue(key, QString::fromStdString(gbkToUtf8(gbk)));
}

void SettingsStore::writePath(const char* key, const std::string& path)
{
    open()->setValue(key, QString::fromStdString(path));
}

void SettingsStore::writeInt(const char* key, int value)
{
    open()->setValue(key, value);
}

void SettingsStore::writeSecret(const char* key, const std::string& gbk)
{
    open()->setValue(key, QString::fromStdString(protectSecret(gbk)));
}

std::string SettingsStore::readString(const char* key, const std::string& fallback)
{
    auto s = open();
    return readText(*s, key, fallback);
}

std::string SettingsStore::filePath()
{
    return open()->fileName().toStdString();
}

}  // namespace folivo
