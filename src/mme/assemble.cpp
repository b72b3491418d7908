// Residual cross-product assembly (zkvxxs); see assemble.h.
//
// Three paths: a diagonal R, where each unit's design row is crossed with
// itself times its weight; a general univariate R (a direct product of
// components), where each unit's row of R^-1 combines the design rows of
// the units it touches into u before the unit's own row is crossed with u;
// and a multivariate R, where each record is crossed with the combination of
// its unit's records weighted by the unit's pattern inverse.
#include "foundation/faultcodes.h"
#include "mme/assemble.h"

#include <fmt/format.h>
#include <omp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "foundation/bulkmem.h"
#include "foundation/messages.h"
#include "foundation/packed.h"
#include "foundation/records.h"
#include "foundation/units.h"

namespace {

class Section {
 public:
  explicit Section(XxsArgs& a) : a_(a), ar_(*a.area) {}

  void run();

 private:
  XxsArgs& a_;
  EqArea& ar_;

  // Trace lines, unless this run repeats one that wrote them.
  bool trace() const { return (a_.debug & 1) && !a_.quiet; }
  bool left_out(int32_t e) const { return a_.marks.w.size() > 0 && a_.marks(2, e) > 0; }
  int64_t first_pair(int32_t record) const { return a_.records(record) + 1; }
  // Index of the pair after i within its record, 0 at the record's end.
  int64_t next_pair(int64_t i) const { return a_.eqn(i + 1) > a_.eqn(i) ? i + 1 : 0; }

  bool cross_pair(int32_t e, double c, int32_t nw, bool multiv);
  bool cross_record(int32_t record, int32_t nw, bool multiv);
  bool capacity(bool multiv);

  void log_share_univariate();
  // What a record's pair tells the walk of the records: go on, leave the
  // record (its later pairs still fill the augmented rows), or stop.
  enum class Walk { go_on, leave, stop };
  template <class Open, class Take>
  void weighted_records(double base, const double* wv, bool aug, int32_t& skipped, Open&& open, Take&& take);
  void diagonal();
  void diagonal_lanes(double base, const double* wv);
  bool diagonal_recorded_by_threads(double base, const double* wv);
  void general();
  void multivariate();
};

// Capacity rule: the assembly keeps two thirds of the nodes for the fill-in
// of the absorption.
bool Section::capacity(bool multiv) {
  if (ar_.lx > ar_.maxlx / 3) {
    zkverror(multiv ? "Out of Memory forming SSP (MultiV)" : "Out of Memory forming SSP", errlev::kError);
    a_.ifault += 6;
    return false;
  }
  return true;
}

// Cross one pair (e, c) with u over w(1..nw) ascending, up to column e.
bool Section::cross_pair(int32_t e, double c, int32_t nw, bool multiv) {
  if (e <= ar_.neqd) {
    int32_t k = 1;
    for (; k <= nw && a_.w(k) <= e; ++k) {
      const int32_t col = a_.w(k);
      ar_.value(kv::packed_lower(e, col)) += c * a_.u(col);
    }
    if (a_.pattern != nullptr) a_.pattern->dense(e, k - 1);
  } else if (a_.pattern != nullptr) {
    AsmPattern& p = *a_.pattern;
    if (!p.start(ar_, e)) return false;
    for (int32_t k = 1; k <= nw && a_.w(k) <= e; ++k) {
      const int32_t col = a_.w(k);
      if (!p.add(ar_, e, col, c * a_.u(col))) return false;
    }
  } else {
    const int32_t r = e - ar_.neqd;
    if (ar_.pairs(2, r) == -1) zkvlld(ar_.nodes, ar_.pairs, ar_.lx, r, e, 0.0);
    int32_t pos = r;
    for (int32_t k = 1; k <= nw && a_.w(k) <= e; ++k) {
      const int32_t col = a_.w(k);
      if (zkvlli(ar_.nodes, ar_.pairs, ar_.lx, pos, col, c * a_.u(col)) != 0) {
        a_.ifault = fault::kAssemblyListFull;
        return false;
      }
    }
  }
  return capacity(multiv);
}

// Cross a record's design row with u and w (w ascending, sentinel behind).
bool Section::cross_record(int32_t record, int32_t nw, bool multiv) {
  for (int64_t i = first_pair(record); i != 0; i = next_pair(i)) {
    const int32_t e = a_.eqn(i);
    if (left_out(e)) continue;
    if (!cross_pair(e, a_.coef(i), nw, multiv)) return false;
  }
  return true;
}

void Section::log_share_univariate() {
  double share = 0.0;
  for (int32_t k = a_.s; k <= a_.s + a_.ncomp - 1; ++k)
    share += a_.logdet(k) * a_.n / a_.rows->entry(k).size();
  if (a_.gamma > 9.999999717180685e-10) share += a_.n * std::log(a_.gamma);
  a_.loglik += share;
  if (trace())
    kv::units::write_line(a_.stream,
                          fmt::format(" Section structure {} log|R| share {}", a_.s, share));
}

// Diagonal R: weight 1/gamma (over a variance parameter), or times the
// unit's value of a kind-8 descriptor.
void Section::diagonal() {
  const kv::StructEntry st = a_.rows->entry(a_.s);
  double base = 1.0 / a_.gamma;
  const double* wv = nullptr;
  if (st.model() == 0) {
    if (st.first() != 0) base /= a_.gammas(st.first());
  } else {
    if (st.first() > 0) base /= a_.gammas(st.first());
    const kv::ExtRecord rec(*a_.rows->lcainv, -st.model());
    wv = &a_.rows->relvals(rec.first());
    if (trace())
      kv::units::write_line(a_.stream,
                            fmt::format(" Weights from record {} at {}", -st.model(), rec.first()));
  }
  if (a_.pattern != nullptr && a_.pattern->recording() && diagonal_recorded_by_threads(base, wv)) return;
  if (a_.pattern != nullptr && a_.pattern->recording()) {
    // A record of p pairs adds at most p (p + 3) / 2 elements.
    int64_t most = 0;
    for (int32_t pos = 1; pos <= a_.n; ++pos) {
      int64_t p = 0;
      for (int64_t i = first_pair(pos); i != 0; i = next_pair(i)) ++p;
      most += p * (p + 3) / 2;
    }
    a_.pattern->expect(most);
  }
  if (a_.pattern != nullptr && a_.pattern->replaying() && a_.pattern->lanes() > 0) {
    diagonal_lanes(base, wv);
    return;
  }
  int32_t m = 0;
  weighted_records(
      base, wv, a_.augmented, a_.skipped, [&] { m = 0; },
      [&](int32_t e, double c, double uc) {
        a_.w(++m) = e;
        a_.u(e) = uc;
        return cross_pair(e, c, m, false) ? Walk::go_on : Walk::stop;
      });
}

// The records with their weights omega (base, times the unit's value of a
// kind-8 descriptor when wv is given): the augmented rows are written when
// `aug`, the records of weight zero counted in `skipped`, and each kept
// pair handed to take(e, c, omega c) in the record's order, after open()
// at each record of non-zero weight.
template <class Open, class Take>
void Section::weighted_records(double base, const double* wv, bool aug, int32_t& skipped, Open&& open,
                               Take&& take) {
  const int32_t neq = ar_.neq;
  for (int32_t pos = 1; pos <= a_.n; ++pos) {
    const double omega = wv ? base * wv[pos - 1] : base;
    const int64_t arow = int64_t{neq} + a_.vunits + pos;
    if (aug) a_.aug(kv::packed_lower(arow, arow)) = omega;
    if (omega == 0.0) {
      ++skipped;
      continue;
    }
    open();
    bool taking = true;
    for (int64_t i = first_pair(pos); i != 0; i = next_pair(i)) {
      const int32_t e = a_.eqn(i);
      if (left_out(e)) continue;
      const double c = a_.coef(i);
      if (aug) a_.aug(kv::packed_lower(arow, e)) = omega * c;
      if (!taking) continue;
      const Walk w = take(e, c, omega * c);
      if (w == Walk::stop) return;
      if (w == Walk::leave) {
        if (!aug) break;
        taking = false;
      }
    }
  }
}

// The diagonal path recording on threads, each walking a stretch of the
// records: the notes are those of the walk above, which adds its values to
// the dense triangle too.  Those values are cleared before the replay that
// follows a recording; only a recording of no sparse element at all keeps
// them, so a section that notes none is walked again above.  False when
// the section is left to that walk: on one thread or for few records (see
// AsmPattern::record_threads), with trace lines or augmented rows, or when
// the area is past its limit (the walk above then stops at its first pair).
bool Section::diagonal_recorded_by_threads(double base, const double* wv) {
  const int nt = a_.pattern->record_threads(a_.n);
  if (nt < 2 || trace() || a_.augmented || ar_.lx > ar_.maxlx / 3) return false;
  const int32_t neqd = ar_.neqd;
  std::vector<int32_t> skipped(size_t(nt) + 1, 0);
  const auto walk = [&](AsmPattern::Stretch& notes, int32_t lo, int32_t hi) {
    std::vector<int32_t> col;
    int32_t zero = 0;
    for (int32_t pos = lo; pos <= hi; ++pos) {
      const double omega = wv ? base * wv[pos - 1] : base;
      if (omega == 0.0) {
        ++zero;
        continue;
      }
      col.clear();
      for (int64_t i = first_pair(pos); i != 0; i = next_pair(i)) {
        const int32_t e = a_.eqn(i);
        if (left_out(e)) continue;
        col.push_back(e);
        if (e <= neqd) {
          notes.dense(e, int64_t(col.size()));
          continue;
        }
        notes.start(e);
        for (const int32_t c : col) notes.add(e, c);
      }
    }
    skipped[size_t(notes.index())] = zero;
  };
  if (a_.pattern->record_in_stretches(nt, a_.n, walk) == 0) return false;
  for (int t = 0; t < nt; ++t) a_.skipped += skipped[size_t(t)];
  return true;
}

// The diagonal path replaying a pattern kept in lanes: one thread per
// lane, each walking every record and crossing only the pairs of the
// equations its lane owns, so that each sum takes its terms in record
// order as above.  Lane 0 also writes the augmented rows and counts the
// records skipped.  (The replay keeps LX at the heads: no capacity check.)
void Section::diagonal_lanes(double base, const double* wv) {
  AsmPattern& p = *a_.pattern;
  const int32_t neqd = ar_.neqd;
  const int nl = p.lanes();
  int32_t skipped = 0;
#pragma omp parallel for num_threads(nl) schedule(static, 1) reduction(+ : skipped)
  for (int t = 0; t < nl; ++t) {
    AsmPattern::Lane lane = p.lane(t);
    const bool lead = t == 0;
    // The record's crossed pairs so far: equation, and omega times coefficient.
    std::vector<int32_t> col;
    std::vector<double> uc;
    int32_t zero = 0;
    weighted_records(
        base, wv, lead && a_.augmented, lead ? skipped : zero,
        [&] {
          col.clear();
          uc.clear();
        },
        [&](int32_t e, double c, double u) {
          col.push_back(e);
          uc.push_back(u);
          if (e < lane.first) return Walk::go_on;
          if (e > lane.last) return Walk::leave;
          const size_t m = col.size();
          if (e <= neqd) {
            for (size_t k = 0; k < m; ++k) ar_.value(kv::packed_lower(e, col[k])) += c * uc[k];
            return Walk::go_on;
          }
          if (!p.start(ar_, lane, e)) return Walk::stop;
          for (size_t k = 0; k < m; ++k)
            if (!p.add(ar_, lane, e, col[k], c * uc[k])) return Walk::stop;
          return Walk::go_on;
        });
#pragma omp critical(asm_lanes)
    p.lane_done(t, lane);
  }
  a_.skipped += skipped;
}

// General univariate R: u = sum over the units t of R^-1(pos, t) times
// unit t's design row; then unit pos's row is crossed with u.
void Section::general() {
  if (a_.pattern != nullptr) a_.pattern->in_order();
  const int32_t neq = ar_.neq;
  kv::PairView& lst = a_.sorted;
  for (int32_t pos = 1; pos <= a_.n; ++pos) {
    int32_t count = 0;
    if (zkvxxr(pos, a_.ncomp, a_.s, *a_.rows, a_.scatter, a_.unitlist, count, a_.u, a_.gamma, 0, 0,
               a_.weight_offset, a_.vunits, a_.ifault, a_.quiet) != 0)
      return;
    const int64_t arow = int64_t{neq} + a_.vunits + pos;
    // The touched equations as a sorted list of (equation, next) whose
    // first node is equation 1, present in every record.
    int32_t used = 1;
    lst(1, 1) = 1;
    lst(2, 1) = 0;
    a_.u(1) = 0.0;
    for (int32_t k = 1; k <= count; ++k) {
      const int32_t t = a_.unitlist(k);
      const double v = a_.scatter(t);
      if (a_.augmented && t <= pos)
        a_.aug(kv::packed_lower(arow, int64_t{neq} + a_.vunits + t)) = v;
      int32_t at = 1;  // the record's equations ascend: continue from here
      for (int64_t i = first_pair(t); i != 0; i = next_pair(i)) {
        const int32_t e = a_.eqn(i);
        if (left_out(e)) continue;
        if (e > neq) {
          a_.ifault = fault::kEquationBeyondNeq;
          return;
        }
        if (e != 1) {
          while (lst(2, at) > 0 && lst(1, lst(2, at)) <= e) at = lst(2, at);
          if (lst(1, at) != e) {
            ++used;
            lst(1, used) = e;
            lst(2, used) = lst(2, at);
            lst(2, at) = used;
            at = used;
            a_.u(e) = 0.0;
          }
        }
        a_.u(e) += v * a_.coef(i);
      }
    }
    int32_t m = 0;
    for (int32_t k = 1; k > 0; k = lst(2, k)) a_.w(++m) = lst(1, k);
    a_.w(m + 1) = neq + 1;
    if (a_.augmented)
      for (int32_t k = 1; k <= m; ++k) a_.aug(kv::packed_lower(arow, a_.w(k))) = a_.u(a_.w(k));
    for (int64_t i = first_pair(pos); i != 0; i = next_pair(i))
      if (a_.eqn(i) > neq) {
        a_.ifault = fault::kEquationBeyondNeq;
        return;
      }
    if (!cross_record(pos, m, false)) return;
  }
}

// Multivariate R: the records of a unit (one per trait) are consecutive;
// row t of the unit's pattern inverse weights the unit's records.
void Section::multivariate() {
  if (a_.pattern != nullptr) a_.pattern->in_order();
  const int32_t neq = ar_.neq, ntr = a_.ntr;
  const kv::StructEntry st = a_.rows->entry(a_.s);

  // Scale of the section and the value vector of a descriptor.
  double scale = 1.0;
  bool marked = false;
  const double* vec = nullptr;
  if (a_.gamma != 1.0) {
    scale = 1.0 / a_.gamma;
    marked = true;
  }
  if (st.model() == 0) {
    if (st.npar() == 1) {
      scale /= a_.gammas(st.first());
      marked = true;
    }
  } else if (st.model() < 0) {
    const kv::ExtRecord rec(*a_.rows->lcainv, -st.model());
    if (rec.groupsdf() == 1) {
      a_.ifault = fault::kModelBase + a_.s;
      return;
    }
    if (rec.form() == 8) {
      marked = true;
      vec = &a_.rows->relvals(rec.first());
    } else if (rec.form() == 3) {
      vec = &a_.rows->relvals(rec.first());
    }
    if (st.first() == 1) scale /= a_.gammas(1);
  } else {
    if (trace())
      kv::units::write_line(a_.stream,
                            fmt::format(" Structure {} unusable for a multivariate section", a_.s));
    a_.ifault = fault::kModelBase + a_.s;
    return;
  }

  // log|R|: the trait structure's share, and the scale once per present
  // record (R^-1 carries the scale, so log|R| loses log(scale) per record).
  double share = a_.logdet(a_.s + 1);
  if (marked) {
    int32_t present = 0;
    for (int32_t j = 1; j <= a_.n; ++j) present += a_.coef(first_pair(j)) != a_.missing;
    share -= present * std::log(scale);
  }
  a_.loglik += share;
  if (trace())
    kv::units::write_line(a_.stream,
                          fmt::format(" Section structure {} log|R| share {}", a_.s, share));

  for (int32_t e = 1; e <= neq; ++e) a_.u(e) = 0.0;
  const int32_t nunits = a_.n / ntr;
  int32_t m = 0;  // equations listed in w for the previous record
  for (int32_t t = 1; t <= ntr; ++t) {
    if (zkvxxm(a_.scatter, a_.unitlist, t, nunits, ntr, a_.unitcode, a_.s, *a_.rows, a_.patterns,
               a_.patld, a_.weight_offset, 0, a_.ifault) != 0)
      return;
    for (int32_t unit = 1; unit <= nunits; ++unit) {
      const int32_t j = t + (unit - 1) * ntr;
      if (a_.coef(first_pair(j)) == a_.missing) {
        ++a_.skipped;
        continue;
      }
      for (int32_t k = 1; k <= m; ++k) a_.u(a_.w(k)) = 0.0;
      m = 0;
      const int64_t blk = int64_t{unit - 1} * ntr;
      for (int32_t t2 = 1; t2 <= ntr; ++t2) {
        const double bv = a_.scatter(blk + t2);
        if (bv == 0.0) continue;
        for (int64_t i = first_pair((unit - 1) * ntr + t2); i != 0; i = next_pair(i)) {
          const int32_t e = a_.eqn(i);
          if (left_out(e)) continue;
          if (a_.u(e) == 0.0) a_.w(++m) = e;
          a_.u(e) += bv * a_.coef(i);
        }
      }
      if (marked) {
        const double f = vec ? scale * vec[unit - 1] : scale;
        if (f == 0.0) ++a_.skipped;
        for (int32_t k = 1; k <= m; ++k) a_.u(a_.w(k)) *= f;
      }
      // Sort ascending and drop repeats (an entry that summed to exactly 0
      // may have been listed twice).
      for (int32_t x = 1; x <= m; ++x)
        for (int32_t y = x + 1; y <= m; ++y)
          if (a_.w(y) < a_.w(x)) std::swap(a_.w(x), a_.w(y));
      int32_t k2 = 0;
      for (int32_t x = 1; x <= m; ++x)
        if (k2 == 0 || a_.w(x) != a_.w(k2)) a_.w(++k2) = a_.w(x);
      m = k2;
      a_.w(m + 1) = neq + 1;
      if (a_.augmented) {
        const int64_t arow = int64_t{neq} + a_.vunits + j;
        for (int32_t t2 = 1; t2 <= t; ++t2)
          a_.aug(kv::packed_lower(arow, int64_t{neq} + a_.vunits + (unit - 1) * ntr + t2)) =
              a_.scatter(blk + t2);
        for (int32_t k = 1; k <= m; ++k) a_.aug(kv::packed_lower(arow, a_.w(k))) = a_.u(a_.w(k));
      }
      if (!cross_record(j, m, true)) return;
    }
  }
}

void Section::run() {
  if (a_.necode > 0) {
    multivariate();
    return;
  }
  log_share_univariate();
  const kv::StructEntry st = a_.rows->entry(a_.s);
  bool diag = false;
  if (a_.ncomp == 1) {
    if (st.model() == 0) {
      diag = true;
    } else if (st.model() < 0) {
      diag = kv::ExtRecord(*a_.rows->lcainv, -st.model()).form() == 8;
    }
  }
  if (diag)
    diagonal();
  else
    general();
}

}  // namespace

void zkvxxs(XxsArgs& a) {
  a.skipped = 0;
  Section(a).run();
}

// Records of the section worth a thread of their own in section_inputs.
constexpr int32_t kInputsPerThread = 131072;

bool section_inputs(const XxsArgs& a, std::vector<uint64_t>& words) {
  if (a.necode > 0 || a.ntr > 1 || a.ncomp != 1 || a.augmented || a.debug != 0 || a.weight_offset >= 1)
    return false;
  // The plain diagonal path: weight 1/gamma, over the structure's
  // parameter when it has one, and log|R| from its log-determinant.
  const kv::StructEntry st = a.rows->entry(a.s);
  if (st.model() != 0 || st.first() < 0) return false;
  const auto bits = [](double v) { return std::bit_cast<uint64_t>(v); };
  words.push_back(uint64_t(uint32_t(a.n)));
  words.push_back(uint64_t(uint32_t(a.s)));
  for (int32_t k = 0; k < kv::StructEntry::kWords; ++k) words.push_back(uint64_t(uint32_t(st.data()[k])));
  words.push_back(bits(a.gamma));
  words.push_back(st.first() > 0 ? bits(a.gammas(st.first())) : 0);
  words.push_back(bits(a.logdet(a.s)));
  const int32_t neq = a.area->neq;
  for (int32_t e = 1; e <= neq; ++e) words.push_back(a.marks.w.size() > 0 && a.marks(2, e) > 0);
  // One word a record: on the fit's threads for many records.
  const size_t at = words.size();
  kv::bulk_resize(words, at + size_t(std::max(a.n, 0)));
  uint64_t* const out = words.data() + at - 1;
  const int nth = a.n >= kInputsPerThread * 2 && !omp_in_parallel()
                      ? std::min(omp_get_max_threads(), int(a.n / kInputsPerThread))
                      : 1;
#pragma omp parallel for schedule(static) num_threads(nth) if (nth > 1)
  for (int32_t pos = 1; pos <= a.n; ++pos) out[pos] = bits(a.coef(a.records(pos) + 1));
  return true;
}
