// zkvvodped: the A-inverse with selfing generations, and the dominance and
// epistatic structures of a mode:
//
//   mode    entry   name           form    content
//   all     1       (A-inverse)    sparse  compressed rows
//   1       k       "Dominance"    dense   D, inverted
//   2..6    k       "BetFamInv"    dense   between-family B, inverted
//   2..6    k+1     "DomWIfam"     diag    inverse within-family variances
//   3..6    k+2     "Genetic_Di"   diag    1/(F(1-F))
//   4..6    k+3     "Genetic_E"    diag    1/F^2
//   5, 6    k+4     "Cov_AD"       dense   diag(2F), inverted
//   6       k+5     "H_Dominance"  dense   diag(F), inverted
//
// Before and after: see dominance.h.  The dense A is kept only for the
// identities that are parents (every identity with mode 5 or 6), in the
// workspace above the structures while the pass runs.
#include "pedigree/dominance.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "pedigree/matrixtable.h"
#include "linalg/densinv.h"

namespace units = kv::units;

namespace {

enum Struct { kDom, kBet, kWithin, kDi, kE, kCovAD, kHDom, kStructs };
const char* const kNames[kStructs] = {"Dominance", "BetFamInv", "DomWIfam", "Genetic_Di",
                                      "Genetic_E", "Cov_AD", "H_Dominance"};
const char kLetterBefore[kStructs] = {'4', '2', 'W', 'I', 'E', '3', '8'};
const char kLetterAfter[kStructs] = {'D', 'B', 0, 0, 0, 'C', 'H'};
// zkvsmi's mode for the inverse with rows and columns in their given order.
constexpr int32_t kSmiInverseInOrder = -100;

bool formed(int s, int mode) {
  switch (s) {
    case kDom: return mode == 1;
    case kBet: case kWithin: return mode >= 2;
    case kDi: return mode >= 3;
    case kE: return mode >= 4;
    case kCovAD: return mode >= 5;
    case kHDom: return mode >= 6;
  }
  return false;
}

struct Layout {
  int64_t first[kStructs] = {};  // real position of the first value (0: not formed)
  int64_t order[kStructs] = {};  // order of the matrix
};

// The pass's state: dense positions and the dense A.
struct DenseA {
  kv::RealView x;
  int64_t base = 0;            // real position before the packed A
  std::vector<int32_t> pos;    // dense position of each identity (0 none)
  std::vector<int32_t> ident;  // identity at each dense position
  // zkvvodped::getaij
  double getaij(int32_t i, int32_t j) const {
    if (i <= 0 || j <= 0) return 0.0;
    const int64_t pi = pos[i], pj = pos[j];
    if (pi == 0 || pj == 0) return 0.0;
    return x(base + kv::packed_sym(pi, pj));
  }
  // zkvvodped::addarow: row of j from the rows of its parents.
  void addarow(int32_t j, int32_t s, int32_t d, double c1, double c2, double ajj) {
    const int64_t pj = pos[j];
    for (int64_t q = 1; q < pj; ++q) {
      const int32_t i = ident[q];
      x(base + kv::packed_lower(pj, q)) = c1 * getaij(s, i) + c2 * getaij(d, i);
    }
    x(base + kv::packed_lower(pj, pj)) = ajj;
  }
};

// zkvvodped::writegiv: a packed lower triangle (row, column, value per
// line) or a diagonal (one value per line), written whole or not at all.
void writegiv(const std::string& path, kv::RealView x, int64_t first, int64_t order, bool dense) {
  if (units::open(units::kData, path, {.atomic = true}) != 0) {
    zkverror("Cannot open " + path, errlev::kWarning);
    return;
  }
  if (dense) {
    for (int64_t i = 1; i <= order; ++i)
      for (int64_t j = 1; j <= i; ++j)
        units::write_line(units::kData, kv::ffmt::I(i, 6) + kv::ffmt::I(j, 6) +
                                            kv::ffmt::G(x(first - 1 + kv::packed_lower(i, j)), 16, 8));
  } else {
    for (int64_t i = 1; i <= order; ++i) units::write_line(units::kData, kv::ffmt::G(x(first - 1 + i), 15, 8));
  }
  units::close(units::kData);
}

}  // namespace

void zkvvodped(kv::IntView ped, int32_t n, kv::ExtRecord::Table& table, int32_t nainv,
               kv::Fixed1<kv::Text<12>, 128>& smodel, int64_t xpos, int32_t& xflag,
               kv::IntView xi, kv::RealView x, int64_t& kyxz, const kv::RowListStore& store,
               int64_t limit, int32_t& nout, int32_t mgs, int32_t mode, int32_t print,
               std::string_view base, int32_t& status, std::vector<double>* inbreeding,
               std::vector<int32_t>* families) {
  status = 0;
  nout = n;
  xflag = xpos > 0 ? 1 : 0;
  mode = std::clamp(mode, 1, 6);
  const double c1 = 0.5, c2 = mgs == 1 ? 0.25 : 0.5;
  auto sire = [&](int32_t j) { return std::max(kv::ped_parent1(ped, j), 0); };
  auto dam = [&](int32_t j) { return std::max(kv::ped_parent2(ped, j), 0); };
  auto xval = [&](int32_t j) { return xpos > 0 ? x(xpos + j - 1) : 0.0; };

  // 2. Dense positions (parents; everyone with mode 5 or 6), the order
  //    check, and the full-sib families keyed by a 64-bit code.
  DenseA da{x, 0, {}, {}};
  da.pos.assign(n + 1, 0);
  da.ident.assign(1, 0);
  std::vector<int32_t> family(n + 1, 0);
  std::vector<std::pair<int32_t, int32_t>> fparents;  // (smaller, larger) parent
  std::unordered_map<int64_t, int32_t> code;
  for (int32_t j = 1; j <= n; ++j) {
    const int32_t s = sire(j), d = dam(j);
    if (s >= j || d >= j) {
      zkverror("Pedigree order error", errlev::kError);
      status = kv::kDomOrderError;
      return;
    }
    if (s > 0) da.pos[s] = -1;
    if (d > 0) da.pos[d] = -1;
    if (mode >= 2 && s > 0 && d > 0) {
      const int64_t key = int64_t{std::min(s, d)} * (int64_t{n} + 1) + std::max(s, d);
      auto [it, added] = code.try_emplace(key, static_cast<int32_t>(fparents.size()) + 1);
      if (added) fparents.emplace_back(std::min(s, d), std::max(s, d));
      family[j] = it->second;
    }
  }
  for (int32_t j = 1; j <= n; ++j)
    if (da.pos[j] != 0 || mode >= 5) {
      da.ident.push_back(j);
      da.pos[j] = static_cast<int32_t>(da.ident.size()) - 1;
    }
  const int64_t np = static_cast<int64_t>(da.ident.size()) - 1;
  const int64_t nf = static_cast<int64_t>(fparents.size());

  // 1. The structures' places, each after its log-determinant word; then
  //    the A-inverse (room for the store's nodes), the dense A and the
  //    inversion's work area, which must all lie below the limit.
  Layout lay;
  int64_t at = kyxz;
  for (int s = 0; s < kStructs; ++s) {
    if (!formed(s, mode)) continue;
    const int64_t ord = s == kBet ? nf : n;
    const bool dense = s == kDom || s == kBet || s == kCovAD || s == kHDom;
    lay.order[s] = ord;
    lay.first[s] = at + 2;
    at += 1 + (dense ? kv::packed_size(ord) : ord);
  }
  const int64_t cap = store.nodes();
  const int64_t ainv_first = at + 2;
  at += 1 + cap + (int64_t{n} + cap + 1) / 2;
  da.base = at;
  at += kv::packed_size(np);
  int64_t big = 0;  // largest matrix to invert
  for (int s : {kDom, kBet, kCovAD, kHDom}) big = std::max(big, lay.order[s]);
  const int64_t work = at;
  at += 2 * big + (big / 2 + 1) * (big / 2 + 1);
  if (limit <= at || x.size() < at || cap < 4 * int64_t{n}) {
    status = kv::kDomShortWorkspace;
    return;
  }
  for (int s = 0; s < kStructs; ++s) {
    if (lay.first[s] == 0) continue;
    const bool dense = s == kDom || s == kBet || s == kCovAD || s == kHDom;
    const int64_t len = dense ? kv::packed_size(lay.order[s]) : lay.order[s];
    std::fill_n(&x(lay.first[s] - 1), len + 1, 0.0);
  }
  std::vector<double> f(n + 1, 0.0);
  double logdet_a = 0.0;
  int64_t nused = n;
  for (int32_t j = 1; j <= n; ++j) {
    store.col(j) = j;
    store.next(j) = 0;
    store.value(j) = 0.0;
  }
  double ld[kStructs] = {};

  // 3. One pass over the identities.
  auto fii = [](int m) { return std::ldexp(1.0, -std::min(m, kv::kDomMaxSelfing)); };
  for (int32_t j = 1; j <= n; ++j) {
    const int32_t s = sire(j), d = dam(j);
    const double xj = xval(j);
    const int m = xj > 0 ? static_cast<int>(xj) : 0;
    const double fr = xj - m;
    double fj, dj;
    if (s == 0 && d == 0) {
      fj = m == 0 ? xj : 1.0 - (1.0 - fr) * fii(m);
      dj = 1.0 + fj;
    } else if (s == 0 || d == 0) {
      const int32_t p = s > 0 ? s : d;
      const double c = s > 0 ? c1 : c2;
      fj = m == 0 ? xj : 1.0 - (1.0 - fr) * fii(m);
      // The diagonal of A is 1 + F_j in every case, so d_j carries F_j.
      dj = 1.0 + fj - c * c * da.getaij(p, p);
    } else {
      const double fx = 2.0 * c1 * c2 * da.getaij(s, d);
      const double pp = da.getaij(s, s) / 4.0 + c2 * c2 * da.getaij(d, d);
      if (m == 0) {
        fj = fx >= xj ? fx : xj;
        dj = 1.0 + fj - pp - fx;
      } else {
        fj = 1.0 - (1.0 - fx) * fii(m);
        dj = 1.0 + fj - pp - fx;
      }
    }
    f[j] = fj;
    // zkvvodped::baseid: the diagonals of j.
    auto put = [&](int st, double v) {
      if (lay.first[st] == 0) return;
      const bool dense = st != kWithin && st != kDi && st != kE;
      x(lay.first[st] - 1 + (dense ? kv::packed_lower(j, j) : j)) = v;
    };
    put(kDom, 1.0 - fj);
    put(kWithin, 1.0 - fj);
    if (fj > 1e-10 && 1.0 - fj > 1e-10) {
      put(kDi, 1.0 / (fj * (1.0 - fj)));
      put(kE, 1.0 / (fj * fj));
      ld[kDi] += std::log(fj * (1.0 - fj));
      ld[kE] += std::log(fj * fj);
    }
    put(kCovAD, 2.0 * fj);
    put(kHDom, fj);
    // zkvvodped::addaip
    logdet_a += std::log(dj);
    int32_t ps = s, pd = d;
    if (!zkvllin(store, nused, j, ps, pd, c1, c2, 1.0 / dj, mgs)) {
      status = kv::kDomShortWorkspace;
      return;
    }
    if (da.pos[j] != 0) da.addarow(j, s, d, c1, c2, 1.0 + fj);
    // Mode 1: dominance relationships with earlier identities.
    if (mode == 1 && s > 0 && d > 0)
      for (int32_t i = 1; i < j; ++i) {
        const int32_t si = sire(i), di = dam(i);
        if (si == 0 || di == 0) continue;
        x(lay.first[kDom] - 1 + kv::packed_lower(j, i)) =
            0.25 * (1.0 - fj) * (1.0 - f[i]) *
            (da.getaij(s, si) * da.getaij(d, di) + da.getaij(s, di) * da.getaij(d, si));
      }
  }

  // 4. Between- and within-family dominance.
  if (mode >= 2) {
    const int64_t bf = lay.first[kBet] - 1;
    for (int64_t a = 1; a <= nf; ++a)
      for (int64_t b = 1; b <= a; ++b) {
        const auto [mf, Mf] = fparents[a - 1];
        const auto [mg, Mg] = fparents[b - 1];
        x(bf + kv::packed_lower(a, b)) = (1.0 - da.getaij(mf, Mf) / 2.0) * (1.0 - da.getaij(mg, Mg) / 2.0) * 0.25 *
                                    (da.getaij(mf, mg) * da.getaij(Mf, Mg) + da.getaij(mf, Mg) * da.getaij(Mf, mg));
      }
    for (int32_t i = 1; i <= n; ++i) {
      const double w = (1.0 - f[i]) - (family[i] > 0 ? x(bf + kv::packed_lower(family[i], family[i])) : 0.0);
      double& slot = x(lay.first[kWithin] - 1 + i);
      slot = 0.0;
      if (w != 0.0) {
        slot = 1.0 / w;
        ld[kWithin] += std::log(std::fabs(w));
      }
    }
  }

  // 7 (first half). Files of the matrices before inversion.
  const bool files = print == 1;
  auto path = [&](char letter, const char* ext) { return std::string(base) + "_" + letter + ext; };
  if (files)
    for (int s : {kDom, kBet, kCovAD, kHDom})
      if (lay.first[s] != 0) writegiv(path(kLetterBefore[s], ".giv"), x, lay.first[s], lay.order[s], true);

  // 5. Inversions.  A singular structure (Cov_AD and H_Dominance of any
  //    identity with F = 0) keeps its order: the inverse of its nonsingular
  //    part, zero rows and columns for the rest, is a generalised inverse,
  //    and its log-determinant is that of the nonsingular part.
  bool recordable[kStructs] = {};
  for (int s = 0; s < kStructs; ++s) recordable[s] = lay.first[s] != 0;
  for (int s : {kCovAD, kHDom, kDom, kBet}) {
    if (lay.first[s] == 0) continue;
    int32_t ord = static_cast<int32_t>(lay.order[s]);
    if (ord == 0) {
      recordable[s] = false;
      continue;
    }
    std::vector<int32_t> order(ord), entrypos(ord);
    int32_t imode = kSmiInverseInOrder, nneg = 0, rank = ord;
    zkvsmi(x, lay.first[s] - 1, work, ld[s], kv::IntView(order.data(), ord), kv::IntView(entrypos.data(), ord),
           imode, rank, nneg);
    if (imode != 0)
      zkverror(std::string(kNames[s]) + " is singular (" + std::to_string(imode) +
                   " zero pivots): its generalised inverse is used", errlev::kNotice);
  }

  // 6. The A-inverse as compressed rows, entry 1.
  std::vector<double> wval(nused);
  std::vector<int32_t> wint(n + nused);
  const int64_t ainv_index = 2 * (ainv_first + nused - 1) + 1;  // 32-bit words after the values
  const int64_t nnz = zkvaip(x.sub(ainv_first, nused), xi.sub(ainv_index, n + nused), store,
                             kv::RealView(wval.data(), nused), kv::IntView(wint.data(), n + nused), n, 3, {}, {}, 0.0);
  int32_t entry = kv::kPedigreeEntry, counter = nainv;
  kv::StoredInverse ainv{n, kv::kFormSparse, ainv_first, ainv_index, nnz, 0, logdet_a};
  record_inverse(table, counter, entry, ainv, x, xi);
  int64_t end = ainv_first + nnz + (int64_t{n} + nnz + 1) / 2;

  // Registration of the structures (entries k, k+1, ... in table order).
  int32_t k = nainv;
  for (int s = 0; s < kStructs; ++s) {
    if (lay.first[s] == 0) continue;
    if (recordable[s]) {
      const bool dense = s == kDom || s == kBet || s == kCovAD || s == kHDom;
      kv::StoredInverse m{lay.order[s], dense ? kv::kFormDense : kv::kFormDiagonal, lay.first[s], 0, 0,
                          s == kDi || s == kE ? 1 : 0, ld[s]};
      int32_t e = 0, next = k;
      if (record_inverse(table, next, e, m, x, xi) == 0 && 112 - e >= 1) smodel(112 - e) = kNames[s];
    }
    ++k;
  }
  kyxz = std::max(end, kyxz);
  if (inbreeding != nullptr) inbreeding->assign(f.begin() + 1, f.end());
  if (families != nullptr) {
    families->clear();
    if (mode >= 2 && recordable[kBet]) families->assign(family.begin() + 1, family.end());
  }

  // 7. Files of the inverses and diagonals.
  if (files) {
    for (int s : {kDom, kBet, kCovAD, kHDom})
      if (lay.first[s] != 0 && recordable[s])
        writegiv(path(kLetterAfter[s], ".giv"), x, lay.first[s], lay.order[s], true);
    for (int s : {kWithin, kDi, kE})
      if (lay.first[s] != 0) writegiv(path(kLetterBefore[s], ".div"), x, lay.first[s], lay.order[s], false);
  }
}

std::vector<int32_t>& dominance_families() {
  static std::vector<int32_t> map;
  return map;
}
