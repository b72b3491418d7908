// What the variance-header step leaves for the later steps of the set-up
// beyond the blocks, and the fault of a workspace position that does not
// fit the 32-bit word that must hold it.
#pragma once

#include <cstdint>
#include <string>

#include "setup/steps.h"

namespace kv::setup {

// How the variance structures are given: 1 on the RESIDUAL line, by a "VC"
// or "VS" directive, or through an xfa-type term of the model; -1 when the
// old-syntax header line was parsed; 0 before the header step has run.
inline int32_t header_state = 0;

// The number of G structures that the header line announces.
inline int32_t gstruct_count = 0;

// The free integer space below the record store (32-bit words), as the
// data-record step works it out; the design step updates it.
inline int64_t free_int_space = 0;

// Puts v into a 32-bit word; when it does not fit, the workspace fault 6
// with its standard text, and false.
bool fits_32(int64_t v, int32_t& out);

// The standard text of a fault code into workch::errtxt (through the job
// driver when it has handed its routine down).
void set_fault_text(int32_t code);

// A structure line that cannot stand: " Error: <place>: <what>." on the
// screen and in the listing, and the same as the text the set-up ends
// with; place is that of the line ("trial.kv line 7").  Returns the error
// exit.
Step refuse_structure_line(const std::string& what, const std::string& place);

}  // namespace kv::setup
