// Row kernels of the sparse elimination; see rowkernels.h.
//
// Factor rows are written downward from the factor cursor: leading cell
// first (highest node), columns ascending as the node numbers fall, the
// diagonal last.  Writing a factor row changes only the column field and the
// value of a node, so the second field keeps the symbolic structure for the
// next call.
#include "sparse/rowkernels.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <string>

#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/units.h"

namespace units = kv::units;
using kv::ffmt::list;

void startkeya(kv::PairView pairs, kv::PairView eqrec, kv::PairView posrec, int32_t neqd,
               int32_t neq, RowStarts rp) {
  for (int32_t p = 0; p <= neq; ++p) rp(p) = 0;
  if (neq <= neqd) {
    rp(neqd) = 1;
    return;
  }
  for (int32_t p = neqd + 1; p <= neq; ++p) {
    const int32_t q = eqrec(2, p);
    const int32_t head = q - neqd;
    if (pairs(2, head) < 0) {
      rp(p) = 1;
      continue;
    }
    for (int32_t k = head; k >= 1; k = pairs(2, k)) {
      int32_t j = pairs(1, k);
      if (j > neqd) j = posrec(1, j);
      if (j > p) {
        ++rp(j);
      } else {
        ++rp(p);
      }
    }
  }
  rp(neqd) = 1;
  for (int32_t p = neqd + 1; p <= neq; ++p) rp(p) += rp(p - 1);
}

void RowDirectory::renew(int32_t neq, int32_t threads) {
  nthreads = threads;
  rows.assign(static_cast<size_t>(neq) + 1, Entry{});
  // Lists left behind by a pass that ended early are emptied; the rest
  // are empty already.
  for (const int32_t r : listed)
    if (static_cast<size_t>(r) < held.size()) held[static_cast<size_t>(r)].clear();
  held.resize(static_cast<size_t>(neq) + 1);
  maps.resize(static_cast<size_t>(neq) + 1);
  cols.clear();
  vals.clear();
  nodes.clear();
  split.clear();
  hcols.clear();
  hvals.clear();
  listed.clear();
  held_work = 0;
}

void RowDirectory::hold_room() {
  // A store is applied once it holds kHeldSource values; the pivot row
  // that passes that bound adds its own (two rows' for a two-pivot step).
  constexpr size_t kRoom = size_t{kHeldSource} + (size_t{1} << 16);
  if (hcols.capacity() >= kRoom) return;
  hcols.reserve(kRoom);
  hvals.reserve(kRoom);
}

namespace {
RowDirectory& thread_directory() {
  thread_local RowDirectory d(0, 1);
  return d;
}
}  // namespace

RowDirectory& kept_directory(int32_t neq, int32_t threads) {
  RowDirectory& d = thread_directory();
  d.renew(neq, threads);
  return d;
}

void release_kept_directory() { thread_directory() = RowDirectory(0, 1); }

namespace {

// Four source columns' places in a run at vb: the columns read two at a time.
struct Places4 {
  double *a0, *a1, *a2, *a3;
};
inline Places4 places4(double* vb, const int32_t* col) {
  uint64_t p01, p23;
  std::memcpy(&p01, col, sizeof p01);
  std::memcpy(&p23, col + 2, sizeof p23);
  return {vb + static_cast<int32_t>(p01), vb + static_cast<int32_t>(p01 >> 32),
          vb + static_cast<int32_t>(p23), vb + static_cast<int32_t>(p23 >> 32)};
}

__attribute__((target("avx2"))) inline __m256d load4(const Places4& p) {
  return _mm256_set_m128d(_mm_loadh_pd(_mm_load_sd(p.a2), p.a3),
                          _mm_loadh_pd(_mm_load_sd(p.a0), p.a1));
}

__attribute__((target("avx2"))) inline void store4(const Places4& p, __m256d x) {
  const __m128d lo = _mm256_castpd256_pd128(x), hi = _mm256_extractf128_pd(x, 1);
  _mm_storel_pd(p.a0, lo);
  _mm_storeh_pd(p.a1, lo);
  _mm_storel_pd(p.a2, hi);
  _mm_storeh_pd(p.a3, hi);
}

// add_into_run, the run's column c at vb[c], four columns at a time: each
// element still gets f * val[k] added by a multiply and an add of its own
// (the columns are distinct, so the lanes are independent).
__attribute__((target("avx2"))) void add_into_run_avx2(double* vb, const int32_t* col,
                                                        const double* val, int64_t first,
                                                        int64_t n, double f) {
  const __m256d fv = _mm256_set1_pd(f);
  int64_t k = first;
  for (; k + 4 <= n; k += 4) {
    const Places4 p = places4(vb, col + k);
    store4(p, _mm256_add_pd(load4(p), _mm256_mul_pd(fv, _mm256_loadu_pd(val + k))));
  }
  for (; k < n; ++k) vb[col[k]] += f * val[k];
}

// subtract_pair_run likewise; a lane whose difference is 0 keeps its value,
// as the plain loop passes it over.
__attribute__((target("avx2"))) void subtract_pair_run_avx2(double* vb, const int32_t* col,
                                                             const double* a, int64_t first,
                                                             int64_t n, double f, double g,
                                                             int64_t delta) {
  const __m256d fv = _mm256_set1_pd(f), gv = _mm256_set1_pd(g), zero = _mm256_setzero_pd();
  int64_t k = first;
  for (; k + 4 <= n; k += 4) {
    const Places4 p = places4(vb, col + k);
    const __m256d v = load4(p);
    const __m256d x = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(a + k), fv),
                                    _mm256_mul_pd(_mm256_loadu_pd(a + k + delta), gv));
    const __m256d keep = _mm256_cmp_pd(x, zero, _CMP_EQ_OQ);
    store4(p, _mm256_blendv_pd(_mm256_sub_pd(v, x), v, keep));
  }
  for (; k < n; ++k) {
    const double x = a[k] * f + a[k + delta] * g;
    if (x != 0.0) vb[col[k]] -= x;
  }
}

// subtract_pair_into_run over consecutive columns: for j = 0 .. m-1, x =
// a[-j] * me + b[-j] * mu is subtracted from y[j] unless it is 0 (the
// sources run down the factor area as the columns rise).
__attribute__((target("avx2"))) void subtract_pair_desc_avx2(double* y, const double* a,
                                                              const double* b, int64_t m,
                                                              double me, double mu) {
  const __m256d mev = _mm256_set1_pd(me), muv = _mm256_set1_pd(mu), zero = _mm256_setzero_pd();
  constexpr int kReverse = _MM_SHUFFLE(0, 1, 2, 3);
  int64_t j = 0;
  for (; j + 4 <= m; j += 4) {
    const __m256d av = _mm256_permute4x64_pd(_mm256_loadu_pd(a - j - 3), kReverse);
    const __m256d bv = _mm256_permute4x64_pd(_mm256_loadu_pd(b - j - 3), kReverse);
    const __m256d x = _mm256_add_pd(_mm256_mul_pd(av, mev), _mm256_mul_pd(bv, muv));
    const __m256d v = _mm256_loadu_pd(y + j);
    const __m256d keep = _mm256_cmp_pd(x, zero, _CMP_EQ_OQ);
    _mm256_storeu_pd(y + j, _mm256_blendv_pd(_mm256_sub_pd(v, x), v, keep));
  }
  for (; j < m; ++j) {
    const double x = a[-j] * me + b[-j] * mu;
    if (x != 0.0) y[j] -= x;
  }
}

}  // namespace

const bool kWideRunKernels = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));

void add_into_run_wide(double* vb, const int32_t* col, const double* val, int64_t first,
                       int64_t n, double f) {
  add_into_run_avx2(vb, col, val, first, n, f);
}

void subtract_pair_run_wide(double* vb, const int32_t* col, const double* a, int64_t first,
                            int64_t n, double f, double g, int64_t delta) {
  subtract_pair_run_avx2(vb, col, a, first, n, f, g, delta);
}

void subtract_pair_into_run(kv::RealView values, int64_t base, kv::PairView pairs, int64_t t0,
                            int64_t ub, int64_t first, int64_t n, double me, double mu) {
  double* const vb = values.data() - 1 + base;  // column c of the run at vb[c]
  const double* const v = values.data() - 1;    // node k at v[k]
  const kv::PairView::Field col = pairs.field(1);
  int64_t k = first;
  if (kWideRunKernels && n - k >= 4 && col[t0 - (n - 1)] - col[t0 - k] == n - 1 - k) {
    subtract_pair_desc_avx2(vb + col[t0 - k], v + (t0 - k), v + (ub - k), n - k, me, mu);
    return;
  }
  for (; k < n; ++k) {
    const double x = v[t0 - k] * me + v[ub - k] * mu;
    if (x != 0.0) vb[col[t0 - k]] -= x;
  }
}

void apply_held_row(const SparseRows& s, int32_t r) {
  RowDirectory& d = *s.dir;
  RowDirectory::Entry& e = d.rows[static_cast<size_t>(r)];
  if (!e.held) return;
  std::vector<RowDirectory::Held>& list = d.held[static_cast<size_t>(r)];
  const int32_t* hc = d.hcols.data();
  const double* hv = d.hvals.data();
  const RowDirectory::Held* held = list.data();
  const int64_t n = static_cast<int64_t>(list.size());
  for (int64_t i = 0; i < n; ++i) {
    const RowDirectory::Held& h = held[i];
    const bool pair = h.last < 0;  // the next entry holds delta and g
    // A row's updates read source values far apart in the store: the next
    // one's are fetched while this one is applied.
    const int64_t next = i + (pair ? 2 : 1);
    if (next < n) {
      const RowDirectory::Held& hn = held[next];
      __builtin_prefetch(hc + hn.first);
      __builtin_prefetch(hv + hn.first);
      if (hn.last < 0) __builtin_prefetch(hv + hn.first + held[next + 1].first);
    }
    if (!pair) {
      add_into_run(s.values, e.base, hc, hv, h.first, h.last, h.f);
    } else {
      const RowDirectory::Held& h2 = held[i + 1];
      subtract_pair_run(s.values, e.base, hc, hv, h.first, -int64_t{h.last}, h.f, h2.f, h2.first);
      ++i;
    }
  }
  list.clear();
  e.held = false;
}

namespace {

// What applying row r's held updates reads first: its updates and the
// first one's source values.
void fetch_held_row(const SparseRows& s, int32_t r) {
  const RowDirectory& d = *s.dir;
  const std::vector<RowDirectory::Held>& list = d.held[static_cast<size_t>(r)];
  if (list.empty()) return;
  const RowDirectory::Held& h = list.front();
  __builtin_prefetch(&h);
  __builtin_prefetch(d.hcols.data() + h.first);
  __builtin_prefetch(d.hvals.data() + h.first);
}

}  // namespace

void apply_held(const SparseRows& s) {
  RowDirectory* d = s.dir;
  if (d == nullptr || d->listed.empty()) return;
  // Rows in storage order (they lie in position order).
  std::sort(d->listed.begin(), d->listed.end());
  const int64_t nrows = static_cast<int64_t>(d->listed.size());
  const auto one_row = [&](int64_t t) {
    const int32_t r = d->listed[static_cast<size_t>(t)];
    apply_held_row(s, r);
    d->rows[static_cast<size_t>(r)].listed = false;
  };
  const int64_t parts = d->held_work / kUpdatesPerThread;
  if (parts < 2 || d->nthreads < 2) {
    // The rows' entries and first updates are fetched a few rows ahead.
    for (int64_t t = 0; t < nrows; ++t) {
      if (t + 4 < nrows) {
        const size_t r4 = static_cast<size_t>(d->listed[size_t(t + 4)]);
        __builtin_prefetch(&d->rows[r4]);
        __builtin_prefetch(&d->held[r4]);
      }
      if (t + 2 < nrows) fetch_held_row(s, d->listed[static_cast<size_t>(t + 2)]);
      one_row(t);
    }
  } else {
    const int32_t nth = static_cast<int32_t>(std::min<int64_t>(parts, d->nthreads));
#pragma omp parallel for schedule(dynamic, 8) num_threads(nth)
    for (int64_t t = 0; t < nrows; ++t) one_row(t);
  }
  d->hcols.clear();
  d->hvals.clear();
  d->listed.clear();
  d->held_work = 0;
}

double zkvxilbll(const SparseRows& s, int64_t& t, int32_t u, bool verbose, int32_t& status,
                 int32_t unit) {
  // The copy reads row u, the chain test after it row u-1.
  if (s.dir != nullptr) {
    apply_held_row(s, u);
    if (u - 1 > s.neqd) apply_held_row(s, u - 1);
  }
  s.factrow(u) = t;
  if (s.rp(u - 1) + 1 >= s.rp(u)) {
    s.pairs(1, t) = 1;
    --t;
    return 0.0;
  }
  const int64_t first = s.lead(u), end = s.last(u);
  if (first > t) {
    if (verbose) units::write_line(unit, "ZKVXILBLL overlap" + list(u) + list(first) + list(t));
    status = fault::kPivotRowOverlap;
    return 0.0;
  }
  double last = 0.0;
  for (int64_t k = first; k <= end; ++k, --t) {
    const int32_t col = s.pairs(1, k);
    last = s.values(k);
    s.pairs(1, t) = col;
    s.values(t) = last;
    if (col >= u) {
      --t;
      break;
    }
  }
  return last;
}

namespace {

// Reports target columns missing from the structure: the factor would be
// wrong, so the caller ends the iteration with the status.
void report_missing(int64_t misses, const char* tag, int32_t pos, int32_t& status) {
  if (misses <= 0) return;
  units::write_line(units::kLog, std::string(tag) + list(pos) + list(misses));
  zkverror(std::string("Absorption fill element missing, ") + tag, errlev::kError);
  if (status == 0) status = fault::kFillMissingBase + static_cast<int32_t>(std::min<int64_t>(misses, 1000000));
}

}  // namespace

double zkvxilall(const SparseRows& s, int64_t& t, int32_t e, double thr_e, int32_t nthreads,
                 bool verbose, int32_t& status, int32_t unit, Rank2Wait* wait) {
  const int32_t u = e + 1;
  const int64_t t0 = t;
  const int64_t k0 = s.lead(e), e_end = s.last(e);
  const int64_t m = s.factrow(u);
  kv::RealView v = s.values;
  kv::PairView kp = s.pairs;

  // Steps 1 to 3: factor row of e, a leading cell of column 1, room.
  s.factrow(e) = t0;
  if (kp(1, k0) != 1) return 0.0;
  if (k0 + s.neq + e > t0) {
    if (verbose) units::write_line(unit, "ZKVXILALL overlap" + list(e) + list(k0) + list(t0));
    status = fault::kTwoRowOverlap;
    return 0.0;
  }

  // Step 4: the multiplier of u in row e.
  const double du = v(t0 + 1);
  const double l = kp(1, t0 + 2) == e ? v(t0 + 2) / du : 0.0;

  // Step 5: row e' = row e - l * row u, written downward from t0 up to its
  // diagonal.
  int64_t ie = k0, iu = m, w = t0;
  for (;;) {
    const int32_t ce = ie <= e_end ? kp(1, ie) : INT_MAX;
    const int32_t cu = iu > t0 ? kp(1, iu) : INT_MAX;
    if (ce == INT_MAX && cu == INT_MAX) break;
    int32_t col;
    double val;
    if (ce == cu) {
      col = ce;
      val = v(ie++) - l * v(iu--);
    } else if (ce < cu) {
      col = ce;
      val = v(ie++);
    } else {
      col = cu;
      val = -l * v(iu--);
    }
    kp(1, w) = col;
    v(w) = val;
    --w;
    if (col >= e) break;
  }
  t = w;
  const int64_t len = t0 - t;  // nodes of e'
  const double d = v(t + 1);

  // Step 6: the pivot test; a pivot equal to its threshold passes.
  if (!(thr_e > std::fabs(d))) {
    // Step 7: u's values aligned with the columns of e' (node k of e' at
    // t0 - k).  When u's copy holds exactly e''s columns and its own
    // diagonal they are read where they lie; otherwise an aligned copy goes
    // below the new cursor (scratch, values only).
    int64_t ub = m;  // b(k) = v(ub - k)
    if (m - t0 != len + 1) {
      int64_t ju = m;
      for (int64_t k = 0; k <= len - 2; ++k) {
        const int32_t col = kp(1, t0 - k);
        while (ju > t0 + 1 && kp(1, ju) < col) --ju;
        v(t - k) = (ju > t0 + 1 && kp(1, ju) == col) ? v(ju) : 0.0;
      }
      ub = t;
    }
    if (wait != nullptr) {
      // Steps 8 and 9 wait: e''s columns and values and u's aligned values
      // (which lie below the cursor) are copied.
      Rank2Store& st = *wait->store;
      wait->off = static_cast<int64_t>(st.col.size());
      wait->n = len - 2;
      for (int64_t k = 0; k <= len - 2; ++k) {
        st.col.push_back(kp(1, t0 - k));
        st.ve.push_back(v(t0 - k));
        st.vu.push_back(v(ub - k));
      }
      wait->d = d;
      wait->du = du;
      wait->fall11 = v(t0) * v(t0) / d + v(ub) * v(ub) / du;
      wait->e = e;
      wait->failed = false;
      return d;
    }
    // Step 8: the response row loses both right-hand-side terms.
    s.t(1, 1) -= v(t0) * v(t0) / d + v(ub) * v(ub) / du;

    // Step 9: rank-2 update of the rows of e''s columns; iteration i writes
    // only row c_i.  The part in the run of a row far below e is held back
    // (RowDirectory), the rest applied after the row's held updates.
    const int64_t n = len - 2;
    int64_t misses = 0;
    RowDirectory* dir = s.dir;
    if (dir != nullptr) dir->split.assign(static_cast<size_t>(n) + 1, -1);
    const int64_t hold_below = int64_t{e} - kHoldGap;
    const int32_t nth = nthreads > 1 ? loop_threads(nthreads, n) : 1;
#pragma omp parallel for schedule(static) num_threads(nth) reduction(+ : misses) if (nth > 1)
    for (int32_t i = 1; i <= static_cast<int32_t>(n); ++i) {
      const int32_t r = kp(1, t0 - i);
      const double me = v(t0 - i) / d, mu = v(ub - i) / du;
      const auto col_at = [&](int64_t k) { return kp(1, t0 - k); };
      const auto val_at = [&](int64_t k) { return v(t0 - k) * me + v(ub - k) * mu; };
      if (dir != nullptr && r > s.neqd) {
        const RowDirectory::Entry& en = row_entry(s, r);
        if (en.emptied) continue;
        if (r < hold_below && en.long_run) {
          int64_t k = 0;
          misses += subtract_before_run(s, en, r, int64_t{i} + 1, col_at, val_at, k);
          if (k <= i) dir->split[static_cast<size_t>(i)] = k;
          continue;
        }
        apply_held_row(s, r);
        // As subtract_into_row: the columns before the run by the walk,
        // those in it where they lie.
        int64_t k = 0;
        misses += subtract_before_run(s, en, r, int64_t{i} + 1, col_at, val_at, k);
        subtract_pair_into_run(v, en.base, kp, t0, ub, k, int64_t{i} + 1, me, mu);
        continue;
      }
      misses += subtract_into_row(s, r, int64_t{i} + 1, col_at, val_at);
    }
    if (dir != nullptr) {
      // The held parts: e''s columns and both rows' values, copied (u's
      // aligned values may lie below the cursor, which the next rows reuse).
      int64_t nheld = 0;
      while (nheld < n && kp(1, t0 - (nheld + 1)) < hold_below) ++nheld;
      bool any = false;
      for (int64_t i = 1; i <= nheld && !any; ++i) any = dir->split[static_cast<size_t>(i)] >= 0;
      if (any) {
        dir->hold_room();
        const int64_t off = static_cast<int64_t>(dir->hcols.size());
        const int64_t m = nheld + 1;  // source indices 0 .. nheld
        for (int64_t k = 0; k < m; ++k) dir->hcols.push_back(kp(1, t0 - k));
        for (int64_t k = 0; k < m; ++k) dir->hcols.push_back(kp(1, t0 - k));
        for (int64_t k = 0; k < m; ++k) dir->hvals.push_back(v(t0 - k));
        for (int64_t k = 0; k < m; ++k) dir->hvals.push_back(v(ub - k));
        for (int64_t i = 1; i <= nheld; ++i) {
          const int64_t k0 = dir->split[static_cast<size_t>(i)];
          if (k0 < 0) continue;
          const double me = v(t0 - i) / d, mu = v(ub - i) / du;
          hold_update(*dir, kp(1, t0 - i), off + k0, off + i + 1, me, mu, m);
        }
        if (static_cast<int64_t>(dir->hcols.size()) >= kHeldSource || dir->held_work >= kHeldWork)
          apply_held(s);
      }
    }
    report_missing(misses, "XILA error_837", e, status);
    return d;
  }

  if (wait != nullptr) {
    wait->failed = true;
    t = t0;
    return 0.0;
  }
  return zkvxilall_second_fails(s, t, e, nthreads, status);
}

double zkvxilall_second_fails(const SparseRows& s, int64_t& t, int32_t e, int32_t nthreads,
                              int32_t& status) {
  const int32_t u = e + 1;
  const int64_t t0 = s.factrow(e);
  const int64_t m = s.factrow(u);
  kv::RealView v = s.values;
  kv::PairView kp = s.pairs;
  const double du = v(t0 + 1);
  // Step 10: the second pivot fails.  e' is discarded; e keeps its
  // structure row, and the element (u, e) of u's copy is cleared, as e
  // drops out of the factor.
  t = t0;
  s.t(1, 1) -= v(m) * v(m) / du;

  // Step 11: rank-1 update by u alone of the rows below e.
  const int64_t n = (m - t0) - 2;
  int64_t misses = 0;
  const int32_t nth = nthreads > 1 ? loop_threads(nthreads, n) : 1;
#pragma omp parallel for schedule(static) num_threads(nth) reduction(+ : misses) if (nth > 1)
  for (int32_t i = 1; i <= static_cast<int32_t>(n); ++i) {
    const int32_t r = kp(1, m - i);
    if (r >= e) continue;
    if (s.dir != nullptr && r > s.neqd) apply_held_row(s, r);
    const double mu = v(m - i) / du;
    misses += subtract_into_row(
        s, r, int64_t{i} + 1, [&](int64_t k) { return kp(1, m - k); },
        [&](int64_t k) { return v(m - k) * mu; });
  }
  if (kp(1, t0 + 2) == e) v(t0 + 2) = 0.0;
  report_missing(misses, "XILA error_785", e, status);
  return 0.0;
}

int64_t rank2_row(const SparseRows& s, const Rank2Wait& w, int64_t i) {
  const Rank2Store& st = *w.store;
  const int32_t* col = st.col.data() + w.off;
  const double* ve = st.ve.data() + w.off;
  const double* vu = st.vu.data() + w.off;
  const int32_t r = col[i];
  const double me = ve[i] / w.d, mu = vu[i] / w.du;
  if (s.dir != nullptr && r > s.neqd) {
    if (row_entry(s, r).emptied) return 0;
    apply_held_row(s, r);
  }
  return subtract_into_row(
      s, r, i + 1, [&](int64_t k) { return col[k]; },
      [&](int64_t k) { return ve[k] * me + vu[k] * mu; });
}

void rank2_missing(int64_t misses, int32_t e, int32_t& status) {
  report_missing(misses, "XILA error_837", e, status);
}
