// zkvkad: the derivative matrices of the fixed-effect equations; see
// ddfderiv.h.
//
// Why the replay works: KA holds C without the G-inverse Gamma of the random
// terms.  Eliminating the sparse positions of KA with the pivots and
// multipliers of the factor of the complete C (C_ss = L D L') gives
//   dense block          KA_dd - C_ds C_ss^-1 C_sd = X'V^-1 X
//   random equation r    (Gamma C_ss^-1 C_sd)_r     = (Z'V^-1 X)_r
//   record row x         (R^-1 X - R^-1 Z C_ss^-1 C_sd)_x = (V^-1 X)_x
//   between random rows  Gamma - Gamma C_ss^-1 Gamma = Z'V^-1 Z
//   between record rows  R^-1 - R^-1 Z C_ss^-1 Z'R^-1 = V^-1
// in their dense columns, so that with U = Z_t'V^-1 X (NEQD x levels),
// X'V^-1 (dV/dtheta) V^-1 X = U' (dG/dtheta) U, and likewise for the
// residual with V^-1 X and dR/dtheta.  The list rows carry the sparse part
// of each row (L^-1 times the KA rows) while the updates go into KA.
//
// When only the dense columns of KA are read afterwards (no adjustment
// term) and the rows fit in memory as a dense panel, the replay is done in
// matrix form instead: with W0 the KA rows of the sparse positions, T the
// factor's multipliers (T(q, p) = l(p, q) / d_p for q < p) and D the pivots,
// the rows as each position meets them are W = (I + T)^-1 W0 (one
// triangular solve), and KA loses W' D^-1 W in its dense columns (one
// product): the same sums, taken with matrix products instead of one list
// insertion per pair.
#include "foundation/termcode.h"
#include "sparse/ddfderiv.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "foundation/ffmt.h"
#include "foundation/lapack.h"
#include "foundation/messages.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "mme/nodelist.h"
#include "sparse/kacopy.h"

namespace {

using kv::packed_lower;
using kv::packed_row_base;
using kv::packed_sym;

constexpr int32_t kFixedCode = 4;    // constraint code F
constexpr int32_t kLastCode = 5;     // codes above take no part (S, B, H)
// The matrix-form replay's panels at most (doubles); past it the lists.
constexpr int64_t kDensePanelWords = int64_t{1} << 25;

bool system_records(std::vector<int32_t>& r, size_t n) {
  try {
    r.assign(n, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

KadRecordStorage record_storage = system_records;
bool dense_panel_allowed = true;

// The three fields of one slot's term record.
struct TermRecord {
  int32_t first = 0;  // rows first+1 .. first+count (0: no record)
  int32_t count = 0;
  int32_t offset = -1;  // work offset of its matrix (the matrix starts at offset+1), -1: KA rows
};

class Kad {
 public:
  explicit Kad(KadArgs& a) : a_(a) {}
  void run();

 private:
  bool lists();
  bool record_rows();
  bool replay();
  bool dense_replay(bool& done);
  bool random_terms();
  bool residual_sections();
  bool adjustment();

  bool fail(int32_t flag) {
    if (a_.flag == 0) a_.flag = flag;
    return false;
  }
  bool grow(const char* name, int64_t newlength) {
    ListRef& p = a_.pool;
    if (growll(name, *p.nodes, *p.used, *p.length, newlength) != 0) return fail(-1);
    return true;
  }
  bool room(const char* name, int64_t need, int64_t newlength) {
    return int64_t{*a_.pool.used} + need <= *a_.pool.length || grow(name, newlength);
  }
  void insert(int32_t row, int32_t column, double value, int32_t& hint) {
    zkvwvs(*a_.pool.nodes, *a_.pool.used, hint, *a_.pool.length, row, column, value);
  }
  double& ka(int64_t i, int64_t j) { return a_.ka(packed_sym(i, j)); }
  kv::RealView matrix(int32_t s) { return a_.ddf.sub(int64_t{s} * a_.ldense + 1, a_.ldense); }
  int32_t slot(int32_t k) const {
    if (k < 1 || k > a_.wvnum.size()) return 0;
    const int32_t s = a_.wvnum(k) - (a_.shift ? 1 : 0);
    return s >= 1 && s <= a_.nwv ? s : 0;
  }
  bool takes_part(int32_t k) const { return a_.rgmstr(k) <= kLastCode && a_.rgmstr(k) != kFixedCode; }
  // A block of the work area for an NEQD x q matrix; false when it would
  // reach the factor rows.
  bool take(int64_t words, int64_t& offset);
  // out := (I x M_c x I) in over the direct-product layout of `first`..`last`
  // with the NEQD vectors innermost.
  bool product(kv::RealView in, kv::RealView out, int32_t first, int32_t last, int32_t c,
               kv::HandleTriple desc, int32_t selector);
  // Copies rows first+1..first+q of KA, columns 1..NEQD, into w as NEQD x q.
  void copy_rows(int32_t first, int32_t q, kv::RealView w);
  // A term or section of components first..last: the parameter matrices.
  bool components(int32_t first, int32_t last, int32_t o, int32_t q, bool residual,
                  double gamma);
  void trace_record(int32_t s);

  KadArgs& a_;
  std::vector<int32_t> records_;
  int32_t default_ = 0;   // the slot that took the default record
  int64_t next_ = 0;      // work words taken from the bottom
  int64_t top_ = 0;       // scratch words taken from the top
  TermRecord rec(int32_t s) const {
    return {records_[size_t(3 * (s - 1))], records_[size_t(3 * (s - 1) + 1)],
            records_[size_t(3 * (s - 1) + 2)]};
  }
  void set_rec(int32_t s, TermRecord r) {
    records_[size_t(3 * (s - 1))] = r.first;
    records_[size_t(3 * (s - 1) + 1)] = r.count;
    records_[size_t(3 * (s - 1) + 2)] = r.offset;
  }
};

// Step 1: one list row per sparse position, holding the whole symmetric row
// of its equation (column 1 left out).
bool Kad::lists() {
  const int32_t m = a_.n - a_.neqd;
  if (!grow("KADXLL-1", 4 * int64_t{m})) return false;
  for (int32_t r = 1; r <= m; ++r) (*a_.pool.nodes)(r) = {0, 0, 0.0};
  *a_.pool.used = m;
  kv::IntView pos = a_.iscratch;
  for (int32_t p = 1; p <= a_.neq; ++p) pos(a_.eqrec(2, p)) = p;
  for (int32_t p = a_.neqd + 1; p <= a_.neq; ++p) {
    const int32_t e = a_.eqrec(2, p);
    if (a_.eqrec(1, e) < 1 || a_.pairs(2, e - a_.neqd) == -2) continue;
    if (!room("KADXLL-2", 2 * int64_t{e}, int64_t{*a_.pool.used} + 2 * int64_t{a_.neq} + 2000))
      return false;
    int32_t hint = p - a_.neqd;
    for (int32_t c = 2; c <= e; ++c) {
      const double v = ka(e, c);
      if (v == 0.0) continue;
      insert(p - a_.neqd, c, v, hint);
      if (c > a_.neqd && c < e) {
        int32_t h = 0;
        insert(pos(c) - a_.neqd, e, v, h);
      }
    }
  }
  return true;
}

// Step 2: the record rows enter the list rows of the sparse equations.
bool Kad::record_rows() {
  kv::IntView pos = a_.iscratch;
  const int64_t step = int64_t{a_.neq} * (a_.neq / 2 + 2);
  for (int32_t x = a_.neq + 1; x <= a_.n; ++x) {
    if (!room("KADXLL-3", a_.neq, int64_t{*a_.pool.used} + step)) return false;
    for (int32_t h = a_.neqd + 1; h <= a_.neq; ++h) {
      const double v = ka(x, h);
      if (v == 0.0) continue;
      int32_t hint = 0;
      insert(pos(h) - a_.neqd, x, v, hint);
    }
  }
  return true;
}

// Step 3: the elimination of the sparse positions replayed on KA.
bool Kad::replay() {
  kv::RealView v = a_.rscratch;
  kv::IntView col = a_.iscratch;
  NodeList& l = *a_.pool.nodes;
  const auto grown = [&] {
    return std::max<int64_t>(static_cast<int64_t>(1.5 * double(*a_.pool.length)),
                             int64_t{*a_.pool.used} + 4 * int64_t{a_.neq});
  };
  for (int32_t p = a_.neq; p > a_.neqd; --p) {
    const int64_t lo = a_.factrow(p - 1) + 1, hi = a_.factrow(p);
    if (hi < lo) continue;
    const double d = a_.values(lo);
    const int32_t r = p - a_.neqd;
    // A position that the factor passed over (singular, or a row without
    // right-hand side) changed no other row.
    if (d == 0.0 || a_.pivots(p) == 0.0 || l(r).column == 0) continue;
    if (!room("KADXLL-4", a_.neq, grown())) return false;
    int32_t len = 0;
    for (int32_t q = r; q >= 1; q = l(q).next) {
      ++len;
      col(len) = l(q).column;
      v(len) = l(q).value;
      if (l(q).next < 1) break;
    }
    // Only the adjustment term reads KA between sparse positions; without
    // it the pairs with a dense column (which lead the ascending row) are
    // all that is read afterwards.
    int32_t dense = 0;
    while (dense < len && col(dense + 1) <= a_.neqd) ++dense;
    const bool whole = a_.adjust > 10;
    for (int32_t j = 1; j <= len; ++j) {
      const int64_t base = packed_row_base(col(j));
      const double f = v(j) / d;
      const int32_t upto = whole ? j : std::min(j, dense);
      for (int32_t k = 1; k <= upto; ++k) a_.ka(base + col(k)) -= v(k) * f;
    }
    for (int64_t node = hi; node > lo; --node) {
      const int32_t q = a_.pairs(1, node);
      if (q <= a_.neqd || q >= p) continue;
      const double mult = a_.values(node) / d;
      if (mult == 0.0) continue;
      if (!room("KADXLL-5", len, grown())) return false;
      int32_t hint = q - a_.neqd;
      for (int32_t k = 1; k <= len; ++k) insert(q - a_.neqd, col(k), -mult * v(k), hint);
    }
  }
  return true;
}

// Step 3 in matrix form (see the head of the file); `done` is false when
// the panel does not fit and the lists must do it.
bool Kad::dense_replay(bool& done) {
  done = false;
  const int64_t nd = a_.neqd, ns = int64_t{a_.neq} - nd, nc = int64_t{a_.n} - 1;  // columns 2..n
  if (ns < 1 || nd < 2 || nc < 1) return true;
  const int64_t words = ns * nc + ns * ns + nc * (nd - 1) + ns * (nd - 1);
  if (words > kDensePanelWords || ns > INT32_MAX || nc > INT32_MAX) return true;
  std::vector<double> W, T, S, G;
  try {
    W.assign(size_t(ns * nc), 0.0);
    T.assign(size_t(ns * ns), 0.0);
    S.assign(size_t(ns * (nd - 1)), 0.0);
    G.assign(size_t(nc * (nd - 1)), 0.0);
  } catch (const std::bad_alloc&) {
    return true;
  }
  done = true;
  const auto w = [&](int64_t r, int64_t c) -> double& { return W[size_t(r - 1 + ns * (c - 2))]; };
  // W0: row r (position neqd + r) holds the symmetric row of its equation
  // f as the list rows start: columns up to f when f is kept, a later
  // sparse equation's column when that one is kept, the records always.
  const auto kept = [&](int32_t e) { return !(a_.eqrec(1, e) < 1 || a_.pairs(2, e - a_.neqd) == -2); };
  std::vector<char> keep(size_t(a_.neq) + 1, 0);
  for (int32_t e = a_.neqd + 1; e <= a_.neq; ++e) keep[size_t(e)] = kept(e) ? 1 : 0;
  for (int64_t r = 1; r <= ns; ++r) {
    const int32_t f = a_.eqrec(2, int32_t(nd + r));
    for (int64_t c = 2; c <= a_.n; ++c) {
      const bool in = c > a_.neq || (c <= f ? keep[size_t(f)] != 0 : keep[size_t(c)] != 0);
      if (in) w(r, c) = ka(f, c);
    }
  }
  // T and D^-1 from the factor rows of the positions the replay takes.
  std::vector<double> dinv(size_t(ns), 0.0);
  for (int32_t p = a_.neq; p > a_.neqd; --p) {
    const int64_t lo = a_.factrow(p - 1) + 1, hi = a_.factrow(p);
    if (hi < lo) continue;
    const double d = a_.values(lo);
    if (d == 0.0 || a_.pivots(p) == 0.0) continue;
    const int64_t r = p - nd;
    dinv[size_t(r - 1)] = 1.0 / d;
    for (int64_t node = hi; node > lo; --node) {
      const int32_t q = a_.pairs(1, node);
      if (q <= a_.neqd || q >= p) continue;
      T[size_t(q - nd - 1 + ns * (r - 1))] += a_.values(node) / d;
    }
  }
  // W = (I + T)^-1 W0, T upper triangular with a unit diagonal implied.
  kv::la::dtrsm('L', 'U', 'N', 'U', int32_t(ns), int32_t(nc), 1.0, T.data(), int32_t(ns), W.data(),
                int32_t(ns));
  // G = W' D^-1 W(:, dense columns 2..neqd), and KA's dense columns lose it.
  for (int64_t c = 2; c <= nd; ++c)
    for (int64_t r = 1; r <= ns; ++r) S[size_t(r - 1 + ns * (c - 2))] = dinv[size_t(r - 1)] * w(r, c);
  kv::la::dgemm('T', 'N', int32_t(nc), int32_t(nd - 1), int32_t(ns), 1.0, W.data(), int32_t(ns), S.data(),
                int32_t(ns), 0.0, G.data(), int32_t(nc));
  for (int64_t c = 2; c <= nd; ++c)
    for (int64_t x = c; x <= a_.n; ++x) a_.ka(packed_lower(x, c)) -= G[size_t(x - 2 + nc * (c - 2))];
  return true;
}

bool Kad::take(int64_t words, int64_t& offset) {
  if (next_ + words + top_ > a_.cursor) return fail(-1);
  offset = next_;
  next_ += words;
  return true;
}

void Kad::copy_rows(int32_t first, int32_t q, kv::RealView w) {
  const int64_t nd = a_.neqd;
  for (int64_t i = 1; i <= q; ++i) {
    const int64_t base = packed_row_base(first + i);
    for (int64_t j = 1; j <= nd; ++j) w(j + (i - 1) * nd) = a_.ka(base + j);
  }
}

bool Kad::product(kv::RealView in, kv::RealView out, int32_t first, int32_t last, int32_t c,
                  kv::HandleTriple desc, int32_t selector) {
  const StructRows& src = *a_.rows;
  int64_t before = 1, after = a_.neqd;
  for (int32_t k = first; k < c; ++k) before *= src.entry(k).size();
  for (int32_t k = c + 1; k <= last; ++k) after *= src.entry(k).size();
  const kv::StructEntry e = src.entry(c);
  int32_t status = 0;
  if (zkvwvp(in, a_.cols, static_cast<int32_t>(after), e.size(), static_cast<int32_t>(before), out,
             desc, e, a_.row, selector, e.model(), src, 0.0, status) != 0)
    return fail(status != 0 ? status : -1);
  return true;
}

// Steps 5 (a direct-product term) and 6 (a residual section): for every
// component c with parameters, P_c = the copy times the matrices of the
// other components, then A = P_c times dM_c/dtheta for each parameter that
// takes part, and matrix s := A U'.  The copy lies in the top scratch.
bool Kad::components(int32_t first, int32_t last, int32_t o, int32_t q, bool residual,
                     double gamma) {
  const StructRows& src = *a_.rows;
  const int64_t words = int64_t{a_.neqd} * q;
  // Scratch at the top of the work area: the copy and two products.
  if (next_ + 3 * words > a_.cursor) return fail(-1);
  top_ = 3 * words;
  kv::RealView u = a_.work.sub(a_.cursor - 3 * words + 1, words);
  kv::RealView t1 = a_.work.sub(a_.cursor - 2 * words + 1, words);
  kv::RealView t2 = a_.work.sub(a_.cursor - words + 1, words);
  copy_rows(o, q, u);
  const int32_t ncomp = last - first + 1;
  // Whether component c' enters the other components' products: in a term
  // every one that is not an identity, in a section every one with
  // parameters.
  const auto enters = [&](int32_t c) {
    const kv::StructEntry e = src.entry(c);
    return residual ? e.npar() != 0 : e.model() != 0;
  };
  const auto other_selector = [&](int32_t c) { return src.entry(c).size() - src.entry(c).ncorr(); };
  for (int32_t c = first; c <= last; ++c) {
    const kv::StructEntry e = src.entry(c);
    kv::RealView pc = u;
    if (ncomp >= 2 && e.npar() > 0) {
      for (int32_t c2 = first; c2 <= last; ++c2) {
        if (c2 == c || !enters(c2)) continue;
        kv::RealView out = pc.data() == t1.data() ? t2 : t1;
        if (!product(pc, out, first, last, c2, kv::MatrixHandle(src.handles, c2).matrix(),
                     other_selector(c2)))
          return false;
        pc = out;
      }
    }
    for (int32_t j = 1; j <= e.npar(); ++j) {
      const int32_t k = e.first() + j - 1;
      if (!takes_part(k)) continue;
      int64_t off = 0;
      if (!take(words, off)) return false;
      kv::RealView am = a_.work.sub(off + 1, words);
      if (!product(pc, am, first, last, c, kv::MatrixHandle(a_.phandles, k).matrix(),
                   j - e.ncorr()))
        return false;
      if (residual && gamma != 1.0)
        for (int64_t i = 1; i <= words; ++i) am(i) *= gamma;
      const int32_t s = slot(k);
      if (s == 0) continue;
      set_rec(s, {o, q, static_cast<int32_t>(off)});
      zkvkaxp(matrix(s), am, u, a_.neqd, q);
      if (a_.debug) trace_record(s);
    }
  }
  top_ = 0;
  return true;
}

void Kad::trace_record(int32_t s) {
  const TermRecord r = rec(s);
  kv::units::write_line(a_.stream, "KAD record" + kv::ffmt::list(s) + kv::ffmt::list(r.first) +
                                       kv::ffmt::list(r.count) + kv::ffmt::list(r.offset));
  if (a_.neqd >= 20) return;
  const kv::RealView p = matrix(s);
  for (int64_t i = 2; i <= a_.neqd; ++i) {
    std::string line = "KAD" + kv::ffmt::list(i);
    for (int64_t j = 2; j <= i; ++j) line += kv::ffmt::list(p(packed_lower(i, j)));
    kv::units::write_line(a_.stream, line);
  }
}

// Step 5: the random terms.
bool Kad::random_terms() {
  int32_t o = 1;
  for (int32_t t = 1; t <= a_.nfactp; o += a_.eqs_per_term(t), ++t) {
    const int32_t v = a_.varcode(t);
    // A structure that overlays the terms after it (a str() group: their
    // codes are negative) covers their equations too.
    int32_t q = a_.eqs_per_term(t);
    for (int32_t u = t + 1; u <= a_.nfactp && a_.varcode(u) < 0; ++u) q += a_.eqs_per_term(u);
    if (v < 1 || q < 1) continue;
    if (a_.submodels(t) > 0 && a_.submodels(t) != a_.submod) continue;
    if (v <= kv::termcode::kBase) {
      // Scaled identity: matrix += U U'.
      if (a_.gammas(v) == 0.0) continue;
      const int32_t s = slot(v);
      if (s == 0) continue;
      set_rec(s, {o, q, -1});
      kv::RealView p = matrix(s);
      for (int32_t r = o + 1; r <= o + q; ++r) {
        const int64_t base = packed_row_base(r);
        for (int64_t i = 2; i <= a_.neqd; ++i) {
          const double x = a_.ka(base + i);
          if (x == 0.0) continue;
          const int64_t pi = packed_row_base(i);
          for (int64_t j = 2; j <= i; ++j) p(pi + j) += x * a_.ka(base + j);
        }
      }
      if (a_.debug) trace_record(s);
      continue;
    }
    const int32_t first = kv::termcode::first(v), last = first + kv::termcode::count(v) - 1;
    if (!components(first, last, o, q, false, 1.0)) return false;
  }
  return true;
}

// Step 6: the residual sections, from the record rows.
bool Kad::residual_sections() {
  int32_t o = a_.neq;
  for (int32_t k = 1; k <= a_.nsect; ++k) {
    const int32_t r = a_.sections(3 * k - 2), scale = a_.sections(3 * k - 1),
                  first = a_.sections(3 * k), last = first + a_.ncomp - 1;
    const double gamma = a_.gammas(scale);
    const int32_t ss = slot(scale);
    if (ss != 0) set_rec(ss, {o, r, -1});
    if (!components(first, last, o, r, true, gamma)) return false;
    bool correlated = false;
    for (int32_t c = first; c <= last; ++c) correlated = correlated || a_.rows->entry(c).model() != 0;
    if (ss != 0 && (gamma != 1.0 || (correlated && a_.adjust > 10))) {
      // The scale's matrix: R = gamma R_0, so dR/dgamma = R_0, and A = R_0
      // times the copy (every component that is not an identity).  With
      // correlated components A, not the copy, is what the adjustment term
      // must pair with the other slots, so the record names it; with gamma
      // at 1 the matrix itself stays 0.
      const int64_t words = int64_t{a_.neqd} * r;
      int64_t off = 0;
      if (!take(words, off)) return false;
      if (next_ + 2 * words > a_.cursor) return fail(-1);
      top_ = 2 * words;
      kv::RealView u = a_.work.sub(a_.cursor - 2 * words + 1, words);
      kv::RealView t1 = a_.work.sub(a_.cursor - words + 1, words);
      kv::RealView am = a_.work.sub(off + 1, words);
      copy_rows(o, r, u);
      kv::RealView pc = u;
      for (int32_t c = first; c <= last; ++c) {
        const kv::StructEntry e = a_.rows->entry(c);
        if (e.model() == 0) continue;
        kv::RealView out = pc.data() == am.data() ? t1 : am;
        if (!product(pc, out, first, last, c, kv::MatrixHandle(a_.rows->handles, c).matrix(),
                     e.size() - e.ncorr()))
          return false;
        pc = out;
      }
      if (pc.data() != am.data())
        for (int64_t i = 1; i <= words; ++i) am(i) = pc(i);
      if (correlated) set_rec(ss, {o, r, static_cast<int32_t>(off)});
      if (gamma != 1.0) zkvkaxp(matrix(ss), am, u, a_.neqd, r);
      top_ = 0;
      if (a_.debug) trace_record(ss);
    }
    o += r;
  }
  return true;
}

// Step 7: matrix 0 = sum over slot pairs of AI(i, j) X'V^-1 V_i V^-1 V_j V^-1 X.
bool Kad::adjustment() {
  const int32_t nd = a_.neqd;
  if (default_ == 0 && !a_.shift && a_.a >= 1 && a_.a <= a_.nwv && rec(a_.a).first == 0) {
    set_rec(a_.a, {2, nd - 1, -1});
    default_ = a_.a;
  }
  kv::RealView m0 = matrix(0);
  const double s2 = a_.sigma2;
  // Slot s's NEQD x count matrix, element (r, k).
  const auto xval = [&](const TermRecord& t, int64_t r, int64_t k) {
    return t.offset < 0 ? a_.ka(packed_row_base(t.first + k) + r)
                        : a_.work(t.offset + r + (k - 1) * nd);
  };
  for (int32_t i = 1; i <= a_.nwv; ++i) {
    const TermRecord ri = rec(i);
    if (ri.first == 0) continue;
    for (int32_t j = 1; j <= i; ++j) {
      const TermRecord rj = rec(j);
      if (rj.first == 0) continue;
      const double w = (i == j ? 1.0 : 2.0) * a_.ai(packed_lower(i, j));
      if (w == 0.0) continue;
      if (i == j && i == default_) {
        // V_i = V_j = V / sigma^2: the dense block X'V^-1 X / sigma^4.
        for (int64_t r = 2; r <= nd; ++r)
          for (int64_t c = 2; c <= r; ++c) m0(packed_lower(r, c)) += w / (s2 * s2) * ka(r, c);
        continue;
      }
      if (i == default_ || j == default_) {
        // One of them V / sigma^2: the other's matrix / sigma^2.
        const kv::RealView mo = matrix(i == default_ ? j : i);
        for (int64_t r = 2; r <= nd; ++r)
          for (int64_t c = 2; c <= r; ++c)
            m0(packed_lower(r, c)) += w / s2 * mo(packed_lower(r, c));
        continue;
      }
      // T = (w/2) X_j K' (NEQD x count(i)), K the KA block between the two.
      const int64_t words = int64_t{nd} * ri.count;
      if (next_ + words > a_.cursor) return fail(-1);
      kv::RealView t = a_.work.sub(next_ + 1, words);
      for (int64_t r = 1; r <= nd; ++r)
        for (int64_t ka_i = 1; ka_i <= ri.count; ++ka_i) {
          double s = 0.0;
          for (int64_t kb = 1; kb <= rj.count; ++kb) {
            const double x = xval(rj, r, kb);
            if (x != 0.0) s += x * ka(ri.first + ka_i, rj.first + kb);
          }
          t(r + (ka_i - 1) * nd) = 0.5 * w * s;
        }
      for (int64_t r = 2; r <= nd; ++r)
        for (int64_t c = 2; c <= r; ++c) {
          double s = 0.0;
          for (int64_t k = 1; k <= ri.count; ++k)
            s += xval(ri, r, k) * t(c + (k - 1) * nd) + t(r + (k - 1) * nd) * xval(ri, c, k);
          m0(packed_lower(r, c)) += s;
        }
    }
  }
  return true;
}

void Kad::run() {
  a_.flag = 0;
  const bool trace = a_.debug || a_.stream == kv::units::kLog;
  // Steps 1 to 3: the KA rows replayed through the factor (as a dense
  // panel when allowed, else along the lists and the record rows).
  bool done = false;
  if (a_.adjust <= 10 && dense_panel_allowed && !dense_replay(done)) return;
  if (!done) {
    if (!lists()) return;
    if (a_.n > a_.neq && !record_rows()) return;
    if (!replay()) return;
  }
  // Step 4: the record store for the derivative passes.
  if (!record_storage(records_, size_t(3) * size_t(std::max(a_.nwv, 0)))) {
    zkverror("ALLOCATE failure XXKA", errlev::kError);
    fail(-1);
    return;
  }
  for (int64_t i = 1; i <= int64_t{a_.nwv + 1} * a_.ldense; ++i) a_.ddf(i) = 0.0;
  if (trace && a_.neqd < 40) {
    for (int64_t i = 2; i <= a_.neqd; ++i) {
      std::string line = "KAD XVX" + kv::ffmt::list(i);
      for (int64_t j = 2; j <= i; ++j) line += kv::ffmt::list(ka(i, j));
      kv::units::write_line(a_.stream, line);
    }
  }
  // Steps 5 to 7; the matrices formed before a failure stay.
  if (!random_terms()) return;
  if (a_.n > a_.neq && a_.nsect >= 1 && !residual_sections()) return;
  if (a_.adjust > 10) adjustment();
}

}  // namespace

void set_kad_record_storage(KadRecordStorage s) { record_storage = s != nullptr ? s : system_records; }
void set_kad_dense_replay(bool allowed) { dense_panel_allowed = allowed; }

bool kad_random_in_dense(int32_t nfactp, kv::IntView eqs_per_term, kv::IntView varcode,
                         kv::IntView submodels, int32_t submod, int32_t neqd) {
  int32_t o = 1;
  for (int32_t t = 1; t <= nfactp; o += eqs_per_term(t), ++t) {
    if (varcode(t) < 1 || eqs_per_term(t) < 1) continue;
    if (submodels(t) > 0 && submodels(t) != submod) continue;
    if (o + 1 <= neqd) return true;
  }
  return false;
}

void zkvkad(KadArgs& a) {
  Kad k(a);
  k.run();
}
