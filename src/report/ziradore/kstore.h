// The K vectors of a ZIRADORE run: rows of coefficients stored under a label
// by the K statement and used by the M statement (k S k' products).
//
// The store is a fixed area of 1000 positions laid out in rows of
// maxklen + 1 positions: the row's length, then its values, then zeros.  The
// labels are kept apart from the component labels, so that a component list
// that grows cannot overwrite them.  The store lives for one .pin file.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "foundation/text.h"

namespace ziradore {

struct KStore {
  static constexpr int32_t kPositions = 1000;

  std::array<double, kPositions> a{};  // the rows, row i from position (i - 1)(maxklen + 1) + 1
  int32_t nk = 0;                      // vectors stored
  int32_t maxklen = 49;                // the longest vector a row holds
  int32_t maxk = 20;                   // the vectors the rows allow
  std::vector<kv::Text<48>> labels;    // label of vector i at labels[i - 1]

  int32_t row_length() const { return maxklen + 1; }
  // Position p (1: the length, 2..: the values) of row i.
  double& at(int32_t i, int32_t p);
  double at(int32_t i, int32_t p) const;
  int32_t length(int32_t i) const;
  // Value a of vector i; 0 beyond its length.
  double value(int32_t i, int32_t a) const;
};

// Re-lays the nk stored rows with rows of newlen positions (newlen above the
// present row length), last row first so that none is overwritten before it
// has moved; each row's positions beyond its values are cleared.  The caller
// has checked that nk * newlen fits in the store.
void remapkcoeff(KStore& k, int32_t newlen);

}  // namespace ziradore
