#pragma once
// The forms of the report endpoints.
#include <string>
#include <tuple>
#include <vector>

#include "config/auto_send_report.h"
#include "db/reports_filter.h"
#include "json/json.h"

namespace tally::forms {

// POST /api/reports: the interval in Unix seconds and the selection.
struct ReportCreate {
    int64_t From = 0;
    int64_t To = 0;
    db::ReportFilterRooms Filter;

    // Accepts a positive From before To and a filter with at least one room.
    bool Check();
    // The interval runs backwards (To before From): a message of its own.
    bool Reversed() const { return To < From; }

    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"from", &ReportCreate::From},
                          json::Field{"to", &ReportCreate::To},
                          json::Field{"filter", &ReportCreate::Filter}};
    }
};

// POST /api/reports/#id/send: the recipient and the formats to attach.
struct ReportSend {
    std::string Email;
    std::vector<std::string> Formats;

    // Trims Email and lowers the case of every format; accepts a non-empty list and an
    // address holding "x@y.z" somewhere in it.
    bool Check();

    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"email", &ReportSend::Email},
                          json::Field{"formats", &ReportSend::Formats}};
    }
};

// PUT /api/reports/auto: the whole list of mail schedules (a JSON array).
struct ReportsAuto {
    std::vector<config::AutoSendReport> Reports;

    // Trims every interval and address; refuses the list when an interval is blank; gives
    // an entry without a previous time the current moment; drops entries without address.
    bool Check();
};

void jsonRead(const json::Value& j, ReportsAuto& form);

// True when `text` holds a match of \S+@\S+\.\S+ (blanks: space, \t, \n, \f, \r).
bool HasEmailAddress(std::string_view text);

}  // namespace tally::forms
