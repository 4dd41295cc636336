/*
 * Gives each catalog row its icon code, from what the entry is itself and from what the entries
 * below make of their headings. catalogIcons() settles all rows in a single walk, writing an
 * entry's own code before its children adjust it, so parents must come before their children.
 * markPageStored() later patches that result in place, climbing the same parent links.
 */
#include "store/catalog_icons.h"

namespace folivo {
namespace {

// Codes other than 3 and 5 are left alone but do not end the climb, so headings further up still
// change.
void storedAbove(std::vector<int>& icons, const std::vector<int>& parents, int index)
{
    for (int p = parents[static_cast<size_t>(index)]; p >= 0; p = parents[static_cast<size_t>(p)]) {
        int& icon = icons[static_cast<size_t>(p)];
        if (icon == kIconHeading)
            icon = kIconStoredHeading;
        else if (icon == kIconMarkedHeading)
            icon = kIconMarkedStoredHeading;
    }
}

}  // namespace

std::vector<int> catalogIcons(const std::vector<CatalogEntry>& entries, const std::vector<int>& parents, bool remote)
{
    std::vector<int> icons(entries.size(), kIconPage);
    for (size_t i = 0; i < entries.size(); ++i) {
        const int parent = parents[i];
        // The first child turns a page into a heading; a parent that is itself stored (6 or 7)
        // keeps its code.
        if (parent >= 0) {
            int& p = icons[static_cast<size_t>(parent)];
            if (p == kIconPage)
                p = kIconHeading;
            else if (p == kIconMarkedPage)
                p = kIconMarkedHeading;
        }
        const CatalogEntry& e = entries[i];
        const bool marked = remote && (e.flags & kEntryMarked);
        if (marked && e.present) {
            icons[i] = kIconMarkedStoredPage;
            storedAbove(icons, parents, static_cast<int>(i));
        } else if (marked) {
            icons[i] = kIconMarkedPage;
            // A heading already at 8 stays 8, so order counts: a marked page followed by a stored
            // one gives 3 -> 5 -> 9.
            for (int p = parent; p >= 0; p = parents[static_cast<size_t>(p)])
                if (icons[static_cast<size_t>(p)] == kIconHeading) icons[static_cast<size_t>(p)] = kIconMarkedHeading;
        } else if (e.present) {
            icons[i] = kIconStoredPage;
            storedAbove(icons, parents, static_cast<int>(i));
        } else {
            icons[i] = kIconPage;
        }
    }
    return icons;
}

void markPageStored(std::vector<int>& icons, const std::vector<int>& parents, int index)
{
    if (index < 0 || static_cast<size_t>(index) >= icons.size()) return;
    int& icon = icons[static_cast<size_t>(index)];
    icon = icon == kIconMarkedPage ? kIconMarkedStoredPage : kIconStoredPage;
    storedAbove(icons, parents, index);
}

}  // namespace folivo
