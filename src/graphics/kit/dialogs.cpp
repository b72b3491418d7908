// The kit's dialog store, its scripted backend, and the hand-over to the
// dialog windows on screen (see dialogs.h).
#include "graphics/kit/dialogs.h"

#include <deque>
#include <map>
#include <tuple>

#include "graphics/kit/dialog_store.h"
#include "graphics/kit/screen_calls.h"

namespace kv::kit {

namespace {

using Field = testing::FieldView;

// Keeps the values of all dialogs in one store, keyed by dialog and field number, and shows
// dialogs from a queue of scripted steps or through the screen side. Puts and gets act on the
// selected dialog, so dialog_load or dialog_select has to come first. While the queue holds any
// step, dialog_show opens no window; with an empty queue and a display it hands over a dialog that
// has a resource. Most field puts also refresh that dialog if it is on screen.
struct Step {
  int32_t dialog;
  std::function<void()> edits;
  int32_t exit;
};

struct Store {
  int32_t selected = 0;
  int32_t last_exit = 0;
  // Map entries do not move when others are added, so a Field reference stays valid until
  // dialog_load erases its entry or reset_dialogs replaces the store.
  std::map<std::pair<int32_t, int32_t>, Field> fields;
  std::map<std::tuple<int32_t, int32_t, int32_t, int32_t>, Field> cells;  // dialog, grid, column, row
  std::map<std::pair<int32_t, int32_t>, int32_t> rows;
  std::map<int32_t, std::string> titles;
  std::deque<Step> script;
  std::vector<std::pair<int32_t, std::string>> shown;
};

Store& st() {
  static Store s;
  return s;
}

// The lookup creates a default Field on first use, so a get on a field never put returns 0 or
// empty text and leaves an entry behind.
Field& field_of(int32_t field) { return st().fields[{st().selected, field}]; }
Field& cell_of(int32_t grid, int32_t column, int32_t row) { return st().cells[{st().selected, grid, column, row}]; }

// The modeless dialog on screen, 0 when none (nothing is shown before the
// screen side is loaded).
int32_t shown_dialog() {
  const ScreenCalls* c = screen_link::loaded();
  return c != nullptr ? c->dialog_shown() : 0;
}

// The modeless dialog taken down when it is `dialog` (0: any).
void hide_shown(int32_t dialog) {
  const int32_t shown = shown_dialog();
  // A non-zero shown number already implies that loaded() is not null, hence no second check.
  if (shown != 0 && (dialog == 0 || shown == dialog)) screen_link::loaded()->dialog_hide();
}

// A put to the dialog that is open on screen shows at once.
void shown_again() {
  if (shown_dialog() != 0 && shown_dialog() == st().selected) screen_link::loaded()->dialog_refresh();
}

}  // namespace

namespace dialog {
Field& field(int32_t dialog, int32_t id) { return st().fields[{dialog, id}]; }
Field& cell(int32_t dialog, int32_t grid, int32_t column, int32_t row) { return st().cells[{dialog, grid, column, row}]; }
int32_t rows(int32_t dialog, int32_t grid) {
  const auto it = st().rows.find({dialog, grid});
  return it == st().rows.end() ? 0 : it->second;
}
std::string title(int32_t dialog) {
  const auto it = st().titles.find(dialog);
  return it == st().titles.end() ? std::string() : it->second;
}
}  // namespace dialog

void dialog_load(int32_t dialog) {
  Store& s = st();
  // The window comes down first, so that it is not left on screen over fields that are about to be
  // erased.
  hide_shown(dialog);
  std::erase_if(s.fields, [&](const auto& e) { return e.first.first == dialog; });
  std::erase_if(s.cells, [&](const auto& e) { return std::get<0>(e.first) == dialog; });
  std::erase_if(s.rows, [&](const auto& e) { return e.first.first == dialog; });
  s.titles.erase(dialog);
  s.selected = dialog;
}

void dialog_select(int32_t dialog) { st().selected = dialog; }
void dialog_title(std::string_view title) { st().titles[st().selected] = std::string(title); }

int32_t dialog_show(int32_t, int32_t, int32_t, int32_t type) {
  Store& s = st();
  s.shown.emplace_back(s.selected, s.titles[s.selected]);
  int32_t exit = 2;  // no answer: Cancel
  if (!s.script.empty()) {
    // A front step for another dialog stays in the queue: this show then counts as cancelled, and
    // later shows are held up until that dialog's turn comes.
    if (s.script.front().dialog == s.selected) {
      // The step is taken out of the queue before its edits run, so edits may themselves queue
      // steps or show another dialog.
      Step step = std::move(s.script.front());
      s.script.pop_front();
      if (step.edits) step.edits();
      exit = step.exit;
    }
  } else if (detail::screen_on() && dialog::resource(s.selected) != nullptr) {
    // A modeless dialog has no exit button yet, so this returns without touching last_exit.
    if (type == 2) {
      screen_link::side()->dialog_modeless(s.selected);
      return 0;
    }
    bool gave_up = false;
    exit = screen_link::side()->dialog_modal(s.selected, detail::wait_limit(), gave_up);
    if (gave_up) detail::note_given_up();
  }
  // A scripted modeless show also gets here; its exit value is dropped and the call returns 0.
  if (type == 1) s.last_exit = exit;
  return type == 1 ? exit : 0;
}

void dialog_hide(int32_t dialog) { hide_shown(dialog); }

int32_t info_dialog(int32_t what) { return what == 1 ? st().last_exit : 0; }
// Without a display this turns false as soon as the last scripted step has been taken.
bool dialogs_available() { return !st().script.empty() || detail::screen_on(); }

void put_integer(int32_t field, int32_t v) { field_of(field).integer = v; shown_again(); }
int32_t get_integer(int32_t field) { return field_of(field).integer; }
void put_real(int32_t field, float v) { field_of(field).real = v; shown_again(); }
float get_real(int32_t field) { return field_of(field).real; }
void put_string(int32_t field, std::string_view v) { field_of(field).text = std::string(v); shown_again(); }
std::string get_string(int32_t field) { return field_of(field).text; }
void put_check_box(int32_t field, int32_t state) { field_of(field).integer = state != 0 ? 1 : 0; shown_again(); }
int32_t get_check_box(int32_t field) { return field_of(field).integer; }
// The choice sits in the integer of the group's first field, the same slot that put_integer on
// that number would overwrite.
void put_radio_button(int32_t first, int32_t button) { field_of(first).integer = button; shown_again(); }
int32_t get_radio_button(int32_t first) { return field_of(first).integer; }
// Only records the limits: a value already stored is not clamped, and the window is not refreshed.
void range_integer(int32_t field, int32_t lo, int32_t hi) {
  field_of(field).lo = lo;
  field_of(field).hi = hi;
  field_of(field).ranged = true;
}
void field_state(int32_t field, int32_t state) { field_of(field).state = state; shown_again(); }

// The count is kept apart from the cells, so lowering it does not erase the cells of the rows
// beyond.
void grid_rows(int32_t grid, int32_t rows) { st().rows[{st().selected, grid}] = rows; }
void grid_put_cell_string(int32_t grid, int32_t column, int32_t row, std::string_view v) {
  cell_of(grid, column, row).text = std::string(v);
}
int32_t grid_get_cell_check_box(int32_t grid, int32_t column, int32_t row) { return cell_of(grid, column, row).integer; }
// The chosen entry shares the cell's integer with the check box and integer getters, so a cell can
// hold only one of these values.
void grid_put_menu(int32_t grid, int32_t column, int32_t row, const std::vector<std::string>& entries, int32_t v) {
  cell_of(grid, column, row).integer = v;
  cell_of(grid, column, row).entries = entries;
}
int32_t grid_get_menu(int32_t grid, int32_t column, int32_t row) { return cell_of(grid, column, row).integer; }
void grid_put_integer(int32_t grid, int32_t column, int32_t row, int32_t v) { cell_of(grid, column, row).integer = v; }
int32_t grid_get_integer(int32_t grid, int32_t column, int32_t row) { return cell_of(grid, column, row).integer; }

namespace testing {

void script_dialog(int32_t dialog, std::function<void()> edits, int32_t exit) {
  st().script.push_back(Step{dialog, std::move(edits), exit});
}
int32_t script_left() { return static_cast<int32_t>(st().script.size()); }
const std::vector<std::pair<int32_t, std::string>>& shown() { return st().shown; }
// Uses find and returns a copy, so that looking at a field never put gives the defaults without
// adding it to the store.
FieldView field(int32_t dialog, int32_t field) {
  const auto it = st().fields.find({dialog, field});
  if (it == st().fields.end()) return {};
  return it->second;
}
int32_t grid_row_count(int32_t dialog, int32_t grid) {
  const auto it = st().rows.find({dialog, grid});
  return it == st().rows.end() ? 0 : it->second;
}
std::string grid_cell_string(int32_t dialog, int32_t grid, int32_t column, int32_t row) {
  const auto it = st().cells.find({dialog, grid, column, row});
  return it == st().cells.end() ? std::string() : it->second.text;
}
void reset_dialogs() {
  // Has to precede the new store, which forgets the selection, the script, the list of shown
  // dialogs and the last exit.
  hide_shown(0);
  st() = Store{};
}

}  // namespace testing

}  // namespace kv::kit
