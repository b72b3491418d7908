// Damaged jobs and data that used to end in a quiet wrong fit, or cost the
// user a data file: each now ends in a failure that names the file, the
// line and the reason, or in the right fit with a word on the screen.  Run
// through the built program on the examples, each changed in one place.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;
using kvtest::RunResult;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::string source_file(const std::string& path) {
  std::ifstream f(std::string(KAVREL_SOURCE_DIR) + "/" + path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A text with its line `line` (1: the first) changed by `edit`.
std::string edited(const std::string& text, int line, const std::function<void(std::string&)>& edit) {
  std::string out;
  int n = 0;
  for (std::string l : kvtest::lines_of(text)) {
    if (++n == line) edit(l);
    out += l + "\n";
  }
  return out;
}

// Replaces the first `from` in a text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t p = text.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  if (p != std::string::npos) text.replace(p, from.size(), to);
  return text;
}

// The fit of the Rail example against the REML values of R
// (tests/jobs/rail/reference.txt): the 18 records and both components.
void expect_rail_fit(const RunResult& r) {
  const auto ref = kvtest::reference_values("rail");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "Summary of 18 records retained of 18 read")) << r.out;
  ASSERT_TRUE(r.has("rail.kvr")) << r.out;
  const std::string& kvr = r.files.at("rail.kvr");
  EXPECT_NEAR(kvtest::component_of(kvr, "Rail"), ref.at("variance Rail"), 1e-5 * ref.at("variance Rail")) << kvr;
  EXPECT_NEAR(kvtest::component_of(kvr, "Residual"), ref.at("variance Residual"),
              1e-5 * ref.at("variance Residual"))
      << kvr;
}

// A run that must have failed with its message and left no results.
void expect_refused(const RunResult& r, const std::string& base, const std::string& message) {
  EXPECT_GT(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, message)) << r.out;
  EXPECT_FALSE(contains(r.out, "LogL Converged")) << r.out;
  for (const char* ext : {".sln", ".yht", ".vvp"}) EXPECT_FALSE(r.has(base + ext)) << base + ext;
}

// A data file named as one of the files the job writes (the job is
// trial.kv, so trial.sln, trial.kvr, ...): it used to be emptied when the
// run opened its results, or read and then overwritten by them.  The run
// is refused before it reads the data, and the file keeps every byte.
TEST(HostileFits, DataFileNamedLikeAResultOfTheJobIsRefusedAndKept) {
  const std::string data = source_file("examples/first.dat");
  for (const std::string ext : {"kvr", "sln", "yht", "res", "tmp", "vvp"}) {
    SCOPED_TRACE(ext);
    JobFolder job;
    const std::string name = "trial." + ext;
    job.write("trial.kv", replaced(source_file("examples/first.kv"), "first.dat", name));
    job.write(name, data);
    const RunResult r = job.run({"trial"});
    EXPECT_GT(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, " Error: trial.kv line 5: the data file " + name +
                                    " is a file this job writes its results to;"))
        << r.out;
    ASSERT_TRUE(r.has(name));
    EXPECT_EQ(r.files.at(name), data);
    for (const std::string other : {"trial.sln", "trial.yht", "trial.vvp"}) {
      if (other != name) {
        EXPECT_FALSE(r.has(other)) << other;
      }
    }
  }
  // The same name reached through the folder.
  JobFolder job;
  job.write("out/trial.kv", replaced(source_file("examples/first.kv"), "first.dat", "./out/../out/trial.sln"));
  job.write("out/trial.sln", data);
  const RunResult r = job.run({"out/trial"});
  EXPECT_GT(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "the data file ./out/../out/trial.sln is a file this job writes its results to"))
      << r.out;
  EXPECT_EQ(job.read("out/trial.sln"), data);
}

// A LogL that is not a finite number leaves nothing to report: the run
// fails and writes no solutions, fitted values or components, where it
// used to print "LogL Converged" and zeros or NaN with exit status 0.
TEST(HostileFits, LogLThatIsNotFiniteEndsTheRunWithoutResults) {
  const std::string kv = source_file("examples/first.kv");
  const std::string dat = source_file("examples/first.dat");
  // Every yield of first.dat times a power of ten.
  const auto scaled = [&](const std::string& power) {
    std::string out;
    int n = 0;
    for (const std::string& l : kvtest::lines_of(dat)) out += l + (++n > 1 ? power : "") + "\n";
    return out;
  };
  // A response of 1e300 is refused as soon as its first record is read,
  // as a value beyond what can be fitted.
  const struct {
    const char* name;
    std::string kv, dat;
    const char* message;
  } cases[] = {
      {"response times 1e-300", kv, scaled("e-300"), " Error: the LogL is "},
      {"response times 1e300", kv, scaled("e300"),
       " Error: first.dat line 2 (record 1): the value 4.52e+300 of yield is beyond what can be fitted"},
      {"response also a covariate", replaced(kv, "~ mu variety", "~ mu yield"), dat, " Error: the LogL is "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobFolder job;
    job.write("first.kv", c.kv);
    job.write("first.dat", c.dat);
    const RunResult r = job.run({"first"});
    expect_refused(r, "first", c.message);
  }
}

// A model line longer than a piece of the line reader (1000 characters)
// is read whole: the terms after the cut are fitted and the first data
// record is not lost.
TEST(HostileFits, LongModelLineIsReadWhole) {
  const struct {
    const char* name;
    std::string model;
  } cases[] = {
      {"blanks before the random term", "travel ~ mu" + std::string(1100, ' ') + "!r Rail"},
      {"blanks between the marker and the term", "travel ~ mu !r" + std::string(2500, ' ') + "Rail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobFolder job;
    job.write("rail.kv", replaced(source_file("examples/rail.kv"), "travel ~ mu !r Rail", c.model));
    job.copy_from("examples/rail.dat");
    expect_rail_fit(job.run({"rail"}));
  }
}

// A starting correlation of an autoregressive model outside (-1, 1) used
// to be moved to the bound and held there, and the fit "converged" there.
TEST(HostileFits, Ar1StartOutsideTheCorrelationRangeIsRefused) {
  for (const char* start : {"2", "-1", "1.0", "1e3"}) {
    SCOPED_TRACE(start);
    JobFolder job;
    job.copy_from("tests/jobs/ar1_by_id/ab.dat");
    job.write("ab.kv", replaced(source_file("tests/jobs/ar1_by_id/ab.kv"), "ar1(A)",
                                std::string("ar1(A, ") + start + ")"));
    const RunResult r = job.run({"ab"});
    expect_refused(r, "ab",
                   std::string("ab.kv line 6: the starting correlation ") + start +
                       " of ar1(A) is not between -1 and 1");
  }
  // A start within the range is taken.
  JobFolder job;
  job.copy_from("tests/jobs/ar1_by_id/ab.dat");
  job.write("ab.kv", replaced(source_file("tests/jobs/ar1_by_id/ab.kv"), "ar1(A)", "ar1(A, 0.5)"));
  const RunResult r = job.run({"ab"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "LogL Converged")) << r.out;
}

// A binomial count above its total (herd 1, period 1 of cbpp.dat: 50 new
// cases among 14 cattle) stops the job before any result is written.
TEST(HostileFits, BinomialCountAboveItsTotalIsRefused) {
  JobFolder job;
  job.copy_from("examples/cbpp.kv");
  job.write("cbpp.dat", edited(source_file("examples/cbpp.dat"), 2, [](std::string& l) { l = "1 1 50 14"; }));
  const RunResult r = job.run({"cbpp"});
  expect_refused(r, "cbpp", " Error: data record 1: the binomial count 50 is above its total 14.");
}

// Values of a data line against the fields of the job.  A decimal comma in
// a file that is not comma-separated splits a value in two and shifts the
// fields after it: the job stops there.  Values beyond the last field are
// ignored as before, now with a warning; a line one value short goes on on
// the next line, as free format allows, with a warning.
TEST(HostileFits, DataLineValuesAgainstTheFieldsAreReported) {
  {
    JobFolder job;
    job.copy_from("examples/first.kv");
    job.write("first.dat", edited(source_file("examples/first.dat"), 3, [](std::string& l) { l = "1 V2 5,10"; }));
    const RunResult r = job.run({"first"});
    expect_refused(r, "first",
                   " Error: first.dat line 3: 5,10 reads as two values, as a comma separates the values of a line,");
    EXPECT_TRUE(contains(r.out, "fields of the job; write the decimal point (5.10).")) << r.out;
  }
  {
    JobFolder job;
    job.copy_from("examples/rail.kv");
    job.write("rail.dat", edited(source_file("examples/rail.dat"), 5, [](std::string& l) { l += " 7"; }));
    const RunResult r = job.run({"rail"});
    expect_rail_fit(r);
    EXPECT_TRUE(contains(r.out, " Warning: rail.dat line 5 holds more values than the 2 fields the job declares;"))
        << r.out;
  }
  {
    JobFolder job;
    job.copy_from("examples/rail.kv");
    job.write("rail.dat", edited(source_file("examples/rail.dat"), 5, [](std::string& l) { l = l.substr(0, 1); }));
    const RunResult r = job.run({"rail"});
    EXPECT_TRUE(contains(r.out, " Warning: rail.dat line 5: record 4 has fewer values than the 2 fields and goes on"))
        << r.out;
  }
  // Comma-separated, each line a record: a short line is completed with
  // missing values, a long one loses its values after the last field; the
  // screen names the first line of each.
  std::string csv;
  for (const std::string& l : kvtest::lines_of(source_file("examples/rail.dat"))) {
    std::string c = l;
    std::replace(c.begin(), c.end(), ' ', ',');
    csv += c + "\n";
  }
  for (const auto& [line, edit, message] :
       std::vector<std::tuple<int, std::function<void(std::string&)>, std::string>>{
           {5, [](std::string& l) { l = l.substr(0, 1); }, "          The first was rail.csv line 5."},
           {6, [](std::string& l) { l += ",7"; },
            " Warning: rail.csv line 6 holds more values than the 2 fields the job declares;"}}) {
    JobFolder job;
    job.write("rail.kv", replaced(source_file("examples/rail.kv"), "rail.dat", "rail.csv"));
    job.write("rail.csv", edited(csv, line, edit));
    const RunResult r = job.run({"rail"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, message)) << r.out;
  }
}

// A covariate on a scale the elimination cannot tell from zero (age of
// the Orthodont example times 1e200) is found singular and drops out of
// the fit: the screen says so, and the Wald table shows the term as
// singular instead of leaving it out without a word.
TEST(HostileFits, CovariateFoundSingularIsShownOnTheScreenAndInTheWaldTable) {
  JobFolder job;
  job.copy_from("examples/orthodont.kv");
  std::string dat;
  int n = 0;
  for (const std::string& l : kvtest::lines_of(source_file("examples/orthodont.dat"))) {
    std::string row = l;
    if (++n > 1) {
      // Subject Sex age distance: age one value throughout, so that it is
      // aliased with mu.  (Ages of 1e200, whose squares pass the range of
      // a double, are refused as the data are read: ScaleJobs.)
      std::istringstream in(l);
      std::string subject, sex, age, distance;
      in >> subject >> sex >> age >> distance;
      row = subject + " " + sex + " 8 " + distance;
    }
    dat += row + "\n";
  }
  job.write("orthodont.dat", dat);
  const RunResult r = job.run({"orthodont"});
  EXPECT_TRUE(contains(r.out, " singularities detected in design matrix.")) << r.out;
  bool row = false;
  for (const std::string& l : kvtest::lines_of(r.out))
    row = row || (contains(l, " age ") && contains(l, "    0  singular: no estimable effect, not tested"));
  EXPECT_TRUE(row) << r.out;
  ASSERT_TRUE(r.has("orthodont.kvr"));
  EXPECT_TRUE(contains(r.files.at("orthodont.kvr"), "singular: no estimable effect, not tested"));
}

}  // namespace
