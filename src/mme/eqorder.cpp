// zkveorb: elimination order of the sparse mixed-model equations.
//
// Runs after the coefficient matrix of the iteration is assembled (the sparse
// rows in the node pairs of the equation area) and before the absorption,
// which reads the order from ipos.  The order is built in five zones of
// positions with three movable boundaries:
//   1..neqd              dense equations, never moved
//   neqd+1 .. nebot-1    set aside, absorbed last (nebot rises)
//   nebot .. nemid       active: still to be ordered
//   nemid+1 .. netop     members of groups whose heads are still active
//   netop+1 .. neq       placed, in elimination order from neq downward
// Every move is an exchange of two positions (or a chain of them), so ipos is
// a permutation at all times and an early return leaves a valid order.
//
// State across calls: only the rule counters of the debug listing, and
// the switch and figure of the passed stops that tests read.
#include <algorithm>
#include <array>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <omp.h>

#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/records.h"
#include "foundation/termcode.h"
#include "foundation/units.h"
#include "mme/eqorder.h"
#include "mme/eqorder_keys.h"

namespace {

bool follow_allowed = true;
int64_t passed_last = 0;
int64_t quick_drops_last = 0;

// How often each selection rule fired in the last sweep (debug listing only).
std::array<int32_t, 10> cnts{};
enum Rule { kBelowTh, kAtThSelf, kAtThOther, kByScore, kDropped, kAbsorbed, kZeroHead,
            kRelaid, kPassed, kLineNext };

// An extended factor-analytic term crossed with identity: its factor
// equations of each level are eliminated together.
struct XfaTerm {
  int32_t offset;  // first equation of the term minus 1
  int32_t d;       // order of the XFA structure
  int32_t k;       // its number of factors
  int32_t levels;  // levels of the other structures
  bool xfa_first;  // XFA structure first in the product (slowest index)
};

enum class Next { kSweep, kStep, kTail, kFail };

class Ordering {
 public:
  // a: zkveorb's arguments (used and status are written back through it);
  // neqd: the dense equations, at least 1; capacity: the nodes adj may use.
  Ordering(EorbArgs& a, int32_t neqd, int64_t capacity)
      : val_(a.values),
        inp_(a.inpairs),
        used_(a.used),
        cap_(capacity),
        iw_(a.iw),
        isz_(a.isz),
        ipos_(a.ipos),
        iflag_(a.iflag),
        work_(a.work),
        neqd_(neqd),
        neq_(a.neq),
        v_(a.method % 10 - 1),
        timing_(a.timing),
        status_(a.status),
        unit_(a.diag_unit),
        rows_(a.adj.w.data(), 2 * capacity, neqd, a.neq),
        absbuf_(500, 0),
        absorbed_(absbuf_.data(), 500, "absorbed list") {
    rows_.used = a.used;
    rows_.track_placed = true;
  }

  void threads(int32_t n) { rows_.threads = std::max(n, 1); }
  int64_t passed() const { return passed_; }
  int64_t quick_drops() const { return rows_.quick_drops; }
  void run(const EorbArgs& a);

 private:
  void order(const EorbArgs& a);
  // ---- small accessors ------------------------------------------------------
  int32_t& cnt(int32_t e) { return iw_(1, e); }
  int32_t at(int32_t p) { return ipos_(2, p); }
  // Equation e is placed: merges drop it from the rows they walk.
  void place(int32_t e) {
    iflag_(1, e) = -1;
    rows_.set_placed(e);
  }
  int32_t pos(int32_t e) { return ipos_(1, e); }
  int32_t head(int32_t e) const { return e - neqd_; }
  int32_t members(int32_t e) { return std::max(isz_(2, e), 0); }
  bool is_member(int32_t e) { return isz_(2, e) < 0; }
  bool active(int32_t e) { return pos(e) >= nebot_ && pos(e) <= nemid_; }
  void put(int32_t e, int32_t p) {
    ipos_(1, e) = p;
    ipos_(2, p) = e;
    touched(p);
  }
  // The score choice's copy of the keys follows every change of a position's
  // equation, count or cached score while the sweep steps.
  void touched(int32_t p) {
    if (!keys_on_ || keys_stale_) return;
    if (dirty_.size() >= static_cast<size_t>(neq_)) {
      keys_stale_ = true;
      dirty_.clear();
      return;
    }
    dirty_.push_back(p);
  }
  // Score key of equation e: its cached score, or -1 where the scan must
  // stop and look (a score not yet computed, a group member).
  int32_t score_key(int32_t e) { return (is_member(e) || iw_(2, e) == 0) ? -1 : iw_(2, e); }
  // The copy's keys of position p from its equation as it stands.
  void refresh(int32_t p) {
    const int32_t e = at(p);
    keys_.set(p, score_key(e), cnt(e));
  }
  void sync_keys();
  void exchange(int32_t p, int32_t q) {
    if (p == q) return;
    const int32_t a = at(p);
    const int32_t b = at(q);
    put(b, p);
    put(a, q);
  }
  double rhs(int32_t e) { return val_(head(e)); }
  void trace(const std::string& line) {
    if (timing_) kv::units::write_line(unit_, line);
  }

  // ---- set-up ---------------------------------------------------------------
  void initial_placement(kv::IntView eqs_per_term, int32_t nfactp, kv::IntView tyfact,
                         kv::IntView structab, int32_t lstruc, int32_t nstruc);
  void name_last(int32_t nlast, kv::IntView lastlist);
  bool build_adjacency();
  void short_rows();
  void factor_groups();
  void grpfac(int32_t first, int32_t n, int32_t stride);
  void setgrps();
  struct GroupLooks;
  void look_for_groups(GroupLooks& g);
  bool rows_equal(int32_t a, int32_t b) const;
  bool rows_twin(int32_t a, int32_t b) const;
  bool qualifies(int32_t f, int32_t e) {
    return f > neqd_ && f != e && isz_(2, f) == 0 && pos(f) >= nebot_;
  }
  int32_t least_neighbour(int32_t e, std::vector<int32_t>* equal);
  template <class F>
  void each_twin(int32_t e, int32_t f0, F f);
  void gather_members();
  void zero_groups_first();

  // ---- nested block ---------------------------------------------------------
  bool nest_valid(kv::IntView nest);
  int32_t nest_eq(int32_t line, int32_t r) const;
  int32_t nest_line(int32_t e) const;
  bool in_nest(int32_t e) const { return nest_on_ && e > nest_o_ && e <= nest_o_ + nest_n1_ * nest_n2_; }
  int32_t setnest();
  int32_t nest_eliminate(int32_t e);
  int32_t nest_eliminate_line(int32_t line);

  // ---- sweeps ---------------------------------------------------------------
  void set_aside_full_rows();
  int32_t sort_value(int32_t e);
  bool bucket_layout();
  Next small_problems();
  Next sweep_limits();
  Next stepping();
  Next step_sweep();
  bool f_instead_of_e(int32_t e, int32_t f);
  int32_t choose_by_score(int32_t p);
  int32_t score(int32_t e);
  bool eliminate(int32_t e);
  void place_absorbed();
  void relayout();
  void tail();

  // ---- zone moves -----------------------------------------------------------
  void kk2top(int32_t j);
  void drop(int32_t p);
  void members_follow(int32_t e);
  void member_to_bottom(int32_t m);
  template <class F>
  void for_members(int32_t e, F f);
  int32_t valid();
  void fail(int32_t rise, int32_t kk);

  // ---- data -----------------------------------------------------------------
  kv::RealView val_;
  kv::PairView inp_;
  int64_t& used_;
  int64_t cap_;
  kv::PairView iw_, isz_, ipos_, iflag_;
  kv::IntView work_;
  int32_t neqd_, neq_;
  int v_;
  bool timing_;
  int32_t& status_;
  int32_t unit_;

  int32_t nebot_ = 0, nemid_ = 0, netop_ = 0;
  EqRows rows_;
  bool built_ = false;  // the rows exist (their node count is the one to return)
  std::vector<int32_t> absbuf_;
  kv::IntView absorbed_;
  int32_t nabs_ = 0;
  std::vector<XfaTerm> xfa_;
  std::vector<int32_t> ends_;  // bucket layout: last slot below each value
  bool grouped_ = false;   // group finding ran
  int32_t ngroups_ = 0;    // identical-row groups it formed
  int32_t small_bound_ = 0;

  bool nest_on_ = false;
  int32_t nest_o_ = 0, nest_n1_ = 0, nest_n2_ = 0, nest_lines_ = 0, nest_len_ = 0;

  // sweep state
  int32_t th_ = 0, lim_ = 0, prev_lim_ = 10, k0_ = 0;
  int32_t th_floor_ = 0;
  int32_t score_bound_ = 1;
  // The score choice reads the positions' scores and counts in position
  // order, from a copy kept up to date while a sweep steps.
  ScoreKeys keys_;
  bool keys_on_ = false;     // stepping: the copy is kept
  bool keys_stale_ = true;   // the copy must be made afresh
  std::vector<int32_t> dirty_;  // positions whose keys may have changed
  // The last look back over positions already looked at (see
  // choose_by_score): each position it stopped at, with the choice so far
  // as it stood before, highest first, and the top of its range (-1: none
  // to go by).  Positions whose keys changed since are in changed_.
  struct Visit {
    int32_t q, best, score, cnt, ties;
  };
  std::vector<Visit> visits_;
  int32_t visits_top_ = -1;
  std::vector<int32_t> changed_, changed_now_;
  bool changes_lost_ = false;  // too many to list: the visits cannot be gone by
  void forget_visits() {
    visits_top_ = -1;
    changed_.clear();
    changes_lost_ = false;
  }
  void key_changed(int32_t p) {
    if (changes_lost_) return;
    if (changed_.size() >= 4096) {
      changes_lost_ = true;
      changed_.clear();
      return;
    }
    changed_.push_back(p);
  }
  int64_t passed_ = 0;  // visits passed at once
  int32_t lowscan_ = INT32_MAX;
  int32_t progress_ = 0;
  int32_t min_above_ = INT32_MAX;
  int64_t sum_above_ = 0;
  int32_t passes_above_ = 0;
};

template <class F>
void Ordering::for_members(int32_t e, F f) {
  // The members form a circular chain through isz(1,.), followed by absolute
  // value; the count bounds the walk whatever the links hold.
  const int32_t n = members(e);
  int32_t m = std::abs(isz_(1, e));
  for (int32_t i = 0; i < n; ++i) {
    if (m < 1 || m > neq_ || m == e) break;
    const int32_t next = std::abs(isz_(1, m));
    f(m);
    m = next;
  }
}

// ---- set-up -----------------------------------------------------------------

void Ordering::initial_placement(kv::IntView eqs_per_term, int32_t nfactp, kv::IntView tyfact,
                                 kv::IntView structab, int32_t lstruc, int32_t nstruc) {
  for (int32_t p = 1; p <= neqd_; ++p) put(p, p);
  int32_t bot = neqd_;
  int32_t top = neq_ + 1;
  for (int32_t e = neqd_ + 1; e <= neq_; ++e) {
    const int32_t h = head(e);
    if (inp_(1, h) == 0 || inp_(2, h) < 1) {
      put(e, --top);
    } else {
      put(e, ++bot);
    }
  }
  nemid_ = bot;
  for (int32_t e = 1; e <= neq_; ++e) {
    iw_(1, e) = 0;
    iw_(2, e) = 0;
    iflag_(1, e) = 0;
    iflag_(2, e) = 0;
    isz_(1, e) = 0;
    isz_(2, e) = 0;
  }

  // First scan of the model terms: term sizes, and the XFA terms whose factor
  // equations form groups later.
  auto entry = [&](int32_t s) {
    return kv::StructEntry(&structab((s - 1) * static_cast<int64_t>(lstruc) + 1));
  };
  int32_t e0 = 1;
  for (int32_t t = 1; t <= nfactp; ++t) {
    const int32_t n = eqs_per_term(t);
    for (int32_t e = e0 + 1; e <= std::min(e0 + n, neq_); ++e) isz_(1, e) = n;
    const int32_t code = tyfact(t);
    if (code > kv::termcode::pack(2, 0) && lstruc >= 6 && xfa_.size() < 40) {
      const int32_t ns = kv::termcode::count(code);
      const int32_t s = kv::termcode::first(code);
      const int32_t last = s + ns - 1;
      if (s >= 1 && last <= nstruc) {
        const int32_t m1 = entry(s).model();
        const int32_t m2 = entry(last).model();
        using vmodel::kIdentity, vmodel::kXfa;
        if ((m1 == kXfa && m2 == kIdentity) || (m1 == kIdentity && m2 == kXfa)) {
          const int32_t sx = m1 == kXfa ? s : last;
          const int32_t d = entry(sx).size();
          const int32_t k = entry(sx).option();  // number of factors
          if (d >= 1 && k >= 1 && k <= d && n / d >= 1) {
            xfa_.push_back(XfaTerm{e0, d, k, n / d, m1 == kXfa});
          }
        }
      }
    }
    e0 += n;
  }
}

void Ordering::name_last(int32_t nlast, kv::IntView lastlist) {
  int32_t nb = neqd_;
  for (int32_t i = 1; i <= nlast; ++i) {
    const int32_t e = lastlist(i);
    if (e < 1 || e > neq_) continue;
    const int32_t p = pos(e);
    // Equations without entries (the top zone) need no place at the bottom.
    if (p > nemid_) continue;
    ++nb;
    if (p > nb) exchange(p, nb);
    iflag_(2, at(nb)) = -1;
  }
  nebot_ = nb + 1;
  trace(fmt::format(" Notice: {} sparse equations explicitly absorbed LAST", nlast));
}

bool Ordering::build_adjacency() {
  // Each input row is walked once, into a contiguous copy (column and node
  // of every entry, head first); the passes below read the copy.  The rows
  // are linked in the order their nodes were taken, so a walk jumps about
  // the node space: four walks cost four times the cache misses of one.
  const size_t nrows = static_cast<size_t>(neq_ - neqd_);
  std::vector<uint8_t> empty(nrows + 1, 0);
  for (int32_t e = neqd_ + 1; e <= neq_; ++e) {
    const int32_t h = head(e);
    empty[static_cast<size_t>(h)] = inp_(1, h) == 0 || inp_(2, h) < 1;
  }
  auto empty_row = [&](int32_t e) { return empty[static_cast<size_t>(head(e))] != 0; };
  std::vector<int64_t> first(nrows + 2, 0);
  std::vector<int32_t> ecol, enode;
  ecol.reserve(static_cast<size_t>(std::max<int64_t>(rows_.used, 0)));
  enode.reserve(ecol.capacity());
  {
    // The rows are walked a group at a time, one node of each in turn, so
    // that the cache misses of several walks overlap; each row's entries
    // gather in its lane and join the copy in row order.  (Sixteen walks
    // left the memory idle between their steps; more than about fifty gain
    // nothing.)  A long list of nodes is walked by the threads, each a
    // stretch of rows into a copy of its own, the copies then joined in
    // order; first[] holds each row's start in its stretch's copy until
    // then.  (Short lists, a few nodes a row, are walked faster by one.)
    constexpr int32_t kLanes = 48;
    const int32_t nr = neq_ - neqd_;
    const int64_t nodes = std::max<int64_t>(rows_.used, 0);
    const int64_t shares = std::min<int64_t>(nodes / EqorderShares::walk_nodes_per_thread, nr / kLanes);
    const int nth = nodes < EqorderShares::walk_nodes_per_row * nr
                        ? 1
                        : static_cast<int>(std::clamp<int64_t>(shares, 1, std::max(rows_.threads, 1)));
    // Stretch t: rows first_row(t) .. first_row(t + 1) - 1.
    const auto first_row = [&](int t) { return neqd_ + 1 + static_cast<int32_t>(int64_t{nr} * t / nth); };
    std::vector<std::vector<int32_t>> tcol(static_cast<size_t>(nth)), tnode(static_cast<size_t>(nth));
#pragma omp parallel for schedule(static, 1) num_threads(nth) if (nth > 1)
    for (int t = 0; t < nth; ++t) {
      const int32_t rlo = first_row(t), rhi = first_row(t + 1) - 1;
      std::vector<int32_t>& oc = t == 0 ? ecol : tcol[static_cast<size_t>(t)];
      std::vector<int32_t>& on = t == 0 ? enode : tnode[static_cast<size_t>(t)];
      if (t > 0) {
        // About a share of the nodes; the copy grows past it if need be.
        oc.reserve(ecol.capacity() / static_cast<size_t>(nth) + 1024);
        on.reserve(oc.capacity());
      }
      std::array<std::vector<int32_t>, kLanes> lcol, lnode;
      std::array<int32_t, kLanes> cur{};
      for (int32_t r0 = rlo; r0 <= rhi; r0 += kLanes) {
        const int32_t nl = std::min(kLanes, rhi - r0 + 1);
        int32_t live = 0;
        for (int32_t l = 0; l < nl; ++l) {
          lcol[static_cast<size_t>(l)].clear();
          lnode[static_cast<size_t>(l)].clear();
          const int32_t r = r0 + l;
          cur[static_cast<size_t>(l)] = empty_row(r) ? 0 : head(r);
          live += cur[static_cast<size_t>(l)] >= 1 ? 1 : 0;
        }
        while (live > 0) {
          live = 0;
          for (int32_t l = 0; l < nl; ++l) {
            const int32_t k = cur[static_cast<size_t>(l)];
            if (k < 1) continue;
            lcol[static_cast<size_t>(l)].push_back(inp_(1, k));
            lnode[static_cast<size_t>(l)].push_back(k);
            const int32_t next = inp_(2, k);
            cur[static_cast<size_t>(l)] = next;
            live += next >= 1 ? 1 : 0;
          }
        }
        for (int32_t l = 0; l < nl; ++l) {
          first[static_cast<size_t>(head(r0 + l))] = static_cast<int64_t>(oc.size());
          const auto& c = lcol[static_cast<size_t>(l)];
          const auto& nd = lnode[static_cast<size_t>(l)];
          oc.insert(oc.end(), c.begin(), c.end());
          on.insert(on.end(), nd.begin(), nd.end());
        }
      }
    }
    for (int t = 1; t < nth; ++t) {
      const auto base = static_cast<int64_t>(ecol.size());
      for (int32_t r = first_row(t); r < first_row(t + 1); ++r) first[static_cast<size_t>(head(r))] += base;
      ecol.insert(ecol.end(), tcol[static_cast<size_t>(t)].begin(), tcol[static_cast<size_t>(t)].end());
      enode.insert(enode.end(), tnode[static_cast<size_t>(t)].begin(), tnode[static_cast<size_t>(t)].end());
    }
  }
  first[nrows + 1] = static_cast<int64_t>(ecol.size());
  const auto row_begin = [&](int32_t r) { return first[static_cast<size_t>(head(r))]; };
  const auto row_end = [&](int32_t r) { return first[static_cast<size_t>(head(r)) + 1]; };
  // An entry of row r that is dropped: an equation without a row of its own
  // is placed already.  (The head entry, the first, stays whatever it holds.)
  auto dropped = [&](int64_t i, int32_t r, int32_t c) {
    return i != row_begin(r) && c > neqd_ && c < r && empty_row(c);
  };

  // The completed rows hold every off-diagonal entry twice: make sure they fit
  // before anything is written (otherwise keep the initial placement).
  std::vector<int32_t> upper(nrows + 1, 0);
  int64_t need = rows_.used + 1;
  for (int32_t r = neqd_ + 1; r <= neq_; ++r) {
    for (int64_t i = row_begin(r); i < row_end(r); ++i) {
      const int32_t c = ecol[static_cast<size_t>(i)];
      if (c > neqd_ && c < r && !empty_row(c)) {
        ++need;
        ++upper[static_cast<size_t>(head(c))];
      }
    }
  }
  if (need > cap_) {
    trace(fmt::format(" Equation ordering skipped: {} nodes needed, {} available", need, cap_));
    return false;
  }

  // Counts, and the node accounting of completing linked rows in place: rows
  // are taken downward, each entry of a lower row puts a node holding the row
  // behind the diagonal of the column's row.  A zero diagonal delays its
  // equation.
  ++rows_.used;  // the node that ends the free chain
  for (int32_t r = neq_; r > neqd_; --r) {
    if (empty_row(r)) {
      cnt(r) = 1;
      continue;
    }
    int32_t last = head(r);
    for (int64_t i = row_begin(r); i < row_end(r); ++i) {
      last = enode[static_cast<size_t>(i)];
      const int32_t c = ecol[static_cast<size_t>(i)];
      if (c > r) break;
      if (c > neqd_ && c < r && empty_row(c)) {
        if (dropped(i, r, c)) rows_.release(1);
        continue;
      }
      ++cnt(r);
      if (c <= neqd_) {
        ++cnt(c);
      } else if (c < r) {
        rows_.take();
        ++cnt(c);
      }
    }
    if (val_(last) == 0.0) iflag_(2, r) = 3;
  }

  // The rows themselves: the input entries, then the rows above in ascending order.
  std::vector<int32_t> buf;
  for (int32_t e = neqd_ + 1; e <= neq_; ++e) {
    buf.clear();
    if (empty_row(e)) {
      buf.push_back(inp_(1, head(e)));
    } else {
      for (int64_t i = row_begin(e); i < row_end(e); ++i) {
        const int32_t c = ecol[static_cast<size_t>(i)];
        if (!dropped(i, e, c)) buf.push_back(c);
      }
    }
    if (!rows_.assign(e, buf.data(), static_cast<int32_t>(buf.size()),
                      upper[static_cast<size_t>(head(e))])) {
      return false;
    }
  }
  for (int32_t r = neqd_ + 1; r <= neq_; ++r) {
    for (int64_t i = row_begin(r); i < row_end(r); ++i) {
      const int32_t c = ecol[static_cast<size_t>(i)];
      if (c > neqd_ && c < r && !empty_row(c)) rows_.push_back(c, r);
    }
  }
  built_ = true;
  return true;
}

void Ordering::short_rows() {
  const int32_t t = nemid_;
  small_bound_ = nebot_ + std::min(std::max((t - nebot_) / 10, 100), 500);
  int32_t top = t;
  int32_t nshort = 0;
  for (int32_t p = t; p >= nebot_; --p) {
    const int32_t e = at(p);
    if (cnt(e) <= 2) {
      exchange(p, top);
      place(e);
      --top;
      ++nshort;
    }
  }
  trace(fmt::format(" {} short rows absorbed", nshort));
  nemid_ = netop_ = top;
}

void Ordering::grpfac(int32_t first, int32_t n, int32_t stride) {
  isz_(1, first) = first + (n - 1) * stride;
  isz_(2, first) = n - 1;
  for (int32_t j = 1; j <= n - 1; ++j) {
    const int32_t m = first + j * stride;
    isz_(1, m) = first + (j - 1) * stride;
    isz_(2, m) = -first;
  }
}

void Ordering::factor_groups() {
  for (const XfaTerm& t : xfa_) {
    const int32_t stride = t.xfa_first ? t.levels : 1;
    for (int32_t l = 1; l <= t.levels; ++l) {
      const int32_t first = t.xfa_first ? t.offset + (t.d - t.k) * t.levels + l
                                        : t.offset + (l - 1) * t.d + t.d - t.k + 1;
      const int32_t lastq = first + (t.k - 1) * stride;
      if (first < 1 || lastq > neq_) continue;
      if (cnt(first) <= 3) continue;
      iflag_(2, first) = 1;
      if (t.k < 2) continue;
      // Members must be free and still to be ordered, or the zones would mix.
      bool ok = true;
      for (int32_t m = 0; m < t.k && ok; ++m) {
        const int32_t e = first + m * stride;
        ok = active(e) && isz_(2, e) == 0;
      }
      if (ok) grpfac(first, t.k, stride);
    }
  }
}

bool Ordering::rows_equal(int32_t a, int32_t b) const {
  const int32_t n = rows_.size(a);
  return n == rows_.size(b) && std::equal(rows_.cols(a), rows_.cols(a) + n, rows_.cols(b));
}

// Rows equal apart from each equation's own entry.
bool Ordering::rows_twin(int32_t a, int32_t b) const {
  const int32_t na = rows_.size(a), nb = rows_.size(b);
  const int32_t* ra = rows_.cols(a);
  const int32_t* rb = rows_.cols(b);
  int32_t ka = 0, kb = 0;
  for (;;) {
    while (ka < na && ra[ka] == a) ++ka;
    while (kb < nb && rb[kb] == b) ++kb;
    if (ka >= na || kb >= nb) return ka >= na && kb >= nb;
    if (ra[ka] != rb[kb]) return false;
    ++ka;
    ++kb;
  }
}

// The first qualifying neighbour of e of least count (0: none); with
// `equal`, the qualifying neighbours with e's count and row go there too.
int32_t Ordering::least_neighbour(int32_t e, std::vector<int32_t>* equal) {
  int32_t f0 = 0;
  for (int32_t k = 0; k < rows_.size(e); ++k) {
    const int32_t f = rows_.col(e, k);
    if (!qualifies(f, e)) continue;
    if (f0 == 0 || cnt(f) < cnt(f0)) f0 = f;
    if (equal != nullptr && cnt(f) == cnt(e) && rows_equal(e, f)) equal->push_back(f);
  }
  return f0;
}

// Calls f(g) for each twin g of e in neighbour f0's row that is in no
// group, still to be ordered and of e's count, in ascending order.
template <class F>
void Ordering::each_twin(int32_t e, int32_t f0, F f) {
  for (int32_t k = 0; k < rows_.size(f0); ++k) {
    const int32_t g = rows_.col(f0, k);
    // The count first: it rules out nearly every neighbour with one look-up.
    if (g <= neqd_ || g == e || cnt(g) != cnt(e)) continue;
    if (isz_(2, g) != 0 || pos(g) < nebot_ || !rows_twin(e, g)) continue;
    f(g);
  }
}

// What setgrps looks for about each equation it may make a group's head,
// looked up beforehand (on the threads, for a large system) from what
// setgrps leaves as it is: the rows of equations not yet grouped, counts
// and positions.  A neighbour qualifies when it is a sparse equation other
// than e, still to be ordered and in no group; setgrps only ever takes
// equations out of that set, never adds to it.  Per position i (from the
// bottom of the active zone): the first qualifying neighbour of least
// count (0: none), the qualifying neighbours with e's count and row (equal
// rows), and, when that neighbour passes setgrps's test for a look at
// twins, e's twins (rows equal apart from each one's own entry) that
// qualify and share e's count, in ascending order: every twin lies in the
// row of every neighbour of e, so the set is the one the look in that
// neighbour's row finds.
struct Ordering::GroupLooks {
  int32_t lo = 0;
  std::vector<int32_t> least;
  std::vector<uint8_t> twins_looked;
  std::vector<int64_t> equal_at, twin_at;  // position i's lists: [at[i], at[i + 1])
  std::vector<int32_t> equal, twins;
};

void Ordering::look_for_groups(GroupLooks& g) {
  g.lo = nebot_;
  const int32_t n = std::max(nemid_ - nebot_ + 1, 0);
  g.least.assign(size_t(n), 0);
  g.twins_looked.assign(size_t(n), 0);
  g.equal_at.assign(size_t(n) + 1, 0);
  g.twin_at.assign(size_t(n) + 1, 0);
  const int nth = std::max(1, std::min<int>(rows_.threads, n / EqorderShares::group_looks_per_thread));
  std::vector<std::vector<int32_t>> eq(static_cast<size_t>(nth)), tw(static_cast<size_t>(nth));
  // Thread t's positions: first_at(t) .. first_at(t + 1) - 1.
  const auto first_at = [&](int t) { return static_cast<int32_t>(int64_t{n} * t / nth); };
#pragma omp parallel for schedule(static, 1) num_threads(nth) if (nth > 1)
  for (int t = 0; t < nth; ++t) {
    std::vector<int32_t>& eqt = eq[size_t(t)];
    std::vector<int32_t>& twt = tw[size_t(t)];
    for (int32_t i = first_at(t); i < first_at(t + 1); ++i) {
      g.equal_at[size_t(i)] = int64_t(eqt.size());
      g.twin_at[size_t(i)] = int64_t(twt.size());
      const int32_t e = at(g.lo + i);
      if (isz_(2, e) != 0 || iflag_(2, e) > 0 || cnt(e) <= 2) continue;
      const int32_t f0 = least_neighbour(e, &eqt);
      g.least[size_t(i)] = f0;
      if (f0 == 0 || f0 >= e || cnt(f0) > netop_ / 2) continue;
      g.twins_looked[size_t(i)] = 1;
      each_twin(e, f0, [&](int32_t h) { twt.push_back(h); });
    }
  }
  // The threads' lists one after the other.
  int64_t eq_base = 0, tw_base = 0;
  for (int t = 0; t < nth; ++t) {
    for (int32_t i = first_at(t); i < first_at(t + 1); ++i) {
      g.equal_at[size_t(i)] += eq_base;
      g.twin_at[size_t(i)] += tw_base;
    }
    g.equal.insert(g.equal.end(), eq[size_t(t)].begin(), eq[size_t(t)].end());
    g.twins.insert(g.twins.end(), tw[size_t(t)].begin(), tw[size_t(t)].end());
    eq_base += int64_t(eq[size_t(t)].size());
    tw_base += int64_t(tw[size_t(t)].size());
  }
  g.equal_at[size_t(n)] = eq_base;
  g.twin_at[size_t(n)] = tw_base;
}

void Ordering::setgrps() {
  GroupLooks looks;
  look_for_groups(looks);
  auto join = [&](int32_t e, int32_t f, int32_t head_link) {
    ++isz_(2, e);
    isz_(2, f) = -e;
    isz_(1, f) = isz_(1, e);
    isz_(1, e) = head_link;
  };

  grouped_ = true;
  ngroups_ = 0;
  for (int32_t p = nemid_; p >= nebot_; --p) {
    const int32_t e = at(p);
    if (isz_(2, e) != 0 || iflag_(2, e) > 0) continue;
    isz_(1, e) = e;
    iw_(2, e) = e;
    if (cnt(e) <= 2) continue;
    const size_t i = size_t(p - looks.lo);
    // The neighbour of least count looked up still qualifies unless a
    // group took it since: then the row is looked at again.
    int32_t f0 = looks.least[i];
    if (f0 != 0 && isz_(2, f0) != 0) f0 = least_neighbour(e, nullptr);
    bool joined = false;
    for (int64_t k = looks.equal_at[i]; k < looks.equal_at[i + 1]; ++k) {
      const int32_t f = looks.equal[size_t(k)];
      if (isz_(2, f) != 0) continue;
      if (!joined) ++ngroups_;
      joined = true;
      join(e, f, f);
      // The member's row is the head's: keep only its first entry.
      rows_.keep_first(f);
    }
    if (joined || f0 == 0 || f0 >= e || cnt(f0) > netop_ / 2 || is_member(f0)) continue;
    // Twins: equal neighbours but not each other's.  They are neighbours of
    // every neighbour of e, so the shortest neighbour row is searched.
    if (f0 == looks.least[i] && looks.twins_looked[i] != 0) {
      for (int64_t k = looks.twin_at[i]; k < looks.twin_at[i + 1]; ++k) {
        const int32_t g = looks.twins[size_t(k)];
        if (isz_(2, g) == 0) join(e, g, -g);
      }
      continue;
    }
    each_twin(e, f0, [&](int32_t g) { join(e, g, -g); });
  }
}

void Ordering::gather_members() {
  int32_t nmem = 0;
  for (int32_t p = nebot_; p <= nemid_; ++p) {
    if (is_member(at(p))) ++nmem;
  }
  // With nothing left to order (every sparse row short or empty) the room is
  // -1 and there is no member: the order is right, so no internal error is
  // reported for it.
  if (nmem > netop_ - nebot_) {
    trace(fmt::format(" NEBOT {} NETOP {} members {}", nebot_, netop_, nmem));
    if (nmem > 0) zkverror("Internal EQN sorting error 81377: Please report", errlev::kWarning);
  }
  if (nmem == 0) return;
  const int32_t top = nemid_;
  const int32_t mid = top - nmem;
  int32_t i = nebot_;
  int32_t j = mid + 1;
  for (;;) {
    while (i <= mid && !is_member(at(i))) ++i;
    while (j <= top && is_member(at(j))) ++j;
    if (i > mid || j > top) break;
    exchange(i, j);
  }
  nemid_ = mid;
}

void Ordering::zero_groups_first() {
  trace(fmt::format(" >>Bot/mid/top  L<2N+4 {} {} {}", nebot_, nemid_, netop_));
  int32_t p = nebot_;
  while (p <= nemid_) {
    const int32_t e = at(p);
    const int32_t nm = isz_(2, e);
    if (nm > 0 && rhs(e) == 0.0) {
      const int32_t l = cnt(e);
      if (l <= 2 * nm + 4 && l <= 100 && (isz_(1, e) > 0 || l <= 4)) {
        for_members(e, [&](int32_t m) { kk2top(m); });
        kk2top(e);
        for (int32_t k = 0; k < rows_.size(e); ++k) {
          const int32_t f = rows_.col(e, k);
          if (f <= neqd_ || pos(f) > nemid_) continue;
          if (cnt(f) >= l) cnt(f) -= 1 + nm;
        }
        continue;  // p now holds the equation that stood at nemid
      }
    }
    ++p;
  }
  trace(fmt::format(" >>Bot/mid/top {} {} {}", nebot_, nemid_, netop_));
}

// ---- nested block -------------------------------------------------------------

bool Ordering::nest_valid(kv::IntView nest) {
  if (nest.size() < 3) return false;
  const int64_t o = nest(1), n1 = nest(2), n2 = nest(3);
  // An offset, the two dimensions, and a block that lies inside the equations.
  if (o < neqd_ || n1 == n2 || n1 < 1 || n2 < 1 || o + n1 * n2 > neq_) return false;
  nest_o_ = static_cast<int32_t>(o);
  nest_n1_ = static_cast<int32_t>(n1);
  nest_n2_ = static_cast<int32_t>(n2);
  nest_lines_ = std::max(nest_n1_, nest_n2_);
  nest_len_ = std::min(nest_n1_, nest_n2_);
  return true;
}

// Equation r of line `line`: a line holds the equations that share one index
// of the longer dimension.
int32_t Ordering::nest_eq(int32_t line, int32_t r) const {
  if (nest_n1_ <= nest_n2_) return nest_o_ + (r - 1) * nest_n2_ + line;
  return nest_o_ + (line - 1) * nest_n2_ + r;
}

int32_t Ordering::nest_line(int32_t e) const {
  const int32_t idx = e - nest_o_ - 1;
  return nest_n1_ <= nest_n2_ ? idx % nest_n2_ + 1 : idx / nest_n2_ + 1;
}

int32_t Ordering::nest_eliminate(int32_t e) {
  if (!active(e)) return 0;
  const int32_t p = pos(e);
  const int32_t rc = zkveab(rows_, isz_, cap_, iw_, work_, ipos_, iflag_, neqd_, nebot_, nemid_,
                            nemid_, p, 1, nabs_, absorbed_, unit_);
  place(e);
  --nemid_;
  netop_ = nemid_;
  nabs_ = 0;
  return rc;
}

int32_t Ordering::nest_eliminate_line(int32_t line) {
  for (int32_t r = nest_len_; r >= 1; --r) {
    if (nest_eliminate(nest_eq(line, r)) != 0) return 1;
  }
  return 0;
}

int32_t Ordering::setnest() {
  netop_ = nemid_;
  const int32_t nblock = nest_n1_ * nest_n2_;
  switch (v_) {
    case 2:  // fixed nested order
      for (int32_t line = nest_lines_; line >= 1; --line) {
        if (nest_eliminate_line(line) != 0) return 1;
      }
      return 0;
    case 3: {  // whole lines, chosen by the counts of their equations
      int32_t prev = INT32_MAX;
      for (;;) {
        int32_t chosen = 0, best = 0;
        for (int32_t e = nest_o_ + 1; e <= nest_o_ + nblock; ++e) {
          if (!active(e)) continue;
          if (cnt(e) <= prev) {
            chosen = e;
            break;
          }
          if (best == 0 || cnt(e) < cnt(best)) best = e;
        }
        if (chosen == 0) chosen = best;
        if (chosen == 0) return 0;
        prev = cnt(chosen);
        if (nest_eliminate_line(nest_line(chosen)) != 0) return 1;
      }
    }
    case 0:
    case 1: {  // whole lines, smallest sum of counts first
      for (;;) {
        int32_t best = 0;
        int64_t best_sum = 0;
        for (int32_t line = 1; line <= nest_lines_; ++line) {
          int64_t sum = 0;
          bool any = false;
          for (int32_t r = 1; r <= nest_len_; ++r) {
            const int32_t e = nest_eq(line, r);
            if (!active(e)) continue;
            any = true;
            sum += cnt(e);
          }
          if (any && (best == 0 || sum < best_sum)) {
            best = line;
            best_sum = sum;
          }
        }
        if (best == 0) return 0;
        if (nest_eliminate_line(best) != 0) return 1;
      }
    }
    default:
      // 4: the lines are followed during the sweeps; 5: the block is left to
      // the general process.
      return 0;
  }
}

// ---- zone moves -----------------------------------------------------------------

void Ordering::kk2top(int32_t j) {
  const int32_t p = pos(j);
  if (p > netop_) {  // placed already
    place(j);
    return;
  }
  if (p < nebot_) return;  // set aside: stays at the bottom
  place(j);
  if (p > nemid_) {
    if (p < netop_) exchange(p, netop_);
    --netop_;
  } else if (p == nemid_) {
    if (nemid_ < netop_) {
      const int32_t x = at(netop_);
      put(x, nemid_);
      put(j, netop_);
    }
    --nemid_;
    --netop_;
  } else {
    if (nemid_ < netop_) {
      const int32_t x = at(netop_);
      const int32_t y = at(nemid_);
      put(j, netop_);
      put(x, nemid_);
      put(y, p);
    } else {
      exchange(p, nemid_);
    }
    --nemid_;
    --netop_;
  }
}

void Ordering::member_to_bottom(int32_t m) {
  const int32_t p = pos(m);
  if (p > nemid_ && p <= netop_) {
    // From the members zone: the zone gives up its lowest place to the
    // active region, whose lowest equation moves up to fill it.
    ++nemid_;
    exchange(nemid_, p);
    exchange(nebot_, nemid_);
  } else if (p >= nebot_ && p <= nemid_) {
    exchange(nebot_, p);
  } else {
    return;
  }
  iflag_(2, m) = -1;
  ++nebot_;
}

void Ordering::members_follow(int32_t e) {
  int32_t m = std::abs(isz_(1, e));
  int32_t guard = 0;
  while (isz_(2, e) > 0 && guard++ < neq_) {
    if (m < 1 || m > neq_ || m == e) break;
    const int32_t next = std::abs(isz_(1, m));
    member_to_bottom(m);
    --isz_(2, e);
    m = next;
  }
}

void Ordering::drop(int32_t p) {
  const int32_t e = at(p);
  zkvedr(rows_, iw_, ipos_, neqd_, nebot_, nemid_, p, 1 + members(e));
  iflag_(2, e) = -1;
  members_follow(e);
  keys_stale_ = true;
  ++cnts[kDropped];
  ++progress_;
}

int32_t Ordering::valid() {
  for (int32_t e = 1; e <= neq_; ++e) iw_(2, e) = 0;
  int32_t ndup = 0;
  for (int32_t p = 1; p <= neq_; ++p) {
    const int32_t e = at(p);
    if (e < 1 || e > neq_) {
      ++ndup;
      trace(fmt::format("EE {} {}", p, e));
      continue;
    }
    if (iw_(2, e) > 0) {
      ++ndup;
      trace(fmt::format("EE {} {} {} {}", p, e, iw_(2, e), at(iw_(2, e))));
    }
    iw_(2, e) = p;
  }
  return ndup;
}

void Ordering::fail(int32_t rise, int32_t kk) {
  status_ += rise;
  if (timing_) {
    const int32_t k = (kk >= 1 && kk <= neq_) ? kk : 1;
    trace(fmt::format("EQABORT,NEBOT,IN,INN,NEMID,KK, IW(1:2,KK),ISZ(1:2,KK),FAULT {} {} {} {} "
                      "{} {} {} {} {} {}",
                      nebot_, netop_, pos(k), nemid_, kk, iw_(1, k), iw_(2, k), isz_(1, k),
                      isz_(2, k), status_));
  }
}

// ---- sweeps ---------------------------------------------------------------------

void Ordering::set_aside_full_rows() {
  const int32_t limit = static_cast<int32_t>(0.9f * static_cast<float>(netop_));
  while (nebot_ <= nemid_) {
    const int32_t e = at(nebot_);
    if (is_member(e) || cnt(e) < limit) break;
    iflag_(2, e) = -1;
    ++nebot_;
    members_follow(e);
  }
  if (timing_) {
    int32_t ndelay = 0;
    for (int32_t p = nebot_; p <= nemid_; ++p) {
      if (iflag_(2, at(p)) > 0) ++ndelay;
    }
    trace(fmt::format(" {} delayed", ndelay));
  }
}

int32_t Ordering::sort_value(int32_t e) {
  int32_t s;
  const int32_t mark = iflag_(2, e);
  const int32_t nm = isz_(2, e);
  if (mark > 0) {
    s = netop_ - mark;
  } else if (nm > 0) {
    s = isz_(1, e) > 0 ? std::max(cnt(e) - nm / 2, 4) - 1 : cnt(e) - 1;
  } else if (nm < 0) {
    s = netop_ - 1;
  } else {
    s = cnt(e);
  }
  return std::clamp(s, 1, std::max(netop_, 1));
}

// Counting sort of the active region by sort value, smallest at nemid.
bool Ordering::bucket_layout() {
  int32_t maxv = 1;
  for (int32_t p = nebot_; p <= nemid_; ++p) maxv = std::max(maxv, sort_value(at(p)));
  for (int32_t s = 1; s <= maxv; ++s) work_(s) = 0;
  for (int32_t p = nebot_; p <= nemid_; ++p) ++work_(sort_value(at(p)));
  if (timing_ && maxv >= netop_ - 3) {
    int32_t full[4] = {0, 0, 0, 0};
    for (int32_t i = 0; i < 4; ++i) {
      const int32_t s = netop_ - 3 + i;
      if (s >= 1 && s <= maxv) full[i] = work_(s);
    }
    if (full[0] || full[1] || full[2] || full[3]) {
      trace(fmt::format(" ROWS FULL {} {} {} {}", full[0], full[1], full[2], full[3]));
    }
  }
  k0_ = 0;
  ends_.assign(static_cast<size_t>(maxv) + 1, 0);
  int32_t slot = nemid_;
  for (int32_t s = 1; s <= maxv; ++s) {
    const int32_t c = work_(s);
    if (c > 0 && k0_ == 0) k0_ = s;
    work_(s) = slot;  // from now: next free slot of value s
    slot -= c;
    ends_[static_cast<size_t>(s)] = slot;  // value s owns slots ends_[s]+1 .. its first slot
  }
  if (slot != nebot_ - 1) {
    trace(fmt::format("ZKVEOR ERROR AT 77 ,KK,NEBOT,NETOP {} {} {}", slot, nebot_, netop_));
    return false;
  }
  k0_ = std::min(k0_, nemid_);
  // Visit the slots from nemid down; each equation met out of place moves on
  // to the next free slot of its value, displacing the one there.
  for (int32_t s = 1; s <= maxv; ++s) {
    const int32_t end_s = ends_[static_cast<size_t>(s)];
    while (work_(s) > end_s) {
      const int32_t q = work_(s);
      int32_t e = at(q);
      int32_t se = sort_value(e);
      while (se != s) {
        const int32_t t = work_(se)--;
        const int32_t displaced = at(t);
        put(e, t);
        e = displaced;
        se = sort_value(e);
      }
      put(e, q);
      --work_(s);
    }
  }
  return true;
}

Next Ordering::small_problems() {
  for (;;) {
    if (netop_ < nebot_ + 100) return Next::kTail;
    if (nemid_ < nebot_) break;
    const int32_t e = at(nemid_);
    if (cnt(e) > 2 || isz_(2, e) != 0) break;
    // Nothing left to merge: it goes to the top as it stands.
    if (nemid_ < netop_) {
      const int32_t x = at(netop_);
      put(x, nemid_);
      put(e, netop_);
    }
    --nemid_;
    --netop_;
    ++progress_;
  }
  if (nemid_ == netop_ && netop_ < small_bound_) return Next::kTail;
  return Next::kStep;
}

Next Ordering::sweep_limits() {
  const int32_t m = nemid_ - nebot_ + 1;
  if (m < 1) return Next::kTail;
  const int32_t w = std::min(std::max(m / 10, 200), m / 2);
  const int32_t r = std::max(nemid_ - 25, (2 * nemid_ - w) / 2);
  th_ = (cnt(at(r)) * 21) / 20 + 1;
  // A sweep that placed nothing raises the threshold for the next one.
  th_ = std::max(th_, th_floor_);
  const int32_t root = static_cast<int32_t>(std::lround(std::sqrt(0.9f * static_cast<float>(k0_))));
  lim_ = std::max({k0_ + 1 + root, th_ + 2, prev_lim_ + 1, cnt(at(nemid_ - w))});
  prev_lim_ = lim_;
  if (static_cast<float>(th_) <= static_cast<float>(nemid_) / 3.5f && th_ <= 1000) {
    return Next::kStep;
  }
  int32_t cleared = 0;
  for (int32_t p = nebot_; p <= nemid_; ++p) {
    const int32_t e = at(p);
    if (iflag_(2, e) > 0) {
      iflag_(2, e) = 0;
      ++cleared;
    }
  }
  if (cleared > 0) {
    if (unit_ == kv::units::kLog) trace(fmt::format("Delay cancelled {}", cleared));
    return Next::kSweep;  // back to the rows set aside and a new layout
  }
  const bool pending = netop_ > nemid_;
  if ((pending || th_ <= netop_ / 3) && th_ <= 4 * nemid_ / 5) return Next::kStep;
  return Next::kTail;
}

int32_t Ordering::score(int32_t e) {
  if (iw_(2, e) != 0) return iw_(2, e);
  const int64_t nsparse = rows_.sparse_size(e);
  const int64_t s = std::clamp<int64_t>(nsparse * cnt(e), 0, INT32_MAX);
  iw_(2, e) = static_cast<int32_t>(s);
  touched(pos(e));
  return iw_(2, e);
}

// Which of two equations of the threshold count to eliminate: f (true) or e.
bool Ordering::f_instead_of_e(int32_t e, int32_t f) {
  const int32_t ce = cnt(e), cf = cnt(f);
  const int32_t me = isz_(2, e), mf = isz_(2, f);
  const bool ge = me > 0, gf = mf > 0;
  const bool le = isz_(1, e) > 0, lf = isz_(1, f) > 0;
  if (!ge && !gf) return cf < ce || (cf == ce && f < e);
  if (!ge) return lf ? cf - mf < ce : cf < ce;
  if (!le) return gf ? (cf < ce || (cf == ce && mf > me)) : cf < ce;
  return gf ? cf - mf < ce - me : cf < ce - me;
}

void Ordering::sync_keys() {
  if (keys_stale_) {
    if (!keys_.sized()) keys_.resize(neq_);
    for (int32_t p = nebot_; p <= nemid_; ++p) {
      const int32_t e = at(p);
      keys_.put_raw(p, score_key(e), cnt(e));
    }
    keys_.rebuild();
    keys_stale_ = false;
    forget_visits();
  } else {
    for (int32_t p : dirty_) {
      const int32_t s0 = keys_.score_key(p), c0 = keys_.count_key(p);
      refresh(p);
      if (keys_.score_key(p) != s0 || keys_.count_key(p) != c0) key_changed(p);
    }
  }
  dirty_.clear();
}

// Score choice among the candidates at and below position p, looked at one
// by one from p down.
int32_t Ordering::choose_by_score(int32_t p) {
  const int32_t se = score(at(p));
  if (se <= score_bound_) return p;
  sync_keys();
  const int32_t floor_pos = p / 5 + nebot_;
  int32_t lowest = p;

  // The choice so far: the best position, its score and count (the count of
  // the best does not change while the choice is made), the ties met.
  struct Choice {
    int32_t best, score, cnt, ties;
    // Position q of score s and count c looked at: true when the search is
    // over (q is taken at once, or enough ties have been met).
    bool take(int32_t q, int32_t s, int32_t c, bool revisit, int32_t bound) {
      if (s == 0 || s <= bound || (revisit && c < cnt)) {
        best = q;
        return true;
      }
      if (s < score) {
        best = q;
        score = s;
        cnt = c;
        ties = (ties + 1) / 2;
      } else if (s == score) {
        ++ties;
        if (c < cnt) {
          best = q;
          cnt = c;
        }
      }
      return ties >= (revisit ? 10 : 11);
    }
  };
  Choice ch{p, se, cnt(at(p)), 1};
  enum class Act { kGoOn, kOver };
  auto consider = [&](int32_t q, bool revisit) {
    const int32_t f = at(q);
    if (is_member(f)) {
      const int64_t c2 = static_cast<int64_t>(cnt(f)) * cnt(f);
      iw_(2, f) = static_cast<int32_t>(std::min<int64_t>(c2, INT32_MAX));
      return Act::kGoOn;
    }
    return ch.take(q, score(f), cnt(f), revisit, score_bound_) ? Act::kOver : Act::kGoOn;
  };
  // Positions hi down to lo; true when the search is over.  Positions whose
  // score is above the best so far (and, where counts matter, whose count is
  // not below the best's) change nothing and are passed quickly.  A position
  // with a cached score is judged from the keys alone (they hold its score
  // and count); the others are looked at and their keys brought up to date.
  // The judgement of a cached score is made here on local copies of the
  // choice so far (judge's rules, for a score above zero), as most of the
  // positions met have one.
  //
  // A look back over positions already looked at meets mostly the positions
  // the one before met (its visits), with the same choice so far.  Where the
  // choice so far is the one the last look back had before its visit at q,
  // q is the next stop again unless a position whose keys changed since,
  // between the two, stops the search first: the others held no stop for
  // that choice then and their keys are the same.  So a run of visits with
  // no changed position among them or between them is passed at once, up to
  // the first whose score reaches the bound (their scores fall along the
  // run; the last look back passed them under another bound) and short of
  // the last visit (whose end is not known).
  auto scan = [&](int32_t lo, int32_t hi, bool revisit) {
    if (lo > hi) return false;
    const int32_t bound = score_bound_;
    Choice c = ch;
    int32_t low = lowest;
    int32_t cbest = revisit ? c.cnt : INT32_MIN;
    bool over = false;
    const bool follow = revisit && follow_allowed && visits_top_ >= 0 && !changes_lost_;
    if (revisit) {
      changed_now_.swap(changed_);
      changed_.clear();
      changes_lost_ = false;
      if (follow) {
        std::sort(changed_now_.begin(), changed_now_.end(), std::greater<>());
        changed_now_.erase(std::unique(changed_now_.begin(), changed_now_.end()), changed_now_.end());
      }
    }
    // The look back's own visits are written over the last one's as these
    // are read: visits_[0, w) are the new ones, visits_[vi, vend) the old
    // ones still to come (w <= vi).
    std::vector<Visit>& vs = visits_;
    if (revisit && !follow) vs.clear();
    size_t vend = vs.size(), w = 0;
    const std::vector<int32_t>& cl = changed_now_;
    size_t vi = 0, ci = 0;
    const auto stops = [&](int32_t x) {
      return keys_.score_key(x) <= c.score || keys_.count_key(x) < cbest;
    };
    // The highest stop in lo..top; with `run` the number of visits from vi
    // on that can be passed at once (0: none).
    const auto next_stop = [&](int32_t top, size_t& run) {
      run = 0;
      if (follow) {
        while (vi < vend && vs[vi].q > top) ++vi;
        if (vi < vend) {
          const Visit& v = vs[vi];
          if (v.q >= lo && (vi > 0 || visits_top_ >= top) && v.best == c.best &&
              v.score == c.score && v.cnt == c.cnt && v.ties == c.ties) {
            while (ci < cl.size() && cl[ci] > top) ++ci;
            for (; ci < cl.size() && cl[ci] > v.q; ++ci) {
              if (stops(cl[ci])) return cl[ci];
            }
            if (ci < cl.size() && cl[ci] == v.q) {
              return stops(v.q) ? v.q : keys_.last_hit(lo, v.q - 1, c.score, cbest);
            }
            // Visits vi .. j-1 pass: j the first whose place or interval
            // holds the next changed position, lies below lo, or is the
            // last; and none of them stops at the bound (visit k stops there
            // when the score after it, visit k+1's, is at most the bound).
            const auto from = vs.begin() + static_cast<std::ptrdiff_t>(vi) + 1;
            const int32_t below = std::max(ci < cl.size() ? cl[ci] : INT32_MIN, lo - 1);
            const auto end = vs.begin() + static_cast<std::ptrdiff_t>(vend);
            auto j = std::partition_point(from, end, [&](const Visit& x) { return x.q > below; });
            j = std::min(j, end - 1);
            const auto b = std::partition_point(from, end, [&](const Visit& x) { return x.score > bound; });
            if (b - 1 < j) j = b - 1;
            run = j > vs.begin() + static_cast<std::ptrdiff_t>(vi)
                      ? static_cast<size_t>(j - vs.begin()) - vi
                      : 0;
            return v.q;
          }
        }
      }
      return keys_.last_hit(lo, top, c.score, cbest);
    };
    int32_t top = hi;
    for (;;) {
      size_t run = 0;
      const int32_t q = next_stop(top, run);
      assert(q == keys_.last_hit(lo, top, c.score, cbest));
      if (q < lo) break;
      if (run > 0) {
        // Visits vi .. vi+run-1 passed as the last look back passed them.
        const Visit* first = vs.data() + vi;
        const Visit& after = first[run];
#ifndef NDEBUG
        Choice r = c;
        int32_t t = top;
        for (size_t k = 0; k < run; ++k) {
          const int32_t x = first[k].q;
          assert(x == keys_.last_hit(lo, t, r.score, r.cnt) && keys_.score_key(x) > 0);
          assert(!r.take(x, keys_.score_key(x), keys_.count_key(x), true, bound));
          t = x - 1;
        }
        assert(r.best == after.best && r.score == after.score && r.cnt == after.cnt &&
               r.ties == after.ties);
#endif
        c.best = after.best;
        c.score = after.score;
        c.cnt = after.cnt;
        c.ties = after.ties;
        cbest = c.cnt;
        const int32_t last = first[run - 1].q;
        if (w != vi) std::copy(first, first + run, vs.begin() + static_cast<std::ptrdiff_t>(w));
        w += run;
        low = std::min(low, last);
        vi += run;
        passed_ += static_cast<int64_t>(run);
        top = last - 1;
        continue;
      }
      if (revisit) {
        if (w == vi && vi < vend) {
          // No room before the old visits still to come: a gap opens.
          const size_t gap = 64 + (vend - vi) / 2;
          vs.insert(vs.begin() + static_cast<std::ptrdiff_t>(vi), gap, Visit{});
          vi += gap;
          vend += gap;
        }
        const Visit now{q, c.best, c.score, c.cnt, c.ties};
        if (w < vend) {
          vs[w] = now;
        } else {
          vs.push_back(now);
          vi = vend = w + 1;
        }
        ++w;
      }
      low = std::min(low, q);
      const int32_t sk = keys_.score_key(q);
      if (sk > 0) {
        const int32_t cf = keys_.count_key(q);
        assert(sk == iw_(2, at(q)) && !is_member(at(q)) && cf == cnt(at(q)));
        if (c.take(q, sk, cf, revisit, bound)) {
          over = true;
          break;
        }
      } else {
        ch = c;
        const Act act = consider(q, revisit);
        refresh(q);
        key_changed(q);
        c = ch;
        if (act == Act::kOver) {
          over = true;
          break;
        }
      }
      if (revisit) cbest = c.cnt;
      top = q - 1;
    }
    if (revisit) {
      vs.resize(w);
      visits_top_ = hi;
    }
    ch = c;
    lowest = over ? low : std::min(low, lo);
    return over;
  };

  int32_t q = p - 1;
  int32_t further = 8;
  if (lowscan_ < p) {
    // Positions already looked at in this sweep first, then a little beyond.
    const int32_t lo = std::max(lowscan_, nebot_);
    if (scan(lo, p - 1, true)) {
      lowscan_ = std::min(lowscan_, lowest);
      return ch.best;
    }
    if (lo <= p - 1) q = lo - 1;
    further = (lowscan_ - nebot_) / 20;
  }
  if (further > 0) {
    const int32_t lo = std::max({q - further + 1, nebot_, floor_pos + 1});
    scan(lo, q, false);
  }
  lowscan_ = std::min(lowscan_, lowest);
  return ch.best;
}

void Ordering::place_absorbed() {
  for (int32_t i = 1; i <= nabs_; ++i) {
    const int32_t x = absorbed_(i);
    if (iflag_(1, x) == -1 || !active(x)) continue;
    for_members(x, [&](int32_t m) { kk2top(m); });
    kk2top(x);
    ++cnts[kAbsorbed];
    ++progress_;
  }
  nabs_ = 0;
}

// Eliminate e with its group into netop.  False when the step failed.
bool Ordering::eliminate(int32_t e) {
  if (pos(e) != nemid_) exchange(pos(e), nemid_);
  const int32_t w = 1 + members(e);
  for_members(e, [&](int32_t m) { kk2top(m); });
  const int32_t p = pos(e);
  // The pending member that the exchange brings down to e's place is not a
  // neighbour to merge: the high bound stops below it.
  const int32_t high = p == nemid_ ? nemid_ - 1 : nemid_;
  const int32_t target = netop_;
  int32_t ncollected = 0;
  const int32_t rc = zkveab(rows_, isz_, cap_, iw_, work_, ipos_, iflag_, neqd_, nebot_, high,
                            target, p, w, nabs_, absorbed_, unit_, &ncollected);
  if (keys_on_) {
    touched(p);
    touched(target);
    for (int32_t i = 1; i <= ncollected; ++i) touched(pos(work_(i)));
  }
  place(e);
  --nemid_;
  --netop_;
  ++progress_;
  if (rc != 0) {
    fail(17, e);
    return false;
  }
  return true;
}

void Ordering::relayout() {
  // Candidates above the threshold kept coming: raise the threshold to the
  // smallest count seen above it and lay the region out afresh.
  th_ = std::max(th_ + 1, min_above_ == INT32_MAX ? th_ + 1 : min_above_);
  if (passes_above_ > 0) {
    lim_ = std::max<int32_t>(lim_, static_cast<int32_t>(sum_above_ / passes_above_));
  }
  ++cnts[kRelaid];
  keys_stale_ = true;
  bucket_layout();
}

Next Ordering::stepping() {
  keys_on_ = true;
  keys_stale_ = true;
  dirty_.clear();
  const Next next = step_sweep();
  keys_on_ = false;
  return next;
}

Next Ordering::step_sweep() {
  cnts.fill(0);
  while (nebot_ <= nemid_) {
    const int32_t e = at(nebot_);
    if (is_member(e) || cnt(e) < netop_ - 10) break;
    drop(nebot_);
    if (nemid_ <= nebot_) return Next::kTail;
  }

  int32_t p = nemid_;
  int32_t pass = 0;
  int32_t budget = 12;
  bool zero_pass = grouped_ && netop_ > nemid_;
  lowscan_ = INT32_MAX;
  min_above_ = INT32_MAX;
  sum_above_ = 0;
  passes_above_ = 0;

  auto after_elimination = [&](int32_t e) -> bool {
    place_absorbed();
    // Method 5: the rest of a line of the nested block follows its equation.
    if (v_ == 4 && nest_on_) {
      int32_t cur = e;
      while (in_nest(cur)) {
        const int32_t line = nest_line(cur);
        int32_t next = 0;
        for (int32_t r = 1; r <= nest_len_; ++r) {
          const int32_t g = nest_eq(line, r);
          if (iflag_(1, g) != -1 && active(g) && !is_member(g) && (next == 0 || pos(g) > pos(next))) {
            next = g;
          }
        }
        if (next == 0) break;
        if (!eliminate(next)) return false;
        ++cnts[kLineNext];
        place_absorbed();
        cur = next;
      }
    }
    return true;
  };

  for (;;) {
    if (p < nebot_) {
      if (zero_pass) {
        zero_pass = false;
        p = nemid_;
        continue;
      }
      break;
    }
    const int32_t e = at(p);
    if (is_member(e)) {
      --p;
      continue;
    }
    if (zero_pass) {
      // Groups with a zero right-hand side first.
      const int32_t nm = isz_(2, e);
      bool go = false;
      if (nm > 0 && rhs(e) == 0.0) {
        const int32_t c = cnt(e);
        go = isz_(1, e) > 0
                 ? (nm == c - 2 || (nm >= 10 && c >= 100 && rows_.used / neq_ >= c / 20))
                 : c <= 3;
      }
      if (!go) {
        --p;
        continue;
      }
      const bool top = p == nemid_;
      if (!eliminate(e)) return Next::kFail;
      ++cnts[kZeroHead];
      if (!after_elimination(e)) return Next::kFail;
      if (rows_.used + netop_ > cap_) return Next::kTail;
      // The equation that took its place was looked at already.
      p = top ? nemid_ : std::min(p - 1, nemid_);
      continue;
    }
    const int32_t c = cnt(e);
    if (c >= netop_) {
      drop(p);
      continue;
    }
    int32_t chosen = 0;
    if (c < th_ || (v_ == 1 && c <= th_)) {
      chosen = e;
      ++cnts[kBelowTh];
    } else if (c == th_) {
      if (c > std::min({neqd_ + 10, 40, lim_})) {
        const int32_t q = std::max(nebot_, p - 5);
        chosen = e;
        if (q < p) {
          const int32_t f = at(q);
          if (!is_member(f) && f_instead_of_e(e, f)) chosen = f;
        }
        ++cnts[chosen == e ? kAtThSelf : kAtThOther];
      } else {
        const int32_t q = choose_by_score(p);
        chosen = at(q);
        score_bound_ = score(chosen);
        ++cnts[kByScore];
      }
    } else {
      ++pass;
      if (pass <= 20) {
        min_above_ = std::min(min_above_, c);
        sum_above_ += c;
        ++passes_above_;
      }
      if (pass == 21) {
        relayout();
        p = nemid_;
        pass = 0;
        budget = 12;
        min_above_ = INT32_MAX;
        sum_above_ = 0;
        passes_above_ = 0;
        lowscan_ = INT32_MAX;
        continue;
      }
      if (pass <= budget) {
        ++cnts[kPassed];
        --p;
        continue;
      }
      break;  // budget spent: the sweep ends
    }
    if (!eliminate(chosen)) return Next::kFail;
    if (!after_elimination(chosen)) return Next::kFail;
    if (rows_.used + netop_ > cap_) return Next::kTail;
    p = nemid_;
    budget = pass + 30;
    if (pass > 1) --pass;
  }
  return Next::kSweep;
}

void Ordering::tail() {
  // The active equations go to the top as they stand, each group's members
  // directly above their head.
  int32_t n = 0;
  auto push = [&](int32_t e) {
    work_(++n) = e;
    place(e);
  };
  auto pending = [&](int32_t m) {
    return iflag_(1, m) != -1 && pos(m) >= nebot_ && pos(m) <= netop_;
  };
  for (int32_t p = nemid_; p >= nebot_; --p) {
    const int32_t e = at(p);
    if (iflag_(1, e) == -1) continue;  // came with its head
    if (is_member(e)) {
      const int32_t h = -isz_(2, e);
      if (h >= 1 && h <= neq_ && isz_(2, h) > 0 && pending(h) && pos(h) <= nemid_) continue;
    }
    if (isz_(2, e) > 0) for_members(e, [&](int32_t m) { if (pending(m)) push(m); });
    push(e);
  }
  // Members whose head is no longer active stay in the order they stand.
  for (int32_t p = netop_; p > nemid_; --p) {
    const int32_t e = at(p);
    if (iflag_(1, e) != -1) push(e);
  }
  if (timing_) {
    std::string line = "EOtail";
    for (int32_t i = 1; i <= n; ++i) line += fmt::format(" {}", work_(i));
    trace(line);
  }
  for (int32_t i = 1; i <= n; ++i) put(work_(i), netop_ - i + 1);
  netop_ -= n;
  nemid_ = netop_;
}

// ---- the ordering ---------------------------------------------------------------

void Ordering::run(const EorbArgs& a) {
  order(a);
  if (built_) used_ = rows_.used;
}

void Ordering::order(const EorbArgs& a) {
  trace(fmt::format("EOR {} {} {} {} {}", neq_ - neqd_ + 1, v_, neqd_, neqd_, neq_));

  // 1. Initial placement; 2. the equations named to be absorbed last.
  initial_placement(a.eqs_per_term, a.nfactp, a.tyfact, a.structab, a.lstruc, a.nstruc);
  const int32_t first_mid = nemid_;
  name_last(a.nlast, a.lastlist);
  if (v_ < 0) return;
  for (int32_t i = first_mid + 1, j = neq_; i < j; ++i, --j) exchange(i, j);

  // 3. Adjacency lists with both triangles.
  if (!build_adjacency()) return;

  // 4. Nested block, then short rows.
  netop_ = nemid_;
  nest_on_ = nest_valid(a.nest);
  if (nest_on_ && setnest() != 0 && status_ != 0) return;
  short_rows();

  // 5. Groups.
  factor_groups();
  const bool find_groups = v_ >= 2 && (a.nest.size() < 1 || a.nest(1) == 0);
  if (find_groups) {
    setgrps();
    gather_members();
    prev_lim_ = ngroups_;
    if (v_ == 2 && netop_ > nemid_) zero_groups_first();
  }
  if (timing_) {
    int32_t nmem = 0;
    for (int32_t e = 1; e <= neq_; ++e) nmem += is_member(e) ? 1 : 0;
    trace(fmt::format(" {} groups {} {} {}", nmem, rows_.used, neq_,
                      static_cast<double>(rows_.used) / std::max(neq_, 1)));
  }

  // Sweeps.
  int32_t idle = 0;
  bool to_tail = false;
  while (!to_tail) {
    // 6. Node space for at least one more round of merges.
    if (rows_.used + netop_ > cap_) return;
    progress_ = 0;
    Next next = Next::kSweep;
    while (next == Next::kSweep) {
      // 7. Rows set aside; 8. bucket order; 9. small problems; 10. limits.
      set_aside_full_rows();
      if (timing_ && valid() != 0) zkverror(" Equation ordering error 770", errlev::kError);
      if (nemid_ < nebot_) {
        next = Next::kTail;
        break;
      }
      if (!bucket_layout()) {
        fail(21, at(nemid_));
        return;
      }
      next = small_problems();
      if (next != Next::kStep) break;
      next = sweep_limits();
    }
    if (next == Next::kTail) break;

    // 11-13. Stepping through the sweep.
    next = stepping();
    if (next == Next::kFail) return;
    if (timing_ && unit_ == kv::units::kLog) {
      trace(fmt::format("CNTS {} {} {} {} {} {} {} {} {} {}", cnts[0], cnts[1], cnts[2], cnts[3],
                        cnts[4], cnts[5], cnts[6], cnts[7], cnts[8], cnts[9]));
    }
    if (next == Next::kTail) break;

    // 14. End of sweep.
    if (nemid_ - nebot_ + 1 <= 10 || th_ >= netop_ - 10) break;
    if (progress_ == 0) {
      if (min_above_ == INT32_MAX || ++idle > 2) break;
      th_floor_ = min_above_;
    } else {
      idle = 0;
      th_floor_ = 0;
    }
  }

  // 15. Tail; 16. the order must be a permutation.
  tail();
  if (timing_ && valid() != 0) fail(11, 0);
}

}  // namespace

void zkveorb(EorbArgs& a) {
  passed_last = 0;
  quick_drops_last = 0;
  const int32_t neq = a.neq;
  if (neq < 1) return;
  assert(a.iw.size() >= neq && a.isz.size() >= neq && a.ipos.size() >= neq && a.iflag.size() >= neq &&
         a.work.size() >= neq && a.adj.size() >= 1);
  // Equation 1 (the response) is always dense.
  const int32_t nd = std::clamp(a.neqd, 1, neq);
  if (nd == neq) {
    for (int32_t p = 1; p <= neq; ++p) {
      a.ipos(1, p) = p;
      a.ipos(2, p) = p;
    }
    return;
  }
  // Node indices are 32-bit, and the lists must stay inside adj.
  const int64_t cap = std::min<int64_t>({a.capacity, a.adj.size(), INT32_MAX});
  Ordering ord(a, nd, cap);
  ord.threads(a.nthreads > 0 ? a.nthreads : omp_get_max_threads());
  ord.run(a);
  passed_last = ord.passed();
  quick_drops_last = ord.quick_drops();
}

void set_eqorder_follow_visits(bool allowed) { follow_allowed = allowed; }
int64_t eqorder_visits_passed() { return passed_last; }
int64_t eqorder_quick_drops() { return quick_drops_last; }
