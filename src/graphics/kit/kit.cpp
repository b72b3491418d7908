// The kit's state and its drawing operations (see kit.h): units, area and
// viewport, the current point, colours and text settings, the page list of
// the open child and the hardcopy file in progress.
#include "graphics/kit/kit.h"

#include <array>
#include <cmath>
#include <deque>

#include "graphics/kit/colour.h"
#include "graphics/kit/dialog_store.h"
#include "graphics/kit/screen_calls.h"

namespace kv::kit {
namespace {

// Keeps the kit's settings in one State and turns each drawing call into a Prim. styled() copies
// the current colour, line and text settings into it, page_x and page_y map its user units to the
// page, and add() appends it to the page and, while a hardcopy file is open, to the file's own
// list. Because the settings are copied, a later change affects only what is drawn afterwards.
// wait_message hands out scripted messages before it turns to the screen side.
struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

struct State {
  bool initialised = false;
  bool display = false;  // an X display is open
  int32_t last_error = 0;
  int32_t next_handle = 1;
  int32_t child = 0;         // handle of the open child, 0 when none
  bool child_visible = false;
  // A visible window is opened with this member's address, so the page is cleared in place, and
  // the window is closed before the State is replaced.
  Page page;                 // the open (or last) page
  // Mapping from user units to the page.
  float ux1 = 0, uy1 = 0, ux2 = 1, uy2 = 1;
  float ax1 = 0, ay1 = 0, ax2 = 1, ay2 = 1;
  float vx1 = 0, vy1 = 0, vx2 = 1, vy2 = 1;
  float cx = 0, cy = 0;  // current point, user units
  int32_t colour = 0;
  std::array<Rgb, 256> palette{};
  int32_t ltype = 0;
  int32_t w_screen = 2, w_hard = 12, w_meta = 8;
  char justify = 'L';
  float size = 1;
  bool vertical = false;
  float rotate = 0;
  int32_t font = 1;
  // Hardcopy.
  int32_t driver = 2;
  bool eps = false, png = false;
  bool file_open = false;
  std::string file_name;
  Page file_page;
  // Tests.
  std::deque<Message> script;
  std::vector<std::pair<std::string, std::string>> boxes;
  double wait_limit = 0;
  int32_t given_up = 0;
};

State& st() {
  static State s;
  return s;
}

void default_palette(State& s) {
  for (auto& c : s.palette) c = Rgb{};
  // A few plain colours after black; the rest stay black until set.
  const Rgb plain[] = {{0, 0, 0}, {255, 0, 0}, {0, 160, 0}, {0, 0, 255}, {200, 0, 200}, {0, 160, 160}, {160, 96, 0}};
  for (size_t k = 0; k < std::size(plain); ++k) s.palette[k] = plain[k];
}

// The viewport is applied first, then the area. With units 0 to 10, viewport 0.1 to 0.9 and area 0
// to 0.5, ux = 5 gives v = 0.5 and a page position of 0.25.
double page_x(float ux) {
  const State& s = st();
  const double v = s.vx1 + (s.vx2 - s.vx1) * (ux - s.ux1) / (s.ux2 - s.ux1);
  return s.ax1 + (s.ax2 - s.ax1) * v;
}
double page_y(float uy) {
  const State& s = st();
  const double v = s.vy1 + (s.vy2 - s.vy1) * (uy - s.uy1) / (s.uy2 - s.uy1);
  return s.ay1 + (s.ay2 - s.ay1) * v;
}

Prim styled(PrimKind kind) {
  const State& s = st();
  Prim p;
  p.kind = kind;
  // colour_n admits only 0 to 255, which keeps this index inside the palette.
  const Rgb c = s.palette[static_cast<size_t>(s.colour)];
  p.red = c.r;
  p.green = c.g;
  p.blue = c.b;
  p.ltype = s.ltype;
  p.width_screen = s.w_screen;
  p.width_hard = s.w_hard;
  p.width_meta = s.w_meta;
  p.justify = s.justify;
  p.size = s.size;
  p.vertical = s.vertical;
  p.rotate = s.rotate;
  p.font = s.font;
  return p;
}

void add(Prim p) {
  State& s = st();
  // Copied rather than moved, because the file's list may still need p on the next line.
  s.page.push_back(p);
  if (s.file_open) s.file_page.push_back(std::move(p));
  if (const ScreenCalls* c = screen_link::loaded(); c != nullptr && s.child_visible) c->redraw();
}

// The eps and png options matter only to drivers 2 and 6. A number without a case, such as 3,
// gives encapsulated PostScript.
Sink sink_of_driver(const State& s) {
  switch (s.driver) {
    case 1: return Sink::hpgl2;
    case 2: return s.eps ? Sink::eps : Sink::ps;
    case 5: return Sink::pcl5;
    case 6: return s.png ? Sink::png : Sink::bmp;
    case 12: return Sink::hpgl;
    default: return Sink::eps;
  }
}

}  // namespace

void initialise() {
  State& s = st();
  // A repeated call must not run default_palette again, as that would wipe colours set through
  // palette_hls.
  if (s.initialised) return;
  s.initialised = true;
  default_palette(s);
}

void open_main(int32_t flags) {
  State& s = st();
  s.last_error = 0;
  if (flags & 128) return;  // hidden: pages are display lists only
  const ScreenCalls* c = screen_link::side();
  s.display = c != nullptr && c->open_display();
  if (!s.display) s.last_error = 1;
}

int32_t info_error(int32_t code) { return code == 1 ? st().last_error : 0; }
int32_t info_op_system(int32_t code) { return code == 1 ? 4 : 0; }

int32_t open_child(int32_t flags, std::string_view title) {
  State& s = st();
  // Only one child is open at a time. The earlier one's handle goes stale here, and close_child
  // ignores it from then on.
  if (s.child != 0) close_child(s.child);
  s.child = s.next_handle++;
  // Cleared on opening, not on closing, so last_page() can still give the page after its child has
  // closed.
  s.page.clear();
  s.child_visible = s.display && !(flags & 128);
  if (s.child_visible) screen_link::side()->open_window(title, &s.page);
  return s.child;
}

void close_child(int32_t handle) {
  State& s = st();
  if (handle != s.child || s.child == 0) return;
  if (s.child_visible) screen_link::side()->close_window();
  s.child_visible = false;
  s.child = 0;
}

void restart_page() {
  st().page.clear();
}

namespace detail {
bool screen_on() { return st().display; }
double wait_limit() { return st().wait_limit; }
void note_given_up() { ++st().given_up; }
}  // namespace detail

Message wait_message() {
  State& s = st();
  if (!s.script.empty()) {
    const Message m = s.script.front();
    s.script.pop_front();
    return m;
  }
  // A page on screen, or a modeless dialog, can answer.
  const ScreenCalls* c = screen_link::loaded();
  if (c == nullptr || (!s.child_visible && c->dialog_shown() == 0 && !c->pending())) return Message{kMsgClose, 0};
  bool gave_up = false;
  const Message m = c->wait(s.wait_limit, gave_up);
  // Shares its count with modal dialogs, which report through note_given_up.
  if (gave_up) ++s.given_up;
  return m;
}

void message_box(int32_t, int32_t, int32_t, std::string_view text, std::string_view title) {
  State& s = st();
  s.boxes.emplace_back(std::string(title), std::string(text));
  // The box is recorded in either case, but it is not put on screen while scripted messages
  // remain, so a scripted run does not stop for a press.
  if (s.display && s.script.empty()) screen_link::side()->box(text, title, s.wait_limit);
}

void hardcopy_select(int32_t, int32_t driver) {
  st().driver = driver;
}

void hardcopy_options(int32_t option, int32_t value) {
  if (option == 22) st().eps = value == 1;
  if (option == 26) st().png = value == 3;
}

bool hardcopy(std::string_view name) {
  State& s = st();
  bool ok = true;
  // Starting "b" while "a" is in progress writes "a" here, and the result returned is that of "a".
  // The sink is chosen now, so the driver and options in force at the finish decide the format.
  if (s.file_open) {
    s.file_open = false;
    ok = write_page(s.file_page, sink_of_driver(s), s.file_name);
    // Emptied even after a failed write, so the next file does not begin with these primitives.
    s.file_page.clear();
  }
  if (name == "S" || name == "s" || name.empty()) return ok;
  s.file_name = std::string(name);
  s.file_open = true;
  return ok;
}

void line_width(int32_t kind, int32_t width) {
  State& s = st();
  if (kind == 1) s.w_screen = width;
  if (kind == 2) s.w_hard = width;
  if (kind == 3) s.w_meta = width;
}

void units(float x1, float y1, float x2, float y2) {
  State& s = st();
  // Units without extent are ignored and the previous ones stay, since page_x and page_y divide by
  // the extent.
  if (x1 == x2 || y1 == y2) return;
  s.ux1 = x1;
  s.uy1 = y1;
  s.ux2 = x2;
  s.uy2 = y2;
}

void current_units(float& x1, float& y1, float& x2, float& y2) {
  const State& s = st();
  x1 = s.ux1;
  y1 = s.uy1;
  x2 = s.ux2;
  y2 = s.uy2;
}

void area(float x1, float y1, float x2, float y2) {
  State& s = st();
  s.ax1 = x1;
  s.ay1 = y1;
  s.ax2 = x2;
  s.ay2 = y2;
  // A new area resets the viewport to the whole of it, so viewport() must be called after area().
  s.vx1 = s.vy1 = 0;
  s.vx2 = s.vy2 = 1;
}

void viewport(float x1, float y1, float x2, float y2) {
  State& s = st();
  s.vx1 = x1;
  s.vy1 = y1;
  s.vx2 = x2;
  s.vy2 = y2;
}

void move_to(float x, float y) {
  st().cx = x;
  st().cy = y;
}

void line_to(float x, float y) {
  // join() moves the current point to its end, so successive calls draw a connected line.
  join(st().cx, st().cy, x, y);
}

void join(float x1, float y1, float x2, float y2) {
  Prim p = styled(PrimKind::line);
  p.x1 = page_x(x1);
  p.y1 = page_y(y1);
  p.x2 = page_x(x2);
  p.y2 = page_y(y2);
  p.ux1 = x1;
  p.uy1 = y1;
  p.ux2 = x2;
  p.uy2 = y2;
  add(std::move(p));
  move_to(x2, y2);
}

// A circle leaves the current point at its centre, so that a line that
// follows starts from the last point drawn.
void circle(float x, float y, float r) {
  Prim p = styled(PrimKind::circle);
  p.x1 = page_x(x);
  p.y1 = page_y(y);
  // Measured along x only. The absolute value covers units that run from right to left: with 10 to
  // 0 over the full page, r = 1 maps to -0.1 and is kept as 0.1.
  p.r = std::fabs(page_x(x + r) - page_x(x));
  p.ux1 = x;
  p.uy1 = y;
  p.ur = r;
  add(std::move(p));
  move_to(x, y);
}

void line_type(int32_t type) { st().ltype = type; }
void char_justify(char j) { st().justify = (j == 'c' ? 'C' : (j == 'r' ? 'R' : (j == 'l' ? 'L' : j))); }
// The width is ignored, and a height of zero or less falls back to the default size.
void char_size(float, float height) { st().size = height > 0 ? height : 1; }
void char_direction(char d) { st().vertical = d == 'V' || d == 'v'; }
void char_rotate(float degrees) { st().rotate = degrees; }
void char_spacing(char) {}
void char_font(int32_t font) { st().font = font; }

// Unlike join and circle, text leaves the current point where it was.
void char_out(float x, float y, std::string_view text) {
  Prim p = styled(PrimKind::text);
  p.x1 = page_x(x);
  p.y1 = page_y(y);
  p.ux1 = x;
  p.uy1 = y;
  p.text = std::string(text);
  add(std::move(p));
}

// Primitives already on the page keep their bytes. If index is the selected colour, the next
// primitive takes the new value without another colour_n.
void palette_hls(int32_t index, int32_t hue, int32_t lightness, int32_t saturation) {
  if (index < 0 || index > 255) return;
  Rgb& c = st().palette[static_cast<size_t>(index)];
  render::hls_to_rgb(hue, lightness, saturation, c.r, c.g, c.b);
}

void colour_n(int32_t index) {
  if (index >= 0 && index <= 255) st().colour = index;
}

namespace testing {
const Page& last_page() { return st().page; }
void feed_messages(const std::vector<Message>& messages) {
  for (const Message& m : messages) st().script.push_back(m);
}
const std::vector<std::pair<std::string, std::string>>& boxes() { return st().boxes; }
void set_wait_limit(double seconds) { st().wait_limit = seconds; }
int32_t waits_given_up() { return st().given_up; }
bool child_open() { return st().child != 0; }
unsigned long window_id() { return st().child_visible ? screen_link::side()->window_id() : 0; }
void reset() {
  State& s = st();
  // Must come before the assignment, which forgets that a window is open. Afterwards the palette
  // is all black until initialise() runs again.
  if (s.child != 0) close_child(s.child);
  s = State{};
}
}  // namespace testing

}  // namespace kv::kit
