// Real-valued settings and results of the job, and int64 offsets of further
// arrays in the workspace.  The step size and the log-likelihoods are set by
// the code that runs the job, not at load.
#pragma once

#include <cstdint>

#include "foundation/kvconst.h"
#include "foundation/views.h"

namespace workdp {

// Real scalars.
inline double baselogl = 0.0;
inline double en = 0.0;
inline double glmphi = 0.0;
inline double glmphi2 = 0.0;
inline double hgpenalty = 0.0;  // !HPE, !HGP
inline double loglik = 0.0;     // REML log-likelihood of the latest iteration
inline double ovdisp = 0.0;
inline double pll = 0.0;        // log-likelihood of the previous iteration
inline double poweroff = 0.0;
inline double powerexp = 0.0;
inline double prevlogl = 0.0;
inline double qzz = 0.0;
inline int64_t rcov = 0;  // first word of the residual-term list (kyxz when it is empty)
inline double se = 0.0;         // scratch: a standard error, or the Akaike criterion for the XML
inline double sigma2 = 0.0;     // residual variance (scale) of the fit
// The residual scale at the parameters the last update left: sigma2 moved
// with them by the update (the variance-component table scales them by it).
inline double sigma2next = 0.0;
inline double splscale = 0.0;   // !SCA
inline double stepsz = 0.0;     // step size of the variance-parameter update
inline double submds = 0.0;
inline double tgamma = 0.0;
inline double toplogl = 0.0;
inline double trues2 = 0.0;
// -2 x the summed half-deviances of the last GLM record pass (the GLM
// meaning of the Part's scratch word se, kept in a word of its own).
inline double glmdev = 0.0;
inline double xdxdet = 0.0;
inline double ybar = 0.0;
inline double zqa = 0.0;
inline double zqw = 0.0;
inline double zval = 0.0;
inline double zwrk = 0.0;
inline double zwz = 0.0;

// Real arrays.
inline kv::Fixed1<double, 50000> drvec;              // general vector of the genomic prediction code
inline kv::Fixed1<double, 20> optvec;                // option vector of the data-line qualifiers
inline kv::Fixed1<double, kv::kMaxGammas> prvgam;    // one value per variance parameter
inline kv::Fixed1<double, 50000> prwts;              // weights of the cross-validation code
inline kv::Fixed1<double, 50000> pvals;              // predicted values of the present table
inline kv::Fixed1<double, 10> splstp;                // spline and qualifier settings

// Offsets into the workspace and other int64 scalars.
inline int64_t kcvbase = 0;  // base of the cross-validation fold keys
inline int64_t kcvkey = 0;   // cross-validation fold keys
inline int64_t kcwt = 0;
inline int64_t key = 0;
inline int64_t keyn = 0;
inline int64_t kwt = 0;
inline int64_t kwtao = 0;
inline int64_t kwtskey = 0;
// The mark of the bottom area of the workspace: the last word in use there.
// Every block kept at the bottom (field values, pedigree, relationship and
// marker data, qualifier lists, hold list, !ZERO chain, !FOWN store) starts
// at kyxz + 1 and leaves the mark on its own last word, so that no two blocks
// share a word.  1 at the start of each cycle (word 1 is kept free) and again
// when the set-up starts with the words above the head's blocks.
inline int64_t kyxz = 0;
inline int64_t lpcode = 0;
inline int64_t lpdbase = 0;
inline int64_t lssp = 0;
inline int64_t lxbase = 0;
inline int64_t lxbvrb = 0;

// Int64 arrays.
inline kv::Fixed1<int64_t, 80> aiopt;                   // integer settings of the analysis
inline kv::Fixed1<int64_t, 20> cyhld;                   // hold numbers of !CYCLE
inline kv::Fixed1<int64_t, kv::kMaxFactors> i8vec;
inline kv::Fixed1<int64_t, 10> ladr;

}  // namespace workdp
