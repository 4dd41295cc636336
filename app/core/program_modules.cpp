#include "app/core/program_modules.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLibrary>

#include <mutex>

namespace folivo {
namespace {

// Guards the folders and the modules loaded.
std::mutex& modulesMutex()
{
    static std::mutex mutex;
    return mutex;
}

QStringList& overrideDirs()
{
    static QStringList dirs;
    return dirs;
}

// The entry's result by the module file that gave it.
QHash<QString, void*>& loaded()
{
    static QHash<QString, void*> modules;
    return modules;
}

}  // namespace

QStringList programModuleDirs()
{
    std::lock_guard lock(modulesMutex());
    if (!overrideDirs().isEmpty()) return overrideDirs();
    // The program's folder as the application object gives it, from the file the kernel ran:
    // tools and tests load modules without an application object, and from other threads.
    static const QString bin = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).path();
    return {bin, QDir::cleanPath(bin + QStringLiteral("/" FOLIVO_MODULES_FROM_BIN))};
}

void setProgramModuleDirs(const QStringList& dirs)
{
    std::lock_guard lock(modulesMutex());
    overrideDirs() = dirs;
}

void* loadProgramModule(const char* name, const char* entry, QString* error)
{
    const QString file = QStringLiteral("lib%1.so").arg(QLatin1String(name));
    const QStringList dirs = programModuleDirs();
    std::lock_guard lock(modulesMutex());
    QString path;
    for (const QString& dir : dirs) {
        const QString candidate = QDir(dir).filePath(file);
        if (QFileInfo(candidate).isFile()) {
            path = candidate;
            break;
        }
    }
    QString problem;
    if (path.isEmpty()) {
        problem = QStringLiteral("找不到程序组件 %1（查找了 %2）。").arg(file, dirs.join(QStringLiteral("、")));
    } else if (void* object = loaded().value(path)) {
        return object;
    } else {
        // Never unloaded: the module's widgets and its library's threads live until the end.
        QLibrary library(path);
        library.setLoadHints(QLibrary::PreventUnloadHint);
        using Entry = void* (*)();
        if (!library.load()) {
            problem = QStringLiteral("程序组件 %1 无法载入：%2").arg(path, library.errorString());
        } else if (auto function = reinterpret_cast<Entry>(library.resolve(entry))) {
            void* object = function();
            loaded().insert(path, object);
            return object;
        } else {
            problem = QStringLiteral("程序组件 %1 不完整（缺少 %2）。").arg(path, QLatin1String(entry));
        }
    }
    if (error) *error = problem + QStringLiteral("请重新安装 Folivo。");
    return nullptr;
}

}  // namespace folivo
