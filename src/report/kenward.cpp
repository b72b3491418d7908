// Denominator degrees of freedom; see kenward.h.  Writes notices through
// the message store and its tables to the .aov stream; reads no block.
#include "report/kenward.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/packed.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "covmodels/kernels.h"
#include "report/wald.h"

namespace kv::wald {
namespace {

namespace units = kv::units;
using kv::ffmt::F;
using kv::ffmt::F0;
using kv::ffmt::I;

// Absolute tolerance below which kr_moments takes a divisor, or the difference of two terms, as
// zero.
constexpr double kTol = 1e-10;

// A square matrix of order s by columns, indexed from 1.
struct Square {
  int32_t s = 0;
  std::vector<double> v;
  explicit Square(int32_t order = 0) : s(order), v(size_t(order) * order, 0.0) {}
  // The product is formed in 64 bits before it becomes an index; in order 3, element (2,3) is at
  // offset 2 * 3 + 1 = 7.
  double& operator()(int32_t i, int32_t j) { return v[size_t(int64_t{j - 1} * s + i - 1)]; }
  double operator()(int32_t i, int32_t j) const { return v[size_t(int64_t{j - 1} * s + i - 1)]; }
};

// The block of rows and columns first..first+s-1 of a packed matrix.
Square block_of(kv::RealView m, int32_t first, int32_t s) {
  Square b(s);
  for (int32_t i = 1; i <= s; ++i)
    for (int32_t j = 1; j <= s; ++j) b(i, j) = at(m, first + i - 1, first + j - 1);
  return b;
}

// Both factors must have the same order, as only a.s is consulted. The inner loop runs down one
// column of a and c, which is the storage order.
Square product(const Square& a, const Square& b) {
  Square c(a.s);
  for (int32_t j = 1; j <= a.s; ++j)
    for (int32_t k = 1; k <= a.s; ++k) {
      const double x = b(k, j);
      if (x == 0.0) continue;
      for (int32_t i = 1; i <= a.s; ++i) c(i, j) += a(i, k) * x;
    }
  return c;
}

double trace(const Square& a) {
  double t = 0.0;
  for (int32_t i = 1; i <= a.s; ++i) t += a(i, i);
  return t;
}

// Sums a(i,j) * b(j,i) directly, so the cost is s * s multiplications instead of the s * s * s of
// forming the product first.
double trace_of_product(const Square& a, const Square& b) {
  double t = 0.0;
  for (int32_t i = 1; i <= a.s; ++i)
    for (int32_t j = 1; j <= a.s; ++j) t += a(i, j) * b(j, i);
  return t;
}

std::string trimmed(const std::string& s) { return std::string(kv::rtrim(s)); }

}  // namespace

// Kenward-Roger matching: finds lambda and dendf so that lambda * F has the first two moments of
// an F variable on ell and dendf degrees of freedom. A1 and A2 are the weighted trace sums formed
// by Pass::test. Where the arithmetic breaks down, rounding is set and dflt serves as dendf,
// unless a finite value had already been reached.
Match kr_moments(double A1, double A2, int32_t ell, double dflt) {
  Match r;
  r.dendf = dflt;
  const double l = ell;
  if (std::abs(A2) <= kTol) {
    r.rounding = true;
    return r;
  }
  // A2 is a divisor here, which is why the zero test must come first.
  const double g = ((l + 1.0) * A1 - (l + 4.0) * A2) / ((l + 2.0) * A2);
  const double d = 3.0 * l + 2.0 * (1.0 - g);
  if (std::abs(d) <= kTol) {
    r.rounding = true;
    return r;
  }
  const double c1 = g / d, c2 = (l - g) / d, c3 = (l + 2.0 - g) / d;
  const double B = (A1 + 6.0 * A2) / (2.0 * l);
  const double e = 1.0 - A2 / l;
  const double t3 = 1.0 - c3 * B;
  // As t3 goes to zero rho grows without bound, the fraction in dendf vanishes and 4 is left;
  // lambda is then e * 4 / (4 - 2) = 2e.
  if (std::abs(t3) <= kTol) {
    r.dendf = 4.0;
    r.lambda = 2.0 * e;
    return r;
  }
  const double t2 = 1.0 - c2 * B;
  double rho = 0.0;
  // When |t2| equals e, the factor e * e / (t2 * t2) is 1 and is cancelled, which also avoids 0/0
  // when both vanish. With ell 1 and A1 = A2 = 0.1: g = -1, d = 7, B = 0.35, t2 = e = 0.9, t3 =
  // 0.8 and rho = 0.95 / 0.8 = 1.1875.
  if (std::abs(std::abs(t2) - e) <= kTol) {
    rho = (1.0 + c1 * B) / (l * t3);
    r.capped_case = true;
  } else if (std::abs(t2) <= kTol) {
    r.dendf = 4.0;
    r.lambda = 2.0 * e;
    return r;
  } else {
    rho = e * e * (1.0 + c1 * B) / (l * t2 * t2 * t3);
  }
  // Continuing with rho 1.1875 and ell 1: 3 / 0.1875 + 4 = 20, and lambda below is 0.9 * 20 / 18 =
  // 1. The division comes before the test for a zero divisor, so an infinite result is replaced by
  // dflt afterwards, while a large finite one is kept.
  r.dendf = (l + 2.0) / (l * rho - 1.0) + 4.0;
  if (std::abs(l * rho - 1.0) <= kTol) {
    r.rounding = true;
    if (!std::isfinite(r.dendf)) r.dendf = dflt;
    return r;
  }
  // An F variable has a mean only above 2 denominator degrees of freedom, so the scaling falls
  // back to 1 at or below that.
  r.lambda = r.dendf - 2.0 > kTol ? e * r.dendf / (r.dendf - 2.0) : 1.0;
  return r;
}

namespace {

// Inverse of a symmetric block; returns the number of singular pivots.
int32_t invert(Square& m) {
  // Works through packed storage: only the lower triangle of m is read, so m must be symmetric,
  // and both triangles are written back.
  const int32_t s = m.s;
  std::vector<double> w(size_t(kv::packed_size(s)));
  kv::RealView wv(w.data(), int64_t(w.size()), "block inverse");
  for (int32_t i = 1; i <= s; ++i)
    for (int32_t j = 1; j <= i; ++j) wv(kv::packed_lower(i, j)) = m(i, j);
  const int32_t singular = invert_packed(wv, s);
  for (int32_t i = 1; i <= s; ++i)
    for (int32_t j = 1; j <= s; ++j) m(i, j) = wv(kv::packed_sym(i, j));
  return singular;
}

// Removes rows first..last from a dense inverse as zkvkdr does, pivot by
// pivot; `alias` (one flag per row, decided on the base point) zeroes a row
// and its column instead.
void reduce(kv::RealView m, int32_t n, int32_t first, int32_t last, const std::vector<char>& alias) {
  for (int32_t k = first; k <= last; ++k) {
    // The flags come from the base point so that a perturbed matrix loses the same pivots in the
    // same way; otherwise its difference from the base would reflect a different reduction and not
    // the parameter.
    if (alias[size_t(k)]) {
      for (int32_t j = 1; j <= n; ++j) at(m, k, j) = 0.0;
    } else {
      zkvkdr(m, n, k, k);
    }
  }
}

// One calculation of the degrees of freedom. run() chooses the parameters and the terms, test()
// handles one block of equations, and derivatives() supplies test() with the matrices it needs.
// The members below carry the parameter list and the reduced inverse from one term to the next, so
// an object serves a single run.
class Pass {
 public:
  explicit Pass(KenwardArgs& a) : a_(a) {}
  void run();

 private:
  struct Block {
    // Blocks start at row 2 or later, because row 1 is not an equation of a term. ell is the
    // numerator degrees of freedom, which may be less than the size s.
    int32_t first = 2, s = 0, ell = 0;
  };
  // Slots count from 1 and take L elements each: with L 10, slot 3 starts at element 21. Slot
  // nparams + 1 is the base point of the numerical method.
  kv::RealView slot(int32_t j) const { return a_.slots.sub(int64_t{j - 1} * a_.L + 1, a_.L); }
  int32_t airow_of(int32_t j) const {
    return a_.airow.size() >= a_.nfactd + j ? a_.airow(a_.nfactd + j) : 0;
  }
  // The missing value in its first element marks a slot without a usable matrix; the derivative is
  // then taken as zero.
  bool marked(int32_t j) const { return slot(j)(1) == kv::kMissing; }
  int32_t T(int32_t u, int32_t t) const {
    // Without a pattern, or outside its g by g table, the answer is 1, so that term u is kept when
    // t is tested.
    if (a_.pattern == nullptr || u > a_.g || t > a_.g) return 1;
    return (*a_.pattern)[size_t(int64_t{t - 1} * a_.g + u - 1)];
  }
  // Derivative blocks P_u of the listed parameters for one block, with the
  // dropped rows (dense terms) given.
  std::vector<Square> derivatives(const Block& b, const std::vector<int32_t>& dropped, Square& base);
  Match test(const Block& b, const std::vector<int32_t>& dropped, const std::string& name, bool overall);

  KenwardArgs& a_;
  int32_t nterm_ = 0;
  std::vector<int32_t> r_;
  std::vector<int32_t> list_;  // slot numbers
  // Number of listed parameters, at most nwv; the default degrees of freedom are nedf less this.
  int32_t p_ = 0;
  std::vector<double> phi_;    // D with column 1 cleared
  std::vector<double> phir_;   // the reduced matrix of the algebraic method
  // Must name exactly the terms removed from phir_, so the two are cleared or rebuilt together.
  std::vector<int32_t> absorbed_;  // dense terms absorbed in phir_
  // Largest value seen before the reduction to nedf; run() bases its warning on it.
  double maximum_ = 0.0;
};

// Returns one matrix per entry of list_, in the same order, and puts the reduced base block in
// base. A parameter without a matrix gets a zero one, so that the positions still agree with
// list_.
std::vector<Square> Pass::derivatives(const Block& b, const std::vector<int32_t>& dropped, Square& base) {
  const int32_t n = a_.n, s = b.s;
  std::vector<Square> out;
  if (a_.method == 6) {
    // Phi_R: absorb what is dropped; start again when a term kept now was
    // dropped for the previous block.
    kv::RealView R(phir_.data(), a_.L, "reduced inverse");
    // An absorbed term cannot be put back. Going from dropped terms {1, 2} to {1} therefore starts
    // again from phi_, while going from {1} to {1, 3} only absorbs term 3.
    bool rebuild = phir_.empty();
    for (const int32_t u : absorbed_)
      if (std::find(dropped.begin(), dropped.end(), u) == dropped.end()) rebuild = true;
    if (rebuild) {
      phir_ = phi_;
      // The assignment may have moved the vector's storage, so the view is taken again.
      R = kv::RealView(phir_.data(), a_.L, "reduced inverse");
      absorbed_.clear();
    }
    for (const int32_t u : dropped)
      if (std::find(absorbed_.begin(), absorbed_.end(), u) == absorbed_.end()) {
        zkvkdr(R, n, r_[size_t(u)], r_[size_t(u)] + a_.size(u) - 1);
        absorbed_.push_back(u);
      }
    base = block_of(R, b.first, s);
    const int32_t n1 = b.first - 1;
    std::vector<double> rows(size_t(kv::packed_size(n1 + s)), 0.0), blk(size_t(kv::packed_size(s)), 0.0);
    for (const int32_t j : list_) {
      if (j == a_.scale) {
        out.push_back(base);
        continue;
      }
      // The matrices of the algebraic method are held by AI row.
      const int32_t row = airow_of(j);
      // Here the AI row doubles as the slot number, unlike the numerical method, where the
      // parameter number itself is the slot.
      if (row < 1 || row > a_.nslots || marked(row)) {
        out.emplace_back(s);
        continue;
      }
      kv::RealView o(rows.data(), int64_t(rows.size()), "derivative rows");
      incrki(o, slot(row), R, n1, n, s);
      kv::RealView e(blk.data(), int64_t(blk.size()), "derivative block");
      kenext(o, n1, s, e);
      // The matrix is X'V^-1 (dV/dgamma) V^-1 X = -dC/dgamma, so that
      // Phi (it) Phi = dPhi/dgamma.
      Square P(s);
      for (int32_t i = 1; i <= s; ++i)
        for (int32_t k = 1; k <= s; ++k) P(i, k) = e(kv::packed_sym(i, k));
      out.push_back(P);
    }
    return out;
  }
  // Numerical: every slot reduced the same way as the base.
  std::vector<double> bcopy(a_.slots.data() + int64_t{a_.nparams} * a_.L,
                            a_.slots.data() + int64_t{a_.nparams + 1} * a_.L);
  kv::RealView B(bcopy.data(), a_.L, "base slot");
  for (int32_t i = 1; i <= n; ++i) at(B, i, 1) = 0.0;
  std::vector<char> alias(size_t(n) + 1, 0);
  for (const int32_t u : dropped) {
    const int32_t first = r_[size_t(u)], last = first + a_.size(u) - 1;
    for (int32_t k = first; k <= last; ++k) {
      const double v = std::abs(at(B, k, k));
      // The pivot is judged after the earlier dropped rows have been removed, so a row that has
      // become null through them is caught as well. Row 2 has a wider limit than the others.
      alias[size_t(k)] = k == 2 ? v < 1e-10 : v < 1e-25;
      reduce(B, n, k, k, alias);
    }
  }
  base = block_of(B, b.first, s);
  std::vector<double> copy(size_t(a_.L));
  for (const int32_t j : list_) {
    if (j == a_.scale || j == a_.nparams + 1) {
      // The scale: the base block itself; the base point: no derivative.
      out.push_back(j == a_.scale ? base : Square(s));
      continue;
    }
    if (marked(j)) {
      out.emplace_back(s);
      continue;
    }
    std::copy(slot(j).data(), slot(j).data() + a_.L, copy.begin());
    kv::RealView C(copy.data(), a_.L, "perturbed slot");
    for (int32_t i = 1; i <= n; ++i) at(C, i, 1) = 0.0;
    for (const int32_t u : dropped) reduce(C, n, r_[size_t(u)], r_[size_t(u)] + a_.size(u) - 1, alias);
    Square P = block_of(C, b.first, s);
    // The step must be the one by which the slot was perturbed, or the forward difference below is
    // wrongly scaled.
    const double h = parameter_step(a_.gam(a_.nfactd + j));
    for (size_t k = 0; k < P.v.size(); ++k) P.v[k] = (P.v[k] - base.v[k]) / h;
    out.push_back(P);
  }
  return out;
}

Match Pass::test(const Block& b, const std::vector<int32_t>& dropped, const std::string& name, bool overall) {
  const double dflt = a_.nedf - p_;
  Square base;
  std::vector<Square> P = derivatives(b, dropped, base);
  // M, the inverse of the base block.
  Square M = base;
  if (b.s == 1) {
    const double v = base(1, 1);
    // A variance this small is not inverted: M keeps the tiny value, a notice is given and the
    // calculation goes on.
    if (v < 1e-20) {
      zkverror("Scale problem calculating DenDF for " + trimmed(name), errlev::kNotice);
      M(1, 1) = v;
    } else {
      M(1, 1) = 1.0 / v;
    }
  } else {
    const int32_t singular = invert(M);
    // A block of size 5 with 4 numerator degrees of freedom may have one singular pivot; a second
    // one means lost accuracy, and the default is returned. The overall test is exempt from this
    // check.
    if (!overall && singular > b.s - b.ell) {
      zkverror("Rounding errors calculating DenDF for " + trimmed(name), errlev::kNotice);
      return Match{1.0, dflt, true, false};
    }
  }
  // G_u = M P_u; the scale's divided by sigma^2.
  const size_t q = list_.size();
  std::vector<Square> G(q);
  std::vector<double> tr(q);
  for (size_t u = 0; u < q; ++u) {
    G[u] = product(M, P[u]);
    // The matrix supplied for the scale is the base block itself, whose derivative with respect to
    // sigma2 is the block divided by sigma2.
    if (list_[u] == a_.scale && a_.sigma2 != 0.0)
      for (double& x : G[u].v) x /= a_.sigma2;
    tr[u] = trace(G[u]);
  }
  // Each parameter weighted by its own row of the parameter variance matrix.
  const auto W = [&](size_t u, size_t v) {
    const int32_t ju = list_[u], jv = list_[v];
    if (ju > a_.nparams || jv > a_.nparams) return 0.0;
    const int32_t ru = airow_of(ju), rv = airow_of(jv);
    if (ru < 1 || rv < 1 || ru > a_.nwv || rv > a_.nwv) return 0.0;
    return a_.vmat(kv::packed_sym(ru, rv));
  };
  double A1 = 0.0, A2 = 0.0;
  for (size_t u = 0; u < q; ++u)
    for (size_t v = 0; v <= u; ++v) {
      // Only pairs with v <= u are visited; doubling the others accounts for (v, u), since the
      // weights and both trace terms are symmetric.
      const double w = (v < u ? 2.0 : 1.0) * W(u, v);
      if (w == 0.0) continue;
      A1 += w * tr[u] * tr[v];
      A2 += w * trace_of_product(G[u], G[v]);
    }
  Match m = kr_moments(A1, A2, b.ell, dflt);
  // Only values from the cancelled branch of kr_moments are limited to nedf; the larger original
  // is noted first for the warning.
  if (m.capped_case) {
    maximum_ = std::max(maximum_, m.dendf);
    m.dendf = std::min(m.dendf, static_cast<double>(a_.nedf));
  }
  if (m.rounding) zkverror("Rounding errors calculating DenDF for " + trimmed(name), errlev::kNotice);
  return m;
}

void Pass::run() {
  KenwardArgs& a = a_;
  const int32_t n = a.n;
  // 1. Entry.
  std::vector<double> pairs(2 * size_t(std::max(a.nfactp, 1)), 0.0);
  {
    int32_t sum = 0;
    for (int32_t t = 1; t <= a.nfactd; ++t) {
      sum += a.size(t);
      // Rows 2 to n hold n - 1 equations, so the dense terms are those whose running size stays
      // below n. With n 6 and sizes 1, 3, 1, 2 the sums are 1, 4, 5, 7 and three terms count.
      if (sum >= n) break;
      nterm_ = t;
    }
  }
  r_ = first_rows(a.size, nterm_);
  // Beyond 100 rows no calculation is made: kenwrd is cleared and the result and F tables are left
  // as they were. The limit on the parameter list further down does the same.
  if (a.nwv > 100) {
    a.kenwrd = 0;
    return;
  }
  if (a.nwv < 2) {
    for (int32_t t = 1; t <= a.nfactp && 2 * t <= a.result.size(); ++t) {
      a.result(2 * t - 1) = 0.0;
      a.result(2 * t) = 0.0;
    }
    // The residual df are the terms' DenDF: into the F table as well, where
    // the prediction tables look for them.
    for (int32_t t = 1; t <= nterm_; ++t) {
      a.result(2 * t - 1) = 1.0;
      a.result(2 * t) = a.nedf;
      // The F table is held in columns of nfactp. With nfactp 5, term 2 has its denominator
      // degrees of freedom in elements 12 and 17.
      a.ftable(2 * int64_t{a.nfactp} + t) = a.nedf;
      a.ftable(3 * int64_t{a.nfactp} + t) = a.nedf;
    }
    return;
  }
  // The overall test needs a last dense term with a single equation and one degree of freedom, and
  // at least two terms before it to be tested jointly.
  const bool overall = nterm_ >= 3 && a.numdf(nterm_) == 1 && a.size(nterm_) <= 1;
  float ndf = 0.0f, fall = 0.0f;
  if (overall) {
    for (int32_t t = 1; t < nterm_; ++t) {
      ndf += static_cast<float>(a.numdf(t));
      fall += static_cast<float>(a.numdf(t) * a.ftable(a.nfactp + t));
    }
    // Mean of the F values weighted by numerator degrees of freedom: 1 and 3 with F values 8 and 4
    // give 20 / 4 = 5.
    fall /= std::max(ndf, 1.0f);
  }
  // 2.1 The parameter list.
  if (a.method == 1) list_.push_back(a.nparams + 1);
  for (int32_t j = 1; j <= a.nparams; ++j) {
    const double g = a.gam(a.nfactd + j);
    if (g == kv::kMissing) continue;
    if (!(g != 0.0 || a.thrlevels < 2)) continue;
    // A parameter at zero is listed only when nterm_ + j exceeds nfactp: with nfactp 6 and nterm_
    // 4, parameter 2 is left out and parameter 3 is kept. The line above also requires thrlevels
    // below 2 for it.
    if (!(a.nfactp < nterm_ + j || g != 0.0)) continue;
    list_.push_back(j);
  }
  if (list_.size() > 100) {
    a.kenwrd = 0;
    return;
  }
  p_ = std::min<int32_t>(static_cast<int32_t>(list_.size()), a.nwv);
  // 2.3 Phi.
  phi_.assign(a.d.data(), a.d.data() + a.L);
  {
    kv::RealView phi(phi_.data(), a.L, "phi");
    for (int32_t i = 1; i <= n; ++i) at(phi, i, 1) = 0.0;
  }
  // 3. The overall test, then the terms.
  if (overall) {
    // Covers rows 2 up to the one before the last term: if that term starts at row 8, the block
    // has 6 rows.
    Block b{2, r_[size_t(nterm_)] - 2, static_cast<int32_t>(ndf)};
    phir_.clear();
    absorbed_.clear();
    const Match m = test(b, {}, a.names.size() > 1 ? a.names[1] : std::string(), true);
    // The first pair is only borrowed for the overall test; term 1 overwrites it below if it has
    // numerator degrees of freedom.
    pairs[0] = m.lambda;
    pairs[1] = m.dendf;
    // With ndf 4, fall 5 and dendf 20 this is 100 * 20 / (20 + 20) = 50 per cent.
    const float cd = 100.0f * ndf * fall / (static_cast<float>(m.dendf) + ndf * fall);
    units::write_line(units::kListing, " Coefficient of Determination: NDF " + F0(ndf, 2) + " DenDF " +
                                           F0(static_cast<float>(m.dendf), 2) + " Fall " + F0(fall, 2) +
                                           " CD " + F0(cd, 2));
  }
  phir_.clear();
  absorbed_.clear();
  for (int32_t t = 1; t <= nterm_; ++t) {
    if (a.numdf(t) <= 0) continue;
    std::vector<int32_t> dropped;
    if (a.mode == 2) {
      for (int32_t u = 1; u < t; ++u) dropped.push_back(u);
    } else if (a.method == 6) {
      for (int32_t u = 1; u < t; ++u)
        if (T(u, t) == 0) dropped.push_back(u);
    } else {
      // The algebraic method drops exactly the terms whose pattern entry is 0. Here everything up
      // to the highest such term goes: for term 5 with zeros at 1 and 3, terms 1, 2 and 3 are
      // dropped, not just 1 and 3.
      int32_t u0 = 0;
      for (int32_t u = t - 1; u >= 1; --u)
        if (T(u, t) == 0) {
          u0 = u;
          break;
        }
      for (int32_t u = 1; u <= u0; ++u) dropped.push_back(u);
    }
    const Block b{r_[size_t(t)], a.size(t), a.numdf(t)};
    const Match m = test(b, dropped, a.names[size_t(t)], false);
    pairs[size_t(2 * t - 2)] = m.lambda;
    pairs[size_t(2 * t - 1)] = m.dendf;
    a.ftable(2 * int64_t{a.nfactp} + t) = m.dendf;
    a.ftable(3 * int64_t{a.nfactp} + t) = m.dendf;
  }
  // 4. The DenDF table.
  const int32_t u = a.unit;
  units::write_line(u, "");
  units::write_line(u, std::string(5, ' ') + (a.mode == 1 ? "Conditional " : "Incremental ") +
                           "Wald F statistics - calculation of Denominator degrees of freedom");
  units::write_line(u, " Source" + std::string(16, ' ') + "Size NumDF   F-value  Lambda*F    Lambda   DenDF");
  for (int32_t t = nterm_; t >= 1; --t) {
    if (a.numdf(t) <= 0) continue;
    // Mode 1 prints the F values of the table's first column, other modes those of the second.
    const double f = a.ftable(int64_t{a.mode == 1 ? 0 : a.nfactp} + t);
    const double lam = pairs[size_t(2 * t - 2)];
    std::string name = a.names[size_t(t)].substr(0, 20);
    name.resize(20, ' ');
    units::write_line(u, " " + name + I(a.size(t), 6) + I(a.numdf(t), 6) + F(f, 10, 4) + F(lam * f, 10, 4) +
                             F(lam, 10, 4) + F(pairs[size_t(2 * t - 1)], 10, 4));
  }
  // 5. The notice on how the degrees of freedom were found.
  if (a.mode == 1 && a.method == 1) {
    units::write_line(u, " Notice: These Denominator degrees of freedom were calculated using numerical");
    units::write_line(u, std::string(9, ' ') + "derivatives.  They relate to a maximal conditional incremental model ");
    units::write_line(u, std::string(9, ' ') + "(MCIM) which includes I, * and C terms indicated in the Marginality Pattern.");
    units::write_line(u, std::string(9, ' ') + "It may not always coincide with the maximal conditional model (MCM)");
    units::write_line(u, std::string(9, ' ') + "(which also includes c terms) used to define the conditional F statistic.");
  }
  // A reduction of up to one degree of freedom is not reported: with nedf 30, a value of 30.6
  // becomes 30 silently.
  if (static_cast<float>(a.nedf + 1) < maximum_) {
    units::write_line(u, "");
    units::write_line(u, " Warning: The DenDF calculation has generated at least one value (" +
                             kv::ffmt::E(maximum_, 12, 4) + ")");
    units::write_line(u, std::string(10, ' ') + "greater than the true maximum." +
                             " Extreme values were reduced to " + kv::ffmt::I0(a.nedf));
    units::write_line(u, std::string(10, ' ') + "Check the convergence.");
    units::write_line(a.log, " Warning: Some DenDF overestimated: " + F(maximum_, 10, 0) + " " + kv::ffmt::I0(a.nedf));
  }
  // The pairs go over the start of the DDF area only now: with the
  // numerical method the first slot lies there.
  for (int32_t t = 1; t <= a.nfactp && 2 * t <= a.result.size(); ++t) {
    a.result(2 * t - 1) = pairs[size_t(2 * t - 2)];
    a.result(2 * t) = pairs[size_t(2 * t - 1)];
  }
}

}  // namespace

void kenext(kv::RealView p, int32_t n1, int32_t n2, kv::RealView out) {
  for (int32_t i = 1; i <= n2; ++i)
    for (int32_t j = 1; j <= i; ++j) out(kv::packed_lower(i, j)) = at(p, n1 + i, n1 + j);
}

// Forms rows n1+1 to n1+n2 of phi X phi without the rest of the product. The rows of out above
// them are not written, and out must not share storage with phi, which is still read while out is
// filled.
void incrki(kv::RealView out, kv::RealView x, kv::RealView phi, int32_t n1, int32_t n, int32_t n2) {
  // Y = rows n1+1..n1+n2 of phi X (n2 x n), then Y phi.
  std::vector<double> y(size_t(n2) * n, 0.0);
  const auto Y = [&](int32_t i, int32_t k) -> double& { return y[size_t(int64_t{k - 1} * n2 + i - 1)]; };
  for (int32_t i = 1; i <= n2; ++i) {
    const int32_t row = n1 + i;
    // A zero diagonal marks an equation that has been removed; its row stays zero in Y and is
    // written as zeros in out.
    if (at(phi, row, row) == 0.0) continue;
    for (int32_t l = 1; l <= n; ++l) {
      const double pl = at(phi, row, l);
      if (pl == 0.0) continue;
      for (int32_t k = 1; k <= n; ++k) Y(i, k) += pl * at(x, l, k);
    }
  }
  for (int32_t i = 1; i <= n2; ++i) {
    const int32_t row = n1 + i;
    for (int32_t j = 1; j <= row; ++j) out(kv::packed_lower(row, j)) = 0.0;
    if (at(phi, row, row) == 0.0) continue;
    for (int32_t j = 1; j <= row; ++j) {
      double s = 0.0;
      for (int32_t k = 1; k <= n; ++k) s += Y(i, k) * at(phi, k, j);
      out(kv::packed_lower(row, j)) = s;
    }
  }
}

void zkvkzr(kv::RealView pev, kv::RealView blocks, int64_t L, int32_t b, int32_t n) {
  for (int32_t k = 0; k <= b; ++k) {
    // Matrices are numbered from 0, and one that does not fit whole into the storage ends the
    // loop.
    if ((k + 1) * L > blocks.size()) break;
    kv::RealView m = blocks.sub(k * L + 1, L);
    // This is also the element in which the missing mark is looked for, so a mark already there is
    // wiped.
    m(1) = 0.0;
    for (int32_t i = 1; i <= n && i <= pev.size(); ++i) {
      if (pev(i) != 0.0) continue;
      for (int32_t j = 1; j <= n; ++j) at(m, i, j) = 0.0;
    }
  }
}

void zkvkwd(KenwardArgs& a) { Pass(a).run(); }

// Forms the adjusted variance matrix d2 from d. Every return of 1 comes before the first write to
// d2, so on failure d2 is unchanged.
int32_t zkvkpa(const KpaArgs& a) {
  const int32_t n = a.n;
  const int64_t L = a.L;
  if (n < 2 || a.d2.size() < L || a.area.size() < L) return 1;
  const auto matrix = [&](int32_t r) { return a.area.sub(int64_t{r} * L + 1, L); };
  // The parameters that take part: an AI row, and a matrix (or the scale).
  std::vector<int32_t> list, rows;
  for (int32_t j = 1; j <= a.nparams; ++j) {
    const int32_t row = a.airow.size() >= a.nfactd + j ? a.airow(a.nfactd + j) : 0;
    if (row < 1 || row > a.nwv) continue;
    if (j != a.scale && (row > a.nslots || (int64_t{row} + 1) * L > a.area.size() ||
                         matrix(row)(1) == kv::kMissing))
      continue;
    list.push_back(j);
    rows.push_back(row);
  }
  if (list.empty() || list.size() > 100) return 1;
  const bool has_scale = std::find(list.begin(), list.end(), a.scale) != list.end();
  if (has_scale && !(a.sigma2 != 0.0)) return 1;
  const size_t q = list.size();
  const int64_t nn = int64_t{n} * n;
  std::vector<double> phi, lambda, work;
  // Each parameter other than the scale needs a packed and a full square matrix: for n 1000 and
  // five such parameters, about 60 megabytes. They are all taken up front, so that running out of
  // memory there ends in a return of 1.
  std::vector<std::vector<double>> Q(q), R(q);
  try {
    phi.assign(a.d.data(), a.d.data() + L);
    lambda.assign(size_t(L), 0.0);
    work.assign(size_t(nn), 0.0);
    for (size_t u = 0; u < q; ++u) {
      if (list[u] == a.scale) continue;
      Q[u].assign(size_t(L), 0.0);
      R[u].assign(size_t(nn), 0.0);
    }
  } catch (const std::bad_alloc&) {
    return 1;
  }
  kv::RealView ph(phi.data(), L, "phi");
  for (int32_t i = 1; i <= n; ++i) at(ph, i, 1) = 0.0;
  kv::RealView lam(lambda.data(), L, "correction");
  // Q_u = Phi S_u Phi, and R_u = Phi S_u on the way.
  for (size_t u = 0; u < q; ++u) {
    if (list[u] == a.scale) continue;
    zkvvaa(kv::RealView(Q[u].data(), L, "Q_u"), ph, matrix(rows[u]), kv::RealView(R[u].data(), nn, "R_u"), n);
  }
  // The first-order part: -sum_uv W_uv Phi S_u Phi S_v Phi, each pair once
  // as R_u Q_v + Q_v R_u'.  With the scale, R_s = I / sigma^2 and
  // Q_s = Phi / sigma^2, so its pairs are multiples of Q_v or of Phi.
  const double s2 = a.sigma2;
  const auto add = [&](double c, const std::vector<double>& m) {
    for (int64_t k = 1; k <= L; ++k) lam(k) += c * m[size_t(k - 1)];
  };
  for (size_t u = 0; u < q; ++u)
    for (size_t v = 0; v <= u; ++v) {
      const double w = a.vmat(kv::packed_sym(rows[u], rows[v]));
      // zkvvas adds a product and its transpose, so a diagonal pair would count twice; hence the
      // half. The scale branches write that doubling out as 2.0 * c: for the scale with itself, w
      // 4 and sigma2 2 give c = -2 and a multiple of -1, which is -w / sigma2 squared.
      const double c = v < u ? -w : -0.5 * w;
      if (c == 0.0) continue;
      const bool su = list[u] == a.scale, sv = list[v] == a.scale;
      if (su && sv) {
        add(2.0 * c / (s2 * s2), phi);
      } else if (su || sv) {
        // Picks the partner that is not the scale, because the scale's own Q was left empty.
        add(2.0 * c / s2, Q[su ? v : u]);
      } else {
        zkvvas(lam, c, kv::RealView(Q[v].data(), L, "Q_v"), kv::RealView(R[u].data(), nn, "R_u"), n);
      }
    }
  // The second-order part: Phi (matrix 0) Phi.
  const kv::RealView m0 = matrix(0);
  // An all-zero matrix 0 contributes nothing, so its product is skipped.
  bool any = false;
  for (int64_t k = 1; k <= L && !any; ++k) any = m0(k) != 0.0;
  if (any) {
    std::vector<double> t(size_t(L), 0.0);
    zkvvaa(kv::RealView(t.data(), L, "Phi M0 Phi"), ph, m0, kv::RealView(work.data(), nn, "work"), n);
    add(1.0, t);
  }
  // D2 = Phi + 2 Lambda where Phi has a diagonal; column 1 as in D.
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = 1; j <= i; ++j) {
      const int64_t k = kv::packed_lower(i, j);
      // Elements of equations with practically no variance, such as aliased ones, are passed
      // through without the correction.
      const bool adjust = j >= 2 && at(ph, i, i) > 1e-12 && at(ph, j, j) > 1e-12;
      a.d2(k) = j == 1 ? a.d(k) : ph(k) + (adjust ? 2.0 * lam(k) : 0.0);
    }
  return 0;
}

}  // namespace kv::wald
