// apply_quadratics; see ciquad.h.  A request's sparse rows are spread into
// a marked scratch row by column once per equation, so that the pairs of a
// request cost one pass over the rows they touch.
#include "reml/ciquad.h"

#include "foundation/packed.h"

bool apply_quadratics(const CiStore& ci, CiQuadratics& q) {
  const int32_t neq = ci.neq;
  std::vector<double> row(size_t(neq) + 1, 0.0);
  std::vector<int64_t> mark(size_t(neq) + 1, 0);
  int64_t tag = 0;
  for (const CiQuadratics::Request& r : q.req) {
    const auto* v = q.ent.data() + r.first;
    double s = 0.0;
    for (int64_t i = r.count - 1; i >= 0; --i) {
      const auto [a, va] = v[i];
      if (a <= ci.neqd) {
        // The dense block holds every pair of its equations.
        for (int64_t j = 0; j < i; ++j) s += 2.0 * va * v[j].second * ci.dense(kv::packed_lower(a, v[j].first));
        s += va * va * ci.dense(kv::packed_lower(a, a));
        continue;
      }
      ++tag;
      for (int64_t p = ci.ptr(a); p > ci.lo(a); --p) {
        const int32_t c = ci.pairs(1, p);
        if (c < 1 || c > a) break;
        row[size_t(c)] = ci.nodes(p);
        mark[size_t(c)] = tag;
      }
      if (mark[size_t(a)] != tag) return false;
      s += va * va * row[size_t(a)];
      for (int64_t j = 0; j < i; ++j) {
        const int32_t b = v[j].first;
        if (mark[size_t(b)] != tag) return false;
        s += 2.0 * va * v[j].second * row[size_t(b)];
      }
    }
    *r.target -= r.factor * s;
  }
  q.clear();
  return true;
}
