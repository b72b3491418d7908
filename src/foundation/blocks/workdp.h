// Real-valued settings and results of the job, and int64 offsets of further
// arrays in the workspace.  The step size and the log-likelihoods are set by
// the code that runs the job, not at load.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"
#include "foundation/kvconst.h"
#include "foundation/views.h"

namespace workdp {

// Real scalars.
KV_JOB_STATE(baselogl, double);
KV_JOB_STATE(en, double);
KV_JOB_STATE(glmphi, double);
KV_JOB_STATE(glmphi2, double);
KV_JOB_STATE(hgpenalty, double);  // !HPE, !HGP
KV_JOB_STATE(loglik, double);  // REML log-likelihood of the latest iteration
KV_JOB_STATE(ovdisp, double);
KV_JOB_STATE(pll, double);  // log-likelihood of the previous iteration
KV_JOB_STATE(poweroff, double);
KV_JOB_STATE(powerexp, double);
KV_JOB_STATE(prevlogl, double);
KV_JOB_STATE(qzz, double);
KV_JOB_STATE(rcov, int64_t);  // first word of the residual-term list (kyxz when it is empty)
KV_JOB_STATE(se, double);  // scratch: a standard error, or the Akaike criterion for the XML
KV_JOB_STATE(sigma2, double);  // residual variance (scale) of the fit
// The residual scale at the parameters the last update left: sigma2 moved
// with them by the update (the variance-component table scales them by it).
KV_JOB_STATE(sigma2next, double);
KV_JOB_STATE(splscale, double);  // !SCA
KV_JOB_STATE(stepsz, double);  // step size of the variance-parameter update
KV_JOB_STATE(submds, double);
KV_JOB_STATE(tgamma, double);
KV_JOB_STATE(toplogl, double);
KV_JOB_STATE(trues2, double);
// -2 x the summed half-deviances of the last GLM record pass (the GLM
// meaning of the Part's scratch word se, kept in a word of its own).
KV_JOB_STATE(glmdev, double);
KV_JOB_STATE(xdxdet, double);
KV_JOB_STATE(ybar, double);
KV_JOB_STATE(zqa, double);
KV_JOB_STATE(zqw, double);
KV_JOB_STATE(zval, double);
KV_JOB_STATE(zwrk, double);
KV_JOB_STATE(zwz, double);

// Real arrays.
KV_JOB_STATE(drvec, kv::Fixed1<double, 50000>);  // general vector of the genomic prediction code
KV_JOB_STATE(optvec, kv::Fixed1<double, 20>);  // option vector of the data-line qualifiers
KV_JOB_STATE(prvgam, kv::Fixed1<double, kv::kMaxGammas>);  // one value per variance parameter
KV_JOB_STATE(prwts, kv::Fixed1<double, 50000>);  // weights of the cross-validation code
KV_JOB_STATE(pvals, kv::Fixed1<double, 50000>);  // predicted values of the present table
KV_JOB_STATE(splstp, kv::Fixed1<double, 10>);  // spline and qualifier settings

// Offsets into the workspace and other int64 scalars.
KV_JOB_STATE(kcvbase, int64_t);  // base of the cross-validation fold keys
KV_JOB_STATE(kcvkey, int64_t);  // cross-validation fold keys
KV_JOB_STATE(kcwt, int64_t);
KV_JOB_STATE(key, int64_t);
KV_JOB_STATE(keyn, int64_t);
KV_JOB_STATE(kwt, int64_t);
KV_JOB_STATE(kwtao, int64_t);
KV_JOB_STATE(kwtskey, int64_t);
// The mark of the bottom area of the workspace: the last word in use there.
// Every block kept at the bottom (field values, pedigree, relationship and
// marker data, qualifier lists, hold list, !ZERO chain, !FOWN store) starts
// at kyxz + 1 and leaves the mark on its own last word, so that no two blocks
// share a word.  1 at the start of each cycle (word 1 is kept free) and again
// when the set-up starts with the words above the head's blocks.
KV_JOB_STATE(kyxz, int64_t);
KV_JOB_STATE(lpcode, int64_t);
KV_JOB_STATE(lpdbase, int64_t);
KV_JOB_STATE(lssp, int64_t);
KV_JOB_STATE(lxbase, int64_t);
KV_JOB_STATE(lxbvrb, int64_t);

// Int64 arrays.
KV_JOB_STATE(aiopt, kv::Fixed1<int64_t, 80>);  // integer settings of the analysis
KV_JOB_STATE(cyhld, kv::Fixed1<int64_t, 20>);  // hold numbers of !CYCLE
KV_JOB_STATE(i8vec, kv::Fixed1<int64_t, kv::kMaxFactors>);
KV_JOB_STATE(ladr, kv::Fixed1<int64_t, 10>);

}  // namespace workdp
