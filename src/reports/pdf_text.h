#pragma once
// Text for the PDF document and its charts: Liberation Sans from the fonts directory only (a
// private fontconfig set, so a font installed on the machine never stands in for a missing
// file), drawn with pango at 72 units per inch, so a size in points is a size in cairo units.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <string>

namespace tally::reports {

class PdfFonts {
  public:
    // Throws PdfError when the font file is missing or unreadable.
    explicit PdfFonts(const std::string& fontsDir);
    ~PdfFonts();
    PdfFonts(const PdfFonts&) = delete;
    PdfFonts& operator=(const PdfFonts&) = delete;

    struct Extent {
        double width = 0;
        double height = 0;
    };
    // The size of `text` at `points`.
    Extent measure(cairo_t* cr, const std::string& text, double points);
    // Draws `text` with its top left corner at (x, y) in the current source colour.
    void draw(cairo_t* cr, double x, double y, const std::string& text, double points);

  private:
    PangoLayout* layoutFor(cairo_t* cr, const std::string& text, double points);

    PangoFontMap* map_ = nullptr;
    PangoContext* context_ = nullptr;
};

}  // namespace tally::reports
