// In the screen module only: the dialog store's calls, through those the
// program handed the module when it loaded it (a program linked with the
// screen side has them itself).
#include "graphics/kit/screen_calls.h"

namespace kv::kit::dialog {

Field& field(int32_t dialog, int32_t id) { return screen::store->field(dialog, id); }
Field& cell(int32_t dialog, int32_t grid, int32_t column, int32_t row) {
  return screen::store->cell(dialog, grid, column, row);
}
int32_t rows(int32_t dialog, int32_t grid) { return screen::store->rows(dialog, grid); }
std::string title(int32_t dialog) { return screen::store->title(dialog); }
const Resource* resource(int32_t dialog) { return screen::store->resource(dialog); }

}  // namespace kv::kit::dialog
