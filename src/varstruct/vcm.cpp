// aivcm, checkm, repackvcm and xxxxe: the VCM line and file, the
// simplification of the model, its compaction, and the check with the fit
// of the members' values.  See vcm.h for what they read and write.
#include "varstruct/vcm.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/packed.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "jobparse/readers.h"
#include "linalg/densinv.h"

namespace {

using kv::ffmt::G;
using kv::ffmt::I;
using kv::ffmt::I0;
using kv::units::kListing;
using kv::units::kRes;

void listing(const std::string& s) { kv::units::write_line(kListing, s); }

// Element (r, c) of a k x m matrix held row by row.
double& el(kv::RealView a, int32_t m, int32_t r, int32_t c) {
  return a(int64_t{r - 1} * m + c);
}

// The member list of a line being read: RP_GN entries of members point to
// the negated head.
struct Members {
  kv::IntView list;
  kv::IntView rpgn;
  int32_t head = 0;
  int32_t k = 0;

  // Adds parameter p; a member already in a relationship is reported and
  // joins all the same.  False when the list has no room.
  bool add(int32_t p) {
    if (k + 1 > list.size()) return false;
    if (rpgn(p) != 0) {
      listing("VCM parameter " + I0(p) + " previously constrained: " + I0(rpgn(p)));
      zkverror(
          "VCM parameter list includes a previously constrained parameter: LINE(IC-3:IC)", errlev::kError);
    }
    rpgn(p) = -head;
    list(++k) = p;
    return true;
  }
};

// The next number of the line after position pos (pos is left on its last
// character or the separator after it); 0 when none stands there.
int32_t next_number(int32_t& pos) {
  int32_t ival = 0;
  double rval = 0.0;
  ++pos;
  inintr(alphacommon::line, pos, ival, rval);
  return ival;
}

// Reads n reals in free form (blanks, commas or tabs between them, spread
// over lines in any way) into v(1..n).
bool read_values(int unit, kv::RealView v, int64_t n) {
  int64_t got = 0;
  std::string rec;
  while (got < n) {
    if (kv::units::read_line(unit, rec) != 0) return false;
    for (const std::string& item : kv::items_of(rec, " ,\t")) {
      double x = 0.0;
      if (!kv::free_real(item, x)) return false;
      v(++got) = x;
      if (got == n) break;
    }
  }
  return true;
}

// The model to the .res stream: each member with its value and its row.
void list_model(kv::RealView b, int32_t m, int32_t k, kv::IntView members) {
  kv::units::write_line(kRes, kv::ffmt::list("Gamma Constraint model matrix") +
                                  kv::ffmt::list(k) + kv::ffmt::list(" x") + kv::ffmt::list(m));
  constexpr int32_t kWideRow = 25;
  for (int32_t r = 1; r <= k; ++r) {
    const int32_t p = members(r);
    std::string head = I(p, 4) + G(facode::gammas(p), 12, 4);
    if (m < kWideRow) {
      for (int32_t c = 1; c <= m; ++c) head += G(el(b, m, r, c), 12, 4);
      kv::units::write_line(kRes, head);
      continue;
    }
    kv::units::write_line(kRes, head);
    int32_t nonzero = 0;
    for (int32_t c = 1; c <= m; ++c) nonzero += el(b, m, r, c) != 0.0 ? 1 : 0;
    const bool dense = nonzero > m / 3;
    std::string line;
    int32_t in_line = 0;
    for (int32_t c = 1; c <= m; ++c) {
      const double v = el(b, m, r, c);
      if (dense)
        line += G(v, 12, 4);
      else if (v != 0.0)
        line += I(c, 5) + G(v, 12, 4);
      else
        continue;
      if (++in_line == 10) {
        kv::units::write_line(kRes, line);
        line.clear();
        in_line = 0;
      }
    }
    if (in_line > 0) kv::units::write_line(kRes, line);
  }
}

// Rows that leave the model without a relationship of their own (no
// nonzero coefficient) become free parameters: no later scan may take them
// for members.
void free_left_rows(int32_t k, kv::IntView counts, kv::IntView members, kv::IntView rpgn) {
  for (int32_t r = 1; r <= k; ++r)
    if (counts(r) == 0 && rpgn(members(r)) < 0) rpgn(members(r)) = 0;
}

}  // namespace

int64_t vcm_scratch(int32_t m) {
  // BᵀB, Bᵀγ, θ, then the inversion's work: 2m - 1 values while it
  // factorises, the singular rows' coefficients on the kept ones after.
  const int64_t mm = m;
  return kv::packed_size(mm) + 2 * mm + std::max<int64_t>(2 * mm, mm * mm / 4 + 1);
}

int64_t vcm_area_need(int32_t m, int32_t k) {
  return 2 * int64_t{m} * k + 3 + vcm_scratch(m);
}

void repackvcm(kv::RealView b, int32_t& m, int32_t kept, int32_t& k, kv::IntView counts,
               kv::IntView states, kv::IntView members, kv::IntView rpgn) {
  // The columns not removed, in order, in place of their states.
  int32_t nc = 0;
  for (int32_t c = 1; c <= m; ++c)
    if (states(c) != 0) states(++nc) = c;

  // Rows still counted move to the front with those columns; a row never
  // moves behind where it was read from, so the copy can be made in place.
  free_left_rows(k, counts, members, rpgn);
  int32_t nk = 0;
  for (int32_t r = 1; r <= k; ++r) {
    if (counts(r) <= 0) continue;
    ++nk;
    for (int32_t i = 1; i <= kept; ++i) el(b, kept, nk, i) = el(b, m, r, states(i));
    members(nk) = members(r);
  }
  for (int32_t r = 1; r <= nk; ++r) rpgn(members(r)) = -members(1);
  k = nk;
  m = kept;
}

void checkm(kv::RealView rpscale, kv::RealView b, kv::IntView rpgn, int32_t& m, int32_t& k,
            kv::IntView members, kv::IntView work) {
  // One column: every member is proportional to one value.  A column of
  // zeros is left to the check, which rejects it.
  if (m == 1) {
    double big = 0.0;
    for (int32_t r = 1; r <= k; ++r) big = std::max(big, std::fabs(el(b, 1, r, 1)));
    if (big == 0.0) return;
    if (el(b, 1, 1, 1) < 0.0) big = -big;
    for (int32_t r = 1; r <= k; ++r) {
      rpscale(members(r)) = el(b, 1, r, 1) / big;
      rpgn(members(r)) = members(1);
    }
    m = 0;
    return;
  }
  if (m < 2) return;

  // Work: row counts, column states (2 unexamined, 1 kept, 0 removed), rows
  // collected for one column.
  kv::IntView counts = work.sub(1, k);
  kv::IntView states = work.sub(int64_t{k} + 1, m);
  kv::IntView rows = work.sub(int64_t{k} + m + 1, k);
  constexpr int32_t kUnexamined = 2, kKept = 1, kRemoved = 0;
  for (int32_t r = 1; r <= k; ++r) {
    counts(r) = 0;
    for (int32_t c = 1; c <= m; ++c) counts(r) += el(b, m, r, c) != 0.0 ? 1 : 0;
  }
  for (int32_t c = 1; c <= m; ++c) states(c) = kUnexamined;

  for (int32_t r = 1; r <= k; ++r) {
    if (counts(r) != 1) continue;
    int32_t j = 1;
    while (el(b, m, r, j) == 0.0) ++j;
    if (states(j) != kUnexamined) continue;
    states(j) = kKept;
    bool earlier = false;
    for (int32_t e = 1; e < r && !earlier; ++e) earlier = el(b, m, e, j) != 0.0;
    if (earlier) continue;
    int32_t nrow = 0;
    bool shared = false;
    for (int32_t e = r; e <= k; ++e) {
      if (el(b, m, e, j) == 0.0) continue;
      rows(++nrow) = e;
      shared = shared || counts(e) > 1;
    }
    if (shared) continue;

    if (nrow == 1) {
      rpgn(members(r)) = 0;
    } else {
      double big = 0.0;
      for (int32_t i = 1; i <= nrow; ++i) big = std::max(big, std::fabs(el(b, m, rows(i), j)));
      if (el(b, m, r, j) < 0.0) big = -big;
      for (int32_t i = 1; i <= nrow; ++i) {
        const int32_t p = members(rows(i));
        rpscale(p) = el(b, m, rows(i), j) / big;
        rpgn(p) = members(r);
      }
    }
    for (int32_t i = 1; i <= nrow; ++i) counts(rows(i)) = 0;
    states(j) = kRemoved;
  }

  int32_t kept = 0;
  for (int32_t c = 1; c <= m; ++c) kept += states(c) != kRemoved ? 1 : 0;
  if (kept == 0) {
    free_left_rows(k, counts, members, rpgn);
    m = 0;
  } else if (kept < m) {
    repackvcm(b, m, kept, k, counts, states, members, rpgn);
  }
}

void xxxxe(kv::RealView b, kv::RealView fit, int32_t m, int32_t k, kv::RealView scratch,
           kv::RealView gammas, kv::IntView rpgn, int32_t& fails, kv::IntView iscratch) {
  fails = 0;
  if (scratch.size() < vcm_scratch(m) || iscratch.size() < 2 * int64_t{m}) {
    fails = 1;
    return;
  }

  // The members: the first k parameters in a VCM relationship.
  std::vector<int32_t> list;
  try {
    list.reserve(static_cast<size_t>(k));
  } catch (const std::bad_alloc&) {
    zkverror("ALLOCATE failure XXXXE", errlev::kError);
    fails = 1;
    return;
  }
  const int64_t n = std::min<int64_t>(workin::ngamma, rpgn.size());
  for (int32_t p = 1; p <= n && static_cast<int32_t>(list.size()) < k; ++p)
    if (rpgn(p) < 0) list.push_back(p);
  if (static_cast<int32_t>(list.size()) < k) {
    fails = 1;
    return;
  }
  auto member = [&](int32_t r) { return list[static_cast<size_t>(r - 1)]; };

  // Scratch: A = BᵀB packed, v = Bᵀγ, θ, the inversion's work.
  const int64_t tri = kv::packed_size(m);
  kv::RealView v = scratch.sub(tri + 1, m);
  kv::RealView theta = scratch.sub(tri + m + 1, m);
  const int64_t iw = tri + 2 * int64_t{m};
  for (int32_t i = 1; i <= m; ++i) {
    for (int32_t j = 1; j <= i; ++j) {
      double s = 0.0;
      for (int32_t r = 1; r <= k; ++r) s += el(b, m, r, i) * el(b, m, r, j);
      scratch(kv::packed_lower(i, j)) = s;
    }
    double s = 0.0;
    for (int32_t r = 1; r <= k; ++r) s += el(b, m, r, i) * gammas(member(r));
    v(i) = s;
  }

  double logdet = 0.0;
  int32_t singular = 0;  // mode in, count of singular pivots out
  int32_t order = m;
  int32_t nonpos = 0;
  zkvsmi(scratch, 0, iw, logdet, iscratch.sub(1, m), iscratch.sub(int64_t{m} + 1, m), singular,
         order, nonpos);
  fails = std::abs(nonpos) + singular;

  // θ = A⁻¹ v and F = B A⁻¹.
  auto ainv = [&](int32_t i, int32_t j) { return scratch(kv::packed_sym(i, j)); };
  for (int32_t c = 1; c <= m; ++c) {
    double s = 0.0;
    for (int32_t l = 1; l <= m; ++l) s += ainv(c, l) * v(l);
    theta(c) = s;
  }
  for (int32_t r = 1; r <= k; ++r) {
    for (int32_t c = 1; c <= m; ++c) {
      double s = 0.0;
      for (int32_t l = 1; l <= m; ++l) s += el(b, m, r, l) * ainv(l, c);
      el(fit, m, r, c) = s;
    }
  }

  // The members' values move onto the model only when it was accepted.
  if (fails != 0) return;
  for (int32_t r = 1; r <= k; ++r) {
    double s = 0.0;
    for (int32_t c = 1; c <= m; ++c) s += el(b, m, r, c) * theta(c);
    gammas(member(r)) = s;
  }
}

int32_t aivcm(kv::RealView rpscale, kv::RealView area, int32_t& used, kv::IntView rpgn,
              kv::IntView members) {
  const int32_t n = workin::ngamma;
  used = 0;
  auto failure = [&]() {
    listing("");
    listing(" Error: Failed to parse/process VCM line");
    listing(std::string(alphacommon::line.trimmed()));
    listing("Parameter numbers must be in the range " + I0(workin::nfrstg) + " to " + I0(n));
    kv::units::close(kv::units::kVcm);
    return 1;
  };
  if (rpgn.size() < n || rpscale.size() < n) return failure();

  // 1. "I:J" belongs to other lines.
  if (const int32_t colon = alphacommon::line.index(":"); colon > 1) {
    alphacommon::line[colon] = ' ';
    zkverror("Unexpected :; I:J not permitted in VCM line.", errlev::kWarning);
  }

  // 2-3. The head, the members and m.
  int32_t pos = 3;
  const int32_t h = next_number(pos);
  if (h < workin::nfrstg || h < 1 || h > n) return failure();
  Members mem{members, rpgn, h};
  if (!mem.add(h)) return failure();
  int32_t m = 0;
  int32_t t = next_number(pos);
  for (;;) {
    const int32_t u = next_number(pos);
    if (t <= h || t > n || u <= 0) return failure();
    if (!mem.add(t)) return failure();
    if (mem.k == 2 && u < t) {
      // Range form: every parameter from h to t.
      if (t - h + 1 > members.size()) return failure();
      for (int32_t p = h; p <= t; ++p) {
        rpgn(p) = -h;
        members(p - h + 1) = p;
      }
      mem.k = t - h + 1;
      m = u;
      break;
    }
    if (u > t) {
      t = u;
      continue;
    }
    m = u;
    break;
  }
  int32_t k = mem.k;

  // 4. Members without a usable value.
  for (int32_t p = h; p <= members(k); ++p) {
    const double v = facode::gammas(p);
    if (rpgn(p) != 0 && (v == 0.0 || v == kv::kMissing))
      listing(" VCM Constraint not permitted on variance parameter " + I0(p));
  }

  // 5. No more columns than members, and room for the model before it is read.
  if (k < m) return failure();
  if (members.size() < 3 * int64_t{k} + m || area.size() < vcm_area_need(m, k)) {
    listing(" The VCM model of " + I0(k) + " rows and " + I0(m) +
            " columns does not fit in the workspace.");
    return failure();
  }

  // 6-7. The file.
  const std::string file(kv::trim(alphacommon::line.sub(pos + 1, alphacommon::line.size())));
  if (file.empty()) return failure();
  kv::units::OpenOptions opts;
  opts.status = kv::units::Status::old;
  opts.readonly = true;
  if (kv::units::open(kv::units::kVcm, file, opts) != 0) return failure();
  used = m * k + 1;
  if (!read_values(kv::units::kVcm, area.sub(2, int64_t{m} * k), int64_t{m} * k)) {
    listing(" Problem reading values in VCM file.");
    return failure();
  }
  kv::units::close(kv::units::kVcm);

  // 8-9. The simplified model.
  checkm(rpscale, area.sub(2, int64_t{m} * k), rpgn, m, k, members,
         members.sub(int64_t{k} + 1, 2 * int64_t{k} + m));
  area(1) = kv::sp(static_cast<float>(1000 * m + k));
  used = m * k + 1;
  if (m == 0) return 0;

  // 10-11. The listing, then the check and the fit.
  const int64_t mk = int64_t{m} * k;
  list_model(area.sub(2, mk), m, k, members);
  int32_t fails = 0;
  kv::IntView iscratch(reinterpret_cast<int32_t*>(workdp::drvec.data()),
                       2 * workdp::drvec.size(), "drvec");
  xxxxe(area.sub(2, mk), area.sub(mk + 2, mk), m, k, area.sub(2 * mk + 4, vcm_scratch(m)),
        facode::gammas.view().sub(1, n), rpgn, fails, iscratch);
  if (fails != 0) {
    listing("");
    listing(" Error: VCM Gamma Model not positive definite");
    listing(kv::ffmt::X(8) + "The columns of the VCM matrix must be linearly independent.");
    return failure();
  }
  if (m <= 9) {
    std::string line;
    for (int64_t i = 1; i <= mk; ++i) {
      line += kv::ffmt::F(area(mk + 1 + i), 12, 6);
      if (i % 6 == 0 || i == mk) {
        kv::units::write_line(kRes, line);
        line.clear();
      }
    }
  }
  return 0;
}
