#include "reports/export.h"

#include "db/db.h"
#include "db/report_files.h"
#include "log/log.h"

namespace tally::reports {

std::optional<std::string> ExportFile(int64_t reportID, const ExportFormat& format) {
    if (std::optional<std::string> kept = db::ReportFileGet(reportID, format.Name)) return kept;
    std::optional<db::Report> report = db::ReportGet(reportID);
    if (!report) return std::nullopt;
    std::string bytes = format.Save(*report);
    try {
        // False when another download kept the file first, or the report changed since it
        // was read: either way these bytes are still the answer to this download.
        (void)db::ReportFileKeep(*report, format.Name, bytes);
    } catch (const db::Error& e) {
        log::Printf("Не удалось сохранить файл {} отчёта {}: {}", format.Name, reportID, e.what());
    }
    return bytes;
}

}  // namespace tally::reports
