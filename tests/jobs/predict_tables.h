// What the prediction job tests share: a job run with the XML report, an
// edit of a job's file, the lower-triangle matrices of the .pvs file, and
// the check that the XML report parses.
#pragma once

#include <gtest/gtest.h>

#include <expat.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace predtab {

inline bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Runs the job copied from `folder` (trial.kv) with the XML report: r the
// run, pvs its prediction file.
inline void run_with_xml(const std::string& folder, kvtest::RunResult& r, std::string& pvs) {
  kvtest::JobFolder job;
  job.copy_from(folder);
  r = job.run({"-X", "trial"});
  ASSERT_EQ(r.status, 0) << r.out << (r.has("trial.kvr") ? r.files.at("trial.kvr") : "");
  ASSERT_TRUE(r.has("trial.pvs")) << r.out;
  pvs = r.files.at("trial.pvs");
}

// Replaces the first `from` in the job's file `name` by `to`.
inline void edit(kvtest::JobFolder& job, const std::string& name, const std::string& from, const std::string& to) {
  std::string text = job.read(name);
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  job.write(name, text);
}

// The rows of a lower-triangle matrix at the start of text: row i (from 0)
// holds a value, then one entry to each earlier row j; values[i] and
// entry(i, j) are what they must be, within value_tol and entry_tol.
inline void expect_lower_rows(const std::string& text, const std::vector<double>& values, double value_tol,
                              const std::function<double(int, int)>& entry, double entry_tol) {
  std::istringstream rows(text);
  for (int i = 0; i < int(values.size()); ++i) {
    std::string l;
    std::getline(rows, l);
    std::istringstream in(l);
    double v = 0;
    in >> v;
    EXPECT_NEAR(v, values[size_t(i)], value_tol) << l;
    int n = 0;
    for (double d = 0; in >> d; ++n) EXPECT_NEAR(d, entry(i, n), entry_tol) << l;
    EXPECT_EQ(n, i) << l;
  }
}

inline void expect_well_formed(const std::string& xml) {
  XML_Parser p = XML_ParserCreate(nullptr);
  const bool ok = XML_Parse(p, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
  EXPECT_TRUE(ok) << XML_ErrorString(XML_GetErrorCode(p)) << " at line " << XML_GetCurrentLineNumber(p) << "\n"
                  << xml;
  XML_ParserFree(p);
}

}  // namespace predtab
