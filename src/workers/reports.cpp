#include "workers/reports.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <vector>

#include "analytics/calendar.h"
#include "analytics/overview_pdf.h"
#include "config/config.h"
#include "db/reports.h"
#include "db/rooms.h"
#include "log/log.h"
#include "mail/emails.h"
#include "reports/cancel.h"
#include "reports/filter.h"
#include "reports/gen_heatmaps.h"
#include "reports/gen_intersects.h"
#include "reports/mail.h"
#include "reports/pdf.h"
#include "reports/save.h"
#include "toolbox/cadences.h"

namespace tally::workers {

namespace {

// The ISO 8601 week number (1–53) of a calendar date.
int isoWeek(const std::tm& t) {
    char buf[4];
    std::strftime(buf, sizeof buf, "%V", &t);
    return std::atoi(buf);
}

// `base` moved by whole calendar months and days in its own offset; a day past the end of a
// month carries over into the next.
db::Time addCalendar(const config::ZonedTime& base, int months, int days) {
    std::tm t = base.Calendar();
    t.tm_mon += months;
    t.tm_mday += days;
    return db::Time(static_cast<int64_t>(timegm(&t)) - base.Offset);
}

// The schedules that ask for it get one page more: the period's figures against the period
// before, over the whole days the mail covers.
void addOverview(const config::AutoSendReport& schedule, db::Time from, db::Time to,
                 db::Time namedAt, const std::string& fontsDir,
                 std::vector<mail::EmailFile>& files) {
    const auto wanted = db::ScheduleOverviews();
    if (std::find(wanted.begin(), wanted.end(),
                  db::ScheduleKey{schedule.Interval, schedule.Email}) == wanted.end())
        return;
    const analytics::Date first = analytics::DateOf(from.Unix());
    analytics::Date last = analytics::AddDays(analytics::DateOf(to.Unix()), -1);
    if (last < first) last = first;
    try {
        files.push_back({"Обзор " + namedAt.StringSafe() + ".pdf",
                         analytics::OverviewPdf(first, last, fontsDir), "application/pdf"});
    } catch (const reports::PdfError& e) {
        log::Printf("Обзор не построен: {}", e.what());
    }
}

}  // namespace

bool scheduleDue(const std::string& interval, const config::ZonedTime& prev,
                 const config::ZonedTime& now) {
    std::tm p = prev.Calendar();
    std::tm n = now.Calendar();
    if (interval == "day") return p.tm_mday != n.tm_mday;
    if (interval == "week") return isoWeek(p) != isoWeek(n);
    if (interval == "month") return p.tm_mon != n.tm_mon;
    if (interval == "quarter") {
        return p.tm_mon != n.tm_mon && now.Moment > addCalendar(prev, 3, 2);
    }
    if (interval == "year") return p.tm_year != n.tm_year;
    return false;
}

db::Time spanStart(const std::string& interval, db::Time now) {
    std::tm t = now.Calendar();
    if (interval == "day") t.tm_mday -= 1;
    if (interval == "week") t.tm_mday -= 7;
    if (interval == "month") t.tm_mon -= 1;
    if (interval == "quarter") t.tm_mon -= 3;
    if (interval == "year") t.tm_year -= 1;
    t.tm_isdst = -1;  // the local zone decides, so the time of day is kept across a change
    return db::Time(static_cast<int64_t>(std::mktime(&t)));
}

reportsWorker::~reportsWorker() {
    Stop();
}

void reportsWorker::Run() {
    thread_ = std::thread([this] { sendLoop(); });
}

void reportsWorker::Stop() {
    stop_.Stop();
    if (thread_.joinable()) thread_.join();
}

void reportsWorker::sendLoop() {
    while (stop_.Wait(options_.passInterval)) {
        try {
            sendPass();
        } catch (const std::exception& e) {
            log::Print(e.what());
        }
    }
}

void reportsWorker::sendPass() {
    db::ReportDeleteWeekAgo();
    const config::ZonedTime now = options_.now();
    std::vector<config::AutoSendReport> schedules;
    {
        config::Locked cfg;
        schedules = cfg->Reports;
    }
    for (const auto& schedule : schedules) {
        if (!schedule.PrevTime) {
            markSent(schedule, now);
            continue;
        }
        if (!scheduleDue(schedule.Interval, *schedule.PrevTime, now)) continue;
        db::Time from = spanStart(schedule.Interval, now.Moment);
        if (options_.send) {
            options_.send(from, now.Moment, schedule.Email);
        } else {
            sendReport(from, now.Moment, schedule);
        }
        markSent(schedule, now);
        if (!stop_.Wait(options_.sendPause)) return;
    }
}

// Sets PrevTime of the schedule in the live list, found by its fields as the pass saw them:
// a list replaced meanwhile through the web interface keeps its own entries untouched.
void reportsWorker::markSent(const config::AutoSendReport& schedule, const config::ZonedTime& now) {
    config::Locked cfg;
    for (auto& live : cfg->Reports) {
        if (live.Interval == schedule.Interval && live.Email == schedule.Email &&
            live.PrevTime == schedule.PrevTime) {
            live.PrevTime = now;
            config::Save();
            return;
        }
    }
}

void reportsWorker::sendReport(db::Time from, db::Time to, const config::AutoSendReport& schedule) {
    const std::string& email = schedule.Email;
    db::Report report;
    report.CreatedAt = db::Time::Now();
    report.From = from;
    report.To = to;
    log::Print("Генерация отчёта от " + report.CreatedAt.StringFull());
    report.Filter = reports::ReportFilter();

    reports::Cancel never;
    reports::GenIntersectsRows(never, report);
    reports::GenHeatmapsAndSave(never, report);  // the save sets CreatedAt anew

    std::string fontsDir;
    {
        config::Locked cfg;
        fontsDir = cfg->Dir.Fonts;
    }
    std::vector<mail::EmailFile> files =
        reports::ReportFiles(report, report.CreatedAt, reports::ExportFormatNames(),
                             [&](const db::Report& r) { return reports::RoomsPdf(r, fontsDir); });
    addOverview(schedule, from, to, report.CreatedAt, fontsDir, files);

    // A failed mail is logged by SendEmail and not repeated: the schedule moves on.
    (void)reports::MailReportFiles(report.CreatedAt, email, files);
    log::Print("Конец генерации отчёта");
}

reportsWorker& Reports() {
    static auto* worker =  // runs until the process ends
        new reportsWorker(
            reportsWorker::Options{.passInterval = toolbox::TheCadences().reportPass,
                                   .sendPause = toolbox::TheCadences().reportSendPause});
    return *worker;
}

}  // namespace tally::workers
