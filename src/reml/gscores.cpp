// Scores of the G structures; see gscores.h.
#include "foundation/termcode.h"
#include "reml/gscores.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "foundation/faultcodes.h"
#include "foundation/ffmt.h"
#include "foundation/matprint.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "reml/xfascore.h"

namespace {

using kv::packed_lower;
using kv::ffmt::list;
namespace units = kv::units;

// Model code that, together with a coord() above 0, makes the pass adjust S through xfacalcxy and
// take coord() levels off the replicate count of the other components.
constexpr int32_t kXfa = 15;

// The first failure wins: a status that is already nonzero stays, so the number reported is that
// of the earliest fault, not of a caller further out.
void set_status(int32_t& status, int32_t v) {
  if (status == 0) status = v;
}

// A component's rows as sparse lists, read once per term.
using SparseRow = std::vector<std::pair<int32_t, double>>;

// Reads all n rows of component k and sorts each by column, the order that element() needs for its
// binary search. Returns 1 at the first row that fails, with the later rows still empty.
int32_t read_rows(const ScoreRows& src, int32_t k, kv::HandleTriple t, int32_t sel,
                  std::vector<SparseRow>& rows, int32_t& status) {
  const int32_t n = src.entry(k).size();
  std::vector<double> val(size_t(n) + 1);
  std::vector<int32_t> col(size_t(n) + 1);
  kv::RealView v(val.data(), n, "row");
  kv::IntView c(col.data(), n, "columns");
  rows.assign(size_t(n), {});
  for (int32_t r = 1; r <= n; ++r) {
    int32_t count = 0;
    if (src.row({.r = r, .k = k, .triple = t, .selector = sel, .relref = src.entry(k).model()}, v, c, count,
                status) != 0)
      return 1;
    // The row comes back as a list of columns c(1..count) with the values at their column
    // positions, so the value is v(c(x)) and not v(x).
    for (int32_t x = 1; x <= count; ++x) rows[size_t(r - 1)].push_back({c(x), v(c(x))});
    std::sort(rows[size_t(r - 1)].begin(), rows[size_t(r - 1)].end());
  }
  return 0;
}

// The probe pair (j, -1e308) sorts before a stored entry of column j, so the search lands on that
// entry or on a later column. With the row {(1, 2.0), (3, 0.5)}, j = 3 gives 0.5, while j = 2
// lands on column 3 and gives 0.
double element(const std::vector<SparseRow>& rows, int32_t i, int32_t j) {
  const SparseRow& r = rows[size_t(i - 1)];
  auto it = std::lower_bound(r.begin(), r.end(), std::make_pair(j, -1e308));
  return it != r.end() && it->first == j ? it->second : 0.0;
}

// Work buffers of one component of order n; the n x n rows of Sigma^-1
// only where a product Sigma^-1 S Sigma^-1 is formed.
struct Work {
  std::vector<double> row, w, r;
  std::vector<int32_t> col;
  // The views handed out below point into these vectors, so a Work must outlive the argument
  // struct that holds them. The spare element keeps storage behind the view when n is 0, whose
  // length is then 1.
  Work(int32_t n, bool square)
      : row(size_t(n) + 1), w(size_t(n) + 1), r(square ? size_t(n) * size_t(n) + 1 : 1),
        col(size_t(n) + 1) {}
  kv::RealView rowv(int32_t n) { return kv::RealView(row.data(), std::max(n, 1), "score row"); }
  kv::IntView colv(int32_t n) { return kv::IntView(col.data(), std::max(n, 1), "score columns"); }
};

// The pass over the terms (the state makescore shares with the loop).
class Pass {
 public:
  explicit Pass(ScgArgs& a) : a_(a), src_(*a.src) {}
  void run();

 private:
  // What the current term sets for makescore.
  struct Term {
    int32_t t = 0, ieq = 0, ntot = 0;  // term, equations before it, its equations
    // First component of the term, handed on to zkvsce; it stays 0 for a scalar term.
    int32_t kfirst = 0;
    int32_t L = 0, L2 = 0;  // model code of the scored component, relationship code
    int32_t x = 0, y = 0, fixed = 0;  // XFA component, its neighbour, the fixed component
    int32_t n1 = 1;                   // order of the fixed part
    // j is the first parameter of the scored component and p0 its score position, wvnum(j); the
    // two must be set together, as makescore compares them before it forms M.
    int32_t p0 = 0, j = 0;
  };
  bool scalar(int32_t v, int32_t ieq, int32_t ntot);
  bool one_component(int32_t k, int32_t ieq, int32_t ntot);
  bool fixed_pair(int32_t k, int32_t ieq, int32_t ntot);
  bool product(int32_t k, int32_t c, int32_t ieq, int32_t ntot);
  bool makescore(int32_t c, kv::RealView s, int32_t n);
  bool contract(int32_t lf, int32_t kf, int32_t no, int32_t nf, int32_t ni, int32_t ieq);
  int32_t relation_q(int32_t q) const;
  // Returns false so that a caller can record the status and leave in one statement.
  bool fail(int32_t status) {
    set_status(a_.status, status);
    return false;
  }

  ScgArgs& a_;
  const ScoreRows& src_;
  Term tm_;
  int32_t maxdim_ = 1;
};

// Goes through the terms in order with ieq, the number of equations before the term. A skipped
// term must still advance ieq, or the later terms would read the wrong block of Ci.
void Pass::run() {
  // The largest component sets the work buffers.
  for (int64_t k = 1; k * src_.lstruc <= src_.struc.size(); ++k)
    maxdim_ = std::max(maxdim_, src_.entry(int32_t(k)).size());
  if (a_.ci->neqd > 50000) units::write_line(units::kScreen, "In SCG");
  int32_t ieq = 0;
  for (int32_t t = 1; t <= a_.nfactp; ++t) {
    const int32_t code = a_.tyfact(t);
    const int32_t own = a_.rlevel(t);
    if (code < 1 || (a_.submds(t) > 0 && a_.submds(t) != a_.submod)) {
      ieq += own;
      continue;
    }
    int32_t ntot = own;
    // Terms with negative codes continue the one before them. With codes 7, -1 and 10 and 5
    // equations, term 1 is scored over 15; term 2 is then skipped by the test above but still
    // moves ieq from 10 to 15.
    for (int32_t u = t + 1; u <= a_.nfactp && a_.tyfact(u) < 0; ++u) ntot += a_.rlevel(u);
    // Starts each term from defaults: x, y, fixed and L2 choose the branches in makescore, and
    // values of an earlier term would give a wrong replicate count.
    tm_ = Term{};
    tm_.t = t;
    tm_.ieq = ieq;
    tm_.ntot = ntot;
    bool ok = true;
    // Up to kBase the code is itself the parameter number; above it, the code packs the number of
    // components and the first component.
    if (code <= kv::termcode::kBase) {
      ok = scalar(code, ieq, ntot);
    } else {
      const int32_t c = kv::termcode::count(code), k = kv::termcode::first(code);
      tm_.kfirst = k;
      if (c == 1) {
        ok = one_component(k, ieq, ntot);
      } else if (c > zkvscg_detail::kMaxProduct) {
        zkverror("A variance model of more than " + std::to_string(zkvscg_detail::kMaxProduct) +
                     " components cannot be scored", errlev::kError);
        // The limit must be tested before product(), because the digit and stride arrays there
        // have room for kMaxProduct components only.
        ok = fail(fault::kScoreTermBase + t);
      } else if (c == 2 && (src_.entry(k).first() == 0 || src_.entry(k + 1).first() == 0)) {
        ok = fixed_pair(k, ieq, ntot);
      } else {
        ok = product(k, c, ieq, ntot);
      }
    }
    if (!ok || a_.status > 0) return;
    ieq += own;
  }
}

// A scalar variance gamma over the term's equations:
//   -1/2 (N - tr(Ci block)/gamma)/gamma.
bool Pass::scalar(int32_t v, int32_t ieq, int32_t ntot) {
  const double g = a_.gammas(v);
  // A zero variance has no finite score in this form, as both steps divide by g.
  if (g == 0.0) return true;
  double s = 0.0;
  // Equation 1 belongs to no term, so the term after ieq equations starts at ieq + 2. With 4
  // equations, a diagonal sum of 1 and g = 0.5, the score falls by (4 - 2) * 0.5 / 0.5 = 2.
  for (int32_t e = ieq + 2; e <= ieq + 1 + ntot; ++e) s += a_.ci->d(e);
  const int32_t p = a_.wvnum(v);
  if (p >= 1) a_.score(p) -= ((ntot - s / g) * 0.5) / g;
  return true;
}

bool Pass::contract(int32_t lf, int32_t kf, int32_t no, int32_t nf, int32_t ni, int32_t ieq) {
  // The row buffers must hold nf as well as the largest component: for an identity nf is the
  // number of replicates, which can exceed the order of any component.
  Work w(std::max(maxdim_, nf), false);
  ScfArgs f;
  f.lf = lf;
  f.no = no;
  f.nf = nf;
  f.ni = ni;
  f.ieq = ieq;
  f.s = a_.sarea;
  f.ci = a_.ci;
  f.kf = kf;
  f.src = &src_;
  f.row = w.rowv(std::max(maxdim_, nf));
  f.col = w.colv(std::max(maxdim_, nf));
  f.lcainv = src_.lcainv;
  f.relvals = src_.relvals;
  f.relints = src_.relints;
  const int32_t rc = zkvscf(f);
  // A failure that left no status of its own still gets a nonzero one, since run() and its caller
  // judge by the status.
  if (rc != 0) return fail(f.status != 0 ? f.status : fault::kScoreArea);
  return true;
}

// One component: an identity with a scaling parameter is a scalar
// variance; otherwise S from the contraction with an identity (or over a
// relationship matrix) is scored.
bool Pass::one_component(int32_t k, int32_t ieq, int32_t ntot) {
  const kv::StructEntry e = src_.entry(k);
  const int32_t L = e.model();
  if (L == 0) {
    // Without a scaling parameter there is nothing to score; the term is passed over with a Notice
    // and the pass goes on.
    if (e.first() < 1) {
      zkverror("Scaling parameter is expected for Identity matrix", errlev::kNotice);
      return true;
    }
    return scalar(e.first(), ieq, ntot);
  }
  const int32_t n = e.size();
  if (L < 0) {
    if (!contract(L, 0, 1, n, 1, ieq)) return false;
    // The relationship matrix itself is contracted away, which leaves S as a single number. L = 0
    // then sends makescore to the scaled identity, while L2 keeps the record for the replicate
    // count.
    tm_.L = 0;
    tm_.L2 = L;
    tm_.n1 = n;
    tm_.ntot = n;
  } else {
    // The term is taken as an identity of order nf around a component of order n: 12 equations
    // with n = 3 give nf = 4 and an S of order 3 summed over 4 replicates.
    const int32_t nf = std::max(ntot / std::max(n, 1), 1);
    if (!contract(0, 0, 1, nf, n, ieq)) return false;
    tm_.L = L;
    tm_.n1 = nf;
    tm_.ntot = nf * n;
  }
  if (e.first() == 0) return fail(fault::kScoreTermBase + tm_.t);
  tm_.j = e.first();
  tm_.p0 = a_.wvnum(tm_.j);
  return makescore(k, a_.sarea, L < 0 ? 1 : n);
}

// Two components, one of them without parameters: S of the other by
// contracting the fixed one.
bool Pass::fixed_pair(int32_t k, int32_t ieq, int32_t ntot) {
  (void)ntot;
  const kv::StructEntry e1 = src_.entry(k), e2 = src_.entry(k + 1);
  // Chooses the component to contract, A; S gets the order of the other, B. A second component
  // with model code 0 or below is taken when it is the larger or when the first has a model above
  // 0; otherwise the first is taken.
  const bool second_fixed = e2.model() <= 0 && (e1.size() < e2.size() || e1.model() > 0);
  const int32_t A = second_fixed ? k + 1 : k, B = second_fixed ? k : k + 1;
  const kv::StructEntry ea = src_.entry(A), eb = src_.entry(B);
  const int32_t n = eb.size(), n1 = ea.size();
  const bool outer = A < B;
  // The orders before and after A tell the contraction where A stands: if it comes first, nothing
  // precedes it and n follows; if second, n precedes it and 1 follows.
  if (!contract(ea.model(), A, outer ? 1 : n, n1, outer ? n : 1, ieq)) return false;
  const int32_t c = e1.first() == 0 ? k + 1 : k;
  const kv::StructEntry ec = src_.entry(c);
  tm_.fixed = A;
  tm_.L = ec.model();
  tm_.L2 = ea.model() < 0 ? ea.model() : 0;
  tm_.n1 = n1;
  tm_.ntot = n1 * n;
  if (ec.model() == kXfa && ec.coord() > 0) {
    tm_.x = c;
    tm_.y = c;
    // Must run before makescore, since it adjusts the S that is scored. The third argument is the
    // place of the component in the pair, 1 for first and 2 for last.
    xfacalcxy(a_, c, outer ? 2 : 1, n1, n, ieq, a_.sarea);
    if (a_.status > 0) return false;
  }
  if (ec.first() == 0) return fail(fault::kScoreTermBase + tm_.t);
  tm_.j = ec.first();
  tm_.p0 = a_.wvnum(tm_.j);
  return makescore(c, a_.sarea, n);
}

// Products of two to five components: each component by its number of
// parameter records.
bool Pass::product(int32_t k, int32_t c, int32_t ieq, int32_t ntot) {
  int32_t x = 0, nx = 0;
  for (int32_t i = 1; i <= c; ++i) {
    const kv::StructEntry e = src_.entry(k + i - 1);
    if (e.model() == kXfa && e.coord() > 0) {
      ++nx;
      if (nx >= 2) zkverror("Only one XFA term with zero PSIs is permitted", errlev::kError);
      if (i != 1 && i != c) zkverror("XFA term with Zero PSIs must be first or last in direct product", errlev::kError);
      x = k + i - 1;
    }
    // L2 holds for the whole term, so the components scored below all have their replicate counts
    // reduced by this relationship record.
    if (e.model() < 0) tm_.L2 = e.model();
  }
  tm_.x = x;
  const auto failed = [&]() {
    zkverror("Failed in New (June 2012) routine calculating Scores", errlev::kError);
    zkverror("Please report this failure, with the job file that gave it.", errlev::kWarning);
    return false;
  };
  for (int32_t i = 1; i <= c; ++i) {
    const int32_t m = k + i - 1;
    const kv::StructEntry e = src_.entry(m);
    const int32_t n = e.size();
    // A component without parameters gets no score of its own, but its inverse still enters the
    // scores of the others.
    if (e.npar() < 1) continue;
    // With one parameter the trace is summed directly from Ci and no S is formed; with more, one S
    // serves all the parameters of the component.
    if (e.npar() == 1) {
      double s = 0.0;
      int32_t st = a_.status;
      if (zkvscg_detail::zkvsca(a_, k, c, i, ieq, ntot, s, st) != 0) {
        set_status(a_.status, st);
        return failed();
      }
      const int32_t j = e.first();
      int32_t q = ntot / n;
      if (x > 0) {
        const kv::StructEntry ex = src_.entry(x);
        // The levels counted by coord() are taken off before dividing by n. With 60 equations, n =
        // 10 and an XFA component of size 6 with coord() 2, q is (4 * 60 / 6) / 10 = 4 instead of
        // 6.
        q = (((ex.size() - ex.coord()) * ntot) / ex.size()) / n;
      }
      const int32_t p = a_.wvnum(j);
      // zkvsca has already put the factor 1/2 into s, so only the trace part is halved here.
      if (p >= 1) a_.score(p) += s - 0.5 * q * a_.trace(j);
      if (a_.debug)
        units::write_line(a_.unit, " SCA score" + list(p) + list(s) + list(q) + list(a_.trace(j)));
      continue;
    }
    tm_.j = e.first();
    tm_.p0 = a_.wvnum(tm_.j);
    int32_t st = a_.status;
    const zkvscg_detail::ProductBlock b{.term = tm_.t, .k = k, .c = c, .pos = i, .ieq = ieq, .n = ntot};
    if (zkvscg_detail::zkvscb(a_, b, a_.sarea, st) != 0) {
      set_status(a_.status, st);
      return failed();
    }
    tm_.L = e.model();
    tm_.n1 = ntot / n;
    tm_.ntot = ntot;
    if (m == x) {
      xfacalcxy(a_, m, i == 1 ? 1 : 2, ntot / n, n, ieq, a_.sarea);
      tm_.y = i == 1 ? m + 1 : k;
    } else {
      tm_.y = x > 0 ? x : m;
    }
    if (!makescore(m, a_.sarea, n) || a_.status > 0) return failed();
  }
  return true;
}

// The replicate count reduced by the levels a relationship matrix takes off.
int32_t Pass::relation_q(int32_t q) const {
  if (tm_.L2 >= 0) return q;
  const kv::ExtRecord r(*src_.lcainv, -tm_.L2);
  if (r.groupsdf() <= 0) return q;
  // Takes groupsdf() levels off each whole copy of the relationship matrix: q = 300 with size 100
  // and groupsdf() 4 gives 3 * 96 = 288. The division comes first, so a q below the record's size
  // gives 0.
  return static_cast<int32_t>((q / r.size()) * (r.size() - r.groupsdf()));
}

// The scores of component c from its S (order n).
bool Pass::makescore(int32_t c, kv::RealView s, int32_t n) {
  const kv::StructEntry ec = src_.entry(c);
  const int32_t N = tm_.ntot;
  // The plain count is the equations divided by the order of S. The branches below replace it, and
  // the first that applies wins, so their order matters.
  int32_t q = N / std::max(n, 1);
  // a. The replicate count.
  if (tm_.L2 < 0 && src_.lcainv != nullptr && kv::ExtRecord(*src_.lcainv, -tm_.L2).groupsdf() > 0) {
    q = relation_q(q);
  } else if (tm_.x > 0 && c != tm_.x) {
    const kv::StructEntry ex = src_.entry(tm_.x);
    q = (q / ex.size()) * (ex.size() - ex.coord());
  } else if (tm_.y > 0 && c != tm_.y && src_.entry(tm_.y).coord() > 0) {
    q = (q / tm_.n1) * (tm_.n1 - src_.entry(tm_.y).coord());
  } else if (tm_.L2 == 0 && tm_.L == 0 && c == tm_.fixed) {
    // Here the contracted component is the one that carries the parameter, so S has the order of
    // its partner. With n1 = 4 and n = 3 the parameter's matrix occurs 12 / 4 = 3 times, not 12 /
    // 3 = 4.
    q = N / tm_.n1;
  }
  const int32_t L = tm_.L;
  // b. A scaled identity.
  if (L == 0) {
    // The inverse is g times the identity, so tr(Sigma^-1 S Sigma^-1) reduces to g * g times the
    // diagonal sum of S.
    const double g = src_.store(src_.comp_inverse(c).position());
    double tr = 0.0;
    for (int32_t i = 1; i <= n; ++i) tr += s(packed_lower(i, i));
    if (tm_.p0 >= 1) a_.score(tm_.p0) += 0.5 * (g * g * tr - q * a_.trace(tm_.j));
    return true;
  }
  const int64_t m = kv::packed_size(int64_t{n});
  // Decides what zkvsce works on. M is formed for these four models, for a non-XFA model whose
  // parameter has no stored sandwich (position 0), and for sfactor() 2; otherwise S itself is
  // passed with mode 4.
  const bool product_path = L == 8 || L == 9 || L == 10 || L == 13 ||
                            (L != kXfa && src_.par_sandwich(tm_.j).position() == 0) ||
                            ec.sfactor() == 2;
  Work w(n, product_path && ec.sfactor() != 2);
  SceArgs e;
  e.model = L;
  e.n = n;
  e.wvnum = a_.wvnum;
  e.score = a_.score;
  e.k = c;
  e.k2 = c;
  e.g = 1.0;
  e.kfirst = tm_.kfirst;
  e.src = &src_;
  e.trace = a_.trace;
  e.p0 = tm_.p0;
  e.j = tm_.j;
  e.row = w.rowv(n);
  e.col = w.colv(n);
  e.debug = a_.debug;
  e.unit = a_.unit;
  if (product_path) {
    // c. M = Sigma^-1 S Sigma^-1 (or S itself for two halves), mode 1.
    if (m > a_.marea.size() || tm_.p0 != a_.wvnum(tm_.j)) {
      if (a_.debug)
        units::write_line(a_.unit, "WR overflowed in ZKVSCG: " + list(n) + list(m) + list(tm_.p0) +
                                       list(a_.wvnum(tm_.j)));
      return fail(fault::kScoreTermBase + tm_.t);
    }
    kv::RealView M = a_.marea.sub(1, m);
    for (int64_t i = 1; i <= m; ++i) M(i) = 0.0;
    if (ec.sfactor() == 2) {
      for (int64_t i = 1; i <= m; ++i) M(i) = s(i);
    } else {
      double tr = 0.0;
      int32_t st = 0;
      const ScmArgs sa{.s = s,
                       .src = &src_,
                       .inv = src_.comp_inverse(c),
                       .k = c,
                       .n = n,
                       .w = kv::RealView(w.w.data(), n, "w"),
                       .col = w.colv(n),
                       .r = kv::RealView(w.r.data(), int64_t{n} * n, "R"),
                       .m = M};
      if (zkvscm(sa, tr, st) != 0)
        return fail(fault::kScoreTermBase + tm_.t);
    }
    // With the diagonal halved, a sum over the lower triangle gives half the full trace. For M
    // with diagonal 4, 6 and off-diagonal 1 against a matrix of ones: 2 + 1 + 3 = 6, half of 12.
    for (int32_t i = 1; i <= n; ++i) M(packed_lower(i, i)) *= 0.5;
    int32_t q2 = N / n;
    if (tm_.L2 < 0) q2 = relation_q(q2);
    if (tm_.x > 0 && c != tm_.x) {
      const kv::StructEntry ex = src_.entry(tm_.x);
      q2 = (q2 / ex.size()) * (ex.size() - ex.coord());
    }
    e.q = q2;
    e.mode = 1;
    e.m = M;
    if (zkvsce(e) != 0) return fail(e.status != 0 ? e.status : fault::kScoreTermBase + tm_.t);
  } else {
    // d. The generic path on S itself, its diagonal halved meanwhile.
    kv::RealView S = s.sub(1, m);
    for (int32_t i = 1; i <= n; ++i) S(packed_lower(i, i)) *= 0.5;
    e.q = q;
    e.mode = 4;
    e.m = S;
    const int32_t rc = zkvsce(e);
    if (rc != 0) return fail(e.status != 0 ? e.status : fault::kScoreTermBase + tm_.t);
    // S is a view on the caller's area, so the halving above changed the caller's numbers; this
    // puts the diagonal back before S is printed or used further.
    for (int32_t i = 1; i <= n; ++i) S(packed_lower(i, i)) *= 2.0;
  }
  // Prints 28 elements at most, the triangle of order 7.
  if (a_.debug) zkvplt(" S ", &s(1), static_cast<int32_t>(std::min<int64_t>(m, 28)), a_.unit);
  return true;
}

// Level digits of equation e (1-based) of a product, last component fastest.
void digits(int32_t e, const std::array<int32_t, zkvscg_detail::kMaxProduct + 1>& dim, int32_t c,
            std::array<int32_t, zkvscg_detail::kMaxProduct + 1>& d) {
  // With orders 2 and 3, equation 5 has r = 4: the last digit is 4 % 3 + 1 = 2, then r = 1 gives
  // the first digit 2. Going back, (2 - 1) * 3 + 2 = 5.
  int32_t r = e - 1;
  for (int32_t i = c; i >= 1; --i) {
    d[size_t(i)] = r % dim[size_t(i)] + 1;
    r /= dim[size_t(i)];
  }
}

}  // namespace

namespace zkvscg_detail {

int32_t zkvsca(const ScgArgs& g, int32_t k, int32_t c, int32_t pos, int32_t ieq, int32_t n,
               double& a, int32_t& status) {
  const ScoreRows& src = *g.src;
  // Position 0 is unused, so components count from 1 here; c must not exceed kMaxProduct, which
  // run() has tested.
  std::array<int32_t, kMaxProduct + 1> dim{}, lev{}, cur{}, stride{};
  std::vector<SparseRow> rows(size_t(c) + 1);
  int32_t maxn = 1;
  for (int32_t i = 1; i <= c; ++i) {
    dim[size_t(i)] = src.entry(k + i - 1).size();
    maxn = std::max(maxn, dim[size_t(i)]);
  }
  stride[size_t(c)] = 1;
  // Stride is the step in equations when a component's level rises by one: orders 2, 3, 4 give 12,
  // 4, 1.
  for (int32_t i = c - 1; i >= 1; --i) stride[size_t(i)] = stride[size_t(i + 1)] * dim[size_t(i + 1)];
  std::vector<double> val(size_t(maxn) + 1);
  std::vector<int32_t> col(size_t(maxn) + 1);
  kv::RealView v(val.data(), maxn, "row");
  kv::IntView cl(col.data(), maxn, "columns");
  a = 0.0;
  // The odometer starts from nothing on every call.
  cur.fill(0);
  for (int32_t e = 1; e <= n; ++e) {
    digits(e, dim, c, lev);
    for (int32_t i = 1; i <= c; ++i) {
      // A row is read again only when its level changes. The first component of a long product
      // thus keeps its row over many equations; levels start at 1, so the 0 in cur forces the
      // first read.
      if (lev[size_t(i)] == cur[size_t(i)]) continue;
      const int32_t m = k + i - 1;
      const kv::StructEntry em = src.entry(m);
      const kv::HandleTriple t = i == pos ? src.par_sandwich(em.first()) : src.comp_inverse(m);
      // The selector is 1 when ncorr() is 0 and 0 when it is 1 or more; the inverses are read with
      // 0.
      const int32_t sel = i == pos ? std::max(0, 1 - em.ncorr()) : 0;
      int32_t count = 0;
      int32_t st = 0;
      if (src.row({.r = lev[size_t(i)], .k = m, .triple = t, .selector = sel, .relref = em.model()}, v, cl, count,
                  st) != 0) {
        if (status == 0) status = fault::kScoreArea;
        return 1;
      }
      SparseRow& r = rows[size_t(i)];
      r.clear();
      for (int32_t x = 1; x <= count; ++x) r.push_back({cl(x), v(cl(x))});
      // The sorted columns make the combinations below come in ascending f, on which the early
      // exit at f > e rests.
      std::sort(r.begin(), r.end());
      cur[size_t(i)] = lev[size_t(i)];
    }
    // Row e of the Kronecker product in ascending columns, up to e.
    CiCursor cur_ci;
    const int32_t x = ieq + 1 + e;
    cur_ci.start(*g.ci, x);
    std::array<size_t, kMaxProduct + 1> idx{};
    // One empty row makes the whole product row zero; going on would also read an element that is
    // not there.
    for (int32_t i = 1; i <= c; ++i)
      if (rows[size_t(i)].empty()) goto next_equation;
    for (;;) {
      int32_t f = 1;
      double rv = 1.0;
      for (int32_t i = 1; i <= c; ++i) {
        const auto& [cc, vv] = rows[size_t(i)][idx[size_t(i)]];
        f += (cc - 1) * stride[size_t(i)];
        rv *= vv;
      }
      if (f > e) break;
      const double ci = cur_ci.get(ieq + 1 + f);
      // Both matrices are symmetric, so each element below the diagonal stands for two and counts
      // once, and the diagonal counts half: the sum is half the trace over the full block.
      a += f < e ? rv * ci : 0.5 * rv * ci;
      if (f == e) break;
      // Next combination, last component fastest.
      int32_t i = c;
      // Works like a counter: a component that has run through its row goes back to its first
      // entry and the one before it moves on. When i falls below 1, all combinations are done.
      while (i >= 1) {
        if (++idx[size_t(i)] < rows[size_t(i)].size()) break;
        idx[size_t(i)] = 0;
        --i;
      }
      if (i < 1) break;
    }
  next_equation:;
  }
  return 0;
}

int32_t zkvscb(const ScgArgs& g, const ProductBlock& b, kv::RealView s, int32_t& status) {
  const int32_t term = b.term, k = b.k, c = b.c, pos = b.pos, ieq = b.ieq, n = b.n;
  const ScoreRows& src = *g.src;
  const int32_t nd = src.entry(k + pos - 1).size();
  const int64_t m = kv::packed_size(int64_t{nd});
  // S must fit its area: a larger component is refused, not written past it.
  if (m > s.size()) {
    if (status == 0) status = fault::kScoreTermBase + term;
    return 1;
  }
  // S is built by addition in an area that successive components share, so what the last one left
  // must go first.
  for (int64_t i = 1; i <= m; ++i) s(i) = 0.0;
  std::array<int32_t, kMaxProduct + 1> dim{}, le{}, lf{};
  std::vector<std::vector<SparseRow>> inv(size_t(c) + 1);
  for (int32_t i = 1; i <= c; ++i) {
    dim[size_t(i)] = src.entry(k + i - 1).size();
    // The scored component's own inverse is left out of the contraction; makescore brings it in
    // afterwards.
    if (i == pos) continue;
    int32_t st = 0;
    if (read_rows(src, k + i - 1, src.comp_inverse(k + i - 1), 0, inv[size_t(i)], st) != 0) {
      if (status == 0) status = fault::kScoreCompBase + nd;
      return 1;
    }
  }
  const CiStore& ci = *g.ci;
  const int32_t first = ieq + 2;
  // Adds one element of Ci to S: the levels of e and f in the scored component give the place, and
  // the product of the other components' inverse elements gives the weight.
  auto add = [&](int32_t e, int32_t f, double v) {
    if (v == 0.0) return;
    digits(e - ieq - 1, dim, c, le);
    digits(f - ieq - 1, dim, c, lf);
    double kk = 1.0;
    for (int32_t i = 1; i <= c && kk != 0.0; ++i)
      if (i != pos) kk *= element(inv[size_t(i)], le[size_t(i)], lf[size_t(i)]);
    if (kk == 0.0) return;
    const int32_t a = le[size_t(pos)], b = lf[size_t(pos)];
    // Only the lower triangle of Ci is visited. For a != b the mirror element belongs to the same
    // packed place of S; for a == b both (e, f) and (f, e) fall on S(a, a), so the one visit must
    // count twice.
    const double add = (a == b && e != f ? 2.0 : 1.0) * kk * v;
    s(kv::packed_sym(a, b)) += add;
  };
  for (int32_t e = first; e <= ieq + 1 + n; ++e) {
    // Equations up to neqd lie in the dense triangle; the later ones have their elements as nodes,
    // from ptr(e) down to just above lo(e).
    if (e <= ci.neqd) {
      for (int32_t f = first; f <= e; ++f) add(e, f, ci.dense(packed_lower(e, f)));
      continue;
    }
    for (int64_t p = ci.ptr(e); p > ci.lo(e); --p) {
      const int32_t f = ci.pairs(1, p);
      // The nodes of an equation can reach into other terms, so columns outside this term's block
      // are passed over.
      if (f < first || f > e) continue;
      add(e, f, ci.nodes(p));
    }
  }
  if (g.debug) zkvplt(" SCB S ", &s(1), static_cast<int32_t>(std::min<int64_t>(m, 28)), g.unit);
  return 0;
}

}  // namespace zkvscg_detail

void zkvscg(ScgArgs& a) {
  Pass p(a);
  p.run();
}
