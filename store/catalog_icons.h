// The icon codes of the catalog tree and the rules that choose them. Plain data, no widgets:
// the view turns codes into pictures.
#pragma once

#include "store/book_file.h"

#include <vector>

namespace folivo {

enum CatalogIcon : int {
    kIconPage = 0,                 // page not stored
    kIconMarkedPage = 1,           // marked page not stored (remote book)
    kIconBook = 2,                 // the root
    kIconHeading = 3,              // heading containing entries
    kIconMarkedHeading = 5,        // heading containing a marked page
    kIconStoredPage = 6,           // page stored
    kIconMarkedStoredPage = 7,     // marked page stored
    kIconStoredHeading = 8,        // heading (3) containing a stored page
    kIconMarkedStoredHeading = 9,  // heading (5) containing a stored page
};
inline constexpr int kCatalogIconCodes[] = {0, 1, 2, 3, 5, 6, 7, 8, 9};

// The icon of every entry after building the tree in catalog order. `parents` comes from
// catalogParents() (-1 = the root). `remote` selects the rules for marked pages, which only a
// book read from the server shows.
std::vector<int> catalogIcons(const std::vector<CatalogEntry>& entries, const std::vector<int>& parents, bool remote);

// A page of entry `index` was stored: its icon becomes 7 when it was 1, else 6, and the headings
// above it go 3 -> 8 and 5 -> 9.
void markPageStored(std::vector<int>& icons, const std::vector<int>& parents, int index);

}  // namespace folivo
