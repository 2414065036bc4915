#pragma once
// The counter and room endpoints under "/api/counters": the list and the network search,
// rooms, credentials, names, lines, the live video and heat map, the firmware. All run
// behind AuthRequired; those under "/:serial" also behind Counter, so they find a copy
// of their counter in the context. Every change is made on the table under the
// configuration lock and marked for saving; no lock is held across a request to a counter.
#include "server/context.h"

namespace tally::views {

// GET /api/counters: an array of counter summaries.
web::Error CountersList(server::Context& c);
// POST /api/counters/search: searches the local networks, then as CountersList.
web::Error CountersSearch(server::Context& c);
// POST /api/counters/search/:address: probes one address, then as CountersList.
web::Error CountersSearchByAddress(server::Context& c);
// GET /api/counters/rooms/durations: room name → seconds of today's finished visits.
web::Error CountersRoomsDurations(server::Context& c);
// GET /api/counters/live-days: per counter, the day its live values count, whether that is
// today, whether its backlog is collected and up to when its tracks are stored.
web::Error CountersLiveDays(server::Context& c);
// DELETE /api/counters/rooms/:name: the room's counters are left without a room.
web::Error CountersRoomDelete(server::Context& c);
// PUT /api/counters/rooms/:name/rename: a new room name, unique among rooms and the
// counters without a room.
web::Error CountersRoomRename(server::Context& c);

// DELETE /api/counters/:serial: the counter leaves the table; its records stay stored.
web::Error CountersRemove(server::Context& c);
// PUT /api/counters/:serial/room-set: the counter's room, as sent (empty: none).
web::Error CounterSetRoom(server::Context& c);
// POST /api/counters/:serial/login: stores credentials the counter accepts.
web::Error CountersLogin(server::Context& c);
// GET /api/counters/:serial/check: re-checks the stored credentials.
web::Error CountersCheck(server::Context& c);
// PUT /api/counters/:serial/rename: a new name, unique among the counters that share the
// counter's room (or among all counters without a room).
web::Error CountersRename(server::Context& c);
// PUT /api/counters/:serial/auth: changes the credentials on the counter, then stores them.
web::Error CounterSetAuth(server::Context& c);
// GET /api/counters/:serial/heatmap: the live heat map over a fresh camera picture (PNG).
web::Error CountersHeatMap(server::Context& c);
// GET /api/counters/:serial/lines: the counter's lines, normalised coordinates.
web::Error CounterLinesList(server::Context& c);
// PUT /api/counters/:serial/lines: lines in pixels of a 640 × 480 picture, sent to the
// counter normalised.
web::Error CounterLinesSave(server::Context& c);

// GET /api/counters/:serial/video: the counter's live video, relayed as it arrives
// (counters_video.cpp).
web::Error CountersVideo(server::Context& c);

// GET /api/counters/:serial/firmware: the counter's firmware text (counters_firmware.cpp).
web::Error CounterFirmwareFetch(server::Context& c);
// POST /api/counters/:serial/firmware: uploads the form's "file" to the counter.
web::Error CounterFirmwareUpdate(server::Context& c);

// The messages of these endpoints.
inline constexpr const char* kMsgInputNeeded = "Введите необходимые данные";
inline constexpr const char* kMsgCounterNameTaken = "Счётчик с таким именем уже существует";
inline constexpr const char* kMsgRoomNameTaken = "Помещение с таким именем уже существует";
inline constexpr const char* kMsgEmptyLineName = "Пустые наименования линий запрещены";
inline constexpr const char* kMsgBadLineChars = "Недопустимые символы в линиях";
inline constexpr const char* kMsgDuplicateLines = "Одинаковые названия линий запрещены";

}  // namespace tally::views
