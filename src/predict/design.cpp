// The prediction design (see design.h): the pass over the data records for
// the equation statistics, then for every statement its cells, and for
// every cell the row built term by term in a sorted accumulator and stored
// equation by equation in the node pool.
//
// Before: the set-up and the prediction request.  After: the node pool,
// the PCODE table, the counters and statuses; notes on the .pvs stream.
#include "predict/design.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "datain/mbf.h"
#include "design/aidsum.h"
#include "design/bisquare.h"
#include "design/designrows.h"
#include "design/qtlinterval.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/ecode.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/termkinds.h"
#include "foundation/timer.h"
#include "foundation/units.h"
#include "pedigree/markers.h"
#include "predict/associate.h"
#include "predict/cells.h"
#include "predict/present.h"
#include "predict/request.h"

namespace kv::predict {

int64_t profile_share(int64_t n, bool variances_only) { return variances_only ? n + 1 : n * (n + 1) / 2; }

namespace {

namespace units = kv::units;
using kv::ffmt::A;
using kv::ffmt::I;
using kv::ffmt::I0;

// Kind codes of the term table, and the codings of a factor that its
// fourth field selects.
namespace code = ::tkind;
namespace coding {
constexpr int32_t kDeviation = -1;
constexpr int32_t kHelmert = tkind::kHelmert;
}  // namespace coding

// Design error codes.
namespace derr {
constexpr int32_t kParallel = 5;
constexpr int32_t kOldCondition = 6;
constexpr int32_t kCannotAverage = 7;
constexpr int32_t kNoWeight = 8;
constexpr int32_t kAbandoned = 9;
constexpr int32_t kNoValues = 12;
constexpr int32_t kPresentRow = 13;
}  // namespace derr

constexpr double kMissing = kv::kMissing;
// Single-precision constants of the evaluation, widened.
const double kWeightTol = static_cast<double>(0.00001f);
const double kPi = 3.1415927410125732;
const double kNearZero = static_cast<double>(1e-10f);

int32_t& inter(int32_t k, int32_t c) { return facode::inter(k, c); }
std::string name_of(int32_t c) { return std::string(alphacommon::factor(c).trimmed()); }
int32_t nearest(double v) {
  if (!(std::abs(v) < 2.0e9)) return v > 0 ? 2000000000 : -2000000000;
  return static_cast<int32_t>(std::lround(v));
}
int32_t truncated(double v) {
  if (!(std::abs(v) < 2.0e9)) return v > 0 ? 2000000000 : -2000000000;
  return static_cast<int32_t>(v);
}

// The sparse entries of one term or component: (column from 1, value).
struct Entry {
  int32_t col;
  double val;
};
using Entries = std::vector<Entry>;

// The row of the current cell, kept sorted by equation.
class RowAccumulator {
 public:
  int32_t offset = 0;  // the equation before the current term's first
  void clear() {
    keys_.clear();
    vals_.clear();
  }
  int32_t count() const { return static_cast<int32_t>(keys_.size()); }
  int32_t key(int32_t i) const { return keys_[static_cast<size_t>(i - 1)]; }
  double value(int32_t i) const { return vals_[static_cast<size_t>(i - 1)]; }
  // Adds v at offset + j.
  void saveval(double v, int32_t j) {
    const int32_t k = offset + j;
    if (keys_.empty() || k > keys_.back()) {
      keys_.push_back(k);
      vals_.push_back(v);
      return;
    }
    const int32_t at = whereis(k);
    if (at >= 1 && keys_[static_cast<size_t>(at - 1)] == k) {
      vals_[static_cast<size_t>(at - 1)] += v;
      return;
    }
    // Insert before the first larger key: the tail moves up by one.
    const size_t pos = static_cast<size_t>(at);
    keys_.insert(keys_.begin() + static_cast<std::ptrdiff_t>(pos), k);
    vals_.insert(vals_.begin() + static_cast<std::ptrdiff_t>(pos), v);
  }
  void savevec(double v, int32_t n) {
    for (int32_t j = 1; j <= n; ++j) saveval(v, j);
  }
  void savewts(const std::vector<double>& w, int32_t n) {
    for (int32_t k = 1; k <= n && k <= static_cast<int32_t>(w.size()); ++k)
      if (w[static_cast<size_t>(k - 1)] != 0.0) saveval(w[static_cast<size_t>(k - 1)], k);
  }
  // The position of the last key not above k (0 when all are above):
  // halving the range, then a short backward scan.
  int32_t whereis(int32_t k) const {
    int32_t lo = 1, hi = count();
    while (hi - lo > 4) {
      const int32_t mid = (lo + hi) / 2;
      if (keys_[static_cast<size_t>(mid - 1)] <= k) lo = mid;
      else hi = mid;
    }
    int32_t p = hi;
    while (p >= 1 && keys_[static_cast<size_t>(p - 1)] > k) --p;
    return p;
  }

 private:
  std::vector<int32_t> keys_;
  std::vector<double> vals_;
};

// What a statement averages: per base record.
struct Averaging {
  int32_t nweights = 0;      // weights given
  int64_t at = 0;            // their position in pvals
  bool data_weights = false;
  double total = 1.0;        // the weight total kept for the other terms
  bool scales = false;       // the total differs from 1
};

class Design {
 public:
  explicit Design(PrdArgs& a) : a_(a) {}
  int32_t run();

 private:
  // Setting up.
  bool initialise();
  int32_t data_pass();
  int32_t set_up_present();
  std::function<bool(int32_t, int32_t&, int32_t&)> main_term_of();
  // A statement.
  void statement(int32_t n);
  bool set_up_averaging(int32_t n);
  bool term_loop();
  bool add_term(int32_t pos, int32_t e, int32_t offset);
  bool component(int32_t c, int32_t pos, bool random, bool included, Entries& out, bool& off, int32_t& size);
  bool store_row(int32_t p, double w);
  void savecol(int32_t i, int32_t p, double v);
  void abandon(int32_t c, const std::string& lines_before = {});
  void error_code(int32_t c) {
    if (a_.nerrors < 20) a_.errors[static_cast<size_t>(a_.nerrors)] = c;
    ++a_.nerrors;
  }
  void pvs(const std::string& text) const {
    if (a_.pvslu > 0 && units::is_open(a_.pvslu)) units::write_line(a_.pvslu, text);
  }
  void log(const std::string& text) const {
    if (a_.dvmdlu > 0) units::write_line(a_.dvmdlu, text);
  }
  // The cell value of data field f (0 the trait); missing when absent.
  double cell(int32_t f) const {
    if (f < 0 || f > a_.lbin) return kMissing;
    return cell_[static_cast<size_t>(f)];
  }
  int32_t record_of_field(int32_t f) const {
    if (f < 0 || f >= static_cast<int32_t>(field_record_.size())) return 0;
    return field_record_[static_cast<size_t>(f)];
  }
  double mean(int32_t f) const {
    const int64_t i = 4 * int64_t{f - 1} + 2;
    return f >= 1 && i <= a_.summary.size() ? a_.summary(i) : 0.0;
  }
  // Function value of code k at u = x + constant (cos and sin use x
  // itself); false for an invalid argument.
  bool function_value(int32_t k, double x, double constant, int32_t fourth, double& f) const;
  int64_t pool_capacity() const { return std::min<int64_t>(workin::mxlenpd, ecode::pvdsgn.size()); }
  int32_t main_effect_base(int32_t c) const;

  PrdArgs& a_;
  // Equation statistics.
  std::vector<double> sum_;
  std::vector<int32_t> nminus_, nplus_, nrec_, nest_;
  std::vector<double> wsum_;       // the weighted sum of a variances-only statement
  std::vector<int32_t> finger_;
  std::vector<int32_t> field_record_;
  std::vector<int32_t> term_base_;  // per term position: its key offset
  // The statement being formed.
  int32_t n_ = 0;
  std::vector<double> cell_;
  std::vector<Averaging> avg_;
  RowAccumulator row_;
  int32_t rule_ = 1;
  int64_t ignore_ = 0;
  bool dbg_ = false;
  bool abandoned_ = false;
  int32_t notice_record_ = 0;  // the last factor whose weight count differs from its levels
  bool invalid_design_ = false;
  bool failed_ = false;  // the design ends with status 1
  bool stop_ = false;    // a statement's present work areas did not fit: no more statements
  PresentAveraging present_;
  Association assoc_;
};

bool Design::initialise() {
  // 1. Enough space for the table.
  if (a_.space < 1000) {
    pvs(" Insufficient space for setting up predict table: " + I(a_.space, 12));
    return false;
  }
  // 2. Heads, fingers, statistics.
  const int32_t neq = a_.neq;
  if (ecode::pvdsgn.size() < neq) ecode::pvdsgn.grow(neq);
  for (int32_t i = 1; i <= neq; ++i) ecode::pvdsgn(i) = tylinklist{0, 0, 0.0};
  workin::lenpd = neq;
  finger_.assign(static_cast<size_t>(neq + 1), 0);
  for (int32_t i = 1; i <= neq; ++i) finger_[static_cast<size_t>(i)] = i;
  sum_.assign(static_cast<size_t>(neq + 1), 0.0);
  wsum_.assign(static_cast<size_t>(neq + 1), 0.0);
  nminus_.assign(static_cast<size_t>(neq + 1), 0);
  nplus_ = nrec_ = nest_ = nminus_;
  // 3. The prediction space and the data field of each base record.
  if (workin::pspace == 0) workin::pspace = static_cast<int32_t>(std::min<int64_t>(a_.space / 4, 1000));
  // The data field of each base record.
  field_record_.assign(static_cast<size_t>(std::max(a_.lbin, 0) + 1), 0);
  for (int32_t k = workin::nfinmd; k >= 1; --k) {
    const int32_t f = base_record(k).ADDR();
    if (f >= 0 && f <= a_.lbin) field_record_[static_cast<size_t>(f)] = k;
  }
  // Key offsets of the terms, as the design rows number the equations.
  term_base_.assign(static_cast<size_t>(workin::nfactp + 1), 0);
  int32_t base = 1;
  for (int32_t t = 1; t <= workin::nfactp; ++t) {
    const int32_t e = workin::neword(t);
    term_base_[static_cast<size_t>(t)] = base;
    if (e < 1 || e > facode::nfact) continue;
    if (inter(1, e) == code::kAnd) continue;
    if (inter(1, e) == code::kVarianceModel && inter(3, e) == 0) continue;
    base += facode::flevel(e);
  }
  return true;
}

// The equation statistics and the present hypertable; 1 when the design
// cannot go on.
int32_t Design::data_pass() {
  for (int32_t r = 1; r <= a_.nrow; ++r) {
    const int64_t first = int64_t{a_.key(r)} + 1;
    const int64_t last = r < a_.nrow ? int64_t{a_.key(r + 1)} : a_.lyxz;
    if (first > last) continue;
    if (a_.eqn(first) == 1 && a_.coef(first) == kMissing) continue;
    for (int64_t p = first; p <= last; ++p) {
      const int32_t e = a_.eqn(p);
      if (e < 2 || e > a_.neq) continue;
      const double c = a_.coef(p);
      sum_[static_cast<size_t>(e)] += c;
      ++nrec_[static_cast<size_t>(e)];
      if (c == 1.0) ++nplus_[static_cast<size_t>(e)];
      if (c == -1.0) ++nminus_[static_cast<size_t>(e)];
    }
    if (assoc_.active()) assoc_.learn(a_.eqn, first, last, r);
    if (!present_.active()) continue;
    int32_t place = 0;
    const int32_t rc = present_.count(a_.eqn, first, last, &place);
    if (rc == 13) {
      pvs(" Error forming !PRESENT table row " + I(place, 3) + ". GIVING up.");
      pvs(std::string(7, ' ') + "The model terms are too complicated.");
      error_code(derr::kPresentRow);
      for (int32_t s = 1; s <= workin::npred; ++s) Statement(s).status() = -4;
      return 1;
    }
    if (rc != 0) {
      pvs(" Error: the !PRESENT table is full: PREDICT statements are not formed.");
      return 1;
    }
  }
  present_.end_count();
  return 0;
}

// The present hypertable, when a statement averages over present cells.
int32_t Design::set_up_present() {
  bool any = false;
  for (int32_t n = 1; n <= workin::npred; ++n)
    for (int32_t k = 1; k <= workin::nfinmd && Statement(n).status() >= 0; ++k)
      if (block_record(n, k).AWTS() < 0) any = true;
  if (!any) return 0;
  present_.pvslu = a_.pvslu;
  present_.logunit = a_.dvmdlu;
  present_.error_code = [this](int32_t c) { error_code(c); };
  present_.main_term = main_term_of();
  return present_.setup(a_.space, a_.debug);
}

// The equation before the first level, and the levels, of the main-effect
// term of base record k's factor: the term that is the factor, or reads
// its field with one component.
std::function<bool(int32_t, int32_t&, int32_t&)> Design::main_term_of() {
  return [this](int32_t k, int32_t& base, int32_t& levels) {
    const int32_t f = base_record(k).FACT();
    if (f < 1 || f > facode::nfact) return false;
    for (int32_t t = 1; t <= workin::nfactp; ++t) {
      const int32_t e = workin::neword(t);
      if (e < 1 || e > facode::nfact) continue;
      if (e == f || (facode::nlev(e) == 1 && inter(1, e) >= 0 && inter(3, e) == inter(3, f))) {
        base = term_base_[static_cast<size_t>(t)];
        levels = facode::flevel(e);
        return levels >= 1;
      }
    }
    return false;
  };
}

// The first equation (less one) of the main-effect term of the factor of
// component c, or -1 when the model has none.
int32_t Design::main_effect_base(int32_t c) const {
  for (int32_t t = 1; t <= workin::nfactp; ++t)
    if (workin::neword(t) == c) return term_base_[static_cast<size_t>(t)];
  return -1;
}

bool Design::function_value(int32_t k, double x, double constant, int32_t fourth, double& f) const {
  const double u = x + constant;
  f = 0.0;
  switch (k) {
    case code::kLess:
      f = x < constant ? 1.0 : 0.0;
      return true;
    case code::kGreater:
      f = x > constant ? 1.0 : 0.0;
      return true;
    case code::kLog:
      if (!(u > 0.0)) return false;
      f = std::log(u);
      return true;
    case code::kInv:
      if (u == 0.0) return false;
      f = 1.0 / u;
      return true;
    case code::kExp:
      if (std::abs(u) > 35.0) return false;
      f = std::exp(u);
      return true;
    case code::kSqrt:
      if (u < 0.0) return false;
      f = std::sqrt(u);
      return true;
    case code::kCos:
    case code::kSin:
      // A period of 0 has no value: counted as an invalid argument.
      if (constant == 0.0) return false;
      f = k == code::kCos ? std::cos(2.0 * kPi * x / constant) : std::sin(2.0 * kPi * x / constant);
      return true;
    case code::kPower:
      if (!(u > 0.0)) return true;  // 0, not counted
      f = std::pow(u, static_cast<double>(static_cast<float>(fourth) / 1000.0f));
      return true;
    default:
      return true;
  }
}

void Design::abandon(int32_t c, const std::string& lines_before) {
  if (!lines_before.empty()) pvs(lines_before);
  const std::string type = c >= 1 && c <= facode::nfact ? I(inter(1, c), 6) : std::string();
  const std::string l1 = " Unable to predict " + A(c >= 1 && c <= facode::nfact ? name_of(c) : "", 20) + type;
  const std::string l2 = " Aborting PREDICT statement" + I(n_, 4);
  for (const std::string& l : {l1, l2}) {
    log(l);
    pvs(l);
  }
  error_code(derr::kAbandoned);
  Statement(n_).status() = status::kSkipped;
  abandoned_ = true;
}

// Entries of component c at the cell (columns from 1).  False abandons the
// statement; off switches the whole term off for this cell.
bool Design::component(int32_t c, int32_t pos, bool random, bool included, Entries& out, bool& off,
                       int32_t& size) {
  out.clear();
  // A reference stands for the entry it names; 0 ends the term.
  for (int32_t guard = 0; inter(1, c) == code::kVarianceModel && guard < 100; ++guard) {
    if (inter(3, c) == 0) {
      off = true;
      return true;
    }
    c = inter(3, c);
  }
  size = std::max(facode::flevel(c), 0);
  const int32_t k1 = inter(1, c);
  const int32_t third = inter(3, c);
  const int32_t fourth = inter(4, c);
  const double cc = facode::faconst(c);
  const int32_t f = third + 1;  // the data field read
  const double v = cell(f);
  const bool averaged = v == kMissing;
  const int32_t rec = record_of_field(f);
  const Averaging* av = rec >= 1 && rec <= static_cast<int32_t>(avg_.size()) ? &avg_[static_cast<size_t>(rec - 1)] : nullptr;
  const bool weights = av != nullptr && av->nweights > 0;
  auto weight = [&](int32_t k) { return workdp::pvals(av->at + k - 1); };

  // Random terms averaged without weights are left out unless included
  // (or, under rule 1, when the factor also has a fixed term).
  // The association's weights of a factor nested in a classify factor.
  const bool nested = rec >= 1 && assoc_.active() && k1 >= 0 && [&] {
    double w = 0.0;
    return assoc_.weight(rec, 1, cell_, w);
  }();
  auto left_out = [&]() {
    if (!random || included || weights || nested) return false;
    if (rule_ == 1 && rec >= 1 && base_record(rec).AWTS() != 0) return false;
    return true;
  };
  auto cannot_average = [&]() {
    pvs(" Predict statement" + I(n_, 3) + " aborted: cannot average over " + name_of(c));
    pvs(std::string(10, ' ') + "Nominate a particular level of " + name_of(rec >= 1 ? base_record(rec).FACT() : c) +
        " to predict.");
    error_code(derr::kCannotAverage);
    Statement(n_).status() = status::kSkipped;
    abandoned_ = true;
    return false;
  };
  // An averaged factor of n levels: weights, levels with data, or 1/n.
  auto average_levels = [&](int32_t n) {
    if (nested) {
      for (int32_t k = 1; k <= n; ++k) {
        double w = 0.0;
        assoc_.weight(rec, k, cell_, w);
        if (w != 0.0) out.push_back({k, w});
      }
      return;
    }
    if (weights) {
      for (int32_t k = 1; k <= std::min(av->nweights, n); ++k) out.push_back({k, weight(k)});
      return;
    }
    if (av != nullptr && av->data_weights) {
      const int32_t b = main_effect_base(c);
      if (b >= 0) {
        int32_t with = 0;
        for (int32_t k = 1; k <= n; ++k)
          if (b + k <= a_.neq && nrec_[static_cast<size_t>(b + k)] > 0) ++with;
        if (with > 0 && with < n) {
          for (int32_t k = 1; k <= n; ++k)
            if (nrec_[static_cast<size_t>(b + k)] > 0) out.push_back({k, 1.0 / with});
          return;
        }
      }
    }
    for (int32_t k = 1; k <= n; ++k) out.push_back({k, 1.0 / n});
  };

  switch (k1) {
    case code::kConstant: {
      if (name_of(c) == "mu" || size <= 1) {
        out.push_back({1, 1.0});
        return true;
      }
      break;  // the trait factor: a factor read from field 0
    }
    case code::kMissingTerm:
    case code::kOutlier:
    case code::kUnits:
    case code::kZero:
    case code::kHsCondition:
      off = true;
      return true;
    case code::kAt: {
      const int32_t n = inter(2, c);
      if (!averaged) {
        if (truncated(v + 1e-6) == fourth) out.push_back({1, 1.0});
        return true;
      }
      if (fourth > n || fourth < 1) {
        pvs(" Failed to determine weight for " + name_of(c));
        error_code(derr::kNoWeight);
        abandon(c);
        return false;
      }
      if (left_out()) {
        off = true;
        return true;
      }
      out.push_back({1, weights ? (fourth <= av->nweights ? weight(fourth) : 0.0) : 1.0 / n});
      return true;
    }
    case code::kLess:
    case code::kGreater:
    case code::kLog:
    case code::kInv:
    case code::kExp:
    case code::kSqrt:
    case code::kCos:
    case code::kSin:
    case code::kPower: {
      const int32_t cols = std::max(1, facode::nlev(c));
      for (int32_t j = 1; j <= cols; ++j) {
        const int32_t fj = third + j;
        double x = cell(fj);
        if (x == kMissing) x = mean(fj);
        double fv = 0.0;
        if (!function_value(k1, x, cc, fourth, fv)) {
          ++a_.invalid;
          fv = 0.0;
        }
        if (fv != 0.0) out.push_back({j, fv});
      }
      return true;
    }
    case code::kSpline: {
      const int32_t m = inter(2, c);
      const int32_t w1 = workin::kzbkey(3 * m - 2), w2 = workin::kzbkey(3 * m - 1);
      const int32_t K = w2 - w1;
      auto row = [&](int32_t i, double s) {
        for (int32_t j = 1; j <= size; ++j) {
          const double b = a_.x(int64_t{w2} + int64_t{i - 1} * size + j);
          if (b != 0.0 && s != 0.0) out.push_back({j, s * b});
        }
      };
      auto at_value = [&](double x) {
        if (x <= a_.x(w1 + 1)) return row(1, 1.0);
        if (x >= a_.x(w1 + K)) return row(K, 1.0);
        int32_t k = 1;
        while (k < K && a_.x(w1 + k + 1) <= x) ++k;
        if (a_.x(w1 + k) == x) return row(k, 1.0);
        const double r = (a_.x(w1 + k + 1) - x) / (a_.x(w1 + k + 1) - a_.x(w1 + k));
        if (1.0 - r < 1e-10) return row(k, 1.0);
        row(k, r);
        row(k + 1, 1.0 - r);
      };
      if (K < 1) return true;
      if (!averaged) {
        at_value(v);
      } else if (!random || weights) {
        if (weights && av->nweights == K)
          for (int32_t i = 1; i <= K; ++i) row(i, weight(i));
        else
          for (int32_t i = 1; i <= K; ++i) row(i, 1.0 / K);
      } else {
        if (left_out()) {
          off = true;
          return true;
        }
        at_value(mean(f));
      }
      return true;
    }
    case code::kPolynomial:
    case code::kLegendre:
    case code::kFacOf: {
      const int32_t m = inter(2, c);
      const int32_t w1 = workin::kzbkey(3 * m - 2), w2 = workin::kzbkey(3 * m - 1);
      const bool two = k1 == code::kFacOf && third > a_.lbin;
      const int32_t K = two ? (w2 - w1) / 2 : w2 - w1;
      if (K < 1) return true;
      if (two) {
        const int32_t fx = third / 1000, fy = third % 1000 + 1;
        const double vx = cell(fx), vy = cell(fy);
        if (vx == kMissing || vy == kMissing) return true;  // averaged: nothing
        int32_t best = 1;
        double dbest = -1.0;
        for (int32_t i = 1; i <= K; ++i) {
          const double dx = a_.x(w1 + i) - vx, dy = a_.x(w1 + K + i) - vy;
          const double d = dx * dx + dy * dy;
          if (dbest < 0.0 || d < dbest) {
            dbest = d;
            best = i;
          }
          if (d < kNearZero) break;
        }
        out.push_back({best, 1.0});
        return true;
      }
      if (averaged) {
        if (k1 != code::kFacOf) return cannot_average();
        if (left_out()) {
          off = true;
          return true;
        }
        if (weights && av->nweights == K)
          for (int32_t k = 1; k <= K; ++k) out.push_back({k, weight(k)});
        else
          for (int32_t k = 1; k <= K; ++k) out.push_back({k, 1.0 / K});
        return true;
      }
      // The point whose interval between its neighbours' midpoints holds v.
      int32_t i = 1;
      while (i < K && v > 0.5 * (a_.x(w1 + i) + a_.x(w1 + i + 1))) ++i;
      if (k1 == code::kFacOf) {
        out.push_back({i, 1.0});
        return true;
      }
      for (int32_t j = 1; j <= size; ++j) {
        const double b = a_.x(int64_t{w2} + int64_t{j - 1} * K + i);
        if (b != 0.0) out.push_back({j, b});
      }
      return true;
    }
    case code::kBasisList: {
      // Sparse basis rows, one per key: the key whose interval between its
      // neighbours' midpoints holds v gives the row, whose cells are added
      // at their stored columns.
      if (averaged) return cannot_average();
      const int32_t m = inter(2, c);
      const int32_t w1 = workin::kzbkey(3 * m - 2), w2 = workin::kzbkey(3 * m - 1);
      SparseLayout l;
      l.n = w2 - w1;
      if (l.n < 1) return true;
      l.cells = (static_cast<int64_t>(a_.x(w2 + 1)) - 2) / 2 - l.n;
      int64_t i = 1;
      while (i < l.n && v > 0.5 * (a_.x(w1 + i) + a_.x(w1 + i + 1))) ++i;
      const int64_t base = 2 * int64_t{w1};
      for (int64_t w = int64_t{a_.xi(base + l.bound(i))} + 1; w <= a_.xi(base + l.bound(i + 1)); ++w) {
        const double b = a_.x(w1 + w);
        if (b != kMissing && b != 0.0) out.push_back({a_.xi(base + l.column(w)), b});
      }
      return true;
    }
    case code::kBisquare: {
      const BisquareLayout* given = a_.bisquare_layout ? a_.bisquare_layout(c) : nullptr;
      const BisquareLayout& layout = given != nullptr ? *given : bisquare_layout(c);
      if (layout.total < size || size < 1) return true;
      std::vector<double> b(static_cast<size_t>(layout.total));
      bisqubasisfun(layout, cell(f), fourth >= 0 && fourth <= a_.lbin ? cell(fourth) : kMissing,
                    kv::RealView(b.data(), layout.total));
      for (int32_t j = 1; j <= size; ++j)
        if (b[static_cast<size_t>(j - 1)] != 0.0) out.push_back({j, b[static_cast<size_t>(j - 1)]});
      return true;
    }
    case code::kMarker: {
      if (averaged || a_.mkrdta <= 50) return true;
      const double s = snp(truncated(v), fourth, &a_.xi(a_.mkrdta));
      if (s != kMissing && s != 0.0) out.push_back({1, s});
      return true;
    }
    case code::kQtl: {
      const double w1 = slot_real(inter(2, c)), w2 = slot_real(fourth);
      const double v1 = averaged ? mean(f) : v;
      double v2 = cell(f + 1);
      if (v2 == kMissing) v2 = mean(f + 1);
      const double s = w1 * v1 + (w2 != 0.0 ? w2 * v2 : 0.0);
      if (s != 0.0) out.push_back({1, s});
      return true;
    }
    case code::kContrast: {
      const int32_t n = fourth;
      if (!averaged) {
        const int32_t l = truncated(v);
        if (l >= 1 && l <= n && a_.x(inter(2, c) + l - 1) != 0.0) out.push_back({1, a_.x(inter(2, c) + l - 1)});
        return true;
      }
      double s = 0.0;
      for (int32_t l = 1; l <= n; ++l)
        s += a_.x(inter(2, c) + l - 1) * (weights ? (l <= av->nweights ? weight(l) : 0.0) : 1.0 / n);
      if (s != 0.0) out.push_back({1, s});
      return true;
    }
    case code::kGrouped: {
      const int32_t n = fourth;
      kv::RealView map = a_.x.sub(inter(2, c));
      if (!averaged) {
        const int32_t g = groupfac(v, map, n);
        if (g >= 1) out.push_back({g, 1.0});
        return true;
      }
      if (left_out()) {
        off = true;
        return true;
      }
      std::vector<double> at(static_cast<size_t>(size + 1), 0.0);
      for (int32_t l = 1; l <= n; ++l) {
        const int32_t g = groupfac(l, map, n);
        if (g >= 1 && g <= size) at[static_cast<size_t>(g)] += weights ? (l <= av->nweights ? weight(l) : 0.0) : 1.0 / n;
      }
      for (int32_t g = 1; g <= size; ++g)
        if (at[static_cast<size_t>(g)] != 0.0) out.push_back({g, at[static_cast<size_t>(g)]});
      return true;
    }
    case code::kSubset: {
      if (facode::nlev(c) > 1) break;
      if (!averaged) {
        const int32_t p = subsetfac(v, a_.x.sub(inter(2, c)), fourth);
        if (p >= 1) out.push_back({p, 1.0});
        return true;
      }
      if (left_out()) {
        off = true;
        return true;
      }
      for (int32_t j = 1; j <= size; ++j) out.push_back({j, 1.0 / size});
      return true;
    }
    case code::kFamily:
    case code::kLevelMap: {
      const int32_t m = inter(2, c);
      if (m < 1) return true;
      const int32_t count = workin::kzbkey(3 * m);
      auto column = [&](int32_t l) {
        if (k1 == code::kLevelMap) return truncated(a_.x(workin::kzbkey(3 * m - 1) + l));
        return a_.xi(workin::kzbkey(3 * m - 2) + l);
      };
      if (!averaged) {
        const int32_t l = truncated(v);
        if (l >= 1 && l <= count && column(l) >= 1) out.push_back({column(l), 1.0});
        return true;
      }
      if (left_out()) {
        off = true;
        return true;
      }
      for (int32_t l = 1; l <= count; ++l)
        if (column(l) >= 1)
          out.push_back({column(l), weights ? (l <= av->nweights ? weight(l) : 0.0) : 1.0 / count});
      return true;
    }
    default:
      break;
  }

  // Factors and covariates reading one field.
  if (k1 >= 0 || k1 == code::kConstant) {
    if (size == 1 && facode::nlev(c) == 1 && k1 >= 0 && fourth != coding::kHelmert) {
      // A covariate.
      const double x = averaged ? mean(f) : v;
      if (x - cc != 0.0) out.push_back({1, x - cc});
      return true;
    }
    const bool deviation = fourth == coding::kDeviation;
    const bool helmert = fourth == coding::kHelmert;
    if ((deviation || helmert) && random && !included) {
      abandon(c);
      return false;
    }
    const int32_t n = deviation || helmert ? size + 1 : size;
    if (!averaged) {
      const int32_t l = nearest(v);
      if (deviation) {
        if (l >= 1 && l <= n - 1) out.push_back({l, 1.0});
        else if (l >= n)
          for (int32_t j = 1; j <= n - 1; ++j) out.push_back({j, -1.0});
      } else if (helmert) {
        if (l >= 2) out.push_back({l - 1, static_cast<double>(l - 1)});
        for (int32_t j = std::max(l, 1); j <= n - 1 && l >= 1; ++j) out.push_back({j, -1.0});
      } else if (l >= 1 && l <= n) {
        out.push_back({l, 1.0});
      }
      // Helmert entries may repeat a column: combined below.
      return true;
    }
    if (left_out()) {
      off = true;
      return true;
    }
    if (deviation || helmert) {
      if (!weights || av->nweights < n) return true;  // nothing without weights
      double run = 0.0;
      for (int32_t k = 1; k <= n - 1; ++k) {
        run += weight(k);
        const double e = deviation ? weight(k) - weight(n) : k * weight(k + 1) - run;
        if (e != 0.0) out.push_back({k, e});
      }
      return true;
    }
    average_levels(n);
    return true;
  }
  (void)pos;
  // A kind the evaluation does not know contributes nothing.
  return true;
}

// The contribution of model term e (position pos) at key offset `offset`.
bool Design::add_term(int32_t pos, int32_t e, int32_t offset) {
  const bool random = a_.tyfact.size() >= pos && a_.tyfact(pos) != 0;
  const int32_t icode = ignore_ > 0 ? workin::ivals(ignore_ + pos - 1) : 0;
  const bool included = icode == 1;
  double multiplier = 1.0;
  int32_t root = e;
  if (inter(1, e) == code::kAnd) {
    multiplier = static_cast<double>(static_cast<float>(inter(3, e)) * std::pow(10.0f, static_cast<float>(-inter(4, e))));
    root = inter(2, e);
  }
  // The components, first fastest.
  std::vector<int32_t> comps;
  std::vector<int32_t> stack{root};
  while (!stack.empty()) {
    const int32_t t = stack.back();
    stack.pop_back();
    if (t < 1 || t > facode::nfact) continue;
    if (facode::nlev(t) == 0 && inter(1, t) > 0) {
      if (inter(2, t) > 0) stack.push_back(inter(2, t));
      stack.push_back(inter(1, t));
      continue;
    }
    if (inter(1, t) == code::kVarianceModel && facode::nlev(t) == 0 && inter(3, t) > 0) {
      stack.push_back(inter(3, t));
      continue;
    }
    comps.push_back(t);
  }
  // Two factors of one association group in one term.
  if (assoc_.active()) {
    std::vector<int32_t> recs;
    for (int32_t c : comps)
      if (inter(1, c) >= 0) recs.push_back(record_of_field(inter(3, c) + 1));
    if (!assoc_.chknest(recs, name_of(e), n_)) {
      error_code(derr::kAbandoned);
      Statement(n_).status() = status::kSkipped;
      abandoned_ = true;
      return false;
    }
  }
  Entries term{{1, 1.0}}, part, next;
  int32_t prod = 1;
  bool off = false;
  for (int32_t c : comps) {
    int32_t size = 1;
    if (!component(c, pos, random, included, part, off, size)) return false;
    if (off) return true;
    next.clear();
    for (const Entry& n : part)
      for (const Entry& t : term) next.push_back({t.col + (n.col - 1) * prod, t.val * n.val});
    term.swap(next);
    prod *= std::max(size, 1);
    if (term.empty()) return true;
  }
  if (comps.empty()) return true;
  // Weight totals of the averaged factors the term does not contain.
  double scale = 1.0;
  for (int32_t k = 1; k <= static_cast<int32_t>(avg_.size()); ++k) {
    const Averaging& av = avg_[static_cast<size_t>(k - 1)];
    if (!av.scales) continue;
    bool contains = false;
    for (int32_t c : comps)
      if (inter(3, c) + 1 == base_record(k).ADDR()) contains = true;
    if (!contains) scale *= av.total;
  }
  if (std::abs(scale - 1.0) <= 1e-7) scale = 1.0;
  row_.offset = offset;
  for (const Entry& t : term)
    if (t.val != 0.0) row_.saveval(t.val * multiplier * scale, t.col);
  return true;
}

bool Design::term_loop() {
  for (int32_t t = 1; t <= workin::nfactp; ++t) {
    const int32_t e = workin::neword(t);
    if (e < 1 || e > facode::nfact) continue;
    const int32_t sm = a_.submds.size() >= t ? a_.submds(t) : 0;
    if (sm >= 1 && sm != a_.submod) continue;
    if (inter(1, e) == code::kVarianceModel && inter(3, e) == 0) continue;
    const int32_t icode = ignore_ > 0 ? workin::ivals(ignore_ + t - 1) : 0;
    if (icode < 0) continue;
    int32_t offset = term_base_[static_cast<size_t>(t)];
    // An and( term adds onto the equations of the term it names, which
    // stands just before it.
    if (inter(1, e) == code::kAnd) offset -= facode::flevel(e);
    if (!add_term(t, e, offset)) return false;
  }
  return true;
}

void Design::savecol(int32_t i, int32_t p, double v) {
  if (i < 1) return;
  auto& pool = ecode::pvdsgn;
  int32_t start = finger_[static_cast<size_t>(i)];
  if (pool(start).column > p) start = i;
  if (pool(start).column <= 0) {
    pool(start) = tylinklist{p, 0, v};
    finger_[static_cast<size_t>(i)] = start;
    return;
  }
  const int32_t fresh = workin::lenpd + 1;
  int32_t node = start;
  while (true) {
    tylinklist& cur = pool(node);
    if (cur.column == p) {
      cur.value += v;
      return;
    }
    if (p < cur.column) {
      pool(fresh) = cur;
      cur = tylinklist{p, fresh, v};
      workin::lenpd = fresh;
      finger_[static_cast<size_t>(i)] = node;
      return;
    }
    if (cur.next <= 0) {
      pool(fresh) = tylinklist{p, 0, v};
      cur.next = fresh;
      workin::lenpd = fresh;
      finger_[static_cast<size_t>(i)] = fresh;
      return;
    }
    node = cur.next;
  }
}

bool Design::store_row(int32_t p, double w) {
  if (workin::lenpd + int64_t{row_.count()} > pool_capacity()) {
    Statement(n_).status() = -3;
    return false;
  }
  const bool variances_only = Statement(n_).fitmargin() == 0 && Statement(n_).sedvpv() == 0;
  for (int32_t k = 1; k <= row_.count(); ++k) {
    const double c = row_.value(k);
    if (c == 0.0) continue;
    savecol(row_.key(k), p, w * c);
    if (variances_only) wsum_[static_cast<size_t>(row_.key(k))] += w * c;
  }
  return true;
}

// Weights and averaging of the statement's factors; false when the
// statement cannot be formed.
bool Design::set_up_averaging(int32_t n) {
  avg_.assign(static_cast<size_t>(workin::nfinmd), Averaging{});
  notice_record_ = 0;
  int32_t common = -1;
  for (int32_t k = 1; k <= workin::nfinmd; ++k) {
    FactorRecord s = block_record(n, k);
    Averaging& av = avg_[static_cast<size_t>(k - 1)];
    s.field(kCounterField) = -1;
    if (s.FACT() >= 1) {
      if (s.LEVS() <= 0) {
        error_code(derr::kNoValues);
        continue;
      }
      s.field(kCounterField) = 0;
      // A present mark left by an earlier design of this statement is not
      // a !PARALLEL group.
      if (s.PARL() != 0 && s.PARL() != kFirstPresentMark && s.PARL() != kSecondPresentMark) {
        if (common >= 0 && s.LEVS() != common) {
          pvs(" !PARALLEL qualifier argument lists are not all the same length." + I(n, 4));
          pvs(" Aborting PREDICT statement" + I(n, 4));
          error_code(derr::kParallel);
          Statement(n).status() = status::kSkipped;
          return false;
        }
        common = s.LEVS();
      }
      continue;
    }
    if (s.AWTS() > 0 && s.NWTS() > 0) {
      av.nweights = s.NWTS();
      av.at = s.AWTS();
      const int32_t levels = std::max(facode::flevel(base_record(k).FACT()), 1);
      const int32_t use = std::min(av.nweights, levels);
      double total = 0.0;
      for (int32_t j = 0; j < use; ++j) total += workdp::pvals(av.at + j);
      if (av.nweights > levels && total == 0.0) total = 1.0;
      av.total = total;
      av.scales = std::abs(total - 1.0) > kWeightTol;
      // A factor of the association: the weights are shared out within
      // each classify level; their total does not scale the other terms.
      const int32_t expected = assoc_.active() ? assoc_.expected_total(n, k) : -1;
      if (expected >= 0) {
        if (std::abs(total - expected) > kWeightTol) {
          pvs(" Notice: The sum of weights for " + entry_name(base_record(k).FACT()) + " is " +
              kv::ffmt::F(total, 6, 2) + ", but expecting" + kv::ffmt::F(expected, 6, 0));
          pvs("");
        }
        av.total = 1.0;
        av.scales = false;
      }
      if (av.nweights != levels) notice_record_ = k;
    } else if (s.AWTS() > 0) {
      av.data_weights = true;
    }
  }
  return true;
}

void Design::statement(int32_t n) {
  Statement st(n);
  n_ = n;
  abandoned_ = false;
  const bool variances_only = st.fitmargin() == 0 && st.sedvpv() == 0;
  const int32_t first = workin::npvals + 1;
  // 2. Clear the cells and take the statement's settings.
  std::fill(cell_.begin(), cell_.end(), kMissing);
  dbg_ = st.debug() == 1 || a_.debug;
  st.debug() = 0;
  rule_ = st.rule();
  ignore_ = st.ignore();
  bool present = false;
  for (int32_t k = 1; k <= workin::nfinmd; ++k)
    if (block_record(n, k).AWTS() < 0) present = true;
  // 3. The averaging set-up.
  if (!set_up_averaging(n)) return;
  // 4. The association's weights, the present count tables and weights.
  if (assoc_.active() && !assoc_.statement(n)) return;
  if (present) {
    const int32_t rc = present_.statement(n, dbg_);
    if (rc == 1) failed_ = true;
    if (rc == 2) {
      // No further statement is formed; those left unformed are marked so
      // that the later phases pass over them rather than read rows that
      // were never made.
      stop_ = true;
      for (int32_t s = n + 1; s <= workin::npred; ++s)
        if (Statement(s).status() >= 0) Statement(s).status() = -4;
    }
    if (rc != 0) return;
    if (dbg_) zkvtme(a_.dvmdlu, " PREScount");
  }
  // The traits step inside each cell (slot 0 of the cell values holds the
  // trait): the listed traits when the statement classifies by the traits
  // factor, every trait of the model when the statement does not mention
  // it, and none (one prediction, the traits averaged) when it is averaged
  // or weighted.  The report walks the rows the same way.
  int32_t trait_record = 0, T = std::max(facode::ntrt, 1);
  for (int32_t k = 1; k <= workin::nfinmd; ++k) {
    FactorRecord s = block_record(n, k);
    if (base_record(k).ADDR() != 0 || inter(1, base_record(k).FACT()) != code::kConstant ||
        facode::flevel(base_record(k).FACT()) <= 1)
      continue;
    if (s.FACT() >= 1 && s.LEVS() > 0 && s.PARL() == 0) {
      trait_record = k;
      T = s.LEVS();
      s.field(kCounterField) = -1;
    } else if (s.FACT() == 0 && (s.NWTS() >= 1 || s.AWTS() >= 1)) {
      T = 1;
    }
  }
  // The trait of step t of the cell: a listed value, or the trait number
  // itself when the traits are not listed (and none with a single step of
  // averaged traits).
  const bool trait_steps = trait_record > 0 || T > 1;
  auto set_trait = [&](int32_t t) {
    if (trait_record > 0)
      cell_[0] = workdp::pvals(block_record(n, trait_record).ADDR() + t - 1);
    else if (trait_steps)
      cell_[0] = t;
  };
  // 5. The PCODE limit, counted in cells times traits.
  const bool parallel = st.parallel() == -1;
  int64_t cells = 1;
  bool any = false;
  for (int32_t k = 1; k <= workin::nfinmd; ++k) {
    FactorRecord s = block_record(n, k);
    if (s.field(kCounterField) < 0 || (s.PARL() < 0 && s.PARL() > kSecondPresentMark && !parallel)) continue;
    const int64_t levels = s.LEVS() / std::max({1, -base_record(k).NWTS(), -base_record(k).AWTS()});
    if (parallel) {
      cells = levels;
      any = true;
    } else {
      cells *= levels;
    }
  }
  (void)any;
  const int64_t table = cells * T;
  if (int64_t{workin::npvals} + table + 1 > a_.pcode_limit) {
    zkverror("Predict table overflow. PREDICT statement(s) skipped.", errlev::kError);
    pvs(" Error: PCODE TABLE OVERFLOW [" + I0(table) + " > " + I0(a_.pcode_limit) + "]. PREDICT statement is " +
        I0(n) + " skipped.");
    pvs(std::string(8, ' ') + (table + 1 > a_.pcode_limit ? "This predict will need to be split into parts across several runs."
                                                          : "This predict may work if all other PREDICT statements are omitted."));
    st.status() = -5;
    return;
  }
  std::fill(wsum_.begin(), wsum_.end(), 0.0);
  // 6. The cells.
  CellWalk w;
  w.statement = n;
  w.pvals = workdp::pvals.view();
  w.lead = parallel ? -1 : st.parallel();
  w.nfactors = workin::nfinmd;
  w.pdata = kv::RealView(cell_.data(), static_cast<int64_t>(cell_.size()));
  // One averaging cell of weight wt into prediction p; false stops the
  // statement.
  auto form = [&](int32_t p, double wt) {
    row_.clear();
    if (!term_loop()) return false;
    if (row_.count() > 0 && row_.key(row_.count()) > a_.neq) {
      zkverror("Internal error: Invalid PREDICT design!", errlev::kError);
      std::string line = " Internal error: Invalid PREDICT design for value " + I0(p);
      for (int32_t k = 1; k <= row_.count(); ++k) line += " " + I0(row_.key(k));
      log(line);
      for (int32_t s = 1; s <= workin::npred; ++s) Statement(s).status() = -4;
      abandoned_ = true;
      invalid_design_ = true;
      return false;
    }
    if (a_.pcode(2 * p) == 0 && row_.count() > 0) a_.pcode(2 * p) = variances_only ? p : first;
    return store_row(p, wt);
  };
  if (present) {
    // Predictions numbered by classify cell and trait; every averaging
    // cell of a classify cell adds into its prediction.
    for (int64_t p = first; p < first + table; ++p) {
      a_.pcode(2 * p - 1) = 0;
      a_.pcode(2 * p) = 0;
    }
    int64_t c = 0;
    do {
      zkvprm(w);
      ++c;
      for (int32_t t = 1; t <= T; ++t) {
        set_trait(t);
        if (assoc_.active()) assoc_.fix_outer(cell_);
        const int32_t p = static_cast<int32_t>(first + (c - 1) * T + t - 1);
        bool go = true;
        present_.cells(cell_, [&](double wt) { return go = form(p, wt); });
        if (!go) return;
      }
    } while (w.done == 0);
    workin::npvals = static_cast<int32_t>(first + table - 1);
  } else {
    do {
      zkvprm(w);
      for (int32_t t = 1; t <= T; ++t) {
        set_trait(t);
        if (assoc_.active()) assoc_.fix_outer(cell_);
        const int32_t p = workin::npvals + 1;
        if (p > a_.pcode_limit) {
          if (dbg_) log("PCODE overflow: Limit to " + I0(a_.pcode_limit) + " predictions");
          st.status() = -5;
          return;
        }
        a_.pcode(2 * p - 1) = 0;
        a_.pcode(2 * p) = 0;
        workin::npvals = p;
        if (!form(p, 1.0)) return;
      }
    } while (w.done == 0);
  }
  if (notice_record_ > 0) {
    const int32_t k = notice_record_;
    pvs(" Notice: In averaging " + entry_name(base_record(k).FACT()) + " with " +
        I0(facode::flevel(base_record(k).FACT())) + " levels for PREDICT " + I(n, 3));
    pvs(std::string(10, ' ') + "any excess weights are ignored and any shortfall are treated as ZERO.");
  }
  // 7. The last prediction of this statement (and, for variances only, one more).
  const int32_t last = workin::npvals;
  st.debug() = last;
  const int64_t npred = last - first + 1;
  if (variances_only) {
    const int32_t p = last + 1;
    int32_t nonzero = 0;
    for (int32_t e = 1; e <= a_.neq; ++e)
      if (wsum_[static_cast<size_t>(e)] != 0.0) ++nonzero;
    if (p > a_.pcode_limit || workin::lenpd + int64_t{nonzero} > pool_capacity()) {
      st.status() = p > a_.pcode_limit ? -5 : -3;
      return;
    }
    workin::npvals = p;
    a_.pcode(2 * p - 1) = 0;
    a_.pcode(2 * p) = p;
    for (int32_t e = 1; e <= a_.neq; ++e)
      if (wsum_[static_cast<size_t>(e)] != 0.0) savecol(e, p, wsum_[static_cast<size_t>(e)]);
  }
  workin::lenprc += profile_share(npred, variances_only);
  if (dbg_) zkvtme(a_.dvmdlu, "PRrowEnd");
}

int32_t Design::run() {
  a_.nerrors = 0;
  a_.invalid = 0;
  invalid_design_ = false;
  failed_ = false;
  stop_ = false;
  if (!initialise()) return 0;
  // 4. The association, named in the first statement.
  if (workin::npred >= 1 && Statement(1).assoc() != 0) {
    assoc_.pvslu = a_.pvslu;
    assoc_.logunit = a_.dvmdlu;
    assoc_.neq = a_.neq;
    assoc_.error_code = [this](int32_t c) { error_code(c); };
    assoc_.main_term = main_term_of();
    assoc_.nrec = &nrec_;
    assoc_.setup(a_.debug);
  }
  if (set_up_present() != 0) return 1;
  if (data_pass() != 0) return 1;
  // Nesting errors: no prediction is formed.
  if (assoc_.errors() > 0) {
    for (int32_t n = 1; n <= workin::npred; ++n) Statement(n).status() = status::kSkipped;
    return 0;
  }
  cell_.assign(static_cast<size_t>(std::max(a_.lbin, 0) + 1), kMissing);
  if (a_.dvmdlu > 0) zkvtme(a_.dvmdlu, " PRstart");
  for (int32_t n = 1; n <= workin::npred; ++n) {
    if (Statement(n).status() < 0) continue;
    statement(n);
    if (invalid_design_ || failed_) return 1;
    if (stop_) return 0;
  }
  // 8. Report a large table and decide on tracing.
  if (workin::npvals > 10000)
    units::write_line(units::kScreen, kv::ffmt::list(workin::npvals) + kv::ffmt::list(workin::lenpd));
  bool debug = a_.debug;
  for (int32_t n = 1; n <= workin::npred; ++n)
    if (Statement(n).status() >= 0 && dbg_) debug = true;
  if (debug && a_.dvmdlu > 0 && (a_.neq < 100 || workin::lenpd < a_.neq + 200))
    zkvpvd(ecode::pvdsgn, 1, a_.neq, a_.dvmdlu);
  if (assoc_.active() && assoc_.block().n2 > 0) a_.association = assoc_.block();
  if (a_.invalid > 0) {
    zkverror("Invalid levels specified for sqrt/log/exp/inv functions.", errlev::kError);
    pvs(" Warning: " + I(a_.invalid, 6) + " invalid arguments to sqrt(), log(), exp() and/or inv() model terms");
    pvs(std::string(10, ' ') + "have been given the result ZERO.");
  }
  return 0;
}

}  // namespace

int32_t zkvprd(PrdArgs& a) {
  workin::npvals = 0;
  workin::lenprc = 0;
  Design d(a);
  return d.run();
}

}  // namespace kv::predict
