// The wide kernels of the ordering's merges: the scan of a row for clique
// members and placed equations, the places of ascending keys in a row, and
// the split of the later placements about the last item.  Each comes in a
// plain form and in forms for 8 and 16 lanes; all forms give the same
// results, and the widest this processor runs is taken at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace eqscan {

enum Width : int { kPlain = 0, kAvx2 = 1, kAvx512 = 2 };

// The widest form this processor runs.
Width best();
// Whether this processor runs form w.
bool runs(Width w);

// From entry k of the ascending row old(0..m-1) up to the first entry above
// last: positions of clique members (state byte with bit 2) go to hits from
// hk on (hk grows) and their columns to vals alike, positions of placed
// equations (state byte exactly 1) to drops.  The plain form scans to that
// entry (or m); the wide forms may stop before it (where fewer entries than
// their lanes are left, or where their lanes reach beyond last), and the
// caller goes on with the plain form.  Returns the position where it
// stopped.  state must hold three readable bytes beyond the largest column;
// hits and vals room for m.
int32_t scan(Width w, const int32_t* old, int32_t k, int32_t m, int32_t last,
             const uint8_t* state, int32_t* hits, int32_t* vals, int32_t& hk,
             std::vector<int32_t>& drops);

// The plain scan with placed(c, st) telling a placed equation (column c,
// state byte st): members to hits and vals, placed ones to drops, from k to
// the first entry above last (or m).  Returns where it stopped.
template <class Placed>
inline int32_t scan_plain_by(const int32_t* old, int32_t k, int32_t m, int32_t last,
                             const uint8_t* state, int32_t* hits, int32_t* vals, int32_t& hk,
                             std::vector<int32_t>& drops, Placed placed) {
  int32_t h = hk;
  for (; k < m; ++k) {
    const int32_t c = old[k];
    if (c > last) break;
    const uint32_t st = state[c];
    hits[h] = k;
    vals[h] = c;
    h += static_cast<int32_t>(st >> 1);
    if (placed(c, st)) drops.push_back(k);
  }
  hk = h;
  return k;
}

// The length of the common start of a(0..n-1) and b(0..n-1).
int32_t same_prefix(Width w, const int32_t* a, const int32_t* b, int32_t n);

// The first place in old(0..n-1) whose entry is not below t (n when none),
// by halving without branches on the entries.
inline int32_t lower_bound(const int32_t* old, int32_t n, int32_t t) {
  if (n <= 0) return 0;
  const int32_t* b = old;
  while (n > 1) {
    const int32_t half = n / 2;
    b = b[half] < t ? b + half : b;
    n -= half;
  }
  return static_cast<int32_t>(b - old) + (*b < t ? 1 : 0);
}

// For each of the n ascending keys, the first place in old(lo..hi-1) whose
// entry is not below it (hi when none).
void lower_bounds(Width w, const int32_t* old, int32_t lo, int32_t hi, const int32_t* keys,
                  int32_t n, int32_t* out);

// Of the placements log(from..to-1): the least above last (INT32_MAX: none);
// those at or below it go to low, in log order (room for to - from + 16), and
// their number to nlow.
int32_t split(Width w, const int32_t* log, size_t from, size_t to, int32_t last, int32_t* low,
              int32_t& nlow);

}  // namespace eqscan
