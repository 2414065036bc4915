/*
 * Checks the rule that decides whether counter collection has stalled, and the process-wide mark
 * that the collection task leaves after a cycle.
 */
#include "workers/collection_clock.h"

#include <gtest/gtest.h>

namespace tally::workers {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(CollectionStuck, CountsOnlyAQuietSpellLongerThanTheLimitWithCountersToCollect) {
    // One fixed moment, with the last cycle placed before it, so that no case has to wait.
    const SteadyTime now = std::chrono::steady_clock::now();
    struct Case {
        std::optional<SteadyTime> last;
        size_t counters;
        milliseconds pause;
        bool stuck;
    };
    // At a pause of 3 s the limit lies between 4 and 6 minutes. With long pauses it grows with the
    // cycle: (20 + 1) x 10 s = 210 s, doubled to 420 s, which 400 s stays under and 430 s passes.
    const Case cases[] = {
        {now - minutes(6), 1, milliseconds(3000), true},
        {now - minutes(4), 1, milliseconds(3000), false},
        {now - minutes(6), 0, milliseconds(3000), false},  // nothing to collect
        {std::nullopt, 3, milliseconds(3000), false},      // no collection task here
        // Long pauses: 20 counters at 10 s each make a cycle of 210 s; stuck after 420 s.
        {now - seconds(400), 20, milliseconds(10000), false},
        {now - seconds(430), 20, milliseconds(10000), true},
    };
    for (const Case& c : cases) {
        const auto why = CollectionStuck(c.last, now, c.counters, c.pause);
        EXPECT_EQ(why.has_value(), c.stuck) << c.counters << " " << c.pause.count();
    }
    EXPECT_EQ(*CollectionStuck(now - minutes(6), now, 2, milliseconds(3000)),
              "collection: no cycle finished for 360 s (2 counters to collect)");
}

TEST(CollectionStuck, TheTaskMarksItsCycles) {
    // Must come before the read: in a process where no cycle was noted the mark may be absent.
    NoteCollectionCycle();
    const auto last = LastCollectionCycle();
    ASSERT_TRUE(last.has_value());
    EXPECT_LE(*last, std::chrono::steady_clock::now());
    EXPECT_FALSE(CollectionStuck(last, std::chrono::steady_clock::now(), 5, milliseconds(3000)));
}

}  // namespace
}  // namespace tally::workers
