#include "app/core/views/icons.h"

#include <QFile>
#include <QStandardPaths>
#include <QString>

namespace folivo::icons {
namespace {

// Installed by the set-up script and a dependency of the package: complete for the freedesktop
// names we use, where a desktop's own theme (Adwaita, for one) keeps only symbolic variants.
constexpr char kFallbackTheme[] = "breeze";

}  // namespace

void setUpTheme()
{
    static bool done = false;
    if (done) return;
    done = true;
    // Without a desktop's platform theme (the offscreen platform, for one) Qt looks for themes in
    // its resources only: add the XDG data folders, where desktops and packages install them.
    QStringList paths = QIcon::themeSearchPaths();
    for (const QString& dir : QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"),
                                                        QStandardPaths::LocateDirectory))
        if (!paths.contains(dir)) paths.append(dir);
    QIcon::setThemeSearchPaths(paths);
    // A bare X server or the offscreen platform has no desktop theme: Qt then reports none, or
    // hicolor, which holds application icons only.
    const QString current = QIcon::themeName();
    if (current.isEmpty() || current == QLatin1String("hicolor"))
        QIcon::setThemeName(QString::fromLatin1(kFallbackTheme));
    QIcon::setFallbackThemeName(QString::fromLatin1(kFallbackTheme));
}

QIcon own(const char* name)
{
    QIcon icon;
    const QString base = QStringLiteral(":/icons/toolbar/") + QString::fromLatin1(name);
    icon.addFile(base + QStringLiteral(".png"), QSize(16, 16));
    if (QFile::exists(base + QStringLiteral("@2x.png"))) icon.addFile(base + QStringLiteral("@2x.png"), QSize(32, 32));
    return icon;
}

QIcon themed(const char* name, const char* ownName)
{
    setUpTheme();
    const QIcon icon = QIcon::fromTheme(QString::fromLatin1(name));
    if (!icon.isNull() || !ownName) return icon;
    return own(ownName);
}

QIcon application()
{
    QIcon embedded;
    for (int size : {16, 32, 48, 64, 128, 256})
        embedded.addFile(QStringLiteral(":/icons/folivo-%1.png").arg(size), QSize(size, size));
    return QIcon::fromTheme(QStringLiteral("folivo"), embedded);
}

}  // namespace folivo::icons
