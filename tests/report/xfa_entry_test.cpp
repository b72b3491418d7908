// The report's XFA entry: the display drawn from the structure-table entry
// it is given (parameters from the entry's first, size L + K, K factors from
// the option word, the name of the component's factor), checked against the
// lines worked by hand for loadings 0.6 and 0.8 without specific variance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/modelcodes.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "report/aidrpt_standins.h"
#include "support/capture.h"

namespace u = kv::units;

TEST(XfaEntry, DisplayReadsTheParametersSizeFactorsAndNameOfTheEntry) {
  // Parameters 1-2 belong to another term; the XFA component's are 3-5.
  const double params[] = {9.0, 9.0, 0.0, 0.6, 0.8};
  for (int k = 0; k < 5; ++k) facode::gammas(k + 1) = params[k];
  alphacommon::factor(4) = "xfa(Site,2)";
  alphacommon::factor(5) = "Variety";
  std::vector<int32_t> words(kv::StructEntry::kWords, 0);
  kv::StructEntry e(words.data());
  e.size() = 3;  // one level and two factors
  e.npar() = 3;
  e.model() = vmodel::kXfa;
  e.first() = 3;
  e.option() = 2;
  e.sterm() = 5;
  e.cterm() = 4;
  kvtest::Capture cap{u::kRes};
  default_aidrpt_calls().aixfad(e);
  std::string bar = "|" + std::string(49, ' ') + "|";
  bar[18] = '1';
  bar[50] = '2';
  const std::string want =
      "\n DISPLAY of variance partitioning for XFA structure in xfa(Site,2)             \n"
      " Lvl  |----+----+----+----+----+----+----+----+----+----|  TotalVar %expl    PsiVar  Loadings\n"
      "   1  " + bar + "    1.0000 100.0    0.0000    0.6000    0.8000\n"
      "   0  |----+----+----+----+----+----+----+----+-- Average    1.0000 100.0    0.0000    0.6000    0.8000\n";
  EXPECT_EQ(cap.take(u::kRes), want);
  for (int k = 1; k <= 5; ++k) facode::gammas(k) = 0.0;
  alphacommon::factor(4) = "";
  alphacommon::factor(5) = "";
}
