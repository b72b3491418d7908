// XFA variance display (see xfadisplay.h).  Only the first ten factors are
// shown and counted.  Bar position p stands for an explained share of
// 2 (p - 1) per cent; factor k marks the position its running share
// reaches, unless an earlier factor already marked it.
#include "graphics/xfadisplay.h"

#include <algorithm>
#include <string>

#include "foundation/ffmt.h"
#include "foundation/units.h"

namespace units = kv::units;
using kv::ffmt::F;
using kv::ffmt::I;

namespace {

constexpr int32_t kMaxFactors = 10;

// One line: level number, bar, total, explained per cent, psi, loadings;
// one decimal for a total above 100, four otherwise.
void level_line(int32_t stream, int32_t level, std::string_view bar, double total, double percent,
                const double* rest, int32_t nrest) {
  const int d = total > 100 ? 1 : 4;
  std::string line = I(level, 4) + " " + kv::ffmt::A(bar, 52) + F(total, 10, d) + F(percent, 6, 1);
  for (int32_t k = 0; k < nrest; ++k) line += F(rest[k], 10, d);
  units::write_line(stream, line);
}

}  // namespace

void aixfad(kv::RealView parameters, int32_t size, int32_t order, int32_t stream, std::string_view name) {
  namespace kept = kv::graphics::kept;
  const int32_t K = order, L = size - order;
  if (K < 0 || L < 1) return;
  const int32_t Fn = std::min(K, kMaxFactors);
  auto psi = [&](int32_t w) { return parameters(w); };
  auto lambda = [&](int32_t w, int32_t k) { return parameters(static_cast<int64_t>(k) * L + w); };
  // 1. Heading.
  units::write_line(stream, "");
  units::write_line(stream, " DISPLAY of variance partitioning for XFA structure in " +
                                std::string(name.substr(0, std::min<size_t>(name.size(), 24))));
  std::string bar_head = " Lvl  |";
  for (int k = 0; k < 9; ++k) bar_head += "----+";
  units::write_line(stream, bar_head + "----|  TotalVar %expl    PsiVar  Loadings");
  // 2. Each level.
  kept::AVE.fill(0);
  double rest[kMaxFactors + 1];
  for (int32_t w = 1; w <= L; ++w) {
    kept::GRID = "|" + std::string(49, ' ') + "|";
    double T = psi(w);
    for (int32_t k = 1; k <= Fn; ++k) T += lambda(w, k) * lambda(w, k);
    double c = 0;
    if (T > 0 && Fn >= 1) {
      for (int32_t k = 1; k <= Fn; ++k) {
        c += lambda(w, k) * lambda(w, k);
        const auto p = static_cast<int32_t>(50 * c / T + 1.5);
        if (p > 51) break;
        if (kept::GRID[p] == ' ' || kept::GRID[p] == '|') kept::GRID[p] = static_cast<char>('0' + k);
      }
    }
    // A total of exactly 0 explains nothing.
    const double frac = T != 0 && c != 0 ? c / T : 0.0;
    rest[0] = psi(w);
    for (int32_t k = 1; k <= Fn; ++k) rest[k] = lambda(w, k);
    level_line(stream, w, kept::GRID.view(), T, 100 * frac, rest, Fn + 1);
    kept::AVE(1) += T;
    kept::AVE(2) += frac;
    for (int32_t k = 0; k <= Fn; ++k) kept::AVE(3 + k) += rest[k];
  }
  // 3-4. Averages.
  for (int32_t k = 1; k <= Fn + 3; ++k) kept::AVE(k) /= L;
  kept::AVE(2) *= 100;
  kept::GRID = "|----+----+----+----+----+----+----+----+-- Average";
  level_line(stream, 0, kept::GRID.view(), kept::AVE(1), kept::AVE(2), &kept::AVE(3), Fn + 1);
}
