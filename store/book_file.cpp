/*
 * Stores a book as named streams in one compound storage: "Tree" holds the compressed catalog,
 * "Image-N" and "Text-N" hold the pages, and "Url" the server address. The free functions turn
 * bytes in memory into catalogs and page records and back, and the BookFile methods move those
 * bytes between memory and the storage. readCatalog fills the members `header` and `entries`, and
 * writeCatalog stores whatever they hold at that moment. A length field at the front of the
 * catalog and of each page record lets a reader notice a stream that was cut short.
 */
#include "store/book_file.h"

#include "app/core/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace folivo {

static_assert(std::endian::native == std::endian::little,
              "book layouts are copied byte for byte and are little-endian");

namespace {
// Callers that want no text pass null.
void setError(std::string* error, const std::string& text)
{
    if (error) *error = text;
}
uint32_t get32(const void* p)
{
    // Copied rather than read through a cast pointer, because the bytes may start at any address.
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
// The most bytes n bytes of raw DEFLATE data can decode to: every match of 258 bytes costs at
// least two bits (a length code and a distance code of one bit each).
uint64_t maxInflatedSize(uint64_t n)
{
    // One input byte is 8 bits, room for four matches of two bits, and 4 * 258 = 1032. The extra 1
    // is slack for small inputs: n = 100 gives 101 * 1032 = 104232.
    return (n + 1) * 1032;
}

// A raw DEFLATE stream inflated piece by piece into the caller's memory, up to its final block.
class Inflater {
public:
    // The input is not copied; zlib reads it in place, so `data` must outlive this object.
    // `maxOutput` limits the sum of all reads, not a single one.
    Inflater(const void* data, size_t size, size_t maxOutput) : max_(maxOutput)
    {
        // Negative window bits mean raw DEFLATE with a 32 KiB window and no zlib header or
        // trailer; compress below uses the same value, and the two must stay equal. If this fails,
        // rc_ leaves Z_OK, so read gives 0 bytes and finish gives false.
        if (inflateInit2(&z_, -15) != Z_OK) {
            rc_ = Z_STREAM_ERROR;
            return;
        }
        ready_ = true;
        z_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
        z_.avail_in = uInt(size);
    }
    ~Inflater()
    {
        if (ready_) inflateEnd(&z_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Fills up to `size` bytes of `out`; fewer once the stream has ended or failed.
    size_t read(void* out, size_t size)
    {
        auto* to = static_cast<Bytef*>(out);
        size_t done = 0;
        while (done < size && rc_ == Z_OK) {
            // zlib counts output room in a 32-bit uInt, so a larger request is served in pieces of
            // at most 1 GiB.
            const size_t piece = std::min<size_t>(size - done, 1u << 30);
            z_.next_out = to + done;
            z_.avail_out = uInt(piece);
            int rc = inflate(&z_, Z_NO_FLUSH);
            done += piece - z_.avail_out;
            // With room left for output, no progress means the input ended before the final block.
            if (rc == Z_BUF_ERROR) rc = z_.avail_in == 0 ? Z_DATA_ERROR : Z_OK;
            // total_out runs over all reads, and exactly max_ bytes are still accepted: with a
            // limit of 100, byte 101 turns the result into a failure, even if the stream ended in
            // the same call.
            if (z_.total_out > max_) rc = Z_MEM_ERROR;
            rc_ = rc;
        }
        return done;
    }
    // Inflates what is left without keeping it: true when the whole stream was intact and
    // decoded to maxOutput bytes at most.
    bool finish()
    {
        // Overwritten on each round. The loop ends because a read either fills the buffer with new
        // output or moves rc_ away from Z_OK.
        Bytef scratch[16384];
        while (rc_ == Z_OK) read(scratch, sizeof scratch);
        return ended();
    }
    bool running() const { return rc_ == Z_OK; }
    bool ended() const { return rc_ == Z_STREAM_END; }
    // Bytes decoded so far, also after a failure.
    size_t total() const { return z_.total_out; }

private:
    // Zeroed because inflateInit2 reads the allocator fields, where null selects zlib's own
    // allocator.
    z_stream z_{};
    // Z_OK while more may come, Z_STREAM_END after an intact end, anything else a failure. Once it
    // leaves Z_OK, read no longer calls inflate.
    int rc_ = Z_OK;
    bool ready_ = false;
    size_t max_;
};

}  // namespace

// ---- page formats ----------------------------------------------------------------------------

const std::array<PageFormat, 11>& pageFormats()
{
    // The codes are written into page records, so changing one changes the meaning of pages
    // already stored. Extensions must be upper case: pageFormatForExtension compares them with
    // upper-cased input, and extractPage uses them as file suffixes.
    static const std::array<PageFormat, 11> table = {{
        {1, "BMP", "BMP图像", 0},
        {2, "TIF", "TIF图像", 0},
        {3, "GIF", "GIF图像", 0},
        {4, "PNG", "PNG图像", 0},
        {5, "PCX", "PCX图像", 0},
        {6, "DJVU", "DJVU图像", 0},
        {7, "JPG", "JPEG图像", 0},
        {8, "PDF", "PDF图像", 0},
        {100, "TXT", "TXT文本", 1},
        {101, "HTM", "HTML文本", 1},
        {150, "DAT", "装订文件", 2},
    }};
    return table;
}

// The result points into the static table, so it stays valid and is not the caller's to free; null
// means an unknown code.
const PageFormat* findPageFormat(uint16_t code)
{
    for (const PageFormat& f : pageFormats())
        if (f.code == code) return &f;
    return nullptr;
}

// Takes the extension without its dot, in any case, and returns 0 when nothing matches: "tiff"
// becomes "TIFF", then "TIF", then code 2.
uint16_t pageFormatForExtension(std::string_view extension)
{
    std::string up(extension);
    // The cast matters for bytes above 127: where char is signed they would be negative, which
    // toupper does not accept.
    for (char& c : up) c = char(toupper(static_cast<unsigned char>(c)));
    if (up == "JPEG") up = "JPG";
    if (up == "TIFF") up = "TIF";
    if (up == "HTML") up = "HTM";
    if (up == "DJV") up = "DJVU";
    for (const PageFormat& f : pageFormats())
        if (up == f.extension) return f.code;
    return 0;
}

// ---- codec -----------------------------------------------------------------------------------

namespace StreamCodec {
bool compress(const void* data, size_t size, std::string& out)
{
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    // deflateBound gives the worst case for the settings just chosen, so a single deflate call
    // with Z_FINISH has room for the whole stream. It therefore has to follow deflateInit2. The
    // string is trimmed to the real size at the end.
    out.resize(deflateBound(&z, uLong(size)));
    z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    z.avail_in = uInt(size);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    int rc = deflate(&z, Z_FINISH);
    size_t produced = z.total_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return false;
    out.resize(produced);
    return true;
}

bool decompress(const void* data, size_t size, std::string& out, size_t maxOutput)
{
    out.clear();
    Inflater in(data, size, maxOutput);
    // First guess at the output, four times the input and at least 4096 bytes; later steps double,
    // up to 64 MiB each.
    size_t chunk = std::max<size_t>(size * 4, 4096);
    while (in.running()) {
        const size_t have = out.size();
        // One byte beyond the limit is allowed for, so an oversized stream shows itself: with a
        // limit of 10 the buffer may grow to 11, and the eleventh byte makes the Inflater fail.
        // The spare byte also gives inflate room to reach the end of a stream of exactly 10.
        const size_t grow = std::min(chunk, maxOutput + 1 - have);
        out.resize(have + grow);
        // Shrinks back to what was really delivered, since the last read usually falls short.
        out.resize(have + in.read(out.data() + have, grow));
        chunk = std::min<size_t>(chunk * 2, size_t(64) << 20);
    }
    // Output of a broken or oversized stream is dropped, so false comes with an empty result.
    if (!in.ended()) {
        out.clear();
        return false;
    }
    return true;
}

}  // namespace StreamCodec

// ---- catalog ---------------------------------------------------------------------------------

std::string catalogMessage(CatalogStatus status, unsigned version)
{
    // The version appears in the Unsupported text alone. A missing length and damage read the same
    // to the user, and statuses not listed give an empty string.
    switch (status) {
    case CatalogStatus::BadLength: return "错误的目录数据!";
    case CatalogStatus::Unsupported: return "该图书版本 " + std::to_string(version) + " 不支持!";
    case CatalogStatus::Damaged: return "错误的目录数据!";
    default: return {};
    }
}

// Both decodeCatalog and encodeCatalog ask here, so the limit is the same for reading and writing.
// A count equal to the limit passes.
bool catalogCountAccepted(uint64_t count, std::string* detail)
{
    if (count <= kMaxCatalogEntries) return true;
    setError(detail, "a catalog of " + std::to_string(count) + " entries (at most " +
                         std::to_string(kMaxCatalogEntries) + " are accepted)");
    return false;
}

// Expects a 4-byte length, then that many bytes of raw DEFLATE holding the header and its records.
// On each failure `header` and `entries` stay empty. `version` is filled in even for Unsupported,
// so that catalogMessage can name it.
CatalogStatus decodeCatalog(const void* treeData, size_t size, BookHeader& header, std::vector<CatalogEntry>& entries,
                            std::string* detail, unsigned* version)
{
    header = BookHeader{};
    entries.clear();
    if (version) *version = 0;
    auto* p = static_cast<const uint8_t*>(treeData);
    if (size < 4 || get32(p) == 0) {
        setError(detail, "catalog length is missing or 0");
        return CatalogStatus::BadLength;
    }
    uint32_t n = get32(p);
    // The size was found to be at least 4 above, so the subtraction cannot wrap. Bytes after the
    // first n are ignored, which is what lets writeCatalog leave an older tail behind.
    if (n > size - 4) {
        setError(detail, "catalog is shorter than its length field");
        return CatalogStatus::Damaged;
    }
    // The header first, then the records straight to their place, only for a header that passes
    // every check below (records the data does not cover stay zero). The rest is inflated too:
    // damage anywhere in the stream makes the catalog damaged.
    Inflater in(p + 4, n, sizeof(BookHeader) + size_t(kMaxCatalogEntries) * sizeof(CatalogEntry));
    // A local copy; the caller's header is assigned after the last check has passed.
    BookHeader h{};
    const bool whole = in.read(&h, sizeof h) == sizeof h;
    // Widened to 64 bits before multiplying. Ten compressed bytes, for example, can decode to at
    // most 11 * 1032 = 11352 bytes, and a count needing more than that gets no memory here and is
    // refused further down.
    const uint64_t claimed = sizeof h + uint64_t(h.entryCount) * sizeof(CatalogEntry);
    if (whole && h.version <= 0x0300 && h.entryCount <= kMaxCatalogEntries && claimed <= maxInflatedSize(n)) {
        entries.assign(h.entryCount, CatalogEntry{});
        in.read(entries.data(), entries.size() * sizeof(CatalogEntry));
    }
    // Tested before the version, so a broken stream is reported as Damaged even when its header
    // names an unsupported version.
    if (!in.finish()) {
        entries.clear();
        setError(detail, "catalog data is damaged");
        return CatalogStatus::Damaged;
    }
    if (!whole) {
        setError(detail, "catalog decodes to " + std::to_string(in.total()) + " bytes, fewer than a header");
        return CatalogStatus::Damaged;
    }
    if (version) *version = h.version;
    // 0x0300 itself is accepted. The message prints the number in decimal, so 0x0301 appears as
    // 769.
    if (h.version > 0x0300) {
        if (detail) *detail = "unsupported version " + std::to_string(h.version);
        return CatalogStatus::Unsupported;
    }
    if (!catalogCountAccepted(h.entryCount, detail)) return CatalogStatus::Damaged;
    // Records the data does not cover are zero-filled, but a count that the compressed bytes
    // could never have held is damage: honouring it would let a few bytes claim megabytes.
    if (claimed > maxInflatedSize(n)) {
        setError(detail, "catalog claims " + std::to_string(h.entryCount) + " entries, more than its " +
                             std::to_string(n) + " compressed bytes can hold");
        return CatalogStatus::Damaged;
    }
    header = h;
    return CatalogStatus::Ok;
}

// The reverse of decodeCatalog. The header's entryCount, not the length of `entries`, decides how
// many records are written.
bool encodeCatalog(const BookHeader& header, const std::vector<CatalogEntry>& entries, std::string& out,
                   std::string* detail)
{
    if (!catalogCountAccepted(header.entryCount, detail)) return false;
    std::string plain(sizeof header + size_t(header.entryCount) * sizeof(CatalogEntry), '\0');
    memcpy(plain.data(), &header, sizeof header);
    // Surplus entries are left out, and missing ones stay as the zero bytes `plain` was filled
    // with: a count of 5 with 3 entries gives two zero records. The test for 0 below avoids a
    // memcpy from an empty vector's pointer, which may be null.
    size_t count = std::min<size_t>(entries.size(), header.entryCount);
    if (count) memcpy(plain.data() + sizeof header, entries.data(), count * sizeof(CatalogEntry));
    std::string packed;
    if (!StreamCodec::compress(plain.data(), plain.size(), packed)) {
        setError(detail, "cannot compress the catalog");
        return false;
    }
    out.resize(4);
    // The length covers the compressed bytes but not itself: 1000 packed bytes make 1004 in `out`.
    uint32_t n = uint32_t(packed.size());
    memcpy(out.data(), &n, 4);
    out += packed;
    return true;
}

// The parent of an entry is the nearest earlier one with a smaller level, or -1 at the top: levels
// 0, 1, 2, 1, 0 give -1, 0, 1, 0, -1. Skipped levels are accepted. An entry is pushed once and
// popped at most once, so the time grows linearly.
std::vector<int> catalogParents(const std::vector<CatalogEntry>& entries)
{
    std::vector<int> parents(entries.size(), -1);
    std::vector<int> stack;  // entries on the current path, levels strictly increasing
    for (size_t i = 0; i < entries.size(); ++i) {
        int level = entries[i].level;
        while (!stack.empty() && entries[size_t(stack.back())].level >= level) stack.pop_back();
        parents[i] = stack.empty() ? -1 : stack.back();
        stack.push_back(int(i));
    }
    return parents;
}

std::string pageStreamName(PageKind kind, uint32_t entryIndex)
{
    // Streams are numbered from 1, so entry 0 is "Image-1" or "Text-1". The sum is made in 64 bits
    // because the highest 32-bit index would otherwise wrap to 0.
    return std::string(kind == PageKind::Text ? "Text-" : "Image-") + std::to_string(uint64_t(entryIndex) + 1);
}

// Builds the length, then the format code, then the page, compressed or plain as its format asks.
// readPage takes the same layout apart.
bool encodePageRecord(uint16_t format, std::string_view pageFile, std::string& out)
{
    std::string payload;
    if (pageFormatCompressed(format)) {
        if (!StreamCodec::compress(pageFile.data(), pageFile.size(), payload)) return false;
    } else {
        payload.assign(pageFile);
    }
    // Keeps the length, with the 2 added below, within 32 bits.
    if (payload.size() > 0xFFFFFFF0u) return false;
    // Counts the 2-byte format code and the payload but not the length field: a payload of 100
    // bytes stores 102.
    uint32_t length = uint32_t(payload.size() + 2);
    out.resize(kPageRecordHeaderSize);
    memcpy(out.data(), &length, 4);
    memcpy(out.data() + 4, &format, 2);
    out += payload;
    return true;
}

// ---- BookFile --------------------------------------------------------------------------------

std::unique_ptr<BookFile> BookFile::open(const std::string& path, std::string* error, cfb::Access access,
                                         cfb::OpenFailure* failure)
{
    // Set first, so that the early return for a file that is no storage already has a reason;
    // opening the storage gets the same pointer to report its own.
    if (failure) *failure = cfb::OpenFailure::Other;
    if (!cfb::CompoundStorage::isStorageFile(path)) {
        setError(error, path + ": not a book file");
        return nullptr;
    }
    auto storage = cfb::CompoundStorage::open(path, access, error, failure);
    if (!storage) return nullptr;
    return std::unique_ptr<BookFile>(new BookFile(std::move(storage), path));
}

std::unique_ptr<BookFile> BookFile::create(const std::string& path, std::string* error)
{
    auto storage = cfb::CompoundStorage::create(path, error);
    if (!storage) return nullptr;
    return std::unique_ptr<BookFile>(new BookFile(std::move(storage), path));
}

std::unique_ptr<BookFile> BookFile::createInMemory(const std::shared_ptr<cfb::MemoryLockBytes>& lockBytes,
                                                   std::string* error)
{
    auto storage = cfb::CompoundStorage::createOnLockBytes(lockBytes, error);
    if (!storage) return nullptr;
    return std::unique_ptr<BookFile>(new BookFile(std::move(storage), {}));
}

// The storage stays shared with whoever else holds it. A null storage gives null, without an error
// text.
std::unique_ptr<BookFile> BookFile::borrow(std::shared_ptr<cfb::CompoundStorage> storage, std::string path)
{
    if (!storage) return nullptr;
    return std::unique_ptr<BookFile>(new BookFile(std::move(storage), std::move(path)));
}

// Switches to the copy once it is complete. If creating or copying fails, the book goes on using
// its present storage.
bool BookFile::moveToTemporary(const std::string& directory, std::string* error)
{
    auto temp = cfb::CompoundStorage::createTemporary(directory, error);
    if (!temp || !storage_->copyTo(*temp, error)) return false;
    storage_ = std::move(temp);
    return true;
}

CatalogStatus BookFile::readCatalog(std::string* detail, unsigned* version)
{
    // Cleared before anything can fail, so no status other than Ok leaves entries of an earlier
    // read behind.
    header = BookHeader{};
    entries.clear();
    if (version) *version = 0;
    auto tree = storage_->openStream("Tree", cfb::Access::Read, detail);
    if (!tree) return CatalogStatus::Missing;
    uint8_t lenBytes[4];
    if (tree->read(lenBytes, 4) != 4 || get32(lenBytes) == 0) {
        setError(detail, "catalog length is missing or 0");
        return CatalogStatus::BadLength;
    }
    uint32_t n = get32(lenBytes);
    // The length field may describe more than the stream holds only in a damaged file.
    if (n > tree->size() - 4) {
        setError(detail, "catalog is shorter than its length field");
        return CatalogStatus::Damaged;
    }
    // The length field is put back in front because decodeCatalog expects it there. The buffer is
    // allocated after the length has been compared with the stream, so a wrong field cannot ask
    // for more than the stream holds.
    std::string data(size_t(n) + 4, '\0');
    memcpy(data.data(), lenBytes, 4);
    if (tree->read(data.data() + 4, n) != int64_t(n)) {
        setError(detail, "catalog cannot be read");
        return CatalogStatus::Damaged;
    }
    return decodeCatalog(data.data(), data.size(), header, entries, detail, version);
}

bool BookFile::writeCatalog(std::string* error)
{
    std::string bytes;
    // Encoded completely in memory first; a failure here leaves the stored catalog untouched.
    if (!encodeCatalog(header, entries, bytes, error)) return false;
    // A new book has no "Tree" yet, so failing to open it is normal and its text is not passed on.
    // createStream reports the real error.
    auto tree = storage_->openStream("Tree", cfb::Access::ReadWrite, nullptr);
    if (!tree) tree = storage_->createStream("Tree", error);
    if (!tree) return false;
    // Written from offset 0 without truncation: a longer old catalog's tail stays and is ignored
    // by every reader. The stream switches from the old catalog to the new one in one step, so a
    // kill while the catalog is rewritten leaves one that still decodes.
    if (!tree->rewrite(bytes.data(), bytes.size())) {
        setError(error, "cannot write the catalog");
        return false;
    }
    return true;
}

std::shared_ptr<cfb::CompoundStream> BookFile::createStream(const std::string& name, std::string* error)
{
    return storage_->createStream(name, error);
}

// Judges a page by its length field alone, without decompressing it, so readPage can still fail on
// a Complete page.
PageState BookFile::testPage(PageKind kind, uint32_t entryIndex)
{
    std::string name = pageStreamName(kind, entryIndex);
    // Opened with the book's own access, because a stub of 1 to 4 bytes is emptied below when the
    // book is writable.
    auto st = storage_->openStream(name, storage_->access(), nullptr);
    if (!st) return PageState::Missing;
    uint64_t size = st->size();
    if (size <= 4) {
        if (size > 0 && st->access() == cfb::Access::ReadWrite) st->setSize(0);
        return PageState::Incomplete;
    }
    uint8_t len[4];
    if (st->read(len, 4) != 4) return PageState::Incomplete;
    // The field leaves out its own 4 bytes: a stream of 106 bytes is Complete when it says 102.
    return uint64_t(get32(len)) == size - 4 ? PageState::Complete : PageState::Incomplete;
}

bool BookFile::readPage(PageKind kind, uint32_t entryIndex, std::string& pageFile, uint16_t& format, std::string* error)
{
    std::string name = pageStreamName(kind, entryIndex);
    auto st = storage_->openStream(name, cfb::Access::Read, error);
    if (!st) return false;
    uint8_t head[kPageRecordHeaderSize];
    uint64_t size = st->size();
    // The order of the tests counts: the minimum size keeps `size - 4` from wrapping, and the head
    // is read before its length is looked at.
    if (size < kPageRecordHeaderSize || st->read(head, sizeof head) != int64_t(sizeof head) ||
        uint64_t(get32(head)) != size - 4) {
        setError(error, name + ": page is incomplete");
        return false;
    }
    // From here on `format` is set, even if reading or decompressing the payload then fails.
    memcpy(&format, head + 4, 2);
    std::string payload(size_t(size - kPageRecordHeaderSize), '\0');
    if (st->read(payload.data(), payload.size()) != int64_t(payload.size())) {
        setError(error, name + ": cannot read the page");
        return false;
    }
    if (pageFormatCompressed(format)) {
        if (!StreamCodec::decompress(payload.data(), payload.size(), pageFile)) {
            setError(error, name + ": page data is damaged");
            return false;
        }
    } else {
        pageFile = std::move(payload);
    }
    return true;
}

bool BookFile::writePage(PageKind kind, uint32_t entryIndex, uint16_t format, std::string_view pageFile,
                         std::string* error)
{
    // Encoded before the stream is created, so a page that cannot be encoded touches nothing in
    // the storage. The length at the front covers the whole record, so a stream cut short later
    // shows as Incomplete in testPage.
    std::string record;
    if (!encodePageRecord(format, pageFile, record)) {
        setError(error, "cannot encode the page");
        return false;
    }
    auto st = storage_->createStream(pageStreamName(kind, entryIndex), error);
    if (!st) return false;
    if (st->write(record.data(), record.size()) != int64_t(record.size())) {
        setError(error, "cannot write the page");
        return false;
    }
    return true;
}

// Keeps the stream but with no bytes, so testPage answers Incomplete, where after removePage it
// would be Missing.
bool BookFile::emptyPage(PageKind kind, uint32_t entryIndex)
{
    auto st = storage_->openStream(pageStreamName(kind, entryIndex), cfb::Access::ReadWrite, nullptr);
    return st && st->setSize(0);
}

void BookFile::removePage(uint32_t entryIndex)
{
    // The results are ignored because an entry may have an image, a text, both or neither.
    storage_->destroyElement(pageStreamName(PageKind::Image, entryIndex));
    storage_->destroyElement(pageStreamName(PageKind::Text, entryIndex));
}

// Writes the decoded page to a new file and returns its path, or an empty string on failure. The
// file is left for the caller to delete.
std::string BookFile::extractPage(PageKind kind, uint32_t entryIndex, const std::string& dir, std::string* error)
{
    std::string file;
    uint16_t format = 0;
    if (testPage(kind, entryIndex) != PageState::Complete) {
        setError(error, pageStreamName(kind, entryIndex) + ": page is missing or incomplete");
        return {};
    }
    if (!readPage(kind, entryIndex, file, format, error)) return {};
    const PageFormat* f = findPageFormat(format);
    // A code outside the table has no extension of its own; "DAT" keeps the file usable.
    std::string ext = f ? f->extension : "DAT";
    // A unique number as the system's temporary-name service gives it, taken with O_EXCL so the
    // name cannot be raced for.
    static thread_local std::mt19937 rng{std::random_device{}()};
    // Another number is tried just when the name is taken; other errors end the search at once,
    // since a new name would not cure them.
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned number = rng() % 0xFFFF + 1;
        // Joined without a separator, so `dir` must end in a slash: "/tmp/" gives a path such as
        // "/tmp/Vex123.PNG". Numbers run from 1 to 65535.
        std::string path = dir + "Vex" + std::to_string(number) + "." + ext;
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST) continue;
            setError(error, path + ": " + strerror(errno));
            return {};
        }
        size_t done = 0;
        while (done < file.size()) {
            ssize_t w = ::write(fd.get(), file.data() + done, file.size() - done);
            // A write may take part of the data or be interrupted by a signal before taking any;
            // both simply continue from `done`. Any other stop is caught by the size comparison
            // below.
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += size_t(w);
        }
        fd.reset();
        // A partly written file is removed, so a returned path means all bytes were accepted. An
        // empty page passes with 0 equal to 0.
        if (done != file.size()) {
            ::unlink(path.c_str());
            setError(error, path + ": cannot write");
            return {};
        }
        return path;
    }
    setError(error, "no free temporary name");
    return {};
}

bool BookFile::readUrl()
{
    auto st = storage_->openStream("Url", cfb::Access::Read, nullptr);
    if (!st) return false;
    // At most 1 MiB is read, so an oversized stream cannot demand a matching amount of memory.
    // serverAddress keeps its old value unless the read succeeds in full.
    uint64_t size = std::min<uint64_t>(st->size(), 1 << 20);
    std::string text(size_t(size), '\0');
    if (st->read(text.data(), text.size()) != int64_t(text.size())) return false;
    serverAddress = std::move(text);
    return true;
}

bool BookFile::writeUrl(const std::string& address)
{
    auto st = storage_->createStream("Url", nullptr);
    if (!st || st->write(address.data(), address.size()) != int64_t(address.size())) return false;
    // Changed after the stream has taken the address, so a failed write leaves the member as it
    // was.
    serverAddress = address;
    return true;
}

// Copies the stored bytes as they are, so a page record keeps its compression and its length
// field. The source is opened first; if it is absent, no stream is created here.
bool BookFile::copyStreamFrom(BookFile& source, const std::string& name, std::string* error)
{
    auto src = source.storage_->openStream(name, source.storage_->access(), error);
    if (!src) return false;
    auto dst = storage_->createStream(name, error);
    if (!dst) return false;
    if (src->copyTo(*dst, src->size()) != int64_t(src->size())) {
        setError(error, name + ": copy failed");
        return false;
    }
    return true;
}

bool BookFile::commit(std::string* error)
{
    return storage_->commit(error);
}

}  // namespace folivo
