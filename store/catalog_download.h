// Downloads started from the catalog, without any widget: what the download settings dialog
// proposes for the open book, which pages a download takes, and the hand-over of the task.
//
// A book read from the server becomes a book file in the chosen category at once: its catalog
// ("Tree"), its server address ("Url") and the page images already fetched are copied into the
// new file, which the download engine then fills with the pages still missing. A second
// download of the same book goes into the file the first one made, without copying anything
// again. A local book is always downloaded into its own file, named as it is on disk; one whose
// file name is no book file's, or whose path no longer reaches the open file, is refused.
//
// Every call runs on the interface thread. Texts are UTF-8 (paths in the file system's bytes).
#pragma once

#include "net/download/down_task.h"
#include "store/book_file.h"

#include <cstdint>
#include <string>
#include <vector>

namespace folivo {

class OpenBook;

// How the download settings dialog opens for the open book.
struct DownloadProposal {
    std::string directory;   // the category folder (ends with "/"); empty: none proposed
    std::string name;        // the book file's name without ".QVB"
    bool fixed = false;      // a local book: folder and name are the book's own
    std::uint8_t flags = 0;  // what the book offers: WantImages (0x84), WantText (0x41)
    std::string refused;     // not empty: no download of this book, tell the user this instead
};
DownloadProposal proposeDownload(const OpenBook& book);

// The DownTask flags a book's header offers.
std::uint8_t offeredContent(const BookHeader& header);

// "下载全部内容": every entry with DownloadPage, in catalog order.
std::vector<std::uint32_t> allDownloadPages(const std::vector<CatalogEntry>& entries);
// "下载所选内容": of the checked entries (in the tree's order, depth first), those with
// DownloadPage. Indices outside the catalog are left out.
std::vector<std::uint32_t> checkedDownloadPages(const std::vector<CatalogEntry>& entries,
                                                const std::vector<int>& checkedInTreeOrder);

struct DownloadStart {
    bool queued = false;
    std::string message;  // what the user must be told when it was not ("无法下载图书:%s")
    bool copied = false;  // a book read from the server was copied into a new file
};
// Prepares the target of `task` (for a book read from the server), tells the book list that the
// category changed, hands the task to the task list ("CDownTaskView", UM_ADD_TASK) and marks the
// book as handed over. A target that cannot be made gets no task, and a half-made file is
// removed; so does a local book refused as in DownloadProposal.
DownloadStart startCatalogDownload(OpenBook& book, const net::DownTask& task);

}  // namespace folivo
