// Decoding of the option letters at the start of every cycle.
#include "driver/options.h"

#include <algorithm>

#include "foundation/blocks/aixml.h"
#include "foundation/blocks/ascratch.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "jobparse/readers.h"

namespace kv::driver {

namespace {

bool has(std::string_view s, std::string_view a, std::string_view b) {
  return s.find(a) != std::string_view::npos || s.find(b) != std::string_view::npos;
}

// The number read by inhere from the characters after position p (1-based).
int32_t number_after(std::string_view s, int32_t p) {
  const auto at = static_cast<size_t>(p);
  return at < s.size() ? inhere(s.substr(at, 8)) : 0;
}

}  // namespace

int32_t letter_at(std::string_view options, char c) {
  const char lower = static_cast<char>(c + 32);
  for (size_t i = 0; i < options.size(); ++i)
    if (options[i] == c || options[i] == lower) return static_cast<int32_t>(i) + 1;
  return 0;
}

void decode_options(std::string_view o) {
  // 1. Y (capital only).
  const size_t y = o.find('Y');
  workin::nyfac = y == std::string_view::npos ? 0 : number_after(o, static_cast<int32_t>(y) + 1);

  // 2. B: brief level, 1 when it has no number or 0.
  if (const int32_t b = letter_at(o, 'B'); b > 0) {
    workin::brief = number_after(o, b);
    if (workin::brief == 0) workin::brief = 1;
  } else {
    workin::brief = 0;
  }

  // 3-4. Continuation and debug switches.
  worklg::usetsv = has(o, "C2", "c2");
  worklg::usetrsv = has(o, "C3", "c3");
  worklg::restrt = letter_at(o, 'C') > 0;
  facode::debug = letter_at(o, 'D') > 0;
  worklg::debug2 = letter_at(o, 'E') > 0;

  // 5-7. One final iteration; O is silent.
  const bool f = letter_at(o, 'F') > 0;
  worklg::final = f;
  if (has(o, "F2", "f2")) worklg::usetsv = true;
  if (has(o, "F3", "f3")) worklg::usetrsv = true;
  cycle_letters.no_redo = letter_at(o, 'O') > 0;
  if (cycle_letters.no_redo) facode::silent = true;
  if (f) worklg::restrt = true;

  // 8. R: arguments into the base name; "R0" gives 0.
  if (const int32_t r = letter_at(o, 'R'); r > 0) {
    const auto at = static_cast<size_t>(r);
    if (at < o.size() && o[at] == '0') workin::redo = 0;
    else workin::redo = std::max(1, number_after(o, r));
  } else {
    workin::redo = 0;
  }

  // 9. Log, test mode, XML, help.
  cycle_letters.log = letter_at(o, 'L') > 0;
  worklg::testmode = letter_at(o, 'T') > 0;
  aixml::xmlout = letter_at(o, 'X') > 0;
  cycle_letters.help = o.find('?') != std::string_view::npos;

  // 10. Fixed values of every cycle.
  workin::ifault = -1;
  workin::tablu = 0;
  workin::dist2 = 1;
  workin::nhsect = 0;
  ascratch::ludata = 21;
  facode::openlu = 0;
  workdp::trues2 = 0;
  workin::lubdat = 14;
  workin::link = 1;
  workin::link2 = 1;
  workin::distbn = 1;
  worklg::btotal = false;
  workin::necode = 0;

  // 11. Residual diagnostics and graphics.
  const bool g = letter_at(o, 'G') > 0 || letter_at(o, 'H') > 0;
  if (g) worklg::resan = true;
  else if (cycle_letters.log) worklg::resan = letter_at(o, 'I') > 0;
  else worklg::resan = letter_at(o, 'N') == 0;
}

}  // namespace kv::driver
