// The cell walk of a prediction table, the present-list steps and the
// sorted cell-count lists (see cells.h).
//
// Before: the statement's factor records are set up by the design (level
// counters at 0 for walked factors, negative otherwise).  After: the
// counters stepped, the prediction data record holding the cell's values.
#include "predict/cells.h"

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/ffmt.h"
#include "foundation/units.h"
#include "predict/request.h"

namespace kv::predict {
namespace {

namespace units = kv::units;
using kv::ffmt::I;

// Word k of present record r.
int32_t& prec(kv::IntView present, int32_t r, int32_t k) { return present((r - 1) * 6 + k); }

// Values per level of base factor k: the largest of 1, -field 5, -field 4.
int32_t per_level(int32_t k) {
  FactorRecord b = base_record(k);
  return std::max({1, -b.NWTS(), -b.AWTS()});
}

// Copies the w values of record k at level counter `at` into the
// prediction data record at the factor's data field.
void copy_values(CellWalk& w, int32_t k, int32_t at) {
  FactorRecord s = block_record(w.statement, k);
  const int32_t per = per_level(k);
  const int32_t field = base_record(k).ADDR();
  for (int32_t j = 0; j < per; ++j) {
    const int64_t from = int64_t{s.ADDR()} + int64_t{per} * at + j;
    const int64_t to = int64_t{field} + j + 1;
    if (from >= 1 && from <= w.pvals.size() && to >= 1 && to <= w.pdata.size()) w.pdata(to) = w.pvals(from);
  }
}

bool follower(int32_t parl) { return parl < 0 && parl > -98; }

// The parallel walk: every walked factor steps at once.
void parallel_walk(CellWalk& w) {
  int32_t last = 0;
  bool wrapped_all = true;
  for (int32_t k = 1; k <= w.nfactors; ++k) {
    FactorRecord s = block_record(w.statement, k);
    int32_t& counter = s.field(kCounterField);
    if (counter < 0) continue;
    copy_values(w, k, counter);
    const int32_t levels = s.LEVS() / per_level(k);
    ++counter;
    if (counter >= levels) counter = 0;
    else wrapped_all = false;
    last = k;
  }
  if (!wrapped_all) w.done = 0;
  if (last > 0) {
    FactorRecord s = block_record(w.statement, last);
    w.index = s.FACT() >= 1 ? s.field(kCounterField) : last;
  }
}

// The ordinary walk, last position fastest; the place value of the table
// index comes back (0 when a walked factor has no levels).  A walk that
// steps through present lists skips the factors of those lists, whose
// values setdvecp writes; a walk without them (the report, and a design
// that averages the present cells itself) walks them like the others.
int64_t ordinary_walk(CellWalk& w, int64_t base, bool skip_present_marks) {
  int64_t place = 1;
  w.index = base;
  bool carry = true;
  for (int32_t pos = w.nfactors; pos >= 1; --pos) {
    const int32_t k = block_record(w.statement, pos).SORT();
    if (k < 1 || k > w.nfactors) continue;
    FactorRecord s = block_record(w.statement, k);
    int32_t& counter = s.field(kCounterField);
    if (counter < 0) continue;
    if (follower(s.PARL())) continue;
    if (skip_present_marks && s.PARL() <= kSecondPresentMark) continue;
    copy_values(w, k, counter);
    if (s.PARL() >= 1) {
      for (int32_t f = 1; f <= w.nfactors; ++f)
        if (f != k && follower(block_record(w.statement, f).PARL())) copy_values(w, f, counter);
    }
    const int32_t levels = s.LEVS() / per_level(k);
    if (s.FACT() >= 1) {
      w.index += int64_t{counter} * place;
      place *= levels;
    }
    if (carry) {
      if (counter + 1 >= levels) {
        counter = 0;
      } else {
        ++counter;
        carry = false;
        w.done = 0;
      }
    }
  }
  return place;
}

}  // namespace

bool zkvprm(CellWalk& w) {
  w.done = -1;
  const bool present = w.npresent > 0;
  int64_t base = 1;
  // 1. Present lists.
  bool restarted = false;
  if (present) {
    if (w.first.position <= 0) {
      restarted = true;
      w.first.stride = w.stride1;
      w.first.position = -w.first.position;
      w.first.index = 1;
      setdvecp(w.pdata, w.first, w.present, w.npresent, w.statement, w.pvals, 0);
      w.second.stride = w.stride2;
      w.second.index = (w.first.index - 1) * w.stride2 + 1;
      setdvecp(w.pdata, w.second, w.present, w.npresent, w.statement, w.pvals, -1);
    } else if (w.second.position < 0) {
      w.second.position = -w.second.position;
      w.second.stride = w.stride2;
      w.second.index = (w.first.index - 1) * w.stride2 + 1;
      setdvecp(w.pdata, w.second, w.present, w.npresent, w.statement, w.pvals, -1);
    }
    base = int64_t{w.second.index - 1} * w.table_stride + 1;
  }
  // 2 - 3. The walk.
  int64_t place = 1;
  if (w.lead == -1) {
    parallel_walk(w);
  } else {
    if (restarted)
      for (int32_t k = 1; k <= w.nfactors; ++k) {
        int32_t& c = block_record(w.statement, k).field(kCounterField);
        if (c > 0) c = 0;
      }
    place = ordinary_walk(w, base, present);
  }
  // 4. The present cells advance once the table has wrapped.
  if (w.done == -1 && present) {
    if (w.second.position < w.second.used) {
      w.done = 0;
      w.second.position = -w.second.position;
    } else if (w.first.position < w.first.used) {
      w.done = 0;
      w.second.position = 0;
      w.first.position = -w.first.position;
    }
  }
  return place == 0;
}

bool zkvprm0(CellWalk& w) {
  w.done = -1;
  int64_t place = 1;
  if (w.lead == -1) {
    parallel_walk(w);
  } else {
    place = ordinary_walk(w, 1, false);
  }
  return place == 0;
}

void setdvecp(kv::RealView pdata, PresentList& list, kv::IntView present, int32_t npresent, int32_t statement,
              kv::RealView pvals, int32_t selector) {
  const int32_t next = list.position + 1;
  if (list.used <= 1 || next > list.used) {
    list.position = next;
    return;
  }
  const bool dense = list.counts(2) == kDenseMark;
  int32_t pos = next;
  int32_t key = 0;
  if (dense) {
    while (pos < list.used && list.counts(2 * pos - 1) == 0) ++pos;
    key = pos;
  } else {
    key = list.counts(2 * pos - 1);
  }
  list.position = pos;
  for (int32_t r = 1; r <= npresent; ++r) {
    const int32_t code = prec(present, r, 5);
    const bool mine = selector == 0 ? (code >= -100 && code <= -1) : code < -100;
    if (!mine) continue;
    const int32_t stride = std::max(prec(present, r, 6), 1);
    const int32_t level = (key - 1) / stride;
    key -= stride * level;
    const int32_t k = prec(present, r, 4);
    if (k < 1) continue;
    const int32_t field = base_record(k).ADDR();
    if (field + 1 >= 1 && field + 1 <= pdata.size()) pdata(field + 1) = level + 1;
    FactorRecord s = block_record(statement, k);
    if (s.FACT() >= 1 && s.LEVS() > 0) {
      list.stride /= s.LEVS();
      int32_t at = level;
      while (at > 0 && (at >= s.LEVS() || pvals(s.ADDR() + at) > level + 1)) --at;
      list.index += at * list.stride;
    }
  }
}

void setpres6(kv::IntView present, int32_t npresent, int32_t statement, int32_t nfactors, PresentList& l1,
              PresentList& l2, PresentCounts& counts) {
  // 1. Codes and strides, last record first.
  int64_t run1 = 1, run2 = 1;
  for (int32_t r = npresent; r >= 1; --r) {
    const int32_t k = prec(present, r, 4);
    if (k < 1 || k > nfactors) continue;
    FactorRecord s = block_record(statement, k);
    const int32_t code = prec(present, r, 5);
    // A record of the job's table that this statement does not list is in
    // no clash, whatever its !PARALLEL mark.
    if (code < 0 && s.PARL() != 0 && s.PARL() != kFirstPresentMark && s.PARL() != kSecondPresentMark)
      units::write_line(units::kListing, "Error:  PRESENT LIST and PARALLEL lists CLASH!" + I(r, 6) + I(k, 6));
    if (code < -100) {
      prec(present, r, 6) = static_cast<int32_t>(run2);
      run2 *= std::max(prec(present, r, 1), 1);
      s.PARL() = kSecondPresentMark;
    } else if (code <= -1) {
      prec(present, r, 6) = static_cast<int32_t>(run1);
      run1 *= std::max(prec(present, r, 1), 1);
      s.PARL() = kFirstPresentMark;
    }
    if (units::is_open(units::kLog)) units::write_line(units::kLog, " PRorder" + I(r, 6) + I(k, 6));
  }
  // 2. Level products.
  for (int32_t k = 1; k <= nfactors; ++k) {
    FactorRecord s = block_record(statement, k);
    if (s.FACT() < 1 || s.field(kCounterField) < 0) continue;
    const int64_t n = std::max(s.LEVS(), 1);
    if (s.PARL() == kFirstPresentMark) counts.first *= n;
    else if (s.PARL() == kSecondPresentMark) counts.second *= n;
    else counts.other *= n;
  }
  // 3. Trailing empty pairs of a dense list.
  for (PresentList* l : {&l1, &l2})
    if (l->used > 1 && l->counts.size() >= 2 && l->counts(2) == kDenseMark)
      while (l->used > 1 && l->counts(2 * l->used - 1) == 0) --l->used;
  auto order_line = [&](const char* head) {
    std::string line = head;
    for (int32_t j = 1; j <= nfactors; ++j) line += I(block_record(statement, j).SORT(), 4);
    if (units::is_open(units::kLog)) units::write_line(units::kLog, line);
  };
  // 4. Log the sort order when other factors follow the first list.
  if (counts.second + counts.other > 0) order_line("PRDpres");
  // 5. First-list factors before second-list ones, before the other table
  // factors.  Within a list the table factors also follow the present
  // records, the order in which the list's cells are coded, so that a
  // statement naming them the other way round is labelled like the table.
  auto rank = [&](int32_t k) {
    FactorRecord s = block_record(statement, k);
    if (s.PARL() == kFirstPresentMark) return 0;
    if (s.PARL() == kSecondPresentMark) return 1;
    return s.FACT() >= 1 ? 2 : 3;
  };
  auto coded_at = [&](int32_t k) {
    for (int32_t r = 1; r <= npresent; ++r)
      if (prec(present, r, 4) == k) return r;
    return npresent + 1;
  };
  auto walked = [&](int32_t k) { return k >= 1 && k <= nfactors && block_record(statement, k).FACT() >= 1; };
  bool moved = true;
  while (moved) {
    moved = false;
    for (int32_t i = 1; i <= nfactors && !moved; ++i)
      for (int32_t j = i + 1; j <= nfactors && !moved; ++j) {
        int32_t& a = block_record(statement, i).SORT();
        int32_t& b = block_record(statement, j).SORT();
        if (a < 1 || a > nfactors || b < 1 || b > nfactors) continue;
        const int32_t ra = rank(a), rb = rank(b);
        const bool across = rb < 2 && ra < 3 && rb < ra;
        const bool within = ra == rb && ra < 2 && walked(a) && walked(b) && coded_at(b) < coded_at(a);
        if (across || within) {
          std::swap(a, b);
          moved = true;
        }
      }
  }
  if (counts.first > 1 || run1 > 1) order_line(" PRorder");
}

int32_t zkvprds(kv::IntView list, int32_t& used, int32_t key, int32_t count, int32_t dense, int32_t& empty) {
  const int32_t capacity = static_cast<int32_t>(list.size() / 2);
  auto K = [&](int32_t p) -> int32_t& { return list(2 * p - 1); };
  auto N = [&](int32_t p) -> int32_t& { return list(2 * p); };
  // 1. Dense.
  if (used == dense && dense > 0) {
    if (key < 1 || key > capacity) return 1;
    K(key) += count;
    return 0;
  }
  // 2. Empty list, or beyond the last key.
  int32_t last = used;
  while (last >= 1 && K(last) == 0) --last;
  if (last == 0 || key > K(last)) {
    if (used + 2 > capacity) return 1;
    ++used;
    K(used) = key;
    N(used) = count;
    K(used + 1) = 0;
    N(used + 1) = 0;
    return 0;
  }
  if (key == K(last)) {
    N(last) += count;
    return 0;
  }
  // 3. The first pair whose key is not below the new one.
  int32_t lo = 1, hi = last;
  while (hi - lo > 5) {
    const int32_t mid = (lo + hi) / 2;
    int32_t m = mid;
    while (m < hi && K(m) == 0) ++m;
    if (K(m) != 0 && K(m) < key) lo = m;
    else hi = m;
  }
  int32_t q = lo;
  while (q <= last && (K(q) == 0 || K(q) < key)) ++q;
  if (K(q) == key) {
    N(q) += count;
    return 0;
  }
  // 4. Insert before pair q.
  if (q > 1 && K(q - 1) == 0) {
    K(q - 1) = key;
    N(q - 1) = count;
    --empty;
    return 0;
  }
  int32_t e = q + 1;
  while (e <= used && K(e) != 0) ++e;
  if (e <= used) {
    for (int32_t p = e; p > q; --p) {
      K(p) = K(p - 1);
      N(p) = N(p - 1);
    }
    K(q) = key;
    N(q) = count;
    --empty;
    return 0;
  }
  // No empty slot ahead: the tail is spread out with a gap after each pair.
  const int32_t tail = used - q + 1;
  const int32_t new_used = q - 1 + 2 * (tail + 1);
  if (new_used > capacity) return 1;
  std::vector<int32_t> keep(static_cast<size_t>(2 * tail));
  for (int32_t i = 0; i < tail; ++i) {
    keep[static_cast<size_t>(2 * i)] = K(q + i);
    keep[static_cast<size_t>(2 * i + 1)] = N(q + i);
  }
  K(q) = key;
  N(q) = count;
  K(q + 1) = 0;
  N(q + 1) = 0;
  for (int32_t i = 0; i < tail; ++i) {
    const int32_t p = q + 2 + 2 * i;
    K(p) = keep[static_cast<size_t>(2 * i)];
    N(p) = keep[static_cast<size_t>(2 * i + 1)];
    K(p + 1) = 0;
    N(p + 1) = 0;
  }
  // Old empty pairs in the tail were copied with the rest: they stay empty.
  empty += tail + 1;
  used = new_used;
  return 0;
}

void zkvprdt(kv::IntView list, int32_t& used, int32_t empty) {
  int32_t kept = 0;
  int32_t first_empty = 0;
  for (int32_t p = 1; p <= used; ++p) {
    if (list(2 * p - 1) == 0) {
      if (first_empty == 0) first_empty = p;
      continue;
    }
    ++kept;
    if (kept != p) {
      list(2 * kept - 1) = list(2 * p - 1);
      list(2 * kept) = list(2 * p);
    }
  }
  if (used != kept + empty)
    units::write_line(units::kListing, kv::ffmt::list(used) + kv::ffmt::list(empty) + kv::ffmt::list(kept + 1) +
                                           kv::ffmt::list(first_empty) + " Error in zkvprdt");
  used = kept;
}

int32_t prnumber(kv::IntView list, int32_t used, int32_t key) {
  int32_t lo = 1, hi = used;
  while (hi - lo > 2) {
    const int32_t mid = (lo + hi) / 2;
    int32_t m = mid;
    while (m < hi && list(2 * m - 1) == 0) ++m;
    if (list(2 * m - 1) != 0 && list(2 * m - 1) <= key) lo = m;
    else hi = m;
  }
  for (int32_t p = lo; p <= used; ++p) {
    const int32_t k = list(2 * p - 1);
    if (k == key) return list(2 * p);
    if (k > key) break;
  }
  return 0;
}

namespace {
int32_t count_of(kv::IntView list, int32_t used, int32_t key) {
  if (list.size() >= 2 && list(2) == kDenseMark) return key >= 1 && 2 * key - 1 <= list.size() ? list(2 * key - 1) : 0;
  return prnumber(list, used, key);
}
}  // namespace

double getprwt(kv::IntView list1, int32_t used1, int32_t key1, kv::IntView list2, int32_t used2, int32_t key2) {
  const int32_t n1 = count_of(list1, used1, key1 + 1);
  if (n1 <= 0) return 0.0;
  const int32_t n2 = used2 == 1 ? 1 : count_of(list2, used2, key2 + 1);
  if (n2 <= 0) return 0.0;
  return 1.0 / (static_cast<double>(n1) * n2);
}

void zkvprdp(kv::IntView present, int32_t npresent, int64_t cell, int64_t& first, int64_t& second) {
  int64_t number = cell - 1;
  int64_t place1 = 1, place2 = 1;
  first = second = 0;
  for (int32_t r = npresent; r >= 1; --r) {
    const int64_t levels = std::max(prec(present, r, 1), 1);
    const int64_t digit = number % levels;
    number /= levels;
    const int32_t code = prec(present, r, 5);
    if (code < -100) {
      second += digit * place2;
      place2 *= levels;
    } else if (code <= -1) {
      first += digit * place1;
      place1 *= levels;
    }
  }
  first += 1;
  second += 1;
}

void zkvprdtr(int32_t ndim, kv::IntView order, kv::IntView sizes, kv::RealView table) {
  int64_t cells = 1;
  for (int32_t d = 1; d <= ndim; ++d) cells *= std::max(sizes(d), 1);
  std::vector<double> copy(static_cast<size_t>(cells));
  for (int64_t i = 1; i <= cells; ++i) copy[static_cast<size_t>(i - 1)] = table(i);
  std::vector<int64_t> digit(static_cast<size_t>(ndim + 1));
  for (int64_t i = 0; i < cells; ++i) {
    // Digits of the stored position, order(ndim) fastest.
    int64_t n = i;
    for (int32_t j = ndim; j >= 1; --j) {
      const int32_t d = order(j);
      digit[static_cast<size_t>(d)] = n % sizes(d);
      n /= sizes(d);
    }
    int64_t to = 0;
    for (int32_t d = 1; d <= ndim; ++d) to = to * sizes(d) + digit[static_cast<size_t>(d)];
    table(to + 1) = copy[static_cast<size_t>(i)];
  }
}

void zkvpvd(const kv::Grow1<tylinklist>& pool, int32_t first, int32_t last, int unit) {
  for (int32_t e = std::max(first, 1); e <= last && e <= pool.size(); ++e) {
    if (pool(e).column <= 0) continue;
    std::string line = I(e, 7);
    int32_t on_line = 0;
    for (int64_t n = e; n >= 1 && n <= pool.size(); n = pool(n).next) {
      if (on_line == 6) {
        units::write_line(unit, line);
        line = std::string(7, ' ');
        on_line = 0;
      }
      line += I(pool(n).column, 7) + kv::ffmt::G(pool(n).value, 14, 6);
      ++on_line;
      if (pool(n).next <= 0) break;
    }
    units::write_line(unit, line);
  }
}

}  // namespace kv::predict
