// Staging and appending of variance parameters; see params.h.  Reads and
// writes only the views it is given (and, for job_vectors, names the job's
// blocks).
#include "varstruct/params.h"

#include <algorithm>
#include <cassert>

#include "foundation/blocks/facode.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workin.h"
#include "foundation/kvconst.h"

namespace varpar {

int32_t Vectors::capacity() const {
  // One parameter number indexes all four vectors, so the shortest one sets the limit.
  const int64_t c = std::min({values.size(), codes.size(), types.size(), groups.size(),
                              static_cast<int64_t>(kv::kMaxGammas)});
  return static_cast<int32_t>(c);
}

// The views and the count pointer refer to the job's own blocks, so an append through the result
// changes the job's parameters. A types view shorter than the others lowers the capacity.
Vectors job_vectors(kv::IntView types) {
  return Vectors{facode::gammas.view(), facode::rgmstr.view(), types, smllcm::equalgam.view(),
                 &workin::ngamma};
}

Block stage(const Vectors& v, int32_t n) {
  Block b;
  n = std::max(n, 0);
  b.value.assign(static_cast<size_t>(n), 0.0);
  b.code.assign(static_cast<size_t>(n), 0);
  b.type.assign(static_cast<size_t>(n), 0);
  b.group.assign(static_cast<size_t>(n), 0);
  // With capacity 2500, 2498 defined and n = 4, two slots are copied and entries 3 and 4 stay
  // zero. A count above the capacity makes the room negative, hence the inner max.
  const int32_t have = std::min(n, std::max(v.room(), 0));
  for (int32_t i = 1; i <= have; ++i) {
    const int32_t g = v.defined() + i;
    b.value[static_cast<size_t>(i - 1)] = v.values(g);
    b.code[static_cast<size_t>(i - 1)] = v.codes(g);
    b.type[static_cast<size_t>(i - 1)] = v.types(g);
    b.group[static_cast<size_t>(i - 1)] = v.groups(g);
  }
  return b;
}

int32_t append(const Vectors& v, const Block& b, int32_t k) {
  assert(k <= b.size());
  // This test must stay ahead of the writes, since callers rely on unchanged vectors after a 0.
  // Parameters number from 1, so 0 cannot be mistaken for an index.
  if (k <= 0 || k > v.room()) return 0;
  // Taken before the count rises: with 7 defined and k = 3, slots 8 to 10 are filled and 8 is
  // returned.
  const int32_t first = v.defined() + 1;
  for (int32_t i = 1; i <= k; ++i) {
    const auto s = static_cast<size_t>(i - 1);
    v.values(first + i - 1) = b.value[s];
    v.codes(first + i - 1) = b.code[s];
    v.types(first + i - 1) = b.type[s];
    v.groups(first + i - 1) = b.group[s];
  }
  *v.count += k;
  return first;
}

// Unlike a staged block, this overwrites whatever the slot held before.
int32_t append_one(const Vectors& v, double value, int32_t code, int32_t type) {
  Block b;
  b.value = {value};
  b.code = {code};
  b.type = {type};
  b.group = {0};
  return append(v, b, 1);
}

}  // namespace varpar

#include "foundation/ffmt.h"

namespace varpar {
// needed is the total wanted, not the excess; setrcov passes the defined count plus one.
std::string capacity_text(int32_t needed, int32_t capacity) {
  return " The number of variance parameters [" + kv::ffmt::I(needed, 4) +
         "] exceeds the space available [" + kv::ffmt::I(capacity, 4) + "].";
}
}  // namespace varpar
