#pragma once
// The default report filter: every configured counter under its room, with all its lines,
// every node checked. The web API hands it to the browser as the starting point of the
// report form; the scheduled worker reports over it unchanged.
#include <set>
#include <string>

#include "db/reports_filter.h"

namespace tally::reports {

// A new tree on every call, read from one consistent view of the counter table. Rooms are
// in room order (named rooms byte-wise, the counters without a room last), counters of a
// room byte-wise by name, lines by name. Every list is present, possibly empty.
db::ReportFilterRooms ReportFilter();

// ReportFilter with only the counters of `serials` checked (with all their lines), and the
// rooms holding one of them.
db::ReportFilterRooms ReportFilterOf(const std::set<std::string>& serials);

// Makes a filter sent by a client safe to compute and store: the client still chooses what
// is checked, but only counters configured now are kept, each once (its first node), each
// counter's lines once by name, and no heat map sent with it (the maps are drawn by the
// server only). Rooms are kept, also when left without counters.
void KeepKnownCounters(db::ReportFilterRooms& filter);

}  // namespace tally::reports
