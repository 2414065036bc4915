/*
 * Answers requests for room settings, for the mail schedules that get an overview, and for room
 * figures. Input is checked first and only the checked value reaches the analytics or db
 * functions, so a refused edit returns before anything is stored. A successful edit answers with
 * what was stored, so the client sees the checked form of its data.
 */
#include "views/analytics.h"

#include <map>

#include "analytics/analytics.h"
#include "analytics/room_settings.h"
#include "counters/table.h"
#include "db/rooms.h"
#include "web/headers.h"

namespace tally::views {
namespace {

constexpr size_t settingsLimit = 64 * 1024;
constexpr const char* noSuchRoom = "Нет такого помещения";

bool roomExists(const std::string& room) {
    // Counters without a room have an empty room name, so an empty name would otherwise match
    // them.
    if (room.empty()) return false;
    for (const counters::Counter& c : counters::Table().All())
        if (c.Room == room) return true;
    return false;
}

// Repeated keys are kept in the order sent: "room=a&room=b=c&step" gives room twice, as "a" and
// "b=c", and step with an empty value. A pair whose key or value does not unescape is dropped
// without failing the request.
std::multimap<std::string, std::string> queryParams(std::string_view raw) {
    std::multimap<std::string, std::string> params;
    while (!raw.empty()) {
        const size_t amp = raw.find('&');
        const std::string_view pair = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
        const size_t eq = pair.find('=');
        const auto key = web::QueryUnescape(pair.substr(0, eq));
        const auto value =
            web::QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
        if (key && value) params.emplace(*key, *value);
    }
    return params;
}

web::Error writeSettings(server::Context& c, std::string_view settings) {
    // The settings are JSON text already; encoding them again would send a quoted string.
    c.Header().Set("Content-Type", web::kJSONType);
    return c.WriteBytes(200, settings);
}

}  // namespace

web::Error RoomSettingsFetch(server::Context& c) {
    const std::string room(c.Route("name"));
    if (!roomExists(room)) return c.WriteError(noSuchRoom);
    return writeSettings(c, analytics::StoredRoomSettings(room));
}

web::Error RoomSettingsEdit(server::Context& c) {
    const std::string room(c.Route("name"));
    if (!roomExists(room)) return c.WriteError(noSuchRoom);
    std::string body;
    if (c.ReadAllBody(body, settingsLimit)) return c.WriteError("Неверные данные");
    std::string settings;
    try {
        settings = analytics::CheckRoomSettings(body);
    } catch (const analytics::HoursError& e) {
        return c.WriteError(e.what());
    }
    db::RoomSettingsPut(room, settings);
    return writeSettings(c, settings);
}

web::Error ScheduleOverviewsFetch(server::Context& c) {
    return c.WriteOKJSON(db::ScheduleOverviews());
}

web::Error ScheduleOverviewsEdit(server::Context& c) {
    std::vector<db::ScheduleKey> list;
    if (c.RequestJSON(list, settingsLimit)) return c.WriteError("Неверные данные");
    // The whole list is checked before it is stored, so one unknown interval leaves the stored
    // list as it was.
    for (const db::ScheduleKey& k : list)
        if (k.Interval != "day" && k.Interval != "week" && k.Interval != "month" &&
            k.Interval != "quarter" && k.Interval != "year")
            return c.WriteError("Неверные данные");
    db::ScheduleOverviewsPut(list);
    return c.WriteOKJSON(db::ScheduleOverviews());
}

web::Error AnalyticsFetch(server::Context& c) {
    std::string error;
    const auto query = analytics::ReadQuery(queryParams(c.GetRequest().RawQuery()), error);
    if (!query) return c.WriteError(error);
    reports::Cancel never;
    return c.WriteOKJSON(analytics::Compute(*query, never));
}

}  // namespace tally::views
