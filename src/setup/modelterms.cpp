// The linear-model hand-over: the model terms after the responses are read
// into the term order, the HSection dispersion model is built when a term
// asks for it, the data-field factors of compound terms become hidden
// positions, the added-row areas and the trait-level map are placed, the
// analysis line is written and the sub-model table recorded.
//
// Runs after the response line (the responses in facode::plusnn, the model
// line in alphacommon::line).  Leaves workin::neword / nfactp with
// smllcm::noeff and rlevel, workin::nhsect and hg, workin::eqhigh, the
// istar8::kplusn / kplusf / kplusw areas, reord::libfll moved down,
// workch::traitnames, workin::submdl, workdp::submds, workin::nycol,
// workdp::en, and data_stage_base for the data records.
#include "setup/modelterms.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/ffmt.h"
#include "foundation/optslots.h"
#include "foundation/records.h"
#include "foundation/unitlines.h"
#include "foundation/units.h"
#include "foundation/xmlwriter.h"
#include "jobparse/gtline.h"
#include "jobparse/nextfact.h"
#include "jobparse/pickds.h"
#include "jobparse/readmd.h"
#include "setup/steps.h"

namespace units = kv::units;
using kv::ffmt::A;
using kv::ffmt::I;
using kv::ffmt::I0;
using kv::ffmt::list;

namespace kv::setup {
namespace {

constexpr int32_t kStackBase = 793;  // the walk's stack in workin::npfact
constexpr int32_t kMvKind = -4;
constexpr int32_t kTraitKind = -8;
constexpr int32_t kPedigreeKind = -1;

std::string name_of(int32_t f) { return std::string(alphacommon::factor(f).trimmed()); }

// Appends a factor through the table's one append check; 0 when full.
int32_t add_factor(std::string_view name, int32_t levels, int32_t nlev, int32_t i1, int32_t i2, int32_t i3,
                   int32_t i4) {
  const int32_t f = termtable::append(name);
  if (f == 0) return 0;
  facode::flevel(f) = levels;
  facode::nlev(f) = nlev;
  facode::inter(1, f) = i1;
  facode::inter(2, f) = i2;
  facode::inter(3, f) = i3;
  facode::inter(4, f) = i4;
  return f;
}

int32_t find_field(std::string_view name) {
  for (int32_t k = 1; k <= facode::nfact; ++k)
    if (facode::nlev(k) == 1 && alphacommon::factor(k).trimmed() == name) return k;
  return 0;
}

int32_t find_named(std::string_view name) {
  for (int32_t k = facode::nfact; k >= 1; --k)
    if (alphacommon::factor(k).trimmed() == name) return k;
  return 0;
}

bool table_full() {
  workch::errtxt = " Error processing model terms";
  return false;
}

// Writes one line to the listing, the screen and the .kvl log.
void to_all(const std::string& text) {
  units::write_line(units::kListing, text);
  units::write_line(units::kScreen, text);
  if (workin::dvmdlu == units::kLog) units::write_line(units::kLog, text);
}

bool is_function_kind(int32_t kind) {
  switch (kind) {
    case -3: case -5: case -7: case -10: case -13: case -24: case -27: case -34: case -35:
      return true;
    default:
      return false;
  }
}

// What a component of a term stands for in the walk: the component itself,
// another term (followed on), or nothing (0).  Compound terms push their
// second component and go on with the first.
int32_t resolve(int32_t c, int32_t& top) {
  for (int guard = 0; guard < kv::kMaxFactors && c > 0; ++guard) {
    const int32_t kind = facode::inter(1, c);
    if (kind == -40) {
      c = facode::inter(3, c);
      continue;
    }
    if (facode::nlev(c) == 0 && kind > 0 && facode::inter(2, c) > 0) {
      if (kStackBase + top < workin::npfact.size()) {
        ++top;
        workin::npfact(kStackBase + top) = facode::inter(2, c);
      }
      c = kind;
      continue;
    }
    if (is_function_kind(kind)) return facode::inter(4, c) != 0 ? facode::inter(3, c) + 1 : 0;
    return c;
  }
  return 0;
}

bool is_position(int32_t f) {
  for (int32_t i = 1; i <= workin::nfactp; ++i)
    if (workin::neword(i) == f) return true;
  return false;
}

void candidate(int32_t f) {
  if (f < 1 || f > facode::nfact || facode::flevel(f) <= 0 || facode::nlev(f) != 1) return;
  if (f > facode::inter(3, f) + 1) {
    for (int32_t j = 1; j < f; ++j)
      if (facode::nlev(j) == 1 && facode::inter(3, j) == facode::inter(3, f)) {
        f = j;
        break;
      }
  }
  if (is_position(f) || workin::nfactp >= workin::neword.size()) return;
  if (facode::debug)
    units::write_line(workin::dvmdlu, list("Adding " + name_of(f)) + list(workin::nfactp) + list(facode::flevel(f)));
  const int32_t p = ++workin::nfactp;
  workin::neword(p) = f;
  smllcm::noeff(p) = 0;
  facode::gammas(p) = 0.0;
  smllcm::rlevel(p) = 1;
}

// One pair per level of each response field (facode::ntrtf of them; the
// traits, facode::ntrt, count their levels).
void trait_map(kv::IntView uk) {
  int32_t k = 0;
  for (int32_t t = 1; t <= facode::ntrtf; ++t) {
    const int32_t f = facode::plusnn(t);
    const int32_t levels = std::max(facode::flevel(f), 1);
    for (int32_t l = 1; l <= levels; ++l) {
      ++k;
      const int64_t pf = istar8::kplusf + k;
      const int64_t pn = istar8::kplusn + k;
      if (pf < 1 || pn > uk.size()) continue;
      uk(pf) = f;
      uk(pn) = facode::inter(3, f) + (facode::nlev(f) == 1 ? 1 : l);
    }
  }
}

int32_t trait_levels() {
  int32_t n = 0;
  for (int32_t t = 1; t <= facode::ntrtf; ++t) n += std::max(facode::flevel(facode::plusnn(t)), 1);
  return n;
}

}  // namespace

namespace modelterms {

bool hsection_model() {
  // Only the first marked position is handled.
  int32_t i = 0;
  for (int32_t p = 1; p <= workin::nfactp && i == 0; ++p)
    if (facode::gammas(p) == kHsectionMarker) i = p;
  if (i == 0) return true;
  const int32_t t = workin::neword(i);
  bool made = false;
  if (workin::nhsect == 0) {
    int32_t hs = find_field("HSection");
    if (hs == 0) {
      // The record grows by one column; the limit is checked first, so that
      // the record buffer is never written past its end.
      if (reord::lbin + 1 > kMaxFields) {
        workch::errtxt = " Exceeded limit of number of input fields";
        return false;
      }
      hs = add_factor("HSection", 1, 1, 1, 0, reord::lbin, 0);
      if (hs == 0) return table_full();
      reord::lbin += 1;
      smllcm::dvec(reord::lbin + 1) = 1.0;  // element 1 is the constant term
    }
    workin::hg(1) = hs;
    if (workin::extra == 0) workin::extra = 30;
    const int32_t col = facode::inter(3, hs);
    const int32_t hs1 = add_factor("HS-1", 1, 1, -15, 2, col, 1);
    if (hs1 == 0) return table_full();
    workin::nhsect = 1;
    const int32_t meand = add_factor("MeanD", 1, 0, -15, 2, -1, 1);
    const int32_t dispm = meand == 0 ? 0 : add_factor("DispM", 1, 0, -15, 2, -1, 2);
    const int32_t meanm = dispm == 0 ? 0 : add_factor("MeanM", 1, 0, hs1, meand, 1, 1);
    if (meanm == 0) return table_full();
    const int32_t dispn = add_factor(name_of(hs) + "_Dispn", 0, 0, hs, dispm, 2, 1);
    if (dispn == 0 || workin::nfactp >= workin::neword.size()) return table_full();
    const int32_t p = ++workin::nfactp;
    workin::neword(p) = dispn;
    facode::gammas(p) = 0.0;
    smllcm::noeff(p) = -1;
    const int32_t y = facode::plusnn(1);
    const int32_t disp = add_factor("Dispersion", 1, facode::nlev(y), facode::inter(1, y), facode::inter(2, y),
                                    facode::inter(3, y), facode::inter(4, y));
    if (disp == 0) return table_full();
    facode::ntrt = 2;
    facode::plusnn(2) = disp;
    made = true;
  }
  // The marked term is crossed with a new HSection level of its own.
  facode::gammas(i) = 0.0;
  const int32_t h = workin::nhsect + 1;
  if (h > workin::hg.size()) {
    workch::errtxt = " Error processing model terms";
    return false;
  }
  const int32_t lev = add_factor("HS-" + std::to_string(h), 1, 1, -42, h, facode::inter(3, workin::hg(1)), h);
  if (lev == 0) return table_full();
  workin::nhsect = h;
  workin::hg(h) = t;
  const int32_t crossed =
      add_factor(name_of(t) + "_" + name_of(lev), facode::flevel(t), 0, t, lev, facode::flevel(t), 1);
  if (crossed == 0) return table_full();
  workin::neword(i) = crossed;
  if (!made) return true;
  const int32_t meanm = find_named("MeanM");
  const int32_t meand = find_named("MeanD");
  for (int32_t i = 1; i <= workin::nfactp; ++i) {
    if (smllcm::noeff(i) < 0) continue;
    const int32_t t = workin::neword(i);
    const std::string name = name_of(t);
    const int32_t m = name.find("_HS-") == std::string::npos ? meanm : meand;
    const int32_t f = add_factor(name + "_Mean", facode::flevel(t), 0, t, m, 2, 1);
    if (f == 0) return table_full();
    workin::neword(i) = f;
  }
  return true;
}

void hidden_factors() {
  for (int32_t pos = 1; pos <= workin::nfactp; ++pos) {
    int32_t top = 0;
    int32_t c = workin::neword(pos);
    for (;;) {
      const int32_t f = resolve(c, top);
      if (f > 0) candidate(f);
      if (top == 0) break;
      c = workin::npfact(kStackBase + top);
      --top;
    }
  }
  for (int32_t i = workin::nfactp - 1; i >= 1; --i) {
    if (smllcm::rlevel(i) != -1) continue;
    const int32_t last = workin::nfactp;
    workin::neword(i) = workin::neword(last);
    smllcm::rlevel(i) = smllcm::rlevel(last);
    workin::neword(last) = 0;
    workin::nfactp -= 1;
  }
}

void analysis_line() {
  const int32_t n = facode::ntrt;
  const std::string first = name_of(facode::plusnn(1));
  workch::traitnames = first;
  aixml::xmla("Traits", "open");
  aixml::xmla("Trait", first);
  to_all("");
  if (n <= 1) {
    to_all(" Univariate analysis of " + first);
  } else if (n == 2) {
    const std::string second = name_of(facode::plusnn(2));
    const std::string head = first.substr(0, first.find(' '));
    to_all(" Bivariate analysis of " + head + " and " + second);
    aixml::xmla("Trait", second);
    workch::traitnames = first + " " + second;
  } else {
    const size_t cut = static_cast<size_t>(std::max(9, 80 / n));
    std::string names;
    std::string row;
    int32_t inrow = 0;
    for (int32_t t = 1; t <= n; ++t) {
      const std::string name = name_of(facode::plusnn(t));
      if (names.size() < 72) names += name.substr(0, cut) + " ";
      row += A(name, 15);
      if (++inrow == 4) {
        to_all(" Multivariate analysis of " + row);
        row.clear();
        inrow = 0;
      }
    }
    if (inrow > 0) to_all(" Multivariate analysis of " + row);
    workch::traitnames = names;
  }
  aixml::xmla("Traits", "close");
}

}  // namespace modelterms

Step linear_model(Args& a) {
  using namespace modelterms;
  // 1. The model reader.
  if (facode::debug) units::write_line(workin::dvmdlu, "AIDATA calling READIN linear model");
  workch::errtxt = " Error processing model terms";
  clear_pickds_unknown_name();
  if (readmd(workin::infile, workin::neword.view(), workin::nfactp, smllcm::noeff.view(), smllcm::rlevel.view(),
             false, worklg::debug2, workin::dvmdlu) == 1) {
    // The name it stopped on, with the statement's place.
    if (!pickds_unknown_name().empty()) {
      const std::string msg = gtline_error("the model statement names " + pickds_unknown_name() +
                                           ", which is neither a field defined above it nor a model function");
      to_all(msg);
      workch::errtxt = msg;
    }
    return Step::error_exit;
  }
  // The model statement ended within a piece of a longer line: the rest
  // of that line would be read as the first data record.
  if (facode::incomplete) {
    const int32_t u = workin::infile == units::kInclude ? units::kInclude : units::kJob;
    to_all(" Error: " + units::name(u) + " line " + kv::ffmt::I0(units::line_number(u)) +
           ": the line is longer than " + kv::ffmt::I0(kGtlinePiece) +
           " characters and the model statement ends before its end;");
    to_all("        break the line after a comma and go on on the next line.");
    workch::errtxt = " Model line longer than it can be read";
    return Step::error_exit;
  }
  // A statement left without terms (none written, or ended by an error it
  // stored before its first term) has nothing to fit, and the set-up would
  // look for the first random parameter among no terms.
  if (workin::nfactp == 0) {
    const int32_t u = workin::infile == units::kInclude ? units::kInclude : units::kJob;
    to_all(" Error: " + units::name(u) + " line " + kv::ffmt::I0(units::line_number(u)) +
           ": the model statement holds no model term.");
    workch::errtxt = " Model statement without terms";
    return Step::error_exit;
  }

  // 2. Resets of the per-position tables.
  for (int64_t i = workin::nfactp + 1; i <= std::min<int64_t>(facode::nfact, workin::neword.size()); ++i)
    workin::neword(i) = 0;
  if (workin::impute == 0)
    for (int32_t i = 1; i <= workin::nfactp; ++i) smllcm::rlevel(i) = 0;
  workin::impmod = 0;
  for (int32_t i = 1; i <= workin::nfactp; ++i) workin::impmod = std::max(workin::impmod, smllcm::rlevel(i));

  // 3. The HSection dispersion model.
  if (!hsection_model()) return Step::error_exit;

  // 4. The "mv" term goes last; then the hidden factors.
  for (int32_t i = 1; i < workin::nfactp; ++i) {
    const int32_t t = workin::neword(i);
    if (t <= 0 || facode::inter(1, t) != kMvKind) continue;
    const double g = facode::gammas(i);
    const int32_t ne = smllcm::noeff(i);
    const int32_t rl = smllcm::rlevel(i);
    for (int32_t j = i; j < workin::nfactp; ++j) {
      workin::neword(j) = workin::neword(j + 1);
      facode::gammas(j) = facode::gammas(j + 1);
      smllcm::noeff(j) = smllcm::noeff(j + 1);
      smllcm::rlevel(j) = smllcm::rlevel(j + 1);
    }
    workin::neword(workin::nfactp) = t;
    facode::gammas(workin::nfactp) = g;
    smllcm::noeff(workin::nfactp) = ne;
    smllcm::rlevel(workin::nfactp) = rl;
    break;
  }
  if (workin::submod == 0 && workin::impmod == 0 && workin::writedesign == 0) hidden_factors();

  // 5. The term of the inverse asked for by position.
  if (workin::cinv < 0 && -workin::cinv <= workin::nfactp) workin::cinv = workin::neword(-workin::cinv);

  // 6. !LAST assumed for the genetic groups of a pedigree.
  if (workin::nan > 0 && a.xi.size() >= 10 && a.xi(10) > 0 && workin::eqhigh(1) == 0) {
    int32_t slot = 1;
    for (int32_t i = 1; i <= workin::nfactp && slot < workin::eqhigh.size(); ++i) {
      const int32_t t = workin::neword(i);
      if (t <= 0 || facode::inter(1, t) != kPedigreeKind || facode::inter(2, t) >= 0) continue;
      const int32_t d = -facode::inter(2, t);
      if (d + 1 > kv::ExtRecord::kMaxRecords) continue;
      const int64_t g = kvr_constants::lcainv(5, d + 1);
      if (g <= 0) continue;
      workin::eqhigh(slot) = t;
      workin::eqhigh(slot + 1) = static_cast<int32_t>(g);
      slot += 2;
      units::write_line(units::kListing, " Note: !LAST " + name_of(t) + " " + I0(g) + "   qualifier assumed.");
    }
  }

  // 7. The added-row areas, in the column view from the set-up base.
  {
    const int64_t nt = facode::ntrt;
    const int64_t l = reord::libfll;
    if (workdp::cyhld(optslot::kHeld) <= 0) data_stage_base.intlabel_low = l;
    istar8::kplusn = 7 * (l / 8) - 2;
    istar8::kplusf = istar8::kplusn - std::max<int64_t>(reord::lbin, nt);
    istar8::kplusw = istar8::kplusf - nt;
    for (int64_t k = 1; k <= nt; ++k)
      if (istar8::kplusw + k >= 1 && istar8::kplusw + k <= a.uk.size()) a.uk(istar8::kplusw + k) = 0;
    reord::libfll = (a.nk + istar8::kplusw - facode::nfact - 2) / 2 - 1;
    if (facode::debug)
      units::write_line(workin::dvmdlu, list("LIBFLL") + list(l) + list(7 * (l / 8)) + list(istar8::kplusf) +
                                            list(istar8::kplusw) + list(a.nk) + list(a.n));
  }

  // 8-11. The trait-level map, the analysis line and the Trait advice.
  trait_map(a.uk);
  analysis_line();
  if (trait_levels() > 1) {
    bool trait = false;
    for (int32_t i = 1; i <= workin::nfactp; ++i)
      if (const int32_t t = workin::neword(i);
          t > 0 && facode::inter(1, t) == kTraitKind && alphacommon::factor(t).trimmed() == "Trait")
        trait = true;  // "mu" shares the kind of a one-level trait factor
    if (!trait) {
      units::write_line(units::kListing, " Warning: It is usual to include Trait in the");
      units::write_line(units::kListing, std::string(10, ' ') + "multivariate analysis model");
    }
  }

  // 12. Sub-models.
  workin::submdl = 0;
  for (int32_t i = 1; i <= workin::nfactp; ++i) {
    const int32_t t = workin::neword(i);
    if (t <= 0) continue;
    if (t > facode::nfact) {
      workch::errtxt = " Error processing model terms";
      return Step::error_exit;
    }
    if (workin::impute > 0 && smllcm::noeff(i) == 0) smllcm::noeff(i) = smllcm::rlevel(i);
    if (smllcm::rlevel(i) > 0) workin::submdl = 1;
    if (facode::inter(1, t) == kMvKind) workin::mvmeth = t;
  }
  workdp::submds = static_cast<double>(2 * workdp::kyxz);
  workdp::kyxz += (workin::nfactp + 1) / 2;
  {
    const auto base = static_cast<int64_t>(workdp::submds);
    for (int32_t i = 1; i <= workin::nfactp; ++i)
      if (base + i <= a.xik.size()) a.xik(base + i) = workin::submdl != 0 ? smllcm::rlevel(i) : 0;
  }
  workin::subeqn = 0;

  // 13. The factor table, for debugging.
  if (facode::debug) {
    units::write_line(workin::dvmdlu, "i,factor,nlev,flevel,inter1..4, ");
    for (int32_t k = 1; k <= facode::nfact; ++k)
      units::write_line(workin::dvmdlu, I(k, 3) + " " + A(alphacommon::factor(k).view(), 32) +
                                            I(facode::nlev(k), 4) + I(facode::flevel(k), 8) +
                                            I(facode::inter(1, k), 8) + I(facode::inter(2, k), 8) +
                                            I(facode::inter(3, k), 8) + I(facode::inter(4, k), 8) +
                                            I(facode::gmcstr(k), 4) + I(facode::rgmstr(k), 4));
  }

  // 14. Column checks.
  workin::nycol = facode::inter(3, facode::plusnn(1)) + 1;
  if (workin::nfilc > reord::lbin) {
    workch::errtxt = " Invalid weight/filter column number";
    return Step::error_exit;
  }
  if (workin::nyfac <= 0 || workin::nycol > reord::lbin) {
    workch::errtxt = " invalid analysis trait number";
    return Step::error_exit;
  }
  if (reord::lbin > kMaxFields) {
    units::write_line(units::kListing, " Error: The indicated number of input fields [" + I0(reord::lbin) +
                                           "] exceeds the limit [" + I0(kMaxFields) + "]");
    workch::errtxt = " Exceeded limit of number of input fields";
    return Step::error_exit;
  }

  // 15. The data records follow.
  workdp::en = 1.0;
  data_stage_base.record_area =
      std::max<int64_t>(workdp::kcvkey - workdp::kcvbase + workdp::kcvkey / 2, 2 * workdp::kyxz + 5);
  return Step::next;
}

}  // namespace kv::setup
