// Inside the kit: the dialog store that the program's puts and gets work on,
// shared by the scripted backend (dialogs.cpp) and the dialog windows
// (dialog_screen.cpp), and the resource table that describes each dialog's
// controls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graphics/kit/dialogs.h"

namespace kv::kit::dialog {

// A field or a grid cell: integer (also check box and radio button),
// real, text, enabled state, integer range, and a grid menu's entries.
using Field = testing::FieldView;

Field& field(int32_t dialog, int32_t id);
Field& cell(int32_t dialog, int32_t grid, int32_t column, int32_t row);
int32_t rows(int32_t dialog, int32_t grid);
std::string title(int32_t dialog);

// ---- Resource table ---------------------------------------------------------
enum class Kind { check_box, radio, integer, real, text, button, grid, label };
enum class Column { text, check_box, menu, integer };

struct GridColumn {
  Column kind;
  const char* heading;
  int32_t width;
};

struct Control {
  int32_t id;  // the field; a radio group: its first field
  Kind kind;
  const char* label;
  int32_t x, y, w, h;
  // Radio group: the buttons' labels (ids id, id + 1, ...); grid: columns.
  std::vector<const char*> buttons = {};
  std::vector<GridColumn> columns = {};
  // A button that closes a modeless dialog when pressed.
  bool closes = false;
};

struct Resource {
  int32_t id;
  int32_t width, height;
  std::vector<Control> controls;
};

// The resource of a dialog; nullptr for an unknown number.
const Resource* resource(int32_t dialog);

}  // namespace kv::kit::dialog

namespace kv::kit::detail {
// Kit state the dialogs need: whether a visible screen is open, the longest
// wait for a user (0: none), and a wait that ended at that limit.
bool screen_on();
double wait_limit();
void note_given_up();
}  // namespace kv::kit::detail
