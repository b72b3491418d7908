// The coefficient-matrix exports are not in this build: a call that asks
// for one says so and ends with a failure status instead of going on as if
// the file had been written.
#include <gtest/gtest.h>

#include <string>

#include "absorb_fixture.h"
#include "foundation/blocks/zkvxer.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "sparse/absorb_phases.h"
#include "sparse/zkvxxail.h"

namespace {

TEST(AbsorptionExports, AskedForExportFailsSayingItIsNotBuilt) {
  struct Case {
    int slot, value;
    const char* text;
  };
  const Case cases[] = {
      {1, 1, "Coefficient-matrix export is not available in this build"},
      {2, 1, "Coefficient-matrix export is not available in this build"},
      {3, 1, "Equation-order export is not available in this build"},
  };
  kv::units::attach_memory(6);
  const absfix::System s = absfix::random_system(30, 2, 3.0, 0, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    zkverror("", 0);
    absfix::Work w(s.neq, s.neqd, 40 * s.neq * s.neq);
    w.assemble(s);
    w.a.nit = 1;
    w.rowstart[0] = -1;
    w.exports[size_t(c.slot - 1)] = c.value;
    zkvxxail(w.a);
    EXPECT_EQ(w.a.status, kXxaiNotBuilt);
    EXPECT_EQ(zkvxer::sever(1), 4);
    EXPECT_EQ(zkvxer::errstr(1).trimmed(), c.text);
  }
  zkverror("", 0);
  kv::units::detach_memory(6);
}

}  // namespace
