#pragma once
// The report's bar charts, drawn into a raster the document then places as an image.
#include <cairo.h>

#include <string>
#include <vector>

#include "reports/pdf.h"
#include "reports/pdf_text.h"

namespace tally::reports {

inline constexpr int kChartWidth = 910;
inline constexpr int kChartHeight = 280;

// A 910 × 280 raster on white: bars of every dataset per label (white outlines), a value axis
// from 0 with whole-number ticks, and the key outside the plot on the right, vertically
// centred. Labels are thinned when they would overlap. The caller destroys the surface.
cairo_surface_t* DrawBarChart(PdfFonts& fonts, const std::vector<std::string>& labels,
                              const std::vector<PdfChartDataset>& datasets);

}  // namespace tally::reports
