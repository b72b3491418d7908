// The dense reference in the form the parameter update sees it: the AI
// matrix and the REML score of a kvref model in the program's
// parameterisation, V = sigma^2 H(theta) with the residual scale profiled
// (sigma^2 = y'Py / nu) when the residual has a scale parameter and one
// trait, V = H(theta) otherwise; the scale's column then belongs to
// sigma^2 (working variable y) and its score is 0.  Positions are the
// reference parameters in order.
//
// Also the starting points of the update tests: each canned model with its
// responses drawn from its own V and its parameters moved to a point from
// which no step rule limits the dense Newton step.
#pragma once

#include <cstdint>
#include <vector>

#include "support/refmodel.h"

namespace updref {

struct ProgramForm {
  int32_t scale = 0;  // the profiled parameter, 0 for none
  double sigma2 = 1.0;
  kvref::Mat ai;      // I_A
  std::vector<double> score;
  std::vector<int32_t> types;  // type codes the update would see
  double loglik = 0.0;         // REML log-likelihood, the scale profiled
};

// Type codes: 3 for correlations, 4 for the covariances of US blocks, 1
// for the residual scale, 2 for the other variances.
std::vector<int32_t> types_of(const kvref::Model& m);
ProgramForm program_form(const kvref::Model& m, const std::vector<double>& theta);
// The dense Newton step I_A^-1 s (0 for the profiled scale).
std::vector<double> newton(const ProgramForm& p);
// Whether the step rules leave every parameter at its plain Newton value.
bool steps_within_rules(const kvref::Model& m);
// The canned model at its starting point (see above).
kvref::Model start_model(kvref::Canned c);
// The same from responses drawn with the seed, correlations shifted and the
// other variances (the residual scale excepted) multiplied by the factor.
kvref::Model start_model(kvref::Canned c, uint64_t seed, double shift, double factor);

// Two scalar random factors (5 and 4 levels, terms "a" and "b", parameters
// 2 and 3) over 40 records, with effects of variance 2.25 of both in the
// response, and the one-term model whose design joins both factors (term
// "ab", theta {1, 0.5}): the estimate a VCM tying the two terms must reach.
// The two-term model's theta is left to the caller.
struct TiedPair {
  kvref::Model two, one;
};
TiedPair tied_pair();

}  // namespace updref
