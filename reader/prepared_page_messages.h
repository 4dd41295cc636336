// The messages through which the open book has the page view prepare the pages around the one
// on screen. A page is named by a key the open book makes (its book, stream kind and entry); the
// page view never reads it. Keys and paths travel as C strings valid during the send.
//
// The page view answers each with 1 when it did what was asked, 0 otherwise; a window that
// does not know them answers 0, and the open book then goes on as if it had never asked.
#pragma once

#include "app/core/messages.h"

namespace folivo {

// wParam the page file (UTF-8), lParam the key. Decode the page in the background as it would
// be shown now. On 1 the file is the page view's; on 0 it stays the sender's.
inline constexpr unsigned UM_PAGE_PREPARE = kUserBase + 60;
// wParam the key, lParam the title (GBK). Show that prepared page at once: 1 when it was shown,
// 0 when the page view holds no such page (the sender then extracts and shows it as usual).
inline constexpr unsigned UM_PAGE_SHOW_PREPARED = kUserBase + 61;
// wParam the key of the page just shown with UM_PAGE_SHOW: keep it decoded when the next page
// comes, so that going back is instant too.
inline constexpr unsigned UM_PAGE_KEEP = kUserBase + 62;
// wParam a key: 1 when the page view holds that page (on screen, prepared or being prepared).
inline constexpr unsigned UM_PAGE_PREPARED_QUERY = kUserBase + 63;

}  // namespace folivo
