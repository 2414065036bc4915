// The default report filter built from the configured counters.
#include "reports/filter.h"

#include <gtest/gtest.h>

#include "intersects_fixture.h"
#include "json/json.h"

namespace tally::reports {
namespace {

using testing::configure;

// Rooms and their counters' names as "room: counter counter | room: …".
std::string shape(const db::ReportFilterRooms& rooms) {
    // A room without a name shows as a bare colon, as in ": D", and an empty filter gives an empty
    // string.
    std::string out;
    for (const auto& room : rooms) {
        if (!out.empty()) out += " | ";
        out += room.Name + ":";
        for (const auto& counter : room.Items) out += " " + counter.Name;
    }
    return out;
}

// The configured counters are shared by the whole process, so each test ends by configuring none.
class FilterTest : public ::testing::Test {
  protected:
    void TearDown() override { configure({}); }
};

// Byte order puts "Hall" before "hall", since H is 0x48 and h is 0x68, and Cyrillic names after
// both, as their UTF-8 bytes start at 0xD0. The empty room name would sort first by bytes, yet it
// must come last.
TEST_F(FilterTest, GroupsCountersByRoomInRoomAndNameOrder) {
    struct Case {
        const char* name;
        std::vector<testing::CounterSetup> counters;
        std::string shape;
    };
    const std::vector<Case> cases = {
        {"no counter", {}, ""},
        {"named rooms byte-wise, the counters without a room last",
         {{"s1", "Hall", "B", {}},
          {"s2", "Hall", "A", {}},
          {"s3", "", "D", {}},
          {"s4", "Hall", "C", {}},
          {"s5", "Зал", "E", {}},
          {"s6", "Atrium", "F", {}}},
         "Atrium: F | Hall: A B C | Зал: E | : D"},
        {"rooms differing in case are two rooms",
         {{"s1", "hall", "x", {}}, {"s2", "Hall", "y", {}}},
         "Hall: y | hall: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.counters);
        EXPECT_EQ(shape(ReportFilter()), c.shape);
    }
}

// A counter with no lines, whether configured so or put in the table without them, must still
// encode "items" as [] and not drop the key. "Never fetched" comes between "Door" and "Quiet"
// because counters go by name, not by serial.
TEST_F(FilterTest, EveryNodeIsCheckedAndEveryListPresent) {
    configure({{"s1", "Hall", "Door", {{"In", "gate"}, {"Street", "pass"}}},
               {"s2", "Hall", "Quiet", {}}});
    // lines not known yet
    counters::Table().Put(
        "s3", counters::Counter{.Room = "Hall", .Name = "Never fetched", .SerialNumber = "s3"});
    db::ReportFilterRooms rooms = ReportFilter();
    EXPECT_EQ(json::Encode(rooms),
              R"([{"name":"Hall","check":true,"items":[)"
              R"({"name":"Door","serial":"s1","check":true,"items":[)"
              R"({"name":"In","type":"gate","check":true},)"
              R"({"name":"Street","type":"pass","check":true}],"heat_map":""},)"
              R"({"name":"Never fetched","serial":"s3","check":true,"items":[],"heat_map":""},)"
              R"({"name":"Quiet","serial":"s2","check":true,"items":[],"heat_map":""}]}])");
}

TEST_F(FilterTest, AClientsFilterKeepsKnownCountersOnceWithoutPictures) {
    configure({{"s1", "Hall", "Door", {{"In", "gate"}}}, {"s2", "Yard", "Gate", {}}});
    db::ReportFilterRooms sent = ReportFilter();
    // A copy, so the picture and the doubled line added below reach the filter only when door is
    // put back into it.
    db::ReportFilterCounter door = sent[0].Items[0];
    door.HeatMap = "iVBORw0KGgo=";
    door.Items.push_back(door.Items[0]);
    db::ReportFilterCounter stranger = door;
    stranger.Serial = "nobody";
    // Three copies of a known counter and one with an unknown serial; a single Door must remain.
    sent[0].Items = {door, door, stranger, door};
    sent[1].Items.push_back(door);   // the same counter again, in another room
    sent[1].Items[0].Check = false;  // the client's choice stays

    // Works in place. The first occurrence of a serial wins across rooms, so Door stays in Hall
    // and is dropped from Yard.
    KeepKnownCounters(sent);
    EXPECT_EQ(shape(sent), "Hall: Door | Yard: Gate");
    // Lines are made unique too: Door was sent with "In" twice.
    ASSERT_EQ(sent[0].Items[0].Items.size(), 1u);
    EXPECT_EQ(sent[0].Items[0].HeatMap, "");
    EXPECT_FALSE(sent[1].Items[0].Check);
}

}  // namespace
}  // namespace tally::reports
