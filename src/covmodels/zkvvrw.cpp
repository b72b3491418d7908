// zkvvrw: one row of a structure component's matrix, inverse or derivative.
//
// Runs for every row of every component in the assembly and score passes, so
// it forms no matrix and allocates only the column lists of a sparse
// relationship matrix, once per pass: the plain storage kinds are read
// where the structure formation left them (Toeplitz first rows, bands,
// diagonals, packed triangles), relationship matrices through their
// external-matrix records, and the row is scaled by the handle's variances
// at the end.  Derivative kinds go to zkvvrw_deriv (derivrows.cpp).
#include "covmodels/zkvvrw.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "foundation/faultcodes.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/packed.h"

namespace {

// The row being written.
struct Row {
  kv::RealView val;
  kv::IntView col;
  int32_t& count;
  void add(int32_t c, double v) {
    val(c) = v;
    col(++count) = c;
  }
  void clear() { count = 0; }
};

// Block layout of the rows, from the block entry's word 9.
struct Layout {
  enum Kind { none, nested, distance } kind = none;
  int64_t f4 = 0, f5 = 0;  // the record's fields 4 and 5
};

Layout layout_of(kv::StructEntry block, kv::ExtRecord::Table& lcainv, kv::IntView relints) {
  Layout l;
  const int32_t k = block.layout_record();
  if (k == 0) return l;
  const kv::ExtRecord rec(lcainv, k);
  if (rec.form() == 10) {
    l.kind = Layout::nested;
  } else if (rec.form() >= 6000 && rec.form() <= 6999) {
    // Item 4 of the information block counts the blocks.
    if (relints(rec.index() + 3) >= 2 && rec.index() != rec.groupsdf()) l.kind = Layout::distance;
  }
  l.f4 = rec.index();
  l.f5 = rec.groupsdf();
  return l;
}

void undefined(int32_t& status) {
  zkverror(" ZKVVRW Undefined Scructure ", errlev::kError);
  status = fault::kUndefinedStructure;
}

// Kind 0: sigma times the identity, or times relationship matrix k.
int32_t scalar_row(Row& out, int32_t r, double sigma, int32_t relref,
                   kv::ExtRecord::Table& lcainv, kv::RealView relvals, kv::IntView relints,
                   kv::IntView scan, int32_t& status) {
  if (relref >= 0) {
    out.add(r, sigma);
    return 0;
  }
  const kv::ExtRecord rec(lcainv, -relref);
  const int64_t nrel = rec.size();
  int64_t c = rec.form();
  int64_t p = rec.first() - 1;
  if (c > 10) {
    p = rec.first() + nrel - 1;
    c -= 10;
  }
  switch (c) {
    case 7: {
      const int64_t f4 = rec.index();
      zkvvar(out.val, out.col, out.count, r, static_cast<int32_t>(nrel), relvals.sub(p + 1),
             sigma, relints.sub(f4, nrel), relints.sub(f4 + nrel), 0, scan);
      return 0;
    }
    case 8:
      out.add(r, sigma * relvals(p + r));
      return 0;
    case 9:
      for (int64_t j = 1; j <= nrel; ++j) {
        const int64_t hi = j > r ? j : r, lo = j > r ? r : j;
        out.add(static_cast<int32_t>(j), sigma * relvals(p + kv::packed_lower(hi, lo)));
      }
      return 0;
    default:
      out.add(r, sigma);
      status = fault::kRowOfUnknownForm;
      return 1;
  }
}

// Kind 9: packed symmetric matrix, exact zeros left out; an empty row
// becomes column r with value 0.
int32_t packed_row(Row& out, int32_t r, int32_t n, int32_t divisor, const Layout& lay,
                   kv::RealView start, int64_t o, kv::IntView relints, int32_t& status) {
  auto put = [&](int32_t c, double v) {
    if (v != 0.0) out.add(c, v);
  };
  if (lay.kind == Layout::nested) {
    undefined(status);
    return 1;
  }
  if (lay.kind == Layout::distance) {
    // Item 5 + 2(r-1) of the information block: the row's block, then the
    // first row of that block; the block table gives its size and the
    // position of its triangle relative to the handle's position.
    const int32_t g = relints(lay.f4 + 4 + 2 * int64_t{r - 1});
    const int32_t f = relints(lay.f4 + 5 + 2 * int64_t{r - 1});
    const int32_t m = relints(lay.f5 + 2 * int64_t{g - 1});
    const int64_t t = relints(lay.f5 + 2 * int64_t{g - 1} + 1);
    if (m >= 1) {
      const int64_t rr = r - f + 1;
      const int64_t base = o + t - 1;
      for (int64_t j = 1; j <= m; ++j)
        put(static_cast<int32_t>(f + j - 1),
            start(base + (j <= rr ? kv::packed_lower(rr, j) : kv::packed_lower(j, rr))));
    }
  } else if (divisor != 1) {
    // [[0, I], [I, -M]] with M the packed matrix of order h.
    const int32_t h = n / divisor;
    if (r <= h) {
      out.add(r + h, 1.0);
    } else {
      const int64_t rr = r - h;
      out.add(static_cast<int32_t>(rr), 1.0);
      for (int64_t j = 1; j <= h; ++j)
        put(static_cast<int32_t>(h + j),
            -start(o - 1 + (j <= rr ? kv::packed_lower(rr, j) : kv::packed_lower(j, rr))));
    }
  } else {
    for (int64_t j = 1; j <= r; ++j)
      put(static_cast<int32_t>(j), start(o - 1 + kv::packed_lower(r, j)));
    for (int64_t j = int64_t{r} + 1; j <= n; ++j)
      put(static_cast<int32_t>(j), start(o - 1 + kv::packed_lower(j, r)));
  }
  if (out.count == 0) out.add(r, 0.0);
  return 0;
}

// Kinds 3, 4, 5: band of half-bandwidth 1, 2, 3 (diagonal, then each
// off-diagonal band after the previous one).
void band_row(Row& out, int32_t r, int32_t n, int32_t half, kv::RealView start, int64_t o) {
  auto element = [&](int64_t lag, int64_t m) {  // element (m, m + lag)
    switch (lag) {
      case 0: return start(o - 1 + m);
      case 1: return start(o - 1 + n + m);
      case 2: return start(o - 2 + 2 * int64_t{n} + m);
      default: return start(o - 4 + 3 * int64_t{n} + m);
    }
  };
  for (int32_t c = r - half; c <= r + half; ++c) {
    if (c < 1 || c > n) continue;
    const int32_t lag = c > r ? c - r : r - c;
    out.add(c, element(lag, c < r ? c : r));
  }
}

// Scaling by the handle's scale reference: a vector of standard deviations
// (or reciprocals) above 1000, a single variance (or reciprocal) below 0.
void scale_row(Row& out, int32_t r, int32_t n, int64_t s, int32_t sel, kv::RealView start) {
  if (s > 1000) {
    auto v = [&](int64_t i) { return start(s - 1 + i); };
    const double vr = v(r);
    if (sel == 0) {
      for (int32_t k = 1; k <= out.count; ++k) {
        const int32_t c = out.col(k);
        out.val(c) *= vr * v(c);
      }
    } else if (sel == -r) {
      for (int32_t k = 1; k <= out.count; ++k) {
        const int32_t c = out.col(k);
        out.val(c) *= 0.5 * vr * vr * vr * v(c);
      }
      for (int32_t k = 1; k <= out.count; ++k)
        if (out.col(k) == r) out.val(r) *= 2.0;
    } else if (sel < 0) {
      const int32_t i = -sel;
      for (int32_t k = 1; k <= out.count; ++k) {
        const int32_t c = out.col(k);
        if (c == i) {
          const double vi = v(i);
          out.val(c) = 0.5 * out.val(c) * vr * vi * vi * vi;
        } else {
          out.val(c) = 0.0;
        }
      }
    } else if (sel == r) {
      for (int32_t k = 1; k <= out.count; ++k) {
        const int32_t c = out.col(k);
        if (c != r) out.val(c) *= 0.5 * v(c) / vr;
      }
    } else {
      const int32_t i = sel;
      for (int32_t k = 1; k <= out.count; ++k) {
        const int32_t c = out.col(k);
        if (c == i)
          out.val(c) = 0.5 * out.val(c) * vr / v(i);
        else
          out.val(c) = 0.0;
      }
    }
  } else if (s < 0) {
    const double sigma = start(-s);
    double f = 1.0;
    if (sel == 0 || (sel == n - 1 && n > 2))
      f = sigma;
    else if (sel < 0)
      f = sigma * sigma;
    else
      return;
    for (int32_t k = 1; k <= out.count; ++k) out.val(out.col(k)) *= f;
  }
}

}  // namespace

namespace {

// The part of a sparse relationship matrix right of the diagonal, by column:
// for column i, the later rows k that hold an entry (k, i) and that entry's
// position.  Built once when a pass asks for row 1 and kept per scan array
// (each matrix a pass reads has its own), so a pass over the rows costs one
// walk of the stored triangle instead of one walk of n scan pointers per row.
struct Upper {
  const double* values = nullptr;
  const int32_t* ptr = nullptr;
  const int32_t* col = nullptr;
  int32_t n = 0;
  int32_t last_row = 0;
  std::vector<int64_t> start;  // column i's list is at start[i-1] .. start[i]-1
  std::vector<int32_t> row;
  std::vector<int64_t> entry;

  bool same(const kv::RealView& v, const kv::IntView& p, const kv::IntView& c, int32_t m) const {
    return values == v.data() && ptr == p.data() && col == c.data() && n == m;
  }

  void build(kv::RealView v, kv::IntView p, kv::IntView c, int32_t m) {
    values = v.data();
    ptr = p.data();
    col = c.data();
    n = m;
    start.assign(size_t(m) + 1, 0);
    for (int32_t k = 2; k <= m; ++k)
      for (int64_t e = int64_t{p(k)} + 1; c(e) != k; ++e) ++start[size_t(c(e))];
    for (size_t i = 1; i <= size_t(m); ++i) start[i] += start[i - 1];
    const int64_t run = start[size_t(m)];
    row.resize(size_t(run));
    entry.resize(size_t(run));
    std::vector<int64_t> next(start.begin(), start.end());
    for (int32_t k = 2; k <= m; ++k)
      for (int64_t e = int64_t{p(k)} + 1; c(e) != k; ++e) {
        const size_t at = size_t(next[size_t(c(e)) - 1]++);
        row[at] = k;
        entry[at] = e;
      }
  }
};

Upper* upper_of(const int32_t* key) {
  thread_local std::unordered_map<const int32_t*, Upper> kept;
  if (kept.size() > 32 && !kept.contains(key)) kept.clear();
  return &kept[key];
}

}  // namespace

void zkvvar(kv::RealView rowval, kv::IntView rowcol, int32_t& count, int32_t i, int32_t n,
            kv::RealView values, double s, kv::IntView ptr, kv::IntView col, int32_t flag,
            kv::IntView scan) {
  Row out{rowval, rowcol, count};
  // Row i's own entries, up to its diagonal.
  for (int64_t e = int64_t{ptr(i)} + 1;; ++e) {
    const int32_t c = col(e);
    out.add(c, s * values(e));
    if (c == i) break;
  }
  if (flag != 0 || n < 2) return;
  // Column i of every later row.  The first row of a pass (re)builds the
  // column lists; a row asked for again (the rows of a direct product repeat)
  // reuses them.  Without lists for this matrix, as when a pass did not start
  // at row 1, the scan pointers are walked as before: each rests on the first
  // entry of its row not yet passed.
  Upper* up = upper_of(scan.data());
  if (i == 1 && (up->last_row != 1 || !up->same(values, ptr, col, n))) up->build(values, ptr, col, n);
  if (up->same(values, ptr, col, n)) {
    up->last_row = i;
    for (int64_t a = up->start[size_t(i) - 1]; a < up->start[size_t(i)]; ++a)
      out.add(up->row[size_t(a)], s * values(up->entry[size_t(a)]));
    return;
  }
  if (i == 1)
    for (int32_t k = 1; k <= n; ++k) scan(k) = ptr(k) + 1;
  for (int32_t k = i + 1; k <= n; ++k) {
    int32_t e = scan(k);
    while (col(e) < i) ++e;  // the row's diagonal (column k > i) stops this
    scan(k) = e;
    if (col(e) == i) out.add(k, s * values(e));
  }
}

int32_t zkvvrw(kv::RealView rowval, kv::IntView rowcol, int32_t& count, int32_t& row,
               kv::StructEntry comp, kv::HandleTriple triple, kv::StructEntry block,
               kv::RealView start, int32_t selector, int32_t relref,
               kv::ExtRecord::Table& lcainv, kv::RealView relvals, kv::IntView relints,
               kv::IntView scan, int32_t& status) {
  Row out{rowval, rowcol, count};
  out.clear();

  // 1. The component's own row of the direct product.
  const int32_t n = comp.size();
  assert(n >= 1);
  const int32_t r = row % n + 1;
  row /= n;
  const int64_t kind = triple.kind();
  const int64_t o = std::llabs(triple.position());
  const int32_t divisor = block.sfactor() < 1 ? 1 : block.sfactor();
  const Layout lay = layout_of(block, lcainv, relints);

  int64_t sref = triple.scale();
  bool scaled = true;

  // 2. Zero matrix and identity.
  if (kind == -1) {
    out.add(r, 0.0);
  } else if (triple.position() == 0 && kind < 100) {
    out.add(r, 1.0);
  } else if (kind >= 101) {
    // 4. Derivative kinds.
    if (const int32_t st =
            zkvvrw_deriv(rowval, rowcol, count, r, n, divisor, triple, start, sref, scaled);
        st != 0) {
      status = st;
      return 1;
    }
  } else {
    // 3. Plain kinds.
    switch (kind) {
      case 0:
        if (scalar_row(out, r, start(o), relref, lcainv, relvals, relints, scan, status) != 0)
          return 1;
        break;
      case 1:
        status = fault::kUndefinedStructure;
        return 1;
      case 2:
        if (lay.kind == Layout::distance) {
          undefined(status);
          return 1;
        }
        if (lay.kind == Layout::nested) {
          // The block's rows share the Toeplitz row stored from o + b - 1.
          const int32_t b = relints(lay.f4 + 2 * int64_t{r} - 1);
          for (int32_t j = b; j <= n && relints(lay.f4 + 2 * int64_t{j} - 1) == b; ++j)
            out.add(j, start(o + b - 1 + (j > r ? j - r : r - j)));
        } else {
          for (int32_t j = 1; j <= n; ++j) out.add(j, start(o + (j > r ? j - r : r - j)));
        }
        break;
      case 3:
      case 4:
      case 5:
        band_row(out, r, n, static_cast<int32_t>(kind - 2), start, o);
        break;
      case 6:
        status = fault::kRowNotStored;
        return 1;
      case 8: {
        if (divisor == 1) {
          const double x = start(o - 1 + r);
          if (x == kv::kMissing) break;  // a level fixed at zero: empty row
          out.add(r, x);
        } else {
          // [[0, I], [I, -D]] with D the diagonal of order h.
          const int32_t h = n / divisor;
          if (r > h) {
            out.add(r - h, 1.0);
            out.add(r, -start(o - 1 + r - h));
          } else {
            out.add(r + h, 1.0);
          }
        }
        break;
      }
      case 9:
        if (packed_row(out, r, n, divisor, lay, start, o, relints, status) != 0) return 1;
        break;
      default:
        undefined(status);
        return 1;
    }
  }

  // 6. Variances.
  if (scaled) scale_row(out, r, n, sref, selector, start);
  return 0;
}
