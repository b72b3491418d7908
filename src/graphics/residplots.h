// Residual and variogram plots, each one plot page: plotvg the perspective
// view of a sample variogram of a two-dimensional section, plotres the field
// plot of residuals in their row and column layout, plotrc residuals against
// row and column position, plothist a histogram of residuals, plotsvg the
// polar variogram by angle sector, airesp residuals against fitted values
// with one panel per trait.
//
// They only draw what their callers have computed.  plotio must have run.
// Reads facode::gphsel (which plots are drawn), facode::grstate,
// alphacommon::title and dtetme; leaves the page and its hardcopy file, and
// the kit's line type as the last page set it (the next page inherits it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/views.h"

// label: 8 characters naming the section (its characters 3 to 6 go into the
// plot name); name: the variable; v(j, i) for inner lag j = -r..r and outer
// position i = 1..s, stored inner lag fastest; p, q: lower and upper inner
// lag; vmax: the largest value.  graphics is cleared when there is no
// graphics screen, or when graphics are off after the page.
void plotvg(std::string_view label, std::string_view name, kv::RealView v, int32_t p, int32_t q, int32_t r,
            int32_t s, double vmax, bool& graphics);

// v: q x r values, first index fastest; elements equal to missing are not
// drawn.
void plotres(std::string_view label, std::string_view name, kv::RealView v, int32_t q, int32_t r, double missing,
             bool& graphics);

// means1(1..q), means2(1..s): the means along each index; resid: q x s.
void plotrc(std::string_view label, kv::RealView means1, int32_t q, kv::RealView means2, int32_t s,
            kv::RealView resid, double missing, bool& graphics);

// counts(1..nb) with largest count peak over the range lo to hi.
void plothist(std::string_view label, kv::IntView counts, int32_t nb, int32_t peak, double lo, double hi);

// sv(a, k): a = 1..8 angle sectors, k = 1..13 distance classes, sector
// fastest (negative entries: no value); n sectors; dmax the largest distance.
void plotsvg(std::string_view name, kv::RealView sv, int32_t n, float dmax);

// resid, fitted: n x nrec (panel fastest); label: the plot name.
void airesp(kv::RealView resid, kv::RealView fitted, int32_t n, int32_t nrec, double missing,
            std::string_view label);

namespace kv::graphics {

// The range text of the plots: two numbers in 20 characters, by the larger
// of |lo| and hi.
std::string range_text(double lo, double hi);

}  // namespace kv::graphics
