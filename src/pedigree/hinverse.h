// The inverse of the single-step relationship matrix H, which combines the
// pedigree's A-inverse with the inverse of a genomic relationship matrix G
// of the genotyped identities:
//   H-inverse = A-inverse + [0 0; 0 tau G-inverse - omega A22-inverse],
// A22 being the block of A (not of A-inverse) of the genotyped identities.
//
// Before: the pedigree's A-inverse is entry 1 of the matrix table (sparse),
// with its identifier table at workin::idbase (workin::nan identities of
// kind workin::pedalf); the GRM's inverse is a dense entry of its own.
// After: H-inverse is a sparse entry of its own, saved as _Hinv.sgiv.
// formhgiv itself is declared with the GIV reader that calls it (giv.h).
#pragma once

#include <cstdint>
#include <vector>

// The matrices of formhgivmat.  Sparse matrices are lower triangles by
// rows in identity order: row i holds cells ptr[i-1]+1 .. ptr[i] (ptr has
// n+1 entries from 0), columns ascending and ending with the diagonal.
struct HinvArgs {
  // in
  int32_t na = 0;                   // identities of the pedigree
  std::vector<int64_t> aptr;        // A-inverse
  std::vector<int32_t> acol;
  std::vector<double> aval;
  int32_t ng = 0;                   // genotyped identities
  std::vector<double> ginv;         // G-inverse, packed lower by rows (GRM row order)
  std::vector<int32_t> genotyped;   // identity of each GRM row (distinct, 1..na)
  double omega = 1.0, tau = 1.0;
  // out
  std::vector<int64_t> hptr;        // H-inverse
  std::vector<int32_t> hcol;
  std::vector<double> hval;
};

// Forms H-inverse: the non-genotyped identities are absorbed from omega
// A-inverse into the dense genotyped block (which becomes omega A22-inverse
// - tau G-inverse), and that block is subtracted from A-inverse's cells.
void formhgivmat(HinvArgs& a);
