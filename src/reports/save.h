#pragma once
// A report's rows as files: plain text, CSV, JSON, XML and an XLSX workbook, and the table of
// export formats (key, file extension, mail content type, saver) from which the export route,
// the report mails and the saver lookup are derived. A new format is one row and one saver.
//
// Every saver builds the whole file in memory and returns its bytes. The text formats
// cannot fail; SaveXlsx throws SaveError when the workbook cannot be written (its writer
// needs a private temporary directory, removed again in every case).
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/reports.h"
#include "reports/types.h"

namespace tally::reports {

// The table shared by txt, csv, xml and xlsx: 17 column titles and 17 texts per row.
struct RowLines {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> lines;
};

// Period fields of −1 become empty texts, the average duration has six decimals
// ("2700.000000") and the passes are "line;count" pairs by line name ("L1;2;L2;1").
RowLines rowsToLines(const std::vector<db::ReportResultRow>& rows);

std::string SaveTxt(const db::Report& report);   // fields joined by "|", no quoting
std::string SaveCsv(const db::Report& report);   // comma-separated, line feed after each record
std::string SaveJSON(const db::Report& report);  // the rows as a tab-indented JSON array
std::string SaveXML(const db::Report& report);   // <rows> of <row> elements, one attribute a column
std::string SaveXlsx(const db::Report& report);  // one sheet "Лист 1", every cell a text cell

// One export format. Keys are matched exactly: "TXT" or "doc" is a format not offered.
struct ExportFormat {
    std::string_view Name;       // the key of the export route and of a mail's format list
    std::string_view Extension;  // of the report file's name, without the dot
    std::string_view MailType;   // the Content-Type of the file as a mail attachment
    std::string (*Save)(const db::Report&);
};

// Every format offered ("txt", "xlsx", "csv", "json", "xml", "pdf"), in the order of a
// scheduled mail's attachments.
std::span<const ExportFormat> ExportFormats();

// The format of key `name`, or nullptr when that format is not offered.
const ExportFormat* FindExportFormat(std::string_view name);

// The keys of ExportFormats, in its order.
std::vector<std::string> ExportFormatNames();

using SaverTable = std::map<std::string, Saver, std::less<>>;

// Format key → saver, derived from ExportFormats; built once, read without locks.
// Keys are matched exactly: a key that is absent (say "doc" or "TXT") is a format not offered.
const SaverTable& SaveFuncs();

// The saver for `key`, or nullptr when that format is not offered.
const Saver* FindSaver(std::string_view key);

}  // namespace tally::reports
