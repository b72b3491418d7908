// zkvemu and its kernels; see emupdate.h.
//
// The single-step EM of a block is G0 + G0 S G0 / q with S the block's
// score, diagonal doubled: the EM-REML step written through the score.  The
// iterated EM needs, per level l of the partner identity, only
//   y_l = C_l^-1 x_l  and  D_l = C_l^-1 - G0^-1,
// (x_l the level's solutions, C_l its block of Ci): the data's part of the
// level's precision does not change with G, so the posterior of the level
// under a new G has precision K = G^-1 + D_l and mean K^-1 y_l.  Each cycle
// averages K^-1 + u u' over the levels; the PX step then regresses the
// working effects y on the predictions through a d x d expansion P.
#include "update/emupdate.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/ffmt.h"
#include "foundation/matprint.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/packed.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "linalg/densinv.h"

namespace {

using kv::ffmt::list;
namespace units = kv::units;

double& at(kv::RealView v, int32_t i, int32_t j) { return v(kv::packed_sym(i, j)); }

constexpr double kPivotFloor = 1e-8;
constexpr double kCycleCondition = 1e7, kFinalCondition = 1e8;
constexpr int32_t kMarkEm = 61, kMarkFallback = 8;
constexpr int32_t kProductCode = 20000, kProductBase = 10000;

kv::RealView view(std::vector<double>& v, const char* name) {
  return kv::RealView(v.data(), int64_t(v.size()), name);
}

// Inversion of a packed block through zkvsmige, on storage of its own.
struct Inverter {
  std::vector<double> buf;
  std::vector<int32_t> codes;
  double logdet = 0.0;
  int32_t nsing = 0, nneg = 0;
  // dst receives the generalised inverse of src (both np values, order d).
  bool invert(const std::vector<double>& src, std::vector<double>& dst, int32_t d, int32_t unit) {
    const int64_t np = kv::packed_size(d);
    buf.assign(size_t(np + std::max<int64_t>(2 * int64_t{d}, 5 * int64_t{d} - 16)), 0.0);
    codes.assign(size_t(d), 0);
    std::copy(src.begin(), src.begin() + np, buf.begin());
    zkvsmige(view(buf, "EM inverse"), 0, np, logdet, kv::IntView(codes.data(), d, "EM pivots"), nsing,
             d, nneg, unit);
    dst.assign(buf.begin(), buf.begin() + np);
    return nsing == 0 && nneg == 0;
  }
};

class Emu {
 public:
  Emu(UpdArgs& a, EmuCall& c) : a_(a), c_(c) {}
  void run();

 private:
  bool qualifies(int32_t f, int32_t np) const { return sel_ <= 0 || (f <= sel_ && sel_ < f + np); }
  bool log19() const { return a_.unit == units::kLog; }
  void single_step(int32_t f, int32_t d, int32_t q);
  void adjscr(int32_t offset);
  void iterated(int32_t b, int32_t side, int32_t q);
  void final_check(int32_t offset);
  void print(const char* label, const std::vector<double>& v) const {
    zkvplt(label, v.data(), static_cast<int32_t>(v.size()), a_.unit);
  }
  void store_block(const std::vector<double>& g) {
    for (int32_t i = 1; i <= np_; ++i) a_.current(f_ + i - 1) = g[size_t(i - 1)];
  }
  std::vector<double> block_of(kv::RealView v) const {
    std::vector<double> g(static_cast<size_t>(np_));
    for (int32_t i = 1; i <= np_; ++i) g[size_t(i - 1)] = v(f_ + i - 1);
    return g;
  }

  UpdArgs& a_;
  EmuCall& c_;
  int32_t mode_ = 5, sel_ = 0;
  // The block at hand.
  int32_t f_ = 0, np_ = 0, d_ = 0;
  std::vector<double> g0_, s_, g_;
};

// G0 from the entry vector, S from the score; G = G0 + G0 S G0 / q into
// the current vector.
void Emu::single_step(int32_t f, int32_t d, int32_t q) {
  f_ = f;
  d_ = d;
  np_ = static_cast<int32_t>(kv::packed_size(d));
  g0_ = block_of(a_.entry);
  s_.assign(size_t(np_), 0.0);
  const int32_t k0 = a_.posof(f);
  for (int32_t i = 1; i <= np_; ++i) {
    const int32_t k = k0 + i - 1;
    s_[size_t(i - 1)] = k0 >= 1 && k <= a_.m ? a_.score(k) : 0.0;
  }
  for (int32_t i = 1; i <= d; ++i) s_[size_t(kv::packed_lower(i, i) - 1)] *= 2.0;
  std::vector<double> p(static_cast<size_t>(np_)), w(static_cast<size_t>(d));
  zkvemp(view(p, "G S G"), view(g0_, "G0"), view(s_, "S"), view(w, "W"), d);
  g_.resize(static_cast<size_t>(np_));
  for (int32_t i = 0; i < np_; ++i) g_[size_t(i)] = g0_[size_t(i)] + p[size_t(i)] / q;
  store_block(g_);
}

// The block's codes are raised by offset - 1 and the scores of the other
// positions below code 10 follow the block's change through the restart AI.
void Emu::adjscr(int32_t offset) {
  int32_t held = 0;
  for (int32_t i = f_; i < f_ + np_; ++i) held += a_.rgmstr(i) > pcode::kHeldMark ? 1 : 0;
  c_.limited += np_ - held;
  for (int32_t i = f_; i < f_ + np_; ++i) a_.rgmstr(i) += offset - 1;
  for (int32_t i = f_; i < f_ + np_; ++i) {
    const double delta = a_.current(i) - a_.entry(i);
    const int32_t p = a_.posof(i);
    if (p < 1 || p > a_.m || delta == 0.0) continue;
    for (int32_t j = 1; j <= a_.m; ++j) {
      const int32_t g = a_.parof(j);
      if (j == p || g <= 0 || a_.rgmstr(g) >= 10) continue;
      a_.score(j) -= a_.rai(kv::packed_sym(j, p)) * delta;
    }
  }
}

// The last look at the block: almost singular blocks are fixed.
void Emu::final_check(int32_t offset) {
  if (a_.debug || log19()) print(" USnxt", g_);
  if (log19()) {
    std::string line;
    for (int32_t i = 1; i <= np_; ++i) {
      line += kv::ffmt::G(g_[size_t(i - 1)], 18, 9);
      if (i % 4 == 0 || i == np_) {
        units::write_line(units::kLog, line);
        line.clear();
      }
    }
  }
  Inverter inv;
  std::vector<double> gi;
  inv.invert(g_, gi, d_, a_.unit);
  const double cond = g_[0] * gi[0];
  if (log19())
    units::write_line(units::kLog, " AIEM " + list(999) + list(f_) + list(d_) + list(inv.nsing) +
                                       list(inv.nneg) + list(g_[0]) + list(cond));
  if (cond > kFinalCondition) {
    zkverror("US structure fixed; almost SINGULAR", errlev::kNotice);
    offset = kMarkFallback;
  }
  store_block(g_);
  adjscr(offset);
}

// The iterated EM (and PX-EM) of the block at hand, whose partner is an
// identity of q levels; the term's equations start after b.
void Emu::iterated(int32_t b, int32_t side, int32_t q) {
  const int32_t d = d_, np = np_;
  auto eq = [&](int32_t k, int32_t l) { return side == 1 ? b + (k - 1) * q + l + 1 : b + l * d + k; };
  Inverter inv;
  // Step 1: G0 must be positive definite.
  std::vector<double> g0i;
  if (!inv.invert(g0_, g0i, d, a_.unit)) {
    zkverror("NonPosDef US matrix: EM update aborted", errlev::kWarning);
    if (a_.debug)
      units::write_line(a_.unit, list(inv.nsing) + " singularity," + list(inv.nneg) +
                                     " negative pivots in initial US G structure");
    adjscr(kMarkEm);
    return;
  }
  // Step 2: the level records y_l (d values) and D_l (np values).
  const int32_t rec = d + np;
  std::vector<double> levels(static_cast<size_t>(q) * static_cast<size_t>(rec)), x(static_cast<size_t>(d)), cl(static_cast<size_t>(np)), cli;
  const double root = std::sqrt(a_.sigma2);
  for (int32_t l = 0; l < q; ++l) {
    for (int32_t k = 1; k <= d; ++k) {
      const int32_t e = eq(k, l);
      x[size_t(k - 1)] = e <= a_.sol.size() ? a_.sol(e) / root : 0.0;
      for (int32_t j = 1; j <= k; ++j) cl[size_t(kv::packed_lower(k, j) - 1)] = a_.ci ? a_.ci(e, eq(j, l)) : 0.0;
    }
    if (!inv.invert(cl, cli, d, a_.unit)) {
      if (a_.debug) units::write_line(a_.unit, " SINGULARITY CII" + list(f_));
      final_check(kMarkEm);
      return;
    }
    double* r = levels.data() + size_t(l) * size_t(rec);
    zkvems(view(cli, "C^-1"), view(x, "x"), kv::RealView(r, d, "y"), d);
    for (int32_t i = 0; i < np; ++i) r[d + i] = cli[size_t(i)] - g0i[size_t(i)];
  }
  // Step 3: the start of the cycles.
  const bool px = mode_ == 2 || mode_ == 4 || mode_ == 6 || mode_ == 8;
  const int32_t ncycles = mode_ >= 6 && mode_ <= 8 ? 1 : 10;
  std::vector<double> fallback = g_;
  if (mode_ == 6) g_ = g0_;
  const int32_t d2 = d * d;
  std::vector<double> gi, kmat(static_cast<size_t>(np)), ki, u(static_cast<size_t>(d)), t(static_cast<size_t>(np)), amat, h, w(static_cast<size_t>(d)),
      pm(static_cast<size_t>(d2)), sm(static_cast<size_t>(np));
  Inverter kinv;
  for (int32_t r = 1; r <= ncycles; ++r) {
    inv.invert(g_, gi, d, a_.unit);
    const double cond = g_[0] * gi[0];
    if (r > 2 && cond > kCycleCondition) break;
    if (a_.debug)
      units::write_line(a_.unit, " AIEM " + list(r) + list(f_) + list(d) + list(inv.nsing) +
                                     list(inv.nneg) + list(g_[0]) + list(cond));
    if (inv.nsing != 0 || inv.nneg != 0) {
      g_ = fallback;
      final_check(kMarkFallback);
      return;
    }
    ++c_.flag;
    fallback = g_;
    double loglik = q * inv.logdet;
    std::fill(t.begin(), t.end(), 0.0);
    if (px) {
      amat.assign(size_t(kv::packed_size(d2)), 0.0);
      h.assign(size_t(d2), 0.0);
    }
    bool abandoned = false;
    for (int32_t l = 0; l < q && !abandoned; ++l) {
      const double* y = levels.data() + size_t(l) * size_t(rec);
      const double* dl = y + d;
      for (int32_t i = 0; i < np; ++i) kmat[size_t(i)] = gi[size_t(i)] + dl[i];
      kinv.invert(kmat, ki, d, a_.unit);
      if (kinv.nsing != 0) {
        if (a_.debug) units::write_line(a_.unit, list(kinv.nsing) + " SINGULARITY " + list(l) + list(f_));
        abandoned = true;
        break;
      }
      zkvems(view(ki, "K^-1"), kv::RealView(const_cast<double*>(y), d, "y"), view(u, "u"), d);
      double yu = 0.0;
      for (int32_t i = 0; i < d; ++i) yu += y[i] * u[size_t(i)];
      loglik += kinv.logdet - yu;
      for (int32_t i = 1; i <= d; ++i)
        for (int32_t j = 1; j <= i; ++j) {
          const size_t p = size_t(kv::packed_lower(i, j) - 1);
          t[p] += ki[p] + u[size_t(i - 1)] * u[size_t(j - 1)];
        }
      if (!px) continue;
      // A += M (x) D_l over vec positions (a-1)d + i; h += vec(y u').
      auto mel = [&](int32_t i, int32_t j) {
        return ki[size_t(kv::packed_sym(i, j) - 1)] + u[size_t(i - 1)] * u[size_t(j - 1)];
      };
      auto del = [&](int32_t i, int32_t j) { return dl[kv::packed_sym(i, j) - 1]; };
      for (int32_t aa = 1; aa <= d; ++aa)
        for (int32_t i = 1; i <= d; ++i) {
          const int32_t row = (aa - 1) * d + i;
          h[size_t(row - 1)] += y[i - 1] * u[size_t(aa - 1)];
          for (int32_t cc = 1; cc <= aa; ++cc)
            for (int32_t k = 1; k <= d; ++k) {
              const int32_t col = (cc - 1) * d + k;
              if (col > row) break;
              amat[size_t(kv::packed_lower(row, col) - 1)] += mel(aa, cc) * del(i, k);
            }
        }
    }
    if (abandoned) break;
    for (int32_t i = 0; i < np; ++i) g_[size_t(i)] = t[size_t(i)] / q;
    if (a_.debug) print(" USnxtEM", g_);
    if (px) {
      // The expansion: P = I when the system has a pivot too small to use.
      std::copy(h.begin(), h.end(), pm.begin());
      if (zkvemb(view(pm, "vec P"), view(amat, "A"), d2) != 0) {
        std::fill(pm.begin(), pm.end(), 0.0);
        for (int32_t i = 1; i <= d; ++i) pm[size_t((i - 1) * d + i - 1)] = 1.0;
      }
      zkvemm(view(pm, "P"), view(g_, "G"), view(w, "W"), view(sm, "PGP'"), d);
      if (a_.debug) print(" USnxtPX", g_);
    }
    if (ncycles > 1 && a_.debug)
      units::write_line(a_.unit, list(r) + " EMLOGL= " + list(static_cast<double>(static_cast<float>(-0.5 * loglik))));
  }
  final_check(kMarkEm);
}

void Emu::run() {
  mode_ = c_.mode <= 0 ? 5 : c_.mode;
  sel_ = mode_ == 3 || mode_ == 4 ? 0 : c_.selector;
  auto entry = [&](int32_t k) { return kv::StructEntry(a_.struc, k, a_.lstruc); };
  // Step 1: residual sections I (x) US.
  if (a_.nspat == 2) {
    for (int32_t s = 1; s <= a_.nsect; ++s) {
      const int32_t col = a_.sections(3 * (s - 1) + 3);
      if (col < 1 || col + 1 > a_.nstruc) continue;
      const kv::StructEntry id = entry(col), us = entry(col + 1);
      if (id.model() != vmodel::kIdentity || us.model() != vmodel::kUs) continue;
      if (!qualifies(us.first(), us.npar())) continue;
      single_step(us.first(), us.size(), std::max(id.size(), 1));
      ++c_.flag;
      if (a_.debug) {
        print(" USprevR", g0_);
        print(" USScore", s_);
        print(" USem00R", g_);
        units::write_line(a_.unit, "          Single step EM update of R structure done;");
        units::write_line(a_.unit, "          Iterated (PX)EM is not available for R structures");
      }
      adjscr(kMarkEm);
      if (sel_ > 0) return;
    }
  }
  // Step 2: G terms that are direct products with a US component.
  int32_t b = 1;
  for (int32_t t = 1; t <= a_.nfactp; ++t) {
    const int32_t code = a_.tyfact(t);
    const int32_t neq = t <= a_.rlevel.size() ? a_.rlevel(t) : 0;
    const int32_t bt = b;
    b += neq;
    if (code < kProductCode) continue;
    const int32_t k = code % kProductBase;
    int32_t side = 0;
    if (k >= 1 && k <= a_.nstruc && entry(k).model() == vmodel::kUs && k + 1 <= a_.nstruc) side = 1;
    else if (k >= 1 && k + 1 <= a_.nstruc && entry(k + 1).model() == vmodel::kUs) side = -1;
    if (a_.debug) units::write_line(a_.unit, "ZKVEMU " + list(t) + list(code) + list(bt) + list(side));
    if (side == 0) continue;
    const kv::StructEntry us = entry(side == 1 ? k : k + 1), partner = entry(side == 1 ? k + 1 : k);
    if (!qualifies(us.first(), us.npar())) continue;
    const int32_t d = us.sfactor() > 0 ? us.size() / us.sfactor() : us.size();
    const int32_t q = std::max(partner.size(), 1);
    single_step(us.first(), d, q);
    if (a_.debug) {
      print(" USprev", g0_);
      print(" USem00", g_);
    }
    ++c_.flag;
    if (mode_ == 5 || partner.model() != vmodel::kIdentity) {
      adjscr(kMarkEm);
      if (mode_ == 5 && sel_ > 0) return;
      continue;
    }
    iterated(bt, side, q);
    return;
  }
}

}  // namespace

void zkvemp(kv::RealView p, kv::RealView g, kv::RealView s, kv::RealView w, int32_t n) {
  for (int32_t a = 1; a <= n; ++a) {
    for (int32_t j = 1; j <= n; ++j) {
      double sum = 0.0;
      for (int32_t k = 1; k <= n; ++k) sum += at(g, a, k) * at(s, k, j);
      w(j) = sum;
    }
    for (int32_t c = 1; c <= a; ++c) {
      double sum = 0.0;
      for (int32_t j = 1; j <= n; ++j) sum += w(j) * at(g, j, c);
      p(kv::packed_lower(a, c)) = sum;
    }
  }
}

void zkvems(kv::RealView a, kv::RealView x, kv::RealView y, int32_t n) {
  for (int32_t i = 1; i <= n; ++i) {
    double sum = 0.0;
    for (int32_t j = 1; j <= n; ++j) sum += at(a, i, j) * x(j);
    y(i) = sum;
  }
}

int32_t zkvemb(kv::RealView b, kv::RealView a, int32_t n) {
  if (n < 1) return 0;
  auto usable = [&](int32_t k) { return at(a, k, k) > kPivotFloor; };
  int32_t status = 0;
  for (int32_t k = n; k >= 2; --k) {
    if (!usable(k)) {
      status = 1;
      continue;
    }
    const double piv = at(a, k, k);
    for (int32_t j = 1; j < k; ++j) {
      const double r = at(a, k, j) / piv;
      if (r == 0.0) continue;
      for (int32_t i = 1; i <= j; ++i) at(a, j, i) -= r * at(a, k, i);
      b(j) -= r * b(k);
    }
  }
  // A pivot too small to eliminate with is too small to divide by.
  if (!usable(1) || status != 0) return 1;
  b(1) /= at(a, 1, 1);
  for (int32_t k = 2; k <= n; ++k) {
    double sum = b(k);
    for (int32_t j = 1; j < k; ++j) sum -= at(a, k, j) * b(j);
    b(k) = sum / at(a, k, k);
  }
  return 0;
}

void zkvemm(kv::RealView p, kv::RealView g, kv::RealView w, kv::RealView s, int32_t n) {
  const int64_t np = kv::packed_size(n);
  for (int64_t i = 1; i <= np; ++i) s(i) = 0.0;
  auto pel = [&](int32_t i, int32_t j) { return p(int64_t{j - 1} * n + i); };
  for (int32_t c = 1; c <= n; ++c) {
    for (int32_t j = 1; j <= n; ++j) {
      double sum = 0.0;
      for (int32_t k = 1; k <= n; ++k) sum += pel(j, k) * at(g, k, c);
      w(j) = sum;
    }
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = 1; j <= i; ++j) s(kv::packed_lower(i, j)) += pel(i, c) * w(j);
  }
  for (int64_t i = 1; i <= np; ++i) g(i) = s(i);
}

double zkvsct(kv::RealView x, kv::RealView a, int32_t k1, int32_t k2) {
  double t = 0.0;
  for (int32_t i = k1; i <= k2; ++i) {
    double row = 0.5 * x(i) * at(a, i, i);
    for (int32_t l = k1; l < i; ++l) row += at(a, i, l) * x(l);
    t += x(i) * row;
  }
  return t;
}

void zkvemu(UpdArgs& a, EmuCall& c) {
  Emu e(a, c);
  e.run();
}
