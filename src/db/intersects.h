#pragma once
// Crossings of counting lines ("intersects").
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "db/time.h"
#include "json/json.h"

namespace tally::db {

struct Report;

struct Intersect {
    int64_t ID = 0;         // assigned on insert
    std::string CounterID;  // serial number of the counter
    Time TimeIn;            // moment of the crossing
    std::string LineName;
    std::string Type;   // "gate" or "pass"
    int64_t Count = 0;  // gate: + entering, − leaving; pass: people passing

    // Inserts the crossing with a new identifier, written back into ID.
    void SaveIncoming();

    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"ID", &Intersect::ID},
                          json::Field{"CounterID", &Intersect::CounterID},
                          json::Field{"TimeIn", &Intersect::TimeIn},
                          json::Field{"LineName", &Intersect::LineName},
                          json::Field{"Type", &Intersect::Type},
                          json::Field{"Count", &Intersect::Count}};
    }
};

// Inserts the crossings, numbered in their order after every stored crossing (the numbers
// written back into their ID), in one transaction, and adds them to their hours' sums.
void SaveIncomingCrossings(std::vector<Intersect>& crossings);

// Calls `visit` with every crossing of the report's interval (TimeIn within From..To,
// both inclusive) on a checked line of a selected counter, in time order (ties in the
// order stored). Stops at once when `visit` returns false. A filter without any checked
// line of a selected counter queries nothing. The record handed to `visit` is valid
// during the call only; copy it to keep it. The crossings come from rows and from the
// compact blocks of closed days (compaction.h), read in one read transaction: `visit` must
// not write to the database.
void IntersectsRange(const Report& report, const std::function<bool(const Intersect&)>& visit);

// The crossings of IntersectsRange, same selection and order, for a caller that sums many of
// them without a record each: every distinct (counter, line, type) is handed to Key once per
// call, which answers the caller's small number for it (negative: leave its crossings out);
// Visit then gets that number with each crossing's time and count.
class CrossingSink {
  public:
    virtual ~CrossingSink() = default;
    virtual int32_t Key(std::string_view counter, std::string_view line, std::string_view type) = 0;
    // False stops the scan.
    virtual bool Visit(int32_t key, int64_t time, int64_t count) = 0;
};
void IntersectsRangeCoded(const Report& report, CrossingSink& sink);

}  // namespace tally::db
