// The residual analyses of a fit, section by section (see residual_checks.h):
// the graphics set up when a plot is wanted and not yet prepared, then per
// section the residual check on the section's residuals and the fitted
// values the report printed.  The spatial diagnostics of two-dimensional
// sections and the polar variogram of distance-based sections are not in
// this build: each says so once per run, and the fit and its other results
// stand without them.
#include "analysis/residual_checks.h"

#include <algorithm>
#include <set>
#include <string>

#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/kvconst.h"
#include "foundation/modelcodes.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "graphics/plotpage.h"
#include "graphics/reschk.h"

namespace kv::analysis {
namespace {

std::vector<double>& fitted_store() {
  static std::vector<double> v;
  return v;
}

// A Notice on the listing, once per distinct text in a run.
void notice_once(const std::string& what) {
  static std::set<std::string> said;
  const std::string text = not_in_build(what);
  if (said.insert(text).second) kv::units::write_line(kv::units::kListing, " Notice: " + text);
}

// A distance-based section whose coordinates are registered: an external
// matrix record, from the third on, of the section's size and kind 6000 + s.
bool registered_distance(int32_t s, const kv::StructEntry& first) {
  if (first.model() != vmodel::kDistance || workin::nainv < 3) return false;
  for (int32_t k = 3; k <= std::min(workin::nainv, 100); ++k) {
    kv::ExtRecord r(kvr_constants::lcainv, k);
    if (r.size() == first.size() && r.form() == 6000 + s) return true;
  }
  return false;
}

}  // namespace

void keep_fitted_values(kv::RealView fitted) { fitted_store().assign(fitted.begin(), fitted.end()); }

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
  for (int32_t s = 1; s <= workin::nsect; ++s) {
    const kv::SectionRecord sr(sections, s);
    const int32_t rows = sr.records();
    if (rows < 1 || offset + rows > nrow) break;
    const kv::StructEntry first(structab, sr.first(), workin::lstruc);
    if (registered_distance(s, first)) {
      notice_once("The polar variogram of distance-based residual sections");
      offset += rows;
      continue;
    }
    const SectionCheck c = section_check(s, workin::nsect, rows, workin::nspat, facode::ntr, facode::ntrt,
                                         facode::icycle, cycles);
    kv::RealView res = a.xk.sub(istar8::lres + offset + 1, rows);
    kv::RealView extra1 = a.xk.sub(istar8::lres + nrow + offset + 1, rows);
    kv::RealView extra2 = a.xk.sub(istar8::lres + 2 * nrow + offset + 1, rows);
    std::vector<double> fitted(size_t(rows), kv::kMissing);
    for (int64_t i = 0; i < rows && offset + i < int64_t(kept.size()); ++i) fitted[size_t(i)] = kept[size_t(offset + i)];
    std::vector<double> work(size_t(1700 + c.traits), 0.0);
    reschk(c.code, res, extra1, extra2, kv::RealView(fitted.data(), rows, "fitted values"), c.records, c.traits,
           kv::RealView(work.data(), int64_t(work.size()), "residual check work"), kv::units::kRes, worklg::resan,
           c.list, kv::kMissing, worklg::testmode, workin::rinvflag);
    if (workin::nspat == 2 && (worklg::spatial || facode::ntr == 1))
      notice_once("Spatial residual analysis (residual covariance, variogram, row and column faces)");
    offset += rows;
  }
  return 0;
}

}  // namespace kv::analysis
