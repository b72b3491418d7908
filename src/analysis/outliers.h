// Outlier statistics of the final REML iteration (the !OUT request).
//
// zkvgiua and zkvgiud form, for every random effect u, the G-inverse effect
// (G^-1 u)_u and its variance, the diagonal of G^-1 - G^-1 s C^uu G^-1;
// zkvrie forms, for every residual unit i, (R^-1 e)_i and its variance, the
// diagonal of P = R^-1 - R^-1 W S C^-1 W' R^-1.  zkvgiua and zkvrie run on
// the factored equations before the sparse inverse exists (the pass hands
// the factor over in ItrArgs::factor) and leave the quadratic forms whose
// elements lie on the factor's pattern for the pass to apply over the
// sparse inverse; zkvgiud, for models without variance structures, takes
// the diagonal of the sparse inverse after the update.
//
// Before: the final iteration's absorption (zkvgiua, zkvrie) or its sparse
// inverse (zkvgiud).  After: the solution area (ItrArgs::results.sol, three blocks
// of NEQ) holds the effects and their variances in blocks 2 and 3; the
// residual area (ItrArgs::results.res, NROW per column) holds R^-1 e and its
// variance in columns 2 and 3.  The report writers print them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "mme/nodelist.h"
#include "reml/iteration.h"

namespace outliers {

// Equations above which zkvgiua announces that it may take some time.
inline constexpr int32_t kProgressEquations = 15000;

// The random-effect statistics through the factor (models with variance
// structures).  Does nothing unless sw >= 3; sets sw to 1 when the node
// pool cannot grow (two Notices; the solutions file then leaves out its
// outlier columns).  Returns 0.
int32_t zkvgiua(ItrArgs& a, int32_t& sw, double scale);

// The same for scalar random terms from the prediction-error values by
// equation (a.results.pev after the sparse inverse); f is the residual scale.
int32_t zkvgiud(ItrArgs& a, int32_t& sw, double f);

// The residual statistics (one trait).  Returns 0; a structure that cannot
// serve a section handled through equation codes leaves 1000 + s (or
// 8000 + s for a descriptor of the wrong kind) in a.ifault.
int32_t zkvrie(ItrArgs& a, int32_t& sw);

namespace detail {

// How the quadratic forms v' C^-1 v are formed.  automatic: over the sparse
// inverse where every pair of v's equations lies on the factor's pattern
// (for a structured term through the row of G^-1, else through the column
// of W'R^-1W, since G^-1 - G^-1 C^uu G^-1 = M - M C^-1 M with
// M = W'R^-1W), through the factor for the rest; the other forms restrict
// the choice (tests compare them).
enum class Form { automatic, factor_only, no_design_column, design_column_first };
inline Form form = Form::automatic;
// How zkvgiua's last call formed its variances: equations over the inverse
// through their row of G^-1, through their column of M, and through the
// factor.
struct Counts {
  int64_t through_g = 0, through_m = 0, through_factor = 0;
};
inline Counts counts;

// The matrix Y of zkvgiua in a pool of list nodes: row r (an elimination
// position) is a chain in ascending column order from its head, node r;
// nodes of a row taken out go to a free list, from which new nodes come
// first.  The pool grows through growll under the name "OUTALL".
class Pool {
 public:
  explicit Pool(int32_t heads) : heads_(heads) {}
  // The first allocation: the heads and `room` nodes more.  False when it
  // cannot be had.
  bool start(int64_t room);
  // Makes room for `need` more nodes, growing by at least `margin`; false
  // when the pool cannot grow that far.
  bool room(int64_t need, int64_t margin);
  bool empty(int32_t r) const { return nodes_(r).column == 0; }
  // Adds the batch (columns ascending) times f into row r, merging columns
  // already present.  Needs room for the batch.
  void add(int32_t r, const std::vector<std::pair<int32_t, double>>& batch, double f);
  // Takes row r out (columns ascending) and frees its nodes.
  void take_row(int32_t r, std::vector<std::pair<int32_t, double>>& out);
  int32_t length() const { return length_; }

 private:
  int32_t take();
  NodeList nodes_;
  int32_t heads_ = 0, used_ = 0, length_ = 0, free_ = 0;
};

}  // namespace detail

}  // namespace outliers
