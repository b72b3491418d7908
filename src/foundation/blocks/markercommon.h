// Settings and counts of the marker analysis, set from the marker-file line
// for each job and read by the genomic code, the analysis and the reports.
#pragma once

#include <cstdint>

#include "foundation/text.h"
#include "foundation/views.h"

namespace markercommon {

inline int32_t centermkrs = 0;
inline int32_t distancemat = 0;
inline int32_t fbastr = 0;
inline int32_t fbaug = 0;
inline int32_t fbbpi = 0;
inline int32_t fbboffset = 0;
inline int32_t gbdom = 0;
inline int32_t gbepi = 0;
inline int32_t gblppev = 0;
inline int32_t gblup = 0;       // genomic relationships are formed from the markers
inline int32_t mkr2pq = 0;
inline int32_t mkrblups = 0;
inline int32_t mkrdom = 0;
inline int32_t mkrdta = 0;
inline int32_t mkrid = 0;
inline int32_t mkridkey = 0;
inline int32_t mkridla = 0;
inline int32_t mkridli = 0;
inline int32_t mkrlab = 0;
inline int32_t mkrlabkey = 0;
inline int32_t mkrmdfoffset = 0;
inline int32_t mkrmean = 0;
inline int32_t mkrmethod = 0;   // method code of the marker analysis
inline int32_t mkrmvs = 0;
inline int32_t mkrwrk = 0;
inline int32_t mkrwts = 0;
inline int32_t msing = 0;
inline int32_t nbbzwts = 0;
inline int32_t nmkrids = 0;     // identities with marker data
inline int32_t nmkrs = 0;       // number of markers
inline int32_t nmkrse = 0;
inline int32_t nsetsblups = 0;
inline int32_t nzp = 0;
inline int32_t rtmeth = 0;
inline int32_t savegiv = 0;
inline int32_t sbits = 0;
inline int32_t smode = 0;

inline float fbcurwt = 0.0f;
inline float fbminwt = 0.0f;
inline float gscale = 0.0f;
inline float sscale = 0.0f;
inline kv::Fixed1<float, 2> srange;

inline double mkrchidf = 0.0;
inline double sigmapq = 0.0;    // sums formed by the genomic code
inline double sigmapq2 = 0.0;   // cleared by the main program at start

inline kv::Text<16> gidname;
inline kv::Text<16> snpname;

}  // namespace markercommon
