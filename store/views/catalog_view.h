// CCatalogView, the "在读文献" pane: the catalog of the open book as a tree. It is the only place
// where a book is open for reading. It opens local books (a ".QVB" file, read/write, exclusive)
// and remote ones (fetched from the server into a storage in memory, then copied to a temporary
// file), fetches the pages a book lacks, extracts a page into a temporary file and hands that
// file to the page view ("PICTURE_VIEW") with UM_PAGE_SHOW. It also owns the status bar's page
// controls and the notion of the current page.
//
// Other parts reach it only by messages, through the window registered as "CCatalogView". Its
// fetches run on worker threads (store/catalog_fetch.h) that report back by posting to that
// window; everything that touches the tree or the open book runs on the interface thread.
//
// Server addresses arriving in messages are GBK, as everywhere in the program's data; paths are
// the file system's bytes (UTF-8) and are never converted.
#pragma once

#include "app/command_target.h"
#include "app/core/book_buffer.h"
#include "app/core/window.h"
#include "store/book_file.h"
#include "store/catalog_fetch.h"

#include <QString>
#include <QLabel>
#include <QPointer>
#include <QSlider>
#include <QToolButton>
#include <QTreeWidget>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>


namespace folivo {

// What the view needs from the window around it. Every member may be left empty.
struct CatalogHost {
    std::function<void(const QString&)> setMessageText;  // the status line
    std::function<QWidget*(int)> statusPane;             // holders 1-6 of the page controls
    std::function<void(const QString&)> setDocumentTitle;
    std::function<void()> activateReader;                 // make the page view the active view
};

class CCatalogView : public QTreeWidget, public MessageTarget, public CommandTarget {
public:
    // A file on disk: device and inode.
    using FileId = std::pair<dev_t, ino_t>;

    explicit CCatalogView(CatalogHost host = {}, QWidget* parent = nullptr);
    ~CCatalogView() override;

    LResult onMessage(const WindowMessage& message) override;
    std::optional<CommandState> commandState(int id) override;
    void runCommand(int id) override;

    const WindowHandle& handle() const { return handle_; }

    // Where message boxes go (caption "消息", error icon by default); tests record them.
    void setMessageHandler(std::function<void(const QString&)> handler) { showMessage_ = std::move(handler); }
    // The login prompt: true when the user logged in (SessionUserId set). The default runs the
    // login dialog with the server address and the book id (both GBK).
    void setLoginPrompt(std::function<bool(const std::string&, const std::string&)> prompt)
    {
        loginPrompt_ = std::move(prompt);
    }

    // State for the page navigation, the downloads from the catalog and tests.
    bool hasBook() const { return book_ != nullptr; }
    bool isRemote() const { return isRemote_; }
    const BookHeader& header() const { return header_; }
    const std::vector<CatalogEntry>& entries() const { return entries_; }
    const std::string& bookPath() const { return bookPath_; }
    const std::string& serverAddress() const { return serverAddress_; }
    const QString& statusText() const { return statusText_; }
    int currentEntry() const { return currentEntry_; }
    int checkedCount() const { return checkedCount_; }
    bool catalogFresh() const { return catalogFresh_; }
    // Cleared by a download that took the book over: from then on UM_PAGE_STORED updates icons.
    void setCatalogFresh(bool fresh) { catalogFresh_ = fresh; }
    const std::shared_ptr<cfb::CompoundStorage>* storage() const { return book_ ? &book_->storage() : nullptr; }
    FetchSlot& fetchSlot() { return *fetch_; }
    // The tree item of an entry (null for the root or when no tree is shown).
    QTreeWidgetItem* itemOf(int index) const;
    int iconOf(const QTreeWidgetItem* item) const;
    static int indexOf(const QTreeWidgetItem* item);
    // The page controls (null before a catalog has been read).
    QSlider* pageSlider() const { return slider_; }
    QLabel* pageNumberLabel() const { return pageLabel_; }
    QToolButton* pageButton(int which) const { return buttons_[static_cast<size_t>(which)]; }  // 0 first..3 last

    // The icon picture of a code (16 px, from the program's resources).
    static QIcon icon(int code);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    struct OpenRequest {
        std::string address;  // server address (GBK), empty for a local book
        std::string path;     // book path (GBK), empty for a remote book
    };

    // Message handlers, in the order a book goes through them.
    void requestOpen(const WindowMessage& m);
    void openNow(const WindowMessage& m);
    void clearBook();  // the tree and the decoded catalog, not the storage
    void openRemote(const std::string& address);
    void openLocal(const std::string& path);
    bool isOpenBook(const std::string& path) const;  // the open local book's file, by identity
    bool bookReadOnly() const;                        // opened for reading only
    void showUserPicture(const std::string& path);
    void readCatalog();
    void buildTree();
    void openEntry(int index);
    void fetchPage(int index, bool emptyFirst);
    void extractPage(int index);
    void loginNeeded();
    void closeBook();
    void pageStored(int index);
    LResult storageQuery(const char* path);

    // Moves.
    void onItemClicked(QTreeWidgetItem* item);
    void previousPage();
    void nextPage();
    void gotoPage(int number);
    void firstLastPage(bool first);
    void selectAndOpen(int index);
    void showPageNumber(int number);  // slider and pane 6
    void updatePageButtons();

    // Check boxes.
    void onItemChanged(QTreeWidgetItem* item, int column);
    void setCheck(QTreeWidgetItem* item, Qt::CheckState state);

    void rebuildPageControls();
    void destroyPageControls();
    void redownload();
    void setStatus(const QString& text);
    void showStatus(const QString& detail = {});
    void bringReaderForward(const QString& title);
    void publishBookBuffer();
    void setItemIcon(QTreeWidgetItem* item, int code);
    PageKind shownKind() const;
    void startFetch(std::shared_ptr<CatalogFetch> fetch);

    CatalogHost host_;
    WindowHandle handle_;
    QObject* handleOwner_ = nullptr;  // deleted first on destruction, which ends the handle
    std::unique_ptr<FetchSlot> fetch_;

    std::unique_ptr<BookFile> book_;
    std::shared_ptr<cfb::MemoryLockBytes> memoryBytes_;
    BookHeader header_{};
    std::vector<CatalogEntry> entries_;
    std::vector<int> parents_;
    std::vector<int> icons_;
    std::vector<QTreeWidgetItem*> items_;
    std::string serverAddress_;
    std::string bookPath_;
    std::optional<FileId> bookFile_;  // the open local book's file
    QString statusText_;
    QString rootLabel_;
    int currentEntry_ = -1;
    bool isRemote_ = true;
    bool textLinkMode_ = false;  // a remote book opened from a link to a text page
    bool catalogFresh_ = false;
    bool lastShownText_ = false;
    int checkedCount_ = 0;
    bool updatingChecks_ = false;
    bool checkToggled_ = false;
    BookBuffer bookBuffer_;

    QTreeWidgetItem* menuCaretItem_ = nullptr;
    QTreeWidgetItem* menuHitItem_ = nullptr;
    QPoint menuMessagePos_;
    bool fromMenu_ = false;

    // The page controls sit in the frame's status bar, which may go before this view when the
    // program ends: guarded pointers, so nobody deletes them twice.
    QPointer<QSlider> slider_;
    QPointer<QLabel> pageLabel_;
    std::array<QPointer<QToolButton>, 4> buttons_{};
    bool settingSlider_ = false;

    std::function<void(const QString&)> showMessage_;
    std::function<bool(const std::string&, const std::string&)> loginPrompt_;
};

}  // namespace folivo
