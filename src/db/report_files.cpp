#include "db/report_files.h"

#include "db/sqlite.h"

namespace tally::db {

std::optional<std::string> ReportFileGet(int64_t reportID, std::string_view format) {
    sql::Stmt s("SELECT bytes FROM report_files WHERE report_id = ? AND format = ?");
    s.Bind(1, reportID).Bind(2, format);
    if (!s.Step()) return std::nullopt;
    return std::string(s.Blob(0));
}

bool ReportFileKeep(const Report& report, std::string_view format, std::string_view bytes) {
    sql::WriteTx tx;
    sql::Stmt(
        "INSERT INTO report_files (report_id, format, bytes) "
        "SELECT id, ?, ? FROM reports WHERE id = ? AND revision = ? ON CONFLICT DO NOTHING")
        .Bind(1, format)
        .BindBlob(2, bytes)
        .Bind(3, report.ID)
        .Bind(4, report.Revision)
        .Run();
    const bool stored = sql::Changes() > 0;
    tx.Commit();
    return stored;
}

}  // namespace tally::db
