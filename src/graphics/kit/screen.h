// The screen side of the kit, kept apart so that the page logic never sees
// the window system: a display, one page window at a time, its messages and
// the modal box, and the files that Cairo draws.  Each call draws the window
// from the display list it is handed, so screen and files come from the same
// primitives.  The page logic reaches these through the table of
// screen_calls.h.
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

// Messages of the page window and of a modeless dialog share one queue.
void post(const Message& m);
// Whether a message waits in the queue.
bool pending();

// Dialog windows built from the kit's resource table (dialog_screen.cpp),
// showing and filling the kit's dialog store.  A modal dialog returns its
// exit button (Cancel, 2, when closed by the window manager, and when the
// limit in seconds passes, which sets gave_up).  A modeless one returns at
// once; its buttons come as messages of type 3 and its keys as type 1.
int32_t dialog_modal(int32_t dialog, double limit, bool& gave_up);
void dialog_modeless(int32_t dialog);
// The number of the modeless dialog on screen, 0 when none.
int32_t dialog_shown();
// Fills the modeless dialog's controls from the store again.
void dialog_refresh();
void dialog_hide();

// Writes a page of one of the sinks that Cairo draws (EPS, PostScript, PNG,
// BMP) to path; false when it could not.
bool write_cairo(const Page& page, Sink sink, const std::string& path);

}  // namespace kv::kit::screen
