#include "app/core/program_modules.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLibrary>

namespace folivo {
namespace {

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
    if (!overrideDirs().isEmpty()) return overrideDirs();
    const QString bin = QCoreApplication::applicationDirPath();
    return {bin, QDir::cleanPath(bin + QStringLiteral("/" FOLIVO_MODULES_FROM_BIN))};
}

void setProgramModuleDirs(const QStringList& dirs)
{
    overrideDirs() = dirs;
}

void* loadProgramModule(const char* name, const char* entry, QString* error)
{
    const QString file = QStringLiteral("lib%1.so").arg(QLatin1String(name));
    const QStringList dirs = programModuleDirs();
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
