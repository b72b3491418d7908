// Dialogs of the kit: numbered dialogs whose fields (check boxes, a radio
// group, integer, real and text fields with ranges and a disabled state,
// grids of cells) hold values that the program puts and gets by field
// number, shown modal (type 1: the call returns with the exit button) or
// modeless (type 2: buttons come as kit messages of type 3 with their id,
// keys as type 1).
//
// The values live in the kit's dialog store; showing a dialog hands the
// store to the backend that shows it.  With a script (tests), each show
// takes the next step of the script: edits to the fields and the exit
// button, so the dialog logic runs without X.  Otherwise, on a display,
// the dialog is built as a window from the kit's resource table, filled
// from the store and read back into it when a button is pressed.  With
// neither, dialogs_available() is false and the caller goes on without them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::kit {

// Clears a dialog's fields and grids and selects it.
void dialog_load(int32_t dialog);
void dialog_select(int32_t dialog);
void dialog_title(std::string_view title);
// Shows the selected dialog; type 1 returns with the exit button (also
// given by info_dialog(1) afterwards), type 2 returns at once.
int32_t dialog_show(int32_t x, int32_t y, int32_t focus, int32_t type);
int32_t info_dialog(int32_t what);
// Closes a modeless dialog that is shown.
void dialog_hide(int32_t dialog);
// Whether dialogs can be shown in this run.
bool dialogs_available();

// Fields of the selected dialog.
void put_integer(int32_t field, int32_t v);
int32_t get_integer(int32_t field);
void put_real(int32_t field, float v);
float get_real(int32_t field);
void put_string(int32_t field, std::string_view v);
std::string get_string(int32_t field);
void put_check_box(int32_t field, int32_t state);  // 1 ticked, 0 not
int32_t get_check_box(int32_t field);
// The radio group is addressed by its first field; the value is the
// button's number from 1.
void put_radio_button(int32_t first, int32_t button);
int32_t get_radio_button(int32_t first);
void range_integer(int32_t field, int32_t lo, int32_t hi);
void field_state(int32_t field, int32_t state);  // 0 disabled, 1 enabled

// Grids of the selected dialog: cells by column and row from 1.
void grid_rows(int32_t grid, int32_t rows);
void grid_put_cell_string(int32_t grid, int32_t column, int32_t row, std::string_view v);
int32_t grid_get_cell_check_box(int32_t grid, int32_t column, int32_t row);
void grid_put_menu(int32_t grid, int32_t column, int32_t row, const std::vector<std::string>& entries, int32_t v);
int32_t grid_get_menu(int32_t grid, int32_t column, int32_t row);
void grid_put_integer(int32_t grid, int32_t column, int32_t row, int32_t v);
int32_t grid_get_integer(int32_t grid, int32_t column, int32_t row);

namespace testing {
// One step of the dialog script: when `dialog` is next shown, `edits` runs
// with it selected (it may put values as a user would type them) and the
// dialog exits with `exit` (modal) or stays open (the menu).
void script_dialog(int32_t dialog, std::function<void()> edits, int32_t exit);
// Steps not yet taken.
int32_t script_left();
// The dialogs shown, in order, with their titles.
const std::vector<std::pair<int32_t, std::string>>& shown();
// A field as the program left it: its state, range and values.
struct FieldView {
  int32_t integer = 0;
  float real = 0;
  std::string text;
  int32_t state = 1;
  int32_t lo = 0, hi = 0;
  bool ranged = false;               // lo and hi set
  std::vector<std::string> entries;  // a grid menu's entries
};
FieldView field(int32_t dialog, int32_t field);
int32_t grid_row_count(int32_t dialog, int32_t grid);
std::string grid_cell_string(int32_t dialog, int32_t grid, int32_t column, int32_t row);
void reset_dialogs();
}  // namespace testing

}  // namespace kv::kit
