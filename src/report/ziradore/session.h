// The working state of a ZIRADORE run: the variance components of an earlier
// fit and every component that statements append to them.
//
// Filled by the reader of the earlier fit (values, labels with their tags,
// the sampling variance matrix), then extended by the statements.  Component
// k has a value, a 48-character label (name in positions 1-40, the tag of its
// results-file line in 41-48) and row k of the packed lower triangle V of
// the sampling variance matrix.  Storage grows with the components; the
// capacity nmax is the limit on the count that the messages name.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/packed.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "report/ziradore/kstore.h"

namespace ziradore {

using Label = kv::Text<48>;

class Session {
 public:
  explicit Session(int32_t capacity);

  int32_t n = 0;      // components in use
  int32_t nmax = 0;   // the most components a run may hold
  bool debug = false; // debug lines of the functions on the screen
  // A statement failed, or gave a value that is not valid: the .pvc file is
  // written to its end, and the run then ends with a non-zero status.
  bool failed = false;
  int32_t diagonal = 0;  // !DI of the statement: 1 or more asks the M statement for diagonals only
  KStore kstore;         // the K vectors of the .pin file

  // Output: the .pvc file, the screen (the .kvl log under option L) and the
  // terminal (standard output, for the failure message).
  int pvc = kv::units::kPvc;
  int screen = kv::units::kScreen;
  std::function<void(std::string_view)> terminal;

  // Component k (1-based) within the storage.
  double& v(int32_t k);
  Label& label(int32_t k);
  // Element (r, c) of V, either order.
  double& V(int32_t r, int32_t c);
  // Coefficient k of a linear function, k = 1..n + 1 (n + 1: the constant).
  double& coef(int32_t k);

  // Storage for components 1..k (kept when already there).
  void reserve(int32_t k);
  // Clears row k of V (covariances with 1..k and the variance).
  void clear_row(int32_t k);
  // Coefficients 1..k set to zero.
  void clear_coef(int32_t k);

  // True when count more components fit; otherwise the .pvc file says how
  // many may be held.
  bool room_for(int64_t count) const;

  void to_pvc(std::string_view line) const;
  void to_screen(std::string_view line) const;
  void to_terminal(std::string_view line) const;

 private:
  int32_t stored_ = 0;
  std::vector<double> v_;
  std::vector<Label> label_;
  std::vector<double> vmat_;
  std::vector<double> coef_;
};

// sqrt|x| with the sign of x: the standard error printed for a variance.
double signed_root(double var);

}  // namespace ziradore
