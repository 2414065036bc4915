#pragma once
// The report endpoints under "/api/reports": the filter tree, computing a report, its heat
// maps, its files as downloads or mail, and the list of mail schedules. All run behind
// AuthRequired; a database error reaches the recovery middleware.
#include <string>
#include <string_view>

#include "server/context.h"

namespace tally::views {

// GET /api/reports/filter: every room, counter and line of the configuration, all checked.
web::Error ReportsFilterFetch(server::Context& c);
// POST /api/reports: computes, saves and answers the report of an interval and a selection.
// A client that goes away stops the computation, and nothing is saved.
web::Error ReportsCreate(server::Context& c);
// GET /api/reports/#id/heatmap: draws the report's heat maps, saves and answers it.
web::Error ReportsGenHeatmap(server::Context& c);
// GET /api/reports/#id/export/:format: the report's file in one format, as a download.
web::Error ReportsExportFile(server::Context& c);
// POST /api/reports/#id/send: mails the report's files in the chosen formats.
web::Error ReportsSend(server::Context& c);
// GET /api/reports/auto: the mail schedules.
web::Error ReportsAutoFetch(server::Context& c);
// PUT /api/reports/auto: replaces the whole list of mail schedules.
web::Error ReportsAutoEdit(server::Context& c);

// The "Content-Disposition" value of a download named `fileName`: the name as a quoted
// string and, for clients that read non-ASCII names only so, as RFC 5987 UTF-8 text.
std::string attachmentDisposition(std::string_view fileName);

}  // namespace tally::views
