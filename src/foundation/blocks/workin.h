// Integer settings, model sizes, counts, stream numbers and the fault code
// of the running job.  Set by the job driver at the start of each job, by the
// data-file-line qualifiers, the job set-up and the analysis driver.
#pragma once

#include <cstdint>

#include "foundation/views.h"

namespace workin {

inline int32_t actrow = 0;
inline int32_t aiopt10 = 0;
inline int32_t aising = 0;
inline int32_t akaike = 0;
inline int32_t aodadd = 0;
inline int32_t aodev = 0;
inline int32_t aselv = 0;
inline int32_t binres = 0;
inline int32_t blup = 0;
inline int32_t brief = 0;  // brief-output level from option B
inline int32_t censor = 0;
inline int32_t change = 0;
inline int32_t cinv = 0;
inline int32_t colfac = 0;
inline int32_t csv = 0;
inline int32_t datsum = 0;
inline int32_t dfadj = 0;
inline int32_t dist2 = 0;
inline int32_t distbn = 0;  // distribution code of the response (set to 1 when a job starts)
inline int32_t distrib = 0;
inline int32_t dnoscratch = 0;
inline int32_t dvmdlu = 0;  // screen log stream: 6, or 19 when the log goes to the .kvl file
inline kv::Fixed1<int32_t, 6> eqhigh;
inline int32_t excfilter = 0;
inline int32_t extendp = 0;  // position of the next value of an active one-line loop; 0 or less: none
inline int32_t extra = 0;
inline int32_t forcer = 0;
inline int32_t fown = 0;
inline int32_t gdense = 0;
inline int32_t ginvflag = 0;
inline int32_t gkrige = 0;
inline int32_t glmmargin = 0;
inline int32_t glmminloop = 0;
inline int32_t gmcon = 0;
inline int32_t gmkeep = 0;
inline int32_t hdist = 0;
inline kv::Fixed1<int32_t, 10> hg;
inline int32_t hlink = 0;
inline int32_t holdgam = 0;
inline int32_t idbase = 0;
inline int32_t idlev = 0;
inline int32_t ifault = 0;  // fault code of the job, 0 none
inline kv::Fixed1<int32_t, 1000> iform;
inline int32_t impmod = 0;
inline int32_t impute = 0;
inline int32_t imregress = 0;
inline int32_t infile = 0;  // stream the job-line reader takes job lines from (25; the set-up switches to 8)
inline kv::Fixed1<int32_t, 5000> ivals;
inline int32_t kag = 0;
inline int32_t keep = 0;
inline int32_t kenadj = 0;
inline int32_t kenwrd = 0;
inline int32_t kfldcrssvldtn = 0;
inline int32_t kgeq = 0;
inline int32_t knneg = 0;
inline int32_t knots = 0;
inline int32_t kpoint = 0;
inline int32_t ksect = 0;
inline int32_t kstruc = 0;
inline int32_t kwtcol = 0;
inline kv::Fixed1<int32_t, 750> kzbkey;
inline int32_t lenpd = 0;
inline int64_t lenprc = 0;  // 64-bit: a table of n predictions needs n(n+1)/2
inline int32_t link = 0;  // link code of the response (set to 1 when a job starts)
inline int32_t link2 = 0;
inline int32_t linkvec = 0;
inline int32_t livals = 0;
inline int32_t locgm = 0;
inline int32_t lpv = 0;
inline int32_t lpvals = 0;
inline int32_t lread = 0;
inline int32_t lstruc = 0;
inline int32_t lubdat = 0;  // data-file stream (14)
inline int32_t lyxz = 0;
inline int32_t marglm = 0;
inline int32_t maxit = 0;  // iteration limit; -2 when not given
inline int32_t minin = 0;
inline int32_t mrow = 0;
inline int32_t mvinclude = 0;
inline int32_t mvmeth = 0;
inline int32_t mxin = 0;
inline int32_t mxlenpd = 0;
inline int32_t nadj = 0;
inline int32_t nainv = 0;
inline int32_t nan = 0;
inline int32_t nbends = 0;
inline int32_t ncol = 0;
inline int32_t ncol2 = 0;
inline int32_t ncolv = 0;
inline int32_t ncolv2 = 0;
inline int32_t ncspln = 0;
inline int32_t ncz = 0;
inline int32_t necode = 0;
inline int32_t nedf = 0;
inline int32_t neq = 0;
inline int32_t neqd = 0;
inline int32_t neqdf = 0;
inline kv::Fixed1<int32_t, 7500> neword;
inline int32_t nfactd = 0;
inline int32_t nfactp = 0;
inline int32_t nfault = 0;
inline int32_t nfilc = 0;
inline int32_t nfinmd = 0;
inline int32_t nfrstg = 0;
inline int32_t ngamma = 0;
inline int32_t ngmcon = 0;
inline int32_t nhsect = 0;
inline int32_t nit = 0;
inline int32_t nobs = 0;
inline int32_t nocheck = 0;
inline int32_t nopt = 0;
inline int32_t noscratch = 0;
inline kv::Fixed1<int32_t, 8000> npfact;
inline int32_t npred = 0;
inline kv::Fixed1<int32_t, 1800> nptabl;
inline int32_t npvals = 0;
inline int32_t nqp = 0;
inline int32_t nrecsrc = 0;
inline int32_t nrow = 0;
inline int32_t nsect = 0;
inline int32_t nselsl = 0;
inline int32_t nselv = 0;
inline int32_t nsing = 0;
inline int32_t nspat = 0;
inline int32_t nstruc = 0;
inline int32_t ntrthr = 0;
inline int32_t nux = 0;
inline int32_t nwfac = 0;
inline int32_t nwv = 0;
inline int32_t nxyplt = 0;
inline int32_t nycol = 0;
inline int32_t nyfac = 0;
inline int32_t offset = 0;
inline int32_t oscillate = 0;
inline int32_t parla = 0;
inline int32_t pedalf = 0;
inline kv::Fixed1<int32_t, 25> plotg;
inline kv::Fixed1<int32_t, 25> plotj;
inline kv::Fixed1<int32_t, 4100> plotop;
inline kv::Fixed1<int32_t, 25> plotx;
inline kv::Fixed1<int32_t, 25> ploty;
inline int32_t ppoints = 0;
inline int32_t prdata = 0;
inline int32_t prntcdet = 0;
inline int32_t pscore = 0;
inline int32_t pspace = 0;
inline int32_t pvsform = 0;
inline int32_t pvslu = 0;  // .pvs stream (27, or 7 for the listing)
inline int32_t pvtype = 0;
inline int32_t qpoint = 0;  // GLMM quadrature points
inline int32_t quadgf = 0;
inline int32_t redo = 0;
inline int32_t resitype = 0;
inline int32_t rinvflag = 0;
inline int32_t rowfac = 0;
inline int32_t rrec = 0;
inline int32_t rskip = 0;
inline int32_t section = 0;
inline int32_t selindex = 0;
inline int32_t skip = 0;
inline int32_t slnform = 0;
inline int32_t sortmd = 0;
inline int32_t specialchar = 0;
inline kv::Fixed1<int32_t, 11> strucstrgs;
inline int32_t subeqn = 0;
inline int32_t submdl = 0;
inline int32_t submod = 0;
inline int32_t tabform = 0;
inline int32_t tablu = 0;  // TABULATE statements set aside on stream 8 before the model line
inline int32_t thrlevels = 0;
inline int32_t txtform = 0;
inline int32_t tyfact = 0;
inline int32_t typeiii = 0;
inline int32_t upcasetag = 0;
inline int32_t update = 0;
inline int32_t varscale = 0;
inline int32_t vgsectors = 0;
inline int32_t vrb = 0;
inline int32_t wrapgm = 0;
inline int32_t writedesign = 0;
inline int32_t xfaaipenalty = 0;
inline int32_t yhtform = 0;
inline int32_t zcol = 0;
inline int32_t zeroeqns = 0;

}  // namespace workin
