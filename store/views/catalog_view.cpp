#include "store/views/catalog_view.h"

#include "reader/page_geometry.h"

#include "app/command_ids.h"
#include "app/core/app_state.h"
#include "app/core/catalog_state.h"
#include "app/core/gbk.h"
#include "app/core/messages.h"
#include "app/core/qt_window.h"
#include "app/core/user_dirs.h"
#include "app/core/window_registry.h"
#include "net/views/login_dialog.h"
#include "store/catalog_icons.h"
#include "net/protocol.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QSlider>
#include <QToolButton>
#include <QToolTip>

#include <QFile>

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>

namespace folivo {
namespace {

// An item's entry index travels in its type (UserType + 1 + index; the root is UserType), which
// costs no item data: a catalog of many thousand entries builds noticeably faster that way.
constexpr int kRootType = QTreeWidgetItem::UserType;

// Names under which the other windows are registered.
constexpr const char* kPageView = "PICTURE_VIEW";
constexpr const char* kBookList = "CBookListView";
constexpr const char* kMainFrame = "CMainFrame";

// Decodes GBK text for the interface. One conversion descriptor is kept per thread: a catalog
// of many thousand titles would otherwise spend most of its build time opening descriptors.
QString fromGbk(std::string_view gbk)
{
    bool ascii = true;
    for (unsigned char c : gbk)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) return QString::fromLatin1(gbk.data(), static_cast<qsizetype>(gbk.size()));
    struct Descriptor {
        iconv_t cd = iconv_open("UTF-8", "GBK");
        ~Descriptor()
        {
            if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
        }
    };
    thread_local Descriptor d;
    if (d.cd == reinterpret_cast<iconv_t>(-1)) return QString::fromStdString(gbkToUtf8(gbk));
    std::string out(gbk.size() * 2 + 4, '\0');
    char* src = const_cast<char*>(gbk.data());
    size_t srcLeft = gbk.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    iconv(d.cd, nullptr, nullptr, nullptr, nullptr);
    while (srcLeft > 0) {
        if (iconv(d.cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) break;  // cannot happen: UTF-8 needs at most 1.5 bytes per GBK byte
        // A byte that is not GBK becomes '?', as everywhere else in the program.
        if (dstLeft == 0) break;
        *dst++ = '?';
        --dstLeft;
        ++src;
        --srcLeft;
        iconv(d.cd, nullptr, nullptr, nullptr, nullptr);
    }
    return QString::fromUtf8(out.data(), static_cast<qsizetype>(dst - out.data()));
}

// A fixed-width text field of a book record, up to its NUL.
std::string field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

QString tr8(const char* utf8) { return QString::fromUtf8(utf8); }

// A file's identity on disk. Two paths name the same book when they reach the same file, however
// they are spelled: "a.QVB" and "A.QVB" are two books, a symbolic link or a relative path to the
// open book is that book.
std::optional<CCatalogView::FileId> fileIdOf(const std::string& path)
{
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return CCatalogView::FileId{st.st_dev, st.st_ino};
}

// True when the file may not be opened for writing (no permission, a read-only file system, an
// immutable file); other failures (missing, locked) are no reason to read it read-only.
bool writeRefused(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EACCES || errno == EROFS || errno == EPERM;
}

bool isRegularFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A path's bytes for the interface (file names are UTF-8 here).
QString pathText(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

class CheckGuard {
public:
    explicit CheckGuard(bool& flag) : flag_(flag), old_(flag) { flag_ = true; }
    ~CheckGuard() { flag_ = old_; }

private:
    bool& flag_;
    bool old_;
};

}  // namespace

QIcon CCatalogView::icon(int code)
{
    static std::map<int, QIcon> cache;
    auto it = cache.find(code);
    if (it != cache.end()) return it->second;
    QIcon i(QStringLiteral(":/catalog/catalog-%1.png").arg(code));
    cache.emplace(code, i);
    return i;
}

CCatalogView::CCatalogView(CatalogHost host, QWidget* parent)
    : QTreeWidget(parent), host_(std::move(host)), fetch_(std::make_unique<FetchSlot>())
{
    setObjectName("CCatalogView");
    setColumnCount(1);
    setHeaderHidden(true);
    setRootIsDecorated(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setAllColumnsShowFocus(true);
    setUniformRowHeights(true);  // a catalog of thousands of entries lays out at once
    setIconSize(QSize(16, 16));
    setMouseTracking(true);      // hovered rows light up as the pointer passes
    setExpandsOnDoubleClick(true);

    handleOwner_ = new QObject(this);
    handle_ = makeQtWindow(handleOwner_, this);
    WindowRegistry::add("CCatalogView", handle_);
    bookBuffer_.open();

    connect(this, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) { onItemClicked(item); });
    connect(this, &QTreeWidget::itemChanged, this, &CCatalogView::onItemChanged);

    showMessage_ = [this](const QString& text) { QMessageBox::critical(this, tr8("消息"), text); };
    loginPrompt_ = [this](const std::string& server, const std::string& bookId) {
        net::LoginDialog dialog(server, bookId, this);
        return dialog.exec() == QDialog::Accepted;
    };
}

CCatalogView::~CCatalogView()
{
    // The program ends: no worker reports any more, and a running fetch is stopped. The handle
    // dies first, so a worker blocked in a send to this view is released instead of waited for.
    ShuttingDown = true;
    WindowRegistry::remove("CCatalogView", handle_);
    delete handleOwner_;
    handleOwner_ = nullptr;
    fetch_->stopAndForward(nullptr, {});
    fetch_->joinAll();
    destroyPageControls();
}

// ---- messages ------------------------------------------------------------------------------

LResult CCatalogView::onMessage(const WindowMessage& m)
{
    // No failure of one request may leave the view half changed or reach the sender.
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
        case UM_PAGE_STORED: pageStored(static_cast<int>(m.lParam)); return 0;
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
        case UM_CATALOG_FETCH_EXCEPTION: showMessage_(tr8("函数异常 DownLoadPage!")); return 0;
        default: return 0;
        }
    } catch (...) {
        return 0;
    }
}

void CCatalogView::requestOpen(const WindowMessage& m)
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

void CCatalogView::openNow(const WindowMessage& m)
{
    const std::string address = m.wParam ? reinterpret_cast<const char*>(m.wParam) : "";
    const std::string path = m.lParam ? reinterpret_cast<const char*>(m.lParam) : "";
    if (!address.empty())
        openRemote(address);
    else if (!path.empty())
        openLocal(path);
}

void CCatalogView::clearBook()
{
    CheckGuard guard(updatingChecks_);
    clear();
    items_.clear();
    header_ = {};
    entries_.clear();
    parents_.clear();
    icons_.clear();
    checkedCount_ = 0;
    currentEntry_ = -1;
}

void CCatalogView::openRemote(const std::string& address)
{
    book_.reset();  // the storage in memory is reused: the old book must let go of it first
    clearBook();
    if (!memoryBytes_) memoryBytes_ = cfb::MemoryLockBytes::create();
    std::string error;
    auto book = BookFile::createInMemory(memoryBytes_, &error);
    if (!book) {
        showStatus(fromGbk(error));
        return;
    }
    const int mode = HandoverMode.load();
    textLinkMode_ = mode == 1;
    auto fetch = std::make_shared<CatalogFetch>();
    fetch->url = net::catalogUrlFromHandover(address, mode);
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
        showStatus(fromGbk(error));
        return;
    }
    bookPath_.clear();
    bookFile_.reset();
    serverAddress_ = net::serverProgramUrl(fetch->url);
    book->writeUrl(serverAddress_);
    book_ = std::move(book);
    isRemote_ = true;
    remoteBookOpen = true;
    sendIfAlive(WindowRegistry::find(kBookList), {UM_BOOKLIST_UNMARK, 0, 0, {}});
    startFetch(fetch);
    bringReaderForward(tr8("远程资料"));
}

void CCatalogView::openLocal(const std::string& path)
{
    if (!cfb::CompoundStorage::isStorageFile(path)) {
        if (isRegularFile(path) && displayForPath(path) == PageDisplay::Picture)
            showUserPicture(path);
        else
            setStatus({});  // no catalog is coming: "下载:图书目录" would stay in the status line
        return;
    }
    if (!isOpenBook(path)) {
        std::string error;
        auto book = BookFile::open(path, &error);
        // A book the user may only read is read: its stored pages show, missing ones cannot be
        // fetched into it.
        if (!book && writeRefused(path)) book = BookFile::open(path, &error, cfb::Access::Read);
        if (!book) {
            // Most often another program (or another Folivo) holds the book open for writing.
            const QString name = pathText(path);
            if (error.find("in use") != std::string::npos || error.find("already open") != std::string::npos)
                showMessage_(tr8("图书 %1 正被其他程序使用, 无法打开!").arg(name));
            else
                showMessage_(tr8("无法打开图书 %1!").arg(name));
            setStatus({});
            return;
        }
        book_.reset();
        clearBook();
        book->readUrl();  // a book without "Url" still reads its stored pages
        serverAddress_ = book->serverAddress;
        book_ = std::move(book);
        bookPath_ = path;
        bookFile_ = fileIdOf(path);
        handle_->post(UM_CATALOG_READ);
        sendIfAlive(WindowRegistry::find(kBookList), {UM_BOOKLIST_UNMARK, 0, 0, {}});
    }
    isRemote_ = false;
    remoteBookOpen = false;
    textLinkMode_ = false;
    QString name = pathText(path);
    name = name.mid(name.lastIndexOf('/') + 1);
    if (const int dot = name.lastIndexOf('.'); dot > 0) name.truncate(dot);
    bringReaderForward(tr8("%1(本地)").arg(name));
}

bool CCatalogView::isOpenBook(const std::string& path) const
{
    if (!book_ || isRemote_ || !bookFile_) return false;
    return fileIdOf(path) == bookFile_;
}

bool CCatalogView::bookReadOnly() const
{
    return book_ && book_->storage()->access() == cfb::Access::Read;
}

void CCatalogView::showUserPicture(const std::string& path)
{
    // The picture is the user's own file: the page view shows it as it is and leaves it where
    // it is. The open book stays open; its entry opens again on the next click.
    const QString name = pathText(path).mid(pathText(path).lastIndexOf('/') + 1);
    const std::string title = name.toStdString();
    currentEntry_ = -1;
    if (WindowHandle view = WindowRegistry::find(kPageView))
        sendIfAlive(view, {UM_PAGE_SHOW, reinterpret_cast<WParam>(path.c_str()), reinterpret_cast<LParam>(title.c_str()),
                           UserFile{}});
    setStatus(tr8("完成"));
    bringReaderForward(name);
}

void CCatalogView::readCatalog()
{
    if (!book_) return;
    std::string detail;
    const CatalogStatus status = book_->readCatalog(&detail);
    if (status == CatalogStatus::Missing) return;
    if (status != CatalogStatus::Ok) {
        unsigned version = 0;
        if (status == CatalogStatus::Unsupported) {
            const size_t digits = detail.find_last_not_of("0123456789");
            version = static_cast<unsigned>(std::strtoul(detail.c_str() + digits + 1, nullptr, 10));
        }
        header_ = {};
        entries_.clear();
        showMessage_(QString::fromStdString(catalogMessage(status, version)));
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
        if (temp.empty() || !book_->moveToTemporary(temp, &error)) showStatus(fromGbk(error));
    }
    sendIfAlive(WindowRegistry::find(kPageView), {UM_PAGE_DISCARD, 0, 0, {}});
    showText = (header_.flags & kBookShowText) != 0;
    BookVersion = header_.version;
    contentEntryCount = header_.entryCount;
    contentFlags = header_.flags;
    currentPage = entries_.empty() ? -1 : 0;
    rebuildPageControls();
    buildTree();
    setStatus(tr8("完成"));
    catalogFresh_ = true;
}

void CCatalogView::buildTree()
{
    {
        CheckGuard guard(updatingChecks_);
        clear();
        items_.assign(entries_.size(), nullptr);
        checkedCount_ = 0;
    }
    currentEntry_ = -1;
    if (textLinkMode_) {
        openEntry(0);
        return;
    }
    CheckGuard guard(updatingChecks_);
    rootLabel_ = tr8("%1(%2)").arg(fromGbk(field(header_.title, sizeof header_.title)),
                                   isRemote_ ? tr8("远程") : tr8("本地"));
    setCurrentBookLabel(rootLabel_.toStdString());
    icons_ = catalogIcons(entries_, parents_, isRemote_);

    const Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
    auto* root = new QTreeWidgetItem(QStringList(rootLabel_), kRootType);
    root->setIcon(0, icon(kIconBook));
    root->setFlags(flags);
    root->setCheckState(0, Qt::Unchecked);
    // Items are made and linked before the root joins the tree, so the view takes them in one
    // insertion instead of one per entry.
    for (size_t i = 0; i < entries_.size(); ++i) {
        const int parent = parents_[i];
        QTreeWidgetItem* above = parent < 0 ? root : items_[static_cast<size_t>(parent)];
        auto* item = new QTreeWidgetItem(above, QStringList(fromGbk(field(entries_[i].title, sizeof entries_[i].title))),
                                         kRootType + 1 + static_cast<int>(i));
        item->setFlags(flags);
        item->setCheckState(0, Qt::Unchecked);
        items_[i] = item;
    }
    for (size_t i = 0; i < entries_.size(); ++i) {
        items_[i]->setIcon(0, icon(icons_[i]));
    }
    addTopLevelItem(root);
    root->setExpanded(true);

    if (isRemote_ && header_.startEntry >= 1 && header_.startEntry <= entries_.size()) {
        const int start = static_cast<int>(header_.startEntry) - 1;
        QTreeWidgetItem* item = items_[static_cast<size_t>(start)];
        scrollToItem(item);
        setCurrentItem(item);
        currentPage = start;
        showPageNumber(start + 1);
        openEntry(start);
    }
}

void CCatalogView::openEntry(int index)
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
        QTreeWidgetItem* item = itemOf(index);
        const int code = item ? iconOf(item) : -1;
        if (!isRemote_) {
            if (code == kIconPage && !entry.present) {
                undo();
                showMessage_(tr8("请先下载再阅读!"));
                return;
            }
            if (code != kIconStoredPage) {
                if (item) item->setExpanded(true);
                return;
            }
        }
    }
    // A book opened for reading only gets no page from the server: no login for it either.
    if (entryOpensPage(entry) && !serverAddress_.empty() && !bookReadOnly()) {
        if (book_->testPage(shownKind(), static_cast<uint32_t>(index)) != PageState::Complete &&
            sessionUserId().empty()) {
            const std::string bookId = field(header_.bookId, sizeof header_.bookId);
            const BookFile* asked = book_.get();
            if (!loginPrompt_(serverAddress_, bookId)) {
                undo();
                return;
            }
            // The dialog runs its own event loop: the book may have been closed or replaced
            // meanwhile, and this entry is not the new book's.
            if (book_.get() != asked) return;
        }
    }
    fetch_->stopAndForward(handle_, {UM_PAGE_FETCH, 0, index, {}});
}

void CCatalogView::fetchPage(int index, bool emptyFirst)
{
    if (!book_ || index < 0 || static_cast<size_t>(index) >= entries_.size()) return;
    const CatalogEntry& entry = entries_[static_cast<size_t>(index)];
    const std::string bookId = field(header_.bookId, sizeof header_.bookId);
    const std::string search = field(header_.searchText, sizeof header_.searchText);
    const auto i = static_cast<uint32_t>(index);
    PageKind kind = PageKind::Text;
    std::string url;
    if (textLinkMode_) {
        url = net::pageTextSearchUrl(serverAddress_, bookId, header_.bookNumber, i, search);
    } else {
        setStatus(tr8("下载:%1").arg(fromGbk(field(entry.title, sizeof entry.title))));
        if (!entryOpensPage(entry)) return;
        kind = showText ? PageKind::Text : PageKind::Image;
        url = showText ? net::pageTextSearchUrl(serverAddress_, bookId, header_.bookNumber, i, search)
                       : net::pageImageUrl(serverAddress_, bookId, header_.bookNumber, i);
    }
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
    auto fetch = std::make_shared<CatalogFetch>();
    fetch->target = index;
    fetch->storage = book_->storage();
    const std::string name = pageStreamName(kind, i);
    std::string error;
    // An incomplete stream is continued from where it ends; the client resumes with a range.
    fetch->stream = fetch->storage->openStream(name, cfb::Access::ReadWrite, nullptr);
    if (!fetch->stream) fetch->stream = book_->createStream(name, &error);
    if (!fetch->stream) {
        showStatus(fromGbk(error));
        return;
    }
    fetch->url = url;
    startFetch(std::move(fetch));
}

void CCatalogView::startFetch(std::shared_ptr<CatalogFetch> fetch)
{
    if (!fetch_->start(std::move(fetch), handle_)) showStatus(tr8("已有下载在进行"));
}

void CCatalogView::extractPage(int index)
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
        showStatus(fromGbk(error));
        return;
    }
    publishBookBuffer();
    std::string title;
    if (!entries_.empty() && static_cast<size_t>(index) < entries_.size()) {
        const CatalogEntry& entry = entries_[i];
        title = field(header_.title, sizeof header_.title) + " - " + field(entry.title, sizeof entry.title);
    } else {
        // A page reached through a link to one text record has no catalog to name it.
        title = utf8ToGbk("远程资料");
    }
    if (WindowHandle view = WindowRegistry::find(kPageView)) {
        // The page view owns the file from here on.
        WindowMessage show{UM_PAGE_SHOW, reinterpret_cast<WParam>(path.c_str()), reinterpret_cast<LParam>(title.c_str()),
                           std::make_pair(path, title)};
        sendIfAlive(view, std::move(show));
    } else {
        std::remove(path.c_str());  // nobody to show it: no page file may outlive its use
    }
    setStatus(tr8("完成"));
}

void CCatalogView::loginNeeded()
{
    const auto fetch = fetch_->current();
    if (!fetch) return;
    setSessionUserId({});
    std::string bookId = field(header_.bookId, sizeof header_.bookId);
    if (bookId.empty()) bookId = net::recordListBookId(fetch->url);  // a catalog is still on its way
    const bool loggedIn = loginPrompt_(serverAddress_, bookId);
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

void CCatalogView::closeBook()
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
    destroyPageControls();
    if (host_.activateReader) host_.activateReader();
    if (host_.setDocumentTitle) host_.setDocumentTitle(QString());
    sendIfAlive(WindowRegistry::find(kBookList), {UM_BOOKLIST_UNMARK, 0, 0, {}});
    sendIfAlive(WindowRegistry::find(kPageView), {UM_PAGE_CLOSE, 0, 0, {}});
}

void CCatalogView::pageStored(int index)
{
    if (catalogFresh_ || index < 0 || static_cast<size_t>(index) >= entries_.size()) return;
    if (icons_.size() == entries_.size()) {
        markPageStored(icons_, parents_, index);
        CheckGuard guard(updatingChecks_);
        for (int i = index; i >= 0; i = parents_[static_cast<size_t>(i)])
            if (QTreeWidgetItem* item = itemOf(i)) setItemIcon(item, icons_[static_cast<size_t>(i)]);
    }
    entries_[static_cast<size_t>(index)].present = 1;
}

LResult CCatalogView::storageQuery(const char* path)
{
    if (!path || !isOpenBook(path)) return 0;
    // The caller takes its own reference with shared_from_this().
    return reinterpret_cast<LResult>(book_->storage().get());
}

// ---- moves ---------------------------------------------------------------------------------

void CCatalogView::onItemClicked(QTreeWidgetItem* item)
{
    if (checkToggled_) {  // the click went to the check box
        checkToggled_ = false;
        return;
    }
    if (!item) return;
    QTreeWidgetItem* selected = currentItem();
    const int index = selected ? indexOf(selected) : -1;
    currentPage = index;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    openEntry(index);
    showPageNumber(index + 1);
    QApplication::restoreOverrideCursor();
    updatePageButtons();
    if (host_.activateReader) host_.activateReader();
    sendIfAlive(WindowRegistry::find(kMainFrame), {UM_SELECT_PANE, 1, 0, {}});
}

void CCatalogView::selectAndOpen(int index)
{
    if (QTreeWidgetItem* item = itemOf(index)) {
        setCurrentItem(item);
        scrollToItem(item);
    }
    openEntry(index);
}

void CCatalogView::previousPage()
{
    const int page = currentPage;
    if (page > 0) showPageNumber(page);
    QTreeWidgetItem* selected = currentItem();
    if (!selected || !selected->isSelected()) return;
    for (int i = indexOf(selected) - 1; i >= 0; --i) {
        if (entryOpensPage(entries_[static_cast<size_t>(i)]) && itemOf(i)) {
            selectAndOpen(i);
            currentPage = i;
            showPageNumber(i + 1);
            break;
        }
    }
    // With nothing before it the page stays where it is.
    updatePageButtons();
}

void CCatalogView::nextPage()
{
    QTreeWidgetItem* selected = currentItem();
    const int from = selected && selected->isSelected() ? indexOf(selected) + 1 : 0;
    for (int i = std::max(from, 0); static_cast<size_t>(i) < entries_.size(); ++i) {
        if (entryOpensPage(entries_[static_cast<size_t>(i)]) && itemOf(i)) {
            selectAndOpen(i);
            currentPage = i;
            showPageNumber(i + 1);
            break;
        }
    }
    updatePageButtons();
}

void CCatalogView::gotoPage(int number)
{
    if (number < 1 || static_cast<size_t>(number) > entries_.size()) return;
    currentPage = number - 1;
    showPageNumber(number);
    selectAndOpen(number - 1);
    updatePageButtons();
}

void CCatalogView::firstLastPage(bool first)
{
    if (entries_.empty()) return;
    const int index = first ? 0 : static_cast<int>(entries_.size()) - 1;
    currentPage = index;
    showPageNumber(index + 1);
    selectAndOpen(index);
    updatePageButtons();
}

void CCatalogView::showPageNumber(int number)
{
    if (slider_) {
        settingSlider_ = true;
        slider_->setValue(number);
        settingSlider_ = false;
    }
    if (pageLabel_) pageLabel_->setText(QString::fromStdString(sliderPageText(number)));
}

void CCatalogView::updatePageButtons()
{
    if (!buttons_[0]) return;
    const PageNavState state = pageNavState(currentPage, static_cast<int>(entries_.size()));
    buttons_[0]->setEnabled(state.first);
    buttons_[1]->setEnabled(state.prev);
    buttons_[2]->setEnabled(state.next);
    buttons_[3]->setEnabled(state.last);
}

void CCatalogView::rebuildPageControls()
{
    destroyPageControls();
    if (!host_.statusPane) return;
    auto holderLayout = [](QWidget* holder) {
        auto* layout = holder->layout();
        if (!layout) {
            layout = new QHBoxLayout(holder);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(0);
        }
        return layout;
    };
    struct Button {
        int pane;
        const char* text;
        const char* name;
        unsigned message;
        WParam wParam;
    };
    const Button buttons[4] = {
        {1, "首页", "1028", UM_PAGE_FIRST_LAST, 1},
        {2, "前一页", "1026", UM_PAGE_PREV, 0},
        {3, "后一页", "1027", UM_PAGE_NEXT, 0},
        {4, "尾页", "1029", UM_PAGE_FIRST_LAST, 0},
    };
    for (size_t b = 0; b < 4; ++b) {
        QWidget* holder = host_.statusPane(buttons[b].pane);
        if (!holder) continue;
        auto* button = new QToolButton(holder);
        button->setObjectName(buttons[b].name);
        button->setText(tr8(buttons[b].text));
        button->setAutoRaise(true);
        button->setFocusPolicy(Qt::NoFocus);
        button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        connect(button, &QToolButton::clicked, this, [this, m = buttons[b].message, w = buttons[b].wParam] {
            handle_->send(m, w, 0);
        });
        holderLayout(holder)->addWidget(button);
        buttons_[b] = button;
    }
    if (QWidget* holder = host_.statusPane(5)) {
        slider_ = new QSlider(Qt::Horizontal, holder);
        slider_->setObjectName("1023");
        slider_->setRange(1, std::max(1, static_cast<int>(entries_.size())));
        slider_->setTickInterval(1);
        slider_->setTickPosition(QSlider::TicksBelow);
        slider_->setPageStep(1);
        slider_->setFocusPolicy(Qt::NoFocus);
        // The number follows the slider at once; the page opens only when the slider is let go.
        connect(slider_, &QSlider::valueChanged, this, [this](int value) {
            if (settingSlider_) return;
            if (pageLabel_) pageLabel_->setText(QString::fromStdString(sliderPageText(value)));
            if (!slider_->isSliderDown()) handle_->send(UM_PAGE_GOTO, static_cast<WParam>(value), 0);
        });
        connect(slider_, &QSlider::sliderReleased, this,
                [this] { handle_->send(UM_PAGE_GOTO, static_cast<WParam>(slider_->value()), 0); });
        holderLayout(holder)->addWidget(slider_);
    }
    if (QWidget* holder = host_.statusPane(6)) {
        pageLabel_ = new QLabel(holder);
        pageLabel_->setObjectName("1025");
        holderLayout(holder)->addWidget(pageLabel_);
    }
    showPageNumber(currentPage + 1);
    updatePageButtons();
}

void CCatalogView::destroyPageControls()
{
    for (auto& b : buttons_) delete b.data();
    delete slider_.data();
    delete pageLabel_.data();
}

// ---- check boxes ---------------------------------------------------------------------------

void CCatalogView::setCheck(QTreeWidgetItem* item, Qt::CheckState state)
{
    const Qt::CheckState old = item->checkState(0);
    if (old == state) return;
    if (old == Qt::Checked) checkedCount_ = std::max(0, checkedCount_ - 1);
    if (state == Qt::Checked) ++checkedCount_;
    item->setCheckState(0, state);
}

void CCatalogView::onItemChanged(QTreeWidgetItem* item, int)
{
    if (updatingChecks_ || !item) return;
    // Only the user's click on a check box gets here (every change made by this view is guarded):
    // the item went from checked to unchecked, or from unchecked or partly checked to checked.
    checkToggled_ = true;
    CheckGuard guard(updatingChecks_);
    const Qt::CheckState state = item->checkState(0) == Qt::Checked ? Qt::Checked : Qt::Unchecked;
    if (state == Qt::Checked)
        ++checkedCount_;
    else
        checkedCount_ = std::max(0, checkedCount_ - 1);
    std::vector<QTreeWidgetItem*> pending;
    for (int c = 0; c < item->childCount(); ++c) pending.push_back(item->child(c));
    while (!pending.empty()) {
        QTreeWidgetItem* d = pending.back();
        pending.pop_back();
        setCheck(d, state);
        for (int c = 0; c < d->childCount(); ++c) pending.push_back(d->child(c));
    }
    for (QTreeWidgetItem* p = item->parent(); p; p = p->parent()) {
        bool allChecked = true, allUnchecked = true;
        for (int c = 0; c < p->childCount(); ++c) {
            const Qt::CheckState s = p->child(c)->checkState(0);
            allChecked = allChecked && s == Qt::Checked;
            allUnchecked = allUnchecked && s == Qt::Unchecked;
        }
        setCheck(p, allChecked ? Qt::Checked : allUnchecked ? Qt::Unchecked : Qt::PartiallyChecked);
    }
}

// ---- commands, keys, menu ------------------------------------------------------------------

std::optional<CommandState> CCatalogView::commandState(int id)
{
    // Both commands belong to the catalog only while it has the focus; otherwise the book list
    // may take "关闭".
    if (!hasFocus()) return std::nullopt;
    if (id == cmd::CloseBook) return CommandState{book_ != nullptr, std::nullopt};
    if (id == cmd::Redownload) {
        const int index = indexOf(currentItem());
        const bool ok = book_ && index >= 0 && static_cast<size_t>(index) < entries_.size() &&
                        entryOpensPage(entries_[static_cast<size_t>(index)]);
        return CommandState{ok, std::nullopt};
    }
    return std::nullopt;
}

void CCatalogView::runCommand(int id)
{
    try {
        if (id == cmd::CloseBook)
            closeBook();
        else if (id == cmd::Redownload)
            redownload();
    } catch (...) {
    }
}

void CCatalogView::redownload()
{
    QTreeWidgetItem* item = fromMenu_ ? menuHitItem_ : currentItem();
    const int index = indexOf(item);
    if (!book_ || index < 0 || static_cast<size_t>(index) >= entries_.size()) return;
    if (!entryOpensPage(entries_[static_cast<size_t>(index)])) return;
    // The stream is emptied only after the running fetch has stopped: a fetch may be filling
    // that very stream. wParam 1 asks the page fetch to empty it first.
    fetch_->stopAndForward(handle_, {UM_PAGE_FETCH, 1, index, {}});
}

void CCatalogView::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        onItemClicked(currentItem());
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

void CCatalogView::mousePressEvent(QMouseEvent* event)
{
    checkToggled_ = false;
    QTreeWidget::mousePressEvent(event);
}

bool CCatalogView::viewportEvent(QEvent* event)
{
    // Info tips: a title cut off by the pane's width is shown whole under the pointer.
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        if (QTreeWidgetItem* item = itemAt(help->pos())) {
            const QRect rect = visualItemRect(item);
            const int needed = fontMetrics().horizontalAdvance(item->text(0)) + rect.left() + 40;
            if (needed > viewport()->width()) {
                QToolTip::showText(help->globalPos(), item->text(0), viewport());
                return true;
            }
        }
        QToolTip::hideText();
        return true;
    }
    return QTreeWidget::viewportEvent(event);
}

void CCatalogView::contextMenuEvent(QContextMenuEvent* event)
{
    menuCaretItem_ = currentItem();
    menuHitItem_ = itemAt(event->pos());
    // While the menu is open the item under the pointer is the one shown highlighted.
    if (menuHitItem_) setCurrentItem(menuHitItem_);
    QMenu menu(this);
    menu.setTitle(tr8("下载图书"));
    QAction* again = menu.addAction(tr8("重新下载"));
    const int hit = indexOf(menuHitItem_);
    again->setEnabled(book_ && hit >= 0 && static_cast<size_t>(hit) < entries_.size() &&
                      entryOpensPage(entries_[static_cast<size_t>(hit)]));
    QAction* close = menu.addAction(tr8("关闭图书"));
    close->setEnabled(book_ != nullptr);
    QAction* chosen = menu.exec(event->globalPos());
    if (menuCaretItem_)
        setCurrentItem(menuCaretItem_);
    else
        clearSelection();
    menuMessagePos_ = event->globalPos();
    if (chosen == again) {
        fromMenu_ = true;
        runCommand(cmd::Redownload);
        fromMenu_ = false;
    } else if (chosen == close) {
        runCommand(cmd::CloseBook);
    }
}

// ---- helpers -------------------------------------------------------------------------------

QTreeWidgetItem* CCatalogView::itemOf(int index) const
{
    if (index < 0 || static_cast<size_t>(index) >= items_.size()) return nullptr;
    return items_[static_cast<size_t>(index)];
}

int CCatalogView::iconOf(const QTreeWidgetItem* item) const
{
    if (!item) return -1;
    const int index = indexOf(item);
    if (index < 0) return kIconBook;
    return static_cast<size_t>(index) < icons_.size() ? icons_[static_cast<size_t>(index)] : -1;
}

int CCatalogView::indexOf(const QTreeWidgetItem* item)
{
    if (!item) return -1;
    return item->type() > kRootType ? item->type() - kRootType - 1 : -1;
}

void CCatalogView::setItemIcon(QTreeWidgetItem* item, int code)
{
    if (const int index = indexOf(item); index >= 0 && static_cast<size_t>(index) < icons_.size())
        icons_[static_cast<size_t>(index)] = code;
    item->setIcon(0, icon(code));
}

PageKind CCatalogView::shownKind() const
{
    return showText || textLinkMode_ ? PageKind::Text : PageKind::Image;
}

void CCatalogView::setStatus(const QString& text)
{
    statusText_ = text;
    showStatus();
}

void CCatalogView::showStatus(const QString& detail)
{
    const QString text = detail.isEmpty() ? statusText_ : statusText_ + ':' + detail;
    if (host_.setMessageText) host_.setMessageText(text);
}

void CCatalogView::bringReaderForward(const QString& title)
{
    if (host_.activateReader) host_.activateReader();
    if (host_.setDocumentTitle) host_.setDocumentTitle(title);
    sendIfAlive(WindowRegistry::find(kMainFrame), {UM_SELECT_PANE, 1, 0, {}});
}

void CCatalogView::publishBookBuffer()
{
    // The PDF plug-in outlines the search words of a book read from the server; a local book
    // has nothing to search for.
    bookBuffer_.publish(isRemote_ ? field(header_.searchText, sizeof header_.searchText) : std::string());
}

}  // namespace folivo
