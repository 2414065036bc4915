/*
 * Checks a room's settings before they are stored and reads them back in parts. CheckRoomSettings
 * builds a new object from the known keys instead of passing the body on. StoredRoomCapacity and
 * StoredRoomHours each fetch and parse the stored text on their own, and take text that is no JSON
 * object as no settings.
 */
#include "analytics/room_settings.h"

#include "db/rooms.h"
#include "mail/emails.h"

namespace tally::analytics {
namespace {

constexpr int64_t kMostPeople = 1000000;

int64_t readCapacity(const json::Value& value) {
    // The type is tested first, so the value is read only from an integer; 40.0 and "40" are
    // refused.
    if (!value.is_number_integer() || value.get<int64_t>() < 1 ||
        value.get<int64_t>() > kMostPeople)
        throw HoursError("Вместимость должна быть целым числом от 1 до 1000000");
    return value.get<int64_t>();
}

json::Value readEmails(const json::Value& value) {
    if (!value.is_array()) throw HoursError("Адреса для оповещений должны быть списком");
    json::Value out = json::Value::array();
    for (const auto& e : value) {
        // An entry that parses to two addresses is refused just like one that parses to none. The
        // text is kept as it was written.
        if (!e.is_string() || mail::ParseAddressList(e.get<std::string>()).size() != 1)
            throw HoursError("Неверный адрес для оповещений: " +
                             (e.is_string() ? e.get<std::string>() : e.dump()));
        out.push_back(e.get<std::string>());
    }
    return out;
}

}  // namespace

std::string CheckRoomSettings(std::string_view body) {
    json::Value j;
    try {
        j = json::Parse(body);
    } catch (const json::Error&) {
        throw HoursError("Неверные данные");
    }
    if (!j.is_object()) throw HoursError("Неверные данные");
    json::Value out = json::Value::object();
    // A null value leaves its key out of the result, as does an empty address list. Hours are read
    // and written again, which both checks them and brings them into normal form.
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& key = it.key();
        const json::Value& value = it.value();
        if (key == "hours") {
            if (!value.is_null()) out["hours"] = WriteOpeningHours(ReadOpeningHours(value));
        } else if (key == "capacity_warning" || key == "capacity_max") {
            if (!value.is_null()) out[key] = readCapacity(value);
        } else if (key == "alert_emails") {
            if (!value.is_null()) {
                json::Value emails = readEmails(value);
                if (!emails.empty()) out[key] = std::move(emails);
            }
        } else {
            throw HoursError("Неизвестный ключ: " + key);
        }
    }
    // Compared after the loop because the keys may come in any order. Equal limits are refused
    // too: 49 and 50 pass, 50 and 50 do not. One limit alone is accepted.
    if (out.contains("capacity_warning") && out.contains("capacity_max") &&
        out["capacity_warning"].get<int64_t>() >= out["capacity_max"].get<int64_t>())
        throw HoursError("Порог предупреждения должен быть меньше предельной вместимости");
    return out.dump();
}

RoomCapacity StoredRoomCapacity(const std::string& room) {
    RoomCapacity capacity;
    const auto stored = db::RoomSettingsGet(room);
    if (!stored) return capacity;
    // With exceptions off, text that does not parse gives a value that is no object, and the
    // limits stay unset. Further down, a field of the wrong type is skipped without losing the
    // others.
    const json::Value j = json::Value::parse(*stored, nullptr, false);
    if (!j.is_object()) return capacity;
    if (j.contains("capacity_warning") && j["capacity_warning"].is_number_integer())
        capacity.Warning = j["capacity_warning"].get<int64_t>();
    if (j.contains("capacity_max") && j["capacity_max"].is_number_integer())
        capacity.Max = j["capacity_max"].get<int64_t>();
    if (j.contains("alert_emails") && j["alert_emails"].is_array())
        for (const auto& e : j["alert_emails"])
            if (e.is_string()) capacity.AlertEmails.push_back(e.get<std::string>());
    return capacity;
}

std::string StoredRoomSettings(const std::string& room) {
    return db::RoomSettingsGet(room).value_or("{}");
}

std::optional<OpeningHours> StoredRoomHours(const std::string& room) {
    const auto stored = db::RoomSettingsGet(room);
    if (!stored) return std::nullopt;
    const json::Value j = json::Value::parse(*stored, nullptr, false);
    // No value means always open, whereas hours without a single interval are a value and mean
    // always closed. ReadOpeningHours throws HoursError on stored hours it does not accept.
    if (!j.is_object() || !j.contains("hours")) return std::nullopt;
    return ReadOpeningHours(j["hours"]);
}

}  // namespace tally::analytics
