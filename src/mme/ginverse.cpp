// G-inverse assembly of the random terms (zkvxxg) and the substitution of
// XFA traits with zero specific variances (zkvxxf); see ginverse.h.
#include "foundation/faultcodes.h"
#include "foundation/termcode.h"
#include "mme/ginverse.h"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "foundation/messages.h"
#include "foundation/packed.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "mme/asmpattern.h"

namespace {

// Adds elements (row e, column c <= e) to the area.  Each sparse row keeps
// where its last insertion stopped, so ascending insertions into a row
// cost one forward walk even when other rows are served in between.
class Adder {
 public:
  explicit Adder(EqArea& a, const AsmPattern* hint = nullptr)
      : a_(a), cursor_(size_t(a.neq - a.neqd + 1), 0), hint_(hint) {
    if (hint_ != nullptr) moved_.assign(cursor_.size(), 0);
  }
  // Rows may be changed behind the adder's back from here on (the XFA
  // substitution inserts through an adder of its own): no diagonal hints.
  void forget_diagonals() { hint_ = nullptr; }

  // False when a sparse row refused the value.
  bool add(int32_t e, int32_t c, double v) {
    if (e <= a_.neqd) {
      a_.value(kv::packed_lower(e, c)) += v;
      return true;
    }
    const int32_t r = e - a_.neqd;
    if (c == 1 && a_.pairs(1, r) == 1) {  // the right-hand side sits in the head
      a_.nodes(r) += v;
      return true;
    }
    if (a_.pairs(2, r) == -1) {
      if (c == e) {
        zkvlld(a_.nodes, a_.pairs, a_.lx, r, e, v);
        return true;
      }
      zkvlld(a_.nodes, a_.pairs, a_.lx, r, e, 0.0);
    }
    if (c == e && hint_ != nullptr && moved_[size_t(r)] == 0) {
      // The diagonal ends the row: where the sections left it, unless an
      // insertion into the row has moved it since.
      if (const int32_t d = hint_->diagonal(r); d > 0) {
        a_.nodes(d) += v;
        return true;
      }
    }
    int32_t pos = cursor_[size_t(r)];
    if (pos < 1 || a_.pairs(1, pos) > c) pos = r;
    const int64_t before = a_.lx;
    if (zkvlli(a_.nodes, a_.pairs, a_.lx, pos, c, v) != 0) return false;
    if (hint_ != nullptr && a_.lx != before) moved_[size_t(r)] = 1;
    cursor_[size_t(r)] = pos;
    return true;
  }

  // Gives an empty sparse row its diagonal node (value 0).
  void start(int32_t e) {
    if (e <= a_.neqd) return;
    const int32_t r = e - a_.neqd;
    if (a_.pairs(2, r) == -1) zkvlld(a_.nodes, a_.pairs, a_.lx, r, e, 0.0);
  }

  // Marks a sparse row as a null equation (head column -1, next -2).
  void null_row(int32_t e) {
    if (e <= a_.neqd) {
      kv::units::write_line(kv::units::kScreen, "Null equation in Dense!!!");
      return;
    }
    const int32_t r = e - a_.neqd;
    a_.pairs(1, r) = -1;
    a_.pairs(2, r) = -2;
    cursor_[size_t(r)] = 0;
    if (hint_ != nullptr) moved_[size_t(r)] = 1;  // refuses every element from here on
  }

 private:
  EqArea& a_;
  std::vector<int32_t> cursor_;
  const AsmPattern* hint_ = nullptr;
  std::vector<uint8_t> moved_;  // rows whose diagonal may have left its node
};

// One stored element (q, value) of the lower part of row r of a
// relationship inverse, in ascending q.
struct RelMatrix {
  const StructRows* src = nullptr;
  int64_t m = 0, kind = 0, p0 = 0, prior0 = 0, f4 = 0;
  bool priors = false;

  RelMatrix(const StructRows& s, int32_t k) : src(&s) {
    const kv::ExtRecord rec(*s.lcainv, k);
    m = rec.size();
    kind = rec.form();
    p0 = rec.first() - 1;
    f4 = rec.index();
    if (kind > 10) {
      priors = true;
      prior0 = rec.first() - 1;
      p0 = rec.first() + m - 1;
      kind -= 10;
    }
  }
  double prior(int32_t r) const { return src->relvals(prior0 + r); }

  // Calls f(q, value) for the stored elements q <= r of row r (r <= m),
  // exact zeros of the packed form left out.
  template <class F>
  void row(int32_t r, F&& f) const {
    if (kind == 7) {
      const kv::IntView ptr = src->relints.sub(f4, m);
      const kv::IntView col = src->relints.sub(f4 + m);
      for (int64_t e = int64_t{ptr(r)} + 1;; ++e) {
        const int32_t q = col(e);
        f(q, src->relvals(p0 + e));
        if (q >= r) break;
      }
    } else if (kind == 8) {
      f(r, src->relvals(p0 + r));
    } else {
      for (int32_t q = 1; q <= r; ++q) {
        const double b = src->relvals(p0 + kv::packed_lower(r, q));
        if (b != 0.0) f(q, b);
      }
    }
  }
  int32_t count(int32_t r) const {
    int32_t n = 0;
    row(r, [&](int32_t, double) { ++n; });
    return n;
  }
  double diagonal(int32_t r) const {
    double d = 0.0;
    row(r, [&](int32_t q, double b) {
      if (q == r) d = b;
    });
    return d;
  }
};

class Assembly {
 public:
  explicit Assembly(XxgArgs& a) : a_(a), ar_(*a.area), add_(*a.area, a.pattern) {}
  void run();

 private:
  XxgArgs& a_;
  EqArea& ar_;
  Adder add_;

  // A row of a leading factor: entries (column, value) with column <= the row.
  std::vector<std::pair<int32_t, double>> arow_;

  bool room(int64_t more) {
    if (ar_.lx + more > ar_.maxlx) {
      a_.ifault = 6;
      return false;
    }
    return true;
  }
  bool after_row() { return room(ar_.neq); }
  bool put(int32_t e, int32_t c, double v) {
    if (add_.add(e, c, v)) return true;
    a_.ifault = fault::kGinverseListFull;
    return false;
  }
  double param(int64_t pos) const { return a_.rows->params(pos); }
  kv::MatrixHandle handle(int32_t s) const { return kv::MatrixHandle(a_.rows->handles, s); }

  // Row i of the product of ncomp components from s (divided by divisor),
  // trimmed to columns <= i, into arow_.  False on a row failure; empty
  // tells whether the untrimmed row had no entries.
  bool product_row(int32_t i, int32_t ncomp, int32_t s, double divisor, bool& empty);

  bool single(int32_t e0, int32_t n, int32_t v);
  bool general(int32_t e0, int32_t S, int32_t C, int32_t s);
  bool identity_last(int32_t e0, int32_t C, int32_t s);
  bool relationship_last(int32_t e0, int32_t C, int32_t s);
  bool leading_first(int32_t e0, int32_t s);
};

bool Assembly::product_row(int32_t i, int32_t ncomp, int32_t s, double divisor, bool& empty) {
  int32_t count = 0;
  if (zkvxxr(i, ncomp, s, *a_.rows, a_.scatter, a_.cols, count, a_.u, divisor, 0, 0, 0, 0,
             a_.ifault) != 0)
    return false;
  empty = count == 0;
  arow_.clear();
  for (int32_t k = 1; k <= count; ++k) {
    const int32_t c = a_.cols(k);
    if (c <= i) arow_.emplace_back(c, a_.scatter(c));
  }
  return true;
}

bool Assembly::single(int32_t e0, int32_t n, int32_t v) {
  const double g = a_.gammas(v);
  if (g == 0.0) return true;
  if (!room(n)) return false;
  for (int32_t e = e0 + 1; e <= e0 + n; ++e)
    if (!put(e, e, 1.0 / g)) return false;
  return true;
}

// Every row of the product through zkvxxr.
bool Assembly::general(int32_t e0, int32_t S, int32_t C, int32_t s) {
  for (int32_t i = 1; i <= S; ++i) {
    bool empty = false;
    if (!product_row(i, C, s, 1.0, empty)) return false;
    if (!room(int64_t(arow_.size()))) return false;
    for (const auto& [c, v] : arow_)
      if (v != 0.0 && !put(e0 + i, e0 + c, v)) return false;
    if (i % 100000 == 0)
      kv::units::write_line(kv::units::kLog, fmt::format(" G-inverse rows formed: {} of {}", i, S));
    if (!after_row()) return false;
  }
  return true;
}

// G^-1 = A x I_n: A the 1x1 scale of a single component, or the first
// component's inverse over the last one's variance.
bool Assembly::identity_last(int32_t e0, int32_t C, int32_t s) {
  const int32_t sl = s + C - 1;
  const int32_t n = a_.rows->entry(sl).size();
  const int32_t na = C == 1 ? 1 : a_.rows->entry(s).size();
  for (int32_t i = 1; i <= na; ++i) {
    bool empty = false;
    if (C == 1) {
      arow_.assign(1, {1, param(handle(s).inverse().position())});
    } else {
      const kv::StructEntry last = a_.rows->entry(sl);
      const double div = last.first() > 1 ? param(handle(sl).matrix().position()) : 1.0;
      if (!product_row(i, 1, s, div, empty)) return false;
    }
    if (empty) {
      for (int32_t r = 1; r <= n; ++r) add_.null_row(e0 + n * (i - 1) + r);
    } else {
      for (int32_t r = 1; r <= n; ++r) {
        if (!room(int64_t(arow_.size()))) return false;
        const int32_t e = e0 + n * (i - 1) + r;
        for (const auto& [c, v] : arow_)
          if (!put(e, e0 + n * (c - 1) + r, v)) return false;
      }
    }
    if (!after_row()) return false;
  }
  return true;
}

// G^-1 = A x K^-1 with K^-1 walked as stored.
bool Assembly::relationship_last(int32_t e0, int32_t C, int32_t s) {
  const int32_t sl = s + C - 1;
  const kv::StructEntry last = a_.rows->entry(sl);
  const int32_t n = last.size();
  const RelMatrix K(*a_.rows, -last.model());
  if (a_.debug & 1)
    kv::units::write_line(a_.stream, fmt::format(" Relationship {} kind {} order {} at {}",
                                                 -last.model(), K.kind, K.m, K.p0));
  if (n < K.m) zkverror("nrm/grm matrix is not the expected size", errlev::kWarning);
  const int32_t na = C == 1 ? 1 : a_.rows->entry(s).size();
  for (int32_t i = 1; i <= na; ++i) {
    bool empty = false;
    if (C == 1) {
      arow_.assign(1, {1, param(handle(s).inverse().position())});
    } else {
      const double div = last.first() > 0 ? param(handle(sl).matrix().position()) : 1.0;
      if (!product_row(i, 1, s, div, empty)) return false;
    }
    if (empty) {
      for (int32_t r = 1; r <= n; ++r) add_.null_row(e0 + n * (i - 1) + r);
      if (!after_row()) return false;
      continue;
    }
    double aii = 0.0;
    for (const auto& [c, v] : arow_)
      if (c == i) aii = v;
    for (int32_t r = 1; r <= n; ++r) {
      const int32_t e = e0 + n * (i - 1) + r;
      // Room for what this level can add: every stored element of K's row
      // r, and its mirror, for every entry of A's row.  One level of a dense
      // matrix can add m(m+1)/2 nodes on its own, so the check cannot wait
      // for the end of A's row.
      const int64_t nk = r > K.m ? 1 : K.count(r);
      if (!room(int64_t(arow_.size()) * 2 * nk)) return false;
      if (r > K.m) {
        if (!put(e, e, aii)) return false;
        continue;
      }
      if (K.priors) {
        double sum = 0.0;
        for (const auto& [c, v] : arow_) sum += v * K.prior(r);
        if (!put(e, 1, sum)) return false;
      }
      if (a_.nit == 1 && K.diagonal(r) == 0.0) {
        const int64_t d = zkvxii(e, ar_.pairs, ar_.neqd, ar_.ldense);
        if (d > 0 && ar_.value(d) != 0.0)
          zkverror(" Unexpected data when GRM diagonal element is ZERO", errlev::kWarning);
      }
      bool ok = true;
      K.row(r, [&](int32_t q, double b) {
        if (!ok) return;
        for (const auto& [c, v] : arow_) {
          if (!put(e, e0 + n * (c - 1) + q, b * v)) {
            ok = false;
            return;
          }
          if (c < i && q < r && !put(e0 + n * (i - 1) + q, e0 + n * (c - 1) + r, b * v)) {
            ok = false;
            return;
          }
        }
      });
      if (!ok) return false;
    }
    if (!after_row()) return false;
  }
  return true;
}

// G^-1 = I x B or K^-1 x B for a larger identity or relationship first.
bool Assembly::leading_first(int32_t e0, int32_t s) {
  const kv::StructEntry first = a_.rows->entry(s);
  const int32_t n1 = first.size(), n2 = a_.rows->entry(s + 1).size();
  const bool rel = first.model() < 0;
  const RelMatrix* K = nullptr;
  std::vector<RelMatrix> holder;
  if (rel) {
    holder.emplace_back(*a_.rows, -first.model());
    K = &holder.front();
  }
  const double f = first.npar() == 1 ? param(handle(s).inverse().position()) : 1.0;
  for (int32_t lev = 1; lev <= n1; ++lev) {
    for (int32_t i2 = 1; i2 <= n2; ++i2) {
      int32_t count = 0;
      if (zkvxxr(i2, 1, s + 1, *a_.rows, a_.scatter, a_.cols, count, a_.u, 1.0, 0, 0, 0, 0,
                 a_.ifault) != 0)
        return false;
      const int32_t e = e0 + n2 * (lev - 1) + i2;
      if (count == 0) {
        add_.null_row(e);
        continue;
      }
      const bool beyond = !rel || lev > K->m;
      const int64_t nk = beyond ? 1 : K->count(lev);
      if (!room(int64_t(count) * nk)) return false;
      bool ok = true;
      auto one = [&](int32_t q, double kv_) {
        if (!ok) return;
        for (int32_t k = 1; k <= count; ++k) {
          const int32_t c = a_.cols(k);
          const int32_t col = e0 + n2 * (q - 1) + c;
          if (col > e) continue;
          if (!put(e, col, kv_ * f * a_.scatter(c))) {
            ok = false;
            return;
          }
        }
      };
      if (beyond)
        one(lev, 1.0);
      else
        K->row(lev, one);
      if (!ok) return false;
    }
    if (!after_row()) return false;
  }
  return true;
}

void Assembly::run() {
  std::vector<int32_t> e0(size_t(a_.nfactp) + 1, 1);
  for (int32_t j = 1; j < a_.nfactp; ++j) e0[size_t(j)] = e0[size_t(j - 1)] + a_.eqs_per_term(j);
  for (int32_t j = a_.nfactp; j >= 1; --j) {
    const int32_t n = a_.eqs_per_term(j), v = a_.varcode(j), E = e0[size_t(j - 1)];
    if (v <= 0 || n <= 0) continue;
    if (!(a_.submodels(j) < 1 || a_.submodels(j) == a_.submod)) continue;
    if (v <= kv::termcode::kBase) {
      if (!single(E, n, v)) return;
      continue;
    }
    int32_t C = kv::termcode::count(v);
    if (C == 0) C = 1;
    const int32_t s = kv::termcode::first(v);
    int32_t S = 1;
    for (int32_t k = s; k < s + C; ++k) S *= a_.rows->entry(k).size();
    if (!room(S)) return;
    for (int32_t e = E + 1; e <= E + S; ++e) add_.start(e);

    const kv::StructEntry fst = a_.rows->entry(s), lst = a_.rows->entry(s + C - 1);
    // XFA components with zero specific variances first.
    if ((fst.model() == 15 && fst.coord() > 0) || lst.model() == 15) {
      const bool lead = fst.model() == 15 && fst.coord() > 0;
      const kv::StructEntry x = lead ? fst : lst;
      add_.forget_diagonals();
      int32_t p = 0;
      const int32_t k = x.option();
      const int32_t other = S / x.size();
      if (zkvxxf(ar_, E, a_.gammas.sub(x.first()), lead ? 1 : 2, k, lead ? x.size() : other,
                 lead ? other : x.size(), p, a_.xfa_switch, a_.ifault) != 0)
        return;
    }

    const int32_t cf = fst.model(), cl = lst.model();
    auto corr = [](int32_t c) { return c >= 1 && c <= 5; };
    bool ok;
    if ((C >= 2 && (corr(cf) || corr(cl))) || C >= 3) {
      ok = general(E, S, C, s);
    } else if (cl == 0) {
      ok = identity_last(E, C, s);
    } else if (cl < 0) {
      ok = relationship_last(E, C, s);
    } else if (C == 2 && cl > 0 && (cf <= 0) && fst.size() > lst.size()) {
      ok = leading_first(E, s);
    } else {
      ok = general(E, S, C, s);
    }
    if (!ok) return;
  }
}

}  // namespace

void zkvxxg(XxgArgs& a) { Assembly(a).run(); }

// ---------------------------------------------------------------------------
// XFA substitution.
//
// With psi_t = 0 the trait effect is exactly its loadings times the factors,
// u_t = sum_f lambda(t, f) f_f, so the design column of trait t moves onto
// the factor columns of the same level.  On the stored lower triangle M the
// new matrix is T'MT, T the substitution; an element M(x, c), x >= c, goes
// to every pair of targets (g1 of x, g2 of c) at (max, min) times the two
// weights, twice when both land on one diagonal from an off-diagonal
// element, and from a diagonal element only to the pairs g1 >= g2.
int32_t zkvxxf(EqArea& area, int32_t e0, kv::RealView par, int32_t arrangement, int32_t k,
               int32_t lead, int32_t trail, int32_t& p, int32_t& xfa_switch, int32_t& ifault) {
  const int32_t order = arrangement == 1 ? lead : trail;
  const int32_t levels = arrangement == 1 ? trail : lead;
  p = order - k;
  Adder add(area);
  // 1. Diagonal nodes for every empty sparse row of the term.
  for (int32_t e = e0 + 1; e <= e0 + lead * trail; ++e) add.start(e);
  // 2. Nothing to substitute without a zero specific variance.
  bool any = false;
  for (int32_t t = 1; t <= p; ++t) any = any || par(t) == 0.0;
  if (!any) return 0;
  if (k > 100) {
    ifault = fault::kXfaTooManyFactors;
    return 1;
  }
  xfa_switch = -1;

  auto eq = [&](int32_t a, int32_t l) {  // index a of the XFA component, level l
    return arrangement == 1 ? e0 + (a - 1) * levels + l : e0 + (l - 1) * order + a;
  };
  auto lambda = [&](int32_t t, int32_t f) { return par(int64_t{f} * p + t); };
  // The zero trait and level of an equation, or t = 0.
  auto zero_trait = [&](int32_t e, int32_t& t, int32_t& l) {
    t = 0;
    l = 0;
    const int32_t i = e - e0;
    if (i < 1 || i > lead * trail) return;
    const int32_t a = arrangement == 1 ? (i - 1) / levels + 1 : (i - 1) % order + 1;
    l = arrangement == 1 ? (i - 1) % levels + 1 : (i - 1) / order + 1;
    if (a <= p && par(a) == 0.0) t = a;
  };
  auto put = [&](int32_t r, int32_t c, double v) {
    if (v == 0.0) return true;
    if (!add.add(r > c ? r : c, r > c ? c : r, v)) {
      ifault = fault::kXfaTooManyFactors;
      return false;
    }
    return true;
  };

  // Elements are collected before they are moved, so that no row is
  // changed while it is walked.
  struct Elem {
    int32_t x, c;
    double v;
  };
  // fn(x, c, node) for every stored element of the new rows whose row or
  // column is a zero trait.
  const int32_t first_eq = e0 + 1;
  auto each_zero_trait_element = [&](auto&& fn) {
    for (int32_t x = first_eq; x <= area.neq; ++x) {
      if (x <= area.neqd) continue;
      const int32_t r = x - area.neqd;
      if (area.pairs(2, r) < 0 || area.pairs(1, r) < 1) continue;
      int32_t tx, lx;
      zero_trait(x, tx, lx);
      for (int32_t nd = r; nd > 0; nd = area.pairs(2, nd)) {
        const int32_t c = area.pairs(1, nd);
        int32_t tc, lc;
        zero_trait(c, tc, lc);
        if (tx != 0 || tc != 0) fn(x, c, nd);
      }
    }
  };
  std::vector<Elem> moved;
  each_zero_trait_element(
      [&](int32_t x, int32_t c, int32_t nd) { moved.push_back({x, c, area.nodes(nd)}); });

  for (const Elem& el : moved) {
    int32_t tx, lx, tc, lc;
    zero_trait(el.x, tx, lx);
    zero_trait(el.c, tc, lc);
    if (tx != 0 && tc != 0) {
      for (int32_t f1 = 1; f1 <= k; ++f1)
        for (int32_t f2 = 1; f2 <= k; ++f2) {
          const int32_t g1 = eq(p + f1, lx), g2 = eq(p + f2, lc);
          double w = lambda(tx, f1) * lambda(tc, f2) * el.v;
          if (el.x == el.c) {
            if (f1 < f2) continue;
          } else if (g1 == g2) {
            w *= 2.0;
          }
          if (!put(g1, g2, w)) return 1;
        }
      // One-sided: the row of each emptied trait keeps its coupling with
      // the other through the other's factors, for its multiplier.
      for (int32_t f = 1; f <= k; ++f) {
        if (!put(el.x, eq(p + f, lc), lambda(tc, f) * el.v)) return 1;
        if (el.x != el.c && !put(el.c, eq(p + f, lx), lambda(tx, f) * el.v)) return 1;
      }
    } else if (tx != 0) {
      for (int32_t f = 1; f <= k; ++f)
        if (!put(eq(p + f, lx), el.c, lambda(tx, f) * el.v)) return 1;
    } else {
      for (int32_t f = 1; f <= k; ++f) {
        const int32_t g = eq(p + f, lc);
        const double w = lambda(tc, f) * el.v * (g == el.x ? 2.0 : 1.0);
        if (!put(el.x, g, w)) return 1;
      }
    }
  }

  // The couplings among the zero traits leave their places (found again by
  // column: the insertions above may have shifted them to other nodes), and
  // the zero traits' rows count as emptied.  A coupling of a zero trait with
  // any other equation (its right-hand side included) stays: it is the
  // emptied row's one-sided coupling, from which the trait's multiplier is
  // formed after the absorption; the absorption gives it no place in the
  // rows of the other equations.
  each_zero_trait_element([&](int32_t x, int32_t c, int32_t nd) {
    int32_t tx, lx, tc, lc;
    zero_trait(x, tx, lx);
    zero_trait(c, tc, lc);
    if (tx != 0 && tc != 0) area.nodes(nd) = 0.0;
  });
  for (int32_t t = 1; t <= p; ++t) {
    if (par(t) != 0.0) continue;
    for (int32_t l = 1; l <= levels; ++l) {
      const int32_t e = eq(t, l);
      if (e > area.neqd) area.pairs(1, e - area.neqd) = 0;
    }
  }
  return 0;
}
