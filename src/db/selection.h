#pragma once
// The counters and lines a report's filter selects, looked up per scanned record (internal
// to the db module). Range scans read the report interval from the time index and keep
// the records of the selection: the same result as "time in range AND (counter 1 AND its
// lines OR counter 2 AND its lines …)", at the speed of a plain index scan.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/reports_filter.h"

namespace tally::db {

class Selection {
  public:
    // Crossings: each selected counter with at least one checked line, matching those lines.
    static Selection ForIntersects(const ReportFilterRooms& rooms);
    // Tracks: each selected counter; any track when all its lines are checked, otherwise a
    // track that crossed one of its checked lines.
    static Selection ForTracks(const ReportFilterRooms& rooms);

    bool Empty() const { return counters_.empty(); }
    bool Selects(std::string_view counter) const { return find(counter) != nullptr; }
    bool Matches(std::string_view counter, std::string_view line) const;
    bool Matches(std::string_view counter, const std::vector<std::string>& lines) const;

  private:
    struct Lines {
        bool any = false;
        std::vector<std::string> names;
        bool has(std::string_view name) const;
    };
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    const Lines* find(std::string_view counter) const;

    std::unordered_map<std::string, Lines, Hash, std::equal_to<>> counters_;
};

}  // namespace tally::db
