// The marker file: a table of genotypes by markers read into a bit-packed
// store in the workspace, the per-marker summaries, the initial weights and
// the registration of the marker-based relationship matrices.
//
// Before: the job driver has reset markercommon, put the expected marker
// count in markercommon::nmkrs, the file name in alphacommon::binfle, the
// marker-file line in alphacommon::line and the GRM's print name in the
// model print-name table.  After: the store lies from workdp::kyxz on (its
// positions in markercommon), the marker matrices are entries of
// kvr_constants::lcainv, and workdp::kyxz lies past all of it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "datain/kvsfile.h"
#include "foundation/views.h"

// getmarkers itself is declared with the other head readers in
// pedigree/standins.h, with the signature the job driver calls.

// The value of marker q for genotype p from the packed rows that begin at
// rows (markercommon::mkrdta): on [-1, 1] for coded storage, the stored real
// for 32-bit storage; kv::kMissing for an index out of range or a missing
// code.
double snp(int32_t p, int32_t q, const int32_t* rows);

// Alphanumeric marker labels of the current line from position pos on
// (1-based, on the separator that opens the labels), over the further
// pieces of an over-long record of stream unit, into markerlabels::mkrlabels.
// count (out): labels read.
void getmkrlabb(int32_t pos, int32_t unit, int32_t& count);

// Allocates markerlabels::mkrlabels with count entries; count comes back
// smaller when only a smaller array can be had.
void setmkrlab(int32_t& count);

// Debugging aid: writes "Abreak" and a to the screen when a equals b.
void abreak(int32_t a, int32_t b);

namespace kv::markers {

// The text histogram the marker summaries hand their counts to is the data
// summary's (one pointer, installed at program start; tests put a recorder).
using kv::datain::prhist;
using kv::datain::prhist_standin;

// Packs the code of marker j (1-based) into a row of 32-bit words, as the
// store holds it: word (j + sbits - 1) / sbits, bit offset smode (j mod sbits).
void pack_code(uint32_t* row, int32_t j, uint32_t code, int32_t smode, int32_t sbits);

// The code of marker j in a row.
uint32_t unpack_code(const uint32_t* row, int32_t j, int32_t smode, int32_t sbits);

}  // namespace kv::markers
