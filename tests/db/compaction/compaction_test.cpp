// Compaction of closed days: whatever moment it runs at, IntersectsRange yields exactly the
// crossings, in exactly the order, that the rows alone yield. Runs with TZ=Europe/Berlin.
#include "db/compaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>

#include "db/blocks.h"
#include "db/intersects.h"
#include "db/positions.h"
#include "db/selection.h"
#include "db/sqlite.h"
#include "db_fixture.h"

namespace tally::db {
namespace {

using testing::DbTest;

// Local moments around Berlin's summer-time changes of 2021 (28 March 02:00 → 03:00,
// 31 October 03:00 → 02:00) and ordinary midnights and hours.
constexpr int64_t marchChange = 1616893200;    // 2021-03-28 03:00 CEST
constexpr int64_t octoberChange = 1635642000;  // 2021-10-31 02:00 CET (the second one)
// An ordinary day in seconds. The local days of the changes last 23 and 25 hours, so steps of this
// size across one shift the clock: four days before octoberChange it is 03:00, not 02:00.
constexpr int64_t day = 86400;

// randomReport picks from these by room * 2 + c, so its two rooms of two need four entries. "S4"
// is the one storeRandomly saves without a position.
const std::vector<std::string> serials = {"S1", "S2", "S3", "S4"};
struct Line {
    const char* name;
    const char* type;
};
const std::vector<Line> lines = {{"A", "gate"}, {"B", "gate"}, {"P", "pass"}, {"Q", "pass"}};

using Fields = std::tuple<int64_t, std::string, int64_t, std::string, std::string, int64_t>;
// Flattens a record into a tuple so that whole results compare with ==. The helpers below reach
// into it by index: 0 is the ID, 2 the time, 3 the line name.
Fields fieldsOf(const Intersect& x) {
    return {x.ID, x.CounterID, x.TimeIn.Unix(), x.LineName, x.Type, x.Count};
}

// Moments a collection would hand over: clustered on midnights, hours and the changes.
class Moments {
  public:
    explicit Moments(std::mt19937& random) : random_(random) {}
    int64_t operator()() {
        const int64_t anchors[] = {marchChange, octoberChange};
        const int64_t anchor = anchors[pick(2)];
        switch (pick(4)) {
            case 0:  // a local midnight or hour of the days around the change, ± a second
                // Up to four days and twelve half-hour-stepped hours either way. Picks of 4, 20
                // and 1 give marchChange − 7200, the midnight that begins 28 March.
                return anchor + (pick(9) - 4) * day + (pick(49) - 24) * 1800 + pick(3) - 1;
            case 1:  // the change itself
                return anchor + pick(7) - 3;
            default:
                // Half of the draws land here, anywhere from four days before the change to just
                // under five days after it.
                return anchor - 4 * day + pick(9 * day);
        }
    }

  private:
    // The distribution includes both bounds, hence n − 1; n must be at least 1. The result is
    // signed, so callers can subtract from it to go below zero.
    int64_t pick(int64_t n) { return std::uniform_int_distribution<int64_t>(0, n - 1)(random_); }
    // Shared with the test rather than copied, so one seed drives all draws; the generator must
    // outlive this object.
    std::mt19937& random_;
};

// A random filter over two rooms of two counters each (one unknown serial as well).
Report randomReport(std::mt19937& random, int64_t from, int64_t to) {
    // True three times out of four, so that filters mostly select something and still leave out
    // rooms, counters and lines.
    auto coin = [&] { return random() % 4 != 0; };
    Report r;
    r.From.SetUnix(from);
    r.To.SetUnix(to);
    for (int room = 0; room < 2; ++room) {
        ReportFilterRoom filterRoom;
        filterRoom.Name = "Зал " + std::to_string(room);
        filterRoom.Check = coin();
        for (int c = 0; c < 2; ++c) {
            std::vector<ReportFilterLine> checked;
            for (const auto& line : lines) checked.push_back({line.name, line.type, coin()});
            filterRoom.Items.push_back(
                testing::counter(serials[static_cast<size_t>(room * 2 + c)], checked, coin()));
        }
        r.Filter.push_back(std::move(filterRoom));
    }
    return r;
}

// What the row table alone gives: every stored crossing in range and selection, by (time, id).
std::vector<Fields> expected(const std::vector<Intersect>& stored, const Report& r) {
    // The module's own Selection decides what matches, so this comparison tests the scan and its
    // order, not the filter rules themselves.
    const Selection selection = Selection::ForIntersects(r.Filter);
    std::vector<Fields> out;
    for (const auto& x : stored)
        if (x.TimeIn >= r.From && x.TimeIn <= r.To && selection.Matches(x.CounterID, x.LineName))
            out.push_back(fieldsOf(x));
    // stored_ is in the order of saving, with counters interleaved and late pages mixed in, so the
    // expected order has to be made here; the ID settles equal times.
    std::sort(out.begin(), out.end(), [](const Fields& a, const Fields& b) {
        return std::tie(std::get<2>(a), std::get<0>(a)) < std::tie(std::get<2>(b), std::get<0>(b));
    });
    return out;
}

// Returning false ends the scan, here on the record that brings the total to stopAfter. It must be
// at least 1, since the first record is stored before the test.
std::vector<Fields> actual(const Report& r, size_t stopAfter = SIZE_MAX) {
    std::vector<Fields> out;
    IntersectsRange(r, [&](const Intersect& x) {
        out.push_back(fieldsOf(x));
        return out.size() < stopAfter;
    });
    return out;
}

// The coded scan, written back as records without ids; the sink leaves out line "Q".
std::vector<Fields> coded(const Report& r) {
    struct Sink : CrossingSink {
        std::vector<std::tuple<std::string, std::string, std::string>> keys;
        std::vector<Fields> out;
        int32_t Key(std::string_view counter, std::string_view line,
                    std::string_view type) override {
            // A negative key tells the scan to skip this combination. Were one visited all the
            // same, the cast in Visit would make it a huge index and at() would throw.
            if (line == "Q") return -1;
            keys.emplace_back(counter, line, type);
            // The key is the index of the entry just added, so Visit can find the names again. A
            // combination asked for twice merely gets two keys.
            return static_cast<int32_t>(keys.size() - 1);
        }
        bool Visit(int32_t key, int64_t time, int64_t count) override {
            const auto& [counter, line, type] = keys.at(static_cast<size_t>(key));
            out.emplace_back(0, counter, time, line, type, count);
            return true;
        }
    } sink;
    IntersectsRangeCoded(r, sink);
    return sink.out;
}

// Brings the expected records into the form coded() yields. IDs are cleared only after sorting, so
// records of the same second keep their order by ID.
std::vector<Fields> withoutIdsAndQ(std::vector<Fields> records) {
    std::erase_if(records, [](const Fields& f) { return std::get<3>(f) == "Q"; });
    for (auto& f : records) std::get<0>(f) = 0;
    return records;
}

int64_t rowCount() {
    sql::Stmt s("SELECT count(*) FROM intersects");
    s.Step();
    return s.Int(0);
}

class Compaction : public DbTest {
  protected:
    // Stores the crossings as collection does: pages of each counter in time order, each
    // with the counter's new position; a random share of pages comes back for days long
    // gone (a counter found again), and one counter without any position (one that left the
    // counter table) has every day closed.
    void storeRandomly(std::mt19937& random, int crossings, const std::function<void()>& between) {
        Moments moment(random);
        std::map<std::string, std::vector<int64_t>> times;
        for (int i = 0; i < crossings; ++i)
            times[serials[random() % serials.size()]].push_back(moment());
        // Index of each counter's first moment not yet stored; everything before it is already in
        // the database.
        std::map<std::string, size_t> next;
        for (auto& [serial, list] : times) std::sort(list.begin(), list.end());
        std::map<std::string, int64_t> position;
        for (;;) {
            std::vector<std::string> open;
            for (const auto& [serial, list] : times)
                if (next[serial] < list.size()) open.push_back(serial);
            if (open.empty()) break;
            const std::string& serial = open[random() % open.size()];
            // A position above zero means a page was stored before, so next[serial] is not zero
            // when a late page takes a remainder by it. S4 never gets a position and so never
            // comes late.
            const bool late = position[serial] > 0 && random() % 8 == 0;
            const size_t size = 1 + random() % 25;
            std::vector<Intersect> page;
            for (size_t i = 0; i < size && next[serial] < times[serial].size(); ++i) {
                const Line& line = lines[random() % lines.size()];
                Intersect x;
                // A late page draws again from moments already stored and leaves next alone; its
                // crossings are additional records, not replacements. Other pages consume the
                // sorted list in order.
                x.TimeIn.SetUnix(late ? times[serial][random() % next[serial]]
                                      : times[serial][next[serial]++]);
                x.LineName = line.name;
                x.Type = line.type;
                x.Count = static_cast<int64_t>(random() % 7) - 3;
                page.push_back(x);
            }
            if (late)
                std::sort(page.begin(), page.end(),
                          [](auto& a, auto& b) { return a.TimeIn < b.TimeIn; });
            // SaveIncoming takes no serial, so the record must carry it.
            if (serial == "S4") {  // stored without a position
                for (auto& x : page) {
                    x.CounterID = serial;
                    x.SaveIncoming();
                }
            } else {
                // One second past the last crossing. A page ending at 23:59:59 thus puts the
                // position on the next midnight, which closes the day just stored. A late page
                // passes the old position on unchanged.
                if (!late) position[serial] = page.back().TimeIn.Unix() + 1;
                SaveIntersectsPage(serial, page, position[serial]);
            }
            // Copied after saving, because expected() compares the IDs and serials the records
            // hold by then.
            stored_.insert(stored_.end(), page.begin(), page.end());
            between();
        }
    }

    // All that the database should hold, in the order of saving; the tests compare the scans and
    // the totals with it.
    std::vector<Intersect> stored_;
};

TEST_F(Compaction, BlocksAndRowsTogetherYieldWhatTheRowsAloneYield) {
    for (int round = 0; round < 6; ++round) {
        // A directory of its own for each round, so that stored_, cleared next, starts level with
        // an empty database.
        Start(dir_ + std::to_string(round));
        stored_.clear();
        const unsigned seed = std::random_device{}();
        // Adds the seed to failure messages, so that a failing sequence can be drawn again.
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);

        auto check = [&](int queries) {
            for (int q = 0; q < queries; ++q) {
                // Edges on stored moments (inside blocks) and beside them, or anywhere.
                auto edge = [&] {
                    const int64_t t = stored_.empty()
                                          ? marchChange
                                          : stored_[random() % stored_.size()].TimeIn.Unix();
                    // A third of the edges fall anywhere from 6 days before the March change to
                    // 224 days after it, a week past the October one, which follows by 217 days.
                    // The others lie within a second of t.
                    return random() % 3 == 0
                               ? marchChange - 6 * day + int64_t(random() % (230 * day))
                               : t + static_cast<int64_t>(random() % 3) - 1;
                };
                int64_t from = edge(), to = edge();
                // A quarter of the reversed ranges stay reversed; for them expected() is empty and
                // the scans must yield nothing.
                if (from > to && random() % 4 != 0) std::swap(from, to);
                const Report r = randomReport(random, from, to);
                const auto want = expected(stored_, r);
                ASSERT_EQ(actual(r), want) << "from " << from << " to " << to;
                ASSERT_EQ(coded(r), withoutIdsAndQ(want)) << "from " << from << " to " << to;
                // Stopping early must give the first records of the full result: with stop 5 and 3
                // wanted records, all 3 come.
                const size_t stop = 1 + random() % 20;
                auto prefix = actual(r, stop);
                ASSERT_EQ(prefix.size(), std::min(stop, want.size()));
                ASSERT_TRUE(std::equal(prefix.begin(), prefix.end(), want.begin()));
            }
        };
        // After about one page in twelve a single day is compacted, after as many all closed days,
        // so later pages, late ones included, meet days already in blocks.
        storeRandomly(random, 1500, [&] {
            switch (random() % 12) {
                case 0:
                    CompactNextClosedDay();
                    break;
                case 1:
                    CompactClosedDays();
                    check(2);
                    break;
                default:
                    break;
            }
        });
        // A failed ASSERT leaves only the lambda it stands in, so the test itself has to stop
        // here.
        if (::testing::Test::HasFatalFailure()) return;
        check(20);
        CompactClosedDays();
        check(40);
        if (::testing::Test::HasFatalFailure()) return;

        {
            sql::Stmt blocks("SELECT count(*), sum(row_count) FROM intersect_blocks");
            blocks.Step();
            // Guards against a run that passes because hardly anything was compacted.
            EXPECT_GT(blocks.Int(0), 10);
            // Blocks and rows together must account for each stored crossing once: one lost or
            // kept in both places would upset the sum.
            EXPECT_EQ(blocks.Int(1) + rowCount(), static_cast<int64_t>(stored_.size()));
        }

        // Every row left lies in a day its counter has not closed.
        const auto positions = StoredPositions();
        sql::Stmt s("SELECT counter_id, time_in FROM intersects");
        while (s.Step()) {
            const std::string serial(s.Text(0));
            ASSERT_NE(serial, "S4") << "a counter without position has every day closed";
            const Time t(s.Int(1));
            const Time closedUntil(positions.at(serial).LastIntersectTime);
            // Compares calendar dates, not spans of 86400 seconds, because days differ in length.
            // Only the position's own day is still open.
            EXPECT_TRUE(t.Year() == closedUntil.Year() && t.Month() == closedUntil.Month() &&
                        t.Day() == closedUntil.Day())
                << serial << " " << t.StringFull() << " left as a row, position "
                << closedUntil.StringFull();
        }
    }
}

TEST_F(Compaction, NewCrossingsAreNumberedAfterEveryCompactedOne) {
    std::vector<Intersect> page(3);
    for (int i = 0; i < 3; ++i)
        page[static_cast<size_t>(i)] = {0, "S1", Time(marchChange + i * day), "A", "gate", 1};
    // The position lies five days after the first crossing, so the three days that hold one are
    // closed and CompactClosedDays returns 3.
    SaveIntersectsPage("S1", page, marchChange + 5 * day);
    EXPECT_EQ(CompactClosedDays(), 3);
    EXPECT_EQ(rowCount(), 0);  // an empty row table would number from 1 again by itself

    std::vector<Intersect> more{{0, "S1", Time(marchChange + 6 * day), "A", "gate", 1}};
    SaveIntersectsPage("S1", more, marchChange + 6 * day + 1);
    EXPECT_GT(more[0].ID, page.back().ID);
}

TEST(Blocks, RoundTripAnyCountAndRefuseBrokenBytes) {
    BlockContent block;
    block.pairs = {{"A", "gate"}, {"Линия 2", "pass"}};
    // Both signs, zero and the two ends of int64_t, where a careless change of sign or a narrower
    // type would lose the value.
    const int64_t counts[] = {-3, 3, 4, -4, 0, INT64_MIN, INT64_MAX, 1000};
    int64_t id = 1000;
    // Braces evaluate left to right: the time uses the old id, the pair the lowered one. From 1000
    // the first entry gets 6 hours, id 997 and pair 1. The last, id 976, gets 6 hours too, so the
    // sort must settle a tie by ID.
    for (int64_t count : counts)
        block.entries.push_back({marchChange + (id % 7) * 3600, id -= 3, uint32_t(id % 2), count});
    std::sort(block.entries.begin(), block.entries.end(),
              [](auto& a, auto& b) { return std::tie(a.time, a.id) < std::tie(b.time, b.id); });
    const std::string bytes = encodeBlock(block);
    const BlockContent back = decodeBlock(bytes);
    EXPECT_EQ(back.pairs, block.pairs);
    ASSERT_EQ(back.entries.size(), block.entries.size());
    for (size_t i = 0; i < back.entries.size(); ++i) {
        EXPECT_EQ(back.entries[i].time, block.entries[i].time);
        EXPECT_EQ(back.entries[i].id, block.entries[i].id);
        EXPECT_EQ(back.entries[i].pair, block.entries[i].pair);
        EXPECT_EQ(back.entries[i].count, block.entries[i].count);
    }
    // Cuts the bytes at each length from empty to one short of whole; every such prefix must throw
    // rather than decode to fewer entries.
    for (size_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_THROW(decodeBlock(std::string_view(bytes).substr(0, cut)), Error) << cut;
}

}  // namespace
}  // namespace tally::db
