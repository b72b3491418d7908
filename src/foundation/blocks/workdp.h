// Real-valued settings and results of the job, and offsets of further arrays
// in the workspace.  An offset p names the area whose first word is p + 1
// unless its line says otherwise; key, keyn, kwtskey, kcvkey, lpcode, submds
// and tgamma count 32-bit words, the others eight-byte words.  The quadrature
// offsets, submds and tgamma are kept as reals.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"
#include "foundation/kvconst.h"
#include "foundation/views.h"

namespace workdp {

// Set by the job driver (driver/aidata.cpp, jobread.cpp); every stage that stores at the bottom moves kyxz.
// The mark of the bottom area of the workspace: the last word in use there.
// Every block kept at the bottom (field values, pedigree, relationship and
// marker data, qualifier lists, hold list, !ZERO chain, !FOWN store) starts
// at kyxz + 1 and leaves the mark on its own last word, so that no two blocks
// share a word.  1 at the start of each cycle (word 1 is kept free) and again
// when the set-up starts with the words above the head's blocks.
KV_JOB_STATE(kyxz, int64_t);
// What a cycle that holds the data of the one before reuses (slots named in foundation/optslots.h): set by
// the job driver (driver/aidata.cpp, jobread.cpp), the !CYCLE directive and the set-up's data read.
KV_JOB_STATE(cyhld, kv::Fixed1<int64_t, 20>);

// Settings: cleared by the job driver, set by the data-line qualifiers (jobparse/aidlqual*.cpp, qualfit.cpp).
// Integer settings of the analysis (slots named in foundation/optslots.h); also written by the job driver,
// the parameter-file reader, the set-up and the analysis cycle; printed by the report.
KV_JOB_STATE(aiopt, kv::Fixed1<int64_t, 80>);
KV_JOB_STATE(optvec, kv::Fixed1<double, 20>);  // real settings (slots named in foundation/optslots.h)
// Spline and polynomial resolutions by basis kind (3 !SPL, 5 !DEV or !FAC, 7 !POL); the run-time !CALC
// (driver/docalc.cpp) reuses slots 1 to 10 for the count and sum of the weights it set for traits 1 to 5.
KV_JOB_STATE(splstp, kv::Fixed1<double, 10>);
KV_JOB_STATE(splscale, double);  // !SCA: scale of a spline term's covariate (0 or less: 9 / its range)
KV_JOB_STATE(hgpenalty, double);  // !HPE, !HGP n: 1 - min(n, 50) / 100, else 1; nothing reads it

// The response and its family, set by the set-up (setup/response.cpp, header.cpp, directives.cpp).
KV_JOB_STATE(glmphi, double);  // dispersion of the first response's family; the GLM passes update it
KV_JOB_STATE(glmphi2, double);  // dispersion of the second response's family
KV_JOB_STATE(ovdisp, double);  // residual scale: v held by !DIS v, else 1 (estimated); -1 until the response line ends
// Power of the response's transformation (log 0, square root 0.5, inverse -1; kv::kMissing none), for
// back-transformed predictions; a prediction's !PO changes it (predict/).
KV_JOB_STATE(powerexp, double);
KV_JOB_STATE(poweroff, double);  // the offset of that transformation; !PO changes it too
// Step size of the variance-parameter update: 0.316 (0.3 for several responses), 1 for at most two
// iterations, 0.01 for a GLM (setup/header.cpp, closing.cpp), !STE; the analysis cycle and each
// iteration change it; kept in the parameter files (varstruct/restart.cpp).
KV_JOB_STATE(stepsz, double);
KV_JOB_STATE(trues2, double);  // written by the set-up and the first GLM pass; nothing reads it
KV_JOB_STATE(en, double);  // weight field (workin::ncol) of the record being read; 1 before the data

// Work areas of the records, laid out by the set-up (setup/header.cpp, setup/equations.cpp).
KV_JOB_STATE(kwtao, int64_t);  // GLM weights copied into design-row order (kwt itself when not copied)
KV_JOB_STATE(kwtskey, int64_t);  // record of each design row, for that copy; 1 when there is no copy
KV_JOB_STATE(kcwt, int64_t);  // !CALC's K weights, word kcwt + r for record r
// Weights of the records, element (i, r) at kwt + r * workin::kwtcol + i - 1 (kcwt when no !CALC or HSection).
KV_JOB_STATE(kwt, int64_t);
KV_JOB_STATE(key, int64_t);  // word key + r: where design row r starts among the design cells
KV_JOB_STATE(keyn, int64_t);  // word keyn + r: data-order number of design row r
// The !QUAD areas, laid out by setup/equations.cpp (read by analysis/aiquad_wiring.cpp).
KV_JOB_STATE(zval, double);  // the values of each data row, workin::zcol per row
KV_JOB_STATE(zqa, double);  // the coordinates of each quadrature node, workin::zcol per node
KV_JOB_STATE(zqw, double);  // the weight of each node
KV_JOB_STATE(zwrk, double);  // the last group's posterior over the nodes
KV_JOB_STATE(zwz, double);  // ten spare words; only a debug line shows it
KV_JOB_STATE(qzz, double);  // the packed spread matrix, from word qzz itself (workdp::aiopt(11) too)
KV_JOB_STATE(rcov, int64_t);  // the RESIDUAL line's term list, 32-bit words from 2 rcov - 1; 0 without one
KV_JOB_STATE(submds, double);  // sub-model flag of each model position at submds + i (setup/modelterms.cpp)
KV_JOB_STATE(tgamma, double);  // type code of parameter j (1 V, 2 G, 3 R ...) at tgamma + j - 1 (structure tables)
// Bottom of the free area above the set-up's blocks: each set-up stage that lays out an area above it
// moves it (design, structures, final directives, closing); the analysis cycle lays its work areas from it.
KV_JOB_STATE(lxbase, int64_t);
// Words of the packed dense-equation triangle, neqd (neqd + 1) / 2: set by the design step, again after
// the fit (analysis/cycle_postfit.cpp) and by the Wald tests (report/wald.cpp).
KV_JOB_STATE(lssp, int64_t);
// The !KCV fold values (design/crossval.cpp); moved down to the bottom by the set-up when a later cycle
// reuses them (setup/aisetup.cpp).
KV_JOB_STATE(kcvbase, int64_t);
KV_JOB_STATE(kcvkey, int64_t);  // the fold keys after them, in 32-bit words; moved with them

// Results of the analysis cycle (analysis/) and of each REML iteration.
KV_JOB_STATE(loglik, double);  // REML log-likelihood of the latest iteration; -1e62 before the first
KV_JOB_STATE(pll, double);  // log-likelihood of the previous iteration, for the convergence test
KV_JOB_STATE(sigma2, double);  // residual variance (scale) of the fit
// The residual scale at the parameters the last update left: sigma2 moved
// with them by the update (the variance-component table scales them by it).
KV_JOB_STATE(sigma2next, double);
KV_JOB_STATE(prvgam, kv::Fixed1<double, kv::kMaxGammas>);  // the parameter values the latest iteration used
KV_JOB_STATE(xdxdet, double);  // log-determinant of the mixed-model coefficient matrix C, listed with !CD
KV_JOB_STATE(ladr, kv::Fixed1<int64_t, 10>);  // element 1: last free word of the iteration's work layout
KV_JOB_STATE(glmdev, double);  // -2 x the summed half-deviances of the last GLM record pass (the GLM passes)
// The LogL history of a !CYCLE run (analysis/cycle_postfit.cpp, cycle_records.cpp).
KV_JOB_STATE(toplogl, double);  // best LogL of the cycles so far (kv::kMissing at the job's start)
KV_JOB_STATE(baselogl, double);  // the low from which a local LogL peak is measured
KV_JOB_STATE(prevlogl, double);  // the local peak so far
// The prediction areas, laid out by the analysis cycle (analysis/aiwork.cpp).
KV_JOB_STATE(lpdbase, int64_t);  // end of the iteration's areas; the nrow offsets (workin::offset) lie below it
KV_JOB_STATE(lpcode, int64_t);  // the prediction code table, two 32-bit words per prediction from lpcode
KV_JOB_STATE(lxbvrb, int64_t);  // sentinel word; the prediction vector and its profile follow it

// Written by the predictions (predict/).
KV_JOB_STATE(pvals, kv::Fixed1<double, 50000>);  // predicted values of the present table

// Scratch lent to several stages.
// The data summary's last covariate mean, a prediction's standard error for retran, the Akaike criterion
// the analysis cycle hands to the XML report.
KV_JOB_STATE(se, double);
// Lent to the GIV reader (driver/jobread.cpp), the !MBF reader (jobparse/qualfiles.cpp) and, as integers,
// to the VCM constraints (varstruct/vcm.cpp).
KV_JOB_STATE(drvec, kv::Fixed1<double, 50000>);
KV_JOB_STATE(prwts, kv::Fixed1<double, 50000>);  // fold weights of the !KCV cross-validation (design/crossval.cpp)

// Never written: read as 0 by the starting variance of a residual section (setup/rstructures.cpp).
KV_JOB_STATE(ybar, double);
// Unused: nothing writes or reads it.
KV_JOB_STATE(i8vec, kv::Fixed1<int64_t, kv::kMaxFactors>);

}  // namespace workdp
