#pragma once
// The report as a PDF document: title, the tree of rooms, counters and lines, a bar chart with
// its table for each period, and the heat maps of the counters' routes.
//
// `Pdf` is a thin layout layer with a vertical cursor over a cairo PDF surface: A4, lengths in
// millimetres, font sizes in points, text in Liberation Sans loaded from the fonts directory and
// embedded as a subset. A document that cannot be built (the font file is missing or unreadable,
// a stored heat map does not decode) raises PdfError before any byte is handed out.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/reports.h"
#include "reports/types.h"

namespace tally::reports {

// A document that cannot be built; a kind of SaveError, so a caller of SaveFuncs handles both.
struct PdfError : SaveError {
    using SaveError::SaveError;
};

// The font file looked for in the fonts directory.
inline constexpr std::string_view kPdfFontFile = "LiberationSans-Regular.ttf";

struct PdfColor {
    uint8_t R = 0, G = 0, B = 0, A = 0;
    friend bool operator==(PdfColor, PdfColor) = default;
};

// "#rrggbb" (the "#" optional) → opaque colour; "" → transparent black.
PdfColor hex6ToColor(std::string_view text);
// The value cut toward zero, in decimal: the chart's value-axis labels (2.9 → "2").
std::string ftoia(double value);

struct PdfChartDataset {
    std::vector<double> Data;  // one value per label
    std::string Label;         // the series' name in the key
    PdfColor Color;
};

class Pdf {
  public:
    // A4 in the given orientation; the font comes from `fontsDir`. Throws PdfError.
    Pdf(bool portrait, const std::string& fontsDir);
    ~Pdf();
    Pdf(const Pdf&) = delete;
    Pdf& operator=(const Pdf&) = delete;

    // Finishes the document and returns its bytes; the Pdf is spent afterwards. The document
    // is dated by the creation of its first report (when that report was saved), so that every
    // build of one report gives the same bytes.
    std::string FileBytes();

    // Lays out one report: the title lines for the first report of the document, a new page
    // for every later one. Throws PdfError for a heat map that does not decode.
    void GenPdfReport(const db::Report& report);

    // The layout steps, public for callers that compose their own documents and for tests.
    void checkAddPage(double height);
    void addPage();
    void skipSpace(double points);
    void addTextLine(double fontSize, const std::string& text);
    void addImagePNG(double scale, std::string_view png);
    void addReportFilterTreeView(const db::Report& report);
    void addChart(const std::vector<std::string>& labels,
                  const std::vector<PdfChartDataset>& datasets);
    void addReportChart(const db::ReportChart& chart);
    void addTable(double fontSize, const db::ReportTable& table);
    void addTableRows(double fontSize, const std::vector<std::string>& titles,
                      const std::vector<std::vector<std::string>>& rows);

    double lineOffset() const { return lineOffset_; }
    int pageCount() const { return pages_; }
    double pageW() const { return pageW_; }
    double pageH() const { return pageH_; }

    static constexpr double kMarginX = 10;
    static constexpr double kMarginY = 9;
    static constexpr double kSpacing = 1;

  private:
    struct Impl;
    void cell(double x, double y, double w, double h, const std::string& text, bool fill);

    std::unique_ptr<Impl> impl_;
    std::string fontsDir_;
    bool empty_ = true;
    double pageW_ = 0;
    double pageH_ = 0;
    double lineOffset_ = kMarginY;
    double fontSize_ = 12;
    PdfColor fill_{255, 255, 255, 255};
    int pages_ = 1;
    int imgNum_ = 0;
    db::Time createdAt_;  // of the first report laid out
};

// A one-report document: landscape, the report laid out once. Throws PdfError.
std::string PdfReportBytes(const db::Report& report, const std::string& fontsDir);

// PdfReportBytes with the configured fonts directory: the "pdf" entry of SaveFuncs.
std::string SavePdf(const db::Report& report);

}  // namespace tally::reports
