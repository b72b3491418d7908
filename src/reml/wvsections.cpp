// Working variables of the residual sections: zkvwv1, zkvwvx, zkvwvc; see
// wvsections.h.
//
// Reads the structure table, the relationship records and the workspace
// values through StructRows, the design rows, the G rows and the record
// rows; writes the W'DW triangle, the cross-product rows and, in the
// sections served by rows of R^-1, columns 2 to 4 of the residual area.
#include "foundation/termcode.h"
#include "reml/wvsections.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/faultcodes.h"
#include "foundation/ffmt.h"
#include "foundation/packed.h"
#include "foundation/records.h"
#include "foundation/units.h"

namespace {

using kv::ffmt::list;
namespace units = kv::units;

// Status of a zkvwvv call as the callers report it: a corrupt list passes
// its fault on, a failed growth is a work area too small.
bool added(int32_t st, const CrossCounts& c, int32_t& ifault) {
  if (st != 0) {
    ifault = st;
    return false;
  }
  if (c.nfree < 0) {
    ifault = kv::kInsufficientWorkspace;
    return false;
  }
  return true;
}

// Cross products of one record: coef(i) DW into the row of every equation
// of its design row, from the response entry at pr while the equation
// numbers ascend.  A zero equation number is written to the log with `tag`,
// `who` and the figures, and skipped; a dropped equation gets nothing.
bool cross_record(WvTargets& t, const DesignRows& d, int64_t pr, kv::RealView dw, int32_t k,
                  const char* tag, int64_t who, int32_t& ifault) {
  const int64_t last = d.eqn.size();
  for (int64_t i = pr; i <= last; ++i) {
    const int32_t e = d.eqn(i);
    if (e == 0) {
      units::write_line(units::kLog, std::string(tag) + list(who) + list(i) +
                                         list(i > 1 ? d.eqn(i - 1) : 0));
    } else if (t.order(1, e) >= 0) {
      if (!added(zkvwvv(*t.list, *t.counts, *t.capacity, e, d.coef(i), dw, k), *t.counts, ifault))
        return false;
    }
    if (i == last || d.eqn(i + 1) <= (e == 0 ? 1 : e)) break;
  }
  return true;
}

// W'DW of one record: w(k) DW(l) into element (k, l), l <= k.
void wdw_add(kv::RealView tri, int32_t k, double w, kv::RealView dw) {
  double* row = &tri(kv::packed_lower(int64_t{k}, 1));
  for (int32_t l = 1; l <= k; ++l) row[l - 1] += w * dw(l);
}

// The G contributions of a record's effects to its working variables
// w[0..K-1]: each design entry after the response entry at pr, while the
// equation numbers are above 1, times its G row.
void g_share(double* w, const DesignRows& design, const NodeList& g, int64_t pr) {
  for (int64_t j = pr + 1; j <= design.eqn.size() && design.eqn(j) > 1; ++j) {
    const int32_t e = design.eqn(j);
    if (g(e).column == 0) continue;
    for (int32_t p = e; p > 0; p = g(p).next) w[g(p).column - 1] += design.coef(j) * g(p).value;
  }
}

// W'DW of one record of an independent section (an exact zero adds no row).
void wdw_record(kv::RealView tri, const double* w, const double* dw, int32_t k) {
  for (int32_t l = 1; l <= k; ++l) {
    if (w[l - 1] == 0.0) continue;
    double* row = &tri(kv::packed_lower(int64_t{l}, 1));
    for (int32_t m = 1; m <= l; ++m) row[m - 1] += w[l - 1] * dw[m - 1];
  }
}

// W'DW over the nodes of one record row (nothing for an empty row).
void wdw_row(kv::RealView tri, const NodeList& rows, int32_t r, kv::RealView dw) {
  if (rows(r).column == 0) return;
  for (int32_t p = r; p > 0; p = rows(p).next) wdw_add(tri, rows(p).column, rows(p).value, dw);
}

// dw += f * (record row r).
void add_row(kv::RealView dw, const NodeList& rows, int32_t r, double f) {
  if (rows(r).column == 0) return;
  for (int32_t p = r; p > 0; p = rows(p).next) dw(rows(p).column) += f * rows(p).value;
}

void clear(kv::RealView v, int32_t k) {
  for (int32_t l = 1; l <= k; ++l) v(l) = 0.0;
}

// The record's share once DW is formed: W'DW over its own row, then its
// cross products.
bool record_share(WvxArgs& a, int32_t j, const char* tag) {
  wdw_row(a.targets->tri, *a.rows, j + a.offset, a.dw);
  return cross_record(*a.targets, a.design, a.keys(j) + 1, a.dw, a.k, tag, j, a.ifault);
}

// Residual area, column c of data record r.
double& res_at(WvxArgs& a, int32_t c, int64_t r) { return a.res(int64_t{c - 1} * a.reslen + r); }

// Way A, diagonal weighting: factor f, times the record's value when the
// section has per-record values (vals non-null).
int32_t way_a_diagonal(WvxArgs& a, double f, const double* vals) {
  for (int32_t j = 1; j <= a.n; ++j) {
    const int32_t r = j + a.offset;
    if ((*a.rows)(r).column == 0) continue;
    const double fj = vals != nullptr ? f * vals[j - 1] : f;
    clear(a.dw, a.k);
    add_row(a.dw, *a.rows, r, fj);
    if (!record_share(a, j, "aiwva WVX line 281 calling VWVV ")) return 1;
  }
  return 0;
}

// Way A, rows of R^-1: record j's DW combines the rows of the records its
// row of R^-1 reaches, so a record without working variables of its own
// still gets cross products through its neighbours.
int32_t way_a_rows(WvxArgs& a) {
  const bool area = a.rescols > 3;
  for (int32_t j = 1; j <= a.n; ++j) {
    const int32_t r = j + a.offset;
    int32_t m = 0;
    if (zkvxxr(j, a.nspat, a.s, *a.src, a.values, a.cols, m, a.scratch, a.gamma, 0, 0,
               a.weight_offset, a.offset, a.ifault) != 0)
      return 1;
    clear(a.dw, a.k);
    double own = 0.0, sum = 0.0;
    const bool present = res_at(a, 1, r) != a.missing;
    for (int32_t i = 1; i <= m; ++i) {
      const int32_t p = a.cols(i);
      const double v = a.values(p);
      if (p == j) own = v;
      // The sum leaves out neighbours without a residual (their column 1
      // holds the missing value, not a residual).
      if (area && present && res_at(a, 1, p + a.offset) != a.missing)
        sum += res_at(a, 1, p + a.offset) * v;
      add_row(a.dw, *a.rows, p + a.offset, v);
    }
    if (area) {
      res_at(a, 2, r) = sum;
      res_at(a, 3, r) = own / a.gamma;
      res_at(a, 4, r) = a.gamma;
    }
    if (!record_share(a, j, "aiwva WVX line 281 calling VWVV ")) return 1;
  }
  return 0;
}

int32_t way_a(WvxArgs& a) {
  kv::StructEntry e = a.src->entry(a.s);
  const int32_t t3 = e.model(), t4 = e.first();
  if (a.nspat == 1) {
    double f = 1.0 / a.gamma;
    if (t3 == 0) {
      if (t4 > 0) f /= a.gammas(t4);
      return way_a_diagonal(a, f, nullptr);
    }
    if (t3 < 0) {
      const kv::ExtRecord rec(*a.src->lcainv, -t3);
      if (rec.form() == 8) {
        if (t4 > 0) f /= a.gammas(t4);
        return way_a_diagonal(a, f, &a.src->relvals(rec.first()));
      }
    }
    return way_a_rows(a);
  }
  // Several components: an identity first component stands for the block
  // only while the block is formed.
  const int32_t size1 = e.size();
  if (t3 == 0) {
    int64_t rest = 1;
    for (int32_t c = a.s + 1; c <= a.s + a.nspat - 1; ++c) rest *= a.src->entry(c).size();
    e.size() = static_cast<int32_t>(a.n / rest);
  }
  const int32_t st = way_a_rows(a);
  e.size() = size1;
  return st;
}

// Way B: units of ntr consecutive records; row t0 of each unit's block of
// R^-1 (its missing-value pattern's inverse) weights the unit's rows.
int32_t way_b(WvxArgs& a) {
  const kv::StructEntry e = a.src->entry(a.s);
  double f = a.gamma != 1.0 ? 1.0 / a.gamma : 1.0;
  if (e.first() == 1) f /= a.gammas(1);
  if (e.model() > 0) {
    a.ifault = fault::kWvSectionBase + a.s;
    return 1;
  }
  const double* diag = nullptr;
  if (e.model() < 0) {
    const kv::ExtRecord rec(*a.src->lcainv, -e.model());
    if (rec.form() == 8) diag = &a.src->relvals(rec.first());
  }
  const int32_t ntr = a.ntr, nunits = a.n / ntr;
  const bool area = a.rescols > 3;
  for (int32_t t0 = 1; t0 <= ntr; ++t0) {
    if (zkvxxm(a.values, a.cols, t0, nunits, ntr, a.unitcode, a.s, *a.src, a.patterns, a.patld,
               a.weight_offset, 0, a.ifault) != 0)
      return 1;
    for (int32_t u = 1; u <= nunits; ++u) {
      const int32_t j = t0 + (u - 1) * ntr, r = j + a.offset;
      if (a.design.coef(a.keys(j) + 1) == a.missing) continue;
      const int64_t blk = int64_t{u - 1} * ntr;
      clear(a.dw, a.k);
      if (area) {
        res_at(a, 2, r) = 0.0;
        res_at(a, 3, r) = a.values(blk + t0) / a.gamma;
        res_at(a, 4, r) = a.gamma;
      }
      for (int32_t tr = 1; tr <= ntr; ++tr) {
        const double v = a.values(blk + tr);
        if (v == 0.0) continue;
        const int32_t rt = static_cast<int32_t>(blk) + tr + a.offset;
        if (area) res_at(a, 2, r) += v * res_at(a, 1, rt);
        add_row(a.dw, *a.rows, rt, v);
      }
      const double fu = diag != nullptr ? f * diag[u - 1] : f;
      for (int32_t l = 1; l <= a.k; ++l) a.dw(l) *= fu;
      if (!record_share(a, j, "aiwva WVX line379 calling VWVV ")) return 1;
    }
  }
  return 0;
}

}  // namespace

int32_t zkvwv1(const Wv1Record& rec, const DesignRows& design, const NodeList& g, WvTargets& t,
               int32_t& ifault) {
  const kv::RealView w = rec.w, dw = rec.dw;
  const int64_t pr = rec.pr;
  const int32_t k = rec.k;
  const double d = rec.d;
  // 1. The G contributions of the record's effects.
  g_share(w.data(), design, g, pr);
  // 2. Weighting, 3. W'DW (an exact zero adds no row).
  for (int32_t l = 1; l <= k; ++l) dw(l) = d * w(l);
  wdw_record(t.tri, w.data(), dw.data(), k);
  // 4. Cross products.
  return cross_record(t, design, pr, dw, k, "aiwva WV1 line 86 calling VWVV ", pr, ifault) ? 0 : 1;
}

namespace {

// Records formed together: on one thread few enough that their working
// variables stay in the cache between the steps; on several, enough that
// the waits at a block's two barriers (threads that finish their share
// early, the wake-up of sleeping ones) stay small beside its work: at a
// million records 32768 a block spent a fifth of the section's time there.
// The tables of a block take 16 bytes a record for each working variable
// (its value and DW) and 16 for each entry sorted to the tasks, so with
// many working variables the block is cut down to about kWv1ThreadedBytes,
// never below kWv1Block records a thread.
constexpr int32_t kWv1Block = 4096;
constexpr int32_t kWv1ThreadedBlock = 262144;
constexpr int64_t kWv1ThreadedBytes = int64_t{40} << 20;
// Records whose entries set the tasks' shares of the rows.
constexpr int32_t kWv1Balance = 262144;
// ... of which about this many are read, evenly spread.
constexpr int32_t kWv1Sample = 32768;

// The entries of a record's cross products, as cross_record walks them from
// the response entry at pr: f(i, e) for each, e = 0 included.
template <class F>
void cross_entries(const DesignRows& d, int64_t pr, F&& f) {
  const int64_t last = d.eqn.size();
  for (int64_t i = pr; i <= last; ++i) {
    const int32_t e = d.eqn(i);
    f(i, e);
    if (i == last || d.eqn(i + 1) <= (e == 0 ? 1 : e)) break;
  }
}

bool one_by_one(Wv1Section& a) {
  for (int32_t j = 1; j <= a.n; ++j) {
    double y = 0.0, e = 0.0;
    if (!a.seed(j, y, e)) continue;
    for (int32_t l = 1; l <= a.k; ++l) a.w(l) = 0.0;
    if (a.cy >= 1) a.w(a.cy) = y;
    if (a.cr >= 1 && a.cr != a.cy) a.w(a.cr) = e / a.gamma;
    const double dj = a.perrec != nullptr ? a.d * a.perrec[j - 1] : a.d;
    const Wv1Record rec{.w = a.w, .pr = a.keys(j) + 1, .k = a.k, .d = dj, .dw = a.dw};
    if (zkvwv1(rec, a.design, *a.g, *a.targets, a.ifault) != 0) return false;
  }
  return true;
}

// Whether the cross-product rows are as set up: nothing in any row.
bool rows_as_set_up(const Wv1Section& a) {
  const CrossCounts& c = *a.targets->counts;
  if (c.used != a.neq + 1 || c.chain != a.neq + 1 || c.nfree != 0) return false;
  const NodeList& l = *a.targets->list;
  for (int32_t r = 1; r <= a.neq + 1; ++r)
    if (l(r).column != 0 || l(r).next != 0) return false;
  return true;
}

class Wv1Blocks {
 public:
  explicit Wv1Blocks(Wv1Section& a)
      : a_(a), K_(a.k), nth_(a.n >= a.parallel_from ? std::max(a.threads, 1) : 1),
        first_(size_t(nth_) + 1, a.neq + 1), takes_(size_t(a.neq) + 1, 0) {
    first_[0] = 1;
    for (int32_t e = 1; e <= a.neq; ++e) takes_[size_t(e)] = a.targets->order(1, e) >= 0 ? 1 : 0;
  }
  // What run() made of the section: formed (or a fault in ifault), or a
  // design row naming equation 0 was met, the triangle then as it was.
  enum class Formed { ok, fault, zero };
  Formed run();

 private:
  int32_t threaded_block() const;
  void balance(int32_t j0, int32_t nb);
  void lay_out();
  void seed(int32_t jb, int32_t j);
  void note_zero(int32_t j);
  void sort(int32_t s, int32_t jb, int32_t j);
  void records(int32_t s, int32_t j0, int32_t nb);
  void fetch_g(int32_t j);
  void last_call(int32_t j0, int32_t nb);
  void triangle(int32_t nb);
  void rows(int32_t j0, int32_t nb, int32_t elo, int32_t ehi);
  void task_rows(int32_t t);
  void task(int32_t t, int32_t j0, int32_t nb);
  bool write_rows();
  double* wv(int32_t jb) { return &w_[size_t(jb) * size_t(K_)]; }
  double* dwv(int32_t jb) { return &dw_[size_t(jb) * size_t(K_)]; }
  // Whether entry i (equation e) of a record adds to a cross-product row.
  bool adds(int64_t i, int32_t e) const {
    return e != 0 && takes_[size_t(e)] != 0 && std::fabs(a_.design.coef(i)) >= kCrossTiny;
  }
  // Where row e's cells start: on one thread the rows lie one after the
  // other (as lay_out puts them), on several each task's from a line on.
  template <bool kTasks>
  size_t row_at(int32_t e) const {
    return kTasks ? size_t(at_[size_t(e)]) : size_t(e - 1) * size_t(K_);
  }
  // An entry (equation e, coefficient scale) of a record whose working
  // variables times their weights are dw, into row e's cross products and
  // their counts.
  template <bool kTasks>
  void add_entry(double scale, int32_t e, const double* dw) {
    const int32_t K = K_;
    double* x = &x_[row_at<kTasks>(e)];
    uint8_t* n = &count_[row_at<kTasks>(e)];
    for (int32_t l = 0; l < K; ++l) {
      const double v = scale * dw[l];
      const bool node = std::fabs(v) > kCrossTiny;
      x[l] += node ? v : 0.0;
      // Written only while it counts: the rows of other tasks may share
      // its line.
      if (node && n[l] < 2) ++n[l];
    }
  }

  Wv1Section& a_;
  const int32_t K_, nth_;
  std::vector<double> xs_;
  double* x_ = nullptr;         // cross products by (equation, column)
  std::vector<uint8_t> count_;  // contributions to each, counted to 2, laid out as x_
  // Row e's K cells start at x_[at_[e]]: rows in equation order, each
  // task's rows from a cache line of their own on.
  std::vector<int64_t> at_;
  // Task t owns the rows of equations first_[t] .. first_[t + 1] - 1.
  std::vector<int32_t> first_;
  std::vector<int32_t> owner_;  // the task of each equation's row (several threads)
  std::vector<uint8_t> takes_;  // 1 for the equations that are not dropped
  std::vector<double> w_, dw_;  // the block's working variables and DW
  std::vector<char> present_;
  // Set when a design row names equation 0 (any thread).
  std::atomic<bool> zero_{false};
  // On several threads, the entries that add of the records of part s of
  // a block that fall in task t's rows, records in order:
  // sorted_[s * nth + t].
  struct Entry {
    int32_t e, jb;  // equation, record's place in the block
    double scale;   // the entry's coefficient
  };
  // A line each, as its thread writes its length with every entry.
  struct alignas(64) Sorted {
    std::vector<Entry> v;
  };
  std::vector<Sorted> sorted_;
  // The last call zkvwvv would have had: record, row, scale and DW.
  int32_t last_j_ = 0, last_e_ = 0;
  double last_scale_ = 0.0;
  std::vector<double> last_dw_;
};

// Records a block on several threads: kWv1ThreadedBlock, or fewer where
// the records' working variables and entries (taken as four a record)
// would take more than kWv1ThreadedBytes.
int32_t Wv1Blocks::threaded_block() const {
  const int64_t per_record = 16 * int64_t{K_} + 64;
  const int64_t most = std::max<int64_t>(kWv1ThreadedBytes / per_record, int64_t{kWv1Block} * nth_);
  return static_cast<int32_t>(std::min<int64_t>(kWv1ThreadedBlock, most));
}

// Rows to tasks in ranges of equations, about equal shares of the work of
// the first records (every step-th of them, as many as kWv1Sample): the
// last task takes the triangle, (K + 1) / 2 entries a record, after its
// rows.  The shares only spread the work: the sums are the same for any.
void Wv1Blocks::balance(int32_t j0, int32_t nb) {
  if (nth_ <= 1) return;
  std::vector<int64_t> per(size_t(a_.neq) + 1, 0);
  const int32_t step = std::max(nb / kWv1Sample, 1);
  const int64_t tri = int64_t{(nb + step - 1) / step} * (K_ + 1) / 2;
  int64_t total = tri;
  for (int32_t jb = 0; jb < nb; jb += step)
    cross_entries(a_.design, a_.keys(j0 + jb) + 1, [&](int64_t, int32_t e) {
      ++per[size_t(e)];
      ++total;
    });
  // A row goes to the task whose share holds its middle, so that a row
  // most records reach (the overall mean's) shares no task with another.
  int64_t acc = 0;
  int32_t t = 0;
  for (int32_t e = 1; e <= a_.neq; ++e) {
    const int64_t mid = acc + per[size_t(e)] / 2;
    const int32_t owner =
        static_cast<int32_t>(std::min<int64_t>(nth_ - 1, mid * nth_ / std::max<int64_t>(total, 1)));
    while (t < owner) first_[size_t(++t)] = e;
    acc += per[size_t(e)];
  }
  while (t < nth_ - 1) first_[size_t(++t)] = a_.neq + 1;
}

// The table: rows in equation order, K cells each; on several threads each
// task's rows start on a cache line (of the counts too), so that no two
// tasks write one line.
void Wv1Blocks::lay_out() {
  constexpr int64_t kLine = 64;  // a line of the counts; eight of the table
  at_.assign(size_t(a_.neq) + 1, 0);
  owner_.assign(size_t(a_.neq) + 1, 0);
  int64_t next = 0;
  for (int32_t t = 0; t < nth_; ++t) {
    if (nth_ > 1) next = (next + kLine - 1) / kLine * kLine;
    for (int32_t e = first_[size_t(t)]; e < first_[size_t(t) + 1]; ++e) {
      at_[size_t(e)] = next;
      owner_[size_t(e)] = t;
      next += K_;
    }
  }
  xs_.assign(size_t(next) + 8, 0.0);
  count_.assign(size_t(next), 0);
  // The table on a cache line's start.
  const auto at = reinterpret_cast<std::uintptr_t>(xs_.data());
  x_ = xs_.data() + (at % 64 == 0 ? 0 : (64 - at % 64) / sizeof(double));
}

// Record j (place jb of the block): its working variables with the G
// contributions, and DW.
void Wv1Blocks::seed(int32_t jb, int32_t j) {
  double y = 0.0, e = 0.0;
  present_[size_t(jb)] = a_.seed(j, y, e) ? 1 : 0;
  if (!present_[size_t(jb)]) return;
  double* w = wv(jb);
  for (int32_t l = 0; l < K_; ++l) w[l] = 0.0;
  if (a_.cy >= 1) w[a_.cy - 1] = y;
  if (a_.cr >= 1 && a_.cr != a_.cy) w[a_.cr - 1] = e / a_.gamma;
  g_share(w, a_.design, *a_.g, a_.keys(j) + 1);
  const double dj = a_.perrec != nullptr ? a_.d * a_.perrec[j - 1] : a_.d;
  double* dw = dwv(jb);
  for (int32_t l = 0; l < K_; ++l) dw[l] = dj * w[l];
}

// Whether record j's design row names equation 0, into zero_.
void Wv1Blocks::note_zero(int32_t j) {
  bool zero = false;
  cross_entries(a_.design, a_.keys(j) + 1, [&](int64_t, int32_t e) { zero |= e == 0; });
  if (zero) zero_.store(true, std::memory_order_relaxed);
}

// The entries that add of record j (place jb of the block, part s) to the
// tasks of their rows; on the same walk, as note_zero.
void Wv1Blocks::sort(int32_t s, int32_t jb, int32_t j) {
  Sorted* to = &sorted_[size_t(s) * size_t(nth_)];
  bool zero = false;
  cross_entries(a_.design, a_.keys(j) + 1, [&](int64_t i, int32_t e) {
    zero |= e == 0;
    if (adds(i, e)) to[owner_[size_t(e)]].v.push_back({e, jb, a_.design.coef(i)});
  });
  if (zero) zero_.store(true, std::memory_order_relaxed);
}

// Part s of the nth parts of a block: its records' working variables, and
// their entries sorted to the tasks.
void Wv1Blocks::records(int32_t s, int32_t j0, int32_t nb) {
  const int32_t lo = static_cast<int32_t>(int64_t{nb} * s / nth_),
                hi = static_cast<int32_t>(int64_t{nb} * (s + 1) / nth_);
  for (int32_t t = 0; t < nth_; ++t) sorted_[size_t(s) * size_t(nth_) + size_t(t)].v.clear();
  for (int32_t jb = lo; jb < hi; ++jb) {
    if (jb + 4 < hi) fetch_g(j0 + jb + 4);
    seed(jb, j0 + jb);
    if (present_[size_t(jb)]) sort(s, jb, j0 + jb);
  }
}

// The G rows of record j's effects, fetched a few records before they are
// read.
void Wv1Blocks::fetch_g(int32_t j) {
  const int64_t last = a_.design.eqn.size();
  for (int64_t i = a_.keys(j) + 2; i <= last && a_.design.eqn(i) > 1; ++i)
    __builtin_prefetch(&(*a_.g)(a_.design.eqn(i)));
}

// The last call zkvwvv would have had: the last entry that adds, of the
// last record of the block that has one.
void Wv1Blocks::last_call(int32_t j0, int32_t nb) {
  for (int32_t jb = nb - 1; jb >= 0; --jb) {
    if (!present_[size_t(jb)]) continue;
    const int32_t j = j0 + jb;
    int64_t last = 0;
    cross_entries(a_.design, a_.keys(j) + 1, [&](int64_t i, int32_t e) {
      if (adds(i, e)) last = i;
    });
    if (last == 0) continue;
    last_j_ = j;
    last_e_ = a_.design.eqn(last);
    last_scale_ = a_.design.coef(last);
    last_dw_.assign(dwv(jb), dwv(jb) + K_);
    return;
  }
}

// The block's W'DW into the triangle, record by record.
void Wv1Blocks::triangle(int32_t nb) {
  for (int32_t jb = 0; jb < nb; ++jb)
    if (present_[size_t(jb)]) wdw_record(a_.targets->tri, wv(jb), dwv(jb), K_);
}

// The cross products of the rows of equations elo .. ehi, records in order.
// A value that creates no node adds an exact zero (the sums are never -0),
// so the element is what a test per value gives.
void Wv1Blocks::rows(int32_t j0, int32_t nb, int32_t elo, int32_t ehi) {
  if (elo > ehi) return;
  const int64_t last = a_.design.eqn.size();
  const int32_t* eqn = a_.design.eqn.data() - 1;  // 1-based
  // The rows of the records a few places on are fetched while this one is
  // added: they are all over the table.
  constexpr int32_t kAhead = 4;
  const auto fetch = [&](int32_t jb) {
    for (int64_t i = a_.keys(j0 + jb) + 1; i <= last; ++i) {
      const int32_t e = eqn[i];
      if (e > ehi) break;
      if (e >= elo && e >= 1) {
        __builtin_prefetch(&x_[row_at<false>(e)]);
        __builtin_prefetch(&count_[row_at<false>(e)]);
      }
      if (i == last || eqn[i + 1] <= e) break;
    }
  };
  for (int32_t jb = 0; jb < std::min(nb, kAhead); ++jb) fetch(jb);
  for (int32_t jb = 0; jb < nb; ++jb) {
    if (jb + kAhead < nb) fetch(jb + kAhead);
    if (!present_[size_t(jb)]) continue;
    const double* dw = dwv(jb);
    for (int64_t i = a_.keys(j0 + jb) + 1; i <= last; ++i) {
      const int32_t e = eqn[i];
      if (e > ehi) break;
      if (e >= elo && adds(i, e)) add_entry<false>(a_.design.coef(i), e, dw);
      if (i == last || eqn[i + 1] <= e) break;
    }
  }
}

// The cross products of task t's rows: the entries the parts sorted to it,
// part by part, so records in order; as rows() adds them.
void Wv1Blocks::task_rows(int32_t t) {
  constexpr size_t kAhead = 8;
  for (int32_t s = 0; s < nth_; ++s) {
    const std::vector<Entry>& v = sorted_[size_t(s) * size_t(nth_) + size_t(t)].v;
    const size_t n = v.size();
    for (size_t x = 0; x < n; ++x) {
      if (x + kAhead < n) {
        __builtin_prefetch(&x_[row_at<true>(v[x + kAhead].e)]);
        __builtin_prefetch(&count_[row_at<true>(v[x + kAhead].e)]);
      }
      add_entry<true>(v[x].scale, v[x].e, dwv(v[x].jb));
    }
  }
}

// Task t of a block on several threads: the last task also the last call
// and the triangle.
void Wv1Blocks::task(int32_t t, int32_t j0, int32_t nb) {
  task_rows(t);
  if (t == nth_ - 1) {
    last_call(j0, nb);
    triangle(nb);
  }
}

// The rows from the table: first the growth of the list that zkvwvv would
// have made before its last call (the list's used count then, against the
// capacity), then each row's columns, the first in the head.
bool Wv1Blocks::write_rows() {
  NodeList& l = *a_.targets->list;
  CrossCounts& c = *a_.targets->counts;
  int32_t& capacity = *a_.targets->capacity;
  int64_t nodes = 0;
  for (int32_t e = 1; e <= a_.neq; ++e) {
    int32_t m = 0;
    for (int32_t k = 0; k < K_; ++k) m += count_[size_t(at_[size_t(e)]) + size_t(k)] != 0 ? 1 : 0;
    nodes += std::max(m - 1, 0);
  }
  if (last_j_ >= 1) {
    // What the last call added: its row's columns that no earlier record
    // reached, a node each but the head when the row was empty before.
    int32_t added = 0, held = 0;
    for (int32_t k = 0; k < K_; ++k) {
      const uint8_t n = count_[size_t(at_[size_t(last_e_)]) + size_t(k)];
      if (n != 0) ++held;
      if (std::fabs(last_scale_ * last_dw_[size_t(k)]) > kCrossTiny && n == 1) ++added;
    }
    const int64_t made = added == 0 ? 0 : (added == held ? added - 1 : added);
    // Each call doubles the list when its used count is within 2K of the
    // capacity; the used count only grows, so the last call's count tells
    // every growth.
    const int64_t then = c.used + nodes - made;
    while (then > int64_t{capacity} - 2 * K_ && K_ > c.nfree)
      if (!double_cross(l, c, capacity)) {
        a_.ifault = kv::kInsufficientWorkspace;
        return false;
      }
  }
  if (c.used + nodes > capacity || c.used + nodes > l.size()) {
    a_.ifault = kv::kInsufficientWorkspace;
    return false;
  }
  for (int32_t e = 1; e <= a_.neq; ++e) {
    const double* x = &x_[size_t(at_[size_t(e)])];
    const uint8_t* n = &count_[size_t(at_[size_t(e)])];
    int32_t p = 0;
    for (int32_t k = 0; k < K_; ++k) {
      if (n[k] == 0) continue;
      if (p == 0) {
        p = e;
      } else {
        const int32_t q = ++c.used;
        l(p).next = q;
        p = q;
      }
      l(p) = {k + 1, 0, x[k]};
    }
  }
  return true;
}

// Block by block: on one thread the steps in turn; on several, one region
// a block, its records' working variables shared out, then each task's
// rows.  A block with a record that names equation 0 stops the section
// before its triangle, and the triangle is put back as it was.  (A record
// without a response adds nothing and writes no line either way.)
Wv1Blocks::Formed Wv1Blocks::run() {
  kv::RealView tri = a_.targets->tri;
  const std::vector<double> tri0(tri.data(), tri.data() + tri.size());
  const auto stopped = [&] {
    std::copy(tri0.begin(), tri0.end(), tri.data());
    return Formed::zero;
  };
  const auto written = [&] { return write_rows() ? Formed::ok : Formed::fault; };
  const int32_t block = a_.block >= 1 ? a_.block : nth_ > 1 ? threaded_block() : kWv1Block;
  const int32_t most = std::min(a_.n, block);
  w_.resize(size_t(most) * size_t(K_));
  dw_.resize(w_.size());
  present_.resize(size_t(most));
  if (nth_ <= 1) {
    lay_out();
    for (int32_t j0 = 1; j0 <= a_.n; j0 += block) {
      const int32_t nb = std::min(block, a_.n - j0 + 1);
      for (int32_t jb = 0; jb < nb; ++jb) {
        if (jb + 4 < nb) fetch_g(j0 + jb + 4);
        seed(jb, j0 + jb);
        if (present_[size_t(jb)]) note_zero(j0 + jb);
      }
      if (zero_.load(std::memory_order_relaxed)) return stopped();
      last_call(j0, nb);
      triangle(nb);
      rows(j0, nb, 1, a_.neq);
    }
    return written();
  }
  balance(1, std::min(a_.n, std::max(block, kWv1Balance)));
  lay_out();
  sorted_.resize(size_t(nth_) * size_t(nth_));
  // One region for the section: each block's records shared out in parts
  // (working variables, entries sorted to the tasks), then each task's
  // rows; the loops' barriers keep the blocks apart.
#pragma omp parallel num_threads(nth_)
  for (int32_t j0 = 1; j0 <= a_.n; j0 += block) {
    const int32_t nb = std::min(block, a_.n - j0 + 1);
#pragma omp for schedule(static, 1)
    for (int32_t s = 0; s < nth_; ++s) records(s, j0, nb);
    // Read by every thread between the loop's barrier and the next one, so
    // all leave at the same block.
    if (zero_.load(std::memory_order_relaxed)) break;
#pragma omp for schedule(static, 1)
    for (int32_t t = 0; t < nth_; ++t) task(t, j0, nb);
  }
  if (zero_.load(std::memory_order_relaxed)) return stopped();
  return written();
}

}  // namespace

int32_t zkvwv1s(Wv1Section& a) {
  a.ifault = 0;
  const bool blocks = a.k >= 1 && a.n >= 1 && rows_as_set_up(a);
  if (!blocks) return one_by_one(a) ? 0 : 1;
  // A design row that names equation 0 has its log line where the record
  // stands: such a section goes record by record.
  Wv1Blocks b(a);
  const Wv1Blocks::Formed r = b.run();
  if (r == Wv1Blocks::Formed::zero) return one_by_one(a) ? 0 : 1;
  return r == Wv1Blocks::Formed::ok ? 0 : 1;
}

int32_t zkvwvx(WvxArgs& a) {
  a.ifault = 0;
  return a.necode < 1 ? way_a(a) : way_b(a);
}

int32_t zkvwvc(WvcArgs& a) {
  WvTargets& t = *a.targets;
  clear(a.work, a.k);
  int32_t h = 1;  // equation 1 is the response
  for (int32_t i = 1; i <= a.nfactp; ++i) {
    const int32_t c = a.tyfact(i);
    const int32_t sm = a.submds(i);
    if (kv::termcode::names_structures(c) && (sm < 1 || sm == a.submod)) {
      const int32_t s = kv::termcode::first(c), nc = kv::termcode::count(c);
      int64_t prod15 = 1, len = 1;
      for (int32_t q = s; q <= s + nc - 1; ++q) {
        const kv::StructEntry e(a.struc, q, a.lstruc);
        prod15 *= e.sfactor();
        len *= e.size();
      }
      if (prod15 != 1) {
        if (a.debug)
          units::write_line(a.unit, "ZKVWVC IFN" + list(i) + list(h) + list(prod15) +
                                        list(a.rlevel(i)) + list(t.counts->used));
        for (int64_t e = h + 1; e <= h + len; ++e) {
          const int32_t eq = static_cast<int32_t>(e);
          if (a.debug && eq > *t.capacity)
            units::write_line(a.unit, list(i) + list(eq) + list(*t.capacity) + " DO 2000 WVA");
          if ((*a.g)(eq).column == 0) continue;
          for (int32_t p = eq; p > 0; p = (*a.g)(p).next) a.work((*a.g)(p).column) = (*a.g)(p).value;
          if (!added(zkvwvv(*t.list, *t.counts, *t.capacity, eq, 1.0, a.work, a.k), *t.counts,
                     a.ifault))
            return 1;
          clear(a.work, a.k);
        }
      }
    }
    h += a.rlevel(i);
  }
  return 0;
}
