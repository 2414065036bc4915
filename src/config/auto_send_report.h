#pragma once
// One mail schedule of the configuration's `Reports` list.
#include <optional>
#include <string>
#include <tuple>

#include "config/zoned_time.h"
#include "json/json.h"

namespace tally::config {

struct AutoSendReport {
    std::optional<ZonedTime> PrevTime;  // the previous sending; none only in a hand-edited file
    std::string Interval;               // "day", "week", "month", "quarter" or "year"
    std::string Email;                  // the recipient text

    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"prev_time", &AutoSendReport::PrevTime},
                          json::Field{"interval", &AutoSendReport::Interval},
                          json::Field{"email", &AutoSendReport::Email}};
    }
};

}  // namespace tally::config
