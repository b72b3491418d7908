// The screen side of the kit on FLTK and X11: one page window at a time,
// drawn by replaying its display list through a Cairo Xlib surface on the
// window's drawable; its keys, mouse presses, exposes, resizes and close
// requests queued as kit messages; the modal message box.
#include "graphics/kit/screen.h"

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/fl_ask.H>
#include <FL/platform.H>
#include <cairo-xlib.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "graphics/kit/render.h"

namespace kv::kit::screen {
namespace {

// Shows one plot page at a time and turns what happens to its window into messages on a single
// queue. The window's handlers only append to that queue; wait() takes messages off in order and
// runs the FLTK event loop whenever the queue is empty. Opening a page first closes the previous
// one and empties the queue, so a caller opens the display, opens a window, then waits.
std::deque<Message> g_queue;

class PageWindow : public Fl_Window {
 public:
  PageWindow(const std::string& title, const Page* page)
      : Fl_Window(kPngWidth, kPngHeight), title_(title), page_(page) {
    label(title_.c_str());
    callback([](Fl_Widget* w, void*) {
      // The window manager asks to close: the page decides.
      (void)w;
      post(Message{kMsgClose, 0});
    });
  }

  void draw() override {
    // An expose after the first drawing asks the caller to draw again.
    if (drawn_ && (damage() & FL_DAMAGE_EXPOSE) && !(damage() & FL_DAMAGE_ALL))
      post(Message{kMsgExpose, 0});
    drawn_ = true;
    // fl_window is the current drawable only while FLTK is drawing, so the surface is made and
    // destroyed within each draw.
    cairo_surface_t* s = cairo_xlib_surface_create(fl_display, fl_window, fl_visual->visual, w(), h());
    cairo_t* cr = cairo_create(s);
    render::replay(cr, *page_, w(), h(), 1, 1.0, true);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
  }

  void resize(int x, int y, int w, int h) override {
    // Compared before the base call, which updates w() and h(); a mere move posts nothing.
    const bool changed = w != this->w() || h != this->h();
    Fl_Window::resize(x, y, w, h);
    if (changed && shown()) post(Message{kMsgResize, 0});
  }

  int handle(int event) override {
    switch (event) {
      case FL_KEYDOWN:
      case FL_SHORTCUT: {
        int code = 0;
        const int k = Fl::event_key();
        if (k == FL_Enter || k == FL_KP_Enter) code = 13;
        else if (k == FL_Escape) code = 27;
        else if (Fl::event_length() > 0) code = static_cast<unsigned char>(Fl::event_text()[0]);
        else return 0;  // a modifier alone
        post(Message{kMsgKey, code});
        return 1;
      }
      case FL_PUSH:
        post(Message{kMsgMouse, Fl::event_button()});
        return 1;
      default:
        return Fl_Window::handle(event);
    }
  }

 private:
  std::string title_;
  // Borrowed, not owned: the page must outlive the window, since each draw replays it.
  const Page* page_;
  bool drawn_ = false;
};

std::unique_ptr<PageWindow> g_window;
bool g_display = false;

}  // namespace

void post(const Message& m) { g_queue.push_back(m); }
bool pending() { return !g_queue.empty(); }

bool open_display() {
  // Only success is remembered; after a failure the next call looks at DISPLAY again.
  if (g_display) return true;
  const char* d = std::getenv("DISPLAY");
  if (d == nullptr || *d == '\0') return false;
  fl_open_display();
  g_display = fl_display != nullptr;
  return g_display;
}

void open_window(std::string_view title, const Page* page) {
  close_window();
  // Drops messages left from the previous page, so the new one is not answered by an old key or
  // close.
  g_queue.clear();
  g_window = std::make_unique<PageWindow>(std::string(title), page);
  g_window->show();
  Fl::flush();
}

void close_window() {
  if (!g_window) return;
  g_window->hide();
  g_window.reset();
  Fl::flush();
}

bool window_open() { return static_cast<bool>(g_window); }

void redraw() {
  if (g_window) g_window->redraw();
}

// A message already queued is returned even when the limit has passed. With nothing open and
// nothing queued the answer is a close with gave_up false; a limit of 0 or less never expires.
Message wait(double limit, bool& gave_up) {
  gave_up = false;
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  while (g_window || dialog_shown() != 0 || !g_queue.empty()) {
    if (!g_queue.empty()) {
      const Message m = g_queue.front();
      g_queue.pop_front();
      return m;
    }
    if (limit > 0 && std::chrono::duration<double>(clock::now() - start).count() > limit) {
      gave_up = true;
      break;
    }
    // The short wait brings control back to test the limit, which may therefore be overrun by
    // about a tenth of a second.
    Fl::wait(0.1);
  }
  return Message{kMsgClose, 0};
}

void box(std::string_view text, std::string_view title, double limit) {
  // Static because the timeout function captures nothing and finds the box by its title.
  static std::string t;
  t = std::string(title);
  const std::string m(text);
  auto give_up = [](void*) {
    for (Fl_Window* w = Fl::first_window(); w != nullptr; w = Fl::next_window(w))
      if (w->label() != nullptr && t == w->label()) w->hide();
  };
  if (limit > 0) Fl::add_timeout(limit, give_up);
  fl_message_title(t.c_str());
  fl_message("%s", m.c_str());
  // If the user answered first, the timeout is still pending and would later hide a window of the
  // same title.
  Fl::remove_timeout(give_up);
}

unsigned long window_id() {
  if (!g_window || !g_window->shown()) return 0;
  return static_cast<unsigned long>(fl_xid(g_window.get()));
}

}  // namespace kv::kit::screen
