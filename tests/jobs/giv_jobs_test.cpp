// Relationship-matrix lines of a job run through the built program: two GIV
// files and a GRM file are read, listed with their reading texts and in the
// table of relationship matrices with the log-determinants of a dense
// reference (tests/support/refmodel); a damaged GRM ends the run with the
// reader's error report and a failing exit status.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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
