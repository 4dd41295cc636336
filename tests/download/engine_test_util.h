// Helpers of the download tests: a server's book and an empty copy of its catalog to download
// into, an event pump, and a recording stand-in for the catalog view and the task list.
#pragma once

#include "app/core/messages.h"
#include "app/core/recording_window.h"
#include "store/book_file.h"

#include "tests/net/net_test_util.h"
#include "tests/support/core_app.h"

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <thread>

namespace downtest {

using namespace nettest;

using folivo::test::ensureCoreApp;

// The thread's events until `done` holds; downloads get 20 s.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    return folivo::test::runUntil(done, timeout);
}

// A book holding the catalog of `source` and the server address `url`, without pages (every
// present flag 0), as a download begins it.
inline void makeTarget(const std::string& source, const std::string& target, const std::string& url)
{
    auto from = folivo::BookFile::open(source, nullptr, folivo::cfb::Access::Read);
    ASSERT_TRUE(from);
    ASSERT_EQ(from->readCatalog(), folivo::CatalogStatus::Ok);
    auto to = folivo::BookFile::create(target);
    ASSERT_TRUE(to);
    to->header = from->header;
    std::strcpy(to->header.searchText, "words");
    to->header.startEntry = 3;
    to->entries = from->entries;
    for (auto& e : to->entries) e.present = 0;
    ASSERT_TRUE(to->writeCatalog());
    ASSERT_TRUE(to->writeUrl(url));
    ASSERT_TRUE(to->commit());
}

inline folivo::BookHeader storedHeader(const std::string& path, std::vector<folivo::CatalogEntry>* entries = nullptr)
{
    auto book = folivo::BookFile::open(path, nullptr, folivo::cfb::Access::Read);
    if (!book || book->readCatalog() != folivo::CatalogStatus::Ok) return {};
    if (entries) *entries = book->entries;
    return book->header;
}

}  // namespace downtest
