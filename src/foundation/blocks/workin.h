// Integer settings, model sizes, counts, stream numbers and the fault code
// of the running job, grouped by the stage that gives each its value; the
// comment names later writers where they change what it holds.  Each
// variable but the two kept streams goes back to zero on its own at the
// start of every job (start.h), so the order of the declarations means
// nothing to the program.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"
#include "foundation/views.h"

namespace workin {

// ---- The job driver at the start of each cycle (driver/aidata.cpp, the option letters in options.cpp) ----
KV_JOB_STATE(dvmdlu, int32_t);  // screen log stream: 6, or 19 when option L sends the log to the .kvl file
KV_JOB_STATE(brief, int32_t);  // brief-output level: option B's number (1 when bare), 0 without B; !BR sets it when 0
KV_JOB_STATE(nyfac, int32_t);  // option Y's number: the response field; 0 lets the model line's first response fill it
KV_JOB_STATE(redo, int32_t);  // option R: 0 without R or for R0, else its number: cycle arguments go into the base name
KV_JOB_STATE(lubdat, int32_t);  // data-file stream (14), one of the cycle's fixed values
KV_JOB_STATE(ifault, int32_t);  // fault code of the job (faultcodes.h): 0 none; -1 at cycle start and when no analysis runs
KV_JOB_STATE(tablu, int32_t);  // TABULATE statements set aside on stream 8 before the model line; then the .tab stream
// Kept from job to job: the job file's stream, open from one job to the next.
inline int32_t infile = 0;  // stream the job-line reader takes job lines from (25; the set-up switches to 8)
// Kept from job to job: set once per job file by the driver.
inline int32_t pvslu = 0;  // .pvs stream (27, or 7 for the listing)

// ---- The job reading: fields, pedigree, relationship and marker files (driver/jobread.cpp) ----
KV_JOB_STATE(nan, int32_t);  // identities of the pedigree (0 without one); the field reader's workspace mark before it
KV_JOB_STATE(idbase, int32_t);  // integer word of the pedigree's identifier table (pedigree reader); 0 without one
KV_JOB_STATE(pedalf, int32_t);  // pedigree identifiers (pedigree/identifiers.h): 1 32-bit, 2 64-bit, 3+ labels
KV_JOB_STATE(upcasetag, int32_t);  // -1 when the pedigree reader upper-cased its labels: the data reader does the same
KV_JOB_STATE(nainv, int32_t);  // entries of kvr_constants::lcainv in use: 2 at cycle start, raised per matrix added
KV_JOB_STATE(ivals, kv::Fixed1<int32_t, 5000>);  // field definitions: pruning switch per field; predict: integer pool
KV_JOB_STATE(lread, int32_t);  // record columns read from the data file (field definitions); !REA may raise it
KV_JOB_STATE(specialchar, int32_t);  // 1: "#" in the data is an ordinary character (!SPECIALCHAR, field definitions)
KV_JOB_STATE(extendp, int32_t);  // job-line reader: position of the next value of an active one-line loop; 0 or less: none

// ---- The data-file line and the qualifier lines (jobparse/aidlqual_passes.cpp's table, qual*.cpp) ----
KV_JOB_STATE(skip, int32_t);  // !SKIP: header lines of the data file skipped; the marker reader reuses it for its file
KV_JOB_STATE(rskip, int32_t);  // !RSK: the data file starts after the rskip-th line holding workch::rstring
KV_JOB_STATE(rrec, int32_t);  // !RR: last record read when > 0; -1 (bare, or !RSK's line found): a read error ends the data
KV_JOB_STATE(nfilc, int32_t);  // !FILTER: filter field (its record column + 1 once the data stage has run); 0 none
KV_JOB_STATE(nselv, int32_t);  // !SELECT value, 0 with a quoted text; the data reader then holds a record's verdict
KV_JOB_STATE(nselsl, int32_t);  // length of the quoted !SELECT / !EXCLUDE text in workch::selectstrg
KV_JOB_STATE(excfilter, int32_t);  // !EXCLUDE value, 0 none
KV_JOB_STATE(aselv, int32_t);  // -99 from the data-file line; the data stage: the current record's filter field value
KV_JOB_STATE(kfldcrssvldtn, int32_t);  // !KCV: folds of k-fold cross-validation, 0 none (cleared when it cannot run)
KV_JOB_STATE(csv, int32_t);  // !CSV: 1 comma-separated; the data reader makes it 2 (blanks), 12 (";"), 0 (no comma)
KV_JOB_STATE(mvinclude, int32_t);  // !MVINCLUDE value; -1 !MVREMOVE / !MVE, -2 !MVM: the design's missing values
KV_JOB_STATE(noscratch, int32_t);  // !NOSCRATCH: 1 keeps the records in memory, 2 or more on a named .scr file
KV_JOB_STATE(dnoscratch, int32_t);  // unused in this build: nothing writes or reads it
KV_JOB_STATE(slnform, int32_t);  // !SLN: form of the .sln file (0 takes !TXT's)
KV_JOB_STATE(yhtform, int32_t);  // !YHT: form of the .yht file (0 takes !TXT's)
KV_JOB_STATE(txtform, int32_t);  // !TXT: form of the text result files whose own qualifier is absent
KV_JOB_STATE(tabform, int32_t);  // !TAB: form of the .tab file (0 takes !TXT's)
KV_JOB_STATE(pvsform, int32_t);  // !PVS: form of the .pvs file (0 takes !TXT's)
KV_JOB_STATE(vrb, int32_t);  // !VR: > 0 writes the .vrb file (report)
KV_JOB_STATE(datsum, int32_t);  // !SUM: > 0 writes the data summary (set-up's equations step); 0 at cycle start
KV_JOB_STATE(prdata, int32_t);  // !PRINT: the data records printed to the .kvp file
KV_JOB_STATE(pscore, int32_t);  // !SCO: > 0 writes the scores after the fit
KV_JOB_STATE(cinv, int32_t);  // !CINV: writes C inverse's sparse part to the .cii file, all or one term's cells
KV_JOB_STATE(prntcdet, int32_t);  // !CD: > 0 prints the determinant of C after each iteration
KV_JOB_STATE(writedesign, int32_t);  // !DES: > 0 writes the design-matrix file (set-up)
KV_JOB_STATE(binres, int32_t);  // !RES: residual file after the fit, .srs; 2 (made -1) the double-precision .drs
KV_JOB_STATE(akaike, int32_t);  // !AKA: lets the information criteria print after the fit
KV_JOB_STATE(minin, int32_t);  // !SCR: > 0 runs the report's model screen, which leaves the minimum size used
KV_JOB_STATE(mxin, int32_t);  // !SMX: handed to the model screen with !SCR
KV_JOB_STATE(maxit, int32_t);  // !MAXIT: the iteration limit, reached through foundation/iterlimit.h (the qualifier table stores it)
KV_JOB_STATE(update, int32_t);  // !SLOW / !UPD: the slow-update setting handed to each pass
KV_JOB_STATE(aising, int32_t);  // !AISING: 0 stops on a singular AI matrix; the analysis copies the update's answer
KV_JOB_STATE(xfaaipenalty, int32_t);  // !AIPENALTY: the XFA AI penalty (10 unless given, 0 made -1); the .rsv may restore it
KV_JOB_STATE(oscillate, int32_t);  // !OSC: the oscillation check of the parameter history (analysis/keepgm.h)
KV_JOB_STATE(glmminloop, int32_t);  // !GLM: GLMM inner-loop count (cycle_loop.cpp), at least 1 once the analysis starts
KV_JOB_STATE(impute, int32_t);  // !IMPUTE + !RBGIBBS: the imputation setting, 0 none
KV_JOB_STATE(imregress, int32_t);  // !IMR: the imputation's regression setting
KV_JOB_STATE(nopt, int32_t);  // !DENSE: dense-equation limit; the set-up's equations step leaves dense equations + 1
KV_JOB_STATE(gdense, int32_t);  // !GDENSE; the set-up's equations step leaves the dense equations it adds (0 none)
KV_JOB_STATE(gkrige, int32_t);  // !GKRIGE: the !PVAL points of a two-coordinate fac( term take part (setup/equations.cpp)
KV_JOB_STATE(blup, int32_t);  // !BLUP: solver, 4 and up iterative; the set-up packs the limit into it (optslot::solver)
KV_JOB_STATE(nocheck, int32_t);  // !NOC: read from the line, used by nothing in this build
KV_JOB_STATE(sortmd, int32_t);  // !SORT / !EQO: equation ordering method (3 by default)
KV_JOB_STATE(submod, int32_t);  // !SM: the sub-model in use, 0 none; the imputation steps it through 1..impmod
KV_JOB_STATE(section, int32_t);  // !SECTION (or the residual line's !SEC): field of the residual sections, 0 none
KV_JOB_STATE(rowfac, int32_t);  // !ROWFAC (or the residual line's !ROW): field of the spatial rows, 0 none
KV_JOB_STATE(colfac, int32_t);  // !COLFAC (or the residual line's !COL): field of the spatial columns, 0 none
KV_JOB_STATE(idlev, int32_t);  // !IDLIM: largest default residual dimension modelled ID rather than AR1 (at least 1)
KV_JOB_STATE(ngmcon, int32_t);  // !VCC (or !CON): constraint lines to read; the set-up counts them down, then sets 1
KV_JOB_STATE(keep, int32_t);  // !KEE / !ASMV / !ASUV: records with missing responses; the data stage settles it
KV_JOB_STATE(forcer, int32_t);  // !REP: with ifault, decides whether a fault ends the iteration (cycle_loop.cpp)
KV_JOB_STATE(varscale, int32_t);  // 1 variance form (!FIX, !VAR, !SIG), -1 or -r gamma form (!GAM); structures set 2
KV_JOB_STATE(kenwrd, int32_t);  // !DDF / !KEN: denominator-df method (6 bare); the analysis settles it, Wald clears it
KV_JOB_STATE(kenadj, int32_t);  // !KADJ (test mode only): the analysis puts the adjustment's workspace word in it
KV_JOB_STATE(dfadj, int32_t);  // !DF: degrees-of-freedom correction, reconciled with !ADJ
KV_JOB_STATE(typeiii, int32_t);  // !TYP / !FA / !FC: kind of Wald F tests; the Wald report reuses it for its area size
KV_JOB_STATE(aodev, int32_t);  // !AOD (also on the model line): the terms 1..aodev left out and refitted one by one
KV_JOB_STATE(extra, int32_t);  // !EXT: iterations still to run after convergence (HGLM, markers set theirs)
KV_JOB_STATE(knots, int32_t);  // !KNOTS: default knot points of a spline (50 when under 3 on the data-file line)
KV_JOB_STATE(ppoints, int32_t);  // !PP (21 by default): read from the line, used by nothing else in this build
KV_JOB_STATE(plotx, kv::Fixed1<int32_t, 25>);  // !X: x field of each data-plot slot
KV_JOB_STATE(ploty, kv::Fixed1<int32_t, 25>);  // !Y: y field of each data-plot slot
KV_JOB_STATE(plotg, kv::Fixed1<int32_t, 25>);  // !G: grouping field of each data-plot slot
KV_JOB_STATE(plotj, kv::Fixed1<int32_t, 25>);  // !JO / !J: join switch of each data-plot slot (lines rather than points)
KV_JOB_STATE(nxyplt, int32_t);  // data-plot slots in use (!JO, !X ... on qualifier lines)
KV_JOB_STATE(vgsectors, int32_t);  // !VGS: sectors of the polar variogram
KV_JOB_STATE(iform, kv::Fixed1<int32_t, 1000>);  // !FORMAT: the field table of a fixed-column data file, two words per item
KV_JOB_STATE(eqhigh, kv::Fixed1<int32_t, 6>);  // !LAST / !HIGH: up to three (term, count) pairs for the ordering
KV_JOB_STATE(hdist, int32_t);  // !HD: HGLM distribution code (0 takes the response's)
KV_JOB_STATE(hlink, int32_t);  // !HL: HGLM link code (0 takes the response's)
KV_JOB_STATE(hg, kv::Fixed1<int32_t, 10>);  // !HG: HGLM terms (word 1 the HSection factor)
KV_JOB_STATE(nhsect, int32_t);  // HGLM sections: !HG terms read, then the levels of the HSection factor
KV_JOB_STATE(fown, int32_t);  // word of the !FOWN F-test store in the workspace, 0 none
KV_JOB_STATE(holdgam, int32_t);  // !HO: 32-bit element where the hold list starts, 0 none
KV_JOB_STATE(zeroeqns, int32_t);  // !ZERO: start of the chain of equations set to zero, 0 none
KV_JOB_STATE(selindex, int32_t);  // !GINDEX (!SELIND): second word of its block (count, number, 40 values)
KV_JOB_STATE(kpoint, int32_t);  // knot-point values a spline's list holds (!SPL on a qualifier line)
KV_JOB_STATE(ncspln, int32_t);  // splines and !MBF / !FAM bases declared (their entries in kzbkey)
KV_JOB_STATE(kzbkey, kv::Fixed1<int32_t, 750>);  // three words per basis: where its values and maps lie
KV_JOB_STATE(ncz, int32_t);  // columns of the last !MBF file (levels with !FAC), the largest code of a !FAM file
KV_JOB_STATE(nux, int32_t);  // rows of the last !MBF file, the codes read from a !FAM file

// ---- The job set-up: response line, model terms, equations and structures (setup, varstruct) ----
KV_JOB_STATE(distbn, int32_t);  // distribution code of the response (glmfamily.h; 1 at cycle start and on the model line)
KV_JOB_STATE(link, int32_t);  // link code of the response (glmfamily.h; 1 at cycle start and on the model line)
KV_JOB_STATE(dist2, int32_t);  // distribution code of the second response (1 by default)
KV_JOB_STATE(link2, int32_t);  // link code of the second response (1 by default)
KV_JOB_STATE(distrib, int32_t);  // !GLM on the model line: > 0 makes the job a GLM for analysis of deviance
KV_JOB_STATE(linkvec, int32_t);  // !LIN on the model line: read, used by nothing in this build
KV_JOB_STATE(glmmargin, int32_t);  // !MAR on the model line: -1 marginal GLMM, else a random factor ignored (0 none)
KV_JOB_STATE(thrlevels, int32_t);  // thresholds of a cumulative multinomial response (!MUL, !THR ...); 1 otherwise
KV_JOB_STATE(ntrthr, int32_t);  // levels summed over the responses, before the threshold case
KV_JOB_STATE(quadgf, int32_t);  // !QUA: grouping factor of the GLMM quadrature, 0 none
KV_JOB_STATE(qpoint, int32_t);  // !NQP: GLMM quadrature points, 20 with a bare !NQP, else 10
KV_JOB_STATE(zcol, int32_t);  // !ZCO: random effects per quadrature group, 1 or 2
KV_JOB_STATE(nqp, int32_t);  // quadrature points over all of them: qpoint, or its square for zcol 2
KV_JOB_STATE(offset, int32_t);  // !OFF: offset field of a GLM, 0 none
KV_JOB_STATE(censor, int32_t);  // !CEN: censoring field, 0 none (link 8)
KV_JOB_STATE(ncol, int32_t);  // weight column of the first response (!WT on the response or the residual line), 0 none
KV_JOB_STATE(ncol2, int32_t);  // weight column of the second response, 0 none
KV_JOB_STATE(ncolv, int32_t);  // weight field of the first response
KV_JOB_STATE(ncolv2, int32_t);  // weight field of the second response
KV_JOB_STATE(nwfac, int32_t);  // slot of the weight fields in facode::plusnn; used by nothing else in this build
KV_JOB_STATE(resitype, int32_t);  // residual type of the .yht file: 1 !DEV, 2 !PEA, 3 !RES, 4 !WOR; 0 default
KV_JOB_STATE(pvtype, int32_t);  // kind of fitted value of the .yht file: as resitype, 3 !PVR, 4 other !PV; 0 default
KV_JOB_STATE(nycol, int32_t);  // record column of the first response + 1
KV_JOB_STATE(nfactp, int32_t);  // terms of the linear model (0 at the start of each job)
KV_JOB_STATE(neword, kv::Fixed1<int32_t, 7500>);  // factor-table entry of each model term, in the model's order
KV_JOB_STATE(impmod, int32_t);  // sub-models of the model (largest sub-model number of the terms), 0 none
KV_JOB_STATE(submdl, int32_t);  // 1 when a term belongs to a sub-model
KV_JOB_STATE(subeqn, int32_t);  // minus the equations of the sub-model-1 terms the G completion removed (0 or less)
KV_JOB_STATE(neq, int32_t);  // equations of the mixed-model equations
KV_JOB_STATE(neqd, int32_t);  // dense equations
KV_JOB_STATE(neqdf, int32_t);  // dense equations of the fixed part (neqd before !GDENSE's; G structures may lower it)
KV_JOB_STATE(ngamma, int32_t);  // variance parameters in facode::gammas
// The first random variance parameter; the set-up's closing step adds
// kFirstRandomMark when more than two parameters follow it (read modulo the
// mark wherever the parameter number is wanted).
KV_JOB_STATE(nfrstg, int32_t);
inline constexpr int32_t kFirstRandomMark = 1000;
KV_JOB_STATE(gmcon, int32_t);  // workspace word of the constraint coefficients (1 at cycle start)
KV_JOB_STATE(gmkeep, int32_t);  // workspace word of the parameter-history table (analysis/keepgm.h)
KV_JOB_STATE(nsect, int32_t);  // sections of the residual structure (0 at the start of each job)
KV_JOB_STATE(nspat, int32_t);  // spatial components of each residual section (2 by default)
KV_JOB_STATE(nstruc, int32_t);  // variance structures in the structure table (first the room reserved for them)
KV_JOB_STATE(tyfact, int32_t);  // integer word of the table of term types
KV_JOB_STATE(kstruc, int32_t);  // integer word of the structure table
KV_JOB_STATE(lstruc, int32_t);  // words of one structure record (kv::StructEntry::kWords)
KV_JOB_STATE(ksect, int32_t);  // integer word of the section table
KV_JOB_STATE(kag, int32_t);  // words of the spatial coordinate area ((nspat + 1) * nrow), 0 none
KV_JOB_STATE(kgeq, int32_t);  // integer word of the table of equated parameters
KV_JOB_STATE(strucstrgs, kv::Fixed1<int32_t, 11>);  // positions of the saved structures named in workch::strucstrg
KV_JOB_STATE(rinvflag, int32_t);  // R-inverse flag settled by the structure close-out (optslot::kRInverse)
KV_JOB_STATE(ginvflag, int32_t);  // G-inverse flag settled by the structure close-out (optslot::kGInverse)
KV_JOB_STATE(mvmeth, int32_t);  // missing-response policy: 0 until settled, -1 or -2 (datarecords.cpp), or the mv term
KV_JOB_STATE(kwtcol, int32_t);  // weight columns per record in the record store: 1, 2 for a threshold response

// ---- The data stage: records, design rows and bases (setup/datarecords.cpp, design.cpp; datain, design) ----
KV_JOB_STATE(nrow, int32_t);  // rows of the design (one per data record used)
KV_JOB_STATE(nobs, int32_t);  // data records retained
KV_JOB_STATE(mrow, int32_t);  // data records stored (facode::lcount), then the design's rows (header step)
KV_JOB_STATE(nrecsrc, int32_t);  // grid completion: records read, those it inserted included; -1 or 0 when none
KV_JOB_STATE(lyxz, int32_t);  // workspace mark after the bases (aidsum), which the design step moves on
KV_JOB_STATE(actrow, int32_t);  // rows of the fitted-value tables: the quadrature's zcol(zcol+1)/2, then nrow

// ---- The analysis: the iteration and what the fit leaves (analysis) ----
KV_JOB_STATE(nit, int32_t);  // iteration number; until the design is built, !SAV: the binary copy of the data
KV_JOB_STATE(nfault, int32_t);  // fault of the analysis, a count or a code (3: LogL not finite); the job driver reads it
KV_JOB_STATE(change, int32_t);  // the update's change figure, then the convergence test's
KV_JOB_STATE(nadj, int32_t);  // parameters the update restrained
KV_JOB_STATE(nwv, int32_t);  // working variables of the pass: the order of the AI matrix
KV_JOB_STATE(nedf, int32_t);  // error degrees of freedom of the pass
KV_JOB_STATE(nsing, int32_t);  // singularities of the pass
KV_JOB_STATE(necode, int32_t);  // missing-value patterns of the pass (0 at cycle start)
KV_JOB_STATE(knneg, int32_t);  // singularities already reported (the sub-model equations left out at the start)
KV_JOB_STATE(aiopt10, int32_t);  // code of the flag character after the iteration line: 32 blank, plus the US changes
KV_JOB_STATE(nbends, int32_t);  // US updates modified to stay positive definite, summed over the iterations
KV_JOB_STATE(locgm, int32_t);  // parameter history: column last written (0 from the set-up)
KV_JOB_STATE(wrapgm, int32_t);  // parameter history: 0 until the ring wraps, then 6
KV_JOB_STATE(aodadd, int32_t);  // workspace word of the analysis-of-deviance area, 0 none
KV_JOB_STATE(marglm, int32_t);  // equations the GLM working variable is based on (neqdf marginal, neq else)
KV_JOB_STATE(nfactd, int32_t);  // dense model terms (those whose equations lie below neqdf)
KV_JOB_STATE(lpv, int32_t);  // workspace word before the responses the report keeps per active row, 0 none

// ---- Predictions (predict, and the analysis's prediction steps) ----
KV_JOB_STATE(npred, int32_t);  // prediction statements
KV_JOB_STATE(nptabl, kv::Fixed1<int32_t, 1800>);  // prediction statement records, 18 words each (predict/request.h)
KV_JOB_STATE(npfact, kv::Fixed1<int32_t, 8000>);  // prediction factor records, 8 words each; the set-up stacks terms at its tail
KV_JOB_STATE(nfinmd, int32_t);  // factor records of the model's base block at the head of npfact
KV_JOB_STATE(plotop, kv::Fixed1<int32_t, 4100>);  // plot options of each prediction statement
KV_JOB_STATE(lpvals, int32_t);  // next free element of workdp::pvals (the real pool)
KV_JOB_STATE(livals, int32_t);  // next free element of ivals (the integer pool)
KV_JOB_STATE(lenpd, int32_t);  // nodes of the prediction design pool in use
KV_JOB_STATE(mxlenpd, int32_t);  // upper bound of the prediction design pool (the analysis sizes it)
KV_JOB_STATE(npvals, int32_t);  // predictions of the statements laid out so far
KV_JOB_STATE(lenprc, int64_t);  // words of the prediction variance table (64-bit: n predictions need n(n+1)/2)
KV_JOB_STATE(parla, int32_t);  // the parallel field of the prediction statement being printed
KV_JOB_STATE(pspace, int32_t);  // !PS of the PREDICT statements: smaller prediction tables are dense

}  // namespace workin
