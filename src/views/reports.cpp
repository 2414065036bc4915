#include "views/reports.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "config/config.h"
#include "db/reports.h"
#include "forms/forms.h"
#include "forms/reports.h"
#include "log/log.h"
#include "reports/cancel.h"
#include "reports/export.h"
#include "reports/filter.h"
#include "reports/gen_heatmaps.h"
#include "reports/gen_intersects.h"
#include "reports/mail.h"
#include "reports/save.h"

namespace tally::views {
namespace {

// Requests `cancel` once the client of the request has closed its connection. A thread of
// its own looks every few milliseconds while the watch lives, since the computation it
// cancels never returns to the request in between.
class ClientWatch {
  public:
    ClientWatch(const web::Context& c, reports::Cancel& cancel)
        : thread_([this, &c, &cancel](std::stop_token stop) { watch(stop, c, cancel); }) {}

  private:
    static constexpr std::chrono::milliseconds kInterval{10};

    void watch(std::stop_token stop, const web::Context& c, reports::Cancel& cancel) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            if (c.Done()) {
                cancel.Request();
                return;
            }
            wake_.wait_for(lock, stop, kInterval, [] { return false; });
        }
    }

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;  // last: it uses the members above; stopped and joined first
};

// The report's JSON form as the answer; a year's rows are sent from the text just stored.
web::Error writeReport(server::Context& c, const db::Report& report) {
    db::Report::JSONText text = report.JSONPieces();
    return c.WriteJSONPieces(200, {text.head, text.rows, text.tail});
}

std::optional<db::Report> routeReport(server::Context& c) {
    return db::ReportGet(c.RouteInt("id"));
}

bool unreservedInURL(unsigned char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '.' || ch == '_' || ch == '~';
}

}  // namespace

std::string attachmentDisposition(std::string_view fileName) {
    std::string value = "attachment; filename=\"";
    for (char ch : fileName) {
        if (ch == '"' || ch == '\\') value.push_back('\\');
        if (ch == '\r' || ch == '\n') continue;
        value.push_back(ch);
    }
    value += "\"; filename*=UTF-8''";
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char ch : fileName) {
        if (unreservedInURL(ch)) {
            value.push_back(static_cast<char>(ch));
        } else {
            value.push_back('%');
            value.push_back(kHex[ch >> 4]);
            value.push_back(kHex[ch & 15]);
        }
    }
    return value;
}

web::Error ReportsFilterFetch(server::Context& c) {
    return c.WriteOKJSON(reports::ReportFilter());
}

web::Error ReportsCreate(server::Context& c) {
    forms::ReportCreate form;
    bool decoded = !forms::Decode(c, form);
    if (!decoded || !form.Check()) {
        if (decoded && form.Reversed()) return c.WriteError("Неверный интервал");
        return c.WriteError("Введите необходимые данные");
    }
    db::Report report;
    report.Filter = std::move(form.Filter);
    reports::KeepKnownCounters(report.Filter);
    report.From.SetUnix(form.From);
    report.To.SetUnix(form.To);
    reports::Cancel cancel;
    {
        ClientWatch watch(c, cancel);
        reports::GenIntersectsAndSave(cancel, report);
    }
    // Cancelled before the save: nothing was stored and nobody waits for the answer.
    if (report.ID == 0) return c.Err();
    return writeReport(c, report);
}

web::Error ReportsGenHeatmap(server::Context& c) {
    std::optional<db::Report> report = routeReport(c);
    if (!report) return c.WriteNotFound();
    reports::Cancel cancel;
    {
        ClientWatch watch(c, cancel);
        reports::GenHeatmapsAndSave(cancel, *report);
    }
    // Cancelled: nothing was drawn or stored and nobody waits for the answer.
    if (cancel.Cancelled()) return c.Err();
    return writeReport(c, *report);
}

namespace {

// A file that cannot be built (a missing font, a stored heat map that does not decode) is the
// server's fault, not the request's: logged with its reason, answered without a broken file.
web::Error writeSaveError(server::Context& c, const reports::SaveError& e) {
    log::Print(std::string("Не удалось построить файл отчёта: ") + e.what());
    return c.WriteString(500, "Не удалось построить файл отчёта");
}

}  // namespace

web::Error ReportsExportFile(server::Context& c) {
    const int64_t id = c.RouteInt("id");
    std::optional<db::Time> createdAt = db::ReportCreatedAt(id);
    if (!createdAt) return c.WriteNotFound();
    std::string format(c.Route("format"));
    forms::TrimSpace(format);
    const reports::ExportFormat* exportFormat = reports::FindExportFormat(format);
    if (!exportFormat) return c.WriteBadRequest();
    std::optional<std::string> bytes;
    try {
        bytes = reports::ExportFile(id, *exportFormat);
    } catch (const reports::SaveError& e) {
        return writeSaveError(c, e);
    }
    if (!bytes) return c.WriteNotFound();  // deleted since it was looked up
    c.Header().Set("Content-Length", std::to_string(bytes->size()));
    c.Header().Set("Content-Disposition", attachmentDisposition(reports::ReportFileName(
                                              *createdAt, exportFormat->Extension)));
    return c.WriteBytes(200, *bytes);
}

web::Error ReportsSend(server::Context& c) {
    forms::ReportSend form;
    if (!forms::Read(c, form)) return c.WriteError("Неверные данные");
    std::optional<db::Report> report = routeReport(c);
    if (!report) return c.WriteNotFound();
    const db::Time now = db::Time::Now();
    std::vector<mail::EmailFile> files;
    try {
        files = reports::ReportFiles(*report, now, form.Formats);
    } catch (const reports::SaveError& e) {
        return writeSaveError(c, e);
    }
    if (!reports::MailReportFiles(now, form.Email, files)) return c.WriteError("Ошибка отправки");
    return c.WriteOK();
}

web::Error ReportsAutoFetch(server::Context& c) {
    std::vector<config::AutoSendReport> schedules;
    {
        config::Locked cfg;
        schedules = cfg->Reports;
    }
    return c.WriteOKJSON(schedules);
}

web::Error ReportsAutoEdit(server::Context& c) {
    forms::ReportsAuto form;
    if (!forms::Read(c, form)) return c.WriteError("Неверные данные");
    {
        config::Locked cfg;
        cfg->Reports = std::move(form.Reports);
    }
    config::Save();
    return c.WriteOK();
}

}  // namespace tally::views
