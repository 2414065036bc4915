#pragma once
// Visits: a room's entries paired with its exits, first in, first out. Two places pair them,
// each with rules of its own that are meant to differ:
//
//   - the live values of the day (the collection task): every "gate" crossing with a count
//     above 0 is an entry (its count added to Enters, one pending moment), every other "gate"
//     crossing, a count of 0 included, is an exit (its count subtracted from Exits);
//   - the report rows: a "gate" crossing counts one entry (count above 0) or one exit (count
//     below 0), whatever its count; a count of 0 is neither; and any crossing that is neither
//     and opens a new row forgets the room's unmatched entries.
//
// Both classify a crossing with the function of their own below and keep the same queue.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tally::utils {

enum class VisitStep { Entry, Exit, Neither };

// The live values' rule: a gate crossing with a count of 0 or below is an exit.
VisitStep LiveVisitStep(std::string_view type, int64_t count);
// The report rows' rule: a gate crossing with a count of 0 is neither.
VisitStep ReportVisitStep(std::string_view type, int64_t count);

// A room's entry moments (Unix seconds) that no exit has matched yet, oldest first.
class EntryQueue {
  public:
    bool Empty() const { return head_ == items_.size(); }
    size_t Size() const { return items_.size() - head_; }
    void Push(int64_t entered) { items_.push_back(entered); }
    // Pairs an exit at `left` with the oldest pending entry: the stay in seconds, or none
    // when no entry is waiting.
    std::optional<int64_t> MatchExit(int64_t left);
    void Clear();

  private:
    std::vector<int64_t> items_;
    size_t head_ = 0;
};

}  // namespace tally::utils
