// OpenBook: the book open for reading, without any widget. It is the only place where a book is
// open for reading. It opens local books (a ".QVB" file, read/write, exclusive, or read-only
// when writing is refused) and remote ones (fetched from the server into a storage in memory,
// then copied to a temporary file), reads the catalog, fetches the pages a book lacks (asking
// for a login when the server wants one), extracts a page into a temporary file and hands that
// file to the page view ("PICTURE_VIEW") with UM_PAGE_SHOW. It keeps the current entry and the
// page-turn rules, lends its storage to whoever asks for the book's path, and writes the
// process-wide reading state (app/core/catalog_state.h).
//
// Other parts reach it only by messages, through its window handle, registered as
// "CCatalogView". Its fetches run on worker threads (store/catalog_fetch.h) that report back by
// posting to that handle; everything else runs on the interface thread. What changed is told to
// the observers (the catalog view, the status bar's page controls); the login is asked through
// the login prompt.
//
// Server addresses arriving in messages are GBK, as everywhere in the program's data; paths are
// the file system's bytes (UTF-8) and are never converted.
#pragma once

#include "app/core/book_buffer.h"
#include "app/core/window.h"
#include "store/book_file.h"
#include "store/catalog_fetch.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

class QObject;

namespace folivo {

// What an open book tells the windows that show it. Every member does nothing by default.
class OpenBookObserver {
public:
    virtual ~OpenBookObserver() = default;
    // The catalog is gone (a book opens or closes): forget every row.
    virtual void catalogCleared() {}
    // A catalog was read and is to be shown as a tree (entries, parents, icons and the root
    // label are new). Not sent for a book opened from a link to a text page.
    virtual void catalogShown() {}
    // The icon of `index` changed (iconOf tells the new one).
    virtual void iconChanged(int /*index*/) {}
    // The book made `index` the chosen row: select it and bring it into view.
    virtual void entryChosen(int /*index*/) {}
    // A heading of a local book was opened: show what is under it.
    virtual void entryExpanded(int /*index*/) {}
    // The status line's text.
    virtual void statusChanged(const QString& /*text*/) {}
    // A message the user must see (a message box).
    virtual void userMessage(const QString& /*text*/) {}
    // The reader is to come forward with this title (empty: the program's own title).
    virtual void readerWanted(const QString& /*title*/) {}
    // The page controls: a catalog was read (show them for pageCount() pages) or the book closed
    // (remove them).
    virtual void pageControlsReset(bool /*shown*/) {}
    // The page number to show (1-based; 0 none) and whether the moves are possible now.
    virtual void pageNumberChanged(int /*number*/) {}
    virtual void pageMovesChanged() {}
};

class PagePreparer;

class OpenBook : public MessageTarget {
public:
    // A file on disk: device and inode.
    using FileId = std::pair<dev_t, ino_t>;
    // The chosen row, as the catalog view reports it.
    static constexpr int kNoSelection = -2;  // no row selected
    static constexpr int kBookRow = -1;      // the book's own row (the root)

    OpenBook();
    ~OpenBook() override;
    OpenBook(const OpenBook&) = delete;
    OpenBook& operator=(const OpenBook&) = delete;

    LResult onMessage(const WindowMessage& message) override;
    const WindowHandle& handle() const { return handle_; }

    void addObserver(OpenBookObserver* observer);
    void removeObserver(OpenBookObserver* observer);
    // The login prompt: true when the user logged in (SessionUserId set). Arguments: the server
    // address and the book id (both GBK). Without one no login is asked for and none is given.
    void setLoginPrompt(std::function<bool(const std::string&, const std::string&)> prompt)
    {
        loginPrompt_ = std::move(prompt);
    }

    // What the user did in the catalog view.
    void setSelectedRow(int index) { selectedRow_ = index; }  // kNoSelection, kBookRow or an entry
    void chooseEntry(int index);                              // a click (or Enter) on a row: that entry's page
    void redownload(int index);                               // fetch that entry's page again, from scratch
    void closeBook();

    // State for the views, the page navigation, the downloads from the catalog and tests.
    bool hasBook() const { return book_ != nullptr; }
    bool isRemote() const { return isRemote_; }
    bool isTextLink() const { return textLinkMode_; }  // opened from a link to one text page
    bool rowsShown() const { return rowsShown_; }      // the catalog is shown as a tree
    const BookHeader& header() const { return header_; }
    const std::vector<CatalogEntry>& entries() const { return entries_; }
    const std::vector<int>& parents() const { return parents_; }
    int iconOf(int index) const;  // -1 when the entry has no icon
    const QString& rootLabel() const { return rootLabel_; }
    const std::string& bookPath() const { return bookPath_; }
    const std::string& serverAddress() const { return serverAddress_; }
    const QString& statusText() const { return statusText_; }
    int currentEntry() const { return currentEntry_; }
    int pageCount() const { return static_cast<int>(entries_.size()); }
    bool opensPage(int index) const;  // an entry of the open book that has a page
    bool catalogFresh() const { return catalogFresh_; }
    // True when `path` reaches the open local book's file (by identity, however it is spelled).
    bool isOpenBook(const std::string& path) const;
    // Cleared by a download that took the book over: from then on UM_PAGE_STORED updates icons.
    void setCatalogFresh(bool fresh) { catalogFresh_ = fresh; }
    // Folder and name (without ".QVB") of the last download started from a book read from the
    // server; what the next download of that book proposes.
    const std::string& downloadTarget() const { return downloadTarget_; }
    // A download of this book was handed to the task list, into the book file `bookFile`: the
    // catalog is no longer fresh, and the pages the download engine stores in that file are
    // marked in the tree (for a local book the file is the book itself).
    void handedToDownload(const std::string& folder, const std::string& name, const std::string& bookFile);
    const std::shared_ptr<cfb::CompoundStorage>* storage() const { return book_ ? &book_->storage() : nullptr; }
    FetchSlot& fetchSlot() { return *fetch_; }
    // The reading ahead (store/page_prepare.h).
    PagePreparer& preparer() { return *preparer_; }

private:
    friend class PagePreparer;

    struct OpenRequest {
        std::string address;  // server address (GBK), empty for a local book
        std::string path;     // book path, empty for a remote book
    };

    // Message handlers, in the order a book goes through them.
    void requestOpen(const WindowMessage& m);
    void openNow(const WindowMessage& m);
    void clearBook();    // the decoded catalog, not the storage
    void letGoOfBook();  // the book and its catalog; the page view lets go of its page
    void openRemote(const std::string& address);
    void openLocal(const std::string& path);
    bool bookReadOnly() const;                       // opened for reading only
    void showUsersFile(const std::string& path);
    void readCatalog();
    void showCatalog();
    void openEntry(int index);
    void fetchPage(int index, bool emptyFirst);
    // A fetch of the page stream of entry `index` into the book; null when the stream cannot
    // be opened.
    std::shared_ptr<CatalogFetch> pageFetch(int index, PageKind kind);
    std::string pageTitle(int index) const;  // GBK, as the page view's title
    void extractPage(int index);
    void loginNeeded();
    void pageStored(const char* bookPath, int index);  // UM_PAGE_STORED: wParam the book path
    bool isDownloadOfThisBook(const std::string& path) const;
    LResult storageQuery(const char* path);

    // Page turns.
    void previousPage();
    void nextPage();
    void gotoPage(int number);
    void firstLastPage(bool first);
    void selectAndOpen(int index);
    int turnFrom() const;  // the row a page turn starts from
    bool hasRow(int index) const;

    void setStatus(const QString& text);
    // "下载:<title>" while the page of entry `index` is being fetched.
    void setFetchingStatus(int index);
    void showStatus(const QString& detail = {});
    void showPageNumber(int number);
    void bringReaderForward(const QString& title);
    void publishBookBuffer();
    PageKind shownKind() const;
    void startFetch(std::shared_ptr<CatalogFetch> fetch);
    bool askLogin(const std::string& bookId);
    void tellUser(const QString& text);
    template <typename Event>
    void tell(Event event);

    WindowHandle handle_;
    QObject* handleOwner_ = nullptr;  // deleted first on destruction, which ends the handle
    std::unique_ptr<FetchSlot> fetch_;
    std::vector<OpenBookObserver*> observers_;
    std::function<bool(const std::string&, const std::string&)> loginPrompt_;

    std::unique_ptr<BookFile> book_;
    std::shared_ptr<cfb::MemoryLockBytes> memoryBytes_;
    BookHeader header_{};
    std::vector<CatalogEntry> entries_;
    std::vector<int> parents_;
    std::vector<int> icons_;
    std::string serverAddress_;
    std::string bookPath_;
    std::optional<FileId> bookFile_;  // the open local book's file
    std::string downloadTarget_;
    std::optional<FileId> downloadFile_;  // the file a download of this remote book fills
    bool downloadHolds_ = false;          // the local book is read through the download's storage
    QString statusText_;
    QString rootLabel_;
    int currentEntry_ = -1;
    int selectedRow_ = kNoSelection;
    bool rowsShown_ = false;
    bool isRemote_ = true;
    bool textLinkMode_ = false;  // a remote book opened from a link to a text page
    bool catalogFresh_ = false;
    bool lastShownText_ = false;
    BookBuffer bookBuffer_;
    std::unique_ptr<PagePreparer> preparer_;
};

}  // namespace folivo
