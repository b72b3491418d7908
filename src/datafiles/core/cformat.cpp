// The "C"-locale formatter of the data-file library.
#include "datafiles/core/cformat.h"

#include <locale.h>

#include <cstdarg>
#include <cstdio>

namespace kavrel::datafiles {

// The first vsnprintf only measures and the second writes. An empty or failed result gives an
// empty string.
std::string c_format(const char* format, ...) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // This switches the calling thread alone, and its earlier locale is put back before returning.
  locale_t previous = c_locale ? uselocale(c_locale) : static_cast<locale_t>(0);
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, again);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  va_end(args);
  if (c_locale) uselocale(previous);
  return out;
}

}  // namespace kavrel::datafiles
