#include "reports/save.h"

#include <stdlib.h>
#include <xlsxwriter.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "json/json.h"
#include "reports/pdf.h"
#include "toolbox/mutex.h"

namespace tally::reports {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kTitles = {
    "Помещение",       "Год",         "Месяц",       "Название месяца", "День",
    "Неделя",          "День недели", "Час",         "Посетители",      "Среднее время посещения",
    "Входы",           "Выходы",      "Первый вход", "Первый выход",    "Последний вход",
    "Последний выход", "Пересечения",
};

// Attribute names of the XML "row" element, column by column.
const std::vector<std::string_view> kXmlNames = {
    "room",       "year",      "month",     "monthName", "day",    "week",
    "weekDay",    "hour",      "visitors",  "average",   "enters", "exits",
    "firstEnter", "firstExit", "lastEnter", "lastExit",  "passed",
};

std::string itoa(int64_t value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, end);
}

// Fixed point with six decimals, whatever the locale: 2700 gives "2700.000000".
std::string ftoa(double value) {
    char buf[512];  // the largest double has 309 integer digits
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
    return std::string(buf, end);
}

std::string periodField(int64_t value) {
    return value == -1 ? std::string() : itoa(value);
}

std::string passedField(const std::map<std::string, int64_t>& passed) {
    std::string out;
    for (const auto& [line, count] : passed) {
        if (!out.empty()) out += ';';
        out += line;
        out += ';';
        out += itoa(count);
    }
    return out;
}

std::vector<std::string> rowLine(const db::ReportResultRow& row) {
    const db::ReportResultCounts& c = row.Counts;
    return {row.Room,
            itoa(row.Year),
            periodField(row.Month),
            row.MonthName,
            periodField(row.Day),
            periodField(row.Week),
            row.WeekDay,
            periodField(row.Hour),
            itoa(c.Visitors),
            ftoa(c.DurationAverage),
            itoa(c.Enters),
            itoa(c.Exits),
            c.FirstEnterStr,
            c.FirstExitStr,
            c.LastEnterStr,
            c.LastExitStr,
            passedField(c.Passed)};
}

// Calls `emit` with the header and then with every line, in order.
template <class Emit>
void forEachLine(const db::Report& report, Emit emit) {
    RowLines table = rowsToLines(report.ResultRows);
    emit(table.header);
    for (const auto& line : table.lines) emit(line);
}

// The header and every line, fields separated by `separator`, each line ended by a line feed.
template <class AppendField>
std::string separatedLines(const db::Report& report, char separator, AppendField appendField) {
    std::string out;
    forEachLine(report, [&](const std::vector<std::string>& line) {
        for (size_t i = 0; i < line.size(); ++i) {
            if (i) out += separator;
            appendField(out, line[i]);
        }
        out += '\n';
    });
    return out;
}

// ---- UTF-8 ----

constexpr uint32_t kNotUtf8 = 0xFFFFFFFF;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Calls f(rune, bytes) for each character of `text`; a byte that starts no valid UTF-8
// sequence comes alone, as rune kNotUtf8.
template <class F>
void forEachRune(std::string_view text, F f) {
    for (size_t i = 0; i < text.size();) {
        uint32_t rune = 0;
        size_t width = json::DecodeUtf8(text.substr(i), rune);
        if (width == 0) rune = kNotUtf8, width = 1;
        f(rune, text.substr(i, width));
        i += width;
    }
}

// The Unicode White_Space characters.
bool isSpace(uint32_t r) {
    switch (r) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

// ---- CSV ----

bool csvNeedsQuotes(std::string_view field) {
    if (field.empty()) return false;
    if (field == "\\.") return true;
    if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
    uint32_t first = 0;
    return json::DecodeUtf8(field, first) != 0 && isSpace(first);
}

void appendCsvField(std::string& out, std::string_view field) {
    if (!csvNeedsQuotes(field)) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// ---- XML ----

bool xmlAllowed(uint32_t r) {
    return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
           (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

std::string_view xmlEntity(uint32_t rune) {
    switch (rune) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '"':
            return "&#34;";
        case '\'':
            return "&#39;";
        case '\t':
            return "&#x9;";
        case '\n':
            return "&#xA;";
        case '\r':
            return "&#xD;";
        default:
            return {};
    }
}

// Escapes an attribute value; a character XML does not allow (and every byte that is no
// valid UTF-8) becomes U+FFFD.
void appendXmlEscaped(std::string& out, std::string_view text) {
    forEachRune(text, [&](uint32_t rune, std::string_view bytes) {
        if (std::string_view entity = xmlEntity(rune); !entity.empty())
            out += entity;
        else
            out += xmlAllowed(rune) ? bytes : kReplacement;
    });
}

// ---- XLSX ----

// A directory of our own for the workbook writer's files, removed with its contents.
class PrivateDir {
  public:
    PrivateDir() {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec) base = "/tmp";
        std::string pattern = (base / "tallyd-xlsx-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw SaveError("xlsx: cannot create a temporary directory in " + base.string());
        path_ = pattern;
    }
    ~PrivateDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;

    const fs::path& Path() const { return path_; }

  private:
    fs::path path_;
};

// The writer takes C strings and copies bytes as they are into XML, where a byte that is no
// UTF-8 makes the whole workbook unreadable: such bytes, and NUL, become U+FFFD.
std::string cellText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    forEachRune(text, [&](uint32_t rune, std::string_view bytes) {
        out += rune == kNotUtf8 || rune == 0 ? kReplacement : bytes;
    });
    return out;
}

struct WorkbookFree {
    void operator()(lxw_workbook* wb) const { lxw_workbook_free(wb); }
};

void writeSheet(lxw_worksheet* sheet, const db::Report& report) {
    lxw_row_t row = 0;
    forEachLine(report, [&](const std::vector<std::string>& line) {
        for (lxw_col_t col = 0; col < line.size(); ++col) {
            // An empty text is left as an empty cell: the writer has no empty text cell.
            std::string text = cellText(line[col]);
            lxw_error err = worksheet_write_string(sheet, row, col, text.c_str(), nullptr);
            if (err != LXW_NO_ERROR)
                throw SaveError("xlsx: row " + itoa(row + 1) + ", column " + itoa(col + 1) + ": " +
                                lxw_strerror(err));
        }
        ++row;
    });
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) throw SaveError("xlsx: cannot read the written workbook");
    return bytes;
}

}  // namespace

RowLines rowsToLines(const std::vector<db::ReportResultRow>& rows) {
    RowLines table{kTitles, {}};
    table.lines.reserve(rows.size());
    for (const auto& row : rows) table.lines.push_back(rowLine(row));
    return table;
}

std::string SaveTxt(const db::Report& report) {
    return separatedLines(report, '|',
                          [](std::string& out, std::string_view field) { out += field; });
}

std::string SaveCsv(const db::Report& report) {
    return separatedLines(report, ',', appendCsvField);
}

std::string SaveJSON(const db::Report& report) {
    return json::EncodeIndent(report.ResultRows);
}

std::string SaveXML(const db::Report& report) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rows>";
    forEachLine(report, [&](const std::vector<std::string>& line) {
        out += "\n\t<row";
        for (size_t i = 0; i < line.size(); ++i) {
            out += ' ';
            out += kXmlNames[i];
            out += "=\"";
            appendXmlEscaped(out, line[i]);
            out += '"';
        }
        out += "></row>";
    });
    out += "\n</rows>";
    return out;
}

std::string SaveXlsx(const db::Report& report) {
    // The Debian writer only writes to a named file (no in-memory output), and keeps its
    // part files in `tmpdir`: both go into one private directory.
    PrivateDir dir;
    fs::path file = dir.Path() / "report.xlsx";
    std::string tmpdir = dir.Path().string();
    lxw_workbook_options options{};
    options.tmpdir = tmpdir.data();
    // Rows go out in order, so each can be written as it comes, with its texts inline
    // instead of in a shared-string table: a third of the time for a year report.
    options.constant_memory = LXW_TRUE;
    std::unique_ptr<lxw_workbook, WorkbookFree> workbook(workbook_new_opt(file.c_str(), &options));
    if (!workbook) throw SaveError("xlsx: cannot create the workbook");
    // The document's creation date is the report's, as in its file name: left to the writer,
    // it would be the moment of writing, and every build of one report would differ.
    lxw_doc_properties properties{};
    properties.created = static_cast<time_t>(report.CreatedAt.Unix());
    if (workbook_set_properties(workbook.get(), &properties) != LXW_NO_ERROR)
        throw SaveError("xlsx: cannot set the document properties");
    lxw_worksheet* sheet = workbook_add_worksheet(workbook.get(), "Лист 1");
    if (!sheet) throw SaveError("xlsx: cannot add the sheet");
    writeSheet(sheet, report);
    // workbook_close frees the workbook whatever it returns. It stamps the document's
    // dates with gmtime, whose one result buffer is shared by the process: two workbooks
    // closed at once could swap or tear them, so one closes at a time.
    static toolbox::Mutex closing;
    lxw_error err;
    {
        toolbox::Lock lock(closing);
        err = workbook_close(workbook.release());
    }
    if (err != LXW_NO_ERROR) throw SaveError(std::string("xlsx: ") + lxw_strerror(err));
    return readFile(file);
}

namespace {

constexpr std::string_view kXlsxType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

const ExportFormat kFormats[] = {
    {"txt", "txt", "text/plain; charset=utf-8", SaveTxt},
    {"xlsx", "xlsx", kXlsxType, SaveXlsx},
    {"csv", "csv", "text/csv; charset=utf-8", SaveCsv},
    {"json", "json", "application/json", SaveJSON},
    {"xml", "xml", "text/xml; charset=utf-8", SaveXML},
    {"pdf", "pdf", "application/pdf", SavePdf},
};

}  // namespace

std::span<const ExportFormat> ExportFormats() {
    return kFormats;
}

const ExportFormat* FindExportFormat(std::string_view name) {
    for (const ExportFormat& f : kFormats)
        if (f.Name == name) return &f;
    return nullptr;
}

std::vector<std::string> ExportFormatNames() {
    std::vector<std::string> names;
    for (const ExportFormat& f : kFormats) names.emplace_back(f.Name);
    return names;
}

const SaverTable& SaveFuncs() {
    static const SaverTable table = [] {
        SaverTable t;
        for (const ExportFormat& f : kFormats) t.emplace(f.Name, f.Save);
        return t;
    }();
    return table;
}

const Saver* FindSaver(std::string_view key) {
    const SaverTable& table = SaveFuncs();
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

}  // namespace tally::reports
