#pragma once
// Crossings summed by counter, hour, line and type (the table counter_hours, read by outside
// tools through the view hourly_counts); internal to the db module. Every stored crossing is
// added in the transaction that stores it, so the sums always equal the stored crossings.
#include <cstdint>
#include <string_view>

namespace tally::db {

// Adds one crossing to its hour; inside the caller's write transaction.
void AddToHour(std::string_view serial, int64_t time, std::string_view line, std::string_view type,
               int64_t count);

// Adds the crossings of every compact block (the migration that brings the table sums the
// rows alone); inside the caller's write transaction.
void AddBlocksToHours();

}  // namespace tally::db
