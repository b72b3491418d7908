// The prediction request: record accessors, checked pool writers and the
// base block of the model's prediction factors (see request.h).
//
// Reads the factor table, workin::neword / nfactp / submod, facode::gammas
// and the data summary; writes workin::npfact, nfinmd, lpvals, livals and
// the .pvs stream (terms that cannot be predicted).
#include "predict/request.h"

#include <algorithm>
#include <vector>

#include "design/datasummary.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/ffmt.h"
#include "foundation/units.h"

namespace kv::predict {

namespace pkind {
bool polynomial_like(int32_t kind) {
  return kind == kPolynomial || kind == kFunction10 || kind == kFunction13 || kind == kFunction24 ||
         kind == kFunction34;
}
bool function_kind(int32_t kind) { return kind == kSpline || polynomial_like(kind); }
}  // namespace pkind

// The whole block is zeroed first, and the two words that do not start at zero are set afterwards;
// in the opposite order the loop could wipe them.
void Statement::start() {
  for (int32_t k = 1; k <= kStatementWords; ++k) field(k) = 0;
  decimals() = -1;
  transform() = workin::link;
}

// Clears only words 1 to 15, unlike start(), which clears the full block. The status is written
// last so that the clearing cannot undo it.
void Statement::skip() {
  for (int32_t k = 1; k <= 15; ++k) field(k) = 0;
  status() = status::kSkipped;
}

// Asks for (npred + 3) * nfinmd records in total: with 2 statements and 10 factors, 20 must not
// exceed kFactorRecords - 30. The 64-bit product keeps large counts from overflowing.
bool records_fit(int32_t npred, int32_t nfinmd) {
  return int64_t{npred} * nfinmd <= int64_t{kFactorRecords} - 3 * int64_t{nfinmd};
}

// Positions are 1-based. The range is tested on the 64-bit index before it is narrowed, and a
// refused write returns false with the pool unchanged.
bool put_real(int64_t index, double value) {
  if (index < 1 || index > kRealPool) return false;
  workdp::pvals(static_cast<int32_t>(index)) = value;
  return true;
}

bool put_int(int64_t index, int32_t value) {
  if (index < 1 || index > kIntPool) return false;
  workin::ivals(static_cast<int32_t>(index)) = value;
  return true;
}

// The last position used is index + count - 1, so a count of 0 still fits at kRealPool + 1, just
// past the end.
bool reals_fit(int64_t index, int64_t count) { return index >= 1 && count >= 0 && index + count - 1 <= kRealPool; }

void start_request() {
  workin::nfinmd = 0;
  workin::lpvals = 1;
  workin::livals = 1;
  workin::npfact.fill(0);
}

std::string entry_name(int32_t t) {
  if (t < 1 || t > facode::nfact) return {};
  return std::string(alphacommon::factor(t).trimmed());
}

namespace {

using facode::inter;
using facode::nlev;
namespace ffmt = kv::ffmt;

int32_t kind_of(int32_t e) { return inter(1, e); }

bool is_interaction(int32_t e) { return inter(1, e) >= 1 && nlev(e) == 0 && inter(2, e) >= 1; }

// The plain entry of data field `field` among the entries before e, or e.
int32_t plain_entry(int32_t e, int32_t field) {
  // Only the last three digits name the data field, so 2005 is looked up as 5.
  const int32_t f = field % 1000;
  const bool range = kind_of(e) == pkind::kRange;
  for (int32_t j = 1; j < e; ++j) {
    if (nlev(j) == 1 && inter(3, j) == f) return j;
    // A range entry also accepts an earlier multi-level entry whose run of fields covers f: one
    // starting at field 7 with nlev 4 covers 7 to 10.
    if (range && nlev(j) >= 2 && inter(3, j) <= f && f <= inter(3, j) + nlev(j) - 1) return j;
  }
  return e;
}

// Adds the record or merges it into an earlier one of the same FACT.
void add_or_merge(const std::array<int32_t, kFactorWords>& rec) {
  for (int32_t k = 1; k <= workin::nfinmd; ++k) {
    FactorRecord b = base_record(k);
    if (b.FACT() != rec[0]) continue;
    // Only words still zero are filled, so the first term to set a word wins and the order of the
    // model terms matters.
    for (int32_t w = 3; w <= 6; ++w)
      if (b.field(w) == 0) b.field(w) = rec[static_cast<size_t>(w - 1)];
    return;
  }
  if (workin::nfinmd >= kFactorRecords) return;
  FactorRecord b = base_record(++workin::nfinmd);
  for (int32_t w = 1; w <= kFactorWords; ++w) b.field(w) = rec[static_cast<size_t>(w - 1)];
}

// Record of a numbered (kind -8) term.
void numbered_record(int32_t e, bool random) {
  std::array<int32_t, kFactorWords> rec{};
  // The first numbered entry stands for them all, so every numbered term merges into one record.
  // The search stops at e at the latest, as e is itself numbered.
  for (int32_t j = 1; j <= facode::nfact; ++j)
    if (kind_of(j) == pkind::kNumbered) {
      rec[0] = j;
      break;
    }
  if (random)
    rec[4] = facode::flevel(e);
  else if (facode::flevel(e) == 1)
    rec[2] = 1;
  else
    rec[3] = facode::flevel(e);
  add_or_merge(rec);
}

// Record of entry e reading data field `field`.
void field_record(int32_t e, int32_t field, bool random) {
  std::array<int32_t, kFactorWords> rec{};
  const int32_t fact = plain_entry(e, field);
  rec[0] = fact;
  // One above the field number, modulo 1000: 7 gives 8, and a field of -1 gives 0.
  rec[1] = (inter(3, fact) + 1) % 1000;
  const int32_t kind = kind_of(e);
  if (nlev(e) < 2) {
    if (kind == pkind::kSpline) {
      rec[5] = e;
    } else if (kind == pkind::kPolynomial || kind == pkind::kFunction13 || kind == pkind::kFunction24 ||
               kind == pkind::kFunction34) {
      if (rec[5] == 0) rec[5] = e;
    } else if (kind == pkind::kFieldMap) {
      rec[random ? 4 : 3] = e;
    } else if (kind == pkind::kNoRecord) {
    } else if (facode::flevel(e) == 1 && inter(4, e) >= 0) {
      rec[2] = e;
    } else {
      rec[random ? 4 : 3] = e;
    }
  } else {
    // A multi-level entry stores its negated level count, so 5 levels give -5, while the
    // single-level branches store a positive entry number.
    rec[random ? 4 : 3] = -nlev(e);
  }
  add_or_merge(rec);
}

void cannot_predict(int32_t e) {
  kv::units::write_line(workin::pvslu, " Warning: " + ffmt::A(alphacommon::factor(e).view(), 20) +
                                           " is ignored for prediction");
}

// Walks model term e (position t) down to its prediction factors.
void walk_term(int32_t e, bool random, bool random_before) {
  // Holds the parts still to be visited: an interaction continues with its first part and stacks
  // the second, so nested interactions unfold depth first, left to right.
  std::vector<int32_t> stack;
  int32_t cur = e;
  // Bounds the walk if table entries refer to each other in a circle.
  int guard = 0;
  while (cur >= 1 && cur <= facode::nfact && ++guard < 100000) {
    const int32_t kind = kind_of(cur);
    int32_t next = 0;
    if (kind == pkind::kStandsFor) {
      if (inter(3, cur) == 0) return;
      cur = inter(3, cur);
      continue;
    }
    if (kind == pkind::kNumbered) {
      numbered_record(cur, random);
    } else if (is_interaction(cur)) {
      stack.push_back(inter(2, cur));
      cur = inter(1, cur);
      continue;
    } else if (kind == pkind::kThrough) {
      // From here on the walk uses the flag of the preceding model term, also for parts still on
      // the stack.
      random = random_before;
      cur = inter(2, cur);
      continue;
    } else if (pkind::function_kind(kind)) {
      field_record(cur, inter(3, cur), random);
    } else if (kind == pkind::kFieldMap) {
      const int32_t c3 = inter(3, cur);
      // A code above 1000 packs two references: 4007 stacks entry 4 for later and reads field 7
      // now.
      if (c3 >= 1001) stack.push_back(c3 / 1000);
      field_record(cur, c3 % 1000, random);
    } else {
      if (nlev(cur) == 0 && inter(3, cur) != -1) {
        cannot_predict(cur);
        return;
      }
      if (kind < pkind::kSpline) {
        // The earliest entry on the same field takes over. As j stays below cur, each such hop
        // moves down the table and cannot loop by itself.
        for (int32_t j = 1; j < cur; ++j)
          if (inter(3, j) == inter(3, cur)) {
            next = j;
            break;
          }
      }
      if (next != 0) {
        cur = next;
        continue;
      }
      field_record(cur, inter(3, cur), random);
    }
    if (stack.empty()) return;
    cur = stack.back();
    stack.pop_back();
  }
}

void debug_listing() {
  const int u = workin::dvmdlu;
  for (int32_t k = 1; k <= workin::nfinmd; ++k) {
    FactorRecord b = base_record(k);
    std::string l = "  " + ffmt::A(alphacommon::factor(std::max(b.FACT(), 1)).view(), 22);
    for (int32_t w = 1; w <= 6; ++w) l += ffmt::I(b.field(w), 5);
    kv::units::write_line(u, l);
    // Statistics are printed only for an address that is an existing data column, 1 to lbin.
    if (b.ADDR() >= 1 && b.ADDR() <= reord::lbin) {
      const datasummary::ColumnStats s = datasummary::column_stats(b.ADDR());
      kv::units::write_line(u, std::string(24, ' ') + ffmt::G(s.min, 10, 3) + ffmt::G(s.mean, 10, 3) +
                                   ffmt::G(s.max, 10, 3) + ffmt::G(s.sd, 10, 3));
    }
  }
}

}  // namespace

// Rebuilds the block from nothing and returns the number of distinct factors recorded.
int32_t build_base_block(kv::IntView membership) {
  workin::nfinmd = 0;
  for (int32_t t = 1; t <= workin::nfactp; ++t) {
    const int32_t m = t <= membership.size() ? membership(t) : 0;
    // A term takes part when its membership is below 1 or equals the current submodel; terms past
    // the end of the list count as 0 and so take part.
    if (!(m < 1 || m == workin::submod)) continue;
    const bool random = facode::gammas(t) != 0.0;
    const bool random_before = t > 1 && facode::gammas(t - 1) != 0.0;
    walk_term(workin::neword(t), random, random_before);
  }
  if (facode::debug) debug_listing();
  return workin::nfinmd;
}

}  // namespace kv::predict
