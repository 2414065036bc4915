/*
 * Draws a grouped bar chart with its value axis, category labels and key into an image surface,
 * which the caller then owns. The largest value sets the tick step and the top of the axis, and
 * the measured texts set the margins, so the plot area is known only after the key is drawn. Grid
 * lines go down before the bars, which therefore cover them. The helpers share the cairo context
 * and each sets the colour it needs.
 */
#include "reports/pdf_chart.h"

#include <algorithm>
#include <cmath>

namespace tally::reports {

namespace {

constexpr double kFont = 10;  // points = pixels in the raster
constexpr double kPad = 8;
constexpr double kSwatch = 10;

// Alpha is honoured: the transparent black that hex6ToColor gives for an empty text leaves the
// filled shape invisible.
void setColor(cairo_t* cr, PdfColor c) {
    cairo_set_source_rgba(cr, c.R / 255.0, c.G / 255.0, c.B / 255.0, c.A / 255.0);
}

void setGray(cairo_t* cr, double level) {
    cairo_set_source_rgb(cr, level, level, level);
}

// A tick step of 1, 2 or 5 times a power of ten giving at most about six ticks; never below 1,
// since the tick labels are whole numbers.
double tickStep(double max) {
    double raw = max / 6;
    // Also keeps zero away from the logarithm below, as when there is no data.
    if (raw <= 1) return 1;
    // For a maximum of 130, raw is 21.7 and the magnitude 10; 10 and 20 are too small, so the step
    // is 50 and the ticks are 0, 50, 100 and 150.
    double magnitude = std::pow(10, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * magnitude >= raw) return m * magnitude;
    }
    return 10 * magnitude;
}

struct Plot {
    double left, top, right, bottom;
    double width() const { return right - left; }
    double height() const { return bottom - top; }
};

double largestValue(const std::vector<PdfChartDataset>& datasets) {
    // Starting from zero, negative values never lower the result, and an empty chart yields 0.
    double max = 0;
    for (const auto& d : datasets) {
        for (double v : d.Data) {
            if (std::isfinite(v)) max = std::max(max, v);
        }
    }
    return max;
}

// Draws the key at the right edge; returns its width.
double drawKey(cairo_t* cr, PdfFonts& fonts, const std::vector<PdfChartDataset>& datasets) {
    double textWidth = 0, lineHeight = kSwatch;
    for (const auto& d : datasets) {
        auto e = fonts.measure(cr, d.Label, kFont);
        textWidth = std::max(textWidth, e.width);
        lineHeight = std::max(lineHeight, e.height);
    }
    // The chart is placed so that its last few pixels fall past the page edge: keep clear of them.
    double width = kSwatch + 6 + textWidth + 3 * kPad;
    double x = kChartWidth - width + kPad;
    // Every entry takes the height of the tallest, at least that of the swatch, so the block can
    // be centred before anything is drawn.
    double y = (kChartHeight - lineHeight * static_cast<double>(datasets.size())) / 2;
    for (const auto& d : datasets) {
        setColor(cr, d.Color);
        cairo_rectangle(cr, x, y + (lineHeight - kSwatch) / 2, kSwatch, kSwatch);
        cairo_fill(cr);
        setGray(cr, 0.2);
        fonts.draw(cr, x + kSwatch + 6, y, d.Label, kFont);
        y += lineHeight;
    }
    return width;
}

void drawValueAxis(cairo_t* cr, PdfFonts& fonts, const Plot& plot, double top, double step) {
    cairo_set_line_width(cr, 1);
    // Half a step of slack keeps the top tick when repeated addition drifts slightly above `top`.
    // `top` must be above zero, as it divides below; DrawBarChart ensures at least one step.
    for (double v = 0; v <= top + step / 2; v += step) {
        // The half pixel puts the one-pixel line on the centre of a pixel row; on a whole
        // coordinate it would blur over two rows.
        double y = std::round(plot.bottom - v / top * plot.height()) + 0.5;
        setGray(cr, v == 0 ? 0.4 : 0.88);
        cairo_move_to(cr, plot.left, y);
        cairo_line_to(cr, plot.right, y);
        cairo_stroke(cr);
        std::string label = ftoia(v);
        auto e = fonts.measure(cr, label, kFont);
        setGray(cr, 0.2);
        fonts.draw(cr, plot.left - 4 - e.width, y - e.height / 2, label, kFont);
    }
}

void drawBars(cairo_t* cr, const Plot& plot, double top, size_t n,
              const std::vector<PdfChartDataset>& datasets) {
    // Bars fill 80% of each label's group, with 10% free on either side. With 24 labels over 480
    // pixels and two datasets, a group is 20 wide, each bar 8, and the first starts 2 pixels in.
    double group = plot.width() / static_cast<double>(n);
    double barWidth = group * 0.8 / static_cast<double>(std::max<size_t>(datasets.size(), 1));
    cairo_set_line_width(cr, barWidth >= 4 ? 1 : 0);
    for (size_t i = 0; i < n; ++i) {
        double x = plot.left + group * static_cast<double>(i) + group * 0.1;
        for (const auto& d : datasets) {
            // A dataset shorter than the labels, or a value that is not finite, counts as 0;
            // negative values are cut to 0 on the next line.
            double v = i < d.Data.size() && std::isfinite(d.Data[i]) ? d.Data[i] : 0;
            double h = std::max(0.0, v) / top * plot.height();
            if (h > 0) {
                cairo_rectangle(cr, x, plot.bottom - h, barWidth, h);
                setColor(cr, d.Color);
                // Bars under 4 pixels get no white outline, which would cover much of their
                // colour. Wider ones keep the path after the fill so that the stroke can follow
                // it.
                if (barWidth >= 4) {
                    cairo_fill_preserve(cr);
                    cairo_set_source_rgb(cr, 1, 1, 1);
                    cairo_stroke(cr);
                } else {
                    cairo_fill(cr);
                }
            }
            // Advances even when no bar was drawn, so each dataset keeps its place within every
            // group.
            x += barWidth;
        }
    }
}

// Every k-th label, k chosen so that neighbouring labels never overlap.
void drawCategoryLabels(cairo_t* cr, PdfFonts& fonts, const Plot& plot,
                        const std::vector<std::string>& labels) {
    if (labels.empty()) return;
    double group = plot.width() / static_cast<double>(labels.size());
    double widest = 0;
    for (const auto& l : labels) widest = std::max(widest, fonts.measure(cr, l, kFont).width);
    // With the widest label at 30 pixels and groups of 12, (30 + 6) / 12 = 3, so every third label
    // is drawn and at least 6 pixels stay between neighbours.
    size_t every = std::max<size_t>(1, static_cast<size_t>(std::ceil((widest + 6) / group)));
    setGray(cr, 0.2);
    for (size_t i = 0; i < labels.size(); i += every) {
        auto e = fonts.measure(cr, labels[i], kFont);
        double centre = plot.left + group * (static_cast<double>(i) + 0.5);
        // Keeps the first and last labels inside the raster. The clamp needs a label no wider than
        // the chart, or its bounds would cross.
        double x = std::clamp(centre - e.width / 2, 0.0, kChartWidth - e.width);
        fonts.draw(cr, x, plot.bottom + 4, labels[i], kFont);
    }
}

}  // namespace

cairo_surface_t* DrawBarChart(PdfFonts& fonts, const std::vector<std::string>& labels,
                              const std::vector<PdfChartDataset>& datasets) {
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, kChartWidth, kChartHeight);
    cairo_t* cr = cairo_create(surface);
    // A new image surface starts out black, so the background has to be painted white first.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);

    double max = largestValue(datasets);
    double step = tickStep(max);
    // Rounded up to a whole number of steps so that the highest bar ends at or below the last
    // tick. With no data it is one step, which keeps the later divisions by `top` valid.
    double top = std::max(step, std::ceil(max / step) * step);
    double tickWidth = fonts.measure(cr, ftoia(top), kFont).width;
    double labelHeight = fonts.measure(cr, "0", kFont).height;

    // Drawn before the plot because its width decides where the plot ends on the right.
    double keyWidth = drawKey(cr, fonts, datasets);
    Plot plot{kPad + tickWidth + 4, kPad + labelHeight / 2, kChartWidth - keyWidth,
              kChartHeight - kPad - labelHeight - 4};
    drawValueAxis(cr, fonts, plot, top, step);
    // Without labels there are no groups to divide the width into; the axis and key are still
    // drawn.
    if (!labels.empty()) {
        drawBars(cr, plot, top, labels.size(), datasets);
        drawCategoryLabels(cr, fonts, plot, labels);
    }
    cairo_destroy(cr);
    // Completes pending drawing so that the pixels can be used; addChart destroys the surface
    // after placing it.
    cairo_surface_flush(surface);
    return surface;
}

}  // namespace tally::reports
