#include "settings_store.h"

#include "gbk.h"
#include "secret_box.h"
#include "user_dirs.h"

#include <QSettings>
#include <QString>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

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

std::mutex problemMutex;
SettingsStore::ProblemHandler problemHandler;
std::vector<QString> pendingProblems;

void reportProblem(const QString& text)
{
    SettingsStore::ProblemHandler handler;
    {
        std::lock_guard lock(problemMutex);
        if (!problemHandler) {
            if (std::find(pendingProblems.begin(), pendingProblems.end(), text) == pendingProblems.end())
                pendingProblems.push_back(text);
            return;
        }
        handler = problemHandler;
    }
    handler(text);
}

// What the user is told when the key file keeps a password from being read or stored.
QString keyProblemText(SecretKeyProblem problem, bool reading)
{
    const QString path = QString::fromStdString(secretKeyPath());
    const QString outcome = reading ? QStringLiteral("保存的口令无法读取") : QStringLiteral("口令没有保存");
    if (problem == SecretKeyProblem::Damaged)
        return QStringLiteral("口令密钥文件 %1 已损坏，%2。删除这个文件后可以重新保存口令。").arg(path, outcome);
    return QStringLiteral("无法建立口令密钥文件 %1，%2。").arg(path, outcome);
}

std::string readSecret(QSettings& s, const char* key, SecretKeyProblem& problem)
{
    const QVariant v = s.value(key);
    if (!v.isValid()) return {};
    const std::string stored = v.toString().toStdString();
    if (!isProtectedSecret(stored)) return utf8ToGbk(stored);
    // A value sealed under another key (the key file was lost) cannot be read: no password.
    SecretKeyProblem found = SecretKeyProblem::None;
    std::optional<std::string> plain = unprotectSecret(stored, &found);
    if (found != SecretKeyProblem::None) problem = found;
    return plain.value_or(std::string());
}

}  // namespace

AppSettings SettingsStore::load()
{
    auto s = open();
    AppSettings a;
    a.PATH = readPath(*s, "PATH");
    if (a.PATH.empty()) a.PATH = defaultLibraryDir();
    a.USER = readText(*s, "USER", "Guest");
    SecretKeyProblem keyProblem = SecretKeyProblem::None;
    a.PASS = readSecret(*s, "PASS", keyProblem);
    a.AUTOLOGIN = readInt(*s, "AUTOLOGIN", 0);
    a.RECOLLECT = readInt(*s, "RECOLLECT", 0);
    a.PROXY = readInt(*s, "PROXY", 0);
    a.PROXY_HOST = readText(*s, "PROXY_HOST", "");
    a.PROXY_PORT = readInt(*s, "PROXY_PORT", 0);
    a.ATTESTATION = readInt(*s, "ATTESTATION", 0);
    a.PROXY_USER = readText(*s, "PROXY_USER", "");
    a.PROXY_PASS = readSecret(*s, "PROXY_PASS", keyProblem);
    s->endGroup();
    s->beginGroup("Network");
    // A time-out of zero or less would never give up: the default stands then.
    for (auto [key, value] : {std::pair{"ConnectTimeout", &a.ConnectTimeout}, {"ReplyTimeout", &a.ReplyTimeout}})
        if (const int read = readInt(*s, key, *value); read > 0) *value = read;
    if (keyProblem != SecretKeyProblem::None) reportProblem(keyProblemText(keyProblem, true));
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

bool SettingsStore::writeSecret(const char* key, const std::string& gbk)
{
    // No password has nothing to protect (and needs no key).
    if (gbk.empty()) {
        open()->setValue(key, QString());
        return true;
    }
    SecretKeyProblem problem = SecretKeyProblem::None;
    const std::optional<std::string> sealed = protectSecret(gbk, &problem);
    if (!sealed) {
        // An old value stays unreadable without its key; the new one is simply not stored.
        open()->remove(key);
        reportProblem(keyProblemText(problem, false));
        return false;
    }
    open()->setValue(key, QString::fromStdString(*sealed));
    return true;
}

void SettingsStore::setProblemHandler(ProblemHandler handler)
{
    std::vector<QString> waiting;
    {
        std::lock_guard lock(problemMutex);
        problemHandler = handler;
        if (handler) waiting.swap(pendingProblems);
    }
    for (const QString& text : waiting) handler(text);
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
