// The step rules of the parameter update, one rule at a time: the exact
// doubles of the single-precision constants, the codes the rules set and the
// step size they restore.  Expected values are worked by hand from the rules.
#include "update/steprules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using steprule::Context;

// One call of a rule, with its inputs and the state it must leave behind. Rows fill the fields by
// position, so a new or moved field needs every row changed, and two swapped doubles would still
// compile.
struct Case {
  const char* what;
  double gamma, delta;
  // In the table, type 3 rows are correlations, 5 bounded, 8 a lower bound, and 1 and 2 mostly
  // variances. An equate of 99991 goes with the second correlation rule, and a negative one with
  // the plain gamma + delta.
  int32_t type, code, equate;
  // Each row gives current the same value as gamma. The first "corr rule 2" row has old at 0 while
  // gamma is 0.05.
  double se, old, prev, current;
  double expect;          // new value
  // Either the incoming code handed back, or 7 or 77 where the rule changes it.
  int32_t expect_code;
  double expect_delta;    // the step as the rule leaves it
  double expect_s;        // step size after the rule (starts at 0.9, previous 0.6)
  // Differs from current only in the two variance rows that end with 7; the correlation and
  // bounded rows ending with 7 leave it alone.
  double expect_current;  // current-vector value after the rule
};

TEST(StepRules, EdgeCasesWithExactDoubles) {
  // The float 0.1f widened to double is slightly more than 0.1, so writing 0.1 in the products
  // below would break the exact comparisons.
  const double f1 = static_cast<double>(0.1f);
  // Expected values are compared bit for bit, so rearranging an expression can change its last
  // digit and fail the row. For example, 1 - 0.99 gives 0.01, below 1 / 15.811 = 0.0632, so 1.5
  // times that limit, about 0.0949, is expected while delta stays -0.99.
  const Case cases[] = {
      // Correlations (type 3).
      {"corr 0.5 + 0.4 limited to 0.2 (s)", 0.5, 0.4, 3, 1, 0, 0.1, 0.5, 0.4, 0.5,
       0.70000000298023224, 1, 0.20000000298023224, 0.9, 0.5},
      {"corr 0.05 - 0.5 changes sign: -old, step size restored", 0.05, -0.5, 3, 1, 0, 0.1, 0.05,
       0.04, 0.05, -0.05, 1, -0.11999999731779099, 0.6, 0.05},
      {"corr 0.9 + 0.2 goes a third of the way", 0.9, 0.2, 3, 1, 0, 0.1, 0.9, 0.8, 0.9,
       (0.9 + 2.0) / 3.0, 1, 0.2, 0.9, 0.9},
      {"corr -0.9 - 0.2 likewise towards -1", -0.9, -0.2, 3, 1, 0, 0.1, -0.9, -0.8, -0.9,
       (-0.9 - 2.0) / 3.0, 1, -0.11999999731779099, 0.9, -0.9},
      {"corr at the top twice is held (B)", 0.996, 0.01, 3, 1, 0, 0.1, 0.996, 0.995, 0.996, 0.996,
       7, 0.01, 0.9, 0.996},
      {"corr reaching 0.995 exactly is held (B)", 0.995, 0.001, 3, 1, 0, 0.1, 0.995, 0.5, 0.995,
       0.995 + 0.001, 7, 0.001, 0.9, 0.995},
      {"corr tiny value replaced by 0.1 (s) old", 0.1, -0.1, 3, 1, 0, 0.1, 0.1, 0.1, 0.1,
       f1 * 0.1, 1, -0.1, 0.9, 0.1},
      {"corr rule 2: sign change halves", 0.05, -0.5, 3, 1, 99991, 0.1, 0.0, 0.0, 0.05,
       (0.05 - 0.11999999731779099 + 0.05) / 2.0, 1, -0.11999999731779099, 0.6, 0.05},
      {"corr rule 2 from 0 takes the limited step", 0.0, 0.5, 3, 1, 99991, 0.1, 0.0, 0.0, 0.0,
       0.20000000298023224, 1, 0.20000000298023224, 0.9, 0.0},
      // Bounded (type 5).
      {"bounded 0.9995 + step ends B", 0.9995, 0.01, 5, 1, 0, 0.1, 0.9995, 0.9, 0.9995,
       f1 * 0.9995 + 0.8999099761605263, 7, 0.01, 0.9, 0.9995},
      {"bounded below 0 from a small value ends B", 1e-7, -0.5, 5, 1, 0, 0.1, 1e-7, 1e-7, 1e-7,
       f1 * 1e-7, 7, -0.5, 0.9, 1e-7},
      {"bounded below 0 from 0.5", 0.5, -0.7, 5, 1, 0, 0.1, 0.5, 0.5, 0.5, f1 * 0.5, 1, -0.7, 0.9,
       0.5},
      // Lower bound (type 8).
      {"bound 0.2 above the plain value", 0.5, -0.4, 8, 1, 0, 0.1, 0.5, 0.5, 0.5,
       (2 * 0.2 + 0.5) / 3.0, 1, -0.4, 0.9, 0.5},
      // Variances.
      {"variance 1 + 30 limited", 1.0, 30.0, 1, 1, 0, 1.0, 1.0, 1.0, 1.0, 15.81138801574707, 1,
       30.0, 0.9, 1.0},
      {"variance 1 - 0.99 limited below", 1.0, -0.99, 1, 1, 0, 1.0, 1.0, 1.0, 1.0,
       1.0 / 15.81138801574707 * 1.5, 1, -0.99, 0.9, 1.0},
      {"variance at 0 takes a third of the step", 0.0, 0.3, 2, 1, 0, 1.0, 0.0, 0.0, 0.0, 0.3 / 3.0, 1,
       0.3, 0.9, 0.0},
      {"P variance 1e-7, step -1, SE 1: B", 1e-7, -1.0, 1, 1, 0, 1.0, 1e-7, 1e-7, 1e-7,
       1e-7 / 15.81138801574707 * 1.5, 7, -1.0, 0.9, 1e-7 / 15.81138801574707 * 1.5},
      {"Z variance below 1e-5 (s): B", 5e-6, -1.0, 2, 2, 0, 1e-3, 5e-6, 5.0, 5e-6,
       5e-6 / 15.81138801574707 * 1.5, 7, -1.0, 0.9, 5e-6 / 15.81138801574707 * 1.5},
      {"P variance towards zero: 77", 5e-5, -1.0, 2, 1, 0, 1.0, 5e-5, 0.5, 5e-5,
       5e-5 / 15.81138801574707 * 1.5, 77, -1.0, 0.9, 5e-5},
      {"P variance above 0.1 (s) SE shrinks", 0.5, -1.0, 2, 1, 0, 1.0, 0.5, 0.5, 0.5,
       0.5 / 15.81138801574707 * 1.5, 1, -1.0, 0.9, 0.5},
      {"covariance crossing zero", 0.1, -0.5, 4, 1, 0, 1.0, 0.1, 0.1, 0.1,
       -static_cast<double>(0.3f) * 0.1, 1, -0.5, 0.9, 0.1},
      {"U variance with large SE changes sign", 5e-5, -0.5, 1, 3, 0, 1.0, 5e-5, 5e-5, 5e-5,
       -5e-5 * 0.9, 3, -0.5, 0.9, 5e-5},
      {"other type crossing zero", 5e-5, -2.0, 9, 1, 0, 1.0, 5e-5, 5e-5, 5e-5,
       5e-5 + static_cast<double>(0.2f) * -0.5, 1, -2.0, 0.9, 5e-5},
      {"negative ratio, step below it", -0.5, -1.0, 2, 3, 0, 1.0, -0.5, -0.5, -0.5,
       std::max(-0.5 - 0.5, -0.99), 3, -1.0, 0.9, -0.5},
      {"negative covariance, step limited by 100 gamma", -0.001, -1.0, 4, 3, 0, 1.0, -0.001,
       -0.001, -0.001, -0.001 + -0.1, 3, -1.0, 0.9, -0.001},
      // A VCM-modelled parameter takes the plain value.
      {"negative equating code", 1.0, 30.0, 1, 1, -3, 1.0, 1.0, 1.0, 1.0, 31.0, 1, 30.0, 0.9, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh context for each row keeps a code or step size set by one rule from reaching the
    // next.
    Context ctx;
    ctx.se = c.se;
    ctx.old = c.old;
    ctx.prev = c.prev;
    // The two step sizes differ so that a restored one shows: s ends at 0.6 only in the rows where
    // a correlation changes sign.
    ctx.s = 0.9;
    ctx.prevstepsz = 0.6;
    ctx.code = c.code;
    ctx.type = c.type;
    ctx.current = c.current;
    // Matters to the type 8 row: 0.5 - 0.4 = 0.1 falls under 0.2, so the result is (2 * 0.2 + 0.5)
    // / 3 = 0.3.
    ctx.bound = 0.2;
    // A copy, because apply may shorten the step in place, as when 0.4 becomes the widened 0.2f.
    double delta = c.delta;
    const double got = steprule::apply(c.gamma, delta, c.equate, ctx);
    EXPECT_EQ(got, c.expect);
    EXPECT_EQ(ctx.code, c.expect_code);
    EXPECT_EQ(delta, c.expect_delta);
    EXPECT_EQ(ctx.s, c.expect_s);
    EXPECT_EQ(ctx.current, c.expect_current);
  }
}

// Checks the ratio that apply leaves in the context beside its returned value; fields not set here
// keep their Context defaults.
TEST(StepRules, LoadingRatio) {
  Context ctx;
  ctx.se = 2.0;
  ctx.type = 6;
  double delta = 0.3;
  // No limit acts here, so the plain sum comes back. The ratio's divisor is the larger of about
  // 0.6 and 0.1, giving about 0.5.
  EXPECT_EQ(steprule::apply(0.1, delta, 0, ctx), 0.1 + 0.3);
  // |delta| / max(0.3 (s) SE, |gamma|)
  EXPECT_DOUBLE_EQ(ctx.ratio, 0.3 / (static_cast<double>(0.3f) * 2.0));
}

}  // namespace
