#pragma once
// Report heat maps: for every selected counter of a report, the routes people took through
// its picture during the report's interval, drawn from the stored tracks over a fresh still
// picture of its camera and kept in the report as a Base64 PNG.
#include "db/reports.h"
#include "reports/cancel.h"

namespace tally::reports {

// Draws one map per selected counter (its own and its room's flag set) at the configured
// heat-map size and saves the report:
//   - each counter's tracks of the interval (TracksRange) are densified and stamped into
//     its map; tracks of counters no longer configured are ignored;
//   - a counter's camera picture is asked for once, on its first track, and never again
//     in this call, even when the request failed; a counter without tracks gets no request;
//   - a map is drawn over its counter's picture when there is one, plain otherwise;
//   - unselected counters of selected rooms get an empty map; counters of unselected
//     rooms keep theirs.
// When `cancel` is requested before the maps are drawn, nothing is drawn or saved and
// `report` is left as it was. Database errors are thrown (db::Error).
void GenHeatmapsAndSave(const Cancel& cancel, db::Report& report);

}  // namespace tally::reports
