// Outlier statistics of the final REML iteration; see outliers.h.
//
// Each variance needs one quadratic form v' C^-1 v.  When every pair of
// v's equations is a stored position of the factor, the sparse inverse
// that the pass forms next holds all the elements it needs: the form is
// left to it (ItrFactor::later), at the cost of v's pairs.  Through the
// factor, which serves every v, the cost is the whole path of v's
// positions down the elimination, which grows with the pedigree's depth.
// For a pedigree row of G^-1 (parents, progeny and mates) the pairs often
// lie off the pattern; the column of M = W'R^-1W (a record's equations)
// seldom does, and diag(G^-1 - G^-1 C^uu G^-1) = diag(M - M C^-1 M).
//
// Both routines on the factor push vectors through the forward elimination
// L^-1 of the factored equations, position by position from the last one
// down to position 2 (position 1, the response, takes no part): with D_k the
// pivot and v_jk = L_jk D_k the stored entries of row k, a vector y becomes
// y_j -= v_jk y_k / D_k for the targets j of row k, and y' C^-1 y is the sum
// of y_k^2 / D_k over the positions.  zkvgiua does it for every column of
// G^-1 at once, as a sparse matrix whose rows are freed as soon as they are
// passed; zkvrie for one residual unit at a time, visiting only the
// positions its vector reaches.
//
// Reads the term, structure and section tables of ItrArgs and the factor
// that the pass hands over; writes blocks 2 and 3 of a.results.sol, columns 2 and 3
// of a.results.res, and a.ifault.
#include "analysis/outliers.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "foundation/messages.h"
#include "foundation/packed.h"
#include "foundation/records.h"
#include "foundation/termcode.h"
#include "foundation/units.h"
#include "mme/nodelist.h"
#include "mme/resrows.h"

namespace outliers {

namespace {

namespace units = kv::units;


// A term is handled in the current submodel only.
bool admissible(const ItrArgs& a, int32_t t) {
  const int32_t sm = a.terms.submds(t);
  return sm <= 0 || sm == a.terms.submod;
}

// The extent of term t: its equations and those of the continuation terms
// (negative type codes) that follow it.
int32_t extent(const ItrArgs& a, int32_t t) {
  int32_t j = a.terms.rlevel(t);
  for (int32_t u = t + 1; u <= a.terms.nfactp && a.terms.tyfact(u) < 0; ++u) j += a.terms.rlevel(u);
  return j;
}

// Blocks 2 and 3 of the solution area.
struct Blocks {
  kv::RealView effect, variance;
};
bool blocks_of(ItrArgs& a, Blocks& b) {
  const int64_t n = a.eqs.neq;
  if (n < 1 || a.results.sol.size() < 3 * n) return false;
  b.effect = a.results.sol.sub(n + 1, n);
  b.variance = a.results.sol.sub(2 * n + 1, n);
  for (int64_t e = 1; e <= n; ++e) b.effect(e) = b.variance(e) = 0.0;
  return true;
}

// Rows of one structured term's G^-1 (or of a residual section's R^-1)
// through the structure-row service, with its work vectors.
class RowSource {
 public:
  RowSource(const StructRows& src, int32_t order) : src_(src) {
    const size_t n = size_t(std::max(order, 1)) + 8;
    int64_t largest = 1;
    for (int32_t s = 1; s * src.lstruc <= src.struc.size(); ++s)
      largest = std::max<int64_t>(largest, src.entry(s).size());
    values_.assign(n + size_t(largest), 0.0);
    scratch_.assign(n + size_t(largest), 0.0);
    cols_.assign(2 * n + size_t(largest), 0);
    for (int64_t i = 1; i <= src_.scan.size(); ++i) src_.scan(i) = 0;
  }
  // Row r of the product of ncomp components from s, divided by divisor;
  // false when the service failed.
  bool row(int32_t r, int32_t ncomp, int32_t s, double divisor, int64_t wts, int32_t before) {
    int32_t ifault = 0;
    count_ = 0;
    return zkvxxr(r, ncomp, s, src_, values(), cols(), count_, view(scratch_, "scratch"), divisor, 0,
                  0, wts, before, ifault) == 0;
  }
  int32_t count() const { return count_; }
  int32_t col(int32_t k) { return cols_[size_t(k - 1)]; }
  double value(int32_t c) { return values_[size_t(c - 1)]; }

 private:
  static kv::RealView view(std::vector<double>& v, const char* what) {
    return kv::RealView(v.data(), int64_t(v.size()), what);
  }
  kv::RealView values() { return view(values_, "structure row"); }
  kv::IntView cols() { return kv::IntView(cols_.data(), int64_t(cols_.size()), "row columns"); }
  StructRows src_;
  std::vector<double> values_, scratch_;
  std::vector<int32_t> cols_;
  int32_t count_ = 0;
};

void out_of_memory(int32_t& sw) {
  zkverror("Out of memory calculating outlier statistics.", errlev::kNotice);
  zkverror("Increase workspace to get outlier statistics.", errlev::kNotice);
  sw = 1;
}

using Vec = std::vector<std::pair<int32_t, double>>;

// A sparse vector over equations, summed entry by entry.
class Accum {
 public:
  explicit Accum(int32_t n) : v_(size_t(n) + 1, 0.0), on_(size_t(n) + 1, 0) {}
  void add(int32_t e, double x) {
    if (!on_[size_t(e)]) {
      on_[size_t(e)] = 1;
      list_.push_back(e);
    }
    v_[size_t(e)] += x;
  }
  double at(int32_t e) const { return v_[size_t(e)]; }
  // The non-zero entries in ascending equation order; the sum starts again.
  void take(Vec& out) {
    std::sort(list_.begin(), list_.end());
    out.clear();
    for (int32_t e : list_) {
      if (v_[size_t(e)] != 0.0) out.emplace_back(e, v_[size_t(e)]);
      v_[size_t(e)] = 0.0;
      on_[size_t(e)] = 0;
    }
    list_.clear();
  }

 private:
  std::vector<double> v_;
  std::vector<char> on_;
  std::vector<int32_t> list_;
};

// Whether every pair of a vector's equations (elimination positions
// `pos`, 0 for equations that take no part) is a stored position of the
// factor, so that the sparse inverse will hold C^-1 for all of them: the
// dense block holds every pair; a sparse row k holds its columns below k.
class FactorPattern {
 public:
  FactorPattern(const FactorView& fac, const std::vector<int32_t>& pos)
      : fac_(fac), pos_(pos), mark_(size_t(fac.neq) + 1, 0) {}
  bool covers(const Vec& v) {
    ps_.clear();
    for (const auto& [e, x] : v)
      if (pos_[size_t(e)] >= 2) ps_.push_back(pos_[size_t(e)]);
    std::sort(ps_.begin(), ps_.end(), std::greater<>());
    for (size_t i = 0; i < ps_.size(); ++i) {
      const int32_t k = ps_[i];
      if (k <= fac_.neqd) return true;
      ++tag_;
      const int64_t s = fac_.first(k) - 1, last = fac_.last(k);
      if (!(last <= 0 || last < s + 2 || fac_.pairs(1, last) == 0))
        for (int64_t q = last; q >= s + 2; --q) {
          const int32_t c = fac_.pairs(1, q);
          const int32_t j = fac_.row_of(c);
          if (j >= 1 && j < k) mark_[size_t(j)] = tag_;
          if (c >= k) break;
        }
      for (size_t m = i + 1; m < ps_.size(); ++m)
        if (mark_[size_t(ps_[m])] != tag_) return false;
    }
    return true;
  }

 private:
  const FactorView& fac_;
  const std::vector<int32_t>& pos_;
  std::vector<int64_t> mark_;
  std::vector<int32_t> ps_;
  int64_t tag_ = 0;
};

// Position of each equation that takes part (from 2), else 0.
std::vector<int32_t> taking_part(const ItrArgs& a, const ItrFactor& f) {
  std::vector<int32_t> pos(size_t(a.eqs.neq) + 1, 0);
  for (int32_t k = 2; k <= a.eqs.neq; ++k) {
    const int32_t q = f.order(2, k);
    if (q >= 1 && q <= a.eqs.neq && f.order(1, q) >= 0) pos[size_t(q)] = k;
  }
  return pos;
}

// Per residual unit i: R^-1(i, i), (R^-1 e)_i and v_i = W' R^-1 e_i over
// the equations that take part, on the scales of the section's R rows; and
// the scale of C (cs) by which C^-1 of the factor is multiplied.  Units
// without a response, and those after a failed row, are not `ok`.
struct UnitRows {
  std::vector<int64_t> start;
  Vec ent;
  std::vector<double> diag, rinv;
  std::vector<char> ok;
  double cs = 1.0;
  bool complete = true;  // every unit with a response has its row
  Vec vec(int64_t i) const {
    return Vec(ent.begin() + start[size_t(i - 1)], ent.begin() + start[size_t(i)]);
  }
};

// The checks of a section handled through equation codes: 0, or the fault.
int32_t coded_section_fault(const ItrArgs& a, int32_t sec, int32_t srow) {
  const kv::StructEntry e(a.structs.struc, srow, a.structs.lstruc);
  if (e.model() > 0) return 1000 + sec;
  if (e.model() < 0 && a.structs.lcainv != nullptr) {
    const kv::ExtRecord d(*a.structs.lcainv, -e.model());
    if (d.groupsdf() <= 1) return 8000 + sec;
  }
  return 0;
}

// Fills u; returns 0 or the fault of a section handled through equation
// codes.
int32_t unit_rows(const ItrArgs& a, const ItrFactor& f, const std::vector<int32_t>& pos,
                  kv::RealView e, UnitRows& u) {
  const int64_t n = a.eqs.nrow;
  u.start.assign(size_t(n) + 1, 0);
  u.diag.assign(size_t(n), 0.0);
  u.rinv.assign(size_t(n), 0.0);
  u.ok.assign(size_t(n), 0);
  u.ent.clear();
  Accum acc(a.eqs.neq);
  Vec v;
  int64_t done = 0;  // units whose start is set
  int32_t before = 0;  // units of the earlier sections
  for (int32_t sec = 1; sec <= a.structs.nsect; before += a.structs.sections(3 * sec - 2), ++sec) {
    const int32_t ns = a.structs.sections(3 * sec - 2), r = a.structs.sections(3 * sec - 1),
                  srow = a.structs.sections(3 * sec);
    if (a.structs.necode > 0)
      if (const int32_t st = coded_section_fault(a, sec, srow); st != 0) return st;
    // The scales of the section's R rows and of C.
    double rs = 0.0;
    const double g = a.params.gammas(r);
    if (a.structs.nsect == 1) {
      rs = g != 1.0 ? g : a.results.sigma2;
      u.cs = g != 1.0 ? 1.0 : a.results.sigma2;
    } else {
      rs = a.results.sigma2 * g;
      u.cs = a.results.sigma2;
    }
    RowSource rows(f.rows, ns);
    for (int32_t p = 1; p <= ns; ++p) {
      const int64_t i = before + p;
      for (; done < i; ++done) u.start[size_t(done + 1)] = int64_t(u.ent.size());
      if (!rows.row(p, a.structs.nspat, srow, rs, f.weight_offset, before)) {
        for (int64_t j = i; j <= std::min<int64_t>(n, before + ns); ++j)
          if (e(j) != a.eqs.missing) u.complete = false;
        break;
      }
      if (e(i) == a.eqs.missing) continue;
      double sum = 0.0;
      for (int32_t k = 1; k <= rows.count(); ++k) {
        const int32_t c = rows.col(k);
        const double x = rows.value(c);
        const int64_t unit = before + c;
        if (e(unit) == a.eqs.missing) continue;
        sum += x * e(unit);
        // W' times the row: the unit's design row, equations that take part.
        const int64_t key = a.eqs.key(unit);
        for (int64_t q = key + 2; q <= a.eqs.eqn.size() && a.eqs.eqn(q) >= 2; ++q) {
          const int32_t eq = a.eqs.eqn(q);
          if (eq > a.eqs.neq) break;
          if (pos[size_t(eq)] >= 2) acc.add(eq, x * a.eqs.coef(q));
        }
      }
      acc.take(v);
      u.ent.insert(u.ent.end(), v.begin(), v.end());
      u.start[size_t(i)] = int64_t(u.ent.size());
      done = i;
      u.rinv[size_t(i - 1)] = sum;
      u.diag[size_t(i - 1)] = rows.value(p);
      u.ok[size_t(i - 1)] = 1;
    }
  }
  for (; done < n; ++done) u.start[size_t(done + 1)] = int64_t(u.ent.size());
  return 0;
}

// The columns of M = W' R^-1 W, one equation at a time: m_e = sum of
// W(i, e) v_i over the units i whose design row holds e.
class DesignColumns {
 public:
  DesignColumns(const ItrArgs& a, const std::vector<int32_t>& pos, const UnitRows& u)
      : u_(u), start_(size_t(a.eqs.neq) + 2, 0), acc_(a.eqs.neq) {
    const auto each = [&](auto visit) {
      for (int64_t i = 1; i <= a.eqs.nrow; ++i) {
        if (!u.ok[size_t(i - 1)]) continue;
        for (int64_t q = a.eqs.key(i) + 2; q <= a.eqs.eqn.size() && a.eqs.eqn(q) >= 2; ++q) {
          const int32_t eq = a.eqs.eqn(q);
          if (eq > a.eqs.neq) break;
          if (pos[size_t(eq)] >= 2) visit(eq, i, a.eqs.coef(q));
        }
      }
    };
    each([&](int32_t eq, int64_t, double) { ++start_[size_t(eq) + 1]; });
    for (size_t k = 1; k < start_.size(); ++k) start_[k] += start_[k - 1];
    units_.resize(size_t(start_.back()));
    std::vector<int64_t> at(start_.begin(), start_.end() - 1);
    each([&](int32_t eq, int64_t i, double w) { units_[size_t(at[size_t(eq)]++)] = {i, w}; });
  }
  // m_e (ascending equations) and M(e, e).
  double column(int32_t e, Vec& m) {
    for (int64_t k = start_[size_t(e)]; k < start_[size_t(e) + 1]; ++k) {
      const auto [i, w] = units_[size_t(k)];
      for (int64_t q = u_.start[size_t(i - 1)]; q < u_.start[size_t(i)]; ++q)
        acc_.add(u_.ent[size_t(q)].first, w * u_.ent[size_t(q)].second);
    }
    const double mee = acc_.at(e);
    acc_.take(m);
    return mee;
  }

 private:
  const UnitRows& u_;
  std::vector<int64_t> start_;
  std::vector<std::pair<int64_t, double>> units_;
  Accum acc_;
};

}  // namespace

namespace detail {

bool Pool::start(int64_t room) {
  length_ = 0;
  if (growll("OUTALL", nodes_, 0, length_, int64_t{heads_} + room) != 0) return false;
  for (int32_t r = 1; r <= heads_; ++r) nodes_(r) = {0, 0, 0.0};
  used_ = heads_;
  return true;
}

// The room asked for is at least what is needed (a fixed margin could be
// overrun by a large batch), with slack so that a growing pool is not
// copied at every row.
bool Pool::room(int64_t need, int64_t margin) {
  if (int64_t{used_} + need <= length_) return true;
  const int64_t want = std::max({int64_t{length_} + margin, int64_t{used_} + need + length_ / 2});
  if (growll("OUTALL", nodes_, used_, length_, want) != 0) return false;
  return int64_t{used_} + need <= length_;
}

void Pool::add(int32_t r, const std::vector<std::pair<int32_t, double>>& batch, double f) {
  int32_t at = 0;  // the node holding the last column placed
  for (const auto& [p, y] : batch) {
    const double v = f * y;
    if (nodes_(r).column == 0) {
      nodes_(r) = {p, 0, v};
      at = r;
      continue;
    }
    if (at == 0 && nodes_(r).column > p) {
      const int32_t n = take();
      nodes_(n) = nodes_(r);
      nodes_(r) = {p, n, v};
      at = r;
      continue;
    }
    if (at == 0) at = r;
    while (nodes_(at).next >= 1 && nodes_(nodes_(at).next).column <= p) at = nodes_(at).next;
    if (nodes_(at).column == p) {
      nodes_(at).value += v;
    } else {
      const int32_t n = take();
      nodes_(n) = {p, nodes_(at).next, v};
      nodes_(at).next = n;
      at = n;
    }
  }
}

void Pool::take_row(int32_t r, std::vector<std::pair<int32_t, double>>& out) {
  out.clear();
  if (nodes_(r).column == 0) return;
  out.emplace_back(nodes_(r).column, nodes_(r).value);
  int32_t q = nodes_(r).next;
  while (q >= 1) {
    out.emplace_back(nodes_(q).column, nodes_(q).value);
    const int32_t nx = nodes_(q).next;
    nodes_(q) = {0, free_, 0.0};
    free_ = q;
    q = nx;
  }
  nodes_(r) = {0, 0, 0.0};
}

int32_t Pool::take() {
  if (free_ >= 1) {
    const int32_t n = free_;
    free_ = nodes_(n).next;
    return n;
  }
  return ++used_;
}

}  // namespace detail

int32_t zkvgiua(ItrArgs& a, int32_t& sw, double scale) {
  if (sw < 3) return 0;
  Blocks b;
  if (!blocks_of(a, b) || a.factor == nullptr) {
    out_of_memory(sw);
    return 0;
  }
  const ItrFactor& f = *a.factor;
  const FactorView& fac = f.fac;
  const int32_t neq = a.eqs.neq;
  const kv::RealView u = a.results.sol.sub(1, neq);
  // 1. Position of each equation.
  std::vector<int32_t> pos(size_t(neq) + 1, 0);
  for (int32_t k = 1; k <= neq; ++k) {
    const int32_t e = f.order(2, k);
    if (e >= 1 && e <= neq) pos[size_t(e)] = k;
  }
  detail::Pool pool(neq);
  int32_t lastj = 1;
  if (!pool.start(int64_t{neq} + 100)) {
    out_of_memory(sw);
    return 0;
  }
  // The quadratic forms g' C^-1 g (g a row of G^-1) that the sparse
  // inverse can serve are left to it: through g itself, or through the
  // column m of M = W'R^-1W, since the variance diag(G^-1 - G^-1 C^uu G^-1)
  // equals diag(M - M C^-1 M) (C = M + G^-1).  The rest go through the
  // factor, as rows of Y.
  using detail::Form;
  const bool defer = f.later != nullptr && detail::form != Form::factor_only;
  const std::vector<int32_t> part = taking_part(a, f);
  FactorPattern pattern(fac, part);
  const bool design_ok = defer && detail::form != Form::no_design_column && a.structs.ntr == 1 &&
                         a.structs.necode == 0 && a.eqs.nrow >= 1 && a.results.res.size() >= a.eqs.nrow;
  UnitRows units;
  std::unique_ptr<DesignColumns> columns;
  double rho = 1.0;  // C's scale in the residual rows over the scale here
  // Formed before the terms' rows are read: both read rows through the
  // structure service, whose scan pointers serve one reader at a time.
  if (design_ok && unit_rows(a, f, part, a.results.res.sub(1, a.eqs.nrow), units) == 0 && units.complete) {
    rho = units.cs / scale;
    columns = std::make_unique<DesignColumns>(a, part, units);
  }
  const auto design_columns = [&] { return columns.get(); };
  Vec g, m;
  detail::counts = {};
  // Leaves the variance of e to the inverse when it can; false: through Y.
  const auto deferred = [&](int32_t e, const Vec& batch) {
    if (!defer) return false;
    g.clear();
    for (const auto& [c, v] : batch) {
      if (part[size_t(c)] < 2) continue;
      if (!g.empty() && g.back().first == c) g.back().second += v;
      else g.emplace_back(c, v);
    }
    const bool first = detail::form == Form::design_column_first;
    if (!first && pattern.covers(g)) {
      f.later->add(&b.variance(e), scale, g);
      ++detail::counts.through_g;
      return true;
    }
    if (part[size_t(e)] >= 2)
      if (DesignColumns* dc = design_columns(); dc != nullptr) {
        const double mee = dc->column(e, m);
        if (pattern.covers(m)) {
          b.variance(e) = rho * mee;
          f.later->add(&b.variance(e), rho * units.cs, m);
          ++detail::counts.through_m;
          return true;
        }
      }
    if (first && pattern.covers(g)) {
      f.later->add(&b.variance(e), scale, g);
      ++detail::counts.through_g;
      return true;
    }
    ++detail::counts.through_factor;
    return false;
  };
  // 2. The rows of G^-1 / s, term by term.
  std::vector<std::pair<int32_t, double>> one(1);
  int32_t first = 2;
  for (int32_t t = 1; t <= a.terms.nfactp; first += a.terms.rlevel(t), ++t) {
    const int32_t code = a.terms.tyfact(t);
    if (code <= 0 || !admissible(a, t)) continue;
    const int32_t J = extent(a, t);
    lastj = J;
    if (code <= kv::termcode::kBase) {
      const double g = a.params.gammas(code);
      if (g == 0.0) continue;
      const double d = 1.0 / (scale * g);
      if (!pool.room(J, 2 * int64_t{J} + 100)) {
        out_of_memory(sw);
        return 0;
      }
      for (int32_t e = first; e < first + J && e <= neq; ++e) {
        b.effect(e) = u(e) * d;
        b.variance(e) = d;
        one[0] = {e, d};
        if (!deferred(e, one)) pool.add(pos[size_t(e)], one, 1.0);
      }
      continue;
    }
    // A structured term: its rows from the structure service.
    RowSource rows(f.rows, J);
    // Y's column of an equation is its row of G^-1 (symmetric): a variance
    // left to the inverse leaves its column out of every row of Y.
    std::vector<std::pair<int32_t, double>> batch;
    std::vector<int64_t> at(1, 0);
    Vec kept;  // the rows of the term, one after the other
    std::vector<char> later(size_t(J) + 1, 0);
    for (int32_t r = 1; r <= J && first + r - 1 <= neq; ++r) {
      if (!rows.row(r, kv::termcode::count(code), kv::termcode::first(code), scale, 0, 0)) break;
      const int32_t e = first + r - 1;
      batch.clear();
      for (int32_t k = 1; k <= rows.count(); ++k) {
        const int32_t c = rows.col(k);
        const double v = rows.value(c);
        if (c == r) b.variance(e) = v;
        b.effect(e) += u(first + c - 1) * v;
        batch.emplace_back(first + c - 1, v);
      }
      std::sort(batch.begin(), batch.end());
      later[size_t(r)] = deferred(e, batch) ? 1 : 0;
      kept.insert(kept.end(), batch.begin(), batch.end());
      at.push_back(int64_t(kept.size()));
    }
    for (int32_t r = 1; r < int32_t(at.size()); ++r) {
      batch.clear();
      for (int64_t q = at[size_t(r - 1)]; q < at[size_t(r)]; ++q)
        if (!later[size_t(kept[size_t(q)].first - first + 1)]) batch.push_back(kept[size_t(q)]);
      if (batch.empty()) continue;
      if (!pool.room(int64_t(batch.size()), 2 * int64_t{J} + 100)) {
        out_of_memory(sw);
        return 0;
      }
      pool.add(pos[size_t(first + r - 1)], batch, 1.0);
    }
  }
  // 3. The progress line.
  if (neq > kProgressEquations)
    units::write_line(units::kScreen, " Calculating !Outlier statistics: this may take some time");
  if (neq < 2) return 0;
  // 4. The forward elimination of Y, freeing each row as it is passed.
  std::vector<std::pair<int32_t, double>> y;
  const int64_t margin = 2 * int64_t{lastj} + 100;
  for (int32_t k = neq; k >= 2; --k) {
    if (pool.empty(k)) continue;
    const int32_t e = f.order(2, k);
    if (e < 1 || f.order(1, e) < 0) continue;
    pool.take_row(k, y);
    const double dk = fac.d(k);  // 1/D_k (0 for a singular pivot)
    if (dk == 0.0) continue;
    if (k > fac.neqd) {
      const int64_t s = fac.first(k) - 1, last = fac.last(k);
      if (!(last <= 0 || last < s + 2 || fac.pairs(1, last) == 0)) {
        for (int64_t q = last; q >= s + 2; --q) {
          const int32_t c = fac.pairs(1, q);
          const int32_t j = fac.row_of(c);
          if (j >= 2 && j < k && fac.values(q) != 0.0) {
            if (!pool.room(int64_t(y.size()), margin)) {
              out_of_memory(sw);
              return 0;
            }
            pool.add(j, y, -fac.values(q) * dk);
          }
          if (c >= k) break;
        }
      }
    } else {
      for (int32_t j = 2; j < k; ++j) {
        const double tkj = fac.dense(kv::packed_lower(k, j));
        if (tkj == 0.0) continue;
        if (!pool.room(int64_t(y.size()), margin)) {
          out_of_memory(sw);
          return 0;
        }
        pool.add(j, y, -tkj * dk);
      }
    }
    for (const auto& [p, v] : y) b.variance(p) -= scale * v * v * dk;
  }
  return 0;
}

int32_t zkvgiud(ItrArgs& a, int32_t& sw, double f) {
  if (sw < 3) return 0;
  Blocks b;
  if (!blocks_of(a, b)) {
    out_of_memory(sw);
    return 0;
  }
  // Without variance structures every random term has a scalar parameter;
  // a structured code cannot be served (no structure rows) and keeps zeros.
  int32_t first = 2;
  for (int32_t t = 1; t <= a.terms.nfactp; first += a.terms.rlevel(t), ++t) {
    const int32_t code = a.terms.tyfact(t);
    if (code <= 0 || code > kv::termcode::kBase || !admissible(a, t)) continue;
    const double g = a.params.gammas(code);
    if (g == 0.0) continue;
    const double d = 1.0 / (f * g);
    const int32_t J = extent(a, t);
    for (int32_t e = first; e < first + J && e <= a.eqs.neq; ++e) {
      b.effect(e) = a.results.sol(e) * d;
      b.variance(e) = (1.0 - a.results.pev(e) / g) * d;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// zkvrie.

namespace {

// One unit's vector w = W' (row of R^-1) in elimination positions, pushed
// through L^-1; returns w' C^-1 w.  Only the positions the vector reaches
// are visited, from the highest down.
class Sweep {
 public:
  explicit Sweep(const FactorView& fac) : fac_(fac), w_(size_t(fac.neq) + 1, 0.0), on_(size_t(fac.neq) + 1, 0) {}
  void add(int32_t k, double v) {
    if (k < 2 || v == 0.0) return;
    if (!on_[size_t(k)]) {
      on_[size_t(k)] = 1;
      heap_.push(k);
    }
    w_[size_t(k)] += v;
  }
  double run() {
    double q = 0.0;
    while (!heap_.empty()) {
      const int32_t k = heap_.top();
      heap_.pop();
      on_[size_t(k)] = 0;
      const double wk = w_[size_t(k)];
      w_[size_t(k)] = 0.0;
      if (wk == 0.0) continue;
      const double t = wk * fac_.d(k);
      if (t == 0.0) continue;
      q += wk * t;
      if (k > fac_.neqd) {
        const int64_t s = fac_.first(k) - 1, last = fac_.last(k);
        if (last <= 0 || last < s + 2 || fac_.pairs(1, last) == 0) continue;
        for (int64_t p = last; p >= s + 2; --p) {
          const int32_t c = fac_.pairs(1, p);
          const int32_t j = fac_.row_of(c);
          if (j < k) add(j, -fac_.values(p) * t);
          if (c >= k) break;
        }
      } else {
        for (int32_t j = 2; j < k; ++j) add(j, -fac_.dense(kv::packed_lower(k, j)) * t);
      }
    }
    return q;
  }

 private:
  const FactorView& fac_;
  std::vector<double> w_;
  std::vector<char> on_;
  std::priority_queue<int32_t> heap_;
};

}  // namespace

int32_t zkvrie(ItrArgs& a, int32_t&) {
  if (a.factor == nullptr || a.structs.ntr != 1) return 0;
  const ItrFactor& f = *a.factor;
  const int64_t n = a.eqs.nrow;
  // Columns 2 and 3 of the residual area, as far as the area has them.
  if (a.results.res.size() < 2 * n) return 0;
  const bool with_var = a.results.res.size() >= 3 * n;
  const kv::RealView e = a.results.res.sub(1, n), rinv = a.results.res.sub(n + 1, n);
  const std::vector<int32_t> pos = taking_part(a, f);
  UnitRows u;
  if (const int32_t st = unit_rows(a, f, pos, e, u); st != 0) {
    a.ifault = st;
    return 0;
  }
  for (int64_t i = 1; i <= n; ++i)
    if (u.ok[size_t(i - 1)]) rinv(i) = u.rinv[size_t(i - 1)];
  if (!with_var) return 0;
  const kv::RealView var = a.results.res.sub(2 * n + 1, n);
  // var(i) = R^-1(i, i) - cs v_i' C^-1 v_i: over the sparse inverse where
  // it can serve, else through the factor.
  const bool defer = f.later != nullptr && detail::form != detail::Form::factor_only;
  FactorPattern pattern(f.fac, pos);
  Sweep sweep(f.fac);
  for (int64_t i = 1; i <= n; ++i) {
    if (!u.ok[size_t(i - 1)]) continue;
    const Vec v = u.vec(i);
    var(i) = u.diag[size_t(i - 1)];
    if (defer && pattern.covers(v)) {
      f.later->add(&var(i), u.cs, v);
      continue;
    }
    for (const auto& [eq, x] : v) sweep.add(pos[size_t(eq)], x);
    var(i) -= u.cs * sweep.run();
  }
  return 0;
}

}  // namespace outliers
