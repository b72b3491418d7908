// Quadratic forms v' C^-1 v over the sparse inverse: requests that a
// routine on the factored equations leaves for the sparse inverse when the
// elements it needs lie on the factor's pattern (every pair of equations of
// v is a stored position), which the inverse then holds.  Each request
// subtracts factor * v' C^-1 v from one target word.
//
// Before: the requests (filled while the factor exists).  After
// apply_quadratics: the targets changed; the requests are spent.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "reml/contract.h"

struct CiQuadratics {
  struct Request {
    double* target;
    double factor;
    int64_t first;  // entries [first, first + count) of ent
    int64_t count;
  };
  std::vector<Request> req;
  std::vector<std::pair<int32_t, double>> ent;  // (equation, value), equations ascending per request

  // v: distinct equations in ascending order.
  void add(double* target, double factor, const std::vector<std::pair<int32_t, double>>& v) {
    req.push_back({target, factor, int64_t(ent.size()), int64_t(v.size())});
    ent.insert(ent.end(), v.begin(), v.end());
  }
  void clear() {
    req.clear();
    ent.clear();
  }
};

// Applies every request; false (nothing more applied) when an element that
// a request needs is not stored in ci.
bool apply_quadratics(const CiStore& ci, CiQuadratics& q);
