// The restart file (.rsv) and the equation-order file (.veo).
//
// aidcon writes the .rsv file after an iteration (write mode: every value
// with the layout of the model that produced it; at the first write of a job
// also the .veo file), and reads it back once when a job continues (read
// mode): stored values are taken for every parameter whose section, term
// and structure still match, a few related structure models are converted
// into the current one, and the stored equation order is retrieved when the
// model's fingerprint matches.
//
// Write mode: stream units::kRsv names the file (the job driver opened it);
// the whole content goes to a temporary name that is renamed into place,
// so an interrupted run never leaves a truncated restart file.
// Read mode: everything read goes into a staging copy that is committed
// only when the file was read whole; a failed read changes nothing.
//
// Reads facode::gammas, rgmstr, workin::neq, ngamma, nsect, nspat, nfactp,
// neword, nfrstg, nstruc, lstruc, ngmcon, dvmdlu, maxit, worklg::debug2,
// alphacommon::factor, helpfl, facode::nfact, flevel, smllcm::rlevel.
// Read mode writes facode::gammas, rgmstr (code B for a zero single value),
// the RP vectors, fatype of structure records, workin::xfaaipenalty,
// workdp::aiopt(AIL slot), workdp::stepsz, *ordkey and eqorder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/records.h"
#include "foundation/views.h"

struct AidconArgs {
  int32_t mode = 0;         // in: > 0 write (workin::neq); <= 0 read (-neq)
  kv::RealView gamwork;     // work: at least workin::ngamma + 1 reals
  kv::IntView termcode;     // in: per term position (equation order): 0 none,
                            //     1..10000 its single parameter, else
                            //     10000 x structures + first structure record
  kv::IntView structab;     // in/out: structure table (fatype)
  kv::IntView secttab;      // in: 3 words per section
  kv::IntView rplink;       // in/out: RP_GN
  kv::RealView rpscale;     // in/out: RP_scale
  int32_t rpstride = 0;     // in: passed through
  kv::IntView gamtype;      // in: parameter type codes
  int32_t sizekey = 0;      // in: workspace key of both files
  kv::IntView eqorder;      // in/out: 2 integers per equation (term, position)
  int64_t* ordkey = nullptr;  // in/out: equation-ordering value
  kv::IntView iwork;        // work: workin::neq integers
};

// 0 on success (also when the file is ignored or does not fit the model);
// 1 when reading failed (after "Notice: Failed to read .rsv file ...").
int32_t aidcon(AidconArgs& a);

// ---- The structure conversions of a continued run ---------------------------

struct RsvConversion {
  int32_t size = 0, npar = 0, model = 0;  // current record S, P, C
  int32_t ssize = 0, snpar = 0, smodel = 0;  // stored S', N', C'
  kv::RealView stored;    // in (may be overwritten): v(1..N')
  kv::RealView params;    // in/out: the record's parameters, position 1 = its first
  int32_t* penalty = nullptr;   // in/out: workin::xfaaipenalty
  int64_t* ailoading = nullptr; // in/out: the AIL option slot
  int32_t maxit = 0;
  std::string_view name;  // the term's name, for traces
  bool trace = false;     // worklg::debug2
  int32_t trace_unit = 6;
  int32_t log_unit = 6;   // workin::dvmdlu
};

// Converts the stored values into the current model when the pair of models
// is one of the known ones; otherwise takes nothing.  Returns true when the
// exact-restart flag of the reader is to be cleared.
bool rsv_convert(RsvConversion& c);

// ---- The equation-order file --------------------------------------------------

// The maximal runs of consecutive values of v(1..n), one line each
// ("first : last"), as the order trace writes them.
std::vector<std::string> order_runs(kv::IntView v, int32_t n);
