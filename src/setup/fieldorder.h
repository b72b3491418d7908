// Field order of the residual sections: the position values of every
// record along each dimension of an R structure gathered into sort keys
// (inspat), and a section's records put into the order its direct product
// implies, dimension 1 outermost (srtseq).
//
// Before: the records are in the record store and the record-order map is
// at workdp::key.  After: the section's entries of the map deliver its
// records in field order, or the listing says why they could not.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "foundation/views.h"

namespace kv::setup {

// Most dimensions a section may have.
inline constexpr int32_t kMaxSectionDims = 5;

// The sort-key area: one row of nspat + 1 reals per record, the position
// values of the dimensions and then the section value.
struct KeyRows {
  kv::RealView v;
  int32_t nspat = 1;
  int64_t offset = 0;  // rows before the first row of this view
  double& operator()(int64_t r, int32_t d) const { return v((offset + r - 1) * (nspat + 1) + d); }
  double& section(int64_t r) const { return (*this)(r, nspat + 1); }
  KeyRows from(int64_t rows_before) const { return KeyRows{v, nspat, offset + rows_before}; }
};

// Reads data record r into the record buffer (field c at
// smllcm::dvec(c + 1)).
using RecordFetch = std::function<void(int32_t r)>;

// Fills value d of the key rows e0 + 1 .. e0 + (mrow - r0) from source
// column c of records r0 + 1 .. mrow (with the section value of field
// section_field), or with the constant 1.0 when c is 0.  Returns the index
// of the last row filled.
int64_t inspat(KeyRows keys, int32_t d, int32_t c, int64_t e0, int64_t r0, int32_t mrow, int32_t section_field,
               const RecordFetch& fetch);

// Sorts section s of n records (its key rows, its part of the record-order
// map, a place array of n) into field order for the dimension sizes given.
// section_field > 0 asks for the section codes to be checked.  Returns 0,
// or 1 with fault set and the reason on the listing.
int32_t srtseq(KeyRows keys, std::span<const int32_t> sizes, int32_t n, kv::IntView map, kv::IntView place,
               int32_t section_field, int32_t s, int32_t& fault);

}  // namespace kv::setup
