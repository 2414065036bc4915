#pragma once
// Figures of rooms over a range of local dates, by hour, day, week or month, with a
// comparison period: entries, exits, passers-by, visitors and their average stay (the
// report rows' own pairing: the figures are sums of the rows GenIntersectsRows builds), the
// capture rate, the seconds of opening hours, the entries outside them and the share of open
// time in which every counter of the room was collected.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "analytics/calendar.h"
#include "json/json.h"
#include "reports/cancel.h"

namespace tally::analytics {

enum class StepKind { Hour, Day, Week, Month };
enum class CompareKind { None, Previous, Year };

struct Query {
    Date From, To;  // inclusive
    StepKind Step = StepKind::Day;
    CompareKind Compare = CompareKind::None;
    std::vector<std::string> Rooms;  // empty: every room
};

// The query of GET /api/analytics from its parameters (a name may repeat); none, with
// `error` set, when one is missing or wrong.
std::optional<Query> ReadQuery(const std::multimap<std::string, std::string>& params,
                               std::string& error);

// The compared range of [from, to]: the same number of days just before (whole calendar
// months: as many whole months), or the same weekdays 52 weeks earlier.
std::pair<Date, Date> ComparedRange(const Date& from, const Date& to, CompareKind compare);

// One period of a series: [from, to) in Unix seconds, and its `start` label.
struct Period {
    std::string label;
    int64_t from = 0, to = 0;
};

// The periods of [from, to] by `step`, each cut to the range: local hours ("YYYY-MM-DD HH:00";
// an hour that summer time skips is left out, one that winter time repeats is one period of
// two hours), days, weeks from Monday, or calendar months ("YYYY-MM-DD" of their first day).
std::vector<Period> Periods(const Date& from, const Date& to, StepKind step);

struct Figures {
    std::string start;  // "YYYY-MM-DD", or "YYYY-MM-DD HH:00" by hour
    int64_t enters = 0, exits = 0, passed = 0, visitors = 0;
    double avg_visit_s = 0;
    std::optional<double> capture_rate;
    int64_t open_s = 0;
    int64_t outside_hours = 0;
    double complete = 1;
    double durationSum = 0;  // working value: not sent

    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"start", &Figures::start},
                          json::Field{"enters", &Figures::enters},
                          json::Field{"exits", &Figures::exits},
                          json::Field{"passed", &Figures::passed},
                          json::Field{"visitors", &Figures::visitors},
                          json::Field{"avg_visit_s", &Figures::avg_visit_s},
                          json::Field{"capture_rate", &Figures::capture_rate},
                          json::Field{"open_s", &Figures::open_s},
                          json::Field{"outside_hours", &Figures::outside_hours},
                          json::Field{"complete", &Figures::complete}};
    }
};

struct Gap {
    std::string counter;
    std::string from, to;  // local "DD.MM.YYYY HH:MM"; `to` empty while it lasts
    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"counter", &Gap::counter}, json::Field{"from", &Gap::from},
                          json::Field{"to", &Gap::to}};
    }
};

struct RangeFigures {
    std::string from, to;
    Figures totals;
    std::vector<Figures> series;
    std::vector<Gap> gaps;  // the room's counters' gaps within the range
    static constexpr auto jsonFields() {
        return std::tuple{
            json::Field{"from", &RangeFigures::from}, json::Field{"to", &RangeFigures::to},
            json::Field{"totals", &RangeFigures::totals},
            json::Field{"series", &RangeFigures::series}, json::Field{"gaps", &RangeFigures::gaps}};
    }
};

struct Change {
    std::optional<double> diff, pct;  // pct null where the base is 0 or null
    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"diff", &Change::diff}, json::Field{"pct", &Change::pct}};
    }
};

// Sets the average stay (0 without visitors) and the capture rate, enters ÷ (enters +
// passed), none when both are 0, from the sums.
void FinishFigures(Figures& f);

// Per measure of the figures: the difference and the percentage against `base` (none where
// the base is 0, or either value is none).
std::map<std::string, Change> Changes(const Figures& now, const Figures& base);

struct RoomFigures {
    std::string room;
    Figures totals;
    std::vector<Figures> series;
    std::vector<Gap> gaps;
    std::optional<RangeFigures> compare;
    std::optional<std::map<std::string, Change>> change;
    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"room", &RoomFigures::room},
                          json::Field{"totals", &RoomFigures::totals},
                          json::Field{"series", &RoomFigures::series},
                          json::Field{"gaps", &RoomFigures::gaps},
                          json::Field{"compare", &RoomFigures::compare},
                          json::Field{"change", &RoomFigures::change}};
    }
};

struct Answer {
    std::string from, to, step, compare;
    std::vector<RoomFigures> rooms;
    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"from", &Answer::from}, json::Field{"to", &Answer::to},
                          json::Field{"step", &Answer::step},
                          json::Field{"compare", &Answer::compare},
                          json::Field{"rooms", &Answer::rooms}};
    }
};

// The figures of the query. Database errors throw; stops early (figures incomplete) when
// `cancel` is requested.
Answer Compute(const Query& query, const reports::Cancel& cancel);

}  // namespace tally::analytics
