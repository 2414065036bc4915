// The PDF document read back the way its reader sees it: poppler's pdftotext and pdfinfo.
#include "reports/pdf.h"

#include <cairo.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace tally::reports {
namespace {

using test::TempDir;
using test::WriteFile;

// Falls back to the working directory when TALLY_SOURCE_DIR is unset, so a bare run has to start
// in the directory that holds fonts.
std::string fontsDir() {
    const char* src = std::getenv("TALLY_SOURCE_DIR");
    return std::string(src ? src : ".") + "/fonts";
}

// Collects standard output through a shell and drops the exit status, so a failed command shows up
// as missing text. Commands that add 2>&1 put the tool's complaint into the same string, where a
// failing check can print it.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// The document's pages as text (one string, pages separated by form feeds) and its page count.
struct Readback {
    std::string text;
    int pages = 0;
    std::string bbox;  // pdftotext -bbox: every word with its position in points
};

// Writes the bytes to one file and runs three poppler commands over it, one for each field of the
// result.
Readback readBack(const std::string& pdf) {
    TempDir dir;
    std::string file = dir.path + "/report.pdf";
    WriteFile(file, pdf);
    Readback r;
    // Runs of blanks become one: the reader cannot tell three spaces from five.
    r.text =
        std::regex_replace(run("pdftotext -layout " + file + " - 2>&1"), std::regex("[ ]+"), " ");
    r.bbox = run("pdftotext -bbox " + file + " - 2>&1");
    std::smatch m;
    // The match m points into info, so the output needs a named string that outlives the search.
    std::string info = run("pdfinfo " + file + " 2>&1");
    static const std::regex pagesLine(R"(Pages:\s+(\d+))");
    // Without a "Pages:" line the count stays 0, which no expected page count equals.
    if (std::regex_search(info, m, pagesLine)) r.pages = std::stoi(m[1]);
    return r;
}

// The search goes on one byte after the last hit, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The left edge, in points, of the first word `word` in the -bbox output.
double xMinOf(const std::string& bbox, const std::string& word) {
    // The word enters the pattern unescaped, so callers escape regex signs themselves, as "\\+"
    // does for a plus.
    std::regex re("<word xMin=\"([0-9.]+)\"[^>]*>" + word + "</word>");
    std::smatch m;
    // A missing word gives −1, far from the edges the tests expect, so the check fails instead of
    // throwing.
    if (!std::regex_search(bbox, m, re)) return -1;
    return std::stod(m[1]);
}

// Gives each label the same counts, so charts built here differ in their labels alone.
db::ReportChart chartWith(std::vector<std::string> labels) {
    db::ReportChart chart;
    chart.Init(0);
    for (const auto& l : labels) chart.Add(l, 1, db::ReportResultCounts{.Enters = 3, .Exits = 2});
    return chart;
}

// The base report of most tests: one named room with one checked counter, which has a checked gate
// line and an unchecked pass line. The expected texts below repeat its number, dates and names, so
// a change here has to be carried into them.
db::Report oneRoomReport() {
    db::Report r;
    r.ID = 7;
    r.CreatedAt = db::Time(1614924420);  // 05.03.2021 09:07 in Moscow
    // From local midnight to the last second of that day: 1614891600 + 86399 = 1614977999.
    r.From = db::Time(1614891600);
    r.To = db::Time(1614977999);
    db::ReportFilterCounter counter{.Name = "Камера1", .Serial = "S1", .Check = true};
    counter.Items = {{"Вход", "gate", true}, {"Витрина", "pass", false}};
    r.Filter = {{"Зал", true, {counter}}};
    // One day label against 24 hour labels: the daily chart is expected to be left out and the
    // hourly one drawn.
    r.ResultChart.Day = chartWith({"5"});
    std::vector<std::string> hours;
    for (int h = 0; h < 24; ++h) hours.push_back(std::to_string(h));
    r.ResultChart.Hour = chartWith(hours);
    return r;
}

TEST(PdfHelpers, ColoursAndTickLabels) {
    // The leading # is optional. "#dfe5f0" splits into df, e5 and f0, which are 223, 229 and 240.
    // An empty text gives alpha 0, so it differs from opaque black.
    struct {
        std::string text;
        PdfColor want;
    } colours[] = {{"#ff0000", {255, 0, 0, 255}},
                   {"00ff00", {0, 255, 0, 255}},
                   {"#0000ff", {0, 0, 255, 255}},
                   {"#dfe5f0", {223, 229, 240, 255}},
                   {"", {0, 0, 0, 0}}};
    for (const auto& c : colours) EXPECT_EQ(hex6ToColor(c.text), c.want) << c.text;

    // Ticks are cut towards zero, not rounded: 2.9 gives 2 and −2.9 gives −2. A million is written
    // out without an exponent.
    struct {
        double value;
        std::string want;
    } ticks[] = {{2.9, "2"}, {0, "0"}, {-2.9, "-2"}, {1e6, "1000000"}, {0.5, "0"}};
    for (const auto& t : ticks) EXPECT_EQ(ftoia(t.value), t.want) << t.value;
}

TEST(PdfReport, OneRoomOneDayHasTitleTreeHourlyChartAndNoHeatMaps) {
    Readback doc = readBack(PdfReportBytes(oneRoomReport(), fontsDir()));
    EXPECT_NE(doc.text.find("Отчёт №7 от 05.03.2021 09:07"), std::string::npos) << doc.text;
    EXPECT_NE(doc.text.find("Интервал: от 05.03.2021 00:00 до 05.03.2021 23:59"),
              std::string::npos);
    // The plus marks a checked line; the words in brackets come from the line's type, here "gate",
    // and "pass" for the next one.
    EXPECT_NE(doc.text.find("+ Вход (Вход/выход)"), std::string::npos);
    EXPECT_NE(doc.text.find("Витрина (Пересечение)"), std::string::npos);
    EXPECT_NE(doc.text.find("Часовая посещаемость"), std::string::npos);
    EXPECT_EQ(doc.text.find("Дневная посещаемость"), std::string::npos);  // one label only
    EXPECT_EQ(doc.text.find("Годовая посещаемость"), std::string::npos);
    EXPECT_NE(doc.text.find("Последний выход"), std::string::npos);  // the table's titles
    // The heading of the heat map section is printed even when there is no map, with a notice
    // under it.
    EXPECT_NE(doc.text.find("Тепловые карты маршрутов"), std::string::npos);
    EXPECT_NE(doc.text.find("Тепловые карты отсутствуют"), std::string::npos);
}

// The document is dated by its report, in the local zone, so that every build of one report
// gives one file; its reader still finds a date ("D:" and all).
TEST(PdfReport, DatedByItsReportNotByTheMomentOfWriting) {
    const db::Report r = oneRoomReport();
    const std::string first = PdfReportBytes(r, fontsDir());
    TempDir dir;
    WriteFile(dir.path + "/r.pdf", first);
    // 1614924420 is 06:07 UTC, so 09:07 with the offset +03. The plus before 03 is escaped because
    // it stands in a regex, while the one after the blank means one or more blanks.
    EXPECT_THAT(run("pdfinfo -isodates " + dir.path + "/r.pdf 2>&1"),
                ::testing::ContainsRegex("CreationDate: +2021-03-05T09:07:00\\+03"));
    // Compares whole files byte by byte, so a varying identifier or date anywhere in the document
    // fails here.
    EXPECT_EQ(PdfReportBytes(r, fontsDir()), first);
}

TEST(PdfReport, RoomWithoutNameWritesItsCountersAtTheMargin) {
    db::Report r = oneRoomReport();
    r.Filter[0].Name = "";
    Readback doc = readBack(PdfReportBytes(r, fontsDir()));
    // Points in a millimetre: an inch is 72 points or 25.4 mm, which gives about 2.83. The bbox
    // output is in points, the margin in millimetres.
    const double mm = 72 / 25.4;
    // The margin of 11 mm is about 31.2 points. One level of the tree adds 30 points, so (11 + 30
    // / mm) * mm is about 61.2. Without a room line the counter takes the margin and its lines
    // move up one level.
    EXPECT_NEAR(xMinOf(doc.bbox, "Камера1"), 11 * mm, 1.5);
    EXPECT_NEAR(xMinOf(doc.bbox, "\\+"), (11 + 30 / mm) * mm, 1.5);  // "+ Вход"

    r.Filter[0].Name = "Зал";
    doc = readBack(PdfReportBytes(r, fontsDir()));
    EXPECT_NEAR(xMinOf(doc.bbox, "Камера1"), (11 + 30 / mm) * mm, 1.5);
}

// Covers a Latin letter with diaeresis, Greek, and two signs. The name has single blanks, so the
// folding of blanks in readBack leaves it as it is.
TEST(PdfReport, TextOutsideCyrillicAndLatinIsPrintedAsItIs) {
    db::Report r = oneRoomReport();
    r.Filter[0].Items[0].Name = "Zoë Ελλάδα №5 €";
    Readback doc = readBack(PdfReportBytes(r, fontsDir()));
    EXPECT_NE(doc.text.find("Zoë Ελλάδα №5 €"), std::string::npos) << doc.text;
}

TEST(PdfTable, FortyRowsBreakOntoASecondPageWithTheTitlesRepeated) {
    Pdf pdf(false, fontsDir());
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < 40; ++i) rows.push_back({"строка" + std::to_string(i), "x"});
    pdf.addTableRows(8, {"Интервал", "Вход"}, rows);
    // The writer's own count is checked here and the count poppler finds in the file further down;
    // they have to agree.
    EXPECT_EQ(pdf.pageCount(), 2);
    Readback doc = readBack(pdf.FileBytes());
    EXPECT_EQ(doc.pages, 2);
    EXPECT_EQ(occurrences(doc.text, "Интервал"), 2u);
    // pdftotext ends a page with a form feed, so the text from the first one on is what follows
    // page one.
    auto secondPage = doc.text.substr(doc.text.find('\f'));
    // If the titles were missing, find would give npos, the greatest size_t, and the comparison
    // would fail as well.
    EXPECT_LT(secondPage.find("Интервал"), secondPage.find("строка"));
}

TEST(PdfReport, ASecondReportStartsANewPageWithoutTitle) {
    Pdf pdf(false, fontsDir());
    pdf.GenPdfReport(oneRoomReport());
    int pages = pdf.pageCount();
    pdf.GenPdfReport(oneRoomReport());
    EXPECT_GT(pdf.pageCount(), pages);
    Readback doc = readBack(pdf.FileBytes());
    // The title belongs to the document and appears once, while the sections of the report are
    // written again for the second one.
    EXPECT_EQ(occurrences(doc.text, "Отчёт №7"), 1u);
    EXPECT_EQ(occurrences(doc.text, "Тепловые карты маршрутов"), 2u);
    EXPECT_EQ(doc.pages, pdf.pageCount());
}

// The page (from 1) of every chart image, in document order: charts are the 910-pixel-wide
// images in pdfimages' list.
std::vector<int> chartPages(const std::string& pdf) {
    TempDir dir;
    std::string file = dir.path + "/report.pdf";
    WriteFile(file, pdf);
    std::vector<int> pages;
    std::istringstream list(run("pdfimages -list " + file + " 2>&1"));
    std::string line;
    while (std::getline(list, line)) {
        int page = 0, num = 0, width = 0;
        char type[16];
        // The two heading lines of the list do not start with a number, so fewer than four fields
        // are read and they are skipped. The width in %15s leaves room for the final zero in
        // type[16].
        if (std::sscanf(line.c_str(), "%d %d %15s %d", &page, &num, type, &width) == 4 &&
            width == 910)
            pages.push_back(page);
    }
    return pages;
}

// The page (from 1) on which the text `word` first appears.
int pageOf(const Readback& doc, const std::string& word) {
    size_t at = doc.text.find(word);
    // 0 is no page number, so a caption that is missing never matches a chart's page.
    if (at == std::string::npos) return 0;
    // Pages are told by the form feeds before the word: two of them mean page 3.
    return 1 + static_cast<int>(std::count(doc.text.begin(), doc.text.begin() + at, '\f'));
}

TEST(PdfReport, EveryChartCaptionIsOnThePageOfItsChart) {
    db::Report r = oneRoomReport();
    r.ResultChart.Year = chartWith({"2020", "2021"});
    r.ResultChart.Month = chartWith({"январь", "февраль", "март"});
    r.ResultChart.Week = chartWith({"1", "2", "3", "4"});
    r.ResultChart.Day = chartWith({"1", "2", "3", "4", "5"});
    // In the document order of the charts, since caption i is compared with chart image i.
    const char* captions[] = {"Годовая", "Месячная", "Недельная", "Дневная", "Часовая"};
    // More counters in the tree move every section down the page, through the positions
    // where a caption could be left at the foot of a page.
    for (int extra = 0; extra < 14; ++extra) {
        // The report is kept between passes, so the tree grows by one counter each time: none at
        // first, "Камера2" in the second pass, "Камера14" in the last.
        if (extra > 0)
            r.Filter[0].Items.push_back(
                {.Name = "Камера" + std::to_string(extra + 1), .Serial = "X", .Check = true});
        Pdf pdf(false, fontsDir());
        pdf.GenPdfReport(r);
        std::string bytes = pdf.FileBytes();
        Readback doc = readBack(bytes);
        std::vector<int> charts = chartPages(bytes);
        // Must stop the test here, because the loop below uses the chart index on the five
        // captions.
        ASSERT_EQ(charts.size(), 5u);
        for (size_t i = 0; i < charts.size(); ++i)
            EXPECT_EQ(pageOf(doc, captions[i]), charts[i])
                << captions[i] << " with " << extra << " more counters";
    }
}

// Cairo hands the PNG over in pieces, so each call appends. The pointer `out` has to be a
// std::string, and any status but success would stop the writing.
cairo_status_t appendPng(void* out, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// A 640 × 480 PNG in Base64, as report heat maps are stored.
std::string heatMapBase64() {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 640, 480);
    std::string png;
    cairo_surface_write_to_png_stream(s, appendPng, &png);
    cairo_surface_destroy(s);
    // Base64 turns every started group of 3 bytes into 4 characters: 4 bytes make 2 groups and 8
    // characters. The extra byte takes the zero that EVP_EncodeBlock writes at the end.
    std::string out(4 * ((png.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(png.data()),
                            static_cast<int>(png.size()));
    // The returned length leaves out that final zero, so this cuts it off.
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(PdfReport, HeatMapsOfCheckedCountersOnly) {
    db::Report r = oneRoomReport();
    // Both counters carry the same picture, so the single 640 × 480 image expected below shows
    // that the check mark decides.
    r.Filter[0].Items[0].HeatMap = heatMapBase64();
    db::ReportFilterCounter unchecked{.Name = "Камера2", .Serial = "S2", .Check = false};
    unchecked.HeatMap = heatMapBase64();
    r.Filter.push_back({"Склад", false, {unchecked}});
    TempDir dir;
    WriteFile(dir.path + "/r.pdf", PdfReportBytes(r, fontsDir()));
    std::string images = run("pdfimages -list " + dir.path + "/r.pdf");
    EXPECT_EQ(occurrences(images, " 640   480 "), 1u) << images;  // the map at its pixel size
    EXPECT_EQ(occurrences(images, " 910   280 "), 1u) << images;  // the hourly chart
    Readback doc = readBack(PdfReportBytes(r, fontsDir()));
    EXPECT_EQ(doc.text.find("Тепловые карты отсутствуют"), std::string::npos);
    // An unchecked counter is absent from the whole text, the tree included.
    EXPECT_EQ(doc.text.find("Камера2"), std::string::npos);
}

TEST(PdfReport, MissingFontOrBrokenHeatMapIsAnErrorNotAFile) {
    TempDir empty;
    EXPECT_THROW(PdfReportBytes(oneRoomReport(), empty.path), PdfError);
    // Puts a file under the expected name, so this case gets past the missing file and fails on
    // its contents.
    WriteFile(empty.path + "/" + std::string(kPdfFontFile), "not a font");
    EXPECT_THROW(PdfReportBytes(oneRoomReport(), empty.path), PdfError);

    db::Report r = oneRoomReport();
    r.Filter[0].Items[0].HeatMap = "bm90IGEgcG5n";  // "not a png"
    EXPECT_THROW(PdfReportBytes(r, fontsDir()), PdfError);
    // Asterisks are outside the Base64 alphabet, so this fails a step earlier than the text above,
    // which decodes well but is no picture.
    r.Filter[0].Items[0].HeatMap = "***";
    EXPECT_THROW(PdfReportBytes(r, fontsDir()), PdfError);
}

}  // namespace
}  // namespace tally::reports
