#include "app/core/views/theme_icon_cache.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTimer>

#include <map>
#include <utility>
#include <vector>

namespace folivo::icons {

namespace {

constexpr quint32 kMagic = 0x46544943;  // "FTIC"
constexpr quint32 kVersion = 1;
// Bounds a damaged or foreign file cannot get past: a toolbar asks a few dozen names at one or
// two sizes each.
constexpr quint32 kMaxNames = 4096;
constexpr quint32 kMaxSizes = 16;
constexpr int kMaxSide = 256;
// Saved this long after the first new drawing: late enough to take in the whole first frame
// and the panes shown soon after, early enough for a session that is killed.
constexpr int kSaveDelayMs = 3000;

}  // namespace

// One icon name: whether the theme has it, and its pixels at each size drawn so far.
struct ThemeIconEntry {
    QString name;
    bool found = false;
    std::vector<std::pair<QSize, QImage>> images;
    // The cached pixels as an icon, which draws the disabled and other modes from them as Qt
    // does for any icon; made when first needed.
    std::optional<QIcon> pixels;
    // The theme's own icon, looked up when a size or state the cache lacks is asked.
    std::optional<QIcon> theme;

    const QIcon* pixelsAt(const QSize& size)
    {
        bool has = false;
        for (const auto& [s, image] : images) has = has || s == size;
        if (!has) return nullptr;
        if (!pixels) {
            QIcon icon;
            for (const auto& [s, image] : images) icon.addPixmap(QPixmap::fromImage(image));
            pixels = icon;
        }
        return &*pixels;
    }
    const QIcon& themeIcon()
    {
        if (!theme) theme = QIcon::fromTheme(name);
        return *theme;
    }
};

struct ThemeIconData {
    QString file;
    std::map<QString, std::shared_ptr<ThemeIconEntry>> entries;
    bool dirty = false;
    bool saveScheduled = false;
};

namespace {

bool writeData(ThemeIconData& data)
{
    if (!data.dirty) return true;
    QDir().mkpath(QFileInfo(data.file).absolutePath());
    QSaveFile file(data.file);
    if (!file.open(QIODevice::WriteOnly)) return false;
    QDataStream out(&file);
    out.setVersion(QDataStream::Qt_6_0);
    out << kMagic << kVersion << ThemeIconCache::themeKey() << quint32(data.entries.size());
    for (const auto& [name, entry] : data.entries) {
        out << name << entry->found << quint32(entry->images.size());
        for (const auto& [size, image] : entry->images) {
            out << qint32(size.width()) << qint32(size.height()) << qint32(image.width()) << qint32(image.height());
            out.writeRawData(reinterpret_cast<const char*>(image.constBits()), int(image.sizeInBytes()));
        }
    }
    if (out.status() != QDataStream::Ok || !file.commit()) return false;
    data.dirty = false;
    return true;
}

// Reads the file into `data`; anything short of a whole, sound file made under the present
// theme leaves `data` empty.
void readData(ThemeIconData& data)
{
    QFile file(data.file);
    if (!file.open(QIODevice::ReadOnly)) return;
    QDataStream in(&file);
    in.setVersion(QDataStream::Qt_6_0);
    quint32 magic = 0, version = 0, count = 0;
    QString key;
    in >> magic >> version >> key >> count;
    if (in.status() != QDataStream::Ok || magic != kMagic || version != kVersion || key != ThemeIconCache::themeKey() ||
        count > kMaxNames)
        return;
    std::map<QString, std::shared_ptr<ThemeIconEntry>> entries;
    for (quint32 i = 0; i < count; ++i) {
        auto entry = std::make_shared<ThemeIconEntry>();
        quint32 sizes = 0;
        in >> entry->name >> entry->found >> sizes;
        if (in.status() != QDataStream::Ok || sizes > kMaxSizes || (!entry->found && sizes != 0)) return;
        for (quint32 k = 0; k < sizes; ++k) {
            qint32 askedW = 0, askedH = 0, w = 0, h = 0;
            in >> askedW >> askedH >> w >> h;
            if (in.status() != QDataStream::Ok || askedW < 1 || askedH < 1 || askedW > kMaxSide || askedH > kMaxSide ||
                w < 1 || h < 1 || w > kMaxSide || h > kMaxSide)
                return;
            QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
            if (in.readRawData(reinterpret_cast<char*>(image.bits()), int(image.sizeInBytes())) !=
                int(image.sizeInBytes()))
                return;
            entry->images.emplace_back(QSize(askedW, askedH), std::move(image));
        }
        const QString name = entry->name;
        entries[name] = std::move(entry);
    }
    if (!in.atEnd()) return;
    data.entries = std::move(entries);
}

void markAdded(const std::shared_ptr<ThemeIconData>& data)
{
    data->dirty = true;
    if (data->saveScheduled || !QCoreApplication::instance()) return;
    data->saveScheduled = true;
    QTimer::singleShot(kSaveDelayMs, QCoreApplication::instance(), [weak = std::weak_ptr<ThemeIconData>(data)] {
        if (const auto data = weak.lock()) {
            data->saveScheduled = false;
            writeData(*data);
        }
    });
}

// A theme icon drawn from the cached pixels at the sizes they were drawn at, and by the theme at
// any other size (what it draws there is added to the cache). A theme icon looks the same on and
// off, so the pixels serve both states.
class CachedThemeIconEngine : public QIconEngine {
public:
    CachedThemeIconEngine(std::shared_ptr<ThemeIconData> data, std::shared_ptr<ThemeIconEntry> entry)
        : data_(std::move(data)), entry_(std::move(entry))
    {
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }

    // `size` is in device pixels.
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        if (scale == 1.0) {
            if (!entry_->pixelsAt(size)) addDrawing(size);
            // The other modes (disabled, for one) are made from the normal pixels, as the theme
            // makes them.
            if (const QIcon* pixels = entry_->pixelsAt(size)) return pixels->pixmap(size, 1.0, mode, state);
        }
        return entry_->themeIcon().pixmap((QSizeF(size) / scale).toSize(), scale, mode, state);
    }

    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        // Asked before the icon is drawn (a tab measures its icon): answered from the pixels the
        // drawing will use.
        if (!entry_->pixelsAt(size)) addDrawing(size);
        if (const QIcon* pixels = entry_->pixelsAt(size)) return pixels->actualSize(size, mode, state);
        return entry_->themeIcon().actualSize(size, mode, state);
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal scale = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
        QPixmap pixmap = scaledPixmap((QSizeF(rect.size()) * scale).toSize(), mode, state, scale);
        pixmap.setDevicePixelRatio(scale);
        painter->drawPixmap(rect, pixmap);
    }

    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return entry_->themeIcon().availableSizes(mode, state);
    }
    QString iconName() override { return entry_->name; }
    bool isNull() override { return false; }
    QString key() const override { return QStringLiteral("folivo-theme-cache"); }
    QIconEngine* clone() const override { return new CachedThemeIconEngine(*this); }

private:
    // Draws the icon at `size` by the theme and keeps the pixels.
    void addDrawing(const QSize& size)
    {
        // No more sizes than a file may hold: one more would make the whole file unreadable.
        if (entry_->images.size() >= kMaxSizes) return;
        const QPixmap drawn = entry_->themeIcon().pixmap(size, 1.0, QIcon::Normal, QIcon::Off);
        if (drawn.isNull() || size.width() > kMaxSide || size.height() > kMaxSide || drawn.width() > kMaxSide ||
            drawn.height() > kMaxSide)
            return;
        entry_->images.emplace_back(size, drawn.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied));
        entry_->pixels.reset();
        markAdded(data_);
    }

    std::shared_ptr<ThemeIconData> data_;
    std::shared_ptr<ThemeIconEntry> entry_;
};

std::unique_ptr<ThemeIconCache>& programCache()
{
    static std::unique_ptr<ThemeIconCache> cache;
    return cache;
}

}  // namespace

ThemeIconCache::ThemeIconCache(QString file) : data_(std::make_shared<ThemeIconData>())
{
    data_->file = std::move(file);
    readData(*data_);
}

ThemeIconCache::~ThemeIconCache() = default;

std::optional<QIcon> ThemeIconCache::icon(const QString& name)
{
    auto it = data_->entries.find(name);
    if (it == data_->entries.end()) {
        auto entry = std::make_shared<ThemeIconEntry>();
        entry->name = name;
        entry->theme = QIcon::fromTheme(name);
        entry->found = !entry->theme->isNull();
        // Past as many names as a file may hold, the theme's icon as it is, not kept.
        if (data_->entries.size() >= kMaxNames) return entry->found ? entry->theme : std::nullopt;
        it = data_->entries.emplace(name, std::move(entry)).first;
        markAdded(data_);
    }
    if (!it->second->found) return std::nullopt;
    return QIcon(new CachedThemeIconEngine(data_, it->second));
}

bool ThemeIconCache::save()
{
    return writeData(*data_);
}

QString ThemeIconCache::themeKey()
{
    // A theme changed by its package rewrites its index or its icon cache (the package's
    // trigger rebuilds it); another theme changes the names.
    // The pixels are kept in the machine's byte order.
    QString key = QStringLiteral("qt %1 %2\ntheme %3\nfallback %4")
                      .arg(QString::fromLatin1(qVersion()),
                           QSysInfo::ByteOrder == QSysInfo::LittleEndian ? QStringLiteral("le") : QStringLiteral("be"),
                           QIcon::themeName(), QIcon::fallbackThemeName());
    QStringList themes = {QIcon::themeName(), QIcon::fallbackThemeName(), QStringLiteral("hicolor")};
    themes.removeDuplicates();
    for (const QString& theme : themes) {
        if (theme.isEmpty()) continue;
        for (const QString& dir : QIcon::themeSearchPaths()) {
            for (const char* name : {"index.theme", "icon-theme.cache"}) {
                const QFileInfo info(dir + QLatin1Char('/') + theme + QLatin1Char('/') + QLatin1String(name));
                if (!info.exists()) continue;
                key += QStringLiteral("\n%1 %2 %3")
                           .arg(info.filePath())
                           .arg(info.size())
                           .arg(info.lastModified().toMSecsSinceEpoch());
            }
        }
    }
    return key;
}

ThemeIconCache& themeIconCache()
{
    if (!programCache()) openThemeIconCache();
    return *programCache();
}

void openThemeIconCache(const QString& file)
{
    const QString path = file.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::CacheLocation) +
                                              QStringLiteral("/theme-icons.cache")
                                        : file;
    programCache() = std::make_unique<ThemeIconCache>(path);
    static bool hooked = false;
    if (!hooked && QCoreApplication::instance()) {
        hooked = true;
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] {
            if (programCache()) programCache()->save();
        });
    }
}

}  // namespace folivo::icons
