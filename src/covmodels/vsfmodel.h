// What the structure formation hands to each component model, and the
// helpers the models share: the top-down block allocator of W with its
// scratch guard, the handle writers and the dispatch on the model code.
//
// A model routine forms one component: it takes its blocks from the top of
// W through Blocks, may use the bottom of W as scratch through Blocks, writes
// the component handle, the handles, traces and type codes of its
// correlation parameters and the component log-determinant, and returns
// kFormed, kReprocess (it rewrote words 2 and 3 of the entry to fall back to
// a simpler model) or a failure status.  The variances of the component are
// handled by the driver before (step "variances") and after (common tail).
#pragma once

#include <cstdint>
#include <string_view>

#include "covmodels/zkvvsf.h"
#include "foundation/faultcodes.h"
#include "foundation/records.h"
#include "foundation/views.h"
#include "foundation/workspace.h"

namespace covmodels {

inline constexpr int32_t kFormed = 0;
inline constexpr int32_t kReprocess = -1;

// The free top of W and the scratch area at its bottom.  Blocks are taken
// downwards from avail; scratch is W(1..m).  The two must never meet:
// within a component every block taken leaves avail above the highest
// scratch word used, and scratch may only be asked for below avail.
class Blocks {
 public:
  explicit Blocks(VsfArgs& a) : a_(a) {}

  // True when n words can be taken from the top.
  bool room(int64_t n) const { return n >= 0 && n <= free_layout().free_words(); }
  // Takes n words: they are w(first .. first + n - 1) = w(avail - n + 1 ..
  // avail).  0, or kv::kInsufficientWorkspace with nothing taken.
  int32_t take(int64_t n, int64_t& first) {
    kv::WorkspaceLayout l = free_layout();
    if (l.take_top(n, first) != 0) return kv::kInsufficientWorkspace;
    a_.avail = l.top();
    return 0;
  }
  // Scratch w(1..m).  0, or kv::kInsufficientWorkspace when it would reach
  // avail.
  int32_t scratch(int64_t m, kv::RealView& area) {
    kv::WorkspaceLayout l(a_.avail);
    int64_t first = 0;
    if (m < 0 || l.take_bottom(m + kGap, first) != 0) return kv::kInsufficientWorkspace;
    if (m > scratch_end_) scratch_end_ = m;
    area = a_.w.sub(1, m);
    return 0;
  }
  // The scratch of a finished component is dead.
  void release_scratch() { scratch_end_ = 0; }
  int64_t scratch_end() const { return scratch_end_; }

 private:
  // One word between the highest scratch word and the blocks stays free.
  static constexpr int64_t kGap = 1;
  // The words free for blocks: above the scratch (and its gap) up to avail.
  kv::WorkspaceLayout free_layout() const { return kv::WorkspaceLayout(a_.avail, scratch_end_ + kGap + 1); }

  VsfArgs& a_;
  int64_t scratch_end_ = 0;
};

// One component as the driver hands it to its model.
struct Component {
  int32_t s = 0;          // component number
  kv::StructEntry e{nullptr};
  int32_t q = 0;          // working dimension (word 1, halved in the doubled form)
  int32_t p = 0;          // number of parameters (word 2)
  int32_t c = 0;          // model code (word 3)
  int32_t j = 0;          // first parameter (word 4; below 1 none)
  int32_t r = 0;          // parameters of the correlation part (word 5)
  double sigma = 1.0;     // value of parameter j, 1 without one
  int64_t sref1 = 0;      // scale reference of the matrix side
  int64_t sref2 = 0;      // scale reference of the inverse side
  int32_t t = 1;          // type code for scale and variance parameters
  enum Variances { none, one, per_level } var = none;  // what the variance step took
  double v = 0.0;         // the one variance
};

// The component's handle, and parameter k's.
inline kv::MatrixHandle comp_handle(VsfArgs& a, int32_t s) {
  return kv::MatrixHandle(a.chandles, s);
}
inline kv::MatrixHandle param_handle(VsfArgs& a, int32_t k) {
  return kv::MatrixHandle(a.phandles, k);
}
// zkvvsf::stlbri: the six words of parameter k's handle.
inline void stlbri(VsfArgs& a, int32_t k, int64_t kind1, int64_t scale1, int64_t pos1,
                   int64_t kind2, int64_t scale2, int64_t pos2) {
  param_handle(a, k).set(kind1, scale1, pos1, kind2, scale2, pos2);
}

// Rewrites the entry as an identity component that keeps the component's
// variances (the correlation parameters are dropped): word 3 := 0,
// word 2 := p - r; with no parameter left words 4, 5 and 6 are cleared,
// otherwise word 4 names the first variance.  The caller returns kReprocess.
void become_identity(Component& comp);

// Debug listing of the component's matrices through its handles: "r",
// "ri", and for its first and second correlation parameters "dr", "dri",
// "dr2", "dri2", each row by row (label, row number, the q values).
void print_component_matrices(VsfArgs& a, const Component& comp);

// Dispatch on the model code, correlation count and dimension.
int32_t form_model(VsfArgs& a, Component& comp, Blocks& blocks);

// Identity or relationship component (code <= 0) and DIAG (code 8).
int32_t form_identity(VsfArgs& a, Component& comp, Blocks& blocks);
int32_t form_diag(VsfArgs& a, Component& comp, Blocks& blocks);

}  // namespace covmodels
