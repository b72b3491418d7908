// See xfarows.h.
#include "linalg/xfarows.h"

#include <vector>

namespace kv::xfarows {

XfaTerm xfa_term(int32_t code, kv::IntView struc, int32_t lstruc, int32_t h) {
  XfaTerm x;
  if (!kv::termcode::names_structures(code)) return x;
  const int32_t u = kv::termcode::count(code), s = kv::termcode::first(code);
  // A lone XFA component is never crossed with anything: its rows stay.
  if (u < 2) return x;
  int64_t n = 1;
  for (int32_t c = s; c < s + u; ++c) n *= kv::StructEntry(struc, c, lstruc).size();
  const kv::StructEntry head(struc, s, lstruc), tail(struc, s + u - 1, lstruc);
  const kv::StructEntry* xe = nullptr;
  if (head.model() == vmodel::kXfa) {
    xe = &head;
    x.layout = 1;
  } else if (tail.model() == vmodel::kXfa) {
    xe = &tail;
    x.layout = 2;
  } else {
    return x;
  }
  x.h = h;
  x.size = xe->size();
  // Exact division, since the XFA component's own size is one factor of n: an XFA of size 5
  // crossed with a factor of 100 gives n = 500 and 100 levels.
  x.levels = static_cast<int32_t>(n / x.size);
  x.factors = xe->option();
  x.first = xe->first();
  return x;
}

void heads_into_order(kv::Grow1<tylinklist>& list, kv::PairView order, int32_t neq) {
  // Indexed from 1, hence the extra element; a negative neq counts as 0.
  std::vector<char> done(size_t(neq > 0 ? neq : 0) + 1, 0);
  for (int32_t i = 2; i <= neq; ++i) {
    if (done[size_t(i)] != 0 || order(2, i) == i) continue;
    const tylinklist saved = list(i);
    int32_t j = i;
    // Ends only if order(2, 2..neq) is a permutation of 2..neq. With 2->3, 3->4, 4->2, node 2
    // takes head 3, node 3 takes head 4, and node 4 gets the saved head 2.
    while (order(2, j) != i) {
      list(j) = list(order(2, j));
      done[size_t(j)] = 1;
      j = order(2, j);
    }
    list(j) = saved;
    done[size_t(j)] = 1;
  }
}

}  // namespace kv::xfarows
