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
    // The text of JSON() in three pieces to be sent one after the other. After a save the
    // middle one is the stored encoding of the rows itself (megabytes in a year's report),
    // not a copy; it lives as long as this report is not saved again.
    struct JSONText {
        std::string head;
        std::string_view rows;
        std::string tail;
    };
    JSONText JSONPieces() const;

  private:
    // The body the last Save() stored and where Filter, ResultRows and ResultChart are
    // encoded in it. WriteJSON splices them in, so a report answered right after its save is
    // encoded once: a saved report is changed only to be saved again.
    struct Encoded {
        std::string body;
        std::string_view filter;
        std::string_view rows;
        std::string_view chart;
    };
    std::shared_ptr<const Encoded> encodeBody() const;
    void writeHead(json::Writer& w) const;
    void writeTail(json::Writer& w) const;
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
