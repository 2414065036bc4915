#pragma once
// The downloads of stored reports: each format's file is built by its saver on the first
// download and kept in the database (db/report_files.h) until the report is saved again or
// deleted; later downloads read the kept bytes, which are those a new build gives.
//
//   std::optional<std::string> bytes = reports::ExportFile(id, *reports::FindExportFormat("pdf"));
//
// The report mails build their files anew and keep nothing.
#include <cstdint>
#include <optional>
#include <string>

#include "reports/save.h"

namespace tally::reports {

// The file of stored report `reportID` in `format`, or nullopt when there is no such report.
// A file built here is kept unless its build fails (SaveError passes to the caller, nothing is
// kept); a database failure of keeping it is logged, and the built bytes are returned still.
std::optional<std::string> ExportFile(int64_t reportID, const ExportFormat& format);

}  // namespace tally::reports
