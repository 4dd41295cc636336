// The theme icons the program has drawn, kept on disk as ready pixels ("theme-icons.cache" in
// the user's cache folder), so that a start shows its toolbars without asking the icon theme.
// Asking it costs a lookup through the theme's folders and, for a scalable theme, parsing and
// drawing an SVG file per icon: about a sixth of everything the program did up to its first
// frame. The file holds, per icon name, whether the theme has it and the pixels drawn at each
// size asked; it is used only while the theme is the one it was made with (the theme's name and
// its index and cache files unchanged), and anything it lacks is drawn by the theme as before
// and added. The file is written when the program ends and a few seconds after something new
// was drawn, never in between.
#pragma once

#include <QIcon>
#include <QString>

#include <memory>
#include <optional>

namespace folivo::icons {

class ThemeIconCache;
struct ThemeIconData;

// The cache the program uses. `open` (re)reads it from `file`, or from the cache folder's
// "theme-icons.cache" when `file` is empty; it is called once the theme is set up, and by tests.
ThemeIconCache& themeIconCache();
void openThemeIconCache(const QString& file = {});

class ThemeIconCache {
public:
    explicit ThemeIconCache(QString file);
    ~ThemeIconCache();

    // The theme's icon `name` drawn from the cache where it can, from the theme otherwise.
    // Empty when the theme has no such icon (known from the cache without a lookup).
    std::optional<QIcon> icon(const QString& name);

    // Writes the file when something was added since it was read; true when nothing was left
    // unwritten.
    bool save();
    // What identifies the present theme: the file is used only under the same key.
    static QString themeKey();

private:
    // Shared with the icons handed out, which add what they draw and may outlive this object.
    std::shared_ptr<ThemeIconData> data_;
};

}  // namespace folivo::icons
