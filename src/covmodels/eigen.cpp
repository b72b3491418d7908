// zkvvev: symmetric eigen decomposition of a small dense matrix.
//
// Before: the caller fills both triangles of A.  After: W holds every
// eigenvalue, A's leading columns and Z the wanted eigenvectors.  Eigenvalues
// are resolved to a relative bracket of 1e-6 of the scaled matrix, which is
// all the US check and the XFA code need.
#include "covmodels/eigen.h"

#include <cassert>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

struct Dense {
  kv::RealView a;
  int64_t nm;
  double& operator()(int64_t i, int64_t j) const { return a(i + (j - 1) * nm); }
};

// Householder reduction of the trailing part of A to tridiagonal form.  Each
// reflection vector u (u'u = 2) is kept below the diagonal of its column; a
// column that is already reduced keeps u = 0, the identity reflection.
void reduce(int32_t n, const Dense& A, kv::RealView e) {
  for (int64_t j = 1; j <= n - 2; ++j) {
    double ss = 0.0;
    for (int64_t i = j + 1; i <= n; ++i) ss += A(i, j) * A(i, j);
    const double s = std::sqrt(ss);
    if (s == 0.0) {
      // Nothing to annihilate: the column below the diagonal is already zero
      // and so is the reflection vector stored there.
      e(j + 1) = 0.0;
      continue;
    }
    const double lead = A(j + 1, j);
    const double sgn = lead >= 0.0 ? 1.0 : -1.0;
    // The reduced element is -sgn*s; its sign must match u's for the
    // eigenvectors of T to transform back correctly (also when lead is 0).
    e(j + 1) = -sgn * s;
    const double u1 = std::sqrt(1.0 + std::fabs(lead) / s);
    A(j + 1, j) = u1;
    for (int64_t i = j + 2; i <= n; ++i) A(i, j) = A(i, j) * sgn / (s * u1);

    // p := A u on the trailing block, K := u'p/2, q := p - K u,
    // A := A - u q' - q u'.  p and then q live in row j right of the
    // diagonal (upper triangle), which no later step reads.
    for (int64_t r = j + 1; r <= n; ++r) {
      double sum = 0.0;
      for (int64_t c = j + 1; c <= n; ++c) sum += A(r, c) * A(c, j);
      A(j, r) = sum;
    }
    double upk = 0.0;
    for (int64_t r = j + 1; r <= n; ++r) upk += A(r, j) * A(j, r);
    const double K = upk / 2.0;
    for (int64_t r = j + 1; r <= n; ++r) A(j, r) -= K * A(r, j);
    for (int64_t c = j + 1; c <= n; ++c) {
      for (int64_t r = j + 1; r <= n; ++r) {
        A(r, c) -= A(r, j) * A(j, c) + A(j, r) * A(c, j);
      }
    }
  }
}

// Number of sign agreements in the Sturm sequence of T - xI (the number of
// eigenvalues of T at or above x).
int32_t sturm_agreements(int32_t n, kv::RealView d, kv::RealView e, double x) {
  double p1 = d(1) - x;  // p(j-1)
  double p2 = 1.0;       // p(j-2)
  int s1 = p1 >= 0.0 ? 1 : -1;
  int s2 = 1;
  int32_t count = s1 > 0 ? 1 : 0;
  bool restarted = false;
  for (int64_t j = 2; j <= n; ++j) {
    double p;
    bool restart_now = false;
    if (e(j) == 0.0) {
      p = (d(j) - x) * s1;
      restart_now = true;
    } else {
      double q2 = restarted ? static_cast<double>(s2) : p2;
      if (std::fabs(p1) + std::fabs(q2) < 1e-15) {
        p1 *= 1e15;
        q2 *= 1e15;
      }
      p = (d(j) - x) * p1 - e(j) * e(j) * q2;
    }
    const int s = p > 0.0 ? 1 : (p < 0.0 ? -1 : s1);
    if (s == s1) ++count;
    p2 = p1;
    s2 = s1;
    p1 = p;
    s1 = s;
    restarted = restart_now;
  }
  return count;
}

// All eigenvalues of T, smallest first, into ev; lb (lower bounds) and ub are
// work vectors.  Returns the scale c the brackets were taken in.
double bisect(int32_t n, kv::RealView d, kv::RealView e, kv::RealView lb, kv::RealView ub,
            kv::RealView ev) {
  double c = 0.0;
  for (int64_t i = 1; i <= n; ++i) c = std::fmax(c, e(i) * e(i) + std::fabs(d(i)));
  c += 1.0;
  for (int64_t i = 1; i <= n; ++i) {
    d(i) /= c;
    e(i) /= c;
    lb(i) = -1.0;
    ub(i) = 1.0;
  }
  for (int64_t i = 1; i <= n; ++i) {
    while ((ub(i) - lb(i)) / std::fmax(std::fmax(std::fabs(ub(i)), std::fabs(lb(i))), 1e-9) >
           1e-6) {
      const double x = (lb(i) + ub(i)) / 2.0;
      const int64_t below = n - sturm_agreements(n, d, e, x);
      for (int64_t l = i; l <= below; ++l) ub(l) = x;
      for (int64_t l = below + 1; l <= n; ++l) {
        if (lb(l) >= x) break;
        lb(l) = x;
      }
    }
    ev(i) = c * (lb(i) + ub(i)) / 2.0;
  }
  for (int64_t i = 1; i <= n; ++i) {
    d(i) *= c;
    e(i) *= c;
  }
  return c;
}

// Divides x by its Euclidean norm, which it returns.
double normalise(int32_t n, kv::RealView x) {
  double nrm = 0.0;
  for (int64_t i = 1; i <= n; ++i) nrm += x(i) * x(i);
  nrm = std::sqrt(nrm);
  if (nrm > 0.0) {
    for (int64_t i = 1; i <= n; ++i) x(i) /= nrm;
  }
  return nrm;
}

double floor_pivot(double v) {
  if (std::fabs(v) < 1e-10) return v < 0.0 ? -1e-10 : 1e-10;
  return v;
}

// T - lam I factorised by Gaussian elimination with row interchanges into U
// (diagonal u1, super-diagonals u2 and u3).  step(i, swapped, mult) follows
// the elimination of row i, so that a caller can apply the same interchange
// and multiplier to a right-hand side.
template <class Step>
void factor_shifted(int32_t n, kv::RealView d, kv::RealView e, double lam, kv::RealView u1,
                    kv::RealView u2, kv::RealView u3, Step&& step) {
  double p = d(1) - lam;
  double q = n >= 2 ? e(2) : 0.0;
  double r = 0.0;
  for (int64_t i = 1; i <= n - 1; ++i) {
    const double ne = e(i + 1);
    const double nd = d(i + 1) - lam;
    const double nf = i + 2 <= n ? e(i + 2) : 0.0;
    if (std::fabs(ne) > std::fabs(p)) {
      const double piv = floor_pivot(ne);
      u1(i) = piv;
      u2(i) = nd;
      u3(i) = nf;
      const double mult = p / piv;
      p = q - mult * nd;
      q = r - mult * nf;
      step(i, true, mult);
    } else {
      const double piv = floor_pivot(p);
      u1(i) = piv;
      u2(i) = q;
      u3(i) = r;
      const double mult = ne / piv;
      p = nd - mult * q;
      q = nf - mult * r;
      step(i, false, mult);
    }
    r = 0.0;
  }
  u1(n) = floor_pivot(p);
}

// One step of inverse iteration for eigenvalue lam: factorise T - lam I
// into U (diagonals u1, u2, u3), solve U x = 1 into u1.
void inverse_step(int32_t n, kv::RealView d, kv::RealView e, double lam, kv::RealView u1,
                  kv::RealView u2, kv::RealView u3) {
  factor_shifted(n, d, e, lam, u1, u2, u3, [](int64_t, bool, double) {});

  // Components are kept within 1e10 in magnitude by scaling the part of x
  // solved so far (and the right-hand side still to come) rather than by
  // cutting single components, which would bend the vector off its
  // direction whenever the eigenvalue is accurate enough to make a pivot
  // fall to the 1e-10 floor.
  double rhs = 1.0;
  for (int64_t i = n; i >= 1; --i) {
    double v = rhs;
    if (i + 1 <= n) v -= u2(i) * u1(i + 1);
    if (i + 2 <= n) v -= u3(i) * u1(i + 2);
    v /= u1(i);
    if (std::fabs(v) > 1e10) {
      const double f = 1e10 / std::fabs(v);
      v *= f;
      rhs *= f;
      for (int64_t k = i + 1; k <= n; ++k) u1(k) *= f;
    }
    u1(i) = v;
  }
}

// (T - lam I) y = b for the vector in x, in place, by Gaussian elimination
// with row interchanges applied to b as it goes; lu holds 3n values.
void solve_shifted(int32_t n, kv::RealView d, kv::RealView e, double lam, kv::RealView x,
                   std::vector<double>& lu) {
  const kv::RealView u1(lu.data(), n, "u1");
  const kv::RealView u2(lu.data() + n, n, "u2");
  const kv::RealView u3(lu.data() + 2 * int64_t{n}, n, "u3");
  factor_shifted(n, d, e, lam, u1, u2, u3, [&](int64_t i, bool swapped, double mult) {
    if (swapped) {
      const double bi = x(i);
      x(i) = x(i + 1);
      x(i + 1) = bi - mult * x(i);
    } else {
      x(i + 1) -= mult * x(i);
    }
  });
  for (int64_t i = n; i >= 1; --i) {
    double v = x(i);
    if (i + 1 <= n) v -= u2(i) * x(i + 1);
    if (i + 2 <= n) v -= u3(i) * x(i + 2);
    v /= u1(i);
    if (std::fabs(v) > 1e10) {
      const double f = 1e10 / std::fabs(v);
      v *= f;
      // Both the solved part and the right-hand side still to come.
      for (int64_t k = 1; k <= n; ++k) {
        if (k != i) x(k) *= f;
      }
    }
    x(i) = v;
  }
}

// x := Q x (to the input's basis) or Q' x (to the tridiagonal one), Q the
// product of the reflections kept below A's diagonal.
void back_transform(int32_t n, const Dense& A, kv::RealView x) {
  for (int64_t k = n - 2; k >= 1; --k) {
    double ux = 0.0;
    for (int64_t i = k + 1; i <= n; ++i) ux += A(i, k) * x(i);
    for (int64_t i = k + 1; i <= n; ++i) x(i) -= ux * A(i, k);
  }
}
void forward_transform(int32_t n, const Dense& A, kv::RealView x) {
  for (int64_t k = 1; k <= n - 2; ++k) {
    double ux = 0.0;
    for (int64_t i = k + 1; i <= n; ++i) ux += A(i, k) * x(i);
    for (int64_t i = k + 1; i <= n; ++i) x(i) -= ux * A(i, k);
  }
}

// Removes from x its components along columns g0..j-1 of Z; returns the
// norm of what is left, which is then scaled to 1.
double orthogonalise(int32_t n, const Dense& Z, int64_t g0, int64_t j, kv::RealView x) {
  for (int64_t k = g0; k < j; ++k) {
    double dot = 0.0;
    for (int64_t i = 1; i <= n; ++i) dot += Z(i, k) * x(i);
    for (int64_t i = 1; i <= n; ++i) x(i) -= dot * Z(i, k);
  }
  return normalise(n, x);
}

// A further vector of a group of equal eigenvalues whose first members are
// Z's columns g0..j-1: inverse iteration on (T - lam I) from x, kept
// orthogonal to the group, until it has settled in the eigenspace.
void group_vector(int32_t n, const Dense& A, kv::RealView d, kv::RealView e, double lam,
                  const Dense& Z, int64_t g0, int64_t j, kv::RealView x) {
  if (orthogonalise(n, Z, g0, j, x) < 1e-3) {
    // The usual start only gave back an earlier vector: start again from a
    // vector with unequal components, which no eigenspace is orthogonal to
    // short of a coincidence.
    for (int64_t i = 1; i <= n; ++i) x(i) = 1.0 / (static_cast<double>(i) + 0.5);
    orthogonalise(n, Z, g0, j, x);
  }
  std::vector<double> lu(size_t(3) * n);
  for (int iter = 0; iter < 3; ++iter) {
    forward_transform(n, A, x);
    solve_shifted(n, d, e, lam, x, lu);
    back_transform(n, A, x);
    orthogonalise(n, Z, g0, j, x);
  }
}

}  // namespace

void zkvvev(int32_t n, int32_t nm, int32_t m, kv::RealView a, kv::RealView w, kv::RealView z,
            kv::RealView d, kv::RealView e, kv::RealView w3, kv::RealView w4, int32_t& ierr) {
  ierr = 0;
  if (n <= 0) return;
  const int32_t mm = std::abs(m);
  assert(nm >= n && mm <= n);
  const Dense A{a, nm};

  for (int64_t j = 1; j <= n; ++j) {
    for (int64_t i = 1; i <= n; ++i) {
      if (!std::isfinite(A(i, j))) {
        ierr = 1;
        return;
      }
    }
  }

  if (n == 1) {
    w(1) = A(1, 1);
    if (mm >= 1) z(1) = std::sqrt(std::fabs(A(1, 1)));
    A(1, 1) = 1.0;
    return;
  }

  // Tridiagonal form; d then holds the reduced diagonal and A its input one.
  for (int64_t i = 1; i <= n; ++i) d(i) = A(i, i);
  e(1) = 0.0;
  reduce(n, A, e);
  for (int64_t i = 1; i <= n; ++i) {
    const double t = A(i, i);
    A(i, i) = d(i);
    d(i) = t;
  }
  e(n) = A(n, n - 1);

  // Eigenvalues, smallest first, in w4; w holds the lower bounds meanwhile.
  const double c = bisect(n, d, e, w, w3, w4);

  // Largest first by repeated selection; reversed for m < 0.
  for (int64_t k = 1; k <= n; ++k) {
    int64_t best = k;
    for (int64_t i = k + 1; i <= n; ++i) {
      if (w4(i) > w4(best)) best = i;
    }
    const double t = w4(best);
    w4(best) = w4(k);
    w4(k) = t;
    w(k) = t;
  }
  if (m < 0) {
    for (int64_t i = 1, k = n; i < k; ++i, --k) {
      const double t = w(i);
      w(i) = w(k);
      w(k) = t;
    }
  }

  // Eigenvectors into Z's columns (A still holds the reflections).  The
  // vectors of eigenvalues that agree to the bisection's accuracy are made
  // orthogonal to the earlier ones of their group; inverse iteration alone
  // returns the same vector for each of them.
  const Dense Z{z, nm};
  for (int64_t j = 1; j <= mm; ++j) {
    int64_t g0 = j;
    while (g0 > 1 && std::fabs(w(g0 - 1) - w(j)) <=
                         2e-6 * std::fmax(std::fabs(w(g0 - 1)), std::fabs(w(j))) + 2e-9 * c) {
      --g0;
    }
    kv::RealView u3 = z.sub((j - 1) * nm + 1, n);
    inverse_step(n, d, e, w(j), w3, w4, u3);
    normalise(n, w3);
    back_transform(n, A, w3);
    if (g0 < j) group_vector(n, A, d, e, w(j), Z, g0, j, w3);
    int64_t nonneg = 0;
    for (int64_t i = 1; i <= n; ++i) nonneg += w3(i) >= 0.0 ? 1 : 0;
    const double flip = nonneg > n / 2 ? 1.0 : -1.0;
    for (int64_t i = 1; i <= n; ++i) Z(i, j) = flip * w3(i);
  }
  for (int64_t j = 1; j <= mm; ++j) {
    const double sc = std::sqrt(std::fabs(w(j)));
    for (int64_t i = 1; i <= n; ++i) {
      A(i, j) = Z(i, j);
      Z(i, j) *= sc;
    }
  }
}
