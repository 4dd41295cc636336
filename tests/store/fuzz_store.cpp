// libFuzzer target: an arbitrary byte string as a compound file and as "Tree" stream content.
// The file is opened for reading (every stream read; the bytes must stay as they were), then for
// writing: the book catalog and pages decoded, the catalog written back, streams copied,
// created, resized and destroyed, and everything committed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "store/book_file.h"
#include "store/compound/compound_storage.h"

using namespace folivo;

namespace {

void readEveryStream(cfb::CompoundStorage& storage)
{
    std::vector<char> buf(1 << 16);
    for (const auto& el : storage.elements()) {
        auto st = storage.openStream(el.name, cfb::Access::Read);
        if (!st) continue;
        while (st->read(buf.data(), buf.size()) > 0) {}
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    BookHeader header;
    std::vector<CatalogEntry> entries;
    decodeCatalog(data, size, header, entries);

    {
        auto bytes = cfb::MemoryLockBytes::fromBytes(data, size);
        if (auto storage = cfb::CompoundStorage::openOnLockBytes(bytes, cfb::Access::Read)) {
            (void)storage->problems();
            readEveryStream(*storage);
        }
        // Only reading never changes a byte.
        const auto after = bytes->bytes();
        if (after.size() != size || (size && memcmp(after.data(), data, size) != 0)) abort();
    }

    auto bytes = cfb::MemoryLockBytes::fromBytes(data, size);
    auto storage = cfb::CompoundStorage::openOnLockBytes(bytes, cfb::Access::ReadWrite);
    if (!storage) return 0;
    readEveryStream(*storage);
    auto book = BookFile::borrow(storage);
    if (book->readCatalog() == CatalogStatus::Ok) {
        for (uint32_t i = 0; i < book->entries.size() && i < 16; ++i) {
            std::string file;
            uint16_t code;
            if (book->testPage(PageKind::Image, i) == PageState::Complete)
                book->readPage(PageKind::Image, i, file, code);
            if (book->testPage(PageKind::Text, i) == PageState::Complete) book->readPage(PageKind::Text, i, file, code);
        }
        // Writing into a damaged file must fail cleanly or succeed, never crash.
        book->writeCatalog();
    }
    (void)book->readUrl();
    {
        auto copy = cfb::CompoundStorage::createOnLockBytes(cfb::MemoryLockBytes::create());
        if (copy) storage->copyTo(*copy);
    }
    const auto elements = storage->elements();
    if (!elements.empty()) storage->destroyElement(elements.front().name);
    if (auto extra = storage->createStream("Fuzz-1")) {
        extra->write(data, size < 10000 ? size : 10000);
        extra->setSize(size / 3);
        extra->rewrite(data, size < 5000 ? size : 5000);
    }
    storage->commit();
    return 0;
}
