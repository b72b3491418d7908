// Replays a display list on a Cairo context (see render.h).  Page
// coordinates run from the bottom left; Cairo's from the top left.
#include "graphics/kit/render.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace kv::kit::render {

namespace {

// Dash patterns of the broken line types, in steps of the line width.
void set_dashes(cairo_t* cr, int32_t type, double step) {
  // Each row gives the dash, gap, dash and gap lengths, with zeros as padding. Type 2 at a step of
  // 1.5 draws dashes of 9 with gaps of 4.5.
  static const double kPatterns[9][4] = {{0, 0, 0, 0}, {2, 2, 0, 0}, {6, 3, 0, 0}, {8, 3, 2, 3}, {1, 2, 0, 0},
                                         {10, 4, 0, 0}, {8, 3, 1, 3}, {4, 4, 0, 0}, {12, 3, 3, 3}};
  // Type 0 and numbers outside the table draw a solid line, which also clears the dashes left by
  // the primitive before.
  if (type <= 0 || type > 8) {
    cairo_set_dash(cr, nullptr, 0, 0);
    return;
  }
  double d[4];
  int n = 0;
  for (double v : kPatterns[type]) {
    if (v > 0) d[n++] = v * step;
  }
  cairo_set_dash(cr, d, n, 0);
}

}  // namespace

// Primitives hold fractions of the page, scaled here to the device and painted in list order, so
// later ones cover earlier ones. With height 768, a y of 0.25 lands at 576 from the top.
void replay(cairo_t* cr, const Page& page, double width, double height, int width_kind, double unit_per_step,
            bool antialias) {
  cairo_save(cr);
  cairo_set_antialias(cr, antialias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
  // The page is white under everything.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_rectangle(cr, 0, 0, width, height);
  cairo_fill(cr);
  cairo_font_options_t* fo = cairo_font_options_create();
  cairo_font_options_set_antialias(fo, antialias ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
  cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
  cairo_set_font_options(cr, fo);
  cairo_font_options_destroy(fo);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  for (const Prim& p : page) {
    cairo_set_source_rgb(cr, p.red / 255.0, p.green / 255.0, p.blue / 255.0);
    const int32_t w = width_kind == 1 ? p.width_screen : p.width_hard;
    // Never thinner than one device unit; the dashes are scaled by this same width, so they follow
    // the floor too.
    const double lw = std::max(1.0, w * unit_per_step);
    cairo_set_line_width(cr, lw);
    switch (p.kind) {
      case PrimKind::line:
        set_dashes(cr, p.ltype, lw);
        cairo_move_to(cr, p.x1 * width, (1 - p.y1) * height);
        cairo_line_to(cr, p.x2 * width, (1 - p.y2) * height);
        cairo_stroke(cr);
        break;
      case PrimKind::circle:
        set_dashes(cr, p.ltype, lw);
        cairo_new_sub_path(cr);
        // The radius is scaled by the width alone, so a circle stays round on a page that is not
        // square.
        cairo_arc(cr, p.x1 * width, (1 - p.y1) * height, p.r * width, 0, 2 * M_PI);
        cairo_stroke(cr);
        break;
      case PrimKind::text: {
        cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                               p.font == 2 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
        // Size 1 is a fortieth of the page height, 19.2 at a height of 768.
        cairo_set_font_size(cr, height / 40.0 * p.size);
        const std::string t = p.text;
        cairo_text_extents_t ext;
        cairo_text_extents(cr, t.c_str(), &ext);
        double dx = 0;
        // The shift is applied after the rotation, so it runs along the text's own baseline. Other
        // justifications start at the point itself.
        if (p.justify == 'C') dx = -ext.x_advance / 2;
        if (p.justify == 'R') dx = -ext.x_advance;
        cairo_save(cr);
        cairo_translate(cr, p.x1 * width, (1 - p.y1) * height);
        // Cairo turns clockwise for positive angles with y down, so the minus sign makes the
        // page's angles anticlockwise and vertical text reads upwards.
        cairo_rotate(cr, -(p.rotate + (p.vertical ? 90.0 : 0.0)) * M_PI / 180.0);
        cairo_move_to(cr, dx, 0);
        cairo_show_text(cr, t.c_str());
        cairo_restore(cr);
        break;
      }
    }
  }
  cairo_restore(cr);
}

}  // namespace kv::kit::render
