// The checks every job run gets (support/jobchecks.h) find the faults they
// are for: the files of a clean run of the rail example pass them, and each
// file altered as a known fault alters it fails them with a message that
// names the fault.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/harness.h"
#include "support/jobchecks.h"

namespace {

using kvtest::JobFolder;
using kvtest::RunResult;

// The messages of the failures f reports (empty when none).
std::string failures_of(const std::function<void()>& f) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    f();
  }
  std::string all;
  for (int k = 0; k < results.size(); ++k) all += std::string(results.GetTestPartResult(k).message()) + "\n";
  return all;
}

// Replaces the first `from` at or after the start of line `line` (1-based).
std::string replace_in_line(const std::string& text, int line, const std::string& from, const std::string& to) {
  size_t at = 0;
  for (int k = 1; k < line; ++k) at = text.find('\n', at) + 1;
  const size_t p = text.find(from, at);
  EXPECT_NE(p, std::string::npos) << from;
  std::string out = text;
  if (p != std::string::npos) out.replace(p, from.size(), to);
  return out;
}

struct Alteration {
  const char* fault;
  const char* file;
  std::function<std::string(const std::string&)> alter;
  const char* message;  // a part of the failure that names it
};

TEST(JobChecks, FindTheFaultsOfAlteredResultFiles) {
  JobFolder job;
  job.copy_from("examples");
  const RunResult clean = job.run_unchecked({"-X", "rail"});
  ASSERT_EQ(clean.status, 0) << clean.out;
  ASSERT_TRUE(clean.has("rail.yht") && clean.has("rail.vvp") && clean.has("rail.xml")) << clean.out;
  EXPECT_EQ(failures_of([&] { kvtest::check_output_invariants("rail", clean.files, clean); }), "");

  const std::string yht = clean.files.at("rail.yht");
  const auto yline = kvtest::lines_of(yht);
  ASSERT_GT(yline.size(), 5u);
  const Alteration cases[] = {
      {"lines in another order than the records (record 1 takes record 4's figures)", "rail.yht",
       [&](const std::string&) {
         std::string t = yline[0] + "\n";
         for (size_t k = 1; k < yline.size(); ++k) {
           const size_t from = k == 1 ? 4 : k == 4 ? 1 : k;
           t += yline[k].substr(0, 8) + yline[from].substr(8) + "\n";
         }
         return t;
       },
       "is not the record's y"},
      {"records numbered from 0", "rail.yht",
       [&](const std::string& t) { return replace_in_line(t, 2, "       1", "       0"); }, "rail.yht line 2"},
      {"leverage above the residual variance", "rail.yht",
       [&](const std::string& t) {
         const std::string hat = yline[1].substr(yline[1].find_last_of(' ') + 1);
         return replace_in_line(t, 2, " " + hat, " 0.1000E+05");
       },
       "is above 1"},
      {"Sigma/SE of the residual taken from another row", "rail.kvr",
       [](const std::string& t) {
         const size_t row = t.find(" Residual ");
         const size_t line_end = t.find('\n', t.find("SCA_V", row));
         std::string out = t;
         out.replace(line_end - 13, 7, "  99.99");
         return out;
       },
       "Sigma/SE of Residual"},
      {"XML ZRatio other than the listing's", "rail.xml",
       [](const std::string& t) {
         std::string out = t;
         const size_t p = out.find("<ZRatio>");
         out.insert(p + 8, "1");
         return out;
       },
       "ZRatio"},
      {"XML report not closed", "rail.xml", [](const std::string& t) { return t.substr(0, t.size() / 2); },
       "rail.xml: "},
  };
  for (const Alteration& c : cases) {
    RunResult altered = clean;
    altered.files[c.file] = c.alter(clean.files.at(c.file));
    const std::string failures = failures_of([&] { kvtest::check_output_invariants("rail", clean.files, altered); });
    EXPECT_NE(failures.find(c.message), std::string::npos) << c.fault << ":\n" << failures;
  }
}

}  // namespace
