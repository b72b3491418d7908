// The data plots of the job, drawn once the data records are in the record
// store: the graphics are set up on the first plot of the run, then one
// page per plot asked for on the data line (!X, !Y, !G, !JO).
//
// Reads worklg::resan, facode::grstate, workin::nxyplt, plotx, ploty, plotg,
// plotj, workin::nrow (the records stored) and reord::lbin; may clear
// worklg::resan.
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/kvconst.h"
#include "graphics/dataplot.h"
#include "graphics/plotpage.h"
#include "setup/steps.h"

namespace kv::setup {

Step data_plots(Args& a) {
  if (!worklg::resan || workin::nxyplt < 1) return Step::next;
  if (facode::grstate < 0) plotio(worklg::resan);
  if (!worklg::resan) return Step::next;
  for (int32_t i = 1; i <= workin::nxyplt; ++i)
    aidplt(a.xk, a.xik, smllcm::dvec.view(), reord::lbin, workin::nrow, workin::plotx(i), workin::ploty(i),
           workin::plotg(i), workin::plotj(i), i, kv::kMissing);
  return Step::next;
}

}  // namespace kv::setup
