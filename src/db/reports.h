#pragma once
// Computed reports: the interval, the filter, the rows and the charts, kept for a week.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/reports_chart.h"
#include "db/reports_filter.h"
#include "db/reports_result_row.h"
#include "db/time.h"
#include "json/json.h"

namespace tally::db {

struct Report {
    int64_t ID = 0;  // 0: never saved
    Time CreatedAt;  // set by the first save
    Time From;       // inclusive
    Time To;         // inclusive
    ReportFilterRooms Filter;
    std::vector<ReportResultRow> ResultRows;
    ReportCharts ResultChart;
    // How often the stored report was saved again, as read: see ReportFileKeep.
    int64_t Revision = 0;

    // A report with ID 0 gets CreatedAt = now and is inserted (the new identifier written
    // back); otherwise the stored report with this ID is replaced, its CreatedAt kept
    // (a no-op when it is gone), its Revision raised and its kept files dropped.
    void Save();

    // The object the report endpoints answer with: "created_at", "filter", "from", "id",
    // "result_chart", "result_rows", "to"; the three moments as minute texts.
    std::string JSON() const;
    void WriteJSON(json::Writer& w) const;

  private:
    // Filter, ResultRows and ResultChart as the last Save() encoded them. WriteJSON splices
    // them in, so a report answered right after its save is encoded once: a saved report
    // is changed only to be saved again.
    struct Encoded {
        std::string filter;
        std::string rows;
        std::string chart;
    };
    std::shared_ptr<const Encoded> saved_;
};

// The report with this identifier, if any.
std::optional<Report> ReportGet(int64_t id);
// When the report with this identifier was created, if there is one; reads nothing else.
std::optional<Time> ReportCreatedAt(int64_t id);
// Deletes every report created more than seven days (604800 s) before `now`, with its kept
// files; returns how many reports were deleted.
int ReportDeleteWeekAgo(Time now);
inline int ReportDeleteWeekAgo() {
    return ReportDeleteWeekAgo(Time::Now());
}

}  // namespace tally::db
