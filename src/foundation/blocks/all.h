// Every global data block of the foundation, for code that reads many of them,
// and the call that puts the job's state back to its start values.
#pragma once

#include "foundation/blocks/aiworkspace.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/ascratch.h"
#include "foundation/blocks/calcarray.h"
#include "foundation/blocks/currentlu.h"
#include "foundation/blocks/ecode.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/linklists.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/start.h"
#include "foundation/blocks/tylinklist.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/blocks/zkkcrn.h"
#include "foundation/blocks/zkvcrv.h"
#include "foundation/blocks/aixml.h"
#include "foundation/blocks/bisqucom.h"
#include "foundation/blocks/comcount.h"
#include "foundation/blocks/glmmcm.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/markercommon.h"
#include "foundation/blocks/markerlabels.h"
#include "foundation/blocks/monday.h"
#include "foundation/blocks/pedalfsize.h"
#include "foundation/blocks/quadaw.h"
#include "foundation/blocks/qualnotes.h"

namespace kv::blocks {

// Every variable of the blocks that belongs to one job takes its start value
// again (zero, false or blank unless its declaration gives another); what a
// later job inherits (see start.h) is left as it is.  The job driver calls
// this at the start of every job; test fixtures call it for a clean job.
inline void reset_all() {
  for (const Restart r : restarts()) r();
}

}  // namespace kv::blocks
