// The data distribution summary: histogram bins and their grouping, the
// statistics record, constant fields, factor level tables and cell-count
// distributions, correlations between and within fields (against sums
// computed here), and the out-of-range values and failures the file must
// survive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../support/capture.h"
#include "../support/workfolder.h"
#include "datain/kvsfile.h"
#include "datain/recordstore.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/ascratch.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/units.h"
#include "foundation/workspace.h"

namespace {

namespace units = kv::units;
using kv::ffmt::F;
using kv::ffmt::G;
using kv::ffmt::I;
constexpr double M = kv::kMissing;

struct Field {
  std::string name;
  int32_t columns = 1;
  int32_t levels = 0;  // 0: a variate field (levels = columns)
};

std::vector<std::vector<int32_t>> g_hist;  // bins handed to the histogram printer

void recorder(std::string_view, kv::IntView counts, int32_t n, int32_t, bool, double, double) {
  g_hist.emplace_back(counts.data(), counts.data() + n);
}

class Kvs : public ::testing::Test {
 protected:
  void SetUp() override {
    g_hist.clear();
    kv::datain::prhist = &recorder;
    ascratch::ludata = 0;
    reord::reordl = 0;
    reord::nfll = 0;
    alphacommon::ylabel = "job";
    alphacommon::title = "Summary test";
    alphacommon::dtetme = "14 Dec 2026 04:00:00";
  }
  void TearDown() override { kv::datain::prhist = &kv::datain::prhist_standin; }

  // Sets up the term table, the record store and the per-column statistics
  // (smallest nonzero, mean with zeros as 0, largest nonzero; missing values
  // left out), runs the summary and returns the file.
  std::string run(const std::vector<Field>& fields, const std::vector<std::vector<double>>& records) {
    int32_t col = 0;
    facode::nfact = static_cast<int32_t>(fields.size());
    for (size_t t = 0; t < fields.size(); ++t) {
      const int32_t f = static_cast<int32_t>(t + 1);
      alphacommon::factor(f) = fields[t].name;
      facode::nlev(f) = fields[t].columns;
      facode::flevel(f) = fields[t].levels > 0 ? fields[t].levels : fields[t].columns;
      facode::inter(1, f) = 0;
      facode::inter(3, f) = col;
      col += fields[t].columns;
    }
    reord::lbin = col;
    workin::nrow = static_cast<int32_t>(records.size());
    x_.assign(40000, 0.0);
    reord::libfll = static_cast<int64_t>(x_.size()) - 1;
    kv::RealView x(x_.data(), static_cast<int64_t>(x_.size()));
    zeros_.assign(static_cast<size_t>(col), 0);
    for (int32_t k = 1; k <= col; ++k) {
      double lo = 0, hi = 0, sum = 0;
      int32_t n = 0;
      bool any = false;
      for (const auto& r : records) {
        const double v = r[static_cast<size_t>(k - 1)];
        if (v == M) continue;
        ++n;
        sum += v;
        if (v == 0) {
          ++zeros_[static_cast<size_t>(k - 1)];
          continue;
        }
        lo = any ? std::min(lo, v) : v;
        hi = any ? std::max(hi, v) : v;
        any = true;
      }
      const int64_t b = 4 * static_cast<int64_t>(k - 1);
      smllcm::gcvlabequivsummry(b + 1) = lo;
      smllcm::gcvlabequivsummry(b + 2) = n > 0 ? sum / n : 0;
      smllcm::gcvlabequivsummry(b + 3) = hi;
    }
    for (size_t n = 0; n < records.size(); ++n) {
      std::vector<double> rec = records[n];
      rstore(x, kv::workspace::int_overlay(x), kv::RealView(rec.data(), col), static_cast<int32_t>(n + 1));
    }
    kvtest::Capture cap;
    aiddis(x, kv::workspace::int_overlay(x), kv::IntView(zeros_.data(), col));
    listing_ = cap.take();
    std::ifstream in("job.kvs");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static std::vector<std::vector<double>> column(const std::vector<double>& v) {
    std::vector<std::vector<double>> r;
    for (double d : v) r.push_back({d});
    return r;
  }

  kvtest::WorkFolder folder_;
  std::vector<double> x_;
  std::vector<int32_t> zeros_;
  std::string listing_;
};

bool has(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }

TEST_F(Kvs, TenValuesAreGroupedIntoTenBinsWithTheirStatistics) {
  const std::string out = run({{"yield"}}, column({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  ASSERT_EQ(g_hist.size(), 1u);
  EXPECT_EQ(g_hist[0], std::vector<int32_t>(10, 1));
  // The first record: 58 characters of title and 20 of date and time.
  EXPECT_EQ(out.substr(0, out.find('\n')), " " + std::string("Summary test") + std::string(46, ' ') + " " +
                                               "14 Dec 2026 04:00:00");
  EXPECT_TRUE(has(out, "\n ------> yield"));
  EXPECT_TRUE(has(out, " Minimum " + G(1, 12, 5) + " (ignoring    0 zeros)"));
  EXPECT_TRUE(has(out, " Mean    " + G(5.5, 12, 5) + " Standard Deviation" + G(std::sqrt(82.5 / 9), 12, 5))) << out;
  EXPECT_TRUE(has(out, " Maximum " + G(10, 12, 5) + "        10 observations distributed"));
  EXPECT_TRUE(has(out, "    1    1    1    1    1    1    1    1    1    1"));
  EXPECT_EQ(out.find("Correlations"), std::string::npos);
}

TEST_F(Kvs, ConstantFieldsGetOnlyTheirConstantRecord) {
  std::string out = run({{"five"}}, column({5, 5, 5, 5}));
  EXPECT_TRUE(has(out, "\n ------> five has constant value" + G(5, 12, 5)));
  EXPECT_EQ(out.find("Minimum"), std::string::npos);
  EXPECT_TRUE(g_hist.empty());

  out = run({{"five"}}, column({5, 0, 5, 0, 5, 5, 0}));
  EXPECT_TRUE(has(out, " ------> five has constant value" + G(5, 12, 5)));
  EXPECT_TRUE(has(out, std::string(30, ' ') + "except for      3 zeros giving a mean of" + G(20.0 / 7, 12, 5)));

  // A field of several columns is judged on its first column alone.
  out = run({{"pair", 2}}, {{2, 1}, {2, 7}, {2, 3}});
  EXPECT_TRUE(has(out, " ------> pair has constant value" + G(2, 12, 5)));
  EXPECT_EQ(out.find("[  2]"), std::string::npos);
  EXPECT_TRUE(g_hist.empty());
}

TEST_F(Kvs, FactorLevelTableCountsZeroCodesApart) {
  std::vector<double> codes = {1, 1, 1, 1, 3, 3, 3, 3, 3, 3, 0, 0};
  const std::string out = run({{"block", 1, 3}}, column(codes));
  EXPECT_TRUE(has(out, "\n ------> block has       3 levels"));
  EXPECT_TRUE(has(out, "       2 records coded ZERO"));
  EXPECT_TRUE(has(out, " Level:      1      2      3"));
  EXPECT_TRUE(has(out, " Count:      4      0      6"));
}

TEST_F(Kvs, CellCountDistributionOfLargeFactors) {
  std::vector<double> codes;
  for (int l = 1; l <= 40; ++l)
    for (int r = 0; r < 5; ++r) codes.push_back(l);
  std::string out = run({{"plot", 1, 40}}, column(codes));
  EXPECT_TRUE(has(out, " Distribution of frequencies of cell counts"));
  EXPECT_TRUE(has(out, "      40 level(s) with       5 observations"));
  EXPECT_EQ(out.find("counts occurred"), std::string::npos);
  EXPECT_EQ(out.find(" Level:"), std::string::npos);

  // Level l has l records: the first six small counts, all of the last
  // five, then the totals for counts shared by a single level.
  codes.clear();
  for (int l = 1; l <= 50; ++l)
    for (int r = 0; r < l; ++r) codes.push_back(l);
  out = run({{"sire", 1, 50}}, column(codes));
  for (int x = 1; x <= 6; ++x) EXPECT_TRUE(has(out, "       1 level(s) with" + I(x, 8) + " observations" + I(x, 5)));
  for (int x = 7; x <= 45; ++x) EXPECT_FALSE(has(out, "       1 level(s) with" + I(x, 8) + " observations" + I(x, 5)));
  for (int x = 46; x <= 50; ++x) EXPECT_TRUE(has(out, "       1 level(s) with" + I(x, 8) + " observations" + I(x, 5)));
  EXPECT_TRUE(has(out, "    50 counts occurred     1 times"));
}

// Correlation and count of two columns over the records where both are present.
std::pair<double, int> corr(const std::vector<std::vector<double>>& recs, size_t a, size_t b) {
  double n = 0, sa = 0, sb = 0;
  for (const auto& r : recs)
    if (r[a] != M && r[b] != M) {
      ++n;
      sa += r[a];
      sb += r[b];
    }
  double saa = 0, sbb = 0, sab = 0;
  for (const auto& r : recs)
    if (r[a] != M && r[b] != M) {
      saa += (r[a] - sa / n) * (r[a] - sa / n);
      sbb += (r[b] - sb / n) * (r[b] - sb / n);
      sab += (r[a] - sa / n) * (r[b] - sb / n);
    }
  return {n > 1 ? sab / std::sqrt(saa * sbb) : 0.0, static_cast<int>(n)};
}

TEST_F(Kvs, CorrelationsBetweenAndWithinFields) {
  // x, y single columns; z three columns; y missing on record 3.
  const std::vector<std::vector<double>> recs = {{1, 2.5, 1, 4, 9},   {2, 3.1, 2, 3, 7},  {3, M, 4, 1, 8},
                                                 {4, 5.2, 3, 2, 1},   {5, 4.0, 6, 8, 2},  {6, 7.7, 5, 5, 3}};
  const std::string out = run({{"x"}, {"y"}, {"z", 3}}, recs);
  const auto [rxy, nxy] = corr(recs, 1, 0);
  EXPECT_EQ(nxy, 5);
  EXPECT_TRUE(has(out, "\n Correlations and counts of y with\n  x               \n" + F(rxy, 10, 5) + I(nxy, 6)));
  // x's own report has no correlation block.
  EXPECT_EQ(out.find("Correlations and counts of x"), std::string::npos);
  EXPECT_TRUE(has(out, "\n ------> z [  2]"));
  EXPECT_TRUE(has(out, "\n ------> z [  3]"));
  EXPECT_EQ(g_hist.size(), 5u);
  const auto [r21, n21] = corr(recs, 3, 2);
  const auto [r31, n31] = corr(recs, 4, 2);
  const auto [r32, n32] = corr(recs, 4, 3);
  EXPECT_TRUE(has(out, "\n Correlations and counts among columns of z\n" + F(r21, 10, 5) + I(n21, 6) +
                           F(1.0, 10, 5) + I(1, 6) + "\n" + F(r31, 10, 5) + I(n31, 6) + F(r32, 10, 5) + I(n32, 6) +
                           F(1.0, 10, 5) + I(2, 6)));
}

TEST_F(Kvs, ColumnsNeverPresentTogetherShowZero) {
  const std::string out = run({{"a"}, {"b"}}, {{1, M}, {2, M}, {4, M}, {M, 3}, {M, 5}, {M, 8}});
  EXPECT_TRUE(has(out, "  a               \n" + F(0.0, 10, 5) + I(0, 6)));
}

TEST_F(Kvs, LabelsFollowTheVariateColumnsTheyName) {
  // A two-column field before a single-column one: the names over y's
  // correlations are those of the two columns, in order.
  const std::string out =
      run({{"w", 2}, {"y"}}, {{1, 4, 2}, {2, 3, 5}, {3, 9, 1}, {4, 1, 7}});
  EXPECT_NE(out.find("\n  w[1]            w[2]            \n"), std::string::npos) << out;
}

TEST_F(Kvs, ValuesAndCodesOutsideTheirBlocksStayInside) {
  // Zeros and a negative value: the scale comes from the largest value alone
  // and the negative value's bin lies beyond 75 - it is counted in bin 75.
  std::string out = run({{"v"}}, column({0, 0, -50, 2, 3}));
  ASSERT_EQ(g_hist.size(), 1u);
  int64_t total = 0;
  for (int32_t c : g_hist[0]) total += c;
  EXPECT_EQ(total, 5);
  EXPECT_TRUE(has(out, " Maximum " + G(3, 12, 5) + "         5 observations distributed"));

  // A code above the field's levels is left out, not counted in the next
  // field's block.
  out = run({{"f", 1, 2}, {"g", 1, 2}}, {{1, 1}, {2, 1}, {7, 2}});
  EXPECT_TRUE(has(out, " ------> g has       2 levels\n Level:      1      2\n Count:      2      1"));
  EXPECT_TRUE(has(out, " ------> f has       2 levels\n Level:      1      2\n Count:      1      1"));
}

TEST_F(Kvs, AFileThatCannotBeWrittenIsWarnedAboutAndSkipped) {
  alphacommon::ylabel = "no/such/folder/job";
  run({{"yield"}}, column({1, 2, 3}));
  EXPECT_NE(listing_.find(" Warning: Could not open no/such/folder/job.kvs"), std::string::npos) << listing_;
  EXPECT_TRUE(alphacommon::line.blank());
  EXPECT_FALSE(std::filesystem::exists("job.kvs"));
}

TEST(KvsName, FromTheJobBaseName) {
  alphacommon::ylabel = "trial   more";
  EXPECT_EQ(kv::datain::kvs_name(), "trial.kvs");
  alphacommon::ylabel = "   trial";
  EXPECT_EQ(kv::datain::kvs_name(), ".kvs");
}

}  // namespace
