// Eigenvalues and leading eigenvectors of a small dense symmetric matrix.
//
// Householder reduction to tridiagonal form, eigenvalues by Sturm-sequence
// bisection (to a relative bracket of 1e-6), one step of inverse iteration
// per wanted vector and back-transformation; the vectors of eigenvalues that
// agree to that accuracy are made orthogonal to each other.  Used by the US
// check and repair, the XFA rotation and the US to XFA conversion; the work
// space comes from the caller (a group of equal eigenvalues takes 3n reals
// of its own).
#pragma once

#include <cstdint>

#include "foundation/views.h"

// in      n (order), nm (leading dimension, nm >= n), m (|m| vectors wanted;
//         m >= 0 results largest first, m < 0 smallest first)
// in/out  a: nm x n, column-major, both triangles read; on return its first
//         |m| columns hold the unit eigenvectors of w(1..|m|)
// out     w: n eigenvalues in the chosen order
// out     z: nm x |m|, the eigenvectors each times sqrt(|w(j)|)
// work    d, e: the tridiagonal form; w3, w4: bisection bounds, unordered
//         eigenvalues and the factors of the inverse iteration (n each)
// out     ierr: 0 done; 1 the matrix holds a value that is not finite
//         (nothing else is set)
void zkvvev(int32_t n, int32_t nm, int32_t m, kv::RealView a, kv::RealView w, kv::RealView z,
            kv::RealView d, kv::RealView e, kv::RealView w3, kv::RealView w4, int32_t& ierr);
