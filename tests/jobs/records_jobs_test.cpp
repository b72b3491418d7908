// The model hand-over and the data records through the built program: the
// analysis line, the records kept and dropped with their warnings, and the
// stops of the data stage.  Until the variance header is read by this
// build, every job that passes the data stage stops there; the checks look
// at what the listing holds by then.  Counts are worked by hand from the
// small data files written here.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

struct JobRun {
  int status = 0;
  std::string kvr;
  std::string out;
};

JobRun run_job(const std::string& fields_and_model, const std::string& data_name, const std::string& data,
               const std::vector<std::pair<std::string, std::string>>& more_files = {},
               const std::vector<std::string>& args = {"trial"}) {
  JobFolder job;
  job.write("trial.kv", "!WORKSPACE 0.5\nRecords\n" + fields_and_model);
  job.write(data_name, data);
  for (const auto& [name, text] : more_files) job.write(name, text);
  const auto r = job.run(args);
  JobRun out;
  out.status = r.status;
  out.out = r.out;
  if (r.has("trial.kvr")) out.kvr = r.files.at("trial.kvr");
  return out;
}

// The analysis writes its thread line first: the job reached the analysis.
const char* kStopAtHeader = " processor threads.";

TEST(ModelJobs, AnalysisLineNamesTheResponses) {
  struct Case {
    const char* what;
    std::string model;
    std::vector<std::string> lines;  // in the listing
    bool trait_warning;
    // The exit status: the fits end whole, except the five-response
    // unstructured residual at its EM update, which this build does not have.
    int status;
  };
  const std::string fields = " variety !A\n yield\n protein\n t3\n t4\n t5\ntrial.dat !SKIP 1\n";
  const std::vector<Case> cases = {
      {"one response", "yield ~ mu variety\n", {"\n Univariate analysis of yield\n"}, false, 0},
      {"two responses with Trait", "yield protein ~ Trait\n", {"\n Bivariate analysis of yield and protein\n"}, false, 0},
      {"two responses without Trait", "yield protein ~ mu variety\n",
       {" Warning: It is usual to include Trait in the\n          multivariate analysis model\n"}, true, 0},
      {"five responses", "yield protein t3 t4 t5 ~ Trait\n",
       {"\n Multivariate analysis of           yield        protein             t3             t4\n"
        " Multivariate analysis of              t5\n"},
       false, 0},  // its US residual block takes the EM update and the fit ends whole
  };
  const std::string data = "variety yield protein t3 t4 t5\nA 1.5 3 1 2 3\nB 2.5 4 2 3 4\nA 3.0 5 3 4 5\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const JobRun r = run_job(fields + c.model, "trial.dat", data);
    EXPECT_EQ(r.status, c.status) << r.kvr;
    EXPECT_TRUE(contains(r.kvr, kStopAtHeader)) << r.kvr;
    for (const auto& l : c.lines) EXPECT_TRUE(contains(r.kvr, l)) << r.kvr;
    EXPECT_EQ(contains(r.kvr, "It is usual to include Trait"), c.trait_warning) << r.kvr;
  }
}

TEST(RecordJobs, FilterAndMultiLineRecordsAreCounted) {
  // Records: 1 kept; 2 dropped by the filter; 3 over two lines, kept; 4 its
  // filter field missing after a passing record: dropped; 5 dropped; 6 kept.
  // 6 read, 3 retained.
  const std::string fields = " block\n variety !A\n yield\n protein\ntrial.dat !SKIP 1 !FILTER block !SELECT 1\n"
                             "yield ~ mu variety\n";
  const JobRun r = run_job(fields, "trial.dat",
                           "block variety yield protein\n1 A 1.5 3\n2 B 2.5 4\n1 A\n 3.0 5\nNA C 2.0 6\n"
                           "2 C 2.0 6\n1 C 2.0 6\n");
  EXPECT_TRUE(contains(r.kvr, " Summary of 3 records retained of 6 read\n")) << r.kvr;
  EXPECT_TRUE(contains(r.kvr, " Warning: 1 records were read from multiple lines.\n"
                              "          Check fields per line and line length (max4096)\n"
                              "          Use !CSV to imply missing values in empty fields.\n"))
      << r.kvr;
  EXPECT_TRUE(contains(r.kvr, kStopAtHeader)) << r.kvr;
}

TEST(RecordJobs, ShortCommaSeparatedRecordsAreCounted) {
  // Free-format records run on to the next line; comma-separated ones end
  // with their line, so these are where short records arise.  4 read, the
  // third dropped by the filter, records 2 and 4 short.
  const std::string fields = " block\n variety !A\n yield\n protein\ntrial.csv !SKIP 1 !FILTER block !SELECT 1\n"
                             "yield ~ mu variety\n";
  const JobRun r = run_job(fields, "trial.csv", "block,variety,yield,protein\n1,A,1.5,3\n1,B,2.5\n2,C,2.0,6\n1,A,3.0\n");
  EXPECT_TRUE(contains(r.kvr, " Summary of 3 records retained of 4 read\n")) << r.kvr;
  EXPECT_TRUE(contains(r.kvr, " Warning: 2 of 4 records had insufficient fields.\n"
                              "          Missing fields were treated as Missing values.\n"))
      << r.kvr;
  EXPECT_FALSE(contains(r.kvr, "Check the list of variables")) << r.kvr;
}

TEST(RecordJobs, FirstRecordOverTwoLinesIsNoWarning) {
  const JobRun r = run_job(" variety !A\n yield\n protein\ntrial.dat !SKIP 1\nyield ~ mu variety\n", "trial.dat",
                        "variety yield protein\nA 1.5\n 3\nB 2.5 4\nA 3.0 5\n");
  EXPECT_TRUE(contains(r.kvr, " Summary of 3 records retained of 3 read\n")) << r.kvr;
  EXPECT_FALSE(contains(r.kvr, "multiple lines")) << r.kvr;
}

TEST(RecordJobs, StopsOfTheDataStage) {
  struct Case {
    const char* what;
    std::string fields;
    std::string data;
    std::vector<std::string> lines;
  };
  const std::string model = "trial.dat\nyield ~ mu variety\n";
  const std::vector<Case> cases = {
      {"a label in the first record without !A", " variety\n yield\n" + model, "A 1.5\nB 2.5\n",
       {" Since this is the first data record, you may need to skip some header lines\n"
        " (see !SKIP) or append the !A qualifier to the definition of factor variety\n",
        " Fault: [0] Missing/faulty !SKIP or !A needed for variety"}},
      {"one record retained", " variety !A\n yield\n" + model, "A 1.5\n",
       {" Summary of 1 records retained of 1 read\n",
        " Fault: [0] Only one data record retained; analysis aborted."}},
      {"no record retained", " variety !A\n yield\n" + model, "",
       {" Summary of 0 records retained of 0 read\n", " Fault: [0] No data records retained; analysis aborted."}},
      {"a response that is 0 throughout", " variety !A\n yield\n" + model, "A 0\nB 0\nA 0\n",
       {" Fault: [0] No variation in response variable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const JobRun r = run_job(c.fields, "trial.dat", c.data);
    EXPECT_EQ(r.status, 1);
    for (const auto& l : c.lines) EXPECT_TRUE(contains(r.kvr, l)) << r.kvr;
  }
}

TEST(RecordJobs, RowAndColumnFactorsWithoutMvFillNoGrid) {
  const JobRun r = run_job(" row 3\n col 2\n yield\ntrial.dat !ROW 1 !COL 2\nyield ~ mu\n", "trial.dat",
                        "1 1 2.0\n1 2 3.0\n3 1 1.0\n");
  EXPECT_TRUE(contains(r.kvr, " Notice: You must include \"mv\" in the linear model\n"
                              "          if you want Kavrel to fill-out the spatial grid.\n"))
      << r.kvr;
  EXPECT_EQ(r.kvr.find("fill-out"), r.kvr.rfind("fill-out"));
  EXPECT_TRUE(contains(r.kvr, " Summary of 3 records retained of 3 read\n")) << r.kvr;
}

TEST(RecordJobs, OverflowingLevelListReportsTheRestOfTheFile) {
  // 5100 distinct labels; the label table of this workspace holds 5000, so
  // record 5001 overflows it.  5000 records were read; lines 5002..5100
  // remain (99) and the attempt that meets the end of the file counts too:
  // 100.  Suggested size: 5000 x (100 + 5000 + 1) / 5000 = 5101.
  std::string data;
  for (int i = 1; i <= 5100; ++i) data += "V" + std::to_string(i) + " " + std::to_string(i) + ".5\n";
  const JobRun r = run_job(" variety !A 3\n yield\ntrial.dat\nyield ~ mu variety\n", "trial.dat", data);
  EXPECT_EQ(r.status, 1);
  for (const char* line :
       {" Error at field 1 [V5001] of record    5001 [line    5001]\n"
        "          Increase the number of levels DECLARED for factor variety\n"
        "         and any other large factors (see below).\n"
        " Next Data line begins: V5002 5002.5\n"
        " Notice: Data input was aborted after reading 5000 records.\n"
        "         100 lines remain in the data file.\n",
        " Notice: The declared number of levels for                  variety\n"
        "         should be increased from 3 to about 5101\n",
        " Fault: [0] Increase declared levels for factor variety\n"})
    EXPECT_TRUE(contains(r.kvr, line)) << line << "\n" << r.kvr;
  EXPECT_FALSE(contains(r.kvr, " Summary of")) << r.kvr;
}

TEST(RecordJobs, LabelsMissingFromThePedigreeStopAtTheTenth) {
  // Animals 101.. are not in the pedigree; each such record is reported and
  // skipped.  The tenth stops reading at once; with nine, reading goes on to
  // the last record (animal 8) and the job stops at the end of the data.
  const std::string ped = "1 0 0\n2 0 0\n3 0 0\n4 1 2\n5 1 2\n6 3 4\n7 3 5\n8 6 7\n";
  for (const int missing : {9, 10}) {
    SCOPED_TRACE(missing);
    std::string data = "animal yield\n4 4.5\n5 5.1\n";
    for (int i = 1; i <= missing; ++i) data += std::to_string(100 + i) + " 3." + std::to_string(i) + "\n";
    data += "6 4.0\n7 3.9\n8 4.1\n";
    const JobRun r = run_job(" animal !P\n yield\nped.txt\ntrial.dat !SKIP 1\nyield ~ mu !r animal\n", "trial.dat",
                             data, {{"ped.txt", ped}});
    EXPECT_EQ(r.status, 1);
    int reports = 0;
    for (size_t at = r.kvr.find(" does not appear in the Pedigree file"); at != std::string::npos;
         at = r.kvr.find(" does not appear in the Pedigree file", at + 1))
      ++reports;
    EXPECT_EQ(reports, missing) << r.kvr;
    EXPECT_TRUE(contains(r.kvr, " Error at field 1 [" + std::to_string(100 + missing) + "] of record" +
                                    std::string(missing == 9 ? "      11" : "      12")))
        << r.kvr;
    EXPECT_TRUE(contains(r.kvr, " Fault: [0] Identifier missing from pedigree file used for coding animal\n")) << r.kvr;
    EXPECT_TRUE(contains(r.kvr, missing == 9 ? "  Last line read was:  8 4.1\n" : "  Last line read was:  110 3.10\n"))
        << r.kvr;
    EXPECT_FALSE(contains(r.kvr, " Summary of")) << r.kvr;
  }
}

TEST(RecordJobs, DebugRunPrintsTheEquationTable) {
  // Fields variety and yield are factors 1 and 2, mu is 3.  The dense terms
  // are numbered in reverse order of the model: variety's two levels are
  // equations 1 and 2, mu equation 3.
  const JobRun r = run_job(" variety !A\n yield\ntrial.dat\nyield ~ mu variety\n", "trial.dat",
                           "A 1.5\nB 2.5\nA 3.0\n", {}, {"-d", "trial"});
  EXPECT_TRUE(contains(r.out, "\n    1    3\n"
                              "    HIDDEN=1   LEVELS   Equations        Model term\n"
                              " SUBMODEL  0        2     1     2        variety\n"
                              " SUBMODEL  0        1     3     3        mu\n"))
      << r.out;
}

}  // namespace
