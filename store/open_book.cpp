#include "store/open_book.h"

#include "app/core/app_state.h"
#include "app/core/catalog_state.h"
#include "app/core/gbk.h"
#include "app/core/messages.h"
#include "app/core/qt_window.h"
#include "app/core/unique_fd.h"
#include "app/core/user_dirs.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "net/protocol.h"
#include "reader/page_geometry.h"
#include "store/catalog_icons.h"
#include "store/catalog_text.h"
#include "store/library.h"
#include "store/page_prepare.h"

#include <QObject>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace folivo {
namespace {

QString tr8(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// A file's identity on disk. Two paths name the same book when they reach the same file, however
// they are spelled: "a.QVB" and "A.QVB" are two books, a symbolic link or a relative path to the
// open book is that book.
std::optional<OpenBook::FileId> fileIdOf(const std::string& path)
{
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return OpenBook::FileId{st.st_dev, st.st_ino};
}

// True when the file may not be opened for writing (no permission, a read-only file system, an
// immutable file); other failures (missing, locked) are no reason to read it read-only.
bool writeRefused(const std::string& path)
{
    const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (fd) return false;
    return errno == EACCES || errno == EROFS || errno == EPERM;
}

bool isRegularFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Tells the book list which book is open now (empty: none), after every open, failed open and
// close, so that its mark follows what is really open.
void tellBookList(const std::string& openPath)
{
    sendIfAlive(WindowRegistry::find(window_name::kBookListView),
                {UM_BOOKLIST_UNMARK, 0, openPath.empty() ? 0 : reinterpret_cast<LParam>(openPath.c_str()), {}});
}

}  // namespace

OpenBook::OpenBook() : fetch_(std::make_unique<FetchSlot>()), preparer_(std::make_unique<PagePreparer>(*this))
{
    handleOwner_ = new QObject;
    handle_ = makeQtWindow(handleOwner_, this);
    WindowRegistry::add(window_name::kCatalogView, handle_);
    bookBuffer_.open();
}

OpenBook::~OpenBook()
{
    // No worker reports any more, and a running fetch is stopped. The handle dies first, so a
    // worker blocked in a send to this book is released instead of waited for.
    WindowRegistry::remove(window_name::kCatalogView, handle_);
    delete handleOwner_;
    handleOwner_ = nullptr;
    fetch_->stopAndForward(nullptr, {});
    fetch_->joinAll();
}

void OpenBook::addObserver(OpenBookObserver* observer)
{
    if (observer && std::find(observers_.begin(), observers_.end(), observer) == observers_.end())
        observers_.push_back(observer);
}

void OpenBook::removeObserver(OpenBookObserver* observer)
{
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

template <typename Event>
void OpenBook::tell(Event event)
{
    // A copy: an observer may go while it is told.
    const auto observers = observers_;
    for (OpenBookObserver* o : observers)
        if (std::find(observers_.begin(), observers_.end(), o) != observers_.end()) event(o);
}

void OpenBook::tellUser(const QString& text)
{
    tell([&text](OpenBookObserver* o) { o->userMessage(text); });
}

bool OpenBook::askLogin(const std::string& bookId)
{
    return loginPrompt_ && loginPrompt_(serverAddress_, bookId);
}

// ---- messages ------------------------------------------------------------------------------

LResult OpenBook::onMessage(const WindowMessage& m)
{
    // No failure of one request may leave the book half changed or reach the sender.
    try {
        switch (m.id) {
        case UM_BOOK_OPEN: requestOpen(m); return 0;
        case UM_BOOK_OPEN_NOW: openNow(m); return 0;
        case UM_CATALOG_READ: readCatalog(); return 0;
        case UM_PAGE_FETCH: fetchPage(static_cast<int>(m.lParam), m.wParam == 1); return 0;
        case UM_PAGE_EXTRACT: extractPage(static_cast<int>(m.lParam)); return 0;
        case UM_BOOK_STORAGE_QUERY: return storageQuery(reinterpret_cast<const char*>(m.wParam));
        case UM_PAGE_REOPEN: openEntry(currentEntry_); return 0;
        case UM_BOOK_CLOSE: closeBook(); return 0;
        case UM_PAGE_PREV: previousPage(); return 0;
        case UM_PAGE_NEXT: nextPage(); return 0;
        case UM_PAGE_GOTO: gotoPage(static_cast<int>(m.wParam)); return 0;
        case UM_PAGE_FIRST_LAST: firstLastPage(m.wParam == 1); return 0;
        case UM_PAGE_AHEAD: preparer_->prepareAfter(static_cast<int>(m.lParam)); return 0;
        case UM_PAGE_AHEAD_REPORT: preparer_->aheadReport(m); return 0;
        case UM_PAGE_STORED: pageStored(reinterpret_cast<const char*>(m.wParam), static_cast<int>(m.lParam)); return 0;
        case UM_LOGIN_NEEDED: loginNeeded(); return 0;
        case UM_FETCH_PROGRESS: showStatus(tr8("下载数据:%1%").arg(m.lParam)); return 0;
        case UM_FETCH_STATUS: {
            std::string text;
            if (auto* s = std::any_cast<std::string>(&m.data))
                text = *s;
            else if (m.lParam)
                text = reinterpret_cast<const char*>(m.lParam);
            showStatus(fromGbk(text));
            return 0;
        }
        case UM_CATALOG_FETCH_ERROR: {
            const auto* s = std::any_cast<std::string>(&m.data);
            showStatus(s ? fromGbk(*s) : QString());
            return 0;
        }
        case UM_CATALOG_FETCH_EXCEPTION: tellUser(tr8("函数异常 DownLoadPage!")); return 0;
        default: return 0;
        }
    } catch (...) {
        return 0;
    }
}

void OpenBook::requestOpen(const WindowMessage& m)
{
    auto request = std::make_shared<OpenRequest>();
    // The sender's texts are valid only during this send: keep copies for the forwarded message.
    if (m.wParam) request->address = reinterpret_cast<const char*>(m.wParam);
    if (m.lParam) request->path = reinterpret_cast<const char*>(m.lParam);
    if (request->address.empty() && request->path.empty()) return;
    setStatus(tr8("下载:图书目录"));
    pageRequested = false;
    WindowMessage forward{UM_BOOK_OPEN_NOW,
                          request->address.empty() ? 0 : reinterpret_cast<WParam>(request->address.c_str()),
                          request->path.empty() ? 0 : reinterpret_cast<LParam>(request->path.c_str()), request};
    fetch_->stopAndForward(handle_, std::move(forward));
}

void OpenBook::openNow(const WindowMessage& m)
{
    const std::string address = m.wParam ? reinterpret_cast<const char*>(m.wParam) : "";
    const std::string path = m.lParam ? reinterpret_cast<const char*>(m.lParam) : "";
    if (!address.empty())
        openRemote(address);
    else if (!path.empty())
        openLocal(path);
}

void OpenBook::clearBook()
{
    header_ = {};
    entries_.clear();
    parents_.clear();
    icons_.clear();
    downloadFile_.reset();  // a download of the old book reports nothing to the next one
    downloadHolds_ = false;
    preparer_->bookChanged();
    currentEntry_ = -1;
    selectedRow_ = kNoSelection;
    rowsShown_ = false;
    tell([](OpenBookObserver* o) { o->catalogCleared(); });
}

void OpenBook::letGoOfBook()
{
    const bool hadBook = book_ != nullptr;
    book_.reset();
    clearBook();
    // Its page goes with it: whatever comes next, the page on screen is no longer this book's.
    if (hadBook) sendIfAlive(WindowRegistry::find(window_name::kPageView), {UM_PAGE_CLOSE, 0, 0, {}});
}

void OpenBook::openRemote(const std::string& address)
{
    const int mode = HandoverMode.load();
    std::string url = net::catalogUrlFromHandover(address, mode);
    if (url.empty()) {  // no server to be read in it: the book open stays
        showStatus(tr8("无法建立远程图书!"));
        return;
    }
    letGoOfBook();  // the storage in memory is reused: the old book must let go of it first
    if (!memoryBytes_) memoryBytes_ = cfb::MemoryLockBytes::create();
    std::string error;
    auto book = BookFile::createInMemory(memoryBytes_, &error);
    if (!book) {
        showStatus(tr8("无法建立远程图书!"));
        tellBookList({});  // the book that was open is closed
        return;
    }
    textLinkMode_ = mode == 1;
    auto fetch = std::make_shared<CatalogFetch>();
    fetch->url = std::move(url);
    std::string streamName;
    if (!net::isCatalogUrl(fetch->url)) {
        // A link to one text record: no catalog, the record becomes page 1's text.
        fetch->target = 0;
        streamName = pageStreamName(PageKind::Text, 0);
        showText = true;
    } else {
        fetch->target = -1;
        streamName = "Tree";
        showText = false;
    }
    fetch->stream = book->createStream(streamName, &error);
    fetch->storage = book->storage();
    if (!fetch->stream) {
        showStatus(tr8("无法建立远程图书!"));
        tellBookList({});
        return;
    }
    bookPath_.clear();
    bookFile_.reset();
    serverAddress_ = net::serverProgramUrl(fetch->url);
    book->writeUrl(serverAddress_);
    book_ = std::move(book);
    isRemote_ = true;
    remoteBookOpen = true;
    tellBookList({});
    startFetch(fetch);
    bringReaderForward(tr8("远程资料"));
}

void OpenBook::openLocal(const std::string& path)
{
    // The book still open when this one does not open.
    const std::string stillOpen = book_ && !isRemote_ ? bookPath_ : std::string();
    if (!cfb::CompoundStorage::isStorageFile(path)) {
        if (isRegularFile(path) && displayForUsersFile(path) != PageDisplay::Text)
            showUsersFile(path);
        else
            setStatus({});  // no catalog is coming: "下载:图书目录" would stay in the status line
        tellBookList(stillOpen);
        return;
    }
    if (!isOpenBook(path)) {
        cfb::OpenFailure failure = cfb::OpenFailure::None;
        auto book = BookFile::open(path, nullptr, cfb::Access::ReadWrite, &failure);
        // The book a download here is filling is read through the download's own storage.
        bool lent = false;
        if (!book && failure == cfb::OpenFailure::InUse)
            if (auto storage = library::borrowStorage(window_name::kDownThreadView, path)) {
                book = BookFile::borrow(std::move(storage), path);
                lent = true;
            }
        // A book the user may only read is read: its stored pages show, missing ones cannot be
        // fetched into it.
        if (!book && writeRefused(path)) book = BookFile::open(path, nullptr, cfb::Access::Read, &failure);
        if (!book) {
            // Most often another program (or another Folivo) holds the book open for writing.
            const QString name = pathText(path);
            if (failure == cfb::OpenFailure::InUse)
                tellUser(tr8("图书 %1 正被其他程序使用, 无法打开!").arg(name));
            else
                tellUser(tr8("无法打开图书 %1!").arg(name));
            setStatus({});
            tellBookList(stillOpen);
            return;
        }
        letGoOfBook();
        // Its pages arrive while it is shown: UM_PAGE_STORED marks them.
        downloadHolds_ = lent;
        book->readUrl();  // a book without "Url" still reads its stored pages
        serverAddress_ = book->serverAddress;
        book_ = std::move(book);
        bookPath_ = path;
        bookFile_ = fileIdOf(path);
        handle_->post(UM_CATALOG_READ);
    } else {
        setStatus(tr8("完成"));  // nothing to read again: "下载:图书目录" must not stay
    }
    tellBookList(bookPath_);
    isRemote_ = false;
    remoteBookOpen = false;
    textLinkMode_ = false;
    QString name = pathText(path);
    name = name.mid(name.lastIndexOf('/') + 1);
    if (const int dot = name.lastIndexOf('.'); dot > 0) name.truncate(dot);
    bringReaderForward(tr8("%1(本地)").arg(name));
}

bool OpenBook::isOpenBook(const std::string& path) const
{
    if (!book_ || isRemote_ || !bookFile_) return false;
    return fileIdOf(path) == bookFile_;
}

bool OpenBook::bookReadOnly() const
{
    return book_ && book_->storage()->access() == cfb::Access::Read;
}

void OpenBook::showUsersFile(const std::string& path)
{
    // A picture or a PDF file of the user's own: the page view shows it as it is and leaves it
    // where it is. The open book stays open; its entry opens again on the next click.
    const QString name = pathText(path).mid(pathText(path).lastIndexOf('/') + 1);
    const std::string title = name.toStdString();
    currentEntry_ = -1;
    // The reader comes forward, titled with the file's name, before the file is shown: a picture
    // of several frames then names the frame on screen in the title.
    bringReaderForward(name);
    if (WindowHandle view = WindowRegistry::find(window_name::kPageView))
        sendIfAlive(view, {UM_PAGE_SHOW, reinterpret_cast<WParam>(path.c_str()),
                           reinterpret_cast<LParam>(title.c_str()), UserFile{}});
    setStatus(tr8("完成"));
}

void OpenBook::readCatalog()
{
    if (!book_) return;
    unsigned version = 0;
    const CatalogStatus status = book_->readCatalog(nullptr, &version);
    if (status == CatalogStatus::Missing) return;
    if (status != CatalogStatus::Ok) {
        header_ = {};
        entries_.clear();
        tellUser(QString::fromStdString(catalogMessage(status, version)));
        return;
    }
    setStatus(tr8("打开图书"));
    header_ = book_->header;
    entries_ = std::move(book_->entries);
    book_->entries.clear();
    parents_ = catalogParents(entries_);
    publishBookBuffer();
    if (isRemote_) {
        // Pages fetched later go to a file, not to memory: a long book read from the server would
        // otherwise grow the program without bound.
        std::string error;
        const std::string temp = privateTempDir(&error);
        if (temp.empty() || !book_->moveToTemporary(temp, &error)) showStatus(tr8("无法建立临时文件!"));
    }
    sendIfAlive(WindowRegistry::find(window_name::kPageView), {UM_PAGE_DISCARD, 0, 0, {}});
    preparer_->bookChanged();
    showText = (header_.flags & kBookShowText) != 0;
    BookVersion = header_.version;
    contentEntryCount = header_.entryCount;
    contentFlags = header_.flags;
    currentPage = entries_.empty() ? -1 : 0;
    tell([](OpenBookObserver* o) { o->pageControlsReset(true); });
    showCatalog();
    setStatus(tr8("完成"));
    catalogFresh_ = !downloadHolds_;
}

void OpenBook::showCatalog()
{
    selectedRow_ = kNoSelection;
    rowsShown_ = false;
    tell([](OpenBookObserver* o) { o->catalogCleared(); });
    currentEntry_ = -1;
    if (textLinkMode_) {
        openEntry(0);
        return;
    }
    rootLabel_ = tr8("%1(%2)").arg(fromGbk(fixedField(header_.title, sizeof header_.title)),
                                   isRemote_ ? tr8("远程") : tr8("本地"));
    setCurrentBookLabel(rootLabel_.toStdString());
    icons_ = catalogIcons(entries_, parents_, isRemote_);
    rowsShown_ = true;
    tell([](OpenBookObserver* o) { o->catalogShown(); });

    if (isRemote_ && header_.startEntry >= 1 && header_.startEntry <= entries_.size()) {
        const int start = static_cast<int>(header_.startEntry) - 1;
        selectedRow_ = start;
        tell([start](OpenBookObserver* o) { o->entryChosen(start); });
        currentPage = start;
        showPageNumber(start + 1);
        openEntry(start);
    }
}

void OpenBook::openEntry(int index)
{
    pageRequested = true;
    if (index < 0 || !book_) return;
    if (index == currentEntry_ && showText == lastShownText_) return;
    if (static_cast<size_t>(index) >= entries_.size()) return;
    const int previousEntry = currentEntry_;
    const bool previousShown = lastShownText_;
    currentEntry_ = index;
    lastShownText_ = showText;
    const CatalogEntry& entry = entries_[static_cast<size_t>(index)];
    auto undo = [&] {
        // Nothing was opened: the same click must be able to try again.
        currentEntry_ = previousEntry;
        lastShownText_ = previousShown;
    };

    if (!textLinkMode_) {
        const int code = hasRow(index) ? iconOf(index) : -1;
        if (!isRemote_) {
            if (code == kIconPage && !entry.present) {
                undo();
                tellUser(tr8("请先下载再阅读!"));
                return;
            }
            if (code != kIconStoredPage) {
                if (hasRow(index)) tell([index](OpenBookObserver* o) { o->entryExpanded(index); });
                return;
            }
        }
    }
    // A book opened for reading only gets no page from the server: no login for it either.
    if (entryOpensPage(entry) && !serverAddress_.empty() && !bookReadOnly()) {
        if (book_->testPage(shownKind(), static_cast<uint32_t>(index)) != PageState::Complete &&
            sessionUserId().empty()) {
            const std::string bookId = fixedField(header_.bookId, sizeof header_.bookId);
            const BookFile* asked = book_.get();
            if (!askLogin(bookId)) {
                undo();
                return;
            }
            // The dialog runs its own event loop: the book may have been closed or replaced
            // meanwhile, and this entry is not the new book's.
            if (book_.get() != asked) return;
        }
    }
    if (preparer_->showPrepared(index)) return;
    fetch_->stopAndForward(handle_, {UM_PAGE_FETCH, 0, index, {}});
}

void OpenBook::fetchPage(int index, bool emptyFirst)
{
    if (!book_ || index < 0 || static_cast<size_t>(index) >= entries_.size()) return;
    const CatalogEntry& entry = entries_[static_cast<size_t>(index)];
    const auto i = static_cast<uint32_t>(index);
    if (!textLinkMode_) {
        setFetchingStatus(index);
        if (!entryOpensPage(entry)) return;
    }
    const PageKind kind = shownKind();
    if (bookReadOnly() && (emptyFirst || book_->testPage(kind, i) != PageState::Complete)) {
        // Nothing may be written into a book the user may only read: say so instead of failing
        // without a word.
        showStatus(tr8("图书文件只读, 无法下载该页!"));
        return;
    }
    if (emptyFirst) book_->emptyPage(kind, i);
    if (book_->testPage(kind, i) == PageState::Complete) {
        handle_->post(UM_PAGE_EXTRACT, 0, index);
        return;
    }
    if (serverAddress_.empty()) {
        // A book without "Url" cannot say where its missing pages are.
        showStatus(tr8("图书没有服务器地址, 无法下载该页!"));
        return;
    }
    auto fetch = pageFetch(index, kind);
    if (!fetch) {
        showStatus(tr8("无法写入图书文件!"));
        return;
    }
    startFetch(std::move(fetch));
}

std::shared_ptr<CatalogFetch> OpenBook::pageFetch(int index, PageKind kind)
{
    const std::string bookId = fixedField(header_.bookId, sizeof header_.bookId);
    const auto i = static_cast<uint32_t>(index);
    auto fetch = std::make_shared<CatalogFetch>();
    fetch->target = index;
    fetch->storage = book_->storage();
    const std::string name = pageStreamName(kind, i);
    std::string error;
    // An incomplete stream is continued from where it ends; the client resumes with a range.
    fetch->stream = fetch->storage->openStream(name, cfb::Access::ReadWrite, nullptr);
    if (!fetch->stream) fetch->stream = book_->createStream(name, &error);
    if (!fetch->stream) return nullptr;
    fetch->url = kind == PageKind::Text
                     ? net::pageTextSearchUrl(serverAddress_, bookId, header_.bookNumber, i,
                                              fixedField(header_.searchText, sizeof header_.searchText))
                     : net::pageImageUrl(serverAddress_, bookId, header_.bookNumber, i);
    return fetch;
}

void OpenBook::startFetch(std::shared_ptr<CatalogFetch> fetch)
{
    if (!fetch_->start(std::move(fetch), handle_)) showStatus(tr8("已有下载在进行"));
}

void OpenBook::extractPage(int index)
{
    fetch_->discard();
    if (!book_ || index < 0) return;
    const PageKind kind = showText || textLinkMode_ ? PageKind::Text : PageKind::Image;
    const auto i = static_cast<uint32_t>(index);
    if (book_->testPage(kind, i) == PageState::Missing) return;
    std::string error;
    const std::string temp = privateTempDir(&error);
    const std::string path = temp.empty() ? std::string() : book_->extractPage(kind, i, temp, &error);
    if (path.empty()) {
        showStatus(temp.empty() ? tr8("无法建立临时文件!") : tr8("该页数据不完整, 无法显示!"));
        return;
    }
    publishBookBuffer();
    const std::string title = pageTitle(index);
    if (WindowHandle view = WindowRegistry::find(window_name::kPageView)) {
        // The page view owns the file from here on.
        const bool picture = displayForPath(path) == PageDisplay::Picture;
        WindowMessage show{UM_PAGE_SHOW, reinterpret_cast<WParam>(path.c_str()),
                           reinterpret_cast<LParam>(title.c_str()), std::make_pair(path, title)};
        sendIfAlive(view, std::move(show));
        setStatus(tr8("完成"));
        preparer_->pageShown(index, picture);
        return;
    }
    std::remove(path.c_str());  // nobody to show it: no page file may outlive its use
    setStatus(tr8("完成"));
}

void OpenBook::setFetchingStatus(int index)
{
    const CatalogEntry& entry = entries_[static_cast<size_t>(index)];
    setStatus(tr8("下载:%1").arg(fromGbk(fixedField(entry.title, sizeof entry.title))));
}

std::string OpenBook::pageTitle(int index) const
{
    if (index >= 0 && static_cast<size_t>(index) < entries_.size()) {
        const CatalogEntry& entry = entries_[static_cast<size_t>(index)];
        return fixedField(header_.title, sizeof header_.title) + " - " + fixedField(entry.title, sizeof entry.title);
    }
    // A page reached through a link to one text record has no catalog to name it.
    return utf8ToGbk("远程资料");
}

void OpenBook::loginNeeded()
{
    const auto fetch = fetch_->current();
    if (!fetch) return;
    setSessionUserId({});
    std::string bookId = fixedField(header_.bookId, sizeof header_.bookId);
    if (bookId.empty()) bookId = net::recordListBookId(fetch->url);  // a catalog is still on its way
    const bool loggedIn = askLogin(bookId);
    // While the dialog was up another request may have replaced this fetch.
    if (fetch_->current() != fetch) return;
    if (loggedIn) {
        startFetch(fetch);
    } else {
        fetch->stream.reset();
        fetch->storage.reset();
        fetch_->discard();
    }
}

void OpenBook::closeBook()
{
    // A running fetch for the closed book gets its stop flag here (it lets go of the book when
    // its thread ends; the next request that goes through stop-and-forward waits for it). A
    // fetch waiting for a login is dropped with its hold on the book, so the file is free now.
    fetch_->release();
    book_.reset();
    clearBook();
    bookPath_.clear();
    bookFile_.reset();
    serverAddress_.clear();
    statusText_.clear();
    textLinkMode_ = false;
    rootLabel_.clear();
    setCurrentBookLabel({});
    remoteBookOpen = false;
    BookVersion = 0;
    contentEntryCount = 0;
    contentFlags = 0;
    currentPage = -1;
    tell([](OpenBookObserver* o) { o->pageControlsReset(false); });
    tell([](OpenBookObserver* o) { o->readerWanted(QString()); });
    tellBookList({});
    sendIfAlive(WindowRegistry::find(window_name::kPageView), {UM_PAGE_CLOSE, 0, 0, {}});
}

void OpenBook::handedToDownload(const std::string& folder, const std::string& name, const std::string& bookFile)
{
    catalogFresh_ = false;
    if (isRemote_) {
        downloadTarget_ = folder + name;
        downloadFile_ = fileIdOf(bookFile);
    }
}

bool OpenBook::isDownloadOfThisBook(const std::string& path) const
{
    if (isOpenBook(path)) return true;
    // A book read from the server is filled into the file its download created.
    return book_ && isRemote_ && downloadFile_ && fileIdOf(path) == downloadFile_;
}

void OpenBook::pageStored(const char* bookPath, int index)
{
    // A download of another book reports its pages too: only this book's pages are marked.
    if (!bookPath || !isDownloadOfThisBook(bookPath)) return;
    if (catalogFresh_ || index < 0 || static_cast<size_t>(index) >= entries_.size()) return;
    if (icons_.size() == entries_.size()) {
        markPageStored(icons_, parents_, index);
        for (int i = index; i >= 0; i = parents_[static_cast<size_t>(i)])
            if (hasRow(i)) tell([i](OpenBookObserver* o) { o->iconChanged(i); });
    }
    entries_[static_cast<size_t>(index)].present = 1;
}

LResult OpenBook::storageQuery(const char* path)
{
    if (!path || !isOpenBook(path)) return 0;
    // The caller takes its own reference with shared_from_this().
    return reinterpret_cast<LResult>(book_->storage().get());
}

void OpenBook::selectAndOpen(int index)
{
    if (hasRow(index)) {
        selectedRow_ = index;
        tell([index](OpenBookObserver* o) { o->entryChosen(index); });
    }
    openEntry(index);
}

int OpenBook::turnFrom() const
{
    if (selectedRow_ != kNoSelection) return selectedRow_;
    // A click on the catalog's empty space clears the selection but leaves the page on screen:
    // the turn goes on from that page. Before any page was opened it starts before the first.
    return currentEntry_ >= 0 ? currentPage.load() : kBookRow;
}

void OpenBook::previousPage()
{
    const int page = currentPage;
    if (page > 0) showPageNumber(page);
    for (int i = turnFrom() - 1; i >= 0; --i) {
        if (entryOpensPage(entries_[static_cast<size_t>(i)]) && hasRow(i)) {
            selectAndOpen(i);
            currentPage = i;
            showPageNumber(i + 1);
            break;
        }
    }
    // With nothing before it the page stays where it is.
    tell([](OpenBookObserver* o) { o->pageMovesChanged(); });
}

void OpenBook::nextPage()
{
    for (int i = std::max(turnFrom() + 1, 0); static_cast<size_t>(i) < entries_.size(); ++i) {
        if (entryOpensPage(entries_[static_cast<size_t>(i)]) && hasRow(i)) {
            selectAndOpen(i);
            currentPage = i;
            showPageNumber(i + 1);
            break;
        }
    }
    tell([](OpenBookObserver* o) { o->pageMovesChanged(); });
}

void OpenBook::gotoPage(int number)
{
    if (number < 1 || static_cast<size_t>(number) > entries_.size()) return;
    currentPage = number - 1;
    showPageNumber(number);
    selectAndOpen(number - 1);
    tell([](OpenBookObserver* o) { o->pageMovesChanged(); });
}

void OpenBook::firstLastPage(bool first)
{
    if (entries_.empty()) return;
    const int index = first ? 0 : static_cast<int>(entries_.size()) - 1;
    currentPage = index;
    showPageNumber(index + 1);
    selectAndOpen(index);
    tell([](OpenBookObserver* o) { o->pageMovesChanged(); });
}

// ---- the user's moves ----------------------------------------------------------------------

void OpenBook::chooseEntry(int index)
{
    currentPage = index;
    openEntry(index);
    showPageNumber(index + 1);
    tell([](OpenBookObserver* o) { o->pageMovesChanged(); });
}

void OpenBook::redownload(int index)
{
    if (!opensPage(index)) return;
    // The stream is emptied only after the running fetch has stopped: a fetch may be filling
    // that very stream. wParam 1 asks the page fetch to empty it first.
    fetch_->stopAndForward(handle_, {UM_PAGE_FETCH, 1, index, {}});
}

// ---- helpers -------------------------------------------------------------------------------

bool OpenBook::hasRow(int index) const
{
    return rowsShown_ && index >= 0 && static_cast<size_t>(index) < entries_.size();
}

bool OpenBook::opensPage(int index) const
{
    return book_ && index >= 0 && static_cast<size_t>(index) < entries_.size() &&
           entryOpensPage(entries_[static_cast<size_t>(index)]);
}

int OpenBook::iconOf(int index) const
{
    return index >= 0 && static_cast<size_t>(index) < icons_.size() ? icons_[static_cast<size_t>(index)] : -1;
}

PageKind OpenBook::shownKind() const
{
    return showText || textLinkMode_ ? PageKind::Text : PageKind::Image;
}

void OpenBook::setStatus(const QString& text)
{
    statusText_ = text;
    showStatus();
}

void OpenBook::showStatus(const QString& detail)
{
    const QString text = detail.isEmpty() ? statusText_ : statusText_ + ':' + detail;
    tell([&text](OpenBookObserver* o) { o->statusChanged(text); });
}

void OpenBook::showPageNumber(int number)
{
    tell([number](OpenBookObserver* o) { o->pageNumberChanged(number); });
}

void OpenBook::bringReaderForward(const QString& title)
{
    tell([&title](OpenBookObserver* o) { o->readerWanted(title); });
    sendIfAlive(WindowRegistry::find(window_name::kMainFrame), {UM_SELECT_PANE, 1, 0, {}});
}

void OpenBook::publishBookBuffer()
{
    // The PDF plug-in outlines the search words of a book read from the server; a local book
    // has nothing to search for.
    bookBuffer_.publish(isRemote_ ? fixedField(header_.searchText, sizeof header_.searchText) : std::string());
}

}  // namespace folivo
