/*
 * Registers the report endpoints by nested forks of /api/reports, "/auto" for schedules and "/#id"
 * for one report, plus the analytics endpoint beside them.
 */
#include "views/reports.h"

#include "routes/groups.h"
#include "server/context.h"
#include "views/analytics.h"

namespace tally::routes {

void reportsRoutes(web::Router& api) {
    web::Router reports = api.Fork("/reports");
    reports.Post("", server::View(views::ReportsCreate));
    reports.Get("/filter", server::View(views::ReportsFilterFetch));

    web::Router schedules = reports.Fork("/auto");
    schedules.Get("", server::View(views::ReportsAutoFetch));
    schedules.Put("", server::View(views::ReportsAutoEdit));
    schedules.Get("/overviews", server::View(views::ScheduleOverviewsFetch));
    schedules.Put("/overviews", server::View(views::ScheduleOverviewsEdit));

    web::Router report = reports.Fork("/#id");
    report.Get("/heatmap", server::View(views::ReportsGenHeatmap));
    // The format is a key of ExportFormats, such as "csv", matched exactly.
    report.Get("/export/:format", server::View(views::ReportsExportFile));
    report.Post("/send", server::View(views::ReportsSend));

    // Added on `api`, not on `reports`, so the path is /api/analytics.
    api.Get("/analytics", server::View(views::AnalyticsFetch));
}

}  // namespace tally::routes
