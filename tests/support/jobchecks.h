// Checks that every job test makes on the files its job wrote: JobFolder::run
// calls check_job_run after each run that ended with status 0, so a job test
// gets them without asking.
//
// Output invariants (on the files of the run):
//  - .yht: the record numbers run 1, 2, ...; where the response can be read
//    from a text data file and the rows are the records, Yhat + Residual is
//    the numbered record's y (to print resolution); Hat is not negative and,
//    where the record's residual variance is known from the listing, Hat over
//    it is at most 1 (not where an inverse relationship matrix of the fit
//    has negative pivots: the leverage of its levels' records may pass 1);
//  - listing: each variance-parameter row's Sigma/SE is Sigma over the square
//    root of the matching diagonal element of the .vvp matrix;
//  - XML report: it parses, and its VComponent and ZRatio values are the
//    listing's Sigma and Sigma/SE.
// Record order: the job is run again in a fresh folder on its data file with
// the records in a fixed shuffled order, and must give the same components,
// LogL, Wald F and DenDF, the same .sln and the same .yht (lines matched by
// record).  The records that first show a level of a repeated field keep
// their order at the head of the file, so that levels coded in order of
// appearance keep their numbers; the others are shuffled after them.
//
// Scale and location (with KVTEST_SCALE_CHECK set, not 0): a job with one
// plain normal response and mu in the model is run again with the
// response times 1000 and plus 1e6, once per distinct job file and data in
// a test program, and must give the components (variances times 10^6),
// LogL (less df log 1000), .sln effects and standard errors and .yht
// fitted values and residuals mapped alike.
// A test whose job's output depends on the order of the records by design
// calls JobFolder::order_dependent with the reason before it runs the job.
// With KAVREL_JOBCHECK_LOG naming a file, each check appends one line
// (test, job, check, "checked" or the reason it was left out).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/harness.h"

namespace kvtest {

// The files of a job folder before a run, by relative path.
using FolderFiles = std::map<std::string, std::string>;

struct JobRun {
  std::filesystem::path folder;
  std::vector<std::string> args;
  std::string input;
  int timeout_seconds = 300;
  RunLimits limits;
  std::string order_reason;  // non-empty: the order check is left out for this reason
};

void check_job_run(const JobRun& run, const FolderFiles& before, const RunResult& result);

// The output invariants alone, on the files of a run of job `base` whose
// inputs were `before`.
void check_output_invariants(const std::string& base, const FolderFiles& before, const RunResult& result);

}  // namespace kvtest
