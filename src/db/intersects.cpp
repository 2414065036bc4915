#include "db/intersects.h"

#include "db/reports.h"
#include "db/selection.h"
#include "db/sqlite.h"

namespace tally::db {

void Intersect::SaveIncoming() {
    sql::WriteTx tx;
    sql::Stmt(
        "INSERT INTO intersects (counter_id, time_in, line_name, type, count) VALUES (?, ?, ?, ?, "
        "?)")
        .Bind(1, CounterID)
        .Bind(2, TimeIn.Unix())
        .Bind(3, LineName)
        .Bind(4, Type)
        .Bind(5, Count)
        .Run();
    ID = sql::LastInsertId();
    tx.Commit();
}

void IntersectsRange(const Report& report, const std::function<bool(const Intersect&)>& visit) {
    Selection selection = Selection::ForIntersects(report.Filter);
    if (selection.Empty()) return;
    // Served by the covering index intersects_scan, already in this order.
    sql::Stmt s(
        "SELECT id, counter_id, time_in, line_name, type, count FROM intersects "
        "WHERE time_in BETWEEN ? AND ? ORDER BY time_in, id");
    s.Bind(1, report.From.Unix()).Bind(2, report.To.Unix());
    Intersect x;
    while (s.Step()) {
        std::string_view counter = s.Text(1);
        std::string_view line = s.Text(3);
        if (!selection.Matches(counter, line)) continue;
        x.ID = s.Int(0);
        x.CounterID.assign(counter);
        x.TimeIn.SetUnix(s.Int(2));
        x.LineName.assign(line);
        x.Type.assign(s.Text(4));
        x.Count = s.Int(5);
        if (!visit(x)) return;
    }
}

}  // namespace tally::db
