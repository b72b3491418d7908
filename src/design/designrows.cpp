// Design rows of the mixed-model equations, one per record and trait.
//
// Each row is built in a small scratch buffer, term by term, and copied to
// the design area when it is complete: the response entry, the optional
// leading block, then the entries of every term in the order of the term
// list.  A term's entries are formed component by component (first
// component fastest).  The end of the design area is checked after every
// term.  The missing-value policy decides at the end of a row whether the
// row stays, loses its response, or goes.
//
// Before: records stored, terms set up.  After: rows, row starts, weights;
// notices on the listing; faults in DesignArgs::ifault and fault_text.
#include "design/designrows.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "datain/mbf.h"
#include "datain/recordstore.h"
#include "design/aidsum.h"
#include "design/qtlinterval.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/records.h"
#include "foundation/termkinds.h"
#include "foundation/units.h"
#include "pedigree/markers.h"

namespace units = kv::units;
using kv::ffmt::I;
using kv::ffmt::I0;

namespace {

// Kind codes of the term table (model functions and keyword terms).
namespace kind = ::tkind;

// Single-precision constants, widened.
constexpr double kTiny = static_cast<double>(1e-8f);
constexpr double kPi = static_cast<double>(3.14159265358979f);
constexpr double kTwoPi = static_cast<double>(6.28318530717959f);

constexpr int32_t kMaxFields = 200;
constexpr int32_t kNotesPerTerm = 4;
constexpr int32_t kMaxComponents = 32;

int32_t& inter(int32_t k, int32_t t) { return facode::inter(k, t); }
std::string name_of(int32_t t) { return std::string(alphacommon::factor(t).trimmed()); }
int32_t trunc_level(double v) {
  if (!(std::abs(v) < 2.0e9)) return v > 0 ? 2000000000 : -2000000000;
  return static_cast<int32_t>(v);
}

// A growable list of (equation, coefficient) pairs with 1-based views over
// it, so that the entry routines write into it as into the design area.
struct Pairs {
  std::vector<double> c;
  std::vector<int32_t> e;
  int32_t n = 0;
  void reserve(int32_t extra) {
    const size_t need = static_cast<size_t>(n + extra + 1);
    if (c.size() < need) [[unlikely]]
      grow(need);
  }
  [[gnu::noinline, gnu::cold]] void grow(size_t need) {
    c.resize(need * 2);
    e.resize(need * 2);
  }
  kv::RealView cv() { return kv::RealView(c.data(), static_cast<int64_t>(c.size())); }
  kv::IntView ev() { return kv::IntView(e.data(), static_cast<int64_t>(e.size())); }
  [[gnu::always_inline]] void push(int32_t eq, double v) {
    reserve(1);
    ++n;
    c[static_cast<size_t>(n - 1)] = v;
    e[static_cast<size_t>(n - 1)] = eq;
  }
};

// What a term contributes with, fixed for the whole call.
struct TermPlan {
  int32_t t = 0;
  int32_t base = 0;  // its equation base
  double w = 1.0;    // the weight of a weighted-addition term
  bool is_and = false;
  bool quiet = false;  // its missing values are not noted (sub-model)
  int32_t ncomp = 0;
  std::array<int32_t, kMaxComponents> comps{};
  // The common components, formed without the general walk: a factor or
  // covariate reading one column, and mu.
  enum class Simple : uint8_t { none, factor, covariate, mu };
  std::array<Simple, kMaxComponents> simple{};
  std::array<int32_t, kMaxComponents> column{};  // the column a simple component reads
  std::array<int32_t, kMaxComponents> size{};    // component sizes
  std::array<double, kMaxComponents> centre{};   // a simple covariate's constant
  bool all_simple = false;                       // every component is a common one
};

// The state of one call.
class Former {
 public:
  explicit Former(DesignArgs& a) : a_(a) {}
  void run();

 private:
  // Value of record column c (column 0: the trait).
  double col(int32_t c) const { return a_.dvec(c + 1); }
  bool is_missing(double v) const { return v == a_.missing; }
  void note(int32_t field);
  // Column cj as one covariate entry (n = 1) or as a level of n, a missing
  // value noted and entering nothing.
  void column_entry(int32_t cj, int32_t n);
  void flatten(int32_t t, std::array<int32_t, kMaxComponents>& out, int32_t& n) const;
  bool excluded(int32_t t) const;
  double response(int32_t t, double y);
  // Entries of one component into comp_ (offsets 1..size); false switches
  // the whole term off for this record.
  bool component(int32_t c);
  int32_t term(const TermPlan& plan);  // 0, or a fault was set
  bool simple_term(const TermPlan& plan);
  void plan_terms();
  void trace_term(const TermPlan& plan);
  void trace_row(double weight);
  void fault(int32_t code, const std::string& text) {
    a_.ifault = code;
    a_.fault_text = text.substr(0, 60);
  }
  void misspecified(int32_t t, int32_t size);
  bool identifier_ok(int32_t c, int32_t l);
  bool area_full() {
    return a_.lyxz + row_.n > a_.maxpos && out_of_area();
  }
  bool out_of_area();
  void reorder();
  void verify_row();
  void drop_record(int32_t trait);
  void notices();

  DesignArgs& a_;
  Pairs row_;            // the row being formed: entry 1 is the response
  Pairs comp_;           // one component's entries
  int32_t r_ = 0;        // record
  int32_t trait_ = 0;    // trait
  bool ymiss_ = false;   // the row's response is missing
  int32_t ordinal_ = 0;  // ordinal of the counted missing response, 0 none
  bool reorder_ = false;
  std::array<int32_t, kNotesPerTerm> term_notes_{};
  int32_t nterm_notes_ = 0;
  std::vector<int32_t> row_notes_;
  bool term_quiet_ = false;      // missing values of this term are not noted
  bool with_missing_y_ = false;  // the row met missing design values with a missing response
  // Counts of the call.
  int32_t nmiss_y_ = 0;
  int32_t dropped_ = 0;
  int32_t out_of_order_ = 0;
  int32_t invalid_pow_ = 0;
  int32_t removed_ = 0;
  int32_t annulled_ = 0;
  bool missing_with_y_ = false;
  std::vector<int32_t> field_missing_;
  std::vector<int32_t> last_record_, running_;
  std::vector<TermPlan> plans_;
  std::vector<char> is_mu_;  // per term: a constant named "mu"
  std::vector<double> bis_values_;
};

void Former::note(int32_t field) {
  if (term_quiet_) return;
  for (int32_t i = 0; i < nterm_notes_; ++i)
    if (term_notes_[static_cast<size_t>(i)] == field) return;
  if (nterm_notes_ < kNotesPerTerm) term_notes_[static_cast<size_t>(nterm_notes_++)] = field;
}

void Former::column_entry(int32_t cj, int32_t n) {
  const double v = col(cj);
  if (is_missing(v)) {
    note(cj);
    return;
  }
  if (n == 1) {
    if (v != 0.0) comp_.push(1, v);
  } else {
    const int32_t l = trunc_level(v);
    if (l >= 1 && l <= n) comp_.push(l, 1.0);
  }
}

// Components of term t, first component first: an interaction node (nlev 0,
// first field positive) stands for its two components; a variance-model
// term for its argument; every other term for itself.
void Former::flatten(int32_t t, std::array<int32_t, kMaxComponents>& out, int32_t& n) const {
  for (const int32_t c : design_components(t))
    if (n < kMaxComponents) out[static_cast<size_t>(n++)] = c;
}

// A term with a variance-model component whose argument is 0 takes no
// equations.
bool Former::excluded(int32_t t) const {
  if (t < 1 || t > facode::nfact) return true;
  if (inter(1, t) == kind::kVarianceModel && inter(3, t) == 0) return true;
  if (facode::nlev(t) == 0 && inter(1, t) > 0)
    return excluded(inter(1, t)) || (inter(2, t) > 0 && excluded(inter(2, t)));
  return false;
}

double Former::response(int32_t t, double y) {
  const int32_t yt = static_cast<size_t>(t - 1) < a_.yterm.size() ? a_.yterm[static_cast<size_t>(t - 1)] : 0;
  if (yt < 1 || yt > facode::nfact) return y;
  const double c = facode::faconst(yt);
  const double miss = a_.missing;
  const bool ym = is_missing(y);
  switch (inter(1, yt)) {
    case kind::kPower: {
      if (ym) return y;
      const int32_t p = inter(4, yt);
      const double v = y + c;
      if (p == 1000) return v;
      if (p == 2000) return v * v;
      if (p == 3000) return v * v * v;
      if (v > kTiny) return std::pow(v, static_cast<double>(static_cast<float>(p) * 0.001f));
      if (std::abs(v) <= kTiny) return 0.0;
      ++invalid_pow_;
      return miss;
    }
    case kind::kLess:
      return ym ? y : (y < c ? 1.0 : 0.0);
    case kind::kGreater:
      return ym ? y : (y > c ? 1.0 : 0.0);
    case kind::kLog:
      return ym ? y : (y + c > 0.0 ? std::log(y + c) : miss);
    case kind::kInv:
      return ym ? y : (y + c != 0.0 ? 1.0 / (y + c) : miss);
    case kind::kExp:
      return ym ? y : (std::abs(y + c) <= 35.0 ? std::exp(y + c) : miss);
    case kind::kSqrt:
      return ym ? y : (y + c >= 0.0 ? std::sqrt(y + c) : miss);
    case kind::kCos:
      return ym ? y : std::cos(2.0 * kPi * y / c);
    case kind::kSin:
      return ym ? y : std::sin(2.0 * kPi * y / c);
    case kind::kAbs:
      return ym ? y : std::abs(y);
    case kind::kAt:
      return std::abs(y - inter(4, yt)) < kTiny ? 1.0 : 0.0;
    case kind::kDeviation: {
      const int32_t yc = a_.ycol[static_cast<size_t>(t - 1)];
      return std::abs(y - a_.summary(4 * (yc - 1) + 2)) / 3.0;
    }
    case kind::kGrouped:
      if (facode::ntrt > 1) return groupfac(y, a_.x.sub(inter(2, yt)), inter(4, yt)) == t ? 1.0 : 0.0;
      return y;
    case kind::kSubset: {
      const int32_t base = facode::nlev(yt) >= 1 ? yt : 0;
      if (base == 0 || facode::flevel(yt) <= 1) return y;
      const int32_t c2 = inter(3, yt) + inter(4, yt);
      return c2 >= 1 && c2 <= a_.lbin ? col(c2) : y;
    }
    case 1:
      if (facode::ntrt > 1 && a_.yterm.size() >= 1 && a_.yterm.front() == a_.yterm.back()) return y == t ? 1.0 : 0.0;
      return y;
    default:
      return y;
  }
}

// The component's entries, with offsets 1..size, into comp_.
bool Former::component(int32_t c) {
  comp_.n = 0;
  const int32_t n = facode::flevel(c);
  const int32_t k1 = inter(1, c);
  const int32_t third = inter(3, c);
  const int32_t fourth = inter(4, c);
  const int32_t nlev = facode::nlev(c);
  const double cc = facode::faconst(c);
  comp_.reserve(std::max(n, 1) + 4);
  auto cv = comp_.cv();
  auto ev = comp_.ev();
  // The level of a component reading one column; for others the trait.
  auto level_of = [&](int32_t column, bool& miss) {
    miss = false;
    if (column < 1 || column > a_.lbin) return trait_;
    const double v = col(column);
    if (is_missing(v)) {
      miss = true;
      note(column);
      return 0;
    }
    return trunc_level(v);
  };
  const int32_t c1 = third + 1;
  bool miss = false;

  switch (k1) {
    case kind::kAt:
    case kind::kHsCondition: {
      int32_t level = trait_;
      if (nlev >= 1 && c1 >= 1 && c1 <= a_.lbin) {
        const double v = col(c1);
        if (is_missing(v)) return false;
        level = trunc_level(v + 1e-6);
      }
      if (level == fourth || (k1 == kind::kHsCondition && level == 1)) {
        comp_.push(1, 1.0);
        return true;
      }
      return false;
    }
    case kind::kZero:
      return true;
    case kind::kVarianceModel:
      // A variance model on a term (ar1(A), us(Trait)) takes the entries of
      // that term; its third field names the term, not a column.  Its own
      // size stays the stride of the components after it.
      if (third > 0 && third != c) return component(third);
      break;
    case kind::kIdentity: {
      const int32_t l = level_of(nlev >= 1 ? c1 : 0, miss);
      if (miss || !identifier_ok(c, l)) return true;
      if (l >= 1 && l <= n) comp_.push(l, 1.0);
      return true;
    }
    case kind::kReference: {
      const int32_t l = level_of(c1, miss);
      if (!miss && l != fourth) aixfac(cv, ev, comp_.n, 1, -1, l, n, 1.0, 0);
      return true;
    }
    case kind::kConstant:
      if (n > 1)
        aixfac(cv, ev, comp_.n, 1, -1, trait_, n, 1.0, 0);
      else
        comp_.push(1, is_mu_[static_cast<size_t>(c)] ? 1.0 : static_cast<double>(trait_));
      return true;
    case kind::kSin:
    case kind::kCos:
    case kind::kSqrt:
    case kind::kExp:
    case kind::kInv:
    case kind::kLog:
    case kind::kGreater:
    case kind::kLess: {
      const int32_t cols = std::max(1, nlev);
      for (int32_t j = 1; j <= cols; ++j) {
        const int32_t cj = third + j;
        const double v = cj >= 1 && cj <= a_.lbin ? col(cj) : trait_;
        if (is_missing(v)) {
          note(cj);
          continue;
        }
        double f = 0.0;
        bool ok = true;
        switch (k1) {
          case kind::kSin:
            f = std::sin(kTwoPi * v / cc);
            break;
          case kind::kCos:
            f = std::cos(kTwoPi * v / cc);
            break;
          case kind::kSqrt:
            ok = v + cc >= 0.0;
            if (ok) f = std::sqrt(v + cc);
            break;
          case kind::kExp:
            ok = std::abs(v + cc) <= 35.0;
            if (ok) f = std::exp(v + cc);
            break;
          case kind::kInv:
            ok = v + cc != 0.0;
            if (ok) f = 1.0 / (v + cc);
            break;
          case kind::kLog:
            ok = v + cc > 0.0;
            if (ok) f = std::log(v + cc);
            break;
          case kind::kGreater:
            f = v > cc ? 1.0 : 0.0;
            break;
          default:
            f = v < cc ? 1.0 : 0.0;
            break;
        }
        if (!ok) {
          note(cj);
          continue;
        }
        comp_.push(j, f);
      }
      return true;
    }
    case kind::kPower: {
      for (int32_t j = 1; j <= std::max(1, nlev); ++j) {
        const int32_t cj = third + j;
        const double v = col(cj);
        if (is_missing(v)) continue;
        const double u = v + cc;
        double f = 0.0;
        if (fourth == 1000)
          f = u;
        else if (fourth == 2000)
          f = u * u;
        else if (fourth == 3000)
          f = u * u * u;
        else if (u < 1e-9) {
          ++invalid_pow_;
          continue;
        } else if (fourth == -1000)
          f = 1.0 / u;
        else
          f = std::pow(u, static_cast<double>(static_cast<float>(fourth) * 0.001f));
        if (f != 0.0) comp_.push(j, f);
      }
      return true;
    }
    case kind::kSpline:
    case kind::kPolynomial:
    case kind::kLegendre:
    case kind::kUserBasis:
    case kind::kDeviation:
    case kind::kBasisList:
    case kind::kFacOf: {
      if (k1 == kind::kFacOf && third > a_.lbin) {
        const int32_t ca = third / 1000;
        const int32_t cb = third % 1000 + 1;
        bool gone = false;
        for (int32_t cx : {ca, cb})
          if (cx >= 1 && cx <= a_.lbin && is_missing(col(cx))) {
            note(cx);
            gone = true;
          }
        if (gone) return true;
      } else if (c1 >= 1 && c1 <= a_.lbin && is_missing(col(c1))) {
        note(c1);
        return true;
      }
      const int32_t level = c1 >= 1 && c1 <= a_.lbin ? trunc_level(col(c1)) : trait_;
      int32_t nmiss = 0;
      if (aixspl(a_.x, ev, comp_.n, k1, n, inter(2, c), a_.kzbkey, a_.xi, r_, level, 0, nmiss, a_.missing, cv) != 0) {
        fault(r_, "Faulted forming design matrix");
        return true;
      }
      if (nmiss > 0) note(c1);
      return true;
    }
    case kind::kMissingTerm:
      if (ymiss_ && ordinal_ > 0) comp_.push(ordinal_, -1.0);
      return true;
    case kind::kUnits: {
      const int32_t l = level_of(nlev >= 1 ? c1 : 0, miss);
      if (miss || l < 1 || (fourth > 0 && l != fourth)) return true;
      auto& last = last_record_[static_cast<size_t>(c)];
      auto& count = running_[static_cast<size_t>(c)];
      if (last != r_) {
        last = r_;
        ++count;
      }
      if (count > n) {
        misspecified(c, n);
        a_.ifault = 9;
        return true;
      }
      comp_.push(count, 1.0);
      return true;
    }
    case kind::kMovingAverage: {
      int32_t l = r_;
      if (third != 0) l = level_of(c1, miss);
      if (miss) return true;
      aixfac(cv, ev, comp_.n, 1, -1, l, n, 1.0, 0);
      aixfac(cv, ev, comp_.n, 1, -1, l + 1, n, 1.0, 0);
      return true;
    }
    case kind::kOutlier:
      if (r_ == fourth && trait_ == inter(2, c)) comp_.push(1, 1.0);
      return true;
    case kind::kMarker: {
      const int32_t id = level_of(c1, miss);
      if (miss) return true;
      const double v = a_.mkrdta > 50 ? snp(id, fourth, &a_.xi(a_.mkrdta)) : a_.missing;
      if (is_missing(v))
        note(c1);
      else if (v != 0.0)
        comp_.push(1, v);
      return true;
    }
    case kind::kGrouped: {
      if (is_missing(col(c1))) {
        note(c1);
        return true;
      }
      const int32_t g = groupfac(col(c1), a_.x.sub(inter(2, c)), fourth);
      if (g >= 1) comp_.push(g, 1.0);
      return true;
    }
    case kind::kSubset: {
      if (nlev <= 1) {
        if (is_missing(col(c1))) {
          note(c1);
          return true;
        }
        const int32_t p = subsetfac(col(c1), a_.x.sub(inter(2, c)), fourth);
        if (p >= 1) comp_.push(p, 1.0);
        return true;
      }
      if (inter(2, c) != 0) {
        fault(r_, "Faulted forming design matrix");
        return true;
      }
      column_entry(third + fourth, n);
      return true;
    }
    case kind::kContrast: {
      const int32_t l = level_of(c1, miss);
      if (!miss && l >= 1 && l <= fourth) {
        const double v = a_.x(inter(2, c) + l - 1);
        if (v != 0.0) comp_.push(1, v);
      }
      return true;
    }
    case kind::kQtl: {
      const double v1 = col(c1);
      const double v2 = c1 + 1 <= a_.lbin ? col(c1 + 1) : 0.0;
      const double ca = slot_real(inter(2, c));
      const double cd = slot_real(fourth);
      // A missing second marker matters only when it carries a weight.
      if (is_missing(v1) || (cd != 0.0 && is_missing(v2))) return true;
      const double v = ca * v1 + (cd != 0.0 ? cd * v2 : 0.0);
      if (v != 0.0) comp_.push(1, v);
      return true;
    }
    case kind::kVec: {
      column_entry(third + trait_, n);
      return true;
    }
    case kind::kLevelMap:
    case kind::kFamily: {
      const int32_t l = level_of(c1, miss);
      const int32_t m = inter(2, c);
      if (miss || m < 1 || l <= 0 || l > a_.kzbkey(3 * m)) return true;
      int32_t mapped = 0;
      if (k1 == kind::kLevelMap) {
        const double v = a_.x(a_.kzbkey(3 * m - 1) + l);
        if (is_missing(v)) {
          note(c1);
          return true;
        }
        mapped = trunc_level(v);
      } else {
        mapped = a_.xi(a_.kzbkey(3 * m - 2) + l);
      }
      if (mapped >= 1) comp_.push(mapped, 1.0);
      return true;
    }
    case kind::kBisquare: {
      const int32_t cy = fourth;
      const double vx = col(c1);
      const double vy = cy >= 1 && cy <= a_.lbin ? col(cy) : 0.0;
      if (is_missing(vx) || is_missing(vy)) {
        if (is_missing(vx)) note(c1);
        if (is_missing(vy)) note(cy);
        return true;
      }
      const BisquareLayout* layout = nullptr;
      if (a_.bisquare_layout) {
        layout = a_.bisquare_layout(c);
      } else {
        const BisquareLayout& kept = ::bisquare_layout(c);  // as the set-up left it
        if (kept.total > 0) layout = &kept;
      }
      if (layout == nullptr || layout->total < n) {
        fault(r_, "Faulted forming design matrix");
        return true;
      }
      bis_values_.resize(static_cast<size_t>(layout->total));
      bisqubasisfun(*layout, vx, vy, kv::RealView(bis_values_.data(), layout->total));
      for (int32_t k = 1; k <= n; ++k)
        if (bis_values_[static_cast<size_t>(k - 1)] != 0.0) comp_.push(k, bis_values_[static_cast<size_t>(k - 1)]);
      return true;
    }
    default:
      break;
  }

  // Data terms and the remaining kinds that read columns.
  if (k1 == kind::kHelmert || (nlev >= 1 && fourth == kind::kHelmert)) {
    const int32_t l = level_of(c1, miss);
    if (!miss) aihelm(cv, ev, comp_.n, l, n, 1.0, 0);
    return true;
  }
  if (nlev == 1 || (nlev == 0 && k1 < 0 && c1 >= 1)) {
    const double v = col(c1);
    if (is_missing(v)) {
      note(c1);
      return true;
    }
    if (n == 1 && k1 >= 0 && inter(2, c) != -1) {
      // A covariate, centred on its constant: every value enters as v - c.
      const double u = v - cc;
      if (u != 0.0) comp_.push(1, u);
      return true;
    }
    const int32_t l = trunc_level(v);
    if (!identifier_ok(c, l)) return true;
    aixfac(cv, ev, comp_.n, 1, -1, l, n, 1.0, 0);
    return true;
  }
  if (nlev > 1 && k1 >= 0) {
    if (n == nlev) {
      for (int32_t j = 1; j <= nlev; ++j) {
        const double v = col(third + j);
        if (is_missing(v)) {
          note(third + j);
          continue;
        }
        const double u = v - cc;
        if (u != 0.0) comp_.push(j, u);
      }
      return true;
    }
    if (n % nlev == 0) {
      const int32_t m = n / nlev;
      for (int32_t j = 1; j <= nlev; ++j) {
        const double v = col(third + j);
        if (is_missing(v)) {
          note(third + j);
          continue;
        }
        const int32_t l = trunc_level(v);
        if (l >= 1 && l <= m) comp_.push((j - 1) * m + l, 1.0);
      }
      return true;
    }
  }
  units::write_line(a_.dvmdlu, I(c, 3) + " " + kv::ffmt::A(name_of(c), 12) + I(nlev, 8) + I(n, 8) + I(k1, 8) +
                                   I(inter(2, c), 8) + I(third, 8) + I(fourth, 8) + I(0, 8) + I(0, 8) +
                                   kv::ffmt::F(cc, 8, 3) + kv::ffmt::F(0.0, 8, 3));
  fault(r_, "Faulted forming design matrix");
  return true;
}

// The misspecification lines, on the listing and the screen log.
// A recoded pedigree identifier (second field -1) must lie within the
// pedigree; otherwise the design stops.  The fault code is the number of
// rows made, at least 1, so that a stop at the first record is not taken
// for success.
bool Former::identifier_ok(int32_t c, int32_t l) {
  if (inter(2, c) != -1 || l <= a_.nan) return true;
  units::write_line(units::kListing, "Recoded pedigree identifier " + I0(l) + " in data record " + I0(r_) +
                                         " exceeds maximum (" + I0(a_.nan) +
                                         ") Maybe you should use the DATA_FILE_NAME line option !RECODE");
  a_.ifault = std::max(a_.nrow, 1);
  return false;
}

void Former::misspecified(int32_t t, int32_t size) {
  for (int u : {static_cast<int>(units::kListing), a_.dvmdlu}) {
    units::write_line(u, " Error:   Misspecification of model term " + name_of(t));
    units::write_line(u, "Actual number of levels exceeds the number declared [" + I0(size) + "]");
    units::write_line(u, "after processing " + I0(r_) + " of " + I0(a_.mrow) + " records.");
  }
}

// A term whose components are all common ones (mu, a factor or a covariate
// reading one column) gives at most one entry: the equation and coefficient
// that the general walk below would build, formed without it.  False, with
// nothing appended, for a missing value, a level above its factor's size or
// an entry beyond the term's block: the general walk then notes or faults.
inline bool Former::simple_term(const TermPlan& plan) {
  int32_t eq = plan.base;
  double coef = 1.0;
  int32_t prod = 1;
  bool none = false;
  for (int32_t k = 0; k < plan.ncomp; ++k) {
    const size_t kk = static_cast<size_t>(k);
    int32_t e = 1;
    double f = 1.0;
    if (plan.simple[kk] != TermPlan::Simple::mu) {
      const double v = col(plan.column[kk]);
      if (is_missing(v)) return false;
      if (plan.simple[kk] == TermPlan::Simple::covariate) {
        f = v - plan.centre[kk];
        if (f == 0.0) none = true;
      } else {
        e = trunc_level(v);
        if (e > plan.size[kk]) return false;
        if (e < 1) none = true;
      }
    }
    // The first component places the entry, the later ones shift and scale
    // it, in the order the general walk does.
    if (k == 0) {
      eq += e;
      coef = f;
    } else {
      eq += (e - 1) * prod;
      coef *= f;
    }
    prod *= std::max(1, plan.size[kk]);
  }
  if (plan.is_and) reorder_ = true;
  if (none) return true;
  if (eq > plan.base + facode::flevel(plan.t)) return false;
  if (plan.w != 1.0) coef *= plan.w;
  row_.push(eq, coef);
  return true;
}

// The entries of term t on base b appended to the row; a fault code
// returned when the design must stop.
int32_t Former::term(const TermPlan& plan) {
  const int32_t t = plan.t;
  const int32_t base = plan.base;
  const double w = plan.w;
  const int32_t ncomp = plan.ncomp;
  const auto& comps = plan.comps;
  if (plan.is_and) reorder_ = true;
  nterm_notes_ = 0;
  term_quiet_ = plan.quiet;
  const int32_t start = row_.n;
  if (a_.debug && a_.nrow < 2) trace_term(plan);
  bool off = false;
  int32_t prod = 1;
  for (int32_t k = 0; k < ncomp; ++k) {
    const int32_t c = comps[static_cast<size_t>(k)];
    // A common component with one entry or none goes straight to the row.
    const auto simple = plan.simple[static_cast<size_t>(k)];
    if (simple != TermPlan::Simple::none) {
      int32_t e = 0;
      double f = 0.0;
      bool general = false;
      if (simple == TermPlan::Simple::mu) {
        e = 1;
        f = 1.0;
      } else {
        const double v = col(plan.column[static_cast<size_t>(k)]);
        if (is_missing(v)) {
          general = true;
        } else if (simple == TermPlan::Simple::covariate) {
          f = v - plan.centre[static_cast<size_t>(k)];
          e = f != 0.0 ? 1 : 0;
        } else {
          const int32_t l = trunc_level(v);
          if (l > plan.size[static_cast<size_t>(k)]) general = true;
          e = l >= 1 ? l : 0;
          f = 1.0;
        }
      }
      if (!general) {
        const int32_t p = row_.n - start;
        if (e == 0) {
          row_.n = start;
        } else if (k == 0) {
          row_.push(base + e, f);
        } else {
          const int32_t shift = (e - 1) * prod;
          for (int32_t i = start; i < start + p; ++i) {
            row_.e[static_cast<size_t>(i)] += shift;
            row_.c[static_cast<size_t>(i)] *= f;
          }
        }
        prod *= std::max(1, plan.size[static_cast<size_t>(k)]);
        continue;
      }
    }
    const bool on = component(c);
    if (a_.ifault != 0) return a_.ifault;
    if (!on) {
      off = true;
      break;
    }
    const int32_t p = row_.n - start;
    if (k == 0) {
      for (int32_t i = 1; i <= comp_.n; ++i)
        row_.push(base + comp_.e[static_cast<size_t>(i - 1)], comp_.c[static_cast<size_t>(i - 1)]);
    } else if (comp_.n == 0 || p == 0) {
      row_.n = start;
    } else {
      // Replicate the entries so far once per entry of this component, the
      // component's blocks outermost, so that ascending order is kept.
      row_.reserve(p * (comp_.n - 1));
      for (int32_t j = comp_.n; j >= 1; --j) {
        const int32_t shift = (comp_.e[static_cast<size_t>(j - 1)] - 1) * prod;
        const double f = comp_.c[static_cast<size_t>(j - 1)];
        for (int32_t i = p; i >= 1; --i) {
          const size_t from = static_cast<size_t>(start + i - 1);
          const size_t to = static_cast<size_t>(start + (j - 1) * p + i - 1);
          row_.e[to] = row_.e[from] + shift;
          row_.c[to] = row_.c[from] * f;
        }
      }
      row_.n = start + p * comp_.n;
    }
    prod *= std::max(1, facode::flevel(c));
  }
  if (off) {
    row_.n = start;
    nterm_notes_ = 0;
  }
  if (row_.n > start) {
    int32_t top = 0;
    for (int32_t i = start + 1; i <= row_.n; ++i) top = std::max(top, row_.e[static_cast<size_t>(i - 1)]);
    if (top > base + facode::flevel(t)) {
      zkverror("Failed to properly form design for " + name_of(t), errlev::kError);
      misspecified(t, facode::flevel(t));
      a_.ifault = 9;
      return 9;
    }
    if (w != 1.0)
      for (int32_t i = start + 1; i <= row_.n; ++i) row_.c[static_cast<size_t>(i - 1)] *= w;
  }
  // Missing values of this term.
  for (int32_t i = 0; i < nterm_notes_; ++i) {
    const int32_t f = term_notes_[static_cast<size_t>(i)];
    if (ymiss_ && a_.mvinclude >= 0) {
      with_missing_y_ = true;
      continue;
    }
    if (a_.mvinclude == 0 && a_.dvmdlu == units::kLog)
      units::write_line(units::kLog, " Missing Value in Design: record" + I(r_, 8) + " Field" + I(f, 4) + "  " +
                                         (f >= 1 && f <= facode::nfact ? name_of(f) : std::string()));
    if (std::find(row_notes_.begin(), row_notes_.end(), f) == row_notes_.end()) row_notes_.push_back(f);
  }
  return 0;
}

// Debug traces of the first rows: each term's weight and base, and its
// components with their fields.
void Former::trace_term(const TermPlan& plan) {
  using kv::ffmt::list;
  const int32_t t = plan.t;
  if (a_.nrow == 0)
    units::write_line(a_.dvmdlu, "Factor Weight " + list(t) + list(plan.w) + list(a_.lyxz + row_.n) + list(plan.base) +
                                     list(facode::flevel(t)) + list(facode::nlev(t)));
  for (int32_t k = 0; k < plan.ncomp; ++k) {
    const int32_t c = plan.comps[static_cast<size_t>(k)];
    units::write_line(a_.dvmdlu, I(a_.nrow + 1, 5) + I(c, 5) + I(facode::nlev(c), 5) + I(facode::flevel(c), 7) +
                                     I(inter(1, c), 7) + I(inter(2, c), 7) + I(inter(3, c), 7) + I(inter(4, c), 7) +
                                     kv::ffmt::F(plan.w, 10, 3));
  }
}

// Debug listing of a row: record, weight, then (coefficient, equation) pairs.
void Former::trace_row(double weight) {
  const int32_t every = std::max(1, (a_.mrow + 100) / 10);
  if (r_ > 9 && r_ % every != 0) return;
  std::string line = I(r_, 9) + kv::ffmt::F(weight, 7, 1);
  for (int32_t i = 1; i <= row_.n; ++i)
    line += kv::ffmt::F(row_.c[static_cast<size_t>(i - 1)], 7, 1) + I(row_.e[static_cast<size_t>(i - 1)], 7);
  units::write_line(a_.dvmdlu, line);
}

// The fault of a row that passes the end of the design area (true).
bool Former::out_of_area() {
  units::write_line(a_.dvmdlu, "Increase workspace [-Ss option]: at data line " + I0(r_) + " " + I0(a_.lyxz + row_.n) +
                                   " " + I0(a_.maxpos) + " " + I0(a_.x.size()));
  fault(std::max(a_.nrow, 1), "Out of memory: forming design");
  return true;
}

// Puts the term entries (from entry 2) in ascending order, adding the
// coefficients of equal equations.
void Former::reorder() {
  int32_t n = row_.n;
  auto& e = row_.e;
  auto& c = row_.c;
  for (int32_t i = 3; i <= n; ++i) {
    const size_t ii = static_cast<size_t>(i - 1);
    if (e[ii] > e[ii - 1]) continue;
    int32_t k = 2;
    while (e[static_cast<size_t>(k - 1)] < e[ii]) ++k;
    const size_t kk = static_cast<size_t>(k - 1);
    if (e[kk] == e[ii]) {
      c[kk] += c[ii];
      for (int32_t j = i; j < n; ++j) {
        e[static_cast<size_t>(j - 1)] = e[static_cast<size_t>(j)];
        c[static_cast<size_t>(j - 1)] = c[static_cast<size_t>(j)];
      }
      --n;
    } else {
      const int32_t ev = e[ii];
      const double cv = c[ii];
      for (int32_t j = i; j > k; --j) {
        e[static_cast<size_t>(j - 1)] = e[static_cast<size_t>(j - 2)];
        c[static_cast<size_t>(j - 1)] = c[static_cast<size_t>(j - 2)];
      }
      e[kk] = ev;
      c[kk] = cv;
    }
    --i;  // the entry now at i is looked at again
  }
  row_.n = n;
}

void Former::verify_row() {
  int32_t bad = 0;
  for (int32_t i = 3; i <= row_.n; ++i) {
    if (row_.e[static_cast<size_t>(i - 1)] > row_.e[static_cast<size_t>(i - 2)]) continue;
    zkverror(" Design matrix Problem: please report this job. ", errlev::kError);
    if (bad == 0) {
      units::write_line(a_.dvmdlu, " Design matrix issue:");
      units::write_line(a_.dvmdlu, "Record TRT     Row   K-2:k+1   1:I:N");
    }
    units::write_line(a_.dvmdlu, " A4dsgn" + I(r_, 8) + I(trait_, 4) + I(a_.nrow, 8) +
                                     I(row_.e[static_cast<size_t>(i - 2)], 8) +
                                     I(row_.e[static_cast<size_t>(i - 1)], 8));
    if (++bad > 99) {
      fault(a_.nrow, "Design matrix Problem");
      return;
    }
  }
}

void Former::drop_record(int32_t trait) {
  ++dropped_;
  if (facode::ntrt > 1 && dropped_ % facode::ntrt != trait % facode::ntrt) ++out_of_order_;
}

// Bases, weights and components of the terms of the list; a term that
// takes no equations is left out and the base not advanced past it.
void Former::plan_terms() {
  plans_.clear();
  is_mu_.assign(static_cast<size_t>(facode::nfact + 1), 0);
  for (int32_t t = 1; t <= facode::nfact; ++t)
    is_mu_[static_cast<size_t>(t)] = inter(1, t) == kind::kConstant && name_of(t) == "mu";
  int32_t base = 1;
  for (int32_t t : a_.terms) {
    if (excluded(t)) continue;
    TermPlan p;
    p.t = t;
    int32_t root = t;
    if (inter(1, t) == kind::kAnd) {
      p.is_and = true;
      p.w = static_cast<double>(static_cast<float>(inter(3, t)) * std::pow(10.0f, static_cast<float>(-inter(4, t))));
      root = inter(2, t);
      p.base = base - facode::flevel(t);
    } else {
      p.base = base;
      base += facode::flevel(t);
    }
    flatten(root, p.comps, p.ncomp);
    for (int32_t k = 0; k < p.ncomp; ++k) {
      const int32_t c = p.comps[static_cast<size_t>(k)];
      auto& s = p.simple[static_cast<size_t>(k)];
      const bool one_column = facode::nlev(c) == 1 && inter(1, c) >= 0 && inter(2, c) != -1 &&
                              inter(4, c) != kind::kHelmert && inter(3, c) + 1 >= 1 && inter(3, c) + 1 <= a_.lbin;
      p.column[static_cast<size_t>(k)] = inter(3, c) + 1;
      p.size[static_cast<size_t>(k)] = facode::flevel(c);
      p.centre[static_cast<size_t>(k)] = facode::faconst(c);
      if (one_column)
        s = facode::flevel(c) == 1 ? TermPlan::Simple::covariate : TermPlan::Simple::factor;
      else if (is_mu_[static_cast<size_t>(c)] && facode::flevel(c) == 1)
        s = TermPlan::Simple::mu;
    }
    p.all_simple = p.ncomp >= 1;
    for (int32_t k = 0; k < p.ncomp; ++k)
      if (p.simple[static_cast<size_t>(k)] == TermPlan::Simple::none) p.all_simple = false;
    p.quiet = a_.submod == 0 && static_cast<size_t>(t - 1) < a_.submodel.size() &&
              a_.submodel[static_cast<size_t>(t - 1)] == 1;
    plans_.push_back(p);
  }
}

void Former::run() {
  a_.ifault = 0;
  const int32_t ntrt = std::max(1, facode::ntrt);
  // 1. Sort marks that cannot be honoured.
  for (int32_t k = 1; k <= reord::nfll; ++k) {
    kv::ListKey key(reord::fllkey, k);
    if (key.count() != 0 || key.sort() <= 0 || key.column() <= 0) continue;
    key.sort() = 0;
    int32_t field = 0;
    for (int32_t t = 1; t <= facode::nfact && field == 0; ++t)
      if (facode::nlev(t) >= 1 && inter(3, t) + 1 == key.column()) field = t;
    zkverror("Sorting classes not possible for " + (field > 0 ? name_of(field) : I0(key.column())), errlev::kNotice);
  }
  // 2-3. Counts, and the terms that take no equations.
  field_missing_.assign(kMaxFields + 1, 0);
  int32_t top = 0;
  for (int32_t t : a_.terms) top = std::max(top, t);
  last_record_.assign(static_cast<size_t>(top + 1), 0);
  running_.assign(static_cast<size_t>(top + 1), 0);
  plan_terms();

  kv::RealView buffer = a_.dvec.sub(2, a_.lbin);
  row_.reserve(64);
  for (r_ = 1; r_ <= a_.mrow; ++r_) {
    rstore(a_.x, a_.xi, buffer, -r_);
    for (int32_t t = 1; t <= ntrt; ++t) {
      trait_ = t;
      a_.dvec(1) = t;
      const int32_t yc = a_.ycol[static_cast<size_t>(t - 1)];
      double y = yc >= 1 && yc <= a_.lbin ? col(yc) : a_.missing;
      y = response(t, y);
      ymiss_ = is_missing(y);
      ordinal_ = 0;
      if (ymiss_) {
        if (a_.mvmeth > 0) {
          ++nmiss_y_;
          if (nmiss_y_ > facode::flevel(a_.mvmeth)) {
            units::write_line(units::kListing,
                              " Record NMISS,FLEVEL" + I(r_, 10) + I(nmiss_y_, 10) + I(facode::flevel(a_.mvmeth), 10));
            fault(std::max(a_.nrow, 1), "Missing Value Miscount forming design");
            return;
          }
          ordinal_ = nmiss_y_;
        } else if (a_.mvmeth != -1) {
          drop_record(t);
          continue;
        }
      }
      // 4. The row begins.
      row_.n = 0;
      row_.push(1, ymiss_ ? a_.missing : y);
      reorder_ = false;
      row_notes_.clear();
      with_missing_y_ = false;
      if (a_.actrow > 0) {
        for (int32_t k = 1; k <= a_.actrow; ++k) row_.push(k + 1, 0.0);
        reorder_ = true;
      }
      // 5-6. The terms.
      for (const TermPlan& plan : plans_) {
        if (plan.all_simple && !a_.debug && simple_term(plan)) {
          if (area_full()) return;
          continue;
        }
        if (term(plan) != 0) return;
        if (a_.ifault != 0) return;
        if (area_full()) return;
      }
      // A row without terms is checked too: nothing is written past the area.
      if (area_full()) return;
      if (with_missing_y_) missing_with_y_ = true;
      // 7. Missing design values and the order of the row.
      if (!row_notes_.empty()) {
        for (int32_t f : row_notes_)
          if (f >= 1 && f <= kMaxFields) ++field_missing_[static_cast<size_t>(f)];
        if (a_.mvinclude <= 0) {
          if (a_.mvmeth == -1 && ntrt > 1) {
            row_.c[0] = a_.missing;
            ++annulled_;
          } else {
            if (ymiss_ && ordinal_ > 0) --nmiss_y_;
            ++removed_;
            drop_record(t);
            continue;
          }
        }
      }
      if (reorder_ && row_.n > 2) reorder();
      if (a_.dvmdlu == units::kLog) {
        verify_row();
        if (a_.ifault != 0) return;
      }
      // The row goes to the design area.
      ++a_.nrow;
      a_.rowstart(a_.key + a_.nrow) = static_cast<int32_t>(a_.lyxz - a_.kyxz);
      int32_t wcol = a_.ncol;
      if (t == 2 && a_.ncol2 > 0 && (a_.mvmeth == -2 || a_.mvmeth > 0)) wcol = a_.ncol2;
      double wt = 1.0;
      if (wcol >= 1) {
        wt = col(wcol);
        if (is_missing(wt)) wt = 0.0;
      }
      a_.weights(a_.kwt + static_cast<int64_t>(a_.nrow) * a_.kwtcol) = wt;
      // (Checked above: positions lyxz + 1 .. lyxz + n lie within the area.)
      // Rows are short: a plain loop beats a library call here.
      // Local pointers, so that the stores need not reload them.
      double* coef = &a_.coef(a_.lyxz + 1);
      int32_t* eqn = &a_.eqn(a_.lyxz + 1);
      const double* rc = row_.c.data();
      const int32_t* re = row_.e.data();
      const int32_t rn = row_.n;
      for (int32_t i = 0; i < rn; ++i) {
        coef[i] = rc[i];
        eqn[i] = re[i];
      }
      a_.lyxz += row_.n;
      if (a_.debug) trace_row(wt);
    }
  }
  notices();
}

void Former::notices() {
  const int L = units::kListing;
  // 1-2. Missing design values.
  int32_t total = 0;
  std::string list;
  bool covariate = false;
  for (int32_t f = 1; f <= kMaxFields; ++f) {
    const int32_t n = field_missing_[static_cast<size_t>(f)];
    if (n == 0) continue;
    total += n;
    const std::string nm = f <= facode::nfact ? name_of(f) : I0(f);
    list += " " + nm.substr(0, 40);
    if (f <= facode::nfact && facode::nlev(f) >= 1 && facode::flevel(f) == facode::nlev(f)) covariate = true;
  }
  if (total > 0) {
    units::write_line(L, " Notice: " + I0(total) + " missing value(s) detected in the design variables: " + list);
    if (a_.mvinclude > 0) {
      units::write_line(L, "They were treated as zeros.");
      if (covariate) units::write_line(L, "This may be reasonable if all covariates involved are centred.");
    } else if (a_.mvinclude == 0) {
      units::write_line(L, std::string(9, ' ') + "You must either insert the !MVINCLUDE qualifier");
      units::write_line(L, std::string(9, ' ') + "for Kavrel to treat missing values as zeros");
      units::write_line(L, std::string(9, ' ') + "or delete the records with these missing values (!MVREMOVE).");
      fault(total, "Missing values in design variables/factors");
    } else {
      if (annulled_ > 0) {
        units::write_line(L, "The analysis records involved have been annulled by converting");
        units::write_line(L, "the response (Y) to a missing value.");
      } else {
        units::write_line(L, "The analysis records involved have been excluded from analysis");
        units::write_line(L, "because !MVREMOVE was specified.");
        if (removed_ > 0) {
          units::write_line(L, " Warning:" + I(removed_, 8) + " records were dropped from the analysis because");
          units::write_line(L, "of missing values in design variables and !MVREMOVE was specified.");
          if (facode::ntrt > 1) {
            units::write_line(L, " WARNING: It is not safe to use !MVREMOVE with a multivariate analysis");
            units::write_line(L, "because the residual structure may be (units.Trait) may be destroyed.");
            units::write_line(L, "Use transformations instead to delete whole data records.");
          }
        }
      }
    }
  }
  // 3. Dropped records.
  const int32_t dropped_y = dropped_ - removed_;
  if (dropped_y > 0) {
    units::write_line(L, " Notice: " + I0(dropped_y) + " analysis records were dropped because the");
    units::write_line(L, "response variable was missing.");
  }
  if (out_of_order_ > 0) {
    units::write_line(L, " Warning: Dropped records were not evenly distributed across the traits.");
    units::write_line(L, "This will miss-align the residuals to any");
    units::write_line(L, "multivariate R structure that might be fitted. [" + I0(out_of_order_) + "]");
    if (dropped_y > 0) {
      units::write_line(L, "Include the model term \"mv\" to restore the balance by");
      units::write_line(L, "estimating these missing values.");
    }
  }
  // 4. Missing design values only where the response was missing too.
  if (total == 0 && missing_with_y_) {
    units::write_line(L, " Warning:   Missing values were detected in the design variables");
    units::write_line(L, "and were treated as zeros.  They were all associated with missing");
    units::write_line(L, "values in the response variable.");
  }
  // 5. Invalid powers.
  if (invalid_pow_ > 0) {
    units::write_line(L, " Warning: In " + I0(invalid_pow_) + " instances the pow() terms have generaed");
    units::write_line(L, "missing values which are treated as ZERO");
  }
  // 6. Counted terms.
  for (int32_t t : a_.terms) {
    if (t < 1 || static_cast<size_t>(t) >= running_.size()) continue;
    if (inter(1, t) != kind::kUnits || running_[static_cast<size_t>(t)] <= facode::flevel(t)) continue;
    units::write_line(L, " Warning: Error in number of levels declared for " + name_of(t));
    units::write_line(L, I(facode::flevel(t), 15) + " levels declared but" + I(running_[static_cast<size_t>(t)], 10) +
                             " are present");
    units::write_line(L, "Increase the number declared and rerun");
    a_.ifault = t;
  }
}

}  // namespace

void aidsgn(DesignArgs& a) {
  Former f(a);
  f.run();
}

void aixfac(kv::RealView coef, kv::IntView eqn, int32_t& lyxz, int32_t B, int32_t u, int32_t L, int32_t n, double c,
            int32_t b) {
  if (c == 0.0) return;
  auto put = [&](int32_t e, double v) {
    ++lyxz;
    eqn(lyxz) = e;
    coef(lyxz) = v;
  };
  if (u >= 0 && u < B) {
    if (L <= n && L >= 1) {
      for (int32_t k = 0; k < u; ++k) put(L + b + k * n, -c);
      return;
    }
    if (L > n) {
      for (int32_t k = 1; k <= u * n; ++k) put(b + k, c);
      return;
    }
  }
  if (B < 1) return;
  if (L >= 1 && L <= n) {
    put(n * (B - 1) + b + L, c);
  } else if (L > n) {
    for (int32_t k = 1; k <= n; ++k) put(n * (B - 1) + b + k, -c);
  }
}

void aihelm(kv::RealView coef, kv::IntView eqn, int32_t& lyxz, int32_t a, int32_t s, double c, int32_t b) {
  if (c == 0.0 || a <= 0) return;
  if (a >= 2) {
    ++lyxz;
    eqn(lyxz) = b + a - 1;
    coef(lyxz) = (a - 1) * c;
  }
  for (int32_t j = a; j <= s; ++j) {
    ++lyxz;
    eqn(lyxz) = b + j;
    coef(lyxz) = -c;
  }
}

int32_t aixspl(kv::RealView x, kv::IntView eqn, int32_t& lyxz, int32_t kind, int32_t n, int32_t m, kv::IntView kzbkey,
               kv::IntView xi, int32_t r, int32_t level, int32_t b, int32_t& missing, double missing_value,
               kv::RealView coef) {
  missing = 0;
  const int32_t w1 = kzbkey(3 * m - 2);
  const int32_t w2 = kzbkey(3 * m - 1);
  const int32_t w3 = kzbkey(3 * m);
  int32_t row = xi(static_cast<int64_t>(r) + w3);
  if (row == -1) row = level;
  auto put = [&](int32_t e, double v) {
    ++lyxz;
    eqn(lyxz) = e;
    coef(lyxz) = v;
  };
  const bool polynomial = kind == kind::kPolynomial || kind == kind::kLegendre;
  if (row <= 0) {
    if (row == 0 && polynomial && x(w2 + 1) == x(w2 + 2)) put(b + 1, x(w2 + 1));
    return 0;
  }
  if (kind == kind::kFacOf) {
    put(b + row, 1.0);
    return 0;
  }
  if (kind == kind::kBasisList) {
    // Sparse rows: keys in the n table rows after w1, the header word after
    // them; the row bounds and column numbers lie in the integer view past
    // the header's count of positions (the layout of the MBF reader).
    SparseLayout l;
    l.n = w2 - w1;
    const int64_t h = static_cast<int64_t>(x(w2 + 1));
    l.cells = (h - 2) / 2 - l.n;
    const int64_t base = 2 * static_cast<int64_t>(w1);
    for (int64_t w = xi(base + l.bound(row)) + 1; w <= xi(base + l.bound(row + 1)); ++w) {
      const double v = x(w1 + w);
      if (v == missing_value) {
        ++missing;
        continue;
      }
      put(b + xi(base + l.column(w)), v);
    }
    return 0;
  }
  if (kind == kind::kSpline) {
    const int64_t at = static_cast<int64_t>(row - 1) * n + w2;
    for (int32_t j = 1; j <= n; ++j) put(b + j, x(at + j));
    return 0;
  }
  const int64_t stride = static_cast<int64_t>(w2) - w1;
  for (int32_t j = 1; j <= n; ++j) {
    const double v = x(w2 + row + (j - 1) * stride);
    if (v == missing_value) {
      ++missing;
      continue;
    }
    if (v != 0.0) put(b + j, v);
  }
  return 0;
}

int32_t subsetfac(double v, kv::RealView list, int32_t n) {
  constexpr double tol = 1e-7;
  if (n <= 8) {
    for (int32_t i = 1; i <= std::abs(n); ++i)
      if (std::abs(list(i) - v) <= tol) return i;
    return 0;
  }
  if (v < list(1) - tol || v > list(n) + tol) return 0;
  int32_t lo = 0;
  for (int32_t s = n; s > 5; s /= 2) {
    const int32_t p = lo + s;
    if (p > n) continue;
    if (std::abs(list(p) - v) <= tol) return p;
    if (v > list(p) + tol) lo = p;
  }
  for (int32_t i = lo + 1; i <= n && list(i) <= v + tol; ++i)
    if (std::abs(list(i) - v) <= tol) return i;
  return 0;
}

int32_t groupfac(double v, kv::RealView map, int32_t n) {
  const int32_t l = trunc_level(v);
  if (l < 1 || l > n) return 0;
  return static_cast<int32_t>(std::lround(map(l)));
}

namespace {

void add_components(int32_t t, std::vector<int32_t>& out) {
  if (t < 1 || t > facode::nfact) return;
  if (facode::nlev(t) == 0 && inter(1, t) > 0) {
    add_components(inter(1, t), out);
    if (inter(2, t) > 0) add_components(inter(2, t), out);
    return;
  }
  // A variance model on a trait factor (us(Trait)) stands for that factor,
  // unless it holds more levels than the factor: the extra rows of an XFA
  // (its factors) make its own size the stride of the components after it.
  if (inter(1, t) == kind::kVarianceModel && facode::nlev(t) == 0 && inter(3, t) > 0 &&
      facode::flevel(t) == facode::flevel(inter(3, t))) {
    add_components(inter(3, t), out);
    return;
  }
  out.push_back(t);
}

}  // namespace

std::vector<int32_t> design_components(int32_t t) {
  std::vector<int32_t> out;
  add_components(t, out);
  return out;
}

std::vector<int32_t> last_fastest_equations(int32_t t) {
  const std::vector<int32_t> comps = design_components(t);
  if (comps.size() < 2) return {};
  int64_t total = 1;
  for (const int32_t c : comps) {
    if (facode::flevel(c) < 1) return {};
    total *= facode::flevel(c);
    if (total > INT32_MAX) return {};
  }
  if (total != facode::flevel(t)) return {};
  std::vector<int32_t> eq(static_cast<size_t>(total));
  for (int32_t p = 0; p < total; ++p) {
    // Digits of p with the last component fastest, placed with the first
    // component fastest.
    int32_t rest = p;
    int64_t e = 0;
    std::vector<int32_t> digit(comps.size());
    for (size_t j = comps.size(); j-- > 0;) {
      const int32_t n = facode::flevel(comps[j]);
      digit[j] = rest % n;
      rest /= n;
    }
    int64_t stride = 1;
    for (size_t j = 0; j < comps.size(); ++j) {
      e += digit[j] * stride;
      stride *= facode::flevel(comps[j]);
    }
    eq[static_cast<size_t>(p)] = static_cast<int32_t>(e);
  }
  return eq;
}
