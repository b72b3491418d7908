// An Excel workbook given to kavrel in place of a job: it is converted to
// the .csv of the same name, from which the template job is written; a
// workbook without worksheets ends the run with the reader's and the
// load's messages and no .csv.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "converted_jobs.h"
#include "datafiles/formats/biff_builder.h"  // tests/datafiles/formats
#include "support/harness.h"

namespace {

using kvtest::JobFolder;
using namespace kavrel::datafiles::testing;

std::string text_of(const std::vector<std::byte>& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// BIFF8: one sheet, Site (shared strings) and Yield (numbers and RK).
std::string trial_xls() {
  BiffWorkbook wb;
  wb.sst = {"Site", "Yield", "North", "South"};
  BiffRecords d(8);
  d.bof().dimensions(0, 5, 0, 2);
  d.labelsst(0, 0, 0).labelsst(0, 1, 1);
  d.labelsst(1, 0, 2).number(1, 1, 4.5);
  d.labelsst(2, 0, 3).rk(2, 1, rk_integer(325, true));
  d.labelsst(3, 0, 2).rk(3, 1, rk_integer(5));
  d.labelsst(4, 0, 3).number(4, 1, 6.25);
  d.eof();
  wb.sheets = {{"Plots", 0, d.bytes()}};
  return text_of(xls_file(wb.build(), 8));
}

TEST(XlsJobs, AWorkbookBecomesACsvAndATemplateJob) {
  JobFolder job;
  job.write("trial.xls", trial_xls());
  convjobs::expect_converted(job.run({"trial"}), "trial.xls",
                             "Site,  Yield\r\n"
                             "'North', 4.5\r\n"
                             "'South',3.25\r\n"
                             "'North',   5\r\n"
                             "'South',6.25\r\n");
}

TEST(XlsJobs, AWorkbookWithoutWorksheetsEndsTheRunWithoutACsv) {
  BiffWorkbook wb;
  BiffRecords chart(8);
  chart.bof(0x0020).eof();
  wb.sheets = {{"Chart1", 0x0200, chart.bytes()}};
  JobFolder job;
  job.write("trial.xls", text_of(xls_file(wb.build(), 8)));
  convjobs::expect_not_converted(job.run({"trial"}), "trial.xls",
                                 "trial.xls: Empty Excel spreadsheet - no valid worksheets!");
}

}  // namespace
