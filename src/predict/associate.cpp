// !ASSOCIATE averaging (see associate.h).
//
// Before: the request and the design's numbering and statistics.  After:
// the nesting codes, the statement's weights; notes on the .pvs stream.
#include "predict/associate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "predict/request.h"

namespace kv::predict {

namespace {

namespace units = kv::units;
using kv::ffmt::A;
using kv::ffmt::I;
using kv::ffmt::I0;

constexpr int32_t kNesting = 1;  // design error code

// Yields 0 for values of 2.0e9 or more in magnitude; the negated test also catches NaN, which
// fails every comparison. Levels count from 1, so callers can read 0 as no level.
int32_t nearest(double v) {
  if (!(std::abs(v) < 2.0e9)) return 0;
  return static_cast<int32_t>(std::lround(v));
}

}  // namespace

// Appends one level to a mixed-radix code: code 2 with level 5 of 6 gives 2 * 6 + 5 = 17. The
// bound is tested by division before multiplying, with room for the largest level, so the product
// cannot overflow as long as level <= levels. A failed code (-1) passed back in stays -1.
int64_t nest_code(int64_t code, int32_t levels, int32_t level) {
  if (levels < 1 || code < 0) return -1;
  if (code > (std::numeric_limits<int64_t>::max() - levels) / levels) return -1;
  return code * levels + level;
}

// Inverse of nest_code(). Levels run from 1, so the code is lowered by one before dividing: 17
// with 6 levels gives 16 % 6 + 1 = 5 and outer 16 / 6 = 2. Without that shift the last level of a
// factor would come out as 0. The divisor is kept at 1 or more to avoid dividing by zero.
void nest_split(int64_t code, int32_t levels, int32_t& level, int64_t& outer) {
  const int64_t L = std::max(levels, 1);
  level = static_cast<int32_t>((code - 1) % L) + 1;
  outer = (code - 1) / L;
}

// The text is dropped when the stream is not open, so messages never stop the run.
int32_t Association::pvs(const std::string& text) const {
  if (pvslu > 0 && units::is_open(pvslu)) units::write_line(pvslu, text);
  return 0;
}

void Association::nesting_note(const std::string& text) const {
  pvs(text);
  units::write_line(units::kListing, text);
}

// Places count from 1 through both groups, outermost factor first within each group; 0 means the
// record is not in the list.
int32_t Association::place_of(int32_t k) const {
  for (size_t i = 0; i < block_.records.size(); ++i)
    if (block_.records[i] == k) return static_cast<int32_t>(i) + 1;
  return 0;
}

// The place must be a valid one: a 0 from place_of() would index before the start of the records.
int32_t Association::field_of(int32_t place) const {
  return base_record(block_.records[static_cast<size_t>(place - 1)]).ADDR();
}

// Fills a local block and moves it into the member only at the end, so a failed set-up leaves the
// association empty. It must run before learn(), which needs the bases and level counts, and
// before statement(), which needs the codes learn() stores.
bool Association::setup(bool debug) {
  block_ = AssociationBlock{};
  errors_ = 0;
  // The list is taken from statement 1 and serves all statements, which is why a failure below
  // skips every one of them.
  const int32_t at = Statement(1).assoc();
  const int32_t code = workin::ivals(at);
  // The leading word packs both group sizes: 32 means three factors in the first group and two in
  // the second, with their five record numbers in the words that follow.
  int32_t n1 = code / 10, n2 = code % 10;
  AssociationBlock b;
  // One code per equation, indexed by base + level with equations counted from 1; 0 means that
  // nothing has been learnt yet for that level.
  b.nest.assign(static_cast<size_t>(neq) + 1, 0);
  for (int32_t i = 1; i <= n1 + n2; ++i) {
    const int32_t k = workin::ivals(at + i);
    FactorRecord r = base_record(k);
    int32_t base = 0, levels = 0;
    const bool found = k >= 1 && main_term(k, base, levels);
    // A factor without a term in the model, or of one level, ends the list.
    if (k < 1 || (r.AWTS() == 0 && r.NWTS() == 0) || (found && levels < 2)) {
      // The groups shrink to the factors already accepted. With sizes 3 and 2, stopping at i = 5
      // leaves 3 and 1, while stopping at i = 3 leaves 2 and 0.
      n2 = std::max(0, i - 1 - n1);
      n1 = std::min(n1, i - 1);
      break;
    }
    if (!found) {
      pvs(" Warning: Failed to set up association for PREDICT in relation to ");
      pvs(std::string(10, ' ') + A(entry_name(r.FACT()), 20) + " Aborting all PREDICT statements.");
      error_code(kNesting);
      for (int32_t s = 1; s <= workin::npred; ++s) Statement(s).status() = status::kSkipped;
      return false;
    }
    b.records.push_back(k);
    b.bases.push_back(base);
    b.levels.push_back(levels);
  }
  b.n1 = n1;
  b.n2 = n2;
  // The codes of each group must stay within 64 bits.
  for (int32_t g = 1; g <= 2; ++g) {
    const int32_t from = g == 1 ? 1 : n1 + 1, to = g == 1 ? n1 : n1 + n2;
    int64_t c = 1;
    for (int32_t p = from + 1; p <= to && c >= 0; ++p)
      c = nest_code(c, b.levels[static_cast<size_t>(p - 1)], b.levels[static_cast<size_t>(p - 1)]);
    if (c < 0) {
      pvs(" Warning: Failed to set up association for PREDICT in relation to ");
      pvs(std::string(10, ' ') + A(entry_name(base_record(b.records[static_cast<size_t>(to - 1)]).FACT()), 20) +
          " Aborting all PREDICT statements.");
      error_code(kNesting);
      for (int32_t s = 1; s <= workin::npred; ++s) Statement(s).status() = status::kSkipped;
      return false;
    }
  }
  if (debug && logunit > 0)
    for (size_t i = 0; i < b.records.size(); ++i)
      units::write_line(logunit, " NEST" + I(static_cast<int64_t>(i) + 1, 4) + I(b.bases[i], 8) + I(b.levels[i], 8));
  block_ = std::move(b);
  return true;
}

// Place 0 selects the incomplete-set message. Any other place must be at least the second of its
// group, because the codes are split by the level count of the factor just outside it. Both forms
// raise the design error and the error count, and the caller carries on.
void Association::nesterr(int32_t r, const std::vector<int32_t>& levels, int32_t place, int32_t level,
                          int64_t stored, int64_t now) {
  if (place == 0) {
    std::string line = " Nesting error: Incomplete set of factor levels";
    for (int32_t l : levels) line += I(l, 6);
    nesting_note(line);
  } else {
    // The outer levels: the enclosing factor's level and the code outside it.
    const int32_t L = block_.levels[static_cast<size_t>(place - 2)];
    int32_t b = 0, d = 0;
    int64_t a = 0, c = 0;
    nest_split(stored, L, b, a);
    nest_split(now, L, d, c);
    nesting_note(" Warning: Nesting Error detected in PREDICT (unit" + I(r, 7) + ")");
    nesting_note(std::string(10, ' ') + "Level" + I(level, 8) + " of the nested factor " + I0(place) +
                 " is associated");
    nesting_note(std::string(10, ' ') + "with levels" + I(a, 4) + I(b, 5) + " and" + I(c, 4) + I(d, 5) +
                 " of outer factor");
  }
  error_code(kNesting);
  ++errors_;
}

// Takes the equations eqn(first..last) of unit r and records, for each level present, the code of
// the levels enclosing it. With levels 2, 5, 4 and six levels in the second factor, the second
// factor's level 5 stores 2 and the third factor's level 4 stores 2 * 6 + 5 = 17.
void Association::learn(kv::IntView eqn, int64_t first, int64_t last, int32_t r) {
  const int32_t nf = static_cast<int32_t>(block_.records.size());
  std::vector<int32_t> lv(static_cast<size_t>(nf) + 1, 0);
  for (int32_t p = 1; p <= nf; ++p) {
    const int32_t base = block_.bases[static_cast<size_t>(p - 1)], L = block_.levels[static_cast<size_t>(p - 1)];
    for (int64_t q = first; q <= last; ++q) {
      const int32_t e = eqn(q);
      // A factor owns equations base + 1 to base + L, and the first hit in the range gives its
      // level; with no hit the level stays 0.
      if (e > base && e <= base + L) {
        lv[static_cast<size_t>(p)] = e - base;
        break;
      }
    }
  }
  for (int32_t g : {2, 1}) {
    const int32_t from = g == 1 ? 1 : block_.n1 + 1, to = g == 1 ? block_.n1 : block_.n1 + block_.n2;
    if (to < from) continue;
    std::vector<int32_t> found(lv.begin() + from, lv.begin() + to + 1);
    // A unit with no level for any factor of the group is passed over silently; one that has only
    // inner levels is reported as incomplete.
    if (lv[static_cast<size_t>(from)] == 0) {
      if (std::any_of(found.begin(), found.end(), [](int32_t l) { return l != 0; })) nesterr(r, found, 0, 0, 0, 0);
      continue;
    }
    int64_t code = lv[static_cast<size_t>(from)];
    // The outermost factor has nothing around it, so it stores its own level as a mark that the
    // level was seen.
    block_.nest[static_cast<size_t>(block_.bases[static_cast<size_t>(from - 1)] + code)] = code;
    for (int32_t p = from + 1; p <= to; ++p) {
      const int32_t l = lv[static_cast<size_t>(p)];
      if (l == 0) {
        nesterr(r, found, 0, 0, 0, 0);
        // Without this level no code can be formed for the factors further in, so they learn
        // nothing from this unit.
        break;
      }
      int64_t& stored = block_.nest[static_cast<size_t>(block_.bases[static_cast<size_t>(p - 1)] + l)];
      // The first unit to show a level fixes its nesting. Later units must agree, and a
      // conflicting one is reported without replacing the stored code.
      if (stored == 0) stored = code;
      else if (stored != code) nesterr(r, found, p, l, stored, code);
      code = nest_code(code, block_.levels[static_cast<size_t>(p - 1)], l);
    }
  }
}

// Finds the level of the factor at an outer place that encloses level l, by peeling the stored
// code from the inside outwards. Code 17 with six levels at the second place gives 5 there, then 2
// at the first. The place must lie outside `from` in the same group; a level that was never learnt
// gives 0.
int32_t Association::ancestor(int32_t from, int32_t l, int32_t place) const {
  const int32_t first = group_of(from) == 1 ? 1 : block_.n1 + 1;
  int64_t code = block_.nest[static_cast<size_t>(block_.bases[static_cast<size_t>(from - 1)] + l)];
  if (code <= 0) return 0;
  for (int32_t q = from - 1; q >= place; --q) {
    // At the outermost place what remains of the code is the level itself, so it is not split.
    if (q == first) return static_cast<int32_t>(code);
    int32_t level = 0;
    int64_t outer = 0;
    nest_split(code, block_.levels[static_cast<size_t>(q - 1)], level, outer);
    if (q == place) return level;
    code = outer;
  }
  return 0;
}

// Gives the level count of the innermost classify factor that encloses k, since later hits
// overwrite earlier ones; 1 when there is none, and -1 when k is not associated.
int32_t Association::expected_total(int32_t n, int32_t k) const {
  const int32_t p = place_of(k);
  if (p == 0) return -1;
  const int32_t first = group_of(p) == 1 ? 1 : block_.n1 + 1;
  int32_t total = 1;
  for (int32_t q = first; q < p; ++q)
    if (block_record(n, block_.records[static_cast<size_t>(q - 1)]).FACT() >= 1) total = block_.levels[static_cast<size_t>(q - 1)];
  return total;
}

// Resets the state kept for one statement, then sets the classify places and weights that weight()
// and fix_outer() read. On false the statement is marked as skipped and its weights are not built.
bool Association::statement(int32_t n) {
  warned_ = false;
  classify_[1] = classify_[2] = 0;
  const int32_t nf = static_cast<int32_t>(block_.records.size());
  weights_.assign(static_cast<size_t>(nf) + 1, {});
  // A classify factor that the association list names but the set-up left
  // out of it (the list ended before it) cannot be matched to the list.
  {
    const int32_t at = Statement(1).assoc();
    const int32_t code = at >= 1 && at <= workin::ivals.size() ? workin::ivals(at) : 0;
    std::string names;
    for (int32_t i = 1; i <= code / 10 + code % 10 && at + i <= workin::ivals.size(); ++i) {
      const int32_t k = workin::ivals(at + i);
      if (k < 1 || k > workin::nfinmd || block_record(n, k).FACT() < 1 || place_of(k) != 0) continue;
      names += " " + entry_name(base_record(k).FACT());
    }
    if (!names.empty()) {
      zkverror(" Predict !ASSOCIATE qualifier confusion" + names, errlev::kWarning);
      Statement(n).status() = status::kSkipped;
      return false;
    }
  }
  // 1. At most one classify factor in each group.
  for (int32_t g = 1; g <= 2; ++g) {
    const int32_t from = g == 1 ? 1 : block_.n1 + 1, to = g == 1 ? block_.n1 : block_.n1 + block_.n2;
    for (int32_t p = from; p <= to; ++p) {
      if (block_record(n, block_.records[static_cast<size_t>(p - 1)]).FACT() < 1) continue;
      if (classify_[g] != 0) {
        auto name = [&](int32_t q) { return entry_name(base_record(block_.records[static_cast<size_t>(q - 1)]).FACT()); };
        pvs(" Notice: Aborting: PREDICT statement" + I(n, 4));
        pvs(std::string(9, ' ') + "Unable to predict both associated factors " + name(classify_[g]) + " and " + name(p));
        Statement(n).status() = status::kSkipped;
        return false;
      }
      classify_[g] = p;
    }
  }
  // 2. The weights of the factors inside each classify factor: the levels
  // with data (or the given weights), shared out within the level they are
  // nested in.
  for (int32_t g : {2, 1}) {
    const int32_t c = classify_[g];
    const int32_t to = g == 1 ? block_.n1 : block_.n1 + block_.n2;
    // A group without a classify factor gets no weights here, and weight() then declines its
    // factors.
    if (c == 0) continue;
    for (int32_t p = c + 1; p <= to; ++p) {
      const int32_t k = block_.records[static_cast<size_t>(p - 1)];
      const int32_t L = block_.levels[static_cast<size_t>(p - 1)];
      const int32_t base = block_.bases[static_cast<size_t>(p - 1)];
      FactorRecord s = block_record(n, k);
      std::vector<double> mark(static_cast<size_t>(L) + 1, 0.0);
      for (int32_t l = 1; l <= L; ++l) {
        // Given weights are used as they stand, with 0 for levels beyond the number given;
        // otherwise a level counts 1 if it has records and 0 if not.
        if (s.AWTS() > 0 && s.NWTS() > 0) mark[static_cast<size_t>(l)] = l <= s.NWTS() ? workdp::pvals(s.AWTS() + l - 1) : 0.0;
        else mark[static_cast<size_t>(l)] = (*nrec)[static_cast<size_t>(base + l)] > 0 ? 1.0 : 0.0;
      }
      // The number of marked levels sharing each enclosing level.
      const int32_t up = p == c + 1 ? c : p - 1;
      std::vector<int32_t> parent(static_cast<size_t>(L) + 1, 0);
      std::vector<int32_t> shared(static_cast<size_t>(block_.levels[static_cast<size_t>(up - 1)]) + 1, 0);
      for (int32_t l = 1; l <= L; ++l) {
        parent[static_cast<size_t>(l)] = ancestor(p, l, up);
        const int32_t q = parent[static_cast<size_t>(l)];
        if (mark[static_cast<size_t>(l)] != 0.0 && q >= 1 && q < static_cast<int32_t>(shared.size())) ++shared[static_cast<size_t>(q)];
      }
      std::vector<double>& w = weights_[static_cast<size_t>(p)];
      w.assign(static_cast<size_t>(L) + 1, 0.0);
      for (int32_t l = 1; l <= L; ++l) {
        const int32_t q = parent[static_cast<size_t>(l)];
        // A level with no known parent keeps weight 0. For the rest the divisor is at least 1,
        // because the level itself was counted above.
        if (mark[static_cast<size_t>(l)] == 0.0 || q < 1 || q >= static_cast<int32_t>(shared.size())) continue;
        // Places are worked from the outside in, so the enclosing weights are ready. If a classify
        // level holds two middle levels with data, each gets 0.5; four inner levels with data in
        // one of them then get 0.5 / 4 = 0.125 each.
        const double outer = up == c ? 1.0 : weights_[static_cast<size_t>(up)][static_cast<size_t>(q)];
        w[static_cast<size_t>(l)] = mark[static_cast<size_t>(l)] * outer / shared[static_cast<size_t>(q)];
      }
    }
  }
  return true;
}

// False means the association has no say: k is not listed, its group has no classify factor, or k
// is that factor or lies outside it. True with w = 0 means that level l is not nested in the
// classify level of this cell.
bool Association::weight(int32_t k, int32_t l, const std::vector<double>& cell, double& w) const {
  const int32_t p = place_of(k);
  if (p == 0) return false;
  const int32_t c = classify_[group_of(p)];
  if (c == 0 || p <= c) return false;
  w = 0.0;
  const int32_t f = field_of(c);
  const int32_t level = f >= 0 && f < static_cast<int32_t>(cell.size()) ? nearest(cell[static_cast<size_t>(f)]) : 0;
  const std::vector<double>& ws = weights_[static_cast<size_t>(p)];
  if (l >= 1 && l < static_cast<int32_t>(ws.size()) && ancestor(p, l, c) == level) w = ws[static_cast<size_t>(l)];
  return true;
}

// Sets the factors outside each classify factor to the levels its own level implies, so the
// classify value must already be in the cell. Nothing is done when the classify factor is
// outermost or absent.
void Association::fix_outer(std::vector<double>& cell) const {
  for (int32_t g = 1; g <= 2; ++g) {
    const int32_t c = classify_[g];
    const int32_t first = g == 1 ? 1 : block_.n1 + 1;
    if (c <= first) continue;
    const int32_t f = field_of(c);
    const int32_t l = f >= 0 && f < static_cast<int32_t>(cell.size()) ? nearest(cell[static_cast<size_t>(f)]) : 0;
    const bool known = l >= 1 && l <= block_.levels[static_cast<size_t>(c - 1)];
    // A level without data has no outer levels: they are averaged, not
    // left at the previous cell's.
    for (int32_t q = c - 1; q >= first; --q) {
      const int32_t level = known ? ancestor(c, l, q) : 0;
      const int32_t fq = field_of(q);
      if (fq >= 0 && fq < static_cast<int32_t>(cell.size()))
        cell[static_cast<size_t>(fq)] = level >= 1 ? level : kv::kMissing;
    }
  }
}

// Checks the factor order within one model term against the first associated factor met. An inner
// factor followed by an outer one, say places 3 then 1, passes with a warning; places 1 then 3 are
// refused. Factors of the other group are ignored.
bool Association::chknest(const std::vector<int32_t>& records, const std::string& term, int32_t n) {
  int32_t first = 0;
  for (int32_t k : records) {
    const int32_t p = place_of(k);
    if (p == 0) continue;
    if (first == 0) {
      first = p;
      continue;
    }
    if (group_of(p) != group_of(first)) continue;
    if (p > first) {
      pvs(" Error in PREDICT" + I(n, 3) + " Unable to properly weight " + term);
      pvs(std::string(10, ' ') + "Reverse the order of the two associated components.  ");
      return false;
    }
    // The warning appears once per statement, as statement() clears the flag.
    if (!warned_) {
      pvs(" Warn in PREDICT" + I(n, 3) + ". Model term " + term + " involves two associated factors.");
      pvs(std::string(10, ' ') + "This is usually not necessary and should be avoided if possible.");
      warned_ = true;
    }
  }
  return true;
}

}  // namespace kv::predict
