// The .sco, .aim and .wvr files: which parameters are listed at which
// score positions, the numbering of negative equality codes, the rows of
// the AI matrix, and the non-zero nodes of the working-variable list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/ecode.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "foundation/optslots.h"
#include "reml/iteration.h"
#include "report/iteration_files.h"
#include "support/itfix.h"
#include "support/refmodel.h"
#include "support/capture.h"
#include "support/workfolder.h"

namespace {

namespace units = kv::units;
using kv::ffmt::G;
using kv::ffmt::I;

struct Params {
  std::vector<double> score, gamma, ai, gammas;
  std::vector<int32_t> typec, vccode, rgmstr;
  int32_t skip = 0;
  PrscoreArgs args() {
    PrscoreArgs a;
    a.ngamma = int32_t(gamma.size());
    a.score = kv::RealView(score.data(), int64_t(score.size()), "score");
    a.gamma = kv::RealView(gamma.data(), a.ngamma, "gamma");
    a.ai = kv::RealView(ai.data(), int64_t(ai.size()), "ai");
    a.typec = kv::IntView(typec.data(), a.ngamma, "typec");
    a.vccode = kv::IntView(vccode.data(), a.ngamma, "vccode");
    a.skip = skip;
    a.gammas = kv::RealView(gammas.data(), a.ngamma, "gammas");
    a.rgmstr = kv::IntView(rgmstr.data(), a.ngamma, "rgmstr");
    return a;
  }
};

std::string sco_line(int j, double g, int t, int c, double s, int last) {
  return I(j, 4) + G(g, 14, 6) + I(t, 4) + I(c, 4) + G(s, 16, 8) + I(last, 6) + "\n";
}
const std::string kScoHead = "       Gamma    TypeC   ConC    Score    VCcode\n";

class IterationFiles : public ::testing::Test {
 protected:
  IterationFiles() { alphacommon::ylabel = "job"; }
  kvtest::WorkFolder folder;
};

std::string read(const char* name) {
  std::ifstream in(name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Type codes (1,1,0,1) with score position 2 skipped: parameters 1, 2, 4
// at positions 1, 3, 4; the .aim rows ai(1,1); ai(3,1) ai(3,3); ai(4,1)
// ai(4,3) ai(4,4).
TEST_F(IterationFiles, ScorePositionsAndTheAiRows) {
  Params p;
  p.score = {0.1, 0.2, 0.3, 0.4, 0.5};
  p.gamma = {1.5, 2.5, 3.5, 4.5};
  p.gammas = p.gamma;
  p.typec = {1, 1, 0, 1};
  p.vccode = {0, 0, 0, 0};
  p.rgmstr = {1, 3, 1, 4};
  p.skip = 2;
  for (int k = 1; k <= 15; ++k) p.ai.push_back(k);
  prscore(p.args());
  EXPECT_EQ(read("job.sco"), kScoHead + sco_line(1, 1.5, 1, 1, 0.1, 0) + sco_line(2, 2.5, 1, 3, 0.3, 0) +
                                 sco_line(4, 4.5, 1, 4, 0.4, 0));
  auto ai = [](int m, int l) { return G(double(kv::packed_lower(m, l)), 16, 8); };
  EXPECT_EQ(read("job.aim"), ai(1, 1) + "\n" + ai(3, 1) + ai(3, 3) + "\n" + ai(4, 1) + ai(4, 3) +
                                 ai(4, 4) + "\n");
}

// Equality codes: (0, 2, 2) lists parameters 1 and 2 but not 3; negative
// codes are listed only with a non-zero score and numbered 1, 2; the
// missing value leaves a parameter out.  A row of five values stays on one
// line.
TEST_F(IterationFiles, EqualityCodesAndAFiveValueRow) {
  Params p;
  p.score = {0.1, 0.2, 0.3, 0.0, 0.5, 0.6, 0.7};
  p.gamma = {1, 2, 3, 4, 5, 6, 7, 8};
  p.gammas = p.gamma;
  p.gammas[7] = kv::kMissing;
  p.typec = {1, 1, 1, 1, 1, 1, 1, 1};
  p.vccode = {0, 2, 2, -1, -1, -1, 0, 0};
  p.rgmstr = {1, 1, 1, 1, 1, 1, 1, 1};
  for (int k = 1; k <= 28; ++k) p.ai.push_back(k);
  prscore(p.args());
  EXPECT_EQ(read("job.sco"), kScoHead + sco_line(1, 1, 1, 1, 0.1, 0) + sco_line(2, 2, 1, 1, 0.2, 2) +
                                 sco_line(5, 5, 1, 1, 0.5, 1) + sco_line(6, 6, 1, 1, 0.6, 2) +
                                 sco_line(7, 7, 1, 1, 0.7, 0));
  // Positions 1, 2, 5, 6, 7: the last row holds five values on one line.
  const std::string aim = read("job.aim");
  std::string row5;
  for (int l : {1, 2, 5, 6, 7}) row5 += G(double(kv::packed_lower(7, l)), 16, 8);
  EXPECT_NE(aim.find("\n" + row5 + "\n"), std::string::npos);
}

// .wvr: the heading at the first call, a line per non-zero node, a row
// head of value 0 left out but the rest of its row written.
TEST_F(IterationFiles, WorkingVariableRows) {
  auto& l = ecode::lbwvll;
  ASSERT_TRUE(l.grow(6));
  l(1) = {1, 4, 0.0};  // a head of value 0
  l(2) = {3, 0, 2.5};
  l(3) = {0, 0, 0.0};  // an empty row
  l(4) = {2, 5, -1.25};
  l(5) = {4, 0, 1e-9};
  EXPECT_EQ(aidwvr(1, 1, 2), 0);
  EXPECT_EQ(aidwvr(0, 3, 3), 0);
  units::close(units::kShort);
  EXPECT_EQ(read("job.wvr"), "    ROW  VPAR  Working_Variable\n" + I(1, 7) + I(2, 7) + G(-1.25, 14, 6) +
                                 "\n" + I(1, 7) + I(4, 7) + G(1e-9, 14, 6) + "\n" + I(2, 7) + I(3, 7) +
                                 G(2.5, 14, 6) + "\n");
  l.release();
}

// Through a final iteration with the working-variable output asked for:
// the file is opened by the first block, filled block by block and closed
// by the iteration; every line is a row, a parameter and a non-zero value.
TEST_F(IterationFiles, WrittenByTheFinalIteration) {
  kvtest::Capture capture{units::kScreen};
  itrhooks::aidwvr = &aidwvr;
  const itfix::Converted cv = itfix::from_model(kvref::canned(kvref::Canned::ar1xar1, 3));
  itfix::Fixture f(cv.b);
  f.aiopt[optslot::kFinal - 1] = 1;
  f.aiopt[optslot::kWvr - 1] = 1;
  f.run(1);
  itrhooks::aidwvr = nullptr;
  EXPECT_FALSE(units::is_open(units::kShort));
  std::istringstream in(read("job.wvr"));
  std::string head;
  std::getline(in, head);
  EXPECT_EQ(head, "    ROW  VPAR  Working_Variable");
  int32_t row = 0, col = 0, rows = 0, last = 0;
  double v = 0.0;
  while (in >> row >> col >> v) {
    EXPECT_NE(v, 0.0);
    EXPECT_GE(row, last);
    EXPECT_GE(col, 1);
    last = row;
    ++rows;
  }
  EXPECT_EQ(last, int32_t(cv.b.y.size()));
  EXPECT_GE(rows, last);
}

}  // namespace
