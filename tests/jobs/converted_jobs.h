// A data file given to kavrel in place of a job (`kavrel trial` with
// trial.<ext> alone in the folder): converted to trial.csv, from which the
// template job trial.kv is written, or, when the file cannot be read, the
// run ends with the reader's and the load's messages and writes nothing.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/harness.h"

namespace convjobs {

inline bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The run converted `file` to trial.csv with the text csv and wrote the
// template job from it.
inline void expect_converted(const kvtest::RunResult& r, const std::string& file, const std::string& csv) {
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "\n\n Kavrel will attempt to generate a .csv file it can read from " + file + "\n"))
      << r.out;
  ASSERT_TRUE(r.has("trial.csv")) << r.out << r.err;
  EXPECT_EQ(r.files.at("trial.csv"), csv);
  ASSERT_TRUE(r.has("trial.kv"));
  EXPECT_TRUE(contains(r.files.at("trial.kv"), "trial.csv  !SKIP 1\n")) << r.files.at("trial.kv");
  EXPECT_TRUE(contains(r.out, " Kavrel has interpreted the file trial.csv as a data file\n")) << r.out;
}

// The run could not read `file`: the reader's message `fault` on the
// standard error, the load's on the output, and nothing but the file left
// in the folder (no .csv, no job, no temporary file).
inline void expect_not_converted(const kvtest::RunResult& r, const std::string& file, const std::string& fault) {
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, " Kavrel will attempt to generate a .csv file it can read from " + file + "\n")) << r.out;
  EXPECT_TRUE(contains(r.err, fault)) << r.err;
  EXPECT_TRUE(contains(r.out, "Fault in reading data from input file\n")) << r.out;
  EXPECT_FALSE(r.has("trial.csv"));
  EXPECT_FALSE(r.has("trial.kv"));
  EXPECT_EQ(r.files.size(), 1u);
}

}  // namespace convjobs
