// The steps of the elimination ordering that change the adjacency rows, and
// the row store they work on.
//
// Works on the ordering's arrays (see eqorder.h): the rows, the counts in
// iw(1,.), the cached scores in iw(2,.), the positions in ipos.  Nothing here
// takes memory beyond the caller's node space and one scratch row: released
// entries are accounted on the free chain, and a placed equation's entries
// stay in other rows until a merge meets them.
#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <omp.h>

#include "foundation/messages.h"
#include "foundation/units.h"
#include "mme/eqorder.h"
#include "mme/eqorder_scan.h"


namespace {

// Weight of an equation as a neighbour: a group head stands for its members too.
inline int32_t weight_of(kv::PairView isz, int32_t e) {
  const int32_t m = isz(2, e);
  return 1 + (m > 0 ? m : 0);
}

inline void exchange(kv::PairView ipos, int32_t p, int32_t q) {
  if (p == q) return;
  const int32_t a = ipos(2, p);
  const int32_t b = ipos(2, q);
  ipos(2, p) = b;
  ipos(1, b) = p;
  ipos(2, q) = a;
  ipos(1, a) = q;
}

}  // namespace

// ---- the row store ----------------------------------------------------------

EqRows::EqRows(int32_t* pool, int64_t pool_len, int32_t neqd, int32_t neq)
    : pool_(pool), pool_len_(pool_len), neqd_(neqd), neq_(neq) {
  const size_t n = static_cast<size_t>(std::max(neq - neqd, 0)) + 1;
  meta_.assign(n, RowMeta{});
  // Three bytes beyond the last equation's: the wide scan reads four at once.
  state_.assign(static_cast<size_t>(std::max(neq, 0)) + 4, 0);
}

// A row written afresh: its bound is its least placed entry.
void EqRows::settle_fresh(size_t k) {
  if (!track_placed) bounds_ok_ = false;
  int32_t c = INT32_MAX;
  const int32_t* row = pool_ + meta_[k].start;
  for (int32_t i = 0; i < meta_[k].len; ++i) {
    if ((state_[static_cast<size_t>(row[i])] & kPlaced) != 0) {
      c = row[i];
      break;
    }
  }
  settle(k, c);
}

bool EqRows::contains(int32_t e, int32_t c) const {
  const int32_t* b = cols(e);
  return std::binary_search(b, b + size(e), c);
}

int32_t EqRows::sparse_size(int32_t e) const {
  const int32_t* b = cols(e);
  const int32_t* end = b + size(e);
  return static_cast<int32_t>(end - std::upper_bound(b, end, neqd_));
}

// Move the live rows to the front of the pool, each without spare room or
// with all the room it has (rows being filled keep theirs).
void EqRows::compact(bool keep_room) {
  // The live rows by place (places are distinct), sorted with their places
  // beside them rather than looked up at every comparison.
  struct Placed {
    int64_t start;
    size_t k;
  };
  std::vector<Placed> order;
  order.reserve(meta_.size());
  for (size_t k = 1; k < meta_.size(); ++k) {
    if (meta_[k].len > 0) order.push_back(Placed{meta_[k].start, k});
  }
  std::sort(order.begin(), order.end(),
            [](const Placed& a, const Placed& b) { return a.start < b.start; });
  int64_t top = 0;
  for (const Placed& pl : order) {
    const size_t k = pl.k;
    if (meta_[k].start != top) {
      std::memmove(pool_ + top, pool_ + meta_[k].start, sizeof(int32_t) * static_cast<size_t>(meta_[k].len));
      meta_[k].start = top;
    }
    if (!keep_room) meta_[k].cap = meta_[k].len;
    top += meta_[k].cap;
  }
  for (size_t k = 1; k < meta_.size(); ++k) {
    if (meta_[k].len == 0) meta_[k].cap = 0;
  }
  top_ = top;
}

bool EqRows::room_for(int64_t want) {
  if (soft_top_ == 0) soft_top_ = 2 * top_ + (int64_t{1} << 20);
  if (top_ + want <= soft_top_) return false;
  compact(true);
  soft_top_ = 2 * top_ + want + (int64_t{1} << 20);
  return true;
}

// Room for `need` entries in row e, keeping its present entries unless
// `keep` is off (the caller writes the whole row afresh).
bool EqRows::reserve(int32_t e, int64_t need, bool exact, bool keep) {
  const size_t k = idx(e);
  if (meta_[k].cap >= need) return true;
  // A growing row gets spare room, so that it moves only now and then.
  int64_t want = exact ? need : need + need / 2 + 4;
  room_for(want);
  if (meta_[k].cap >= need) return true;
  if (top_ + want > pool_len_) {
    compact();
    if (meta_[k].cap >= need) return true;
    if (top_ + want > pool_len_) want = need;
    if (top_ + want > pool_len_) return false;
  }
  if (keep && meta_[k].len > 0) {
    std::memmove(pool_ + top_, pool_ + meta_[k].start, sizeof(int32_t) * static_cast<size_t>(meta_[k].len));
  }
  meta_[k].start = top_;
  meta_[k].cap = static_cast<int32_t>(want);
  top_ += want;
  return true;
}

bool EqRows::assign(int32_t e, const int32_t* c, int32_t n, int32_t extra) {
  const size_t k = idx(e);
  meta_[k].len = 0;
  if (!reserve(e, static_cast<int64_t>(n) + extra, true)) return false;
  if (n > 0) std::memcpy(pool_ + meta_[k].start, c, sizeof(int32_t) * static_cast<size_t>(n));
  meta_[k].len = n;
  settle_fresh(k);
  return true;
}

void EqRows::release_row(int32_t e) {
  const size_t k = idx(e);
  release(meta_[k].len);
  meta_[k].len = 0;
  meta_[k].cap = 0;
  settle(k, INT32_MAX);
}

void EqRows::keep_first(int32_t e) {
  const size_t k = idx(e);
  if (meta_[k].len <= 1) return;
  release(meta_[k].len - 1);
  meta_[k].len = 1;
}

bool EqRows::remove(int32_t e, int32_t c) {
  const size_t k = idx(e);
  int32_t* b = pool_ + meta_[k].start;
  int32_t* end = b + meta_[k].len;
  int32_t* it = std::lower_bound(b, end, c);
  if (it == end || *it != c) return false;
  if (meta_[k].len == 1) return true;  // a row's only entry stays where it is
  std::memmove(it, it + 1, sizeof(int32_t) * static_cast<size_t>(end - it - 1));
  --meta_[k].len;
  release(1);
  return true;
}

namespace {

// The entries the wide scan of quick_changes reads to place the items in a
// row: those up to the last item, none when the row holds every column from
// the first item to the last (seen at once where no gap comes before the
// first).  A pedigree's rows often hold the clique with gaps and are scanned
// far; a crossed model's rows mostly hold it whole.
int64_t scan_words(const int32_t* old, int32_t m, const int32_t* items, int32_t n) {
  const int32_t last = items[n - 1];
  const int64_t g = int64_t{items[0]} - old[0];
  if (g >= 0 && g < m && old[g] == items[0]) {
    const int64_t q = g + (int64_t{last} - items[0]);
    if (q < m && old[q] == last) return 0;
  }
  return std::clamp<int64_t>(int64_t{last} - old[0] + 1, 0, m);
}

// Node accounting of a merge as a running balance of takes over releases
// and its highest value: from nfree = F, a merge whose balance peaks at P
// raises used by max(0, P - F), the rest of its takes come off the free chain.
struct Tallied {
  int64_t balance = 0;
  int64_t peak = 0;
  void take() {
    if (++balance > peak) peak = balance;
  }
  void release() { --balance; }
};

#ifndef NDEBUG
// Node accounting done one node at a time, as a linked row would.
struct Stepwise {
  int64_t used, nfree;
  void take() {
    if (nfree > 0) {
      --nfree;
    } else {
      ++used;
    }
  }
  void release() { ++nfree; }
};

// The rule of a merge as the walk of a linked row, replayed on the run
// old(0..m-1) into out: below the last item, entries of placed equations are
// dropped (each gives its node back, except the row's last entry, whose node
// takes the next item instead); every other insertion takes a node.  Entries
// above the last item are not looked at.  Returns the merged length; count
// grows by the inserted weights.  Checked builds hold every merge to it.
template <class Acct>
int32_t walk(const int32_t* old, int32_t m, const int32_t* items, int32_t n, kv::PairView iflag,
             kv::PairView isz, int32_t* out, int32_t& count, Acct& acct) {
  int32_t o = 0, i = 0, j = 0;
  int32_t added = 0;
  while (j < n) {
    const int32_t t = items[j];
    if (i < m) {
      const int32_t c = old[i];
      if (c < t) {
        if (iflag(1, c) == -1) {
          if (i == m - 1) {
            out[o++] = t;
            added += weight_of(isz, t);
            ++j;
          } else {
            acct.release();
          }
          ++i;
          continue;
        }
        out[o++] = c;
        ++i;
        continue;
      }
      if (c == t) {
        out[o++] = c;
        ++i;
        ++j;
        continue;
      }
    }
    acct.take();
    out[o++] = t;
    added += weight_of(isz, t);
    ++j;
  }
  while (i < m) out[o++] = old[i++];
  count += added;
  return o;
}
#endif

// The releases (dropped entries) and takes (new items) of a merge in column
// order, as the walk meets them; the last entry's node handed on to the next
// item counts as a release followed by a take, which leaves the node figures
// as they were.  Returns the weight of the new items.
int32_t tally(const int32_t* old, const int32_t* items, const std::vector<int32_t>& drops,
              const std::vector<int32_t>& news, kv::PairView isz, Tallied& acct) {
  const size_t nd = drops.size(), nn = news.size();
  size_t a = 0, b = 0;
  int32_t added = 0;
  while (a < nd || b < nn) {
    if (b == nn || (a < nd && old[drops[a]] < items[news[b]])) {
      acct.release();
      ++a;
    } else {
      acct.take();
      added += weight_of(isz, items[news[b]]);
      ++b;
    }
  }
  return added;
}

}  // namespace

// A merge touches only the row's entries up to the last item, and each of
// those only to look up its equation's state byte (clique member, placed):
// members are collected in order, so the items missing from them are the new
// ones, and placed equations that are no item go.  The row is then rebuilt
// from runs of its entries and the few changes.
bool EqRows::merge(int32_t e, const int32_t* items, int32_t n, kv::PairView iflag, kv::PairView isz,
                   int32_t& count) {
  mark_items(items, n);
  const bool ok = merge_marked(e, items, n, iflag, isz, count);
  unmark_items(items, n);
  return ok;
}

void EqRows::mark_items(const int32_t* items, int32_t n) {
  if (!track_placed) bounds_ok_ = false;
  placed_item_ = INT32_MAX;
  for (int32_t j = 0; j < n; ++j) {
    uint8_t& st = state_[static_cast<size_t>(items[j])];
    if ((st & kPlaced) != 0) placed_item_ = std::min(placed_item_, items[j]);
    st |= kMember;
  }
}

void EqRows::unmark_items(const int32_t* items, int32_t n) {
  for (int32_t j = 0; j < n; ++j) state_[static_cast<size_t>(items[j])] &= static_cast<uint8_t>(~kMember);
}

// The merge of one row with the clique marked: changes found, then the
// node figures and count, then the row rebuilt.
int32_t EqRows::merge_row(size_t k, const int32_t* old, int32_t m, const int32_t* items, int32_t n,
                          kv::PairView iflag, kv::PairView isz, Changes& ch, int32_t* out,
                          int64_t& balance, int64_t& peak, int32_t& added, int32_t& clean) const {
  balance = peak = 0;
  added = 0;
  clean = meta_[k].clean;
  if (n == 0 || !changes_of(k, old, m, items, n, iflag, ch, clean)) return -1;
  Tallied acct;
  added = tally(old, items, ch.drops, ch.news, isz, acct);
  balance = acct.balance;
  peak = acct.peak;
  build_row(old, m, items, ch, out);
  return m - static_cast<int32_t>(ch.drops.size()) + static_cast<int32_t>(ch.news.size());
}

bool EqRows::merge_marked(int32_t e, const int32_t* items, int32_t n, kv::PairView iflag,
                          kv::PairView isz, int32_t& count) {
  const size_t k = idx(e);
  const int32_t m = meta_[k].len;
  const int32_t* old = pool_ + meta_[k].start;
#ifndef NDEBUG
  // The walk of a linked row on a copy of the row, to hold the merge to.
  std::vector<int32_t> ref(static_cast<size_t>(m) + static_cast<size_t>(n) + 1);
  Stepwise sw{used, nfree};
  int32_t radded = 0;
  const int32_t rlen = n > 0 ? walk(old, m, items, n, iflag, isz, ref.data(), radded, sw)
                             : (std::copy(old, old + m, ref.data()), m);
  const int32_t count0 = count;
  const auto check = [&]() {
    assert(count - count0 == radded);
    assert(sw.used == used && sw.nfree == nfree);
    assert(meta_[k].len == rlen && std::equal(ref.data(), ref.data() + rlen, pool_ + meta_[k].start));
  };
#endif
  Changes& ch = changes_;
  int32_t clean = meta_[k].clean;
  if (n == 0 || !changes_of(k, old, m, items, n, iflag, ch, clean)) {  // nothing new, nothing dropped
    settle(k, clean);
#ifndef NDEBUG
    check();
#endif
    return true;
  }
  if (ch.quick && !ch.drops.empty()) ++quick_drops;
  Tallied acct;
  const int32_t added = tally(old, items, ch.drops, ch.news, isz, acct);
  const int32_t o = m - static_cast<int32_t>(ch.drops.size()) + static_cast<int32_t>(ch.news.size());
  const int64_t rise = std::max<int64_t>(0, acct.peak - nfree);
  used += rise;
  nfree += rise - acct.balance;
  count += added;
  if (meta_[k].cap >= o) {
    // Room for the merged row where it stands: the dropped entries are
    // closed up from the front, then the entries from each insertion point
    // up move back, from the end of the row.
    int32_t* row = pool_ + meta_[k].start;
    int32_t len = m;
    const size_t nd = ch.drops.size();
    if (nd > 0) {
      int32_t w = ch.drops[0];
      for (size_t a = 0; a < nd; ++a) {
        const int32_t from = ch.drops[a] + 1;
        const int32_t to = a + 1 < nd ? ch.drops[a + 1] : m;
        if (to > from) {
          std::memmove(row + w, row + from, sizeof(int32_t) * static_cast<size_t>(to - from));
          w += to - from;
        }
      }
      len = w;
      // Insertion points in the closed-up row.
      size_t a = 0;
      for (int32_t& at : ch.at) {
        while (a < nd && ch.drops[a] < at) ++a;
        at -= static_cast<int32_t>(a);
      }
    }
    int32_t src = len, dst = o;
    for (size_t b = ch.news.size(); b-- > 0;) {
      const int32_t at = ch.at[b];
      const int32_t run = src - at;
      dst -= run;
      if (run > 0 && dst != at) {
        std::memmove(row + dst, row + at, sizeof(int32_t) * static_cast<size_t>(run));
      }
      row[--dst] = items[ch.news[b]];
      src = at;
    }
    meta_[k].len = o;
  } else if (const int64_t want = static_cast<int64_t>(o) + o / 2 + 4;
             (room_for(want), top_ + want <= pool_len_)) {
    // The row moves above the pool's top, with room to grow (as reserve
    // would move it), and is built there.
    build_row(pool_ + meta_[k].start, m, items, ch, pool_ + top_);
    meta_[k].start = top_;
    meta_[k].cap = static_cast<int32_t>(want);
    top_ += want;
    meta_[k].len = o;
  } else {
    if (scratch_.size() < static_cast<size_t>(o)) scratch_.resize(static_cast<size_t>(o));
    build_row(pool_ + meta_[k].start, m, items, ch, scratch_.data());
    if (!reserve(e, o, false, false)) return false;
    std::memcpy(pool_ + meta_[k].start, scratch_.data(), sizeof(int32_t) * static_cast<size_t>(o));
    meta_[k].len = o;
  }
  settle(k, clean);
#ifndef NDEBUG
  check();
#endif
  return true;
}

// The positions (in old) of the entries that go, and the numbers (in items)
// of the items new to the row; false when there is neither.  One pass over
// the entries up to the last item, each looking up its equation's state byte
// (clique member, placed): members are collected in order, so the items
// missing from that list are the new ones.  The only branch on the data, a
// placed equation, is rarely taken.
bool EqRows::find_changes(const int32_t* old, int32_t m, const int32_t* items, int32_t n,
                          kv::PairView iflag, Changes& ch) const {
  ch.drops.clear();
  ch.news.clear();
  ch.at.clear();
  if (ch.hits.size() < static_cast<size_t>(m)) ch.hits.resize(static_cast<size_t>(m));
  if (ch.vals.size() < static_cast<size_t>(m)) ch.vals.resize(static_cast<size_t>(m));
  int32_t* hits = ch.hits.data();
  int32_t* vals = ch.vals.data();
  const uint8_t* state = state_.data();
  const int32_t last = items[n - 1];
  int32_t h = 0;
  int32_t i = 0;
  if (track_placed) {
    int32_t k = 0;
    if (width != eqscan::kPlain && m >= 8) {
      k = eqscan::scan(width, old, 0, m, last, state, hits, vals, h, ch.drops);
    }
    i = eqscan::scan(eqscan::kPlain, old, k, m, last, state, hits, vals, h, ch.drops);
  } else {
    i = eqscan::scan_plain_by(old, 0, m, last, state, hits, vals, h, ch.drops,
                              [&](int32_t c, uint32_t st) { return (st == 0) & (iflag(1, c) == -1); });
  }
  if (h < n) {
    // The members found are items in order: up to the first item that
    // differs from the member in its place, the items are all found, and
    // that item is new.  It goes between the members found before and
    // after it.
    int32_t q = 0, j = 0;
    for (;;) {
      const int32_t run = eqscan::same_prefix(width, items + j, vals + q, std::min(n - j, h - q));
      j += run;
      q += run;
      if (j >= n) break;
      const int32_t lo = q > 0 ? hits[q - 1] + 1 : 0;
      const int32_t hi = q < h ? hits[q] : i;
      ch.news.push_back(j);
      ch.at.push_back(lo + eqscan::lower_bound(old + lo, hi - lo, items[j]));
      ++j;
    }
  }
  return !ch.drops.empty() || !ch.news.empty();
}

// The changes of a merge into row k, and in clean the row's bound after it.
bool EqRows::changes_of(size_t k, const int32_t* old, int32_t m, const int32_t* items, int32_t n,
                        kv::PairView iflag, Changes& ch, int32_t& clean) const {
  const int32_t last = items[n - 1];
  int32_t above = INT32_MAX;
  ch.quick = quick_changes(k, old, m, items, n, ch, above) != 0;
  if (ch.quick) {
    clean = std::min({meta_[k].clean, above, placed_item_});
    return !ch.news.empty() || !ch.drops.empty();
  }
  const bool changed = find_changes(old, m, items, n, iflag, ch);
  clean = clean_after(k, old, m, last);
  return changed;
}

// The bound of row k after a merge walked it up to the last item: the
// placed entries up to there are gone (but placed items), those above are
// the earlier ones above both the old bound and the last item, and the
// later ones above the last item.  Where the later ones are many, the
// row's entries above the last item are looked at instead.
int32_t EqRows::clean_after(size_t k, const int32_t* old, int32_t m, int32_t last) const {
  if (!bounds_ok_) return 0;
  const size_t from = static_cast<size_t>(meta_[k].seen), to = placed_log_.size();
  int32_t c = std::min(placed_item_, std::max(meta_[k].clean, last == INT32_MAX ? last : last + 1));
  if (to - from <= static_cast<size_t>(m) + 16) {
    for (size_t j = from; j < to; ++j) {
      const int32_t p = placed_log_[j];
      if (p > last) c = std::min(c, p);
    }
    return c;
  }
  c = placed_item_;
  for (const int32_t* it = std::upper_bound(old, old + m, last); it != old + m; ++it) {
    if ((state_[static_cast<size_t>(*it)] & kPlaced) != 0) return std::min(c, *it);
  }
  return c;
}

// The changes of a merge found from the items alone, when the row is known
// to hold no placed entry up to the last item but those placed since its
// bound was set: those at or below the last item are looked up in the row
// (with the shortcuts they become the drops, without them the row is
// walked).  Each
// item is looked for from where the one before was found; in a run of
// consecutive columns its place is known at once.  Returns 0 when it cannot
// tell (the caller walks the row), else 1 with the changes, and in `above`
// the least later placement above the last item.
int EqRows::quick_changes(size_t k, const int32_t* old, int32_t m, const int32_t* items, int32_t n,
                          Changes& ch, int32_t& above) const {
  const int32_t last = items[n - 1];
  // A row only four times the clique or shorter is walked.
  if (!bounds_ok_ || !track_placed || last >= meta_[k].clean || static_cast<int64_t>(n) * 4 > m) return 0;
  const size_t from = static_cast<size_t>(meta_[k].seen), to = placed_log_.size();
  if (to - from > static_cast<size_t>(m)) return 0;
  ch.drops.clear();
  ch.news.clear();
  ch.at.clear();
  // The later placements: the least above the last item, and those at or
  // below it (which are looked up in the row).
  const int32_t* log = placed_log_.data();
  const size_t nlog = to - from;
  if (ch.low.size() < nlog + 16) ch.low.resize(nlog + 16);
  int32_t* low = ch.low.data();
  int32_t nlow = 0;
  const int32_t ab = eqscan::split(width, log, from, to, last, low, nlow);
  if (nlow > 0) {
    if (!use_shortcuts) {
      // Without the shortcuts a row that holds one of them is walked.
      for (int32_t j = 0; j < nlow; ++j) {
        if (std::binary_search(old, old + m, low[j])) return 0;
      }
    } else {
      // Sorted, they are found in one pass through the row up to the
      // highest (each entry costs a sixteenth of a look-up there, where a
      // walk looks up every entry's state; sorting many costs more than
      // the walk).
      if (static_cast<int64_t>(nlow) * 8 > m + 64) return 0;
      std::sort(low, low + nlow);
      if (ch.lowat.size() < static_cast<size_t>(nlow)) ch.lowat.resize(static_cast<size_t>(nlow));
      int32_t* lowat = ch.lowat.data();
      const int32_t hi = static_cast<int32_t>(
          std::clamp<int64_t>(static_cast<int64_t>(low[nlow - 1]) - old[0] + 1, 0, m));
      eqscan::lower_bounds(width, old, 0, hi, low, nlow, lowat);
      for (int32_t j = 0; j < nlow; ++j) {
        const int32_t at = lowat[j];
        // A placed item stays.
        if (at < m && old[at] == low[j] && state_[static_cast<size_t>(low[j])] == kPlaced) {
          ch.drops.push_back(at);
        }
      }
    }
  }
  above = ab;
  if (m == 0) {
    for (int32_t j = 0; j < n; ++j) {
      ch.news.push_back(j);
      ch.at.push_back(0);
    }
    return 1;
  }
  // A row holding item t at place p and the last item at p + last - t holds
  // every column between them (its columns ascend without repeats), so the
  // items from t on are all in it.  Rows that have met most of the clique's
  // columns before usually hold it so from the first item on: then the
  // merge adds nothing and the items need no look-up.
  const auto rest_held = [&](int64_t p, int32_t t) {
    const int64_t q = p + (static_cast<int64_t>(last) - t);
    return q < m && old[q] == last;
  };
  {
    // The first item is at g = items[0] - old[0] or before (at g where the
    // row starts without a gap).
    const int64_t g = static_cast<int64_t>(items[0]) - old[0];
    const int64_t reach = std::clamp<int64_t>(g + 1, 0, m);
    const int64_t p = g >= 0 && g < m && old[g] == items[0]
                          ? g
                          : std::lower_bound(old, old + reach, items[0]) - old;
    if (p < m && old[p] == items[0] && rest_held(p, items[0])) return 1;
  }
  if (use_shortcuts && width != eqscan::kPlain) {
    // The places of all items in one pass through the row: item t lies at
    // t - old[0] or before.
    const int32_t hi =
        static_cast<int32_t>(std::clamp<int64_t>(static_cast<int64_t>(last) - old[0] + 1, 0, m));
    if (ch.hits.size() < static_cast<size_t>(n)) ch.hits.resize(static_cast<size_t>(n));
    int32_t* lb = ch.hits.data();
    eqscan::lower_bounds(width, old, 0, hi, items, n, lb);
    for (int32_t j = 0; j < n; ++j) {
      if (lb[j] >= m || old[lb[j]] != items[j]) {
        ch.news.push_back(j);
        ch.at.push_back(lb[j]);
      }
    }
    return 1;
  }
  // Entries from pos on follow prev (the entry before pos, or one below the
  // first) by one column at least, so t is at g = pos - 1 + t - prev or
  // before.  Where the row runs on without a gap it is at g, found without
  // waiting for the loads of the items before.
  int32_t pos = 0;
  int64_t prev = static_cast<int64_t>(old[0]) - 1;
  for (int32_t j = 0; j < n; ++j) {
    const int32_t t = items[j];
    const int64_t g = pos - 1 + (t - prev);
    if (g < m && old[g] == t) {
      pos = static_cast<int32_t>(g) + 1;
      prev = t;
      continue;
    }
    // Otherwise the first entry not below t lies in pos..min(g, m): gallop
    // from pos, then halve.
    const int64_t reach = std::min<int64_t>(g + 1, m);
    int64_t lo = pos, step = 1, top = lo;
    while (top < reach && old[top] < t) {
      lo = top + 1;
      top = lo + step;
      step *= 2;
    }
    top = std::min(top, reach);
    const int32_t lb = static_cast<int32_t>(std::lower_bound(old + lo, old + top, t) - old);
    if (lb < m && old[lb] == t) {
      // Past a gap the row may run on to the last item.
      if (rest_held(lb, t)) break;
      pos = lb + 1;
      prev = t;
    } else {
      ch.news.push_back(j);
      ch.at.push_back(lb);
      pos = lb;
      prev = lb > 0 ? old[lb - 1] : static_cast<int64_t>(old[0]) - 1;
    }
  }
  return 1;
}

// The merged row: old without the dropped entries, with the new items.
void EqRows::build_row(const int32_t* old, int32_t m, const int32_t* items, const Changes& ch,
                       int32_t* out) {
  const size_t nd = ch.drops.size(), nn = ch.news.size();
  size_t a = 0, b = 0;
  int32_t i = 0, o = 0;
  while (a < nd || b < nn) {
    // Entries up to the next change are copied as a run; an item goes in
    // before the entry at its place.
    const int32_t pd = a < nd ? ch.drops[a] : m;
    const int32_t pi = b < nn ? ch.at[b] : m;
    const int32_t stop = std::min(pd, pi);
    if (stop > i) {
      std::memcpy(out + o, old + i, sizeof(int32_t) * static_cast<size_t>(stop - i));
      o += stop - i;
      i = stop;
    }
    if (b < nn && pi <= pd) {
      out[o++] = items[ch.news[b]];
      ++b;
    } else {
      ++i;
      ++a;
    }
  }
  if (m > i) std::memcpy(out + o, old + i, sizeof(int32_t) * static_cast<size_t>(m - i));
}

int32_t EqRows::merge_clique(const int32_t* items, int32_t f1, int32_t n, kv::PairView iflag,
                             kv::PairView isz, kv::PairView iw, int64_t capacity) {
  // A row's count changes only by its own merge, so which rows merge is
  // known before any of them does.
  auto selected = [&](int32_t o) { return f1 > 2 || iw(1, o) < 10 * n + 1000; };
  mark_items(items, n);
  int32_t rc = -1;
  if (threads > 1 && n - f1 >= 1) {
    int64_t words = 0;
    for (int32_t i = f1; i <= n; ++i) {
      const int32_t o = items[i - 1];
      if (!selected(o)) continue;
      // A row that quick_changes may take costs about its items, and with
      // the wide scan the entries up to the last item.
      const int32_t m = size(o);
      const bool quick = bounds_ok_ && track_placed && static_cast<int64_t>(n) * 4 <= m &&
                         items[n - 1] < meta_[idx(o)].clean;
      const bool scanned = quick && use_shortcuts && width != eqscan::kPlain;
      const int64_t cost = !quick ? m : scanned ? scan_words(cols(o), m, items, n) : n;
      words += cost + n;
    }
    if (words >= parallel_words) {
      std::vector<char> sel(static_cast<size_t>(n) + 1, 0);
      for (int32_t i = f1; i <= n; ++i) sel[static_cast<size_t>(i)] = selected(items[i - 1]) ? 1 : 0;
      rc = merge_threaded(items, f1, n, iflag, isz, iw, capacity, sel, words);
    }
  }
  if (rc < 0) {
    rc = 0;
    // The rows lie about the pool in no order: the next row's figures and
    // first entries, and the figures of the one after, are asked for while
    // this one merges.
    if (f1 <= n) __builtin_prefetch(&meta_[idx(items[f1 - 1])]);
    if (f1 < n) __builtin_prefetch(&meta_[idx(items[f1])]);
    for (int32_t i = f1; i <= n; ++i) {
      const int32_t o = items[i - 1];
      if (i + 2 <= n) __builtin_prefetch(&meta_[idx(items[i + 1])]);
      if (i < n) {
        const int32_t* next = pool_ + meta_[idx(items[i])].start;
        __builtin_prefetch(next);
        __builtin_prefetch(next + 16);
      }
      if (n + used >= capacity) {
        rc = 1;
        break;
      }
      if (selected(o) && !merge_marked(o, items, n, iflag, isz, iw(1, o))) {
        rc = 1;
        break;
      }
    }
  }
  unmark_items(items, n);
  return rc;
}

struct EqRows::Merged {
  int64_t start = 0;     // the row's place before the merge
  int32_t cap = 0;       // and its room
  int32_t len = 0;       // merged length
  int32_t added = 0;     // weight the count grows by
  int64_t balance = 0;   // takes less releases
  int64_t peak = 0;      // highest running balance
  int32_t clean = 0;     // the row's bound after the merge
};

// The threads merge the rows at once, each row from its place (old) into
// its place after the merge (new): the same place, through a scratch row of
// the thread, when the row has room for all its entries and all the items
// and no capacity stop can come in this elimination (each merge takes at
// most n nodes); otherwise a fresh place above the pool's top.  Then the
// merges are replayed in row order, as one thread would make them: the
// capacity check before each row, the tallies applied to (used, nfree)
// (from nfree = F a merge whose running balance peaks at P raises used by
// max(0, P - F)); the rows from a stop on go back to their old places, which
// their merges only read.  Returns -1, having changed nothing but the pool's
// layout, when the pool cannot take the fresh places.
int32_t EqRows::merge_threaded(const int32_t* items, int32_t f1, int32_t n, kv::PairView iflag,
                               kv::PairView isz, kv::PairView iw, int64_t capacity,
                               const std::vector<char>& sel, int64_t words) {
  std::vector<int32_t> list;
  list.reserve(static_cast<size_t>(n - f1 + 1));
  for (int32_t i = f1; i <= n; ++i) {
    if (sel[static_cast<size_t>(i)]) list.push_back(i);
  }
  const int32_t nlist = static_cast<int32_t>(list.size());
  const bool no_stop = used + n + static_cast<int64_t>(nlist) * n < capacity;
  auto room = [&](int32_t o) { return static_cast<int64_t>(meta_[idx(o)].len) + n; };
  auto in_place = [&](int32_t o) { return no_stop && meta_[idx(o)].cap >= room(o); };
  // Fresh places: with room to grow where the rows stay put otherwise, just
  // enough where the pool is short or every row moves (counted again when
  // the rows were closed up, which takes rooms away).
  int64_t fresh = 0, spare = 0;
  const auto count_fresh = [&]() {
    fresh = spare = 0;
    for (int32_t i : list) {
      const int32_t o = items[i - 1];
      if (in_place(o)) continue;
      fresh += room(o);
      spare += no_stop ? room(o) / 2 + 4 : 0;
    }
  };
  count_fresh();
  if (room_for(fresh + spare)) count_fresh();
  if (top_ + fresh + spare > pool_len_) {
    compact();
    count_fresh();
    if (top_ + fresh + spare > pool_len_) spare = 0;
    // With room for every row and every item, no row could have run out of
    // pool one by one either.
    if (top_ + fresh > pool_len_) return -1;
  }
  std::vector<Merged> jobs(static_cast<size_t>(n) + 1);
  for (int32_t i : list) {
    const int32_t o = items[i - 1];
    const size_t k = idx(o);
    Merged& jb = jobs[static_cast<size_t>(i)];
    jb.start = meta_[k].start;
    jb.cap = meta_[k].cap;
    if (in_place(o)) continue;
    const int64_t want = room(o) + (spare > 0 ? room(o) / 2 + 4 : 0);
    meta_[k].start = top_;
    meta_[k].cap = static_cast<int32_t>(want);
    top_ += want;
  }
  const int32_t nt = static_cast<int32_t>(
      std::clamp<int64_t>(2 * words / std::max<int64_t>(parallel_words, 1), 2, threads));
  if (tscratch_.size() < static_cast<size_t>(nt)) tscratch_.resize(static_cast<size_t>(nt));
  if (tchanges_.size() < static_cast<size_t>(nt)) tchanges_.resize(static_cast<size_t>(nt));
#pragma omp parallel num_threads(nt)
  {
    const size_t me = static_cast<size_t>(omp_get_thread_num());
    std::vector<int32_t>& scratch = tscratch_[me];
    Changes& ch = tchanges_[me];
#pragma omp for schedule(dynamic, 1)
    for (int32_t q = 0; q < nlist; ++q) {
      const int32_t i = list[static_cast<size_t>(q)];
      Merged& jb = jobs[static_cast<size_t>(i)];
      const size_t k = idx(items[i - 1]);
      const int32_t m = meta_[k].len;
      const int32_t* old = pool_ + jb.start;
      const bool same = meta_[k].start == jb.start;
      if (same && scratch.size() < static_cast<size_t>(m + n)) scratch.resize(static_cast<size_t>(m + n));
      int32_t* out = same ? scratch.data() : pool_ + meta_[k].start;
      const int32_t o =
          merge_row(k, old, m, items, n, iflag, isz, ch, out, jb.balance, jb.peak, jb.added, jb.clean);
      if (o < 0) {
        jb.len = m;
        if (!same) std::memcpy(out, old, sizeof(int32_t) * static_cast<size_t>(m));
      } else {
        jb.len = o;
        if (same) std::memcpy(pool_ + meta_[k].start, out, sizeof(int32_t) * static_cast<size_t>(o));
      }
    }
  }

  int32_t rc = 0;
  for (int32_t i = f1; i <= n; ++i) {
    if (n + used >= capacity) {
      // Only rows merged into fresh places can be here.
      rc = 1;
      for (int32_t r = i; r <= n; ++r) {
        if (!sel[static_cast<size_t>(r)]) continue;
        const size_t k = idx(items[r - 1]);
        meta_[k].start = jobs[static_cast<size_t>(r)].start;
        meta_[k].cap = jobs[static_cast<size_t>(r)].cap;
      }
      break;
    }
    if (!sel[static_cast<size_t>(i)]) continue;
    const Merged& jb = jobs[static_cast<size_t>(i)];
    const int32_t o = items[i - 1];
    iw(1, o) += jb.added;
    const int64_t rise = std::max<int64_t>(0, jb.peak - nfree);
    used += rise;
    nfree += rise - jb.balance;
    meta_[idx(o)].len = jb.len;
    settle(idx(o), jb.clean);
  }
  return rc;
}

// ---- the steps ----------------------------------------------------------------

int32_t zkvell(EqRows& rows, kv::IntView items, int32_t nitems, int32_t e, int32_t& count,
               kv::PairView iflag, kv::PairView isz) {
  rows.merge(e, items.data(), nitems, iflag, isz, count);
  return 0;
}

int32_t zkveab(EqRows& rows, kv::PairView isz, int64_t capacity, kv::PairView iw, kv::IntView work,
               kv::PairView ipos, kv::PairView iflag, int32_t neqd, int32_t low, int32_t high,
               int32_t target, int32_t curpos, int32_t weight, int32_t& nabs, kv::IntView absorbed,
               int32_t /*diag_unit*/, int32_t* ncollected) {
  nabs = 0;
  if (ncollected != nullptr) *ncollected = 0;
  const int32_t e = ipos(2, curpos);

  // 1. The equation takes the target position.
  exchange(ipos, target, curpos);

  // 2. No neighbour: nothing else changes.
  if (iw(1, e) <= 1) return 0;
  iw(1, e) -= weight;

  // 3. Collect the neighbours still to be ordered (and the dense ones); the
  //    equations in the active region lose the eliminated weight.
  int32_t n = 0;
  bool ascending = true;
  const int32_t* row = rows.cols(e);
  const int32_t len = rows.size(e);
  for (int32_t k = 0; k < len; ++k) {
    const int32_t f = row[k];
    if (f < 1) continue;
    const int32_t p = ipos(1, f);
    if (p > high) continue;
    if (p > neqd) {
      if (p < low || f == e) continue;
      iw(1, f) -= weight;
    }
    if (n > 0 && f <= work(n)) ascending = false;
    work(++n) = f;
  }
  if (ncollected != nullptr) *ncollected = n;
  if (!ascending) {
    std::string line = fmt::format(" VEAB equation {} position {} count {} list", e, target,
                                   iw(1, e));
    for (int32_t i = 1; i <= n; ++i) line += fmt::format(" {}", work(i));
    // The details always go to the log, whatever the trace stream.
    kv::units::write_line(kv::units::kLog, line);
    zkverror("Equation ordering aborted! Please report. VEAB ", errlev::kWarning);
    return 1;
  }

  // 4. Cached scores of the short neighbour rows are stale now.
  int32_t f1 = n;
  for (int32_t i = 1; i <= n; ++i) {
    if (work(i) > neqd) {
      f1 = i;
      break;
    }
  }
  for (int32_t i = f1; i <= n; ++i) {
    const int32_t f = work(i);
    if (f > neqd && iw(1, f) < n + 10) iw(2, f) = 0;
  }

  // 5. Release the whole row.
  rows.release_row(e);

  // 6. At most one sparse neighbour: no fill.
  if (n == 0 || work(n) <= neqd || f1 == n) return 0;

  // 7. The neighbours become a clique.  With fewer than two dense members, a
  //    row already far longer than the clique is left as it is.
  if (rows.merge_clique(work.data(), f1, n, iflag, isz, iw, capacity) != 0) return 1;

  // 8. Neighbours whose rows are now exactly the clique go with it.
  if (n < 2) return 0;
  for (int32_t i = n; i >= 2; --i) {
    const int32_t f = work(i);
    if (f <= neqd) break;
    if (iw(1, f) > iw(1, e)) {
      iflag(2, f) = 0;
    } else if (nabs < 500) {
      absorbed(++nabs) = f;
    }
  }
  if (nabs == 0) return 0;
  int32_t sum = 0;
  for (int32_t i = 1; i <= nabs; ++i) sum += weight_of(isz, absorbed(i));
  for (int32_t i = 1; i <= n; ++i) iw(1, work(i)) -= sum;
  return 0;
}

void zkvedr(EqRows& rows, kv::PairView iw, kv::PairView ipos, int32_t /*neqd*/, int32_t& bottom,
            int32_t high, int32_t curpos, int32_t decrement) {
  const int32_t e = ipos(2, curpos);
  exchange(ipos, bottom, curpos);
  ++bottom;
  if (iw(1, e) <= 1) return;
  for (int32_t p = bottom; p <= high; ++p) {
    const int32_t f = ipos(2, p);
    if (rows.remove(f, e)) iw(1, f) -= decrement;
  }
}
