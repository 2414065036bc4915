/*
 * Lists and edits counters and rooms, both in the counters table and on the counters themselves.
 * An edit reads its form, makes the change, calls config::Save once the table has changed, and
 * answers. Where a counter has to agree, as with credentials, it is asked first and the table
 * follows only on success. Deleting or renaming a room also takes care of its settings and
 * displays and closes its live streams. LiveFigures builds its text with the same helpers as the
 * list and live-day endpoints, so both carry the same fields.
 */
#include "views/counters.h"

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "counters/table.h"
#include "db/live.h"
#include "db/positions.h"
#include "db/rooms.h"
#include "device/counter.h"
#include "device/device_data.h"
#include "forms/counters.h"
#include "forms/forms.h"
#include "heatmap/heatmap.h"
#include "live/live.h"
#include "utils/line.h"
#include "workers/counters.h"

namespace tally::views {
namespace {

// One element of the counter list; fields in alphabetical order, as the keys are written.
struct CounterSummary {
    std::string address;
    bool auth = false;
    bool disconnected = false;
    int64_t enters = 0;
    int64_t exits = 0;
    std::string name;
    int64_t passed = 0;
    std::string room;
    std::string serial;

    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"address", &CounterSummary::address},
                          json::Field{"auth", &CounterSummary::auth},
                          json::Field{"disconnected", &CounterSummary::disconnected},
                          json::Field{"enters", &CounterSummary::enters},
                          json::Field{"exits", &CounterSummary::exits},
                          json::Field{"name", &CounterSummary::name},
                          json::Field{"passed", &CounterSummary::passed},
                          json::Field{"room", &CounterSummary::room},
                          json::Field{"serial", &CounterSummary::serial}};
    }
};

// CountersCheck fills this by position, and both fields are bool, so swapping them here would
// compile and exchange the two answers.
struct CheckAnswer {
    bool auth = false;
    bool disconnected = false;

    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"auth", &CheckAnswer::auth},
                          json::Field{"disconnected", &CheckAnswer::disconnected}};
    }
};

// How far a counter's collection has come, so that a screen never shows a past day's live
// values as today's.
struct LiveDayAnswer {
    bool caught_up = false;    // no backlog left on the counter
    std::string collected_to;  // tracks are stored up to this moment ("" before the first)
    std::string day;           // the day the live values count ("" before the first track)
    bool today = false;        // that day is today

    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"caught_up", &LiveDayAnswer::caught_up},
                          json::Field{"collected_to", &LiveDayAnswer::collected_to},
                          json::Field{"day", &LiveDayAnswer::day},
                          json::Field{"today", &LiveDayAnswer::today}};
    }
};

// Takes the digits apart by division: 20300401 gives 01 for the day, 04 for the month and 2030 for
// the year, so "01.04.2030". Zero stands for no day yet.
std::string dayText(int64_t yyyymmdd) {
    if (yyyymmdd == 0) return "";
    return fmt::format("{:02}.{:02}.{:04}", yyyymmdd % 100, yyyymmdd / 100 % 100, yyyymmdd / 10000);
}

// The pixel frame of the lines sent by the front-end.
constexpr double kFrameWidth = 640;
constexpr double kFrameHeight = 480;

// Works only in handlers where c.Counter is set. The reference points into that counter, so it
// must not be kept beyond the request.
const std::string& serialOf(const server::Context& c) {
    return c.Counter->SerialNumber;
}

// Stores credentials the counter accepted; false when it has left the table meanwhile.
bool storeCredentials(const std::string& serial, const forms::CounterLogin& form) {
    const bool stored = counters::Table().Update(serial, [&](counters::Counter& counter) {
        counter.Auth.Username = form.User;
        counter.Auth.Password = form.Pass;
        // Both callers get here only after the counter took these credentials, so they count as
        // checked without asking it again.
        counter.Auth.Check = true;
    });
    if (stored) config::Save();
    return stored;
}

// The answer to a naming rule: OK, or the complaint the rule gives.
web::Error writeNaming(server::Context& c, counters::Naming naming) {
    switch (naming) {
        case counters::Naming::Done:
            config::Save();
            return c.WriteOK();
        case counters::Naming::NoSuchCounter:
            return c.WriteBadRequest();
        case counters::Naming::CounterNameTaken:
            return c.WriteError(kMsgCounterNameTaken);
        case counters::Naming::RoomNameTaken:
            return c.WriteError(kMsgRoomNameTaken);
    }
    return c.WriteBadRequest();
}

// Each entry is filled by position, so the braces below must follow the field order of
// CounterSummary; neighbouring fields of one type could be exchanged without a compile error.
std::vector<CounterSummary> counterList() {
    std::vector<CounterSummary> list;
    for (const counters::Counter& counter : counters::Table().All())
        list.push_back({counter.IPAddress, counter.Auth.Check, counter.Disconnected, counter.Enters,
                        counter.Exits, counter.Name, counter.Passed, counter.Room,
                        counter.SerialNumber});
    return list;
}

web::Error writeCounterList(server::Context& c) {
    return c.WriteOKJSON(counterList());
}

std::map<std::string, LiveDayAnswer> liveDays() {
    const auto days = counters::Table().LiveDays();
    const db::Time now = db::Time::Now();
    // Packed the way dayText unpacks it, so days compare as plain numbers: year 2030, month 4, day
    // 1 gives 20300000 + 400 + 1 = 20300401.
    const int64_t today = int64_t{now.Year()} * 10000 + now.Month() * 100 + now.Day();
    std::map<std::string, LiveDayAnswer> answer;
    for (const auto& [serial, counter] : counters::Table().Records()) {
        // Every record gets an entry here, even one without live values, which keeps the defaults:
        // not caught up, no day, not today.
        LiveDayAnswer& a = answer[serial];
        if (auto it = days.find(serial); it != days.end()) {
            a.caught_up = it->second.CaughtUp;
            a.day = dayText(it->second.Day);
            a.today = it->second.Day == today;
        }
        // A Unix time of 0 means no track is stored yet; without the test it would be written as a
        // moment in 1970.
        if (counter.LastTrackTime.Unix() != 0) a.collected_to = counter.LastTrackTime.String();
    }
    return answer;
}

// The first complaint about a list of line names (trimmed in place), or none.
const char* lineNamesFault(std::vector<utils::Line>& lines) {
    // All names are trimmed before any is compared, so "Door" and "Door " count as duplicates and
    // a name of spaces counts as empty.
    for (auto& line : lines) forms::TrimSpace(line.Name);
    for (const auto& line : lines)
        if (line.Name.empty()) return kMsgEmptyLineName;
    // A line's characters are checked before its duplicates, line by line: if the first and third
    // names are equal and the second has a forbidden character, the duplicate is reported.
    for (size_t i = 0; i < lines.size(); ++i) {
        if (forms::HasForbiddenNameChars(lines[i].Name)) return kMsgBadLineChars;
        for (size_t j = 0; j < lines.size(); ++j)
            if (j != i && lines[j].Name == lines[i].Name) return kMsgDuplicateLines;
    }
    return nullptr;
}

}  // namespace

web::Error CountersList(server::Context& c) {
    return writeCounterList(c);
}

web::Error CountersSearch(server::Context& c) {
    workers::Counters().Search();
    return writeCounterList(c);
}

web::Error CountersSearchByAddress(server::Context& c) {
    workers::Counters().SearchByAddress(std::string(c.Route("address")));
    return writeCounterList(c);
}

web::Error CountersRoomsDurations(server::Context& c) {
    return c.WriteOKJSON(counters::Table().RoomsDurations());
}

web::Error CountersLiveDays(server::Context& c) {
    return c.WriteOKJSON(liveDays());
}

std::string LiveFigures() {
    // Gives three object members without the enclosing braces, so the caller has to supply them.
    // The members come from separate reads of the table, and a change in between may show in one
    // and not in another.
    return "\"counters\":" + json::Encode(counterList()) +
           ",\"durations\":" + json::Encode(counters::Table().RoomsDurations()) +
           ",\"live_days\":" + json::Encode(liveDays());
}

web::Error CountersRoomDelete(server::Context& c) {
    const std::string room(c.Route("name"));
    counters::Table().DissolveRoom(room);
    config::Save();
    db::RoomSettingsDelete(room);  // a room of that name made later starts without them
    db::DisplaysDelete(room);
    // Closed after DisplaysDelete, so a display that connects again is no longer found and gets
    // 404.
    live::Hub().CloseTopic(live::RoomTopic(room));
    live::Changed();
    return c.WriteOK();
}

web::Error CountersRoomRename(server::Context& c) {
    forms::CounterRename form;
    if (!forms::Read(c, form)) return c.WriteError(kMsgInputNeeded);
    const std::string room(c.Route("name"));
    const counters::Naming naming = counters::Table().RenameRoom(room, form.Name);
    // The table decides first: on a refusal the settings and displays stay under the old name. The
    // configuration itself is saved by writeNaming, after this block.
    if (naming == counters::Naming::Done) {
        db::RoomSettingsRename(room, form.Name);
        db::DisplaysRename(room, form.Name);
        // Open displays reconnect and find their room under its new name.
        live::Hub().CloseTopic(live::RoomTopic(room));
        live::Changed();
    }
    return writeNaming(c, naming);
}

web::Error CountersRemove(server::Context& c) {
    counters::Table().Remove(serialOf(c));
    db::ForgetPosition(serialOf(c));  // found again, it is collected from the beginning
    config::Save();
    return c.WriteOK();
}

web::Error CounterSetRoom(server::Context& c) {
    // An empty name is let through and leaves the counter without a room. Decode is true on
    // failure, while Read is true on success.
    forms::CounterRename form;
    // Taken as sent, but a room with "/" could never be renamed or deleted.
    if (forms::Decode(c, form) || forms::HasPathSeparator(form.Name))
        return c.WriteError(kMsgInputNeeded);
    if (!counters::Table().MoveToRoom(serialOf(c), form.Name)) return c.WriteBadRequest();
    config::Save();
    return c.WriteOK();
}

web::Error CountersLogin(server::Context& c) {
    forms::CounterLogin form;
    if (!forms::Read(c, form)) return c.WriteError(kMsgInputNeeded);
    if (!device::Login(serialOf(c), form.User, form.Pass).Authorised) return c.WriteBadRequest();
    return storeCredentials(serialOf(c), form) ? c.WriteOK() : c.WriteBadRequest();
}

web::Error CounterSetAuth(server::Context& c) {
    forms::CounterLogin form;
    if (!forms::Read(c, form)) return c.WriteError(kMsgInputNeeded);
    // If the push fails, the table keeps the credentials it had; storing first would leave it with
    // ones the counter never took.
    if (!device::PushAuth(serialOf(c), form.User, form.Pass)) return c.WriteBadRequest();
    return storeCredentials(serialOf(c), form) ? c.WriteOK() : c.WriteBadRequest();
}

web::Error CountersCheck(server::Context& c) {
    device::CheckAuth(serialOf(c));
    // Read after the check, since c.Counter is a copy from before it.
    const auto counter = counters::Table().Get(serialOf(c));
    if (!counter) return c.WriteBadRequest();
    return c.WriteOKJSON(CheckAnswer{counter->Auth.Check, counter->Disconnected});
}

web::Error CountersRename(server::Context& c) {
    forms::CounterRename form;
    if (!forms::Read(c, form)) return c.WriteError(kMsgInputNeeded);
    return writeNaming(c, counters::Table().Rename(serialOf(c), form.Name));
}

web::Error CountersHeatMap(server::Context& c) {
    // The camera picture is optional: without one the map is drawn with a null background. Without
    // a map there is nothing to send.
    std::optional<heatmap::Raster> picture = device::Camshot(serialOf(c));
    std::shared_ptr<heatmap::HeatMap> map = device::CounterHeatMap(serialOf(c));
    if (!map) return c.WriteBadRequest();
    std::string png = map->Image(picture ? &*picture : nullptr);
    c.Header().Set("Content-Type", "image/png");
    return c.WriteBytes(200, png);
}

web::Error CounterLinesList(server::Context& c) {
    device::Fetched<utils::Line> fetched = device::FetchTrackLines(serialOf(c));
    if (!fetched.Ok || !fetched.Items) return c.WriteBadRequest();
    return c.WriteOKJSON(*fetched.Items);
}

web::Error CounterLinesSave(server::Context& c) {
    std::vector<utils::Line> lines;
    if (forms::Decode(c, lines)) return c.WriteBadRequest();
    // Counted first: the names are compared pair by pair.
    if (lines.size() > device::kMaxLines) return c.WriteBadRequest();
    if (const char* fault = lineNamesFault(lines)) return c.WriteError(fault);
    // The coordinates are scaled before the next two calls because LinesFault and the counter take
    // them normalised: x 320 and y 120 become 0.5 and 0.25.
    for (auto& line : lines) line.ScaleDiv(kFrameWidth, kFrameHeight);
    if (device::LinesFault(lines)) return c.WriteBadRequest();
    if (!device::SaveTrackLines(serialOf(c), lines)) return c.WriteBadRequest();
    return c.WriteOK();
}

}  // namespace tally::views
