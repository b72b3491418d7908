// One REML iteration as the analysis cycle sees it: an interface, so that
// tests can script the figures of each pass, and the one that runs zkvitr on
// the tables the job set-up left.
//
// A pass reads workin::nit, the option table workdp::aiopt and the
// parameters facode::gammas; it leaves workdp::loglik (absolute REML
// log-likelihood), workdp::sigma2, workin::nedf, workin::nsing, workin::nwv,
// workin::ifault, the updated facode::gammas with workdp::prvgam holding the
// values used, workdp::xdxdet, and the option slots the iteration returns
// (10, 18, 23, 25, 36, 37, 49; optvec 11 and 20).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/cycle_links.h"

namespace kv::analysis {

class IterationPass {
 public:
  virtual ~IterationPass() = default;
  // At the start of a cycle, after the set-up of the analysis.  0, or 1 with
  // workin::ifault set (the work tables could not be allocated).
  virtual int32_t begin(const CycleArgs& a) = 0;
  virtual void run(const CycleArgs& a) = 0;
  // Between two fits of an analysis of deviance: term position t is back
  // in the model.  A scripted pass has nothing to forget.
  virtual void release_term(const CycleArgs& /*a*/, int32_t /*t*/) {}
  // Seconds spent inside the iteration so far.
  double seconds = 0.0;
  // Above 0: the next passes end before the update of the parameters with
  // this status (the reruns of the denominator df).
  int32_t stop_before_update = 0;
};

// zkvitr over the job set-up's tables; owns the order work array, the
// factor's row pointers and the handle tables kept from pass to pass.
std::unique_ptr<IterationPass> make_zkvitr_pass();

// The factor's row pointers (NEQ + 1 words) of the last zkvitr pass, which
// the post-fit readers of the sparse inverse need (after a completed pass
// the rows of C^-1 by equation, the last word the first pair position);
// empty before a pass.  Owned by the pass of the running cycle.
inline kv::Int64View last_factor_rows;

// The six words per structure component that the last zkvitr pass left
// (kind, scale and position of each stored matrix, positions counted in
// the work area from workdp::lxbase), which the residual analyses read for
// the fitted matrices; empty before a pass.  Owned by the same pass.
inline kv::Int64View last_structure_handles;

// The parameter of each row of the AI matrix the last zkvitr pass formed
// (NGAMMA words, 0 after the last row), as that pass numbered them before
// its update took a row out; empty before a pass and for scripted passes.
// The report's map of parameter rows reads it: the parameters' values at
// the end of the pass no longer tell which of them had rows.  Owned by the
// pass of the running cycle.
inline kv::IntView last_ai_parameters;

// The pass the next cycle uses (tests put a scripted one here); null: zkvitr.
inline IterationPass* pass_override = nullptr;

}  // namespace kv::analysis
