// Job lines whose numbers cannot describe the job (counts of the variance
// header, sizes and starting values of structure lines, counts given to
// qualifiers, fields and options) and jobs that are broken in other ways:
// each run ends with a message that names the file, the line and what is
// wrong, and a non-zero exit; a run in a folder of an earlier good run
// leaves that run's result files as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;
using kvtest::RunResult;

namespace fs = std::filesystem;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A job of the fixtures with one text of its job file replaced.
struct Spoiled {
  const char* name;
  const char* job;   // "first": examples/first.kv; "str_lines": the G structure lines of the model forms
  const char* from;  // replaced text of the job file
  const char* to;
  std::vector<std::string> args;  // after the job name
  const char* message;            // on the screen
};

void copy_job(JobFolder& j, const std::string& job) {
  if (job == "first") {
    j.copy_from("examples/first.kv");
    j.copy_from("examples/first.dat");
  } else {
    j.copy_from("tests/jobs/model_forms/str_lines.kv");
    j.copy_from("tests/jobs/random_regression/ortho.csv");
  }
}

void spoil(JobFolder& j, const Spoiled& c) {
  const std::string file = std::string(c.job) + ".kv";
  std::string kv = j.read(file);
  const size_t at = kv.find(c.from);
  ASSERT_NE(at, std::string::npos) << c.from;
  kv.replace(at, std::string(c.from).size(), c.to);
  j.write(file, kv);
}

RunResult run(const JobFolder& j, const Spoiled& c) {
  std::vector<std::string> args = {c.job};
  args.insert(args.end(), c.args.begin(), c.args.end());
  return j.run(args, "", 120);
}

// After a good run of the job, the spoiled job in the same folder: the
// message on the screen and in the listing, a failure, a screen of a
// reasonable length, and the earlier result files unchanged.
void check_refused(const Spoiled& c) {
  SCOPED_TRACE(c.name);
  JobFolder job;
  copy_job(job, c.job);
  const RunResult good = run(job, {c.name, c.job, "", "", c.args, ""});
  ASSERT_EQ(good.status, 0) << good.out;
  const std::string sln = std::string(c.job) + ".sln";
  ASSERT_TRUE(good.has(sln)) << good.out;
  spoil(job, c);
  const RunResult r = run(job, c);
  EXPECT_FALSE(r.timed_out);
  EXPECT_GT(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, c.message)) << r.out << r.err;
  EXPECT_LT(r.out.size(), 20000u) << r.out.substr(0, 3000);
  EXPECT_FALSE(contains(r.err, "runtime error")) << r.err;
  EXPECT_FALSE(contains(r.err, "AddressSanitizer")) << r.err;
  const std::string kvr = std::string(c.job) + ".kvr";
  ASSERT_TRUE(r.has(kvr)) << r.out;
  EXPECT_TRUE(contains(r.files.at(kvr), c.message)) << r.files.at(kvr);
  for (const auto& [n, bytes] : good.files) {
    if (n == kvr || n.ends_with(".kv")) continue;
    const auto now = r.files.find(n);
    EXPECT_TRUE(now != r.files.end() && now->second == bytes) << n << " is gone or changed";
  }
  for (const auto& [n, bytes] : r.files) EXPECT_TRUE(good.files.count(n)) << n << " left behind";
}

// Counts of the variance header and sizes of structure lines that would
// size the structure tables beyond any workspace, or negative: the header
// numbers count sections, dimensions and G structures; each section holds a
// record and each G structure belongs to a model term of its own.
TEST(RefusedLines, StructureCountsAndSizesThatCannotStand) {
  const Spoiled cases[] = {
      {"G structures 2^30", "first", "residual units", "0 0 1073741824", {},
       " Error: first.kv line 7: the variance header gives 1073741824 G structures, more than the 3 terms of the "
       "model."},
      {"G structures 2^31 - 1", "first", "residual units", "0 0 2147483647", {},
       " Error: first.kv line 7: the variance header gives 2147483647 G structures, more than the 3 terms of the "
       "model."},
      {"negative G structures", "first", "residual units", "1 2 -5", {},
       " Error: first.kv line 7: the variance header gives -5 G structures; a count is 0 or more."},
      {"negative dimensions", "first", "residual units", "1 -1 0", {},
       " Error: first.kv line 7: the variance header gives -1 dimensions; a count is 0 or more."},
      {"sections beyond the records", "first", "residual units", "1000000000 2 0", {},
       " Error: first.kv line 7: the variance header gives 1000000000 sections, more than the 12 records."},
      {"dimensions beyond five", "first", "residual units", "1 6 0", {},
       " Error: first.kv line 7: the variance header gives 6 dimensions; R structures may have at most 5."},
      {"negative size of a G structure line", "str_lines", "2 0 US !GP", "-2 0 US !GP", {},
       " Error: str_lines.kv line 10: the structure line gives the size -2; a size is 0 (the default) or more."},
  };
  for (const Spoiled& c : cases) check_refused(c);
}

// Numbers given to qualifiers, field counts, options and starting values
// that mean nothing: refused with the qualifier, the value and the line
// rather than read as something else (a default, 1, a truncated value, the
// next line's numbers).
TEST(RefusedLines, NumbersThatMeanNothingAreRefused) {
  const Spoiled cases[] = {
      {"negative !MAXIT", "first", "!SKIP 1", "!SKIP 1 !MAXIT -5", {},
       " Error: first.kv line 5: the value -5 of !MAXIT is not a whole number of 0 or more."},
      {"!MAXIT of a word through $1", "first", "!SKIP 1", "!SKIP 1 !MAXIT $1", {"abc"},
       " Error: first.kv line 5: the value abc of !MAXIT is not a whole number of 0 or more."},
      {"!SKIP beyond a whole number", "first", "!SKIP 1", "!SKIP 1e30", {},
       " Error: first.kv line 5: the value 1e30 of !SKIP is not a whole number of 0 or more."},
      {"negative !EXTRA", "first", "!SKIP 1", "!SKIP 1 !EXTRA -1", {},
       " Error: first.kv line 5: the value -1 of !EXTRA is not a whole number of 0 or more."},
      {"negative !WORKSPACE", "first", "!SKIP 1", "!SKIP 1 !WORKSPACE -1", {},
       " Error: first.kv line 5: the value -1 of !WORKSPACE is not a size of 0 or more."},
      {"negative level count", "first", " block *", " block -5", {},
       " Error: first.kv line 2: the value -5 of the level count of field block is not a whole number of 0 or more "
       "(-1 marks a pedigree field)."},
      {"starting value that is not a number", "first", "residual units", "0 0 1\nblock 1\n3 0 AR1 abc", {},
       " Error: first.kv line 9: the starting value abc is not a number."},
      {"US starting values one short", "str_lines", "8 -0.5 0.05", "8 -0.5", {},
       " Error: str_lines.kv line 10: the structure line gives 2 starting values; its model takes 3."},
      {"US starting values one too many", "str_lines", "8 -0.5 0.05", "8 -0.5 0.05 1", {},
       " Error: str_lines.kv line 10: the structure line gives more starting values than the 3 its model takes."},
      {"US starting values on the line one too many", "str_lines", "2 0 US !GP\n8 -0.5 0.05", "2 0 US 8 -0.5 0.05 1",
       {}, " Error: str_lines.kv line 10: the structure line gives more starting values than the 3 its model takes."},
  };
  for (const Spoiled& c : cases) check_refused(c);
}

// A model statement left without a term (none written, each dropped with a
// "-", or the statement ended by a stray "=" before its first term) has
// nothing to fit: refused with the line, where the set-up used to look for
// the first random parameter among no terms and stop on an index check.
TEST(RefusedLines, ModelStatementWithoutTermsIsRefused) {
  const char* message = " Error: first.kv line 6: the model statement holds no model term.";
  const Spoiled cases[] = {
      {"no term", "first", "yield ~ mu variety !r block", "yield ~", {}, message},
      {"the only term dropped", "first", "yield ~ mu variety !r block", "yield ~ -mu", {}, message},
      {"a stray = in a term", "first", "!r block", "!r bl=ock", {}, message},
      {"a stray = in a str( group", "first", "!r block", "!r str(block id(block).=us(1))", {}, message},
  };
  for (const Spoiled& c : cases) check_refused(c);
}

// A workspace size after the option letter that is negative: refused, as
// it would be read as no size at all.
TEST(RefusedLines, NegativeWorkspaceOptionIsRefused) {
  JobFolder job;
  copy_job(job, "first");
  const RunResult r = job.run({"-NS-5", "first"}, "", 120);
  EXPECT_GT(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " Error: the option string -NS-5: the workspace size -5 after S is not a size of 0 or "
                              "more."))
      << r.out;
  EXPECT_FALSE(r.has("first.kvr"));
}

// Broken jobs whose message used to say something else (that the job file
// could not be opened, that the title had qualifiers, a parsing error, an
// unrecognised qualifier): the message now names the file, the line where
// there is one, and what is wrong.
TEST(RefusedLines, BrokenJobsSayWhatIsWrongAndWhere) {
  const struct {
    const char* name;
    const char* kv;  // the job file, trial.kv
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"empty job file", "", {"trial"},
       " Error: the job file trial.kv holds no statement: a job starts with its title line."},
      {"job file of blanks and comments", "\n   \n# a note\n", {"trial"},
       " Error: the job file trial.kv holds no statement: a job starts with its title line."},
      {"a title only", "A title\n", {"trial"},
       " Error: trial.kv line 1: the job ends after its title line: the fields, the data file and the model are "
       "missing."},
      {"lone carriage returns", "A title\r block *\r variety !A\r yield\rfirst.dat !SKIP 1\ryield ~ mu variety\r",
       {"trial"},
       " * ERROR * trial.kv: line 1 holds a carriage return within it: the file ends its lines with a carriage "
       "return alone (CR, not LF or CR LF); convert its line ends to LF (or CR LF)."},
      {"a field name twice", "A title\n block *\n block !A\n yield\nfirst.dat !SKIP 1\nyield ~ mu block\n", {"trial"},
       " Error: trial.kv line 3: the field name 'block' is given twice (fields 1 and 2)."},
      {"!SKIP twice on a line", "A title\n block *\n variety !A\n yield\nfirst.dat !SKIP 1 !SKIP 2\nyield ~ mu\n",
       {"trial"}, " Error: trial.kv line 5: !SKIP is given twice on the line."},
      {"a second option argument", "A title\n block *\n variety !A\n yield\nfirst.dat !SKIP 1\nyield ~ mu\n",
       {"-N", "-S3", "trial"},
       " Error: the job name -S3 begins with \"-\": options are written together in the first argument (as -NS3)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobFolder job;
    job.copy_from("examples/first.dat");
    job.write("trial.kv", c.kv);
    const RunResult r = job.run(c.args, "", 120);
    EXPECT_FALSE(r.timed_out);
    EXPECT_GT(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, c.message)) << r.out;
    EXPECT_FALSE(contains(r.out, "Unable to open file")) << r.out;
    EXPECT_FALSE(contains(r.out, "Unrecognised qualifier")) << r.out;
  }
}

// A !CYCLE list longer than a piece of the job-line reader (1,000
// characters) is read whole: its values past the cut are cycles, not a
// line of their own that fails to parse.
TEST(RefusedLines, LongCycleListIsReadWhole) {
  JobFolder job;
  job.copy_from("examples/first.dat");
  job.write("trial.kv", "A title\n!CYCLE 1" + std::string(1200, ' ') +
                            "2\n block *\n variety !A\n yield\nfirst.dat !SKIP 1 !MAXIT $I\nyield ~ mu variety !r block\n");
  const RunResult r = job.run({"trial"}, "", 120);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(contains(r.out, "Error parsing")) << r.out;
  // The second cycle runs two iterations, the first one.
  EXPECT_TRUE(contains(r.out, " 2 LogL=")) << r.out;
}

}  // namespace
