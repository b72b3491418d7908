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
#include <vector>

#include "foundation/records.h"
#include "foundation/views.h"

// The structure code's rows as the score routines reach them.
// Which row ScoreRows::row reads: row r of component k's matrix named by
// the handle triple, through the row service of relref with its selector.
struct RowRequest {
  int32_t r = 0;            // the row, from 1
  int32_t k = 0;            // the component
  kv::HandleTriple triple{nullptr};  // which of its matrices (matrix, inverse, derivative)
  int32_t selector = 0;     // passed to the row service
  int32_t relref = 0;       // the row service: the component's model code
};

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
  // The row q names: values scattered by column into val, columns in
  // col(1..count).  Returns 0, or 1 with status set by the row service.
  int32_t row(const RowRequest& q, kv::RealView val, kv::IntView col, int32_t& count, int32_t& status) const;
};

// Sigma^-1 S Sigma^-1 and tr(S Sigma^-1) for component k of order n, added
// to m and tr.  A zero diagonal element i of the product hands the elements
// (m, i) of the later rows whose diagonal is not zero the values S(m, i).
// Returns 0, or 1 when a row read failed (status set).
struct ScmArgs {
  kv::RealView s;                  // in: S, packed order n
  const ScoreRows* src = nullptr;  // in: where the rows of Sigma^-1 are read
  kv::HandleTriple inv{nullptr};   // in: the handle triple of Sigma^-1
  int32_t k = 0;                   // in: the component
  int32_t n = 0;                   // in: its order
  kv::RealView w;                  // work: n reals
  kv::IntView col;                 // work: n integers
  kv::RealView r;                  // work: n*n reals, row i of Sigma^-1 in r((i-1)n+1..in)
  kv::RealView m;                  // in/out: packed order n, added to
};
int32_t zkvscm(const ScmArgs& a, double& tr, int32_t& status);

// The work arrays of zkvscm for a component of order n, and a call's
// arguments over them.
struct ScmWork {
  std::vector<double> w, r;
  std::vector<int32_t> col;
  explicit ScmWork(int32_t n) : w(size_t(n) + 1), r(size_t(n) * size_t(n) + 1), col(size_t(n) + 1) {}
  // S (s) of component k (order n, Sigma^-1 through inv) into m.
  ScmArgs args(kv::RealView s, const ScoreRows& src, kv::HandleTriple inv, int32_t k, int32_t n, kv::RealView m) {
    return {.s = s,
            .src = &src,
            .inv = inv,
            .k = k,
            .n = n,
            .w = kv::RealView(w.data(), n, "w"),
            .col = kv::IntView(col.data(), n, "col"),
            .r = kv::RealView(r.data(), int64_t{n} * n, "R"),
            .m = m};
  }
};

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
