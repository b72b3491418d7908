// Run-time evaluation of the compiled !CALC records.
//
// Each reference is checked before a record runs: a trait number above
// facode::ntrt, a solution above the number of equations, a parameter above
// workin::ngamma or a field above reord::lbin would index outside the arrays,
// so the record is skipped for that data record and an Error is stored (the
// message store keeps one copy).  Weights of traits 1 to 5 are counted in
// workdp::splstp, which has room for five traits.
#include "driver/docalc.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "driver/rstore_standin.h"
#include "foundation/blocks/calcarray.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "jobparse/calc.h"

namespace {

namespace units = kv::units;
using kv::ffmt::F;
using kv::ffmt::I;
using kv::ffmt::list;

constexpr int32_t kG = 7, kH = 8, kK = 11, kL = 12, kP = 16, kR = 18, kS = 19, kV = 22, kW = 23, kY = 25;
constexpr int32_t kWeightPairs = 5;     // workdp::splstp holds five (count, sum) pairs
constexpr int32_t kDebugRows = 750;
constexpr double kExpCap = 200000000.0;
constexpr double kLogFloor = 1e-8;

char letter_of(int32_t code) { return static_cast<char>('A' + code / 100 - 1); }

void too_large(int32_t code) {
  zkverror(std::string(" CALC ") + letter_of(code) + "# reference too large", errlev::kError);
}

struct Evaluation {
  kv::RealView responses;
  kv::IntView rowmap;
  kv::RealView kweights;
  kv::RealView weights;
  kv::RealView solutions;
  kv::RealView residuals;
  kv::RealView fitted;
  int32_t ntrt = 1;
  int32_t m = 0;             // the data record
  double reg[27] = {};       // working registers by letter

  // Row of trait n of the present record in a per-row array, or 0 when
  // there is no such row.
  int64_t row(int32_t n, const kv::RealView& v) const {
    if (n < 1 || n > ntrt) return 0;
    const int64_t r = static_cast<int64_t>(m - 1) * ntrt + n;
    return r <= workin::nrow && r <= v.size() ? r : 0;
  }
  // Position in the response array of trait n's row, or 0.
  int64_t response_position(int32_t n) const {
    if (n < 1 || n > ntrt) return 0;
    const int64_t r = static_cast<int64_t>(m - 1) * ntrt + n;
    if (r > workin::nrow || r > rowmap.size()) return 0;
    const int64_t y = rowmap(r);
    return y >= 1 && y <= responses.size() ? y : 0;
  }

  // The value of an operand; false (after a report) when its reference
  // points outside the data.
  bool fetch(int16_t code, double constant, double& out) const {
    if (code == 0) {
      out = constant;
      return true;
    }
    const int32_t letter = code / 100;
    const int32_t n = code % 100;
    if (n == 0) {
      out = reg[letter];
      return true;
    }
    auto per_row = [&](const kv::RealView& v) {
      const int64_t r = row(n, v);
      if (r == 0) return false;
      out = v(r);
      return true;
    };
    bool ok = true;
    switch (letter) {
      case kG:
        ok = n <= workin::ngamma;
        if (ok) out = facode::gammas(n);
        break;
      case kL:
        ok = n <= workin::ngamma;
        if (ok) out = workdp::sigma2 * workdp::prvgam(n);
        break;
      case kP:
        ok = n <= workin::ngamma;
        if (ok) {
          out = workdp::sigma2 * facode::gammas(n);
          if (!(out > 0.0)) out = workdp::sigma2;
        }
        break;
      case kV:
        ok = n <= reord::lbin;
        if (ok) out = smllcm::dvec(n + 1);
        break;
      case kH: ok = per_row(fitted); break;
      case kK: ok = per_row(kweights); break;
      case kR: ok = per_row(residuals); break;
      case kW: ok = per_row(weights); break;
      case kS:
        ok = n <= solutions.size();
        if (ok) out = solutions(n);
        break;
      case kY: {
        const int64_t y = response_position(n);
        ok = y > 0;
        if (ok) out = responses(y);
        break;
      }
      default: out = reg[letter]; break;
    }
    if (!ok) too_large(code);
    return ok;
  }

  // Whether a result can be stored by the target code (reported when not).
  bool target_valid(int16_t code) const {
    const int32_t letter = code / 100;
    const int32_t n = code % 100;
    if (n == 0) return true;
    bool ok = true;
    switch (letter) {
      case kK: ok = row(n, kweights) > 0; break;
      case kW: ok = row(n, weights) > 0; break;
      case kS: ok = n <= solutions.size(); break;
      case kY: ok = response_position(n) > 0; break;
      default: break;
    }
    if (!ok) too_large(code);
    return ok;
  }

  void store(int16_t code, double v) {
    const int32_t letter = code / 100;
    const int32_t n = code % 100;
    if (n == 0) {
      reg[letter] = v;
      return;
    }
    switch (letter) {
      case kK: kweights(row(n, kweights)) = v; return;
      case kS: solutions(n) = v; return;
      case kW:
        weights(row(n, weights)) = v;
        if (n <= kWeightPairs) {
          workdp::splstp(2 * n - 1) += 1.0;
          workdp::splstp(2 * n) += v;
        }
        return;
      case kY: responses(response_position(n)) = v; return;
      default:
        reg[letter] = v;
        if (workin::nit <= ntrt && static_cast<int64_t>(m - 1) * ntrt + 1 < 3) {
          const std::string name(1, letter_of(code));
          units::write_line(units::kListing,
                            " CALC WARNING: " + name + kv::ffmt::I0(n) + " is treated as " + name + "0");
        }
        return;
    }
  }
};

bool due(int8_t schedule, int32_t nit) {
  if (nit <= 1) return schedule == 0;
  switch (schedule) {
    case 3: return true;
    case 1: return nit % 2 == 1;
    case 2: return nit % 2 == 0;
    default: return false;
  }
}

double apply(int8_t op, double l, double r) {
  switch (op) {
    case calcop::kAdd: return l + r;
    case calcop::kSub: return l - r;
    case calcop::kMul: return l * r;
    case calcop::kDiv: return l / r;
    case calcop::kPow: return std::pow(l, r);
    case calcop::kAbs: return std::fabs(l);
    case calcop::kExp: return std::min(std::exp(l), kExpCap);
    case calcop::kLog: return std::log(l <= kLogFloor ? kLogFloor : l);
    case calcop::kSqrt: return l < 0.0 ? 0.0 : std::sqrt(l);
    case calcop::kMax: return std::max(l, r);
    case calcop::kMin: return std::min(l, r);
    case calcop::kCos: return std::cos(l);
    case calcop::kAcos: return std::acos(l);
    case calcop::kSin: return std::sin(l);
    case calcop::kAsin: return std::asin(l);
    default: return 0.0;
  }
}

// The values of the first rows, for checking what the records will read.
void debug_rows(const Evaluation& e) {
  const int64_t n = std::min<int64_t>(workin::nrow, kDebugRows);
  for (int64_t i = 1; i <= n; ++i) {
    if (i > e.weights.size() || i > e.residuals.size() || i > e.kweights.size() || i > e.fitted.size()) break;
    if (!(e.weights(i) > 100.0 || i % 90 == 0 || i % 90 == 1)) continue;
    const int64_t y = i <= e.rowmap.size() ? e.rowmap(i) : 0;
    const double resp = (y >= 1 && y <= e.responses.size()) ? e.responses(y) : 0.0;
    units::write_line(units::kLog, " CALC row" + list(i) + list(resp) + list(e.residuals(i)) +
                                       list(e.kweights(i)) + list(e.fitted(i)) + list(e.weights(i)));
  }
}

}  // namespace

void docalc(kv::RealView responses, kv::IntView rowmap, kv::RealView kweights, kv::RealView weights,
            kv::RealView solutions, kv::RealView residuals, kv::RealView fitted, kv::RealView store,
            kv::IntView istore) {
  // 1. The weight counts start afresh.
  workdp::splstp.fill(0.0);

  Evaluation e{responses, rowmap, kweights, weights, solutions, residuals, fitted};
  e.ntrt = std::max(facode::ntrt, 1);
  const int32_t nit = workin::nit;

  // 2. Debug: the rows the records work on.
  if (facode::debug) debug_rows(e);

  // 3. Every data record runs the records due in this iteration.
  const int32_t nrec = (workin::nrow + e.ntrt - 1) / e.ntrt;
  for (int32_t m = 1; m <= nrec; ++m) {
    e.m = m;
    if (calcarray::getdata) kv::standin::rstore(store, istore, smllcm::dvec.view().sub(2), -m);
    for (int32_t i = 1; i <= calcarray::ncalc; ++i) {
      const calcarray::record& rec = calcarray::calc(i);
      if (!due(rec.schedule, nit)) continue;
      double l = 0.0;
      double r = 0.0;
      if (!e.fetch(rec.left_operand, rec.left_constant, l)) continue;
      if (!e.fetch(rec.right_operand, rec.right_constant, r)) continue;
      if (!e.target_valid(rec.target)) continue;
      const double v = apply(rec.operation, l, r);
      e.store(rec.target, v);
      if (facode::debug && nit < 9 && (m == 1 || m == nrec))
        units::write_line(units::kLog, " CALC record" + list(m) + " operation" + list(i) + " target " +
                                           std::string(1, letter_of(rec.target)) +
                                           kv::ffmt::I0(rec.target % 100) + list(rec.operation) + list(v));
    }
  }

  // 4. The mean weight set for traits 1 and 2.
  for (int32_t t = 1; t <= 2; ++t) {
    const double count = workdp::splstp(2 * t - 1);
    if (count > 0.0)
      units::write_line(units::kRes,
                        " Notice: Average recalculated weight" + I(t, 2) + F(workdp::splstp(2 * t) / count, 12, 4));
  }
}
