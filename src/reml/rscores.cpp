// Scores of the R structures; see rscores.h.
#include "reml/rscores.h"

#include <omp.h>

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "foundation/faultcodes.h"
#include "foundation/ffmt.h"
#include "foundation/largepages.h"
#include "foundation/messages.h"
#include "foundation/packed.h"
#include "foundation/spareroom.h"
#include "foundation/units.h"
#include "mme/resrows.h"
#include "reml/slicelists.h"

namespace {

using kv::packed_lower;
using kv::ffmt::list;
namespace units = kv::units;

constexpr int32_t kFixedCode = 4;

// Entries of the direct sections' record lists held at a time.
constexpr int64_t kListEntries = int64_t{1} << 22;

const char* const kPrefer = "Rscore: Kavrel prefers  I x US R structures for MultiVariate data";

// The design entries (equation, coefficient) of row r, ascending; none
// when the first equation is 1 or less.
template <class F>
void design(const ScrArgs& a, int64_t r, F&& f) {
  const int64_t b = a.key(r);
  int32_t prev = 1;
  for (int64_t p = b + 2; p <= a.eqn.size(); ++p) {
    const int32_t e = a.eqn(p);
    if (e <= prev) break;
    f(e, a.coef(p));
    prev = e;
  }
}

bool missing_response(const ScrArgs& a, int64_t r) { return a.coef(a.key(r) + 1) == a.missing; }

// The dense block's sums of records from..to (places in the section, rows
// r0 + place): each record's dense entries crossed with themselves, times
// its weight.  The design rows are read through plain pointers, and each
// entry's row of the triangle found once for its crossings.
template <class W>
void dense_block_sums(const ScrArgs& a, int32_t neqd, int64_t r0, int32_t from, int32_t to, W&& weight,
                      std::vector<double>& dacc) {
  // Without dense equations beside the response no record has a dense
  // entry (the design rows start above equation 1).
  if (neqd < 2) return;
  const int64_t* const keyd = a.key.data() - 1;   // key(r) at keyd[r]
  const int32_t* const eqnd = a.eqn.data() - 1;   // eqn(p) at eqnd[p]
  const double* const coefd = a.coef.data() - 1;  // coef(p) at coefd[p]
  const int64_t neqn = a.eqn.size();
  double* const acc = dacc.data();
  for (int32_t pl = from; pl <= to; ++pl) {
    const double g = weight(pl);
    // The row ascends: its dense entries come first, and end it there.
    const int64_t b = keyd[r0 + pl];
    int32_t prev = 1;
    int64_t p = b + 2;
    for (; p <= neqn; ++p) {
      const int32_t e = eqnd[p];
      if (e <= prev || e > neqd) break;
      prev = e;
    }
    const int32_t* const fe = eqnd + b + 2;
    const double* const ce = coefd + b + 2;
    const int64_t n = p - (b + 2);
    for (int64_t i = 0; i < n; ++i) {
      double* const row = acc + kv::packed_row_base(fe[i]);  // (fe[i], c) at row[c]
      const double ci = ce[i];
      for (int64_t j = 0; j <= i; ++j) row[fe[j]] += ci * (g * ce[j]);
    }
  }
}

// Slots 0..n-1 cut into groups of about equal work, about 8 a thread:
// the group ends, from 0.
template <class F>
std::vector<int32_t> equal_work_groups(int32_t n, int32_t nth, F&& work) {
  std::vector<int32_t> group{0};
  int64_t total = 0;
  for (int32_t i = 0; i < n; ++i) total += work(i);
  const int64_t target = std::max<int64_t>(total / (8 * int64_t{nth}), 1);
  int64_t w = 0;
  for (int32_t i = 0; i < n; ++i) {
    w += work(i);
    if (w >= target || i + 1 == n) {
      group.push_back(i + 1);
      w = 0;
    }
  }
  return group;
}

// Whether parameter p is scored (its constraint code is not F and not above 5).
bool scored(const ScrArgs& a, int32_t p) {
  const int32_t c = a.rgmstr(p);
  return c != kFixedCode && c <= 5;
}

void add_score(const ScrArgs& a, int32_t p, double v) {
  const int32_t pos = p >= 1 ? a.wvnum(p) : 0;
  if (pos >= 1 && pos <= a.score.size()) a.score(pos) += v;
}

// A trait-by-trait accumulation over records of t rows (the pattern and
// I x US paths): for row r of a record, V = Ci w_r over the equations of
// the record's rows so far, then A(r, a) += w_a' V for the record's rows
// a up to r.
class RecordAccumulator {
 public:
  RecordAccumulator(const ScrArgs& a) : a_(a), v_(size_t(a.ci->neq) + 1, 0.0) {}
  void new_record() {
    list_.clear();
    rows_.clear();
  }
  // Row r at place `place` of its record; its coefficients times wr;
  // row weights of the record's rows in wts (by place).
  void add_row(int64_t r, int32_t place, double scale, double wr, const std::vector<double>& wts,
               kv::RealView tri) {
    // The listed equations keep the record's earlier rows; this row's
    // coefficients enter, the others count 0.
    coef_.assign(list_.size(), 0.0);
    own_.clear();
    design(a_, r, [&](int32_t e, double c) {
      if (a_.order(1, e) < 0) return;
      own_.push_back({e, c * wr});
    });
    for (const auto& [e, c] : own_) {
      auto it = std::lower_bound(list_.begin(), list_.end(), e);
      const size_t at = size_t(it - list_.begin());
      if (it == list_.end() || *it != e) {
        list_.insert(it, e);
        coef_.insert(coef_.begin() + long(at), c);
      } else {
        coef_[at] = c;
      }
    }
    for (size_t x = 0; x < list_.size(); ++x) {
      double s = 0.0;
      for (size_t y = 0; y < list_.size(); ++y)
        if (coef_[y] != 0.0) s += a_.ci->at(list_[x], list_[y]) * coef_[y];
      v_[size_t(list_[x])] = s * scale;
    }
    rows_.push_back({r, place});
    for (const auto& [ra, pa] : rows_) {
      double s = 0.0;
      const double w = wts.empty() ? 1.0 : wts[size_t(pa - 1)];
      design(a_, ra, [&](int32_t e, double c) { s += v_[size_t(e)] * c * w; });
      tri(kv::packed_sym(place, pa)) += s;
    }
    for (int32_t e : list_) v_[size_t(e)] = 0.0;
  }

 private:
  const ScrArgs& a_;
  std::vector<double> v_, coef_;
  std::vector<int32_t> list_;
  std::vector<std::pair<int64_t, int32_t>> rows_;
  std::vector<std::pair<int32_t, double>> own_;  // the current row's entries
};

class Pass {
 public:
  explicit Pass(ScrArgs& a) : a_(a), src_(*a.src) {}
  void run();

 private:
  bool patterns();
  bool section(int32_t s, int64_t r0);
  bool i_x_us(int32_t s, int64_t r0);
  bool general(int32_t s, int64_t r0, const std::vector<int32_t>& eqs, int64_t entries);
  void direct_sums(int64_t r0, int32_t ns, double d, int64_t diag, const std::vector<int32_t>& eqs,
                   int64_t entries, std::vector<double>& dacc);
  void keyed_sums(int64_t r0, int32_t ns, double d, int64_t diag, const std::vector<int32_t>& eqs,
                  int64_t entries, std::vector<double>& dacc);
  const RscoreKeep::Section* kept(int64_t r0, int32_t ns, int64_t diag, const std::vector<int32_t>& eqs,
                                  int64_t entries);
  bool form_kept(RscoreKeep::Section& k, int64_t r0, int32_t ns, int64_t diag, const std::vector<int32_t>& eqs,
                 int64_t entries);
  void kept_sums(const RscoreKeep::Section& k, int64_t r0, int32_t ns, double d, int64_t diag,
                 const std::vector<int32_t>& eqs, int64_t entries, std::vector<double>& dacc);
  // The section a pass by groups of rows works on, and its dense sums.
  struct GroupSums {
    const std::vector<int32_t>& eqs;  // the section's sparse equations, row by row
    int32_t nth = 1;                  // threads
    int64_t r0 = 0;                   // records before the section's first
    int32_t ns = 0;                   // the section's records
    bool clear = false;               // each row's sums in the room cleared first
    std::vector<double>& dacc;        // out: the dense block's sums (cleared first)
  };
  template <class Work, class W, class Row>
  void rows_in_groups(const GroupSums& g, Work&& work, W&& weight, Row&& row);
  double trace_sum(const std::vector<double>& dacc, const std::vector<int32_t>& eqs);
  bool fail(int32_t st) {
    if (a_.status == 0) a_.status = st;
    return false;
  }
  bool prefer_i_x_us() {
    zkverror(kPrefer, errlev::kWarning);
    a_.status = fault::kScoreRoom;
    return false;
  }
  double weight(int64_t row) const {
    return a_.weights > 0 ? src_.store(a_.weights + row) : 1.0;
  }
  // Threads for a section's sums of so many entries.
  int32_t threads_for(int64_t entries) const {
    return entries >= a_.parallel_from ? std::max(a_.threads, 1) : 1;
  }
  // Each equation's place in eqs (-1 where it has none).
  std::vector<int32_t> slots_of(const std::vector<int32_t>& eqs) const {
    std::vector<int32_t> slot(size_t(a_.ci->neq) + 1, -1);
    for (size_t i = 0; i < eqs.size(); ++i) slot[size_t(eqs[i])] = static_cast<int32_t>(i);
    return slot;
  }

  // Whether the section's entries may be kept (RscoreKeep): a keep, no
  // record weights.
  bool keeping() const { return a_.keep != nullptr && a_.weights == 0; }

  ScrArgs& a_;
  const ScoreRows& src_;
  int32_t sect_ = 0;     // the section in hand
  uint64_t print_ = 0;   // fingerprint of its design rows (when printed_)
  bool printed_ = false;
};

void Pass::run() {
  if (a_.necode > 0) {
    patterns();
    return;
  }
  int64_t r0 = 0;
  for (int32_t s = 1; s <= a_.nsect; ++s) {
    const kv::SectionRecord sec(a_.sections, s);
    if (!section(s, r0)) return;
    r0 += sec.records();
  }
}

// Multivariate sections with missing traits: one trait triangle per
// pattern, then per section the scores of the trait matrix and the scale.
bool Pass::patterns() {
  const int32_t t = std::max(a_.ntr, 1);
  const int64_t tri = kv::packed_size(int64_t{t});
  std::vector<double> acc(size_t(a_.necode * tri) + 1, 0.0);
  auto pattern_tri = [&](int32_t p) {
    return kv::RealView(acc.data() + (p - 1) * tri, tri, "pattern triangle");
  };
  RecordAccumulator ra(a_);
  std::vector<double> no_weights;
  int64_t r0 = 0, nrows = 0;
  for (int32_t s = 1; s <= a_.nsect; ++s) {
    const kv::SectionRecord sec(a_.sections, s);
    const double sigma2 = a_.gammas(sec.var());
    const kv::StructEntry e1 = src_.entry(sec.first());
    double f0 = sigma2 != 1.0 ? 1.0 / sigma2 : 1.0;
    int64_t diag = 0;  // first value of a known diagonal
    if (e1.model() < 0) {
      const kv::ExtRecord rec(*src_.lcainv, -e1.model());
      if (rec.base_form() == 8) diag = rec.first();
    }
    if (e1.first() == 1) f0 /= a_.gammas(1);
    for (int64_t r = r0 + 1; r <= r0 + sec.records(); ++r) {
      const int64_t rec = (r - 1) / t + 1;
      const int32_t place = static_cast<int32_t>(r - t * (rec - 1));
      if (place == 1) ra.new_record();
      if (missing_response(a_, r)) continue;
      if (a_.status > 0) return false;
      double scale = f0;
      if (diag > 0) scale *= src_.relvals(diag + r - r0 - 1);
      else if (a_.weights > 0) scale *= weight(r) * weight(r);
      const int32_t pat = a_.unitcode(rec);
      if (pat < 1) continue;
      ra.add_row(r, place, scale, 1.0, no_weights, pattern_tri(pat));
    }
    r0 += sec.records();
  }
  nrows = r0;
  if (a_.debug)
    for (int32_t p = 1; p <= std::min(3, a_.necode); ++p) {
      std::string line;
      for (int64_t x = 1; x <= tri; ++x) line += list(pattern_tri(p)(x));
      units::write_line(a_.unit, line);
    }
  // Second pass: the patterns of each section in column order.
  std::vector<double> m(size_t(tri) + 1);
  ScmWork scm(t);
  int32_t next = 1;
  for (int32_t s = 1; s <= a_.nsect; ++s) {
    const kv::SectionRecord sec(a_.sections, s);
    const double sigma2 = a_.gammas(sec.var());
    const int32_t c2 = sec.first() + 1;
    kv::RealView M(m.data(), tri, "M");
    for (int64_t x = 1; x <= tri; ++x) M(x) = 0.0;
    double tr = 0.0;
    while (next <= a_.necode) {
      const kv::PatternRecord pr(&a_.patterns(int64_t{next - 1} * a_.patld + 1));
      if (pr.section() != c2) break;
      int32_t st = 0;
      if (zkvscm(scm.args(pattern_tri(next), src_, pr.inverse(), c2, t, M), tr, st) != 0)
        return fail(st != 0 ? st : fault::kScoreArea);
      ++next;
    }
    for (int32_t i = 1; i <= t; ++i) M(packed_lower(i, i)) *= 0.5;
    const int32_t p = src_.entry(c2).first();
    if (p >= 1) {
      const int32_t P = a_.wvnum(p);
      for (int64_t x = 1; x <= tri; ++x) {
        const double add = (M(x) - 0.5 * a_.trace(p + int32_t(x) - 1)) / sigma2;
        if (a_.debug && x <= 3)
          units::write_line(a_.unit, " Score" + list(double(P + x - 1)) + list(a_.score(P + x - 1)) +
                                         list(M(x)) + list(0.5 * a_.trace(p + int32_t(x) - 1)));
        if (P >= 1) a_.score(P + int32_t(x) - 1) += add;
      }
    }
    if (a_.wsum == 0.0)
      add_score(a_, sec.var(), (tr - double(nrows)) * 0.5 / sigma2);
    else
      add_score(a_, sec.var(), (tr - t * a_.adjr - a_.wsum) * 0.5 / sigma2);
  }
  return true;
}

bool Pass::section(int32_t s, int64_t r0) {
  const kv::SectionRecord sec(a_.sections, s);
  const CiStore& ci = *a_.ci;
  // The section's equations above the dense part, ascending, and the
  // number of design entries (the work of a record pass).
  std::vector<int32_t> eqs;
  int64_t entries = 0;
  sect_ = s;
  print_ = 0;
  // A section whose last pass took the list path keeps nothing: its walk
  // forms no fingerprint.
  printed_ = keeping() && !(a_.keep->sections.size() >= size_t(s) && a_.keep->sections[size_t(s - 1)].lists);
  {
    // The records go out in stretches, one a thread: each stretch's entries
    // counted first, so that every entry is hashed with its place in the
    // section; the fingerprint is a sum, the same in any order.
    const int64_t nrec = sec.records();
    const int32_t parts = int32_t(std::min<int64_t>(threads_for(nrec), std::max<int64_t>(nrec, 1)));
    // Per stretch: its entries, where they start in the section, its part
    // of the fingerprint and its equations.
    std::vector<int64_t> count(size_t(parts), 0), start(size_t(parts), 0);
    std::vector<uint64_t> prints(size_t(parts), 0);
    std::vector<std::vector<char>> marks(static_cast<size_t>(parts));
    const bool printed = printed_;
    // The stretches are as many as the threads the region gets.
    int32_t got = 1;
#pragma omp parallel num_threads(parts) if (parts > 1)
    {
      const int32_t np = omp_get_num_threads(), t = omp_get_thread_num();
      if (t == 0) got = np;
      const int64_t lo = r0 + 1 + nrec * t / np, hi = r0 + nrec * (t + 1) / np;
      std::vector<char>& mark = marks[size_t(t)];
      mark.assign(size_t(ci.neq) + 1, 0);
      if (printed && np > 1) {
        int64_t n = 0;
        for (int64_t r = lo; r <= hi; ++r) design(a_, r, [&](int32_t, double) { ++n; });
        count[size_t(t)] = n;
#pragma omp barrier
        for (int32_t g = 0; g < t; ++g) start[size_t(t)] += count[size_t(g)];
      }
      int64_t at = start[size_t(t)];
      uint64_t print = 0;
      if (printed) {
        // The fingerprint of the design rows that kept entries are checked
        // against: every entry's equation, coefficient, record and place in
        // the section, each term formed apart so that the walk stays a walk.
        for (int64_t r = lo; r <= hi; ++r)
          design(a_, r, [&](int32_t e, double c) {
            const uint64_t u = ((uint64_t(uint32_t(e)) << 32) | uint64_t(r - r0)) * 0x9e3779b97f4a7c15ULL +
                               uint64_t(at) * 0xc2b2ae3d27d4eb4fULL;
            uint64_t v = (std::bit_cast<uint64_t>(c) ^ u) * 0xff51afd7ed558ccdULL;
            print += v ^ (v >> 31);
            ++at;
            if (e > ci.neqd) mark[size_t(e)] = 1;
          });
      } else {
        for (int64_t r = lo; r <= hi; ++r)
          design(a_, r, [&](int32_t e, double) {
            ++at;
            if (e > ci.neqd) mark[size_t(e)] = 1;
          });
      }
      prints[size_t(t)] = print;
      count[size_t(t)] = at - start[size_t(t)];
    }
    for (int32_t t = 0; t < got; ++t) {
      print_ += prints[size_t(t)];
      entries += count[size_t(t)];
    }
    for (int32_t e = ci.neqd + 1; e <= ci.neq; ++e)
      for (int32_t t = 0; t < got; ++t)
        if (marks[size_t(t)][size_t(e)] != 0) {
          eqs.push_back(e);
          break;
        }
  }
  const int32_t K = a_.nspat;
  const kv::StructEntry e1 = src_.entry(sec.first());
  if (K == 2 && e1.npar() == 0 && e1.model() == 0 && src_.entry(sec.first() + 1).size() < e1.size())
    return i_x_us(s, r0);
  const int64_t need = ci.ptr(ci.neq) - ci.ptr(ci.neqd);
  const int64_t have = a_.room.size();
  if (need > have) {
    if (a_.debug) {
      units::write_line(a_.unit, " Out of space forming R scores: need" + list(need) + " have" + list(have));
      units::write_line(a_.unit, " NB  Kavrel prefers  I x US to US x I structures for multivariate data");
      units::write_line(a_.unit, list(sec.records()) + list(sec.var()) + list(sec.first()));
      for (int32_t j = 0; j < K; ++j) {
        const kv::StructEntry e = src_.entry(sec.first() + j);
        units::write_line(a_.unit, list(e.size()) + list(e.npar()) + list(e.model()) + list(e.first()));
      }
    }
    return prefer_i_x_us();
  }
  if (need > 0) {
    double* const room = &a_.room(1);
    const int32_t parts = threads_for(need);
#pragma omp parallel for schedule(static) num_threads(parts) if (parts > 1)
    for (int64_t p = 0; p < need; ++p) room[p] = 0.0;
  }
  return general(s, r0, eqs, entries);
}

// Two components, an identity without parameters larger than the second:
// one trait-by-trait matrix for the whole section.
bool Pass::i_x_us(int32_t s, int64_t r0) {
  const kv::SectionRecord sec(a_.sections, s);
  const int32_t c2 = sec.first() + 1;
  const kv::StructEntry e2 = src_.entry(c2);
  const int32_t t = e2.size();
  const int64_t tri = kv::packed_size(int64_t{t});
  const double sigma2 = a_.gammas(sec.var());
  // A triangle longer than LenWK cannot be scored: refused loudly rather
  // than leaving the section's scores out.
  if (tri > a_.lenwk) return prefer_i_x_us();
  std::vector<double> acc(size_t(tri) + 1, 0.0);
  kv::RealView A(acc.data(), tri, "I x US triangle");
  RecordAccumulator ra(a_);
  std::vector<double> wts(size_t(t), 1.0);
  const std::vector<double> unweighted;
  for (int64_t r = r0 + 1; r <= r0 + sec.records(); ++r) {
    const int32_t place = static_cast<int32_t>((r - r0 - 1) % t) + 1;
    if (place == 1) {
      ra.new_record();
      if (a_.weights > 0)
        for (int32_t p = 1; p <= t && r + p - 1 <= r0 + sec.records(); ++p) wts[size_t(p - 1)] = weight(r + p - 1);
    }
    if (a_.status > 0) return false;
    ra.add_row(r, place, 1.0, a_.weights > 0 ? weight(r) : 1.0, a_.weights > 0 ? wts : unweighted, A);
  }
  std::vector<double> m(size_t(tri) + 1, 0.0);
  ScmWork scm(t);
  kv::RealView M(m.data(), tri, "M");
  double tr = 0.0;
  int32_t st = 0;
  if (zkvscm(scm.args(A, src_, src_.comp_inverse(c2), c2, t, M), tr, st) != 0)
    return fail(st != 0 ? st : fault::kScoreArea);
  const int32_t n = a_.adji >= 1 ? sec.records() + a_.adji : sec.records();
  add_score(a_, sec.var(), (tr / sigma2 - n) * 0.5 / sigma2);
  if (e2.first() != 0) {
    for (int32_t i = 1; i <= t; ++i) M(packed_lower(i, i)) *= 0.5;
    SceArgs e;
    e.model = e2.model();
    e.q = n / t;
    e.n = t;
    e.wvnum = a_.wvnum;
    e.score = a_.score;
    e.k = c2;
    e.k2 = c2;
    e.g = sigma2;
    e.kfirst = sec.first();
    e.mode = 1;
    e.src = &src_;
    e.trace = a_.trace;
    e.p0 = a_.wvnum(e2.first());
    e.j = e2.first();
    e.row = kv::RealView(scm.w.data(), t, "row");
    e.m = M;
    e.col = kv::IntView(scm.col.data(), t, "col");
    e.debug = a_.debug;
    e.unit = a_.unit;
    if (zkvsce(e) != 0) return fail(e.status != 0 ? e.status : fault::kScoreArea);
  }
  return true;
}

// Every other section: W' R^-1 dR R^-1 W accumulated on the pattern of Ci,
// one parameter at a time.
bool Pass::general(int32_t s, int64_t r0, const std::vector<int32_t>& eqs, int64_t entries) {
  const kv::SectionRecord sec(a_.sections, s);
  const CiStore& ci = *a_.ci;
  const int32_t K = a_.nspat, ns = sec.records(), c0 = sec.first();
  const double sigma2 = a_.gammas(sec.var());
  const kv::StructEntry e1 = src_.entry(c0);
  const int32_t p1 = e1.first();
  // 1. How the rows couple.
  bool direct = false;
  double d = 1.0;
  int64_t diag = 0;  // first value of a known diagonal (its descriptor offset)
  if (K == 1 && e1.model() == 0) {
    direct = true;
    d = p1 == 0 ? 1.0 / sigma2 : 1.0 / (sigma2 * a_.gammas(p1) * a_.gammas(p1));
  } else if (K == 1 && e1.model() < 0 &&
             kv::ExtRecord(*src_.lcainv, -e1.model()).base_form() == 8) {
    direct = true;
    diag = kv::ExtRecord(*src_.lcainv, -e1.model()).first();
    d = 1.0 / sigma2;
    if (p1 > 0) d /= a_.gammas(p1);
  }
  // 2. The parameters: the scale, then each component's.
  struct Par {
    int32_t p = 0, comp = 0, off = 0;
  };
  std::vector<Par> pars;
  if (scored(a_, sec.var())) pars.push_back({sec.var(), 0, 0});
  for (int32_t j = 1; j <= K; ++j) {
    const kv::StructEntry e = src_.entry(c0 + j - 1);
    if (e.first() == 0) continue;
    for (int32_t c = 0; c < e.npar(); ++c)
      if (c == 0 || scored(a_, e.first() + c)) pars.push_back({e.first() + c, j, c});
  }
  // Work of the section; the coupled records' areas (each as long as the
  // section) only where rows of R^-1 couple them.
  int32_t maxq = 1;
  int64_t sumq = 1;
  for (int32_t j = 1; j <= K; ++j) {
    maxq = std::max(maxq, src_.entry(c0 + j - 1).size());
    sumq += src_.entry(c0 + j - 1).size();
  }
  const int64_t len = int64_t{ns} + maxq + 8;
  std::vector<double> vals, scratch, v;
  std::vector<int32_t> cols, scan;
  std::vector<char> in;
  if (!direct) {
    vals.assign(size_t(len) + 1, 0.0);
    scratch.assign(size_t(len) + 1, 0.0);
    v.assign(size_t(ci.neq) + 1, 0.0);
    cols.assign(size_t(2 * len) + 1, 0);
    scan.assign(size_t(sumq) + 1, 0);
    in.assign(size_t(ci.neq) + 1, 0);
  }
  StructRows rows;
  rows.struc = src_.struc;
  rows.lstruc = src_.lstruc;
  rows.handles = src_.chandles;
  rows.special = src_.phandles;
  rows.params = src_.store;
  rows.lcainv = src_.lcainv;
  rows.relvals = src_.relvals;
  rows.relints = src_.relints;
  if (!direct) rows.scan = kv::IntView(scan.data(), sumq, "scan");
  const int64_t dp = kv::packed_size(int64_t{ci.neqd});
  std::vector<double> dacc(size_t(dp) + 1);
  const int64_t base = ci.ptr(ci.neqd);
  std::vector<int32_t> eqlist;
  // The records coupled through rows of R^-1: per parameter, record by
  // record, each row's entries against the combination of its coupled rows.
  auto coupled = [&](const Par& par) {
    std::fill(dacc.begin(), dacc.end(), 0.0);
    for (int32_t pl = 1; pl <= ns; ++pl) {
      const int64_t r = r0 + pl;
      eqlist.clear();
      // a. The combination of the rows coupled to row r.
      auto take = [&](int64_t rr, double g) {
        design(a_, rr, [&](int32_t e, double c) {
          if (!in[size_t(e)]) {
            in[size_t(e)] = 1;
            eqlist.push_back(e);
          }
          v[size_t(e)] += g * c;
        });
      };
      int32_t count = 0, st = 0;
      kv::RealView values(vals.data(), len, "coupled rows");
      kv::IntView cl(cols.data(), 2 * len, "coupled columns");
      if (zkvxxr(pl, K, c0, rows, values, cl, count, kv::RealView(scratch.data(), len, "scratch"),
                 sigma2, par.comp, par.off, a_.weights, static_cast<int32_t>(r0), st) != 0)
        return fail(st != 0 ? st : fault::kScoreArea);
      for (int32_t x = 1; x <= count; ++x) take(r0 + cl(x), values(cl(x)));
      std::sort(eqlist.begin(), eqlist.end());
      // b. Row r's entries against the combination, lower triangle.
      design(a_, r, [&](int32_t e, double c) {
        if (e <= ci.neqd) {
          for (int32_t ep : eqlist) {
            if (ep > e) break;
            dacc[size_t(packed_lower(e, ep))] += c * v[size_t(ep)];
          }
          return;
        }
        int64_t cursor = ci.ptr(e);
        for (int32_t ep : eqlist) {
          if (ep > e) break;
          zkvscc(a_.room, ci.pairs, base, ci.lo(e) + 1, cursor, ep, c * v[size_t(ep)]);
        }
      });
      // c. The combination cleared at its places.
      for (int32_t e : eqlist) {
        v[size_t(e)] = 0.0;
        in[size_t(e)] = 0;
      }
    }
    return true;
  };
  // A direct section weights every record by itself, whatever the
  // parameter: its sum is formed once and serves every parameter.
  double once = 0.0;
  if (direct && !pars.empty()) {
    direct_sums(r0, ns, d, diag, eqs, entries, dacc);
    once = trace_sum(dacc, eqs);
  }
  for (const Par& par : pars) {
    double sum = once;
    if (!direct) {
      if (!coupled(par)) return false;
      sum = trace_sum(dacc, eqs);
    }
    // The score.
    if (par.comp == 0) {
      if (direct && diag == 0 && p1 > 0) sum *= a_.gammas(p1);
      add_score(a_, par.p, (sum - 0.5 * ns) / sigma2);
      if (a_.debug && s == 1)
        units::write_line(a_.unit, list(a_.wvnum(par.p)) + list(sum) + list(ns) +
                                       " SCORE(LK)=(SUM-HALF*NROW)/S2" + list(sigma2));
      continue;
    }
    const int32_t pj = src_.entry(c0 + par.comp - 1).first();
    const int32_t lj = src_.entry(c0 + par.comp - 1).size();
    const int32_t P = a_.wvnum(par.p);
    if (P < 1) continue;
    const double rows_n = ns + a_.adji;
    if (diag > 1 && pj > 0) {
      sum /= a_.gammas(pj);
      a_.score(P) += sum - 0.5 * a_.trace(par.p) * rows_n;
    } else {
      a_.score(P) += sum - rows_n * 0.5 * a_.trace(par.p) / lj;
    }
    if (a_.debug)
      units::write_line(a_.unit, list(P) + list(a_.score(P)) + list(sum) + list(rows_n) + list(sigma2) +
                                     " SCORE(LK)=SUM-HALF*NROW/L*TR" + list(lj) + list(a_.trace(par.p)));
  }
  return true;
}

// SUM = 1/2 tr(Ci A): the dense block from its accumulation, then the
// section's rows of the sparse part from the room, which is cleared.
double Pass::trace_sum(const std::vector<double>& dacc, const std::vector<int32_t>& eqs) {
  const CiStore& ci = *a_.ci;
  const int64_t dp = kv::packed_size(int64_t{ci.neqd});
  const int64_t base = ci.ptr(ci.neqd);
  double sum = 0.0;
  for (int64_t x = 3; x <= dp; ++x) sum += ci.dense(x) * dacc[size_t(x)];
  for (int32_t e = 2; e <= ci.neqd; ++e) {
    const int64_t x = packed_lower(e, e);
    sum -= 0.5 * ci.dense(x) * dacc[size_t(x)];
  }
  const double* const nodes = ci.nodes.data() - 1;  // nodes(p) at nodes[p]
  double* const room = a_.room.data() - 1 - base;    // room(p - base) at room[p]
  for (int32_t e : eqs) {
    const int64_t first = ci.lo(e) + 1, last = ci.ptr(e);
    if (nodes[first] != 0.0) {
      sum += 0.5 * nodes[first] * room[first];
      for (int64_t p = first + 1; p <= last; ++p) sum += nodes[p] * room[p];
    }
    std::fill(room + first, room + last + 1, 0.0);
  }
  return sum;
}

// direct_sums for a section whose design rows the cache holds: the lists
// hold each record's key, and a row reads the records' design rows.
void Pass::keyed_sums(int64_t r0, int32_t ns, double d, int64_t diag, const std::vector<int32_t>& eqs,
                       int64_t entries, std::vector<double>& dacc) {
  if (const RscoreKeep::Section* k = kept(r0, ns, diag, eqs, entries)) {
    kept_sums(*k, r0, ns, d, diag, eqs, entries, dacc);
    return;
  }
  const CiStore& ci = *a_.ci;
  const int64_t base = ci.ptr(ci.neqd);
  const int32_t nslot = static_cast<int32_t>(eqs.size());
  const int32_t nth = threads_for(entries);
  auto weight = [&](int32_t pl) { return diag > 0 ? d * src_.relvals(diag + pl - 1) : d; };
  // 1. The records of every sparse equation, ascending: counted and placed
  // by blocks of records (one per thread), each block after the earlier
  // ones in every list.
  const std::vector<int32_t> slot = slots_of(eqs);
  const int32_t nblk = std::max(1, std::min(nth, ns));
  const int32_t per = ns / nblk + (ns % nblk != 0 ? 1 : 0);
  std::vector<int64_t> at(size_t(nblk) * size_t(nslot) + 1, 0);
  auto sparse_entries = [&](int32_t pl, auto&& f) {
    design(a_, r0 + pl, [&](int32_t e, double) {
      if (e > ci.neqd) f(e);
    });
  };
#pragma omp parallel for schedule(static, 1) num_threads(nblk) if (nblk > 1)
  for (int32_t k = 0; k < nblk; ++k) {
    int64_t* n = &at[size_t(k) * size_t(nslot)];
    for (int32_t pl = k * per + 1; pl <= std::min(ns, (k + 1) * per); ++pl)
      sparse_entries(pl, [&](int32_t e) { ++n[slot[size_t(e)]]; });
  }
  const std::vector<int64_t> start = slice_offsets(at, nblk, nslot);
  // The lists hold each record's key (where its design row starts) and,
  // with a known diagonal, its place in the section.
  // The keys lie in the room beyond the sparse rows' sums where it holds
  // them (workspace that is in use already: new memory of this size costs
  // more to fault in than the pass), else in memory of their own.
  const int64_t nkeys = start.back() + 1, need = ci.ptr(ci.neq) - base;
  kv::SpareRoom spare(a_.room.data() + need, a_.room.size() - need);
  int64_t* const keys = spare.take<int64_t>(nkeys);
  std::vector<int32_t> places(diag > 0 ? size_t(nkeys) : 0);
#pragma omp parallel for schedule(static, 1) num_threads(nblk) if (nblk > 1)
  for (int32_t k = 0; k < nblk; ++k) {
    int64_t* n = &at[size_t(k) * size_t(nslot)];
    for (int32_t pl = k * per + 1; pl <= std::min(ns, (k + 1) * per); ++pl)
      sparse_entries(pl, [&](int32_t e) {
        const int64_t x = n[slot[size_t(e)]]++;
        keys[size_t(x)] = a_.key(r0 + pl);
        if (diag > 0) places[size_t(x)] = pl;
      });
  }
  // 2. The rows by groups of about equal work (records named, row lengths).
  constexpr int64_t kAhead = 12;
  const int32_t* eqn = a_.eqn.data();  // eqn(p) at eqn[p - 1]
  const double* coef = a_.coef.data();
  const int64_t neqn = a_.eqn.size();
  rows_in_groups(
      {.eqs = eqs, .nth = nth, .r0 = r0, .ns = ns, .clear = true, .dacc = dacc},
      [&](int32_t i) { return start[size_t(i) + 1] - start[size_t(i)]; }, weight, [&](int32_t i, int32_t e, int64_t lo, int64_t hi, const int64_t* pd, double* room) {
        const int64_t x1 = start[size_t(i) + 1];
        for (int64_t x = start[size_t(i)]; x < x1; ++x) {
          // The design rows of the records a few places on are fetched
          // while this one is added: the records are far apart.
          if (x + kAhead < x1) {
            __builtin_prefetch(eqn + keys[size_t(x + kAhead)] + 1);
            __builtin_prefetch(coef + keys[size_t(x + kAhead)] + 1);
          }
          const double g = diag > 0 ? weight(places[size_t(x)]) : d;
          // The record's entries up to e: design positions b+2..q-1, e's
          // the last of them.
          const int64_t b = keys[size_t(x)];
          int32_t prev = 1;
          int64_t q = b + 2;
          for (; q <= neqn; ++q) {
            const int32_t f = eqn[q - 1];
            if (f <= prev || f > e) break;
            prev = f;
          }
          if (q == b + 2 || prev != e) continue;  // (listed for e: never)
          const double c = coef[q - 2];
          for (int64_t p = b + 2; p < q; ++p)
            if (const int64_t at = pd[eqn[p - 1]]; at > lo && at <= hi)
              room[at - base - 1] += c * (g * coef[p - 1]);
        }
      });
}

// The section's kept entries (RscoreKeep) as a pass of these words may use
// them: kept from the last pass, else formed now; null when they are not
// kept (no keep, record weights, or too large).
const RscoreKeep::Section* Pass::kept(int64_t r0, int32_t ns, int64_t diag, const std::vector<int32_t>& eqs,
                                      int64_t entries) {
  if (!keeping() || sect_ < 1) return nullptr;
  std::vector<RscoreKeep::Section>& all = a_.keep->sections;
  if (all.size() < size_t(sect_)) all.resize(size_t(sect_));
  RscoreKeep::Section& k = all[size_t(sect_ - 1)];
  if (!printed_) {
    // Marked for the list path by an earlier pass: fingerprinted next time.
    k = RscoreKeep::Section{};
    return nullptr;
  }
  const CiStore& ci = *a_.ci;
  const auto word = [](const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); };
  const std::vector<uint64_t> words{uint64_t(sect_),
                                    uint64_t(r0),
                                    uint64_t(uint32_t(ns)),
                                    uint64_t(entries),
                                    uint64_t(eqs.size()),
                                    uint64_t(uint32_t(ci.neq)),
                                    uint64_t(uint32_t(ci.neqd)),
                                    uint64_t(diag),
                                    word(a_.eqn.data()),
                                    uint64_t(a_.eqn.size()),
                                    word(a_.coef.data()),
                                    uint64_t(a_.coef.size()),
                                    word(a_.key.data()),
                                    uint64_t(a_.key.size()),
                                    print_};
  if (k.words == words) {
    if (k.start.empty()) return nullptr;  // too large: the plain pass
    ++a_.keep->used;
    return &k;
  }
  k = RscoreKeep::Section{};
  k.words = words;
  if (!form_kept(k, r0, ns, diag, eqs, entries)) {
    k.cols = {};
    k.coefs = {};
    k.start = {};
    return nullptr;
  }
  ++a_.keep->formed;
  return &k;
}

// Forms the section's entries (RscoreKeep): counted, then placed, by blocks
// of records (one per thread), each block after the earlier ones in every
// equation's entries.  A record naming equation e gives a head (e and its
// coefficient; its place in the section under a known diagonal) and its
// entries below e.  False, with nothing formed, when they would take more
// than four times the bytes of the section's design rows.
bool Pass::form_kept(RscoreKeep::Section& k, int64_t r0, int32_t ns, int64_t diag,
                     const std::vector<int32_t>& eqs, int64_t entries) {
  const CiStore& ci = *a_.ci;
  const int32_t nslot = static_cast<int32_t>(eqs.size());
  const int32_t nth = threads_for(entries);
  const std::vector<int32_t> slot = slots_of(eqs);
  const int32_t nblk = std::max(1, std::min(nth, ns));
  const int32_t per = ns / nblk + (ns % nblk != 0 ? 1 : 0);
  const int64_t head = diag > 0 ? 2 : 1;
  std::vector<int64_t> at(size_t(nblk) * size_t(nslot) + 1, 0);
  std::vector<char> ones(size_t(nblk), 1);
#pragma omp parallel for schedule(static, 1) num_threads(nblk) if (nblk > 1)
  for (int32_t b = 0; b < nblk; ++b) {
    int64_t* n = &at[size_t(b) * size_t(nslot)];
    bool one = true;
    for (int32_t pl = b * per + 1; pl <= std::min(ns, (b + 1) * per); ++pl) {
      int64_t m = 0;
      design(a_, r0 + pl, [&](int32_t e, double c) {
        ++m;
        if (c != 1.0) one = false;
        if (e > ci.neqd) n[slot[size_t(e)]] += head + m - 1;
      });
    }
    ones[size_t(b)] = one ? 1 : 0;
  }
  const bool unit = std::all_of(ones.begin(), ones.end(), [](char c) { return c != 0; });
  k.start = slice_offsets(at, nblk, nslot);
  const int64_t n = k.start.back();
  if (n * (unit ? 4 : 12) > 4 * 12 * entries) return false;
  kv::assign_large(k.cols, size_t(n), int32_t{0});
  if (!unit) kv::assign_large(k.coefs, size_t(n), 0.0);
  int32_t* const cols = k.cols.data();
  double* const coefs = k.coefs.data();
#pragma omp parallel for schedule(static, 1) num_threads(nblk) if (nblk > 1)
  for (int32_t b = 0; b < nblk; ++b) {
    int64_t* n = &at[size_t(b) * size_t(nslot)];
    std::vector<std::pair<int32_t, double>> ent;
    for (int32_t pl = b * per + 1; pl <= std::min(ns, (b + 1) * per); ++pl) {
      ent.clear();
      design(a_, r0 + pl, [&](int32_t e, double c) {
        if (e > ci.neqd) {
          int64_t x = n[slot[size_t(e)]];
          cols[x] = e;
          if (!unit) coefs[x] = c;
          ++x;
          if (diag > 0) {
            cols[x] = pl;
            if (!unit) coefs[x] = 0.0;
            ++x;
          }
          for (const auto& [f, cf] : ent) {
            cols[x] = f;
            if (!unit) coefs[x] = cf;
            ++x;
          }
          n[slot[size_t(e)]] = x;
        }
        ent.push_back({e, c});
      });
    }
  }
  return true;
}

// keyed_sums from the section's kept entries: each row maps its columns to
// their positions, then takes its records' entries in one stream.  A
// record adds to distinct positions of the row, so taking its diagonal
// first leaves every element the sum over the records in their order, as
// keyed_sums forms it, each term c * (g * coefficient) as there.
void Pass::kept_sums(const RscoreKeep::Section& k, int64_t r0, int32_t ns, double d, int64_t diag,
                     const std::vector<int32_t>& eqs, int64_t entries, std::vector<double>& dacc) {
  const int64_t base = a_.ci->ptr(a_.ci->neqd);
  auto weight = [&](int32_t pl) { return diag > 0 ? d * src_.relvals(diag + pl - 1) : d; };
  const int32_t* const cols = k.cols.data();
  const double* const coefs = k.coefs.empty() ? nullptr : k.coefs.data();
  const int64_t head = diag > 0 ? 2 : 1;
  // The rows' sums the section has cleared.
  rows_in_groups(
      {.eqs = eqs, .nth = threads_for(entries), .r0 = r0, .ns = ns, .clear = false, .dacc = dacc},
      [&](int32_t i) { return k.start[size_t(i) + 1] - k.start[size_t(i)]; }, weight, [&](int32_t i, int32_t e, int64_t lo, int64_t hi, const int64_t* pd, double* room) {
        const int64_t x1 = k.start[size_t(i) + 1];
        // The records' entries: a head (e, its coefficient c) and the
        // entries below e, up to the next head.
        const auto rows = [&](auto coef) {
          for (int64_t x = k.start[size_t(i)]; x < x1;) {
            const double c = coef(x);
            const double g = diag > 0 ? weight(cols[x + 1]) : d;
            if (const int64_t at = pd[e]; at > lo && at <= hi) room[at - base - 1] += c * (g * c);
            for (x += head; x < x1 && cols[x] != e; ++x)
              if (const int64_t at = pd[cols[x]]; at > lo && at <= hi)
                room[at - base - 1] += c * (g * coef(x));
          }
        };
        if (coefs != nullptr)
          rows([&](int64_t x) { return coefs[x]; });
        else
          rows([](int64_t) { return 1.0; });
      });
}

// The sums of a section whose rows take their records from lists: dacc
// cleared, then task 0 forms the dense block record by record and the
// others a group of rows each, the groups of about equal work (work(i),
// the records listed for row i, plus the row's length).  Each row's
// columns are mapped to their positions in pd (a column left mapped by
// another row maps outside lo+1..hi), its sums in the room cleared where
// `clear` asks, and row(i, e, lo, hi, pd, room) adds its records.
template <class Work, class W, class Row>
void Pass::rows_in_groups(const GroupSums& g, Work&& work, W&& weight, Row&& row) {
  const std::vector<int32_t>& eqs = g.eqs;
  const int32_t nth = g.nth, ns = g.ns;
  const int64_t r0 = g.r0;
  const bool clear = g.clear;
  std::vector<double>& dacc = g.dacc;
  const CiStore& ci = *a_.ci;
  const int64_t base = ci.ptr(ci.neqd);
  std::fill(dacc.begin(), dacc.end(), 0.0);
  const std::vector<int32_t> group = equal_work_groups(static_cast<int32_t>(eqs.size()), nth, [&](int32_t i) {
    return work(i) + ci.ptr(eqs[size_t(i)]) - ci.lo(eqs[size_t(i)]);
  });
  const int32_t ntask = static_cast<int32_t>(group.size());  // task 0: the dense block
#pragma omp parallel num_threads(nth) if (nth > 1)
  {
    std::vector<int64_t> pos;
#pragma omp for schedule(dynamic, 1)
    for (int32_t t = 0; t < ntask; ++t) {
      if (t == 0) {
        dense_block_sums(a_, ci.neqd, r0, 1, ns, weight, dacc);
        continue;
      }
      if (pos.empty()) pos.assign(size_t(ci.neq) + 1, 0);
      int64_t* const pd = pos.data();
      double* const room = a_.room.data();  // room(p - base) at room[p - base - 1]
      const kv::PairView::Field pc = ci.pairs.field(1);
      for (int32_t i = group[size_t(t - 1)]; i < group[size_t(t)]; ++i) {
        const int32_t e = eqs[size_t(i)];
        const int64_t lo = ci.lo(e), hi = ci.ptr(e);
        for (int64_t p = lo + 1; p <= hi; ++p) pd[pc[p]] = p;
        if (clear) std::fill(room + (lo - base), room + (hi - base), 0.0);
        row(i, e, lo, hi, pd, room);
      }
    }
  }
}

// A = sum over the records of g_r x_r x_r' (g_r = d, times the record's
// value of a known diagonal) on the pattern of Ci: the dense block into
// dacc, the section's rows of the sparse part into the room (which the
// section has cleared).
//
// Every element is the sum over the records in their order, so A is the
// same bit for bit as a record-by-record pass forms it, and the same for
// any number of threads.  The sparse rows are formed one equation at a
// time from the list of the records that name it: the row's columns are
// mapped to their positions once, so no record searches the row, and
// rows are independent of each other.  The lists hold each record's
// entries up to the row's equation, so that a row reads its list in one
// stream rather than design rows all over the records.  They are made in
// two steps that both write few streams at a time: one pass over the
// records copies each record's entries into the area of its row's group
// of rows, then each group sorts its area into its rows' lists.  Records
// are taken as many at a time as keep the areas to a bounded size.  One
// task forms the dense block record by record; the others take a group
// of rows each.  Where the section's design rows are few enough for the
// cache to hold them, the rows read them where they are (keyed_sums).
void Pass::direct_sums(int64_t r0, int32_t ns, double d, int64_t diag, const std::vector<int32_t>& eqs,
                       int64_t entries, std::vector<double>& dacc) {
  if (entries < a_.list_from) {
    keyed_sums(r0, ns, d, diag, eqs, entries, dacc);
    return;
  }
  if (keeping() && sect_ >= 1) {
    std::vector<RscoreKeep::Section>& all = a_.keep->sections;
    if (all.size() < size_t(sect_)) all.resize(size_t(sect_));
    all[size_t(sect_ - 1)] = RscoreKeep::Section{};
    all[size_t(sect_ - 1)].lists = true;
  }
  const CiStore& ci = *a_.ci;
  const int64_t base = ci.ptr(ci.neqd);
  const int32_t nslot = static_cast<int32_t>(eqs.size());
  const int32_t nth = threads_for(entries);
  std::fill(dacc.begin(), dacc.end(), 0.0);
  auto weight = [&](int32_t pl) { return diag > 0 ? d * src_.relvals(diag + pl - 1) : d; };
  const std::vector<int32_t> slot = slots_of(eqs);
  // The design rows and the slots through plain pointers: the passes over
  // the records below would otherwise read the views again at every entry.
  const int64_t* const keyd = a_.key.data() - 1;   // key(r) at keyd[r]
  const int32_t* const eqnd = a_.eqn.data() - 1;   // eqn(p) at eqnd[p]
  const double* const coefd = a_.coef.data() - 1;  // coef(p) at coefd[p]
  const int64_t neqn = a_.eqn.size();
  const int32_t neqd = ci.neqd;
  const int32_t* const sl = slot.data();
  // Records a pass: a record of m entries copies at most m (m + 3) / 2
  // words (a head and its entries for each of its rows).
  const int64_t m = entries / std::max(ns, 1) + 1;
  const int64_t held = a_.list_entries >= 1 ? a_.list_entries : kListEntries;
  const int32_t chunk = static_cast<int32_t>(std::clamp<int64_t>(held / (m * (m + 3) / 2), 1, std::max(ns, 1)));
  // The areas: for each record and row, a head (minus the number of
  // entries, the record's weight) and the entries (equation, coefficient).
  // Each thread's lists, kept from pass to pass: made afresh in every pass
  // they would be new pages each time.  Every pass writes them before it
  // reads them.  Each lies in an equal share of the room beyond the sparse
  // rows' sums (workspace in use already, whose pages cost no first touch)
  // while that holds it, else in memory of its own; a share is two thirds
  // for the reals and a third for the integers.
  kv::SpareRoom ac, af;
  std::vector<kv::SpareRoom> lcs(static_cast<size_t>(nth)), lfs(static_cast<size_t>(nth));
  {
    const int64_t need = ci.ptr(ci.neq) - base;
    kv::SpareRoom spare(a_.room.data() + need, a_.room.size() - need);
    const int64_t third = spare.words_left() / (nth + 1) / 3;
    ac = spare.part(2 * third);
    af = spare.part(third);
    for (int32_t t = 0; t < nth; ++t) {
      lcs[size_t(t)] = spare.part(2 * third);
      lfs[size_t(t)] = spare.part(third);
    }
  }
  std::vector<std::vector<int64_t>> poss(static_cast<size_t>(nth));
  for (int32_t c0 = 1; c0 <= ns; c0 += chunk) {
    const int32_t cn = std::min(chunk, ns - c0 + 1);
    // 1. The words of every sparse equation's list, by slices of records
    // (one per thread).
    const int32_t nblk = std::max(1, std::min(nth, cn));
    const int32_t per = cn / nblk + (cn % nblk != 0 ? 1 : 0);
    std::vector<int64_t> at(size_t(nblk) * size_t(nslot), 0);
    std::vector<char> ones(size_t(nblk), 1);
#pragma omp parallel for schedule(static, 1) num_threads(nblk) if (nblk > 1)
    for (int32_t k = 0; k < nblk; ++k) {
      // As the copy below lists them, counted only: a head and the
      // entries so far (the entries b+2..p of a row named at p); and
      // whether every coefficient is 1.
      int64_t* const n = &at[size_t(k) * size_t(nslot)];
      bool one = true;
      for (int32_t pl = c0 + k * per; pl <= std::min(c0 + cn - 1, c0 + (k + 1) * per - 1); ++pl) {
        const int64_t b = keyd[r0 + pl];
        int32_t prev = 1;
        for (int64_t p = b + 2; p <= neqn; ++p) {
          const int32_t e = eqnd[p];
          if (e <= prev) break;
          prev = e;
          one = one && coefd[p] == 1.0;
          if (e > neqd) n[sl[e]] += p - b;
        }
      }
      ones[size_t(k)] = one ? 1 : 0;
    }
    // Unit: every record weighs d and every coefficient is 1, so the lists
    // hold the equations alone and the rows take those figures for them
    // (the same terms, c * (g * coefficient) = 1 * (d * 1)).
    const bool unit = diag <= 0 && std::all_of(ones.begin(), ones.end(), [](char c) { return c != 0; });
    std::vector<int64_t> words(size_t(nslot), 0);
    for (int32_t k = 0; k < nblk; ++k)
      for (int32_t i = 0; i < nslot; ++i) words[size_t(i)] += at[size_t(k) * size_t(nslot) + size_t(i)];
    // 2. Groups of rows of about equal work (list words, row lengths).
    const std::vector<int32_t> group = equal_work_groups(nslot, nth, [&](int32_t i) {
      return words[size_t(i)] + ci.ptr(eqs[size_t(i)]) - ci.lo(eqs[size_t(i)]);
    });
    const int32_t ngroup = static_cast<int32_t>(group.size()) - 1;
    std::vector<int32_t> group_of(static_cast<size_t>(nslot));
    for (int32_t g = 0; g < ngroup; ++g)
      for (int32_t i = group[size_t(g)]; i < group[size_t(g) + 1]; ++i) group_of[size_t(i)] = g;
    // 3. Each group's area, the slices' parts in order; the records'
    // words copied into it.
    std::vector<int64_t> cut(size_t(nblk) * size_t(ngroup), 0);
    for (int32_t k = 0; k < nblk; ++k)
      for (int32_t i = 0; i < nslot; ++i)
        cut[size_t(k) * size_t(ngroup) + size_t(group_of[size_t(i)])] += at[size_t(k) * size_t(nslot) + size_t(i)];
    const std::vector<int64_t> area = slice_offsets(cut, nblk, ngroup);
    int32_t* const afd = af.reserve<int32_t>(area.back());
    double* const acd = unit ? nullptr : ac.reserve<double>(area.back());
#pragma omp parallel for schedule(static, 1) num_threads(nblk) if (nblk > 1)
    for (int32_t k = 0; k < nblk; ++k) {
      // The slice's places in the groups' areas on its own lines: the
      // slices' rows of cut share lines at their ends.
      std::vector<int64_t> nv(&cut[size_t(k) * size_t(ngroup)], &cut[size_t(k + 1) * size_t(ngroup)]);
      int64_t* const n = nv.data();
      const int32_t* const gof = group_of.data();
      // Each record's rows in turn: a row named at design position p takes
      // a head (minus its entries, the record's weight) and the record's
      // entries b+2..p, copied straight from the design row.
      for (int32_t pl = c0 + k * per; pl <= std::min(c0 + cn - 1, c0 + (k + 1) * per - 1); ++pl) {
        const int64_t b = keyd[r0 + pl];
        const int32_t* const fe = eqnd + b + 2;
        const double* const ce = coefd + b + 2;
        int32_t prev = 1;
        double g = 0.0;
        bool weighed = false;
        for (int64_t p = b + 2; p <= neqn; ++p) {
          const int32_t e = eqnd[p];
          if (e <= prev) break;
          prev = e;
          if (e <= neqd) continue;
          if (!weighed) {
            g = weight(pl);
            weighed = true;
          }
          const int64_t len = p - b - 1;
          int64_t& to = n[gof[sl[e]]];
          int32_t* __restrict fd = afd + to;
          fd[0] = -static_cast<int32_t>(len);
          if (unit) {
            for (int64_t y = 0; y < len; ++y) fd[y + 1] = fe[y];
          } else {
            double* __restrict cd = acd + to;
            cd[0] = g;
            for (int64_t y = 0; y < len; ++y) {
              fd[y + 1] = fe[y];
              cd[y + 1] = ce[y];
            }
          }
          to += len + 1;
        }
      }
    }
    // 4. The tasks.
    const int32_t ntask = ngroup + 1;  // task 0: the dense block
#pragma omp parallel num_threads(nth) if (nth > 1)
    {
      // The map from the current row's columns to their positions; the
      // group's lists.
      std::vector<int64_t> start;
      const size_t me = size_t(omp_get_thread_num());
      std::vector<int64_t>& pos = poss[me];
      kv::SpareRoom& lf = lfs[me];
      kv::SpareRoom& lc = lcs[me];
#pragma omp for schedule(dynamic, 1)
      for (int32_t t = 0; t < ntask; ++t) {
        if (t == 0) {
          dense_block_sums(a_, ci.neqd, r0, c0, c0 + cn - 1, weight, dacc);
          continue;
        }
        // a. The group's area sorted into its rows' lists, records in order.
        const int32_t g0 = group[size_t(t - 1)], g1 = group[size_t(t)];
        start.assign(size_t(g1 - g0) + 1, 0);
        for (int32_t i = g0; i < g1; ++i) start[size_t(i - g0) + 1] = start[size_t(i - g0)] + words[size_t(i)];
        // The thread's lists and map through plain pointers: the stores
        // below would otherwise have the holders' pointers read again.
        int32_t* const lfd = lf.reserve<int32_t>(start.back());
        double* const lcd = unit ? nullptr : lc.reserve<double>(start.back());
        const int64_t a0 = area[size_t(t - 1)], a1 = area[size_t(t)];
        for (int64_t x = a0; x < a1;) {
          const int64_t len = 1 - afd[x];
          int64_t& to = start[size_t(slot[size_t(afd[x + len - 1])] - g0)];
          // A record's few words by a plain loop: a library copy per
          // record costs more than the copy.
          const int32_t* __restrict fs = afd + x;
          int32_t* __restrict fd = lfd + to;
          if (unit) {
            for (int64_t y = 0; y < len; ++y) fd[y] = fs[y];
          } else {
            const double* __restrict cs = acd + x;
            double* __restrict cd = lcd + to;
            for (int64_t y = 0; y < len; ++y) {
              fd[y] = fs[y];
              cd[y] = cs[y];
            }
          }
          to += len;
          x += len;
        }
        // b. The rows.
        if (pos.empty()) pos.assign(size_t(ci.neq) + 1, 0);
        int64_t* const pd = pos.data();
        double* const room = a_.room.data();  // room(p - base) at room[p - base - 1]
        int64_t x = 0;
        for (int32_t i = g0; i < g1; ++i) {
          const int64_t x1 = x + words[size_t(i)];
          if (x == x1) continue;
          const int32_t e = eqs[size_t(i)];
          const int64_t lo = ci.lo(e), hi = ci.ptr(e);
          // The row's columns mapped to their positions; a column left
          // mapped by another row (of this pass or an earlier one) maps
          // outside lo+1..hi.
          const kv::PairView::Field pc = ci.pairs.field(1);
          for (int64_t p = lo + 1; p <= hi; ++p) pd[pc[p]] = p;
          if (unit) {
            const double g = d, c = 1.0, cf = 1.0;
            while (x < x1) {
              const int64_t y = x - lfd[x];
              for (++x; x <= y; ++x)
                if (const int64_t p = pd[lfd[x]]; p > lo && p <= hi) room[p - base - 1] += c * (g * cf);
            }
            continue;
          }
          while (x < x1) {
            // One record's entries up to e (the last, coefficient c).
            const int64_t y = x - lfd[x];
            const double g = lcd[x], c = lcd[y];
            for (++x; x <= y; ++x)
              if (const int64_t p = pd[lfd[x]]; p > lo && p <= hi) room[p - base - 1] += c * (g * lcd[x]);
          }
        }
      }
    }
  }
}

}  // namespace

void zkvscc(kv::RealView acc, kv::PairView pairs, int64_t lo, int64_t first, int64_t& cursor,
            int32_t eq, double v) {
  // The walk would stop at the row's diagonal (column e >= eq): the seek
  // stays within the row, positions first..cursor.
  const int64_t at = ci_seek(pairs, first - 1, cursor, eq);
  if (at < first) {
    cursor = lo;
    return;
  }
  cursor = at;
  if (pairs(1, cursor) == eq) acc(cursor - lo) += v;
}

void zkvscr(ScrArgs& a) {
  Pass p(a);
  p.run();
}
