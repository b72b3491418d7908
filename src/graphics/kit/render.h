// The one renderer of the kit: replays a page's display list on a Cairo
// context, for the screen window and for every file sink alike.
#pragma once

#include <cairo.h>

#include "graphics/kit/colour.h"
#include "graphics/kit/kit.h"

namespace kv::kit::render {

// Device size width x height (y down); widths of the lines by kind (1
// screen, 2 hardcopy) in device units per width step; antialias off gives
// pixels that repeat exactly.
void replay(cairo_t* cr, const Page& page, double width, double height, int width_kind, double unit_per_step,
            bool antialias);

}  // namespace kv::kit::render
