// The response line: family and link of each trait, the line qualifiers,
// the trait factor, weights, dispersion and the failures.  The fields are
// named through the field reader, as a job names them.
#include <gtest/gtest.h>

#include <string>

#include "datain/fields.h"
#include "setup/response.h"
#include "setup/steps.h"
#include "setup_fixture.h"

namespace {

using namespace setuptest;
using kv::setup::Step;

class ResponseLine : public SetupTest {
 protected:
  // The fields, one definition a line, as the field reader takes them; then
  // each field gets its record column, as the job driver gives it.
  void fields(const std::string& definitions) {
    write("fields.kv", definitions + "trial.dat\n");
    write("trial.dat", "");
    ASSERT_EQ(units::open(units::kJob, "fields.kv", {units::Form::formatted, units::Status::old}), 0);
    ASSERT_EQ(gtline(workin::infile), 0);
    bool pedigree = false;
    int32_t nan = 0;
    ASSERT_EQ(aidtin(pedigree, kv::RealView(), nan, workin::ivals.view()), 0);
    units::close(units::kJob);
    int32_t column = 0;
    for (int32_t k = 1; k <= facode::nfact; ++k) {
      facode::inter(1, k) = facode::flevel(k);
      facode::inter(2, k) = 0;
      facode::inter(3, k) = column;
      facode::inter(4, k) = 0;
      column += facode::nlev(k);
    }
  }
  Step read(const std::string& text) {
    alphacommon::line = text;
    facode::actuallineln = alphacommon::line.len_trim() + 1;
    workin::nyfac = 0;
    workin::keep = 0;
    workin::varscale = 0;
    workdp::ovdisp = 0.0;
    kv::setup::Args a;
    return kv::setup::response_line(a);
  }
  // What the message store holds, written out and cleared.
  static std::string stored() {
    zkverror("", -7);
    return listing();
  }
};

TEST_F(ResponseLine, FamilyAndLinkOfTheFirstTrait) {
  struct Case {
    const char* line;
    int32_t family, link;
  };
  const Case cases[] = {
      {"y !BIN ~ mu", 2, 2},       {"y !BIN !PRO ~ mu", 2, 3}, {"y !GAM ~ mu", 4, 7},
      {"y !GAM !LOG ~ mu", 4, 5},  {"y !NOR !IDE ~ mu", 1, 1}, {"y !NOR !INV ~ mu", 1, 7},
      {"y !NOR !LOG ~ mu", 1, 5},  {"y !POI ~ mu", 3, 5},      {"y !POI !SQR ~ mu", 3, 7},
      {"y !POI !LN ~ mu", 3, 6},   {"y !NEG ~ mu", 5, 5},      {"y ~ mu", 1, 1},
  };
  fields(" y\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(read(c.line), Step::next);
    EXPECT_EQ(workin::distbn, c.family);
    EXPECT_EQ(workin::link, c.link);
    EXPECT_EQ(facode::ntrtf, 1);
    EXPECT_EQ(facode::plusnn(1), 1);
    // The qualifiers are gone from the line; the model terms stay.
    EXPECT_EQ(alphacommon::line.index("!"), 0);
    EXPECT_GT(alphacommon::line.index("~ mu"), 0);
    EXPECT_EQ(stored(), "");
  }
}

TEST_F(ResponseLine, FurtherCases) {
  const std::string definitions = " y\n y2\n y3\n g 4\n w\n";
  fields(definitions);
  const int32_t fields_defined = facode::nfact;

  // The dispersion after !PHI; 0 stands for 1.
  ASSERT_EQ(read("y !BIN !PHI 0 ~ mu"), Step::next);
  EXPECT_EQ(workdp::glmphi, 1.0);
  ASSERT_EQ(read("y !BIN !PHI 0.25 ~ mu"), Step::next);
  EXPECT_EQ(workdp::glmphi, 0.25);
  EXPECT_EQ(alphacommon::line.index("!"), 0);

  // The threshold model.
  ASSERT_EQ(read("y !MUL 4 ~ mu"), Step::next);
  EXPECT_EQ(workin::distbn, 9);
  EXPECT_EQ(workin::thrlevels, 3);
  EXPECT_EQ(workin::link, 2);
  EXPECT_EQ(facode::ntrt, 3);
  // The single response took the threshold count as its level count.
  EXPECT_EQ(facode::flevel(1), 4);
  fields(definitions);

  // A third trait has no family of its own.
  ASSERT_EQ(read("y y2 y3 !BIN ~ mu"), Step::next);
  EXPECT_EQ(facode::ntrtf, 3);
  EXPECT_TRUE(contains(stored(), "Ignoring unrecognised qualifier: !BIN ~ mu  ..."));

  // Two traits: the trait factor is appended once, and found again.
  facode::nfact = fields_defined;
  ASSERT_EQ(read("y y2 !POI ~ mu"), Step::next);
  EXPECT_EQ(workin::dist2, 3);
  EXPECT_EQ(workin::link2, 5);
  ASSERT_EQ(facode::nfact, fields_defined + 1);
  const int32_t t = facode::nfact;
  EXPECT_EQ(alphacommon::factor(t).trimmed(), "Trait");
  EXPECT_EQ(facode::flevel(t), 2);
  EXPECT_EQ(facode::nlev(t), 0);
  EXPECT_EQ(facode::inter(1, t), -8);
  EXPECT_EQ(facode::inter(2, t), 0);
  EXPECT_EQ(facode::inter(3, t), -1);
  EXPECT_EQ(facode::inter(4, t), 0);
  ASSERT_EQ(read("y y2 y3 ~ mu"), Step::next);
  EXPECT_EQ(facode::nfact, fields_defined + 1);
  EXPECT_EQ(facode::flevel(t), 3);
  facode::nfact = fields_defined;

  // Quadrature: 10 points unless 20, binomial with the logit link.
  ASSERT_EQ(read("y !QUA g !NQP 15 ~ mu"), Step::next);
  EXPECT_EQ(workin::quadgf, 4);
  EXPECT_EQ(workin::qpoint, 10);
  EXPECT_EQ(workin::nqp, 10);
  EXPECT_EQ(workin::distbn, 2);
  EXPECT_EQ(workin::link, 2);
  ASSERT_EQ(read("y !QUA g !NQP !ZCO 2 ~ mu"), Step::next);
  EXPECT_EQ(workin::qpoint, 20);
  EXPECT_EQ(workin::nqp, 400);
  EXPECT_EQ(read("y !QUA g !ZCO 3 ~ mu"), Step::error_exit);
  EXPECT_EQ(workch::errtxt.trimmed(), "!ZCOL may only be 1 or 2 in Quadrature");

  // A weight field: its record column + 1.
  ASSERT_EQ(read("y !WT w ~ mu"), Step::next);
  EXPECT_EQ(facode::plusnn(51), 5);
  EXPECT_EQ(workin::ncolv, 5);
  EXPECT_EQ(workin::ncol, facode::inter(3, 5) + 1);

  // A transformed response keeps its transformation for back-transformation.
  ASSERT_EQ(read("y ~ mu"), Step::next);
  EXPECT_EQ(workdp::powerexp, kv::kMissing);
  ASSERT_EQ(read("sqrt(y) ~ mu"), Step::next);
  EXPECT_EQ(workdp::powerexp, 0.5);
  facode::nfact = fields_defined;

  // The residual scale: estimated for a normal trait, weighted or not; held
  // at 1 for a binomial or Poisson trait; a bare !DIS estimates it, !DIS
  // with a value holds it there (the sigma parameterization).
  struct ScaleCase {
    const char* line;
    double ovdisp;
    int32_t varscale;
    bool estimated;
  };
  const ScaleCase scale_cases[] = {
      {"y ~ mu", 1.0, 0, true},
      {"y !WT w ~ mu", 1.0, 0, true},
      {"y !POI ~ mu", 1.0, 0, false},
      {"y !BIN !TOTAL w ~ mu", 1.0, 0, false},
      {"y !BIN !TOTAL w !DIS ~ mu", 1.0, 0, true},
      {"y !POI !DIS !WT w ~ mu", 1.0, 0, true},
      {"y !POI !DIS 2.5 ~ mu", 2.5, 1, false},
      {"y !BIN !TOTAL w !DIS 1 ~ mu", 1.0, 1, false},
      {"y !WT w !DIS 2 ~ mu", 2.0, 1, false},
  };
  for (const ScaleCase& c : scale_cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(read(c.line), Step::next);
    EXPECT_EQ(workdp::ovdisp, c.ovdisp);
    EXPECT_EQ(workin::varscale, c.varscale);
    EXPECT_EQ(kv::setup::residual_scale_estimated, c.estimated);
    EXPECT_EQ(alphacommon::line.index("!"), 0);
    EXPECT_GT(alphacommon::line.index("~"), 0);
  }

  // Two normal traits, one with a log link: the residual variance must be
  // fitted, which a Notice says.
  const std::string notice = "Ensure residual variance is fitted for normal traits in GLM models.";
  ASSERT_EQ(read("y y2 ~ mu"), Step::next);
  EXPECT_EQ(workin::varscale, 1);  // a second trait: the US matrix carries the scale
  EXPECT_FALSE(kv::setup::residual_scale_estimated);
  EXPECT_FALSE(contains(stored(), notice));
  ASSERT_EQ(read("y !NOR !LOG y2 ~ mu"), Step::next);
  EXPECT_FALSE(kv::setup::residual_scale_estimated);
  EXPECT_EQ(workin::keep, 1);
  EXPECT_TRUE(contains(stored(), notice));
  facode::nfact = fields_defined;
}

TEST_F(ResponseLine, Failures) {
  struct Case {
    const char* fields;
    const char* line;
    const char* errtxt;
    bool level_errors;  // the two Errors of a response with too many levels
  };
  std::string many_fields, many_responses;
  for (int i = 1; i <= 21; ++i) {
    many_fields += " y" + std::to_string(i) + "\n";
    many_responses += "y" + std::to_string(i) + " ";
  }
  const std::string many_line = many_responses + "~ mu";
  const Case cases[] = {
      {" y\n", "y mu", " Error setting dependent variable", false},
      {many_fields.c_str(), many_line.c_str(), "Too many [max 20] dependent variables", false},
      {" y 92\n", "y ~ mu", " Error setting dependent variable", true},
      {" y 91\n z 52\n", "y z ~ mu", "Checking for more traits", true},
      {" y 51\n z 51\n", "y z ~ mu", "Too many [max 20] dependent variables", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fields(c.fields);
    EXPECT_EQ(read(c.line), Step::error_exit);
    EXPECT_EQ(workch::errtxt.trimmed(), c.errtxt);
    EXPECT_EQ(zkverrlev(4), c.level_errors ? 2 : 0);
    const std::string errors = stored();
    EXPECT_EQ(contains(errors, " The response variable is typically a variate."), c.level_errors);
    EXPECT_EQ(contains(errors, " has too many levels."), c.level_errors) << errors;
  }
}

}  // namespace
