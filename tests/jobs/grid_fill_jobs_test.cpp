// Spatial grid completion through the built program on fields whose row and
// column levels are counted from the data (row *, col *): the plots that the
// data leave out are inserted and estimated through "mv", and every result
// file equals that of the same job with the sizes declared.  The fields are
// made up by a formula (field_data, repeated in tests/jobs/grid_fill/
// grid_reml.R), and two of them are checked against dense REML of the plots
// present done with R (tests/jobs/grid_fill/reference.txt).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;

struct Field {
  int rows, cols, missing;
};

// The plots of the field in row order, row and column numbered from 1, less
// cells 27 + 23k (k < missing) of the row-order numbering from 0: 23 is
// prime to the sizes used, so the cells are distinct.
std::string field_data(const Field& f) {
  auto h = [](int r, int c) { return (r * 37 + c * 101 + r * c * 17) % 61 - 30; };
  std::set<std::pair<int, int>> gone;
  for (int k = 0; k < f.missing; ++k) {
    const int cell = (27 + 23 * k) % (f.rows * f.cols);
    gone.insert({cell / f.cols + 1, cell % f.cols + 1});
  }
  std::string out;
  char line[64];
  for (int r = 1; r <= f.rows; ++r)
    for (int c = 1; c <= f.cols; ++c) {
      if (gone.count({r, c}) > 0) continue;
      const int tenths = 500 + 2 * h(r, c) + h(r - 1, c) + h(r, c - 1);
      std::snprintf(line, sizeof line, "%d %d %d.%d\n", r, c, tenths / 10, tenths % 10);
      out += line;
    }
  return out;
}

std::string grid_job(const std::string& rows, const std::string& cols) {
  return "Field with plots left out\n row " + rows + "\n col " + cols +
         "\n y\ngrid.dat !ROW 1 !COL 2\ny ~ mu mv\nresidual ar1(row).ar1(col)\n";
}

// A result file without what differs from run to run: the clock (hh:mm:ss
// and its fraction) and the folder of the run.
std::string steady(std::string text, const std::string& folder) {
  for (size_t p; (p = text.find(folder)) != std::string::npos;) text.replace(p, folder.size(), "<folder>");
  auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  for (size_t p = 0; (p = text.find(':', p)) != std::string::npos; ++p) {
    if (p < 2 || !digit(p - 1) || !digit(p - 2) || !digit(p + 1) || !digit(p + 2) || text[p + 3] != ':') continue;
    size_t end = p + 4;
    while (digit(end) || (end < text.size() && text[end] == '.')) ++end;
    text.replace(p - 2, end - (p - 2), "<clock>");
  }
  return text;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

double last_logl(const std::string& kvr) {
  const size_t p = kvr.rfind(" LogL=");
  return p == std::string::npos ? NAN : std::stod(kvr.substr(p + 6));
}

// The .sln line of a term's level: effect and standard error.
std::pair<double, double> sln_effect(const std::string& sln, const std::string& term, int level) {
  std::istringstream in(sln);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string t;
    int l = 0;
    double e = 0, se = 0;
    if (w >> t >> l >> e >> se && t == term && l == level) return {e, se};
  }
  return {NAN, NAN};
}

}  // namespace

// With one and with ten plots left out, the run with the levels counted
// from the data inserts the plots and writes every result file as the run
// with the sizes declared does.
TEST(GridFillJobs, CountedLevelsCompleteTheGridAsDeclaredSizes) {
  const Field fields[] = {{8, 8, 1}, {8, 8, 10}, {10, 10, 1}, {10, 10, 10}, {12, 15, 1}, {12, 15, 10}};
  for (const Field& f : fields) {
    SCOPED_TRACE(std::to_string(f.rows) + " x " + std::to_string(f.cols) + ", " + std::to_string(f.missing) +
                 " left out");
    JobFolder counted, declared;
    for (JobFolder* job : {&counted, &declared}) job->write("grid.dat", field_data(f));
    counted.write("grid.kv", grid_job("*", "*"));
    declared.write("grid.kv", grid_job(std::to_string(f.rows), std::to_string(f.cols)));
    const auto c = counted.run({"grid"});
    const auto d = declared.run({"grid"});
    const std::string kvr = counted.read("grid.kvr");
    ASSERT_EQ(c.status, 0) << c.out << kvr;
    ASSERT_EQ(d.status, 0) << d.out << declared.read("grid.kvr");
    const int n = f.rows * f.cols;
    char counts[200];
    std::snprintf(counts, sizeof counts,
                  "%10d records obtained from the data file\n%10d records required to complete the spatial grid\n"
                  "%10d records being inserted to complete the grid.\n",
                  n - f.missing, n, f.missing);
    EXPECT_TRUE(contains(kvr, counts)) << kvr;
    EXPECT_FALSE(contains(kvr, "Too little workspace")) << kvr;
    EXPECT_TRUE(contains(kvr, "LogL Converged")) << kvr;

    // Every file of the declared run, result and input alike, but the job
    // itself, and no other.
    for (const auto& [name, text] : d.files) {
      if (name == "grid.kv") continue;
      SCOPED_TRACE(name);
      ASSERT_TRUE(c.has(name));
      EXPECT_EQ(steady(c.files.at(name), counted.path().string()), steady(text, declared.path().string()));
    }
    EXPECT_EQ(c.files.size(), d.files.size());
  }
}

// The 8 x 8 field with one plot left out and the 10 x 10 field with ten
// against dense REML of the plots present (R): the REML LogL, the mean and
// the predictions of the plots.  With plots left out side by side in one
// row of R^-1 the scores need the residuals of the inserted plots.
TEST(GridFillJobs, CompletedFieldFitsAsTheDenseREMLOfThePlotsPresent) {
  const auto ref = kvtest::reference_values("grid_fill");
  struct Case {
    Field field;
    // The plots in the order of their mv levels: the made-up records come
    // by column, then row.
    std::vector<std::pair<int, int>> plots;
    // The predictions: the .sln's four significant digits; on the larger
    // field the fit stops at its convergence test with rho_row 0.32095
    // against R's 0.32144, which moves them by up to 0.009.
    double tol;
  };
  const Case cases[] = {
      {{8, 8, 1}, {{4, 4}}, 0.005},
      {{10, 10, 10}, {{6, 1}, {2, 2}, {5, 3}, {8, 4}, {4, 5}, {7, 6}, {10, 7}, {3, 8}, {9, 9}, {2, 10}}, 0.01},
  };
  for (const Case& c : cases) {
    const std::string key = std::to_string(c.field.rows) + "x" + std::to_string(c.field.cols) + "-" +
                            std::to_string(c.field.missing);
    SCOPED_TRACE(key);
    ASSERT_TRUE(ref.count(key + " LogL"));
    JobFolder job;
    job.write("grid.dat", field_data(c.field));
    job.write("grid.kv", grid_job("*", "*"));
    const auto r = job.run({"grid"});
    const std::string kvr = job.read("grid.kvr");
    ASSERT_EQ(r.status, 0) << r.out << kvr;
    ASSERT_TRUE(contains(kvr, "LogL Converged")) << kvr;
    EXPECT_NEAR(last_logl(kvr), ref.at(key + " LogL"), 1e-3) << kvr;
    const std::string sln = job.read("grid.sln");
    EXPECT_NEAR(sln_effect(sln, "mu", 1).first, ref.at(key + " mu"), 0.005) << sln;
    for (size_t i = 0; i < c.plots.size(); ++i) {
      const auto [row, col] = c.plots[i];
      EXPECT_NEAR(sln_effect(sln, "mv_estimates", int(i) + 1).first,
                  ref.at(key + " mv " + std::to_string(row) + " " + std::to_string(col)), c.tol)
          << row << " " << col << "\n"
          << sln;
    }
  }
}
