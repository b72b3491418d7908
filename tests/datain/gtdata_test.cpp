// The GTDATA directive: a small GRM and data file written here (text
// triplets, framed binary records of single-precision values), the
// directive run as the field-definition reader hands it over, and the
// eigen files and the transformed data checked against dense algebra done
// in the test (LAPACK dsyev, U D U' = G, U'U = I, U' times the data).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "datain/gtdata.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workch.h"
#include "foundation/kvconst.h"
#include "foundation/lapack.h"
#include "foundation/units.h"
#include "support/capture.h"
#include "support/workfolder.h"

namespace {

namespace units = kv::units;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The arrays kF1, kF2 and kY have this length, and expected texts hold the number literally ("the
// GRM has 6 rows", " ID  6", "holds 5 records"), so a new size means editing those too.
constexpr int kN = 6;

// The GRM of the tests, symmetric positive definite, as single-precision
// values (what the binary files hold).
float g_of(int i, int j) {  // 1-based
  // Depends on i and j only through |i - j| and i + j, hence symmetric: g(2,1) = 0.5 + 0.03 =
  // 0.53, g(1,1) = 1 + 0.25 + 0.02 = 1.27. No entry needs more than five decimals (the longest is
  // g(6,1) = 0.03125 + 0.07), so the six that std::to_string prints lose nothing and the binary
  // GRM can be compared exactly.
  const double v = std::pow(0.5, std::abs(i - j)) + (i == j ? 0.25 * i : 0.0) + 0.01 * (i + j);
  return static_cast<float>(v);
}

// The lower triangle, row by row, as "row column value" lines. With skip_row the line after "3 3"
// is "5 1", which is the position the out-of-kilter message must report.
std::string triplets(bool skip_row) {
  std::string s;
  for (int i = 1; i <= kN; ++i) {
    if (skip_row && i == 4) continue;
    for (int j = 1; j <= i; ++j) s += std::to_string(i) + " " + std::to_string(j) + " " + std::to_string(g_of(i, j)) + "\n";
  }
  return s;
}

// Framed records: 4-byte length, the bytes, the length again.
std::string framed(const void* p, uint32_t n) {
  // The length counts bytes, not values, in the machine's own byte order: a record of five floats
  // is framed by 20 on both sides and takes 28 bytes.
  std::string s(reinterpret_cast<const char*>(&n), 4);
  s.append(static_cast<const char*>(p), n);
  s.append(reinterpret_cast<const char*>(&n), 4);
  return s;
}
std::string framed(const std::vector<float>& v) { return framed(v.data(), static_cast<uint32_t>(v.size() * 4)); }

// Undoes framed(): one vector per record. The payload is taken as floats whatever it holds, so an
// integer record has to be copied back by its bits, as is done for the count in G_D.bgrm.
std::vector<std::vector<float>> records(const std::string& bytes) {
  std::vector<std::vector<float>> out;
  size_t p = 0;
  while (p + 4 <= bytes.size()) {
    uint32_t n;
    std::memcpy(&n, bytes.data() + p, 4);
    std::vector<float> v(n / 4);
    std::memcpy(v.data(), bytes.data() + p + 4, n);
    out.push_back(v);
    // Steps over the payload and both 4-byte lengths.
    p += n + 8;
  }
  return out;
}

// Six genotypes: id, factor (4 levels), factor (2 levels), y, ignored.
const int kF1[kN] = {1, 2, 3, 4, 2, 1};
// Both factors use each code from 1 to their highest, so the rotated records get 4 + 2 indicator
// columns.
const int kF2[kN] = {1, 2, 2, 1, 1, 2};
const double kY[kN] = {3.5, 4.25, 2.0, 5.5, 3.0, 4.75};

// The heading is what "!SKIP 1" passes over. FailuresLeaveNoFiles edits this text by searching for
// exact pieces such as "\n103,4," and ",5.500000,"; if the format changes, find() returns npos and
// replace() throws.
std::string text_data() {
  std::string s = "id,f1,f2,y,z\n";
  for (int k = 0; k < kN; ++k)
    s += std::to_string(100 + k) + "," + std::to_string(kF1[k]) + "," + std::to_string(kF2[k]) + "," +
         std::to_string(kY[k]) + ",9\n";
  return s;
}
// The same records as text_data() but with no heading, so directives on this file carry no !SKIP.
std::string binary_data() {
  std::string s;
  for (int k = 0; k < kN; ++k)
    s += framed(std::vector<float>{static_cast<float>(100 + k), static_cast<float>(kF1[k]),
                                   static_cast<float>(kF2[k]), static_cast<float>(kY[k]), 9.0f});
  return s;
}

class Gtdata : public ::testing::Test {
 protected:
  // Runs before the members folder and capture are destroyed, so the units are closed while both
  // still exist.
  void TearDown() override { units::close_all(false); }
  struct Outcome {
    int32_t status;
    std::string listing;
    std::string screen;
  };
  // The directive goes in through globals, not arguments: the line, its length mark and a cleared
  // error text. Status, listing and screen come back together so that a test can make several runs
  // and keep their outcomes apart.
  Outcome run(const std::string& directive) {
    alphacommon::line = directive;
    // One past the last non-blank character: 9 for "GTDATA H".
    facode::actuallineln = alphacommon::line.len_trim() + 1;
    // Cleared so that an error text checked afterwards comes from this run and not an earlier one.
    workch::errtxt = "";
    Outcome o;
    o.status = udata_transform();
    o.listing = capture.take(units::kListing);
    o.screen = capture.take(units::kScreen);
    return o;
  }
  bool has(const std::string& f) const { return folder.exists(f); }

  // Eigenvalues (ascending) of G + offset*I by dsyev.
  static std::vector<double> reference_values(double offset) {
    std::vector<double> a(kN * kN), w(kN);
    // Column-major, as LAPACK expects: element (2,1) goes to a[1]. The entries are the rounded
    // single-precision ones, so the reference belongs to the same matrix as the files.
    for (int i = 1; i <= kN; ++i)
      for (int j = 1; j <= kN; ++j) a[(j - 1) * kN + (i - 1)] = g_of(i, j) + (i == j ? offset : 0.0);
    // 'N' asks for eigenvalues only. The eigenvectors are not taken as a reference because their
    // signs are arbitrary; the tests check products of U instead.
    EXPECT_EQ(kv::la::dsyev('N', 'U', kN, a.data(), kN, w.data()), 0);
    return w;
  }

  kvtest::WorkFolder folder{"kavrel-gtdata"};
  kvtest::Capture capture{units::kScreen, units::kListing};
};

TEST_F(Gtdata, EigenFilesFromATextGrm) {
  folder.write("G.grm", triplets(false));
  folder.write("d.csv", text_data());
  const Outcome o = run("GTDATA G d.csv !SKIP 1 I2FV-");
  ASSERT_EQ(o.status, 0) << o.listing;
  ASSERT_TRUE(has("G.bgrm"));

  // The binary GRM holds the rows of the lower triangle.
  const auto grm = records(folder.read("G.bgrm"));
  ASSERT_EQ(grm.size(), static_cast<size_t>(kN));
  // Exact equality is meant: both sides are the same floats, with no arithmetic in between.
  for (int i = 1; i <= kN; ++i)
    for (int j = 1; j <= i; ++j) EXPECT_EQ(grm[i - 1][j - 1], g_of(i, j));

  // Eigenvalues as dsyev gives them.
  const auto d = records(folder.read("G_D.bgrm"));
  // Two records: the order of the matrix as a 4-byte integer, then the eigenvalues.
  ASSERT_EQ(d.size(), 2u);
  int32_t n = 0;
  std::memcpy(&n, d[0].data(), 4);
  EXPECT_EQ(n, kN);
  const auto ref = reference_values(0.0);
  ASSERT_EQ(d[1].size(), static_cast<size_t>(kN));
  // dsyev sorts ascending, so ref[kN - 1] is the largest eigenvalue and the tolerance is relative
  // to it, which suits values stored in single precision.
  for (int i = 0; i < kN; ++i) EXPECT_NEAR(d[1][i], ref[i], 1e-5 * ref[kN - 1]);

  // U D U' = G and U'U = I.
  const auto u = records(folder.read("G_U.bgrm"));
  ASSERT_EQ(u.size(), static_cast<size_t>(kN));
  for (int i = 0; i < kN; ++i)
    for (int j = 0; j < kN; ++j) {
      double g = 0, uu = 0;
      // Record k of G_U.bgrm is eigenvector k, so the record index is the one summed with d[1][k].
      // Flipping the sign of a whole record changes neither this product nor the orthonormality
      // check.
      for (int k = 0; k < kN; ++k) {
        g += u[k][i] * static_cast<double>(d[1][k]) * u[k][j];
        // Dot product of records i and j: 1 for a record with itself, 0 otherwise.
        uu += static_cast<double>(u[i][k]) * u[j][k];
      }
      EXPECT_NEAR(g, g_of(i + 1, j + 1), 1e-5 * ref[kN - 1]);
      EXPECT_NEAR(uu, i == j ? 1.0 : 0.0, 1e-5);
    }
  EXPECT_TRUE(contains(o.listing, " SVD factorization of G.bgrm DONE\n")) << o.listing;
}

// The transformed records are U' [1, y, indicators of each factor's levels],
// from a text and from a binary data file alike; the template names them.
TEST_F(Gtdata, DataRotatedByTheEigenvectors) {
  folder.write("G.grm", triplets(false));
  folder.write("d.csv", text_data());
  folder.write("e.bin", binary_data());
  const Outcome text = run("GTDATA G d.csv !SKIP 1 I2FV-");
  ASSERT_EQ(text.status, 0) << text.listing;
  // The eigen files of the first run are already there and are reused, so both outputs can be
  // checked against one G_U.bgrm.
  const Outcome bin = run("GTDATA G e.bin I2FV-");
  ASSERT_EQ(bin.status, 0) << bin.listing;

  const auto u = records(folder.read("G_U.bgrm"));
  ASSERT_EQ(u.size(), static_cast<size_t>(kN));
  // Output names are built from the data file's base name, the pattern and the GRM name.
  for (const char* name : {"d_I2FV-_G.bin", "e_I2FV-_G.bin"}) {
    SCOPED_TRACE(name);
    const auto t = records(folder.read(name));
    ASSERT_EQ(t.size(), static_cast<size_t>(kN));
    for (int i = 0; i < kN; ++i) {
      // Nine values: the ID, the rotated column of ones, y, four levels of the first factor from
      // index 3 and two of the second from index 7. Genotype k = 3 (codes 4 and 1, y 5.5) adds uk
      // to places 1, 6 and 7, and 5.5 uk to place 2.
      std::vector<double> expect(9, 0.0);
      // A running number, not the file's 100 to 105: a rotated record mixes all the genotypes and
      // belongs to none of them.
      expect[0] = i + 1;
      for (int k = 0; k < kN; ++k) {
        const double uk = u[i][k];
        expect[1] += uk;
        expect[2] += uk * kY[k];
        expect[3 + kF1[k] - 1] += uk;
        expect[7 + kF2[k] - 1] += uk;
      }
      ASSERT_EQ(t[i].size(), expect.size());
      for (size_t c = 0; c < expect.size(); ++c) EXPECT_NEAR(t[i][c], expect[c], 1e-5) << i << " " << c;
    }
  }
  // The bracket holds the factor's field number in the data record; the id is field 1.
  EXPECT_TRUE(contains(text.listing, " Factor 1 [2 ] has 4 levels\n")) << text.listing;
  EXPECT_TRUE(contains(text.listing, " Factor 2 [3 ] has 2 levels\n")) << text.listing;
  EXPECT_TRUE(contains(text.listing, " 1 ID heading lines skipped.\n")) << text.listing;
  EXPECT_TRUE(contains(text.listing, " transformed data written: 8 fields ID, tY, tCG\n")) << text.listing;
  EXPECT_TRUE(contains(text.listing, " Kavrel template written to d_I2FV-_G.kv\n")) << text.listing;
  // Compared whole, trailing blanks included. The names carry field numbers of the data file, so y
  // is tY4 and the factors are tF2 and tF3.
  EXPECT_EQ(folder.read("d_I2FV-_G.kv"),
            " !RENAME !ARGS \n"
            " G d.csv I2FV-  !DOPART $1\n"
            " ! id,f1,f2,y,z\n"
            " ID  6\n"
            " tmu \n"
            " tY4\n"
            " tF2 !G 4\n"
            " tF3 !G 2\n"
            " G_D.bgrm\n"
            " d_I2FV-_G.bin\n"
            "# tY1 ~ mu !r grm1(ID) !f tF1  # Style for univariate analysis\n"
            "\n"
            "# tY1 ty2 ~ Trait !r us(Trait).grm1(ID) !f Trait.tF1       # Style for\n"
            "# residual units.us(Tr)                        # multivariate analysis\n");
}

// Three runs: the first makes everything, the second stops because the output exists, and the
// third, with only the output removed, rebuilds it from the eigen files kept.
TEST_F(Gtdata, ASecondRunReusesWhatExists) {
  folder.write("G.grm", triplets(false));
  folder.write("d.csv", text_data());
  ASSERT_EQ(run("GTDATA G d.csv !SKIP 1 I2FV-").status, 0);
  const std::string first = folder.read("d_I2FV-_G.bin");
  Outcome o = run("GTDATA G d.csv !SKIP 1 I2FV-");
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(contains(o.listing, " Nothing to do since d_I2FV-_G.bin exists.\n"
                                  " Delete the file if it needs to be rebuilt\n"))
      << o.listing;
  std::filesystem::remove(folder.path() / "d_I2FV-_G.bin");
  o = run("GTDATA G d.csv !SKIP 1 I2FV-");
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(contains(o.listing, " G_D.bgrm and _U.bgrm exist and are not reformed.\n")) << o.listing;
  // DONE is the end of the factorization's message, so its absence shows that the decomposition
  // was not repeated.
  EXPECT_FALSE(contains(o.listing, "DONE")) << o.listing;
  // The template exists: it is shown, not written again.
  EXPECT_FALSE(contains(o.listing, "Kavrel template written to")) << o.listing;
  EXPECT_TRUE(contains(o.screen, " !RENAME !ARGS \n")) << o.screen;
  // Byte equality can be asked for because the rebuilt file comes from the same stored
  // eigenvectors.
  EXPECT_EQ(folder.read("d_I2FV-_G.bin"), first);
}

// Without a data file and pattern the directive still forms the eigen files and succeeds.
TEST_F(Gtdata, AnOffsetOnTheDiagonal) {
  folder.write("G.grm", triplets(false));
  const Outcome o = run("GTDATA G !ADD 0.01");
  EXPECT_EQ(o.status, 0) << o.listing;
  EXPECT_TRUE(contains(o.listing, " Diagonal Offset G\n")) << o.listing;
  EXPECT_TRUE(contains(o.listing, " added to the diagonal.\n")) << o.listing;
  EXPECT_TRUE(contains(o.listing, " No data file and PATTERn specified so there is nothing (more) to do.\n"));
  const auto d = records(folder.read("G_D.bgrm"));
  ASSERT_EQ(d.size(), 2u);
  // getqual hands its value back as a float, so the reference adds 0.01f widened to double.
  const auto ref = reference_values(static_cast<double>(0.01f));
  for (int i = 0; i < kN; ++i) EXPECT_NEAR(d[1][i], ref[i], 1e-5 * ref[kN - 1]);
}

TEST_F(Gtdata, ThreeVariates) {
  folder.write("G.grm", triplets(false));
  std::string data;
  for (int k = 0; k < kN; ++k) data += std::to_string(k + 1) + " " + std::to_string(2 * k) + " " + std::to_string(k * k) + "\n";
  folder.write("v.txt", data);
  // No id and no factors, so a record is the ID, the column of ones and the three variates, five
  // values with the variates from index 2.
  const Outcome o = run("GTDATA G v.txt 3V");
  ASSERT_EQ(o.status, 0) << o.listing;
  const auto u = records(folder.read("G_U.bgrm"));
  const auto t = records(folder.read("v_3V_G.bin"));
  ASSERT_EQ(t.size(), static_cast<size_t>(kN));
  for (int i = 0; i < kN; ++i) {
    ASSERT_EQ(t[i].size(), 5u);
    double s[3] = {0, 0, 0};
    for (int k = 0; k < kN; ++k) {
      s[0] += u[i][k] * (k + 1.0);
      s[1] += u[i][k] * (2.0 * k);
      s[2] += u[i][k] * (1.0 * k * k);
    }
    // Looser than the 1e-5 used for y, as these variates reach 25.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(t[i][2 + c], s[c], 1e-4);
  }
  EXPECT_TRUE(contains(folder.read("v_3V_G.kv"), " tY1\n tY2\n tY3\n"));
}

// Directives that fail: their messages, no output file of any kind left,
// and the failure handed back.
TEST_F(Gtdata, FailuresLeaveNoFiles) {
  // The cases share one folder. The grm and data pointers refer to the strings declared below,
  // which must outlive the table.
  struct Case {
    const char* what;
    const char* directive;
    const char* grm;   // text GRM written (nullptr: the good one)
    const char* data;  // text data written as d.csv (nullptr: the good one)
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  };
  const std::string good = text_data();
  // good ends in a newline, so the search starts one character before it and finds the newline
  // that closes the fifth record; the heading and five records remain.
  const std::string short_data = good.substr(0, good.rfind('\n', good.size() - 2) + 1);
  std::string zero = good;
  // Changes f1 of the fourth record from 4 to 0. The message counts records without the heading,
  // hence "record 4".
  zero.replace(zero.find("\n103,4,"), 7, "\n103,0,");
  std::string doubled = good;
  // Puts an empty field between f1 and f2 of the third record, so field 3 is the empty one.
  doubled.replace(doubled.find("\n102,3,2,"), 9, "\n102,3,,2,");
  std::string word = good;
  word.replace(word.find(",5.500000,"), 10, ",five,");
  const std::string kilter = triplets(true);
  const Case cases[] = {
      {"rows that skip a number", "GTDATA G d.csv !SKIP 1 I2FV-", kilter.c_str(), nullptr,
       {" Error: G.grm out of kilter at line      5     1\n", " Failed to find GRM file G.bgrm needed to form\n",
        " Syntax: GTdata GRMfile DATAfile [!SKIP n] PATTERN [!ADD a]\n"},
       {"G.bgrm", "G_D.bgrm", "G_U.bgrm"}},
      {"a pattern without V", "GTDATA G d.csv !SKIP 1 IF", nullptr, nullptr, {" Invalid PATTERN: IF\n"}, {"d_IF_G.bin"}},
      {"a blank GRM name", "GTDATA", nullptr, nullptr,
       {" Failed to find or make a transformed data file.\n",
        "         GRMfile is the basename of a GRM file (without the .bgrm extenstion).\n",
        "            only numeric data: variates or factors.\n"},
       {"G.bgrm"}},
      {"no pattern", "GTDATA G d.csv", nullptr, nullptr, {" Error: PATTERN field missing from this statement.\n"}, {"G.bgrm"}},
      {"a missing data file", "GTDATA G x.csv V", nullptr, nullptr, {" Data file x.csv not found.\n"}, {"G.bgrm"}},
      {"too many variates", "GTDATA G d.csv 221V", nullptr, nullptr, {" Invalid PATTERN: 221V\n"}, {"d_221V_G.bin"}},
      {"too many factors", "GTDATA G d.csv 51FV", nullptr, nullptr, {" Invalid PATTERN: 51FV\n"}, {"d_51FV_G.bin"}},
      {"too many fields", "GTDATA G d.csv 500-V", nullptr, nullptr, {" Invalid PATTERN: 500-V\n"}, {"d_500-V_G.bin"}},
      {"fewer records than GRM rows", "GTDATA G d.csv !SKIP 1 I2FV-", nullptr, short_data.c_str(),
       {" Error: d.csv holds 5 records but the GRM has 6 rows; nothing is written.\n"},
       {"d_I2FV-_G.bin", "d_I2FV-_G.kv"}},
      {"a factor code below 1", "GTDATA G d.csv !SKIP 1 I2FV-", nullptr, zero.c_str(),
       {"Data file ended with an error!\n", " Error: record 4 of d.csv holds the factor code 0 in field 2"},
       {"d_I2FV-_G.bin", "d_I2FV-_G.kv"}},
      {"a value that is not a number", "GTDATA G d.csv !SKIP 1 I2FV-", nullptr, word.c_str(),
       {"Data file ended with an error!\n", " Error: record 4 of d.csv cannot be read"},
       {"d_I2FV-_G.bin", "d_I2FV-_G.kv"}},
      {"an empty field between commas", "GTDATA G d.csv !SKIP 1 I2FV-", nullptr, doubled.c_str(),
       {"Data file ended with an error!\n", " Error: record 3 of d.csv has an empty field 3"},
       {"d_I2FV-_G.bin", "d_I2FV-_G.kv"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A leftover G.bgrm or eigen file could be reused and hide the failure, and would spoil the
    // checks for absent files.
    for (const char* f : {"G.bgrm", "G_D.bgrm", "G_U.bgrm"}) std::filesystem::remove(folder.path() / f);
    folder.write("G.grm", c.grm ? std::string(c.grm) : triplets(false));
    folder.write("d.csv", c.data ? std::string(c.data) : good);
    const Outcome o = run(c.directive);
    EXPECT_EQ(o.status, 1);
    for (const auto& l : c.lines) EXPECT_TRUE(contains(o.listing, l)) << o.listing;
    for (const auto& f : c.absent) EXPECT_FALSE(has(f)) << f;
    EXPECT_EQ(workch::errtxt.trimmed(), "The GTDATA directive failed; see the listing");
    for (const auto& e : std::filesystem::directory_iterator(folder.path()))
      EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST_F(Gtdata, AFailedDecompositionMakesNoEigenFiles) {
  const float nan = std::nanf("");
  std::string bgrm;
  // Row i of the lower triangle is a record of i values. H is given in binary only, so there is no
  // text GRM to convert.
  bgrm += framed(std::vector<float>{2.0f});
  bgrm += framed(std::vector<float>{nan, 2.0f});
  bgrm += framed(std::vector<float>{0.5f, nan, 2.0f});
  folder.write("H.bgrm", bgrm);
  const Outcome o = run("GTDATA H");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(contains(o.listing, " Error: SVD factorization of H.bgrm failed (")) << o.listing;
  EXPECT_FALSE(contains(o.listing, "DONE")) << o.listing;
  EXPECT_FALSE(has("H_D.bgrm"));
  EXPECT_FALSE(has("H_U.bgrm"));
}

TEST_F(Gtdata, ABinaryGrmWithAShortRowMakesNoEigenFiles) {
  std::string bgrm;
  bgrm += framed(std::vector<float>{2.0f});
  bgrm += framed(std::vector<float>{0.5f, 2.0f});
  // The frame agrees with its own 8 bytes; only the row number shows that 12 were due.
  bgrm += framed(std::vector<float>{0.5f, 2.0f});  // row 3 holds two values
  folder.write("H.bgrm", bgrm);
  const Outcome o = run("GTDATA H");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(contains(o.listing, " Error: record 3 of H.bgrm holds 2 values instead of 3\n")) << o.listing;
  EXPECT_FALSE(has("H_D.bgrm"));
  EXPECT_FALSE(has("H_U.bgrm"));
}

// The qualifier scanners: value, returned digits, and the line blanked.
TEST(GtdataScanners, QualifiersAndTokens) {
  struct Case {
    const char* line;
    const char* name;
    // Not enough to tell the cases apart: "!ADD *" and an absent qualifier both return 0, and the
    // value (kMissing against 0) makes the difference.
    int32_t ret;
    float value;
    // Blanked, not shortened: the line keeps its length, so the other tokens keep their columns.
    // The match is case-sensitive, and "!add 2" stays as it was.
    const char* after;
  };
  const Case cases[] = {
      {"GT G d !SKIP 2 V", "!SKIP", 2, 2.0f, "GT G d         V"},
      {"GT G d V !ADD 0.01", "!ADD", 1, 0.01f, "GT G d V          "},
      {"GT G d !SKIP V", "!SKIP", 1, 1.0f, "GT G d       V"},
      {"GT G d V !ADD *", "!ADD", 0, static_cast<float>(kv::kMissing), "GT G d V       "},
      {"GT G d V", "!ADD", 0, 0.0f, "GT G d V"},
      {"GT G d V !add 2", "!ADD", 0, 0.0f, "GT G d V !add 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line;
    // A value no case expects, so the absent qualifier is seen to set 0 and not merely leave v
    // alone.
    float v = -5;
    EXPECT_EQ(getqual(c.name, v, line), c.ret);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(line, c.after);
  }
  // The doubled comma and the double blank each act as one separator and give no empty token; an
  // empty token means the end of the line. pos is carried from call to call.
  std::string line = "GT G,,d.csv  2FV";
  int32_t pos = 3;
  std::string t;
  for (const char* expect : {"G", "d.csv", "2FV", ""}) {
    gettoken(line, pos, t, ',');
    EXPECT_EQ(t, expect);
  }
}

}  // namespace
