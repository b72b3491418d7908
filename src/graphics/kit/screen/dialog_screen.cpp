// Dialog windows on FLTK: each dialog is built from its resource (check
// boxes, a radio group, integer, real and text fields, buttons, grids with
// a row of cells per store row), filled from the kit's dialog store and read
// back into it whenever a button is pressed or the window closes, so that
// the program's gets see what the user typed.
//
// A modal dialog runs its own loop until a button ends it.  The one
// modeless dialog (the menu) stays up while the program waits for kit
// messages: its buttons are posted as type 3 with their field number (the
// closing ones hide the window first), keys that no control takes as type 1,
// and the window manager's close request as type 9.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Float_Input.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Int_Input.H>
#include <FL/Fl_Round_Button.H>
#include <FL/Fl_Scroll.H>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "graphics/kit/dialog_store.h"
#include "graphics/kit/screen.h"

namespace kv::kit::screen {
namespace {

using dialog::Column;
using dialog::Control;
using dialog::Field;
using dialog::Kind;

// Shows the kit's dialogs as FLTK windows and moves values between their widgets and the dialog
// store. A DialogWindow builds its widgets from a resource and loads them from the store; a
// button, a close request or a passed-on key saves them back before the program hears of it. A
// modal window lives inside dialog_modal, whose loop ends when the window is hidden and returns
// its exit number. The modeless one is held in g_modeless and reports through posted messages, so
// it depends on the program running the event loop.
constexpr int kRowHeight = 26;

std::string real_text(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
  return buf;
}

// A menu entry taken as plain text: no submenu paths, no shortcut marks.
std::string plain_entry(const std::string& e) {
  // FLTK reads '/' in a menu entry as a submenu separator and '&' as a shortcut mark, so both are
  // escaped: "A/B&C" becomes "A\/B&&C".
  std::string out;
  for (char ch : e) {
    if (ch == '/' || ch == '\\') out += '\\';
    if (ch == '&') out += '&';
    out += ch;
  }
  return out;
}

int32_t read_integer(const Fl_Input* in, const Field& f) {
  // Empty or unreadable text counts as 0, which a range of 1..9 then turns into 1.
  long v = std::strtol(in->value(), nullptr, 10);
  // A value outside the field's range is brought back into it.
  if (f.ranged && f.lo <= f.hi) v = std::clamp<long>(v, f.lo, f.hi);
  return static_cast<int32_t>(v);
}

// One grid cell's widget.
struct Cell {
  // Both count from 1, as the store's cells do.
  int32_t column, row;
  Column kind;
  Fl_Widget* w;
};

// The widgets of one control.
struct Bound {
  // Points into the resource, which therefore has to outlive the window.
  const Control* c = nullptr;
  Fl_Widget* w = nullptr;
  std::vector<Fl_Round_Button*> radios;
  std::vector<Cell> cells;
};

class DialogWindow : public Fl_Double_Window {
 public:
  DialogWindow(const dialog::Resource& r, bool modal)
      : Fl_Double_Window(r.width, r.height), id_(r.id), modal_(modal), title_(dialog::title(r.id)) {
    // FLTK's label() keeps the pointer it is given, so the title is held in a member that lives as
    // long as the window.
    label(title_.c_str());
    // An FLTK window is the current group from its construction until end(), which is how the
    // widgets made by build become its children.
    for (const Control& c : r.controls) build(c);
    end();
    // Replaces FLTK's default close action, which would hide the window without saving what was
    // typed.
    callback([](Fl_Widget* w, void*) { static_cast<DialogWindow*>(w)->close_request(); });
    load();
  }

  int32_t id() const { return id_; }
  int32_t exit() const { return exit_; }

  // Store to widgets.
  void load() {
    for (Bound& b : bound_) {
      const Control& c = *b.c;
      if (c.kind == Kind::grid) {
        for (Cell& cell : b.cells) load_cell(c.id, cell);
        continue;
      }
      // Buttons and labels carry no value, so just their enabled state is taken from the store.
      if (c.kind == Kind::button || c.kind == Kind::label) {
        set_state(b.w, dialog::field(id_, c.id).state);
        continue;
      }
      const Field& f = dialog::field(id_, c.id);
      switch (c.kind) {
        case Kind::check_box: static_cast<Fl_Check_Button*>(b.w)->value(f.integer == 1); break;
        case Kind::radio:
          // The store numbers the choices from 1; a value that matches none leaves every button
          // off.
          for (size_t i = 0; i < b.radios.size(); ++i) b.radios[i]->value(f.integer == static_cast<int32_t>(i) + 1);
          break;
        case Kind::integer: static_cast<Fl_Input*>(b.w)->value(std::to_string(f.integer).c_str()); break;
        case Kind::real: static_cast<Fl_Input*>(b.w)->value(real_text(f.real).c_str()); break;
        case Kind::text: static_cast<Fl_Input*>(b.w)->value(f.text.c_str()); break;
        default: break;
      }
      set_state(b.w, f.state);
    }
    redraw();
  }

  // Widgets to store.
  void save() {
    for (Bound& b : bound_) {
      const Control& c = *b.c;
      if (c.kind == Kind::grid) {
        for (Cell& cell : b.cells) save_cell(c.id, cell);
        continue;
      }
      Field& f = dialog::field(id_, c.id);
      switch (c.kind) {
        case Kind::check_box: f.integer = static_cast<Fl_Check_Button*>(b.w)->value() != 0 ? 1 : 0; break;
        case Kind::radio:
          // With no button on, the store keeps its earlier choice.
          for (size_t i = 0; i < b.radios.size(); ++i)
            if (b.radios[i]->value() != 0) f.integer = static_cast<int32_t>(i) + 1;
          break;
        case Kind::integer: f.integer = read_integer(static_cast<Fl_Input*>(b.w), f); break;
        case Kind::real: f.real = std::strtof(static_cast<Fl_Input*>(b.w)->value(), nullptr); break;
        case Kind::text: f.text = static_cast<Fl_Input*>(b.w)->value(); break;
        default: break;
      }
    }
  }

  int handle(int event) override {
    // FLTK sends a shortcut event once the focused widget has declined the key. The base class
    // gets it first, so that the dialog's own shortcuts win. Taking Escape here also keeps FLTK
    // from treating it as a close request.
    if (event == FL_SHORTCUT && !modal_) {
      if (Fl_Double_Window::handle(event) != 0) return 1;
      // A key that no control took: the program's.
      int code = 0;
      if (Fl::event_key() == FL_Escape) code = 27;
      else if (Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter) code = 13;
      else if (Fl::event_length() > 0) code = static_cast<unsigned char>(Fl::event_text()[0]);
      else return 0;
      // Saved before posting, so that the store is current when the program reads the message.
      save();
      post(Message{kMsgKey, code});
      return 1;
    }
    return Fl_Double_Window::handle(event);
  }

 private:
  static void set_state(Fl_Widget* w, int32_t state) {
    if (w == nullptr) return;
    if (state == 0) w->deactivate();
    else w->activate();
  }

  void close_request() {
    save();
    hide();
    if (modal_) {
      // The same number as the Cancel button, so the caller handles both ways out alike.
      exit_ = 2;
    } else {
      post(Message{kMsgClose, 0});
    }
  }

  void pressed(const Control& c) {
    // The store is brought up to date first, before the caller or the message's reader can look at
    // it.
    save();
    if (modal_) {
      exit_ = c.id;
      // Hiding the window is what ends the loop in dialog_modal.
      hide();
      return;
    }
    // Hidden but not deleted, because this runs inside the callback of one of the window's own
    // buttons.
    if (c.closes) hide();
    post(Message{kMsgButton, c.id});
  }

  void build(const Control& c) {
    Bound b;
    b.c = &c;
    switch (c.kind) {
      case Kind::check_box: b.w = new Fl_Check_Button(c.x, c.y, c.w, c.h, c.label); break;
      case Kind::radio: {
        // FLTK switches radio buttons off within their parent group, so each radio control needs a
        // group of its own to stay independent of the others.
        auto* g = new Fl_Group(c.x, c.y, c.w, c.h);
        // The width is shared evenly: three buttons in 300 get 100 each. The floor of 1 avoids a
        // division by zero when there are none.
        const int n = static_cast<int>(c.buttons.size()), bw = c.w / std::max(n, 1);
        for (int i = 0; i < n; ++i) {
          auto* rb = new Fl_Round_Button(c.x + i * bw, c.y, bw, c.h, c.buttons[size_t(i)]);
          rb->type(FL_RADIO_BUTTON);
          b.radios.push_back(rb);
        }
        g->end();
        b.w = g;
        break;
      }
      case Kind::integer: b.w = new Fl_Int_Input(c.x, c.y, c.w, c.h, c.label); break;
      case Kind::real: b.w = new Fl_Float_Input(c.x, c.y, c.w, c.h, c.label); break;
      case Kind::text: {
        auto* in = new Fl_Input(c.x, c.y, c.w, c.h, c.label);
        in->maximum_size(80);
        b.w = in;
        break;
      }
      case Kind::button: {
        auto* bt = new Fl_Button(c.x, c.y, c.w, c.h, c.label);
        bt->callback([](Fl_Widget* w, void* data) {
          // The control travels as the callback's data; its const is cast away just to fit FLTK's
          // void pointer, and pressed takes it as const again.
          static_cast<DialogWindow*>(w->window())->pressed(*static_cast<const Control*>(data));
        }, const_cast<Control*>(&c));
        b.w = bt;
        break;
      }
      case Kind::label: {
        auto* box = new Fl_Box(c.x, c.y, c.w, c.h, c.label);
        box->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
        b.w = box;
        break;
      }
      case Kind::grid: build_grid(c, b); break;
    }
    bound_.push_back(std::move(b));
  }

  // A heading row, then one row of cells per store row, in a scrolled area.
  void build_grid(const Control& c, Bound& b) {
    // The scroll area becomes the current group, so the headings and cells go into it until its
    // end() hands back to the window.
    auto* scroll = new Fl_Scroll(c.x, c.y, c.w, c.h);
    scroll->type(Fl_Scroll::VERTICAL);
    int x = c.x;
    for (const dialog::GridColumn& col : c.columns) {
      auto* head = new Fl_Box(FL_THIN_UP_BOX, x, c.y, col.width, kRowHeight, col.heading);
      head->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
      x += col.width;
    }
    // The row count is read once, when the window is built; a later load fills these rows and adds
    // none.
    const int32_t rows = dialog::rows(id_, c.id);
    for (int32_t row = 1; row <= rows; ++row) {
      // Row 0 is the heading, so row 1 starts 26 below the top of the grid and row 3 starts 78
      // below.
      const int y = c.y + row * kRowHeight;
      x = c.x;
      int32_t column = 0;
      for (const dialog::GridColumn& col : c.columns) {
        ++column;
        Fl_Widget* w = nullptr;
        switch (col.kind) {
          case Column::text: {
            auto* box = new Fl_Box(FL_THIN_DOWN_BOX, x, y, col.width, kRowHeight, nullptr);
            box->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
            w = box;
            break;
          }
          case Column::check_box: w = new Fl_Check_Button(x, y, col.width, kRowHeight); break;
          case Column::menu: w = new Fl_Choice(x, y, col.width, kRowHeight); break;
          case Column::integer: w = new Fl_Int_Input(x, y, col.width, kRowHeight); break;
        }
        b.cells.push_back(Cell{column, row, col.kind, w});
        x += col.width;
      }
    }
    scroll->end();
    b.w = scroll;
  }

  void load_cell(int32_t grid, Cell& cell) {
    const Field& f = dialog::cell(id_, grid, cell.column, cell.row);
    switch (cell.kind) {
      // Copied, because the widget would otherwise point into a store string that can change under
      // it.
      case Column::text: cell.w->copy_label(f.text.c_str()); break;
      case Column::check_box: static_cast<Fl_Check_Button*>(cell.w)->value(f.integer == 1); break;
      case Column::menu: {
        auto* ch = static_cast<Fl_Choice*>(cell.w);
        // Entries are rebuilt on each load, since the store may hold a different list by then.
        ch->clear();
        for (const std::string& e : f.entries) ch->add(plain_entry(e).c_str());
        // The store counts entries from 1 and Fl_Choice from 0; a number outside the list selects
        // nothing.
        if (f.integer >= 1 && f.integer <= static_cast<int32_t>(f.entries.size())) ch->value(f.integer - 1);
        break;
      }
      case Column::integer: static_cast<Fl_Input*>(cell.w)->value(std::to_string(f.integer).c_str()); break;
    }
  }

  void save_cell(int32_t grid, Cell& cell) {
    Field& f = dialog::cell(id_, grid, cell.column, cell.row);
    switch (cell.kind) {
      // Text cells are display boxes that the user cannot edit, so there is nothing to read back.
      case Column::text: break;
      case Column::check_box: f.integer = static_cast<Fl_Check_Button*>(cell.w)->value() != 0 ? 1 : 0; break;
      case Column::menu: {
        const int v = static_cast<Fl_Choice*>(cell.w)->value();
        // A negative value means no entry is chosen, and the store's number is then left alone.
        if (v >= 0) f.integer = v + 1;
        break;
      }
      case Column::integer: f.integer = read_integer(static_cast<Fl_Input*>(cell.w), f); break;
    }
  }

  int32_t id_;
  bool modal_;
  std::string title_;
  // Stays 0 until a button or a close request ends a modal dialog.
  int32_t exit_ = 0;
  std::vector<Bound> bound_;
};

// A window hidden by a closing button remains here until dialog_hide or another dialog_modeless
// call removes it.
std::unique_ptr<DialogWindow> g_modeless;

}  // namespace

int32_t dialog_modal(int32_t dialog, double limit, bool& gave_up) {
  gave_up = false;
  const dialog::Resource* r = dialog::resource(dialog);
  // An unknown dialog number is answered like Cancel.
  if (r == nullptr) return 2;
  DialogWindow w(*r, true);
  w.set_modal();
  w.show();
  using clock = std::chrono::steady_clock;
  // A steady clock, so that setting the system time does not shift the limit.
  const auto start = clock::now();
  while (w.shown()) {
    if (limit > 0 && std::chrono::duration<double>(clock::now() - start).count() > limit) {
      gave_up = true;
      // Typed values are kept even when the limit ends the dialog; exit_ is still 0, so the result
      // is 2.
      w.save();
      w.hide();
      break;
    }
    // Wakes at least every tenth of a second, so the limit is noticed even when no events arrive.
    Fl::wait(0.1);
  }
  // Sends the hiding to the display now, as the caller may not run the event loop for a while.
  Fl::flush();
  return w.exit() == 0 ? 2 : w.exit();
}

void dialog_modeless(int32_t dialog) {
  const dialog::Resource* r = dialog::resource(dialog);
  if (r == nullptr) return;
  if (g_modeless && g_modeless->id() == dialog && g_modeless->shown()) {
    // Shown again: as the store holds it now, raised.
    g_modeless->load();
    g_modeless->show();
    return;
  }
  // Removes another dialog, or this one if it was hidden, so that at most one modeless window
  // exists.
  dialog_hide();
  g_modeless = std::make_unique<DialogWindow>(*r, false);
  g_modeless->show();
  Fl::flush();
}

int32_t dialog_shown() { return g_modeless && g_modeless->shown() ? g_modeless->id() : 0; }

void dialog_refresh() {
  if (g_modeless) g_modeless->load();
}

void dialog_hide() {
  if (!g_modeless) return;
  // The widgets are not read back here; what counts is what the last save put in the store.
  g_modeless->hide();
  g_modeless.reset();
  Fl::flush();
}

}  // namespace kv::kit::screen
