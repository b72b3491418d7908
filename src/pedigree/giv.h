// Reading a user's relationship matrix (a GRM file, inverted here) or its
// inverse (a GIV file) into the job, in any layout of givfiles.h.
//
// getgiv finds the file named in alphacommon::binfle (or its twin under
// another extension), reads it with the qualifiers of the current job line
// alphacommon::line, checks it, inverts a relationship matrix, takes the
// log-determinant of the relationship matrix, stores the inverse behind
// workdp::kyxz and records it in kvr_constants::lcainv as entry
// workin::nainv, and saves it as a file when asked.  A file that breaks its
// layout, or that does not fit in the workspace, is refused with the error
// report: then no entry is recorded, no file is saved, and workin::nainv,
// the matrix counter and the used length are as they were.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/views.h"

// The matrix reader.
//  in/out  counter: the job's count of relationship matrices (echoed in the
//          " * GRM " lines), raised by one for a matrix stored
//  in      unit: the stream to open the file on (workin::lubdat)
//  in/out  kyxz: the last workspace word in use (workdp::kyxz)
//  in/out  x, xi: the workspace as reals (its whole extent, LENX words) and
//          the same memory as 32-bit integers
// Returns 0 when the matrix was stored, 1 when the reader failed (messages
// written; the file name is left at the head of the job line).
int32_t getgiv(int32_t& counter, int32_t unit, int64_t& kyxz, kv::RealView x, kv::IntView xi);

// As the job driver calls it: status 0 stored, 1 failed.  u and drvec are
// not needed (the reader takes its scratch from the workspace); n is LENX.
// The driver keeps no count of its own, so the counter is the number of
// relationship matrices recorded so far plus one (workin::nainv - 1).
void getgiv(int32_t& status, int32_t lubdat, kv::IntView u, kv::IntView xi, int64_t& kyxz, kv::RealView x,
            kv::RealView drvec, int64_t n);

// A real value for a qualifier found by plain search: text is the 24
// characters of the job line from the qualifier on.  From the first blank
// on, blanks, "=" and letters are passed over; "!" or another character
// below "+" gives deflt; otherwise the number there (echoed to the screen).
double realarg(std::string_view text, double deflt);
// A file name for a qualifier found by plain search: text is the 100
// characters from the qualifier on; the name after the first blank (and any
// further blanks or "="), up to the next blank; blank when "!" comes first
// or no blank ends it.
std::string textarg(std::string_view text);

// The H-inverse from the pedigree inverse and the inverted GRM just recorded
// as entry ginv: forms it, records it and saves it as _Hinv.sgiv.
//  in   idfile: the HINV identifier file, hskip its header lines; omega,
//       tau: the weights; ginv: the entry of the GRM's inverse; grmfile: the
//       GRM file's name (it names the H-inverse and its file)
//  in/out kyxz, x, xi: the workspace as for getgiv; counter as for getgiv
// Returns 0, or 1 when it failed (its messages written).  (hinverse.cpp)
int32_t formhgiv(const std::string& idfile, int32_t hskip, float omega, float tau, int32_t ginv,
                 const std::string& grmfile, int32_t& counter, int64_t& kyxz, kv::RealView x, kv::IntView xi);
