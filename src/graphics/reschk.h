// The residual check of one residual section after a fit: per trait a text
// plot of residuals against fitted values, an approximate residual scale,
// two slopes of residual spread on fitted value that hint at a power
// transformation, the histogram and summary of the residuals, and the list
// of records whose residuals are large for their trait's scale.
//
// Runs after the fit (the analysis driver calls it per residual section);
// with graphics on, plotio must have run.  Writes to the stream it is given,
// the count of listed records to the listing and the screen, and the first
// slope table to the listing when a slope exceeds 0.4.  Keeps the plot name
// (kept::SITE) and one text-plot line (kept::LINE) between calls.
#pragma once

#include <cstdint>

#include "foundation/text.h"
#include "foundation/views.h"

namespace kv::graphics::kept {
inline kv::Text<8> SITE;   // the plot name of the section
inline kv::Text<60> LINE;  // one line of the text plot
}  // namespace kv::graphics::kept

namespace kv::graphics {

// Scale and slopes of one trait.
struct TraitCheck {
  double scale = 1;  // mean |r| over the non-zero residuals, / 0.8
  double b1 = 0;     // slope of ln|r| on ln(fitted)
  double b2 = 0;     // slope of the log root mean square on the log mean fitted value, by region
};

// For trait j of residuals and fitted (traits x records, trait fastest)
// whose fitted values span fmin to fmax (after widening): the scale and
// slopes, from the residuals with |r| > m and |r| > 1e-11; the slopes need
// ten of them, all fitted values positive and a spread in ln(fitted).
// work(1..60) holds the sums.  flagged is set when b1 exceeds 0.4.
TraitCheck scale_and_slopes(kv::RealView residuals, kv::RealView fitted, int32_t j, int32_t traits,
                            int32_t records, double fmin, double fmax, double m, kv::RealView work, bool& flagged);

}  // namespace kv::graphics

// residuals, extra1, extra2, fitted: traits x records, trait fastest; work:
// at least 1500 values (overwritten); missing: the missing code (its
// magnitude is the smallest that counts); level above 2 adds the extra
// vectors to the test-mode list.
void reschk(int32_t section, kv::RealView residuals, kv::RealView extra1, kv::RealView extra2, kv::RealView fitted,
            int32_t records, int32_t traits, kv::RealView work, int32_t stream, bool graphics, bool list,
            double missing, bool testmode, int32_t level);
