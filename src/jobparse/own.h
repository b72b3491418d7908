// The OWN variance-model exchange with a program the user supplies.
//
// Before each iteration the analysis hands aidown the current parameters of
// an OWN structure component; aidown writes them to <base><letter>.own, runs
// the user's program through the shell with <base><letter> as its one
// argument (quoted: the program word is the job's, the file name is only
// data), and reads the
// structure matrix G and its derivatives back from <base><letter>.gdg.
// aigetown reads the program's name (and other names) after a qualifier.
//
// aidown writes the .own file and reads the .gdg file on stream 21, writes
// failure reports to the listing (stream 7) and, when the log stream is 19,
// tracing lines to the log.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/text.h"
#include "foundation/views.h"

// One exchange with the user's program.
//  in-out parameters: the component's npar variance parameters, replaced
//         by the values the program writes back;
//  in     npar, order (r of the matrices);
//  in-out control: written to the file and replaced by the value read back;
//         it also chooses the file letter ("A" for 0);
//  out    matrices: npar + 1 matrices of b values one after the other
//         (G, then the derivative for each parameter): b = r for the
//         diagonal form (|form| = 2), r(r+1)/2 (packed lower triangle,
//         row by row) otherwise;
//  out    model: 8 for the diagonal form, else 9; form: the .gdg form field;
//  in     base: the job's base name (first 60 characters used);
//         program: the user's program (its name up to the first blank);
//         logstream: tracing lines go to the log only when it is 19;
//  out    fault: 4 on failure.
// Returns 0, or 1 on failure.  The .gdg file is removed before the program
// runs, and a program that cannot be started or ends with a non-zero exit
// status is a failure, so that results of an earlier run are never read.
int32_t aidown(kv::RealView parameters, int32_t npar, int32_t& control, int32_t order,
               kv::RealView matrices, int32_t& model, int32_t& form, const kv::Text<200>& base,
               const kv::Text<80>& program, int32_t logstream, int32_t& fault);

// Reads the name that follows the qualifier at the start of text (length
// characters) into name (namelength characters, blank-padded) and blanks the
// qualifier's word and what was read.  A qualifier followed by nothing, by
// the next qualifier or by a comma leaves name unchanged; a quoted name may
// hold blanks.
void aigetown(char* text, char* name, int32_t length, int32_t namelength);

template <int N>
void aigetown(char* text, kv::Text<N>& name, int32_t length) {
  aigetown(text, name.data(), length, N);
}

namespace own_exchange {

// The exchange files' name without extension: the base name up to its first
// blank (60 characters at most), less a final 4-character extension when the
// name is longer than 5 characters, and the letter of control.  Empty when
// the base name starts with a blank or the control value gives no letter.
std::string file_stem(const kv::Text<200>& base, int32_t control);

// A Fortran-like fixed-field read of one real in Dw.d form: blanks are
// ignored (an all-blank field is 0) and a value written without a decimal
// point has its last d digits taken as decimals.  False when the field does
// not hold a number.
bool read_fixed_real(std::string_view field, int d, double& value);

}  // namespace own_exchange
