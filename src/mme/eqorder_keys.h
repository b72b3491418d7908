// The keys of the elimination ordering's score choice, by position, with
// block figures for passing over positions that cannot change the choice.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

// The score choice's keys by position (score key, count key) with the least
// of each over blocks of 32 positions and over runs of 32 blocks, so that a
// search for the next position that can change the choice passes whole
// blocks at once instead of looking at every position.  The block figures are
// kept exact at every change of a key.
class ScoreKeys {
 public:
  static constexpr int32_t kShift = 5, kBlock = 1 << kShift;
  void resize(int32_t n) {
    const size_t np = static_cast<size_t>(n) + 1;
    const size_t nb = (np >> kShift) + 1, ns = (nb >> kShift) + 1;
    sk_.assign(np, 0);
    ck_.assign(np, 0);
    bs_.assign(nb, 0);
    bc_.assign(nb, 0);
    ss_.assign(ns, 0);
    sc_.assign(ns, 0);
  }
  bool sized() const { return !sk_.empty(); }
  int32_t score_key(int32_t p) const { return sk_[static_cast<size_t>(p)]; }
  int32_t count_key(int32_t p) const { return ck_[static_cast<size_t>(p)]; }
  // Write the keys of p without the block figures (rebuild follows).
  void put_raw(int32_t p, int32_t s, int32_t c) {
    sk_[static_cast<size_t>(p)] = s;
    ck_[static_cast<size_t>(p)] = c;
  }
  void rebuild() {
    for (size_t b = 0; b < bs_.size(); ++b) block(b);
    for (size_t r = 0; r < ss_.size(); ++r) run(r);
  }
  void set(int32_t p, int32_t s, int32_t c) {
    const size_t i = static_cast<size_t>(p);
    const int32_t s0 = sk_[i], c0 = ck_[i];
    sk_[i] = s;
    ck_[i] = c;
    const size_t b = i >> kShift, r = b >> kShift;
    // A key that rises above a block's least value, or that was it, makes the
    // block's figure be counted again.
    if ((s > s0 && s0 == bs_[b]) || (c > c0 && c0 == bc_[b])) {
      block(b);
      run(r);
      return;
    }
    if (s < bs_[b]) bs_[b] = s;
    if (c < bc_[b]) bc_[b] = c;
    if (s < ss_[r]) ss_[r] = s;
    if (c < sc_[r]) sc_[r] = c;
  }
  // The highest position q in lo..hi whose keys have sk(q) <= best or
  // ck(q) < cbest; lo - 1 when there is none.
  int32_t last_hit(int32_t lo, int32_t hi, int32_t best, int32_t cbest) const {
    const int32_t* sk = sk_.data();
    const int32_t* ck = ck_.data();
    int32_t q = hi;
    while (q >= lo) {
      // A run or block whose least keys cannot hit holds no hit at or
      // below q either, wherever q stands in it.
      const size_t b = static_cast<size_t>(q) >> kShift, r = b >> kShift;
      if (ss_[r] > best && sc_[r] >= cbest) {
        q = static_cast<int32_t>(r << (2 * kShift)) - 1;
        continue;
      }
      if (bs_[b] > best && bc_[b] >= cbest) {
        q = static_cast<int32_t>(b << kShift) - 1;
        continue;
      }
      const int32_t first = std::max(static_cast<int32_t>(b << kShift), lo);
      for (; q >= first; --q) {
        if (sk[q] <= best || ck[q] < cbest) return q;
      }
    }
    return lo - 1;
  }

 private:
  // The least of both keys over group g of the level below (kBlock
  // entries of sk/ck) into entry g of ls/lc.
  static void least(const std::vector<int32_t>& sk, const std::vector<int32_t>& ck, size_t g,
                    std::vector<int32_t>& ls, std::vector<int32_t>& lc) {
    const size_t a = g << kShift, e = std::min(a + kBlock, sk.size());
    int32_t s = INT32_MAX, c = INT32_MAX;
    for (size_t i = a; i < e; ++i) {
      s = std::min(s, sk[i]);
      c = std::min(c, ck[i]);
    }
    ls[g] = s;
    lc[g] = c;
  }
  void block(size_t b) { least(sk_, ck_, b, bs_, bc_); }
  void run(size_t r) { least(bs_, bc_, r, ss_, sc_); }
  std::vector<int32_t> sk_, ck_;  // keys by position
  std::vector<int32_t> bs_, bc_;  // least keys of each block
  std::vector<int32_t> ss_, sc_;  // least keys of each run of blocks
};
