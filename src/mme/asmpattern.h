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
// Recording notes the (row, column) of every element in the order added
// and nothing else; end() then sorts the elements by row, finds each row's
// distinct columns with a dense marker, and numbers the nodes exactly as
// the sorted insertion (zkvlld, zkvlli) numbers them, and the caller
// assembles once more, replaying.  The area it leaves is the insertion's:
// the same nodes in the same numbering, holding the same sums formed in
// the same order.  What runs after the sections (the denominator-df copy,
// the G-inverse, the ordering, a Lagrangian pre-pass that reads the nodes
// by number) therefore sees the same area either way.
//
// Replaying checks every element against the row and column recorded at
// its place in the sequence.  When they differ (a term left out, a record
// whose weight became zero, an inverse element that became exactly zero or
// stopped being so) the replay reports it and the caller assembles again,
// recording.
//
// Lanes.  A long recording made by sections that all cross each record
// with itself (a diagonal R) is kept split by rows into lanes, one per
// thread: lane t owns a contiguous range of equations, dense ones
// included, and holds the nodes of its rows' elements in the order they
// were added.  Such a replay runs one lane per thread, each walking every
// record but adding only into its own rows, so that every sum takes its
// terms in the order the recording added them, whatever the thread count.
// A section that replays through add() refuses a pattern kept in lanes
// (in_order()), and the caller records again, in one lane.
//
// Kept sums.  Where nothing the sections read has changed since the last
// assembly (the caller describes what it read in words: parameters,
// responses, the equations left out, what the area held before), what they
// added is the same to the last bit, and the caller may keep it: the area's
// values as the replay left them (dense triangle, then the nodes; the node
// pairs are the pattern's own) with the log-likelihood and the count of
// records skipped, put back by a later assembly of the same words instead
// of running the sections.  Forgetting the pattern drops them.
//
// Used by the caller of the sections: begin() on the cleared area, the
// sections with XxsArgs::pattern set, then end(); while end() is false the
// caller clears the area, puts back what the sections added to the dense
// triangle and the log-likelihood, and runs them again (after begin(), or
// without the pattern when plain() says so).  The G-inverse is added after
// end() returned true, in the usual way.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "mme/eqarea.h"

// The allocator of the pattern's large tables: an element made without a
// value is left as the memory holds it, so that a table is first written
// (its pages first taken) by the threads that fill it, not zeroed first by
// one.
template <class T>
struct LeftAsIs : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = LeftAsIs<U>;
  };
  LeftAsIs() = default;
  template <class U>
  LeftAsIs(const LeftAsIs<U>&) {}
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    if constexpr (sizeof...(A) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
template <class T>
using AsIsVector = std::vector<T, LeftAsIs<T>>;

class AsmPattern {
 public:
  // Before the first section, on the area as eqarea_clear left it: lays the
  // recorded rows out when a pattern is kept that the area can hold without
  // passing the assembly's node limit (LX at most MAXLX / 3); records
  // otherwise.  LX stays at the heads while replaying or recording.
  void begin(EqArea& a);
  bool replaying() const { return mode_ == Mode::replay; }
  bool recording() const { return mode_ == Mode::record; }
  // A replay has differed from the recording (the rest of it is refused).
  bool failed() const { return failed_; }
  // The recording needs more nodes than the area may take: the caller
  // assembles without the pattern, which stops where the limit is passed.
  bool plain() const { return plain_; }

  // Sparse row of equation e > NEQD is about to take elements: the sorted
  // insertion gives a row that has not been started its diagonal node here.
  // False when a replay differs from the recording.
  bool start(EqArea& a, int32_t e) {
    const int32_t r = e - a.neqd;
    if (started_[size_t(r)] != 0) return true;
    started_[size_t(r)] = 1;
    if (mode_ == Mode::replay) return next(r, e);
    note(r, e);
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
        __builtin_prefetch(narrow_ ? static_cast<const void*>(&keyof32_[size_t(ahead)])
                                   : static_cast<const void*>(&keyof_[size_t(ahead)]));
        __builtin_prefetch(&a.nodes(ahead), 1);
      }
      const int32_t n = log_[cursor_++];
      if (!holds_key(n, r, c)) return fail();
      a.nodes(n) += v;
      return true;
    }
    note(r, c);
    return true;
  }

  // Lanes of a replay (0: none, the elements in one sequence).
  int lanes() const { return int(lane_at_.size()) - 1 > 0 ? int(lane_at_.size()) - 1 : 0; }
  // One lane's place in a replay, carried by the thread that runs it.
  struct Lane {
    int64_t at = 0, end = 0;     // the next element of log_, and the lane's end
    int32_t first = 0, last = 0; // the equations the lane owns
    bool ok = true;
  };
  // Lane t as the last section left it; lane_done() takes it back (not by
  // two threads at once).
  Lane lane(int t) const {
    return Lane{lane_cur_[size_t(t)], lane_at_[size_t(t) + 1], lane_eq_[size_t(t)],
                lane_eq_[size_t(t) + 1] - 1, true};
  }
  void lane_done(int t, const Lane& l) {
    lane_cur_[size_t(t)] = l.at;
    if (!l.ok) failed_ = true;
  }
  // start() and add() for a row the lane owns.
  bool start(EqArea& a, Lane& l, int32_t e) {
    const int32_t r = e - a.neqd;
    if (started_[size_t(r)] != 0) return true;
    started_[size_t(r)] = 1;
    if (l.at >= l.end || !holds_key(log_[size_t(l.at)], r, e)) return l.ok = false;
    ++l.at;
    return true;
  }
  bool add(EqArea& a, Lane& l, int32_t e, int32_t c, double v) {
    const int32_t r = e - a.neqd;
    if (l.at >= l.end) return l.ok = false;
    if (l.at + int64_t{kAhead} < l.end) {
      const int32_t ahead = log_[size_t(l.at) + kAhead];
      __builtin_prefetch(narrow_ ? static_cast<const void*>(&keyof32_[size_t(ahead)])
                                 : static_cast<const void*>(&keyof_[size_t(ahead)]));
      __builtin_prefetch(&a.nodes(ahead), 1);
    }
    const int32_t n = log_[size_t(l.at++)];
    if (!holds_key(n, r, c)) return l.ok = false;
    a.nodes(n) += v;
    return true;
  }
  // Recording: k elements added into dense equation e (they weigh in the
  // split into lanes).
  void dense(int32_t e, int64_t k) {
    if (mode_ == Mode::record) dense_[size_t(e)] += k;
  }
  // A section that adds its elements in one sequence (through add()):
  // a recording is not split into lanes, and a replay kept in lanes is
  // refused.
  void in_order() {
    if (mode_ == Mode::record) laneable_ = false;
    if (mode_ == Mode::replay && lanes() > 0) fail();
  }
  // Lanes of the next recordings: `lanes` of them (0: the threads) when a
  // recording has at least `from` elements on at least `from` nodes; from
  // `from` elements on the numbering is shared by the threads too, and a
  // section of at least from / 16 records per thread may record on them.
  void split(int lanes, int64_t from) {
    want_lanes_ = lanes;
    lanes_from_ = from;
  }
  // Threads that may record a section of n records (1: none but the caller).
  int record_threads(int32_t n) const;

  // Recording: room for `more` elements to come (an upper bound), so that
  // the notes are not moved as they grow.
  void expect(int64_t more);

  // Recording by threads, for a section whose records may be walked in
  // consecutive stretches: walk(notes, lo, hi) visits records lo .. hi as
  // the section does, calling notes.start(e), notes.add(e, c) and
  // notes.dense(e, k) where it would call start(), add() and dense(); it
  // adds no value.  The notes come out as one walk of every record in turn
  // would leave them (a row's start noted at its first record), whatever
  // the threads: the records are walked twice, once to count each
  // stretch's notes and the rows it starts, once to write the notes at
  // their place.  Returns the number of notes the section added.
  class Stretch;
  template <class Walk>
  int64_t record_in_stretches(int threads, int32_t n, Walk&& walk);

  // After the last section.  Recording: the rows numbered and linked as the
  // insertion leaves them and kept, the area untouched, and false: the
  // sections are to run again (replaying, or plain()).  Replaying: true
  // when every recorded element came, LX then set as the recording left
  // it; false when the replay differed: the pattern is dropped, and the
  // area must be cleared and assembled again (begin() then records).
  bool end(EqArea& a);

  // Node of the diagonal of sparse row r (head r) as the sections left it,
  // 0 for a row they did not start; valid after end() returned true.
  int32_t diagonal(int64_t r) const { return r < int64_t(diag_.size()) ? diag_[size_t(r)] : 0; }

  // Drops the pattern (the model changed: terms left out or put back),
  // and the kept sums with it.
  void forget();

  // What the sections leave besides the area.
  struct SectionResults {
    double loglik = 0.0;  // the log-likelihood after the sections
    int32_t skipped = 0;  // records skipped
  };
  // After end() returned true on a replay: the area's values kept for the
  // assembly of the same `inputs`, with what the sections left in `r`.
  void keep_sums(const EqArea& a, std::vector<uint64_t>&& inputs, const SectionResults& r);
  // Instead of begin() on the cleared area: when sums are kept for these
  // inputs and an area of this shape, the rows laid out, the kept values
  // put back and LX set as end() sets it, what the sections left in r, and
  // true (the sections are not run; the G-inverse follows as after end()).
  bool put_back_sums(EqArea& a, const std::vector<uint64_t>& inputs, SectionResults& r);
  void drop_sums();
  // Bytes of the kept sums, and the assemblies that put them back.
  int64_t sums_bytes() const {
    return int64_t(sums_.size() * sizeof(double) + sums_inputs_.size() * sizeof(uint64_t));
  }
  int64_t sums_put_back() const { return put_backs_; }

  // Elements recorded per assembly and nodes of the pattern (0: none kept).
  int64_t elements() const { return int64_t(log_.size()); }
  int64_t nodes() const { return lx_; }
  // Bytes kept between assemblies.
  int64_t bytes() const {
    return int64_t(log_.size() * sizeof(int32_t) + pairs_.size() * sizeof(int32_t) +
                   keyof_.size() * sizeof(uint64_t) + keyof32_.size() * sizeof(uint32_t) +
                   lane_at_.size() * 2 * sizeof(int64_t) + lane_eq_.size() * sizeof(int32_t));
  }

 private:
  enum class Mode { none, record, replay };
  static constexpr size_t kAhead = 16;

  static uint64_t key(int32_t r, int32_t c) {
    return (uint64_t(uint32_t(r)) << 32) | uint32_t(c);
  }
  bool fail() {
    failed_ = true;
    cursor_ = log_.size();
    return false;
  }
  bool next(int32_t r, int32_t c) {
    if (cursor_ >= log_.size()) return fail();
    return holds_key(log_[cursor_++], r, c) || fail();
  }
  // Node n is element (r, c) of the recording.
  bool holds_key(int32_t n, int32_t r, int32_t c) const {
    return narrow_ ? keyof32_[size_t(n)] == ((uint32_t(r) << colbits_) | uint32_t(c))
                   : keyof_[size_t(n)] == key(r, c);
  }
  int32_t row_of(int64_t n) const {
    return narrow_ ? int32_t(keyof32_[size_t(n)] >> colbits_) : int32_t(keyof_[size_t(n)] >> 32);
  }
  // Recording: the element's row and column, packed in one 32-bit word of
  // log_ where both fit, else in wide_.
  void note(int32_t r, int32_t c) {
    if (narrow_)
      log_.push_back(int32_t((uint32_t(r) << colbits_) | uint32_t(c)));
    else
      wide_.push_back(key(r, c));
  }
  void lay_out(EqArea& a) const;
  // The kept rows are for an area of this shape, which can hold them.
  bool fits(const EqArea& a) const;
  template <class Key>
  void number(const Key* keys, int shift, EqArea& a);
  int lanes_for(size_t n) const;
  void lane_bounds(const std::vector<int64_t>& first, int lanes, int32_t neqd);

  Mode mode_ = Mode::none;
  bool failed_ = false, plain_ = false;
  int32_t neq_ = 0, neqd_ = 0;
  int64_t lx_ = 0;                // LX after the sections (0: no pattern kept)
  // Node of every element, in the order added (recording: the narrow notes).
  AsIsVector<int32_t> log_;
  AsIsVector<int32_t> pairs_;     // (column, next) of nodes 1..lx_, heads first
  // (row, column) of nodes 0..lx_: packed as the narrow notes where they
  // fit (keyof32_; half the bytes for a replay to read), else as key().
  AsIsVector<uint64_t> keyof_;
  AsIsVector<uint32_t> keyof32_;
  std::vector<uint8_t> started_;  // rows started in this assembly
  std::vector<int32_t> diag_;     // diagonal node of each head (0: not started)
  size_t cursor_ = 0;             // replay: the next element of log_
  // Lanes (empty: none): lane t owns equations lane_eq_[t] .. lane_eq_[t+1]-1
  // and elements lane_at_[t] .. lane_at_[t+1]-1 of log_; lane_cur_[t] is
  // its next element in a replay.
  std::vector<int64_t> lane_at_, lane_cur_;
  std::vector<int32_t> lane_eq_;
  int want_lanes_ = 0;                   // lanes of a recording (0: the threads)
  int64_t lanes_from_ = int64_t{1} << 20;  // elements and nodes from which it is split
  // Recording only.
  bool narrow_ = true;            // (row, column) in one 32-bit word
  int colbits_ = 0;               // bits of a column in such a word
  std::vector<uint64_t> wide_;    // the notes when they need 64 bits
  bool laneable_ = true;          // every section may replay by lanes
  std::vector<int64_t> dense_;    // elements added into each dense equation
  int nthreads_ = 1;              // threads of the numbering
  // Kept sums (empty: none): the area's values 1 .. LDENSE + LX, the words
  // of the inputs they were formed from.
  AsIsVector<double> sums_;
  std::vector<uint64_t> sums_inputs_;
  SectionResults sums_results_;
  int64_t put_backs_ = 0;
};

// One stretch of records of a recording by threads (see
// record_in_stretches): counting, then writing from `at`.
class AsmPattern::Stretch {
 public:
  Stretch(const AsmPattern& p, int index, int32_t neqd, int64_t nheads)
      : p_(p), neqd_(neqd), mine_(size_t(nheads) + 1, 0), dense_(p.dense_.size(), 0), index_(index) {}
  // The stretch's place among the stretches, from 0.
  int index() const { return index_; }
  void start(int32_t e) {
    const int32_t r = e - neqd_;
    if (p_.started_[size_t(r)] != 0 || mine_[size_t(r)] != 0) return;
    mine_[size_t(r)] = 1;
    if (writing_ && first_of_[size_t(r)] == index_) put(r, e);
  }
  void add(int32_t e, int32_t c) {
    if (writing_)
      put(e - neqd_, c);
    else
      ++count_;
  }
  void dense(int32_t e, int64_t k) {
    if (!writing_) dense_[size_t(e)] += k;
  }

 private:
  friend class AsmPattern;
  void put(int32_t r, int32_t c) {
    if (p_.narrow_)
      out32_[at_++] = int32_t((uint32_t(r) << p_.colbits_) | uint32_t(c));
    else
      out64_[at_++] = key(r, c);
  }
  const AsmPattern& p_;
  int32_t neqd_;
  std::vector<uint8_t> mine_;  // rows this stretch started
  std::vector<int64_t> dense_;
  int64_t count_ = 0;          // notes of add()
  bool writing_ = false;
  int index_ = 0;
  const int32_t* first_of_ = nullptr;  // the stretch that starts each row (-1: none)
  int32_t* out32_ = nullptr;
  uint64_t* out64_ = nullptr;
  int64_t at_ = 0;
};

template <class Walk>
int64_t AsmPattern::record_in_stretches(int threads, int32_t n, Walk&& walk) {
  if (mode_ != Mode::record) return 0;
  const int nt = std::max(1, threads);
  const int64_t nheads = int64_t(started_.size()) - 1;
  const auto bound = [&](int t) { return int32_t(int64_t{n} * t / nt); };
  std::vector<Stretch> st;
  st.reserve(size_t(nt));
  for (int t = 0; t < nt; ++t) st.emplace_back(*this, t, neqd_, nheads);
  // 1. Each stretch's notes and the rows it starts.
#pragma omp parallel for num_threads(nt) schedule(static, 1)
  for (int t = 0; t < nt; ++t) walk(st[size_t(t)], bound(t) + 1, bound(t + 1));
  // The first stretch that starts a row notes its start; each stretch's
  // place in the sequence.
  std::vector<int32_t> first_of(size_t(nheads) + 1, -1);
  std::vector<int64_t> at(size_t(nt) + 1, 0);
  for (int64_t r = 1; r <= nheads; ++r)
    for (int t = 0; t < nt; ++t)
      if (st[size_t(t)].mine_[size_t(r)] != 0) {
        first_of[size_t(r)] = t;
        ++at[size_t(t) + 1];
        break;
      }
  for (int t = 0; t < nt; ++t) at[size_t(t) + 1] += at[size_t(t)] + st[size_t(t)].count_;
  const int64_t added = at[size_t(nt)];
  if (added == 0) return 0;
  const size_t before = narrow_ ? log_.size() : wide_.size();
  expect(added);
  if (narrow_)
    log_.resize(before + size_t(added));
  else
    wide_.resize(before + size_t(added));
  // 2. The notes at their places.
#pragma omp parallel for num_threads(nt) schedule(static, 1)
  for (int t = 0; t < nt; ++t) {
    Stretch& s = st[size_t(t)];
    std::fill(s.mine_.begin(), s.mine_.end(), uint8_t{0});
    s.writing_ = true;
    s.first_of_ = first_of.data();
    if (narrow_)
      s.out32_ = log_.data() + before;
    else
      s.out64_ = wide_.data() + before;
    s.at_ = at[size_t(t)];
    walk(s, bound(t) + 1, bound(t + 1));
  }
  for (int64_t r = 1; r <= nheads; ++r)
    if (first_of[size_t(r)] >= 0) started_[size_t(r)] = 1;
  for (const Stretch& s : st)
    for (size_t e = 0; e < dense_.size(); ++e) dense_[e] += s.dense_[e];
  return added;
}
