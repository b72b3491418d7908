// Rows of the inverse residual matrix; see resrows.h.
//
// A row of a direct product is built from the last component forwards: the
// list so far (count m, columns up to prod) is combined with one row of the
// next component into m * n entries, in place in the caller's vectors, so a
// row costs the product of the component row lengths and no matrix of the
// section's order is ever formed.
#include "mme/resrows.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "covmodels/zkvvrw.h"
#include "foundation/units.h"

namespace {

// One row of component N (structure sN) through the row service.
int32_t component_row(const StructRows& src, int32_t sN, kv::HandleTriple triple, int32_t selector,
                      kv::IntView scan, kv::RealView values, kv::IntView cols, int32_t& count,
                      int32_t& idx, int32_t& ifault) {
  const kv::StructEntry comp = src.entry(sN);
  return zkvvrw(values, cols, count, idx, comp, triple, comp, src.params, selector, comp.model(),
                *src.lcainv, src.relvals, src.relints, scan, ifault);
}

}  // namespace

int32_t zkvxxr(int32_t pos, int32_t ncomp, int32_t s, const StructRows& src, kv::RealView values,
               kv::IntView cols, int32_t& count, kv::RealView scratch, double divisor, int32_t a,
               int32_t b, int64_t c, int32_t d, int32_t& ifault, bool quiet) {
  int32_t idx = pos - 1;

  // Scan-pointer slice of each component: the orders of the earlier ones.
  auto scan_of = [&](int32_t n) {
    int64_t off = 1;
    for (int32_t k = 1; k < n; ++k) off += src.entry(s + k - 1).size();
    return src.scan.size() >= off ? src.scan.sub(off, src.scan.size() - off + 1) : src.scan;
  };
  // Descriptor and selector of component n: its own, or for the special
  // component the special table's entry (field 4) + b.
  auto triple_of = [&](int32_t n, int32_t& selector) {
    const kv::StructEntry e = src.entry(s + n - 1);
    selector = 0;
    if (n == a && a >= 1 && e.first() > 0) {
      selector = -std::max(0, b - e.ncorr() + 1);
      return kv::MatrixHandle(src.special, e.first() + b).inverse();
    }
    return kv::MatrixHandle(src.handles, s + n - 1).inverse();
  };

  // 1. The last component's row.
  int32_t sel = 0;
  kv::HandleTriple tr = triple_of(ncomp, sel);
  count = 0;
  if (component_row(src, s + ncomp - 1, tr, sel, scan_of(ncomp), values, cols, count, idx,
                    ifault) != 0)
    return 1;
  for (int32_t k = 1; k <= count; ++k) values(cols(k)) /= divisor;
  int64_t prod = src.entry(s + ncomp - 1).size();

  // 2. The earlier components, each as the more significant digit.
  for (int32_t n = ncomp - 1; n >= 1; --n) {
    const int32_t m = count;
    int32_t nn = 0;
    tr = triple_of(n, sel);
    if (component_row(src, s + n - 1, tr, sel, scan_of(n), scratch, cols.sub(m + 1), nn, idx,
                      ifault) != 0)
      return 1;
    // Park the component's columns behind the product's last entry, where
    // the new list will not reach.
    const int64_t park = int64_t{m} * nn;
    std::copy_backward(&cols(m + 1), &cols(m + 1) + nn, &cols(park + 1) + nn);
    auto ccol = [&](int32_t j) { return cols(park + j); };
    // Values: every entry of the component but column 1 writes above prod;
    // column 1 rewrites the old slots, so it goes last.
    int32_t first_col = 0;
    for (int32_t j = 1; j <= nn; ++j) {
      const int32_t cn = ccol(j);
      if (cn == 1) {
        first_col = j;
        continue;
      }
      const double vn = scratch(cn);
      for (int32_t k = 1; k <= m; ++k) values((cn - 1) * prod + cols(k)) = vn * values(cols(k));
    }
    if (first_col > 0) {
      const double vn = scratch(1);
      for (int32_t k = 1; k <= m; ++k) values(cols(k)) *= vn;
    }
    // Columns, grouped by the component's entries in list order, from the
    // end so that the old list (positions 1..m) is read before block 1
    // overwrites it.
    for (int32_t j = nn; j >= 1; --j) {
      const int64_t base = int64_t{ccol(j) - 1} * prod;
      for (int32_t k = m; k >= 1; --k)
        cols(int64_t{j - 1} * m + k) = static_cast<int32_t>(base + cols(k));
    }
    count = m * nn;
    prod *= src.entry(s + n - 1).size();
  }

  // 3. Record weights.
  if (c >= 1) {
    auto w = [&](int64_t k) { return src.params(c + d + k); };
    const double wp = w(pos);
    for (int32_t k = 1; k <= count; ++k) {
      const int32_t col = cols(k);
      if (w(col) <= 0.0 && !quiet)
        kv::units::write_line(
            kv::units::kLog,
            fmt::format(" Non-positive weight {} at unit {} (row {})", w(col), col, pos));
      values(col) *= wp * w(col);
    }
  }
  return 0;
}

int32_t zkvxxm(kv::RealView blocks, kv::IntView cols, int32_t t, int32_t nunits, int32_t ntr,
               kv::IntView unitcode, int32_t s, const StructRows& src, kv::Int64View patterns,
               int32_t ld, int64_t c, int64_t c0, int32_t& ifault) {
  // 1. Banded per-unit values: 2 ntr values per unit, diagonal of trait k at
  // 2k - 1 and the element between traits k and k + 1 at 2k.
  const kv::StructEntry sec = src.entry(s);
  if (sec.model() == -1) {
    const kv::ExtRecord rec(*src.lcainv, 1);
    if (rec.form() == 3 && rec.groupsdf() == ntr) {
      for (int32_t i = 1; i <= nunits; ++i) {
        const int64_t p = rec.first() + int64_t{2} * ntr * (i - 1);
        const int64_t o = int64_t{i - 1} * ntr;
        for (int32_t j = 1; j <= ntr; ++j) blocks(o + j) = 0.0;
        blocks(o + t) = src.relvals(p + 2 * t - 2);
        if (t > 1) blocks(o + t - 1) = src.relvals(p + 2 * (t - 1) - 1);
        if (t < ntr) blocks(o + t + 1) = src.relvals(p + 2 * t - 1);
      }
      return 0;
    }
  }

  // 2. One row of each pattern's inverse, formed once per run of units with
  // the same pattern and copied otherwise.
  const kv::StructEntry traits = src.entry(s + 1);
  int32_t prev = 0, formed_at = 0;
  for (int32_t i = 1; i <= nunits; ++i) {
    const int32_t l = unitcode(i);
    kv::RealView blk = blocks.sub(int64_t{i - 1} * ntr + 1, ntr);
    if (i == 1 || l != prev) {
      for (int32_t j = 1; j <= ntr; ++j) blk(j) = 0.0;
      if (l != 0) {
        int32_t idx = t - 1, count = 0;
        const kv::HandleTriple tr = kv::PatternRecord(&patterns(int64_t{l - 1} * ld + 1)).inverse();
        if (zkvvrw(blk, cols, count, idx, traits, tr, traits, src.params, 0, traits.model(),
                   *src.lcainv, src.relvals, src.relints, src.scan, ifault) != 0)
          return 1;
      }
      prev = l;
      formed_at = i;
    } else {
      const kv::RealView from = blocks.sub(int64_t{formed_at - 1} * ntr + 1, ntr);
      for (int32_t j = 1; j <= ntr; ++j) blk(j) = from(j);
    }
  }

  // 3. Record weights, records counted from the start of the section.
  if (c > 0) {
    auto w = [&](int64_t k) { return src.params(c + c0 + k); };
    for (int32_t i = 1; i <= nunits; ++i) {
      const int64_t o = int64_t{i - 1} * ntr;
      for (int32_t j = 1; j <= ntr; ++j) blocks(o + j) *= w(o + t) * w(o + j);
    }
  }
  return 0;
}
