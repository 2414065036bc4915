#pragma once
// Compaction: the crossings of a counter's closed day move out of the row table into one
// compact block (blocks.h), a few bytes a crossing instead of ~90, read by IntersectsRange
// together with the rows left, in the same order as before.
//
// A day (local time zone) is closed for a counter once its stored crossing position has
// reached the day's end: collection asks only for crossings from the position on. A counter
// without a stored position (it left the counter table) has every day closed. A row
// that arrives later for a compacted day (a counter forgotten and found again starts from
// the beginning) stays a row until the next compaction of that day merges it into the
// block. One day of one counter moves per transaction, all or nothing: after a crash either
// the rows or the block hold the day's crossings, never both.
//
//   while (db::CompactNextClosedDay()) pause();   // the compaction worker
#include <cstdint>
#include <optional>
#include <string>

namespace tally::db {

struct CompactedDay {
    std::string Serial;
    int64_t DayStart = 0;  // local midnight
    int64_t Rows = 0;      // the rows moved into the block
};

// Moves the rows of the oldest closed day still held as rows into the day's block, merged with the
// block when it exists; nothing when no closed day has rows. Throws Error on a database failure,
// with nothing moved.
std::optional<CompactedDay> CompactNextClosedDay();

// Compacts until no closed day holds rows; returns how many days were compacted.
int64_t CompactClosedDays();

}  // namespace tally::db
