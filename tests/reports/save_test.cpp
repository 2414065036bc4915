/*
 * Checks the savers that turn a report's rows into text, CSV, JSON, XML and XLSX, and the tables
 * that look them up by key. Reports are built by hand from counts and row, then compared with
 * fixture files or with small tables of cases for numbers, quoting and escapes. The text formats
 * are compared as bytes, while workbooks go through a Python script and come back as JSON. The
 * workbook tests share a fixture that points TMPDIR at a directory of its own, so files left
 * behind can be seen, and most of them are skipped without openpyxl.
 */
#include "reports/save.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "support/temp_dir.h"

namespace tally::reports {
namespace {

namespace fs = std::filesystem;
using db::ReportResultCounts;
using db::ReportResultRow;

// ctest sets TALLY_SOURCE_DIR; a bare run of the test binary has to set it too.
fs::path sourceDir() {
    const char* dir = std::getenv("TALLY_SOURCE_DIR");
    if (!dir) throw std::runtime_error("TALLY_SOURCE_DIR is not set (run the tests with ctest)");
    return dir;
}

// Binary mode keeps line ends as they are. A file that cannot be opened gives an empty string,
// which then shows up as a mismatch in the caller.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string fixture(const std::string& name) {
    return readFile(sourceDir() / "tests/fixtures/reports" / name);
}

// A moment of 05.03.2021 (Moscow time) with its text; "" is the unset moment 0.
struct Moment {
    // Seconds since 1970, the same moment as text but without a zone.
    int64_t unix;
    std::string text;
};
// Knows the six times in the table; another one throws from map::at, so a new time in a test needs
// its entry here.
Moment at(const std::string& hhmm) {
    static const std::map<std::string, int64_t> unix = {
        {"10:05", 1614927900}, {"10:20", 1614928800}, {"10:50", 1614930600},
        {"11:10", 1614931800}, {"12:00", 1614934800}, {"12:30", 1614936600}};
    // Moscow was at UTC+3 in 1970, so moment 0 reads 03:00 and not midnight.
    if (hhmm.empty()) return {0, "01.01.1970 03:00:00"};
    return {unix.at(hhmm), "05.03.2021 " + hhmm + ":00"};
}

// Fills each of the four moments twice, as a time and as its text, the way rows carry them after
// generation. The average is taken as given and not worked out from the moments.
ReportResultCounts counts(int64_t enters, int64_t exits, int64_t visitors, double average,
                          const std::string& firstEnter, const std::string& firstExit,
                          const std::string& lastEnter, const std::string& lastExit,
                          std::map<std::string, int64_t> passed = {}) {
    ReportResultCounts c;
    c.Enters = enters, c.Exits = exits, c.Visitors = visitors, c.DurationAverage = average;
    c.Passed = std::move(passed);
    Moment fe = at(firstEnter), fx = at(firstExit), le = at(lastEnter), lx = at(lastExit);
    c.FirstEnter.SetUnix(fe.unix), c.FirstEnterStr = fe.text;
    c.FirstExit.SetUnix(fx.unix), c.FirstExitStr = fx.text;
    c.LastEnter.SetUnix(le.unix), c.LastEnterStr = le.text;
    c.LastExit.SetUnix(lx.unix), c.LastExitStr = lx.text;
    return c;
}

// A row of March 2021; −1 leaves a period field out, as for the wider periods.
ReportResultRow row(const std::string& room, int64_t month, int64_t day, int64_t week, int64_t hour,
                    ReportResultCounts c) {
    ReportResultRow r;
    // The day comes before the week in the parameters: row(hall, 3, -1, 1, -1, ...) is the first
    // week of March without a day.
    r.Room = room, r.Year = 2021, r.Month = month, r.Day = day, r.Week = week, r.Hour = hour;
    r.MonthName = month == -1 ? "" : "Март";
    r.WeekDay = day == -1 ? "" : "Пт";  // 05.03.2021 was a Friday
    r.Counts = std::move(c);
    return r;
}

// One room with a year, month, week, day and two hour rows (two enters and two exits on
// 05.03.2021), and a room with passes only; the names need quoting in CSV and XML.
db::Report sampleReport() {
    const std::string hall = "Hall, left", till = "Касса \"2\"";
    // The stays are 10:05 to 10:50 and 10:20 to 11:10, 2700 and 3000 s, so the average is 2850.
    // The year, month, week and day rows repeat these totals because everything happened on one
    // day.
    ReportResultCounts day = counts(2, 2, 2, 2850, "10:05", "10:50", "10:20", "11:10");
    // Given out of order, but std::map sorts its keys, so L1 comes before L2 in what the savers
    // read.
    std::map<std::string, int64_t> passes = {{"L2", 1}, {"L1", 2}};
    db::Report report;
    // In the hour from 11 there is an exit but no enter, which puts the text of time 0 into a row.
    // The average of 100.0 / 3 has no exact decimal form, so the files fix how it is rounded.
    report.ResultRows = {
        row(hall, -1, -1, -1, -1, day),
        row(hall, 3, -1, -1, -1, day),
        row(hall, 3, -1, 1, -1, day),
        row(hall, 3, 5, 1, -1, day),
        row(hall, 3, 5, 1, 10, counts(2, 1, 1, 2700, "10:05", "10:50", "10:20", "10:50")),
        row(hall, 3, 5, 1, 11, counts(0, 1, 1, 3000, "", "11:10", "", "11:10")),
        row(till, 3, 5, 1, -1,
            counts(3, 3, 3, 100.0 / 3, "12:00", "12:30", "12:00", "12:30", passes)),
        row(till, 3, 5, 1, 12, counts(0, 0, 0, 0, "", "", "", "", passes)),
    };
    return report;
}

// One year row with zero counts, for tests that care about the room text alone.
db::Report reportWithRoom(const std::string& room) {
    db::Report report;
    report.ResultRows = {row(room, -1, -1, -1, -1, counts(0, 0, 0, 0, "", "", "", ""))};
    return report;
}

std::string firstLine(const std::string& text) {
    // Keeps the line break. Without one, npos + 1 wraps to 0 and the result is empty.
    return text.substr(0, text.find('\n') + 1);
}

TEST(Save, TextFormatsMatchTheExpectedFiles) {
    db::Report report = sampleReport();
    EXPECT_EQ(SaveTxt(report), fixture("rows.txt"));
    EXPECT_EQ(SaveCsv(report), fixture("rows.csv"));
    EXPECT_EQ(SaveJSON(report), fixture("rows.json"));
    EXPECT_EQ(SaveXML(report), fixture("rows.xml"));
}

TEST(Save, EmptyReportKeepsTheTitles) {
    db::Report empty;
    EXPECT_EQ(SaveTxt(empty), firstLine(fixture("rows.txt")));
    EXPECT_EQ(SaveCsv(empty), firstLine(fixture("rows.csv")));
    // JSON rows carry their titles as keys, so without rows nothing is left but the empty list.
    EXPECT_EQ(SaveJSON(empty), "[]");
    std::string xml = fixture("rows.xml");
    // The first row element of the fixture holds the titles. Cutting behind it and closing the
    // list gives the document expected for no rows.
    size_t titleRowEnd = xml.find("</row>") + std::string("</row>").size();
    EXPECT_EQ(SaveXML(empty), xml.substr(0, titleRowEnd) + "\n</rows>");
}

TEST(Save, NumbersInTheRowTable) {
    struct Case {
        double average;
        int64_t enters;
        std::string averageText, entersText;
    };
    // Averages always have six decimals and no exponent: 1e20 is written out in full and 2.5e-7
    // rounds to zero. The enters cover both ends of the 64-bit range.
    const Case cases[] = {
        {0, 0, "0.000000", "0"},
        {2700, 12, "2700.000000", "12"},
        {1.0 / 3, -3, "0.333333", "-3"},
        {1e20, INT64_MAX, "100000000000000000000.000000", "9223372036854775807"},
        {2.5e-7, INT64_MIN, "0.000000", "-9223372036854775808"},
    };
    for (const Case& c : cases) {
        ReportResultRow r =
            row("Зал", 3, 5, 1, 10, counts(c.enters, 0, 0, c.average, "", "", "", ""));
        RowLines table = rowsToLines({r});
        ASSERT_EQ(table.header.size(), 17u);
        // Stops before the lines are indexed; the average is column 9 and the enters column 10,
        // counted from 0.
        ASSERT_EQ(table.lines.size(), 1u);
        ASSERT_EQ(table.lines[0].size(), 17u);
        EXPECT_EQ(table.lines[0][9], c.averageText) << c.average;
        EXPECT_EQ(table.lines[0][10], c.entersText);
    }
}

TEST(Save, CsvQuoting) {
    struct Case {
        std::string field, written;
    };
    // A field is quoted for a comma, a quote, a line break or white space at its start, and when
    // it is exactly \. on its own. White space at the end or a semicolon needs no quotes. A quote
    // inside is doubled.
    const Case cases[] = {
        {"Зал", "Зал"},
        {"Hall, left", "\"Hall, left\""},
        {"Касса \"2\"", "\"Касса \"\"2\"\"\""},
        {"a\nb", "\"a\nb\""},
        {"a\r\nb", "\"a\r\nb\""},
        {" Зал", "\" Зал\""},
        {"\tЗал", "\"\tЗал\""},
        {"\u00A0Зал", "\"\u00A0Зал\""},  // no-break space is white space too
        {"\u3000Зал", "\"\u3000Зал\""},
        {"Зал ", "Зал "},
        {"\\.", "\"\\.\""},
        {"\\.x", "\\.x"},
        {"L1;2", "L1;2"},
        {"", ""},
    };
    db::Report empty;
    size_t headerSize = SaveCsv(empty).size();
    for (const Case& c : cases) {
        // The titles are the same in each file, so cutting off the length of the empty report's
        // output leaves the record.
        std::string record = SaveCsv(reportWithRoom(c.field)).substr(headerSize);
        // The 6 is the length of ",2021,". Comparing it too proves that the field ends where
        // expected, so a stray quote or blank after it fails.
        EXPECT_EQ(record.substr(0, c.written.size() + 6), c.written + ",2021,") << c.field;
    }
}

TEST(Save, XmlEscapes) {
    struct Case {
        std::string room, written;
    };
    const std::string fffd = "\uFFFD";
    // Quotes, markup and line breaks become references, and what XML cannot hold becomes U+FFFD,
    // one for each bad byte: the three bytes of the surrogate give three. The text with a zero
    // byte needs its length, since a plain literal would end there.
    const Case cases[] = {
        {"Касса \"2\"", "Касса &#34;2&#34;"},
        {"a&b<c>d", "a&amp;b&lt;c&gt;d"},
        {"it's", "it&#39;s"},
        {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
        {"a\x01z", "a" + fffd + "z"},
        {std::string("a\0z", 3), "a" + fffd + "z"},
        {"a\x1Fz", "a" + fffd + "z"},
        {"\xFF", fffd},                        // not UTF-8
        {"\xEF\xBF\xBE", fffd},                // U+FFFE
        {"\xED\xA0\x80", fffd + fffd + fffd},  // an encoded surrogate: three bad bytes
        {"\xD0", fffd},                        // a cut sequence
        {"\U0001F600 \uFFFD Зал", "\U0001F600 \uFFFD Зал"},
    };
    for (const Case& c : cases) {
        std::string xml = SaveXML(reportWithRoom(c.room));
        // Starts after the first closing tag, which skips the title row and finds the data row.
        size_t start = xml.find("<row room=\"", xml.find("</row>"));
        // Has to stop here: adding to npos would wrap round and point at the wrong text.
        ASSERT_NE(start, std::string::npos);
        start += std::string("<row room=\"").size();
        // The next quote ends the attribute, because quotes in the value itself are written as
        // &#34;.
        EXPECT_EQ(xml.substr(start, xml.find('"', start) - start), c.written) << c.room;
    }
}

TEST(Save, JsonEscapesMarkup) {
    std::string text = SaveJSON(reportWithRoom("<b>&"));
    EXPECT_NE(text.find("\"Room\": \"\\u003cb\\u003e\\u0026\""), std::string::npos) << text;
}

TEST(Save, FormatKeys) {
    struct Case {
        std::string key;
        std::string (*saver)(const db::Report&);
    };
    // A null saver means that the key must not be found. Keys match exactly: neither other case
    // nor a leading blank is accepted.
    const Case cases[] = {
        {"txt", SaveTxt}, {"csv", SaveCsv},   {"json", SaveJSON},
        {"xml", SaveXML}, {"xlsx", SaveXlsx}, {"doc", nullptr},
        {"TXT", nullptr}, {" txt", nullptr},  {"", nullptr},
    };
    db::Report report = sampleReport();
    for (const Case& c : cases) {
        const Saver* saver = FindSaver(c.key);
        ASSERT_EQ(saver != nullptr, c.saver != nullptr) << c.key;
        // Both sides agree that the key is unknown, and there is nothing to run.
        if (!saver) continue;
        std::string bytes = (*saver)(report);
        if (c.key == "xlsx")  // carries the moment it was written: compare the kind only
            EXPECT_EQ(bytes.substr(0, 4), "PK\x03\x04");
        else
            EXPECT_EQ(bytes, c.saver(report)) << c.key;
    }
}

// The export route, the report mails and the saver lookup all read ExportFormats: its keys
// are the savers' keys, each name is its own file extension, and the front-end offers exactly
// these formats (its list is a static file, so it is compared here).
TEST(Save, ExportFormatTableAgreesWithSaversAndFrontEnd) {
    std::vector<std::string> names = ExportFormatNames();
    // Fixes the order of the table as well as its members.
    EXPECT_EQ(names, (std::vector<std::string>{"txt", "xlsx", "csv", "json", "xml", "pdf"}));
    std::vector<std::string> saverKeys;
    for (const auto& [key, saver] : SaveFuncs()) saverKeys.push_back(key);
    for (const ExportFormat& f : ExportFormats()) {
        SCOPED_TRACE(std::string(f.Name));
        // Compares addresses: the lookup has to return the entry of the shared table and not a
        // copy.
        EXPECT_EQ(FindExportFormat(f.Name), &f);
        EXPECT_EQ(f.Extension, f.Name);
        EXPECT_FALSE(f.MailType.empty());
    }

    const std::string js = readFile(sourceDir() / "static/js/reports.js");
    const std::string marker = "export const FORMATS = [";
    const size_t start = js.find(marker);
    ASSERT_NE(start, std::string::npos) << "static/js/reports.js has no FORMATS list";
    const size_t end = js.find(']', start);
    std::vector<std::string> offered;
    // Walks over the quoted names between the marker and the closing bracket. q stands on an
    // opening quote, close on its partner; moving q to close makes the next search start behind
    // the name, so for ["txt", "csv"] the comma is never taken for a name. When no quote is left,
    // find gives npos and the loop ends.
    for (size_t q = js.find('"', start); q < end; q = js.find('"', q + 1)) {
        const size_t close = js.find('"', q + 1);
        offered.push_back(js.substr(q + 1, close - q - 1));
        q = close;
    }
    // Sorted on both sides, so the front end may show the formats in its own order but may not
    // lack, add or repeat one.
    std::sort(names.begin(), names.end());
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, names) << "static/js/reports.js FORMATS differs from ExportFormats()";
    // The saver keys are not sorted here, so SaveFuncs has to yield them in alphabetical order.
    EXPECT_EQ(saverKeys, names);
}

// ---- XLSX, read back with openpyxl ----

constexpr const char* kNoOpenpyxl =
    "python3-openpyxl is missing (scripts/install-deps.sh --test installs it)";

bool haveOpenpyxl() {
    // A missing interpreter also gives a non-zero status, so the tests are skipped in that case
    // too.
    return std::system("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null") == 0;
}

// Redirects TMPDIR for one test and puts it back afterwards. The variable belongs to the whole
// process, so threads that write workbooks have to be joined before the test ends.
class SaveXlsxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = tmp_.dir;
        // The workbook writer's private directory goes here, so leftovers show.
        fs::create_directory(dir_ / "tmp");
        if (const char* old = std::getenv("TMPDIR")) oldTmp_ = old;
        setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    }
    void TearDown() override {
        // Unset and empty are told apart, so the environment ends as it began.
        if (oldTmp_)
            setenv("TMPDIR", oldTmp_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

    // Means something only once no workbook is being written, because the writer's directory
    // exists during the work.
    bool leftovers() const { return !fs::is_empty(dir_ / "tmp"); }

    // Writes each workbook to a file and reads them all back with openpyxl.
    json::Value readBack(const std::vector<std::string>& workbooks) {
        std::string command =
            "/usr/bin/python3 " + (sourceDir() / "tests/reports/read_xlsx.py").string();
        for (size_t i = 0; i < workbooks.size(); ++i) {
            fs::path file = dir_ / ("book" + std::to_string(i) + ".xlsx");
            std::ofstream(file, std::ios::binary) << workbooks[i];
            command += " " + file.string();
        }
        FILE* pipe = popen(command.c_str(), "r");
        std::string out;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
        // The script has to end with status 0; otherwise its output is printed with the failure.
        EXPECT_EQ(pclose(pipe), 0) << out;
        return json::Parse(out);
    }

    // The sheet must hold the row table: titles first, every non-empty cell a text.
    static void expectSheet(const json::Value& book, const db::Report& report) {
        EXPECT_EQ(book["sheets"], json::Value::array({"Лист 1"}));
        EXPECT_EQ(book["columns"], 17);
        // "s" is the only cell type allowed: numbers are stored as text too.
        EXPECT_EQ(book["types"], json::Value::array({"s"}));
        RowLines table = rowsToLines(report.ResultRows);
        table.lines.insert(table.lines.begin(), table.header);
        const json::Value& rows = book["rows"];
        // Stops before rows are indexed in pairs; a difference in length would read past the
        // shorter list.
        ASSERT_EQ(rows.size(), table.lines.size());
        for (size_t r = 0; r < rows.size(); ++r) {
            ASSERT_EQ(rows[r].size(), 17u);
            for (size_t c = 0; c < 17; ++c) {
                const std::string& want = table.lines[r][c];
                // The writer has no empty text cell: an empty text is an empty cell.
                json::Value expected = want.empty() ? json::Value() : json::Value(want);
                EXPECT_EQ(rows[r][c], expected) << "row " << r << " column " << c;
            }
        }
    }

    tally::test::TempDir tmp_;
    fs::path dir_;
    std::optional<std::string> oldTmp_;
};

// An empty report, and the sample written by four threads at once.
TEST_F(SaveXlsxTest, ReadsBackAsTextCells) {
    if (!haveOpenpyxl()) GTEST_SKIP() << kNoOpenpyxl;
    db::Report empty, report = sampleReport();
    // Sized in advance: each thread then writes to its own element and the vector never moves.
    std::vector<std::string> workbooks(6);
    workbooks[0] = SaveXlsx(empty);
    // Bytes that are no UTF-8 would make the workbook unreadable.
    workbooks[1] = SaveXlsx(reportWithRoom(std::string("Зал \xFF") + '\0' + "z"));
    std::vector<std::thread> threads;
    for (size_t i = 2; i < workbooks.size(); ++i)
        threads.emplace_back([&, i] { workbooks[i] = SaveXlsx(report); });
    for (auto& t : threads) t.join();
    // Checked after the joins, when none of the writers can still have its directory open.
    EXPECT_FALSE(leftovers());

    json::Value books = readBack(workbooks);
    ASSERT_EQ(books.size(), workbooks.size());
    expectSheet(books[0], empty);
    // Row 0 holds the titles, so the data is in row 1. The byte FF and the zero byte each become
    // one U+FFFD, and the z after them shows that the text is not cut at the zero.
    EXPECT_EQ(books[1]["rows"][1][0], "Зал \uFFFD\uFFFDz");
    for (size_t i = 2; i < books.size(); ++i) expectSheet(books[i], report);
}

// The document is dated by its report, so that every build of one report gives one file.
TEST_F(SaveXlsxTest, DatedByItsReportNotByTheMomentOfWriting) {
    if (!haveOpenpyxl()) GTEST_SKIP() << kNoOpenpyxl;
    db::Report report = sampleReport();
    report.CreatedAt = db::Time(1614924420);  // 05.03.2021 09:07 in Moscow
    const std::string first = SaveXlsx(report);
    json::Value books = readBack({first});
    // The workbook keeps its date in UTC, three hours behind Moscow: 09:07 becomes 06:07.
    EXPECT_EQ(books[0]["created"], "2021-03-05T06:07:00");
    EXPECT_EQ(SaveXlsx(report), first);
}

TEST_F(SaveXlsxTest, FailureThrowsAndLeavesNothing) {
    // A cell holds at most 32767 characters.
    db::Report report = reportWithRoom(std::string(40000, 'x'));
    EXPECT_THROW(SaveXlsx(report), SaveError);
    EXPECT_FALSE(leftovers());
}

}  // namespace
}  // namespace tally::reports
