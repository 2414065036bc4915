#pragma once
// Crossings summed by counter, hour, line and type (the table counter_hours, read by outside
// tools through the view hourly_counts); internal to the db module. Every stored crossing is
// added in the transaction that stores it, so the sums always equal the stored crossings.
#include <cstdint>
#include <string_view>

namespace tally::db {

// What crossings add to an hour: positive counts (entries, passers-by) and negative ones
// (exits, as a positive number) apart.
struct HourSums {
    int64_t enters = 0, exits = 0;
    void Add(int64_t count) { (count > 0 ? enters : exits) += count > 0 ? count : -count; }
};

// Adds sums to the hour that `time` falls in; inside the caller's write transaction.
void AddToHour(std::string_view serial, int64_t time, std::string_view line, std::string_view type,
               HourSums sums);

// Adds the crossings of every compact block (the migration that brings the table sums the
// rows alone); inside the caller's write transaction.
void AddBlocksToHours();

}  // namespace tally::db
