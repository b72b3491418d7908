// A cell as freexl (Debian libfreexl-dev) reads it, as a text for
// comparison: "" empty, a number in "%.12g", a text as it stands.  For the
// test programs that link freexl; the data-file library never does.
#pragma once

#include <freexl.h>

#include <string>

#include "datafiles/core/cformat.h"

namespace kavrel::datafiles {

inline std::string freexl_cell(const void* h, unsigned r, unsigned short c) {
  FreeXL_CellValue v;
  if (freexl_get_cell_value(h, r, c, &v) != FREEXL_OK) return "<error>";
  switch (v.type) {
    case FREEXL_CELL_INT:
      return c_format("%.12g", static_cast<double>(v.value.int_value));
    case FREEXL_CELL_DOUBLE:
      return c_format("%.12g", v.value.double_value);
    case FREEXL_CELL_TEXT:
    case FREEXL_CELL_SST_TEXT:
      return v.value.text_value;
    case FREEXL_CELL_NULL:
      return "";
    default:
      return "<other>";
  }
}

}  // namespace kavrel::datafiles
