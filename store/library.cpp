/*
 * Manages the book library on disk: naming rules, category folders, the book list encoding, moves
 * and deletions, and the header read from a book's "Tree" stream. Moves of single entries check
 * the name, then existence, then use by an open storage, and end in moveNoReplace, which refuses
 * an existing target. A folder merge is planned in full before its first rename. Successful moves
 * pass through told, which calls the registered listeners; they are the state shared here, under
 * listenersMutex. Listing a folder reads each book's header through a short peek, and falls back
 * to a borrowed storage when the book is in use.
 */
#include "store/library.h"

#include "app/core/messages.h"
#include "app/core/unique_fd.h"
#include "app/core/window_registry.h"
#include "store/compound/file_lock.h"

#include <QFile>
#include <QString>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace folivo::library {
namespace {

// Guards both listeners and lastListener.
std::mutex listenersMutex;
std::vector<std::pair<int, MoveListener>> listeners;
int lastListener = 0;

// Passes s through unchanged, so a move can end in one return statement; the listeners hear of it
// just when s is Ok.
Status told(Status s, const std::string& from, const std::string& to)
{
    if (s != Status::Ok) return s;
    std::vector<std::pair<int, MoveListener>> copy;
    {
        // The lock covers the copying alone. The listeners run without it, so one of them may add
        // or remove listeners without deadlocking on this non-recursive mutex.
        std::lock_guard lock(listenersMutex);
        copy = listeners;
    }
    for (const auto& [id, listener] : copy) listener(from, to);
    return s;
}

// Decodes as UTF-8, where malformed bytes become replacement characters. Two different file names
// can therefore turn into equal QStrings.
QString qname(std::string_view s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Case-blind order, with the bytes deciding between names that differ only in case.
bool lessIgnoringCase(const std::string& a, const std::string& b)
{
    const int c = qname(a).compare(qname(b), Qt::CaseInsensitive);
    // The byte comparison settles names that fold to the same text, such as "a.qvb" and "A.qvb",
    // so a sorted listing does not depend on the order the system gave.
    return c != 0 ? c < 0 : a < b;
}

// Adds a slash just where one is lacking: "/lib" and "/lib/" with "x" both give "/lib/x". An empty
// dir gives the bare name, without turning it into an absolute path.
std::string join(const std::string& dir, const std::string& name)
{
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Trailing slashes are dropped first, so "/a/b//" gives "b". The root "/" gives an empty name,
// which isPlainName then refuses in mergeMove.
std::string baseName(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The entries of a folder (without "." and ".."), in the order the system lists them.
std::vector<std::string> folderEntries(const std::string& dir, bool* ok = nullptr)
{
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    // An unreadable folder and an empty one both return no names; ok is what tells them apart.
    if (ok) *ok = d != nullptr;
    if (!d) return names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    return names;
}

// Looks at the entry itself and does not follow a symbolic link. The callers rely on this: a link
// to a folder is not a folder here, and a dangling link still exists.
bool lstatOf(const std::string& path, struct stat& st)
{
    return ::lstat(path.c_str(), &st) == 0;
}

bool isRealFolder(const std::string& path)
{
    struct stat st {};
    return lstatOf(path, st) && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path)
{
    struct stat st {};
    return lstatOf(path, st);
}

Status statusOfErrno(int error)
{
    switch (error) {
    // A rename onto a folder that has contents may report ENOTEMPTY where other calls report
    // EEXIST; for the caller both mean the name is taken.
    case EEXIST:
    case ENOTEMPTY: return Status::Exists;
    case ENOENT: return Status::Missing;
    default: return Status::Failed;
    }
}

// One step of a merge: a rename, or a source folder to remove once emptied.
struct MergeStep {
    std::string from;
    std::string to;  // empty: remove `from` (an emptied folder)
};

// Plans moving `from` to `to`: a rename where `to` is free, a merge where both are folders.
bool planMerge(const std::string& from, const std::string& to, std::vector<MergeStep>& steps, int depth)
{
    // Bounds the recursion on very deep folder trees.
    if (depth > 256) return false;
    struct stat target {};
    // Example: moving A/X into B, where B/X exists. If A/X holds 1.qvb and a folder S, and B/X
    // holds neither, the steps are: rename 1.qvb, rename S as a whole, then remove A/X. If B/X
    // already had a 1.qvb, the plan would fail.
    if (!lstatOf(to, target)) {
        steps.push_back({from, to});
        return true;
    }
    if (!S_ISDIR(target.st_mode) || !isRealFolder(from)) return false;  // a file would meet a name
    bool ok = false;
    for (const std::string& name : folderEntries(from, &ok))
        if (!planMerge(join(from, name), join(to, name), steps, depth + 1)) return false;
    // Without this test a folder that could not be listed would look empty, and its removal would
    // be planned with its contents unseen.
    if (!ok) return false;
    // Added after the steps of the contents, since a folder can be removed only once it is empty.
    steps.push_back({from, {}});
    return true;
}

}  // namespace

// ---- names ---------------------------------------------------------------------------------

bool isPlainName(std::string_view name)
{
    // The slash keeps a name from reaching into another folder. The NUL is refused because a path
    // passed on by c_str() would end there and name something else.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool sameNameIgnoringCase(std::string_view a, std::string_view b)
{
    return qname(a).compare(qname(b), Qt::CaseInsensitive) == 0;
}

bool isBookFileName(std::string_view fileName)
{
    if (fileName.size() < 4) return false;
    const std::string_view ext = fileName.substr(fileName.size() - 4);
    // Setting bit 0x20 lowers an ASCII letter: 'Q' is 0x51 and becomes 0x71, 'q'. ".QVB" and
    // ".qvb" are both accepted, whatever the locale.
    return ext[0] == '.' && (ext[1] | 0x20) == 'q' && (ext[2] | 0x20) == 'v' && (ext[3] | 0x20) == 'b';
}

std::string bookDisplayName(std::string_view fileName)
{
    // Cuts at the last dot, so "a.b.qvb" shows as "a.b"; a name without a dot is shown whole.
    const size_t dot = fileName.rfind('.');
    return std::string(dot == std::string_view::npos ? fileName : fileName.substr(0, dot));
}

// ---- categories ----------------------------------------------------------------------------

std::vector<std::string> listCategories(const std::string& dir)
{
    std::vector<std::string> out;
    // Hidden folders and links to folders are left out. Skipping links also keeps categoryTree
    // from going round a loop of links.
    for (std::string& name : folderEntries(dir))
        if (name[0] != '.' && isRealFolder(join(dir, name))) out.push_back(std::move(name));
    std::sort(out.begin(), out.end(), lessIgnoringCase);
    return out;
}

std::vector<CategoryNode> categoryTree(const std::string& dir, int maxDepth)
{
    std::vector<CategoryNode> nodes;
    // Each level passes maxDepth - 1 down, so 1 lists the categories of dir with no children and 0
    // gives nothing.
    if (maxDepth <= 0) return nodes;
    for (std::string& name : listCategories(dir)) {
        CategoryNode node;
        // Must come before the next line, which moves name away.
        node.children = categoryTree(join(dir, name), maxDepth - 1);
        node.name = std::move(name);
        nodes.push_back(std::move(node));
    }
    return nodes;
}

std::string categoryPath(const std::string& libraryRoot, bool inRecycleBin, const std::vector<std::string>& names)
{
    // The result ends in a slash: "/lib" with the names "A" and "B" gives "/lib/LOCAL/A/B/", or
    // "/lib/DELETE/A/B/" for the recycle bin. The names are joined as given, without a check by
    // isPlainName.
    std::string path = join(libraryRoot, inRecycleBin ? "DELETE/" : "LOCAL/");
    for (const std::string& n : names) path += n + "/";
    return path;
}

// ---- "BookListFile" ------------------------------------------------------------------------

std::optional<std::string> encodeBookList(const std::vector<std::string>& fileNames)
{
    if (fileNames.size() > UINT32_MAX) return std::nullopt;
    std::string out;
    const auto count = static_cast<uint32_t>(fileNames.size());
    // The count comes first, as four bytes with the lowest first.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((count >> (8 * i)) & 0xFF));
    for (const std::string& name : fileNames) {
        // Lengths up to 254 take one byte. 0xFF is kept as a mark that two length bytes follow,
        // lowest first, so 255 itself already needs the long form: FF FF 00. A length of 300
        // (0x012C) would be FF 2C 01.
        if (name.size() < 255) {
            out.push_back(static_cast<char>(name.size()));
        } else if (name.size() <= 0xFFFF) {
            out.push_back(static_cast<char>(0xFF));
            out.push_back(static_cast<char>(name.size() & 0xFF));
            out.push_back(static_cast<char>(name.size() >> 8));
        } else {
            return std::nullopt;
        }
        out += name;
    }
    return out;
}

std::optional<std::vector<std::string>> decodeBookList(std::string_view data)
{
    // Goes through unsigned char because a plain char may be signed, and a byte from 0x80 up would
    // then spread its sign over the higher bits.
    auto byte = [&data](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
    if (data.size() < 4) return std::nullopt;
    const uint32_t count = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    size_t pos = 4;
    // Each name takes at least a length byte and the shortest book file name (".qvb" plus one).
    if (count > (data.size() - pos) / 6) return std::nullopt;
    std::vector<std::string> names;
    // The count was checked against the data size above, so a corrupt count cannot ask for a huge
    // allocation here. Ten bytes of data, for instance, allow (10 - 4) / 6 = 1 name, enough for
    // "a.qvb".
    names.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (pos >= data.size()) return std::nullopt;
        size_t length = byte(pos++);
        if (length == 0xFF) {
            if (data.size() - pos < 2) return std::nullopt;
            length = byte(pos) | byte(pos + 1) << 8;
            pos += 2;
        }
        // Compares with the bytes left instead of adding to pos; pos does not pass data.size(), so
        // the subtraction cannot wrap.
        if (length > NAME_MAX || data.size() - pos < length) return std::nullopt;
        std::string name(data.substr(pos, length));
        pos += length;
        if (!isPlainName(name) || !isBookFileName(name)) return std::nullopt;
        names.push_back(std::move(name));
    }
    // Left-over bytes mean that the count and the contents disagree, so the whole list is refused.
    if (pos != data.size()) return std::nullopt;
    return names;
}

// ---- in use, moves -------------------------------------------------------------------------

std::optional<std::string> firstInUse(const std::string& path)
{
    struct stat st {};
    // A path that is gone counts as not in use. Callers that must report Missing test for
    // existence first.
    if (!lstatOf(path, st)) return std::nullopt;
    if (S_ISREG(st.st_mode)) return cfb::fileInUse(path) ? std::optional<std::string>(path) : std::nullopt;
    if (!S_ISDIR(st.st_mode)) return std::nullopt;  // a link moves as itself: what it names stays put
    for (const std::string& name : folderEntries(path))
        if (auto found = firstInUse(join(path, name))) return found;
    // Reached when no file in the folder or below it is in use.
    return std::nullopt;
}

bool inUse(const std::string& path)
{
    return firstInUse(path).has_value();
}

Status moveNoReplace(const std::string& from, const std::string& to)
{
    // The kernel checks for the target and renames in one step, so nothing can take the name in
    // between.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Status::Ok;
    // EINVAL is also the answer when a folder is moved into its own subtree. The fallback's rename
    // refuses that too, and the folder just made is removed again, so the result is Failed.
    if (errno != EINVAL && errno != ENOSYS) return statusOfErrno(errno);
    // A file system without the no-replace rename: claim the target name first with a call that
    // fails when it exists, then move onto what was just made.
    struct stat st {};
    if (!lstatOf(from, st)) return statusOfErrno(errno);
    if (S_ISDIR(st.st_mode)) {
        // The mode does not last: rename replaces this empty folder with the source, which keeps
        // its own mode. If someone fills the new folder first, the rename fails and does not
        // overwrite it.
        if (::mkdir(to.c_str(), 0700) != 0) return statusOfErrno(errno);
        if (::rename(from.c_str(), to.c_str()) == 0) return Status::Ok;
        // Saved because the rmdir that follows may change errno.
        const int error = errno;
        ::rmdir(to.c_str());
        return statusOfErrno(error);
    }
    // link fails when the target name exists. Until the unlink, the file has both names; if the
    // unlink fails, the new name is taken away and the old one stays.
    if (::link(from.c_str(), to.c_str()) != 0) return statusOfErrno(errno);
    if (::unlink(from.c_str()) == 0) return Status::Ok;
    const int error = errno;
    ::unlink(to.c_str());
    return statusOfErrno(error);
}

// A missing toDir also comes back as Missing, since the rename reports ENOENT for it as well.
Status moveBook(const std::string& fromDir, const std::string& fileName, const std::string& toDir)
{
    if (!isPlainName(fileName)) return Status::BadName;
    const std::string from = join(fromDir, fileName);
    if (!exists(from)) return Status::Missing;
    if (inUse(from)) return Status::InUse;
    const std::string to = join(toDir, fileName);
    return told(moveNoReplace(from, to), from, to);
}

// Serves books and category folders alike; for a folder, one book in use anywhere below it blocks
// the rename. Renaming to the same name gives Exists.
Status renameEntry(const std::string& dir, const std::string& oldName, const std::string& newName)
{
    if (!isPlainName(oldName) || !isPlainName(newName)) return Status::BadName;
    const std::string from = join(dir, oldName);
    if (!exists(from)) return Status::Missing;
    if (inUse(from)) return Status::InUse;
    const std::string to = join(dir, newName);
    return told(moveNoReplace(from, to), from, to);
}

// Moves the folder `from` into intoDir under its own name, merging with a folder of that name
// already there. Two files meeting under one name refuse the whole merge.
Status mergeMove(const std::string& from, const std::string& intoDir)
{
    const std::string name = baseName(from);
    if (!isPlainName(name)) return Status::BadName;
    if (!isRealFolder(from)) return exists(from) ? Status::Failed : Status::Missing;
    if (!isRealFolder(intoDir)) return Status::Failed;
    // Never into itself or its own subtree.
    char* realFrom = ::realpath(from.c_str(), nullptr);
    char* realInto = ::realpath(intoDir.c_str(), nullptr);
    // realpath resolves links and "..", so the two places can be compared as text. A null result
    // becomes an empty string and is refused below.
    const std::string a = realFrom ? realFrom : "", b = realInto ? realInto : "";
    std::free(realFrom);
    std::free(realInto);
    // The slash added to a matters: "/lib/A/B" lies under "/lib/A", while "/lib/AB" merely starts
    // with the same letters.
    if (a.empty() || b.empty() || b == a || b.rfind(a + "/", 0) == 0) return Status::Failed;
    if (inUse(from)) return Status::InUse;
    std::vector<MergeStep> steps;
    // The plan is finished before anything is renamed, so a conflict found here leaves the disk as
    // it was.
    if (!planMerge(from, join(intoDir, name), steps, 0)) return Status::Exists;
    std::vector<const MergeStep*> done;
    for (const MergeStep& step : steps) {
        if (step.to.empty()) {
            ::rmdir(step.from.c_str());  // something that came in since stays, with its folder
            continue;
        }
        const Status s = moveNoReplace(step.from, step.to);
        if (s == Status::Ok) {
            // Points into steps, which must not grow from here on.
            done.push_back(&step);
            continue;
        }
        // Something changed under the plan: put back what moved, so nothing is half moved.
        for (auto it = done.rbegin(); it != done.rend(); ++it) moveNoReplace((*it)->to, (*it)->from);
        return s;
    }
    // Listeners hear of one move, with the folder's paths, not of each file in it. One that tracks
    // a book has to check whether its path lies under `from`.
    return told(Status::Ok, from, join(intoDir, name));
}

int addMoveListener(MoveListener listener)
{
    std::lock_guard lock(listenersMutex);
    // Incremented before use, so the first id is 1.
    listeners.emplace_back(++lastListener, std::move(listener));
    return lastListener;
}

void removeMoveListener(int id)
{
    std::lock_guard lock(listenersMutex);
    // An unknown id removes nothing.
    listeners.erase(std::remove_if(listeners.begin(), listeners.end(), [id](const auto& l) { return l.first == id; }),
                    listeners.end());
}

std::optional<std::string> createCategory(const std::string& dir, const std::string& prefix, Status* status)
{
    for (int n = 1; n < 100000; ++n) {
        const std::string name = prefix + std::to_string(n);
        // mkdir serves as both the test and the claim, so no other process can take the name
        // between the two. With "New1" and "New3" present, the prefix "New" gives "New2".
        if (::mkdir(join(dir, name).c_str(), 0755) == 0) {
            if (status) *status = Status::Ok;
            return name;
        }
        // Other errors, such as a missing parent or no permission, would meet every number alike,
        // so the search stops.
        if (errno != EEXIST) {
            if (status) *status = statusOfErrno(errno);
            return std::nullopt;
        }
    }
    if (status) *status = Status::Exists;
    return std::nullopt;
}

// Trashing and deleting do not go through told: the move listeners are not called.
Status moveToTrash(const std::string& path)
{
    if (!exists(path)) return Status::Missing;
    if (inUse(path)) return Status::InUse;
    return QFile::moveToTrash(QFile::decodeName(QByteArray::fromStdString(path))) ? Status::Ok : Status::Failed;
}

Status deleteBook(const std::string& path)
{
    struct stat st {};
    if (!lstatOf(path, st)) return Status::Missing;
    // Folders are refused; a symbolic link is removed itself, not what it names.
    if (S_ISDIR(st.st_mode)) return Status::Failed;
    if (inUse(path)) return Status::InUse;
    return ::unlink(path.c_str()) == 0 ? Status::Ok : statusOfErrno(errno);
}

// ---- books ---------------------------------------------------------------------------------

namespace {

// Inflates the header from the raw "Tree" bytes in `read` (length first, then raw deflate) that a
// source hands out chunk by chunk; nullopt when they end before the header does.
template <typename ReadChunk>
std::optional<BookHeader> inflateCatalogHeader(ReadChunk read)
{
    unsigned char lengthBytes[4];
    if (read(lengthBytes, 4) != 4) return std::nullopt;
    // The length counts the compressed bytes, lowest byte first: 10 02 00 00 is 0x210, or 528. The
    // cast keeps a top byte of 0x80 or more from being shifted into the sign bit of an int.
    uint64_t left = lengthBytes[0] | lengthBytes[1] << 8 | lengthBytes[2] << 16 | uint32_t(lengthBytes[3]) << 24;
    if (left == 0) return std::nullopt;

    z_stream z{};
    // A negative window size tells zlib to expect raw deflate data, without the zlib header and
    // checksum; 15 allows the largest window.
    if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
    BookHeader header{};
    // The inflated bytes land directly in the struct, so the layout of BookHeader is part of the
    // file format: changing its fields or padding changes what is read.
    z.next_out = reinterpret_cast<Bytef*>(&header);
    z.avail_out = sizeof header;
    unsigned char chunk[512];
    int result = Z_OK;
    while (z.avail_out > 0 && result == Z_OK && left > 0) {
        // Reading at most `left` bytes keeps anything after the compressed data from being fed to
        // inflate.
        const int64_t got = read(chunk, static_cast<size_t>(std::min<uint64_t>(sizeof chunk, left)));
        if (got <= 0) break;
        left -= static_cast<uint64_t>(got);
        z.next_in = chunk;
        z.avail_in = static_cast<uInt>(got);
        while (z.avail_in > 0 && z.avail_out > 0 && result == Z_OK) result = inflate(&z, Z_NO_FLUSH);
    }
    // A full header is the one test of success. Whether the stream ended or goes on does not
    // matter; an error or lack of data before that point leaves avail_out above zero.
    const bool whole = z.avail_out == 0;
    inflateEnd(&z);
    if (!whole) return std::nullopt;
    return header;
}

}  // namespace

namespace {

// The header's few hundred bytes deflate into far less than this: a peek at the stream's start
// spares walking a large catalog's chain.
constexpr size_t kHeaderPeek = 4096;

// The header from the first `got` bytes of "Tree" (a stream of `streamSize` bytes). Only a header
// of an unusual shape is not in them: the stream `openWhole` gives is then read from its start.
template <typename OpenWhole>
std::optional<BookHeader> headerFromStart(const unsigned char* start, int64_t got, uint64_t streamSize,
                                          OpenWhole openWhole)
{
    // A negative count means that the start could not be read.
    if (got < 0) return std::nullopt;
    size_t used = 0;
    auto header = inflateCatalogHeader([&](void* out, size_t n) -> int64_t {
        // Once the peeked bytes are used up this returns 0, which inflateCatalogHeader takes as
        // the end of the data.
        n = std::min<size_t>(n, size_t(got) - used);
        std::memcpy(out, start + used, n);
        used += n;
        return int64_t(n);
    });
    if (header || streamSize <= uint64_t(got)) return header;  // that was the whole stream
    const std::shared_ptr<cfb::CompoundStream> tree = openWhole();
    if (!tree) return std::nullopt;
    // Starts afresh with a new inflate state, on a stream opened anew, so the length bytes are
    // read again too.
    return inflateCatalogHeader([&](void* out, size_t n) { return tree->read(out, n); });
}

}  // namespace

// For a storage that is already open, such as one lent by a window.
std::optional<BookHeader> readCatalogHeader(cfb::CompoundStorage& storage)
{
    unsigned char start[kHeaderPeek];
    uint64_t streamSize = 0;
    const int64_t got = storage.readStreamStart("Tree", start, sizeof start, &streamSize);
    return headerFromStart(start, got, streamSize, [&] { return storage.openStream("Tree", cfb::Access::Read); });
}

// Peeks into the file by path and opens the storage in full just when the peek was too short.
// `failure` lets the caller tell a book in use from an unreadable one.
std::optional<BookHeader> readCatalogHeader(const std::string& path, cfb::OpenFailure* failure)
{
    unsigned char start[kHeaderPeek];
    uint64_t streamSize = 0;
    const int64_t got = cfb::CompoundStorage::peekStreamStart(path, "Tree", start, sizeof start, &streamSize, failure);
    return headerFromStart(start, got, streamSize, [&]() -> std::shared_ptr<cfb::CompoundStream> {
        // A stream keeps its storage open.
        auto storage = cfb::CompoundStorage::open(path, cfb::Access::Read, nullptr, failure);
        return storage ? storage->openStream("Tree", cfb::Access::Read) : nullptr;
    });
}

// Books whose header cannot be read are left out without an error. One in use is read through the
// storage that `lend` returns, if there is a lender and it has one.
std::vector<BookRow> listBooks(const std::string& dir, const StorageLender& lend)
{
    std::vector<BookRow> rows;
    for (std::string& fileName : folderEntries(dir)) {
        if (!isBookFileName(fileName)) continue;
        // Folders and other files that are not regular are refused by the open itself.
        const std::string path = join(dir, fileName);
        cfb::OpenFailure failure = cfb::OpenFailure::None;
        auto header = readCatalogHeader(path, &failure);
        if (!header && failure == cfb::OpenFailure::InUse && lend)
            if (auto storage = lend(path)) header = readCatalogHeader(*storage);
        if (!header) continue;
        BookRow row;
        row.name = bookDisplayName(fileName);
        // Moved last: the path and the display name above are made from fileName.
        row.fileName = std::move(fileName);
        row.entryCount = header->entryCount;
        rows.push_back(std::move(row));
    }
    std::sort(rows.begin(), rows.end(),
              [](const BookRow& a, const BookRow& b) { return lessIgnoringCase(a.fileName, b.fileName); });
    return rows;
}

std::shared_ptr<cfb::CompoundStorage> borrowStorage(const char* windowName, const std::string& path)
{
    // The message carries a bare pointer into path, valid only while the caller's string lives, so
    // the receiver must copy what it wants to keep.
    WindowMessage query{UM_BOOK_STORAGE_QUERY, reinterpret_cast<WParam>(path.c_str()), 0, {}};
    const LResult lent = sendIfAlive(WindowRegistry::find(windowName), std::move(query));
    // The answer is a raw pointer sent as a number, zero meaning nothing lent. shared_from_this
    // turns it into a share of the ownership, so the lender may drop its own while the borrower
    // reads; the storage must already be held by a shared_ptr.
    return lent ? reinterpret_cast<cfb::CompoundStorage*>(lent)->shared_from_this() : nullptr;
}

}  // namespace folivo::library
