// Insertion of one variance parameter; see paraminsert.h.  Reads and writes
// only the views of the ParameterIndex it is given.
#include "varstruct/paraminsert.h"

#include <algorithm>

#include "varstruct/residual.h"

namespace varpar {

namespace {

// Term structure entries of 10000 and more name structure records, not
// parameters.
constexpr int32_t kStructureEntry = 10000;

// Moves entries q..last of v up by one.
template <class T>
void shift_up(kv::View1<T> v, int64_t q, int64_t last) {
  for (int64_t i = last; i >= q; --i) v(i + 1) = v(i);
}

}  // namespace

int32_t ParameterIndex::capacity() const {
  int64_t c = par.capacity();
  if (rpgn.size() > 0) c = std::min(c, rpgn.size());
  if (rpscale.size() > 0) c = std::min<int64_t>(c, rpscale.size() - trailing);
  return static_cast<int32_t>(std::max<int64_t>(c, 0));
}

int32_t insert_parameter(const ParameterIndex& x, int32_t q, double value, int32_t code,
                         int32_t type) {
  const int32_t n = x.par.defined();
  if (q < 1 || q > n + 1 || n + 1 > x.capacity()) return 1;

  // The parameter-indexed arrays move up from q.
  shift_up(x.par.values, q, n);
  shift_up(x.par.codes, q, n);
  shift_up(x.par.types, q, n);
  shift_up(x.par.groups, q, n);
  x.par.values(q) = value;
  x.par.codes(q) = code;
  x.par.types(q) = type;
  x.par.groups(q) = 0;
  if (x.rpgn.size() > 0) {
    shift_up(x.rpgn, q, n);
    x.rpgn(q) = 0;
  }
  if (x.rpscale.size() > 0) {
    // The constraint-model area sits right behind the scales and is found
    // there by the parameter count, so it moves with them.
    shift_up(x.rpscale, q, int64_t{n} + x.trailing);
    x.rpscale(q) = 0.0;
  }
  *x.par.count = n + 1;

  // Stored parameter numbers at or after q now name the next slot.
  auto renumber = [q](int32_t& p) {
    if (p >= q) ++p;
  };
  for (int64_t i = 1; i <= int64_t{n} + 1 && i <= x.rpgn.size(); ++i) {
    int32_t& g = x.rpgn(i);
    if (g > 0) {
      renumber(g);
    } else if (g < 0) {
      int32_t h = -g;
      renumber(h);
      g = -h;
    }
  }
  for (int32_t k = 1; k <= x.nstruc; ++k) {
    kv::StructEntry r(x.table, k, x.ld);
    if (r.first() > 0) renumber(r.first());
    if (r.scalep() > 0) renumber(r.scalep());
  }
  for (int32_t s = 1; s <= x.nsect; ++s) {
    int32_t& v = rsect::var(x.sections, s);
    if (v > 0) renumber(v);
  }
  for (int32_t t = 1; t <= x.nterms; ++t) {
    int32_t& e = x.terms(t);
    if (e > 0 && e < kStructureEntry) renumber(e);
  }
  if (x.first_random != nullptr && *x.first_random > 0) renumber(*x.first_random);
  return 0;
}

}  // namespace varpar
