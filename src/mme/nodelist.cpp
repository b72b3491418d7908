// Primitives of the growable node lists: sorted insertion with accumulation,
// growth of a list, a design row times stored rows, the design-row dot
// product and the 64-bit zero fill.  Nothing here owns a list: the callers
// keep the used counts and lengths and grow before they insert.
#include "mme/nodelist.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "foundation/messages.h"

namespace {

bool system_growth(NodeList& list, int64_t n, int64_t keep) { return list.grow(n, keep); }

NodeGrowth growth = system_growth;

}  // namespace

void set_node_growth(NodeGrowth g) { growth = g != nullptr ? g : system_growth; }

void zkvwvs(NodeList& nodes, int32_t& used, int32_t& hint, int32_t /*length*/, int32_t row,
            int32_t column, double value) {
  int32_t a = row;
  if (hint != 0 && column >= nodes(hint).column) a = hint;
  for (;;) {
    tylinklist& node = nodes(a);
    if (node.column == 0) {  // empty head: filled in place
      node.column = column;
      node.value = value;
      break;
    }
    if (node.column == column) {
      node.value += value;
      break;
    }
    if (node.column > column) {
      // The displaced element moves to a new node and the new one takes its
      // place in the chain, so a row head never moves.
      const int32_t n = ++used;
      nodes(n) = node;
      node = {column, n, value};
      break;
    }
    if (node.next == 0) {
      const int32_t n = ++used;
      node.next = n;
      nodes(n) = {column, 0, value};
      a = n;
      break;
    }
    a = node.next;
  }
  if (hint > 0) hint = a;
}

int32_t growll(std::string_view name, NodeList& list, int32_t used, int32_t& length,
               int64_t newlength) {
  const bool allocated = list.size() > 0;
  if (allocated && newlength <= length) return 0;
  if (newlength <= std::numeric_limits<int32_t>::max() &&
      growth(list, newlength, allocated ? std::max<int64_t>(used, 0) : 0)) {
    length = static_cast<int32_t>(newlength);
    return 0;
  }
  zkverror("Failed to extend LinkList " + std::string(name), errlev::kError);
  zkverror("Reduce the !WORKSPACE allocation by 10% to leave some space and try again.", errlev::kError);
  return 1;
}

void zkvwvz(NodeList& target, int32_t row, int32_t& hint, int32_t& used, int32_t length,
            kv::RealView coef, kv::IntView cols, const NodeList& source, int64_t start) {
  for (int64_t i = start + 1; cols(i) > 1; ++i) {
    const int32_t c = cols(i);
    if (source(c).column == 0) continue;  // empty source row
    for (int32_t k = c; k > 0; k = source(k).next)
      zkvwvs(target, used, hint, length, row, source(k).column, coef(i) * source(k).value);
  }
}

double zkvybr(kv::RealView coef, kv::IntView cols, kv::RealView vec, int32_t maxcol,
              int64_t start) {
  double sum = 0.0;
  for (int64_t i = start + 1; cols(i) > 1; ++i) {
    if (cols(i) > maxcol) break;
    sum += vec(cols(i)) * coef(i);
  }
  return sum;
}

void zkvzr8(kv::RealView a, int64_t n) {
  if (n <= 0) return;
  KV_BOUNDS("zkvzr8 vector", n, a.size());
  std::fill_n(a.data(), n, 0.0);
}
