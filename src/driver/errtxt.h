// Error texts of fault codes and the error report of a failed cycle.
//
// The job set-up and the analysis leave a fault code in workin::ifault;
// seterrtxt turns it into the one-line error text and prterrtxt writes the
// report (the text, the stored messages, a dump of the model as far as it
// was set up) to the screen and the listing.  Neither stops the run.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/text.h"
#include "foundation/views.h"

// The text of fault code `code` (at most 58 characters).
std::string_view error_text_of(int32_t code);

// Puts the text of `code` into the first 60 characters of errtxt (padded;
// characters 61 to 120 stay).  Code 3020 also explains itself in the listing.
void seterrtxt(int32_t code, kv::Text<120>& errtxt);

// The model dump: what the job set-up has made so far.  Positions in xi
// count from 0, as the set-up records them.
struct ModelDump {
  int32_t nfactp = 0;      // model terms
  kv::IntView rlevel;      // per term: levels
  kv::IntView neword;      // per term: factor-table entry
  int32_t ksect = 0;       // section table start in xi
  int32_t nsect = 0;       // sections (three integers each)
  kv::IntView xi;          // the integer workspace
  int32_t tyfact = 0;      // factor-type table start in xi
  int32_t typesw = 0;      // > 0: print the TYPE line
  int32_t lstruc = 0;      // length of a structure record
  int32_t kstruc = 0;      // structure table start in xi
  int32_t nstruc = 0;      // structures
  int32_t nainv = 0;       // special structures
  int32_t ngamma = 0;      // variance parameters
  int32_t nfrstg = 0;      // > 0: list parameter values from nfrstg modulo its mark
  int32_t factsw = 0;      // -1: print the factor table
};

// The dump of what the blocks hold now (xi: the integer view the set-up's
// table positions count in).
ModelDump model_dump(kv::IntView xi);

// The error report of fault `code` with the text errtxt (first 60 characters).
void prterrtxt(int32_t code, std::string_view errtxt, const ModelDump& d);
