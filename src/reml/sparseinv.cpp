// The sparse-inverse phase of zkvwva; see sparseinv.h.
//
// Dense part by position (variant A: direct rows, a sliced row loop from
// row 100, blocked backward passes of 40 rows from row 250; variant B,
// chosen by D(1) = -100: a plain recursion that clears dropped equations),
// then the sparse rows from NEQD+1 up (one row at a time, or nodes of up to
// 20 nested rows by matrix products), then D and the rows into equation
// order (zkvxxi, zkvwvi).
//
// A row without a pivot (D = 0) is left as the factor has it; every Ci
// value read from such a row counts as 0, as the row of the generalised
// inverse is.
//
// The last pivots (the first sparse positions) usually form a nearly full
// triangle: the separators at the top of the elimination.  Almost every Ci
// value the later rows and nodes read lies there, and finding it by walking
// down a row and matching columns costs far more than the arithmetic.  So
// that leading stretch of sparse rows is also kept as a packed triangle
// (the top block), filled row by row as each row's Ci is final, and read by
// column directly; values off the pattern read as 0 there, as a column
// missing from a row contributes nothing.  With it, a node's Ci block is
// gathered strip by strip from whole rows, and runs of single rows that
// do not need one another and read only the top block are formed together
// by matrix products over the union of their columns (the same sums in
// another order).
//
// Where the top block is formed by dense block products (citop.h), the rows
// below it are formed by subtrees of the elimination tree, as separate
// tasks (subtree_rows).  The roots among them whose columns all lie in the
// top block (the levels of a crossed factor) are formed in runs, column by
// column of the top block, so that a row of the block serves every root
// of the run that reads it while it is in cache (root_rows).
//
// Parallel loops run over slices with a static schedule; each slice sums
// into its own vector and the vectors are added in slice order, so the
// results do not depend on the threads' timing.
#include "reml/sparseinv.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <immintrin.h>
#include <omp.h>

#include "foundation/ffmt.h"
#include "foundation/lapack.h"
#include "foundation/messages.h"
#include "foundation/packed.h"
#include "foundation/timer.h"
#include "foundation/units.h"
#include "reml/citop.h"
#include "reml/wvkernels.h"
#include "sparse/backpass.h"
#include "sparse/rowkernels.h"
#include "sparse/rowstore.h"

namespace {

using kv::ffmt::list;
namespace units = kv::units;

constexpr int32_t kPanel = 80;     // block parameter of the backward passes
constexpr int32_t kBatchRows = 20;  // rows of a batch of single rows at most
// Rows of a node at most: enough for the products with the node's Ci block
// to run at the speed of matrix products, few enough that the node's own
// triangle (done row by row) stays small beside them.
constexpr int32_t kNodeRows = 64;
// The products of a node are shared among threads by chunks of this many
// node rows: the same chunks, so the same sums, for any thread count.
constexpr int32_t kNodeChunk = 16;
// Columns of a strip of a node's Ci block: wide enough for the products
// to run at the speed of matrix products, narrow enough for the cache.
constexpr int32_t kStrip = 128;
// Single root rows formed together at most: the more rows of a run read
// a row of the top block, the more of them find it in cache (the block
// rarely fits there itself), while the run's own multipliers and columns
// stay in the last-level cache.
constexpr int32_t kRootRows = 2048;
// Rows of the roots' small subtrees a task takes at most: small enough on
// several threads for each to have tasks to take, larger on one, where the
// roots of a task make up its runs.
constexpr int32_t kRootTask = 512;
constexpr int32_t kRootTaskAlone = 4096;

// top_sums' loop four entries a vector: lane k of the vector sums what
// running part k sums there (entries q-k, q-k-4, ...), and each entry's
// share is its own lane, so the values are those of the plain loop.
__attribute__((target("avx2"))) double top_sums_avx2(const double* __restrict row, int32_t qs,
                                                     int32_t p, const double* __restrict wv,
                                                     const int32_t* __restrict cl,
                                                     double* __restrict ac) {
  const double wp = wv[p];
  const __m256d wpv = _mm256_set1_pd(wp);
  __m256d part = _mm256_setzero_pd();  // lanes: entries q-3, q-2, q-1, q
  int32_t q = qs;
  for (; q > p + 3; q -= 4) {
    const __m256d c = _mm256_set_pd(row[cl[q]], row[cl[q - 1]], row[cl[q - 2]], row[cl[q - 3]]);
    part = _mm256_add_pd(part, _mm256_mul_pd(_mm256_loadu_pd(wv + q - 3), c));
    _mm256_storeu_pd(ac + q - 3, _mm256_sub_pd(_mm256_loadu_pd(ac + q - 3), _mm256_mul_pd(wpv, c)));
  }
  alignas(32) double l[4];
  _mm256_store_pd(l, part);
  double a0 = l[3];
  for (; q > p; --q) {
    const double cjc = row[cl[q]];
    a0 += wv[q] * cjc;
    ac[q] -= wp * cjc;
  }
  return (a0 + l[2]) + (l[1] + l[0]);
}

const bool kAvx2 = __builtin_cpu_supports("avx2");

// The rows of the top entries, as root_rows keeps them by row r: their
// first place in the entry arrays, counts, factor starts, and the arrays.
struct TopEntries {
  const int64_t* go = nullptr;  // first place of row r's entries in gw, gc, gsum and gdiag
  const int32_t* gq = nullptr;  // entries of row r
  const int64_t* gs = nullptr;  // row r's start in the factor values
  const double* gw = nullptr;   // the entries' weights
  const int32_t* gc = nullptr;  // the entries' columns
  double* vbase = nullptr;      // the factor values, from 0
  double* gsum = nullptr;       // out: each entry's own sum
  double* gdiag = nullptr;      // out: the diagonal Ci(j, j) of each entry's column
};

// The column sums of root_rows for the n entries of one top column (row:
// its block row, c: the column less neqd), top_sums_avx2 taken in line:
// each entry (r, m) keeps its own sum and the diagonal Ci(j, j) of its
// column.
template <class Entry>
__attribute__((target("avx2"))) void column_sums_avx2(const double* __restrict row, int32_t c, const Entry* at,
                                                      int32_t n, const TopEntries& te) {
  const int64_t* const go = te.go;
  const int32_t* const gq = te.gq;
  const int64_t* const gs = te.gs;
  const double* const gw = te.gw;
  const int32_t* const gc = te.gc;
  double* const vbase = te.vbase;
  double* const gsum = te.gsum;
  double* const gdiag = te.gdiag;
  for (int32_t x = 0; x < n; ++x) {
    const auto [r, m] = at[x];
    const int64_t g = go[r];
    gdiag[g + m] = row[c];
    gsum[g + m] = top_sums_avx2(row, gq[r], m, gw + g, gc + g, vbase + gs[r]);
  }
}

// Step 2 of root_rows for 4 G top entries of a row (pe: the entries,
// drow: their rows of Ci against the dense positions) with the dense
// entries q = cnt down to qs+1.  Entry p's own sum runs down the dense
// entries as in the plain loop, four entries a vector (lane r: entry r of
// the four); each dense entry q takes the entries' shares in their order,
// four dense entries a vector (lane: q-3, q-2, q-1, q).  A block of four
// dense entries is read once for both: by loads over q, turned into
// vectors over the entries.  Every value is the plain loop's.
__attribute__((target("avx2"))) inline __m256d load4(const double* d, int32_t k0, int32_t k1,
                                                      int32_t k2, int32_t k3) {
  return _mm256_set_pd(d[k3], d[k2], d[k1], d[k0]);
}

template <int G>
__attribute__((target("avx2"))) void dense_pairs_avx2(const double* const* drow, const int32_t* pe,
                                                      int32_t cnt, int32_t qs,
                                                      const double* __restrict w,
                                                      const int32_t* __restrict cl,
                                                      double* __restrict ac) {
  constexpr int32_t R = 4 * G;
  __m256d a[G];
  double wr[R];
  for (int32_t g = 0; g < G; ++g)
    a[g] = _mm256_set_pd(ac[pe[4 * g + 3]], ac[pe[4 * g + 2]], ac[pe[4 * g + 1]], ac[pe[4 * g]]);
  for (int32_t r = 0; r < R; ++r) wr[r] = w[pe[r]];
  int32_t q = cnt;
  for (; q - 3 > qs; q -= 4) {
    const int32_t k0 = cl[q - 3], k1 = cl[q - 2], k2 = cl[q - 1], k3 = cl[q];
    __m256d aq = _mm256_loadu_pd(ac + q - 3);
    const __m256d w0 = _mm256_set1_pd(w[q - 3]), w1 = _mm256_set1_pd(w[q - 2]);
    const __m256d w2 = _mm256_set1_pd(w[q - 1]), w3 = _mm256_set1_pd(w[q]);
    for (int32_t g = 0; g < G; ++g) {
      const __m256d c0 = load4(drow[4 * g], k0, k1, k2, k3);
      const __m256d c1 = load4(drow[4 * g + 1], k0, k1, k2, k3);
      const __m256d c2 = load4(drow[4 * g + 2], k0, k1, k2, k3);
      const __m256d c3 = load4(drow[4 * g + 3], k0, k1, k2, k3);
      aq = _mm256_sub_pd(aq, _mm256_mul_pd(_mm256_set1_pd(wr[4 * g]), c0));
      aq = _mm256_sub_pd(aq, _mm256_mul_pd(_mm256_set1_pd(wr[4 * g + 1]), c1));
      aq = _mm256_sub_pd(aq, _mm256_mul_pd(_mm256_set1_pd(wr[4 * g + 2]), c2));
      aq = _mm256_sub_pd(aq, _mm256_mul_pd(_mm256_set1_pd(wr[4 * g + 3]), c3));
      // t_j: the four entries' values at dense entry q-3+j.
      const __m256d u0 = _mm256_unpacklo_pd(c0, c1), u1 = _mm256_unpackhi_pd(c0, c1);
      const __m256d u2 = _mm256_unpacklo_pd(c2, c3), u3 = _mm256_unpackhi_pd(c2, c3);
      const __m256d t0 = _mm256_permute2f128_pd(u0, u2, 0x20);
      const __m256d t1 = _mm256_permute2f128_pd(u1, u3, 0x20);
      const __m256d t2 = _mm256_permute2f128_pd(u0, u2, 0x31);
      const __m256d t3 = _mm256_permute2f128_pd(u1, u3, 0x31);
      a[g] = _mm256_sub_pd(a[g], _mm256_mul_pd(w3, t3));
      a[g] = _mm256_sub_pd(a[g], _mm256_mul_pd(w2, t2));
      a[g] = _mm256_sub_pd(a[g], _mm256_mul_pd(w1, t1));
      a[g] = _mm256_sub_pd(a[g], _mm256_mul_pd(w0, t0));
    }
    _mm256_storeu_pd(ac + q - 3, aq);
  }
  alignas(32) double ar[R];
  for (int32_t g = 0; g < G; ++g) _mm256_store_pd(ar + 4 * g, a[g]);
  for (; q > qs; --q) {
    const int32_t k = cl[q];
    const double wq = w[q];
    double aq = ac[q];
    for (int32_t r = 0; r < R; ++r) {
      const double c = drow[r][k];
      ar[r] -= wq * c;
      aq -= wr[r] * c;
    }
    ac[q] = aq;
  }
  for (int32_t r = 0; r < R; ++r) ac[pe[r]] = ar[r];
}

class Inverse {
 public:
  Inverse(WvaArgs& a, const FactorView& fac)
      : a_(a), f_(fac), limit_(a.neq), slices_(std::max(a.slices, 1)), w_(a.w) {}
  // A worker for subtrees of the rows below the top block: the same factor
  // and top block, scratch of its own, rows on one thread.
  explicit Inverse(const Inverse& m)
      : a_(m.a_), f_(m.f_), limit_(m.a_.neq), slices_(1), batches_(false), top_(m.top_), cd_(m.cd_),
        block_(m.block_), wown_(size_t(m.a_.neq) + 8, 0.0), w_(wown_.data(), m.a_.neq + 8) {}
  bool run();
  // The dense block alone, as run() forms it (the sparse rows untouched).
  void dense_only() {
    if (a_.neqd == 1) return;
    if (f_.d(1) == -100.0) {
      variant_b();
    } else {
      variant_a();
    }
  }

 private:
  double& T(int32_t i, int32_t j) const {
    return f_.dense(i >= j ? kv::packed_lower(i, j) : kv::packed_lower(j, i));
  }
  kv::RealView slice(int32_t s, int64_t n) const {
    return a_.siwork.sub(int64_t(s - 1) * a_.neq + 1, n);
  }
  void variant_a();
  void dense_row(int32_t i, int32_t nslices);
  void variant_b();
  bool sparse_rows();
  void single_row(int32_t i, int64_t s, int64_t e);
  bool node_starts(int32_t i, int64_t s, int64_t e) const;
  bool in_top(int64_t s, int64_t e) const;
  int32_t row_batch(int32_t i, int64_t s, int64_t e);
  void batch_products(int32_t i, int32_t k);
  void pairs_of(int64_t s, int32_t cnt, int32_t qs, int32_t p, const double* wv, const int32_t* cl,
                kv::RealView acc) const;
  void top_pairs(int32_t j, int32_t cnt, int32_t qs, int32_t p, const double* __restrict wv,
                 const int32_t* __restrict cl, double* __restrict ac) const;
  double top_sums(const double* __restrict row, int32_t qs, int32_t p, const double* __restrict wv,
                  const int32_t* __restrict cl, double* __restrict ac) const;
  bool prepare_row(int32_t i, int64_t& s, int64_t& e);
  bool roots_together(int32_t i) const;
  void root_rows(const std::vector<int32_t>& rows);
  bool handle_row(int32_t i, int32_t& last);
  void choose_top();
  void keep_top_row(int32_t r);
  // Row j of the top block (its columns neqd+1..j at offsets 1..j-neqd),
  // for a sparse position j up to top_; nullptr beyond.
  const double* top_row(int32_t j) const {
    if (j <= f_.neqd || j > top_) return nullptr;
    if (block_) return block_->row(j);
    return cd_ + kv::packed_row_base(j - f_.neqd) - 1;
  }
  bool block_top(int32_t best);
  double* top_store(int64_t words);
  bool mtnode(int32_t i, int64_t s, int64_t e, int32_t& last);
  bool getqr(int32_t c0, int32_t c1, bool& upper);
  bool node_fault(const std::string& text) {
#pragma omp critical(kv_sparse_inverse_fault)
    {
      zkverror(text, errlev::kError);
      a_.ifault = fault::kWvaInverse;
    }
    return false;
  }
  struct Team;
  void subtree_rows();
  void spawn(Team& t, int32_t v, int32_t last);
  void big_subtree(Team& t, int32_t v);
  void walk(Team& t, int32_t v, bool formed);
  void roots(Team& t, const std::vector<int32_t>& group);

  WvaArgs& a_;
  const FactorView& f_;
  int64_t nodes_ = 0, noderows_ = 0;
  int32_t limit_;   // the last row a node or a batch of rows may take
  int32_t slices_;  // slices a row or a node's products may be shared among
  bool batches_ = true;  // runs of single rows formed together
  // Node work: structure columns, multipliers, the gathered strip, the rows
  // against the structure, the node's own triangle, the gathering cursors.
  std::vector<int32_t> sx_;
  std::vector<double> m_, g_, y_, t_;
  std::vector<int64_t> cur_;
  int32_t ns_ = 0, ldm_ = 0;
  // The top block: Ci of sparse positions neqd+1..top_ among themselves,
  // packed by rows of the offsets from neqd.
  int32_t top_ = 0;
  double* cd_ = nullptr;
  std::vector<double> own_;  // the top block when the free nodes cannot hold it
  // The top block formed by dense block products, when it is.
  std::shared_ptr<TopBlock> block_;
  std::vector<double> wown_;  // a worker's own work vector
  kv::RealView w_;            // the multipliers of a single row
  std::vector<int32_t> cols_;  // the row being formed: its columns less neqd
  // A batch of single rows: their rows' bounds, the union of their columns
  // (ascending) with each column's place in it, negated multipliers and
  // results by union place and row.
  std::vector<int64_t> bs_, be_;
  std::vector<int32_t> un_, upos_;
  std::vector<double> bm_, by_;
  // A group of single root rows (root_rows): each row's first entry,
  // entries, top entries, and start in the multipliers and columns; the
  // entries (row, entry) by top column.
  std::vector<int64_t> gs_;
  std::vector<int32_t> gn_, gq_, gcount_, gfill_;
  std::vector<int64_t> go_;
  std::vector<double> gw_;
  std::vector<int32_t> gc_;
  struct GroupEntry {
    int32_t r, m;
  };
  std::vector<GroupEntry> gat_;
  std::vector<double> gsum_;   // each top entry's own sum over the later top entries
  std::vector<double> gdiag_;  // each top entry's Ci(j, j), read while row j is in cache
  std::vector<int32_t> gp_;    // a row's top entries with a pivot
};

// Variant A: rows and columns of positions without pivot are zero; rows
// from 3 up by the recursion, in the way their size calls for.
void Inverse::variant_a() {
  const int32_t neqd = a_.neqd;
  std::vector<int32_t> zl{1};
  for (int32_t r = 2; r <= neqd; ++r) {
    if (f_.d(r) != 0.0) {
      for (int32_t z : zl) T(r, z) = 0.0;
    } else {
      zl.push_back(r);
      for (int32_t c = 1; c <= r; ++c) T(r, c) = 0.0;
    }
  }
  if (neqd >= 2) {
    if (f_.d(2) == 0.0) {
      T(2, 1) = 0.0;
      T(2, 2) = 0.0;
    } else {
      T(2, 2) = f_.d(2);
    }
  }
  int32_t done = 2;
  for (int32_t i = 3; i <= neqd; ++i) {
    if (i <= done || f_.d(i) == 0.0) continue;
    if (i < 100) {
      dense_row(i, 1);
    } else if (i < 250 || i == neqd) {
      dense_row(i, std::min(16, std::max(a_.slices, 1)));
    } else {
      const int32_t bound = std::min(i + 39, neqd);
      int32_t hi = i;
      dsnodebackpass(a_.siwork.sub(1, int64_t{bound} * kPanel),
                     a_.siwork.sub(int64_t{kPanel} * a_.neq + 1, int64_t{bound} * kPanel), bound,
                     kPanel, 2, i, hi, neqd, f_.dense, f_.d);
      done = hi;
    }
  }
}

// Dense row i from the Ci rows 2..i-1: x = Ci u with u the row's reduced
// coefficients, each slice summing the rows dealt to it.
void Inverse::dense_row(int32_t i, int32_t nslices) {
  const int32_t n = i - 1;
  const auto u = [&](int32_t k) { return T(i, k); };
#pragma omp parallel for schedule(static) num_threads(nslices) if (nslices > 1)
  for (int32_t s = 1; s <= nslices; ++s) {
    kv::RealView x = slice(s, n);
    for (int32_t m = 1; m <= n; ++m) x(m) = 0.0;
    for (int32_t m = 1 + s; m <= n; m += nslices) {
      if (f_.d(m) == 0.0) continue;
      const double um = u(m);
      const int64_t base = kv::packed_row_base(m);
      double acc = 0.0;
      for (int32_t k = 2; k < m; ++k) {
        const double cmk = f_.dense(base + k);
        acc += cmk * u(k);
        x(k) += cmk * um;
      }
      x(m) += acc + f_.dense(base + m) * um;
    }
  }
  kv::RealView x = slice(1, n);
  for (int32_t s = 2; s <= nslices; ++s) {
    const kv::RealView xs = slice(s, n);
    for (int32_t m = 2; m <= n; ++m) x(m) += xs(m);
  }
  double sum = 0.0;
  for (int32_t m = 2; m <= n; ++m) sum += x(m) * u(m);
  const double di = f_.d(i);
  for (int32_t m = 2; m <= n; ++m) T(i, m) = -di * x(m);
  T(i, i) = di * (1.0 + di * sum);
  f_.d(i) = T(i, i);
}

// Variant B: the recursion on every dense row, dropped equations cleared.
void Inverse::variant_b() {
  const int32_t neqd = a_.neqd;
  const auto dropped = [&](int32_t p) { return a_.order(1, a_.order(2, p)) < 0; };
  if (neqd >= 2) {
    T(2, 1) = 0.0;
    T(2, 2) = f_.d(2);
    if (dropped(2))
      for (int32_t r = 3; r <= neqd; ++r) T(r, 2) = 0.0;
  }
  kv::RealView l = a_.w;
  for (int32_t i = 3; i <= neqd; ++i) {
    if (dropped(i)) {
      for (int32_t c = 1; c <= i; ++c) T(i, c) = 0.0;
      for (int32_t r = i + 1; r <= neqd; ++r) T(r, i) = 0.0;
      continue;
    }
    T(i, 1) = 0.0;
    const double di = f_.d(i);
    for (int32_t k = 2; k < i; ++k) l(k) = T(i, k) * di;
    for (int32_t m = 2; m < i; ++m) {
      double s = 0.0;
      for (int32_t k = 2; k < i; ++k) s += T(m, k) * l(k);
      T(i, m) = -s;
    }
    double diag = di;
    for (int32_t m = 2; m < i; ++m) diag -= l(m) * T(i, m);
    T(i, i) = diag;
    f_.d(i) = diag;
  }
  if (a_.detail && neqd < 10) {
    const int64_t n = f_.dense.size() + (f_.neq > neqd ? f_.ptr(neqd) : 0);
    std::string line;
    int32_t on = 0;
    for (int64_t x = 1; x <= n; ++x) {
      line += list(x <= f_.dense.size() ? f_.dense(x) : f_.values(x - f_.dense.size()));
      if (++on == 6) {
        units::write_line(units::kLog, line);
        line.clear();
        on = 0;
      }
    }
    if (on > 0) units::write_line(units::kLog, line);
  }
}

// The pair contributions of entry p of row i (entries s+1..s+cnt, wv the
// multipliers, from wv[1]) into acc(1..cnt): for every later entry q, with
// j = column of p >= c = column of q, entry p takes -w(q) Ci(j, c) and
// entry q takes -w(p) Ci(j, c).  Entries qs+1..cnt are those in dense
// columns; cl holds the columns of the others less neqd, and the dense
// positions of these less 2.
void Inverse::pairs_of(int64_t s, int32_t cnt, int32_t qs, int32_t p, const double* wv,
                       const int32_t* cl, kv::RealView acc) const {
  const int32_t j = f_.pairs(1, s + p);
  const int32_t pj = f_.row_of(j);
  if (f_.d(pj) == 0.0) return;
  int64_t pos = j > f_.neqd ? f_.last(j) : 0;
  int32_t q = cnt;
  if (const double* row = top_row(j); row != nullptr) {
    if (block_) {
      top_pairs(j, cnt, qs, p, wv, cl, acc.data() - 1);
      return;
    }
    // Ci(j, c) of a dense column c from row j's own entries; the others
    // from the top block (the diagonal there is D(j)).
    for (; q > qs && q >= p; --q) {
      const int32_t c = f_.pairs(1, s + q);
      while (pos > f_.first(j) && f_.pairs(1, pos) < c) --pos;
      if (pos <= f_.first(j) || f_.pairs(1, pos) != c) continue;
      const double cjc = f_.values(pos);
      acc(p) -= wv[q] * cjc;
      acc(q) -= wv[p] * cjc;
    }
    if (q < p) return;
    double* __restrict ac = acc.data() - 1;
    const double cjj = row[cl[p]];
    double ap = ac[p] - top_sums(row, q, p, wv, cl, ac);
    // The pair of entry p with itself, once for each side.
    ap -= wv[p] * cjj;
    ap -= wv[p] * cjj;
    ac[p] = ap;
    return;
  }
  for (; q >= p; --q) {
    const int32_t c = f_.pairs(1, s + q);
    double cjc = 0.0;
    if (c == j) {
      cjc = f_.d(pj);
    } else if (j <= f_.neqd) {
      cjc = T(pj, f_.row_of(c));
    } else {
      while (pos > f_.first(j) && f_.pairs(1, pos) < c) --pos;
      if (pos <= f_.first(j) || f_.pairs(1, pos) != c) continue;
      cjc = f_.values(pos);
    }
    acc(p) -= wv[q] * cjc;
    acc(q) -= wv[p] * cjc;
  }
}

// pairs_of for an entry p in the column j of a top block formed by block
// products (ac from ac[1]): Ci(j, c) of a dense column c from row j's dense
// values (the values its factor row took), the others from row j of the
// block (the diagonal there is D(j)).
void Inverse::top_pairs(int32_t j, int32_t cnt, int32_t qs, int32_t p, const double* __restrict wv,
                        const int32_t* __restrict cl, double* __restrict ac) const {
  const double* __restrict row = block_->row(j);
  const double* __restrict drow = block_->dense_row(j);
  const double wp = wv[p];
  int32_t q = cnt;
  {
    // Entry p is no dense entry here, so q > p: entry p's sum in a
    // register, in the same order.
    double ap = ac[p];
    for (; q > qs && q >= p; --q) {
      const double cjc = drow[cl[q]];
      ap -= wv[q] * cjc;
      ac[q] -= wp * cjc;
    }
    ac[p] = ap;
  }
  if (q < p) return;
  const double cjj = row[cl[p]];
  double ap = ac[p] - top_sums(row, q, p, wv, cl, ac);
  ap -= wv[p] * cjj;
  ap -= wp * cjj;
  ac[p] = ap;
}

void Inverse::single_row(int32_t i, int64_t s, int64_t e) {
  const int32_t cnt = static_cast<int32_t>(e - s);
  const double di = f_.d(i);
  kv::RealView w = w_;
  for (int32_t m = 1; m <= cnt; ++m) w(m) = f_.values(s + m) * di;
  for (int32_t m = 2; m <= cnt; ++m) f_.values(s + m) = f_.d(f_.row_of(f_.pairs(1, s + m))) * w(m);
  // Columns fall along the row, so the dense ones (at most neqd) come last.
  cols_.resize(size_t(cnt) + 1);
  int32_t qs = cnt;
  while (qs >= 2 && f_.pairs(1, s + qs) <= f_.neqd) --qs;
  for (int32_t m = 2; m <= qs; ++m) cols_[size_t(m)] = f_.pairs(1, s + m) - f_.neqd;
  // The dense ones as offsets into a top row's dense values (dense_row).
  for (int32_t m = std::max(qs + 1, 2); m <= cnt; ++m)
    cols_[size_t(m)] = f_.dpos(f_.pairs(1, s + m)) - 2;
  // A row takes about cnt^2/2 products: slices only where that pays for
  // opening a parallel region (most rows do not).
  const int32_t nslices = std::min({24, loop_threads(slices_, cnt), cnt / 10});
  if (nslices >= 2) {
#pragma omp parallel for schedule(static) num_threads(nslices)
    for (int32_t sl = 1; sl <= nslices; ++sl) {
      kv::RealView acc = slice(sl, cnt);
      for (int32_t m = 1; m <= cnt; ++m) acc(m) = 0.0;
      for (int32_t p = 1 + sl; p <= cnt; p += nslices)
        pairs_of(s, cnt, qs, p, w.data() - 1, cols_.data(), acc);
    }
    for (int32_t sl = 1; sl <= nslices; ++sl) {
      const kv::RealView acc = slice(sl, cnt);
      for (int32_t m = 2; m <= cnt; ++m) f_.values(s + m) += acc(m);
    }
  } else {
    const kv::RealView row = f_.values.sub(s + 1, cnt);
    for (int32_t p = 2; p <= cnt; ++p) pairs_of(s, cnt, qs, p, w.data() - 1, cols_.data(), row);
  }
  double z = di;
  for (int32_t m = 2; m <= cnt; ++m) z -= w(m) * f_.values(s + m);
  if (std::fabs(z / di) < 1e-10) z = 0.0;
  f_.d(i) = z;
  f_.values(s + 1) = z;
}

// Gathers Ci(sx_k, sx_t) for the strip columns t = c0..c1 into g_ (ns x
// width, column by column).  Rows without pivot give zeros.  upper: only
// the rows k up to c1 were gathered (every structure row in the top block).
bool Inverse::getqr(int32_t c0, int32_t c1, bool& upper) {
  upper = false;
  const int32_t ns = ns_;
  const auto G = [&](int32_t k, int32_t t) -> double& {
    return g_[size_t(t - c0) * size_t(ns) + size_t(k - 1)];
  };
  // Ci(r, c) for c <= r from row r, walking up from cursor cur.
  const auto from_row = [&](int32_t r, int32_t c, int64_t& cur, double& v) {
    const int32_t pr = f_.row_of(r);
    if (f_.d(pr) == 0.0) {
      v = 0.0;
      return true;
    }
    if (r <= f_.neqd) {
      v = c == r ? f_.d(pr) : T(pr, f_.row_of(c));
      return true;
    }
    if (c > f_.neqd && c < r && r <= top_) {
      v = top_row(r)[c - f_.neqd];
      return true;
    }
    if (c == r) {
      // The diagonal entry opens the row (its columns fall from there).
      if (f_.pairs(1, f_.first(r)) != r) return false;
      v = f_.values(f_.first(r));
      return true;
    }
    while (cur >= f_.first(r) && f_.pairs(1, cur) < c) --cur;
    if (cur < f_.first(r) || f_.pairs(1, cur) != c) return false;
    v = f_.values(cur);
    return true;
  };
  if (sx_[1] > f_.neqd && sx_[size_t(ns)] <= top_) {
    // Every structure row in the top block: each strip column from its own
    // row (the diagonal from the row's first entry), the strip's square made
    // whole; the rows below the strip are the later strips' rows above them.
    const int32_t o = f_.neqd;
    for (int32_t t = c0; t <= c1; ++t) {
      const int32_t rt = sx_[size_t(t)];
      const double* row = top_row(rt);
      double* gt = &G(1, t);
      for (int32_t k = 1; k < t; ++k) gt[k - 1] = row[sx_[size_t(k)] - o];
      if (f_.d(rt) == 0.0) {
        gt[t - 1] = 0.0;
      } else {
        if (f_.pairs(1, f_.first(rt)) != rt) return node_fault("E70_555_GETQR " + list(rt) + list(rt));
        gt[t - 1] = f_.values(f_.first(rt));
      }
    }
    for (int32_t t = c0; t < c1; ++t)
      for (int32_t k = t + 1; k <= c1; ++k) G(k, t) = G(t, k);
    upper = true;
    return true;
  }
  for (int32_t t = c0; t <= c1; ++t) {
    const int32_t rt = sx_[size_t(t)];
    int64_t cur = rt > f_.neqd ? f_.last(rt) - 1 : 0;
    for (int32_t k = 1; k <= t; ++k)
      if (!from_row(rt, sx_[size_t(k)], cur, G(k, t)))
        return node_fault("E70_555_GETQR " + list(rt) + list(sx_[size_t(k)]));
    for (int32_t k = t + 1; k <= ns; ++k)
      if (!from_row(sx_[size_t(k)], rt, cur_[size_t(k)], G(k, t)))
        return node_fault("E70_555_GETQR " + list(sx_[size_t(k)]) + list(rt));
  }
  return true;
}

// The node of nested rows from i up: rows whose entries are those of row i
// plus the node rows before them.  Forms them by products with the Ci block
// of row i's structure columns; last receives the node's last row.
bool Inverse::mtnode(int32_t i, int64_t s, int64_t e, int32_t& last) {
  const int32_t cnt = static_cast<int32_t>(e - s), ns = cnt - 1;
  ns_ = ns;
  sx_.assign(size_t(cnt) + 1, 0);
  for (int32_t k = 1; k <= cnt; ++k) sx_[size_t(k)] = f_.pairs(1, e - k + 1);
  // Rows joining the node.
  int32_t n = 1;
  for (int32_t r = i + 1; r <= std::min(i + kNodeRows - 1, limit_); ++r) {
    const int64_t sr = f_.ptr(r - 1), er = f_.ptr(r);
    if (f_.pairs(1, er) < 1 || er - 1 - sr < int64_t{cnt} + n) break;
    bool same = true;
    for (int32_t k = 1; k <= cnt && same; ++k) same = f_.pairs(1, er - k) == sx_[size_t(k)];
    if (!same) break;
    if (f_.pairs(1, er) == 1) f_.values(er) = 0.0;
    ++n;
  }
  // Negated multipliers: column q for node row q, structure rows 1..ns,
  // node rows ns+1..ns+n.
  ldm_ = cnt + kNodeRows;
  m_.assign(size_t(ldm_) * size_t(n), 0.0);
  const auto M = [&](int32_t k, int32_t q) -> double& {
    return m_[size_t(q - 1) * size_t(ldm_) + size_t(k - 1)];
  };
  for (int32_t q = 1; q <= n; ++q) {
    const int32_t r = i + q - 1;
    const int64_t sr = f_.ptr(r - 1), er = f_.ptr(r);
    const double dr = f_.d(r);
    for (int32_t k = 1; k <= ns; ++k) M(k, q) = -dr * f_.values(er - k);
    for (int32_t qq = 1; qq < q; ++qq) M(ns + qq, q) = -dr * f_.values(sr + 1 + (q - qq));
    M(ns + q, q) = -dr;
  }
  // The rows against the structure, strip by strip.
  y_.assign(size_t(ns) * size_t(n), 0.0);
  const auto Y = [&](int32_t k, int32_t q) -> double& {
    return y_[size_t(q - 1) * size_t(ns) + size_t(k - 1)];
  };
  cur_.assign(size_t(ns) + 1, 0);
  for (int32_t k = 1; k <= ns; ++k) {
    const int32_t r = sx_[size_t(k)];
    cur_[size_t(k)] = r > f_.neqd ? f_.last(r) - 1 : 0;
  }
  const int32_t nchunks = (n + kNodeChunk - 1) / kNodeChunk;
  int32_t c0 = 1;
  while (c0 <= ns) {
    const int32_t width = ns > 2 * kStrip ? (c0 == 1 ? (ns - 1) % kStrip + 1 : kStrip) : ns;
    const int32_t c1 = c0 + width - 1;
    g_.resize(size_t(ns) * size_t(width));
    bool upper = false;
    if (!getqr(c0, c1, upper)) return false;
    // A chunk's products over the strip take about 2 ns width kNodeChunk
    // operations: threads only where that is worth a parallel region.
    const int32_t nthreads = double(ns) * double(width) * double(kNodeChunk) < 2e5
                                 ? 1
                                 : std::min(slices_, nchunks);
    // Each chunk of node rows writes its own columns of Y.
#pragma omp parallel for schedule(static) num_threads(nthreads) if (nthreads > 1)
    for (int32_t ch = 0; ch < nchunks; ++ch) {
      const int32_t q0 = 1 + ch * kNodeChunk, nq = std::min(kNodeChunk, n - q0 + 1);
      if (upper) {
        // Structure rows 1..c1 against the strip's columns; rows 1..c0-1
        // take the strip's share of their own products (what they miss
        // from below their strips).
        kv::la::dgemm('T', 'N', width, nq, c1, 1.0, g_.data(), ns, &M(1, q0), ldm_, 0.0,
                      &Y(c0, q0), ns);
        if (c0 > 1)
          kv::la::dgemm('N', 'N', c0 - 1, nq, width, 1.0, g_.data(), ns, &M(c0, q0), ldm_, 1.0,
                        &Y(1, q0), ns);
      } else {
        kv::la::dgemm('T', 'N', width, nq, ns, 1.0, g_.data(), ns, &M(1, q0), ldm_, 0.0,
                      &Y(c0, q0), ns);
      }
    }
    c0 = c1 + 1;
  }
  // The node's own triangle, row by row.
  t_.assign(size_t(n) * size_t(n), 0.0);
  const auto Tn = [&](int32_t x, int32_t y) -> double& {
    return t_[size_t(std::max(x, y) - 1) * size_t(n) + size_t(std::min(x, y) - 1)];
  };
  for (int32_t q = 1; q <= n; ++q) {
    for (int32_t qq = 1; qq < q; ++qq) {
      const double mq = M(ns + qq, q);
      if (mq != 0.0)
        for (int32_t k = 1; k <= ns; ++k) Y(k, q) += mq * Y(k, qq);
    }
    for (int32_t qq = 1; qq < q; ++qq) {
      double v = kv::la::ddot(ns, &M(1, q), 1, &Y(1, qq), 1);
      for (int32_t q2 = 1; q2 < q; ++q2) v += M(ns + q2, q) * Tn(q2, qq);
      Tn(qq, q) = v;
    }
    double diag = f_.d(i + q - 1) + kv::la::ddot(ns, &M(1, q), 1, &Y(1, q), 1);
    for (int32_t qq = 1; qq < q; ++qq) diag += M(ns + qq, q) * Tn(qq, q);
    Tn(q, q) = diag;
  }
  // Write-back by matching columns.
  for (int32_t q = 1; q <= n; ++q) {
    const int32_t r = i + q - 1;
    const int64_t sr = f_.ptr(r - 1), er = f_.ptr(r);
    f_.values(sr + 1) = Tn(q, q);
    f_.d(r) = Tn(q, q);
    for (int32_t qq = 1; qq < q; ++qq) {
      const int64_t at = sr + 1 + (q - qq);
      if (f_.pairs(1, at) != i + qq - 1)
        return node_fault("C70MTN_50 " + list(r) + list(at) + list(f_.pairs(1, at)) + list(i + qq - 1));
      f_.values(at) = Tn(qq, q);
    }
    for (int32_t k = 1; k <= ns; ++k) {
      if (f_.pairs(1, er - k) != sx_[size_t(k)])
        return node_fault("C70MTN_50 " + list(r) + list(er - k) + list(f_.pairs(1, er - k)) +
                          list(sx_[size_t(k)]));
      f_.values(er - k) = Y(k, q);
    }
  }
  ++nodes_;
  noderows_ += n - 1;
  last = i + n - 1;
  return true;
}

// top_pairs for an entry p of a row whose dense entries are taken apart:
// its pairs with the later top entries only (row: row j of the top block),
// their shares into ac; returns its own sum of them, as top_pairs closes
// it.
double Inverse::top_sums(const double* __restrict row, int32_t qs, int32_t p,
                         const double* __restrict wv, const int32_t* __restrict cl,
                         double* __restrict ac) const {
  if (kAvx2) return top_sums_avx2(row, qs, p, wv, cl, ac);
  const double wp = wv[p];
  int32_t q = qs;
  double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
  for (; q > p + 3; q -= 4) {
    const double c0 = row[cl[q]], c1 = row[cl[q - 1]], c2 = row[cl[q - 2]], c3 = row[cl[q - 3]];
    a0 += wv[q] * c0;
    a1 += wv[q - 1] * c1;
    a2 += wv[q - 2] * c2;
    a3 += wv[q - 3] * c3;
    ac[q] -= wp * c0;
    ac[q - 1] -= wp * c1;
    ac[q - 2] -= wp * c2;
    ac[q - 3] -= wp * c3;
  }
  for (; q > p; --q) {
    const double cjc = row[cl[q]];
    a0 += wv[q] * cjc;
    ac[q] -= wp * cjc;
  }
  return (a0 + a1) + (a2 + a3);
}

// Row i up to the way it is formed: false when nothing more is to be done
// (no off-diagonal entry, D(i) found already, no pivot), else its entries
// s+1..e, the right-hand-side cell cleared and left out.  Doing it twice
// does no harm.
bool Inverse::prepare_row(int32_t i, int64_t& s, int64_t& e) {
  s = f_.ptr(i - 1);
  e = f_.ptr(i);
  if (e == s || e == s + 1) {
    // No off-diagonal entry: D(i) is Ci(i, i) already; a right-hand-side
    // cell alone still reads as 0 in Ci.
    if (e == s + 1 && f_.pairs(1, e) == 1) f_.values(e) = 0.0;
    return false;
  }
  const int32_t lastcol = f_.pairs(1, e);
  if (lastcol == 1) {
    f_.values(e) = 0.0;
    --e;
  } else if (lastcol != 0) {
    if (f_.pairs(1, s + 1) == i) {
      f_.d(i) = f_.values(s + 1);
      return false;
    }
  } else {
    int64_t at = 0;
    for (int64_t q = s + 1; q <= e && at == 0; ++q)
      if (f_.pairs(1, q) == i) at = q;
    if (at != 0) {
      f_.d(i) = f_.values(at);
      return false;
    }
  }
  return f_.d(i) != 0.0;
}

// Row i in the way it calls for; last receives the last row formed with it
// (beyond i when a node starts at i).
bool Inverse::handle_row(int32_t i, int32_t& last) {
  last = i;
  int64_t s = 0, e = 0;
  if (!prepare_row(i, s, e)) return true;
  if (node_starts(i, s, e)) {
    return mtnode(i, s, e, last);
  }
  if (row_batch(i, s, e) > 1) {
    last = i + static_cast<int32_t>(bs_.size()) - 1;
    return true;
  }
  single_row(i, s, e);
  return true;
}

// Is row i, a root below a top block formed by block products, a single
// row whose every column lies in the top block or among the dense
// equations, these last?  Such rows need nothing of one another.
bool Inverse::roots_together(int32_t i) const {
  int64_t s = f_.ptr(i - 1), e = f_.ptr(i);
  if (e - s < 2 || f_.pairs(1, s + 1) != i || f_.d(i) == 0.0) return false;
  if (f_.pairs(1, e) != 1) return false;
  --e;
  if (node_starts(i, s, e)) return false;
  bool dense = false;
  for (int64_t q = s + 2; q <= e; ++q) {
    const int32_t c = f_.pairs(1, q);
    if (c <= f_.neqd) {
      if (c < 2) return false;
      dense = true;
    } else if (dense || c > top_ || c >= i) {
      return false;
    }
  }
  return true;
}

// Single root rows (roots_together) formed together, column by column of
// the top block: each block row j, once in cache, serves every row of the
// group with an entry in column j.  Each row takes its entries' pair sums
// in the order single_row gives them (its columns fall along the row, so
// the top columns from the last down, then the dense ones), so every
// value is the one single_row gives.
void Inverse::root_rows(const std::vector<int32_t>& rows) {
  const int32_t o = f_.neqd, nt = top_ - o, nr = static_cast<int32_t>(rows.size());
  // Per row: where its entries start, its entries, its top entries, and
  // where its multipliers and columns start in gw_ and gc_.
  gs_.resize(size_t(nr));
  gn_.resize(size_t(nr));
  gq_.resize(size_t(nr));
  go_.resize(size_t(nr) + 1);
  go_[0] = 0;
  for (int32_t r = 0; r < nr; ++r) {
    const int32_t i = rows[size_t(r)];
    int64_t s = 0, e = 0;
    prepare_row(i, s, e);
    const int32_t cnt = static_cast<int32_t>(e - s);
    int32_t qs = cnt;
    while (qs >= 2 && f_.pairs(1, s + qs) <= o) --qs;
    gs_[size_t(r)] = s;
    gn_[size_t(r)] = cnt;
    gq_[size_t(r)] = qs;
    go_[size_t(r) + 1] = go_[size_t(r)] + cnt + 1;
  }
  gw_.resize(size_t(go_[size_t(nr)]));
  gc_.resize(size_t(go_[size_t(nr)]));
  gcount_.assign(size_t(nt) + 2, 0);
  for (int32_t r = 0; r < nr; ++r) {
    const int64_t s = gs_[size_t(r)];
    const int32_t cnt = gn_[size_t(r)], qs = gq_[size_t(r)];
    const double di = f_.d(rows[size_t(r)]);
    double* w = gw_.data() + go_[size_t(r)];
    int32_t* cl = gc_.data() + go_[size_t(r)];
    for (int32_t m = 1; m <= cnt; ++m) w[m] = f_.values(s + m) * di;
    for (int32_t m = 2; m <= cnt; ++m) f_.values(s + m) = f_.d(f_.row_of(f_.pairs(1, s + m))) * w[m];
    for (int32_t m = 2; m <= qs; ++m) {
      const int32_t c = f_.pairs(1, s + m);
      cl[m] = c - o;
      if (f_.d(c) != 0.0) ++gcount_[size_t(c - o)];
    }
    for (int32_t m = std::max(qs + 1, 2); m <= cnt; ++m) cl[m] = f_.dpos(f_.pairs(1, s + m)) - 2;
  }
  // The entries by top column: column c's at gat_[gcount_[c-1] .. gcount_[c]-1].
  for (int32_t c = 1; c <= nt + 1; ++c) gcount_[size_t(c)] += gcount_[size_t(c) - 1];
  gat_.resize(size_t(gcount_[size_t(nt)]));
  gfill_.assign(gcount_.begin(), gcount_.end() - 1);
  for (int32_t r = 0; r < nr; ++r) {
    const int64_t s = gs_[size_t(r)];
    for (int32_t m = 2; m <= gq_[size_t(r)]; ++m) {
      const int32_t c = f_.pairs(1, s + m);
      if (f_.d(c) != 0.0) gat_[size_t(gfill_[size_t(c - o - 1)]++)] = {r, m};
    }
  }
  // Step 1, top column by column: each entry's pairs with the later top
  // entries (top_sums), its part of their sums and its own sum kept.
  gsum_.resize(gw_.size());
  gdiag_.resize(gw_.size());
  const TopEntries top{.go = go_.data(),
                       .gq = gq_.data(),
                       .gs = gs_.data(),
                       .gw = gw_.data(),
                       .gc = gc_.data(),
                       .vbase = f_.values.data() - 1,
                       .gsum = gsum_.data(),
                       .gdiag = gdiag_.data()};
  for (int32_t c = nt; c >= 1; --c) {
    const double* row = block_->row(c + o);
    if (kAvx2) {
      const int32_t x0 = gcount_[size_t(c) - 1];
      column_sums_avx2(row, c, gat_.data() + x0, gcount_[size_t(c)] - x0, top);
      continue;
    }
    for (int32_t x = gcount_[size_t(c) - 1]; x < gcount_[size_t(c)]; ++x) {
      const auto [r, m] = gat_[size_t(x)];
      const int64_t g = go_[size_t(r)];
      gdiag_[size_t(g + m)] = row[c];
      gsum_[size_t(g + m)] = top_sums(row, gq_[size_t(r)], m, gw_.data() + g, gc_.data() + g,
                                      &f_.values(gs_[size_t(r)] + 1) - 1);
    }
  }
  // Step 2, row by row: each top entry's pairs with the dense entries, four
  // top entries at a time (their own sums run side by side; a dense entry
  // takes their shares in entry order), then the top entries' sums closed;
  // then the dense entries as single_row forms them.
  for (int32_t r = 0; r < nr; ++r) {
    const int32_t i = rows[size_t(r)];
    const int64_t s = gs_[size_t(r)];
    const int32_t cnt = gn_[size_t(r)], qs = gq_[size_t(r)];
    const double* __restrict w = gw_.data() + go_[size_t(r)];
    const int32_t* __restrict cl = gc_.data() + go_[size_t(r)];
    const double* sums = gsum_.data() + go_[size_t(r)];
    const double* diags = gdiag_.data() + go_[size_t(r)];
    double* __restrict ac = &f_.values(s + 1) - 1;
    gp_.clear();
    for (int32_t m = 2; m <= qs; ++m)
      if (f_.d(f_.pairs(1, s + m)) != 0.0) gp_.push_back(m);
    const int32_t np = static_cast<int32_t>(gp_.size());
    int32_t x = 0;
    if (kAvx2 && cnt - qs >= 4) {
      // Eight entries at a time (two fours: each dense entry takes the
      // first four's shares, then the second's, as four by four), then
      // four; with fewer than four dense entries, the plain loop.
      const double* dr[8];
      for (int32_t g = 0; x + 3 < np; x += g) {
        g = x + 7 < np ? 8 : 4;
        for (int32_t r = 0; r < g; ++r) dr[r] = block_->dense_row(f_.pairs(1, s + gp_[size_t(x + r)]));
        if (g == 8)
          dense_pairs_avx2<2>(dr, gp_.data() + x, cnt, qs, w, cl, ac);
        else
          dense_pairs_avx2<1>(dr, gp_.data() + x, cnt, qs, w, cl, ac);
      }
    }
    for (; x + 3 < np; x += 4) {
      const int32_t p0 = gp_[size_t(x)], p1 = gp_[size_t(x) + 1], p2 = gp_[size_t(x) + 2],
                    p3 = gp_[size_t(x) + 3];
      const double* __restrict d0 = block_->dense_row(f_.pairs(1, s + p0));
      const double* __restrict d1 = block_->dense_row(f_.pairs(1, s + p1));
      const double* __restrict d2 = block_->dense_row(f_.pairs(1, s + p2));
      const double* __restrict d3 = block_->dense_row(f_.pairs(1, s + p3));
      const double w0 = w[p0], w1 = w[p1], w2 = w[p2], w3 = w[p3];
      double a0 = ac[p0], a1 = ac[p1], a2 = ac[p2], a3 = ac[p3];
      for (int32_t q = cnt; q > qs; --q) {
        const int32_t k = cl[q];
        const double c0 = d0[k], c1 = d1[k], c2 = d2[k], c3 = d3[k], wq = w[q];
        a0 -= wq * c0;
        a1 -= wq * c1;
        a2 -= wq * c2;
        a3 -= wq * c3;
        double aq = ac[q];
        aq -= w0 * c0;
        aq -= w1 * c1;
        aq -= w2 * c2;
        aq -= w3 * c3;
        ac[q] = aq;
      }
      ac[p0] = a0;
      ac[p1] = a1;
      ac[p2] = a2;
      ac[p3] = a3;
    }
    for (; x < np; ++x) {
      const int32_t p0 = gp_[size_t(x)];
      const double* __restrict d0 = block_->dense_row(f_.pairs(1, s + p0));
      const double w0 = w[p0];
      double a0 = ac[p0];
      for (int32_t q = cnt; q > qs; --q) {
        const double c0 = d0[cl[q]];
        a0 -= w[q] * c0;
        ac[q] -= w0 * c0;
      }
      ac[p0] = a0;
    }
    for (int32_t y = 0; y < np; ++y) {
      const int32_t p = gp_[size_t(y)];
      const double cjj = diags[p];
      double ap = ac[p] - sums[p];
      ap -= w[p] * cjj;
      ap -= w[p] * cjj;
      ac[p] = ap;
    }
    // The dense entries' pairs among themselves (pairs_of's sums), Ci
    // read from the dense block by the positions cl holds.
    const double* dense = f_.dense.data() - 1;
    for (int32_t p = std::max(qs + 1, 2); p <= cnt; ++p) {
      const int32_t pj = cl[p] + 2;
      const double dj = f_.d(pj);
      if (dj == 0.0) continue;
      const int64_t base = kv::packed_row_base(pj);
      const double wp = w[p];
      double ap = ac[p];
      for (int32_t q = cnt; q > p; --q) {
        const int32_t a = cl[q] + 2;
        const double cjc = a <= pj ? dense[base + a] : dense[kv::packed_row_base(a) + pj];
        ap -= w[q] * cjc;
        ac[q] -= wp * cjc;
      }
      ap -= wp * dj;
      ap -= wp * dj;
      ac[p] = ap;
    }
    const double di = f_.d(i);
    double z = di;
    for (int32_t m = 2; m <= cnt; ++m) z -= w[m] * f_.values(s + m);
    if (std::fabs(z / di) < 1e-10) z = 0.0;
    f_.d(i) = z;
    f_.values(s + 1) = z;
  }
}

// Does a node start at row i (entries s+1..e, its response entry beyond)?
bool Inverse::node_starts(int32_t i, int64_t s, int64_t e) const {
  const int64_t cnt = e - s;
  // D(i+1) last: row i+1 is known by then to be a child of row i (formed
  // after it, by the same task when rows are formed by subtrees).
  return a_.snode != 1 && cnt >= 20 && i <= a_.neq - 2 && e + 3 <= f_.ptr(i + 1) &&
         f_.pairs(1, e + 3) == i && f_.pairs(1, s + 2) >= i - 1 && f_.ptr(i + 1) - e == cnt + 3 &&
         f_.d(i + 1) != 0.0;
}

// Do the columns of entries s+2..e all lie in the top block?
bool Inverse::in_top(int64_t s, int64_t e) const {
  return e >= s + 2 && f_.pairs(1, s + 2) <= top_ && f_.pairs(1, e) > f_.neqd;
}

// Single rows from i on whose columns all lie in the top block and in no row
// of the batch (so that no row of the batch needs another) are formed
// together: Ci over the union of their columns is gathered once for them
// all and multiplied by their multipliers (what the pair sums of each row
// give, by matrix products).  A row joins while the union stays small
// enough against the rows' own work.  Returns the rows formed (0 when row
// i is left to the single-row path); bs_ holds them.
int32_t Inverse::row_batch(int32_t i, int64_t s, int64_t e) {
  bs_.clear();
  be_.clear();
  if (!batches_ || top_ == 0 || e - s < 20 || !in_top(s, e) || f_.pairs(1, s + 2) >= i) return 0;
  if (upos_.empty()) upos_.assign(size_t(a_.neq) + 1, 0);
  un_.clear();
  const auto join = [&](int64_t sr, int64_t er) {
    for (int64_t q = sr + 2; q <= er; ++q) {
      const int32_t c = f_.pairs(1, q);
      if (upos_[size_t(c)] == 0) {
        upos_[size_t(c)] = 1;
        un_.push_back(c);
      }
    }
    bs_.push_back(sr);
    be_.push_back(er);
  };
  join(s, e);
  double own = double(e - s - 1) * double(e - s - 1);
  for (int32_t r = i + 1; r <= std::min(i + kBatchRows - 1, limit_); ++r) {
    // Row r must come to the single-row path itself: off-diagonal entries,
    // its response entry last, a pivot, no node.
    const int64_t sr = f_.ptr(r - 1), er = f_.ptr(r) - 1;
    if (er < sr + 2 || f_.pairs(1, er + 1) != 1 || f_.d(r) == 0.0) break;
    if (!in_top(sr, er) || f_.pairs(1, sr + 2) >= i || node_starts(r, sr, er)) break;
    int64_t fresh = 0;
    for (int64_t q = sr + 2; q <= er; ++q) fresh += upos_[size_t(f_.pairs(1, q))] == 0;
    const double nu = double(un_.size() + size_t(fresh)), cnt = double(er - sr - 1);
    if (nu * nu * double(bs_.size() + 1) > 3.0 * (own + cnt * cnt)) break;
    f_.values(er + 1) = 0.0;
    join(sr, er);
    own += cnt * cnt;
  }
  const int32_t k = static_cast<int32_t>(bs_.size());
  if (k > 1) {
    std::sort(un_.begin(), un_.end());
    for (size_t u = 0; u < un_.size(); ++u) upos_[size_t(un_[u])] = int32_t(u) + 1;
    batch_products(i, k);
  }
  for (int32_t c : un_) upos_[size_t(c)] = 0;
  if (k == 1) bs_.clear();
  return k;
}

// The k rows of the batch, i on, by products with the Ci block of the
// union, strip by strip as in a node: each strip's upper part gathered once
// from its own rows and used twice.
void Inverse::batch_products(int32_t i, int32_t k) {
  const int32_t nu = static_cast<int32_t>(un_.size()), o = f_.neqd;
  bm_.assign(size_t(nu) * size_t(k), 0.0);
  by_.assign(size_t(nu) * size_t(k), 0.0);
  const auto at = [&](std::vector<double>& v, int32_t u, int32_t m) -> double& {
    return v[size_t(m - 1) * size_t(nu) + size_t(u - 1)];
  };
  for (int32_t m = 1; m <= k; ++m) {
    const double dr = f_.d(i + m - 1);
    for (int64_t q = bs_[size_t(m - 1)] + 2; q <= be_[size_t(m - 1)]; ++q)
      at(bm_, upos_[size_t(f_.pairs(1, q))], m) = -dr * f_.values(q);
  }
  int32_t c0 = 1;
  while (c0 <= nu) {
    const int32_t width = nu > 100 ? (c0 == 1 ? (nu - 1) % 20 + 1 : 20) : nu;
    const int32_t c1 = c0 + width - 1;
    g_.resize(size_t(nu) * size_t(width));
    for (int32_t t = c0; t <= c1; ++t) {
      const double* row = top_row(un_[size_t(t - 1)]);
      double* gt = g_.data() + size_t(t - c0) * size_t(nu);
      for (int32_t u = 1; u <= t; ++u) gt[u - 1] = row[un_[size_t(u - 1)] - o];
    }
    for (int32_t t = c0; t < c1; ++t)
      for (int32_t u = t + 1; u <= c1; ++u)
        g_[size_t(t - c0) * size_t(nu) + size_t(u - 1)] =
            g_[size_t(u - c0) * size_t(nu) + size_t(t - 1)];
    kv::la::dgemm('T', 'N', width, k, c1, 1.0, g_.data(), nu, bm_.data(), nu, 0.0,
                  &at(by_, c0, 1), nu);
    if (c0 > 1)
      kv::la::dgemm('N', 'N', c0 - 1, k, width, 1.0, g_.data(), nu, &at(bm_, c0, 1), nu, 1.0,
                    by_.data(), nu);
    c0 = c1 + 1;
  }
  // Write-back, and the diagonal with the single-row rule.
  for (int32_t m = 1; m <= k; ++m) {
    const int32_t r = i + m - 1;
    const double dr = f_.d(r);
    double z = dr;
    for (int64_t q = bs_[size_t(m - 1)] + 2; q <= be_[size_t(m - 1)]; ++q) {
      const int32_t u = upos_[size_t(f_.pairs(1, q))];
      f_.values(q) = at(by_, u, m);
      z += at(bm_, u, m) * at(by_, u, m);
    }
    if (std::fabs(z / dr) < 1e-10) z = 0.0;
    f_.d(r) = z;
    f_.values(bs_[size_t(m - 1)] + 1) = z;
  }
}

// The top block: the longest leading stretch of sparse positions whose rows
// fill at least half of their triangle, when it has enough rows to pay
// (WvaArgs::top_rows) and is no larger than the factor itself.  It lies in
// the nodes below the factor's rows, free while the inverse is formed (the
// reordering uses them only afterwards), or in memory of its own when they
// are too few.  Without the memory the rows are read as before.
void Inverse::choose_top() {
  top_ = 0;
  cd_ = nullptr;
  const int32_t o = f_.neqd;
  const int64_t limit = std::max<int64_t>(int64_t{1} << 20, f_.ptr(a_.neq) - f_.ptr(o));
  int32_t best = 0;
  for (int32_t r = o + 1; r <= a_.neq; ++r) {
    const int64_t m = r - o, words = m * (m + 1) / 2;
    if (words > limit) break;
    if (2 * (f_.ptr(r) - f_.ptr(o)) >= words) best = r;
  }
  if (best - o < std::max(a_.top_rows, 1)) return;
  if (a_.block_top && block_top(best)) return;
  cd_ = top_store(kv::packed_size(int64_t{best - o}));
  if (cd_ != nullptr) top_ = best;
}

// Room for the top block: the free nodes below the factor's rows, or memory
// of its own; nullptr when neither is there.
double* Inverse::top_store(int64_t words) {
  if (words <= f_.ptr(f_.neqd)) return f_.values.data();
  try {
    own_.resize(size_t(words));
    return own_.data();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The top block by dense block products (citop.h), in the free nodes below
// the factor's rows or in memory of its own; false (nothing changed) when
// its rows are not all of the usual shape or the memory is not there.
bool Inverse::block_top(int32_t best) {
  auto tb = std::make_shared<TopBlock>(f_, best);
  if (!tb->shaped()) return false;
  double* store = top_store(tb->words());
  if (store == nullptr) return false;
  // The free nodes the block leaves hold its work.
  const int64_t free = f_.ptr(f_.neqd), used = store == f_.values.data() ? tb->words() : 0;
  tb->form(store, std::max(a_.slices, 1), f_.values.data() + used, free - used);
  block_ = std::move(tb);
  top_ = best;
  if (a_.detail) {
    units::write_line(a_.unit, " >> Ci top block by block products; rows" + list(best - f_.neqd));
    if (block_->pattern_rows() > 0)
      units::write_line(a_.unit,
                        " >> Ci top block rows over their pattern" + list(block_->pattern_rows()));
  }
  return true;
}

// Row r's Ci into the top block once it is final: the entries in columns
// above neqd and below r, and D(r) on the diagonal; the rest of the row is
// 0, as a column off the pattern (or a row without a pivot) reads.  The row
// is cleared here rather than the whole block at the start, so that each
// row is written in one pass while it is in cache.
void Inverse::keep_top_row(int32_t r) {
  if (block_ || r <= f_.neqd || r > top_) return;
  double* row = cd_ + kv::packed_row_base(r - f_.neqd) - 1;
  std::fill(row + 1, row + (r - f_.neqd) + 1, 0.0);
  if (f_.d(r) == 0.0) return;
  for (int64_t q = f_.first(r) + 1; q <= f_.last(r); ++q) {
    const int32_t c = f_.pairs(1, q);
    if (c > f_.neqd && c < r) row[c - f_.neqd] = f_.values(q);
  }
  row[r - f_.neqd] = f_.d(r);
}

// The rows below a top block formed by block products, by subtrees of the
// elimination tree.  Row i's columns are its ancestors, the first above the
// top block its parent, so the subtrees of one row need nothing of one
// another and are formed as separate tasks, each in the order of a walk
// from its root (a row before its children).  Small subtrees of one parent
// are taken together, up to WvaArgs::task_rows rows a task; a larger one
// forms its first row (or node) and hands its children on.  A node takes
// only rows of its own chain; rows are not taken together in batches here
// (they would reach into other subtrees).  The tasks are fixed by the tree
// alone and each row is formed on one thread, so the values do not depend
// on the number of threads.
struct Inverse::Team {
  std::vector<int32_t> size;   // rows of the subtree of each row
  std::vector<int64_t> first;  // children of row r: kids[first[r] .. first[r+1]-1]; r = 0: roots
  std::vector<int32_t> kids;
  int32_t task_rows = 1;
  int32_t root_task = 1;  // rows of the roots' small subtrees a task takes at most
  std::vector<std::unique_ptr<Inverse>> workers;
  bool failed = false;
  int64_t together = 0;  // single roots formed together
};

void Inverse::subtree_rows() {
  const int32_t a = top_ + 1, n = a_.neq;
  Team t;
  t.task_rows = std::max(a_.task_rows, 1);
  std::vector<int32_t> parent(size_t(n) + 1, 0);
  t.size.assign(size_t(n) + 1, 1);
  t.first.assign(size_t(n) + 2, 0);
  for (int32_t i = a; i <= n; ++i) {
    int32_t p = 0;
    for (int64_t q = f_.ptr(i - 1) + 1; q <= f_.ptr(i); ++q) {
      const int32_t c = f_.pairs(1, q);
      if (c > top_ && c < i) p = std::max(p, c);
    }
    parent[size_t(i)] = p;
    ++t.first[size_t(p) + 1];
  }
  for (int32_t i = n; i >= a; --i)
    if (parent[size_t(i)] > 0) t.size[size_t(parent[size_t(i)])] += t.size[size_t(i)];
  for (int32_t r = 1; r <= n + 1; ++r) t.first[size_t(r)] += t.first[size_t(r) - 1];
  t.kids.resize(size_t(n - a + 1));
  std::vector<int64_t> at(t.first.begin(), t.first.end() - 1);
  for (int32_t i = a; i <= n; ++i) t.kids[size_t(at[size_t(parent[size_t(i)])]++)] = i;
  t.root_task = std::min(t.task_rows, slices_ > 1 ? kRootTask : kRootTaskAlone);
  const int32_t nt = std::max(1, std::min(slices_, (n - a) / t.root_task + 1));
  for (int32_t k = 0; k < nt; ++k) t.workers.push_back(std::make_unique<Inverse>(*this));
#pragma omp parallel num_threads(nt) if (nt > 1)
#pragma omp single
  spawn(t, 0, 0);
  for (const auto& w : t.workers) {
    nodes_ += w->nodes_;
    noderows_ += w->noderows_;
  }
  if (t.failed) a_.ifault = fault::kWvaInverse;
  if (a_.detail) {
    units::write_line(a_.unit, " >> Ci rows below the top block by subtrees");
    if (t.together > 0)
      units::write_line(a_.unit, " >> Ci single roots formed together" + list(t.together));
  }
}

// Tasks for the children of rows v..last (those not among them; v = 0: the
// roots): large subtrees one a task, small ones together.
void Inverse::spawn(Team& t, int32_t v, int32_t last) {
  Team* tp = &t;
  std::vector<int32_t> group;
  int32_t rows = 0;
  // Roots in smaller groups: many are single rows of much the same work.
  const int32_t limit = v == 0 ? t.root_task : t.task_rows;
  for (int32_t r = v; r <= last + 1; ++r) {
    const int64_t k0 = r <= last ? t.first[size_t(r)] : 0, k1 = r <= last ? t.first[size_t(r) + 1] : 1;
    for (int64_t k = k0; k < k1; ++k) {
      // Past the last row: one turn more, to hand on the group left.
      const int32_t c = r <= last ? t.kids[size_t(k)] : 0;
      if (r <= last && c <= last) continue;
      if (r <= last && t.size[size_t(c)] > t.task_rows) {
#pragma omp task default(none) firstprivate(tp, c)
        big_subtree(*tp, c);
        continue;
      }
      if (!group.empty() && (r > last || rows + t.size[size_t(c)] > limit)) {
#pragma omp task default(none) firstprivate(tp, group, v)
        {
          if (v == 0) {
            roots(*tp, group);
          } else {
            for (int32_t g : group) walk(*tp, g, false);
          }
        }
        group.clear();
        rows = 0;
      }
      if (r <= last) {
        group.push_back(c);
        rows += t.size[size_t(c)];
      }
    }
  }
}

// A large subtree: its first row (or node), then its children handed on.
void Inverse::big_subtree(Team& t, int32_t v) {
  Inverse& w = *t.workers[size_t(omp_get_thread_num())];
  int32_t last = v;
  if (!w.handle_row(v, last)) {
#pragma omp atomic write
    t.failed = true;
    return;
  }
  spawn(t, v, last);
}

// Roots of the rows below the top block: the single rows among them formed
// together (root_rows) by runs of at most kRootRows, then each root's
// subtree.
void Inverse::roots(Team& t, const std::vector<int32_t>& group) {
  Inverse& w = *t.workers[size_t(omp_get_thread_num())];
  std::vector<int32_t> run;
  std::vector<char> formed(group.size(), 0);
  int64_t n = 0;
  for (size_t g = 0; g < group.size(); ++g) {
    if (a_.root_runs && w.roots_together(group[g])) {
      ++n;
      run.push_back(group[g]);
      formed[g] = 1;
    }
    if (!run.empty() && (run.size() == size_t(kRootRows) || g + 1 == group.size())) {
      w.root_rows(run);
      run.clear();
    }
  }
#pragma omp atomic
  t.together += n;
  for (size_t g = 0; g < group.size(); ++g) walk(t, group[g], formed[g] != 0);
}

// The subtree of row v on the calling thread's worker, each row before its
// children; formed: row v is formed already.
void Inverse::walk(Team& t, int32_t v, bool formed) {
  Inverse& w = *t.workers[size_t(omp_get_thread_num())];
  std::vector<int32_t> stack{v};
  while (!stack.empty()) {
    const int32_t i = stack.back();
    stack.pop_back();
    // The rows that may come next (the one below on the stack, row i's
    // first child): their pointers fetched while row i is formed.
    if (!stack.empty()) __builtin_prefetch(&f_.ptr(stack.back() - 1));
    if (t.first[size_t(i)] < t.first[size_t(i) + 1])
      __builtin_prefetch(&f_.ptr(t.kids[size_t(t.first[size_t(i)])] - 1));
    int32_t last = i;
    if (formed && i == v) {
      // Its children below.
    } else if (!w.handle_row(i, last)) {
#pragma omp atomic write
      t.failed = true;
      return;
    }
    for (int32_t r = last; r >= i; --r)
      for (int64_t k = t.first[size_t(r) + 1] - 1; k >= t.first[size_t(r)]; --k)
        if (t.kids[size_t(k)] > last) stack.push_back(t.kids[size_t(k)]);
  }
}

bool Inverse::sparse_rows() {
  choose_top();
  if (block_) {
    subtree_rows();
    return a_.ifault == 0;
  }
  // The rows of a top block formed by block products are final already.
  for (int32_t i = block_ ? top_ + 1 : a_.neqd + 1; i <= a_.neq; ++i) {
    int32_t last = i;
    if (!handle_row(i, last)) return false;
    for (int32_t r = i; r <= last; ++r) keep_top_row(r);
    i = last;
  }
  return true;
}

bool Inverse::run() {
  if (a_.neqd == 1) {
    // Row 2's diagonal holds its inverse pivot before the sparse rows are
    // formed (a row of its diagonal alone is left as it is below).
    if (a_.neq >= 2 && f_.pairs(1, f_.first(2)) == 2) f_.values(f_.first(2)) = f_.d(2);
  } else {
    dense_only();
  }
  if (!sparse_rows()) return false;
  if (a_.detail) zkvtme(a_.unit, "Ci formed");
  if (a_.detail && nodes_ >= 20) {
    const float avg = static_cast<float>(noderows_) / static_cast<float>(nodes_) + 1.0f;
    units::write_line(a_.unit, " >> Ci nodal blocks; average " + list(nodes_) + list(double(avg)));
  }
  zkvxxi(f_.d, a_.siwork, a_.order, a_.neq);
  std::vector<int32_t> posmap(size_t(a_.neq) + 1);
  if (zkvwvi(f_, a_.used,
             {.order = a_.order,
              .nswap = a_.nswap,
              .posmap = kv::IntView(posmap.data(), a_.neq, "position map"),
              .debug = a_.detail,
              .unit = a_.unit,
              .threads = slices_,
              .keep = a_.wvi_keep}) != 0) {
    a_.ifault = fault::kWvaInverse;
    return false;
  }
  return true;
}

}  // namespace

int64_t sparse_inverse_words(int32_t neq, int32_t neqd, int32_t slices) {
  const int64_t n = std::max(neq, 1);
  int64_t words = std::max<int64_t>(std::min(24, std::max(slices, 1)), 1) * n;
  if (neqd >= 250) words = std::max(words, int64_t{kPanel} * n + int64_t{kPanel} * neqd);
  return words + 1;
}

int32_t sparse_inverse(WvaArgs& a) {
  a.ifault = 0;
  std::vector<int32_t> dpos(size_t(a.neqd));
  dense_positions(a.order, a.neqd, kv::IntView(dpos.data(), a.neqd, "dense positions"));
  const FactorView fac{a.dense, a.values, a.pairs, a.ptr, a.d,
                       kv::IntView(dpos.data(), a.neqd, "dense positions"), a.neqd, a.neq};
  Inverse inv(a, fac);
  return inv.run() ? 0 : 1;
}

void dense_inverse(WvaArgs& a) {
  std::vector<int32_t> dpos(size_t(a.neqd));
  dense_positions(a.order, a.neqd, kv::IntView(dpos.data(), a.neqd, "dense positions"));
  const FactorView fac{a.dense, a.values, a.pairs, a.ptr, a.d,
                       kv::IntView(dpos.data(), a.neqd, "dense positions"), a.neqd, a.neq};
  Inverse inv(a, fac);
  inv.dense_only();
  undo_dense_swaps(a.dense, a.neqd, a.order, a.nswap);
}
