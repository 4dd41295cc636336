// Window message numbers through which the subsystems talk. The numbers are part of the
// program's protocol: keep them as they are.
#pragma once

namespace folivo {

inline constexpr unsigned kUserBase = 0x0400;  // first number free for the program's own messages

enum Message : unsigned {
    UM_PAGE_DISCARD = kUserBase + 1,  // catalog view -> page view
    UM_BOOK_OPEN = kUserBase + 2,     // wParam server address or 0, lParam book path or 0
    UM_CATALOG_READ = kUserBase + 3,
    UM_SELECT_PANE = kUserBase + 4,         // wParam tab index
    UM_PAGE_EXTRACT = kUserBase + 5,        // lParam entry index (to the catalog view)
    UM_PAGE_SHOW = kUserBase + 5,           // wParam file path, lParam title (to the page view)
    UM_ADD_TASK = kUserBase + 6,            // wParam DownTask pointer
    UM_BOOKLIST_SHOW = kUserBase + 7,       // wParam category path, lParam 1 = recycle bin
    UM_BOOK_STORAGE_QUERY = kUserBase + 8,  // wParam book path
    UM_START_TASK = kUserBase + 9,          // wParam DownTask pointer
    UM_BOOKLIST_REFRESH = kUserBase + 16,   // wParam path or 0, lParam path or 0
    UM_PAGE_DONE = kUserBase + 17,          // lParam PageJob
    UM_TASK_ENDED = kUserBase + 18,         // wParam 1 finished, 0 stopped
    UM_STOP_TASK = kUserBase + 19,
    UM_PAGE_REOPEN = kUserBase + 20,
    UM_BOOK_CLOSE = kUserBase + 23,       // book list -> catalog view
    UM_BOOKLIST_UNMARK = kUserBase + 23,  // catalog view -> book list
    UM_PAGE_CLOSE = kUserBase + 23,       // catalog view -> page view
    UM_PAGE_PREV = kUserBase + 24,
    UM_PAGE_NEXT = kUserBase + 25,
    UM_FETCH_PROGRESS = kUserBase + 32,  // wParam row, lParam percent
    UM_FETCH_STATUS = kUserBase + 33,    // wParam row, lParam text
    UM_BOOK_OPEN_NOW = kUserBase + 34,   // as UM_BOOK_OPEN
    UM_PAGE_FETCH = kUserBase + 35,      // lParam entry index
    UM_LOGIN_NEEDED = kUserBase + 36,
    UM_PAGE_STORED = kUserBase + 37,      // lParam entry index
    UM_PAGE_GOTO = kUserBase + 38,        // wParam page number
    UM_PAGE_FIRST_LAST = kUserBase + 39,  // wParam 1 first, 0 last
    UM_BOOKLIST_DOWNLOAD = kUserBase + 48,  // wParam book path, lParam 1 running, 0 ended
    UM_RECORDS_ARRIVED = 2025,            // lParam request address
    UM_INFO_SHOW = 2026,
    UM_INFO_CLEAR = 2027,
    UM_TEXT_STYLE_RESET = 2028,
};

// Paths in messages (book paths, page files) are the file system's bytes (UTF-8), never GBK;
// server addresses and titles are GBK.
//
// UM_PAGE_SHOW's `data` holds a UserFile when the file belongs to the user (a picture opened by
// name): the page view shows it and never deletes or rewrites it.
struct UserFile {};

// UM_BOOKLIST_DOWNLOAD's `data` (download engine -> book list): how far the download of the
// book is, in pages ended (stored or failed) of the pages it fetches.
struct DownloadProgress {
    unsigned done = 0;
    unsigned total = 0;
};

// UM_HANDOVER is a registered message: its number is assigned at run time from the instance
// name. Within this program it is delivered over the single-instance socket instead.
inline constexpr unsigned UM_HANDOVER_LOCAL = 0xC000;

static_assert(UM_PAGE_DISCARD == 1025 && UM_PAGE_FIRST_LAST == 1063);
static_assert(UM_FETCH_PROGRESS == 1056 && UM_PAGE_STORED == 1061);

}  // namespace folivo
