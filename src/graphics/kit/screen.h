// The screen side of the kit, kept apart so that the page logic never sees
// the window system: a display, one page window at a time, its messages and
// the modal box.  Each call draws the window from the display list it is
// handed, so screen and files come from the same primitives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "graphics/kit/kit.h"

namespace kv::kit::screen {

// Opens the X display; false when there is none.
bool open_display();
// Opens a page window showing *page (read on every redraw).
void open_window(std::string_view title, const Page* page);
void close_window();
bool window_open();
// Asks for the window to be drawn again from its list.
void redraw();
// Waits for the next message of the window; limit in seconds (0: none).
// A close request comes back when the limit passes, and gave_up is set.
Message wait(double limit, bool& gave_up);
// limit in seconds (0: none): a box still up after it is closed, as if OK
// had been pressed.
void box(std::string_view text, std::string_view title, double limit);
unsigned long window_id();

}  // namespace kv::kit::screen
