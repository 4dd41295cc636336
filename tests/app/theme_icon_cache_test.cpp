// The theme icons kept on disk: drawn as the theme draws them, used while the theme is the one
// they were drawn with, and never trusted when the file is damaged or the theme changed.
#include "tests/support/test_home.h"
#include "tests/support/qt_app.h"

#include "app/core/views/icons.h"
#include "app/core/views/theme_icon_cache.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace folivo;
using icons::ThemeIconCache;

namespace {

QImage drawn(const QIcon& icon, int size, QIcon::Mode mode = QIcon::Normal)
{
    return icon.pixmap(QSize(size, size), 1.0, mode).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QImage square(QRgb colour)
{
    QImage image(16, 16, QImage::Format_ARGB32_Premultiplied);
    image.fill(colour);
    return image;
}

// Two small themes of our own, "a" and "b", in a folder of their own: each has the icon
// "folivo-test" (red in "a", blue in "b") as a 16-pixel PNG.
class ThemeIconCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::ensureApp();
        icons::setUpTheme();  // what the program does first; the test then puts its own themes
        savedPaths_ = QIcon::themeSearchPaths();
        savedTheme_ = QIcon::themeName();
        savedFallback_ = QIcon::fallbackThemeName();
        for (const auto& [theme, colour] : {std::pair{"a", qRgb(255, 0, 0)}, std::pair{"b", qRgb(0, 0, 255)}}) {
            const QString dir = themes_.path() + QStringLiteral("/") + QLatin1String(theme);
            QDir().mkpath(dir + QStringLiteral("/16x16/actions"));
            writeIndex(theme);
            ASSERT_TRUE(square(colour).save(iconFile(theme)));
        }
        QIcon::setThemeSearchPaths({themes_.path()});
        QIcon::setFallbackThemeName(QString());
        useTheme("a");
        file_ = cacheDir_.path() + QStringLiteral("/theme-icons.cache");
    }
    void TearDown() override
    {
        QIcon::setThemeSearchPaths(savedPaths_);
        QIcon::setThemeName(savedTheme_);
        QIcon::setFallbackThemeName(savedFallback_);
    }

    void writeIndex(const char* theme, const QByteArray& extra = {})
    {
        QFile index(themes_.path() + QStringLiteral("/%1/index.theme").arg(QLatin1String(theme)));
        ASSERT_TRUE(index.open(QIODevice::WriteOnly));
        index.write("[Icon Theme]\nName=" + QByteArray(theme) +
                    "\nDirectories=16x16/actions\n\n[16x16/actions]\nSize=16\nType=Fixed\n" + extra);
    }
    QString iconFile(const char* theme) const
    {
        return themes_.path() + QStringLiteral("/%1/16x16/actions/folivo-test.png").arg(QLatin1String(theme));
    }
    static void useTheme(const char* theme) { QIcon::setThemeName(QString::fromLatin1(theme)); }
    // Takes the icon away from theme "a"; Qt's own memory of its lookups goes with a change of
    // theme, so the theme is switched there and back.
    void removeIcon()
    {
        ASSERT_TRUE(QFile::remove(iconFile("a")));
        useTheme("b");
        useTheme("a");
        ASSERT_TRUE(QIcon::fromTheme(QStringLiteral("folivo-test")).isNull());
    }

    QTemporaryDir themes_;
    QTemporaryDir cacheDir_;
    QString file_;
    QStringList savedPaths_;
    QString savedTheme_;
    QString savedFallback_;
};

TEST_F(ThemeIconCacheTest, DrawsAsTheThemeDoesInEveryModeAndAfterBeingRead)
{
    ThemeIconCache cache(file_);
    const std::optional<QIcon> icon = cache.icon(QStringLiteral("folivo-test"));
    ASSERT_TRUE(icon);
    const QIcon theme = QIcon::fromTheme(QStringLiteral("folivo-test"));
    for (QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled, QIcon::Active, QIcon::Selected})
        EXPECT_EQ(drawn(*icon, 16, mode), drawn(theme, 16, mode)) << "mode " << mode;
    EXPECT_EQ(icon->actualSize(QSize(16, 16)), theme.actualSize(QSize(16, 16)));
    EXPECT_EQ(icon->name(), QStringLiteral("folivo-test"));
    ASSERT_TRUE(cache.save());

    ThemeIconCache again(file_);
    const std::optional<QIcon> read = again.icon(QStringLiteral("folivo-test"));
    ASSERT_TRUE(read);
    for (QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled})
        EXPECT_EQ(drawn(*read, 16, mode), drawn(theme, 16, mode)) << "mode " << mode;
    // A size never drawn before is the theme's (its one 16-pixel drawing: a fixed size).
    EXPECT_EQ(drawn(*read, 32), drawn(theme, 32));
}

TEST_F(ThemeIconCacheTest, ServesWhatItKeptWithoutAskingTheTheme)
{
    {
        ThemeIconCache cache(file_);
        ASSERT_TRUE(cache.icon(QStringLiteral("folivo-test")));
        drawn(*cache.icon(QStringLiteral("folivo-test")), 16);
        ASSERT_TRUE(cache.save());
    }
    // The theme no longer has the file, but is otherwise the same theme: the kept pixels show.
    removeIcon();
    ThemeIconCache cache(file_);
    const std::optional<QIcon> icon = cache.icon(QStringLiteral("folivo-test"));
    ASSERT_TRUE(icon);
    EXPECT_EQ(drawn(*icon, 16), square(qRgb(255, 0, 0)));
}

TEST_F(ThemeIconCacheTest, AnotherOrAChangedThemeIsAskedAnew)
{
    {
        ThemeIconCache cache(file_);
        drawn(*cache.icon(QStringLiteral("folivo-test")), 16);
        ASSERT_TRUE(cache.save());
    }
    useTheme("b");
    {
        ThemeIconCache cache(file_);
        const std::optional<QIcon> icon = cache.icon(QStringLiteral("folivo-test"));
        ASSERT_TRUE(icon);
        EXPECT_EQ(drawn(*icon, 16), square(qRgb(0, 0, 255)));
    }
    useTheme("a");
    const QString before = ThemeIconCache::themeKey();
    writeIndex("a", "# updated by its package\n");
    EXPECT_NE(ThemeIconCache::themeKey(), before);
    removeIcon();
    ThemeIconCache cache(file_);
    EXPECT_FALSE(cache.icon(QStringLiteral("folivo-test"))) << "the red pixels of the old theme were used";
}

TEST_F(ThemeIconCacheTest, ANameTheThemeLacksIsRememberedAsLacking)
{
    {
        ThemeIconCache cache(file_);
        EXPECT_FALSE(cache.icon(QStringLiteral("folivo-no-such-icon")));
        ASSERT_TRUE(cache.save());
    }
    // The theme gets the icon without a change to its index: the file's answer still holds (the
    // theme itself is not asked), as for any icon kept.
    ASSERT_TRUE(square(qRgb(0, 255, 0))
                    .save(themes_.path() + QStringLiteral("/a/16x16/actions/folivo-no-such-icon.png")));
    useTheme("b");
    useTheme("a");
    ASSERT_FALSE(QIcon::fromTheme(QStringLiteral("folivo-no-such-icon")).isNull());
    ThemeIconCache cache(file_);
    EXPECT_FALSE(cache.icon(QStringLiteral("folivo-no-such-icon")));
    // The program's lookup then takes our own icon, or none.
    icons::openThemeIconCache(file_);
    EXPECT_FALSE(icons::themed("folivo-no-such-icon", "download-all").isNull());
    EXPECT_TRUE(icons::themed("folivo-no-such-icon").isNull());
}

// An icon drawn at more sizes than a file may hold keeps the first ones, and the file stays
// readable.
TEST_F(ThemeIconCacheTest, AnIconDrawnAtManySizesKeepsTheFileReadable)
{
    {
        ThemeIconCache cache(file_);
        const QIcon icon = *cache.icon(QStringLiteral("folivo-test"));
        for (int size = 16; size < 16 + 40; ++size) drawn(icon, size);
        ASSERT_TRUE(cache.save());
    }
    removeIcon();
    ThemeIconCache cache(file_);
    ASSERT_TRUE(cache.icon(QStringLiteral("folivo-test")));
    EXPECT_EQ(drawn(*cache.icon(QStringLiteral("folivo-test")), 16), square(qRgb(255, 0, 0)));
}

// A damaged file is read as no file: every icon comes from the theme, and saving writes a sound
// file again.
TEST_F(ThemeIconCacheTest, ADamagedFileIsNotTrusted)
{
    {
        ThemeIconCache cache(file_);
        drawn(*cache.icon(QStringLiteral("folivo-test")), 16);
        drawn(*cache.icon(QStringLiteral("folivo-test")), 24);
        ASSERT_TRUE(cache.save());
    }
    QFile f(file_);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray sound = f.readAll();
    f.close();
    removeIcon();  // only a trusted file can draw the icon now

    QByteArray hugeImage = sound;
    // The last image's stated width and height (before its 24 x 24 x 4 bytes) made enormous.
    const qsizetype widthAt = sound.size() - 24 * 24 * 4 - 8;
    hugeImage[widthAt] = char(0x7f);
    const std::pair<const char*, QByteArray> damaged[] = {
        {"empty", QByteArray()},
        {"cut in the header", sound.left(6)},
        {"cut in the key", sound.left(40)},
        {"cut in the pixels", sound.left(sound.size() - 100)},
        {"a byte too many", sound + 'x'},
        {"another magic", QByteArray("XXXX") + sound.mid(4)},
        {"an enormous image", hugeImage},
    };
    for (const auto& [what, bytes] : damaged) {
        SCOPED_TRACE(what);
        QFile out(file_);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(bytes);
        out.close();
        ThemeIconCache cache(file_);
        EXPECT_FALSE(cache.icon(QStringLiteral("folivo-test")));
    }
    // Drawn again by the theme and written whole.
    ASSERT_TRUE(square(qRgb(255, 0, 0)).save(iconFile("a")));
    {
        ThemeIconCache cache(file_);
        drawn(*cache.icon(QStringLiteral("folivo-test")), 16);
        ASSERT_TRUE(cache.save());
    }
    removeIcon();
    ThemeIconCache cache(file_);
    ASSERT_TRUE(cache.icon(QStringLiteral("folivo-test")));
    EXPECT_EQ(drawn(*cache.icon(QStringLiteral("folivo-test")), 16), square(qRgb(255, 0, 0)));
}

}  // namespace
