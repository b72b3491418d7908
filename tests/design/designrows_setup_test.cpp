// Design rows of a job set up end to end: the data pass, the model line
// through the real model parser, the model-term set-up (sizes and the
// polynomial basis in the basis area), then the rows, worked by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "datain/mbf.h"
#include "design/aidsum.h"
#include "design/designrows.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/units.h"
#include "foundation/workspace.h"
#include "jobparse/qualfiles.h"
#include "jobparse/readmd.h"
#include "support/capture.h"
#include "support/datapass.h"
#include "support/workfolder.h"
#include "setup_rows.h"

namespace {

namespace units = kv::units;

using designtest::Row;

void expect_rows(const std::vector<Row>& got, const std::vector<Row>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), want[i].size()) << "record " << i + 1;
    for (size_t k = 0; k < got[i].size(); ++k) {
      EXPECT_EQ(got[i][k].first, want[i][k].first) << "record " << i + 1;
      EXPECT_NEAR(got[i][k].second, want[i][k].second, 1e-12) << "record " << i + 1;
    }
  }
}

TEST(DesignRowsAfterSetUp, MuFactorAndPolynomial) {
  kvtest::WorkFolder folder("kavrel-rows-setup");
  kvtest::Capture capture{units::kListing, units::kScreen, units::kRes, units::kXml, units::kLog};
  kvtest::DataPass pass;
  const auto r = pass.run("y\nA\nx\n", "data.txt", "1 1 1\n2 2 2\n3 3 3\n4 1 2\n");
  ASSERT_EQ(r.definitions, 0) << r.listing;
  const auto got = designtest::rows_after_setup(pass, r, "y ~ mu A pol(x,1)");
  ASSERT_EQ(got.aidsum, 0) << got.text;
  ASSERT_EQ(got.ifault, 0);
  // mu on 2, A on 3..5, the polynomial's one column (x - 2 over the points
  // 1, 2, 3, divided by its first value's magnitude) on 6; its 0 at x = 2
  // is not stored.
  expect_rows(got.rows, {{{1, 1}, {2, 1}, {3, 1}, {6, -1}},
                         {{1, 2}, {2, 1}, {4, 1}},
                         {{1, 3}, {2, 1}, {5, 1}, {6, 1}},
                         {{1, 4}, {2, 1}, {3, 1}}});
}

// Terms whose values come from side files: the table or map is declared by
// its qualifier line, the set-up matches every record to its row, and the
// rows carry the matched row's covariates or codes.
TEST(DesignRowsAfterSetUp, SideFileTerms) {
  kvtest::WorkFolder folder("kavrel-rows-mbf");
  kvtest::Capture capture{units::kListing, units::kScreen, units::kRes, units::kXml, units::kLog};
  qualfiles::mbf_reader = &getmbf;
  qualfiles::fam_reader = &getfam;
  workin::lubdat = 14;
  std::ofstream("m.txt") << "1 0.5 0.7\n3 0.1 0.2\n2 0.3 0.4\n";
  std::ofstream("s.txt") << "1 1 0.5 3 2.0\n2 2 1.5\n3\n";
  std::ofstream("f.txt") << "3\n3\n1\n";
  std::ofstream("d.txt") << "1 2\n2 4\n3 1\n";
  struct Case {
    const char* declaration;
    const char* model;
    std::vector<Row> want;
  };
  // mu on 2, the term's block from 3.  Records x = 1, 3, 2 and 2.00000005
  // (which matches key 2 within the key tolerance).
  const std::vector<Case> cases{
      {"!MBF mbf(x,2) m.txt", "y ~ mu mbf(x,2)",
       {{{1, 1}, {2, 1}, {3, 0.5}, {4, 0.7}},
        {{1, 2}, {2, 1}, {3, 0.1}, {4, 0.2}},
        {{1, 3}, {2, 1}, {3, 0.3}, {4, 0.4}},
        {{1, 4}, {2, 1}, {3, 0.3}, {4, 0.4}}}},
      // The sparse form: only the cells a line gives.
      {"!MBF mbf(x,3) s.txt !SPARSE", "y ~ mu mbf(x,3)",
       {{{1, 1}, {2, 1}, {3, 0.5}, {5, 2.0}}, {{1, 2}, {2, 1}}, {{1, 3}, {2, 1}, {4, 1.5}}, {{1, 4}, {2, 1}, {4, 1.5}}}},
      // Family codes of levels 1, 2, 3: 3, 3, 1.
      {"!FAMILY fam(x) f.txt", "y ~ mu fam(x)",
       {{{1, 1}, {2, 1}, {5, 1}}, {{1, 2}, {2, 1}, {3, 1}}, {{1, 3}, {2, 1}, {5, 1}}, {{1, 4}, {2, 1}, {5, 1}}}},
      // The factor form: the code of level l is the column's value in row l.
      {"!MBF mbf(x,1) d.txt !FAC", "y ~ mu mbf(x,1)",
       {{{1, 1}, {2, 1}, {4, 1}}, {{1, 2}, {2, 1}, {3, 1}}, {{1, 3}, {2, 1}, {6, 1}}, {{1, 4}, {2, 1}, {6, 1}}}},
  };
  for (const Case& c : cases) {
    kvtest::DataPass pass;
    const auto r = pass.run("y\nx\n", "data.txt", "1 1\n2 3\n3 2\n4 2.00000005\n");
    ASSERT_EQ(r.definitions, 0) << r.listing;
    const auto got = designtest::rows_after_setup(pass, r, c.model, [&] {
      alphacommon::line = c.declaration;
      facode::actuallineln = alphacommon::line.len_trim() + 1;
      kv::RealView x = pass.workspace();
      const bool family = c.declaration[1] == 'F';
      const int32_t status = family ? qualfiles::family(x, kv::workspace::int_overlay(x), x.size())
                                    : qualfiles::mbf(x, kv::workspace::int_overlay(x), x.size());
      ASSERT_EQ(status, 0) << c.declaration << capture.take();
    });
    ASSERT_EQ(got.aidsum, 0) << c.declaration << got.text;
    ASSERT_EQ(got.ifault, 0) << c.declaration;
    SCOPED_TRACE(c.declaration);
    expect_rows(got.rows, c.want);
  }
  qualfiles::mbf_reader = nullptr;
  qualfiles::fam_reader = nullptr;
}

}  // namespace
