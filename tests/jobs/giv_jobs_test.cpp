// Relationship-matrix lines of a job run through the built program: two GIV
// files and a GRM file are read, listed with their reading texts and in the
// table of relationship matrices with the log-determinants of a dense
// reference (tests/support/refmodel); a damaged GRM ends the run with the
// reader's error report and a failing exit status.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/refmodel.h"

namespace {

using kvref::Mat;
using kvtest::JobFolder;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

Mat symmetric(int n, const std::vector<double>& lower) {
  Mat m(n, n);
  size_t k = 0;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) m(i, j) = m(j, i) = lower[k++];
  return m;
}

std::string num(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

std::string table_line(int k, const char* name, int rows, int form, double logdet, int groups) {
  char b[120];
  std::snprintf(b, sizeof b, "%4d  %-12s%8d%8d%12.2f%10d", k, name, rows, form, logdet, groups);
  return b;
}

const Mat kA = symmetric(5, {3.0, -1.0, 3.5, 0, -0.5, 4.0, 0, 0, -1.0, 2.5, -0.5, 0, 0, -0.5, 3.0});
const Mat kB = symmetric(4, {2.0, 0.5, 2.5, 0.25, 0.125, 3.0, 0, 0.5, 0.25, 1.5});
const Mat kC = symmetric(3, {1.25, 0.5, 1.5, 0.25, 0.125, 0.75});

void write_files(JobFolder& job) {
  std::string a, b, c;
  for (int i = 1; i <= 5; ++i)
    for (int j = 1; j <= i; ++j)
      if (kA(i, j) != 0.0) a += std::to_string(i) + " " + std::to_string(j) + " " + num(kA(i, j)) + "\n";
  for (int i = 1; i <= 4; ++i) {
    for (int j = 1; j <= i; ++j) b += num(kB(i, j)) + " ";
    b += "\n";
  }
  for (int i = 1; i <= 3; ++i) {
    for (int j = 1; j <= i; ++j) c += num(kC(i, j)) + " ";
    c += "\n";
  }
  job.write("A.giv", a);
  job.write("B.giv", b);
  job.write("C.grm", c);
}

}  // namespace

TEST(GivRuns, TwoGivLinesAndAGrmLine) {
  JobFolder job;
  job.copy_from("tests/jobs/giv_lines");
  write_files(job);
  const auto r = job.run({"trial"});
  const std::string kvr = r.files.at("trial.kvr");
  EXPECT_TRUE(contains(kvr, " Inverse G structure of 5 rows having 10 non zero cells read from A.giv\n")) << kvr;
  EXPECT_TRUE(contains(kvr, " Inverse G structure of 4 rows obtained from B.giv\n")) << kvr;
  EXPECT_TRUE(contains(kvr, " Inverse G structure of 3 rows obtained by inverting matrix read from C.grm\n")) << kvr;
  EXPECT_TRUE(contains(kvr, " GRM  Identifier      Rows    Type      LogDet  GroupsDF\n")) << kvr;
  // Numbered as a giv() term names them: giv(animal,1) is A.giv (0 is the
  // pedigree's own).
  EXPECT_TRUE(contains(kvr, table_line(1, "A.giv", 5, 7, -kvref::logdet_spd(kA), 0))) << kvr;
  EXPECT_TRUE(contains(kvr, table_line(2, "B.giv", 4, 9, -kvref::logdet_spd(kB), 0))) << kvr;
  EXPECT_TRUE(contains(kvr, table_line(3, "C.grm", 3, 9, kvref::logdet_spd(kC), 0))) << kvr;
}

// A random giv(animal,k) term takes the k-th file's matrix (record k + 2 of
// the matrix table, as the set-up names it), and the set-up runs whole to
// the hand-over to the analysis.
TEST(GivRuns, GivTermTakesTheMatrixOfItsFile) {
  for (const char* term : {"giv(animal,2)", "giv(animal,1)", "giv(animal)"}) {
    SCOPED_TRACE(term);
    JobFolder job;
    job.copy_from("tests/jobs/giv_terms");
    write_files(job);
    std::string kv = job.read("trial.kv");
    kv.replace(kv.find("giv(animal,2)"), 13, term);
    job.write("trial.kv", kv);
    const auto r = job.run({"trial"});
    const std::string kvr = r.files.at("trial.kvr");
    // Both matrices cover the 4 animals of the data.
    EXPECT_FALSE(contains(kvr, "is smaller")) << kvr;
    EXPECT_FALSE(contains(kvr, "Check structure for")) << kvr;
    // The fit on the matrix ends whole.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(kvr, "LogL Converged")) << kvr;
    // On A.giv the term ends at its bound and the residual variance of the
    // 8 records is fitted alone: Sigma/SE = sqrt(7 / 2) = 1.87.  Before the
    // mend the residual's row read the term's empty row: 0.00 "?".
    if (std::string(term) == "giv(animal,1)") {
      EXPECT_TRUE(contains(kvr, " giv(animal,1)           GRM_V    4   0.00000       0.00000       0.00   0 B\n")) << kvr;
      EXPECT_TRUE(contains(kvr, " Residual                SCA_V    8   1.00000      0.336964       1.87   0 P\n")) << kvr;
    }
  }
}

TEST(GivRuns, GivTermBeyondTheFilesReadStops) {
  JobFolder job;
  job.copy_from("tests/jobs/giv_terms");
  write_files(job);
  std::string kv = job.read("trial.kv");
  kv.replace(kv.find("giv(animal,2)"), 13, "giv(animal,3)");
  job.write("trial.kv", kv);
  const auto r = job.run({"trial"});
  EXPECT_NE(r.status, 0);
  const std::string kvr = r.files.at("trial.kvr");
  EXPECT_TRUE(contains(kvr, "Note: The GRM matrix specified in giv(animal,3) is smaller ( 0) than animal ( 4)")) << kvr;
  EXPECT_TRUE(contains(kvr, "No .giv file for giv(animal,3)")) << kvr;
}

TEST(GivRuns, DamagedGrmEndsTheRun) {
  JobFolder job;
  job.copy_from("tests/jobs/giv_lines");
  write_files(job);
  job.write("C.grm", "1.25\n0.5 1.5\n0.25 x 0.75\n");
  const auto r = job.run({"trial"});
  EXPECT_NE(r.status, 0);
  const std::string kvr = r.files.at("trial.kvr");
  EXPECT_TRUE(contains(kvr, " lines: something wrong reading C.grm\n")) << kvr;
  EXPECT_TRUE(contains(kvr, " Faulty Line: 0.25 x 0.75\n")) << kvr;
  EXPECT_TRUE(contains(kvr, "Error processing C.grm")) << kvr;
  EXPECT_FALSE(contains(kvr, " GRM  Identifier")) << kvr;
}

namespace {

// A relationship file replaced by text, the term that fits it and what the
// run must say.
struct FileCase {
  const char* file;
  const char* term;
  const char* text;
  const char* message;
};

// The job of tests/jobs/giv_terms with the case's file and term.
kvtest::RunResult run_with_file(const FileCase& c) {
  JobFolder job;
  job.copy_from("tests/jobs/giv_terms");
  write_files(job);
  job.write(c.file, c.text);
  std::string kv = job.read("trial.kv");
  kv.replace(kv.find("giv(animal,2)"), 13, c.term);
  job.write("trial.kv", kv);
  return job.run({"trial"});
}

void expect_on_screen_and_listing(const kvtest::RunResult& r, const std::string& message) {
  EXPECT_TRUE(contains(r.out, message)) << r.out;
  ASSERT_TRUE(r.has("trial.kvr"));
  EXPECT_TRUE(contains(r.files.at("trial.kvr"), message)) << r.files.at("trial.kvr");
}

}  // namespace

// Damaged relationship files stop the job; the message names the file, the
// line and what is wrong.  Ragged rows of a dense file would otherwise be
// read as one stream of values, shifting every later cell and giving a
// matrix of another order (here 3 rows for the 4 animals).
TEST(GivRuns, RaggedOrGappedRowsStopTheJobNamingTheLine) {
  const FileCase cases[] = {
      {"B.giv", "giv(animal,2)", "2.0\n0.5 2.5 0.25\n0.125 3.0\n0 0.5 0.25 1.5\n",
       " Error: B.giv line 2: row 2 holds 2 values, but this line takes it to 3"},
      {"B.giv", "giv(animal,2)", "2.0 0.5\n2.5\n0.25 0.125 3.0\n0 0.5 0.25 1.5\n",
       " Error: B.giv line 1: row 1 of a dense matrix holds 1 value, but its line holds 2"},
      {"A.giv", "giv(animal,1)", "1 1 3\n2 2 3.5\n3 3 4\n4 4 2.5\n6 6 3\n",
       " Error: A.giv line 5: row index 6 comes while row 5 has no diagonal cell yet; 4 rows were read"},
      {"A.giv", "giv(animal,1)", "1 1 3\n2 2 3.5\n3 2 -0.5\n3 1 0.5\n3 3 4\n",
       " Error: A.giv line 4: row 3 column 1 comes after column 2 of the row: columns ascend within a row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto r = run_with_file(c);
    EXPECT_NE(r.status, 0);
    expect_on_screen_and_listing(r, c.message);
    EXPECT_FALSE(contains(r.out, "LogL Converged")) << r.out;
  }
}

// An inverse that is not positive definite, or that has fewer rows than
// the factor has levels, is fitted as the reader's rules say, and the
// screen, beside the listing, says so.  The sparse matrix has the block
// [1 2; 2 1] (eigenvalues 3 and -1: one negative pivot); the dense one
// fails its Cholesky factor at row 2; the short one has 3 rows for the 4
// animals.
//
// With the indefinite inverse the records of animals 1 and 2 have a Hat
// above their residual variance (leverage about 3.4), and that is what the
// equations of the model give: leverage w'C^-1 w is at most 1 because C =
// W'W/S2 + G^-1/(gamma S2) is at least W'W/S2, which an indefinite G^-1
// undoes.  So the job checks leave that bound out for such a fit, and each
// record's Hat over the S2 of the last iteration is checked here against
// the leverage of the dense equations at the variance ratio of that
// iteration.  The ratio is found again from the .sln: the inverse has unit
// rows for animals 3 and 4, whose equations (n + 1/gamma) u_a + n mu = s_a
// (n records, sum s_a) give 2 + 1/gamma = (s_3 - s_4) / (u_3 - u_4).
void expect_dense_leverage(const kvtest::RunResult& r, const std::string& term) {
  ASSERT_EQ(r.status, 0) << r.out;
  const Mat gi = symmetric(4, {1, 2, 1, 0, 0, 1, 0, 0, 0, 1});
  // Records: animal and yield.
  std::vector<int> animal;
  std::vector<double> n(5, 0.0), sum(5, 0.0);
  const auto data = kvtest::lines_of(r.files.at("trial.dat"));
  for (size_t i = 1; i < data.size(); ++i) {
    std::istringstream w(data[i]);
    int a = 0;
    double y = 0;
    if (!(w >> a >> y)) continue;
    animal.push_back(a);
    n[a] += 1;
    sum[a] += y;
  }
  // The animals' solutions (.sln, four significant digits).
  std::vector<double> u(5, NAN);
  for (const auto& l : kvtest::lines_of(r.files.at("trial.sln"))) {
    std::istringstream w(l);
    std::string name;
    int level = 0;
    double effect = 0;
    if (w >> name >> level >> effect && name == term && level >= 1 && level <= 4) u[level] = effect;
  }
  ASSERT_EQ(n[3], n[4]);
  const double inv_gamma = (sum[3] - sum[4]) / (u[3] - u[4]) - n[3];
  ASSERT_GT(inv_gamma, 0) << r.files.at("trial.sln");
  // The S2 of the last iteration.
  double s2 = NAN;
  for (const auto& l : kvtest::lines_of(r.files.at("trial.kvr")))
    if (const size_t at = l.find("S2="); at != std::string::npos && l.find("LogL=") != std::string::npos)
      s2 = std::stod(l.substr(at + 3));
  // Dense C (over S2): mu, then the four animals.
  Mat c(5, 5);
  for (int a = 1; a <= 4; ++a) {
    c(1, 1) += n[a];
    c(1, 1 + a) = c(1 + a, 1) = n[a];
    c(1 + a, 1 + a) = n[a];
    for (int b = 1; b <= 4; ++b) c(1 + a, 1 + b) += gi(a, b) * inv_gamma;
  }
  const Mat ci = kvref::inverse_spd(c);
  const auto lines = kvtest::lines_of(r.files.at("trial.yht"));
  ASSERT_EQ(lines.size(), animal.size() + 1);
  for (size_t i = 0; i < animal.size(); ++i) {
    std::istringstream w(lines[i + 1]);
    int record = 0;
    double fit = 0, res = 0, hat = 0;
    ASSERT_TRUE(w >> record >> fit >> res >> hat) << lines[i + 1];
    const int a = animal[i];
    const double leverage = ci(1, 1) + 2 * ci(1, 1 + a) + ci(1 + a, 1 + a);
    if (a <= 2) {
      EXPECT_GT(leverage, 1.0);
    }
    // The ratio is good to about 6e-4 (the solutions' digits), which moves
    // the leverage of animals 1 and 2, near a singular C, by about 1 per cent.
    EXPECT_NEAR(hat / s2, leverage, 0.02 * leverage) << "record " << record;
  }
}

TEST(GivRuns, QuestionableInverseIsFittedWithAWordOnTheScreen) {
  const FileCase cases[] = {
      {"B.giv", "giv(animal,2)", "2.0\n0.5 2.5\n0.25 0.125 3.0\n",
       " Note: The GRM matrix specified in giv(animal,2) is smaller ( 3) than animal ( 4)"},
      {"A.giv", "giv(animal,1)", "1 1 1\n2 1 2\n2 2 1\n3 3 1\n4 4 1\n",
       " Warning: A.giv is not positive definite (0 singular and 1 negative pivots)."},
      {"B.giv", "giv(animal,2)", "1\n2 1\n0 0 1\n0 0 0 1\n",
       " Warning: B.giv is not positive definite (its Cholesky factorisation fails at row 2)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto r = run_with_file(c);
    expect_on_screen_and_listing(r, c.message);
    // The two inverses that are not positive definite (the same matrix).
    if (&c != &cases[0]) expect_dense_leverage(r, c.term);
  }
}
