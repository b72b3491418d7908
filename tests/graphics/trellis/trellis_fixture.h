// A small prediction request for the trellis plot's tests: model factors
// with their table records in workin::npfact, the level lists and label
// tables, the responses, and a record store of the test's own.
//
// Model factor k is factor-table entry (and record column) 10 + k, so that a
// model index taken for a field, or the reverse, shows.  Statement 1 is the
// plotted table.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "foundation/blocks/all.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/kvconst.h"
#include "foundation/units.h"
#include "graphics/dataplot.h"
#include "graphics/kit/dialogs.h"
#include "graphics/kit/kit.h"
#include "graphics/plotpage.h"
#include "support/capture.h"
#include "graphics/trellis/trellis.h"

namespace trellistest {

using kv::graphics::TrellisArgs;
using kv::graphics::TrellisPlot;

inline constexpr int32_t kFieldBase = 10;
inline constexpr int32_t kLabLength = 16;
inline constexpr int32_t kMaxFll = 100;
inline constexpr int32_t kIntSlots = 300;     // integer label slots lie above maxfll
inline constexpr int64_t kResponses = 1500;   // istar8::kplusn
inline constexpr int32_t kLbin = 40;
inline constexpr double M = kv::kMissing;

enum class Role { kClassify, kEvaluated, kAveraged, kLeftOut };

struct Factor {
  Factor(std::string n, int32_t l = 2, bool cov = false, Role r = Role::kClassify, double a = 0,
         std::vector<double> w = {})
      : name(std::move(n)), levels(l), covariate(cov), role(r), at(a), weights(std::move(w)) {}
  std::string name;
  int32_t levels = 2;  // in the table
  bool covariate = false;
  Role role = Role::kClassify;
  double at = 0;                 // evaluated at
  std::vector<double> weights;   // averaging weights
};

inline int32_t field_of(int32_t k) { return kFieldBase + k; }

// Records of the test's record store.
inline std::vector<std::vector<double>> records;
inline int32_t store_calls = 0;
inline void test_store(kv::RealView, kv::IntView, kv::RealView buffer, int32_t n) {
  ++store_calls;
  const auto& r = records.at(static_cast<size_t>(-n - 1));
  for (int64_t f = 1; f <= buffer.size(); ++f) buffer(f) = f <= static_cast<int64_t>(r.size()) ? r[size_t(f - 1)] : M;
}

class Trellis : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::blocks::reset_all();
    facode::lablength = kLabLength;
    facode::maxfll = kMaxFll;
    facode::ntrt = 1;
    reord::lbin = kLbin;
    istar8::kplusn = kResponses;
    workin::dvmdlu = kv::units::kScreen;
    for (int32_t f = 1; f <= kLbin; ++f) facode::inter(3, f) = f - 1;
    alpha.assign(size_t(kMaxFll) * kLabLength, ' ');
    ints.assign(2000, 0);
    records.clear();
    store_calls = 0;
    saved_store = kv::graphics::record_store;
    kv::graphics::record_store = &test_store;
    nextAlpha = 0;
    nextInt = kMaxFll + 100;
    nextList = 0;
    name(1, "Yield");
    ints[size_t(kResponses)] = 1;  // response 1 is field 1
  }
  void TearDown() override { kv::graphics::record_store = saved_store; }

  // The graphics of a run with PNG files named after the job "trial":
  // hardcopy only, or with pages whose keys come from the kit's script.
  static void startRun(bool hardcopyOnly, int32_t driver = 21) {
    kv::kit::testing::reset();
    kv::kit::testing::reset_dialogs();
    kv::graphics::reset_page_notices();
    alphacommon::gphext = std::string("pglps pl3pl4pl5bmppicdxfcgmwpmwmfhgl") + std::string(24, ' ') + "pngeps  ";
    alphacommon::ylabel = "trial";
    facode::grstate = -1;
    facode::gphdrvr = driver;
    facode::onlyhard = hardcopyOnly ? 1 : 0;
    kvtest::Capture quiet{kv::units::kScreen};
    bool flag = hardcopyOnly;
    plotio(flag);
    facode::grstate = 1;
  }

  void name(int32_t field, const std::string& n) { alphacommon::factor(field) = n; }

  // The model factors in table order; fills the table records of statement 1.
  void request(const std::vector<Factor>& fs) {
    factors = fs;
    workin::npfact.fill(0);
    workdp::pvals.fill(0.0);
    const int32_t n = static_cast<int32_t>(fs.size());
    workin::nfinmd = n;
    int32_t pv = 1;
    for (int32_t k = 1; k <= n; ++k) {
      const Factor& f = fs[size_t(k - 1)];
      name(field_of(k), f.name);
      npf(1, k) = field_of(k);
      npf(3, k) = f.covariate ? 1 : 0;
      const int32_t e = n + k;
      npf(8, n + k) = k;  // table order = model order
      switch (f.role) {
        case Role::kClassify:
          npf(1, e) = 1;
          npf(3, e) = f.levels;
          break;
        case Role::kEvaluated:
          npf(1, e) = 1;
          npf(3, e) = 1;
          npf(2, e) = pv;
          workdp::pvals(pv++) = f.at;
          break;
        case Role::kAveraged:
          npf(4, e) = pv;
          npf(5, e) = static_cast<int32_t>(f.weights.size());
          for (double w : f.weights) workdp::pvals(pv++) = w;
          break;
        case Role::kLeftOut:
          npf(7, e) = -1;
          break;
      }
    }
  }
  static int32_t& npf(int32_t row, int32_t col) { return workin::npfact(int64_t{col - 1} * 8 + row); }

  // The table: every combination of the classifying factors' levels (first
  // fastest), value 10 x cell, standard error 1 + cell / 10; a factor's
  // level codes are 1, 2, ... unless values are given for it.
  void fullTable(const std::vector<std::vector<double>>& values = {}) {
    std::vector<int32_t> counts;
    for (const Factor& f : factors)
      if (f.role == Role::kClassify && f.levels >= 2) counts.push_back(f.levels);
    pnrow = static_cast<int32_t>(counts.size()) + 2;
    pncol = 1;
    for (int32_t c : counts) pncol *= c;
    table.assign(size_t(pnrow) * size_t(pncol), 0.0);
    for (int32_t c = 1; c <= pncol; ++c) {
      cell(1, c) = 10.0 * c;
      cell(2, c) = 1 + c / 10.0;
      int32_t rest = c - 1;
      for (size_t i = 0; i < counts.size(); ++i) {
        const int32_t l = rest % counts[i] + 1;
        rest /= counts[i];
        cell(int32_t(i) + 3, c) = i < values.size() && !values[i].empty() ? values[i][size_t(l - 1)] : l;
      }
    }
  }
  double& cell(int32_t row, int32_t c) { return table[size_t(c - 1) * size_t(pnrow) + size_t(row - 1)]; }

  // Level lists of a field: alphanumeric or integer labels, with an
  // optional sort map (level m's label at place map[m - 1]).
  int32_t alphaList(int32_t field, const std::vector<std::string>& labels, const std::vector<int32_t>& map = {}) {
    const int32_t list = ++nextList;
    facode::trbase(field) = static_cast<int16_t>(list);
    reord::fllkey(1, list) = nextAlpha;
    reord::fllkey(2, list) = static_cast<int64_t>(labels.size());
    for (const std::string& l : labels) {
      std::string t = l;
      t.resize(kLabLength, ' ');
      std::copy(t.begin(), t.end(), alpha.begin() + nextAlpha * kLabLength);
      ++nextAlpha;
    }
    sortMap(list, map);
    return list;
  }
  int32_t intList(int32_t field, const std::vector<int32_t>& labels, const std::vector<int32_t>& map = {}) {
    const int32_t list = ++nextList;
    facode::trbase(field) = static_cast<int16_t>(list);
    reord::fllkey(1, list) = nextInt;
    reord::fllkey(2, list) = static_cast<int64_t>(labels.size());
    for (int32_t v : labels) ints[size_t(++nextInt - 1)] = v;
    sortMap(list, map);
    return list;
  }
  void sortMap(int32_t list, const std::vector<int32_t>& map) {
    if (map.empty()) return;
    // 64-bit words from word 400 + 10 x list; entry m in the low half.
    const int64_t s = 400 + 10 * list;
    reord::fllkey(3, list) = s;
    for (size_t m = 1; m <= map.size(); ++m) ints[size_t(2 * (s + int64_t(m)) - 2)] = map[m - 1];
  }

  // The arrangement list: model factors k, the x-axis factor first, then
  // `superimposed` superimposed ones, then the conditioning ones.
  void arrange(const std::vector<int32_t>& ks, int32_t superimposed) {
    plotopn[3] = superimposed;
    for (size_t i = 0; i < ks.size(); ++i) plotopn[27 + i] = field_of(ks[i]);
  }
  // The plot with its options decoded and its layout made; `fail` names an
  // allocation that is to fail.
  TrellisPlot laidOut(const std::string& fail = "") {
    TrellisPlot t(args());
    t.failAllocation = fail;
    t.decodeOptions();
    t.zkvprtsub();
    return t;
  }

  TrellisArgs args() {
    TrellisArgs a;
    a.oldpredTable = kv::RealView(table.data(), static_cast<int64_t>(table.size()));
    a.pnrow = pnrow;
    a.pncol = pncol;
    a.ipr = 1;
    a.plotopn = plotopn;
    a.respField = 1;
    a.labelTable = alpha;
    a.ix = kv::IntView(ints.data(), static_cast<int64_t>(ints.size()));
    a.saveplot = "SAVED.png";
    return a;
  }

  std::vector<Factor> factors;
  std::vector<double> table;
  int32_t pnrow = 0, pncol = 0;
  std::array<int32_t, 41> plotopn{};
  std::vector<char> alpha;
  std::vector<int32_t> ints;
  int32_t nextAlpha = 0, nextInt = 0, nextList = 0;
  kv::graphics::RecordStoreFn saved_store = nullptr;
};

}  // namespace trellistest
