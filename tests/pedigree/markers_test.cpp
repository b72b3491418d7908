// The marker reader: packing against an independent packer, snp read-back at
// each storage width, the file layouts, the summaries against direct
// formulas, the initial weights, the registration of the marker matrices,
// the room re-check once m is settled, the .mef reload and bad files.
#include "pedigree/markers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/currentlu.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/markercommon.h"
#include "foundation/blocks/markerlabels.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/kvconst.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "jobparse/reader_state.h"
#include "pedigree/standins.h"
#include "support/capture.h"
#include "support/workfolder.h"

namespace {

namespace units = kv::units;
namespace mc = markercommon;

// What the histogram printer was handed.
std::vector<int32_t> g_hist;
std::string g_title;
int32_t g_hist_stream = 0;
bool g_hist_graphics = true;
double g_hist_low = -1, g_hist_high = -1;
// Takes the place of the reader's histogram printer through the prhist pointer. It keeps its
// arguments in the globals above, so a test can look at them after getmarkers has returned.
void record_hist(std::string_view title, kv::IntView counts, int32_t n, int32_t stream, bool graphics, double low,
                 double high) {
  g_hist.assign(counts.begin(), counts.begin() + n);
  g_title = title;
  g_hist_stream = stream;
  g_hist_graphics = graphics;
  g_hist_low = low;
  g_hist_high = high;
}

// Each test hands run() a job line and the text of a marker file, then looks at what the reader
// left in the common blocks, in the workspace and in the captured listing.
class Markers : public ::testing::Test {
 protected:
  kvtest::WorkFolder folder{"kv-markers"};
  kvtest::Capture capture{units::kScreen, units::kListing};
  // ws owns the workspace. x and xi are two views of the same bytes, xi with two 32-bit integers
  // for each double, so an index into one view is not an index into the other.
  std::vector<double> ws;
  kv::RealView x;
  kv::IntView xi;
  std::string listing;

  // Puts the shared state of the common blocks at a known start. run() resets only part of it:
  // nainv, kyxz, extra and lcainv carry over from one run to the next within a test, so a test
  // that registers matrices twice has to set them back itself.
  void SetUp() override {
    drivertest::reset_reader_state();
    facode::nfact = 0;
    workin::lubdat = units::kData;
    workin::infile = units::kJob;
    workin::nan = 0;
    workin::extra = 16;
    // With 2 here, the first marker matrix a test registers becomes record 3, and its file name
    // belongs in smodel(110).
    workin::nainv = 2;
    workdp::kyxz = 10;
    kvr_constants::lcainv.fill(0);
    alphacommon::ylabel = "job";
    kv::markers::prhist = &record_hist;
    // Only the counts are cleared; the title, stream and limits keep their old values. A check on
    // the size of g_hist therefore shows that the printer was called in this test.
    g_hist.clear();
  }
  void TearDown() override { kv::markers::prhist = &kv::markers::prhist_standin; }

  // Runs the reader on a file with the job line `line` (the file name first).
  int32_t run(const std::string& line, const std::string& text, int64_t room = 400000, int32_t nmkrs = 0) {
    folder.write("g.grr", text);
    // These would otherwise still hold the result of an earlier run in the same test.
    mc::gblup = 0;
    mc::mkrmethod = -1;
    mc::mkrdta = 0;
    mc::nmkrs = nmkrs;
    alphacommon::binfle = "g.grr";
    alphacommon::line = "g.grr " + line;
    // One more than the length of the line without trailing blanks: "g.grr !FBA" has 10 characters
    // and gives 11.
    facode::actuallineln = static_cast<int32_t>(alphacommon::line.trimmed().size()) + 1;
    // The slots run downwards, 112 less the record count, so the name must be stored before the
    // reader raises nainv. The names of further matrices such as g_DOM are built from it.
    workch::smodel(112 - workin::nainv) = "g.grr";
    // The assignment may move the storage, so both views are made again after it. It also zeroes
    // the workspace, so no weight or code of an earlier run can pass for a new one.
    ws.assign(static_cast<size_t>(room), 0.0);
    x = kv::RealView(ws.data(), room);
    xi = kv::IntView(reinterpret_cast<int32_t*>(ws.data()), 2 * room);
    int32_t status = 0;
    std::vector<char> labels;
    // The two integer views and the real view passed here all lie over the one workspace.
    getmarkers(status, xi, xi, x, room, labels, 1);
    listing = capture.take(units::kListing);
    return status;
  }
  // The value as the analysis sees it, decoded by snp from the packed rows; p counts genotypes and
  // q markers, both from 1.
  double value(int32_t p, int32_t q) const { return snp(p, q, &xi(mc::mkrdta)); }
  // The stored code before any scaling or centring. Rows lie one after another, nmkrse words each,
  // so genotype p starts (p - 1) * nmkrse words into the data.
  uint32_t code(int32_t p, int32_t q) const {
    const auto* row = reinterpret_cast<const uint32_t*>(&xi(mc::mkrdta)) + (p - 1) * mc::nmkrse;
    return kv::markers::unpack_code(row, q, mc::smode, mc::sbits);
  }
  bool says(const std::string& t) const { return listing.find(t) != std::string::npos; }
};

// ---- Packing ----

// The words of a row built by arithmetic on the layout: in each word the
// first marker sits one place up from the bottom, the last at the bottom.
std::vector<uint32_t> reference_row(const std::vector<uint32_t>& codes, int32_t smode) {
  // A word holds 32 / smode codes, and the row length is rounded up to whole words: 35 markers of
  // 2 bits, 16 to a word, take 3 words.
  const int32_t per = 32 / smode;
  const int32_t m = static_cast<int32_t>(codes.size());
  std::vector<uint32_t> row(static_cast<size_t>((m + per - 1) / per), 0);
  for (int32_t j = 0; j < m; ++j) {
    const int32_t word = j / per;
    const int32_t place = j % per + 1;  // 1..per within the word
    // With 8 bits, places 1, 2 and 3 are shifted by 8, 16 and 24 bits and place 4 by none. With 32
    // bits the single place is also the last, so the code is stored unshifted. In a word that is
    // not full the bottom place stays zero: 2-bit codes 1 and 2 alone give 4 + 32 = 36.
    const uint64_t scale = place == per ? 1 : uint64_t{1} << (smode * place);
    // The places do not overlap, so adding sets the same bits as a bitwise or.
    row[static_cast<size_t>(word)] += static_cast<uint32_t>(codes[static_cast<size_t>(j)] * scale);
  }
  return row;
}

// Packs random codes one at a time into a zeroed row, compares the words with reference_row, then
// unpacks each code again. Both checks are needed: a packer and an unpacker that shared a wrong
// layout would still agree with each other.
TEST(MarkerPacking, RowsMatchAnIndependentPackerForEveryWidthAndLength) {
  std::mt19937 rng(7);
  for (int32_t smode : {2, 8, 16, 32}) {
    const int32_t sbits = 32 / smode;
    // Up to 35 markers, the 2-bit rows pass through one, two and three words, with the last word
    // exactly full at 16 and 32.
    for (int32_t m = 1; m <= 35; ++m) {
      std::vector<uint32_t> codes(static_cast<size_t>(m));
      // Below 32 bits the all-ones code is not drawn, so 2-bit codes are 0, 1 or 2. Width 32 takes
      // the generator's whole output, since shifting a 32-bit one by 32 would be undefined.
      for (auto& c : codes) c = smode == 32 ? rng() : rng() % ((1u << smode) - 1u);
      std::vector<uint32_t> row(static_cast<size_t>((m + sbits - 1) / sbits), 0);
      for (int32_t j = 1; j <= m; ++j) kv::markers::pack_code(row.data(), j, codes[j - 1], smode, sbits);
      EXPECT_EQ(row, reference_row(codes, smode)) << "smode " << smode << " m " << m;
      for (int32_t j = 1; j <= m; ++j)
        EXPECT_EQ(kv::markers::unpack_code(row.data(), j, smode, sbits), codes[j - 1]);
    }
  }
}

// ---- Values read back ----

TEST_F(Markers, TwoBitStorageGivesMinusOneZeroOneAndFillsMissingWithTheMean) {
  // Codes 0, 1, 2 come back as -1, 0, 1. One of the nine values is missing, hence the 11.1% in the
  // listing.
  ASSERT_EQ(run("!SMO 2", "ID 11 12 13\n1 0 1 2\n2 NA 1 2\n3 2 1 0\n"), 0) << listing;
  EXPECT_EQ(mc::smode, 2);
  EXPECT_EQ(mc::sbits, 16);
  EXPECT_EQ(mc::mkrmvs, 3);
  EXPECT_DOUBLE_EQ(value(1, 1), -1.0);
  EXPECT_DOUBLE_EQ(value(1, 2), 0.0);
  EXPECT_DOUBLE_EQ(value(1, 3), 1.0);
  EXPECT_DOUBLE_EQ(value(3, 1), 1.0);
  // The NA of marker 1 (mean 1) became code 1.
  EXPECT_EQ(code(2, 1), 1u);
  EXPECT_DOUBLE_EQ(value(2, 1), 0.0);
  EXPECT_TRUE(says("           1 missing Regressor values ( 11.1%) replaced by column average!"));
}

TEST_F(Markers, EightBitStorageKeepsHundredthsAndTreatsThreeAsMissing) {
  // The default range is 0 to 2 and codes are hundredths, so 1.5 is stored as 150 and read back as
  // 150 / 100 - 1 = 0.5. The 3 lies outside the range.
  ASSERT_EQ(run("", "ID 1 2 3 4\n1 0 1 2 1.5\n2 0 1 2 3\n3 2 1 0 0.5\n"), 0) << listing;
  EXPECT_EQ(mc::smode, 8);
  EXPECT_EQ(code(1, 1), 0u);
  EXPECT_EQ(code(1, 2), 100u);
  EXPECT_EQ(code(1, 3), 200u);
  EXPECT_EQ(code(1, 4), 150u);
  EXPECT_NEAR(value(1, 4), 0.5, 1e-6);
  EXPECT_TRUE(says(" Notice: Markers coded 3 treated as missing."));
  EXPECT_TRUE(says("Use !RANGE min max  if this value is to be included."));
  // The 3 is replaced by the mean of 1.5 and 0.5.
  EXPECT_EQ(code(2, 4), 100u);
}

TEST_F(Markers, SixteenBitStorageKeepsFineLevels) {
  // The range 0 to 2 is spread over codes 0 to 65000, so 0.5 becomes 0.5 / 2 * 65000 = 16250. One
  // code step is 2 / 65000, which is the tolerance used for 1.23456.
  ASSERT_EQ(run("!SMO 16", "ID 1 2\n1 0.5 1.23456\n2 2 0\n"), 0) << listing;
  EXPECT_EQ(mc::smode, 16);
  EXPECT_EQ(mc::mkrmvs, 65001);
  EXPECT_EQ(code(1, 1), 16250u);
  EXPECT_NEAR(value(1, 2), 1.23456 - 1.0, 2.0 / 65000);
  EXPECT_NEAR(value(1, 1), -0.5, 1e-6);
}

TEST_F(Markers, ThirtyTwoBitStorageKeepsRealsExactly) {
  // At this width values are neither scaled nor centred. They are kept in single precision: -3.25
  // and 7.5 are exact in binary, while 0.1 returns as the nearest float.
  ASSERT_EQ(run("!SMO 32", "ID 1 2 3\n1 -3.25 7.5 0.1\n2 1 -2 4\n"), 0) << listing;
  EXPECT_EQ(mc::smode, 32);
  EXPECT_EQ(value(1, 1), -3.25);
  EXPECT_EQ(value(1, 2), 7.5);
  EXPECT_EQ(value(1, 3), static_cast<double>(0.1f));
  EXPECT_EQ(value(2, 2), -2.0);
  EXPECT_TRUE(says(" Data for 2 genotypes and 3 regressors read from g.grr"));
}

TEST_F(Markers, MinusOneOnTheFirstLineSwitchesTheRange) {
  // Codes count from the low end of the range, so with -1 to 1 the value -1 is stored as 0, 0 as
  // 100 and 1 as 200.
  ASSERT_EQ(run("", "ID 1 2 3\n1 -1 0 1\n2 1 0 -1\n"), 0) << listing;
  EXPECT_FLOAT_EQ(mc::srange(1), -1.0f);
  EXPECT_FLOAT_EQ(mc::srange(2), 1.0f);
  EXPECT_EQ(code(1, 1), 0u);
  EXPECT_EQ(code(1, 2), 100u);
  EXPECT_EQ(code(1, 3), 200u);
  EXPECT_DOUBLE_EQ(value(1, 1), -1.0);
  EXPECT_DOUBLE_EQ(value(1, 2), 0.0);
  EXPECT_NEAR(value(1, 3), 1.0, 1e-6);
}

TEST_F(Markers, IndicesOutOfRangeGiveTheMissingValue) {
  ASSERT_EQ(run("", "ID 1 2\n1 0 1\n2 1 2\n"), 0) << listing;
  // With two genotypes and two markers, each pair steps one place past one end of one index.
  for (auto [p, q] : {std::pair{0, 1}, {3, 1}, {1, 0}, {1, 3}}) EXPECT_EQ(value(p, q), kv::kMissing);
}

// ---- Layouts ----

struct LayoutCase {
  const char* name;
  std::string line;
  std::string text;
  int32_t n, m;
  // idkind is -1 without an identifier column, 0 for numeric and 1 for alphanumeric identifiers.
  // labkind is 1 for numeric labels or no label line, and 4 for alphanumeric labels.
  int32_t idkind, labkind;
  double v11, vnm;  // snp of the first and of the last value
};

// Values are chosen so that a shifted column shows in the counts or in the last value. In "9,2,,0"
// the empty field still counts as a column, so m stays 3. In "7 0120" each digit is a marker of
// its own, giving four. Under !RANGE 0 4 the range is mapped to -1 to 1, so 2 reads back as 0.
TEST_F(Markers, LayoutsOfTheFile) {
  const std::vector<LayoutCase> cases = {
      {"numeric labels", "", "ID 101 102 103\n5 0 1 2\n6 2 2 0\n", 2, 3, 0, 1, -1, -1},
      {"alphanumeric labels", "", "ID snp_a snp_b\n5 0 1\n6 2 2\n", 2, 2, 0, 4, -1, 1},
      {"no label line", "!NOH", "5 0 1 2 1\n6 2 2 0 0\n7 1 1 1 1\n", 3, 4, 0, 1, -1, 0},
      {"no identifier column", "!NOKEY 3", "1 2\n0 1\n2 2\n1 0\n", 3, 2, -1, 1, -1, -1},
      {"alphanumeric identifiers", "!A 3", "ID 1 2\nAx 0 1\nBy 2 2\nCz 1 0\n", 3, 2, 1, 1, -1, -1},
      {"numeric !ID", "!ID 10", "ID 1 2\n7 0 1\n9 2 2\n", 2, 2, 0, 1, -1, 1},
      {"leading fields !CSKIP", "!CSKIP 1 10", "F ID 1 2\nq 7 0 1\nr 9 2 2\n", 2, 2, 0, 1, -1, 1},
      {"fields after the identifier !CS", "10 !CS 1", "ID s 1 2\n7 q 0 1\n9 r 2 2\n", 2, 2, 0, 1, -1, 1},
      {"commas", "", "ID,1,2,3\n7,0,1,2\n9,2,,0\n", 2, 3, 0, 1, -1, -1},
      {"tabs", "", "ID\t1\t2\n7\t0\t1\n9\t2\t2\n", 2, 2, 0, 1, -1, 1},
      {"digit strings", "!NOH", "7 0120\n9 2211\n", 2, 4, 0, 1, -1, 0},
      {"skipped head, !HE 0", "!SKI 2 !HE 0", "a note\nanother\n7 0 1 2\n9 2 1 1\n", 2, 3, 0, 1, -1, 0},
      {"!RANGE", "!RANGE 0 4", "ID 1 2\n5 0 4\n6 2 2\n", 2, 2, 0, 1, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run(c.line, c.text), 0) << listing;
    EXPECT_EQ(mc::nmkrids, c.n);
    EXPECT_EQ(mc::nmkrs, c.m);
    EXPECT_EQ(mc::mkridkey, c.idkind);
    EXPECT_EQ(mc::mkrlabkey, c.labkind);
    EXPECT_NEAR(value(1, 1), c.v11, 1e-6);
    EXPECT_NEAR(value(c.n, c.m), c.vnm, 1e-6);
  }
}

TEST_F(Markers, LabelsAndIdentifiersAreKept) {
  // The first label comes back as its first 19 characters. Of the long identifier only the first
  // 16 characters are compared.
  ASSERT_EQ(run("!A 2", "ID a_very_long_marker_label_here b\nAnimal_number_0000017 0 1\nB 2 2\n"), 0) << listing;
  ASSERT_EQ(markerlabels::mkrlabels.size() >= 2, true);
  EXPECT_EQ(markerlabels::mkrlabels(1).trimmed(), "a_very_long_marker_");
  EXPECT_EQ(markerlabels::mkrlabels(2).trimmed(), "b");
  // The identifier text lies in the integer workspace, so it is read as bytes with an explicit
  // length.
  std::string g(reinterpret_cast<const char*>(&xi(mc::mkridla)), 16);
  EXPECT_EQ(g, "Animal_number_00");
  EXPECT_EQ(mc::mkridla % 2, 1);
  // With alphanumeric identifiers the second entry here is 2, the genotype's place in the file.
  // With numeric ones, as in the run below, the list holds the identifiers themselves.
  EXPECT_EQ(xi(mc::mkridli + 1), 2);

  ASSERT_EQ(run("", "ID 31 32 33\n17 0 1 2\n4 2 2 0\n"), 0) << listing;
  EXPECT_EQ(xi(mc::mkrlab), 31);
  EXPECT_EQ(xi(mc::mkrlab + 2), 33);
  EXPECT_EQ(xi(mc::mkridli), 17);
  EXPECT_EQ(xi(mc::mkridli + 1), 4);
  EXPECT_TRUE(says("           3 Marker/Regressor labels found: 31 ... 33"));
}

TEST_F(Markers, LongGenotypeLinesArriveInPieces) {
  const int32_t m = 50000;  // 150,000 characters a line with separators
  std::string head = "ID", l1 = "1", l2 = "2";
  for (int32_t j = 1; j <= m; ++j) {
    head += " " + std::to_string(j);
    // Two blanks separate neighbouring values and must count as one separator, or m would not come
    // out as 50000. The digit of marker j is character 3j of the line, so markers 333 and 334,
    // checked below, lie on either side of character 1000.
    l1 += " " + std::to_string(j % 3) + " ";
    l2 += " " + std::to_string((j + 1) % 3) + " ";
  }
  ASSERT_GE(l1.size(), 150000u);
  ASSERT_EQ(run("!ID 2 !SMO 2", head + "\n" + l1 + "\n" + l2 + "\n", 4000000), 0) << listing.substr(0, 2000);
  EXPECT_EQ(mc::nmkrs, m);
  EXPECT_EQ(mc::nmkrids, 2);
  for (int32_t j : {1, 2, 3, 333, 334, 49999, 50000}) {
    EXPECT_DOUBLE_EQ(value(1, j), (j % 3) - 1.0) << j;
    EXPECT_DOUBLE_EQ(value(2, j), ((j + 1) % 3) - 1.0) << j;
  }
  EXPECT_FALSE(says("extra fields"));
}

TEST_F(Markers, MoreGenotypesThanExpectedAreNoted) {
  // !ID 2 makes the reader stop after genotypes 7 and 9. The two lines left over bring a note that
  // quotes the next one, not a failure.
  ASSERT_EQ(run("!ID 2", "ID 1 2\n7 0 1\n9 2 2\n11 1 1\n13 0 0\n"), 0) << listing;
  EXPECT_EQ(mc::nmkrids, 2);
  EXPECT_TRUE(says(" Note: There appears to be more genotypes in .grr file than anticipated."));
  EXPECT_TRUE(says("The next line begins: 11 1 1"));
  EXPECT_TRUE(says("Set the expected number of genotypes with !A <g>| !ID <g>| !NOKEY  <g> "));
  EXPECT_TRUE(says(" Marker data [0/1/2] for 2 genotypes and 2 markers read from g.grr"));
}

// ---- Summaries ----

TEST_F(Markers, SummariesMatchDirectFormulas) {
  // Marker 1 polymorphic with a missing value, marker 2 monomorphic, marker 3 0/1.
  const std::vector<std::vector<double>> v = {{0, 2, 1}, {1, 2, 0}, {-1, 2, 1}, {2, 2, 0}};
  ASSERT_EQ(run("", "ID 1 2 3\n1 0 2 1\n2 1 2 0\n3 NA 2 1\n4 2 2 0\n"), 0) << listing;
  double s = 0, s2 = 0;
  for (int32_t j = 1; j <= 3; ++j) {
    double sum = 0, cnt = 0;
    // In v, -1 stands for the NA, which counts neither in the sum nor in the divisor.
    for (const auto& row : v)
      if (row[j - 1] >= 0) sum += row[j - 1], ++cnt;
    const double mu = sum / cnt;
    // With allele frequency p = mu / 2 this is 2p(1 - p). Means 1, 2 and 0.5 give 0.5, 0 and
    // 0.375, so S = 0.875 and the sum of squares is 0.390625.
    const double tpq = mu * (2 - mu) / 2;
    s += tpq;
    s2 += tpq * tpq;
    EXPECT_NEAR(x(mc::mkrmean + j - 1), mu, 1e-6) << j;
    EXPECT_NEAR(x(mc::mkr2pq + j - 1), tpq, 1e-6) << j;
  }
  EXPECT_NEAR(x(mc::mkr2pq + 1), 0.0, 1e-12);  // monomorphic: nothing to S
  EXPECT_NEAR(mc::sigmapq, s, 1e-6);
  EXPECT_NEAR(mc::sigmapq2, s2, 1e-6);
  // Means 1, 2, 0.5: the histogram in hundredths.
  EXPECT_EQ(g_title, "Marker Means");
  // One count for each hundredth from 0.00 to 2.00, so a mean of 0.5 falls in element 50.
  ASSERT_EQ(g_hist.size(), 201u);
  EXPECT_EQ(g_hist[100], 1);
  EXPECT_EQ(g_hist[200], 1);
  EXPECT_EQ(g_hist[50], 1);
  // To the residual file, no page, over 0 (the least mean 0.5 is above it)
  // to the largest mean.
  EXPECT_EQ(g_hist_stream, kv::units::kRes);
  EXPECT_FALSE(g_hist_graphics);
  EXPECT_DOUBLE_EQ(g_hist_low, 0.0);
  EXPECT_NEAR(g_hist_high, 2.0, 1e-6);
  EXPECT_TRUE(says("           1 missing Regressor values (  8.3%) replaced by column average!"));
  EXPECT_TRUE(says("        Regressor values ranged 0.00 to 2.00"));
  EXPECT_TRUE(says("        Regressor Means ranged  0.50 to 2.00"));
  EXPECT_TRUE(says(" Regressors centered at their respective means"));
  // Plain GRM: every weight 1/S.
  EXPECT_NEAR(x(mc::mkrwts), 1.0 / s, 1e-6);
}

TEST_F(Markers, CentringAtAGivenValue) {
  // The marker means are 1 and 1.5, near enough to the given centre for no notice. In the second
  // file they are 0 and 0.5, which brings one.
  ASSERT_EQ(run("!CEN 1", "ID 1 2\n1 0 1\n2 2 2\n"), 0) << listing;
  EXPECT_EQ(x(mc::mkrmean), 1.0);
  EXPECT_TRUE(says(" Regressors centered at 1"));
  EXPECT_FALSE(says("Not centered near"));
  ASSERT_EQ(run("!CEN 1", "ID 1 2\n1 0 0\n2 0 1\n"), 0) << listing;
  EXPECT_TRUE(says(" Notice: Not centered near the regressor means"));
}

TEST_F(Markers, MethodsScalesAndInitialWeights) {
  // Both markers have mean 1 and so add 0.5 each. The term depends on the mean alone, so marker 2
  // counts although its values are all equal.
  const std::string file = "ID 1 2\n1 0 1\n2 2 1\n3 1 1\n";  // S = 0.5 + 0.5
  struct Case {
    // k is the expected mkrchidf and minwt the expected fbminwt. With !FBA, minwt is (k - 2) / (k
    // + 1) / S: 4 gives 2 / 5, 55 is taken as 5.5 and gives 3.5 / 6.5, and 300 is taken as 3 and
    // gives 1 / 4.
    std::string line;
    double k, minwt;
  };
  const double S = 1.0;
  const std::vector<Case> cases = {
      {"!FBA 4", 4, (4.0 - 2) / 5 / S},     {"!FBA 55 !DF 2", 5.5, 3.5 / 6.5 / S},
      {"!FBA 300", 3, 0.25 / S},            {"", 0, 0.25 / S},
      {"!GSC 2.5", 0, 0.25 / 2.5},          {"!RT 2", 0, 0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(run(c.line, file), 0) << listing;
    EXPECT_NEAR(mc::sigmapq, S, 1e-6);
    EXPECT_DOUBLE_EQ(mc::mkrchidf, c.k);
    EXPECT_NEAR(mc::fbminwt, c.minwt, 1e-6);
    // The starting weight is four times the minimum, so the plain case gives 1 / S and !GSC 2.5
    // gives 1 / 2.5.
    EXPECT_NEAR(x(mc::mkrwts + 1), 4 * c.minwt, 1e-6);
  }
}

TEST_F(Markers, FastBayesSetsTheMethodAndSwitchesOffDominance) {
  for (const std::string line : {"!FBA !DOM !EPI", "!FBB 30 !DOM"}) {
    SCOPED_TRACE(line);
    // The first pass leaves 5 here; without the reset the second pass would find the expected
    // value even if the reader did nothing.
    workin::extra = 16;
    ASSERT_EQ(run(line, "ID 1 2\n1 0 1\n2 2 1\n"), 0) << listing;
    EXPECT_EQ(mc::mkrmethod, 4);
    EXPECT_EQ(workin::extra, 5);
    EXPECT_EQ(mc::gbdom, 0);
    EXPECT_EQ(mc::gbepi, 0);
    EXPECT_TRUE(says(" Note:  !DOM and !EPI qualifiers are ignored with 'Fast Bayes' option"));
  }
}

// ---- Registration ----

TEST_F(Markers, RegistrationOfOneToFiveMatrices) {
  const std::string file = "ID 1 2\n1 0 1\n2 2 1\n3 1 0\n";
  // For three genotypes g = 24, four packed triangles of 6, and r = 7, one triangle and one word
  // more.
  const int64_t n = 3, g = 2 * n * (n + 1), r = n * (n + 1) / 2 + 1;

  ASSERT_EQ(run("", file), 0) << listing;
  const int64_t before = workdp::kyxz - g;
  EXPECT_EQ(workin::nainv, 3);
  EXPECT_EQ(mc::gblup, 2);  // matrix 2, record 3
  EXPECT_EQ(kvr_constants::lcainv(1, 3), n);
  EXPECT_EQ(kvr_constants::lcainv(2, 3), 9);
  EXPECT_EQ(kvr_constants::lcainv(3, 3), before + 1);
  EXPECT_EQ(kvr_constants::lcainv(4, 3), before);  // no kept copy: the matrix table's log-determinant word
  EXPECT_EQ(kvr_constants::lcainv(5, 3), 0);

  // Without these resets the next matrices would be registered after record 3 and the expected
  // record and name slots would not hold.
  workin::nainv = 2;
  kvr_constants::lcainv.fill(0);
  ASSERT_EQ(run("!DOM", file), 0) << listing;
  EXPECT_EQ(workin::nainv, 4);
  EXPECT_EQ(workch::smodel(112 - 3).trimmed(), "g_DOM");

  workin::nainv = 2;
  workch::smodel(112 - 2) = "genotypes.grr";
  kvr_constants::lcainv.fill(0);
  ASSERT_EQ(run("!DOM !EPI", file), 0) << listing;
  EXPECT_EQ(workin::nainv, 7);
  const int64_t k0 = kvr_constants::lcainv(3, 3) - 1;  // kyxz at registration
  EXPECT_EQ(kvr_constants::lcainv(4, 3), k0 + g + 1);
  // With !EPI a kept copy of r words follows the g words of the main matrix, so the further
  // matrices start at k0 + 31.
  int64_t base = k0 + g + r;
  const char* names[] = {"g_DOM", "g_AxA", "g_AxD", "g_DxD"};
  // Matrix e is record e + 1, so these four are records 4 to 7. Each takes 2r = 14 words, the part
  // given by index() first and the part given by first() r words later. After the fourth, base is
  // k0 + 87, where kyxz must stand.
  for (int32_t e = 3; e <= 6; ++e) {
    const kv::ExtRecord rec = kv::ExtRecord::of_matrix(kvr_constants::lcainv, e);
    EXPECT_EQ(rec.size(), n);
    EXPECT_EQ(rec.form(), 9);
    EXPECT_EQ(rec.first(), base + r + 1) << e;
    EXPECT_EQ(rec.index(), base + 1) << e;
    EXPECT_EQ(workch::smodel(112 - e).trimmed(), names[e - 3]);
    base += 2 * r;
  }
  EXPECT_EQ(workdp::kyxz, base);
}

TEST_F(Markers, PrintNamesAreCutToTwelve) {
  // This run also sizes the workspace and sets the views that the direct call to getmarkers below
  // uses.
  ASSERT_EQ(run("!DOM", "ID 1 2\n1 0 1\n2 2 1\n"), 0) << listing;
  workin::nainv = 2;
  folder.write("abcdefghijkl.grr", "ID 1 2\n1 0 1\n2 2 1\n");
  alphacommon::binfle = "abcdefghijkl.grr";
  alphacommon::line = "abcdefghijkl.grr !DOM";
  facode::actuallineln = 22;
  workch::smodel(110) = "abcdefghijkl";
  int32_t status = 0;
  std::vector<char> labels;
  getmarkers(status, xi, xi, x, x.size(), labels, 1);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(workch::smodel(109).trimmed(), "abcdefghijkl");  // no "." left to cut at: 12 kept
}

// ---- Room ----

TEST_F(Markers, RoomIsCheckedAgainOnceTheLabelLineGivesM) {
  // Expected 4 genotypes by 2 markers fits; the label line reveals 400.
  std::string head = "ID", l = "1";
  for (int j = 1; j <= 400; ++j) head += " " + std::to_string(j), l += " 1";
  std::string text = head + "\n";
  // Dropping the first character of l takes away its leading 1 and leaves the 400 values, so each
  // line can start with its own identifier.
  for (int k = 1; k <= 4; ++k) text += std::to_string(k) + l.substr(1) + "\n";
  // At 32 bits, 4 by 2 values need 4 doubles, but 4 by 400 need 800, more than the 300 given. The
  // refusal must leave the record count and kyxz as they were.
  EXPECT_EQ(run("4 !SMO 32", text, 300), 1);
  EXPECT_TRUE(says("Increase workspace to at least ")) << listing;
  EXPECT_TRUE(says(" Mbyte"));
  EXPECT_EQ(workin::nainv, 2);
  EXPECT_EQ(workdp::kyxz, 10);
}

// ---- .mef reload ----

std::string mef_text(int m, bool broken_at_3) {
  std::string t = "Marker_name             Effect        seEffect  Weighting_in_G\n";
  char buf[200];
  for (int j = 1; j <= m; ++j) {
    if (broken_at_3 && j == 3) {
      t += "         3      garbage\n";
      continue;
    }
    std::snprintf(buf, sizeof buf, "%10d      %16.7G%16.7G%16.7G\n", j, 0.01 * j, 0.001, 1.5 + j);
    t += buf;
  }
  return t;
}

TEST_F(Markers, MefWeightsReloadAllOrNothing) {
  const std::string file = "ID 1 2 3 4\n1 0 1 2 1\n2 2 1 0 1\n3 1 1 1 0\n";
  // The stem matches the ylabel that SetUp sets.
  folder.write("job.mef", mef_text(4, false));
  ASSERT_EQ(run("!FBA", file), 0) << listing;
  for (int j = 1; j <= 4; ++j) {
    EXPECT_NEAR(x(mc::mkrwts + j - 1), 1.5 + j, 1e-9);
    EXPECT_NEAR(x(mc::mkrblups + j - 1), 0.01 * j, 1e-9);
  }
  EXPECT_TRUE(says(" Note: FBA Weights initialized from previous .mef file"));

  folder.write("job.mef", mef_text(4, true));
  ASSERT_EQ(run("!FBA", file), 0) << listing;
  for (int j = 1; j <= 4; ++j) EXPECT_NEAR(x(mc::mkrwts + j - 1), 4.0 * mc::fbminwt, 1e-6);
  EXPECT_FALSE(says("initialized from previous"));
}

// ---- Bad files ----

TEST_F(Markers, BadFilesAreRefusedNamingTheLine) {
  struct Case {
    const char* text;
    const char* what;
  };
  const std::vector<Case> cases = {
      {"ID 1 2\n1 0 1\n2 0 x1\n", "g.grr line 3: value \"x1\" is neither a number nor a missing mark"},
      {"ID 1 2\n5 0 1\n6 1 1\n5 2 2\n", "g.grr line 4: genotype identifier \"5\" is given again (first on line 2)"},
      {"ID 1 2 3\n5 0 1 1\n6 1\n", "g.grr line 3: the file ends inside the record of genotype 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(run("", c.text), 1);
    EXPECT_TRUE(says(c.what)) << listing;
    // A refused file registers nothing and moves no workspace pointer, so the next case starts
    // from the same state.
    EXPECT_EQ(workin::nainv, 2);
    EXPECT_EQ(kvr_constants::lcainv(1, 3), 0);
    EXPECT_EQ(workdp::kyxz, 10);
    // The data unit must be closed on the failing path too.
    EXPECT_FALSE(units::is_open(units::kData));
  }
}

}  // namespace
