// The marker data of the job: the settings of the marker-file line, the
// layout of the marker store in the workspace, the genomic relationship
// matrices formed from it and the state of the marker-effect weights.
// Written by the marker reader (pedigree/markers.cpp), the genomic
// relationship code (pedigree/grm.cpp) and the marker effects
// (pedigree/markereffects.cpp, analysis/marker_wiring.cpp); the job driver
// resets a few before a marker file is read (driver/aidata.cpp, jobread.cpp).
// Positions mkrlab to mkridla count 32-bit words, mkrwts to mkrwrk eight-byte
// words; each is the position of the first element.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"
#include "foundation/text.h"
#include "foundation/views.h"

namespace markercommon {

// Qualifiers of the marker-file line, read by the marker reader.
KV_JOB_STATE(smode, int32_t);  // bits per stored marker value (!SMO): 2, 8, 16, or 32 for real regressors
KV_JOB_STATE(sbits, int32_t);  // marker values per 32-bit word, 32 / smode
KV_JOB_STATE(mkrmvs, int32_t);  // code of a missing value (3, 201 or 65001); codes below it are values
KV_JOB_STATE(sscale, float);  // value of one code step, 2 / (mkrmvs - 1): code times sscale, less 1
KV_JOB_STATE(srange, kv::Fixed1<float, 2>);  // lowest and highest marker value: !RAN, else 0 2 (-1 1 if a -1 is seen)
KV_JOB_STATE(gscale, float);  // !GSC: scaling factor of the GRM (0 or less: sigmapq scales instead)
KV_JOB_STATE(centermkrs, int32_t);  // !CEN c: centre of the regressors; -999 their means
KV_JOB_STATE(msing, int32_t);  // !NSD, !PSD: singular rows the GRM may have (0: a regular inverse)
KV_JOB_STATE(savegiv, int32_t);  // !SA: write the GRM inverses to files
KV_JOB_STATE(fbboffset, int32_t);  // !PE n: n x 1e-5 added to the GRM diagonal
// !DOM: a dominance matrix is formed; after it is (pedigree/grm.cpp), its external-matrix entry.
KV_JOB_STATE(gbdom, int32_t);
KV_JOB_STATE(gbepi, int32_t);  // !EPI: the epistatic matrices are formed
KV_JOB_STATE(gblppev, int32_t);  // marker-effect standard errors: 1 unless !NOP; cleared without the inverse
// Method code of the marker effects (!FBA, !MET): -1 none (the job driver's start value; the analysis cycle
// sets it when no term uses the GRM), 0 effects with the starting weights, 3 or more weights re-estimated.
KV_JOB_STATE(mkrmethod, int32_t);
KV_JOB_STATE(rtmeth, int32_t);  // !RT, !MS: how new marker weights are formed (below 2: relative to sigmapq)
KV_JOB_STATE(fbbpi, int32_t);  // !FBB pi: percent of markers whose weight may go to 0 (at most 80)
KV_JOB_STATE(mkrmdfoffset, int32_t);  // !DF t: degrees of freedom taken off mkrchidf in the weights
KV_JOB_STATE(mkridkey, int32_t);  // identities of the marker file: 0 numeric (!ID), -1 none (!NOK), 1 labels (!A)
KV_JOB_STATE(mkrlabkey, int32_t);  // marker labels of the label line: 1 numbers (at mkrlab), 4 texts (markerlabels)
KV_JOB_STATE(gidname, kv::Text<16>);  // factor whose level list takes the identities ("GIDname" unless named)
KV_JOB_STATE(snpname, kv::Text<16>);  // heading of the marker names in the effects file ("Marker_name" unless named)

// The marker store, laid out by the marker reader from workdp::kyxz on.
// Markers: the count a data-file line's !MA expects (driver/jobread.cpp), then the count read.
KV_JOB_STATE(nmkrs, int32_t);
KV_JOB_STATE(nmkrids, int32_t);  // identities (genotypes) with marker data
KV_JOB_STATE(nmkrse, int32_t);  // 32-bit words of one identity's packed marker values
KV_JOB_STATE(mkrlab, int32_t);  // numeric marker labels, one word per marker
// Packed marker values, nmkrse words per identity; above 50 when marker data are held (read by the design
// rows and the predictions); 0 from the job driver until then.
KV_JOB_STATE(mkrdta, int32_t);
KV_JOB_STATE(mkrid, int32_t);  // the same position as mkrdta; nothing reads it
KV_JOB_STATE(mkridli, int32_t);  // identity codes, one word per identity; nothing reads it
KV_JOB_STATE(mkridla, int32_t);  // identity labels, four words each (mkridkey 1, else 0); nothing reads it
KV_JOB_STATE(mkrwts, int32_t);  // weight (relative variance) of each marker
KV_JOB_STATE(mkrmean, int32_t);  // centre of each marker
KV_JOB_STATE(mkr2pq, int32_t);  // 2p(1 - p) of each marker (1 for real regressors)
KV_JOB_STATE(mkrblups, int32_t);  // effect of each marker
KV_JOB_STATE(mkrdom, int32_t);  // after the effects: dominance area (nmkrids words with !DOM); nothing reads it
KV_JOB_STATE(mkrwrk, int32_t);  // work area after it; nothing reads it
KV_JOB_STATE(mkrchidf, double);  // k: degrees of freedom of the weights' prior, mkrmethod brought below 21
// Sum of 2p(1 - p) over the markers (1 for real regressors), cleared when the summaries start; the
// marker effects form it again, weighted, with the new weights.
KV_JOB_STATE(sigmapq, double);
KV_JOB_STATE(sigmapq2, double);  // sum of (2p(1 - p))^2, formed alongside sigmapq
// External-matrix entry of the marker GRM (kvr_constants::lcainv), 0 none: set when the matrices are
// recorded, or by the job driver for a cycle that holds the marker data; the analysis cycle clears it
// when no term uses it.
KV_JOB_STATE(gblup, int32_t);

// The genomic relationship code (pedigree/grm.cpp).
KV_JOB_STATE(nzp, int32_t);  // singular rows of the last GRM inverted; nothing reads it

// The marker-effect weights, started by the marker reader, updated by pedigree/markereffects.cpp.
KV_JOB_STATE(fbminwt, float);  // smallest marker weight
KV_JOB_STATE(fbcurwt, float);  // the threshold below which a weight goes to 0 (!FBB)
KV_JOB_STATE(nbbzwts, int32_t);  // weights set to 0 in the last update

// Found once per job by the analysis cycle (analysis/marker_wiring.cpp).
KV_JOB_STATE(fbaug, int32_t);  // first model equation of the genotype term fitted with the GRM
KV_JOB_STATE(fbastr, int32_t);  // structure entry of that term

// Unused: nothing writes or reads them.
KV_JOB_STATE(distancemat, int32_t);  // unused
KV_JOB_STATE(nsetsblups, int32_t);  // unused

}  // namespace markercommon
