// Fixed-effects summary, selection indexes and the .vrb file; see
// fixedsum.h.  Reads the workspace through the offsets of istar8, workdp and
// workin::selindex; changes only the .vrb rows it rescales.
#include "report/fixedsum.h"

#include <cmath>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/packed.h"
#include "foundation/records.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "report/vctable.h"

namespace f = kv::ffmt;
namespace u = kv::units;

// Forms the quadratic form w'Cw over the equations q1, q1 + stride and so on. It visits only pairs
// with j < i and doubles them, so c must be symmetric. For w = (1, -1) it gives c11 + c22 - 2 c12,
// the variance of a difference, before sigma2 is applied. A zero weight costs no lookup.
double getcii(std::span<const double> w, int32_t q1, int32_t stride, const CiiLookup& c, double sigma2) {
  double sum = 0.0;
  const auto n = static_cast<int32_t>(w.size());
  for (int32_t i = 1; i <= n; ++i) {
    const double vi = w[static_cast<size_t>(i - 1)];
    if (vi == 0.0) continue;
    const int32_t qi = q1 + (i - 1) * stride;
    sum += vi * vi * c(qi, qi);
    for (int32_t j = 1; j < i; ++j) {
      const double vj = w[static_cast<size_t>(j - 1)];
      if (vj != 0.0) sum += 2.0 * vi * vj * c(qi, q1 + (j - 1) * stride);
    }
  }
  return sigma2 * sum;
}

void selind(const SelindArgs& a) {
  const int32_t N = a.ntrait;
  const bool layout_a = a.inter4 == N;
  const int32_t nind = layout_a ? a.inter3 : a.inter4;
  const int32_t ind_factor = layout_a ? a.fac1 : a.fac2;
  // The term's equations run with its first factor fastest: with the
  // traits second an individual's traits lie inter3 equations apart, with
  // the traits first they are consecutive.
  const int32_t stride = layout_a ? a.inter3 : 1;
  // With inter3 = 3 individuals and inter4 = 2 traits, individual 2 reads solutions 2 and 5; with
  // the traits first (inter3 = 2, inter4 = 3) it reads 3 and 4.
  for (int32_t l = 1; l <= nind; ++l) {
    const int32_t first = layout_a ? l : (l - 1) * N + 1;  // within the term
    std::string line(flname(ind_factor, l, *a.labels).view());
    for (int32_t k = 1; k <= a.nidx; ++k) {
      const std::span<const double> c = a.weights.subspan(static_cast<size_t>((k - 1) * N), static_cast<size_t>(N));
      double value = 0.0;
      for (int32_t j = 1; j <= N; ++j) value += c[static_cast<size_t>(j - 1)] * a.sol(first + (j - 1) * stride);
      // Solutions are numbered within the term but c takes equation numbers, so solution `first`
      // is equation e0 + first - 1. The stride must be the one used for the solutions.
      const double var = getcii(c, a.e0 + first - 1, stride, a.cii, a.sigma2);
      // A variance that comes out slightly negative prints a standard error of 0 instead of a NaN.
      line += f::F(value, 10, 4) + f::F(std::sqrt(std::max(var, 0.0)), 10, 4);
    }
    u::write_line(a.unit, line);
  }
}

namespace {

// Marks a term without a level list; its rows are then labelled by level number.
constexpr int64_t kNoList = -99999;

double pos(kv::RealView x, int64_t base, int64_t i, int64_t j) { return x(base + kv::packed_sym(i, j) - 1); }

// First label slot of a term's level list and its sort-map offset.
void level_list(int32_t fk, int64_t& b, int64_t& sort) {
  // Set before the tests, so each early return leaves the caller with "no list, no sort map".
  b = kNoList;
  sort = 0;
  const int32_t kind = facode::inter(1, fk);
  if ((kind >= -27 && kind <= -24) || facode::nlev(fk) < 1) return;
  // The third component holds the term's data column less one.
  const int32_t col = facode::inter(3, fk) + 1;
  const int32_t L = col >= 1 ? facode::trbase(col) : 0;
  if (L < 1) return;
  const kv::ListKey key(reord::fllkey, L);
  b = key.first();
  if (kind == -15) b += facode::inter(4, fk) - 1;
  // A sort offset of 1 or less counts as no map, and levels are then taken in their natural order.
  sort = key.sort() > 1 ? key.sort() : 0;
}

std::string padded(std::string_view s, size_t w) {
  std::string r(s.substr(0, std::min(s.size(), w)));
  r.resize(w, ' ');
  return r;
}

// The index request lies around word selindex: the number of weights just before it, the term's
// number in it, and the weights from the next word on, m for each index in turn.
void selection_file(const FixedSummaryArgs& a, int32_t fk, int32_t e0) {
  kv::RealView x = a.x;
  const int32_t n = nint(x(workin::selindex - 1));
  const int32_t i3 = facode::inter(3, fk), i4 = facode::inter(4, fk);
  // The smaller of the two sizes is taken as the number of traits. With i3 = 100 and i4 = 3, d is
  // 4, m is 3 and 5 - d points to the first factor, the individuals.
  const int32_t d = i3 > i4 ? 4 : 3;
  const int32_t m = facode::inter(d, fk);
  // The weights must divide into whole sets of m: 6 weights for 3 traits make two indexes, 7 are
  // refused. The m < 1 test has to come before the remainder, which would otherwise divide by
  // zero.
  if (facode::nlev(fk) != 0 || m < 1 || n % m != 0) {
    zkverror("Selection Index calculation failed", errlev::kNotice);
    return;
  }
  const int32_t nidx = std::min(n / m, 20);
  Separator sep;
  if (!opentxtcsv(u::kShort, job_base(), "sli", 0, sep, alphacommon::posi.trimmed())) return;
  const int64_t w0 = workin::selindex + 1;
  if (kv::trim(alphacommon::posi.view()) == "ASIS") {
    std::string head = f::A(padded(alphacommon::factor(facode::inter(5 - d, fk)).view(), 48), 32);
    for (int32_t k = 1; k <= nidx; ++k) head += f::A("Index", 8) + f::I(k, 2) + f::A("SE", 10);
    u::write_line(u::kShort, head);
    u::write_line(u::kListing, " Coefficients for indexes written to " + job_base() + ".sli");
    for (int32_t k = 1; k <= nidx; ++k) {
      std::string line = f::I(k, 6);
      for (int32_t j = 1; j <= m; ++j) line += f::F(x(w0 + int64_t{k - 1} * m + j - 1), 9, 4);
      u::write_line(u::kListing, line);
    }
  }
  SelindArgs s;
  s.sol = x.sub(istar8::lsoln + e0, facode::flevel(fk) > 0 ? facode::flevel(fk) : int64_t{i3} * i4);
  s.ntrait = m;
  // A view into the workspace, so the weights must stay in place until selind returns.
  s.weights = std::span<const double>(&x(w0), static_cast<size_t>(nidx) * static_cast<size_t>(m));
  s.nidx = nidx;
  s.inter3 = i3;
  s.inter4 = i4;
  s.fac1 = facode::inter(1, fk);
  s.fac2 = facode::inter(2, fk);
  s.e0 = e0;
  s.labels = a.labels;
  s.cii = a.cii;
  s.sigma2 = workdp::sigma2;
  s.unit = u::kShort;
  selind(s);
  u::close(u::kShort);
}

}  // namespace

void fixed_summary(const FixedSummaryArgs& a) {
  kv::RealView x = a.x;
  const int64_t base = workdp::lxbase;
  const int32_t neqdf = workin::neqdf;
  // Integer division: up to 10 dense equations give 0 and the table is printed whatever brief is.
  // With 25 equations, brief = 0 gives 2 and no table, while brief = -1 gives 0 and the table.
  const bool table = (neqdf / 11) * (workin::brief + 1) < 1;
  if (table) {
    u::write_line(u::kListing, "");
    u::write_line(u::kListing, std::string(21, ' ') + "Solution       Standard Error    T-value     T-prev");
  }
  const LabelTables* t = a.labels;
  int32_t last = 1;        // last dense row of the terms before
  int32_t e = 0;           // solution index of the last equation before
  int32_t suspicious = 0;
  for (int32_t k = 1; k <= workin::nfactp; ++k) {
    const int32_t L = smllcm::rlevel(k), q = smllcm::noeff(k), fk = workin::neword(k);
    const int32_t first = last + 1, lastrow = last + L;
    const int32_t e0 = e + 1;
    last = lastrow;
    e += L;
    // Skipped only after last and e have moved on; otherwise the rows and solutions of later terms
    // would be misaligned.
    if (q == 0) continue;
    const std::string name(alphacommon::factor(fk).view());
    // Variances are read from the dense block only up to row neqdf, so a term reaching past it
    // gets a count of its effects instead of a table.
    if (lastrow > neqdf) {
      if (workin::selindex >= 1 && fk == nint(x(workin::selindex))) selection_file(a, fk, e0);
      int32_t z = 0, g = 0;
      for (int32_t j = e0; j < e0 + L; ++j) {
        if (x(istar8::lsoln + j) != 0.0) continue;
        ++z;
        // A zero solution whose lpev word is zero too counts as singular; that count takes
        // precedence in the message below.
        if (x(istar8::lpev + j) == 0.0) ++g;
      }
      const std::string head = f::I(fk, 4) + " " + f::A(padded(name, 48), 31) + f::I(q, 8) + " effects fitted";
      if (g > 0) {
        u::write_line(u::kListing, head + " (+" + f::I(g, 8) + " singular)");
      } else if (z > 0) {
        u::write_line(u::kListing, head + " (" + f::I(z, 8) + " are zero)");
      } else {
        u::write_line(u::kListing, head);
      }
      continue;
    }
    if (table) u::write_line(u::kListing, f::I(fk, 4) + " " + f::A(padded(name, 48), 30));
    int64_t b = kNoList, sort = 0;
    if (table) level_list(fk, b, sort);
    // Runs even without a table, because the suspicious standard errors are still counted.
    for (int32_t r = first; r <= lastrow; ++r) {
      const double v = pos(x, base, r, r);
      // Written as a negation so that a NaN is skipped along with zero and negative diagonals,
      // before the square root and division.
      if (!(v > 0.0)) continue;
      // Dense row r belongs to equation r - 1, since the terms start at row 2.
      const double sol = x(istar8::lsoln + r - 1);
      const double se = std::sqrt(v * a.scale);
      const double tv = sol / se;
      if (v > 1000.0 && std::abs(tv) < static_cast<double>(0.001f)) ++suspicious;
      if (!table) continue;
      int64_t lambda = r - first + 1;
      std::string line;
      if (b == kNoList) {
        line = f::I(lambda, 21);
      } else {
        const int64_t lv = sort > 0 ? levord(t->intlabels, sort + lambda) : lambda;
        // The start of the list decides for all its levels: past maxfll the labels are integers,
        // otherwise text slots.
        if (b > t->maxfll) {
          line = f::I(t->intlabels(b + lv), 21);
        } else {
          line = " " + f::A(padded(slot_text(*t, b + lv), static_cast<size_t>(std::max(t->lablength, 1))), 20);
        }
      }
      line += f::G(sol, 15, 6) + f::G(se, 15, 6) + f::F(tv, 10, 2);
      // T-prev tests the step from the previous level. With both variances 2, covariance 1 and
      // scale 1, dv is 2, so a step of 3 prints 2.12. It stays blank for a term's first row.
      if (r > first) {
        const double vp = pos(x, base, r - 1, r - 1);
        const double dv = (vp + v - 2.0 * pos(x, base, r, r - 1)) * a.scale;
        if (vp > 0.0 && dv > 0.0) line += f::F((sol - x(istar8::lsoln + r - 2)) / std::sqrt(dv), 10, 2);
      }
      u::write_line(u::kListing, line);
    }
  }
  if (suspicious > 10) {
    for (int unit : {u::kListing, u::kScreen}) {
      u::write_line(unit, "");
      u::write_line(unit, " Warning: Standard Errors of fixed effects appear too large.  It is");
      u::write_line(unit, "          possible that Kavrel has failed to detect a singularity.");
      u::write_line(unit, "          Use the !TOLERANCE qualifier to modify this.");
    }
  }
}

// Scaling changes the block that fixed_summary reads and scales itself, so that summary must come
// first. If the file can't be opened, the return comes before any scaling.
void write_vrb(kv::RealView x, bool gamma, double scale) {
  Separator sep;
  if (!opentxtcsv(u::kShort, job_base(), "vrb", 0, sep, alphacommon::posi.trimmed())) return;
  const int64_t base = workdp::lxbase;
  const int64_t n0 = std::abs(workdp::aiopt(3));
  const int32_t N = gamma ? workin::neqdf : workin::neqd;
  // With n0 set, each element is taken from n0 words earlier; otherwise the block is scaled in
  // place, and a second call would scale it again. Row and column 1 are left as they are in both
  // cases.
  if (n0 >= 1) {
    for (int32_t r = 2; r <= N; ++r)
      for (int32_t c = 2; c <= r; ++c) {
        const int64_t p = base + kv::packed_lower(r, c) - 1;
        x(p) = x(p - n0) * (gamma ? scale : 1.0);
      }
  } else if (gamma) {
    for (int32_t r = 2; r <= workin::neqdf; ++r)
      for (int32_t c = 2; c <= r; ++c) x(base + kv::packed_lower(r, c) - 1) *= scale;
  }
  std::string line;
  for (int64_t i = 0; i < workdp::lssp; ++i) {
    line += f::E(static_cast<double>(static_cast<float>(x(base + i))), 15, 6);
    if ((i + 1) % 5 == 0) {
      u::write_line(u::kShort, line);
      line.clear();
    }
  }
  // Writes the last, partly filled line: 12 values make two lines of five and one of two.
  if (!line.empty()) u::write_line(u::kShort, line);
  u::close(u::kShort);
}
