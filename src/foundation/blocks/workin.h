// Integer settings, model sizes, counts, stream numbers and the fault code
// of the running job.  Set by the job driver at the start of each job, by the
// data-file-line qualifiers, the job set-up and the analysis driver.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"
#include "foundation/views.h"

namespace workin {

KV_JOB_STATE(actrow, int32_t);
KV_JOB_STATE(aiopt10, int32_t);
KV_JOB_STATE(aising, int32_t);
KV_JOB_STATE(akaike, int32_t);
KV_JOB_STATE(aodadd, int32_t);
KV_JOB_STATE(aodev, int32_t);
KV_JOB_STATE(aselv, int32_t);
KV_JOB_STATE(binres, int32_t);
KV_JOB_STATE(blup, int32_t);
KV_JOB_STATE(brief, int32_t);  // brief-output level from option B
KV_JOB_STATE(censor, int32_t);
KV_JOB_STATE(change, int32_t);
KV_JOB_STATE(cinv, int32_t);
KV_JOB_STATE(colfac, int32_t);
KV_JOB_STATE(csv, int32_t);
KV_JOB_STATE(datsum, int32_t);
KV_JOB_STATE(dfadj, int32_t);
KV_JOB_STATE(dist2, int32_t);
KV_JOB_STATE(distbn, int32_t);  // distribution code of the response (set to 1 when a job starts)
KV_JOB_STATE(distrib, int32_t);
KV_JOB_STATE(dnoscratch, int32_t);
KV_JOB_STATE(dvmdlu, int32_t);  // screen log stream: 6, or 19 when the log goes to the .kvl file
KV_JOB_STATE(eqhigh, kv::Fixed1<int32_t, 6>);
KV_JOB_STATE(excfilter, int32_t);
KV_JOB_STATE(extendp, int32_t);  // position of the next value of an active one-line loop; 0 or less: none
KV_JOB_STATE(extra, int32_t);
KV_JOB_STATE(forcer, int32_t);
KV_JOB_STATE(fown, int32_t);
KV_JOB_STATE(gdense, int32_t);
KV_JOB_STATE(ginvflag, int32_t);
KV_JOB_STATE(gkrige, int32_t);
KV_JOB_STATE(glmmargin, int32_t);
KV_JOB_STATE(glmminloop, int32_t);
KV_JOB_STATE(gmcon, int32_t);
KV_JOB_STATE(gmkeep, int32_t);
KV_JOB_STATE(hdist, int32_t);
KV_JOB_STATE(hg, kv::Fixed1<int32_t, 10>);
KV_JOB_STATE(hlink, int32_t);
KV_JOB_STATE(holdgam, int32_t);
KV_JOB_STATE(idbase, int32_t);
KV_JOB_STATE(idlev, int32_t);
KV_JOB_STATE(ifault, int32_t);  // fault code of the job, 0 none
KV_JOB_STATE(iform, kv::Fixed1<int32_t, 1000>);
KV_JOB_STATE(impmod, int32_t);
KV_JOB_STATE(impute, int32_t);
KV_JOB_STATE(imregress, int32_t);
// Kept from job to job: the job file's stream, open from one job to the next.
inline int32_t infile = 0;  // stream the job-line reader takes job lines from (25; the set-up switches to 8)
KV_JOB_STATE(ivals, kv::Fixed1<int32_t, 5000>);
KV_JOB_STATE(kag, int32_t);
KV_JOB_STATE(keep, int32_t);
KV_JOB_STATE(kenadj, int32_t);
KV_JOB_STATE(kenwrd, int32_t);
KV_JOB_STATE(kfldcrssvldtn, int32_t);
KV_JOB_STATE(kgeq, int32_t);
KV_JOB_STATE(knneg, int32_t);
KV_JOB_STATE(knots, int32_t);
KV_JOB_STATE(kpoint, int32_t);
KV_JOB_STATE(ksect, int32_t);
KV_JOB_STATE(kstruc, int32_t);
KV_JOB_STATE(kwtcol, int32_t);
KV_JOB_STATE(kzbkey, kv::Fixed1<int32_t, 750>);
KV_JOB_STATE(lenpd, int32_t);
KV_JOB_STATE(lenprc, int64_t);  // 64-bit: a table of n predictions needs n(n+1)/2
KV_JOB_STATE(link, int32_t);  // link code of the response (set to 1 when a job starts)
KV_JOB_STATE(link2, int32_t);
KV_JOB_STATE(linkvec, int32_t);
KV_JOB_STATE(livals, int32_t);
KV_JOB_STATE(locgm, int32_t);
KV_JOB_STATE(lpv, int32_t);
KV_JOB_STATE(lpvals, int32_t);
KV_JOB_STATE(lread, int32_t);
KV_JOB_STATE(lstruc, int32_t);
KV_JOB_STATE(lubdat, int32_t);  // data-file stream (14)
KV_JOB_STATE(lyxz, int32_t);
KV_JOB_STATE(marglm, int32_t);
KV_JOB_STATE(maxit, int32_t);  // iteration limit; -2 when not given
KV_JOB_STATE(minin, int32_t);
KV_JOB_STATE(mrow, int32_t);
KV_JOB_STATE(mvinclude, int32_t);
KV_JOB_STATE(mvmeth, int32_t);
KV_JOB_STATE(mxin, int32_t);
KV_JOB_STATE(mxlenpd, int32_t);
KV_JOB_STATE(nadj, int32_t);
KV_JOB_STATE(nainv, int32_t);
KV_JOB_STATE(nan, int32_t);
KV_JOB_STATE(nbends, int32_t);
KV_JOB_STATE(ncol, int32_t);
KV_JOB_STATE(ncol2, int32_t);
KV_JOB_STATE(ncolv, int32_t);
KV_JOB_STATE(ncolv2, int32_t);
KV_JOB_STATE(ncspln, int32_t);
KV_JOB_STATE(ncz, int32_t);
KV_JOB_STATE(necode, int32_t);
KV_JOB_STATE(nedf, int32_t);
KV_JOB_STATE(neq, int32_t);
KV_JOB_STATE(neqd, int32_t);
KV_JOB_STATE(neqdf, int32_t);
KV_JOB_STATE(neword, kv::Fixed1<int32_t, 7500>);
KV_JOB_STATE(nfactd, int32_t);
KV_JOB_STATE(nfactp, int32_t);
KV_JOB_STATE(nfault, int32_t);
KV_JOB_STATE(nfilc, int32_t);
KV_JOB_STATE(nfinmd, int32_t);
// The first random variance parameter; the set-up's closing step adds
// kFirstRandomMark when more than two parameters follow it (read modulo the
// mark wherever the parameter number is wanted).
KV_JOB_STATE(nfrstg, int32_t);
inline constexpr int32_t kFirstRandomMark = 1000;
KV_JOB_STATE(ngamma, int32_t);
KV_JOB_STATE(ngmcon, int32_t);
KV_JOB_STATE(nhsect, int32_t);
KV_JOB_STATE(nit, int32_t);
KV_JOB_STATE(nobs, int32_t);
KV_JOB_STATE(nocheck, int32_t);
KV_JOB_STATE(nopt, int32_t);
KV_JOB_STATE(noscratch, int32_t);
KV_JOB_STATE(npfact, kv::Fixed1<int32_t, 8000>);
KV_JOB_STATE(npred, int32_t);
KV_JOB_STATE(nptabl, kv::Fixed1<int32_t, 1800>);
KV_JOB_STATE(npvals, int32_t);
KV_JOB_STATE(nqp, int32_t);
KV_JOB_STATE(nrecsrc, int32_t);
KV_JOB_STATE(nrow, int32_t);
KV_JOB_STATE(nsect, int32_t);
KV_JOB_STATE(nselsl, int32_t);
KV_JOB_STATE(nselv, int32_t);
KV_JOB_STATE(nsing, int32_t);
KV_JOB_STATE(nspat, int32_t);
KV_JOB_STATE(nstruc, int32_t);
KV_JOB_STATE(ntrthr, int32_t);
KV_JOB_STATE(nux, int32_t);
KV_JOB_STATE(nwfac, int32_t);
KV_JOB_STATE(nwv, int32_t);
KV_JOB_STATE(nxyplt, int32_t);
KV_JOB_STATE(nycol, int32_t);
KV_JOB_STATE(nyfac, int32_t);
KV_JOB_STATE(offset, int32_t);
KV_JOB_STATE(oscillate, int32_t);
KV_JOB_STATE(parla, int32_t);
KV_JOB_STATE(pedalf, int32_t);
KV_JOB_STATE(plotg, kv::Fixed1<int32_t, 25>);
KV_JOB_STATE(plotj, kv::Fixed1<int32_t, 25>);
KV_JOB_STATE(plotop, kv::Fixed1<int32_t, 4100>);
KV_JOB_STATE(plotx, kv::Fixed1<int32_t, 25>);
KV_JOB_STATE(ploty, kv::Fixed1<int32_t, 25>);
KV_JOB_STATE(ppoints, int32_t);
KV_JOB_STATE(prdata, int32_t);
KV_JOB_STATE(prntcdet, int32_t);
KV_JOB_STATE(pscore, int32_t);
KV_JOB_STATE(pspace, int32_t);
KV_JOB_STATE(pvsform, int32_t);
// Kept from job to job: set once per job file by the driver.
inline int32_t pvslu = 0;  // .pvs stream (27, or 7 for the listing)
KV_JOB_STATE(pvtype, int32_t);
KV_JOB_STATE(qpoint, int32_t);  // GLMM quadrature points
KV_JOB_STATE(quadgf, int32_t);
KV_JOB_STATE(redo, int32_t);
KV_JOB_STATE(resitype, int32_t);
KV_JOB_STATE(rinvflag, int32_t);
KV_JOB_STATE(rowfac, int32_t);
KV_JOB_STATE(rrec, int32_t);
KV_JOB_STATE(rskip, int32_t);
KV_JOB_STATE(section, int32_t);
KV_JOB_STATE(selindex, int32_t);
KV_JOB_STATE(skip, int32_t);
KV_JOB_STATE(slnform, int32_t);
KV_JOB_STATE(sortmd, int32_t);
KV_JOB_STATE(specialchar, int32_t);
KV_JOB_STATE(strucstrgs, kv::Fixed1<int32_t, 11>);
KV_JOB_STATE(subeqn, int32_t);
KV_JOB_STATE(submdl, int32_t);
KV_JOB_STATE(submod, int32_t);
KV_JOB_STATE(tabform, int32_t);
KV_JOB_STATE(tablu, int32_t);  // TABULATE statements set aside on stream 8 before the model line
KV_JOB_STATE(thrlevels, int32_t);
KV_JOB_STATE(txtform, int32_t);
KV_JOB_STATE(tyfact, int32_t);
KV_JOB_STATE(typeiii, int32_t);
KV_JOB_STATE(upcasetag, int32_t);
KV_JOB_STATE(update, int32_t);
KV_JOB_STATE(varscale, int32_t);
KV_JOB_STATE(vgsectors, int32_t);
KV_JOB_STATE(vrb, int32_t);
KV_JOB_STATE(wrapgm, int32_t);
KV_JOB_STATE(writedesign, int32_t);
KV_JOB_STATE(xfaaipenalty, int32_t);
KV_JOB_STATE(yhtform, int32_t);
KV_JOB_STATE(zcol, int32_t);
KV_JOB_STATE(zeroeqns, int32_t);

}  // namespace workin
