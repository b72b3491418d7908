// Ci of the top block (the leading stretch of sparse positions whose factor
// rows fill most of their triangle: the separators at the root of the
// elimination) by dense block products.
//
// With U the unit triangle of the multipliers l(i, k) = c(i, k) D(i) over
// the positions and D the inverse pivots, Ci = U^-1 D U^-T, so a block I of
// rows follows from the rows before it:
//   Ci(I, <I) = -U(I,I)^-1 [L(I, <I) Ci(<I, <I) + L(I, dense) Ci(dense, <I)]
// one matrix product over all the rows before the block, and the block's own
// triangle from the recursion row by row.  The top block is held by block
// rows (each block's rows over all the columns up to the block's end, a row
// contiguous), so that the later sparse rows read a row of it directly.
//
// Ci is formed over the whole triangle (the entries off the factor's pattern
// too) as long as the blocks' rows are dense enough for the products to pay;
// the sparse rows read only entries on the pattern.  The blocks from the
// first one whose rows are sparse on are formed row by row over the
// pattern alone (a row's columns are the later positions it touches, among
// which every pair lies on the pattern), the entries off the pattern held
// as 0: no product over the whole triangle may follow them.  A position
// without a pivot has a zero row and column, and its factor row is left as
// it is (its right-hand-side cell 0), as the row recursion leaves it.  The
// products of a block are shared among threads by column blocks of a fixed
// width, each column block's sums in one fixed order, so the values do not
// depend on the number of threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "foundation/spareroom.h"
#include "reml/wvkernels.h"

class TopBlock {
 public:
  // Rows neqd+1..top of the factor, read through f.
  TopBlock(const FactorView& f, int32_t top);

  // Can the rows be formed this way?  Every row is empty, a diagonal alone,
  // or its diagonal first and its right-hand-side cell last.
  bool shaped() const;
  // Reals the block rows take.
  int64_t words() const { return off_.back(); }

  // Forms Ci of the top rows into `store` (words() reals) and writes each
  // row's values, and D, as the row recursion leaves them.  threads: at most
  // this many threads share the products.  spare: memory free until the
  // rows below the top block are formed (spare_words reals), which holds
  // the large work where it can: memory that is in use already costs no
  // first touch.
  void form(double* store, int32_t threads, double* spare = nullptr, int64_t spare_words = 0);

  // Rows formed over their pattern alone (the thin blocks at the end).
  int32_t pattern_rows() const { return pattern_rows_; }

  // Row j of Ci (columns neqd+1..j at offsets 1..j-neqd) for a position j
  // of the top block, once formed.
  const double* row(int32_t j) const { return stored_row(j); }
  // Row j of Ci against the dense positions 2..neqd (at offsets 0..neqd-2)
  // for a position j of the top block, once formed: the values its factor
  // row takes in its dense columns.
  const double* dense_row(int32_t j) const {
    return zdp_ + size_t(j - o_ - 1) * size_t(std::max(nd_, 0));
  }

  // Entries a group of pattern rows (rows of one level formed together)
  // holds at most; 1: each row alone (the same values).
  static inline int64_t group_entries = 100000;

  // Rows of a block: wide enough for matrix products at full speed, small
  // enough that the block's own triangle (row by row) stays cheap.
  static constexpr int32_t kBlock = 96;

 private:
  int32_t start(int32_t k) const { return 1 + k * kBlock; }
  int32_t end(int32_t k) const { return std::min(n_, (k + 1) * kBlock); }
  void gather(int32_t k);
  void products(int32_t k, int32_t threads);
  void own_triangle(int32_t k);
  void write_back(int32_t k);
  // Is block k better formed row by row over the pattern than by products?
  bool sparse_block(int32_t k) const;
  // A pattern row's work: its multipliers, its columns (top offsets, then
  // dense indices), its sums.
  struct PatternWork {
    std::vector<double> w, acc;
    std::vector<int32_t> col;
    int32_t q = 0, cnt = 0, nt = 0;  // the row, its entries, its top entries
  };
  // Row j's place in the store (column neqd+c at [c]), as row(j) reads it.
  double* stored_row(int32_t j) const {
    const int32_t q = j - o_;
    const int32_t k = (q - 1) / kBlock;
    return store_ + off_[size_t(k)] + int64_t(q - 1 - k * kBlock) * end(k) - 1;
  }
  // Top row q (1..n) over its pattern alone, from the rows before it, in
  // parts: the row cleared and its work laid out (false: no pivot, the
  // row left 0); entry p closed with its pair sum; a step from entry p
  // (its pair sums, with those of the next three where four are left,
  // each then closed; returns the next entry); the dense entries' pairs
  // and the row written.  The steps from entry 0 to the last top entry,
  // in turn, form the row.
  bool pattern_start(int32_t q, PatternWork& pw);
  void pattern_entry(PatternWork& pw, int32_t p, double sum) const;
  int32_t pattern_step(PatternWork& pw, int32_t p) const;
  void pattern_finish(PatternWork& pw);
  // Rows of one level formed together: their work, their steps by the
  // column of the step's first entry (highest first), each row's next
  // entry.
  struct PatternGroup {
    std::vector<PatternWork> rows;
    std::vector<uint64_t> events;
    std::vector<int32_t> next;
  };
  void pattern_group(const int32_t* qs, int32_t nq, PatternGroup& pg);
  // Rows first+1..n over their patterns, shared among threads by levels:
  // a row's level is one past the highest of the rows among its columns.
  void pattern_rows(int32_t first, int32_t threads);

  const FactorView& f_;
  int32_t o_ = 0, n_ = 0, nd_ = 0, nblocks_ = 0, pattern_rows_ = 0;
  int32_t complete_ = 0;  // the last of the leading complete rows (complete_rows)
  std::vector<int64_t> off_;  // block k's rows from off_[k]: end(k) reals a row
  double* store_ = nullptr;
  // Block work: multipliers against the earlier rows (rows x start-1), the
  // block's own triangle, against the dense positions; the products; the
  // block's own Ci.
  double* lw_ = nullptr;
  double* v_ = nullptr;
  std::vector<double> u_, ld_, p_, zb_;
  std::vector<double> rb_;  // rows of multipliers on their way into lw_
  // Ci of the top rows against the dense positions 2..neqd (n x nd) and of
  // the dense positions among themselves (nd x nd).
  double* zpd_ = nullptr;
  std::vector<double> zdd_;
  // zpd_ by rows (nd x n): a top row's dense values side by side.
  double* zdp_ = nullptr;
  // The spare memory that holds zpd_, zdp_, lw_ and v_, or storage of its
  // own where it cannot.
  kv::SpareRoom work_;
};
