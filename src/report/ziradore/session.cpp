// The ZIRADORE working state: storage of values, labels, the packed variance
// matrix and the coefficients of a linear function, and the three outputs.
// Nothing runs before it; the reader of an earlier fit and the tests fill it.
#include "report/ziradore/session.h"

#include <cmath>
#include <cstdio>

#include "foundation/ffmt.h"
#include "foundation/views.h"

namespace ziradore {

// Storage starts at no more than 64 components however large the capacity, because the packed
// matrix grows with the square of the count; reserve() extends it later.
Session::Session(int32_t capacity) : nmax(capacity) {
  terminal = [](std::string_view line) {
    // The view need not end in a null character, so its length is passed explicitly.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  reserve(capacity < 64 ? capacity : 64);
}

void Session::reserve(int32_t k) {
  if (k <= stored_) return;
  // Growing by at least half keeps repeated appends cheap: with 64 stored, reserve(65) makes room
  // for 96. Growth may move the vectors, so references from v(), label() or V() must not be held
  // across it.
  const int32_t m = std::max(k, stored_ + stored_ / 2);
  v_.resize(static_cast<size_t>(m), 0.0);
  label_.resize(static_cast<size_t>(m));
  // An element's packed position depends only on its row and column, so resizing leaves existing
  // covariances in place.
  vmat_.resize(static_cast<size_t>(kv::packed_size(m)), 0.0);
  coef_.resize(static_cast<size_t>(m) + 1, 0.0);
  stored_ = m;
}

double& Session::v(int32_t k) {
  KV_BOUNDS("ziradore values", k, stored_);
  return v_[static_cast<size_t>(k - 1)];
}

Label& Session::label(int32_t k) {
  KV_BOUNDS("ziradore labels", k, stored_);
  return label_[static_cast<size_t>(k - 1)];
}

double& Session::V(int32_t r, int32_t c) {
  KV_BOUNDS("ziradore variance rows", r, stored_);
  KV_BOUNDS("ziradore variance columns", c, stored_);
  return vmat_[static_cast<size_t>(kv::packed_sym(r, c) - 1)];
}

double& Session::coef(int32_t k) {
  KV_BOUNDS("ziradore coefficients", k, stored_ + 1);
  return coef_[static_cast<size_t>(k)];
}

void Session::clear_row(int32_t k) {
  // V() accepts only stored rows, so storage must come first; n is left unchanged.
  reserve(k);
  for (int32_t c = 1; c <= k; ++c) V(k, c) = 0.0;
}

void Session::clear_coef(int32_t k) {
  reserve(k - 1);
  for (int32_t i = 1; i <= k; ++i) coef(i) = 0.0;
}

bool Session::room_for(int64_t count) const {
  // The sum is taken in 64 bits, so a huge count cannot wrap past the limit.
  if (n + count <= nmax) return true;
  to_pvc(" Error: Space for only " + kv::ffmt::I0(nmax) + " variance components");
  return false;
}

void Session::to_pvc(std::string_view line) const { kv::units::write_line(pvc, line); }
void Session::to_screen(std::string_view line) const { kv::units::write_line(screen, line); }
void Session::to_terminal(std::string_view line) const {
  // Calling an empty std::function would throw, so an unset terminal drops the line.
  if (terminal) terminal(line);
}

// A variance of -4 gives -2 rather than NaN.
double signed_root(double var) { return var < 0 ? -std::sqrt(-var) : std::sqrt(var); }

}  // namespace ziradore
