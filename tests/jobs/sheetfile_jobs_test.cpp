// A .dms sheet file given to kavrel in place of a job: it is converted to
// the .csv of the same name, from which the template job is written; a
// damaged sheet file ends the run with the reader's and the load's messages
// and no .csv; an existing .csv is used as it stands.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "converted_jobs.h"
#include "support/harness.h"

namespace {

using convjobs::contains;
using kvtest::JobFolder;

// A version-3 sheet file, every field 8 bytes little-endian: factor Site
// with labels North and South, variate Yield with a missing value, text
// Note; four rows.
std::string trial_dms() {
  std::string b;
  auto i = [&](std::int64_t v) {
    for (int k = 0; k < 8; ++k) b += static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * k)) & 0xff);
  };
  auto r = [&](double v) {
    std::int64_t u;
    std::memcpy(&u, &v, 8);
    i(u);
  };
  auto t = [&](const std::string& s) {
    i(static_cast<std::int64_t>(s.size()));
    b += s;
  };
  // Column fields: extra, representation, width, justification, date field,
  // locked, calculation.
  auto fields = [&](std::int64_t representation) {
    t("");
    i(representation);
    i(0);
    i(0);
    i(1);
    i(0);
    t("");
  };
  const double missing = -1e307;
  i(54415441);  // magic, version 3
  i(1);         // vector sheet
  i(3);         // columns
  i(4);         // rows
  r(missing);
  i(0), i(0), i(0), i(0), t("");  // flag, locked, options, reserved, description
  i(2), i(4), t("Site"), fields(2);
  i(2), i(0), i(2), i(2), i(5), t("North"), t("South");  // levels, values, labels, representation, longest
  r(1), r(2), r(1), r(2);
  i(4), i(4), t("Yield"), fields(1);
  i(2), r(4.5), r(missing), r(3.25), r(5);  // decimals 2
  i(3), i(4), t("Note"), fields(4);
  i(3), t("wet"), t("dry"), t("wet"), t("wet");
  return b;
}

TEST(SheetFileJobs, ASheetFileBecomesACsvAndATemplateJob) {
  JobFolder job;
  job.write("trial.dms", trial_dms());
  const auto r = job.run({"trial"});
  ASSERT_NO_FATAL_FAILURE(convjobs::expect_converted(r, "trial.dms",
                                                     "Site!, Yield,Note\r\n"
                                                     "'North',4.50,'wet'\r\n"
                                                     "'South',   *,'dry'\r\n"
                                                     "'North',3.25,'wet'\r\n"
                                                     "'South',5.00,'wet'\r\n"));
  EXPECT_TRUE(contains(r.files.at("trial.kv"), " Site !A       # South\n Yield       # 5.00\n"))
      << r.files.at("trial.kv");
}

TEST(SheetFileJobs, ADamagedSheetFileEndsTheRunWithoutACsv) {
  JobFolder job;
  job.write("trial.dms", trial_dms().substr(0, 200));
  convjobs::expect_not_converted(job.run({"trial"}), "trial.dms",
                                 "trial.dms: longest label at offset 196 runs past the end (200 bytes)");
}

TEST(SheetFileJobs, AnExistingCsvIsUsedAndTheSheetFileNotRead) {
  JobFolder job;
  job.write("trial.dms", "not a sheet file at all");
  job.write("trial.csv", "a,b\n1,2\n3,4\n");
  const auto r = job.run({"trial.dms"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, " Warning: The filename argument is an .xls or .dms file and a .csv file of \n"
                              "          the same name exists.  Please delete the file trial.csv\n"
                              "           if it is to be reformed from trial.dms\n"))
      << r.out;
  EXPECT_FALSE(contains(r.out, "attempt to generate"));
  EXPECT_EQ(r.files.at("trial.csv"), "a,b\n1,2\n3,4\n");
  EXPECT_TRUE(r.has("trial.kv"));
}

}  // namespace
