/*
 * Builds the attachments of a report mail and sends them, and lays out the PDF that gives each
 * room of the filter pages of its own. For that PDF the report is cut down to one room at a time,
 * its charts are recomputed from the rows left, and the section is appended to one shared
 * document. The mailing step only reads the account and hands over files built beforehand.
 */
#include "reports/mail.h"

#include <algorithm>

#include "config/config.h"
#include "reports/cancel.h"
#include "reports/gen_intersects.h"
#include "reports/pdf.h"

namespace tally::reports {

namespace {

// The rows and heat maps of one room of the report, with that room alone checked.
db::Report roomSection(const db::Report& report, size_t room) {
    // Works on a copy, so the caller's report keeps its filter and rows. The copied charts still
    // describe the whole report until GenIntersectsDetails rebuilds them.
    db::Report section = report;
    section.Filter = {report.Filter[room]};
    section.Filter[0].Check = true;
    std::vector<std::string> rowRooms;
    if (section.Filter[0].Name.empty()) {
        // Counters without a room have their rows under their own names.
        for (const auto& counter : section.Filter[0].Items) rowRooms.push_back(counter.Name);
    } else {
        rowRooms.push_back(section.Filter[0].Name);
    }
    std::erase_if(section.ResultRows, [&](const db::ReportResultRow& row) {
        return std::find(rowRooms.begin(), rowRooms.end(), row.Room) == rowRooms.end();
    });
    return section;
}

}  // namespace

std::string RoomsPdf(const db::Report& report, const std::string& fontsDir) {
    Cancel never;
    Pdf pdf(false, fontsDir);
    for (size_t room = 0; room < report.Filter.size(); ++room) {
        db::Report section = roomSection(report, room);
        GenIntersectsDetails(never, section);
        pdf.GenPdfReport(section);
    }
    return pdf.FileBytes();
}

std::string ReportFileName(db::Time moment, std::string_view extension) {
    std::string name = "Отчёт " + moment.StringSafe() + ".";
    name += extension;
    return name;
}

std::vector<mail::EmailFile> ReportFiles(const db::Report& report, db::Time namedAt,
                                         const std::vector<std::string>& formats,
                                         const Saver& pdf) {
    std::vector<mail::EmailFile> files;
    for (const std::string& name : formats) {
        const ExportFormat* format = FindExportFormat(name);
        if (!format) continue;
        // The given builder replaces the table's saver only for the exact name "pdf" and only when
        // it holds a function.
        std::string bytes = name == "pdf" && pdf ? pdf(report) : format->Save(report);
        files.push_back({ReportFileName(namedAt, format->Extension), std::move(bytes),
                         std::string(format->MailType)});
    }
    return files;
}

bool MailReportFiles(db::Time namedAt, const std::string& to,
                     const std::vector<mail::EmailFile>& files) {
    mail::SMTPAccount account;
    {
        // The block ends the hold on the configuration once the account is copied, before the
        // sending starts.
        config::Locked cfg;
        account = {cfg->SMTP.Username, cfg->SMTP.Password, cfg->SMTP.Server};
    }
    const std::string subject = "Отчёт видеосчётчика от " + namedAt.String();
    return mail::SendEmail(account, "Счётчик посетителей", subject, subject, to, files);
}

}  // namespace tally::reports
