// The prediction design and the prediction report called from the
// analysis cycle: the design rows, the model-term tables, the PCODE table,
// the prediction vector and the variance profile found where the set-up and
// the cycle's prediction area left them, handed to zkvprd and zkvprr; the
// Wald tests' table, the term lists, the transformation offsets and the
// association block the design handed back, handed to zkvprr.
//
// Before: the cycle has laid out the node pool (ecode::pvdsgn,
// workin::mxlenpd) and set workdp::lpcode and workdp::lxbvrb; the Wald
// tests have filled their table.  After: what zkvprd leaves, and the
// prediction tables.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "analysis/cycle_links.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/markercommon.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/workch.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "predict/absorb.h"
#include "predict/design.h"
#include "predict/report.h"
#include "report/resultfiles.h"

namespace kv::analysis {

namespace {

// The association block of the cycle's design (empty: none handed back).
std::vector<int64_t> association;

}  // namespace

void clear_association() { association.clear(); }

kv::Int64View kept_association() {
  return kv::Int64View(association.data(), static_cast<int64_t>(association.size()), "association");
}

void keep_association(int32_t n1, int32_t n2, std::span<const int32_t> records, std::span<const int32_t> bases,
                      std::span<const int32_t> levels, std::span<const int64_t> nest, int32_t neq) {
  constexpr int32_t kSlots = 8;
  association.assign(27 + static_cast<size_t>(std::max(neq, 0)), 0);
  const auto put = [](int64_t at, int64_t v) { association[static_cast<size_t>(at - 1)] = v; };
  put(1, kSlots);
  put(2, n1);
  put(3, n2);
  const int32_t n = std::min(n1 + n2, kSlots);
  for (int32_t i = 1; i <= n; ++i) {
    const size_t k = static_cast<size_t>(i - 1);
    if (k < records.size()) put(3 + i, records[k]);
    if (k < bases.size()) put(3 + kSlots + i, bases[k]);
    if (k < levels.size()) put(3 + 2 * kSlots + i, levels[k]);
  }
  for (int32_t e = 1; e <= neq && static_cast<size_t>(e) < nest.size(); ++e) put(27 + e, nest[static_cast<size_t>(e)]);
}

int32_t wired_zkvprd(const CycleArgs& c, int64_t limit) {
  clear_association();
  kv::predict::PrdArgs a;
  const int64_t cells = int64_t{workin::lyxz} + 1;
  a.coef = c.xk.sub(workdp::kyxz + 1, cells);
  a.eqn = c.xik.sub(istar8::kfbase + 1, cells);
  a.key = c.xik.sub(workdp::key + 1, std::max(workin::nrow, 1));
  a.lyxz = workin::lyxz;
  a.nrow = workin::nrow;
  a.neq = workin::neq;
  a.lbin = reord::lbin;
  const int32_t nt = std::max(workin::nfactp, 1);
  a.submds = c.xik.sub(static_cast<int64_t>(workdp::submds) + 1, nt);
  a.tyfact = c.xik.sub(int64_t{workin::tyfact} + 1, nt);
  a.submod = workin::submod;
  a.x = c.xk;
  a.xi = c.xik;
  a.mkrdta = markercommon::mkrdta;
  a.summary = smllcm::gcvlabequivsummry.view();
  // The PCODE table: two 32-bit words per prediction from workdp::lpcode.
  const int64_t room = c.xik.size() - workdp::lpcode + 1;
  const int64_t lim = std::clamp<int64_t>(std::min(limit, room / 2), 0, INT32_MAX);
  a.pcode = c.xik.sub(workdp::lpcode, std::max<int64_t>(2 * lim, 2));
  a.pcode_limit = static_cast<int32_t>(lim);
  a.space = c.nk - workdp::lxbase;
  a.pvslu = workin::pvslu > 0 && kv::units::is_open(workin::pvslu) ? workin::pvslu : 0;
  a.dvmdlu = workin::dvmdlu;
  a.debug = facode::debug;
  const int32_t st = kv::predict::zkvprd(a);
  // The report labels associated rows from the block the design hands back.
  if (!a.association.empty())
    keep_association(a.association.n1, a.association.n2, a.association.records, a.association.bases,
                     a.association.levels, a.association.nest, workin::neq);
  return st;
}

PredictionArea prediction_area(const CycleArgs& c) {
  PredictionArea p;
  const int32_t n = std::max(workin::npvals, 1);
  if (workdp::lpcode >= 1 && workdp::lpcode + 2 * int64_t{n} - 1 <= c.xik.size())
    p.pcode = c.xik.sub(workdp::lpcode, 2 * int64_t{n});
  // The vector from the word that held the sentinel, the profile right
  // behind it (as the absorption in the final iteration left them).
  const int64_t at = workdp::lxbvrb;
  const int64_t len = std::max<int64_t>(workin::lenprc, 1);
  if (at >= 1 && at + n - 1 <= c.xk.size()) p.pvec = c.xk.sub(at, n);
  if (at >= 1 && at + n + len - 1 <= c.xk.size()) p.profile = c.xk.sub(at + n, len);
  return p;
}

ReportInputs report_inputs(const CycleArgs& c, const ReportTables& t) {
  ReportInputs r;
  const int32_t nt = std::max(workin::nfactp, 1);
  r.wald = t.ftable;
  // The denominator df stand in the table only when the Wald tests formed
  // them (the DDF area is then kept for the report): the count is the
  // number of dense terms that have one.
  if (t.ddf_offset > 0 && t.ftable.size() >= 4 * int64_t{workin::nfactp})
    for (int32_t q = 1; q <= workin::nfactd && q <= workin::nfactp; ++q)
      if (t.ftable(3 * int64_t{workin::nfactp} + q) > 0.0) ++r.wald_count;
  const int64_t submds = static_cast<int64_t>(workdp::submds);
  if (submds >= 0 && submds + nt <= c.xik.size()) r.submodels = c.xik.sub(submds + 1, nt);
  // The marker list: the term types the design reads (non-zero for a
  // random term).  A random term at the default code enters a prediction
  // only where the design's averaging rule takes it in, so the preamble
  // does not announce it as included.
  const int64_t tyfact = workin::tyfact;
  if (tyfact >= 0 && tyfact + nt <= c.xik.size()) r.markers = c.xik.sub(tyfact + 1, nt);
  // The transformation offsets: a marker factor's code -(c + 1) names
  // entry c + 1 of the set-up area that holds its marker positions, where
  // the PREDICT parser found them.
  r.offsets = c.xk;
  r.assoc = kept_association();
  return r;
}

int32_t wired_zkvprr(const CycleArgs& c, const ReportTables& t) {
  kv::predict::ReportArgs a;
  const PredictionArea area = prediction_area(c);
  a.pcode = area.pcode;
  a.pvec = area.pvec;
  a.profile = area.profile;
  // The sentinel still in place: the final iteration formed no predicted
  // values, and a table of them would be taken for results.
  if (a.pvec.size() < 1 || a.pvec(1) == kv::predict::kPredictSentinel) {
    workch::errtxt = "Predicted values were not formed in the final iteration";
    zkverror(workch::errtxt.trimmed(), errlev::kError);
    units::write_line(units::kListing, " Error: Predicted values were not formed in the final iteration");
    return 1;
  }
  const ReportInputs in = report_inputs(c, t);
  a.wald = in.wald;
  a.wald_count = in.wald_count;
  a.markers = in.markers;
  a.submodels = in.submodels;
  a.offsets = in.offsets;
  a.assoc = in.assoc;
  a.assoc_length = in.assoc.size();
  a.nycol = workin::nycol;
  // The stored rows of one table: at most every prediction, with a label
  // column per prediction factor and the value and its standard error.
  std::vector<double> work(static_cast<size_t>(std::max(workin::npvals, 1)) *
                               static_cast<size_t>(std::max(workin::nfinmd, 0) + 2),
                           0.0);
  a.work = kv::RealView(work.data(), static_cast<int64_t>(work.size()));
  a.available = c.nk - workdp::lxbase;
  a.labels = job_label_tables(c.labels, c.xik, c.xk, c.xi);
  a.responses = c.uk;
  a.x = c.xk;
  a.xi = c.xik;
  kv::predict::zkvprr(a);
  return 0;
}

}  // namespace kv::analysis
