// The rows of a structure gathered through the program's row kernel, apart
// from the dense helpers of structures.cpp so that a test that needs only
// those does not link the structure models.
#include "support/structures.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "covmodels/zkvvrw.h"

namespace kvtest {

Gathered gather_rows(const RowSource& src, int n) {
  constexpr double kSentinel = 12345.678;
  Gathered g;
  g.m = Dense(n);
  std::vector<double> val(size_t(n) + 1);
  std::vector<int32_t> col(size_t(n) + 1);
  std::vector<int32_t> scan(size_t(n) + 1, -7);
  kv::ExtRecord::Table empty{};
  kv::ExtRecord::Table& table = src.lcainv ? *src.lcainv : empty;
  for (int r = 1; r <= n; ++r) {
    std::fill(val.begin(), val.end(), kSentinel);
    int32_t count = -1;
    int32_t row = r - 1;
    int32_t status = 0;
    const int32_t rc = zkvvrw(kv::RealView(val.data(), n, "row values"),
                              kv::IntView(col.data(), n + 1, "row columns"), count, row, src.comp,
                              src.triple, src.block, src.start, src.selector, src.relref, table,
                              src.relvals, src.relints, kv::IntView(scan.data(), n, "scan"),
                              status);
    if (rc != 0) {
      g.status = status;
      g.failed_row = r;
      return g;
    }
    if (row != 0 && g.protocol.empty()) g.protocol = "row number not written back as 0";
    std::vector<int32_t> listed;
    std::set<int32_t> seen;
    for (int k = 1; k <= count; ++k) {
      const int32_t c = col[size_t(k - 1)];
      if (c < 1 || c > n || !seen.insert(c).second) {
        if (g.protocol.empty()) g.protocol = "bad column in row " + std::to_string(r);
        continue;
      }
      listed.push_back(c);
      g.m(r, c) = val[size_t(c - 1)];
    }
    g.cols.push_back(listed);
  }
  return g;
}

}  // namespace kvtest
