// zkvaisic: inbreeding by sire families, then the A-inverse rows and log|A|.
//
// Before: an ordered pedigree and a row-list store with room for n row heads
// and three appended nodes per non-group position.  After: F, the store and
// the log-determinant (see sirefamily.h).  The work is one column of A per
// sire, over the parent list only, so identities without progeny cost a
// sort entry and one row each.
#include "pedigree/sirefamily.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/units.h"

namespace units = kv::units;
using kv::ffmt::list;

void kv::SireFamilyBuffers::attach(SireFamilyArgs& a, int32_t n, int32_t m) {
  const int64_t nn = n;
  const int64_t cap = nn + 3 * std::max<int64_t>(0, nn - m);
  posmap.assign(nn + 1, 0);
  order.assign(std::max<int64_t>(nn, 1), 0);
  reach.assign(std::max<int64_t>(nn, 1), 0);
  parents.assign(2 * std::max<int64_t>(nn, 1), 0);
  d.assign(std::max<int64_t>(nn, 1), 0.0);
  column.assign(nn + 1, 0.0);
  f.assign(nn + 1, 0.0);
  node.assign(2 * std::max<int64_t>(cap, 1), 0);
  value.assign(std::max<int64_t>(cap, 1), 0.0);
  a.posmap = IntView(posmap.data(), nn + 1, "sire-family position map");
  a.order = IntView(order.data(), nn, "sire-family order");
  a.reach = IntView(reach.data(), nn, "sire-family reach");
  a.parents = IntView(parents.data(), 2 * nn, "sire-family parent pedigree");
  a.d = RealView(d.data(), nn, "sire-family variances");
  a.column = RealView(column.data(), nn + 1, "sire-family column");
  a.f = RealView(f.data(), nn + 1, "inbreeding");
  a.store = RowListStore{IntView(node.data(), 2 * cap, "A-inverse nodes"),
                         RealView(value.data(), cap, "A-inverse values"), cap};
}

namespace {

// A parent is known when it stands before its progeny; any other value is
// unknown here (zkvllin reports the ones that are out of order).
inline int32_t known(int32_t parent, int32_t i) { return parent > 0 && parent < i ? parent : 0; }

struct Pedigree {
  const int32_t* w;  // 3 words per position, w[3(i-1)+1] sire, w[3(i-1)+2] dam
  int32_t sire(int32_t i) const { return known(w[3 * int64_t{i - 1} + 1], i); }
  int32_t dam(int32_t i) const { return known(w[3 * int64_t{i - 1} + 2], i); }
};

// An F outside 0..1: the identity and its ancestors go to the screen, each
// once, the larger parent followed first while the smaller waits on a stack
// kept in the position map (free at this point).
void list_ancestors(const Pedigree& ped, int32_t n, int32_t i, const double* fv, int32_t* stack) {
  std::vector<char> seen(static_cast<size_t>(n) + 1, 0);
  int32_t top = 0;
  int32_t k = i;
  while (k > 0) {
    const int32_t s = ped.sire(k), d = ped.dam(k);
    units::write_line(units::kScreen, list(k) + list(s) + list(d) + list(fv[k]));
    seen[k] = 1;
    const int32_t hi = std::max(s, d), lo = std::min(s, d);
    if (lo > 0 && !seen[lo] && (top == 0 || stack[top] != lo)) stack[++top] = lo;
    k = (hi > 0 && !seen[hi]) ? hi : 0;
    while (k == 0 && top > 0) {
      k = stack[top--];
      if (seen[k]) k = 0;
    }
  }
}

}  // namespace

int32_t zkvaisic(kv::SireFamilyArgs& a) {
  const int32_t n = a.n;
  const int32_t m = std::clamp(a.m, 0, std::max(n, 0));
  a.nused = 0;
  a.logdet = 0.0;
  if (n < 0 || a.ped.size() < 3 * int64_t{n} || a.posmap.size() < int64_t{n} + 1 ||
      a.d.size() < n || a.column.size() < int64_t{n} + 1 || a.order.size() < n ||
      a.reach.size() < n || a.parents.size() < 2 * int64_t{n} || a.f.size() < int64_t{n} + 1 ||
      a.store.nodes() < n) {
    zkverror("Inbreeding by sire families: work arrays too small for the pedigree", errlev::kError);
    return kv::kSireFamilyBadArgs;
  }
  const Pedigree ped{a.ped.data()};
  int32_t* pm = a.posmap.data();    // pm[k]: parent index of position k
  double* fv = a.f.data();          // fv[k]: F of position k
  double* col = a.column.data();    // col[j]: column entry of parent index j
  double* dv = a.d.data() - 1;      // dv[j], j = 1..p
  int32_t* reach = a.reach.data() - 1;
  int32_t* pp = a.parents.data() - 2;  // pp[2j], pp[2j+1]: parent indices of j's sire, dam
  int32_t* order = a.order.data();

  // 1-2. Path coefficients; group rows and the start of the log-determinant.
  const double c1 = 0.5, c2 = a.mgs == 1 ? 0.25 : 0.5;
  const double g = a.group_offset;
  for (int32_t k = 1; k <= m; ++k) {
    a.store.col(k) = k;
    a.store.next(k) = 0;
    a.store.value(k) = g > 0.0 ? g : 0.0;
  }
  double logdet = g > 0.0 ? -m * std::log(g) : 0.0;

  // 3. The parent list, in order of first appearance (sire before dam).
  std::fill(pm, pm + n + 1, 0);
  int32_t p = 0;
  auto enlist = [&](int32_t x) {
    if (x == 0 || pm[x] != 0) return;
    pm[x] = ++p;
    pp[2 * p] = pm[ped.sire(x)];
    pp[2 * p + 1] = pm[ped.dam(x)];
    reach[p] = p;
  };
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t s = ped.sire(i), d = ped.dam(i);
    enlist(s);
    enlist(d);
    if (s > 0) reach[pm[s]] = std::max(reach[pm[s]], pm[d]);
  }
  std::fill(col, col + p + 1, 0.0);
  fv[0] = -1.0;

  // 4. Positions by sire (unknown sires first; order within a family is free).
  // A counting sort: one pass to count each sire's progeny, one to place them.
  {
    std::vector<int32_t> start(static_cast<size_t>(n) + 2, 0);
    for (int32_t i = 1; i <= n; ++i) ++start[static_cast<size_t>(ped.sire(i)) + 1];
    for (int32_t s = 1; s <= n; ++s) start[static_cast<size_t>(s)] += start[static_cast<size_t>(s) - 1];
    for (int32_t i = 1; i <= n; ++i) order[start[static_cast<size_t>(ped.sire(i))]++] = i;
  }

  // 5. Families.  The passes visit only the entries that carry something:
  // the backward pass the sire's ancestors (marked as they are reached), the
  // forward pass the ancestors of the family's dams (the only entries the
  // family reads).  Each entry they visit gets the same operations in the
  // same order as in a pass over every entry, so the values are the same.
  std::vector<uint8_t> mark(static_cast<size_t>(p) + 9, 0);  // mark[j]: entry j to visit
  std::vector<int32_t> touched, needed;
  uint8_t* mk = mark.data();
  // The marked entries from top down to 1 (cleared as they are visited),
  // eight at a time past unmarked stretches.
  auto sweep_down = [mk](int32_t top, auto visit) {
    for (int32_t j = top; j >= 1;) {
      if ((j & 7) == 7 && j >= 8) {
        uint64_t w = 0;
        std::memcpy(&w, mk + j - 7, sizeof w);
        if (w == 0) {
          j -= 8;
          continue;
        }
      }
      if (mk[j] != 0) {
        mk[j] = 0;
        visit(j);
      }
      --j;
    }
  };
  int32_t handled = 0;  // positions whose d is formed (when in the list)
  for (int32_t e = 0; e < n;) {
    const int32_t s = ped.sire(order[e]);
    if (s == 0) {
      fv[order[e++]] = a.f0;
      continue;
    }
    // 5.2 Within-family variances up to the sire: their parents' F are final.
    for (int32_t j = handled + 1; j <= s; ++j)
      if (pm[j] != 0) dv[pm[j]] = 0.5 - 0.25 * (fv[ped.sire(j)] + fv[ped.dam(j)]);
    handled = std::max(handled, s);
    const int32_t sp = pm[s];
    // 5.3 Backward pass over the sire's ancestors.
    touched.clear();
    col[sp] = 1.0;
    mk[sp] = 1;
    sweep_down(sp, [&](int32_t j) {
      touched.push_back(j);
      const double cj = col[j];
      if (cj > 0.0) {
        const double h = 0.5 * cj;
        if (pp[2 * j] != 0) {
          col[pp[2 * j]] += h;
          mk[pp[2 * j]] = 1;
        }
        if (pp[2 * j + 1] != 0) {
          col[pp[2 * j + 1]] += h;
          mk[pp[2 * j + 1]] = 1;
        }
        col[j] = cj * dv[j];
      }
    });
    // 5.4 Forward pass: relationships of s with the dams' ancestors.
    const int32_t first = e;
    int32_t last = e;
    int32_t top = 0;
    for (; last < n && ped.sire(order[last]) == s; ++last) {
      const int32_t dp = pm[ped.dam(order[last])];
      mk[dp] = 1;
      top = std::max(top, dp);
    }
    mk[0] = 0;
    needed.clear();
    sweep_down(top, [&](int32_t j) {
      needed.push_back(j);
      mk[pp[2 * j]] = 1;
      mk[pp[2 * j + 1]] = 1;
    });
    mk[0] = 0;
    for (auto it = needed.rbegin(); it != needed.rend(); ++it) {
      const int32_t j = *it;
      col[j] += 0.5 * (col[pp[2 * j]] + col[pp[2 * j + 1]]);
    }
    // 5.5 The family.
    for (e = first; e < last; ++e) {
      const int32_t i = order[e];
      fv[i] = 0.5 * col[pm[ped.dam(i)]];
    }
    // 5.6 Clear what was touched.
    for (const int32_t j : touched) col[j] = 0.0;
    for (const int32_t j : needed) col[j] = 0.0;
  }

  // 6. Finish: the rows and the log-determinant.  Additions to a parent's
  // diagonal go straight to its node through a diagonal index (the caller's,
  // or one kept here): the rows of much-used sires grow long, and walking
  // them for every progeny costs more than the inbreeding itself.  The rows
  // come out the same either way.
  std::fill(fv, fv + m + 1, 0.0);
  kv::RowListStore rows = a.store;
  std::vector<int32_t> diagonal;
  if (rows.diagonal.size() < n) {
    diagonal.assign(static_cast<size_t>(std::max(n, 1)), 0);
    rows.diagonal = kv::IntView(diagonal.data(), std::max(n, 1), "A-inverse diagonal nodes");
  }
  int64_t nused = n;
  for (int32_t i = m + 1; i <= n; ++i) {
    if (!(fv[i] >= 0.0 && fv[i] <= 1.0)) {
      list_ancestors(ped, n, i, fv, pm);
      zkverror("Inbreeding coefficient outside 0 to 1 at pedigree position " + kv::ffmt::I0(i), errlev::kError);
      a.logdet = logdet;
      a.nused = nused;
      return kv::kSireFamilyRange;
    }
    // Raw parents go to zkvllin, which reports and drops an out-of-order one.
    int32_t s = a.ped(3 * int64_t{i} - 1), d = a.ped(3 * int64_t{i});
    if (s < 0) s = 0;
    if (d < 0) d = 0;
    const int32_t ks = ped.sire(i), kd = ped.dam(i);
    double b = 1.0;
    if (ks > 0 && kd > 0) {
      const double den = 2.0 - fv[ks] - fv[kd];
      if (!(den > 0.0)) {
        const std::string t = "Both parents fully inbred (F=1) at pedigree position " + kv::ffmt::I0(i);
        zkverror(t, errlev::kError);
        units::write_line(units::kListing, " " + t + ": no Mendelian sampling variance.");
        a.logdet = logdet;
        a.nused = nused;
        return kv::kSireFamilyNoVariance;
      }
      b = 4.0 / den;
    } else if (ks > 0 || kd > 0) {
      b = 4.0 / (3.0 - fv[ks > 0 ? ks : kd]);
    }
    logdet -= std::log(b);
    if (b < kv::kSireFamilySmallB)
      units::write_line(units::kScreen, list(i) + list(s) + list(d) +
                                            list(static_cast<double>(static_cast<float>(b))) +
                                            list(logdet));
    if (!zkvllin(rows, nused, i, s, d, c1, c2, b, a.mgs)) {
      zkverror("A-inverse store full while adding pedigree position " + kv::ffmt::I0(i), errlev::kError);
      a.logdet = logdet;
      a.nused = nused;
      return kv::kSireFamilyStoreFull;
    }
  }
  a.nused = nused;
  a.logdet = logdet;
  return kv::kSireFamilyOk;
}
