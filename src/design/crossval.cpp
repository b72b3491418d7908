// k-fold cross-validation (see crossval.h): the settings check and the fold
// map (crossvala), the effects kept per cycle (crossvalb) and the table with
// its correlation (crossvalc).
#include "design/crossval.h"

#include <cmath>
#include <string>

#include "datain/recordstore.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/units.h"

namespace units = kv::units;
using kv::ffmt::F;
using kv::ffmt::I;
using kv::ffmt::I0;

namespace {

KcvArea area;

// At the 11th mapping error the pass ends; from the 10th on the
// cross-validation is cancelled.
constexpr int32_t kErrorsCancelling = 10;
constexpr int32_t kErrorsEnding = 11;

std::string name_of(int32_t t) {
  if (t < 1 || t > kv::kMaxFactors) return "";
  return std::string(alphacommon::factor(t).trimmed());
}

// The record column of field or factor t.
int32_t column_of(int32_t t) { return facode::inter(3, t) + 1; }

// The fold of every level of the KCV factor from the first record of each
// level; a later record of the level in another fold is an error.
void kcvmap(kv::RealView x, kv::IntView xi) {
  const int32_t kcv = workin::kfldcrssvldtn;
  const int32_t d = area.d;
  const int32_t level_column = column_of(kcv);
  const int32_t fold_column = column_of(workin::nfilc);
  std::vector<double> buffer(static_cast<size_t>(std::max(1, reord::lbin)));
  kv::RealView b(buffer.data(), static_cast<int64_t>(buffer.size()));
  std::vector<bool> fixed(static_cast<size_t>(d), false);
  int32_t errors = 0;
  for (int32_t i = 1; i <= workin::nrow; ++i) {
    rstore(x, xi, b, -i);
    const double tv = (level_column >= 1 && level_column <= b.size()) ? b(level_column) : 0.0;
    const double uv = (fold_column >= 1 && fold_column <= b.size()) ? b(fold_column) : 0.0;
    // Truncated as the record holds them; a missing value truncates to 0.
    const int32_t t = std::fabs(tv) < 2e9 ? static_cast<int32_t>(tv) : 0;
    const int32_t u = std::fabs(uv) < 2e9 ? static_cast<int32_t>(uv) : 0;
    if (t < 1 || t > d) continue;
    int32_t& f = area.fold[static_cast<size_t>(t - 1)];
    if (!fixed[static_cast<size_t>(t - 1)]) {
      fixed[static_cast<size_t>(t - 1)] = true;
      f = u;
      continue;
    }
    if (u == f) continue;
    ++errors;
    units::write_line(units::kListing, " Error: Invalid KCV mapping of " + name_of(kcv) + " to " +
                                           name_of(workin::nfilc) + " at data record " + I0(i) + ". ");
    units::write_line(units::kListing, "        Level " + I0(t) + " was previously associated with fold " +
                                           I0(f) + " and now fold " + I0(u));
    if (errors >= kErrorsEnding) break;
  }
  if (errors >= kErrorsCancelling) workin::kfldcrssvldtn = 0;
}

}  // namespace

KcvArea& kcv_area() { return area; }

void kcv_reset() { area = KcvArea{}; }

void crossvala(kv::RealView x, kv::IntView xi, int32_t records_read) {
  const int32_t kcv = workin::kfldcrssvldtn;
  if (kcv <= 0) return;
  const int32_t d = facode::flevel(kcv);
  // 1. Settings.
  if (workin::nfilc == 0 || (workin::excfilter == 0 && facode::icycle == 0)) {
    units::write_line(units::kListing, " Warning: !KCV ignored because !FILTER, !EXCLUDE and !CYCLE are not set.");
    workin::kfldcrssvldtn = 0;
    return;
  }
  if (facode::icycle <= 1) {
    // 2. The first cycle places the area and builds the fold map.
    const int64_t base = workdp::kyxz + 4 * static_cast<int64_t>(records_read - workin::nrow) + d + 100;
    workdp::kcvbase = base;
    workdp::kcvkey = 2 * (base + 2 * static_cast<int64_t>(d));
    workdp::kyxz = base;
    area = KcvArea{};
    area.d = std::max(0, d);
    area.table.assign(2 * static_cast<size_t>(area.d), kv::kMissing);
    area.fold.assign(static_cast<size_t>(area.d), 1);
    area.cycle_one_done = true;
    kcvmap(x, xi);
  } else if (!area.cycle_one_done || area.d != d) {
    // 3. The area must be the one the first cycle built for the same
    //    factor size; otherwise the effects cannot be matched to levels.
    const std::string text = " Notice: KCV workspace out of Kilter, KCV cancelled:";
    units::write_line(units::kListing,
                      text + I(workdp::kyxz, 8) + I(workdp::kcvbase, 8) + I(workdp::kyxz - workdp::kcvbase - 100, 8));
    units::write_line(units::kListing, text + I(facode::ntrt, 8) + I(records_read, 8) + I(workin::nrow, 8));
    workin::kfldcrssvldtn = 0;
  }
  // 4. The design area starts above the area.
  workdp::kyxz += 4 * static_cast<int64_t>(d);
}

void crossvalb(kv::RealView x, int64_t first) {
  if (!area.cycle_one_done || workin::kfldcrssvldtn <= 0) return;
  const int32_t folds = workin::nfilc >= 1 ? facode::flevel(workin::nfilc) : 0;
  const bool fold_cycle = facode::icycle <= folds;
  for (int32_t i = 1; i <= area.d; ++i) {
    if (fold_cycle && area.fold[static_cast<size_t>(i - 1)] != facode::icycle) continue;
    area.table[static_cast<size_t>(2 * i - (fold_cycle ? 2 : 1))] = x(first + i - 1);
  }
}

void crossvalc() {
  auto& w = workdp::prwts;
  for (int32_t k = 1; k <= 6; ++k) w(k) = 0.0;
  const int32_t kcv = workin::kfldcrssvldtn;
  const int u = units::kShort;
  // The caller opens the file; a file form that suppresses it leaves the
  // correlation to be reported all the same.
  const bool file = units::is_open(u);
  if (file) units::write_line(u, name_of(kcv) + " " + name_of(workin::nfilc) + " CVeffect StndEffect");
  for (int32_t i = 1; i <= area.d; ++i) {
    const double c = area.cv(i);
    const double s = area.standard(i);
    if (c == kv::kMissing) continue;
    const int decimals = std::fabs(c) + std::fabs(s) > 9000.0 ? 1 : 4;
    if (file)
      units::write_line(u, I(i, 6) + I(area.fold[static_cast<size_t>(i - 1)], 6) + F(c, 12, decimals) +
                               F(s, 12, decimals));
    if (s == kv::kMissing) continue;
    w(1) += 1.0;
    w(2) += c;
    w(3) += s;
    w(4) += c * c;
    w(5) += c * s;
    w(6) += s * s;
  }
  if (file) units::close(u);
  const double n = w(1);
  if (n <= 10.0) return;
  w(7) = w(4) - (w(2) / n) * w(2);
  w(8) = w(5) - (w(2) / n) * w(3);
  w(9) = w(6) - (w(3) / n) * w(3);
  if (w(7) * w(9) <= 1e-9) return;
  w(10) = w(8) / std::sqrt(w(7) * w(9));
  const std::string first_line = " Notice: k-fold Cross Validation for " + name_of(kcv);
  const std::string second_line = "         Correlation: " + F(w(10), 7, 4) + " based on " +
                                  I0(static_cast<int64_t>(n)) + " predicted values";
  for (const int s : {units::kScreen, units::kListing}) {
    units::write_line(s, first_line);
    units::write_line(s, second_line);
  }
}
