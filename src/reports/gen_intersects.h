#pragma once
// A report's figures: the rows per room and period built from the stored crossings, the
// five charts built from the rows, and the complete computation of a report asked for
// through the web API.
#include "db/reports.h"
#include "reports/cancel.h"

namespace tally::reports {

// Replaces report.ResultRows with one row per room and calendar year, month, week of the
// month, day and hour that had a crossing of the report's interval and filter, in the order
// the rows were opened (per crossing: year, month, week, day, hour). Exits are matched with
// the room's oldest unmatched enter to count visitors and their stays. Crossings count under
// the room their counter has in the configuration now (its name when it has no room);
// crossings of counters no longer configured are skipped. Stops early when `cancel` is
// requested and still completes the texts of the rows built so far. Database errors throw.
void GenIntersectsRows(const Cancel& cancel, db::Report& report);

// Rebuilds report.ResultChart from report.ResultRows: one entry per year, month, week and
// day row, and the hour rows summed into the 24 hours of the day. Stops early when `cancel`
// is requested. Saves nothing.
void GenIntersectsDetails(const Cancel& cancel, db::Report& report);

// GenIntersectsRows, GenIntersectsDetails, then Save of the report unless `cancel` was
// requested by then (a cancelled report leaves nothing behind).
void GenIntersectsAndSave(const Cancel& cancel, db::Report& report);

}  // namespace tally::reports
