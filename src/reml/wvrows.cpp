// The cross-product rows: their set-up and zkvwvv; see wvrows.h.
//
// Before: the list holds at least NEQ + 1 nodes (the iteration's growth
// point).  After: the rows hold the added columns; the counts and the
// capacity tell the next writer where the list stands.
#include "reml/wvrows.h"

#include <cmath>
#include <string>

#include "foundation/faultcodes.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/units.h"

namespace {

using kv::ffmt::list;
namespace units = kv::units;

std::string node_text(const tylinklist& n) { return list(n.column) + list(n.next) + list(n.value); }

int32_t corrupt(const std::string& line) {
  units::write_line(units::kLog, line);
  zkverror("The cross-product list of the working variables is corrupt", errlev::kError);
  return fault::kCrossListCorrupt;
}

// A new node: from the free chain while its start node links further,
// otherwise from the top.  0 when the top would pass the capacity (the list
// is then corrupt: the growth check made room for every node of the call
// unless the free count promised nodes the chain did not have).
int32_t take_node(NodeList& l, CrossCounts& c, int32_t capacity, int32_t row, const char* where) {
  if (c.chain >= 1 && c.chain <= capacity && l(c.chain).next != 0) {
    const int32_t q = c.chain;
    c.chain = l(q).next;
    --c.nfree;
    return q;
  }
  if (c.nfree > 0) {
    std::string line = std::string(" STOP: ZKVWVV ") + where + list(row) + list(c.nfree) +
                       list(c.chain);
    if (c.chain >= 1 && c.chain <= capacity) line += node_text(l(c.chain));
    units::write_line(units::kLog, line);
    c.nfree = 0;
  }
  if (c.used >= capacity || c.used >= l.size()) return 0;
  return ++c.used;
}

}  // namespace

void setup_cross(NodeList& list, int32_t neq, CrossCounts& c) {
  for (int32_t r = 1; r <= neq + 1; ++r) list(r) = {0, 0, 0.0};
  c.used = neq + 1;
  c.chain = neq + 1;
  c.nfree = 0;
}

bool double_cross(NodeList& l, CrossCounts& c, int32_t& capacity) {
  units::write_line(units::kLog, "WVV 1711 Increase XDWW " + list(capacity) + list(2 * int64_t{capacity}));
  if (growll("WVV_XW", l, c.used, capacity, 2 * int64_t{capacity}) == 0) return true;
  c.nfree = -1;
  return false;
}

int32_t zkvwvv(NodeList& l, CrossCounts& c, int32_t& capacity, int32_t row, double scale,
               kv::RealView vec, int32_t n) {
  // 1. Nothing to add.
  if (std::fabs(scale) < kCrossTiny) return 0;

  // 2. One growth, before anything is added, so the call never grows twice.
  if (c.used > capacity - 2 * n && n > c.nfree && !double_cross(l, c, capacity)) return 0;

  // 3. The counts must describe the list.
  auto head = [&] { return row >= 1 && row <= l.size() ? node_text(l(row)) : std::string(); };
  if (c.used > capacity)
    return corrupt(" STOP: ZKVWVV a " + list(c.used) + list(capacity) + list(c.nfree) +
                   list(c.chain) + list(row) + head());

  // 4. The merge walk: i ascends, so the walk resumes where column i - 1
  // landed and one pass along the row serves the whole vector.
  int32_t p = row;
  for (int32_t i = 1; i <= n; ++i) {
    const double v = scale * vec(i);
    if (std::fabs(v) <= kCrossTiny) continue;
    for (;;) {
      if (p < 1 || p > capacity || p > l.size()) {
        std::string line = " STOP: ZKVWVV b" + list(row) + list(i) + list(c.nfree) + list(c.chain);
        if (c.chain >= 1 && c.chain <= l.size()) line += node_text(l(c.chain));
        return corrupt(line + list(p) + list(capacity) + head());
      }
      tylinklist& node = l(p);
      if (node.column == 0) {  // the empty head takes the column
        node.column = i;
        node.value = v;
        break;
      }
      if (node.column > i) {  // the new column takes p's place; p's content moves behind
        const int32_t q = take_node(l, c, capacity, row, "IB");
        if (q == 0) return corrupt(" STOP: ZKVWVV a " + list(c.used) + list(capacity) + head());
        tylinklist& at = l(p);  // (take_node does not move the storage)
        l(q) = at;
        at = {i, q, v};
        break;
      }
      if (node.column == i) {
        node.value += v;
        break;
      }
      if (node.next != 0) {
        p = node.next;
        continue;
      }
      const int32_t q = take_node(l, c, capacity, row, "IA");
      if (q == 0) return corrupt(" STOP: ZKVWVV a " + list(c.used) + list(capacity) + head());
      l(p).next = q;
      l(q) = {i, 0, v};
      p = q;
      break;
    }
  }
  return 0;
}
