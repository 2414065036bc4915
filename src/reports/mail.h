#pragma once
// A report as mail: its files named after a moment, each in an export format with that format's
// content type, and the one message that carries them. The scheduled worker and the send
// endpoint both mail through here.
//
//   auto files = reports::ReportFiles(report, now, {"pdf", "xlsx"});
//   if (!reports::MailReportFiles(now, "boss@example.org", files)) ...
#include <string>
#include <string_view>
#include <vector>

#include "db/reports.h"
#include "db/time.h"
#include "mail/emails.h"
#include "reports/save.h"

namespace tally::reports {

// The name of a report file: "Отчёт <moment as StringSafe>.<extension>".
std::string ReportFileName(db::Time moment, std::string_view extension);

// The attachments of a report mail: for each name of `formats`, in order, that
// ExportFormats offers (matched exactly), that format's file named after `namedAt`
// with its mail content type; other names are skipped. `pdf`, when given, builds the "pdf"
// file in place of the table's saver. Throws what the savers throw (SaveError).
std::vector<mail::EmailFile> ReportFiles(const db::Report& report, db::Time namedAt,
                                         const std::vector<std::string>& formats,
                                         const Saver& pdf = {});

// Mails report files to `to` through the configured account: sender "Счётчик посетителей",
// subject and body "Отчёт видеосчётчика от <namedAt as String>". True when delivered.
bool MailReportFiles(db::Time namedAt, const std::string& to,
                     const std::vector<mail::EmailFile>& files);

// The document of a scheduled mail: each room of the filter on pages of its own, with its
// details and heat maps, set in the fonts of `fontsDir`. Throws PdfError.
std::string RoomsPdf(const db::Report& report, const std::string& fontsDir);

}  // namespace tally::reports
