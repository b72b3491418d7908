// The residual analyses of a fit, section by section (see residual_checks.h):
// the graphics set up when a plot is wanted and not yet prepared, then per
// section: the polar variogram of a distance-based section with registered
// coordinates; otherwise, for a section of two components, the residual
// covariance matrices (with !SPA), then the residual check on the section's
// residuals and the fitted values the report printed, then the spatial
// diagnostics of the grid while every component met so far has a model
// code below 7.
#include "analysis/residual_checks.h"

#include <algorithm>
#include <string>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/kvconst.h"
#include "foundation/largepages.h"
#include "foundation/modelcodes.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "analysis/iteration_pass.h"
#include "foundation/blocks/workdp.h"
#include "graphics/auto2d.h"
#include "graphics/plotpage.h"
#include "graphics/polarvariogram.h"
#include "graphics/reschk.h"
#include "graphics/varres.h"

namespace kv::analysis {
namespace {

std::vector<double>& fitted_store() {
  static std::vector<double> v;
  return v;
}

// A distance-based section whose coordinates are registered: an external
// matrix record, from the third on, of the section's size and kind 6000 + s.
// Its record number, 0 when there is none.
int32_t registered_distance(int32_t s, const kv::StructEntry& first) {
  if (first.model() != vmodel::kDistance || workin::nainv < 3) return 0;
  for (int32_t k = 3; k <= std::min(workin::nainv, 100); ++k) {
    kv::ExtRecord r(kvr_constants::lcainv, k);
    if (r.size() == first.size() && r.form() == 6000 + s) return k;
  }
  return 0;
}

// The polar variogram of the residuals of a distance-based section.
void polar_variogram(const CycleArgs& a, int32_t s, int32_t k, kv::RealView res) {
  const kv::ExtRecord r(kvr_constants::lcainv, k);
  const int32_t points = static_cast<int32_t>(r.size());
  // The record's positions count from the whole workspace.
  const int32_t dims = kv::SpatialRecord{a.xi, r.index()}.dims();
  if (points < 1 || points > res.size() || dims < 1 || r.first() < 1 ||
      r.first() + int64_t{points} * dims - 1 > a.x.size())
    return;
  kv::graphics::SpatvgArgs v;
  v.section = s;
  v.coords = a.x.sub(r.first(), int64_t{points} * dims);
  v.points = points;
  v.dims = dims;
  v.values = res.sub(1, points);
  v.graphics = worklg::resan;
  v.name = alphacommon::factor(1).view();
  v.sectors = workin::vgsectors;
  spatvg(v);
}

// The covariance matrices of a section of two components: entries e1 and
// e1 + 1 of the structure table.
void covariance_matrices(const CycleArgs& a, kv::IntView structab, int32_t s, int32_t e1, kv::RealView res) {
  const kv::StructEntry first(structab, e1, workin::lstruc), second(structab, e1 + 1, workin::lstruc);
  const int32_t d1 = first.size(), d2 = second.size();
  if (d1 < 1 || d2 < 1 || int64_t{d1} * d2 > res.size()) return;
  kv::graphics::VarresArgs v;
  v.section = s;
  v.resid = res.sub(1, int64_t{d1} * d2);
  v.d1 = d1;
  v.d2 = d2;
  v.model = second.model();
  const kv::Int64View h = last_structure_handles;
  if (h.size() >= int64_t{e1 + 1} * kv::MatrixHandle::kWords) {
    const kv::HandleTriple m = kv::MatrixHandle(h, e1 + 1).matrix();
    v.fitted_code = static_cast<int32_t>(m.kind());
    v.fitted_pos = m.position();
  }
  if (workdp::lxbase >= 1 && workdp::lxbase <= a.xk.size()) v.store = a.xk.sub(workdp::lxbase);
  v.nedf = workin::nedf;
  v.label = "Residuals   ";
  varres(v);
}

// The spatial diagnostics of a grid section: rows by the first component,
// columns by the second; the section's residual variance is the scale times
// its variance parameter, the scale alone for a single section.
void grid_diagnostics(const kv::SectionRecord& sr, const kv::StructEntry& second, int32_t code, kv::RealView res) {
  const int32_t rows = sr.records(), nc = second.size();
  if (nc < 1 || rows % nc != 0) return;
  double variance = workdp::sigma2;
  if (workin::nsect > 1 && sr.var() >= 1 && sr.var() <= workin::ngamma) variance *= facode::gammas(sr.var());
  kv::graphics::Auto2dArgs g;
  g.section = code;
  g.resid = res;
  g.variance = &variance;
  g.nr = rows / nc;
  g.nc = nc;
  g.maxlag = 12;
  g.nedf = workin::nedf;
  g.graphics = &worklg::resan;
  g.spatial = worklg::spatial;
  g.twoway = worklg::twoway;
  g.label = "Residuals";
  auto2d(g);
}

}  // namespace

void keep_fitted_values(kv::RealView fitted) {
  std::vector<double>& kept = fitted_store();
  if (kept.capacity() < size_t(fitted.size())) {
    // Fresh memory for a run's records: taken in large pages.
    kept = {};
    kept.reserve(size_t(fitted.size()));
    kv::advise_large_pages(kept.data(), size_t(fitted.size()) * sizeof(double));
  }
  kept.assign(fitted.begin(), fitted.end());
}

const std::vector<double>& kept_fitted_values() { return fitted_store(); }

SectionCheck section_check(int32_t s, int32_t nsect, int32_t rows, int32_t nspat, int32_t ntr, int32_t ntrt,
                           int32_t icycle, bool cycles) {
  SectionCheck c;
  const int32_t cycle = cycles || icycle >= 2 ? icycle : 0;
  c.code = s + (nsect > 9 ? 100 : 10) * cycle;
  c.records = rows;
  const int32_t traits = ntr > 1 ? ntr : ntrt;
  if (ntr == 1 && nspat == 2) {
    c.list = false;  // the spatial diagnostics list the large residuals themselves
  } else if (ntrt > 1 && traits >= 2 && traits <= 12 && rows % traits == 0) {
    c.traits = traits;
    c.records = rows / traits;
  }
  return c;
}

int32_t residual_analyses(const CycleArgs& a) {
  if (istar8::lres <= 0 || workin::nsect < 1 || workin::nrow < 1) return 0;
  if (facode::grstate < 0 && worklg::resan) plotio(worklg::resan);
  const kv::IntView structab =
      a.xik.sub(workin::kstruc + 1, std::max<int64_t>(int64_t{workin::lstruc} * workin::nstruc, 1));
  const kv::IntView sections = a.xik.sub(workin::ksect + 1, int64_t{kv::SectionRecord::kWords} * workin::nsect);
  const int64_t nrow = workin::nrow;
  const std::vector<double>& kept = fitted_store();
  const bool cycles = workin::redo + facode::ncycle >= 1;
  int64_t offset = 0;
  int32_t largest = -1000;  // the largest model code of the grid components met so far
  for (int32_t s = 1; s <= workin::nsect; ++s) {
    const kv::SectionRecord sr(sections, s);
    const int32_t rows = sr.records();
    if (rows < 1 || offset + rows > nrow) break;
    const kv::StructEntry first(structab, sr.first(), workin::lstruc);
    kv::RealView res = a.xk.sub(istar8::lres + offset + 1, rows);
    if (const int32_t k = registered_distance(s, first); k > 0) {
      polar_variogram(a, s, k, res);
      offset += rows;
      continue;
    }
    const bool grid = workin::nspat == 2 && sr.first() + 1 <= workin::nstruc;
    if (grid) {
      largest = std::max({largest, first.model(), kv::StructEntry(structab, sr.first() + 1, workin::lstruc).model()});
      if (worklg::spatial) covariance_matrices(a, structab, s, sr.first(), res);
    }
    const SectionCheck c = section_check(s, workin::nsect, rows, workin::nspat, facode::ntr, facode::ntrt,
                                         facode::icycle, cycles);
    kv::RealView extra1 = a.xk.sub(istar8::lres + nrow + offset + 1, rows);
    kv::RealView extra2 = a.xk.sub(istar8::lres + 2 * nrow + offset + 1, rows);
    std::vector<double> fitted(size_t(rows), kv::kMissing);
    for (int64_t i = 0; i < rows && offset + i < int64_t(kept.size()); ++i) fitted[size_t(i)] = kept[size_t(offset + i)];
    std::vector<double> work(size_t(1700 + c.traits), 0.0);
    reschk(c.code, res, extra1, extra2, kv::RealView(fitted.data(), rows, "fitted values"), c.records, c.traits,
           kv::RealView(work.data(), int64_t(work.size()), "residual check work"), kv::units::kRes, worklg::resan,
           c.list, kv::kMissing, worklg::testmode, workin::rinvflag);
    if (grid && facode::ntr == 1 && largest < 7)
      grid_diagnostics(sr, kv::StructEntry(structab, sr.first() + 1, workin::lstruc), c.code, res);
    offset += rows;
  }
  return 0;
}

}  // namespace kv::analysis
