// Conversion of an unstructured (US) covariance matrix into the parameters
// of an XFA component, so that an XFA fit can start from a US fit: the
// loadings are the leading eigenvectors scaled by the square roots of their
// eigenvalues, the specific variances what the loadings leave of the
// diagonal.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/views.h"

//  in      s: the US matrix of order p, packed lower triangle by rows
//  work    work: at least 2p^2 + 6p reals
//  in/out  out: p(k+1) reals: the p specific variances, then the p
//          loadings of factor 1, of factor 2, ...; what is not converted
//          keeps its value
//  in      k, the order of the XFA; name, the structure's name for Notices
// Only min(k, p) factors are converted; a factor whose eigenvalue is
// negative gets zero loadings; nothing is converted when p > 20 or the
// eigen decomposition fails.  Each of these stores a Notice.
void us2xfa(kv::RealView s, int32_t p, kv::RealView work, kv::RealView out, int32_t k,
            std::string_view name);
