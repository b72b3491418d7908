// Settings and counts of the marker analysis, set from the marker-file line
// for each job and read by the genomic code, the analysis and the reports.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"
#include "foundation/text.h"
#include "foundation/views.h"

namespace markercommon {

KV_JOB_STATE(centermkrs, int32_t);
KV_JOB_STATE(distancemat, int32_t);
KV_JOB_STATE(fbastr, int32_t);
KV_JOB_STATE(fbaug, int32_t);
KV_JOB_STATE(fbbpi, int32_t);
KV_JOB_STATE(fbboffset, int32_t);
KV_JOB_STATE(gbdom, int32_t);
KV_JOB_STATE(gbepi, int32_t);
KV_JOB_STATE(gblppev, int32_t);
KV_JOB_STATE(gblup, int32_t);  // genomic relationships are formed from the markers
KV_JOB_STATE(mkr2pq, int32_t);
KV_JOB_STATE(mkrblups, int32_t);
KV_JOB_STATE(mkrdom, int32_t);
KV_JOB_STATE(mkrdta, int32_t);
KV_JOB_STATE(mkrid, int32_t);
KV_JOB_STATE(mkridkey, int32_t);
KV_JOB_STATE(mkridla, int32_t);
KV_JOB_STATE(mkridli, int32_t);
KV_JOB_STATE(mkrlab, int32_t);
KV_JOB_STATE(mkrlabkey, int32_t);
KV_JOB_STATE(mkrmdfoffset, int32_t);
KV_JOB_STATE(mkrmean, int32_t);
KV_JOB_STATE(mkrmethod, int32_t);  // method code of the marker analysis
KV_JOB_STATE(mkrmvs, int32_t);
KV_JOB_STATE(mkrwrk, int32_t);
KV_JOB_STATE(mkrwts, int32_t);
KV_JOB_STATE(msing, int32_t);
KV_JOB_STATE(nbbzwts, int32_t);
KV_JOB_STATE(nmkrids, int32_t);  // identities with marker data
KV_JOB_STATE(nmkrs, int32_t);  // number of markers
KV_JOB_STATE(nmkrse, int32_t);
KV_JOB_STATE(nsetsblups, int32_t);
KV_JOB_STATE(nzp, int32_t);
KV_JOB_STATE(rtmeth, int32_t);
KV_JOB_STATE(savegiv, int32_t);
KV_JOB_STATE(sbits, int32_t);
KV_JOB_STATE(smode, int32_t);

KV_JOB_STATE(fbcurwt, float);
KV_JOB_STATE(fbminwt, float);
KV_JOB_STATE(gscale, float);
KV_JOB_STATE(sscale, float);
KV_JOB_STATE(srange, kv::Fixed1<float, 2>);

KV_JOB_STATE(mkrchidf, double);
KV_JOB_STATE(sigmapq, double);  // sums formed by the genomic code
KV_JOB_STATE(sigmapq2, double);  // cleared by the main program at start

KV_JOB_STATE(gidname, kv::Text<16>);
KV_JOB_STATE(snpname, kv::Text<16>);

}  // namespace markercommon
