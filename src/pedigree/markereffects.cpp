// gblupeffects, gbluppev, getgivrow and gblupreport (markereffects.h).
//
// Before: the marker store and its per-marker vectors, G^-1 in the entry
// markercommon::gblup (order n, packed by rows).  After: effects, weights,
// S, S2 and the Bayes B threshold in markercommon and its vectors; the .mef
// file written by gblupreport.
//
// Reads and writes: markercommon.  Reads: markerlabels, kvr_constants.
#include "pedigree/markereffects.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/markercommon.h"
#include "foundation/blocks/markerlabels.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/packed.h"
#include "foundation/records.h"
#include "foundation/timer.h"
#include "foundation/units.h"
#include "pedigree/markers.h"

namespace {

namespace units = kv::units;
namespace ff = kv::ffmt;
namespace mc = markercommon;

void res(const std::string& s) { units::write_line(units::kRes, s); }
void say(const std::string& s) { units::write_line(units::kListing, s); }

// The stored value of marker j for genotype i (code x step, or the real);
// 0 for a missing code.
double value(const uint32_t* rows, int64_t i, int32_t j, bool& missing) {
  // Genotypes and markers count from 1, and a genotype's row is nmkrse 32-bit words long, so
  // genotype 3 starts 2 * nmkrse words into the store.
  const uint32_t c = kv::markers::unpack_code(rows + (i - 1) * mc::nmkrse, j, mc::smode, mc::sbits);
  missing = false;
  // With 32-bit storage the word holds the bits of a float, not a code. memcpy reinterprets them,
  // where a cast would convert the integer value.
  if (mc::smode == 32) {
    float v;
    std::memcpy(&v, &c, sizeof v);
    return static_cast<double>(v);
  }
  if (static_cast<int32_t>(c) == mc::mkrmvs) {
    missing = true;
    return 0.0;
  }
  // The product is formed in 4-byte precision, as missmkrv forms the coded means, so a marker with
  // one code throughout centres to exactly 0 around its own mean.
  return static_cast<double>(static_cast<float>(c) * mc::sscale);
}

// z_j: the centred values of marker j (missing codes count 0).
void centred(const MarkerFit& f, int32_t j, std::vector<double>& z) {
  // xi and x index the same workspace in different units: mkrdta counts 32-bit words, while
  // mkrmean on the next line counts 8-byte words.
  const auto* rows = reinterpret_cast<const uint32_t*>(&f.xi(mc::mkrdta));
  const double c = f.x(mc::mkrmean + j - 1);
  for (int64_t i = 1; i <= static_cast<int64_t>(z.size()); ++i) {
    bool miss = false;
    const double v = value(rows, i, j, miss);
    z[static_cast<size_t>(i - 1)] = miss ? 0.0 : v - c;
  }
}

// y = P v for the packed symmetric P of order n.
void packed_product(const double* p, const std::vector<double>& v, std::vector<double>& y) {
  // Only the lower triangle is stored, so each off-diagonal element is used twice: once for y(i)
  // through s and once for y(k). y is cleared first and filled in pieces, so it must not be the
  // same vector as v.
  const int64_t n = static_cast<int64_t>(v.size());
  y.assign(static_cast<size_t>(n), 0.0);
  for (int64_t i = 1; i <= n; ++i) {
    // row points at the first element of row i. Row 3, for instance, holds packed elements 4 to 6,
    // so its pointer is p + 3 and row[i - 1] is the diagonal.
    const double* row = p + kv::packed_lower(i, 1) - 1;
    double s = 0;
    for (int64_t k = 1; k < i; ++k) {
      s += row[k - 1] * v[static_cast<size_t>(k - 1)];
      y[static_cast<size_t>(k - 1)] += row[k - 1] * v[static_cast<size_t>(i - 1)];
    }
    y[static_cast<size_t>(i - 1)] += s + row[i - 1] * v[static_cast<size_t>(i - 1)];
  }
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0;
  for (size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
  return s;
}

const double* ginv(const MarkerFit& f) {
  return &f.x(kv::ExtRecord::of_matrix(kvr_constants::lcainv, mc::gblup).first());
}

// The 16-character label of marker j: a numeric label right-aligned in 10
// columns and 6 blanks, an alphanumeric one cut to 16.
std::string label16(const MarkerFit& f, int32_t j) {
  // Both branches give 16 columns, which reload_weights in markers.cpp relies on when it cuts the
  // numbers out of a .mef record from column 17. Without stored numeric labels the marker's own
  // number is printed.
  if (mc::mkrlabkey == 1) return ff::I(mc::mkrlab > 0 ? f.xi(mc::mkrlab + j - 1) : j, 10) + std::string(6, ' ');
  std::string s = j <= markerlabels::mkrlabels.size() ? std::string(markerlabels::mkrlabels(j).trimmed()) : "";
  s.resize(16, ' ');
  return s;
}

}  // namespace

void getgivrow(kv::RealView packed, kv::RealView out, int64_t i, int64_t n) {
  // Taking the larger index as the row maps elements right of the diagonal to their stored mirror
  // image: for i = 2, k = 5 it reads element (5,2).
  for (int64_t k = 1; k <= n; ++k) out(k) = packed(kv::packed_lower(std::max(i, k), std::min(i, k)));
}

// Solves G^-1 u once into s, after which each effect costs one centring and one dot product of
// length n. For method 3 and above it goes on to renew the weights, which overwrites the ones the
// effects were computed with, so the effects must come first.
int32_t gblupeffects(const MarkerFit& f) {
  zkvtme(units::kRes, " Start NewWeight");
  const int64_t n = mc::nmkrids;
  const int32_t m = mc::nmkrs;
  std::vector<double> u(static_cast<size_t>(n)), s, z(static_cast<size_t>(n));
  for (int64_t i = 1; i <= n; ++i) u[static_cast<size_t>(i - 1)] = f.u(i);
  packed_product(ginv(f), u, s);

  // Effects.
  for (int32_t j = 1; j <= m; ++j) {
    const double w = f.x(mc::mkrwts + j - 1);
    double a = 0.0;
    // A marker that Bayes B has set to weight 0 gets effect 0 without its column being unpacked.
    if (w > 0.0) {
      centred(f, j, z);
      const double sum = dot(z, s);
      // Sums under 1e-8 in size are taken as rounding noise and give an exact 0.
      a = std::fabs(sum) < 1e-8 ? 0.0 : w * sum;
    }
    f.x(mc::mkrblups + j - 1) = a;
  }
  if (mc::mkrmethod < 3) return 0;

  // New weights.
  const double k = mc::mkrchidf, t = mc::mkrmdfoffset, S = mc::sigmapq;
  // S was copied from sigmapq before this loop and is the value the previous weights left; the new
  // one is formed further down, after zeroing.
  for (int32_t j = 1; j <= m; ++j) {
    const double a = f.x(mc::mkrblups + j - 1);
    const double q = f.sigma_g2 > 0 ? a * a / f.sigma_g2 : 0.0;
    // With k = 4, t = 2, S = 100 and q = 0.03 the first form gives (0.03 + 0.02) / 5 = 0.01, and
    // the second (0.03 + 4 - 2) / 5 = 0.406. An effect of 0 gives q = 0 and so the lowest weight
    // the formula can yield, which is where a zeroed marker returns before the threshold is
    // applied again.
    f.x(mc::mkrwts + j - 1) = mc::rtmeth < 2 ? (q + (k - t) / S) / (k + 1.0) : (q + k - t) / (k + 1.0);
  }

  // Bayes B: weights below the moving threshold become 0.
  if (mc::fbbpi > 0) {
    const double pi = mc::fbbpi;
    double wmin = f.x(mc::mkrwts);
    for (int32_t j = 2; j <= m; ++j) wmin = std::min(wmin, f.x(mc::mkrwts + j - 1));
    // A weight exceeds the lowest possible one by q / (k + 1), so this distance corresponds to q =
    // (0.001 pi)^2 / S. With pi = 50, k = 4 and S = 100 it is 0.0025 / 5 / 100 = 5e-6.
    const double gap = (0.001 * pi) * (0.001 * pi) / (k + 1.0) / S;
    double cur = mc::fbcurwt;
    // nbbzwts still holds the count from the previous call. Once more than pi percent of the
    // markers were zeroed (over 500 of 1000 for pi = 50), the threshold keeps its distance from
    // the minimum; until then the distance doubles per call, up to gap.
    if (mc::nbbzwts > 0.01 * m * pi)
      cur = cur - mc::fbminwt + wmin;
    else
      cur = wmin + std::min(2.0 * (cur - mc::fbminwt), gap);
    mc::fbcurwt = static_cast<float>(cur);
    mc::fbminwt = static_cast<float>(wmin);
    int32_t zeroed = 0;
    for (int32_t j = 1; j <= m; ++j)
      if (f.x(mc::mkrwts + j - 1) < cur) {
        f.x(mc::mkrwts + j - 1) = 0.0;
        ++zeroed;
      }
    mc::nbbzwts = zeroed;
    res(" Bayes B" + ff::I(zeroed, 6) + ff::F(100.0 * zeroed / m, 6, 1) + " % zeroed effects" +
        ff::E(cur - wmin, 12, 4) + ff::E(gap, 12, 4));
  }

  // S and S2 with the new weights.
  double sw = 0, swp = 0, swp2 = 0;
  // S becomes m times the weighted mean of 2pq. Weights 1 and 3 with 2pq of 0.5 and 0.3 give S = 2
  // * 1.4 / 4 = 0.7 and S2 = (2/4)^2 * (0.25 + 0.81) = 0.265; equal weights give the plain sum
  // 0.8.
  for (int32_t j = 1; j <= m; ++j) {
    const double w = f.x(mc::mkrwts + j - 1), p = f.x(mc::mkr2pq + j - 1);
    sw += w;
    swp += w * p;
    swp2 += (w * p) * (w * p);
  }
  // When the weights sum to 0 the previous S and S2 stay, which avoids dividing by 0.
  if (sw > 0) {
    mc::sigmapq = m * swp / sw;
    mc::sigmapq2 = (m / sw) * (m / sw) * swp2;
  }
  res(" S2PQ S2PQ^2 Scle Gvar Swts RT MKRM PI" + ff::list(mc::sigmapq) + ff::list(mc::sigmapq2) +
      ff::list(static_cast<double>(mc::gscale)) + ff::list(f.sigma_g2) + ff::list(sw) + ff::list(mc::rtmeth) +
      ff::list(mc::mkrmethod) + ff::list(mc::fbbpi));
  zkvtme(units::kRes, " Done Newweights");
  return 0;
}

void getcrow(kv::RealView out, int64_t i, const StoredInverse& c, int64_t first, double scale) {
  for (int64_t k = 1; k <= i; ++k) out(k) = 0.0;
  const int64_t e = first + i - 1;
  // The test looks at the block's first equation alone, so the block must lie wholly among the
  // dense equations or wholly past them.
  if (first <= c.neqd) {
    for (int64_t k = 1; k <= i; ++k) out(k) = c.dense(kv::packed_lower(e, first + k - 1)) * scale;
    return;
  }
  for (int64_t q = c.ends(e - 1) + 1; q <= c.ends(e); ++q) {
    const int64_t col = c.nodes(1, q);
    // Columns fall along the row, so the first one before the block ends the walk.
    if (col < first) break;
    if (col <= e) out(col - first + 1) = c.values(q) * scale;
  }
}

// Forms B = G^-1 C G^-1 in n packed products per side, about n^3 work, so that each marker
// afterwards needs just two quadratic forms in its centred column z. The weights read must still
// be those that built G.
void gbluppev(const MarkerFit& f, const CRowFn& crow, kv::RealView se) {
  const int64_t n = mc::nmkrids;
  const int32_t m = mc::nmkrs;
  for (int32_t j = 1; j <= m; ++j) se(j) = 0.0;
  if (mc::gblppev < 1) return;
  // C (packed) row by row, then B = G^-1 C G^-1 with full rows of G^-1.
  std::vector<double> c(static_cast<size_t>(kv::packed_size(n))), row(static_cast<size_t>(n));
  for (int64_t i = 1; i <= n; ++i) crow(i, kv::RealView(&c[static_cast<size_t>(kv::packed_lower(i, 1) - 1)], i));
  const kv::RealView gi(const_cast<double*>(ginv(f)), kv::packed_size(n));
  // gc needs the full n by n because G^-1 C is not symmetric; the final product is, so b keeps one
  // triangle.
  std::vector<double> gc(static_cast<size_t>(n * n)), b(static_cast<size_t>(kv::packed_size(n)));
  // gc = G^-1 C (column by column: C's columns are its rows).
  for (int64_t q = 1; q <= n; ++q) {
    for (int64_t k = 1; k <= n; ++k) row[static_cast<size_t>(k - 1)] = c[static_cast<size_t>(kv::packed_lower(std::max(q, k), std::min(q, k)) - 1)];
    std::vector<double> y;
    packed_product(gi.data(), row, y);
    for (int64_t p = 1; p <= n; ++p) gc[static_cast<size_t>((q - 1) * n + p - 1)] = y[static_cast<size_t>(p - 1)];
  }
  // b = (G^-1 C) G^-1: row p of gc times G^-1, lower triangle.
  for (int64_t p = 1; p <= n; ++p) {
    // gc is stored by columns, so row p is gathered with a stride of n.
    for (int64_t k = 1; k <= n; ++k) row[static_cast<size_t>(k - 1)] = gc[static_cast<size_t>((k - 1) * n + p - 1)];
    std::vector<double> y;
    packed_product(gi.data(), row, y);
    for (int64_t q = 1; q <= p; ++q) b[static_cast<size_t>(kv::packed_lower(p, q) - 1)] = y[static_cast<size_t>(q - 1)];
  }
  zkvtme(units::kRes, " PEV BCB formed");
  std::vector<double> z(static_cast<size_t>(n)), y;
  for (int32_t j = 1; j <= m; ++j) {
    const double w = f.x(mc::mkrwts + j - 1);
    // This also guards the 1 / w below; the standard error stays at the 0 set on entry.
    if (w == 0.0) continue;
    centred(f, j, z);
    packed_product(gi.data(), z, y);
    // For w = 0.01 and z'G^-1 z = 60, kk is 100 - 60 = 40. With 120 it would be -20, and the next
    // lines then use its size and turn the sign of the result.
    const double kk = 1.0 / w - dot(z, y);
    packed_product(b.data(), z, y);
    const double bb = dot(z, y);
    se(j) = kk > 0 ? w * std::sqrt(bb + f.sigma_g2 * kk) : -w * std::sqrt(bb + f.sigma_g2 * std::fabs(kk));
  }
}

int32_t gblupreport(const MarkerFit& f, kv::RealView se, const OpenFn& open) {
  if (mc::mkrmethod == -1) return 0;
  const int32_t m = mc::nmkrs;
  const double k = mc::mkrchidf, t = mc::mkrmdfoffset;
  if (mc::mkrmethod >= 3) {
    // s repeats the divisor of (k - t) in the weight formula: S when rtmeth is below 2, otherwise
    // 1. A scaling factor given by the user replaces either one in the printed text.
    double s = mc::rtmeth < 2 ? mc::sigmapq : 1.0;
    if (mc::gscale > 0.001f) s = mc::gscale;
    say(" The model was fitted using [u^2_j/S^2 + (k-t)/s]/(k+1) as effect variance");
    say(" where S^2=" + ff::E(f.sigma_g2, 12, 4) + "; k=" + ff::F(k, 6, 2) + "; t=" + ff::I(static_cast<int64_t>(t), 1) +
        " and s=" + ff::F(s, 9, 2) + ".");
    say(" The ratio of genetic:marker variance is" + ff::F(mc::sigmapq, 12, 3));
    if (mc::nbbzwts > 0)
      say(ff::I(mc::nbbzwts, 8) + " relative marker variances less than" + ff::F(mc::fbcurwt, 8, 4) +
          " were fixed at 0.");
  }
  double sum = 0;
  for (int32_t j = 1; j <= m; ++j) sum += std::fabs(f.x(mc::mkrblups + j - 1));
  // T is five times the mean absolute effect. If it is 0 no file is written, and the return is
  // still 0 because this is no failure.
  const double T = 5.0 * sum / m;
  if (T == 0.0) return 0;
  double bar = 0;
  if (mc::nbbzwts > 0) {
    // With zeroed markers the minimum over the weights would be 0 and let every remaining marker
    // into the listing, so the least weight before zeroing is used.
    bar = 1.2 * mc::fbminwt;
  } else {
    double wmin = f.x(mc::mkrwts);
    // The minimum is taken over the first 100 markers at most.
    for (int32_t j = 2; j <= std::min(m, 100); ++j) wmin = std::min(wmin, f.x(mc::mkrwts + j - 1));
    bar = 1.2 * wmin;
  }

  if (!open(units::kShort, "mef")) return 1;
  std::string head(mc::snpname.trimmed());
  head.resize(16, ' ');
  units::write_line(units::kShort, head + std::string(8, ' ') + "Effect        seEffect  Weighting_in_G");
  for (int32_t j = 1; j <= m; ++j)
    units::write_line(units::kShort, label16(f, j) + ff::G(f.x(mc::mkrblups + j - 1), 16, 7) + ff::G(se(j), 16, 7) +
                                         ff::G(f.x(mc::mkrwts + j - 1), 16, 7));
  units::write_line(units::kRes, "");
  units::write_line(units::kRes, " Listing of the larger marker/regressor effects");
  for (int32_t j = 1; j <= m; ++j) {
    const double a = f.x(mc::mkrblups + j - 1), w = f.x(mc::mkrwts + j - 1);
    // Method 0 selects by the size of the effect, the weighted methods by the weight.
    const bool large = mc::mkrmethod == 0 ? std::fabs(a) > T : w > bar;
    if (!large || w == 0.0) continue;
    // One star stands for 4 T, rounded: an effect of 10 T gives 2.5 and so 3 stars, one of 1.5 T
    // gives none. The cap of 99 bounds the line length.
    const auto stars = std::min<int64_t>(99, std::llround(std::fabs(a) / T / 4.0));
    units::write_line(units::kRes, ff::I(j, 10) + "  " + label16(f, j) + ff::G(a, 14, 6) + ff::G(se(j), 14, 6) + " " +
                                       std::string(static_cast<size_t>(std::max<int64_t>(stars, 0)), '*'));
  }
  units::close(units::kShort);
  return 0;
}
