// The response line: the response variables up to the "~" of the linear
// model, each with its qualifiers, and the qualifiers of the whole line.
//
// Runs after the data-line qualifiers with the linear-model line in
// alphacommon::line and the fields in the factor table.  Leaves the
// response list (facode::plusnn, ntrtf, ntrt), the family, link and
// dispersion of the first two traits, the threshold, quadrature, offset,
// censoring, weight and residual-type settings, and the "Trait" factor of a
// multi-trait model; the qualifiers are blanked from the line.
#include "setup/response.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "jobparse/readers.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"
#include "jobparse/hglm.h"
#include "jobparse/nextfact.h"
#include "jobparse/pickds.h"
#include "setup/header.h"
#include "setup/steps.h"

namespace units = kv::units;
using kv::ffmt::list;

namespace kv::setup {
namespace {

auto& L = alphacommon::line;
constexpr int32_t kLineLen = alphacommon::line.size();
constexpr int32_t kMaxTraits = 20;
constexpr int32_t kMaxTraitLevels = 100;
constexpr int32_t kWeightSlot = 50;  // plusnn(50 + t): weight field of trait t
constexpr int32_t kTraitKind = -8;   // term kind of the trait factor

// The place of the response line ("trial.kv line 5"), for its messages.
std::string response_place;

bool normal_identity(int32_t family, int32_t link) { return family == 1 && link == 1; }

// The dispersion after "!PHI" at q (number from four characters on); the
// qualifier and number are blanked.
void read_phi(int32_t q, double& phi) {
  int32_t pos = q + 4;
  int32_t ival = 0;
  double rval = 0.0;
  inintr(L, pos, ival, rval);
  phi = rval;
  if (phi < static_cast<double>(0.0001f)) phi = 1.0;
  L.blank_range(q, std::max(pos, q + 3));
}

// The two Errors of a response with too many levels.
void too_many_levels(int32_t f) {
  zkverror(" The response variable is typically a variate.", errlev::kError);
  zkverror(std::string(alphacommon::factor(f).trimmed()) + " has too many levels.", errlev::kError);
}

// The qualifiers that belong to the whole line, looked up anywhere on it.
Step line_qualifiers() {
  using aioptions::option;
  if (const int32_t v = option("!AOD!aod", 4, 2); v > 0) workin::aodev = v;
  workin::glmmargin = option("!MAR!mar", 4, -1);
  workin::linkvec = option("!LIN!lin", 4, 0);
  workin::distrib = option("!GLM!glm", 4, 0);
  if (const int32_t v = option("!MUL!mul", 4, 3); v > 1) {
    workin::distbn = 9;
    workin::thrlevels = v - 1;
  }
  int32_t thr = option("!THR!thr", 4, 2);
  if (thr == 0) thr = option("!ORD!ord", 4, 2);
  if (thr == 0) thr = option("!CUM!cum", 4, 2);
  if (thr > 1) {
    workin::distbn = 9;
    workin::thrlevels = std::max(workin::thrlevels, thr);
  }
  if (workin::distbn == 9) {
    int32_t link = option("!COM!com", 4, 4);
    if (link == 0) link = option("!PRO!pro", 4, 3);
    if (link == 0) link = option("!LOG!LN ", 4, 2);
    if (link == 0) link = option("!IDE!ide", 4, 1);
    workin::link = link == 0 ? 2 : link;
  }
  workin::qpoint = option("!NQP!nqp", 4, 20);
  workin::zcol = option("!ZCO!zco", 4, 1);
  workin::quadgf = option("!QUA!qua", 4, 0);
  if (workin::quadgf > 0) {
    if (workin::qpoint != 20) workin::qpoint = 10;
    if (workin::zcol == 0) workin::zcol = 1;
    if (workin::zcol > 2) {
      workch::errtxt = "!ZCOL may only be 1 or 2 in Quadrature";
      return Step::error_exit;
    }
    workch::errtxt = "Must specify grouping factor in !QUAD";
    workin::nqp = workin::zcol == 2 ? workin::qpoint * workin::qpoint : workin::qpoint;
    if (workin::quadgf > reord::lbin) return Step::error_exit;
    workin::distbn = 2;
    workin::link = 2;
  }
  workin::offset = option("!OFF!off", 4, 0);
  workin::censor = option("!CEN!cen", 4, 0);
  if (workin::censor > 0) {
    workin::link = 8;
    int32_t q = L.index("!PHI");
    const int32_t lower = L.index("!phi");
    if (q == 0 || (lower > 0 && lower < q)) q = lower;
    if (q > 0) read_phi(q, workdp::glmphi);
  }
  if (const int32_t v = option("!VAR!SIG", 4, 1); v > 0) workin::varscale = v;
  return Step::next;
}

// The qualifiers written after trait t, which ends at pos.
Step trait_qualifiers(int32_t t, int32_t pos) {
  for (;;) {
    const int32_t p2 = L.index("~");
    const int32_t k = L.index("!");
    if (k == 0 || k > p2 || !L.blank_between(pos + 1, k - 1)) return Step::next;

    // A family word of the first two traits.
    if (t == 1) aisetup::glmfam(k, workin::distbn, workin::link, workdp::glmphi);
    if (t == 2) aisetup::glmfam(k, workin::dist2, workin::link2, workdp::glmphi2);
    if (L[k] == ' ') continue;

    const std::string_view w = L.sub(k, k + 3);
    const std::string_view w3 = w.substr(0, 3);
    if (w3 == "!TO" || w3 == "!WT" || w3 == "!WE") {
      L.put(k, "!TO");
      const int32_t f = aioptions::option("!TO!WT", 3, -1);
      workin::ncolv = f;
      facode::plusnn(kWeightSlot + t) = f;
    } else if (w == "!DEV" || w == "!PEA" || w == "!RES" || w == "!WOR") {
      const int32_t type = w == "!DEV" ? 1 : w == "!PEA" ? 2 : w == "!RES" ? 3 : 4;
      workin::pvtype = type;
      workin::resitype = type;
    } else if (w == "!PVR") {
      workin::pvtype = 3;
    } else if (w.substr(0, 3) == "!PV") {
      workin::pvtype = 4;
    } else if (w.substr(0, 2) == "!H") {
      int32_t p = k;
      if (gethglm(p) == 1) return Step::error_exit;
    } else if (w == "!DIS") {
      workch::errtxt = "reading Overdispersion factor";
      int32_t p = L.next_blank(k);
      int32_t ival = 0;
      double rval = 0.0;
      inintr(L, p, ival, rval);
      // "!DIS v" holds the scale at v; a bare "!DIS" estimates it from 1.
      if (rval > 0.0) {
        workdp::ovdisp = rval;
        workin::varscale = 1;
        residual_scale_estimated = false;
      } else {
        workdp::ovdisp = 1.0;
        residual_scale_estimated = true;
      }
      L.blank_range(k, std::max(p, k + 3));
    } else {
      zkverror("Ignoring unrecognised qualifier: " + std::string(L.sub(k, k + 10)) + "...", errlev::kNotice);
    }
    // What is left of the qualifier, up to the next blank (never the "~").
    const int32_t e = std::min(L.next_blank(k), L.index("~") - 1);
    L.blank_range(k, e);
  }
}

// After the responses: the family check, the level totals, the "Trait"
// factor, the weight columns and the overdispersion switch.
Step after_responses() {
  if (workin::distbn < 1 || workin::distbn > 9) workin::distbn = 1;
  workch::errtxt = "Too many [max 20] dependent variables";
  if (facode::ntrtf > kMaxTraits) return Step::error_exit;
  workin::nwfac = kWeightSlot;
  facode::ntrt = 0;
  if (workin::distbn == 9 && facode::ntrtf == 1 && facode::nlev(facode::plusnn(1)) == 1)
    facode::flevel(facode::plusnn(1)) = workin::thrlevels + 1;
  int32_t levels = 0;
  for (int32_t i = 1; i <= facode::ntrtf; ++i) levels += facode::flevel(facode::plusnn(i));
  if (levels > kMaxTraitLevels) return Step::error_exit;
  // Past the count of trait levels (whose own messages say the response
  // is typically a variate): a factor with levels is a response only of a
  // threshold (ordinal or multinomial) model; elsewhere its level codes would be taken as one
  // trait per level read from the same column.
  if (workin::distbn != 9) {
    for (int32_t i = 1; i <= facode::ntrtf; ++i) {
      const int32_t f = facode::plusnn(i);
      if (facode::nlev(f) == 1 && facode::flevel(f) > 1)
        return refuse_structure_line(
            "the response " + std::string(alphacommon::factor(f).trimmed()) +
                " is a factor; a response must be a variate (a field declared without levels), or the model an "
                "ordinal or multinomial one (!ORDINAL, !MULTINOMIAL)",
            response_place);
    }
  }
  facode::ntrt = levels;
  workin::ntrthr = levels;
  if (workin::distbn == 9) facode::ntrt = workin::thrlevels;

  // The trait factor: the last one of the table, else a new "Trait".
  if (facode::ntrt > 1 || workin::thrlevels > 1) {
    int32_t k = facode::nfact;
    while (k >= 1 && facode::inter(1, k) != kTraitKind) --k;
    if (k < 1) {
      workch::errtxt = " Error setting dependent variable";
      k = termtable::append("Trait");
      if (k == 0) return Step::error_exit;
      facode::nlev(k) = 0;
      facode::inter(1, k) = kTraitKind;
      facode::inter(2, k) = 0;
      facode::inter(3, k) = -1;
      facode::inter(4, k) = 0;
    }
    facode::flevel(k) = facode::ntrt;
  }

  // Weight columns.
  const auto column_of = [](int32_t f) { return f > 0 ? facode::inter(3, f) + 1 : 0; };
  workin::ncol = 0;
  workin::ncol2 = 0;
  const bool both_normal = normal_identity(workin::distbn, workin::link) && normal_identity(workin::dist2, workin::link2);
  if (workin::keep == 0 && both_normal && workin::mvmeth == 0 && workin::nhsect == 0) {
    workin::ncolv = facode::plusnn(kWeightSlot + facode::ntrtf);
    workin::ncol = column_of(workin::ncolv);
  } else {
    workin::ncolv = facode::plusnn(kWeightSlot + 1);
    workin::ncol = column_of(workin::ncolv);
    workin::ncolv2 = facode::plusnn(kWeightSlot + 2);
    workin::ncol2 = column_of(workin::ncolv2);
  }

  // The residual scale: estimated for normal identity traits, else held at
  // 1 unless !DIS said otherwise; under the sigma parameterization the
  // structures carry the scale and the section variance is held.
  workch::errtxt = " Error processing model terms";
  if (workdp::ovdisp <= 0.0) {
    workdp::ovdisp = 1.0;
    residual_scale_estimated = both_normal;
  }
  if (workin::varscale > 0) residual_scale_estimated = false;
  if (facode::ntrt > 1 && workin::dist2 * workin::link2 > 1) residual_scale_estimated = false;
  if (facode::ntrt > 1 && workin::distbn == 1 && workin::dist2 == 1 && workin::link + workin::link2 > 2 &&
      !residual_scale_estimated)
    zkverror("Ensure residual variance is fitted for normal traits in GLM models.", errlev::kNotice);

  if (!both_normal) {
    if (facode::debug) {
      using kv::ffmt::I;
      units::write_line(workin::dvmdlu, " GLMGLM SS ID NT" + I(workin::varscale, 3) + I(residual_scale_estimated ? 1 : 0, 3) +
                                            I(facode::ntrt, 3));
      units::write_line(workin::dvmdlu, " DN LK WT PHI" + I(workin::distbn, 3) + I(workin::link, 3) +
                                            I(workin::ncol, 3) + list(workdp::glmphi));
      units::write_line(workin::dvmdlu, " DN LK WT PHI" + I(workin::dist2, 3) + I(workin::link2, 3) +
                                            I(workin::ncol2, 3) + list(workdp::glmphi2));
      units::write_line(workin::dvmdlu, list(workdp::ovdisp));
    }
    if (workin::distbn != 9) workin::keep = 1;
  }
  return Step::next;
}

}  // namespace

namespace aisetup {

void glmfam(int32_t pos, int32_t& family, int32_t& link, double& phi) {
  struct Family {
    std::string_view word;
    int32_t code;
    std::string_view links;
    int32_t width;
  };
  static constexpr Family kFamilies[] = {
      {"!NOR", 1, "ZZZ!IDE!zzz!zzz!zzz!LOG!LN !INV", 4},
      {"!BIN", 2, " ZZ!IDE!LOG!PRO!COM", 4},
      {"!POI", 3, " ZZ!IDE            !LOG!LN !SQR", 3},
      {"!GAM", 4, "   !IDE        !LN !LOG!REC!INV", 3},
      {"!NEG", 5, "   !IDE        !LNR!LOG    !IN ", 4},
  };
  const Family* fam = nullptr;
  for (const Family& f : kFamilies)
    if (L.sub(pos, pos + 3) == f.word) fam = &f;
  if (fam == nullptr) return;

  // The link candidate: after the family word and the blanks after it.
  int32_t c = pos;
  while (c <= kLineLen && static_cast<unsigned char>(L[c]) > ' ') ++c;
  while (c <= kLineLen && L[c] == ' ') ++c;
  const std::string_view cand = L.sub(c, c + fam->width - 1);
  const size_t at = fam->links.find(cand);
  const int32_t e = at == std::string_view::npos ? 0 : static_cast<int32_t>(at + 1) / 4;

  family = fam->code;
  switch (fam->code) {
    case 1: link = (e == 0 || e == 1) ? 1 : e == 7 ? 7 : 5; break;
    case 2: link = e == 0 ? 2 : e; break;
    case 3: link = (e == 0 || e == 4) ? 5 : e; break;
    case 4: link = e == 0 ? 7 : e == 4 ? 5 : e == 6 ? 7 : e; break;
    default: link = (e == 0 || e == 4) ? 5 : e; break;
  }

  // The words end after the link when one was recognised, else before it.
  const int32_t end = e >= 1 ? L.next_blank(c) : c - 1;
  const int32_t p2 = L.index("~");
  L.blank_range(pos, p2 > 0 ? std::min(end, p2 - 1) : end);

  const int32_t q = L.sub(end, end + 10).find("!PHI") == std::string_view::npos
                        ? 0
                        : end + static_cast<int32_t>(L.sub(end, end + 10).find("!PHI"));
  if (q > 0) read_phi(q, phi);
}

}  // namespace aisetup

Step response_line(Args&) {
  // Defaults before the first response.
  workin::ncol = 0;
  workin::ncol2 = 0;
  workin::distbn = 1;
  workin::dist2 = 1;
  workin::link = 1;
  workin::link2 = 1;
  workdp::glmphi = 1.0;
  workdp::glmphi2 = 1.0;
  workin::nwfac = kWeightSlot;
  workin::thrlevels = 1;
  workin::resitype = 0;
  workin::pvtype = 0;
  workin::zcol = 0;
  workin::quadgf = 0;
  workin::qpoint = 0;
  facode::isgamm = false;
  residual_scale_estimated = false;
  workch::errtxt = " Error setting dependent variable";
  for (int32_t i = 1; i <= kMaxTraitLevels; ++i) facode::plusnn(i) = 0;

  response_place = gtline_place();

  // The first response.
  int32_t pos = 1;
  int32_t code = 0;
  if (pickds(code, pos, pickds_mode::kBuild) == 1) return Step::error_exit;
  if (workin::nyfac == 0) workin::nyfac = code;
  facode::ntrtf = 1;
  facode::plusnn(1) = workin::nyfac;
  const int32_t y = workin::nyfac;
  if (y <= 0 || y > facode::nfact || facode::nlev(y) <= 0) return Step::error_exit;
  if (facode::flevel(y) > 91) {
    too_many_levels(y);
    return Step::error_exit;
  }
  switch (facode::inter(1, y)) {
    case -21: workdp::powerexp = 0.0; break;
    case -18: workdp::powerexp = 0.5; break;
    case -20: workdp::powerexp = -1.0; break;
    default: workdp::powerexp = kv::kMissing; break;
  }
  if (workdp::powerexp != kv::kMissing) workdp::poweroff = facode::faconst(y);
  workdp::ovdisp = -1.0;

  // Qualifiers of the whole line, when any stands before the "~".
  const int32_t p1 = L.index("!");
  const int32_t p2 = L.index("~");
  if (p2 == 0) return Step::error_exit;
  if (p1 > 0 && p1 < p2)
    if (line_qualifiers() == Step::error_exit) return Step::error_exit;

  // The first response's qualifiers, then the further responses.
  if (trait_qualifiers(1, pos) == Step::error_exit) return Step::error_exit;
  for (;;) {
    workch::errtxt = "Checking for more traits";
    if (facode::debug)
      units::write_line(workin::dvmdlu, "AIDATA calling PICKDS Y-variable MV " +
                                            std::string(kv::rtrim(L.sub(pos + 1, kLineLen))));
    ++pos;
    if (pickds(code, pos, pickds_mode::kBuild) == 1) return Step::error_exit;
    if (code <= 0) break;
    if (code > facode::nfact || facode::nlev(code) <= 0) return Step::error_exit;
    if (facode::flevel(code) > 51) {
      too_many_levels(code);
      return Step::error_exit;
    }
    if (facode::ntrtf == kMaxTraits) {
      // A 21st response: the list is too long (its slot would be a weight's).
      facode::ntrtf += 1;
      break;
    }
    facode::ntrtf += 1;
    facode::plusnn(facode::ntrtf) = code;
    if (workin::keep != 1 && workin::distbn != 9) workin::varscale = 1;
    if (trait_qualifiers(facode::ntrtf, pos) == Step::error_exit) return Step::error_exit;
  }
  return after_responses();
}

}  // namespace kv::setup
