// The response part of the linear-model line: the responses, their GLM
// family and link, weights and residual types, and the line qualifiers of
// the threshold model, quadrature, offsets and censoring.
#pragma once

#include <cstdint>

namespace kv::setup {

// The dispersion of the GLM is held at its value rather than estimated.
inline bool ovdisp_fixed = false;

namespace aisetup {
// Family and link of one trait from the family word at position pos of the
// job line (the "!") and the link word after it, with a "!PHI" value after
// them; the words are blanked.  Any other word leaves everything unchanged.
void glmfam(int32_t pos, int32_t& family, int32_t& link, double& phi);
}  // namespace aisetup

}  // namespace kv::setup
