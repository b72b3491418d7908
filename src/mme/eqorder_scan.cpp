// The wide kernels of the ordering's merges (see eqorder_scan.h).
#include "mme/eqorder_scan.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <vector>

#include <immintrin.h>

namespace eqscan {

namespace {

// Asked for where they are needed: the widest form may be wanted while
// the program's statics are set up.
bool has512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}
bool has2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

// For each mask of eight lanes, the lanes it sets in ascending order (the
// rest zero): the permutation that packs the set lanes to the front.
constexpr std::array<uint64_t, 256> make_packs() {
  std::array<uint64_t, 256> t{};
  for (uint32_t mask = 0; mask < 256; ++mask) {
    uint64_t v = 0;
    int o = 0;
    for (uint32_t lane = 0; lane < 8; ++lane) {
      if ((mask >> lane) & 1u) v |= static_cast<uint64_t>(lane) << (8 * o++);
    }
    t[mask] = v;
  }
  return t;
}
constexpr std::array<uint64_t, 256> kPacks = make_packs();

// Store the lanes of v that mask sets, packed, at out (all eight lanes are
// written); returns their number.
__attribute__((target("avx2"))) inline int32_t pack_store(int32_t* out, __m256i v, uint32_t mask) {
  const __m256i perm = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<int64_t>(kPacks[mask])));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(v, perm));
  return __builtin_popcount(mask);
}

__attribute__((target("avx2"))) inline uint32_t lanes_of(__m256i v) {
  return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(v)));
}

int32_t scan_plain(const int32_t* old, int32_t k, int32_t m, int32_t last, const uint8_t* state,
                   int32_t* hits, int32_t* vals, int32_t& hk, std::vector<int32_t>& drops) {
  return scan_plain_by(old, k, m, last, state, hits, vals, hk, drops,
                       [](int32_t, uint32_t st) { return st == 1; });
}

// The positions of the lanes g sets from k on, to drops (rare: kept out of
// the loop, whose vectors would otherwise not stay in registers).
__attribute__((noinline)) void add_drops(std::vector<int32_t>& drops, int32_t k, uint32_t g) {
  for (; g != 0; g &= g - 1) drops.push_back(k + __builtin_ctz(g));
}

// Eight entries at a time while the eighth is not above last: their state
// bytes are loaded one by one into a word (a gather of eight is slower on
// processors without AVX-512), whose member and placed bits are then
// gathered into masks by a multiplication.
__attribute__((target("avx2"))) int32_t scan_avx2(const int32_t* old, int32_t k, int32_t m,
                                                  int32_t last, const uint8_t* state,
                                                  int32_t* hits, int32_t* vals, int32_t& hk,
                                                  std::vector<int32_t>& drops) {
  constexpr uint64_t kLow = 0x0101010101010101ull;
  // Bit 8i of a word to bit 56 + i: the eight low bits of the bytes into
  // the top byte.
  constexpr uint64_t kGather = 0x0102040810204080ull;
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  int32_t h = hk;
  for (; k + 8 <= m && old[k + 7] <= last; k += 8) {
    uint64_t w = 0;
    for (int l = 0; l < 8; ++l) w |= static_cast<uint64_t>(state[old[k + l]]) << (8 * l);
    const uint32_t mem = static_cast<uint32_t>((((w >> 1) & kLow) * kGather) >> 56);
    const uint32_t gone = static_cast<uint32_t>(((w & ~(w >> 1) & kLow) * kGather) >> 56);
    pack_store(vals + h, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(old + k)), mem);
    h += pack_store(hits + h, _mm256_add_epi32(lanes, _mm256_set1_epi32(k)), mem);
    if (gone != 0) add_drops(drops, k, gone);
  }
  hk = h;
  return k;
}

__attribute__((target("avx512f"))) int32_t scan_avx512(const int32_t* old, int32_t k, int32_t m,
                                                       int32_t last, const uint8_t* state,
                                                       int32_t* hits, int32_t* vals, int32_t& hk,
                                                       std::vector<int32_t>& drops) {
  const __m512i vlast = _mm512_set1_epi32(last);
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i low = _mm512_set1_epi32(0xff);
  const __m512i member = _mm512_set1_epi32(2);
  const __m512i placed = _mm512_set1_epi32(1);
  for (; k + 16 <= m; k += 16) {
    const __m512i c = _mm512_loadu_si512(old + k);
    const __mmask16 in = _mm512_cmple_epi32_mask(c, vlast);
    const __m512i st = _mm512_and_si512(
        _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), in, c, state, 1), low);
    const __mmask16 mem = _mm512_mask_test_epi32_mask(in, st, member);
    const __mmask16 gone = _mm512_mask_cmpeq_epi32_mask(in, st, placed);
    _mm512_mask_compressstoreu_epi32(vals + hk, mem, c);
    _mm512_mask_compressstoreu_epi32(hits + hk, mem, _mm512_add_epi32(lanes, _mm512_set1_epi32(k)));
    hk += __builtin_popcount(mem);
    for (uint32_t g = gone; g != 0; g &= g - 1) drops.push_back(k + __builtin_ctz(g));
    if (in != 0xffff) return k + __builtin_popcount(in);
  }
  return k;
}

// Each key searched for from the place of the one before.
void lower_bounds_plain(const int32_t* old, int32_t lo, int32_t hi, const int32_t* keys,
                        int32_t n, int32_t* out) {
  const int32_t* at = old + lo;
  for (int32_t j = 0; j < n; ++j) {
    at = std::lower_bound(at, old + hi, keys[j]);
    out[j] = static_cast<int32_t>(at - old);
  }
}

// In one pass through the row: the sixteen entries that hold a key's place
// are found by moving on from the last key's, and its place is the count of
// the entries below it.  (A search per key waits for each of its loads in
// turn, where the pass streams.)
__attribute__((target("avx2"))) void lower_bounds_avx2(const int32_t* old, int32_t lo, int32_t hi,
                                                       const int32_t* keys, int32_t n,
                                                       int32_t* out) {
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  int32_t i = lo;
  for (int32_t j = 0; j < n; ++j) {
    const int32_t t = keys[j];
    while (i + 16 <= hi && old[i + 15] < t) i += 16;
    const __m256i vt = _mm256_set1_epi32(t);
    uint32_t below;
    if (i + 16 <= hi) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(old + i));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(old + i + 8));
      below = lanes_of(_mm256_cmpgt_epi32(vt, a)) | (lanes_of(_mm256_cmpgt_epi32(vt, b)) << 8);
    } else {
      const int32_t r = hi - i;
      const __m256i ma = _mm256_cmpgt_epi32(_mm256_set1_epi32(r), lanes);
      const __m256i mb = _mm256_cmpgt_epi32(_mm256_set1_epi32(r - 8), lanes);
      const __m256i a = _mm256_maskload_epi32(old + i, ma);
      const __m256i b = _mm256_maskload_epi32(old + i + 8, mb);
      below = (lanes_of(_mm256_cmpgt_epi32(vt, a)) & lanes_of(ma)) |
              ((lanes_of(_mm256_cmpgt_epi32(vt, b)) & lanes_of(mb)) << 8);
    }
    out[j] = i + __builtin_popcount(below);
  }
}

__attribute__((target("avx512f"))) void lower_bounds_avx512(const int32_t* old, int32_t lo,
                                                            int32_t hi, const int32_t* keys,
                                                            int32_t n, int32_t* out) {
  int32_t i = lo;
  for (int32_t j = 0; j < n; ++j) {
    const int32_t t = keys[j];
    while (i + 16 <= hi && old[i + 15] < t) i += 16;
    const int32_t r = std::min(hi - i, 16);
    const __mmask16 valid = static_cast<__mmask16>(r >= 16 ? 0xffff : (1u << std::max(r, 0)) - 1);
    const __m512i v = _mm512_maskz_loadu_epi32(valid, old + i);
    out[j] = i + __builtin_popcount(_mm512_mask_cmplt_epi32_mask(valid, v, _mm512_set1_epi32(t)));
  }
}

int32_t split_plain(const int32_t* log, size_t from, size_t to, int32_t last, int32_t* low,
                    int32_t& nlow) {
  int32_t ab = INT32_MAX;
  int32_t nl = 0;
  for (size_t j = from; j < to; ++j) {
    const int32_t p = log[j];
    ab = std::min(ab, p > last ? p : INT32_MAX);
    low[nl] = p;
    nl += p <= last ? 1 : 0;
  }
  nlow = nl;
  return ab;
}

__attribute__((target("avx2"))) int32_t split_avx2(const int32_t* log, size_t from, size_t to,
                                                   int32_t last, int32_t* low, int32_t& nlow) {
  const __m256i vlast = _mm256_set1_epi32(last);
  const __m256i none = _mm256_set1_epi32(INT32_MAX);
  __m256i vmin = none;
  int32_t nl = 0;
  size_t j = from;
  for (; j + 8 <= to; j += 8) {
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(log + j));
    const __m256i gt = _mm256_cmpgt_epi32(p, vlast);
    vmin = _mm256_min_epi32(vmin, _mm256_blendv_epi8(none, p, gt));
    nl += pack_store(low + nl, p, ~lanes_of(gt) & 0xffu);
  }
  int32_t tail = 0;
  const int32_t ab = split_plain(log, j, to, last, low + nl, tail);
  nlow = nl + tail;
  __m128i m4 = _mm_min_epi32(_mm256_castsi256_si128(vmin), _mm256_extracti128_si256(vmin, 1));
  m4 = _mm_min_epi32(m4, _mm_shuffle_epi32(m4, 0x4e));
  m4 = _mm_min_epi32(m4, _mm_shuffle_epi32(m4, 0xb1));
  return std::min(ab, _mm_cvtsi128_si32(m4));
}

__attribute__((target("avx512f"))) int32_t split_avx512(const int32_t* log, size_t from,
                                                        size_t to, int32_t last, int32_t* low,
                                                        int32_t& nlow) {
  const __m512i vlast = _mm512_set1_epi32(last);
  __m512i vmin = _mm512_set1_epi32(INT32_MAX);
  int32_t nl = 0;
  size_t j = from;
  for (; j + 16 <= to; j += 16) {
    const __m512i p = _mm512_loadu_si512(log + j);
    const __mmask16 gt = _mm512_cmpgt_epi32_mask(p, vlast);
    vmin = _mm512_mask_min_epi32(vmin, gt, vmin, p);
    const __mmask16 le = static_cast<__mmask16>(~gt);
    _mm512_mask_compressstoreu_epi32(low + nl, le, p);
    nl += __builtin_popcount(le);
  }
  if (j < to) {
    const __mmask16 valid = static_cast<__mmask16>((1u << (to - j)) - 1);
    const __m512i p = _mm512_maskz_loadu_epi32(valid, log + j);
    const __mmask16 gt = _mm512_mask_cmpgt_epi32_mask(valid, p, vlast);
    vmin = _mm512_mask_min_epi32(vmin, gt, vmin, p);
    const __mmask16 le = static_cast<__mmask16>(valid & ~gt);
    _mm512_mask_compressstoreu_epi32(low + nl, le, p);
    nl += __builtin_popcount(le);
  }
  nlow = nl;
  alignas(64) int32_t lane[16];
  _mm512_store_si512(lane, vmin);
  return *std::min_element(lane, lane + 16);
}

// Eight at a time while all eight agree; the caller looks at the rest.
__attribute__((target("avx2"))) int32_t same_prefix_avx2(const int32_t* a, const int32_t* b,
                                                         int32_t n) {
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const uint32_t eq = lanes_of(_mm256_cmpeq_epi32(x, y));
    if (eq != 0xff) return i + __builtin_ctz(~eq);
  }
  return i;
}

}  // namespace

Width best() { return has512() ? kAvx512 : has2() ? kAvx2 : kPlain; }

bool runs(Width w) { return w == kPlain || (w == kAvx2 && has2()) || (w == kAvx512 && has512()); }

int32_t scan(Width w, const int32_t* old, int32_t k, int32_t m, int32_t last,
             const uint8_t* state, int32_t* hits, int32_t* vals, int32_t& hk,
             std::vector<int32_t>& drops) {
  switch (w) {
    case kAvx512:
      return scan_avx512(old, k, m, last, state, hits, vals, hk, drops);
    case kAvx2:
      return scan_avx2(old, k, m, last, state, hits, vals, hk, drops);
    default:
      return scan_plain(old, k, m, last, state, hits, vals, hk, drops);
  }
}

int32_t same_prefix(Width w, const int32_t* a, const int32_t* b, int32_t n) {
  int32_t i = 0;
  if (w != kPlain) i = same_prefix_avx2(a, b, n);
  for (; i < n && a[i] == b[i]; ++i) {
  }
  return i;
}

void lower_bounds(Width w, const int32_t* old, int32_t lo, int32_t hi, const int32_t* keys,
                  int32_t n, int32_t* out) {
  switch (w) {
    case kAvx512:
      lower_bounds_avx512(old, lo, hi, keys, n, out);
      return;
    case kAvx2:
      lower_bounds_avx2(old, lo, hi, keys, n, out);
      return;
    default:
      lower_bounds_plain(old, lo, hi, keys, n, out);
  }
}

int32_t split(Width w, const int32_t* log, size_t from, size_t to, int32_t last, int32_t* low,
              int32_t& nlow) {
  switch (w) {
    case kAvx512:
      return split_avx512(log, from, to, last, low, nlow);
    case kAvx2:
      return split_avx2(log, from, to, last, low, nlow);
    default:
      return split_plain(log, from, to, last, low, nlow);
  }
}

}  // namespace eqscan
