// The response part of the linear-model line: the responses, their GLM
// family and link, weights and residual types, and the line qualifiers of
// the threshold model, quadrature, offsets and censoring.
#pragma once

#include <cstdint>

namespace kv::setup {

// The residual scale (the section variance, the dispersion of a GLM) is to be
// estimated; off, it is held at workdp::ovdisp.  On by default only for
// normal traits with the identity link: a binomial or Poisson scale is 1
// unless a bare !DIS asks for it to be estimated.
inline bool residual_scale_estimated = false;

namespace aisetup {
// Family and link of one trait from the family word at position pos of the
// job line (the "!") and the link word after it, with a "!PHI" value after
// them; the words are blanked.  Any other word leaves everything unchanged.
void glmfam(int32_t pos, int32_t& family, int32_t& link, double& phi);
}  // namespace aisetup

}  // namespace kv::setup
