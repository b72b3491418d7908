// The residual's checks around the design matrix: they read the model
// terms, the family and the record counts that the design step leaves.
#include "setup/designchecks.h"

#include <string>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workin.h"
#include "foundation/units.h"

namespace units = kv::units;

namespace kv::setup {

// Only family code 9 is tested; other families pass at once. The scan covers the first nfactp
// positions of the term order, and one match by exact name is enough.
bool trait_term_check() {
  if (workin::distbn != 9) return true;
  for (int32_t k = 1; k <= workin::nfactp; ++k) {
    const int32_t t = workin::neword(k);
    // The range test comes first so that a zero or negative entry of neword is never used as an
    // index into the factor names.
    if (t >= 1 && t <= facode::nfact && alphacommon::factor(t).trimmed() == "Trait") return true;
  }
  const int L = units::kListing;
  const std::string stars(66, '*');
  units::write_line(L, "");
  units::write_line(L, stars);
  units::write_line(L, " Error: The model term \"Trait\" must be fitted in !MULTINOMIAL models");
  units::write_line(L, std::string(20, ' ') + "to model the Thresholds.");
  units::write_line(L, stars);
  units::write_line(L, "");
  workch::errtxt = "\"Trait\" is not in the model.";
  return false;
}

bool records_left_check() {
  if (workin::nrow > 1) return true;
  std::string text = "   No records included in design matrix. Check !MVREMOVE";
  if (workin::nrow == 1) text.replace(0, 12, "Only 1 record", 0, 12);
  workch::errtxt = text;
  return false;
}

bool mvremove_check() {
  // Both family codes must be 1 to pass here; a single other code sends the job on to the count
  // test.
  if (workin::mvinclude >= 0 || (workin::distbn == 1 && workin::dist2 == 1)) return true;
  // Testing mrow first avoids a division by zero. With mrow 40, nrow 120 passes, while 118 leaves
  // 38 over and is refused.
  if (workin::mrow > 0 && workin::nrow % workin::mrow == 0) return true;
  units::write_line(units::kListing, " Error: Sorry but !MVREMOVE may not be used with GL(M)M modls");
  units::write_line(units::kListing,
                    std::string(8, ' ') + "Use transformations to drop records with missing values in design variables.");
  workch::errtxt = "Use transformations rather than !MVREMOVE to drop records";
  return false;
}

}  // namespace kv::setup
