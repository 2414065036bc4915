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
    std::string out;
    for (const auto& room : rooms) {
        if (!out.empty()) out += " | ";
        out += room.Name + ":";
        for (const auto& counter : room.Items) out += " " + counter.Name;
    }
    return out;
}

class FilterTest : public ::testing::Test {
  protected:
    void TearDown() override { configure({}); }
};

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

TEST_F(FilterTest, EveryNodeIsCheckedAndEveryListPresent) {
    configure({{"s1", "Hall", "Door", {{"In", "gate"}, {"Street", "pass"}}},
               {"s2", "Hall", "Quiet", {}}});
    {
        server::Locked cfg;
        cfg->Counters["s3"].Name = "Never fetched";  // lines not known yet
        cfg->Counters["s3"].SerialNumber = "s3";
        cfg->Counters["s3"].Room = "Hall";
        cfg->Counters["s3"].Lines.reset();
    }
    db::ReportFilterRooms rooms = ReportFilter();
    EXPECT_EQ(json::Encode(rooms),
              R"([{"name":"Hall","check":true,"items":[)"
              R"({"name":"Door","serial":"s1","check":true,"items":[)"
              R"({"name":"In","type":"gate","check":true},)"
              R"({"name":"Street","type":"pass","check":true}],"heat_map":""},)"
              R"({"name":"Never fetched","serial":"s3","check":true,"items":[],"heat_map":""},)"
              R"({"name":"Quiet","serial":"s2","check":true,"items":[],"heat_map":""}]}])");
}

}  // namespace
}  // namespace tally::reports
