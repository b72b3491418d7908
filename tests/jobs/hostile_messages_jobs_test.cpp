// Damaged inputs whose message used to leave the user guessing (a file name
// alone, a tag with figures, a fault blamed on the next field): each now
// says what is wrong and where, run through the built program.  A refused
// run leaves the results of an earlier good run as they were and adds no
// file; the listing says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;
using kvtest::RunResult;

namespace fs = std::filesystem;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::set<std::string> names_in(const JobFolder& job) {
  std::set<std::string> n;
  for (const auto& e : fs::directory_iterator(job.path())) n.insert(e.path().filename().string());
  return n;
}

// A refused run of job `base`: a failing status, the message on the screen
// and in the listing, no fit, and the folder as the good run left it but
// for the listing and the inputs the case changed.
void expect_refused_after(const JobFolder& job, const RunResult& good, const std::set<std::string>& inputs,
                          const RunResult& r, const std::string& base, const std::string& message) {
  EXPECT_GT(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, message)) << r.out;
  ASSERT_TRUE(r.has(base + ".kvr")) << r.out;
  EXPECT_TRUE(contains(r.files.at(base + ".kvr"), message)) << r.files.at(base + ".kvr");
  EXPECT_FALSE(contains(r.out, "LogL Converged")) << r.out;
  for (const std::string& n : names_in(job))
    if (!good.files.count(n) && !inputs.count(n)) ADD_FAILURE() << n << " left behind";
  for (const auto& [n, bytes] : good.files) {
    if (n == base + ".kvr" || inputs.count(n)) continue;
    const auto now = r.files.find(n);
    EXPECT_TRUE(now != r.files.end() && now->second == bytes) << "the earlier " << n << " is gone or changed";
  }
}

// A job on one relationship file, C.grm, fitted to the 8 records of
// tests/jobs/giv_terms (4 animals).
const std::string kGrmJob =
    "!WORKSPACE 0.5\nOne relationship file\n animal *\n yield\nC.grm\ntrial.dat !SKIP 1\n"
    "yield ~ mu !r giv(animal,1)\n";

// The relationship matrix of the good run: positive definite.
const std::string kGoodGrm = "1\n0.5 1\n0.25 0.25 1\n0 0 0.5 1\n";

}  // namespace

// A relationship matrix the inverter refuses names the file, what is wrong
// (singular, not positive definite, negative pivots or roots) and the row,
// where the run used to end with the file name alone.
TEST(HostileMessages, GrmThatCannotBeInvertedNamesTheFileTheFaultAndTheRow) {
  const struct {
    const char* name;
    const char* qualifiers;  // on the C.grm line
    const char* grm;
    const char* message;
  } cases[] = {
      // Rows 1 and 2 alike: the pivot of row 2 is 1 - 1 = 0.
      {"singular", "", "1\n1 1\n0 0 1\n0 0 0 1\n",
       " Error: C.grm is singular: row 2 is a combination of the rows before it (its Cholesky pivot is 0)."},
      // [1 2; 2 1] leaves the pivot 1 - 2 * 2 = -3 at row 2.
      {"not positive definite", "", "1\n2 1\n0 0 1\n0 0 0 1\n",
       " Error: C.grm is not positive definite: its Cholesky factorisation meets the pivot -3.00000000 at row 2."},
      // The same block has the eigenvalue -1.
      {"negative root under !PSD", " !PSD", "1\n2 1\n0 0 1\n0 0 0 1\n",
       " Error: C.grm has 1 negative root: it is not positive semi-definite, as !PSD declares it to be."},
      // Factorised from the last row up: the negative pivot 1 - 2 * 2 / 1
      // comes at row 1.
      {"negative pivot under !NUL", " !NUL", "1\n2 1\n0 0 1\n0 0 0 1\n",
       " Error: C.grm is not positive semi-definite: its inversion meets 1 negative pivot, at row 1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobFolder job;
    job.copy_from("tests/jobs/giv_terms/trial.dat");
    std::string kv = kGrmJob;
    kv.replace(kv.find("C.grm"), 5, std::string("C.grm") + c.qualifiers);
    job.write("trial.kv", kv);
    job.write("C.grm", kGoodGrm);
    const RunResult good = job.run({"trial"});
    ASSERT_EQ(good.status, 0) << good.out;
    ASSERT_TRUE(good.has("trial.sln")) << good.out;
    job.write("C.grm", c.grm);
    const RunResult r = job.run({"trial"});
    expect_refused_after(job, good, {"trial.kv", "trial.dat", "C.grm"}, r, "trial", c.message);
    EXPECT_TRUE(contains(r.out, "Error processing C.grm")) << r.out;
  }
}

// A data label longer than a piece of the line reader (1000 characters) is
// read whole and cut to the label length, as a label of any length over it
// is: the warning says where and to what, and the rest of the label is no
// longer read as the next field (it used to stop the job with the rest
// blamed as the value of yield, on the next line).  The fit is the fit of
// the data with the label written cut.
TEST(HostileMessages, OverlongDataLabelIsCutWhereItStandsAndTheRecordReadWhole) {
  const std::string data = [] {
    JobFolder j;
    j.copy_from("examples/first.dat");
    return j.read("first.dat");
  }();
  const struct {
    const char* name;
    int line;        // of first.dat, the heading being line 1
    int length;      // of the label
  } cases[] = {
      {"1,100 characters", 3, 1100},
      {"2,500 characters, over three pieces", 7, 2500},
      {"1,100 characters on the last line", 13, 1100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string label = "L" + std::string(static_cast<size_t>(c.length - 1), 'x');
    // first.dat with the variety of line c.line replaced by `text`.
    const auto with_variety = [&](const std::string& text) {
      std::string out;
      int n = 0;
      for (const std::string& l : kvtest::lines_of(data)) {
        if (++n == c.line) {
          const size_t a = l.find(' '), b = l.rfind(' ');
          out += l.substr(0, a + 1) + text + l.substr(b) + "\n";
        } else {
          out += l + "\n";
        }
      }
      return out;
    };
    JobFolder cut;
    cut.copy_from("examples/first.kv");
    cut.write("first.dat", with_variety(label.substr(0, 16)));
    const RunResult want = cut.run({"first"});
    ASSERT_EQ(want.status, 0) << want.out;

    JobFolder job;
    job.copy_from("examples/first.kv");
    job.write("first.dat", with_variety(label));
    const RunResult r = job.run({"first"});
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 5000);
    const std::string where = "          first.dat line " + std::to_string(c.line) + ": the label of variety has " +
                              std::to_string(c.length) +
                              " characters, more than the label length 16; it is kept as its first 16";
    EXPECT_TRUE(contains(r.out, " Warning: Truncating label \"" + label + "\".")) << r.out.substr(0, 5000);
    EXPECT_TRUE(contains(r.out, where)) << r.out.substr(0, 5000);
    EXPECT_TRUE(contains(r.files.at("first.kvr"), where));
    EXPECT_TRUE(contains(r.out, "Summary of 12 records retained of 12 read")) << r.out.substr(0, 5000);
    for (const char* ext : {".sln", ".yht", ".vvp"}) {
      const std::string n = std::string("first") + ext;
      ASSERT_TRUE(r.has(n) && want.has(n)) << n;
      EXPECT_EQ(r.files.at(n), want.files.at(n)) << n;
    }
  }
}

// An at() term on a level its factor does not have (Sex of the Orthodont
// example has 2) stops the set-up with the term, the level and the levels
// there are, where a random one used to end in singularities of the AI
// matrix and a fixed one in an empty term.
TEST(HostileMessages, AtTermOnALevelTheFactorDoesNotHaveIsRefusedAtSetUp) {
  const struct {
    const char* model;
    const char* message;
  } cases[] = {
      {"distance ~ mu age Sex !r at(Sex,5).Subject",
       " Error: the model term at(Sex,5) asks for level 5 of Sex, which has 2 levels in the data (1 to 2)."},
      {"distance ~ mu age Sex !r at(Sex,-1).Subject",
       " Error: the model term at(Sex,-1) asks for level -1 of Sex, which has 2 levels in the data (1 to 2)."},
      {"distance ~ mu age at(Sex,3) !r Subject",
       " Error: the model term at(Sex,3) asks for level 3 of Sex, which has 2 levels in the data (1 to 2)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    JobFolder job;
    job.copy_from("examples/orthodont.kv");
    job.copy_from("examples/orthodont.dat");
    const RunResult good = job.run({"orthodont"});
    ASSERT_EQ(good.status, 0) << good.out;
    std::string kv = job.read("orthodont.kv");
    const std::string model = "distance ~ mu age Sex !r Subject";
    kv.replace(kv.find(model), model.size(), c.model);
    job.write("orthodont.kv", kv);
    const RunResult r = job.run({"orthodont"});
    expect_refused_after(job, good, {"orthodont.kv", "orthodont.dat"}, r, "orthodont", c.message);
    EXPECT_FALSE(contains(r.out, " 1 LogL=")) << r.out;
  }
}

// A random factor with one level in the data (every Rail record in one
// lab) is named before the fit.  Beside mu its variance has no information
// and the run ends as before, in singularities of the AI matrix, leaving
// the earlier results; without a mean it is fitted, and the fit is the
// closed form of y = u + e with one u: sigma2 = the sample variance of the
// 18 travel times, 559.0882, and sigma2_u = mean^2 - sigma2 / 18 =
// 4391.1895.  The fit stops 0.8 (1.8e-4 of it) short of sigma2_u, within
// the LogL convergence rule.
TEST(HostileMessages, RandomFactorWithOneLevelIsNamedBeforeTheFit) {
  const std::string warning = " Warning: the random term Lab has one level in the data.";
  const auto rail = [](JobFolder& j, const std::string& model) {
    std::string dat;
    int n = 0;
    for (const std::string& l : kvtest::lines_of(j.read("rail.dat"))) dat += l + (++n == 1 ? " Lab" : " L1") + "\n";
    j.write("rail.dat", dat);
    j.write("rail.kv", "Rail, one lab\n Rail *\n travel\n Lab !A\nrail.dat !SKIP 1\n" + model + "\nresidual units\n");
  };
  {
    JobFolder job;
    job.copy_from("examples/rail.dat");
    rail(job, "travel ~ mu !r Rail");
    const RunResult good = job.run({"rail"});
    ASSERT_EQ(good.status, 0) << good.out;
    std::string kv = job.read("rail.kv");
    kv.replace(kv.find("!r Rail"), 7, "!r Rail Lab");
    job.write("rail.kv", kv);
    const RunResult r = job.run({"rail"});
    expect_refused_after(job, good, {"rail.kv"}, r, "rail", warning);
    EXPECT_TRUE(contains(r.out, "          With a mean (mu) in the model its one effect cannot be told from it"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "Iteration aborted because of singularities in AI matrix")) << r.out;
  }
  {
    JobFolder job;
    job.copy_from("examples/rail.dat");
    rail(job, "travel ~ !r Lab");
    const RunResult r = job.run({"rail"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, warning)) << r.out;
    const std::string& kvr = r.files.at("rail.kvr");
    EXPECT_NEAR(kvtest::component_of(kvr, "Residual"), 559.0882, 1e-4 * 559.0882) << kvr;
    EXPECT_NEAR(kvtest::component_of(kvr, "Lab"), 4391.1895, 2e-4 * 4391.1895) << kvr;
  }
}

// Work areas too small for the equations (900,001 of them, one random
// effect a record, on 1100 Mbyte, a size that is not raised and rerun):
// beside the figures of its tag the run says how much workspace is needed,
// how much there is and how to give more.  The figure is the need of the
// failed check: one Mbyte less fails it again, the figure passes it.
TEST(HostileMessages, WorkspaceShortfallSaysHowMuchIsNeeded) {
  // Records with `per` records to an id.
  const auto data = [](int records, int per) {
    std::string d = "id y\n";
    for (int i = 1; i <= records; ++i)
      d += std::to_string((i + per - 1) / per) + ' ' + std::to_string((i * 37) % 101 / 10.0) + '\n';
    return d;
  };
  JobFolder job;
  job.write("big.kv", "Big\n id *\n y\nbig.dat !SKIP 1\ny ~ mu !r id\nresidual units\n");
  job.write("big.dat", data(200, 4));
  const RunResult good = job.run({"big"});
  ASSERT_EQ(good.status, 0) << good.out;
  job.write("big.dat", data(900000, 1));
  const RunResult r = job.run({"-S1100", "big"});
  const std::string head = " Error: the iteration's work areas need a workspace of at least ";
  expect_refused_after(job, good, {"big.dat"}, r, "big", head);
  EXPECT_TRUE(contains(r.out, "VITR_436 ")) << r.out;
  const size_t at = r.out.find(head);
  ASSERT_NE(at, std::string::npos);
  const int need = std::stoi(r.out.substr(at + head.size()));
  EXPECT_TRUE(contains(r.out, head + std::to_string(need) + " Mbyte; this one has 1100 Mbyte.\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "        Give more with !WORKSPACE n on the job's first line or the option -Sn")) << r.out;
  const RunResult less = job.run({"-S" + std::to_string(need - 1), "big"});
  EXPECT_TRUE(contains(less.out, "VITR_436 ")) << less.out;
  EXPECT_TRUE(contains(less.out, head + std::to_string(need) + " Mbyte; this one has " + std::to_string(need - 1)))
      << less.out;
  const RunResult enough = job.run({"-S" + std::to_string(need), "big"});
  EXPECT_FALSE(contains(enough.out, "VITR_436 ")) << enough.out;
}
