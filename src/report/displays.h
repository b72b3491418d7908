// Displays of the report: the fitted variance matrix of a structure with its
// eigen analysis (matprt), the covariance tables of the solutions of a
// two-factor interaction (aiduus) and the points and trend plot of a fitted
// spline (strend).
//
// They run after the fit: matprt from the report driver once per structure
// with own parameters, after the dense block has received its first column;
// aiduus and strend from the solutions pass.  They read workch::smodel,
// worklg::resan and facode::debug; matprt writes the listing (stream 7) and
// the eigen analysis to the .res file (stream 11); aiduus and strend write
// the stream they are given.  Nothing else is left behind.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "foundation/views.h"

struct AidrptArgs;

// The routines of the graphics and structure code that the displays hand
// their matrices and tables to; tests put recorders in their place.
struct DisplayCalls {
  // Text variogram of a two-dimensional table of solutions: u holds nr
  // blocks (the levels of the first structure) of nc values (the second's).
  std::function<void(std::string_view label, std::string_view name, kv::RealView u, int32_t nr, int32_t nc)>
      s2dsvg;
  // Field plot of that table: q values fastest, r blocks.
  std::function<void(std::string_view label, std::string_view name, kv::RealView u, int32_t q, int32_t r)> plotres;
  // Eigen analysis of a packed matrix of order n, scaled by sigma2, to .res.
  std::function<void(kv::RealView packed, int32_t n, std::string_view model, std::string_view name, double sigma2)>
      eigen;
};
DisplayCalls& display_calls();
DisplayCalls default_display_calls();

// The structure display.
struct MatprtArgs {
  kv::RealView z;                    // the dense block; z(1) is the word at workdp::lxbase
  kv::RealView gammas;               // the variance parameters
  kv::IntView column;                // the structure's words of the structure table (16)
  std::array<int64_t, 6> descriptor{};  // (code, scale position, matrix position) for parts 1 and 2
  std::string_view name;             // 20 characters: "Residual" or the term's name
  double sigma2 = 1.0;               // the scale of the fit
};
void matprt(const MatprtArgs& a);

// Number of factors k of an extended factor-analytic display of order n
// with p parameters: the smallest k not below p / n with (n - k)(k + 1) >= p,
// searched up to n - 1; 0 when no such k exists.
int32_t xfa_factors(int32_t n, int32_t p);

// The two-way display of the solutions of an interaction term.
struct AiduusArgs {
  kv::RealView u;                    // n1 blocks of n2 solutions
  int32_t n1 = 0;
  int32_t n2 = 0;
  kv::IntView structab;              // the structure table
  int32_t lstruc = 16;               // words per structure
  int32_t stream = 11;
  int32_t z = 0;                     // the term's size code
  kv::RealView gammas;
  std::string_view name;             // 48 characters
  int32_t f = 0;                     // the term's number
};
void aiduus(const AiduusArgs& a);

// The values y of a spline: mode 0 the knot points (values only), mode b >= 1
// the fitted curve of group b (values when debugging, and the trend plot).
void strend(std::span<const double> y, int32_t stream, int32_t mode);

// The report driver's entry to matprt for structure s (see aidrpt_calls).
void matprt_section(AidrptArgs& a, int32_t s, std::string_view name);
// The solutions pass's entry to aiduus for term fk, first solution at word
// `first` of the workspace x, size code z.
void aiduus_term(kv::RealView x, kv::IntView structab, int32_t fk, int64_t first, int32_t z);
// The solutions pass's entry to the polar variogram of term fk (term = -fk)
// whose structure s is distance-based with registered coordinates: its
// effects from word `first` of the workspace x, its coordinates where its
// record says in `records` (the whole workspace).  Nothing for any other
// structure.
void term_variogram(kv::RealView x, kv::RealView records, kv::IntView structab, int32_t term, int32_t s,
                    int64_t first);
