#include "reports/pdf_text.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangofc-fontmap.h>
#include <unistd.h>

#include <map>

#include "reports/pdf.h"
#include "toolbox/mutex.h"

namespace tally::reports {

namespace {

constexpr const char* kFamily = "Liberation Sans";

FcConfig* newFontConfig(const std::string& file) {
    FcConfig* config = FcConfigCreate();
    if (!config) throw PdfError("cannot set up fonts");
    const auto* path = reinterpret_cast<const FcChar8*>(file.c_str());
    if (!FcConfigAppFontAddFile(config, path)) {
        FcConfigDestroy(config);
        throw PdfError("the font file " + file + " is not a usable font");
    }
    return config;
}

// One font configuration per font file for the life of the process, handed out with a
// reference of its own: a configuration made and dropped per document leaks a few kilobytes
// inside pango and fontconfig every time.
FcConfig* fontConfigWith(const std::string& file) {
    if (access(file.c_str(), R_OK) != 0) {
        throw PdfError("cannot read the font file " + file);
    }
    static toolbox::Mutex mutex;
    static std::map<std::string, FcConfig*> configs GUARDED_BY(mutex);
    toolbox::Lock lock(mutex);
    FcConfig*& config = configs[file];
    if (!config) {
        try {
            config = newFontConfig(file);
        } catch (...) {
            configs.erase(file);
            throw;
        }
    }
    return FcConfigReference(config);
}

}  // namespace

PdfFonts::PdfFonts(const std::string& fontsDir) {
    std::string file = fontsDir + "/" + std::string(kPdfFontFile);
    FcConfig* config = fontConfigWith(file);
    map_ = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (!map_) {
        FcConfigDestroy(config);
        throw PdfError("cannot set up fonts");
    }
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map_), config);
    FcConfigDestroy(config);  // drops our reference: the font map holds its own
    pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(map_), 72);
    context_ = pango_font_map_create_context(map_);
    // Unhinted outlines at exact positions: the document is scaled to millimetres, where
    // rounding metrics to whole units would tear words apart.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(context_, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(context_, FALSE);
}

PdfFonts::~PdfFonts() {
    if (context_) g_object_unref(context_);
    if (map_) g_object_unref(map_);
}

PangoLayout* PdfFonts::layoutFor(cairo_t* cr, const std::string& text, double points) {
    pango_cairo_update_context(cr, context_);
    PangoLayout* layout = pango_layout_new(context_);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family_static(font, kFamily);
    pango_font_description_set_absolute_size(font, points * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    return layout;
}

PdfFonts::Extent PdfFonts::measure(cairo_t* cr, const std::string& text, double points) {
    PangoLayout* layout = layoutFor(cr, text, points);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    return {static_cast<double>(logical.width) / PANGO_SCALE,
            static_cast<double>(logical.height) / PANGO_SCALE};
}

void PdfFonts::draw(cairo_t* cr, double x, double y, const std::string& text, double points) {
    PangoLayout* layout = layoutFor(cr, text, points);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
}

}  // namespace tally::reports
