// Files that carry a job's results to a later run or a later cycle, seen
// through the built program on the rail travel times (tests/jobs/rail_folds,
// reference values from R recorded there): the level-label file read back
// for binary data, the equation-order file taken back by a continued job,
// and the k-fold cross-validation file written after the last cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;
using kvtest::lines_of;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The words of a line.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

// The rail effects of a .sln file by level label: "Rail <label> <effect> <se>".
std::map<std::string, double> rail_effects(const std::string& sln) {
  std::map<std::string, double> out;
  for (const auto& l : lines_of(sln)) {
    const auto w = words(l);
    if (w.size() >= 3 && w[0] == "Rail") out[w[1]] = std::stod(w[2]);
  }
  return out;
}

// The fold field declares its three folds, so that a cycle that leaves out
// the records of fold 3 still counts three folds.
constexpr const char* kFields = " Rail !A\n fold 3\n travel\n";

// The program stops at its LogL convergence criterion, where the rail
// variance is within 2e-4 (relative) of R's and the effects within 2e-4;
// the .sln file prints two decimals, the .kcv file four.
constexpr double kSlnTolerance = 0.005 + 2e-4;
constexpr double kKcvTolerance = 0.00005 + 2e-4;

class RailFileJobs : public ::testing::Test {
 protected:
  void SetUp() override { job_.copy_from("tests/jobs/rail_folds"); }
  // Writes t.kv (the head lines, the fields, the data line and the rail
  // model) and runs it.
  kvtest::RunResult run(const std::string& head, const std::string& data_line, const char* options = "-Q") {
    job_.write("t.kv", head + kFields + data_line + "\ntravel ~ mu !r Rail\n");
    return job_.run({options, "t"});
  }
  JobFolder job_;
  const std::map<std::string, double> ref_ = kvtest::reference_values("rail_folds");
};

TEST_F(RailFileJobs, BinaryDataTakeTheLevelLabelsBack) {
  // The text run keeps the labels R1..R6 in t.vll beside its binary copy
  // of the data; the run on that copy, which holds level numbers only,
  // names the rails by those labels and leaves the file as it was.
  const auto text = run("Rails read as text\n", "railfold.dat !SKIP 1 !SAVE 1");
  ASSERT_EQ(text.status, 0) << text.out;
  ASSERT_TRUE(text.has("kvrdata.bin"));
  ASSERT_TRUE(text.has("t.vll"));
  const std::string labels = text.files.at("t.vll");

  const auto binary = run("Rails read from the binary copy\n", "kvrdata.bin");
  ASSERT_EQ(binary.status, 0) << binary.out;
  ASSERT_TRUE(contains(binary.files.at("t.kvr"), "LogL Converged")) << binary.files.at("t.kvr");
  EXPECT_EQ(binary.files.at("t.vll"), labels);
  const auto effects = rail_effects(binary.files.at("t.sln"));
  ASSERT_EQ(effects.size(), 6u) << binary.files.at("t.sln");
  for (int l = 1; l <= 6; ++l) {
    const std::string name = "R" + std::to_string(l);
    ASSERT_EQ(effects.count(name), 1u) << name << "\n" << binary.files.at("t.sln");
    EXPECT_NEAR(effects.at(name), ref_.at("ranef " + name), kSlnTolerance) << name;
  }
}

TEST_F(RailFileJobs, ContinuedJobTakesTheEquationOrderBack) {
  // The first run stores the elimination order it used in t.veo (header,
  // factor sizes, term order, structure records, then the order); the run
  // that continues from t.rsv takes it back and fits the same model.
  const auto first = run("Rails\n", "railfold.dat !SKIP 1");
  ASSERT_EQ(first.status, 0) << first.out;
  ASSERT_TRUE(first.has("t.veo"));
  const auto recs = kvtest::framed_records(first.files.at("t.veo"));
  ASSERT_GE(recs.size(), 4u);
  ASSERT_EQ(recs[0].size(), 8u);
  EXPECT_EQ(recs[0][7], 2021);
  const int32_t neq = recs[0][0];
  const size_t nstruc = static_cast<size_t>(recs[0][6]);
  ASSERT_GT(neq, 1);
  ASSERT_GT(recs.size(), 3 + nstruc);
  std::vector<int32_t> order;
  for (size_t r = 3 + nstruc; r < recs.size(); ++r) order.insert(order.end(), recs[r].begin(), recs[r].end());
  ASSERT_EQ(order.size(), static_cast<size_t>(neq));
  std::vector<int32_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  std::vector<int32_t> one_to_n(static_cast<size_t>(neq));
  std::iota(one_to_n.begin(), one_to_n.end(), 1);
  EXPECT_EQ(sorted, one_to_n) << "the stored order is not a permutation of the equations";

  const auto cont = run("Rails\n", "railfold.dat !SKIP 1", "-QC");
  ASSERT_EQ(cont.status, 0) << cont.out;
  const std::string kvr = cont.files.at("t.kvr");
  EXPECT_TRUE(contains(kvr, "Equation order retrieved from .veo file.")) << kvr;
  EXPECT_TRUE(contains(kvr, "LogL Converged")) << kvr;
  const auto effects = rail_effects(cont.files.at("t.sln"));
  ASSERT_EQ(effects.size(), 6u) << cont.files.at("t.sln");
  for (int l = 1; l <= 6; ++l) {
    const std::string name = "R" + std::to_string(l);
    EXPECT_NEAR(effects.at(name), ref_.at("ranef " + name), kSlnTolerance) << name;
  }
}

TEST_F(RailFileJobs, CrossValidationFileAfterTheLastCycle) {
  // Cycles 1 to 3 leave out the rails of one fold each, cycle 4 fits all.
  // A rail left out has no records, so its cross-validation effect is the
  // mean of its random effect, 0; its standard effect is its BLUP in the
  // full fit.  Six pairs are too few for the correlation notice.
  const auto r = run("Rails cross-validated by fold\n!CYCLE 1 2 3 4\n",
                     "railfold.dat !SKIP 1 !KCV Rail !FILTER fold !EXCLUDE $I");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(r.has("t.kcv")) << r.out;
  const auto l = lines_of(r.files.at("t.kcv"));
  ASSERT_EQ(l.size(), 7u) << r.files.at("t.kcv");
  EXPECT_EQ(l[0], "Rail fold CVeffect StndEffect");
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(l[static_cast<size_t>(i)]);
    const auto w = words(l[static_cast<size_t>(i)]);
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(std::stoi(w[0]), i);
    EXPECT_EQ(std::stoi(w[1]), (i + 1) / 2);
    EXPECT_EQ(std::stod(w[2]), 0.0);
    EXPECT_NEAR(std::stod(w[3]), ref_.at("ranef R" + std::to_string(i)), kKcvTolerance);
  }
  EXPECT_FALSE(contains(r.out, "Cross Validation for")) << r.out;
}

}  // namespace
