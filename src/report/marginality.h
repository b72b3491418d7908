// Conditional Wald tests of the dense fixed terms and the marginality
// pattern (zkvfcon): each term is tested after the terms that precede it in
// the model and after those that follow it, except the terms to which it is
// marginal (their factors include all of its factors and more) and those
// whose numerator df depend on it; the user's !FOWN tests come first.
//
// Before: zkvaovcalc (wald.h) has put the scale and the solutions into
// column 1 of the matrix in use and read the numerator-df table T.  After:
// F-con per dense term, the level codes the report prints as margin flags,
// T replaced by the pattern, the marginality table in the .aov file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/views.h"

namespace kv::wald {

// A set of factor occurrences: element k stands for position k of the
// factor list.  It grows as the list does, so any number of occurrences
// can be held.
class FactorSet {
 public:
  void set(size_t k);
  bool test(size_t k) const;
  bool empty() const;
  bool operator==(const FactorSet& o) const;
  // Every occurrence of this set is in o.
  bool within(const FactorSet& o) const;

 private:
  std::vector<uint64_t> w_;
};

// The factor identities shared by all terms.
class FactorList {
 public:
  // Adds one occurrence of identity to s: the first position holding the
  // identity whose element is not yet in s, or a new position.
  void addbcd(FactorSet& s, int32_t identity);
  size_t size() const { return ids_.size(); }

 private:
  std::vector<int32_t> ids_;
};

// The factor sets of the dense terms 1..nt from the term tables
// (facode::inter, facode::nlev), starting at the node word(t).
std::vector<FactorSet> factor_sets(int32_t nt, kv::IntView word);

struct FconArgs {
  kv::RealView mat;          // the matrix in use (packed, order n), column 1 filled
  int32_t n = 1;             // its order
  int32_t nfactp = 0;        // dense terms that may be considered
  kv::IntView numdf, size;   // per dense term
  kv::IntView word;          // per dense term: its model term number
  int32_t neqdf = 0;
  std::vector<FactorSet> sets;      // per dense term (element t - 1)
  std::vector<std::string> names;   // per dense term (element t)
  std::vector<int32_t>* T = nullptr;  // in: numerator-df table; out: the pattern (g x g, by columns)
  int32_t g = 1;             // in/out: its order (raised to the number of dense terms tested)
  kv::RealView fcon;         // out: F-con per dense term (kv::kMissing when none)
  kv::IntView codes;         // out: level code per dense term
  kv::IntView fown;          // the !FOWN store (empty: none)
  int32_t unit = 8;          // the .aov stream
  int32_t kenwrd = 0;
  bool print = true;
};

void zkvfcon(FconArgs& a);

}  // namespace kv::wald
