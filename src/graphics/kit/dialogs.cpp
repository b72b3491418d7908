// The kit's dialog store and its scripted backend (see dialogs.h).
#include "graphics/kit/dialogs.h"

#include <deque>
#include <map>
#include <tuple>

namespace kv::kit {

namespace {

using Field = testing::FieldView;

struct Step {
  int32_t dialog;
  std::function<void()> edits;
  int32_t exit;
};

struct Store {
  int32_t selected = 0;
  int32_t last_exit = 0;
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

Field& field_of(int32_t field) { return st().fields[{st().selected, field}]; }
Field& cell_of(int32_t grid, int32_t column, int32_t row) { return st().cells[{st().selected, grid, column, row}]; }

}  // namespace

void dialog_load(int32_t dialog) {
  Store& s = st();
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
  int32_t exit = 2;
  if (!s.script.empty() && s.script.front().dialog == s.selected) {
    Step step = std::move(s.script.front());
    s.script.pop_front();
    if (step.edits) step.edits();
    exit = step.exit;
  }
  if (type == 1) s.last_exit = exit;
  return type == 1 ? exit : 0;
}

int32_t info_dialog(int32_t what) { return what == 1 ? st().last_exit : 0; }
bool dialogs_available() { return !st().script.empty(); }

void put_integer(int32_t field, int32_t v) { field_of(field).integer = v; }
int32_t get_integer(int32_t field) { return field_of(field).integer; }
void put_real(int32_t field, float v) { field_of(field).real = v; }
float get_real(int32_t field) { return field_of(field).real; }
void put_string(int32_t field, std::string_view v) { field_of(field).text = std::string(v); }
std::string get_string(int32_t field) { return field_of(field).text; }
void put_check_box(int32_t field, int32_t state) { field_of(field).integer = state != 0 ? 1 : 0; }
int32_t get_check_box(int32_t field) { return field_of(field).integer; }
void put_radio_button(int32_t first, int32_t button) { field_of(first).integer = button; }
int32_t get_radio_button(int32_t first) { return field_of(first).integer; }
void range_integer(int32_t field, int32_t lo, int32_t hi) {
  field_of(field).lo = lo;
  field_of(field).hi = hi;
}
void field_state(int32_t field, int32_t state) { field_of(field).state = state; }

void grid_rows(int32_t grid, int32_t rows) { st().rows[{st().selected, grid}] = rows; }
void grid_put_cell_string(int32_t grid, int32_t column, int32_t row, std::string_view v) {
  cell_of(grid, column, row).text = std::string(v);
}
int32_t grid_get_cell_check_box(int32_t grid, int32_t column, int32_t row) { return cell_of(grid, column, row).integer; }
void grid_put_menu(int32_t grid, int32_t column, int32_t row, const std::vector<std::string>&, int32_t v) {
  cell_of(grid, column, row).integer = v;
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
void reset_dialogs() { st() = Store{}; }

}  // namespace testing

}  // namespace kv::kit
