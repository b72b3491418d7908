// The pedigree line of a job run through the built program: the pedigree is
// read, its A-inverse formed and written as _A.giv and .aif, checked against
// the inverse of the tabular relationship matrix computed here
// (tests/support/refmodel); a pedigree out of order fails the job; !SORT
// and !TRIM have the file sorted or trimmed first; a second run takes the
// A-inverse from the cache.  The animal term of the job takes the A-inverse
// as its variance structure, and the set-up runs whole to the hand-over to
// the analysis.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/refmodel.h"

namespace {

using kvref::Mat;
using kvtest::JobFolder;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The 12-animal pedigree: identity, sire, dam (parents before progeny).
const std::vector<std::array<int, 3>> kPed = {{1, 0, 0}, {2, 0, 0},  {3, 0, 0},  {4, 1, 2},  {5, 1, 2},   {6, 3, 4},
                                              {7, 3, 5}, {8, 6, 7},  {9, 4, 7},  {10, 8, 9}, {11, 8, 5}, {12, 10, 11}};

std::string ped_text(const std::vector<int>& order) {
  std::string s;
  for (int k : order) {
    const auto& l = kPed[size_t(k)];
    s += std::to_string(l[0]) + " " + std::to_string(l[1]) + " " + std::to_string(l[2]) + "\n";
  }
  return s;
}

Mat tabular_a() {
  std::vector<kvref::Animal> a;
  for (const auto& l : kPed) a.push_back({l[1], l[2]});
  return kvref::relationship(a);
}

// The cells of a _A.giv file after its header, and the header's log|A|.
std::map<std::pair<int, int>, double> giv_cells(const std::string& text, double& ldet, int& groups) {
  std::istringstream in(text);
  std::string head, w;
  std::getline(in, head);
  std::istringstream h(head);
  h >> w >> ldet >> w >> groups;
  std::map<std::pair<int, int>, double> cells;
  int i = 0, j = 0;
  double v = 0.0;
  while (in >> i >> j >> v) cells[{i, j}] = v;
  return cells;
}

void expect_inverse(const std::map<std::pair<int, int>, double>& cells, const Mat& ainv, const std::string& why) {
  for (int i = 1; i <= ainv.rows; ++i)
    for (int j = 1; j <= i; ++j) {
      const auto it = cells.find({i, j});
      const double got = it == cells.end() ? 0.0 : it->second;
      EXPECT_NEAR(got, ainv(i, j), 1e-9 * std::max(1.0, std::abs(ainv(i, j)))) << why << " cell " << i << "," << j;
    }
}

// .aif of the 12 animals: identity, F, diagonal of the inverse, parent
// flag, against the tabular matrix a and its inverse.
void expect_aif(const std::string& aif, const Mat& a, const Mat& ainv) {
  const auto lines = kvtest::lines_of(aif);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "Identity          Inbreeding   Diag_of_Ainverse Parent/NonParent");
  const std::vector<double> f = kvref::inbreeding(a);
  for (int i = 1; i <= 12; ++i) {
    std::istringstream in(lines[size_t(i)]);
    int id = 0;
    double fi = 0.0, di = 0.0;
    std::string flag;
    in >> id >> fi >> di >> flag;
    EXPECT_EQ(id, i);
    EXPECT_NEAR(fi, f[size_t(i - 1)], 5e-5) << lines[size_t(i)];
    EXPECT_NEAR(di, ainv(i, i), 5e-4) << lines[size_t(i)];
    EXPECT_EQ(flag, i == 12 ? "NonParent" : "Parent") << lines[size_t(i)];
  }
}

TEST(PedigreeJobs, TwelveAnimalsWithGivAndDiag) {
  JobFolder job;
  job.copy_from("tests/jobs/pedigree_line");
  job.write("ped.txt", ped_text({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  const auto r = job.run({"trial"});
  const std::string kvr = r.files.at("trial.kvr");
  EXPECT_TRUE(contains(kvr, " PEDIGREE [ped.txt] has       12 identities,      38 Non zero elements\n")) << kvr;

  const Mat a = tabular_a();
  const Mat ainv = kvref::inverse_spd(a);
  int nnz = 0;
  for (int i = 1; i <= 12; ++i)
    for (int j = 1; j <= i; ++j) nnz += std::abs(ainv(i, j)) > 1e-12;
  EXPECT_EQ(nnz, 38);
  ASSERT_TRUE(r.has("trial_A.giv"));
  double ldet = 0.0;
  int groups = -1;
  const auto cells = giv_cells(r.files.at("trial_A.giv"), ldet, groups);
  EXPECT_TRUE(contains(r.files.at("trial_A.giv"), "  !LDET ")) << r.files.at("trial_A.giv");
  EXPECT_NEAR(ldet, kvref::logdet_spd(a), 1e-7);
  EXPECT_EQ(groups, 0);
  expect_inverse(cells, ainv, "_A.giv");

  ASSERT_TRUE(r.has("trial.aif"));
  expect_aif(r.files.at("trial.aif"), a, ainv);
}

TEST(PedigreeJobs, AnimalTermSetsUpOnTheAInverse) {
  JobFolder job;
  job.copy_from("tests/jobs/pedigree_line");
  job.write("ped.txt", ped_text({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  const auto r = job.run({"trial"});
  const std::string kvr = r.files.at("trial.kvr");
  // mu and the 12 animals, of which mu is the one dense equation.
  EXPECT_TRUE(contains(kvr, " Forming       13 equations:     1 dense.\n")) << kvr;
  EXPECT_FALSE(contains(kvr, "Check structure for animal")) << kvr;
  // The fit is on A: the REML log-likelihood of y = mu + Z a + e with
  // var(a) = 0.1 A sigma^2 at the first iteration, profiled over sigma^2,
  // is -0.3265817 (R, dense V = I + 0.1 Z A Z', A from the tabular method:
  //   P <- Vi - Vi X (X'Vi X)^-1 X'Vi; s2 <- y'P y / 8;
  //   -0.5 (log|V| + log|X'Vi X| + 8 log s2 + 8)).
  // A scaled identity in place of A gives -0.2975085 at any ratio (one
  // record per animal), which cannot be told from the residual.  The REML
  // estimate of the ratio is on the boundary 0 (R: optimize over [0, 20]),
  // so the animal variance is fixed there and the residual variance is the
  // sample variance of the nine records, 0.3011111.
  // The analysis was reached: its thread line, in whichever form the
  // machine's load and the user's thread setting give.
  EXPECT_TRUE(contains(kvr, " * This job uses ") && contains(kvr, " processor threads.")) << kvr;
  EXPECT_FALSE(contains(kvr, "singularities")) << kvr;
  EXPECT_TRUE(contains(kvr, "   1 LogL=-0.326582 ")) << kvr;
  EXPECT_TRUE(contains(kvr, "S2= 0.30111 ")) << kvr;
  EXPECT_TRUE(contains(kvr, " animal                  NRM_V   12 ")) << kvr;
  EXPECT_TRUE(contains(kvr, "LogL Converged")) << kvr;
}

// A data identifier that is not in the pedigree is named, for a pedigree of
// any length (a single identity included).
TEST(PedigreeJobs, DataIdentifierMissingFromThePedigreeIsNamed) {
  for (const char* ped : {"1 0 0\n", "1 0 0\n2 0 0\n"}) {
    SCOPED_TRACE(ped);
    JobFolder job;
    job.copy_from("tests/jobs/pedigree_line");
    job.write("ped.txt", ped);
    job.write("trial.dat", "animal yield\n1 4.5\n1 5.1\n9 4.0\n1 3.9\n");
    const auto r = job.run({"trial"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.out, "9 was not present in the pedigree")) << r.out;
    EXPECT_TRUE(contains(r.out, "] of record       3 [line       4]")) << r.out;
    EXPECT_FALSE(contains(r.out, "not available in this build")) << r.out;
  }
}

TEST(PedigreeJobs, OutOfOrderFailsAndSortMendsIt) {
  // Animal 12 first: its parents are then numbered before their own lines,
  // whose parents come later still.
  const std::string unsorted = ped_text({11, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  {
    JobFolder job;
    job.copy_from("tests/jobs/pedigree_line");
    job.write("ped.txt", unsorted);
    const auto r = job.run({"trial"});
    EXPECT_NE(r.status, 0);
    const std::string kvr = r.files.at("trial.kvr");
    EXPECT_TRUE(contains(kvr, " Pedigree line out of order: ")) << kvr;
    EXPECT_TRUE(contains(kvr, " Pedigree is conflicted or out of order.  Try !SORT qualifier\n")) << kvr;
    EXPECT_TRUE(contains(kvr, "Failed processing pedigree file ")) << kvr;
    EXPECT_FALSE(contains(kvr, " PEDIGREE [")) << kvr;
    EXPECT_FALSE(r.has("trial_A.giv"));
  }
  {
    JobFolder job;
    job.copy_from("tests/jobs/pedigree_line");
    job.write("ped.txt", unsorted);
    std::string kv = job.read("trial.kv");
    kv.replace(kv.find("ped.txt !GIV 1"), 14, "ped.txt !SORT !GIV 1");
    job.write("trial.kv", kv);
    const auto r = job.run({"trial"});
    const std::string kvr = r.files.at("trial.kvr");
    EXPECT_TRUE(r.has("ped.txt.SRT"));
    EXPECT_TRUE(contains(kvr, " PEDIGREE [ped.txt.SRT] has       12 identities,      38 Non zero elements\n")) << kvr;
    // The sorted file numbers the animals in its own order: compare F by
    // identifier.
    const std::vector<double> f = kvref::inbreeding(tabular_a());
    const auto lines = kvtest::lines_of(r.files.at("trial.aif"));
    ASSERT_EQ(lines.size(), 13u);
    for (size_t k = 1; k < lines.size(); ++k) {
      std::istringstream in(lines[k]);
      int id = 0;
      double fi = 0.0;
      in >> id >> fi;
      ASSERT_GE(id, 1);
      ASSERT_LE(id, 12);
      EXPECT_NEAR(fi, f[size_t(id - 1)], 5e-5) << lines[k];
    }
    double ldet = 0.0;
    int groups = -1;
    giv_cells(r.files.at("trial_A.giv"), ldet, groups);
    EXPECT_NEAR(ldet, kvref::logdet_spd(tabular_a()), 1e-7);
  }
}

// A damaged pedigree is refused with a message that names the file, the
// line (or the identities) and what is wrong, never as a workspace overflow
// or, for a loop or a self-parent, as lines that sorting would mend.  Run
// after a good run in the same folder: the earlier results stay as they
// were and no result of the failed run is left (only the listing changes).
TEST(PedigreeJobs, DamagedPedigreeIsRefusedWithFileLineAndReason) {
  // The 12 animals with line k (0-based) of kPed replaced by `bad`, or
  // followed by it.
  auto damaged = [](size_t k, const std::string& bad, bool replace = true) {
    std::string s;
    for (size_t j = 0; j < kPed.size(); ++j) {
      if (j != k || !replace) s += ped_text({int(j)});
      if (j == k) s += bad + "\n";
    }
    return s;
  };
  auto as_csv = [](std::string s) {
    std::replace(s.begin(), s.end(), ' ', ',');
    return s;
  };
  struct Case {
    const char* name;
    std::string ped;
    const char* qualifiers;  // after the pedigree file name
    const char* message;     // on the screen and in the listing
  };
  const Case cases[] = {
      {"identity given again with other parents", damaged(11, "5 2 1", false), "",
       " Error: ped.txt line 13: the identity 5 is given again with other parents (2 1; 1 2 on line 5)."},
      {"line one field short", damaged(4, "5 1"), "",
       " Error: ped.txt line 5: 2 fields where three are expected (identity, parent 1, parent 2); an unknown parent "
       "is 0, * or NA."},
      // The stray comma would make the dam 0 (unknown) and 2 a further word.
      {"comma-separated line with more fields than the first", as_csv(damaged(4, "5 1  2")), "!CSV",
       " Error: ped.txt line 5: 4 fields where line 1 has 3; a stray separator shifts the fields."},
      {"negative parent code", damaged(4, "5 1 -2"), "",
       " Error: ped.txt line 5: the parent -2 of 5 is a negative number; an unknown parent is 0, * or NA."},
      // Within the first three lines it would have turned the reading to
      // labels, and -1 into a base animal; header lines are counted.
      {"negative code early, after a header", "id sire dam\n" + damaged(1, "2 -1 0"), "!SKIP 1",
       " Error: ped.txt line 3: the parent -1 of 2 is a negative number; an unknown parent is 0, * or NA."},
      {"compressed file", std::string("\x1f\x8b\x08\x00\x01\x02 1 0\n", 11) + damaged(99, ""), "",
       " Error: ped.txt line 1: holds a control character at position 1; the pedigree file is not a text file."},
      {"compressed file, sorted", std::string("\x1f\x8b\x08\x00\x01\x02 1 0\n", 11) + damaged(99, ""), "!SORT",
       " Error: ped.txt line 1: holds a control character at position 1; the pedigree file is not a text file."},
      {"NUL bytes after the first line", damaged(1, std::string("2 0\0 0", 7)), "",
       " Error: ped.txt line 2: holds a NUL character at position 4; the pedigree file is not a text file."},
      {"loop", damaged(8, "9 4 10"), "",
       " Error: ped.txt line 9: the pedigree has a loop: 10 is a parent of 9 (line 9), 9 is a parent of 10 (line "
       "10); no order of the lines puts parents first."},
      {"loop through three", damaged(7, "8 6 12"), "",
       " Error: ped.txt line 8: the pedigree has a loop: 12 is a parent of 8 (line 8), 8 is a parent of 10 (line "
       "10), 10 is a parent of 12 (line 12); no order of the lines puts parents first."},
      {"loop, sorted", damaged(8, "9 4 10"), "!SORT",
       " Error: ped.txt: the pedigree has a loop: 9 is a parent of 10, 10 is a parent of 9; no order of the lines "
       "puts parents first."},
      {"self-parent", damaged(8, "9 9 7"), "", " Error: ped.txt line 9: 9 is given as its own parent."},
      {"self-parent, sorted", damaged(8, "9 9 7"), "!SORT", " Error: ped.txt line 9: 9 is given as its own parent."},
      {"self-parent, sorted, after a header", "id sire dam\n" + damaged(8, "9 9 7"), "!SORT !SKIP 1",
       " Error: ped.txt line 10: 9 is given as its own parent."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobFolder job;
    job.copy_from("tests/jobs/pedigree_line");
    job.write("ped.txt", ped_text({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    const auto good = job.run({"trial"});
    ASSERT_EQ(good.status, 0) << good.out;
    ASSERT_TRUE(good.has("trial.sln") && good.has("trial_A.giv") && good.has("ainverse.bin")) << good.out;
    job.write("ped.txt", c.ped);
    std::string kv = job.read("trial.kv");
    kv.replace(kv.find("ped.txt !GIV 1"), 14, std::string("ped.txt ") + c.qualifiers + " !GIV 1");
    job.write("trial.kv", kv);
    const auto r = job.run({"trial"});
    EXPECT_NE(r.status, 0) << r.out;
    const std::string kvr = r.has("trial.kvr") ? r.files.at("trial.kvr") : "";
    EXPECT_TRUE(contains(r.out, std::string(c.message) + "\n")) << r.out;
    EXPECT_TRUE(contains(kvr, std::string(c.message) + "\n")) << kvr;
    EXPECT_TRUE(contains(r.out, "Failed processing pedigree file ped.txt")) << r.out;
    // The listing keeps its lines on each line out of place; nothing says
    // that sorting would mend the file.
    for (const char* wrong : {"Overflow or error processing pedigree", "MEMORY (-Ss)", "!SORT qualifier"})
      EXPECT_FALSE(contains(r.out + kvr, wrong)) << wrong << "\n" << r.out;
    for (const auto& [n, bytes] : r.files) {
      if (n == "trial.kvr" || n == "ped.txt" || n == "trial.kv") continue;
      const auto was = good.files.find(n);
      EXPECT_TRUE(was != good.files.end() && was->second == bytes) << n << " written or changed by the failed run";
    }
    for (const auto& [n, bytes] : good.files) EXPECT_TRUE(r.has(n)) << n << " of the good run is gone";
  }
}

TEST(PedigreeJobs, TrimKeepsTheAnimalsWithDataAndReduceKeepsTheirInverse) {
  // The trim fixture of the sort: Z, W and Q have data, three records
  // each, so that the job is fitted (an alphanumeric pedigree needs more
  // than two identities, and a job that fails keeps no _A.giv or .aif);
  // with !REDUCE the inverse is that of A among them.
  JobFolder job;
  job.copy_from("tests/jobs/pedigree_line");
  job.write("tr.ped", "S1 0 0\nD1 0 0\nS2 0 0\nD2 0 0\nX S1 D1\nY S2 D2\nZ X Y\nW X D2\nQ Z 0\n");
  job.write("data.txt", "Z\nW\nQ\n");
  job.write("trial.dat", "animal yield\nZ 4.5\nW 5.1\nQ 4.0\nZ 4.1\nW 5.6\nQ 4.4\nZ 4.3\nW 5.0\nQ 3.8\n");
  std::string kv = job.read("trial.kv");
  kv.replace(kv.find("ped.txt !GIV 1 !DIAG"), 20, "tr.ped !ALPHA !GIV 1 !DIAG !REDUCE !TRIM data.txt");
  job.write("trial.kv", kv);
  const auto r = job.run({"trial"});
  const std::string kvr = r.files.at("trial.kvr");
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(r.has("tr.ped.TRM")) << kvr;
  EXPECT_TRUE(contains(kvr, "Notice: Sorted pedigree written to: tr.ped.TRM")) << kvr;
  EXPECT_TRUE(contains(kvr, " PEDIGREE [tr.ped.TRM] has        3 identities,       5 Non zero elements\n")) << kvr;
  // The trimmed pedigree: D2, Y (0 D2), X, Z (X Y), W (X D2), Q (Z 0).
  const Mat a = kvref::relationship({{0, 0}, {0, 1}, {0, 0}, {3, 2}, {3, 1}, {4, 0}});
  const Mat among = kvref::select(a, {4, 5, 6}, {4, 5, 6});
  double ldet = 0.0;
  int groups = -1;
  ASSERT_TRUE(r.has("trial_A.giv")) << kvr;
  const auto cells = giv_cells(r.files.at("trial_A.giv"), ldet, groups);
  expect_inverse(cells, kvref::inverse_spd(among), "reduced _A.giv");
  EXPECT_NEAR(ldet, kvref::logdet_spd(among), 1e-7);
  ASSERT_TRUE(r.has("trial.aif")) << kvr;
  const auto lines = kvtest::lines_of(r.files.at("trial.aif"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].substr(0, 1), "Z");
  EXPECT_EQ(lines[2].substr(0, 1), "W");
  EXPECT_EQ(lines[3].substr(0, 1), "Q");
}

// A second run in the folder takes the A-inverse from the cache, whether
// the pedigree is blank or comma delimited (a .csv name sets the latter
// before the cache is looked at, so the key it was kept under matches).
TEST(PedigreeJobs, SecondRunTakesTheCache) {
  for (const std::string sep : {" ", ","}) {
    SCOPED_TRACE("separator '" + sep + "'");
    const std::string ped = sep == "," ? "ped.csv" : "ped.txt";
    JobFolder job;
    job.copy_from("tests/jobs/pedigree_line");
    std::string text = ped_text({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    std::replace(text.begin(), text.end(), ' ', sep[0]);
    job.write(ped, text);
    std::string kv = job.read("trial.kv");
    kv.replace(kv.find("ped.txt"), 7, ped);
    job.write("trial.kv", kv);
    const auto first = job.run({"trial"});
    ASSERT_TRUE(first.has("ainverse.bin")) << first.files.at("trial.kvr");
    EXPECT_FALSE(contains(first.files.at("trial.kvr"), "retrieved from ainverse.bin"));
    const auto second = job.run({"trial"});
    const std::string kvr = second.files.at("trial.kvr");
    EXPECT_TRUE(contains(kvr, " A-inverse retrieved from ainverse.bin\n")) << kvr;
    EXPECT_TRUE(contains(kvr, " PEDIGREE [" + ped + "] has       12 identities,      38 Non zero elements\n")) << kvr;
    EXPECT_EQ(second.files.at("trial_A.giv"), first.files.at("trial_A.giv"));
    EXPECT_EQ(second.files.at("trial.aif"), first.files.at("trial.aif"));
    EXPECT_EQ(second.files.at("trial.sln"), first.files.at("trial.sln"));
  }
}

// The dominance method (!DOM, test mode) forms the A-inverse itself: the
// listing names the method, the A-inverse and the inbreeding coefficients
// written out are those of the tabular matrix (animals 8 to 12 are inbred),
// and the A-inverse is kept in the cache like that of the other methods.
// The pedigree_line job in test mode on the pedigree in order, with the
// pedigree line's qualifiers and the model line given.
kvtest::RunResult pedigree_line_job(const std::string& title, const std::string& qualifiers,
                                    const std::string& model) {
  JobFolder job;
  job.copy_from("tests/jobs/pedigree_line");
  job.write("ped.txt", ped_text({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  job.write("trial.kv", "!WORKSPACE 0.5\n" + title + "\n animal !P\n yield\nped.txt" + qualifiers +
                            "\ntrial.dat !SKIP 1\n" + model + "\n");
  return job.run({"-T", "trial"});
}

TEST(PedigreeJobs, DominanceMethodGivesTheAInverseInbreedingAndCache) {
  const auto r = pedigree_line_job("Dominance job", " !DOM 1 !GIV 1 !DIAG", "yield ~ mu !r animal");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string kvr = r.files.at("trial.kvr");
  EXPECT_TRUE(contains(kvr, "LogL Converged")) << kvr;
  EXPECT_TRUE(contains(kvr, "\nAdditive plus Dominance Method\n")) << kvr;
  EXPECT_TRUE(contains(kvr, " PEDIGREE [ped.txt] has       12 identities,      38 Non zero elements\n")) << kvr;
  EXPECT_TRUE(r.has("ainverse.bin"));

  const Mat a = tabular_a();
  const Mat ainv = kvref::inverse_spd(a);
  ASSERT_TRUE(r.has("trial_A.giv"));
  double ldet = 0.0;
  int groups = -1;
  const auto cells = giv_cells(r.files.at("trial_A.giv"), ldet, groups);
  EXPECT_NEAR(ldet, kvref::logdet_spd(a), 1e-7);
  expect_inverse(cells, ainv, "_A.giv of !DOM 1");

  ASSERT_GT(kvref::inbreeding(a)[11], 0.1);  // the fixture has inbreeding to find
  ASSERT_TRUE(r.has("trial.aif"));
  expect_aif(r.files.at("trial.aif"), a, ainv);
}

// A fam() term with no family file needs a dominance pedigree (test mode)
// to map its levels: on a plain pedigree no dense matrix follows the
// A-inverse, so the term is refused as not defined.  (With !DOM 1 the term
// maps identities to the dominance matrix, with !DOM 2 to their full-sib
// families: see FamilyTerms.DominanceMatrixThroughFamTermMatchesDenseReml
// and FamilyTerms.BetweenFamilyMatrixThroughFamTermMatchesDenseReml.)
TEST(PedigreeJobs, FamilyTermWithoutDominancePedigreeStops) {
  const auto r = pedigree_line_job("Pedigree job", "", "yield ~ mu !r fam(animal)");
  EXPECT_NE(r.status, 0);
  const std::string kvr = r.files.count("trial.kvr") ? r.files.at("trial.kvr") : "";
  EXPECT_TRUE(contains(kvr, "Fault: [0] fam(animal) not defined.")) << kvr;
  EXPECT_TRUE(contains(kvr, "         !FAMILY  fam(animal) <filename>  statement, or using !DOM 2 on a pedigree."))
      << kvr;
}


// The animal rows of the .sln name each identity by its identifier as the
// pedigree file writes it, in the pedigree's order, whatever the coding:
// integers that are not 1 to n, labels (with !ALPHA, or found at the first
// identifier, which turns the reading to labels), and a file that begins
// with a byte-order mark, which is not part of the first identifier.
TEST(PedigreeJobs, SolutionsNameEachAnimalByItsIdentifier) {
  struct Case {
    const char* name;
    std::function<std::string(int)> id;
    std::string start;      // bytes before the pedigree's first line
    std::string qualifier;  // on the pedigree line
    const char* notice;     // in the listing
  };
  const std::vector<Case> cases = {
      {"integers from 101", [](int k) { return std::to_string(100 + k); }, "", "", nullptr},
      {"labels with !ALPHA", [](int k) { return "a" + std::to_string(k); }, "", " !ALPHA", nullptr},
      {"labels found at the first identifier", [](int k) { return "a" + std::to_string(k); }, "", "",
       "!ALPHA qualifier is required for AlphaNumeric pedigree names"},
      {"byte-order mark", [](int k) { return std::to_string(k); }, "\xEF\xBB\xBF", "",
       "Byte-order mark at the start of ped.txt skipped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = [&](int k) { return k == 0 ? std::string("0") : c.id(k); };
    std::string ped = c.start;
    for (const auto& l : kPed) ped += id(l[0]) + " " + id(l[1]) + " " + id(l[2]) + "\n";
    std::string data = "animal yield\n";
    const double yield[] = {4.5, 5.1, 4.0, 3.9, 5.5, 4.4, 4.1, 5.0, 4.8};
    for (int k = 4; k <= 12; ++k) data += id(k) + " " + std::to_string(yield[k - 4]) + "\n";
    JobFolder job;
    job.write("ped.txt", ped);
    job.write("trial.dat", data);
    job.write("trial.kv", "!WORKSPACE 0.5\nPedigree job\n animal !P\n yield\nped.txt" + c.qualifier +
                              "\ntrial.dat !SKIP 1\nyield ~ mu !r animal\n");
    const auto r = job.run({"trial"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(r.has("trial.sln")) << r.out;
    std::vector<std::string> labels;
    for (const std::string& l : kvtest::lines_of(r.files.at("trial.sln"))) {
      std::istringstream in(l);
      std::string term, level;
      if (in >> term >> level && term == "animal") labels.push_back(level);
    }
    std::vector<std::string> want;
    for (int k = 1; k <= 12; ++k) want.push_back(id(k));
    EXPECT_EQ(labels, want) << r.files.at("trial.sln");
    if (c.notice) {
      EXPECT_TRUE(contains(r.files.at("trial.kvr"), c.notice)) << r.files.at("trial.kvr");
    }
  }
}

}  // namespace

namespace {

// fam(x,k) on the model line names the term that "!FAMILY fam(x,k) file"
// declared: k = 2 reads two numbers per line of the family file (level,
// family) and keeps the second, so the three levels of x fall into two
// families.  Fitted as a fixed term, the family effects are the family means
// of y (closed form, computed here) and the residual variance is the pooled
// within-family variance.  The declaration uses its file name, so the
// qualifier line leaves nothing over to be reported.
TEST(FamilyTerms, SecondArgumentNamesTheDeclaredTerm) {
  const std::vector<int> x = {1, 2, 3, 1, 2, 3, 1, 2};
  const std::vector<double> y = {3.1, 4.2, 5.0, 3.3, 4.0, 5.6, 2.9, 4.4};
  const int family[4] = {0, 1, 1, 2};  // family of level 1..3
  double sum[3] = {}, n[3] = {};
  for (size_t i = 0; i < x.size(); ++i) {
    sum[family[x[i]]] += y[i];
    n[family[x[i]]] += 1;
  }
  const double mean1 = sum[1] / n[1], mean2 = sum[2] / n[2];
  double sse = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double m = family[x[i]] == 1 ? mean1 : mean2;
    sse += (y[i] - m) * (y[i] - m);
  }
  const double s2 = sse / (double(x.size()) - 2.0);

  JobFolder job;
  std::string dat = "x y\n";
  for (size_t i = 0; i < x.size(); ++i) dat += std::to_string(x[i]) + " " + std::to_string(y[i]) + "\n";
  job.write("f.dat", dat);
  job.write("fam.txt", "1 1\n2 1\n3 2\n");
  job.write("f.kv", "Family map\n x *\n y\nf.dat !SKIP 1\n!FAMILY fam(x,2) fam.txt\ny ~ mu fam(x,2)\n");
  const auto r = job.run({"-XW500", "f"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string kvr = job.read("f.kvr");
  EXPECT_TRUE(contains(kvr, "LogL Converged")) << kvr;
  EXPECT_FALSE(contains(kvr, "not defined")) << kvr;
  EXPECT_FALSE(contains(kvr, "Unexpected text left on line")) << kvr;
  EXPECT_FALSE(contains(r.out, "Unexpected text left on line")) << r.out;
  EXPECT_NEAR(kvtest::component_of(kvr, "Residual"), s2, 1e-5 * s2) << kvr;
  // The solutions: fam(x,2) levels 1 and 2, then mu.
  std::istringstream sln(job.read("f.sln"));
  std::string line;
  std::getline(sln, line);
  std::map<std::pair<std::string, int>, double> effect;
  std::string term;
  int level = 0;
  double e = 0.0, se = 0.0;
  while (sln >> term >> level >> e >> se) effect[{term, level}] = e;
  ASSERT_EQ(effect.size(), 3u) << job.read("f.sln");
  EXPECT_NEAR(effect.at({"fam(x,2)", 2}) - effect.at({"fam(x,2)", 1}), mean2 - mean1, 1e-3);
  EXPECT_NEAR(effect.at({"mu", 1}) + effect.at({"fam(x,2)", 1}), mean1, 1e-3);
}

// The REML log-likelihood of the last iteration line of a listing.
double last_logl(const std::string& kvr) {
  double logl = NAN;
  for (const std::string& line : kvtest::lines_of(kvr))
    if (const size_t at = line.find("LogL="); at != std::string::npos && line.find(" S2=") != std::string::npos)
      logl = std::stod(line.substr(at + 5));
  return logl;
}

// fam(x) and fam(x,2) as random terms, each with its !FAMILY list: the
// dyestuff yields (tests/jobs/family_map: 6 batches, each batch's
// preparations on two plates) with the 12 plates mapped to their 6 batches.
// The families get the term's own scaled identity, so the fit is the
// one-way random model of the batches; the components, the REML
// log-likelihood and the batch effects match lme4's fit of
// yield ~ 1 + (1 | batch) (tests/jobs/family_map/reference.txt: the R code
// and its output).  Before, the family count on the term was taken for a
// relationship matrix's number and the set-up stopped with
// "Check structure for fam(plate,2)".
TEST(FamilyTerms, RandomFamilyTermFromItsListFitsTheFamiliesWithAnIdentity) {
  const auto ref = kvtest::reference_values("family_map");
  const struct {
    const char* job;
    const char* term;
  } cases[] = {{"fam2", "fam(plate,2)"}, {"fam1", "fam(plate)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    JobFolder job;
    job.copy_from("tests/jobs/family_map");
    const auto r = job.run({c.job});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string kvr = job.read(std::string(c.job) + ".kvr");
    ASSERT_TRUE(contains(kvr, "LogL Converged")) << kvr;
    EXPECT_FALSE(contains(kvr, "Check structure")) << kvr;
    const std::string term = c.term;
    EXPECT_TRUE(contains(kvr, " " + term + std::string(24 - term.size(), ' ') + "IDV_V    6 ")) << kvr;
    EXPECT_TRUE(contains(kvr, " " + term + std::string(38 - term.size(), ' ') + "6 effects fitted\n")) << kvr;
    // Balanced data: the REML maximum is exact (the ANOVA estimates), and the
    // fit reaches it to 1e-6 (relative) and better.
    EXPECT_NEAR(kvtest::component_of(kvr, term), ref.at("sigma_b"), 1e-6 * ref.at("sigma_b")) << kvr;
    EXPECT_NEAR(kvtest::component_of(kvr, "Residual"), ref.at("sigma_e"), 1e-6 * ref.at("sigma_e")) << kvr;
    // The last iteration's LogL (6 significant digits) leaves out lme4's
    // -(N - 1)/2 log(2 pi), N = 30 records.
    EXPECT_NEAR(last_logl(kvr), ref.at("REML_LogL") + 14.5 * std::log(2.0 * std::numbers::pi), 2e-3) << kvr;
    // The batch effects: one per family, in family order (.sln keeps four
    // significant digits, so 0.01 for effects up to 57).
    std::istringstream sln(job.read(std::string(c.job) + ".sln"));
    std::string line, name;
    std::getline(sln, line);
    std::map<int, double> effect;
    int level = 0;
    double e = 0.0, se = 0.0;
    while (sln >> name >> level >> e >> se)
      if (name == term) effect[level] = e;
    ASSERT_EQ(effect.size(), 6u) << job.read(std::string(c.job) + ".sln");
    for (int b = 1; b <= 6; ++b) EXPECT_NEAR(effect.at(b), ref.at("blup_" + std::to_string(b)), 0.01) << b;
  }
}

// With a pedigree in the job, a structure line for a fam() term from its
// !FAMILY list gives the families the identity it names: the term's family
// count is not taken for the number of a relationship matrix to link the
// identity to.  Fitted beside the animal term (tests/jobs/family_map/pedigree,
// 4 families), the components match a dense REML fit in R
// (reference.txt there: the R code and its output).  The program stops
// under its convergence rule about 1.2e-3 (relative) short on the small
// family component, within 1e-4 on the others.  Before, the set-up
// stopped with "G structure size does not match".
TEST(FamilyTerms, StructureLineOfFamilyTermBesideAPedigreeNamesNoMatrix) {
  const auto ref = kvtest::reference_values("family_map/pedigree");
  JobFolder job;
  job.copy_from("tests/jobs/family_map/pedigree");
  const auto r = job.run({"litter"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string kvr = job.read("litter.kvr");
  ASSERT_TRUE(contains(kvr, "LogL Converged")) << kvr;
  EXPECT_TRUE(contains(kvr, " fam(animal,2)                         4 effects fitted\n")) << kvr;
  // The family variance's row is the one identity component of the job.
  double sf = NAN;
  for (const std::string& line : kvtest::lines_of(kvr))
    if (line.find(" ID_V ") != std::string::npos && line.size() >= 63) sf = std::stod(line.substr(49, 14));
  EXPECT_NEAR(sf, ref.at("litter_sigma_f"), 2e-3 * ref.at("litter_sigma_f")) << kvr;
  EXPECT_NEAR(kvtest::component_of(kvr, "animal"), ref.at("litter_sigma_a"), 1e-4 * ref.at("litter_sigma_a")) << kvr;
  EXPECT_NEAR(kvtest::component_of(kvr, "Residual"), ref.at("litter_sigma_e"), 1e-4 * ref.at("litter_sigma_e")) << kvr;
  EXPECT_NEAR(last_logl(kvr), ref.at("litter_REML_LogL"), 1e-4) << kvr;
}

// fam(animal) on a !DOM 1 pedigree (test mode): the first matrix after the
// A-inverse is the dense dominance matrix over the 12 identities, and the
// term maps each identity to its row, with that matrix as its variance
// structure (giv1).  The variance components match a dense REML fit with
// the textbook dominance matrix of this pedigree, which has no inbreeding
// (tests/jobs/dominance_fam/reference.txt: the R code and its output).
// Runs a job of tests/jobs/dominance_fam in test mode (with the options
// given); the files it wrote, once it ended well.
kvtest::RunResult dominance_job(const std::string& options, const std::string& name) {
  JobFolder job;
  job.copy_from("tests/jobs/dominance_fam");
  auto r = job.run({options, name});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.has(name + ".kvr")) << r.out;
  return r;
}

TEST(FamilyTerms, DominanceMatrixThroughFamTermMatchesDenseReml) {
  const auto ref = kvtest::reference_values("dominance_fam");
  const auto r = dominance_job("-T", "trial");
  ASSERT_TRUE(r.has("trial.kvr"));
  const std::string kvr = r.files.at("trial.kvr");
  EXPECT_TRUE(contains(kvr, "LogL Converged")) << kvr;
  EXPECT_TRUE(contains(kvr, "  1  Dominance         12       9")) << kvr;
  // The term's size is the matrix's: 12 identities, all fitted.
  EXPECT_TRUE(contains(kvr, " giv1(fam(animal))                    12 effects fitted\n")) << kvr;
  // The REML figures stop at the program's convergence rule, about 1.3e-4
  // (relative) from the exact maximum.
  const double sd = kvtest::component_of(kvr, "giv1(fam(animal))");
  const double se = kvtest::component_of(kvr, "Residual");
  EXPECT_NEAR(sd, ref.at("sigma_d"), 5e-4 * ref.at("sigma_d")) << kvr;
  EXPECT_NEAR(se, ref.at("sigma_e"), 5e-4 * ref.at("sigma_e")) << kvr;
  EXPECT_NEAR(sd / se, ref.at("gamma"), 1e-3 * ref.at("gamma")) << kvr;
}


// fam(animal) on a !DOM 2 pedigree (test mode): the first matrix after the
// A-inverse is the between-family dominance matrix over the pedigree's 5
// full-sib families, and the term maps each animal to its family (animals
// without both parents known get no effect); its structure line names that
// matrix (GIV1).  The fit matches a dense REML fit with the between-family
// matrix of this pedigree (tests/jobs/dominance_fam/reference.txt: the R
// code and its output).  Before, the term stopped as not defined.
TEST(FamilyTerms, BetweenFamilyMatrixThroughFamTermMatchesDenseReml) {
  const auto r = dominance_job("-TX", "betfam");
  ASSERT_TRUE(r.has("betfam.kvr") && r.has("betfam.xml"));
  const std::string& kvr = r.files.at("betfam.kvr");
  ASSERT_TRUE(contains(kvr, "LogL Converged")) << kvr;
  EXPECT_TRUE(contains(kvr, "  1  BetFamInv          5       9")) << kvr;
  EXPECT_TRUE(contains(kvr, "   4 fam(animal)         5")) << kvr;
  EXPECT_TRUE(contains(kvr, " fam(animal)                           5 effects fitted\n")) << kvr;
  const std::string& xml = r.files.at("betfam.xml");
  const size_t last = xml.rfind("<REML_LogL>");
  ASSERT_NE(last, std::string::npos) << xml;
  const auto ref = kvtest::reference_values("dominance_fam");
  EXPECT_NEAR(std::stod(xml.substr(last + 11)), ref.at("fam_REML_LogL"), 1e-3) << kvr;
  // The family variance's row is named by the structure's factor.
  double gamma = NAN, sb = NAN;
  for (const std::string& line : kvtest::lines_of(kvr))
    if (line.find(" BetFam_V ") != std::string::npos && line.size() >= 63) {
      gamma = std::stod(line.substr(35, 14));
      sb = std::stod(line.substr(49, 14));
    }
  const double se = kvtest::component_of(kvr, "Residual");
  EXPECT_NEAR(sb, ref.at("fam_sigma_b"), 2e-4 * ref.at("fam_sigma_b")) << kvr;
  EXPECT_NEAR(se, ref.at("fam_sigma_e"), 2e-4 * ref.at("fam_sigma_e")) << kvr;
  EXPECT_NEAR(gamma, ref.at("fam_gamma"), 2e-4 * ref.at("fam_gamma")) << kvr;
}

// An identity or relationship term written around a fam() term, as
// giv1(fam(animal)), reads the column's own levels and not the families the
// map gives them, so with a map that is not level-to-itself it would fit a
// matrix over the families to the animals.  It is refused: the error names
// the term, says why and what to write instead; the run fails and leaves no
// result files.  (On a !DOM 1 pedigree the map is level-to-itself and the
// form fits: FamilyTerms.DominanceMatrixThroughFamTermMatchesDenseReml.)
// Before, both cases ran to "LogL Converged" with the wrong model.
TEST(FamilyTerms, RelationshipTermAroundFamilyMapIsRefused) {
  struct Case {
    const char* name;
    std::function<void(JobFolder&)> setup;
    std::vector<std::string> args;
    std::string term, error, instead;
  };
  const std::vector<Case> cases = {
      {"giv1(fam(animal)) on a !DOM 2 pedigree",
       [](JobFolder& job) {
         job.copy_from("tests/jobs/dominance_fam");
         std::string kv = job.read("trial.kv");
         const size_t at = kv.find("ped.txt !DOM 1");
         ASSERT_NE(at, std::string::npos);
         kv.replace(at, 14, "ped.txt !DOM 2");
         job.write("trial.kv", kv);
       },
       {"-T", "trial"},
       "giv1(fam(animal))",
       " Error: giv1(fam(animal)) fits the levels of animal, not the families that fam(animal) maps them to.\n",
       "        Fit fam(animal) itself and name the matrix on its structure line: fam(animal) 0 GIV1 <value>\n"},
      {"ide(fam(x,2)) with a !FAMILY list",
       [](JobFolder& job) {
         job.write("trial.dat", "x y\n1 3.1\n2 4.2\n3 5.0\n1 3.3\n2 4.0\n3 5.6\n1 2.9\n2 4.4\n");
         job.write("fam.txt", "1 1\n2 1\n3 2\n");
         job.write("trial.kv",
                   "Family map\n x *\n y\ntrial.dat !SKIP 1\n!FAMILY fam(x,2) fam.txt\ny ~ mu !r ide(fam(x,2))\n");
       },
       {"-W500", "trial"},
       "ide(fam(x,2))",
       " Error: ide(fam(x,2)) fits the levels of x, not the families that fam(x,2) maps them to.\n",
       "        Fit fam(x,2) itself.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobFolder job;
    c.setup(job);
    const auto r = job.run(c.args);
    EXPECT_NE(r.status, 0) << r.out;
    ASSERT_TRUE(r.has("trial.kvr")) << r.out;
    const std::string& kvr = r.files.at("trial.kvr");
    EXPECT_FALSE(contains(kvr, "LogL Converged")) << kvr;
    EXPECT_TRUE(contains(kvr, "Fault: [0] " + c.term + " ignores the family map")) << kvr;
    for (const std::string* text : {&r.out, &kvr}) {
      EXPECT_TRUE(contains(*text, c.error + c.instead)) << *text;
    }
    for (const char* ext : {".sln", ".vvp", ".yht", ".pvs", ".rsv", ".msv", ".tsv", ".kvk"}) {
      EXPECT_FALSE(r.has(std::string("trial") + ext)) << ext;
    }
  }
}

// Outside test mode a !DOM pedigree is refused.  The run ends with the
// pedigree's failure line and its reason, a stored message, on the screen
// as well as in the listing (before, the reason reached the listing only).
TEST(FamilyTerms, DominancePedigreeOutsideTestModeShowsItsReason) {
  JobFolder job;
  job.copy_from("tests/jobs/dominance_fam");
  const auto r = job.run({"betfam"});
  EXPECT_NE(r.status, 0) << r.out;
  ASSERT_TRUE(r.has("betfam.kvr")) << r.out;
  const std::string& kvr = r.files.at("betfam.kvr");
  const std::string reason = " Error: !DOMINANCE method is not available\n";
  EXPECT_TRUE(contains(r.out, reason)) << r.out;
  EXPECT_TRUE(contains(r.out, " Failed processing pedigree file ped.txt !DOM 2")) << r.out;
  // In the listing once: the error exit does not repeat it.
  const size_t first = kvr.find(reason);
  ASSERT_NE(first, std::string::npos) << kvr;
  EXPECT_EQ(kvr.find(reason, first + 1), std::string::npos) << kvr;
  EXPECT_TRUE(contains(kvr, "Fault: [300] Failed processing pedigree file ped.txt !DOM 2")) << kvr;
  EXPECT_FALSE(r.has("betfam.sln"));
}

// ----- The dominance structures and their files -----------------------------

// The pedigree of tests/jobs/dominance_modes: full sibs 3, 4 (family 1,2);
// their inbred offspring 5, 6 (F = 0.25); 7 of 5 x 6 (F = 0.375); 8 of 1 x 6
// (F = 0.25); 10 of an unrelated 9 x 5 (F = 0).
const std::vector<kvref::Animal> kDomPed = {{0, 0}, {0, 0}, {1, 2}, {1, 2}, {3, 4},
                                            {3, 4}, {5, 6}, {1, 6}, {0, 0}, {9, 5}};

// A .giv file of the dominance method: every element of the lower triangle,
// row by row, as row, column, value.
Mat dominance_giv(const std::string& text, int n, const std::string& why) {
  Mat m(n, n);
  std::istringstream in(text);
  int i = 0, j = 0;
  double v = 0.0;
  for (int r = 1; r <= n; ++r)
    for (int c = 1; c <= r; ++c) {
      if (!(in >> i >> j >> v)) {
        ADD_FAILURE() << why << ": ends before " << r << "," << c;
        return m;
      }
      EXPECT_EQ(std::make_pair(i, j), std::make_pair(r, c)) << why;
      m(r, c) = m(c, r) = v;
    }
  EXPECT_FALSE(in >> i) << why << ": more than the lower triangle";
  return m;
}

// A .div file: one value per line, as a diagonal matrix.
Mat dominance_div(const std::string& text, int n, const std::string& why) {
  std::istringstream in(text);
  std::vector<double> v;
  double d = 0.0;
  while (in >> d) v.push_back(d);
  EXPECT_EQ(v.size(), size_t(n)) << why;
  v.resize(size_t(n), NAN);
  return Mat::diagonal(v);
}

// The files that !DOM m !GIV 1 asks for, each with the matrix it holds,
// formed from the tabular A of the pedigree: D (mode 1); the between-family
// matrix B over the full-sib families in order of appearance, the inverse
// within-family variances 1/(1 - F - B_ff) (modes 2 to 6); 1/(F(1 - F))
// (3 to 6) and 1/F^2 (4 to 6) where 0 < F < 1, else 0; diag(2F) (5, 6) and
// diag(F) (6), each before and after inversion (a generalised inverse
// where some F is 0: 1/(2F) and 1/F where F > 0, else 0).
std::map<std::string, Mat> dominance_files(const std::vector<kvref::Animal>& ped, int mode) {
  const Mat a = kvref::relationship(ped);
  const std::vector<double> f = kvref::inbreeding(a);
  const int n = int(ped.size());
  auto A = [&](int i, int j) { return i > 0 && j > 0 ? a(i, j) : 0.0; };
  std::map<std::string, Mat> files;
  if (mode == 1) {
    Mat d(n, n);
    for (int j = 1; j <= n; ++j) {
      d(j, j) = 1 - f[size_t(j - 1)];
      const auto [sj, dj] = ped[size_t(j - 1)];
      for (int i = 1; i < j && sj > 0 && dj > 0; ++i) {
        const auto [si, di] = ped[size_t(i - 1)];
        if (si > 0 && di > 0)
          d(i, j) = d(j, i) = 0.25 * (1 - f[size_t(j - 1)]) * (1 - f[size_t(i - 1)]) *
                              (A(sj, si) * A(dj, di) + A(sj, di) * A(dj, si));
      }
    }
    files["_4.giv"] = d;
    files["_D.giv"] = kvref::inverse_spd(d);
    return files;
  }
  std::vector<std::pair<int, int>> fam;
  std::vector<int> of(size_t(n), 0);
  for (int j = 1; j <= n; ++j) {
    const auto [s, d] = ped[size_t(j - 1)];
    if (s == 0 || d == 0) continue;
    const std::pair<int, int> key{std::min(s, d), std::max(s, d)};
    auto it = std::find(fam.begin(), fam.end(), key);
    if (it == fam.end()) it = fam.insert(fam.end(), key);
    of[size_t(j - 1)] = int(it - fam.begin()) + 1;
  }
  const int nf = int(fam.size());
  Mat b(nf, nf);
  for (int x = 1; x <= nf; ++x)
    for (int y = 1; y <= nf; ++y) {
      const auto [m1, M1] = fam[size_t(x - 1)];
      const auto [m2, M2] = fam[size_t(y - 1)];
      b(x, y) = (1 - A(m1, M1) / 2) * (1 - A(m2, M2) / 2) * 0.25 * (A(m1, m2) * A(M1, M2) + A(m1, M2) * A(M1, m2));
    }
  files["_2.giv"] = b;
  files["_B.giv"] = kvref::inverse_spd(b);
  const size_t nn = static_cast<size_t>(n);
  std::vector<double> w(nn), di(nn), e(nn), c2(nn), c2i(nn), c1(nn), c1i(nn);
  for (int i = 1; i <= n; ++i) {
    const double fi = f[size_t(i - 1)];
    const int fm = of[size_t(i - 1)];
    w[size_t(i - 1)] = 1 / (1 - fi - (fm > 0 ? b(fm, fm) : 0.0));
    const bool inner = fi > 1e-10 && 1 - fi > 1e-10;
    di[size_t(i - 1)] = inner ? 1 / (fi * (1 - fi)) : 0.0;
    e[size_t(i - 1)] = inner ? 1 / (fi * fi) : 0.0;
    c2[size_t(i - 1)] = 2 * fi;
    c2i[size_t(i - 1)] = fi > 0 ? 1 / (2 * fi) : 0.0;
    c1[size_t(i - 1)] = fi;
    c1i[size_t(i - 1)] = fi > 0 ? 1 / fi : 0.0;
  }
  files["_W.div"] = Mat::diagonal(w);
  if (mode >= 3) files["_I.div"] = Mat::diagonal(di);
  if (mode >= 4) files["_E.div"] = Mat::diagonal(e);
  if (mode >= 5) {
    files["_3.giv"] = Mat::diagonal(c2);
    files["_C.giv"] = Mat::diagonal(c2i);
  }
  if (mode >= 6) {
    files["_8.giv"] = Mat::diagonal(c1);
    files["_H.giv"] = Mat::diagonal(c1i);
  }
  return files;
}

// !DOM m !GIV 1 (test mode) for every mode, on the pedigree above and on
// four identities none of which is inbred: the job goes on to the fit of
// the animal term on the A-inverse, whatever zero pivots the diagonal
// structures have, and writes _A.giv and the files of its mode, each
// matching the structure formed here (8 significant digits), and no
// others.  The animal and residual components are those of the same job
// without !DOM, whose A-inverse another kernel forms.  Before, modes 5 and
// 6 stopped with "Cov_AD is singular" under the message of a pedigree out
// of order, and only _A.giv was written.
TEST(DominanceJobs, EveryModeFitsAndWritesItsMatrices) {
  const std::vector<kvref::Animal> sibs(kDomPed.begin(), kDomPed.begin() + 4);
  struct Case {
    const char* name;
    const std::vector<kvref::Animal>* ped;
    int mode;
  };
  std::vector<Case> cases;
  for (int mode = 1; mode <= 6; ++mode) cases.push_back({"inbred", &kDomPed, mode});
  for (int mode : {5, 6}) cases.push_back({"four identities, none inbred", &sibs, mode});

  // The job on a pedigree, with the qualifiers of its pedigree line.
  auto run = [](const std::vector<kvref::Animal>& ped, const std::string& qualifiers) {
    JobFolder job;
    job.copy_from("tests/jobs/dominance_modes");
    std::string kv = job.read("trial.kv");
    const size_t at = kv.find("ped.txt !DOM 5 !GIV 1");
    EXPECT_NE(at, std::string::npos);
    kv.replace(at, 21, "ped.txt " + qualifiers);
    job.write("trial.kv", kv);
    std::string pt, data;
    for (size_t i = 0; i < ped.size(); ++i)
      pt += std::to_string(i + 1) + " " + std::to_string(ped[i].sire) + " " + std::to_string(ped[i].dam) + "\n";
    job.write("ped.txt", pt);
    for (const std::string& line : kvtest::lines_of(job.read("trial.dat"))) {
      std::istringstream in(line);
      int id = 0;
      if (!(in >> id) || id <= int(ped.size())) data += line + "\n";
    }
    job.write("trial.dat", data);
    return job.run({"-NT", "trial"});
  };

  std::map<const std::vector<kvref::Animal>*, kvtest::RunResult> plain_runs;
  for (const auto* ped : {&kDomPed, &sibs}) plain_runs[ped] = run(*ped, "!GIV 1");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", !DOM " + std::to_string(c.mode));
    const auto& ped = *c.ped;
    const auto r = run(ped, "!DOM " + std::to_string(c.mode) + " !GIV 1");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string& kvr = r.files.at("trial.kvr");
    EXPECT_TRUE(contains(kvr, "LogL Converged")) << kvr;
    EXPECT_FALSE(contains(kvr, "out of order")) << kvr;
    EXPECT_FALSE(contains(r.out, "out of order")) << r.out;

    // Zero pivots of the diagonal structures, told as such.
    const Mat a = kvref::relationship(ped);
    const std::vector<double> f = kvref::inbreeding(a);
    const int zeros = int(std::count(f.begin(), f.end(), 0.0));
    const std::string notice =
        "Cov_AD is singular (" + std::to_string(zeros) + " zero pivots): its generalised inverse is used";
    EXPECT_EQ(contains(kvr, notice), c.mode >= 5) << kvr;

    // _A.giv: the inverse of the tabular A.
    ASSERT_TRUE(r.has("trial_A.giv"));
    double ldet = 0.0;
    int groups = -1;
    expect_inverse(giv_cells(r.files.at("trial_A.giv"), ldet, groups), kvref::inverse_spd(a), "_A.giv");
    EXPECT_NEAR(ldet, kvref::logdet_spd(a), 1e-7);

    // The files of the mode, and no others.
    const auto expected = dominance_files(ped, c.mode);
    std::vector<std::string> want = {"trial_A.giv"}, got;
    for (const auto& [suffix, m] : expected) want.push_back("trial" + suffix);
    for (const auto& [name, text] : r.files)
      if (name.size() > 4 && (name.ends_with(".giv") || name.ends_with(".div"))) got.push_back(name);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    for (const auto& [suffix, m] : expected) {
      if (!r.has("trial" + suffix)) continue;
      const std::string& text = r.files.at("trial" + suffix);
      const Mat g =
          suffix.ends_with(".div") ? dominance_div(text, m.rows, suffix) : dominance_giv(text, m.rows, suffix);
      for (int i = 1; i <= m.rows; ++i)
        for (int j = 1; j <= i; ++j)
          EXPECT_NEAR(g(i, j), m(i, j), 1e-7 * std::abs(m(i, j)) + 1e-12) << suffix << " " << i << "," << j;
    }
    // The additive fit is the one on the A-inverse of the other kernel.
    const auto& plain = plain_runs.at(c.ped);
    ASSERT_EQ(plain.status, 0) << plain.out;
    const std::string& pk = plain.files.at("trial.kvr");
    for (const char* term : {"animal", "Residual"})
      EXPECT_NEAR(kvtest::component_of(kvr, term), kvtest::component_of(pk, term),
                  1e-6 * std::abs(kvtest::component_of(pk, term)))
          << term << "\n" << kvr << pk;
    EXPECT_NEAR(last_logl(kvr), last_logl(pk), 1e-4) << kvr;
  }
}

}  // namespace

// An identity given as its own parent is refused on each path a user takes
// to the pedigree: as parent 1 or parent 2, on the first line or a later
// one, read in order or sorted (!SORT), with numbers or names (!ALPHA).  The
// run fails with the line and the identity, and leaves no result file.
TEST(PedigreeJobs, SelfParentIsRefusedOnEveryPath) {
  // kPed with line k (0-based) replaced by `bad`, identities through `id`.
  auto with_line = [](size_t k, const std::array<int, 3>& bad, const std::function<std::string(int)>& id) {
    std::string s;
    for (size_t j = 0; j < kPed.size(); ++j) {
      const auto& l = j == k ? bad : kPed[j];
      s += id(l[0]) + " " + id(l[1]) + " " + id(l[2]) + "\n";
    }
    return s;
  };
  const std::function<std::string(int)> number = [](int k) { return std::to_string(k); };
  const std::function<std::string(int)> name = [](int k) { return k == 0 ? std::string("0") : "a" + std::to_string(k); };
  struct Case {
    const char* name;
    std::string ped;
    const char* qualifiers;
    const char* message;
  };
  const Case cases[] = {
      {"parent 2", with_line(8, {9, 4, 9}, number), "", " Error: ped.txt line 9: 9 is given as its own parent."},
      {"parent 2, sorted", with_line(8, {9, 4, 9}, number), "!SORT",
       " Error: ped.txt line 9: 9 is given as its own parent."},
      {"first line", with_line(0, {1, 1, 0}, number), "", " Error: ped.txt line 1: 1 is given as its own parent."},
      {"first line, sorted", with_line(0, {1, 0, 1}, number), "!SORT",
       " Error: ped.txt line 1: 1 is given as its own parent."},
      {"names", with_line(8, {9, 9, 7}, name), "!ALPHA", " Error: ped.txt line 9: a9 is given as its own parent."},
      {"names, sorted", with_line(8, {9, 7, 9}, name), "!ALPHA !SORT",
       " Error: ped.txt line 9: a9 is given as its own parent."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobFolder job;
    job.copy_from("tests/jobs/pedigree_line");
    job.write("ped.txt", c.ped);
    std::string kv = job.read("trial.kv");
    kv.replace(kv.find("ped.txt !GIV 1"), 14, std::string("ped.txt ") + c.qualifiers + " !GIV 1");
    job.write("trial.kv", kv);
    const auto r = job.run({"trial"});
    EXPECT_NE(r.status, 0) << r.out;
    const std::string kvr = r.has("trial.kvr") ? r.files.at("trial.kvr") : "";
    EXPECT_TRUE(contains(r.out, std::string(c.message) + "\n")) << r.out;
    EXPECT_TRUE(contains(kvr, std::string(c.message) + "\n")) << kvr;
    for (const char* ext : {".sln", ".yht", ".vvp", "_A.giv"}) EXPECT_FALSE(r.has(std::string("trial") + ext)) << ext;
  }
}
