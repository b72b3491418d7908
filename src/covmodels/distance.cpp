// Distance-based spatial components; see distance.h.
//
// Order of the work in zkvvdg: the section layout (derived once and cached
// in the spatial record), the blocks of W, R and its derivatives by family
// (pair loops powexp, powexr, powisp, or the Matern block of matern.h), the
// clean-up of tiny correlations, the inversion block by block, the rounding
// of negligible inverse elements, the traces and sandwiched derivatives, and
// the handles.
//
// The pair loops work on a copy of the coordinates in the scratch at the
// bottom of W: a repeated point of a two-dimensional layout is moved there,
// for this formation only, and the stored coordinates stay as the user gave
// them.
#include "covmodels/distance.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "covmodels/kernels.h"
#include "covmodels/matern.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/matprint.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/packed.h"
#include "foundation/timer.h"
#include "foundation/units.h"
#include "linalg/densinv.h"

namespace covmodels {
namespace {

namespace ff = kv::ffmt;

constexpr double kTinyCorr = 1e-17;        // correlations below are exact zeros
constexpr double kRound = kv::sp(1e-12f);  // inverse elements below m * kRound become 0
constexpr double kLowBound = kv::sp(1.01f);
constexpr double kMoveFraction = kv::sp(0.01f);
constexpr double kSamePoint = 1e-12;
constexpr double kTwoOverPi = 0.6366197722844561;
// A repeated point is moved at most this often while its row is formed;
// a pair still repeated after that keeps a correlation of 1, and the
// inversion then reports the layout.
constexpr int32_t kMaxMoves = 10;
constexpr int32_t kListedSparsity = 80;   // larger layouts list how sparse the inverse is

struct Section {
  int32_t first = 1;   // first point (1-based, in the whole layout)
  int32_t size = 0;    // points
  int64_t offset = 0;  // packed offset of its block
};

using kv::SpatialRecord;

// Step 1: the sections and the total packed size t.  Returns 0 or
// kDistanceFailed for a layout that does not add up to n points.
int32_t section_layout(VsfArgs& a, const kv::ExtRecord& rec, const SpatialRecord& sr, int32_t n,
                       std::vector<Section>& secs, int64_t& t) {
  secs.clear();
  const int32_t ns = sr.sections();
  if (ns < 2) {
    secs.push_back({1, n, 0});
    t = kv::packed_size(n);
    return 0;
  }
  const int64_t table = rec.groupsdf();
  if (sr.cache() > 0) {
    // A point whose pair names itself as its block's first point opens a
    // new section; every pair learns its section number.
    int32_t first = 1;
    for (int32_t k = 1; k <= n; ++k) {
      if (k > 1 && sr.first_of(k) == k) {
        secs.push_back({first, k - first, 0});
        first = k;
      }
      sr.block_of(k) = static_cast<int32_t>(secs.size()) + 1;
    }
    secs.push_back({first, n + 1 - first, 0});
    if (static_cast<int32_t>(secs.size()) > ns) return kDistanceFailed;  // no room in the table
    t = 0;
    for (size_t g = 0; g < secs.size(); ++g) {
      secs[g].offset = t;
      a.storeints(table + 2 * static_cast<int64_t>(g)) = secs[g].size;
      a.storeints(table + 2 * static_cast<int64_t>(g) + 1) = static_cast<int32_t>(t);
      t += int64_t{secs[g].size} * (secs[g].size + 1) / 2;
    }
    sr.cache() = static_cast<int32_t>(-t);
    return 0;
  }
  t = -int64_t{sr.cache()};
  int32_t first = 1;
  for (int32_t g = 1; g <= ns; ++g) {
    const int32_t b = a.storeints(table + 2 * int64_t{g - 1});
    const int64_t off = a.storeints(table + 2 * int64_t{g - 1} + 1);
    secs.push_back({first, b, off});
    first += b;
  }
  int64_t sum = 0;
  for (const Section& s : secs) sum += kv::packed_size(s.size);
  if (first != n + 1 || sum != t) return kDistanceFailed;
  return 0;
}

// Separates repeated points of a two-dimensional layout: the step is a
// fraction of the smallest non-zero distance between any two points of the
// layout, found the first time it is needed.
class RepeatMover {
 public:
  RepeatMover(kv::RealView xy, int32_t n) : xy_(xy), n_(n) {}

  // 0 when the layout has no two distinct points.
  double step() {
    if (step_ < 0.0) {
      double dmin = std::numeric_limits<double>::infinity();
      for (int64_t i = 2; i <= n_; ++i) {
        for (int64_t j = 1; j < i; ++j) {
          const double d = std::hypot(xy_(2 * i - 1) - xy_(2 * j - 1), xy_(2 * i) - xy_(2 * j));
          if (d > kSamePoint && d < dmin) dmin = d;
        }
      }
      step_ = std::isfinite(dmin) ? kMoveFraction * dmin : 0.0;
    }
    return step_;
  }

  void report(int32_t point, int32_t moves) const {
    zkverror("Repeated spatial point " + ff::I0(point) + " moved by" + ff::list(moves * step_) +
                 " on each axis", errlev::kNotice);
  }

 private:
  kv::RealView xy_;
  int32_t n_;
  double step_ = -1.0;
};

// Exponential, Gaussian and Euclidean families (|code| <= 10).  r holds the
// section's block of R from r(1) and the derivative block of parameter k
// from r(k*t + 1); base is the number of points before the section.
void powexp(kv::RealView xy, int32_t dims, int32_t n, int32_t code, int32_t q, double a1,
            double a2, double phi1, double phi2, kv::RealView r, int64_t t, RepeatMover& mover,
            int32_t base) {
  for (int64_t i = 1; i <= n; ++i) {
    int32_t moves = 0;
    for (int64_t j = 1; j < i; ++j) {
      const double dx = dims == 2 ? xy(2 * i - 1) - xy(2 * j - 1) : xy(i) - xy(j);
      const double dy = dims == 2 ? xy(2 * i) - xy(2 * j) : 0.0;
      double c = 0.0, e = 0.0;
      if (code == dfamily::kExponential) {
        if (q == 1) {
          c = dims == 1 ? std::fabs(dx) : std::fabs(dx) + std::fabs(dy);
        } else {
          c = std::fabs(dx);
          e = std::fabs(dy);
        }
      } else if (code == dfamily::kEuclidean) {
        c = dims == 1 && q == 1 ? std::fabs(dx) : std::sqrt(dx * dx + dy * dy);
      } else if (q == 1) {
        if (dims == 1)
          c = code == dfamily::kGaussian ? dx * dx : std::fabs(dx);
        else
          c = dx * dx + dy * dy;
      } else {
        c = dx * dx;
        e = dy * dy;
      }
      if (c + e <= kSamePoint) {
        zkverror("Repeated point in spatial layout", errlev::kError);
        if (dims == 2 && moves < kMaxMoves) {
          const double step = mover.step();
          if (step > 0.0) {
            xy(2 * i - 1) += step;
            xy(2 * i) += step;
            ++moves;
            j = 0;  // form the row again from its first pair
            continue;
          }
        }
      }
      const int64_t pos = kv::packed_lower(i, j);
      const double rij = std::exp(-a1 * c - a2 * e);
      r(pos) = rij;
      r(t + pos) = c * rij / phi1;
      if (q >= 2) r(2 * t + pos) = e * rij / phi2;
    }
    if (moves > 0) mover.report(base + static_cast<int32_t>(i), moves);
    const int64_t d = kv::packed_lower(i, i);
    r(d) = 1.0;
    r(t + d) = 0.0;
    if (q >= 2) r(2 * t + d) = 0.0;
  }
}

// Power-exponential families (|code| > 10), power p.
void powexr(kv::RealView xy, int32_t dims, int32_t n, int32_t code, int32_t q, double a1,
            double a2, double phi1, double phi2, double p, kv::RealView r, int64_t t) {
  for (int64_t i = 1; i <= n; ++i) {
    for (int64_t j = 1; j < i; ++j) {
      const double dx = dims == 2 ? xy(2 * i - 1) - xy(2 * j - 1) : xy(i) - xy(j);
      const double dy = dims == 2 ? xy(2 * i) - xy(2 * j) : 0.0;
      double b = 0.0, e = 0.0;
      if (dims == 1) {
        b = std::pow(std::fabs(dx), p);
      } else if (code < 0) {
        b = std::sqrt(dx * dx + dy * dy);
        if (b <= kSamePoint) zkverror("Repeated point in spatial layout", errlev::kError);
        if (p != 1.0) b = std::pow(b, p);
      } else if (q == 1) {
        b = std::pow(std::fabs(dx), p) + std::pow(std::fabs(dy), p);
      } else {
        b = std::pow(std::fabs(dx), p);
        e = std::pow(std::fabs(dy), p);
      }
      const int64_t pos = kv::packed_lower(i, j);
      const double rij = std::exp(-a1 * b - a2 * e);
      r(pos) = rij;
      r(t + pos) = b * rij / phi1;
      if (q >= 2) r(2 * t + pos) = e * rij / phi2;
    }
    const int64_t d = kv::packed_lower(i, i);
    r(d) = 1.0;
    r(t + d) = 0.0;
    if (q >= 2) r(2 * t + d) = 0.0;
  }
}

// Spherical (4), circular (5), linear slope (6) and range (7) forms; the
// running smallest and largest distances are updated by every pair.
void powisp(kv::RealView xy, int32_t dims, int32_t n, int32_t code, int32_t q, double cutoff,
            double& dmin, double& dmax, double h, double l, kv::RealView r, int64_t t) {
  for (int64_t i = 1; i <= n; ++i) {
    for (int64_t j = 1; j < i; ++j) {
      const double dx = dims == 2 ? xy(2 * i - 1) - xy(2 * j - 1) : xy(i) - xy(j);
      const double dy = dims == 2 ? xy(2 * i) - xy(2 * j) : 0.0;
      const double d = dims == 1 ? std::fabs(dx) : std::sqrt(dx * dx + dy * dy);
      dmin = std::min(dmin, d);
      dmax = std::max(dmax, d);
      const int64_t pos = kv::packed_lower(i, j);
      double rij = 0.0, dh = 0.0;
      if (d < cutoff) {
        const double s = d / h;
        switch (code) {
          case 4:
            rij = (1.0 - 0.5 * s * (3.0 - s * s)) * l;
            dh = 1.5 * l * d * (1.0 - s * s) / (h * h);
            break;
          case 5: {
            const double root = std::sqrt(1.0 - s * s);
            rij = (1.0 - kTwoOverPi * (std::asin(s) + s * root)) * l;
            dh = kTwoOverPi * l * s * 2.0 * root / h;
            break;
          }
          case 6:
            rij = (1.0 - d * h) * l;
            dh = -d * l;
            break;
          default:
            rij = (1.0 - d / h) * l;
            dh = d * l / (h * h);
            break;
        }
      }
      r(pos) = rij;
      r(t + pos) = dh;
      if (q >= 2) r(2 * t + pos) = rij / l;
    }
    const int64_t d = kv::packed_lower(i, i);
    r(d) = 1.0;
    r(t + d) = 0.0;
    if (q >= 2) r(2 * t + d) = 0.0;
  }
}

void debug_line(const VsfArgs& a, const std::string& line) {
  kv::units::write_line(a.stream, line);
}

// How sparse the inverse came out: its size t, the counts of its elements
// that are exactly 0, below 1e-18 and below 1e-9 in magnitude, and the
// smallest distance of the range check.
void sparsity_line(const VsfArgs& a, kv::RealView inv, double dmin) {
  int64_t zero = 0, below18 = 0, below9 = 0;
  for (int64_t i = 1; i <= inv.size(); ++i) {
    const double x = std::fabs(inv(i));
    if (x == 0.0) ++zero;
    if (x < 1e-18) ++below18;
    if (x < 1e-9) ++below9;
  }
  debug_line(a, ff::list(inv.size()) + ff::list(zero) + ff::list(below18) + ff::list(below9) +
                    ff::list(dmin));
}

// A correlation parameter the formation does not use: no derivative, no
// trace, held fixed.
void drop_parameter(VsfArgs& a, int32_t k) {
  stlbri(a, k, -1, 0, 0, -1, 0, 0);
  a.trace(k) = 0.0;
  a.rgmstr(k) = pcode::kFixed;
}

// The Matern parameters.  In one dimension only the range and the
// smoothness exist: a component that carries more keeps its first two.
struct MaternParams {
  double phi = 1.0, nu = 0.5, delta = 1.0, alpha = 0.0, lambda = 2.0;
};

MaternParams matern_setup(VsfArgs& a, Component& comp, int32_t dims, int32_t& q) {
  MaternParams m;
  const int32_t j = comp.j;
  if (dims == 1) {
    if (q > 2) {
      if (comp.p == comp.r) {
        comp.e.npar() = 2;
        comp.e.ncorr() = 2;
        comp.p = comp.r = 2;
      } else {
        // Variances follow the correlation parameters: the entry keeps its
        // count and the extra parameters are held out of the model.
        for (int32_t k = j + 2; k <= j + q - 1; ++k) drop_parameter(a, k);
      }
      q = 2;
    }
    if (q >= 2) {
      m.nu = a.gammas(j + 1);
      a.ptype(j + 1) = 10;
    }
  } else {
    if (q == 5) {
      m.lambda = a.gammas(j + 4);
      a.rgmstr(j + 4) = pcode::kFixed;
      a.ptype(j + 4) = 6;
    }
    if (q >= 4) {
      m.alpha = a.gammas(j + 3);
      a.ptype(j + 3) = 12;
    }
    if (q >= 3) {
      m.delta = a.gammas(j + 2);
      a.ptype(j + 2) = 11;
    }
    if (q >= 2) {
      m.nu = a.gammas(j + 1);
      a.ptype(j + 1) = 10;
    }
  }
  m.phi = a.gammas(j);
  a.ptype(j) = 9;
  return m;
}

}  // namespace

int32_t zkvvdg(VsfArgs& a, Component& comp, Blocks& blocks, const kv::ExtRecord& rec) {
  const int32_t n = comp.q;
  const int32_t j = comp.j;
  const SpatialRecord sr{a.storeints, rec.index()};
  const int32_t code = sr.family();
  const int32_t dims = sr.dims() == 2 ? 2 : 1;
  int32_t q = comp.r;
  if (q < 1 || j < 1) return kDistanceFailed;

  // 1. Sections.
  std::vector<Section> secs;
  int64_t t = 0;
  if (section_layout(a, rec, sr, n, secs, t) != 0) return kDistanceFailed;
  int32_t nmax = 0;
  for (const Section& s : secs) nmax = std::max(nmax, s.size);

  MaternParams mat;
  if (code == dfamily::kMatern) mat = matern_setup(a, comp, dims, q);

  // 2. Blocks: R and its q derivatives, below them the inverse and the q
  // sandwiched derivatives; the scratch holds the inversion's square work
  // area and the working copy of the coordinates.
  const int64_t area = (int64_t{q} + 1) * t;
  int64_t rpos = 0, ipos = 0;
  if (blocks.take(area, rpos) != 0 || blocks.take(area, ipos) != 0) return kv::kInsufficientWorkspace;
  if (!blocks.room(9 * t)) return kv::kInsufficientWorkspace;
  const int64_t sq = int64_t{nmax} * nmax;
  kv::RealView scratch;
  if (blocks.scratch(sq + int64_t{n} * dims, scratch) != 0) return kv::kInsufficientWorkspace;
  const kv::RealView wk = scratch.sub(1, sq);
  const kv::RealView xy = scratch.sub(sq + 1, int64_t{n} * dims);
  for (int64_t i = 1; i <= int64_t{n} * dims; ++i) xy(i) = a.store(rec.first() + i - 1);

  const kv::RealView rr = a.w.sub(rpos, area);
  const kv::RealView ri = a.w.sub(ipos, area);
  for (int64_t i = t + 1; i <= area; ++i) rr(i) = 0.0;

  auto sec_coords = [&](const Section& s) {
    return xy.sub(int64_t{s.first - 1} * dims + 1, int64_t{s.size} * dims);
  };
  auto sec_block = [&](const kv::RealView& v, const Section& s) {
    return v.sub(s.offset + 1, area - s.offset);
  };

  // 3. R and its derivatives by family.
  double dmin_seen = 0.0;  // smallest distance of the range check (debug listing)
  if (code >= dfamily::kSpherical && code <= dfamily::kLinearRange) {
    for (;;) {
      const double h = a.gammas(j);
      const double l = q >= 2 ? a.gammas(j + 1) : 1.0;
      const double cutoff = code == dfamily::kLinear ? 1.0 / h : h;
      double dmin = std::numeric_limits<double>::infinity(), dmax = 0.0;
      if (a.debug)
        debug_line(a, "ISP/SPH/LIN/LVR Variance" + ff::list(code) + ff::list(n) +
                          ff::list(dims) + ff::list(q) + ff::list(h) + ff::list(l));
      for (const Section& s : secs)
        powisp(sec_coords(s), dims, s.size, code, q, cutoff, dmin, dmax, h, l,
               sec_block(rr, s), t);
      a.ptype(j) = 8;
      if (q >= 2) a.ptype(j + 1) = 5;
      // A layout without a pair has no distance to check the range against.
      if (!std::isfinite(dmin)) break;
      dmin_seen = dmin;
      if (dmin <= cutoff) {
        a.lowbound(j) = kLowBound * dmin;
        break;
      }
      // No pair lies within the range: start from three times the smallest
      // distance.
      if (a.debug)
        debug_line(a, "ISP Range check fail" + ff::list(cutoff) + ff::list(dmin) +
                          ff::list(code));
      a.gammas(j) = code == dfamily::kLinear ? 1.0 / (3.0 * dmin) : 3.0 * dmin;
    }
  } else if (code == dfamily::kMatern) {
    for (const Section& s : secs) {
      if (zkvmat(sec_coords(s), dims, s.size, sec_block(rr, s), t, q, a.rgmstr.sub(j, q),
                 mat.phi, mat.nu, mat.delta, mat.alpha, mat.lambda, 1) != 0)
        return kMaternFailed;
    }
    if (a.debug) {
      int64_t above = 0;
      for (int64_t i = 1; i <= t; ++i)
        if (std::fabs(rr(i)) > 1.0) ++above;
      if (above > 0) {
        debug_line(a, " Warning:" + ff::list(above) + " MATERN correlation calculation problems");
        debug_line(a, "Phi Nu Delta Alpha Lambda" + ff::list(mat.phi) + ff::list(mat.nu) +
                          ff::list(mat.delta) + ff::list(mat.alpha) + ff::list(mat.lambda));
      }
    }
  } else {
    const double phi1 = a.gammas(j);
    const double phi2 = q >= 2 ? a.gammas(j + 1) : 1.0;
    if (a.debug)
      debug_line(a, "Power Exponential" + ff::list(code) + ff::list(n) + ff::list(dims) +
                        ff::list(q) + ff::list(phi1) + ff::list(phi2));
    if (std::abs(code) <= dfamily::kPowerAbove) {
      // Correlations at unit distance are used within [1e-7, 0.999].
      const double p1 = std::clamp(phi1, 1e-7, 0.999);
      const double p2 = q >= 2 ? std::clamp(phi2, 1e-7, 0.999) : 1.0;
      const double a1 = -std::log(p1);
      const double a2 = q >= 2 ? -std::log(p2) : 0.0;
      RepeatMover mover(xy, n);
      for (const Section& s : secs)
        powexp(sec_coords(s), dims, s.size, code, q, a1, a2, p1, p2, sec_block(rr, s), t, mover,
               s.first - 1);
    } else {
      const double p = static_cast<double>(static_cast<float>(std::abs(code)) * 0.01f);
      const double a1 = -std::log(phi1);
      const double a2 = q >= 2 ? -std::log(phi2) : 0.0;
      for (const Section& s : secs)
        powexr(sec_coords(s), dims, s.size, code, q, a1, a2, phi1, phi2, p, sec_block(rr, s), t);
    }
    a.ptype(j) = 5;
    if (q >= 2) a.ptype(j + 1) = 5;
  }
  if (a.debug && n > 800) zkvtme(a.stream, " PowerR formed");

  // 4. Clean-up, and R copied into the inverse block.
  for (int64_t i = 1; i <= t; ++i) {
    if (std::fabs(rr(i)) < kTinyCorr) {
      rr(i) = 0.0;
      for (int32_t k = 1; k <= q; ++k) rr(k * t + i) = 0.0;
    }
    ri(i) = rr(i);
  }
  if (a.debug) {
    zkvplt(" POWER", rr.data(), n, a.stream);
    zkvplt(" POWd1", rr.data() + t, n, a.stream);
  }

  // 5. Inversion, block by block.
  double logdet = 0.0;
  for (size_t g = 0; g < secs.size(); ++g) {
    const Section& s = secs[g];
    double ld = 0.0;
    int32_t st = -100;
    smilm(ri.sub(s.offset + 1, kv::packed_size(s.size)), wk, s.size, ld, false, st);
    if (st != 0) {
      if (a.debug && secs.size() > 1)
        debug_line(a, " Block" + ff::list(static_cast<int64_t>(g + 1)) + " Singularities," +
                          ff::list(st) + " Negative pivots.  At row" + " Block size" +
                          ff::list(s.size));
      zkverror(secs.size() > 1 ? "Failed to invert blocked spatial R matrix."
                               : "Failed to invert spatial R matrix.", errlev::kError);
      return kDistanceFailed;
    }
    logdet += ld;
  }
  if (a.debug) {
    zkvplt(" POWinv", ri.data(), n, a.stream);
    if (n > 800) zkvtme(a.stream, " PowerR inverted");
    if (n > kListedSparsity) sparsity_line(a, ri.sub(1, t), dmin_seen);
  }

  // 6. Elements of the inverse negligible against its leading diagonal
  // become exact zeros, so that its rows stay sparse.
  {
    double sum = 0.0;
    int32_t count = 0;
    for (const int64_t pos : {int64_t{1}, int64_t{3}, int64_t{6}, int64_t{10}, t}) {
      if (pos <= t) {
        sum += ri(pos);
        ++count;
      }
    }
    const double limit = sum / count * kRound;
    int64_t rounded = 0;
    for (int64_t i = 1; i <= t; ++i) {
      if (ri(i) != 0.0 && std::fabs(ri(i)) < limit) {
        ri(i) = 0.0;
        ++rounded;
      }
    }
    if (a.debug && rounded > 0)
      debug_line(a, ff::list(rounded) + " elements of Inverse rounded to zero");
  }

  // 7. Traces and sandwiched derivatives, block by block.
  for (int32_t k = 1; k <= q; ++k) {
    const int32_t pk = j + k - 1;
    a.trace(pk) = 0.0;
    for (const Section& s : secs) {
      const int64_t m = kv::packed_size(s.size);
      const kv::RealView inv = ri.sub(s.offset + 1, m);
      const kv::RealView dr = rr.sub(k * t + s.offset + 1, m);
      a.trace(pk) += zkvvtr(inv, dr, s.size);
      zkvvaa(ri.sub(k * t + s.offset + 1, m), inv, dr, wk, s.size);
    }
  }
  if (a.debug && n > 800) zkvtme(a.stream, " PowerVAA2");

  // 8. Handles.
  for (int32_t k = 1; k <= q; ++k)
    stlbri(a, j + k - 1, 9, comp.sref1, rpos + k * t, 9, comp.sref2, ipos + k * t);
  comp_handle(a, comp.s).set(9, comp.sref1, rpos, 9, comp.sref2, ipos);
  a.logdet(comp.s) = logdet;
  return kFormed;
}

int32_t form_distance(VsfArgs& a, Component& comp, Blocks& blocks) {
  for (int32_t k = 1; k <= a.nainv; ++k) {
    const kv::ExtRecord rec(*a.lcainv, k);
    if (rec.size() == comp.q && rec.form() == 6000 + comp.s) return zkvvdg(a, comp, blocks, rec);
  }
  return kDistanceFailed;
}

}  // namespace covmodels
