// gblupgiv: the genomic relationship matrix G = Z W Z' from the marker store
// (Z the centred markers, W their weights), with dominance D = sum d d' / S2
// and the epistatic Hadamard products, each inverted in place; and
// savegrminverse, which writes them to binary files.
//
// Before: getmarkers (markers.cpp) has left the store, the centres, 2pq and
// weights, and the matrix entries: the GRM at markercommon::gblup, then with
// !DOM/!EPI "_DOM", "_AxA", "_AxD", "_DxD" (or the ones asked for), each with
// a kept copy at its index field.  After: every region holds its inverse,
// the word before it the log-determinant; a matrix that could not be
// inverted is taken out of the table (size 0) so that nothing uses it as an
// inverse.
//
// G is accumulated by blocks of markers with a rank-k update in the GRM's
// own region (which holds 2(n+s)(n+s+1) >= n*n words), then packed by rows.
// Markers of weight 0 are skipped.  Decoding runs, a block of markers at a
// time, in a static parallel loop over genotypes; the update itself is one BLAS call per block, whose
// result does not depend on the thread count.
//
// Reads and writes: markercommon (nzp, gbdom), workin::ifault,
// kvr_constants::lcainv (size of a failed entry), workin::nit (read).
#include "pedigree/grm.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/markercommon.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/lapack.h"
#include "foundation/messages.h"
#include "foundation/packed.h"
#include "foundation/records.h"
#include "foundation/timer.h"
#include "foundation/units.h"
#include "pedigree/givfiles.h"
#include "pedigree/markers.h"
#include "pedigree/standins.h"
#include "linalg/densinv.h"

namespace {

namespace units = kv::units;
namespace ff = kv::ffmt;
namespace mc = markercommon;

constexpr int32_t kBlock = 256;          // markers per rank-k update
constexpr double kSingularCrit = 1e-10;  // pivot tolerance of the singular-tolerant inverter

void res(const std::string& s) {
  if (units::is_open(units::kRes)) units::write_line(units::kRes, s);
}
void say(const std::string& s) { units::write_line(units::kListing, s); }

kv::ExtRecord entry(int32_t k) { return kv::ExtRecord::of_matrix(kvr_constants::lcainv, k); }
bool has_copy(const kv::ExtRecord& r) { return r.index() > 0 && r.index() != r.first() - 1; }
kv::Text<12>& print_name(int32_t k) { return workch::smodel(112 - k); }

// Mean diagonal and mean off-diagonal element of a packed matrix of order n.
void means(kv::RealView x, int64_t first, int64_t n, double& diag, double& off) {
  double d = 0, o = 0;
  for (int64_t i = 1; i <= n; ++i) {
    const double* row = &x(first + kv::packed_lower(i, 1) - 1);
    for (int64_t j = 1; j < i; ++j) o += row[j - 1];
    d += row[i - 1];
  }
  diag = d / static_cast<double>(n);
  off = n > 1 ? 2.0 * o / static_cast<double>(n * (n - 1)) : 0.0;
}

// The centred value z of marker j in a genotype's row (and with dom its
// dominance deviation d); a missing code gives 0 for both.
inline void value_of(const uint32_t* row, int32_t j, double centre, bool dom, double& z, double& d) {
  const uint32_t c = kv::markers::unpack_code(row, j, mc::smode, mc::sbits);
  d = 0.0;
  if (mc::smode == 32) {
    float v;
    std::memcpy(&v, &c, sizeof v);
    z = v == static_cast<float>(kv::kMissing) ? 0.0 : static_cast<double>(v) - centre;
    return;
  }
  if (static_cast<int32_t>(c) == mc::mkrmvs) {
    z = 0.0;
    return;
  }
  const double b = static_cast<double>(static_cast<float>(c) * mc::sscale);
  z = b - centre;
  // Homozygotes -(B - c)^2 / 2, heterozygotes c(2 - c) / 2: at the mean
  // these are -2p^2, 2pq and -2q^2.
  if (dom) d = (b <= 0.0 || b >= 2.0) ? -(b - centre) * (b - centre) / 2.0 : centre * (2.0 - centre) / 2.0;
}

// Upper triangle of a column-major n x n array (ld n) moved into packed rows
// in the same storage: packed row i starts at or before column i, so going
// up in i never overwrites a column still to be read.
void pack_upper_in_place(double* a, int64_t n) {
  for (int64_t i = 1; i <= n; ++i)
    std::memmove(a + kv::packed_lower(i, 1) - 1, a + (i - 1) * n, static_cast<size_t>(i) * sizeof(double));
}

// Accumulates G (and D) over the markers; g and dfull are n x n column-major
// (upper triangle used), cleared here.
void accumulate(kv::RealView x, kv::IntView xi, int64_t n, double* g, double* dfull) {
  const int64_t m = mc::nmkrs;
  const int64_t ne = mc::nmkrse;
  const bool dom = dfull != nullptr;
  std::fill(g, g + n * n, 0.0);
  if (dom) std::fill(dfull, dfull + n * n, 0.0);
  const auto* rows = reinterpret_cast<const uint32_t*>(&xi(mc::mkrdta));
  struct Col {
    int32_t j;
    double centre, scale;
  };
  std::vector<Col> pos, neg;
  std::vector<double> blk(static_cast<size_t>(n * kBlock)), db(dom ? static_cast<size_t>(n * kBlock) : 0);
  const double ds = dom && mc::sigmapq2 > 0 ? 1.0 / std::sqrt(mc::sigmapq2) : 0.0;
  // A block of markers decoded genotype by genotype (each genotype's row is
  // read once per block), then one rank-k update of G (and D).
  auto flush = [&](std::vector<Col>& cols, double alpha) {
    const auto cnt = static_cast<int32_t>(cols.size());
    if (cnt == 0) return;
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i) {
      const uint32_t* row = rows + i * ne;
      for (int32_t c = 0; c < cnt; ++c) {
        double z = 0, d = 0;
        value_of(row, cols[static_cast<size_t>(c)].j, cols[static_cast<size_t>(c)].centre, dom, z, d);
        blk[static_cast<size_t>(c * n + i)] = cols[static_cast<size_t>(c)].scale * z;
        if (dom) db[static_cast<size_t>(c * n + i)] = ds * d;
      }
    }
    const auto nn = static_cast<int32_t>(n);
    kv::la::dsyrk('U', 'N', nn, cnt, alpha, blk.data(), nn, 1.0, g, nn);
    if (dom) kv::la::dsyrk('U', 'N', nn, cnt, 1.0, db.data(), nn, 1.0, dfull, nn);
    cols.clear();
  };
  // w z z' as (sqrt|w| z)(sqrt|w| z)', with the sign of w on the block;
  // markers of weight 0 are passed over.
  for (int32_t j = 1; j <= m; ++j) {
    const double w = x(mc::mkrwts + j - 1);
    if (w == 0.0) continue;
    std::vector<Col>& cols = w > 0 ? pos : neg;
    cols.push_back({j, x(mc::mkrmean + j - 1), std::sqrt(std::fabs(w))});
    if (static_cast<int32_t>(cols.size()) == kBlock) flush(cols, w > 0 ? 1.0 : -1.0);
  }
  flush(pos, 1.0);
  flush(neg, -1.0);
}

// The codes of the first 20 markers for the first 20 genotypes.
void show_codes(kv::IntView xi, int64_t n) {
  const auto* rows = reinterpret_cast<const uint32_t*>(&xi(mc::mkrdta));
  const int32_t mm = std::min(mc::nmkrs, 20);
  for (int64_t i = 0; i < std::min<int64_t>(n, 20); ++i) {
    std::string l;
    for (int32_t j = 1; j <= mm; ++j) {
      const uint32_t c = kv::markers::unpack_code(rows + i * mc::nmkrse, j, mc::smode, mc::sbits);
      if (mc::smode == 32) {
        float v;
        std::memcpy(&v, &c, sizeof v);
        l += ff::list(static_cast<double>(v));
      } else {
        l += ff::I(c, 4);
      }
    }
    res(l);
  }
}

// Inverts entry k in place (steps 7c to 7k); label names it on stream 11.
// Returns 0, or 1 when the matrix cannot be used (entry taken out).
int32_t invert(int32_t k, const char* label, kv::RealView x, int64_t room, bool is_grm) {
  const kv::ExtRecord r = entry(k);
  const int64_t n = r.size();
  const int64_t first = r.first();
  const int64_t t = kv::packed_size(n);
  double dmean = 0, omean = 0;
  means(x, first, n, dmean, omean);
  res(std::string(" ") + label + ff::list(dmean) + ff::list(omean) + " Mean AveC");
  zkvtme(units::kRes, " Call SMISG");

  if (!kv::grm::room_for_inverse(room, n)) {
    zkverror("Increase workspace for GRR based GRM", errlev::kError);
    r.size() = 0;
    return 1;
  }

  double logdet = 0;
  int32_t nsing = 0;
  if (mc::msing != 0) {
    // The singular-tolerant inverter works on n(2n+1) words and 2n integers.
    // The GRM's region holds them; the dominance matrix works in a copy.
    const int64_t need = n * (2 * n + 1);
    std::vector<double> tmp;
    kv::RealView a = x.sub(first, t);
    kv::IntView pos;
    std::vector<int32_t> ipos;
    if (is_grm) {
      a = x.sub(first, need);
      ipos.resize(static_cast<size_t>(2 * n));
      pos = kv::IntView(ipos.data(), 2 * n);
    } else {
      tmp.assign(static_cast<size_t>(need), 0.0);
      std::copy(&x(first), &x(first) + t, tmp.begin());
      a = kv::RealView(tmp.data(), need);
      ipos.resize(static_cast<size_t>(2 * n));
      pos = kv::IntView(ipos.data(), 2 * n);
    }
    if (n < 5) {
      for (int64_t i = 1; i <= n; ++i) {
        std::string l;
        for (int64_t j = 1; j <= i; ++j) l += ff::list(a(kv::packed_lower(i, j)));
        res(l);
      }
    }
    int32_t order = static_cast<int32_t>(n), nneg = 0, count = 0, sing_out = 0, neg_out = 0;
    zkvsmisg(a, order, pos, logdet, nneg, workin::dvmdlu, count, 0, kSingularCrit, sing_out, neg_out);
    nsing = order - static_cast<int32_t>(n);
    if (nsing > 0 || nneg > 0) {
      zkverror("Singular/ND GRR based GRM!", errlev::kWarning);
      res(" Notice: " + ff::I0(nsing) + " singular rows and " + ff::I0(nneg) +
          " negative pivots detected in GRR based GRM");
      if (mc::nmkrs < n) {
        say(" Notice: The GRM matrix will always be singular");
        say("when there are more genotypes than regressors!");
      }
    }
    if (nsing > mc::msing) {
      say(" Notice: " + ff::I0(nsing) + " singular rows and " + ff::I0(nneg) +
          " negative pivots detected in GRR based GRM");
      say(std::string(9, ' ') + "Specify !NSD " + ff::I0(nsing) +
          " on .grr line to allow Kavrel to proeed using Singular GRM ");
      r.size() = 0;
      return 1;
    }
    if (!is_grm) {
      if (order > n) {
        zkverror("The singular dominance matrix has no room for its augmented inverse", errlev::kError);
        r.size() = 0;
        return 1;
      }
      std::copy(tmp.begin(), tmp.begin() + t, &x(first));
    }
    if (n < 5) {
      for (int64_t i = 1; i <= order; ++i) {
        std::string l;
        for (int64_t j = 1; j <= i; ++j) l += ff::list(x(first + kv::packed_lower(i, j) - 1));
        res(l);
      }
    }
    r.size() = order;
    mc::nzp = nsing;
  } else {
    // The GRM's region holds n*n words and serves as the work array.
    std::vector<double> own;
    if (!is_grm) own.resize(static_cast<size_t>(n * n));
    const kv::RealView work = is_grm ? x.sub(first, n * n) : kv::RealView(own.data(), n * n);
    int32_t st = 0;
    smilm(x.sub(first, t), work, static_cast<int32_t>(n), logdet, false, st);
    if (st != 0) {
      say(" Error: Failed to invert GRM based on .grr file:" + ff::I(n, 8) + ff::I(2 * n, 4) +
          ff::I(n * (2 * n + 1), 4) + ff::I(st, 4) + ff::F(logdet, 12, 4));
      say("Rerun using  !MSING  ");
      zkverror("Failed to invert GRM based on .grr file", errlev::kError);
      const int64_t code = kv::grm::fault_code(n, st);
      workin::ifault = kv::grm::fault_word(code);
      r.size() = 0;
      return 1;
    }
  }
  x(first - 1) = logdet;
  if (nsing > 0) say(" Notice: " + ff::I0(nsing) + " singularities in GRR based GRM!");
  const int64_t ord = r.size();
  means(x, first, ord, dmean, omean);
  res(std::string(" ") + label + " inverse" + ff::list(dmean) + ff::list(omean) + " Mean AveC");
  if (mc::savegiv > 0) {
    savegrminverse(k, x, false, false, n);
    savegrminverse(k, x, false, true, ord);
  }
  zkvtme(units::kRes, " Done SMIGE GRM");
  return 0;
}

// The target's kept copy and matrix from the kept copies of matrices k1 and
// k2, scaled to mean diagonal 1, and inverted.  A product that cannot be
// inverted is noted and taken out of the table.
void hadamard(kv::RealView x, const char* name, int64_t n, int32_t target, int32_t k1, int32_t k2) {
  const kv::ExtRecord rt = entry(target), r1 = entry(k1), r2 = entry(k2);
  rt.size() = n;
  const int64_t t = kv::packed_size(n);
  const double* a = &x(r1.index());
  const double* b = &x(r2.index());
  double* copy = &x(rt.index());
  double trace = 0;
  for (int64_t i = 1; i <= n; ++i) {
    const int64_t o = kv::packed_lower(i, 1) - 1;
    for (int64_t j = 0; j < i; ++j) copy[o + j] = a[o + j] * b[o + j];
    trace += copy[o + i - 1];
  }
  const double scale = trace != 0.0 ? static_cast<double>(n) / trace : 1.0;
  double* mat = &x(rt.first());
  for (int64_t q = 0; q < t; ++q) {
    copy[q] *= scale;
    mat[q] = copy[q];
  }
  std::vector<double> work(static_cast<size_t>(n * n));
  double logdet = 0;
  int32_t st = 0;
  smilm(x.sub(rt.first(), t), kv::RealView(work.data(), n * n), static_cast<int32_t>(n), logdet, false, st);
  if (st != 0) {
    say(std::string(" Note: GRR ") + name + " matrix not invertable. Codes KP: " + ff::I(target, 7) +
        ff::I(n, 7) + ff::I(st, 7));
    zkverror(std::string("The ") + name + " matrix cannot be inverted and is not used", errlev::kWarning);
    rt.size() = 0;
    return;
  }
  x(rt.first() - 1) = logdet;
  double dmean = 0, omean = 0;
  means(x, rt.first(), n, dmean, omean);
  res(std::string(" ") + name + " inverse" + ff::list(dmean) + ff::list(omean) + " Mean AveC");
  if (mc::savegiv > 0) {
    savegrminverse(target, x, false, false, n);
    savegrminverse(target, x, false, true, n);
  }
}

// A kept copy as rows for the writers.
class KeptRows : public kv::givfiles::Rows {
 public:
  KeptRows(kv::RealView x, int64_t first, int64_t n) : x_(x), first_(first), n_(n) {}
  int64_t order() const override { return n_; }
  void dense_row(int64_t i, std::vector<double>& v) const override {
    v.assign(&x_(first_ + kv::packed_lower(i, 1) - 1), &x_(first_ + kv::packed_lower(i, 1) - 1) + i);
  }

 private:
  kv::RealView x_;
  int64_t first_, n_;
};

}  // namespace

int64_t kv::grm::fault_code(int64_t n, int32_t st) { return n * (2 * n + 1) + st; }

int32_t kv::grm::fault_word(int64_t code) {
  if (code > INT32_MAX) return INT32_MAX;
  return code < 1 ? 1 : static_cast<int32_t>(code);
}

bool kv::grm::room_for_inverse(int64_t room, int64_t n) { return (room / 5) * 2 >= 2 * n * (2 * n + 1) + 2 * n; }

int32_t savegrminverse(int32_t k, kv::RealView x, bool dbl, bool inverse, int64_t n) {
  const kv::ExtRecord r = entry(k);
  std::string name(print_name(k).trimmed());
  name += ".";
  const std::string ext = std::string(dbl ? ".d" : ".s") + (inverse ? "giv" : "grm");
  const std::string path = name.substr(0, name.rfind('.')) + ext;
  // A matrix without a kept copy has nothing to write before inversion: no
  // file, so that no empty file is later taken for a matrix.
  if (!inverse && !has_copy(r)) return 0;
  const int64_t first = inverse ? r.first() : r.index();
  const double ldet = x(r.first() - 1);
  const KeptRows rows(x, first, n);
  if (kv::givfiles::write_giv_binary(units::kShort, path, rows, ldet, 0, !dbl) != 0) {
    zkverror("The matrix could not be saved as " + path, errlev::kWarning);
    return 1;
  }
  return 0;
}

int32_t gblupgiv(kv::IntView xi, kv::RealView x, kv::IntView, int64_t room) {
  zkvtme(units::kRes, " In FBAGIV");
  mc::nzp = 0;
  const int32_t kg = mc::gblup;
  if (kg < 1) return 1;
  const kv::ExtRecord rg = entry(kg);
  const int64_t n = mc::nmkrids;
  if (n < 1) return 1;
  // Dominance deviations exist only for coded (0/1/2) markers.
  if ((mc::gbdom != 0 || mc::gbepi != 0) && mc::smode == 32) {
    const std::string t = "!DOM and !EPI need coded (0/1/2) marker data; real-valued regressors (!SMO 32) are refused";
    say(" Error: " + t);
    zkverror(t, errlev::kError);
    workch::errtxt = t;
    return 1;
  }
  // Entries: the GRM, then with both requests _DOM _AxA _AxD _DxD, with
  // !DOM alone _DOM, with !EPI alone _AxA.
  const bool dom = mc::gbdom != 0;
  const int32_t kd = dom ? kg + 1 : 0;
  rg.size() = n;  // a singular-tolerant inverse of an earlier call may have grown it
  const int64_t first = rg.first();
  const int64_t t = kv::packed_size(n);

  // Steps 2 to 5: the matrices accumulated, packed, and the !PE diagonal.
  std::vector<double> dfull(dom ? static_cast<size_t>(n * n) : 0);
  res(" Form Marker SSP" + ff::list(x(mc::mkrwts)) + ff::list(x(mc::mkrwts + mc::nmkrs - 1)));
  accumulate(x, xi, n, &x(first), dom ? dfull.data() : nullptr);
  pack_upper_in_place(&x(first), n);
  x(first - 1) = 0.0;
  if (mc::fbboffset > 0) {
    const double p = mc::fbboffset * 1e-5;
    for (int64_t i = 1; i <= n; ++i) x(first + kv::packed_lower(i, i) - 1) += p;
  }
  if (dom) {
    const kv::ExtRecord rd = entry(kd);
    rd.size() = n;
    pack_upper_in_place(dfull.data(), n);
    std::copy(dfull.begin(), dfull.begin() + t, &x(rd.first()));
    x(rd.first() - 1) = 0.0;
  }
  if (workin::nit < 2) show_codes(xi, n);

  // Step 7: the GRM, then the dominance matrix: kept copies, then inverses.
  if (has_copy(rg)) std::copy(&x(first), &x(first) + t, &x(rg.index()));
  if (mc::centermkrs == -999) {
    const double eps = static_cast<double>(1e-5f);
    for (int64_t q = 0; q < t; ++q) x(first + q) += eps;
  }
  if (invert(kg, "GRM", x, room, true) != 0) return 1;
  if (dom) {
    const kv::ExtRecord rd = entry(kd);
    if (has_copy(rd)) std::copy(&x(rd.first()), &x(rd.first()) + t, &x(rd.index()));
    if (invert(kd, "DOM", x, room, false) != 0) return 1;
    mc::gbdom = kd;
  }

  // Step 8: the epistatic matrices.
  if (mc::gbepi != 0) {
    if (dom) {
      hadamard(x, "AxA", n, kg + 2, kg, kg);
      hadamard(x, "AxD", n, kg + 3, kg, kd);
      hadamard(x, "DxD", n, kg + 4, kd, kd);
    } else {
      hadamard(x, "AxA", n, kg + 1, kg, kg);
    }
  }
  return 0;
}
