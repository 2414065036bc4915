/*
 * Lays a report out on A4 pages through a cursor, lineOffset_, that moves down in millimetres
 * while cairo streams the finished PDF into a string. The layout steps ask checkAddPage for room,
 * draw at the cursor and then advance it, so their order is the order on the page. GenPdfReport
 * strings them together: titles, filter tree, a chart with its table per period, then heat maps.
 * It may run several times on one Pdf, and FileBytes must come last, since it closes the surface
 * and moves the bytes out.
 */
#include "reports/pdf.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "config/config.h"
#include "reports/pdf_chart.h"
#include "reports/pdf_text.h"
#include "toolbox/base64.h"

namespace tally::reports {

namespace {

constexpr double kPointsPerMm = 72 / 25.4;
constexpr double kCellMargin = 1;    // mm between a cell's left edge and its text
constexpr double kChartScale = 0.9;  // of the chart's raster on the page
constexpr PdfColor kRowFill{223, 229, 240, 255};

int hexCharToInt(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// Feeds cairo's PNG decoder from memory. Each read takes its bytes off the front of the view, so
// the view itself is the read position; a request for more than is left fails as a read error,
// which is how a truncated image is noticed. The viewed bytes must outlive the decoding.
struct PngReader {
    std::string_view bytes;
    static cairo_status_t read(void* closure, unsigned char* data, unsigned int length) {
        auto* self = static_cast<PngReader*>(closure);
        if (self->bytes.size() < length) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, self->bytes.data(), length);
        self->bytes.remove_prefix(length);
        return CAIRO_STATUS_SUCCESS;
    }
};

std::vector<PdfChartDataset> chartDatasets(const db::ReportChart& chart) {
    std::vector<PdfChartDataset> out;
    out.reserve(chart.Datasets.size());
    for (const auto& d : chart.Datasets) out.push_back({d.Data, d.Label, hex6ToColor(d.Color)});
    return out;
}

}  // namespace

PdfColor hex6ToColor(std::string_view text) {
    if (text.empty()) return {};
    if (text.front() == '#') text.remove_prefix(1);
    // A pair that is not complete counts as 0: "#3a7" gives red 3 * 16 + 10 = 58, while the lone
    // "7" is dropped and green and blue stay 0.
    auto pair = [&](size_t i) {
        if (i + 1 >= text.size()) return uint8_t{0};
        return static_cast<uint8_t>(hexCharToInt(text[i]) * 16 + hexCharToInt(text[i + 1]));
    };
    return {pair(0), pair(2), pair(4), 255};
}

std::string ftoia(double value) {
    // Infinity and NaN have no integer value, and casting them would be undefined, so they print
    // as "0".
    if (!std::isfinite(value)) return "0";
    return fmt::format("{}", static_cast<int64_t>(std::trunc(value)));
}

namespace {

// `moment` as a PDF date in the local zone, in the form cairo writes ("D:20210305090742+03'00",
// "D:20210305090742Z" in a zone offset of zero).
std::string pdfDate(db::Time moment) {
    const std::tm c = moment.Calendar();
    std::string date = fmt::format("D:{:04}{:02}{:02}{:02}{:02}{:02}", c.tm_year + 1900,
                                   c.tm_mon + 1, c.tm_mday, c.tm_hour, c.tm_min, c.tm_sec);
    if (c.tm_gmtoff == 0) return date + 'Z';
    // The sign is written separately, so hours and minutes are taken from the absolute offset:
    // -12600 seconds gives 3 and 30, written "-03'30".
    const long offset = std::labs(c.tm_gmtoff);
    return date + fmt::format("{}{:02}'{:02}", c.tm_gmtoff < 0 ? '-' : '+', offset / 3600,
                              offset % 3600 / 60);
}

// cairo dates the document at the moment of writing, and its own setting of the date (1.16)
// leaves out the "D:" readers look for: the date it wrote is replaced by `moment` in place.
// Every byte offset of the file must stay, so when the two texts differ in length (one of the
// moments in a zone offset of zero) the moment of writing stays.
void stampCreationDate(std::string& bytes, db::Time moment) {
    static constexpr std::string_view kKey = "/CreationDate (";
    // The search runs from the end, so the last such key in the file is the one stamped.
    const size_t key = bytes.rfind(kKey);
    if (key == std::string::npos) return;
    const size_t start = key + kKey.size();
    const size_t end = bytes.find(')', start);
    const std::string date = pdfDate(moment);
    // The old text must be closed by a bracket, have exactly the new length and start with "D:";
    // otherwise the bytes are left as they are.
    if (end == std::string::npos || end - start != date.size() ||
        bytes.compare(start, 2, "D:") != 0)
        return;
    bytes.replace(start, date.size(), date);
}

}  // namespace

struct Pdf::Impl {
    explicit Impl(const std::string& fontsDir) : fonts(fontsDir) {}
    // The context goes before the surface it draws on. Destroying an unfinished surface can still
    // write to the stream, which works because this body runs before the members, `bytes` among
    // them, are destroyed. The null checks cover a constructor that threw early and the context
    // FileBytes has already released.
    ~Impl() {
        if (cr) cairo_destroy(cr);
        if (surface) cairo_surface_destroy(surface);
    }
    PdfFonts fonts;
    std::string bytes;
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
};

Pdf::Pdf(bool portrait, const std::string& fontsDir)
    : impl_(std::make_unique<Impl>(fontsDir)), fontsDir_(fontsDir) {
    pageW_ = portrait ? 210 : 297;
    pageH_ = portrait ? 297 : 210;
    // cairo keeps the pointer to impl_->bytes for the life of the surface, so that string must not
    // move; living in the heap-allocated Impl keeps its address fixed. The page size is passed in
    // points: 297 mm becomes about 842.
    impl_->surface = cairo_pdf_surface_create_for_stream(
        appendBytes, &impl_->bytes, pageW_ * kPointsPerMm, pageH_ * kPointsPerMm);
    impl_->cr = cairo_create(impl_->surface);
    // A context created on a failed surface carries that surface's error, so this one check covers
    // both calls. When it throws, impl_ is already built and its destructor releases the cairo
    // objects.
    if (cairo_status(impl_->cr) != CAIRO_STATUS_SUCCESS) {
        throw PdfError(std::string("cannot start the document: ") +
                       cairo_status_to_string(cairo_status(impl_->cr)));
    }
    cairo_scale(impl_->cr, kPointsPerMm, kPointsPerMm);  // draw in millimetres
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
Pdf::~Pdf() = default;

std::string Pdf::FileBytes() {
    // The context is released first and its pointer cleared so that Impl's destructor does not
    // destroy it twice. Finishing the surface writes the end of the file, so the bytes are
    // complete, and a late write error visible, only after that call.
    cairo_destroy(impl_->cr);
    impl_->cr = nullptr;
    cairo_surface_finish(impl_->surface);
    cairo_status_t status = cairo_surface_status(impl_->surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        throw PdfError(std::string("cannot finish the document: ") +
                       cairo_status_to_string(status));
    }
    // Dated by the report, not by the moment of writing: every build of a report gives the
    // same bytes, and a kept file stays the file a new build would give.
    if (createdAt_.Unix() != 0) stampCreationDate(impl_->bytes, createdAt_);
    return std::move(impl_->bytes);
}

void Pdf::addPage() {
    // Emits the page being left; the drawing that follows lands on the next one. pages_ starts at
    // 1 and so counts the page just begun. Font size and fill colour carry over.
    cairo_show_page(impl_->cr);
    ++pages_;
    lineOffset_ = kMarginY;
}

void Pdf::checkAddPage(double height) {
    // In landscape the limit is 210 - 9 = 201 mm: at offset 141 a block of 60 mm still fits, at
    // 150 it starts a new page. Blocks are not split, so one taller than the space between the
    // margins runs past the lower one.
    if (lineOffset_ + height > pageH_ - kMarginY) addPage();
}

void Pdf::skipSpace(double points) {
    // The gap is given in points, so 20 moves the cursor about 7 mm. A gap that crosses the bottom
    // margin is not carried over: the new page starts at its top margin.
    lineOffset_ += points / kPointsPerMm;
    checkAddPage(0);
}

// Draws at the given place without touching the cursor, which callers advance themselves. The
// width bounds only the filled rectangle; text is placed 1 mm from the left edge, centred in the
// height by its measured extent, in the size last put into fontSize_.
void Pdf::cell(double x, double y, double w, double h, const std::string& text, bool fill) {
    cairo_t* cr = impl_->cr;
    if (fill) {
        cairo_set_source_rgb(cr, fill_.R / 255.0, fill_.G / 255.0, fill_.B / 255.0);
        cairo_rectangle(cr, x, y, w, h);
        cairo_fill(cr);
    }
    // Tested after the fill, so an empty cell in a shaded row still gets its background.
    if (text.empty()) return;
    // The context is scaled to millimetres, so a size in points has to be converted before
    // measuring and drawing.
    double size = fontSize_ / kPointsPerMm;
    auto extent = impl_->fonts.measure(cr, text, size);
    cairo_set_source_rgb(cr, 0, 0, 0);
    impl_->fonts.draw(cr, x + kCellMargin, y + (h - extent.height) / 2, text, size);
}

void Pdf::addTextLine(double fontSize, const std::string& text) {
    double u = fontSize / kPointsPerMm;
    checkAddPage(u);
    // Passed to cell through the member, and it stays set for later cells until another step
    // changes it.
    fontSize_ = fontSize;
    double y = lineOffset_;
    lineOffset_ += u + kSpacing;
    cell(kMarginX, y, pageW_, u + kSpacing, text, false);
}

namespace {

// Places `image` (pixels at 72 per inch, times `scale`) at the cursor.
struct ImagePlacement {
    double x, y, w, h;
};

void paintImage(cairo_t* cr, cairo_surface_t* image, ImagePlacement at) {
    int pw = cairo_image_surface_get_width(image);
    int ph = cairo_image_surface_get_height(image);
    // Save and restore confine the shift, the pixel scale and the image source to this call;
    // without them later drawing would no longer be in millimetres. The scale maps one pixel to
    // at.w / pw mm: an image 1000 pixels wide placed 169 mm wide gets 0.169.
    cairo_save(cr);
    cairo_translate(cr, at.x, at.y);
    cairo_scale(cr, at.w / pw, at.h / ph);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
}

}  // namespace

void Pdf::addImagePNG(double scale, std::string_view png) {
    PngReader reader{png};
    cairo_surface_t* image = cairo_image_surface_create_from_png_stream(PngReader::read, &reader);
    // On failure cairo returns a surface that carries an error, not a null pointer, so the status
    // decides, and the surface is destroyed before the throw.
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(image);
        throw PdfError("a heat map image does not decode");
    }
    // Pixels count as 1/72 inch: 1000 pixels at scale 0.48 come to 1000 / 2.835 * 0.48, about 169
    // mm.
    double w = cairo_image_surface_get_width(image) / kPointsPerMm * scale;
    double h = cairo_image_surface_get_height(image) / kPointsPerMm * scale;
    checkAddPage(h);
    paintImage(impl_->cr, image, {kMarginX, lineOffset_, w, h});
    // Our reference can go right after painting, since cairo holds references of its own to what
    // the page still needs.
    cairo_surface_destroy(image);
    ++imgNum_;
    lineOffset_ += h + kSpacing;
}

void Pdf::addChart(const std::vector<std::string>& labels,
                   const std::vector<PdfChartDataset>& datasets) {
    // The chart comes back as a raster this method owns and must destroy. Its size on the page is
    // fixed by the constants, so the space needed does not depend on the data.
    cairo_surface_t* chart = DrawBarChart(impl_->fonts, labels, datasets);
    double w = kChartWidth / kPointsPerMm * kChartScale;
    double h = kChartHeight / kPointsPerMm * kChartScale;
    checkAddPage(h);
    paintImage(impl_->cr, chart, {kMarginX, lineOffset_, w, h});
    cairo_surface_destroy(chart);
    ++imgNum_;
    lineOffset_ += h + kSpacing;
}

void Pdf::addReportChart(const db::ReportChart& chart) {
    addChart(chart.Labels, chartDatasets(chart));
}

void Pdf::addTable(double fontSize, const db::ReportTable& table) {
    addTableRows(fontSize, table.Header, table.Rows);
}

void Pdf::addTableRows(double fontSize, const std::vector<std::string>& titles,
                       const std::vector<std::vector<std::string>>& rows) {
    if (titles.empty()) return;
    // Equal columns share the width between the side margins; this division is why a table without
    // titles returns early. In landscape, 10 columns get (297 - 20) / 10 = 27.7 mm each.
    double w = (pageW_ - 2 * kMarginX) / static_cast<double>(titles.size());
    double h = fontSize / kPointsPerMm + 5;
    fontSize_ = fontSize;
    auto printHeader = [&] {
        for (size_t c = 0; c < titles.size(); ++c) {
            cell(kMarginX + static_cast<double>(c) * w, lineOffset_, w, h, titles[c], false);
        }
        lineOffset_ += h;
    };
    // Asks for five line heights, the header and up to four rows, so that a header is not left
    // alone at the foot of a page. At 8 points a line is 2.82 + 5 = 7.82 mm, so about 39 mm must
    // remain.
    checkAddPage(5 * h);
    printHeader();
    // The stripe colour replaces the current fill only for this table and is put back after the
    // last row.
    PdfColor remembered = fill_;
    fill_ = kRowFill;
    for (size_t r = 0; r < rows.size(); ++r) {
        // The same limit as in checkAddPage, tested here because a break must also repeat the
        // header on the new page.
        if (lineOffset_ + h > pageH_ - kMarginY) {
            addPage();
            printHeader();
        }
        // Cells beyond the titles are dropped, and a short row leaves its last columns blank and
        // unshaded. Shading follows the row's index in the whole table, so the stripes go on
        // unchanged across a page break.
        for (size_t c = 0; c < rows[r].size() && c < titles.size(); ++c) {
            cell(kMarginX + static_cast<double>(c) * w, lineOffset_, w, h, rows[r][c], r % 2 == 0);
        }
        lineOffset_ += h;
    }
    fill_ = remembered;
}

void Pdf::addReportFilterTreeView(const db::Report& report) {
    const double lineHeight = 12 / kPointsPerMm + kSpacing;
    const double step = 30 / kPointsPerMm;
    size_t count = 0;
    for (const auto& room : report.Filter) {
        if (!room.Check) continue;
        ++count;
        for (const auto& counter : room.Items) {
            if (!counter.Check) continue;
            ++count;
            for (const auto& line : counter.Items) count += line.Check ? 1 : 0;
        }
    }
    checkAddPage(static_cast<double>(count) * lineHeight);
    fontSize_ = 12;
    auto write = [&](double indent, const std::string& text) {
        cell(kMarginX + indent, lineOffset_, pageW_ / 5, lineHeight, text, false);
        lineOffset_ += lineHeight;
    };
    for (const auto& room : report.Filter) {
        if (!room.Check) continue;
        double indent = 0;
        // A room without a name gets no line of its own, and its counters move to the left edge in
        // its place.
        if (!room.Name.empty()) {
            write(0, room.Name);
            indent = step;
        }
        for (const auto& counter : room.Items) {
            if (!counter.Check) continue;
            write(indent, counter.Name);
            for (const auto& line : counter.Items) {
                // Under a checked counter every line is listed, and the plus sign tells the
                // checked ones from the rest.
                std::string text = (line.Check ? "+ " : "   ") + line.Name + "     " +
                                   (line.Type == "pass" ? "(Пересечение)" : "(Вход/выход)");
                write(indent + step, text);
            }
        }
    }
}

void Pdf::GenPdfReport(const db::Report& report) {
    // Only the first report writes the titles and gives the document its date; later ones start on
    // a fresh page. RoomsPdf relies on this to join its rooms under one title.
    if (empty_) {
        createdAt_ = report.CreatedAt;
        addTextLine(16, fmt::format("Отчёт №{} от {}", report.ID, report.CreatedAt.String()));
        addTextLine(13,
                    fmt::format("Интервал: от {} до {}", report.From.String(), report.To.String()));
        empty_ = false;
    } else {
        addPage();
    }
    skipSpace(20);
    addReportFilterTreeView(report);

    const auto& charts = report.ResultChart;
    // Holds pointers into the caller's report, valid for this call only. A period with a single
    // label offers nothing to compare and is left out, whereas the hour chart is always shown.
    std::vector<std::pair<const db::ReportChart*, const char*>> sections;
    if (charts.Year.Labels.size() > 1) sections.emplace_back(&charts.Year, "Годовая посещаемость");
    if (charts.Month.Labels.size() > 1) {
        sections.emplace_back(&charts.Month, "Месячная посещаемость");
    }
    if (charts.Week.Labels.size() > 1) {
        sections.emplace_back(&charts.Week, "Недельная посещаемость");
    }
    if (charts.Day.Labels.size() > 1) sections.emplace_back(&charts.Day, "Дневная посещаемость");
    sections.emplace_back(&charts.Hour, "Часовая посещаемость");
    // A section starts on a new page unless 60 mm remain, and at least its caption and
    // chart: a caption must not stay behind at the foot of a page without its chart.
    constexpr double kCaptionAndChart =
        13 / kPointsPerMm + kSpacing + kChartHeight / kPointsPerMm * kChartScale;
    for (const auto& [chart, caption] : sections) {
        skipSpace(20);
        // Checked once the gap is skipped, so the height is measured from where the caption will
        // really stand.
        checkAddPage(std::max(60.0, kCaptionAndChart));
        addTextLine(13, caption);
        addReportChart(*chart);
        skipSpace(10);
        addTable(8, chart->Table());
        skipSpace(15);
    }

    addPage();
    addTextLine(16, "Тепловые карты маршрутов");
    bool any = false;
    for (const auto& room : report.Filter) {
        for (const auto& counter : room.Items) {
            if (!counter.Check || counter.HeatMap.empty()) continue;
            auto png = toolbox::Base64Decode(counter.HeatMap);
            // A counter without a heat map is passed over, but a stored one that does not decode
            // stops the whole document.
            if (!png) throw PdfError("the heat map of " + counter.Name + " is not Base64");
            skipSpace(10);
            addTextLine(14, counter.Name);
            addImagePNG(0.48, *png);
            any = true;
        }
    }
    if (!any) addTextLine(12, "Тепловые карты отсутствуют");
}

std::string PdfReportBytes(const db::Report& report, const std::string& fontsDir) {
    Pdf pdf(false, fontsDir);
    pdf.GenPdfReport(report);
    return pdf.FileBytes();
}

std::string SavePdf(const db::Report& report) {
    std::string fontsDir;
    {
        // The directory is copied out in a block of its own, so the configuration is not held
        // while the document is laid out.
        config::Locked cfg;
        fontsDir = cfg->Dir.Fonts;
    }
    return PdfReportBytes(report, fontsDir);
}

}  // namespace tally::reports
