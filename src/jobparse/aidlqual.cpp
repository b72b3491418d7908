// aidlqual: the data-file line, the KAVREL_QUAL qualifiers and the qualifier
// lines up to the linear model.
//
// Runs first in the job set-up, with the data-file line current and the
// workspace mark set; leaves the run settings, the qualifier lists after
// the mark, the TABULATE statements set aside on stream 8 (counted in
// workin::tablu) and the model line current.
#include "jobparse/aidlqual.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/ffmt.h"
#include "foundation/iterlimit.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "jobparse/aidlqual_passes.h"
#include "jobparse/assign.h"
#include "jobparse/gtline.h"
#include "jobparse/readers.h"

namespace {

namespace units = kv::units;

constexpr int32_t kLineLen = kv::kJobLineLength;

kv::JobLine& line() { return alphacommon::line; }
int32_t length() { return std::clamp(facode::actuallineln, 0, kLineLen); }

// The settings that every job starts from, whatever its qualifiers.
void reset_settings() {
  workin::ncspln = 0;
  workin::iform(2) = 0;
  workdp::hgpenalty = 1.0;
  facode::exacthl = -1;
  workch::myowngdg = "MYOWNGDG";
  workin::fown = 0;
  for (int32_t k = 1; k <= 6; ++k) workin::eqhigh(k) = 0;
  for (int32_t k : {61, 65, 66, 67}) workdp::aiopt(k) = 0;
  workin::pspace = 0;
  workin::hdist = 0;
  workin::hlink = 0;
}

// The extra qualifiers of KAVREL_QUAL, read as the first qualifier line.
int32_t environment_line(const qualists::Workspace& w) {
  workin::mvmeth = 0;
  workin::zeroeqns = 0;
  const char* value = std::getenv("KAVREL_QUAL");
  line() = value != nullptr ? value : "";
  if (kv::trim(line().sub(1, 20)).empty()) return 0;
  facode::actuallineln = line().len_trim() + 1;
  const int32_t part = aioptions::option("!DOP!dop", 4, 1);
  if (part > 0) facode::dopart = part;
  if (line().index("$") > 0) dollarstr();
  if (line().blank()) return 0;
  return aidlqual_pass::qualifier_line(w);
}

// Text that no qualifier took, at the head of a qualifier line.
void leftover_check() {
  if (kv::trim(line().sub(1, 8)).empty() || line()[1] == '_') return;
  zkverror("Unexpected text left on line: " + std::string(kv::rtrim(line().sub(1, length()))), errlev::kNotice);
}

// The job file ended before a model line: the last field of one level is
// taken as the response of a model of the mean.
void dummy_model() {
  int32_t f = 1;
  for (int32_t t = facode::nfact; t >= 2; --t)
    if (facode::flevel(t) == 1) {
      f = t;
      break;
    }
  const std::string model = std::string(alphacommon::factor(f).trimmed()) + " ~ mu mv";
  line() = model;
  facode::actuallineln = static_cast<int32_t>(model.size()) + 1;
  const std::string ten(10, ' ');
  const std::string lines[] = {
      " Notice: A dummy model statement has been generated as Kavrel needs",
      ten + "a valid model line before it will read the data.", ten + model};
  for (const std::string& s : lines) {
    units::write_line(units::kScreen, s);
    if (workin::brief <= 0) units::write_line(units::kListing, s);
  }
}

// A TABULATE statement met before the model line goes to the hold file;
// true when the line was one.
bool set_aside_tabulate() {
  const int32_t len = length();
  std::string_view text;
  if (line()[1] == ' ') {
    int32_t f = 1;
    while (f <= len && line()[f] == ' ') ++f;
    const std::string_view head = line().sub(f - 1, f + 2);
    if (head != " TAB" && head != " Tab" && head != " tab") return false;
    text = line().sub(f, len);
  } else {
    const std::string_view head = line().sub(1, 3);
    if (head != "TAB" && head != "Tab" && head != "tab") return false;
    text = line().sub(1, len);
  }
  units::write_line(units::kShort, kv::trim(text));
  ++workin::tablu;
  line().clear();
  return true;
}

void finish() {
  if (workin::sortmd >= 5) {
    if (worklg::testmode) {
      for (int stream : {units::kListing, workin::dvmdlu}) {
        units::write_line(stream, " Notice: Testing MetisNode ordering algorithm");
        units::write_line(stream, std::string(10, ' ') + "Specify  !SORT 1  to revert to old algorithm");
      }
    } else {
      workin::sortmd = 3;
    }
  }
  if (facode::debug)
    units::write_line(workin::dvmdlu,
                      " Equation ordering !EQO " + kv::ffmt::I0(workin::sortmd));
  // !IMPUTE without !MAXIT: 11 iterations for each imputation.
  if (workin::impute > 0 && !kv::iteration_limit_given()) kv::set_iteration_limit(11 * workin::impute);
  if (workin::xfaaipenalty == 0) workin::xfaaipenalty = -1;
}

}  // namespace

int32_t aidlqual(kv::RealView x, kv::IntView ix, int64_t lenx) {
  const qualists::Workspace w{x, ix, lenx};
  reset_settings();
  if (qualists::reserve_gindex(w) == qualists::Step::fail) return 1;

  if (aidlqual_pass::data_line(w) != 0) return 1;
  if (environment_line(w) != 0) return 1;

  // The following lines: qualifier lines up to the model line.
  for (;;) {
    leftover_check();
    if (kv::seam::gtline(workin::infile) != 0) {
      dummy_model();
      break;
    }
    if (line().sub(1, length()).find('~') == std::string_view::npos) {
      if (aidlqual_pass::qualifier_line(w) != 0) return 1;
      continue;
    }
    if (set_aside_tabulate()) continue;
    break;
  }
  finish();
  return 0;
}
