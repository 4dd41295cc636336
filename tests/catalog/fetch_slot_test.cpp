// The fetch slot's stop-and-forward step: every request that may start a fetch stops the one
// running and is then handed to the view, each on a thread of its own.
#include "app/core/recording_window.h"
#include "store/catalog_fetch.h"

#include <gtest/gtest.h>

using namespace folivo;

// Requests reach the view in the order they were made. Otherwise a request made earlier (the
// fetch ahead asked for when a page is shown) can come after a later one (the page the user
// then clicked, or the next book) and stop the fetch the later one started: that page or book
// never arrives.
TEST(FetchSlotTest, RequestsReachTheViewInTheOrderTheyWereMade)
{
    auto view = std::make_shared<RecordingWindow>();
    FetchSlot slot;
    constexpr int kRounds = 100, kBurst = 6;
    for (int round = 0; round < kRounds; ++round)
        for (int i = 0; i < kBurst; ++i) slot.stopAndForward(view, {0x0400 + 300, 0, round * kBurst + i, {}});
    slot.joinAll();
    const auto arrived = view->entries();
    ASSERT_EQ(arrived.size(), size_t(kRounds * kBurst));
    for (size_t i = 0; i < arrived.size(); ++i) ASSERT_EQ(arrived[i].message.lParam, LParam(i)) << "request " << i;
}
