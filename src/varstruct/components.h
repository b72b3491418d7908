// Structure components from model terms: newstr makes the structure-table
// record of one component (structure code, parameter count, initial values,
// type and constraint codes) from a model term; setstr splits a whole
// structure term into its components and makes their records, the
// section/row/column triple of an R structure, identity-block and trait
// records, and adds the structure's variance when none of its components
// carries one.
//
// Needs the term tables of the model parser, the data (co)variance matrix
// with its sentinel (starte) and the parameter vectors.  Leaves the records,
// the new parameters appended after workin::ngamma and, for R structures,
// possibly workin::varscale = 2.
#pragma once

#include <cstdint>

#include "foundation/records.h"
#include "foundation/views.h"
#include "varstruct/params.h"

namespace newstr_flags {
inline constexpr int32_t kR = 1;  // bit 1: the component belongs to an R structure
}

// Most components one structure term may have.
inline constexpr int32_t kMaxComponents = 10;

// One component from term t.
//  out  rec: the record (every field written)
//  in   t, the component's term; datamat, the data (co)variance matrix
//       (element 1 is v; US and ANTE components of the trait dimension
//       quarter it in place); refidx, when positive the parameter whose
//       value and constraint code are the defaults; sterm, the structure
//       term; par, the parameter vectors; flags, newstr_flags
//  out  ncorr: field 5
// Returns 0, or 1 when the parameters do not fit (workch::errtxt says so;
// nothing is appended).
int32_t newstr(kv::StructEntry rec, int32_t t, kv::RealView datamat, int32_t refidx,
               int32_t& ncorr, int32_t sterm, const varpar::Vectors& par, int32_t flags);

// The arguments of setstr.
struct SetstrArgs {
  kv::IntView table;        // the structure table (integer words)
  int32_t first = 1;        // record number of the structure's first record
  int32_t ld = kv::StructEntry::kWords;
  varpar::Vectors par;      // the parameter vectors
  kv::RealView datamat;     // data (co)variance matrix; v = element 1
  int32_t sterm = 0;        // the structure term
  int32_t flags = 0;        // newstr_flags
  int32_t* triple = nullptr;  // R: section, row, column (data column + 1), kept between calls
  int32_t refidx = 0;       // reference parameter (R: the section's residual variance)
  int32_t structno = 0;     // number of the structure (not used for the records)
  kv::IntView levels;       // level vector of the set-up (G: see below)
  // out
  int32_t nrec = 0;         // records made
  int32_t nvar = 0;         // variance counter
};

// Makes the records of one structure term, from record `first` of table on
// and never past the table's extent: a record that would not fit fails the
// call with "Overflow structure table".  A G structure that holds no
// variance-model, xfa, units, pedigree or user-matrix component makes no
// record (nrec 0): the caller sets it up itself.  A variance-model component
// of a G structure without an argument term stores minus the size of the
// structure term in levels(refidx).  Returns 0, or 1 with workch::errtxt
// set: more than kMaxComponents components, parameters or records that do
// not fit.
int32_t setstr(SetstrArgs& a);
