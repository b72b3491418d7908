// Row extraction, store packing and the order scatter; see rowstore.h.
#include "sparse/rowstore.h"

#include "foundation/ffmt.h"
#include "foundation/units.h"

using kv::ffmt::list;

namespace {

bool is_free(kv::PairView k, int64_t node) { return k(1, node) == 0; }

// Lowers lx past free nodes, never below floor.
void lower_lx(kv::PairView k, int64_t& lx, int64_t floor) {
  while (lx > floor && is_free(k, lx)) --lx;
}

}  // namespace

int32_t zkvllp(kv::RealView v, kv::PairView k, int64_t& lx, int32_t neqd, int32_t last,
               int64_t need, bool diag, int32_t unit) {
  const int64_t heads = int64_t{last} - neqd;
  int64_t c = heads + 1;
  int64_t moved = 0;
  const auto finish = [&](int32_t result) {
    if (diag) {
      if (result != 0)
        kv::units::write_line(unit, "ZKVLLP" + list(lx) + list(need));
      else
        kv::units::write_line(unit, "Exit ZKVLLP" + list(lx) + list(need) + list(moved));
    }
    return result;
  };
  lower_lx(k, lx, heads);
  for (;;) {
    const int64_t a = lx;
    if (a <= heads || k(2, a) == -1) return finish(0);
    // Lowest free node that can take a moved node.
    int64_t cf = c;
    while (cf <= a && !is_free(k, cf)) ++cf;
    if (cf > a) return finish(lx < need ? 0 : 1);
    // The head of a's row: follow a to its diagonal, whose column is the
    // row's equation.
    int64_t q = a;
    while (k(2, q) > 0) q = k(2, q);
    const int64_t head = int64_t{k(1, q)} - neqd;
    if (head == a || head < 1 || head > heads) return finish(0);
    // Move every node of the row at or above cf down into free nodes,
    // keeping the row's order, until a itself has moved.
    q = head;
    int64_t a_to = 0;
    while (a_to == 0) {
      const int64_t s = k(2, q);
      if (s < 1) return finish(0);  // a not reached: the row does not hold it
      if (s < cf) {
        q = s;
        continue;
      }
      v(cf) = v(s);
      k(1, cf) = k(1, s);
      k(2, cf) = k(2, s);
      k(2, q) = static_cast<int32_t>(cf);
      k(1, s) = 0;
      ++moved;
      if (s == a) a_to = cf;
      q = cf;
      ++cf;
      while (cf <= a && !is_free(k, cf)) ++cf;
      if (a_to == 0 && cf > a) {
        lower_lx(k, lx, heads);
        return finish(lx < need ? 0 : 1);
      }
    }
    c = a_to + 1;
    lower_lx(k, lx, heads);
    if (!(c + 100 < lx)) return finish(0);
  }
}

double zkvxil(kv::RealView v, kv::PairView k, int64_t& lx, int64_t& lxz, int32_t neqd, int32_t last,
              int64_t& start, int32_t eqn, bool diag, int32_t& status, int32_t unit) {
  const int64_t h = int64_t{eqn} - neqd;
  start = lxz;
  if (k(2, h) == -1) return 0.0;
  if (lx > lxz) {
    if (diag) kv::units::write_line(unit, "ZKVXILI overlap" + list(eqn) + list(lx) + list(lxz));
    status = fault::kTakeOutOverlap;
    return 0.0;
  }
  if (lx > lxz - eqn) {
    if (zkvllp(v, k, lx, neqd, last, lxz - eqn, diag, unit) == 1) {
      if (diag) kv::units::write_line(unit, "XXA XIL LLP:lx,LXZ " + list(lx) + list(lxz));
      status = fault::kTakeOutNoRoom;
      return 0.0;
    }
  }
  // Packing may stop short of the bound; the copy must not reach the used
  // part, or it would overwrite live nodes.
  int64_t len = 1;
  for (int64_t q = h; k(2, q) >= 1; q = k(2, q)) ++len;
  if (lx > lxz - len) {
    if (diag) kv::units::write_line(unit, "XXA XIL LLP:lx,LXZ " + list(lx) + list(lxz));
    status = fault::kTakeOutNoRoom;
    return 0.0;
  }
  double last_value = 0.0;
  int64_t q = h;
  for (;;) {
    v(lxz) = v(q);
    k(1, lxz) = k(1, q);
    last_value = v(q);
    if (q != h) k(1, q) = 0;
    --lxz;
    const int64_t nx = k(2, q);
    if (nx < 1) break;
    q = nx;
  }
  if (lx >= 1 && is_free(k, lx)) {
    const int64_t floor = int64_t{last} - neqd + 1;
    while (lx > floor && is_free(k, lx)) --lx;
  }
  return last_value;
}

void zkvxxi(kv::RealView v, kv::RealView t, kv::PairView r, int32_t n) {
  if (n < 2) return;
  for (int32_t k = 2; k <= n; ++k) t(k) = v(k);
  for (int32_t k = 2; k <= n; ++k) v(r(2, k)) = t(k);
}
