#include "analytics/room_settings.h"

#include "db/rooms.h"

namespace tally::analytics {

std::string CheckRoomSettings(std::string_view body) {
    json::Value j;
    try {
        j = json::Parse(body);
    } catch (const json::Error&) {
        throw HoursError("Неверные данные");
    }
    if (!j.is_object()) throw HoursError("Неверные данные");
    json::Value out = json::Value::object();
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (it.key() != "hours") throw HoursError("Неизвестный ключ: " + it.key());
        if (!it.value().is_null()) out["hours"] = WriteOpeningHours(ReadOpeningHours(it.value()));
    }
    return out.dump();
}

std::string StoredRoomSettings(const std::string& room) {
    return db::RoomSettingsGet(room).value_or("{}");
}

std::optional<OpeningHours> StoredRoomHours(const std::string& room) {
    const auto stored = db::RoomSettingsGet(room);
    if (!stored) return std::nullopt;
    const json::Value j = json::Value::parse(*stored, nullptr, false);
    if (!j.is_object() || !j.contains("hours")) return std::nullopt;
    return ReadOpeningHours(j["hours"]);
}

}  // namespace tally::analytics
