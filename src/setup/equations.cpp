// The data summary and the equation order: the per-record work areas, the
// threshold model, the model-term set-up with its summary table, the
// optional summary file, the cross-validation folds, the quadrature areas,
// the cleaning of the term list, the dense block and the order of the
// terms, and the equation numbering.
//
// Runs after the data records are stored (or held from an earlier cycle).
// Leaves the final term order workin::neword / nfactp, workin::neq, neqd,
// neqdf, nopt, nfrstg, gdense, the work-area offsets workdp::kcwt, kwt,
// kwtao, key, keyn, the quadrature offsets, and workdp::kyxz on the first
// free word.
#include "setup/equations.h"

#include <algorithm>
#include <limits>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "design/aidsum.h"
#include "datain/kvsfile.h"
#include "design/crossval.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/ascratch.h"
#include "foundation/blocks/calcarray.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/optslots.h"
#include "foundation/units.h"
#include "setup/datarecords.h"
#include "setup/modelterms.h"
#include "setup/steps.h"

namespace units = kv::units;
using kv::ffmt::I;
using kv::ffmt::I0;

namespace kv::setup {
namespace {

constexpr int32_t kPedigreeKind = -1;
constexpr int32_t kGrmKind = -2;
constexpr int32_t kMvKind = -4;
constexpr int32_t kAndKind = -12;
constexpr int32_t kThresholdFamily = 9;
constexpr int32_t kBinomialFamily = 2;

std::string name_of(int32_t f) { return std::string(alphacommon::factor(f).trimmed()); }

int32_t kind_of(int32_t t) { return t > 0 ? facode::inter(1, t) : 0; }

// One position of the term order with what moves along with its term.
struct Position {
  int32_t term = 0;
  double gamma = 0.0;
  int32_t noeff = 0;
  int32_t sub = 0;
};

int64_t submodel_base() { return static_cast<int64_t>(workdp::submds); }

int32_t& sub_flag(kv::IntView xik, int32_t i) { return xik(submodel_base() + i); }

Position get(kv::IntView xik, int32_t i) {
  return {workin::neword(i), facode::gammas(i), smllcm::noeff(i), sub_flag(xik, i)};
}

void put(kv::IntView xik, int32_t i, const Position& p) {
  workin::neword(i) = p.term;
  facode::gammas(i) = p.gamma;
  smllcm::noeff(i) = p.noeff;
  sub_flag(xik, i) = p.sub;
}

// A fixed term that may join the dense block.
bool dense_candidate(const Position& p) {
  return p.term > 0 && p.gamma == 0.0 && p.noeff == 0 && p.sub == 0 && kind_of(p.term) != kMvKind;
}

void screen_log_listing(const std::string& text) {
  units::write_line(units::kScreen, text);
  if (workin::dvmdlu == units::kLog) units::write_line(units::kLog, text);
  units::write_line(units::kListing, text);
}

// The field summary of record column k (1-based): smallest, largest.
double field_min(int32_t k) { return smllcm::gcvlabequivsummry(4 * (k - 1) + 1); }
double field_max(int32_t k) { return smllcm::gcvlabequivsummry(4 * (k - 1) + 3); }

// True when field k holds a value other than 0 or missing in some record.
bool field_varies(int32_t k) {
  const auto& zeros = data_stage_base.zeros;
  const int32_t nz = k >= 1 && k <= static_cast<int32_t>(zeros.size()) ? zeros[static_cast<size_t>(k - 1)] : 0;
  return smllcm::rlevel(k) + nz < workin::nobs;
}

// Levels of the quadrature grouping factor its pseudo-records are given
// key space for.  A factor declared without its level count has none until
// the data summary counts them, after the key space is placed, so the
// largest level code the data pass met bounds them here; quadrature_areas
// checks the count the summary finds against it.
int64_t quad_key_levels = 0;

int64_t quadrature_levels_bound() {
  const int32_t g = workin::quadgf;
  int64_t lev = std::max<int64_t>(facode::flevel(g), 0);
  const int32_t col = facode::inter(3, g) + 1;
  if (col >= 1 && col <= reord::lbin) {
    const double top = field_max(col);
    if (std::isfinite(top) && top > static_cast<double>(lev) && top < 1e9) lev = static_cast<int64_t>(std::ceil(top));
  }
  return lev;
}

// The work areas of the records (weights, keys) above workdp::kyxz.
void work_areas(bool threshold) {
  const int64_t nrec = workin::nrow;
  const int64_t nt = facode::ntrt;
  quad_key_levels = workin::quadgf > 0 ? quadrature_levels_bound() : 0;
  const int64_t quad = (2 * int64_t{workin::nqp} + 2) * quad_key_levels;
  workdp::kcwt = workdp::kyxz + 1;
  workdp::kwt = workdp::kcwt;
  if (calcarray::ncalc > 0 || workin::nhsect > 0) {
    workdp::kwt = workdp::kcwt + nrec * nt;
    workin::keep = 1;
  }
  workin::kwtcol = 1;
  workdp::kwtskey = 1;
  workdp::kwtao = workdp::kwt;
  workdp::key = 2 * (nt * nrec + workdp::kwt) + 2 + quad;
  if (threshold) {
    workdp::kwt += 1;
    workin::kwtcol = 2;
    workdp::key = 2 * (2 * nt * nrec + workdp::kwt) + 2 + quad;
  }
  workdp::keyn = workdp::key + nt * nrec + quad;
  workdp::kyxz = (workdp::keyn + nt * nrec + quad) / 2 + 1;
}

// The threshold model: the traits become the thresholds.  false: stop.
bool threshold_model(Args& a) {
  workch::errtxt = " Threshold model specification";
  const int32_t nthr = workin::thrlevels;
  if (nthr == 1) return false;
  if (facode::ntrt < nthr) {
    if (facode::ntrt != 1) return false;
    const int32_t col = facode::inter(3, facode::plusnn(1)) + 1;
    if (!(field_min(col) <= 1.0 && field_max(col) > nthr)) return false;
    facode::ntrt = nthr;
    for (int32_t t = 2; t <= nthr; ++t) {
      a.uk(istar8::kplusf + t) = a.uk(istar8::kplusf + 1);
      a.uk(istar8::kplusn + t) = a.uk(istar8::kplusn + 1);
    }
    for (int32_t k = 1; k <= facode::nfact; ++k)
      if (alphacommon::factor(k).trimmed() == "Trait") facode::flevel(k) = nthr;
  }
  return true;
}

// The last word the model-term bases may use: below the records held in
// the workspace and below the integer label table.
int64_t basis_limit(const Args& a) {
  int64_t top = std::min<int64_t>(a.nk, data_stage_base.intlabel_floor / 2);
  if (ascratch::ludata <= 0) top = std::min<int64_t>(top, reord::libfll - int64_t{workin::nrow} * reord::lbin);
  return top - 1;
}

bool data_summary_call(Args& a) {
  workch::errtxt = " Error in data summary";
  if (facode::debug) units::write_line(workin::dvmdlu, "Calling AIDSUM spline & summary");
  AidsumArgs s;
  s.x = a.xk;
  s.xi = a.xik;
  s.basis_limit = basis_limit(a);
  s.records_read = data_stage_base.records_read > 0 ? data_stage_base.records_read : workin::nrow;
  std::vector<int32_t>& zeros = data_stage_base.zeros;
  if (static_cast<int32_t>(zeros.size()) < reord::lbin) zeros.resize(static_cast<size_t>(reord::lbin), 0);
  s.zeros = kv::IntView(zeros.data(), static_cast<int64_t>(zeros.size()));
  std::vector<int32_t> responses(static_cast<size_t>(std::max(facode::ntrt, 1)), 0);
  for (int32_t t = 1; t <= facode::ntrt; ++t)
    responses[static_cast<size_t>(t - 1)] = istar8::kplusn + t <= a.uk.size() && istar8::kplusn + t >= 1
                                                ? a.uk(istar8::kplusn + t)
                                                : facode::inter(3, facode::plusnn(t)) + 1;
  s.response_columns = kv::IntView(responses.data(), static_cast<int64_t>(responses.size()));
  s.labels = a.labels;
  s.intlabel_low = data_stage_base.intlabel_low;
  s.intlabel_floor = data_stage_base.intlabel_floor;
  // The !PVALS points of a two-coordinate fac( term take part when !GKRIGE
  // asks for them, and in a final run.
  s.gkrige = workin::gkrige > 0 || worklg::final;
  std::string text;
  const int32_t status = aidsum(s, text);
  data_stage_base.intlabel_low = s.intlabel_low;
  if (status == 1) {
    if (!text.empty()) workch::errtxt = text;
    return false;
  }
  if (facode::debug) units::write_line(workin::dvmdlu, "AIDSUM done");
  return true;
}

// false: the grouping factor has more levels than its key space holds.
bool quadrature_areas() {
  if (workin::quadgf <= 0) {
    workin::actrow = 0;
    return true;
  }
  if (facode::flevel(workin::quadgf) > quad_key_levels) {
    zkverror("The !QUAD grouping factor " + name_of(workin::quadgf) + " has " +
                 std::to_string(facode::flevel(workin::quadgf)) + " levels, more than the " +
                 std::to_string(quad_key_levels) + " its records were sized for: declare its level count", errlev::kError);
    return false;
  }
  const int64_t zc = workin::zcol;
  const int64_t nq = workin::nqp;
  workin::actrow = static_cast<int32_t>(zc * (zc + 1) / 2);
  workdp::zqa = static_cast<double>(workdp::kyxz + (nq + 1) * facode::flevel(workin::quadgf) / 2 + 2);
  workdp::zqw = workdp::zqa + static_cast<double>(zc * nq);
  workdp::zwrk = workdp::zqw + static_cast<double>(nq);
  workdp::zwz = workdp::zwrk + static_cast<double>(nq);
  workdp::qzz = workdp::zwz + 10;
  workdp::aiopt(11) = static_cast<int64_t>(workdp::qzz);
  workdp::zval = workdp::qzz + 38;
  workdp::kyxz = static_cast<int64_t>(workdp::zval) + int64_t{workin::nrow} * facode::ntrt * zc;
  return true;
}

// Moves position from below `to`: the positions in between move up one place.
void move_below(kv::IntView xik, int32_t from, int32_t to) {
  const Position p = get(xik, from);
  for (int32_t j = from; j < to; ++j) put(xik, j, get(xik, j + 1));
  put(xik, to, p);
}

void too_many_fixed(int32_t term, int64_t total) {
  const std::string name = name_of(term);
  units::write_line(units::kListing, "");
  units::write_line(units::kListing, " Notice: Too many fixed effects for !DENSE block.");
  units::write_line(units::kListing, std::string(9, ' ') + name + " is moved to SPARSE block");
  if (total < 7000)
    units::write_line(units::kListing,
                      std::string(10, ' ') + "Use !DENSE " + I0(total + 2) + " to force " + name + " into Wald F table");
}

}  // namespace

namespace equations {

void drop_duplicates(kv::IntView xik) {
  workch::errtxt = " Invalid factor in model";
  workin::ncspln = 0;
  int32_t kept = 0;
  std::vector<int32_t> first_at;  // original position of each kept term
  for (int32_t i = 1; i <= workin::nfactp; ++i) {
    const Position p = get(xik, i);
    int32_t seen = 0;
    for (int32_t j = 1; j <= kept; ++j)
      if (workin::neword(j) == p.term) seen = first_at[static_cast<size_t>(j - 1)];
    if (seen > 0 && p.term != 0) {
      screen_log_listing(" Warning: Second occurrence of " + name_of(p.term) + " is dropped from the model.[ " +
                         I(seen, 3) + I(i, 4) + " ]");
      continue;
    }
    ++kept;
    first_at.push_back(i);
    put(xik, kept, p);
  }
  for (int32_t i = kept + 1; i <= workin::nfactp; ++i) put(xik, i, Position{-std::abs(workin::neword(i)), 0.0, 0, 0});
  workin::nfactp = kept;
}

void and_terms() {
  for (int32_t i = 2; i <= workin::nfactp; ++i) {
    const int32_t t = workin::neword(i);
    if (kind_of(t) != kAndKind) continue;
    int32_t s = 0;
    for (int32_t j = i - 1; j >= 1 && s == 0; --j)
      if (workin::neword(j) > 0 && facode::flevel(workin::neword(j)) > 0) s = workin::neword(j);
    if (s == 0) continue;
    const std::string first = name_of(s);
    const std::string second = name_of(t);
    if (facode::flevel(s) == facode::flevel(t)) {
      units::write_line(units::kListing, " Notice: Kavrel assumes " + first + " and " + second);
      units::write_line(units::kListing, std::string(10, ' ') + "have the same levels in the same order.");
      continue;
    }
    const int32_t big = std::max(facode::flevel(s), facode::flevel(t));
    const std::string lines[] = {
        " Warning: " + first + " and " + second + " have different sizes [" + I(facode::flevel(s), 6) +
            I(facode::flevel(t), 6) + "]",
        std::string(10, ' ') + "They should be the same size with levels in the same order.",
        std::string(10, ' ') + "Both now reset at " + I0(big)};
    for (const auto& line : lines) {
      units::write_line(units::kScreen, line);
      units::write_line(units::kListing, line);
    }
    facode::flevel(s) = big;
    facode::flevel(t) = big;
  }
}

int32_t dense_order(kv::IntView xik) {
  // The limit, stored as the !DENSE value + 1.
  int32_t dense = workin::nopt;
  if (dense == 0) dense = kDefaultDenseLimit - 1;
  dense = std::min(dense, 8000);
  const int64_t limit = int64_t{dense} + 1;
  for (int64_t i = workin::nfactp + 1; i <= workin::neword.size(); ++i) workin::neword(i) = 0;
  if (workin::writedesign > 0) worklg::foflag = false;

  // The dense pass.
  workin::neqd = 0;
  int64_t total = 0;
  int32_t nd = 0;
  for (int32_t i = 1; i <= workin::nfactp;) {
    const Position p = get(xik, i);
    const int64_t lev = std::max(facode::flevel(p.term), 0);
    if (i == facode::nfact || (dense_candidate(p) && total + lev < limit)) {
      total += lev;
      nd = i++;
      continue;
    }
    if (p.gamma != 0.0 || p.term <= 0) break;
    if (limit != kDefaultDenseLimit || total + lev < limit) break;
    // A move: the large term goes below the run of smaller fixed terms
    // that follow it (the "and" and "mv" terms never move).
    int32_t last = 0;
    if (kind_of(p.term) != kAndKind && kind_of(p.term) != kMvKind) {
      for (int32_t j = i + 1; j <= workin::nfactp; ++j) {
        const Position q = get(xik, j);
        if (!dense_candidate(q) || total + facode::flevel(q.term) >= limit) break;
        last = j;
      }
    }
    if (last > 0) {
      const std::string below = name_of(workin::neword(last));
      move_below(xik, i, last);
      zkverror("Dense equations reordered.", errlev::kNotice);
      zkverror(name_of(p.term) + " moved below " + below + " because larger.", errlev::kNotice);
      continue;
    }
    too_many_fixed(p.term, total + lev);
    break;
  }

  // The dense order: reversed, each "and" term again after its partner.
  if (worklg::foflag && nd > 1) {
    for (int32_t i = 1, j = nd; i < j; ++i, --j) {
      const Position pi = get(xik, i);
      put(xik, i, get(xik, j));
      put(xik, j, pi);
    }
    for (int32_t i = 1; i < nd; ++i)
      if (kind_of(workin::neword(i)) == kAndKind) {
        const Position pi = get(xik, i);
        put(xik, i, get(xik, i + 1));
        put(xik, i + 1, pi);
        ++i;
      }
  }
  workin::nopt = static_cast<int32_t>(total + 1);

  // !GDENSE: the first random term joins the dense equations when it is a
  // relationship-matrix term.
  int32_t first_sparse = nd + 1;
  if (workin::gdense > 0 && first_sparse <= workin::nfactp) {
    const int32_t t = workin::neword(first_sparse);
    if (kind_of(t) == kGrmKind && facode::inter(4, t) > 0) {
      units::write_line(units::kListing, " Notice: Random model term " + name_of(t) + " is included in the DENSE equations.");
      units::write_line(units::kListing, std::string(9, ' ') + "Use  !GDENSE -1  before model line to cancel this action.");
      workin::gdense = facode::flevel(t);
      workin::nopt += workin::gdense;
      ++first_sparse;
    } else {
      zkverror("!GDENSE ignored because first random model term " + name_of(t) +
                   " is not recognised as a simple GRM term", errlev::kNotice);
      workin::gdense = 0;
    }
  } else if (workin::gdense > 0) {
    workin::gdense = 0;
  }

  // The sparse order: smallest terms first, stable; pinned terms, "and"
  // terms and their partners keep their places.
  if (worklg::foflag) {
    std::vector<int32_t> slots;
    for (int32_t i = first_sparse; i <= workin::nfactp; ++i) {
      const int32_t t = workin::neword(i);
      const bool partner = i < workin::nfactp && kind_of(workin::neword(i + 1)) == kAndKind;
      if (t > 0 && smllcm::noeff(i) == 0 && kind_of(t) != kAndKind && !partner) slots.push_back(i);
    }
    std::vector<Position> terms;
    for (int32_t i : slots) terms.push_back(get(xik, i));
    std::stable_sort(terms.begin(), terms.end(), [](const Position& l, const Position& r) {
      return facode::flevel(l.term) < facode::flevel(r.term);
    });
    for (size_t k = 0; k < slots.size(); ++k) put(xik, slots[k], terms[k]);
  }
  return nd;
}

Step number_equations() {
  workin::neq = 1;
  workin::neqd = 1;
  workin::nfrstg = 0;
  bool left_out = false;
  int32_t last = 0;
  for (int32_t i = 1; i <= workin::nfactp; ++i) {
    const int32_t t = workin::neword(i);
    if (t <= 0) continue;
    last = i;
    const std::string name = name_of(t);
    workch::errtxt = " Invalid model factor " + name;
    const int32_t lev = facode::flevel(t);
    const bool random = facode::gammas(i) != 0.0;
    // The position's level count: the equations of its term, which the
    // structure set-up and the iteration read (the data pass left missing
    // value counts here).
    smllcm::rlevel(i) = lev;
    facode::rgmstr(i) = facode::gmcstr(t);
    facode::flainv(i) = 0;
    if (kind_of(t) == kPedigreeKind && random) facode::inter(4, t) = 1;
    if (kind_of(t) == kGrmKind && facode::inter(4, t) >= workin::nainv) {
      workch::errtxt = "No .giv file for " + name;
      return Step::error_exit;
    }
    if (lev <= 0) {
      units::write_line(workin::dvmdlu, " Notice: Null model term " + name);
      if (random) return Step::error_exit;
    }
    if (kind_of(t) == kAndKind) {
      if (workin::neq <= lev) return Step::error_exit;
      continue;
    }
    if (random && workin::nfrstg == 0 && facode::gammas(i) != kv::kMissing) workin::nfrstg = i;
    // Equations are numbered in 32 bits: a count beyond that is refused
    // before it wraps.
    if (int64_t{workin::neq} + std::max(lev, 0) > std::numeric_limits<int32_t>::max()) {
      workch::errtxt = "Too many equations: " + name + " adds " + std::to_string(lev) + " levels";
      return Step::error_exit;
    }
    workin::neq += std::max(lev, 0);
    if (!random && !left_out && workin::neqd + lev <= workin::nopt) {
      workin::neqd += std::max(lev, 0);
    } else if (!random) {
      left_out = true;
    }
  }
  if (last > 0) workin::nfactp = last;
  if (workin::nfrstg == 0) workin::nfrstg = workin::nfactp;
  workin::neqdf = workin::neqd;
  if (workin::gdense > 0) workin::neqd += workin::gdense;
  return Step::next;
}

void equation_table(kv::IntView xik) {
  const int32_t out = workin::dvmdlu;
  std::string row;
  for (int32_t i = 1; i <= workin::nfactp; ++i) {
    row += I(workin::neword(i), 5);
    if (i % 10 == 0 || i == workin::nfactp) {
      units::write_line(out, row);
      row.clear();
    }
  }
  units::write_line(out, "    HIDDEN=1   LEVELS   Equations        Model term");
  // Equations are numbered from 1 in the order of the positions; an "and"
  // term shows the equations it shares with the term before it.
  int64_t next = 1, first = 1, last = 0;
  for (int32_t i = 1; i <= workin::nfactp; ++i) {
    const int32_t t = workin::neword(i);
    if (t <= 0) continue;
    const int32_t lev = facode::flevel(t);
    if (kind_of(t) != kAndKind) {
      first = next;
      last = next + std::max(lev, 0) - 1;
      next = last + 1;
    }
    units::write_line(out, " SUBMODEL" + I(sub_flag(xik, i), 3) + I(lev, 9) + I(first, 6) + I(last, 6) +
                               std::string(8, ' ') + name_of(t));
  }
}

}  // namespace equations

Step data_summary(Args& a) {
  using namespace equations;
  // Data held from an earlier cycle: the records and the policy for them.
  if (workdp::cyhld(optslot::kHeld) > 0) {
    workin::nobs = static_cast<int32_t>(workdp::cyhld(optslot::kRecords));
    workin::nrow = workin::nobs;
    datarecords::missing_response_policy();
  }
  // 0. The HGLM term must be a main effect.
  if (workin::nhsect > 0) {
    const int32_t h = workin::hg(1);
    if (h <= 0 || h > facode::nfact || facode::nlev(h) != 1) zkverror("Invalid !HGLM argumnet", errlev::kError);
  }

  // 1-2. The work areas, with the threshold model's traits.
  const bool threshold = workin::distbn == kThresholdFamily;
  if (threshold && !threshold_model(a)) return Step::error_exit;
  work_areas(threshold);
  if (facode::debug)
    units::write_line(workin::dvmdlu, kv::ffmt::list(" KWT KWTCOL KEY YXZ ") + kv::ffmt::list(workdp::kwt) +
                                          kv::ffmt::list(workin::kwtcol) + kv::ffmt::list(workdp::key) +
                                          kv::ffmt::list(workdp::kyxz));

  // 3-4. The model terms with the data summary, and the summary file.
  if (!data_summary_call(a)) return Step::error_exit;
  if (workin::datsum > 0) {
    if (facode::debug) units::write_line(workin::dvmdlu, "Calling AIDDIS");
    auto& zeros = data_stage_base.zeros;
    aiddis(a.xk, a.xik, kv::IntView(zeros.data(), static_cast<int64_t>(zeros.size())));
  }

  // 5. Binomial responses given with their totals.
  worklg::btotal = false;
  if (workin::distbn == kBinomialFamily && workin::ncol > 0 && field_max(workin::nycol) > 1.0) worklg::btotal = true;
  if (workin::dist2 == kBinomialFamily && workin::ncol2 > 0 && facode::ntrt >= 2 &&
      field_max(facode::inter(3, facode::plusnn(2)) + 1) > 1.0)
    worklg::btotal = true;

  // 6-8. Folds, the stored messages, the quadrature areas.
  if (workin::kfldcrssvldtn > 0)
    crossvala(a.xk, a.xik, data_stage_base.records_read > 0 ? data_stage_base.records_read : workin::nrow);
  zkverror("", -units::kListing);
  if (!quadrature_areas()) return Step::error_exit;

  // 9. Nothing retained.
  if (workin::nrow < 1) {
    workch::errtxt = "No data records retained; analysis aborted.";
    return Step::error_exit;
  }

  // 11-14. The term list, the data checks and the "and" terms.
  drop_duplicates(a.xik);
  if (workin::nrow < 2) {
    workch::errtxt = "Insufficient data to analyse";
    return Step::error_exit;
  }
  if (workin::nycol >= 1 && workin::nycol <= reord::lbin && !field_varies(workin::nycol)) {
    workch::errtxt = "No variation in response variable";
    return Step::error_exit;
  }
  and_terms();

  // 15-21. The dense block, the order of the terms, the equations.
  dense_order(a.xik);
  const Step step = number_equations();
  if (step == Step::next && facode::debug) equation_table(a.xik);
  return step;
}

}  // namespace kv::setup
