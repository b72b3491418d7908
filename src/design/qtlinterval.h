// Interval coefficients of a QTL term: the weights of the flanking markers
// of a putative locus on a linkage group, from Haldane's map function.
//
// Before: the linkage group's marker positions (Morgans, ascending) and its
// end are known.  After: the marker indices and the two coefficients that
// the model-term set-up stores in the term's components (single precision,
// in integer slots) and shows in the data summary.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

struct QtlCoefficients {
  int32_t left = 0;   // marker carrying cl (1-based within the group), 0 when none
  int32_t right = 0;  // marker carrying cr, 0 when none
  float cl = 0.0f;
  float cr = 0.0f;
};

inline constexpr std::string_view kQtlOffGroup = "qtl() location not on linkage group";

// in   positions (the group's markers), group_end, x (the location), unset
//      (the sentinel of a location not given)
// out  c; returns 1 when x lies off the group (negative or past its end),
//      else 0.  An unset location gives the coefficients 0 and 0.
int32_t qtl_interval(const std::vector<double>& positions, double group_end, double x, double unset,
                     QtlCoefficients& c);

// A single-precision real held in a 32-bit integer slot of the term table.
int32_t real_in_slot(float v);
float slot_real(int32_t slot);
