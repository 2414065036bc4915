#pragma once
// The rows of a report: one per room and period, with the counts of that period.
#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "db/time.h"
#include "json/json.h"

namespace tally::db {

struct ReportResultCounts {
    int64_t Enters = 0;
    int64_t Exits = 0;
    int64_t Visitors = 0;
    std::map<std::string, int64_t> Passed;  // "pass" line name → people counted
    double DurationAverage = 0;             // seconds
    double DurationSum = 0;                 // working value for the average; not serialised
    Time FirstEnter;                        // 0 when none
    std::string FirstEnterStr;
    Time FirstExit;
    std::string FirstExitStr;
    Time LastEnter;
    std::string LastEnterStr;
    Time LastExit;
    std::string LastExitStr;

    // Each moment is written twice: the lower-case key holds the seconds, the
    // capitalised one the text.
    static constexpr auto jsonFields() {
        using C = ReportResultCounts;
        return std::tuple{json::Field{"Enters", &C::Enters},
                          json::Field{"Exits", &C::Exits},
                          json::Field{"Visitors", &C::Visitors},
                          json::Field{"Passed", &C::Passed},
                          json::Field{"DurationAverage", &C::DurationAverage},
                          json::Field{"firstEnter", &C::FirstEnter},
                          json::Field{"FirstEnter", &C::FirstEnterStr},
                          json::Field{"firstExit", &C::FirstExit},
                          json::Field{"FirstExit", &C::FirstExitStr},
                          json::Field{"lastEnter", &C::LastEnter},
                          json::Field{"LastEnter", &C::LastEnterStr},
                          json::Field{"lastExit", &C::LastExit},
                          json::Field{"LastExit", &C::LastExitStr}};
    }
};

// A period field of −1 is not part of the period.
struct ReportResultRow {
    Time PrevTime;  // the last crossing added to the row; not serialised
    std::string Room;
    int64_t Year = 0;
    int64_t Month = 0;
    std::string MonthName;
    int64_t Day = 0;
    int64_t Week = 0;
    std::string WeekDay;
    int64_t Hour = 0;
    ReportResultCounts Counts;

    static constexpr auto jsonFields() {
        using R = ReportResultRow;
        return std::tuple{
            json::Field{"Room", &R::Room},       json::Field{"Year", &R::Year},
            json::Field{"Month", &R::Month},     json::Field{"MonthName", &R::MonthName},
            json::Field{"Day", &R::Day},         json::Field{"Week", &R::Week},
            json::Field{"WeekDay", &R::WeekDay}, json::Field{"Hour", &R::Hour},
            json::Field{"Counts", &R::Counts}};
    }
};

}  // namespace tally::db
