#pragma once
// The scheduled report mail: every 30 seconds the worker deletes week-old reports and mails a
// full report, in every export format (reports/mail.h), for each schedule of the configuration
// whose calendar period changed since its last sending (config::AutoSendReport).
//
//   workers::Reports().Run();   // start-up: the task starts; returns at once
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/auto_send_report.h"
#include "config/zoned_time.h"
#include "db/reports.h"
#include "db/time.h"
#include "toolbox/stop_signal.h"

namespace tally::workers {

// True when a schedule of `interval` last sent at `prev` is due at `now`: the day, ISO week,
// month or year of the two differ ("quarter": the month differs and more than three calendar
// months and two days have passed). Any other interval text is never due.
bool scheduleDue(const std::string& interval, const config::ZonedTime& prev,
                 const config::ZonedTime& now);

// The start of the span a report of `interval` covers, ending at `now`: one day, seven days,
// one, three or twelve calendar months earlier on the local calendar, the time of day kept; a
// day missing in the target month carries over into the next (31 March − 1 month = 3 March).
db::Time spanStart(const std::string& interval, db::Time now);

class reportsWorker {
  public:
    struct Options {
        std::chrono::milliseconds passInterval{30000};  // the wait before each pass
        std::chrono::milliseconds sendPause{10000};     // the wait after each sent schedule
        std::function<config::ZonedTime()> now = config::ZonedTime::Now;
        // Builds and mails one report; sendReport unless a test puts its own.
        std::function<void(db::Time from, db::Time to, const std::string& email)> send;
    };

    reportsWorker() = default;
    explicit reportsWorker(Options options) : options_(std::move(options)) {}
    ~reportsWorker();

    // Starts sendLoop on its own thread and returns.
    void Run();
    // Ends the waits and the loop (tests; the server's worker runs until the process ends).
    void Stop();

    // One pass: delete week-old reports, then mail every due schedule. Throws what report
    // building throws; a failing schedule keeps its previous time.
    void sendPass();

    // Builds the report over [from, to] for every counter, saves it and mails it to the
    // schedule's recipients with a file in every export format (and the overview page when
    // the schedule asks for it), between the log lines "Генерация отчёта от …" and "Конец
    // генерации отчёта".
    void sendReport(db::Time from, db::Time to, const config::AutoSendReport& schedule);

  private:
    void sendLoop();
    void markSent(const config::AutoSendReport& schedule, const config::ZonedTime& now);

    Options options_;
    toolbox::StopSignal stop_;
    std::thread thread_;
};

// The process's one worker.
reportsWorker& Reports();

}  // namespace tally::workers
