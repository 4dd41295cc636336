// The library on disk, without any widget: the categories (folders under "LOCAL" and, in the
// recycle bin, under "DELETE"), the books in them (".QVB" files, the extension matched in any
// case), the "BookListFile" data a dragged selection of books travels in, and the moves, renames
// and deletions the library tree, the book list and the move dialog make.
//
// Rules every operation keeps:
// - Nothing is ever replaced. A move or rename whose target name exists fails (Status::Exists);
//   merging a category into one of the same name merges folders and never puts a file over
//   another: when any file would land on an existing name, nothing moves at all.
// - A book open here (the storage layer's in-process registry) or held by another process (its
//   file lock) is not moved, renamed, trashed or deleted, nor is a category holding one
//   (Status::InUse).
// - Names come from the user or from drag data: a name that is empty, "." or "..", or holds "/"
//   or a NUL byte is refused (Status::BadName), so no operation reaches outside its folder.
// - Symbolic links are never followed into: a link to a folder is not a category, and a link
//   inside a category moves as the link it is.
//
// Paths are the file system's bytes (UTF-8); category paths end with "/".
#pragma once

#include "store/book_file.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folivo::library {

enum class Status {
    Ok,
    Exists,   // the target name is taken (or a merge would put a file over another)
    InUse,    // a book concerned is open here or in another program
    BadName,  // a name that would leave its folder
    Missing,  // the source is not there
    Failed,   // any other failure of the file system
};

// True for a name that stays inside its folder: not empty, not "." or "..", without "/" or NUL.
bool isPlainName(std::string_view name);
// Names compared as the user sees them: without regard to case (any script, not just Latin).
bool sameNameIgnoringCase(std::string_view a, std::string_view b);
// True when the file name ends with ".QVB" in any case.
bool isBookFileName(std::string_view fileName);
// A book's name in the list: the file name cut at its last ".".
std::string bookDisplayName(std::string_view fileName);

// The categories directly inside `dir`: its sub-folders, symbolic links and hidden names
// (starting with ".") left out, sorted by name without regard to case.
std::vector<std::string> listCategories(const std::string& dir);

struct CategoryNode {
    std::string name;
    std::vector<CategoryNode> children;
};
// The whole category tree under `dir` (its children; `dir` itself is not a node). Never follows
// a link, so a link loop ends; deeper than `maxDepth` levels is left out.
std::vector<CategoryNode> categoryTree(const std::string& dir, int maxDepth = 64);

// "<root>/LOCAL/" or "<root>/DELETE/" followed by each name and "/".
std::string categoryPath(const std::string& libraryRoot, bool inRecycleBin, const std::vector<std::string>& names);

// "BookListFile": a 32-bit count (little endian), then each book's file name as a
// length-prefixed string: one length byte when below 255, else the byte 255 and a 16-bit length.
// The names are real file names (with their extension), so a ".qvb" book moves too.
// Encoding fails (nullopt) for a name longer than 65535 bytes.
std::optional<std::string> encodeBookList(const std::vector<std::string>& fileNames);
// The names, or nullopt when the data is cut short, has bytes left over, claims more names than
// it could hold, or holds a name that is not a plain book file name.
std::optional<std::vector<std::string>> decodeBookList(std::string_view data);

// A book file open here or held by another process. For a folder: any file below it.
bool inUse(const std::string& path);
// The path of the file inUse finds (`path` itself, or the first below it), or nullopt.
std::optional<std::string> firstInUse(const std::string& path);

// Moves or renames `from` to `to` (a file, a folder or a link) without ever replacing `to`.
Status moveNoReplace(const std::string& from, const std::string& to);
// Moves the book file `fileName` from folder `fromDir` into folder `toDir` under the same name.
Status moveBook(const std::string& fromDir, const std::string& fileName, const std::string& toDir);
// Renames the entry `oldName` of folder `dir` to `newName` (refused when in use, see above).
Status renameEntry(const std::string& dir, const std::string& oldName, const std::string& newName);
// Moves folder `from` into folder `intoDir`, merging with a folder of the same name there
// (folders merge at every level). Nothing moves when a file or link would meet an existing name
// or a file stands where a folder is to merge, or when a book concerned is in use.
Status mergeMove(const std::string& from, const std::string& intoDir);

// Told of every move or rename that moveBook, renameEntry and mergeMove made, once it is done:
// the old path and the new one (no trailing "/"), on the thread that moved. Whoever keeps paths
// into the library (the download tasks) follows its books with it.
using MoveListener = std::function<void(const std::string& from, const std::string& to)>;
int addMoveListener(MoveListener listener);
void removeMoveListener(int id);

// Creates the category "<prefix><n>" in `dir` for the first n = 1, 2, ... not taken. Stops at
// any failure other than "exists" (nullopt, with the status in *status).
std::optional<std::string> createCategory(const std::string& dir, const std::string& prefix, Status* status = nullptr);

// Into the desktop's trash (the freedesktop trash of the user's data folder).
Status moveToTrash(const std::string& path);
// Deletes a book file for good.
Status deleteBook(const std::string& path);

// The 368-byte header of a book's catalog, read from the start of "Tree" without decoding (or
// even reading) the entries behind it.
std::optional<BookHeader> readCatalogHeader(cfb::CompoundStorage& storage);
// The same from the book file at `path`, which is not otherwise opened: of a large book's
// directory only the way to "Tree" is read. *failure says why the file could not be opened.
std::optional<BookHeader> readCatalogHeader(const std::string& path, cfb::OpenFailure* failure);

struct BookRow {
    std::string fileName;  // the file's real name
    std::string name;      // shown: cut at the last "."
    uint32_t entryCount = 0;
};
// Lends the storage of a book that cannot be opened because it is open here (the open book);
// empty when it does not.
using StorageLender = std::function<std::shared_ptr<cfb::CompoundStorage>(const std::string& path)>;
// The books of a category folder, sorted by name without regard to case. Each is opened for
// reading only (never written); a book that cannot be read, or lacks a catalog, is left out.
std::vector<BookRow> listBooks(const std::string& dir, const StorageLender& lend = {});
// The storage the window registered as `windowName` holds of the book `path`
// (UM_BOOK_STORAGE_QUERY), with a reference of the caller's own; null when it holds none.
std::shared_ptr<cfb::CompoundStorage> borrowStorage(const char* windowName, const std::string& path);

}  // namespace folivo::library
