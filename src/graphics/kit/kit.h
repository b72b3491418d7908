// The small GUI and graphics kit under the plot pages: a main window, child
// windows that each hold one page, messages from the user, a modal message
// box, and hardcopy files.
//
// Every page is a display list of primitives in page coordinates (0 to 1
// from the bottom left), drawn in user units mapped through the area and
// the viewport.  The screen window replays the list through Cairo on its X
// drawable; a hardcopy file receives the primitives drawn between its start
// and its finish ("S") and is written at the finish.  Without a display
// (main window hidden, or none available) pages are display lists only.
// Knows nothing of jobs; nothing must run before the first call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv::kit {

// ---- Start -----------------------------------------------------------------
void initialise();
// flags 39: visible main window; 128: hidden (no display is opened at all).
void open_main(int32_t flags);
// code 1: the last error; 1 when a visible window was asked for and no
// display could be opened, 0 otherwise.
int32_t info_error(int32_t code);
// code 1: the operating-system code, 4 on Linux.
int32_t info_op_system(int32_t code);

// ---- Pages -----------------------------------------------------------------
// flags 1: visible child window; 128: hidden.  Returns the handle.
int32_t open_child(int32_t flags, std::string_view title);
void close_child(int32_t handle);
// The caller is about to draw the page again: the current list is dropped
// (a hardcopy file in progress keeps what it has).
void restart_page();

// ---- Messages --------------------------------------------------------------
inline constexpr int32_t kMsgKey = 1;
inline constexpr int32_t kMsgButton = 3;
inline constexpr int32_t kMsgMouse = 4;
inline constexpr int32_t kMsgExpose = 7;
inline constexpr int32_t kMsgResize = 8;
inline constexpr int32_t kMsgClose = 9;
struct Message {
  int32_t type = 0;
  int32_t code = 0;  // key: its ASCII code; mouse: its button
};
// Waits for the next message of the current page.  Without a window and no
// scripted message left it returns a close request, so that nothing ever
// waits for a user who cannot answer.
Message wait_message();
// A modal box with an OK button; waits for it to be pressed.
void message_box(int32_t buttons, int32_t icon, int32_t def, std::string_view text, std::string_view title);

// ---- Hardcopy --------------------------------------------------------------
// mode 1, driver 1 to 12.
void hardcopy_select(int32_t mode, int32_t driver);
// (22, 1): driver 2 writes encapsulated PostScript; (26, 3): driver 6 writes
// PNG.  Other options are accepted and have no effect.
void hardcopy_options(int32_t option, int32_t value);
// A file name starts a file (finishing one in progress); "S" finishes it.
// false when a finished file could not be written.
bool hardcopy(std::string_view name);
// kind 1 screen, 2 hardcopy, 3 metafile.
void line_width(int32_t kind, int32_t width);

// ---- Drawing ---------------------------------------------------------------
void units(float x1, float y1, float x2, float y2);
// The units last set, for a layer that draws in units of its own and
// returns to the caller's.
void current_units(float& x1, float& y1, float& x2, float& y2);
void area(float x1, float y1, float x2, float y2);      // page fractions
void viewport(float x1, float y1, float x2, float y2);  // fractions of the area
void move_to(float x, float y);
void line_to(float x, float y);
void join(float x1, float y1, float x2, float y2);
// radius in units of the x axis; drawn round on the page.
void circle(float x, float y, float r);
void line_type(int32_t type);  // 0 solid, 1 to 8 broken styles
void char_justify(char j);     // 'L', 'C', 'R'
void char_size(float width, float height);  // factors of the default size
void char_direction(char d);   // 'H', 'V'
void char_rotate(float degrees);
void char_spacing(char s);     // accepted; spacing is proportional
void char_font(int32_t font);  // 1 plain, 2 bold, others plain
void char_out(float x, float y, std::string_view text);
// hue 0 to 360 (0 red), lightness and saturation 0 to 100.
void palette_hls(int32_t index, int32_t hue, int32_t lightness, int32_t saturation);
void colour_n(int32_t index);  // 0 to 255

// ---- The display list -------------------------------------------------------
enum class PrimKind { line, circle, text };
struct Prim {
  PrimKind kind = PrimKind::line;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // page coordinates
  double r = 0;                           // circle radius as a fraction of the page width
  float ux1 = 0, uy1 = 0, ux2 = 0, uy2 = 0, ur = 0;  // the same in the user units as drawn
  uint8_t red = 0, green = 0, blue = 0;
  int32_t ltype = 0;
  int32_t width_screen = 2, width_hard = 12, width_meta = 8;
  std::string text;
  char justify = 'L';
  double size = 1;  // height factor
  bool vertical = false;
  double rotate = 0;
  int32_t font = 1;
};
using Page = std::vector<Prim>;

// The sinks, usable on their own: a page drawn to a file by driver code.
enum class Sink { eps, ps, png, bmp, hpgl2, hpgl, pcl5 };
// Writes the page through a temporary name renamed on success; false when
// the file cannot be written.
bool write_page(const Page& page, Sink sink, const std::string& path);
// The sizes the sinks draw on.
inline constexpr int kPngWidth = 1024, kPngHeight = 768;
inline constexpr int kPsWidth = 768, kPsHeight = 576;       // points
inline constexpr int kHpglWidth = 11880, kHpglHeight = 8400;  // A4 landscape, 40 units per mm

// ---- Test hooks --------------------------------------------------------------
namespace testing {
// The display list of the last page drawn (the current one while open).
const Page& last_page();
// Messages handed out by wait_message before any real one.
void feed_messages(const std::vector<Message>& messages);
// Boxes shown: title and text, newest last.
const std::vector<std::pair<std::string, std::string>>& boxes();
// The longest wait for a real message, in seconds; after it a close request
// is returned.  0 (the default) waits without a limit.
void set_wait_limit(double seconds);
// How many waits have ended at the limit instead of a real message.
int32_t waits_given_up();
// Whether a child (page) is open.
bool child_open();
// Window id of the current child on the X display, 0 when none.
unsigned long window_id();
// Back to the state before initialise (windows closed, script cleared).
void reset();
}  // namespace testing

}  // namespace kv::kit
