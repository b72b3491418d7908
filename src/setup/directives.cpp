// The final directives of the set-up (step 16): held parameters, the loop
// over PREDICT, "TP", TABULATE and model-term qualifier lines (with the
// replay of the lines set aside on stream 8), the parameter vector settled
// for the iterations (voided parameters removed, equated groups, constraint
// coefficients, the VCM model and the !VCC lines, the record-key ranks, the
// parameter-history area, the dispersion of a GLM) and the continuation file
// a job may restart from.  The closing steps follow (closing.cpp).
//
// Runs after the structure table is complete (steps 13 and 14) and the
// analysis areas are placed (step 15).  Reads and writes facode::gammas and
// rgmstr, smllcm::equalgam, the set-up's integer tables, workin::ngamma,
// nfrstg, gmcon, ngmcon, gmkeep, infile, workdp::lxbase and aiopt(56),
// worklg::usetsv and usetrsv, alphacommon::helpfl; reads the job lines.
#include <algorithm>
#include <string>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/modelcodes.h"
#include "foundation/optslots.h"
#include "foundation/sorts.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"
#include "setup/aisetup.h"
#include "setup/final_standins.h"
#include "setup/finaldirs.h"
#include "setup/header.h"
#include "setup/response.h"
#include "setup/steps.h"

namespace kv::setup {
namespace finaldirs {

namespace units = kv::units;
using kv::ffmt::list;

std::string_view line_text() {
  const int n = std::clamp(facode::actuallineln - 1, 0, alphacommon::line.size());
  return alphacommon::line.view().substr(0, static_cast<size_t>(n));
}

int32_t take_or_read() {
  if (pending()) {
    clear_pending();
    return 0;
  }
  if (gtline(workin::infile) == 0) return 0;
  if (workin::infile != units::kShort) return 1;
  // The replay of the set-aside lines is over: the job file goes on.
  units::close(units::kShort, true);
  workin::infile = units::kJob;
  return gtline(workin::infile);
}

void mark_held(Args& a) {
  if (workin::holdgam <= 0) return;
  int64_t e = workin::holdgam;  // the current entry of the hold list
  for (int32_t i = workin::nfrstg; i <= workin::ngamma; ++i) {
    if (i < 1 || facode::rgmstr(i) >= 4) continue;
    bool mark = false;
    for (;;) {
      const int32_t entry = a.xik(e);
      if (entry == 0) return;
      if (entry > 0) {
        if (i < entry) break;
        if (i == entry) {
          mark = true;
          ++e;
          break;
        }
        ++e;
        continue;
      }
      if (i > -entry) {
        ++e;
        continue;
      }
      // The variance of the only residual section is never held by a range.
      mark = !(workin::nsect == 1 && i == section(a, 1, 2));
      break;
    }
    if (mark) facode::rgmstr(i) = pcode::kHoldList;
  }
}

void keynkey(kv::IntView keys, kv::IntView ranks, int32_t n) {
  if (n < 1) return;
  ranks(1) = 1;
  for (int32_t i = 2; i <= n; ++i) {
    ranks(i) = i;
    if (keys(i) >= keys(i - 1)) continue;
    // Out of order: sort all keys, then turn the order into ranks in
    // place, following each cycle of the permutation once (a negated
    // entry is a visited one).
    sortix(n, keys.data(), ranks.data());
    for (int32_t s = 1; s <= n; ++s) {
      if (ranks(s) < 0) continue;
      int32_t r = s;          // a position in ascending order
      int32_t k = ranks(s);   // the key that stands there
      for (;;) {
        const int32_t next = ranks(k);
        ranks(k) = -r;
        if (k == s) break;
        r = k;
        k = next;
      }
    }
    for (int32_t s = 1; s <= n; ++s) ranks(s) = -ranks(s);
    return;
  }
}

namespace {

constexpr double kMissing = kv::kMissing;

// Steps 1 to 4: the directives in any order.  The loop ends with the first
// other line pending in the buffer, or at the end of the input.
Step directive_loop(Args& a) {
  const bool state_one = header_state == 1;
  bool have_line = false;  // a line waits for the dispatch of step 2
  for (;;) {
    workch::errtxt = "Parsing final directives";
    if (!have_line) {
      // Step 1: a "VS"/"VC" line left in the buffer is taken again.
      if (starts("VS") || starts("VC")) {
        clear_pending();
      } else if (take_or_read() != 0) {
        // Step 4: the end of the input.
        if (!state_one || workin::infile == units::kShort || !units::is_open(units::kShort)) {
          workin::infile = units::kJob;
          return Step::next;
        }
        // The lines set aside on stream 8 are replayed.
        units::rewind(units::kShort);
        workin::infile = units::kShort;
        alphacommon::line.blank_range(1, 12);
        if (take_or_read() != 0) return Step::next;
        units::write_line(workin::dvmdlu, line_text());
      }
    }
    have_line = false;

    // Step 2: the directive.
    const std::string_view two = alphacommon::line.sub(1, 2);
    if (two == "Pr" || two == "pr" || two == "PR") {
      predict_line(a);
    } else if (two == "TP" || two == "Tp" || two == "tp") {
      tp_line(a);
    } else if (two == "Ta" || two == "ta" || two == "TA") {
      tabulate_line(a);
    } else if (two == "Mo" || two == "mo" || two == "MO" || two == "VS") {
      if (qualifier_line(a) == Step::error_exit) return Step::error_exit;
    } else if (state_one && workin::infile == units::kJob && units::is_open(units::kShort)) {
      // Step 3: set aside behind the saved lines, which are replayed now.
      units::write_line(units::kShort, line_text());
      units::rewind(units::kShort);
      workin::infile = units::kShort;
      alphacommon::line.blank_range(1, 12);
      if (take_or_read() != 0) return Step::next;
      units::write_line(workin::dvmdlu, line_text());
      have_line = true;
    } else {
      set_pending();
      return Step::next;
    }
  }
}

// Step 5: parameters that became void (-1e-37) are closed up, moving the
// parameters of later structures down with their codes.
void remove_voided(Args& a) {
  for (int32_t i = workin::nfactp + 1; i <= workin::ngamma; ++i) {
    if (facode::gammas(i) != kMissing) continue;
    int32_t j = i + 1;
    while (j <= workin::ngamma && facode::gammas(j) == kMissing) ++j;
    if (j > workin::ngamma) {
      workin::ngamma = i - 1;
      return;
    }
    int32_t first_entry = 0;
    for (int32_t k = 1; k <= workin::nstruc && first_entry == 0; ++k)
      if (structure(a, k).first() == j) first_entry = k;
    if (first_entry == 0) continue;
    const int32_t np = structure(a, first_entry).npar();
    for (int32_t m = 0; m < np && j + m <= workin::ngamma; ++m) {
      const int32_t from = j + m;
      const int32_t to = i + m;
      facode::gammas(to) = facode::gammas(from);
      facode::rgmstr(to) = facode::rgmstr(from);
      parameter_type(a, to) = parameter_type(a, from);
      smllcm::equalgam(to) = smllcm::equalgam(from);
      equated(a, to) = equated(a, from);
    }
    for (int32_t m = 0; m < np && j + m <= workin::ngamma; ++m)
      if (j + m >= i + np) facode::gammas(j + m) = kMissing;
    for (int32_t k = first_entry; k <= workin::nstruc; ++k)
      if (structure(a, k).first() == j) structure(a, k).first() = i;
  }
}

}  // namespace

void settle_parameters(Args& a, bool header_state_one) {
  if (header_state_one) {
    remove_voided(a);
    // Step 6: each member of an equated group points at the group's first.
    for (int32_t i = 1; i <= workin::ngamma; ++i) {
      const int32_t label = smllcm::equalgam(i);
      if (label <= 0) continue;
      int32_t j = 1;
      while (smllcm::equalgam(j) != label) ++j;
      equated(a, i) = j;
    }
  }
  // Step 7: the constraint coefficients.
  workin::gmcon = static_cast<int32_t>(workdp::lxbase);
  for (int32_t i = 1; i <= workin::ngamma; ++i) a.xk(workin::gmcon + i - 1) = equated(a, i) > 0 ? 1.0 : 0.0;
  if (workin::ngamma > 0) workdp::lxbase += workin::ngamma;
}

void glm_dispersion(Args& a) {
  if (!(workin::distbn > 1 || workin::link > 1 || workin::dist2 > 1 || workin::link2 > 1)) return;
  workch::errtxt = "Data structure does not suit GLMM";
  for (int32_t s = 1; s <= workin::nsect; ++s) {
    const int32_t p = section(a, s, 2);
    if (p < 1) continue;
    facode::gammas(p) = workdp::ovdisp;
    facode::rgmstr(p) = residual_scale_estimated ? pcode::kUnconstrained : pcode::kFixed;
  }
  workdp::trues2 = workdp::ovdisp;
}

Step continuation(Args& a) {
  // Step 15: the name asked for, or the job's own.
  const bool own = workch::rsvfile == "*DEFAULT*";
  alphacommon::helpfl = own ? alphacommon::ylabel.trimmed() : workch::rsvfile.trimmed();
  const std::string asked(alphacommon::helpfl.trimmed());
  std::string name = asked;
  // Step 16: a name without an extension ending in "sv" gets one.
  const std::string padded = name + "  ";
  if (padded.find("sv  ", 3) == std::string::npos)
    name += worklg::usetsv ? ".tsv" : worklg::usetrsv ? ".msv" : ".rsv";
  // Step 17: the file found decides the kind.
  int32_t kind = 0;
  if (units::exists(name)) {
    const std::string ext = name.size() >= 4 ? name.substr(name.size() - 4) : std::string();
    if (ext == ".rsv") {
      kind = 1;
    } else if (ext == ".tsv") {
      kind = 2;
      worklg::usetsv = true;
    } else if (ext == ".msv" || ext == ".esv") {
      kind = 4;
      worklg::usetrsv = true;
    }
  } else {
    if (worklg::restrt && asked != alphacommon::ylabel.trimmed()) {
      units::write_line(units::kListing, "");
      units::write_line(units::kListing, " Warning: Failed to find file " + name);
      units::write_line(units::kListing, "");
    }
    worklg::usetsv = false;
    worklg::usetrsv = false;
  }
  // Step 18: nothing found: the job's own .rsv file.
  if (kind == 0) name = std::string(alphacommon::ylabel.trimmed()) + ".rsv";
  alphacommon::helpfl = name;

  // Steps 19 and 20: the parameters read back, the job's .tsv written.
  const auto open_rsv = [] {
    if (driver_links.open_rsv != nullptr) driver_links.open_rsv(facode::icycle);
  };
  if (worklg::restrt) {
    if (worklg::debug2) units::write_line(workin::dvmdlu, "AIDATA: call AIDCON Continue " + name);
    if (kind == 2 || kind == 4) {
      if (final_services.tsvio(a, kind) != 0) return Step::error_exit;
    } else {
      open_rsv();
      workch::errtxt = " Continue from .rsv file " + name;
      if (final_services.aidcon(a) != 0) return Step::error_exit;
    }
  }
  if (kind != 2 && final_services.tsvio(a, 1) != 0) return Step::error_exit;
  if (!worklg::restrt || kind == 2 || kind == 4) open_rsv();

  // Step 21: the first random parameter is the first one that exists.
  while (workin::nfrstg < workin::ngamma &&
         (facode::gammas(workin::nfrstg) == 0.0 || facode::gammas(workin::nfrstg) == kMissing))
    ++workin::nfrstg;
  return Step::next;
}

}  // namespace finaldirs

using namespace finaldirs;

Step final_directives(Args& a) {
  mark_held(a);
  if (const Step s = directive_loop(a); s != Step::next) return s;
  settle_parameters(a, header_state == 1);

  // Step 8: the !VCC notice and the parameter count for the analysis.
  workch::errtxt = "VCC Gamma Constraint READ error";
  if (workin::ngmcon > 0) {
    const std::string l1 = " For setting !VCC constraints, use the variance parameter numbers";
    const std::string l2 = std::string(10, ' ') + "given in .tsv file.";
    for (int u : {units::kScreen, units::kListing}) {
      units::write_line(u, l1);
      units::write_line(u, l2);
    }
  }
  workdp::aiopt(optslot::kGammaCount) = workin::ngamma + 1;

  // Step 9: the VCM constraint model.
  if (pending() && (starts("VCM") || starts("vcm"))) {
    workch::errtxt = "VCM Gamma Constraint READ error";
    // The mark goes first: the reader takes the rest of the line as the
    // file name.
    clear_pending();
    int32_t rows = 0;
    if (final_services.aivcm(a, workin::gmcon, workdp::lxbase, rows) != 0) return Step::error_exit;
    workdp::lxbase += 2 * static_cast<int64_t>(rows);
  }

  // Steps 10 and 11: the !VCC lines.  The line after the last one is left
  // pending, so that a PREDICT statement there is not lost.
  if (workin::ngmcon > 0) {
    bool stopped = false;
    int32_t offset = 0;  // the !OF shift, in force from its line on
    while (workin::ngmcon > 0) {
      workch::errtxt = "Error setting constraints (!VCC) on variance components";
      if (take_or_read() != 0) return Step::error_exit;
      if (final_services.aivcc(a, offset) == 1) {
        stopped = true;
        break;
      }
      --workin::ngmcon;
    }
    if (!stopped && take_or_read() == 0) set_pending();
  }

  // Step 12: the ranks of the record keys, placed after them.
  const int32_t n = static_cast<int32_t>(workdp::keyn - workdp::key);
  if (n > 0) {
    kv::IntView keys = a.xik.sub(workdp::key + 1, n);
    kv::IntView ranks = a.xik.sub(workdp::keyn + 1, n);
    keynkey(keys, ranks, n);
    if (workin::nrow == 20) {
      std::string k, r;
      for (int32_t i = 1; i <= n; ++i) {
        k += list(keys(i));
        r += list(ranks(i));
      }
      units::write_line(workin::dvmdlu, k);
      units::write_line(workin::dvmdlu, r);
    }
  }

  // Step 13: the parameter-history area.
  workin::ngmcon = 1;
  workin::gmkeep = static_cast<int32_t>(workdp::lxbase + 24);
  workdp::lxbase = workin::gmkeep + 8LL * workin::ngamma + 8;

  // Step 14: the dispersion of a GLM.
  glm_dispersion(a);

  // Steps 15 to 21: the continuation file.
  if (const Step s = continuation(a); s != Step::next) return s;
  return closing_steps(a);
}

}  // namespace kv::setup
