// Presentation graphs of the kit: a graph inside the current viewport with
// its own area, data units, axes, border, ticks and scales, and point sets
// drawn as scatter markers or joined lines.
//
// A graph's area is given in fractions of the current viewport; its data
// units map onto that area.  Everything is drawn through the kit's
// primitives, so it lands in the page's display list and its hardcopy file
// like any other drawing; after each operation the caller's graphics units
// are in force again.  Nothing must run before but kit::initialise.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::kit {

// Area of the graph in fractions of the viewport (x1, y1)-(x2, y2).
void pg_area(float x1, float y1, float x2, float y2);
// A title centred ('C') or left-aligned ('L') above the graph area.
void pg_title(std::string_view text, char justify);
// A new graph of nsets sets of npoints points each, drawn as joined lines
// (type 'X') or as scatter markers ('S'); styles go back to their defaults.
void pg_new_graph1(int32_t nsets, int32_t npoints, char type);
// Data units of the graph area.
void pg_units(float xmin, float ymin, float xmax, float ymax);
// Where the axes cross, in data units.
void pg_axes_xy(float x, float y);
// The frame of the graph area.
void pg_border();
// Tick marks of the y axis run from x1 to x2 along the frame's left side;
// those of the x axis from y1 to y2 along its bottom (data units).
void pg_y_tick_pos1(float x1, float x2);
void pg_x_tick_pos1(float y1, float y2);
// Distance of the scale numbers from their axis, in fractions of a
// character height times ten.
void pg_y_scale_pos(float position);
void pg_x_scale_pos(float position);
// The scales: "I" ticks, "IN" ticks with numbers.  The y scale takes "nice"
// values; the x scale takes the user scale when one is set, else nice
// values; tick texts set by pg_x_text replace the numbers.
void pg_y_scale_left(std::string_view options);
void pg_x_scale(std::string_view options);
void pg_x_text(const std::vector<std::string>& texts);
void pg_x_user_scale(std::span<const float> values);
// A point in data units as graphics units (those of kit::units).
void pg_units_to_gr_units(float x, float y, float& gx, float& gy);
// Style of set k: symbol (0 or below: none; see the README's table), fill,
// line, and the palette colours of lines and markers.
void pg_style(int32_t set, int32_t symbol, int32_t fill, int32_t line, int32_t colour1, int32_t colour2);
// The sets, set k's points at positions (k-1)*npoints .. k*npoints-1.
void pg_scatter_plot(std::span<const float> x, std::span<const float> y);
void pg_xy_pairs(std::span<const float> x, std::span<const float> y);

// "Nice" tick values covering lo..hi: steps of 1, 2 or 5 times a power of
// ten giving 4 to 10 ticks.
std::vector<double> nice_ticks(double lo, double hi);

}  // namespace kv::kit
