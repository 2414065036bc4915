#pragma once
// The export files of stored reports, kept once built, so that a report's file in one format
// is built on its first download and read back on every later one:
//
//   if (auto kept = db::ReportFileGet(report.ID, "pdf")) return *kept;
//   std::string bytes = build(report);  // `report` as ReportGet read it
//   (void)db::ReportFileKeep(report, "pdf", bytes);  // false: not kept, answer the bytes still
//
// A kept file is always the file of the report as stored: Report::Save of a stored report
// drops its files, ReportDeleteWeekAgo deletes them with their report (each in the same
// transaction), and ReportFileKeep refuses a file built from a report saved again since.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/reports.h"

namespace tally::db {

// The kept file of report `reportID` in `format`, if there is one.
std::optional<std::string> ReportFileGet(int64_t reportID, std::string_view format);

// Keeps `bytes` as the file of `report` in `format`, unless a file is kept already (two
// downloads built it at once) or the stored report is gone or was saved again after
// `report` was read (its Revision differs). Returns whether the bytes were stored.
[[nodiscard]] bool ReportFileKeep(const Report& report, std::string_view format,
                                  std::string_view bytes);

}  // namespace tally::db
