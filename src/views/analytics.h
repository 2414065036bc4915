#pragma once
// The analytics endpoints: a room's settings (its opening hours) under
// "/api/counters/rooms/:name/settings", and the figures of rooms over periods at
// "/api/analytics". Behind the session like every API route.
#include "server/context.h"

namespace tally::views {

// GET: the room's settings object, `{}` when it has none; 400 for a room without counters.
web::Error RoomSettingsFetch(server::Context& c);
// PUT: replaces the room's settings with a checked object; 400 with the reason on unknown
// keys, wrong values or a room without counters.
web::Error RoomSettingsEdit(server::Context& c);
// GET /api/reports/auto/overviews: the mail schedules, as [{"interval", "email"}], whose
// mail adds a one-page overview of its period; PUT replaces the list (400 for an unknown
// interval). A schedule matches by both values.
web::Error ScheduleOverviewsFetch(server::Context& c);
web::Error ScheduleOverviewsEdit(server::Context& c);
// GET /api/analytics?from=&to=&step=&compare=&room=…: analytics::Compute's answer.
web::Error AnalyticsFetch(server::Context& c);

}  // namespace tally::views
