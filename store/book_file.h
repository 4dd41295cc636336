// A book file (".QVB"): a compound file holding the compressed catalog "Tree", the server
// address "Url" and the page streams "Text-N" / "Image-N" (N = entry index + 1).
//
// Ownership: BookFile owns a shared_ptr to its storage. Borrowers (the book list, the download
// engine) take that shared_ptr with storage() and keep the storage alive as long as they need.
//
// Threading: the storage and its streams are thread-safe (see compound_storage.h). A BookFile
// object itself (header, entries, serverAddress) is plain data: one thread owns it; workers
// that write page streams take their own streams from storage() and never touch the BookFile.
//
// Text: titles, bookId and searchText are GBK bytes exactly as stored. Messages returned by
// this module (catalogMessage) are UTF-8 for the interface to show.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/compound/compound_storage.h"

namespace folivo {

struct BookHeader {
    uint16_t version;
    char bookId[6];
    uint32_t bookNumber;
    char searchText[130];
    char title[202];  // bytes after the title's NUL are kept through a rewrite
    uint32_t entryCount;
    uint32_t startEntry;
    uint8_t flags;
    uint8_t reserved[15];
};
static_assert(sizeof(BookHeader) == 368);
static_assert(offsetof(BookHeader, version) == 0);
static_assert(offsetof(BookHeader, bookId) == 2);
static_assert(offsetof(BookHeader, bookNumber) == 8);
static_assert(offsetof(BookHeader, searchText) == 12);
static_assert(offsetof(BookHeader, title) == 142);
static_assert(offsetof(BookHeader, entryCount) == 344);
static_assert(offsetof(BookHeader, startEntry) == 348);
static_assert(offsetof(BookHeader, flags) == 352);
static_assert(offsetof(BookHeader, reserved) == 353);

// BookHeader::flags
constexpr uint8_t kBookHasText = 0x01;
constexpr uint8_t kBookShowText = 0x02;
constexpr uint8_t kBookHasImages = 0x04;

struct CatalogEntry {
    uint8_t level;
    char title[202];
    uint8_t flags;
    uint8_t present;
    uint8_t reserved[19];
};
static_assert(sizeof(CatalogEntry) == 224);
static_assert(offsetof(CatalogEntry, level) == 0);
static_assert(offsetof(CatalogEntry, title) == 1);
static_assert(offsetof(CatalogEntry, flags) == 203);
static_assert(offsetof(CatalogEntry, present) == 204);
static_assert(offsetof(CatalogEntry, reserved) == 205);

// CatalogEntry::flags
constexpr uint8_t kEntryDownloadPage = 0x01;
constexpr uint8_t kEntryHasPage = 0x02;
constexpr uint8_t kEntryMarked = 0x04;
inline bool entryOpensPage(const CatalogEntry& e)
{
    return (e.flags & 0x03) != 0;
}

// The most entries a catalog holds, on both sides: encodeCatalog (and so writeCatalog) refuses
// to write more, decodeCatalog refuses a header that claims more, so a book this program writes
// it also reads. Its cost: an open book holds its decoded catalog, 368 + 224 bytes an entry
// (22.4 MB at 100,000), and a book read from the server is fetched into a stream of at most
// that, compressed (kMaxCatalogStream). Without a limit a damaged or hostile header could ask
// for gigabytes.
constexpr uint32_t kMaxCatalogEntries = 100000;
// Whether a catalog of `count` entries is within kMaxCatalogEntries; when not, *detail says so.
bool catalogCountAccepted(uint64_t count, std::string* detail = nullptr);
// Largest decoded page file accepted (a guard against DEFLATE bombs).
constexpr size_t kMaxPageFileSize = size_t(1) << 30;

// The page record inside a page stream: L (uint32, bytes after it), format code (uint16), then
// L - 2 payload bytes (compressed when the code is 100 or more).
struct PageRecord {
    uint32_t length = 0;
    uint16_t format = 0;
    std::string payload;  // as stored
};
constexpr size_t kPageRecordHeaderSize = 6;

struct PageFormat {
    uint16_t code;
    const char* extension;  // "BMP", ...
    const char* name;       // display name, UTF-8
    int kind;               // 0 image, 1 text, 2 binding file
};
const std::array<PageFormat, 11>& pageFormats();
// nullptr for a code not in the table.
const PageFormat* findPageFormat(uint16_t code);
// The code for an extension (case ignored, "jpeg" accepted for JPG); 0 when unknown.
uint16_t pageFormatForExtension(std::string_view extension);
inline bool pageFormatCompressed(uint16_t code)
{
    return code >= 100;
}

// Raw DEFLATE (no zlib/gzip wrapper), level 6, 32 KiB window.
namespace StreamCodec {
bool compress(const void* data, size_t size, std::string& out);
// Decodes one raw DEFLATE stream up to its final block. Fails on damaged data or when the
// output would exceed maxOutput.
bool decompress(const void* data, size_t size, std::string& out, size_t maxOutput = kMaxPageFileSize);
}  // namespace StreamCodec

enum class CatalogStatus {
    Ok,
    Missing,      // no "Tree" stream: fail without a message
    BadLength,    // N is 0 or fewer than 4 bytes: "错误的目录数据!"
    Unsupported,  // version above 0x0300: "该图书版本 %d 不支持!"
    Damaged,      // DEFLATE data damaged, shorter than a header, or entryCount beyond the cap
};
// The message to show for a status (UTF-8), empty for Ok and Missing.
std::string catalogMessage(CatalogStatus status, unsigned version);

// Decodes "Tree" stream content (N followed by the compressed bytes; trailing bytes ignored).
// On any failure the header is cleared to zeros and entries emptied. `version` receives the
// version the header claims whenever a header was decoded (also when it is Unsupported), else 0.
CatalogStatus decodeCatalog(const void* treeData, size_t size, BookHeader& header, std::vector<CatalogEntry>& entries,
                            std::string* detail = nullptr, unsigned* version = nullptr);
// N followed by the compressed header and exactly header.entryCount records (entries are
// zero-padded or cut to that count). False, with *detail saying why, for more than
// kMaxCatalogEntries entries or when compression fails.
bool encodeCatalog(const BookHeader& header, const std::vector<CatalogEntry>& entries, std::string& out,
                   std::string* detail = nullptr);

// Parent of each entry (index into entries, -1 = the book): the nearest earlier entry whose level
// is smaller. For catalogs that keep the level invariant this is the entry recorded at
// level - 1; a jump of several levels hangs the entry under the deepest earlier ancestor.
std::vector<int> catalogParents(const std::vector<CatalogEntry>& entries);

enum class PageKind { Text, Image };
// "Text-%lu" / "Image-%lu" for entry index i (page number i + 1).
std::string pageStreamName(PageKind kind, uint32_t entryIndex);

enum class PageState { Missing, Incomplete, Complete };

// Builds a page stream's content from a page file (compressing it when the code says so).
bool encodePageRecord(uint16_t format, std::string_view pageFile, std::string& out);

class BookFile {
public:
    // Opens a ".QVB" file read/write with exclusive sharing (refused when it is not a compound
    // file). Access::Read opens it shared for reading. `failure` tells a book held elsewhere
    // (InUse) from any other refusal.
    static std::unique_ptr<BookFile> open(const std::string& path, std::string* error = nullptr,
                                          cfb::Access access = cfb::Access::ReadWrite,
                                          cfb::OpenFailure* failure = nullptr);
    // Creates the file, replacing an existing one.
    static std::unique_ptr<BookFile> create(const std::string& path, std::string* error = nullptr);
    // A new book in memory on `lockBytes` (reused across books read from the server).
    static std::unique_ptr<BookFile> createInMemory(const std::shared_ptr<cfb::MemoryLockBytes>& lockBytes,
                                                    std::string* error = nullptr);
    // Wraps a storage borrowed from another owner (path may be empty).
    static std::unique_ptr<BookFile> borrow(std::shared_ptr<cfb::CompoundStorage> storage, std::string path = {});

    const std::shared_ptr<cfb::CompoundStorage>& storage() const { return storage_; }
    const std::string& path() const { return path_; }

    // Copies the storage into a new temporary file storage (deleted on release) and uses it from
    // now on; the old storage reference is dropped.
    bool moveToTemporary(const std::string& directory, std::string* error = nullptr);

    // Reads and decodes "Tree" into header and entries; `version` as for decodeCatalog.
    CatalogStatus readCatalog(std::string* detail = nullptr, unsigned* version = nullptr);
    // Encodes header + entries into the existing "Tree" (created if missing) from offset 0,
    // without truncating it.
    bool writeCatalog(std::string* error = nullptr);

    // Creates (replacing) a stream for a page or the catalog, opened read/write.
    std::shared_ptr<cfb::CompoundStream> createStream(const std::string& name, std::string* error = nullptr);
    // The completeness test; a stream of 1..4 bytes is emptied on the way.
    PageState testPage(PageKind kind, uint32_t entryIndex);
    // Reads a complete page: the page file (decompressed when the code is 100 or more) and code.
    bool readPage(PageKind kind, uint32_t entryIndex, std::string& pageFile, uint16_t& format,
                  std::string* error = nullptr);
    // Writes a page file as a complete page stream (replacing).
    bool writePage(PageKind kind, uint32_t entryIndex, uint16_t format, std::string_view pageFile,
                   std::string* error = nullptr);
    // Empties the page stream for a re-download (SetSize 0).
    bool emptyPage(PageKind kind, uint32_t entryIndex);
    // Destroys both streams of an unfinished page.
    void removePage(uint32_t entryIndex);
    // Writes a complete page to "<dir>Vex<n>.<ext>" (dir ends with "/") under a fresh unique
    // name; returns the path, or empty with *error.
    std::string extractPage(PageKind kind, uint32_t entryIndex, const std::string& dir, std::string* error = nullptr);

    // "Url": read into serverAddress / write serverAddress.
    bool readUrl();
    bool writeUrl(const std::string& address);
    // Copies one stream from `source` into this book (replacing).
    bool copyStreamFrom(BookFile& source, const std::string& name, std::string* error = nullptr);
    bool commit(std::string* error = nullptr);

    std::string serverAddress;
    BookHeader header{};
    std::vector<CatalogEntry> entries;

private:
    BookFile(std::shared_ptr<cfb::CompoundStorage> storage, std::string path)
        : storage_(std::move(storage)), path_(std::move(path))
    {}
    std::shared_ptr<cfb::CompoundStorage> storage_;
    std::string path_;
};

}  // namespace folivo
