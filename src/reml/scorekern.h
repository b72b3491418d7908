// Score kernels: the REML scores of one structure component's parameters
// from its matrix of sums of squares and products S.
//
//   zkvscm  adds Sigma^-1 S Sigma^-1 into M and tr(S Sigma^-1) into tr,
//           reading Sigma^-1 row by row through the structure code's row
//           service;
//   zkvsce  adds 1/2 tr(M dSigma/dtheta)/g - (q/2) T to the score of every
//           parameter of the component (or the special forms of two-half,
//           relationship and single-scale components).
//
// Before: the structure step has left the component and parameter handles
// and the trace vector T; the caller has formed S (and M).  After: only the
// score vector and the accumulators have changed.  Neither kernel keeps
// state or allocates.
#pragma once

#include <cstdint>

#include "foundation/records.h"
#include "foundation/views.h"

// The structure code's rows as the score routines reach them.
struct ScoreRows {
  kv::IntView struc;  // structure table, lstruc words per component
  int32_t lstruc = kv::StructEntry::kWords;
  kv::Int64View chandles;  // component records: six words each (matrix, inverse)
  kv::Int64View phandles;  // parameter records: six words each (dSigma, sandwich)
  kv::RealView store;      // where the handles point
  kv::ExtRecord::Table* lcainv = nullptr;
  kv::RealView relvals;  // relationship-matrix values
  kv::IntView relints;   // relationship-matrix integers
  // Scan pointers of sparse relationship rows: component k uses the slice
  // that starts after the orders of components 1..k-1.
  kv::IntView scan;

  kv::StructEntry entry(int32_t k) const { return kv::StructEntry(struc, k, lstruc); }
  kv::HandleTriple comp_matrix(int32_t k) const { return kv::MatrixHandle(chandles, k).matrix(); }
  kv::HandleTriple comp_inverse(int32_t k) const { return kv::MatrixHandle(chandles, k).inverse(); }
  kv::HandleTriple par_matrix(int32_t j) const { return kv::MatrixHandle(phandles, j).matrix(); }
  kv::HandleTriple par_sandwich(int32_t j) const { return kv::MatrixHandle(phandles, j).inverse(); }
  // Row r (1-based) of component k's matrix named by `triple`: values
  // scattered by column into val, columns in col(1..count).  Returns 0, or 1
  // with status set by the row service.
  int32_t row(kv::RealView val, kv::IntView col, int32_t& count, int32_t r, int32_t k,
              kv::HandleTriple triple, int32_t selector, int32_t relref, int32_t& status) const;
};

// Sigma^-1 S Sigma^-1 and tr(S Sigma^-1) for component k of order n.
//  in      s (packed n), inv: the handle triple of Sigma^-1
//  work    w (n reals), col (n integers), r (n*n reals: row i of Sigma^-1 in r((i-1)n+1..in))
//  in/out  tr (added to), m (packed n, added to)
// A zero diagonal element i of the product hands the elements (m, i) of
// the later rows whose diagonal is not zero the values S(m, i).
// Returns 0, or 1 when a row read failed (status set).
int32_t zkvscm(kv::RealView s, kv::RealView w, kv::IntView col, kv::RealView r, int32_t n,
               const ScoreRows& src, kv::HandleTriple inv, int32_t k, double& tr, kv::RealView m,
               int32_t& status);

struct SceArgs {
  int32_t model = 0;  // L, the component's model code
  int32_t q = 1;      // replicate count
  int32_t n = 0;      // dimension
  kv::IntView wvnum;  // score position of each parameter record
  kv::RealView score; // added to
  int32_t k = 0;      // the component
  int32_t k2 = 0;     // the relationship partner (read when L < 0)
  double g = 1.0;     // scale
  int32_t kfirst = 0; // the term's first component; partner k' is it, or k + 1 when it is k
  int32_t mode = 1;   // 1: m is Sigma^-1 S Sigma^-1; 4: m is S
  const ScoreRows* src = nullptr;
  kv::RealView trace;  // T, per parameter record
  int32_t p0 = 0;      // in/out: score position of the first parameter
  int32_t j = 0;       // in/out: its parameter record
  kv::RealView row;    // work: n reals
  kv::RealView m;      // M' (packed, halved diagonal)
  kv::IntView col;     // work: n integers
  bool debug = false;
  int32_t status = 0;
  int32_t unit = 0;
};

// Adds the component's scores.  Returns 0, or 1 after a failed row read or
// "Out of kilter in ZKVSCE " (a relationship component that does not match
// its partner).
int32_t zkvsce(SceArgs& a);
