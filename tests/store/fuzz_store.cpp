// libFuzzer target: an arbitrary byte string as a compound file (opened, every stream read,
// the book catalog and pages decoded) and as "Tree" stream content.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "store/book_file.h"
#include "store/compound/compound_storage.h"

using namespace folivo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BookHeader header;
  std::vector<CatalogEntry> entries;
  decodeCatalog(data, size, header, entries);

  auto bytes = cfb::MemoryLockBytes::fromBytes(data, size);
  auto storage = cfb::CompoundStorage::openOnLockBytes(bytes, cfb::Access::ReadWrite);
  if (!storage) return 0;
  std::vector<char> buf(1 << 16);
  for (const auto& el : storage->elements()) {
    auto st = storage->openStream(el.name, cfb::Access::Read);
    if (!st) continue;
    while (st->read(buf.data(), buf.size()) > 0) {
    }
  }
  auto book = BookFile::borrow(storage);
  if (book->readCatalog() == CatalogStatus::Ok) {
    for (uint32_t i = 0; i < book->entries.size() && i < 16; ++i) {
      std::string file;
      uint16_t code;
      if (book->testPage(PageKind::Image, i) == PageState::Complete) book->readPage(PageKind::Image, i, file, code);
      if (book->testPage(PageKind::Text, i) == PageState::Complete) book->readPage(PageKind::Text, i, file, code);
    }
    // Writing into a damaged file must fail cleanly or succeed, never crash.
    book->writeCatalog();
  }
  auto extra = storage->createStream("Fuzz-1");
  if (extra) extra->write(data, size < 10000 ? size : 10000);
  return 0;
}
