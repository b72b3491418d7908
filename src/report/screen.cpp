// The regression screen; see screen.h.  Reads workin (neqdf, nedf, neword,
// minin, mxin), smllcm (noeff, rlevel) and facode::nlev through the report
// driver's entry; writes the listing and the screen.
#include "report/screen.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "foundation/blocks/facode.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "report/aidrpt.h"
#include "linalg/densinv.h"

namespace f = kv::ffmt;
namespace u = kv::units;

namespace {

double& el(std::vector<double>& p, int64_t i, int64_t j) { return p[static_cast<size_t>(kv::packed_sym(i, j) - 1)]; }
double el(const std::vector<double>& p, int64_t i, int64_t j) {
  return p[static_cast<size_t>(kv::packed_sym(i, j) - 1)];
}

// Inverts the packed matrix of order n in place, zero rows and columns for
// singular rows; returns the number of singular rows.
int32_t invert(std::vector<double>& p, int32_t n) {
  if (n == 0) return 0;
  const int64_t len = kv::packed_size(n);
  std::vector<double> buf(static_cast<size_t>(len + int64_t{n} * n + 2 * int64_t{n}));
  std::copy(p.begin(), p.begin() + len, buf.begin());
  std::vector<int32_t> order(static_cast<size_t>(n)), entry(static_cast<size_t>(n));
  double logdet = 0.0;
  int32_t mode = -100, nn = n, nneg = 0;
  zkvsmi(kv::RealView(buf.data(), static_cast<int64_t>(buf.size())), 0, len, logdet,
         kv::IntView(order.data(), n), kv::IntView(entry.data(), n), mode, nn, nneg);
  std::copy(buf.begin(), buf.begin() + len, p.begin());
  return mode;
}

// D15.7: the E form with the exponent letter D.
std::string D(double v, int w, int d) {
  std::string s = f::E(v, w, d);
  if (const size_t e = s.rfind('E'); e != std::string::npos) s[e] = 'D';
  return s;
}

std::string presence_line(const std::vector<int32_t>& pres, size_t first, size_t per, int lead) {
  std::string s = f::X(lead);
  for (size_t i = first; i < std::min(pres.size(), first + per); ++i) s += f::I(pres[i], 3);
  return s;
}

}  // namespace

int32_t scrgen(ScrgenState& s, int32_t& drop, int32_t& add) {
  drop = add = 0;
  const uint64_t end = uint64_t{1} << s.nt;
  const uint64_t old = s.mask;
  uint64_t i = s.index;
  if (!s.started) {
    // The first model: terms 1 to lo, the first code of that size.
    s.started = true;
    s.mask = (uint64_t{1} << s.lo) - 1;
    i = 0;
    while ((i ^ (i >> 1)) != s.mask) ++i;
  } else {
    do {
      ++i;
    } while (i < end && (std::popcount(i ^ (i >> 1)) < s.lo || std::popcount(i ^ (i >> 1)) > s.hi));
    if (i >= end) return -1;
    s.mask = i ^ (i >> 1);
  }
  s.index = i;
  for (int32_t t = 1; t <= s.nt; ++t) {
    const uint64_t b = uint64_t{1} << (t - 1);
    if ((old & b) && !(s.mask & b) && drop == 0) drop = t;
    if (!(old & b) && (s.mask & b) && add == 0) add = t;
  }
  // Is any model left after this one?
  uint64_t k = i + 1;
  while (k < end && (std::popcount(k ^ (k >> 1)) < s.lo || std::popcount(k ^ (k >> 1)) > s.hi)) ++k;
  s.last = k >= end;
  return s.last ? 0 : std::popcount(s.mask);
}

void smspvp(std::vector<double>& p, int32_t n, int32_t from, int32_t len, int32_t to) {
  if (len <= 0 || from == to) return;
  kv::RealView a(p.data(), static_cast<int64_t>(p.size()));
  // Each row between the two places crosses the block by adjacent exchanges.
  if (to > from) {
    for (int32_t r = from + len; r < to + len; ++r)
      for (int32_t k = r; k > r - len; --k) zkvsmp(a, 0, k - 1, k, n);
  } else {
    for (int32_t r = from - 1; r >= to; --r)
      for (int32_t k = r; k < r + len; ++k) zkvsmp(a, 0, k, k + 1, n);
  }
}

bool smirev(std::vector<double>& p, int32_t n, int32_t k) {
  const int32_t m = n - k;
  std::vector<double> p22(static_cast<size_t>(kv::packed_size(k)));
  for (int32_t i = 1; i <= k; ++i)
    for (int32_t j = 1; j <= i; ++j) el(p22, i, j) = el(p, m + i, m + j);
  if (invert(p22, k) > 0) return false;
  // P12 P22^-1, row by row.
  std::vector<double> b(static_cast<size_t>(int64_t{m} * k), 0.0);
  for (int32_t i = 1; i <= m; ++i)
    for (int32_t j = 1; j <= k; ++j) {
      double s = 0.0;
      for (int32_t l = 1; l <= k; ++l) s += el(p, i, m + l) * el(p22, l, j);
      b[static_cast<size_t>(int64_t{i - 1} * k + j - 1)] = s;
    }
  std::vector<double> out(static_cast<size_t>(kv::packed_size(m)));
  for (int32_t i = 1; i <= m; ++i)
    for (int32_t j = 1; j <= i; ++j) {
      double s = el(p, i, j);
      for (int32_t l = 1; l <= k; ++l) s -= b[static_cast<size_t>(int64_t{i - 1} * k + l - 1)] * el(p, j, m + l);
      el(out, i, j) = s;
    }
  p = std::move(out);
  return true;
}

bool smifwd(std::vector<double>& p, int32_t n, int32_t k, const std::vector<double>& rows) {
  // rows holds the packed rows n+1..n+k of the whole matrix of order n + k.
  auto a = [&](int32_t i, int32_t j) {  // i > n
    return rows[static_cast<size_t>(kv::packed_lower(i, j) - kv::packed_size(n) - 1)];
  };
  // B = A11^-1 A12 (n x k), S = A22 - A21 B.
  std::vector<double> b(static_cast<size_t>(int64_t{n} * k), 0.0);
  auto B = [&](int32_t i, int32_t j) -> double& { return b[static_cast<size_t>(int64_t{i - 1} * k + j - 1)]; };
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = 1; j <= k; ++j) {
      double s = 0.0;
      for (int32_t l = 1; l <= n; ++l) s += el(p, i, l) * a(n + j, l);
      B(i, j) = s;
    }
  std::vector<double> S(static_cast<size_t>(kv::packed_size(k)));
  for (int32_t i = 1; i <= k; ++i)
    for (int32_t j = 1; j <= i; ++j) {
      double s = a(n + i, n + j);
      for (int32_t l = 1; l <= n; ++l) s -= a(n + i, l) * B(l, j);
      el(S, i, j) = s;
    }
  if (invert(S, k) > 0) return false;
  std::vector<double> out(static_cast<size_t>(kv::packed_size(n + k)));
  // -S^-1 B' and the leading block A11^-1 + B S^-1 B'.
  std::vector<double> c(static_cast<size_t>(int64_t{n} * k), 0.0);  // B S^-1
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = 1; j <= k; ++j) {
      double s = 0.0;
      for (int32_t l = 1; l <= k; ++l) s += B(i, l) * el(S, l, j);
      c[static_cast<size_t>(int64_t{i - 1} * k + j - 1)] = s;
    }
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = 1; j <= i; ++j) {
      double s = el(p, i, j);
      for (int32_t l = 1; l <= k; ++l) s += c[static_cast<size_t>(int64_t{i - 1} * k + l - 1)] * B(j, l);
      el(out, i, j) = s;
    }
  for (int32_t i = 1; i <= k; ++i) {
    for (int32_t j = 1; j <= n; ++j) el(out, n + i, j) = -c[static_cast<size_t>(int64_t{j - 1} * k + i - 1)];
    for (int32_t j = 1; j <= i; ++j) el(out, n + i, n + j) = el(S, i, j);
  }
  p = std::move(out);
  return true;
}

void regqrt(int listing, std::vector<std::string>& scratch) {
  scratch.push_back(" END-OF-FILE");
  for (const std::string& l : scratch) {
    if (l == " END-OF-FILE") break;
    u::write_line(listing, kv::rtrim(std::string_view(l).substr(0, std::min<size_t>(l.size(), 132))));
  }
  scratch.clear();
}

int32_t aiscreen(const ScreenProblem& p) {
  const auto nt = static_cast<int32_t>(p.terms.size());
  // Headings.
  u::write_line(p.listing, "");
  u::write_line(p.listing, "  LINE  REGRESSION            RESIDUAL" + f::X(21) + "ADJUSTED" + "    FACTORS INCLUDED");
  {
    std::string h = "   NO   DF SUM OF SQUARES     DF    MEAN SQUARE R-SQUARED R-SQUARED" + f::X(3);
    for (int32_t t = 0; t < nt; ++t) h += f::I(p.terms[static_cast<size_t>(t)], 3);
    u::write_line(p.listing, h);
  }
  u::write_line(p.screen, " ADJ R-SQU  DF   MSE       FACTORS INCLUDED");

  // Equations of the screened terms in the saved matrix (response at 1).
  std::vector<int32_t> first(static_cast<size_t>(nt) + 1);
  int32_t pos = 2;
  for (int32_t t = 1; t <= nt; ++t) {
    first[static_cast<size_t>(t)] = pos;
    pos += p.eqs[static_cast<size_t>(t - 1)];
  }
  auto eqs = [&](int32_t t) { return p.eqs[static_cast<size_t>(t - 1)]; };

  ScrgenState gen;
  gen.nt = nt;
  gen.lo = p.min_size;
  gen.hi = p.max_size;
  int32_t drop = 0, add = 0;
  int32_t size = scrgen(gen, drop, add);
  std::vector<int32_t> included;  // ascending
  for (int32_t t = 1; t <= p.min_size; ++t) included.push_back(t);
  int32_t order = 1, resid_df = p.total_df;
  for (int32_t t : included) {
    order += eqs(t);
    resid_df -= p.df[static_cast<size_t>(t - 1)];
  }
  // The leading part of the saved matrix.
  std::vector<double> inv(static_cast<size_t>(kv::packed_size(order)));
  for (int32_t i = 1; i <= order; ++i)
    for (int32_t j = 1; j <= i; ++j) el(inv, i, j) = el(p.saved, i, j);
  if (invert(inv, order) > 0) return 2;

  const double T = p.saved[0];
  double best = -1.0;
  for (int32_t line = 1;; ++line) {
    // The current model's line.
    const double rss = 1.0 / el(inv, 1, 1);
    const double r2 = 1.0 - rss / T;
    const double adj = resid_df > 0 ? 1.0 - (rss / T) * p.total_df / resid_df : r2;
    const double mse = resid_df > 0 ? rss / resid_df : 0.0;
    std::vector<int32_t> pres(static_cast<size_t>(nt), 0);
    for (int32_t t : included) pres[static_cast<size_t>(t - 1)] = p.df[static_cast<size_t>(t - 1)];
    std::string l = f::I(line, 5) + f::I(p.total_df - resid_df, 5) + D(T * r2, 15, 7) + f::I(resid_df, 7) +
                    D(mse, 15, 7) + f::F(r2, 10, 5) + f::F(adj, 10, 5);
    if (nt > 0) l += f::I(pres[0], 6) + presence_line(pres, 1, 19, 0);
    u::write_line(p.listing, l);
    for (size_t s = 20; s < pres.size(); s += 20) u::write_line(p.listing, presence_line(pres, s, 20, 70));
    if (adj >= best) {
      best = adj;
      u::write_line(p.screen, f::F(adj, 8, 4) + f::I(resid_df, 6) + f::G(mse, 11, 4) + " " +
                                  presence_line(pres, 0, 18, 0));
      for (size_t s = 18; s < pres.size(); s += 18) u::write_line(p.screen, presence_line(pres, s, 18, 23));
      u::write_line(p.listing, f::X(52) + "*****     *****");
    }
    if (line > 900 || gen.last) break;

    // The next model: the terms that leave, then those that enter.
    const uint64_t before = gen.mask;
    size = scrgen(gen, drop, add);
    if (size < 0) break;
    for (int32_t t = 1; t <= nt; ++t) {
      const uint64_t b = uint64_t{1} << (t - 1);
      if (!(before & b) || (gen.mask & b)) continue;
      int32_t at = 2;
      for (int32_t s : included) {
        if (s == t) break;
        at += eqs(s);
      }
      smspvp(inv, order, at, eqs(t), order - eqs(t) + 1);
      if (!smirev(inv, order, eqs(t))) return 4;
      order -= eqs(t);
      resid_df += p.df[static_cast<size_t>(t - 1)];
      included.erase(std::find(included.begin(), included.end(), t));
    }
    for (int32_t t = 1; t <= nt; ++t) {
      const uint64_t b = uint64_t{1} << (t - 1);
      if ((before & b) || !(gen.mask & b)) continue;
      // The saved matrix's equations in the current model's order.
      std::vector<int32_t> map{1};
      for (int32_t s : included)
        for (int32_t e = 0; e < eqs(s); ++e) map.push_back(first[static_cast<size_t>(s)] + e);
      for (int32_t e = 0; e < eqs(t); ++e) map.push_back(first[static_cast<size_t>(t)] + e);
      const int32_t k = eqs(t);
      std::vector<double> rows;
      for (int32_t i = order + 1; i <= order + k; ++i)
        for (int32_t j = 1; j <= i; ++j)
          rows.push_back(el(p.saved, map[static_cast<size_t>(i - 1)], map[static_cast<size_t>(j - 1)]));
      if (!smifwd(inv, order, k, rows)) return 3;
      // Its place among the included terms.
      int32_t at = 2;
      auto it = included.begin();
      while (it != included.end() && *it < t) at += eqs(*it++);
      included.insert(it, t);
      smspvp(inv, order + k, order + 1, k, at);
      order += k;
      resid_df -= p.df[static_cast<size_t>(t - 1)];
    }
  }
  return 1;
}

void aiscrn(ScreenInput& in) {
  const kv::RealView M = in.m;
  auto m = [&](int32_t i, int32_t j) { return M(kv::packed_sym(i, j)); };
  // 1. The dense terms, and the marginality warning when only some are
  // interactions.
  int32_t A = 0, k = 0;
  for (int32_t order = 1; order < in.neqdf;) {
    ++A;
    order += in.rlevel(A);
    if (in.nlev(in.neword(A)) == 0) ++k;
  }
  if (k > 0 && k < A) {
    u::write_line(in.listing, "");
    u::write_line(in.listing, " Warning: The following screen ignores marginality which should");
    u::write_line(in.listing, f::X(10) + "be considered in comparing models involving interactions.");
    u::write_line(in.listing, f::X(10) + "It is generally not valid to drop a main effect unless all");
    u::write_line(in.listing, f::X(10) + "interactions involving it have also been dropped.");
  }
  // 2. The kept equations (non-zero diagonal) of each term and the inverse
  // of their block.
  std::vector<int32_t> kept_eq, kept_count(static_cast<size_t>(A), 0);
  {
    int32_t e = 2;
    for (int32_t t = 1; t <= A; ++t)
      for (int32_t l = 0; l < in.rlevel(t); ++l, ++e)
        if (e <= in.neqdf && m(e, e) != 0.0) {
          kept_eq.push_back(e);
          ++kept_count[static_cast<size_t>(t - 1)];
        }
  }
  const auto na = static_cast<int32_t>(kept_eq.size());
  std::vector<double> g(static_cast<size_t>(kv::packed_size(na)));
  for (int32_t i = 1; i <= na; ++i)
    for (int32_t j = 1; j <= i; ++j) el(g, i, j) = m(kept_eq[static_cast<size_t>(i - 1)], kept_eq[static_cast<size_t>(j - 1)]);
  const int32_t rank = 1 + na - invert(g, na);
  // 3. The inverse of the stored block is the cross-product matrix of the
  // equations; the solutions give its right-hand sides, and with the
  // residual sum of squares the total sum of squares T.
  std::vector<double> rhs(static_cast<size_t>(na), 0.0);
  double fit = 0.0;
  for (int32_t i = 1; i <= na; ++i) {
    double s = 0.0;
    for (int32_t j = 1; j <= na; ++j) s += el(g, i, j) * m(kept_eq[static_cast<size_t>(j - 1)], 1);
    rhs[static_cast<size_t>(i - 1)] = s;
    fit += s * m(kept_eq[static_cast<size_t>(i - 1)], 1);
  }
  const double T = in.nedf * m(1, 1) + fit;
  // 4. The screened terms: those with degrees of freedom, until their sum
  // reaches the rank.
  ScreenProblem p;
  p.listing = in.listing;
  p.screen = in.screen;
  std::vector<int32_t> cols{0};  // kept positions (1-based in g) of the screened equations
  {
    int32_t sum = 0, pos = 0;
    for (int32_t t = 1; t <= A && sum < rank - 1; ++t) {
      const int32_t c = kept_count[static_cast<size_t>(t - 1)];
      if (in.noeff(t) != 0) {
        p.terms.push_back(in.neword(t));
        p.eqs.push_back(c);
        p.df.push_back(in.noeff(t));
        sum += in.noeff(t);
        for (int32_t l = 1; l <= c; ++l) cols.push_back(pos + l);
      }
      pos += c;
    }
    p.total_df = in.nedf + sum;
  }
  const auto nt = static_cast<int32_t>(p.terms.size());
  // 5. At most twenty terms.
  if (nt > 20) {
    u::write_line(in.listing, " Regression Screen was requested for" + f::I(nt, 4) + " terms in DENSE equations");
    u::write_line(in.listing, " but is not performed for more than 20 are specified.");
    u::write_line(in.listing, " Use the !DENSE qualifier to move some into the sparse equations");
    return;
  }
  const auto order = static_cast<int32_t>(cols.size());
  p.saved.assign(static_cast<size_t>(kv::packed_size(order)), 0.0);
  el(p.saved, 1, 1) = T;
  for (int32_t i = 2; i <= order; ++i) {
    el(p.saved, i, 1) = rhs[static_cast<size_t>(cols[static_cast<size_t>(i - 1)] - 1)];
    for (int32_t j = 2; j <= i; ++j) el(p.saved, i, j) = el(g, cols[static_cast<size_t>(i - 1)], cols[static_cast<size_t>(j - 1)]);
  }
  // 6. The range of model sizes.
  p.min_size = std::max(0, std::min(in.minin, nt - 1));
  p.max_size = std::min({in.mxin, in.minin + 5, nt});
  if (p.max_size < in.minin) p.max_size = std::min(in.minin + 5, nt);
  in.minin = p.min_size;
  // 7. The screen and its end.
  const int32_t status = aiscreen(p);
  auto both = [&](const std::string& text) {
    u::write_line(in.listing, text);
    u::write_line(in.screen, text);
  };
  if (status == 3) both(" *ERROR* SINGULARITY IN INTRODUCING THE NEXT FACTOR.");
  else if (status == 4) both(" *ERROR* SINGULARITY IN DROPPING THE NEXT FACTOR.");
  else if (status != 1) both(" *ERROR* SINGULARITY IN INITIAL MATRIX INVERSION.");
  std::vector<std::string> scratch;
  regqrt(in.listing, scratch);
}

void aiscrn_section(AidrptArgs& a) {
  if (workdp::lxbase <= 0 || workin::neqdf < 1) return;
  ScreenInput in;
  in.m = a.x.sub(workdp::lxbase, kv::packed_size(workin::neqdf));
  in.neqdf = workin::neqdf;
  in.nedf = workin::nedf;
  in.neword = workin::neword.view();
  in.noeff = smllcm::noeff.view();
  in.rlevel = smllcm::rlevel.view();
  // An interaction is a term without levels of its own (nlev 0) made of
  // components; mu and the other special terms also have nlev 0 but are
  // not interactions, and would otherwise warn in every screen.
  std::vector<int32_t> nlev(static_cast<size_t>(std::max(facode::nfact, 0)) + 1, 1);
  for (int32_t f = 1; f <= facode::nfact; ++f)
    nlev[static_cast<size_t>(f - 1)] = facode::nlev(f) == 0 && facode::inter(1, f) > 0 ? 0 : 1;
  in.nlev = kv::IntView(nlev.data(), static_cast<int64_t>(nlev.size()));
  in.minin = workin::minin;
  in.mxin = workin::mxin;
  in.listing = u::kListing;
  in.screen = u::kScreen;
  aiscrn(in);
  workin::minin = in.minin;
}
