#include "store/catalog_download.h"

#include "app/core/messages.h"
#include "app/core/window_names.h"
#include "app/core/window_registry.h"
#include "store/catalog_text.h"
#include "store/library.h"
#include "store/open_book.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <tuple>

namespace folivo {
namespace {

// "<folder>/" and what follows it.
std::pair<std::string, std::string> splitPath(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {std::string(), path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// A local book's target: its own file, as the folder and the real file name. Refused (nullopt)
// when the name is no book file's, since the task list holds books only, or when the path no
// longer reaches the file that is open: whatever is there now is another book.
std::optional<std::pair<std::string, std::string>> localTarget(const OpenBook& book)
{
    auto target = splitPath(book.bookPath());
    if (!library::isBookFileName(target.second) || !book.isOpenBook(book.bookPath())) return std::nullopt;
    return target;
}

std::string refusal(const OpenBook& book)
{
    return "无法下载图书:" + splitPath(book.bookPath()).second;
}

bool sameBook(const BookHeader& a, const BookHeader& b)
{
    return std::memcmp(a.bookId, b.bookId, sizeof a.bookId) == 0 && a.bookNumber == b.bookNumber;
}

// True when the file at `path` holds the book of `header`: opened here, or borrowed from the
// download engine while a task of it runs.
bool holdsBook(const std::string& path, const BookHeader& header)
{
    if (auto file = cfb::CompoundStorage::open(path, cfb::Access::ReadWrite)) {
        const auto own = library::readCatalogHeader(*file);
        return own && sameBook(*own, header);
    }
    if (const auto held = library::borrowStorage(window_name::kDownThreadView, path)) {
        const auto own = library::readCatalogHeader(*held);
        return own && sameBook(*own, header);
    }
    return false;
}

// Makes the book file `path` anew from the book read from the server: server address and
// catalog first, committed, so that a kill leaves a book the engine can finish; then the page
// images already fetched for the pages of the task. False (the file removed) when it fails.
bool copyRemoteBook(const std::shared_ptr<cfb::CompoundStorage>& source, const std::string& path,
                    const std::vector<std::uint32_t>& pages, std::string* error)
{
    struct stat st {};
    const bool existed = ::lstat(path.c_str(), &st) == 0;
    auto target = BookFile::create(path, error);
    if (!target) {
        // A file that was not there before is this call's own, whatever state it was left in;
        // one that was there may be another program's, held open: it is left alone.
        if (!existed) std::remove(path.c_str());
        return false;
    }
    auto from = BookFile::borrow(source);
    const bool ok = [&] {
        if (!target->copyStreamFrom(*from, "Url", error) || !target->copyStreamFrom(*from, "Tree", error) ||
            !target->commit(error))
            return false;
        for (const std::uint32_t page : pages) {
            const std::string name = pageStreamName(PageKind::Image, page);
            // A page the catalog view is fetching right now cannot be opened: the engine gets it.
            if (source->exists(name)) target->copyStreamFrom(*from, name);
        }
        return target->commit(error);
    }();
    target.reset();
    if (!ok) std::remove(path.c_str());
    return ok;
}

}  // namespace

std::uint8_t offeredContent(const BookHeader& header)
{
    std::uint8_t flags = 0;
    if (header.flags & kBookHasImages) flags |= net::kWantImages;
    if (header.flags & kBookHasText) flags |= net::kWantText;
    return flags;
}

DownloadProposal proposeDownload(const OpenBook& book)
{
    DownloadProposal p;
    const BookHeader& header = book.header();
    p.flags = offeredContent(header);
    p.name = fromGbk(fixedField(header.title, sizeof header.title)).toStdString();
    if (!book.isRemote()) {
        // Only the book itself can take its pages: its own catalog is what the engine fills.
        p.fixed = true;
        if (const auto target = localTarget(book)) {
            p.directory = target->first;
            p.name = library::bookDisplayName(target->second);
        } else {
            p.refused = refusal(book);
        }
    } else if (!book.catalogFresh() && !book.downloadTarget().empty()) {
        std::tie(p.directory, p.name) = splitPath(book.downloadTarget());
    }
    return p;
}

std::vector<std::uint32_t> allDownloadPages(const std::vector<CatalogEntry>& entries)
{
    std::vector<std::uint32_t> pages;
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].flags & kEntryDownloadPage) pages.push_back(static_cast<std::uint32_t>(i));
    return pages;
}

std::vector<std::uint32_t> checkedDownloadPages(const std::vector<CatalogEntry>& entries,
                                                const std::vector<int>& checkedInTreeOrder)
{
    std::vector<std::uint32_t> pages;
    for (const int i : checkedInTreeOrder)
        if (i >= 0 && static_cast<size_t>(i) < entries.size() &&
            (entries[static_cast<size_t>(i)].flags & kEntryDownloadPage))
            pages.push_back(static_cast<std::uint32_t>(i));
    return pages;
}

DownloadStart startCatalogDownload(OpenBook& book, const net::DownTask& task)
{
    DownloadStart result;
    if (!book.hasBook()) return result;
    net::DownTask queued = task;
    if (!book.isRemote()) {
        // The book downloads into its own file, whatever the caller made of the target.
        const auto target = localTarget(book);
        if (!target) {
            result.message = refusal(book);
            return result;
        }
        std::tie(queued.directory, queued.fileName) = *target;
        queued.name = library::bookDisplayName(queued.fileName);
    }
    const std::string path = queued.bookPath();
    if (book.isRemote()) {
        // The file is used as it is only when a download of this book made it: a second
        // download of the book goes on where the first one is.
        const bool reuse = !book.catalogFresh() && holdsBook(path, book.header());
        if (!reuse) {
            std::string error;
            const auto* storage = book.storage();
            if (!storage || !copyRemoteBook(*storage, path, *queued.pages, &error)) {
                result.message = "无法下载图书:" + queued.name;
                return result;
            }
            result.copied = true;
        }
        sendIfAlive(WindowRegistry::find(window_name::kBookListView),
                    {UM_BOOKLIST_REFRESH, reinterpret_cast<WParam>(queued.directory.c_str()), 0, {}});
    }
    queued.state = net::TaskState::Waiting;
    book.handedToDownload(queued.directory, queued.name, path);
    sendIfAlive(WindowRegistry::find(window_name::kDownTaskView),
                {UM_ADD_TASK, reinterpret_cast<WParam>(&queued), 0, {}});
    result.queued = true;
    return result;
}

}  // namespace folivo
