// A small set of label tables and term descriptors for the tests of the
// result-file labels and of the solutions pass: two alphanumeric lists, an
// integer list with a sort map, map values of subset and grouped terms, on
// the blocks put back to a job's start values (and again afterwards).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "datain/levellists.h"
#include "foundation/blocks/all.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/records.h"
#include "report/resultfiles.h"

namespace kvtest {

struct LabelFixture {
  static constexpr int32_t kLablength = 16;
  static constexpr int32_t kSlots = 40;
  std::vector<char> alpha = std::vector<char>(size_t{kSlots} * kLablength, ' ');
  std::vector<int32_t> ints = std::vector<int32_t>(400, levellists::kFreeInteger);
  std::vector<double> values = std::vector<double>(100, 0.0);
  std::vector<int32_t> ids = std::vector<int32_t>(50, 0);

  LabelFixture() {
    kv::blocks::reset_all();
    facode::maxfll = kSlots;
    facode::lablength = kLablength;
    for (int32_t s = 1; s <= kSlots; ++s) slot(s, "NA");
  }
  ~LabelFixture() { kv::blocks::reset_all(); }

  void slot(int32_t s, std::string_view text) {
    levellists::set_slot(alpha, kLablength, s, text);
  }
  // Alphanumeric list l from slot first+1 on.
  void alpha_list(int32_t l, int64_t first, std::initializer_list<std::string_view> labels) {
    int64_t s = first;
    for (auto t : labels) slot(static_cast<int32_t>(++s), t);
    kv::ListKey(reord::fllkey, l).set(first, static_cast<int64_t>(labels.size()), 0, 0);
  }
  // Integer list l at 32-bit positions first+1.. of the integer table.
  void int_list(int32_t l, int64_t first, std::initializer_list<int32_t> labels, int64_t sort = 0) {
    int64_t p = first;
    for (auto v : labels) ints[static_cast<size_t>(p++)] = v;
    kv::ListKey(reord::fllkey, l).set(first, static_cast<int64_t>(labels.size()), sort, 0);
  }
  // 8-byte sort-map entries sort+1.. laid over the integer table.
  void sort_map(int64_t sort, std::initializer_list<int64_t> positions) {
    int64_t k = sort;
    for (auto p : positions) {
      ++k;
      std::memcpy(&ints[static_cast<size_t>(2 * k - 2)], &p, sizeof p);
    }
  }
  // A term or field f: descriptor, field, level count, name.
  static void term(int32_t f, TermDescriptor d, int32_t flevel, int32_t nlev, std::string_view name) {
    for (int i = 0; i < 4; ++i) facode::inter(i + 1, f) = d[static_cast<size_t>(i)];
    facode::flevel(f) = flevel;
    facode::nlev(f) = nlev;
    alphacommon::factor(f) = name;
  }

  LabelTables tables() {
    LabelTables t;
    t.alpha = alpha;
    t.lablength = kLablength;
    t.maxfll = kSlots;
    t.intlabels = kv::IntView(ints.data(), static_cast<int64_t>(ints.size()), "intlabels");
    t.values = kv::RealView(values.data(), static_cast<int64_t>(values.size()), "values");
    t.identities = kv::IntView(ids.data(), static_cast<int64_t>(ids.size()), "identities");
    t.idcoding = 1;
    return t;
  }
};

}  // namespace kvtest
