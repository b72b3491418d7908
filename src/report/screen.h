// The regression screen of the dense fixed terms: every sub-model of those
// terms whose size lies in a range, with its regression and residual sums
// of squares, R-squared and adjusted R-squared, in the listing; each model
// that reaches the best adjusted R-squared so far also on the screen.
//
// Runs after the fit, from the report driver, once the dense block at
// workdp::lxbase has received its first column (the scale and the
// solutions; the rest is the inverse of the dense equations divided by the
// scale).  The models follow each other in a reflected Gray-code order, so
// that each differs from the last by a term or two and the inverse of its
// cross-product matrix is updated, not formed anew.  Leaves workin::minin at
// the minimum size used; the dense block is not changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/views.h"

struct AidrptArgs;

// What aiscrn reads.
struct ScreenInput {
  kv::RealView m;          // packed, order neqdf: (1,1) the residual variance, (i,1) the
                           // solutions, the rest the inverse dense equations over the scale
  int32_t neqdf = 0;       // dense equations with the response row
  int32_t nedf = 0;        // residual degrees of freedom of the fit
  kv::IntView neword;      // model term at each position in equation order
  kv::IntView noeff;       // its degrees of freedom
  kv::IntView rlevel;      // its number of equations
  kv::IntView nlev;        // per model term: 0 for an interaction (the report passes 1 for
                           // mu and the other terms of nlev 0 without components)
  int32_t minin = 1;       // in/out: the minimum model size
  int32_t mxin = 0;        // the maximum size (0: not given)
  int listing = 7;
  int screen = 6;
};
void aiscrn(ScreenInput& in);

// The screen proper, on the augmented cross-product matrix of the screened
// terms (response first, then the terms' equations in order).
struct ScreenProblem {
  std::vector<double> saved;     // packed, order 1 + sum of eqs; saved[0] = T
  std::vector<int32_t> terms;    // model term number of each screened term
  std::vector<int32_t> eqs;      // its number of equations
  std::vector<int32_t> df;       // its degrees of freedom
  int32_t total_df = 0;
  int32_t min_size = 0;
  int32_t max_size = 0;
  int listing = 7;
  int screen = 6;
};
// 1 complete, 2 singular initial model, 3 singular when a term enters,
// 4 singular when a term leaves.
int32_t aiscreen(const ScreenProblem& p);

// The model generator: the subsets of nt terms whose size lies in
// [lo, hi], in reflected Gray-code order (term 1 the lowest bit).
struct ScrgenState {
  int32_t nt = 0, lo = 0, hi = 0;
  uint64_t index = 0;   // Gray-code index of the current model
  uint64_t mask = 0;    // its terms
  bool started = false;
  bool last = false;    // the current model is the last one
};
// Moves to the next model: drop and add receive the first term leaving and
// the first term entering (0 for none).  Returns the size of the new model,
// 0 for the last model, -1 when none remains.  The first call delivers the
// model of terms 1 to lo.
int32_t scrgen(ScrgenState& s, int32_t& drop, int32_t& add);

// Exchanges of blocks of a packed symmetric matrix of order n: moves the
// len rows and columns starting at `from` so that they start at `to`.
void smspvp(std::vector<double>& p, int32_t n, int32_t from, int32_t len, int32_t to);
// Removes the trailing k rows of the packed inverse P of order n: the
// inverse of the leading part is P11 - P12 P22^-1 P21.  False when P22 is
// singular.
bool smirev(std::vector<double>& p, int32_t n, int32_t k);
// Extends the packed inverse of a leading matrix A11 of order n by k
// trailing rows: cross(i, j) = A(n + i, j) for j <= n + i (packed rows of
// the new part, order n + k, rows n+1..n+k only).  False when the Schur
// complement is singular.
bool smifwd(std::vector<double>& p, int32_t n, int32_t k, const std::vector<double>& rows);

// Copies the screen's scratch lines to the listing, up to the end line.
void regqrt(int listing, std::vector<std::string>& scratch);

// The report driver's entry (see aidrpt_calls).
void aiscrn_section(AidrptArgs& a);
