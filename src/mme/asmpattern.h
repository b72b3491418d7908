// The pattern of the residual cross-products in the equation area, kept
// from one assembly to the next so that no row is walked to add a value.
//
// The residual sections (zkvxxs) add the same elements to the same sparse
// rows in the same order in every iteration: which elements there are
// depends on the design rows and on the structure of R, not on the
// parameters.  The first assembly records, for every element it adds, the
// node that receives it; the later ones lay the recorded rows out again
// and add each value at its node.
//
// Recording finds an element through a hash table on (row, column) and,
// after the last section, leaves the area exactly as the sorted insertion
// (zkvlld, zkvlli) leaves it: the same nodes, numbered as that insertion
// numbers them, holding the same sums formed in the same order.  What runs
// after the sections (the denominator-df copy, the G-inverse, the ordering,
// a Lagrangian pre-pass that reads the nodes by number) therefore sees the
// same area either way.
//
// Replaying checks every element against the row and column recorded at
// its place in the sequence.  When they differ (a term left out, a record
// whose weight became zero, an inverse element that became exactly zero or
// stopped being so) the replay reports it and the caller assembles again,
// recording.
//
// Used by the caller of the sections: begin() on the cleared area, the
// sections with XxsArgs::pattern set, then end().  The G-inverse is added
// after end() in the usual way.
#pragma once

#include <cstdint>
#include <vector>

#include "mme/eqarea.h"

class AsmPattern {
 public:
  // Before the first section, on the area as eqarea_clear left it: lays the
  // recorded rows out when a pattern is kept that the area can hold without
  // passing the assembly's node limit (LX at most MAXLX / 3); records
  // otherwise.  LX stays at the heads while replaying.
  void begin(EqArea& a);
  bool replaying() const { return mode_ == Mode::replay; }
  // A replay has differed from the recording (the rest of it is refused).
  bool failed() const { return failed_; }

  // Sparse row of equation e > NEQD is about to take elements: the sorted
  // insertion gives a row that has not been started its diagonal node here.
  // False when a replay differs from the recording.
  bool start(EqArea& a, int32_t e) {
    const int32_t r = e - a.neqd;
    if (mode_ == Mode::replay) {
      if (started_[size_t(r)] != 0) return true;
      started_[size_t(r)] = 1;
      return next(r, e);
    }
    if (a.pairs(2, r) != -1) return true;
    const int32_t n = take_node(a);
    a.nodes(n) = 0.0;
    a.pairs(2, r) = n;  // started; the links are laid by end()
    insert(key(r, e), n);
    log_.push_back(n);
    return true;
  }

  // Value v into row e > NEQD (started), column 1 <= c <= e.  False when a
  // replay differs from the recording.
  bool add(EqArea& a, int32_t e, int32_t c, double v) {
    const int32_t r = e - a.neqd;
    if (mode_ == Mode::replay) {
      if (cursor_ >= log_.size()) return fail();
      // The nodes lie where the insertion numbered them: ask for the ones
      // a few elements ahead while this one is added.
      if (cursor_ + kAhead < log_.size()) {
        const int32_t ahead = log_[cursor_ + kAhead];
        __builtin_prefetch(&keyof_[size_t(ahead)]);
        __builtin_prefetch(&a.nodes(ahead), 1);
      }
      const int32_t n = log_[cursor_++];
      if (keyof_[size_t(n)] != key(r, c)) return fail();
      a.nodes(n) += v;
      return true;
    }
    int32_t n = r;  // column 1: the right-hand side, in the head
    if (c != 1) {
      const uint64_t k = key(r, c);
      n = find(k);
      if (n == 0) {
        // A new element is stored, not added (the insertion's own rule).
        n = take_node(a);
        a.nodes(n) = v;
        insert(k, n);
        log_.push_back(n);
        return true;
      }
    }
    a.nodes(n) += v;
    log_.push_back(n);
    return true;
  }

  // After the last section.  Recording: the rows linked in the insertion's
  // node numbering and kept.  Replaying: true when every recorded element
  // came, LX then set as the recording left it.  False when the replay
  // differed: the pattern is dropped, and the area must be cleared and
  // assembled again (begin() then records).
  bool end(EqArea& a);

  // Node of the diagonal of sparse row r (head r) as the sections left it,
  // 0 for a row they did not start; valid after end() returned true.
  int32_t diagonal(int64_t r) const { return r < int64_t(diag_.size()) ? diag_[size_t(r)] : 0; }

  // Drops the pattern (the model changed: terms left out or put back).
  void forget();

  // Elements recorded per assembly and nodes of the pattern (0: none kept).
  int64_t elements() const { return int64_t(log_.size()); }
  int64_t nodes() const { return lx_; }
  // Bytes kept between assemblies.
  int64_t bytes() const {
    return int64_t(log_.size() * sizeof(int32_t) + pairs_.size() * sizeof(int32_t) +
                   keyof_.size() * sizeof(uint64_t));
  }

 private:
  enum class Mode { none, record, replay };
  static constexpr size_t kAhead = 16;

  static uint64_t key(int32_t r, int32_t c) {
    return (uint64_t(uint32_t(r)) << 32) | uint32_t(c);
  }
  int32_t take_node(EqArea& a) { return static_cast<int32_t>(++a.lx); }
  bool fail() {
    failed_ = true;
    cursor_ = log_.size();
    return false;
  }
  bool next(int32_t r, int32_t c) {
    if (cursor_ >= log_.size()) return fail();
    return keyof_[size_t(log_[cursor_++])] == key(r, c) || fail();
  }

  // Open addressing on (row, column) keys; the node of each element while
  // recording (the node the element was created in, before end() renumbers).
  int32_t find(uint64_t k) const {
    size_t s = slot(k);
    while (keys_[s] != 0) {
      if (keys_[s] == k) return vals_[s];
      s = (s + 1) & mask_;
    }
    return 0;
  }
  void insert(uint64_t k, int32_t n);
  size_t slot(uint64_t k) const { return size_t((k * 0x9E3779B97F4A7C15ull) >> shift_); }
  void grow();
  void link(EqArea& a);

  Mode mode_ = Mode::none;
  bool failed_ = false;
  int32_t neq_ = 0, neqd_ = 0;
  int64_t lx_ = 0;                // LX after the sections (0: no pattern kept)
  std::vector<int32_t> log_;      // node of every element, in the order added
  std::vector<int32_t> pairs_;    // (column, next) of nodes 1..lx_, heads first
  std::vector<uint64_t> keyof_;   // (row, column) of nodes 0..lx_, as the table's keys
  std::vector<uint8_t> started_;  // replay: rows started in this assembly
  std::vector<int32_t> diag_;     // diagonal node of each head (0: not started)
  size_t cursor_ = 0;             // replay: the next element of log_
  // Recording only.
  std::vector<uint64_t> keys_;
  std::vector<int32_t> vals_;
  size_t mask_ = 0, count_ = 0;
  int shift_ = 64;
};
