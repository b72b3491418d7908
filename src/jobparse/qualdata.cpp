// Qualifiers for data reading, selection, result files and resources that
// need more than one assignment.  Called by the two passes of aidlqual.
#include "jobparse/qualdata.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/qualnotes.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workin.h"
#include "jobparse/readers.h"
#include "jobparse/wsrequest.h"

namespace qualdata {

namespace {

kv::JobLine& line() { return alphacommon::line; }

// One of !SELECT and !EXCLUDE; a quoted argument replaces the text, and
// says whether the records that hold it are kept or left out.
int32_t select_text(std::string_view literal, bool exclude) {
  kv::Text<24> text;
  int32_t len = 0;
  aioptions::OptionArgs args;
  args.str = &text;
  args.lenout = &len;
  const int32_t r = aioptions::option(literal, 4, 0, args);
  workin::nselsl = len;
  if (len != 0) {
    workch::selectstrg = text;
    qualnotes::exctext = exclude;
  }
  return r;
}

}  // namespace

void select_exclude(bool data_line) {
  // Each qualifier sets the text length it read; the other, absent, leaves
  // it alone.
  if (data_line) {
    workin::nselsl = 0;
    qualnotes::exctext = false;
  }
  const bool sel = line().index("!SEL") > 0;
  if (data_line) workin::nselv = sel ? select_text("!SEL!sel", false) : 0;
  else if (sel) workin::nselv = select_text("!SEL!sel", false);
  const bool exc = line().index("!EXC") > 0;
  if (data_line) workin::excfilter = exc ? select_text("!EXC!exc", true) : 0;
  else if (exc) workin::excfilter = select_text("!EXC!exc", true);
}

void workspace(bool data_line) {
  // Written without a number, the qualifier asks for 64 megabytes: never
  // more than a workspace holds already.
  constexpr double kBare = 64.0;
  double v = 0.0;
  if (data_line) {
    v = aioptions::size_option("!WOR!MEM", 4, kBare, "!WORKSPACE");
  } else if (line().index("!WOR") > 0) {
    v = aioptions::size_option("!WOR!wor", 4, kBare, "!WORKSPACE");
  } else if (line().index("!MEM") > 0) {
    v = aioptions::size_option("!MEM!mem", 4, kBare, "!MEMORY");
  }
  if (v > 0.0) kv::record_workspace_request(kv::data_line_workspace_mb(v));
}

bool dat() {
  const int32_t p = line().index("!DAT");
  if (p == 0) return true;
  line().blank_range(p, p + 3);
  int32_t e = p + 4;
  while (e <= kv::kJobLineLength && line()[e] != ' ') ++e;
  const int32_t len = std::clamp(facode::actuallineln, 0, kv::kJobLineLength);
  int32_t c = e + 1;
  while (c <= len && line()[c] == ' ') ++c;
  if (c > len) return false;
  alphacommon::binfle = line().sub(c, len);
  return true;
}

}  // namespace qualdata
