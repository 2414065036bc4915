// The report's nested parts: filter tree, rows and charts, and their JSON forms.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/reports_chart.h"
#include "db/reports_filter.h"
#include "db/reports_result_row.h"

namespace tally::db {
namespace {

// Lines are named by position, so checks {true, false, true} gives L1, L2 and L3 with L1 and L3
// checked. The serial doubles as the name, which lets tests sort by Name and look up by Serial
// with one argument.
ReportFilterCounter counterWith(std::string serial, std::vector<bool> checks, bool check = true) {
    ReportFilterCounter c;
    c.Name = serial;
    c.Serial = serial;
    c.Check = check;
    for (size_t i = 0; i < checks.size(); ++i)
        c.Items.push_back({"L" + std::to_string(i + 1), "gate", checks[i]});
    return c;
}

// Names compare as UTF-8 bytes: "A" is 0x41, while Cyrillic letters begin with 0xD0, so Atrium
// comes first; "З" (D0 97) then precedes "С" (D0 A1). The empty name, smallest in a plain
// comparison, has to be moved to the end by Less itself.
TEST(ReportFilter, RoomsSortNamedFirstByBytesAndUnnamedLast) {
    ReportFilterRooms rooms;
    for (const char* name : {"Склад", "", "Зал", "Atrium"}) rooms.push_back({name, true, {}});
    std::sort(rooms.begin(), rooms.end(), ReportFilterRooms::Less);
    std::vector<std::string> names;
    for (const auto& r : rooms) names.push_back(r.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"Atrium", "Зал", "Склад", ""}));

    // Counters compare by case-sensitive bytes: "B" (66), "a" (97), "b" (98).
    ReportFilterCounters counters{counterWith("b", {}), counterWith("B", {}), counterWith("a", {})};
    std::sort(counters.begin(), counters.end(), ReportFilterCounters::Less);
    EXPECT_EQ(counters[0].Name, "B");
    EXPECT_EQ(counters[2].Name, "b");
}

TEST(ReportFilter, SelectionQueries) {
    ReportFilterRooms rooms;
    EXPECT_TRUE(rooms.Empty());
    // S2 drops out because the counter is unchecked, S3 because its room is. S4 stays although it
    // has no lines and its room has no name.
    rooms.push_back({"A", true, {counterWith("S1", {true}), counterWith("S2", {true}, false)}});
    rooms.push_back({"B", false, {counterWith("S3", {true})}});
    rooms.push_back({"", true, {counterWith("S4", {})}});
    EXPECT_FALSE(rooms.Empty());
    EXPECT_EQ(rooms.CounterSerials(), (std::vector<std::string>{"S1", "S4"}));

    auto partly = counterWith("S", {true, false, true});
    EXPECT_EQ(partly.Lines(), (std::vector<std::string>{"L1", "L3"}));
    EXPECT_FALSE(partly.AllLinesChecked());
    // A counter without lines has an empty Lines() and still counts as fully checked. Callers need
    // both answers to tell "no lines known" from "lines known, none checked".
    auto bare = counterWith("S", {});
    EXPECT_TRUE(bare.Lines().empty());
    EXPECT_TRUE(bare.AllLinesChecked());
    EXPECT_TRUE(counterWith("S", {true, true}).AllLinesChecked());
}

TEST(ReportFilter, JsonKeysAndCaseInsensitiveReading) {
    ReportFilterRooms rooms;
    rooms.push_back({"Зал", true, {counterWith("S1", {true})}});
    rooms[0].Items[0].HeatMap = "AAAA";
    std::string text = json::Encode(rooms);
    EXPECT_EQ(
        text,
        "[{\"name\":\"Зал\",\"check\":true,\"items\":[{\"name\":\"S1\",\"serial\":\"S1\",\"check\":"
        "true,"
        "\"items\":[{\"name\":\"L1\",\"type\":\"gate\",\"check\":true}],\"heat_map\":\"AAAA\"}]}]");
    // The input mixes "Name" and "CHECK" with lower-case keys and leaves several out, so decoding
    // has to match keys regardless of case and accept missing ones.
    ReportFilterRooms back;
    json::Decode(
        R"([{"Name":"R","CHECK":true,"items":[{"serial":"X","items":[{"name":"L","check":true}]}]}])",
        back);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].Name, "R");
    EXPECT_TRUE(back[0].Check);
    EXPECT_EQ(back[0].Items[0].Serial, "X");
    EXPECT_EQ(back[0].Items[0].Lines(), (std::vector<std::string>{"L"}));
}

TEST(ReportRows, CountsCarryEachMomentTwiceAndSkipWorkingValues) {
    ReportResultRow row;
    // PrevTime and DurationSum get non-zero values so that a leak into the JSON would break the
    // exact text below; after decoding both are 0.
    row.PrevTime.SetUnix(77);
    row.Room = "<Зал>";
    row.Year = 2021;
    row.Month = 3;
    row.MonthName = "Март";
    row.Day = -1;
    row.Week = 2;
    row.Hour = -1;
    row.Counts.Enters = 5;
    // Given as z then a, the pairs come out as a then z, so the encoded text does not depend on
    // the order of insertion.
    row.Counts.Passed = {{"z", 1}, {"a", 2}};
    row.Counts.DurationAverage = 2700;
    row.Counts.DurationSum = 5400;
    row.Counts.FirstEnter.SetUnix(100);
    row.Counts.FirstEnterStr = "01.01.1970 03:01:40";
    std::string text = json::Encode(row);
    EXPECT_EQ(
        text,
        "{\"Room\":\"\\u003cЗал\\u003e\",\"Year\":2021,\"Month\":3,\"MonthName\":\"Март\",\"Day\":-"
        "1,"
        "\"Week\":2,\"WeekDay\":\"\",\"Hour\":-1,\"Counts\":{\"Enters\":5,\"Exits\":0,\"Visitors\":"
        "0,"
        "\"Passed\":{\"a\":2,\"z\":1},\"DurationAverage\":2700,\"firstEnter\":100,"
        "\"FirstEnter\":\"01.01.1970 03:01:40\",\"firstExit\":0,\"FirstExit\":\"\",\"lastEnter\":0,"
        "\"LastEnter\":\"\",\"lastExit\":0,\"LastExit\":\"\"}}");

    // "firstEnter" and "FirstEnter" differ only in case, so the exact key has to win over the
    // case-blind match, or number and text would overwrite one another.
    ReportResultRow back;
    json::Decode(text, back);
    EXPECT_EQ(back.Counts.FirstEnter.Unix(), 100);  // the number and the text land apart
    EXPECT_EQ(back.Counts.FirstEnterStr, "01.01.1970 03:01:40");
    EXPECT_EQ(back.Counts.Passed, row.Counts.Passed);
    EXPECT_EQ(back.PrevTime.Unix(), 0);
    EXPECT_EQ(back.Counts.DurationSum, 0);
}

TEST(ReportCharts, InitAddAndJson) {
    ReportCharts charts;
    charts.Init(24);
    for (const ReportChart* chart :
         {&charts.Year, &charts.Month, &charts.Week, &charts.Day, &charts.Hour}) {
        EXPECT_TRUE(chart->Labels.empty());
        EXPECT_EQ(chart->Counts.size(), 24u);
        ASSERT_EQ(chart->Datasets.size(), 4u);
        for (const auto& d : chart->Datasets) EXPECT_EQ(d.Data, std::vector<double>(24, 0.0));
    }
    ReportResultCounts counts;
    counts.Visitors = 1;
    counts.Enters = 2;
    counts.Exits = 3;
    // Add appends behind the 24 zeros that Init made instead of filling one of them, hence 25
    // values with the new one at the back. The datasets hold visitors, enters, exits and, from the
    // second argument, crossings.
    charts.Hour.Add("24", 4, counts);
    for (const auto& d : charts.Hour.Datasets) EXPECT_EQ(d.Data.size(), 25u);
    EXPECT_EQ(charts.Hour.Datasets[0].Data.back(), 1);
    EXPECT_EQ(charts.Hour.Datasets[1].Data.back(), 2);
    EXPECT_EQ(charts.Hour.Datasets[2].Data.back(), 3);
    EXPECT_EQ(charts.Hour.Datasets[3].Data.back(), 4);

    ReportChart small;
    small.Init(0);
    small.Add("Январь", 0.5, counts);
    // Whole values are written without a fraction (1, not 1.0), while 0.5 keeps its own.
    EXPECT_EQ(json::Encode(small.Datasets),
              "[{\"label\":\"Посетители\",\"backgroundColor\":\"#00ff00\",\"data\":[1]},"
              "{\"label\":\"Входы\",\"backgroundColor\":\"#0000ff\",\"data\":[2]},"
              "{\"label\":\"Выходы\",\"backgroundColor\":\"#ff0000\",\"data\":[3]},"
              "{\"label\":\"Пересечения\",\"backgroundColor\":\"#ffff00\",\"data\":[0.5]}]");
    std::string text = json::Encode(charts);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(text.rfind("{\"year\":{\"labels\":[],\"counts\":[", 0), 0u);
}

TEST(ReportCharts, TableRowsAndDurationUnits) {
    ReportChart chart;
    chart.Init(0);
    ReportTable empty = chart.Table();
    EXPECT_EQ(empty.Header.size(), 10u);
    EXPECT_EQ(empty.Header.front(), "Интервал");
    EXPECT_EQ(empty.Header.back(), "Последний выход");
    EXPECT_TRUE(empty.Rows.empty());

    struct Case {
        double seconds;
        const char* text;
    };
    // Up to and including 60 the text is in seconds, above that in minutes, and both are cut down,
    // not rounded: 150 / 60 = 2.5 gives 2, and 59.9 gives 59.
    for (Case c : {Case{60, "60 сек"}, Case{61, "1 мин"}, Case{150, "2 мин"}, Case{59.9, "59 сек"},
                   Case{0, "0 сек"}}) {
        ReportResultCounts counts;
        counts.DurationAverage = c.seconds;
        counts.Visitors = 7;
        counts.FirstEnterStr = "a";
        counts.LastExitStr = "d";
        // The crossings value is cut to a whole number in the table too: 2.9 becomes "2".
        chart.Add("x", 2.9, counts);
        // The chart is shared by all cases and grows by one row in each, so the last row is the
        // one of this case.
        auto row = chart.Table().Rows.back();
        EXPECT_EQ(row[5], c.text) << c.seconds;
        EXPECT_EQ(row,
                  (std::vector<std::string>{"x", "7", "0", "0", "2", c.text, "a", "", "", "d"}));
    }
}

}  // namespace
}  // namespace tally::db
