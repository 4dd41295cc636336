// libFuzzer target: an arbitrary byte string as the kept theme icons ("theme-icons.cache"),
// read as the program reads it and then asked for the icons its toolbars name, each drawn at the
// sizes the program draws. The theme key the file was written under is swapped for the present
// one (when the file has room for a key), so files written on any machine are seeds as they are.
// A drawing is never larger than asked; what was read, written again and read back, loses
// nothing: adding two names one save apart gives the same file as adding both at once.
#include <QByteArray>
#include <QDataStream>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QPixmapCache>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "app/core/views/theme_icon_cache.h"
#include "tests/fuzz/fuzz_work_dir.h"

using folivo::icons::ThemeIconCache;
namespace fuzz = folivo::fuzz;

namespace {

// The freedesktop names the program's toolbars, menus and panes ask for.
const char* const kNames[] = {"application-exit",
                              "dialog-information",
                              "document-open",
                              "document-print",
                              "document-properties",
                              "document-save-as",
                              "edit-copy",
                              "edit-delete",
                              "folder",
                              "folder-new",
                              "go-down",
                              "go-up",
                              "mail-send",
                              "media-playback-pause",
                              "media-playback-start",
                              "media-playback-stop",
                              "object-flip-horizontal",
                              "object-flip-vertical",
                              "object-rotate-left",
                              "object-rotate-right",
                              "preferences-desktop-font",
                              "preferences-desktop-wallpaper",
                              "preferences-system",
                              "text-x-generic",
                              "user-home",
                              "user-trash",
                              "window-close",
                              "x-office-document",
                              "zoom-in",
                              "zoom-out"};
const int kSides[] = {10, 16, 19, 22, 24, 32};

struct Work {
    QString first, second;  // two cache files
};

// An empty icon theme in the scratch folder, so that the theme key is the same for every run
// and no icon comes from a theme.
const Work& work()
{
    static const Work* w = [] {
        const QString dir = QString::fromStdString(fuzz::workDir());
        auto* made = new Work{dir + QStringLiteral("/theme-icons.cache"), dir + QStringLiteral("/theme-icons-2.cache")};
        QIcon::setThemeSearchPaths({dir});
        QIcon::setFallbackSearchPaths({});
        QIcon::setThemeName(QStringLiteral("folivo-fuzz"));
        QIcon::setFallbackThemeName(QString());
        return made;
    }();
    return *w;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) abort();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The file with the present theme key in place of the one after its magic and version.
QByteArray withPresentKey(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (size < 12) return bytes;
    const uint32_t length = uint32_t(data[8]) << 24 | uint32_t(data[9]) << 16 | uint32_t(data[10]) << 8 | data[11];
    if (length == 0xffffffff || length > size - 12) return bytes;
    QByteArray key;
    QDataStream out(&key, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_0);
    out << ThemeIconCache::themeKey();
    return bytes.left(8) + key + bytes.mid(12 + length);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "fuzz_theme_icons";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv);
    // Qt keeps the modes it draws of an icon's pixmaps, under names it never forgets: every run's
    // new pixmaps would make the next run depend on this one, and the names pile up.
    QPixmapCache::setCacheLimit(0);
    work();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Work& w = work();
    const QByteArray file = withPresentKey(data, size);
    const QString x = QStringLiteral("folivo-fuzz-x"), y = QStringLiteral("folivo-fuzz-y");

    writeFile(w.first, file);
    {
        ThemeIconCache cache(w.first);
        for (const char* name : kNames) {
            const std::optional<QIcon> icon = cache.icon(QString::fromLatin1(name));
            if (!icon) continue;
            for (const int side : kSides) {
                const QSize asked(side, side);
                const QSize actual = icon->actualSize(asked);
                if (actual.width() > side || actual.height() > side) abort();
                for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled}) {
                    const QPixmap drawn = icon->pixmap(asked, 1.0, mode);
                    if (drawn.width() > side || drawn.height() > side) abort();
                }
            }
        }
        cache.icon(x);
        if (!cache.save()) abort();
    }
    {
        ThemeIconCache cache(w.first);
        cache.icon(y);
        if (!cache.save()) abort();
    }
    writeFile(w.second, file);
    {
        ThemeIconCache cache(w.second);
        for (const char* name : kNames) cache.icon(QString::fromLatin1(name));
        cache.icon(x);
        cache.icon(y);
        if (!cache.save()) abort();
    }
    if (readFile(w.first) != readFile(w.second)) abort();
    // The saves scheduled by the caches gone: their timers find nothing to write.
    QCoreApplication::processEvents();
    return 0;
}
