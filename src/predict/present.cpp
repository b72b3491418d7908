// !PRESENT averaging (see present.h): the hypertable counted over the data
// records, the count tables and weights of each statement, and the
// averaging cells of a classify cell.
//
// Before: the request and the design's term numbering.  After: the tables
// of the statement being formed; notes on the .pvs stream, the count
// listings on the screen log.
#include "predict/present.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "predict/cells.h"
#include "predict/request.h"

namespace kv::predict {

namespace {

namespace units = kv::units;
using kv::ffmt::I;
using kv::ffmt::I0;

// Handed to error_code when statement() gives up one statement and marks it skipped.
constexpr int32_t kAbandoned = 9;
// The first count table is kept dense when the hypertable has fewer
// entries than this, whatever its size.
constexpr int64_t kDenseBelow = 50001;

// The comparison is negated so that NaN as well as magnitudes from 2.0e9 up give 0. Levels start
// at 1, so callers reject that 0 with their ordinary range test.
int32_t nearest(double v) {
  if (!(std::abs(v) < 2.0e9)) return 0;
  return static_cast<int32_t>(std::lround(v));
}

// Adds count at key of a sparse list, growing its storage up to `limit`
// pairs; 1 when the list is full at the limit.
int32_t add_sparse(CountList& l, int32_t key, int32_t count, int64_t limit) {
  // A refused add is retried after growing. The storage doubles from at least 64 pairs and is cut
  // off at limit, so 64 pairs become 128, then 256. The view is taken afresh on each turn because
  // resize may move the words.
  for (;;) {
    if (zkvprds(l.view(), l.used, key, count, 0, l.empty) == 0) return 0;
    const int64_t pairs = static_cast<int64_t>(l.words.size()) / 2;
    if (pairs >= limit) return 1;
    l.words.resize(static_cast<size_t>(2 * std::min(limit, std::max<int64_t>(2 * pairs, 64))), 0);
  }
}

}  // namespace

// The count is passed by reference, so callers rewrite lists in place through this walk. A dense
// list also hands over combinations whose count is 0, and a sparse one those that zeropspa has
// cleared, so callers test the count themselves.
void CountList::each(const std::function<void(int32_t, int32_t&)>& f) {
  if (dense > 0) {
    // In a dense list the key is the pair's position: combination 3 has its count at index 4.
    for (int32_t k = 1; k <= dense; ++k) f(k, words[static_cast<size_t>(2 * k - 2)]);
    return;
  }
  for (int32_t p = 1; p <= used; ++p)
    if (words[static_cast<size_t>(2 * p - 2)] != 0) f(words[static_cast<size_t>(2 * p - 2)], words[static_cast<size_t>(2 * p - 1)]);
}

void zeropden(CountList& l, const std::function<bool(int32_t)>& keep) {
  for (int32_t k = 1; k <= l.dense; ++k)
    if (!keep(k)) l.words[static_cast<size_t>(2 * k - 2)] = 0;
}

void zeropspa(CountList& l, const std::function<bool(int32_t)>& keep) {
  for (int32_t p = 1; p <= l.used; ++p) {
    const int32_t key = l.words[static_cast<size_t>(2 * p - 2)];
    // Only the count is cleared. The key stays in its pair, so the order of the keys and the
    // number of pairs in use do not change.
    if (key != 0 && !keep(key)) l.words[static_cast<size_t>(2 * p - 1)] = 0;
  }
}

// Two walks are needed because a group's size is known only once the whole list has been seen.
// With counts 5, 0 and 7 in one group, the first walk finds two non-empty combinations and the
// second turns the counts into 2, 0 and 2. The numbers of records are lost here, so whatever needs
// them must run earlier.
void preswts(CountList& l, const std::function<int64_t(int32_t)>& project) {
  std::unordered_map<int64_t, int32_t> shared;
  l.each([&](int32_t key, int32_t& n) {
    if (n >= 1) ++shared[project(key)];
  });
  l.each([&](int32_t key, int32_t& n) {
    if (n >= 1) n = shared[project(key)];
  });
  // Dense counts sit at even indices, so the mark in the second word of pair 1 overwrites no
  // count.
  if (l.dense > 0) l.words[1] = kDenseMark;
}

int32_t PresentAveraging::pvs(const std::string& text) const {
  if (pvslu > 0 && units::is_open(pvslu)) units::write_line(pvslu, text);
  return 0;
}

int32_t PresentAveraging::log(const std::string& text) const {
  if (logunit > 0) units::write_line(logunit, text);
  return 0;
}

// The words the hypertable takes: its cells, or the sparse list's room.
int64_t PresentAveraging::hyper_words() const { return dense_ ? size_ : std::max<int64_t>(space_ / 4, 2); }

// With no present factor in a usable statement this returns 0 and leaves factors_ empty, which
// active() reports as false. The order in which factors enter here fixes the digit order of every
// later key.
int32_t PresentAveraging::setup(int64_t space, bool debug) {
  factors_.clear();
  space_ = space;
  // 1. Every present factor of a usable statement once, in the order of the
  // first statement's lists that names it.
  auto sizes_line = [&]() {
    std::string line;
    for (const PresentFactor& f : factors_) line += I(f.levels, 7);
    return line;
  };
  for (int32_t n = 1; n <= workin::npred; ++n) {
    if (Statement(n).status() < 0) continue;
    std::vector<std::pair<int32_t, int32_t>> listed;  // (list code order, record)
    for (int32_t k = 1; k <= workin::nfinmd; ++k) {
      // Present factors carry negative AWTS codes, -1 downwards for the first list and -101
      // downwards for the second. Sorting by the negated code therefore puts the first list's
      // factors ahead of the second's, each in written order.
      const int32_t a = block_record(n, k).AWTS();
      if (a < 0) listed.emplace_back(-a, k);
    }
    std::sort(listed.begin(), listed.end());
    for (auto [order, k] : listed) {
      (void)order;
      bool known = false;
      for (const PresentFactor& f : factors_) known = known || f.record == k;
      // A factor beyond the maximum is passed over without a message here. statement() notices it
      // later, when it finds fewer factors in the table than the statement names.
      if (known || static_cast<int32_t>(factors_.size()) >= kMaxPresentFactors) continue;
      PresentFactor f;
      f.record = k;
      if (!main_term(k, f.base, f.levels)) {
        pvs(" *Error* Failed to find " + entry_name(base_record(k).FACT()) +
            " forming !PRESENT table with factor sizes");
        pvs(sizes_line());
        return 1;
      }
      factors_.push_back(f);
    }
  }
  if (factors_.empty()) return 0;
  // 2. The size.
  size_ = 1;
  for (const PresentFactor& f : factors_) {
    size_ *= std::max(f.levels, 1);
    // Testing after each multiplication keeps the product inside 64 bits, since both operands fit
    // in 32 bits at that point. The limit itself is needed because cell keys are stored as
    // int32_t.
    if (size_ > std::numeric_limits<int32_t>::max()) {
      pvs(" *Error* Overflow forming !PRESENT table with factor sizes");
      pvs(sizes_line());
      factors_.clear();
      return 1;
    }
  }
  if (size_ >= kLargePresentTable) {
    zkverror("PREDICT !Present table is very large.", errlev::kNotice);
    zkverror("Use !ASSOCIATE if possible; it will be faster.", errlev::kNotice);
  }
  // 3. The form: sparse from workin::pspace cells on, with room for a
  // quarter of the design's workspace.
  workin::pspace = static_cast<int32_t>(std::min<int64_t>(workin::pspace, space / 4));
  dense_ = size_ < workin::pspace;
  if (debug) log(" Size of !Present table (uncompressed)" + I(size_, 10));
  if (dense_) {
    dense_counts_.assign(static_cast<size_t>(size_), 0);
  } else {
    sparse_ = CountList{};
    // The sparse table starts with at most 1024 pairs. add_sparse enlarges it during the pass, up
    // to a quarter of the space.
    sparse_.words.assign(static_cast<size_t>(2 * std::min<int64_t>(std::max<int64_t>(space / 4, 2), 1024)), 0);
  }
  return 0;
}

// The record's levels are combined into one mixed-radix cell number with the last factor fastest.
// For factors of 3 and 4 levels, a record at levels 2 and 3 gives 1, then 1 * 4 + 2 = 6, and after
// the final increment cell 7.
int32_t PresentAveraging::count(kv::IntView eqn, int64_t first, int64_t last, int32_t* place) {
  int64_t cell = 0;
  for (size_t h = 0; h < factors_.size(); ++h) {
    const PresentFactor& f = factors_[h];
    int32_t level = 0;
    for (int64_t p = first; p <= last; ++p) {
      const int32_t e = eqn(p);
      // A factor owns the equations base + 1 to base + levels. With base 10 and 3 levels these are
      // 11 to 13.
      if (e <= f.base || e > f.base + f.levels) continue;
      // A second equation inside the same factor's range makes the level ambiguous. The place
      // reported is the factor's position in the hypertable, counted from 1.
      if (level != 0) {
        if (place != nullptr) *place = static_cast<int32_t>(h) + 1;
        return 13;
      }
      level = e - f.base;
    }
    if (level == 0) return 0;  // a record lacking a level is not counted
    cell = cell * f.levels + (level - 1);
  }
  // Cells are numbered from 1, because key 0 stands for an unused pair in a sparse list.
  ++cell;
  if (dense_) {
    ++dense_counts_[static_cast<size_t>(cell - 1)];
    return 0;
  }
  return add_sparse(sparse_, static_cast<int32_t>(cell), 1, std::max<int64_t>(space_ / 4, 2));
}

// Call this after the last count() and before statement(), which takes the number of pairs in use
// as its bound on non-empty cells. A dense table needs no closing step, as its cells are addressed
// directly.
void PresentAveraging::end_count() {
  if (!dense_ && !factors_.empty()) {
    zkvprdt(sparse_.view(), sparse_.used, sparse_.empty);
    sparse_.empty = 0;
  }
}

// The order of the steps matters. The listing and the !PRWTS checks need the raw record counts,
// clearing the unwanted levels must come before equalising so that cleared combinations do not
// enter the group sizes, and setpres6 is given the finished lists.
int32_t PresentAveraging::statement(int32_t n, bool debug) {
  Statement st(n);
  statement_ = n;
  lists_.clear();
  prwts_ = false;
  // This gives up the current statement only, and the others can still be formed. The space
  // failure further down instead sets the status of every statement.
  auto abandon = [&]() {
    error_code(kAbandoned);
    st.status() = status::kSkipped;
    return -1;
  };
  // The statement's lists, their factors in hypertable order.
  const int32_t nh = static_cast<int32_t>(factors_.size());
  // Six words describe each hypertable factor for zkvprdp and setpres6. The levels go in the
  // first, the base record in the fourth and the list code in the fifth. The code stays 0 for a
  // factor that this statement does not average over.
  std::vector<int32_t> present(static_cast<size_t>(6 * std::max(nh, 1)), 0);
  lists_.resize(2);
  int32_t npf = 0;
  for (int32_t k = 1; k <= workin::nfinmd; ++k)
    if (block_record(n, k).AWTS() < 0) ++npf;
  for (int32_t h = 1; h <= nh; ++h) {
    const PresentFactor& f = factors_[static_cast<size_t>(h - 1)];
    FactorRecord s = block_record(n, f.record);
    const int32_t code = s.AWTS() < 0 ? s.AWTS() : 0;
    present[static_cast<size_t>(6 * (h - 1))] = f.levels;
    present[static_cast<size_t>(6 * (h - 1) + 3)] = f.record;
    present[static_cast<size_t>(6 * (h - 1) + 4)] = code;
    if (code == 0) continue;
    // Codes below -100 belong to the second list. Factors are appended in hypertable order, not in
    // the order the statement names them, which is why !PRWTS weights may have to be reordered
    // below.
    List& l = lists_[code < -100 ? 1 : 0];
    l.factors.push_back(h);
    l.classify.push_back(s.FACT() >= 1);
    l.combos *= std::max(f.levels, 1);
  }
  int32_t found = 0;
  for (const List& l : lists_) found += static_cast<int32_t>(l.factors.size());
  if (found < npf) {
    pvs(" PREDICT statement" + I(n, 4) + ": more than" + I(kMaxPresentFactors, 3) +
        " factors in the !PRESENT lists of the job; the statement is skipped.");
    return abandon();
  }
  // From here on the number of lists tells the later steps and cells() whether a second list
  // exists.
  if (lists_[1].factors.empty()) lists_.resize(1);

  // 1. The form of each count table, and the space they need.
  const int64_t M = dense_ ? size_ : sparse_.used;
  int64_t required = M + 1;
  for (size_t i = 0; i < lists_.size(); ++i) {
    List& l = lists_[i];
    // With M = 60000 and 100000 combinations, 2 * M is large enough, yet a first list goes sparse
    // because M is neither at least 100000 nor below kDenseBelow. A second list of the same size
    // would be dense. With M = 40000 and 70000 combinations the first list is dense too.
    const bool dense = 2 * M >= l.combos && (i == 1 || M >= l.combos || M < kDenseBelow);
    l.counts = CountList{};
    if (dense) {
      l.counts.dense = static_cast<int32_t>(l.combos);
      l.counts.used = l.counts.dense;
      required += l.combos;
    } else {
      required += 3 * M + 2;
    }
  }
  const int64_t available = space_ - hyper_words();
  if (required > available) {
    pvs(" Insufficient space to form PRESENT table (" + I(required, 12) + " cf " + I(available, 8) + ")");
    pvs(" Prediction aborted");
    for (int32_t s = 1; s <= workin::npred; ++s) Statement(s).status() = -4;
    return 1;
  }
  // 2. The counts: every non-empty hypertable cell adds into the
  // combination of each list it falls in.
  for (List& l : lists_)
    l.counts.words.assign(static_cast<size_t>(2 * (l.counts.dense > 0 ? l.combos : 3 * M + 2)), 0);
  const kv::IntView pv(present.data(), static_cast<int64_t>(present.size()));
  // One hypertable cell yields one key for each list, and its records are added to both tables.
  // Several cells can share a key, so the counts accumulate.
  auto add_cell = [&](int64_t cell, int32_t c) {
    int64_t i1 = 0, i2 = 0;
    zkvprdp(pv, nh, cell, i1, i2);
    for (size_t i = 0; i < lists_.size(); ++i) {
      CountList& t = lists_[i].counts;
      const int32_t key = static_cast<int32_t>(i == 0 ? i1 : i2);
      if (t.dense > 0) t.words[static_cast<size_t>(2 * key - 2)] += c;
      else if (zkvprds(t.view(), t.used, key, c, 0, t.empty) != 0) return false;
    }
    return true;
  };
  if (dense_) {
    for (int64_t cell = 1; cell <= size_; ++cell)
      if (dense_counts_[static_cast<size_t>(cell - 1)] > 0 && !add_cell(cell, dense_counts_[static_cast<size_t>(cell - 1)]))
        return 1;
  } else {
    for (int32_t p = 1; p <= sparse_.used; ++p) {
      const int32_t key = sparse_.words[static_cast<size_t>(2 * p - 2)];
      const int32_t c = sparse_.words[static_cast<size_t>(2 * p - 1)];
      if (key > 0 && c > 0 && !add_cell(key, c)) return 1;
    }
  }
  for (List& l : lists_)
    if (l.counts.dense == 0) {
      zkvprdt(l.counts.view(), l.counts.used, l.counts.empty);
      l.counts.empty = 0;
    }
  List& first = lists_[0];

  // The work areas that follow the count tables: the index of every
  // non-empty combination by its classify levels (key and projection), and
  // with !PRWTS the weights of the first list's combinations and their copy
  // for reordering.
  {
    // This check can only follow the counting, because the index needs two words for each
    // non-empty combination and their number is not known before.
    int64_t work = 0;
    for (List& l : lists_)
      l.counts.each([&](int32_t, int32_t& c) {
        if (c > 0) work += 2;
      });
    if (st.prwts() != 0) work += 2 * first.combos + 1;
    const int64_t left = available - required;
    if (work > left) {
      st.status() = -4;
      pvs(" Predict failure: !PRESENT Workspace" + kv::ffmt::list(work) + " required;" + kv::ffmt::list(left) +
          " available");
      return 2;
    }
  }

  // The level of list factor j in combination key (hypertable order, the
  // last factor fastest).
  auto level_of = [this](const List& l, int32_t key, size_t j) {
    // Digits are peeled off from the last factor back to factor j, undoing the coding in count().
    // For factors of 3 and 4 levels, key 7 leaves 6, so the last factor has level 6 % 4 + 1 = 3,
    // and the remaining 1 gives the first factor level 2.
    int64_t rest = key - 1;
    int32_t level = 1;
    for (size_t q = l.factors.size(); q-- > j;) {
      const int32_t levels = std::max(factors_[static_cast<size_t>(l.factors[q] - 1)].levels, 1);
      level = static_cast<int32_t>(rest % levels) + 1;
      rest /= levels;
    }
    return level;
  };

  // 3. The first list's counts, when asked for.
  if (st.prwts() != 0 || debug) {
    log("");
    log(std::string(10, ' ') + "Counts in PREDICT PRESENT table" + I(n, 4));
    first.counts.each([&](int32_t, int32_t& c) { log(" TAB" + I(c, 8)); });
  }

  // 4. !PRWTS: the weights of the first list's combinations.
  if (st.prwts() != 0) {
    if (npf >= 10) {
      zkverror("The PRWTS list has too many factors", errlev::kError);
      return abandon();
    }
    const int32_t at = st.prwts();
    // prwts() points at the first weight, and the slot just before it holds the number of weights.
    // Both are laid down by present_weights(). The weights are copied so that reordering does not
    // touch the pool.
    const int64_t e = static_cast<int64_t>(workdp::pvals(at - 1));
    std::vector<double> v(static_cast<size_t>(std::max<int64_t>(e, 0)));
    for (int64_t i = 0; i < e; ++i) v[static_cast<size_t>(i)] = workdp::pvals(at + i);
    // A short list: the parser filled the missing slots with minus the
    // number given.
    int64_t given = e;
    bool is_short = false;
    // For 6 slots and 4 weights given, the last two slots hold -4, so c is 4 and the tail from
    // index 4 matches. With a last value of 0, c is 0 and the whole list must be zero to count as
    // short. A full list that merely ends in 0 is therefore left alone.
    if (e >= 1 && v.back() <= 0.0) {
      const double c = -v.back();
      if (c == std::floor(c) && c < static_cast<double>(e)) {
        bool all = true;
        for (int64_t i = static_cast<int64_t>(c); i < e; ++i) all = all && v[static_cast<size_t>(i)] == -c;
        if (all) {
          given = static_cast<int64_t>(c);
          is_short = true;
        }
      }
    }
    log("");
    log(std::string(10, ' ') + "User supplied weights for PRESENT table" + I(n, 4));
    for (int64_t i = 0; i < given; i += 8) {
      std::string line;
      for (int64_t j = i; j < std::min(given, i + 8); ++j) line += kv::ffmt::G(v[static_cast<size_t>(j)], 11, 4);
      log(line);
    }
    // The list's own order against the order the table is coded in.
    std::vector<std::pair<int32_t, int32_t>> named;  // (place in the list, dimension)
    for (size_t j = 0; j < first.factors.size(); ++j) {
      const int32_t k = factors_[static_cast<size_t>(first.factors[j] - 1)].record;
      named.emplace_back(-block_record(n, k).AWTS(), static_cast<int32_t>(j) + 1);
    }
    std::sort(named.begin(), named.end());
    bool reordered = false;
    // After sorting by place in the list, the dimensions read 1, 2, 3 and so on if both orders
    // agree. If the hypertable holds A before B but the statement names B first, they read 2, 1
    // and the weights must be reordered.
    for (size_t j = 0; j < named.size(); ++j) reordered = reordered || named[j].second != static_cast<int32_t>(j) + 1;
    const int32_t ndim = static_cast<int32_t>(named.size());
    if (reordered) {
      // A short list holds weights for the non-empty cells only, so its values have no fixed
      // position in the full table that a reordering could use.
      if (is_short) {
        zkverror("The PRWTS list is short and not in the order required", errlev::kWarning);
        zkverror("Either expand the list or reorder !PRESENT list and !PRWTS list", errlev::kWarning);
        return abandon();
      }
      if (ndim > 5) {
        zkverror("Too many terms in PRESENT for Reordering", errlev::kWarning);
        return abandon();
      }
      std::vector<int32_t> order(static_cast<size_t>(ndim)), sizes(static_cast<size_t>(ndim));
      for (int32_t j = 0; j < ndim; ++j) {
        order[static_cast<size_t>(j)] = named[static_cast<size_t>(j)].second;
        sizes[static_cast<size_t>(j)] = factors_[static_cast<size_t>(first.factors[static_cast<size_t>(j)] - 1)].levels;
      }
      // Reordering works on the full table, so the list is brought to one value per combination
      // first, with zeros for those it lacks.
      v.resize(static_cast<size_t>(first.combos), 0.0);
      zkvprdtr(ndim, kv::IntView(order.data(), ndim), kv::IntView(sizes.data(), ndim),
               kv::RealView(v.data(), static_cast<int64_t>(v.size())));
      if (debug) {
        std::string o1, o2;
        for (int32_t j = 1; j <= ndim; ++j) {
          o1 += I(j, 4);
          o2 += I(order[static_cast<size_t>(j - 1)], 4);
        }
        log(" Notice: PRWTS [predict" + I(n, 3) + "] reorderd" + I(ndim, 5));
        log(o1);
        log(o2);
      }
    }
    // Indexed directly by combination key, so there is one extra slot and slot 0 stays unused.
    first.prwts.assign(static_cast<size_t>(first.combos) + 1, 0.0);
    auto count_of = [&](int32_t key) {
      int32_t c = 0;
      first.counts.each([&](int32_t k, int32_t& m) {
        if (k == key) c = m;
      });
      return c;
    };
    if (is_short) {
      int64_t nonempty = 0, j = 0;
      // Given weights go to the non-empty combinations in the order of the walk. With counts 3, 0
      // and 2, two weights land on keys 1 and 3. If the numbers differ this is reported but the
      // statement goes on, with weight 0 for combinations left over.
      first.counts.each([&](int32_t key, int32_t& c) {
        if (c <= 0) return;
        ++nonempty;
        if (j < given) first.prwts[static_cast<size_t>(key)] = v[static_cast<size_t>(j++)];
      });
      if (nonempty != given) {
        zkverror("PRWTS list was short and does not match non-zero cell count", errlev::kError);
        pvs(" Short  PRWTS list has" + I(given, 6) + " values but the table has" + I(nonempty, 6) + " nonempty cells");
      }
    } else {
      int32_t zeroed = 0;
      for (int64_t key = 1; key <= first.combos && key <= e; ++key) {
        const double w = v[static_cast<size_t>(key - 1)];
        // The counts are still the raw ones here, so this finds combinations without any data
        // record, not those excluded by the levels requested.
        if (w != 0.0 && count_of(static_cast<int32_t>(key)) <= 0) {
          if (++zeroed <= 10)
            pvs(" Possible Error in PRWTS list order [predict" + I(n, 3) + " ]: Weight" + kv::ffmt::G(w, 12, 5) +
                " for empty cell" + I(key, 6) + " is treated as ZERO");
          continue;
        }
        first.prwts[static_cast<size_t>(key)] = w;
      }
      if (zeroed > 0) {
        zkverror("Errors in PREDICT: weights for empty cells", errlev::kWarning);
        pvs(" Warning:" + I(zeroed, 4) + " weights were zeroed;  check cell counts reported in .res file.");
        pvs(std::string(10, ' ') + " The !PRWTS table in predict" + I(n, 3) +
            " may not be in the order specified in the !PRESENT qualifier.");
      }
    }
    prwts_ = true;
  }

  // 5. The levels the statement does not ask for.
  for (List& l : lists_)
    for (size_t j = 0; j < l.factors.size(); ++j) {
      const PresentFactor& f = factors_[static_cast<size_t>(l.factors[j] - 1)];
      FactorRecord s = block_record(n, f.record);
      std::vector<bool> wanted(static_cast<size_t>(f.levels) + 1, false);
      int32_t named = 0;
      for (int32_t i = 0; i < s.LEVS(); ++i) {
        const int32_t lv = nearest(workdp::pvals(s.ADDR() + i));
        // Requested levels outside the factor's range are ignored and repeated ones are counted
        // once, so named equals f.levels only when every level was asked for and nothing needs
        // clearing.
        if (lv >= 1 && lv <= f.levels && !wanted[static_cast<size_t>(lv)]) {
          wanted[static_cast<size_t>(lv)] = true;
          ++named;
        }
      }
      if (named == f.levels) continue;
      auto keep = [&](int32_t key) { return static_cast<bool>(wanted[static_cast<size_t>(level_of(l, key, j))]); };
      if (l.counts.dense > 0) zeropden(l.counts, keep);
      else zeropspa(l.counts, keep);
    }

  // 6. Equalise over the combinations that share their classify levels.
  for (List& l : lists_) {
    // The projection codes the classify factors alone and skips the averaged ones. If the first of
    // two factors with 3 and 4 levels is the classify factor, key 7 has levels 2 and 3 and
    // projects to 1. With no classify factor every key projects to 0 and forms one group.
    auto project = [&](int32_t key) {
      int64_t p = 0;
      for (size_t j = 0; j < l.factors.size(); ++j)
        if (l.classify[j]) p = p * std::max(factors_[static_cast<size_t>(l.factors[j] - 1)].levels, 1) + level_of(l, key, j) - 1;
      return p;
    };
    preswts(l.counts, project);
    l.by_projection.clear();
    // Cleared combinations are not indexed, so cells() does not visit them even when !PRWTS gave
    // them a weight.
    l.counts.each([&](int32_t key, int32_t& c) {
      if (c >= 1) l.by_projection[project(key)].push_back(key);
    });
  }

  // 7. Code the statement's present factors and order its walk to match
  // the coding of the table (setpres6); a factor that also stands in a
  // !PARALLEL list is reported there and coded as a present factor.
  std::vector<int32_t> before;
  for (int32_t pos = 1; pos <= workin::nfinmd; ++pos) before.push_back(block_record(n, pos).SORT());
  {
    PresentList l1, l2;
    // The views refer to the lists' own words, whereas used is a separate copy and has to be
    // carried back after the call.
    l1.counts = lists_[0].counts.view();
    l1.used = lists_[0].counts.used;
    if (lists_.size() > 1) {
      l2.counts = lists_[1].counts.view();
      l2.used = lists_[1].counts.used;
    }
    PresentCounts counts;
    setpres6(pv, nh, n, workin::nfinmd, l1, l2, counts);
    lists_[0].counts.used = l1.used;
    if (lists_.size() > 1) lists_[1].counts.used = l2.used;
  }
  bool switched = false;
  for (int32_t pos = 1; pos <= workin::nfinmd; ++pos)
    switched = switched || block_record(n, pos).SORT() != before[static_cast<size_t>(pos - 1)];
  if (switched) {
    for (int unit : {pvslu, static_cast<int>(units::kListing)}) {
      if (unit <= 0 || !units::is_open(unit)) continue;
      units::write_line(unit, "");
      units::write_line(unit, " Note: The factor order in predict table " + I0(n) + " has been switched");
      units::write_line(unit, std::string(7, ' ') + "to overcome a labelling issue arising from the coding of the PRESENT table.");
      units::write_line(unit, std::string(7, ' ') + "To avoid this switch, do this prediction first.");
      units::write_line(unit, "");
    }
  }
  // Kept for cells(), which needs the same decoding. The function captures only the object and
  // takes the list as an argument, so it outlives this call.
  level_of_ = level_of;
  return 0;
}

// This relies on a successful statement() call for the current statement. After it returns, cell
// still holds the present factors' levels from the last combination written.
void PresentAveraging::cells(std::vector<double>& cell, const std::function<bool(double)>& f) {
  // The projection of the classify cell onto each list.
  std::vector<const std::vector<int32_t>*> combos;
  for (const List& l : lists_) {
    int64_t p = 0;
    for (size_t j = 0; j < l.factors.size(); ++j) {
      if (!l.classify[j]) continue;
      const PresentFactor& pf = factors_[static_cast<size_t>(l.factors[j] - 1)];
      const int32_t field = base_record(pf.record).ADDR();
      const int32_t lv = field >= 0 && field < static_cast<int32_t>(cell.size()) ? nearest(cell[static_cast<size_t>(field)]) : 0;
      if (lv < 1 || lv > pf.levels) return;
      // This must code the classify levels exactly as project does in statement(), or the lookup
      // below misses. A level out of range or a projection without data yields no averaging cells,
      // and f is not called.
      p = p * std::max(pf.levels, 1) + lv - 1;
    }
    auto it = l.by_projection.find(p);
    if (it == l.by_projection.end()) return;
    combos.push_back(&it->second);
  }
  // With a single list the inner loop still has to run once. The key 0 makes that one turn without
  // writing any second-list levels.
  const std::vector<int32_t> none{0};
  const std::vector<int32_t>& second = combos.size() > 1 ? *combos[1] : none;
  std::vector<int32_t> dummy{0, 0};
  auto put_levels = [&](const List& l, int32_t key) {
    for (size_t j = 0; j < l.factors.size(); ++j) {
      const int32_t field = base_record(factors_[static_cast<size_t>(l.factors[j] - 1)].record).ADDR();
      if (field >= 0 && field < static_cast<int32_t>(cell.size())) cell[static_cast<size_t>(field)] = level_of_(l, key, j);
    }
  };
  for (int32_t k1 : *combos[0]) {
    put_levels(lists_[0], k1);
    for (int32_t k2 : second) {
      if (k2 > 0) put_levels(lists_[1], k2);
      double w = 0.0;
      // !PRWTS weights belong to the first list, so with two lists every combination of the second
      // gets the same weight beside a given k1.
      if (prwts_) {
        w = lists_[0].prwts[static_cast<size_t>(k1)];
      } else if (lists_.size() > 1) {
        // getprwt is given combinations numbered from 0, while the stored keys start at 1.
        w = getprwt(lists_[0].counts.view(), lists_[0].counts.used, k1 - 1, lists_[1].counts.view(),
                    lists_[1].counts.used, k2 - 1);
      } else {
        w = getprwt(lists_[0].counts.view(), lists_[0].counts.used, k1 - 1,
                    kv::IntView(dummy.data(), 2), 1, 0);
      }
      if (w != 0.0 && !f(w)) return;
    }
  }
}

}  // namespace kv::predict
