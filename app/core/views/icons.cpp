#include "app/core/views/icons.h"

#include "app/core/views/theme_icon_cache.h"

#include <QFile>
#include <QIconEngine>
#include <QStandardPaths>
#include <QString>

#include <functional>
#include <optional>

namespace folivo::icons {
namespace {

// Installed by the set-up script and a dependency of the package: complete for the freedesktop
// names we use, where a desktop's own theme (Adwaita, for one) keeps only symbolic variants.
constexpr char kFallbackTheme[] = "breeze";

// An icon made when it is first drawn or measured, not when it is named. Until then it is not
// null and has no sizes known; after, it is the icon `make` returns, in every respect.
class DeferredIconEngine : public QIconEngine {
public:
    explicit DeferredIconEngine(std::function<QIcon()> make) : make_(std::move(make)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon().actualSize(size, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon().pixmap(size, mode, state);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        return icon().pixmap(size, scale, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return icon().availableSizes(mode, state);
    }
    bool isNull() override { return false; }
    QString key() const override { return QStringLiteral("folivo-deferred"); }
    QIconEngine* clone() const override { return new DeferredIconEngine(*this); }

private:
    const QIcon& icon()
    {
        if (!icon_) icon_ = make_();
        return *icon_;
    }

    std::function<QIcon()> make_;
    std::optional<QIcon> icon_;
};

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
    // Read when first drawn: Qt reads an icon's files when they are added, and many of ours sit
    // on bars that are hidden or cut off at start.
    return QIcon(new DeferredIconEngine([base = QStringLiteral(":/icons/toolbar/") + QString::fromLatin1(name)] {
        QIcon icon;
        icon.addFile(base + QStringLiteral(".png"), QSize(16, 16));
        if (QFile::exists(base + QStringLiteral("@2x.png")))
            icon.addFile(base + QStringLiteral("@2x.png"), QSize(32, 32));
        return icon;
    }));
}

QIcon themed(const char* name, const char* ownName)
{
    if (!name) return own(ownName);
    return themed(name, [ownName] { return ownName ? own(ownName) : QIcon(); });
}

QIcon themed(const char* name, const std::function<QIcon()>& fallback)
{
    setUpTheme();
    if (std::optional<QIcon> icon = themeIconCache().icon(QString::fromLatin1(name))) return *icon;
    return fallback();
}

QIcon application()
{
    // The embedded icon is read when first drawn: the window names its icon at start-up, and a
    // desktop draws it later or, offscreen, never. Read at once, its six PNG files (to 256
    // pixels) and the image plug-ins they load took 2 to 3 of the 41 ms to the first frame
    // offscreen (startup_bench). It is not looked up in the icon themes: no theme has ours,
    // and the miss made Qt read hicolor's whole index (3,800 lines) at every start, 3.6 ms.
    // Desktops find the installed one through the desktop entry.
    return QIcon(new DeferredIconEngine([] {
        QIcon icon;
        for (int size : {16, 32, 48, 64, 128, 256})
            icon.addFile(QStringLiteral(":/icons/folivo-%1.png").arg(size), QSize(size, size));
        return icon;
    }));
}

}  // namespace folivo::icons
