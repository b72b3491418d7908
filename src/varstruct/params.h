// The variance-parameter vectors: values, constraint codes, type codes and
// equate groups, 1 to ngamma of each defined, at most their capacity (2500).
//
// Every reader that adds parameters first stages a component's parameters
// in a Block and then appends them here; the append checks the capacity
// before it writes anything, so a component that does not fit leaves the
// vectors and the count exactly as they were.  Nothing here writes a
// message; callers report a full vector in their own words.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/views.h"

namespace varpar {

// Views of the four parallel vectors and the count of defined parameters.
// The capacity is the shortest of the views (2500 for the job's own).
struct Vectors {
  kv::RealView values;  // facode::gammas
  kv::IntView codes;    // facode::rgmstr: 1 P, 2 Z, 3 U, 4 F, 8 H
  kv::IntView types;    // type codes: 1 V, 2 G, 3 R, 4 C, 5 P, 6 L, 7 Matern
  kv::IntView groups;   // smllcm::equalgam: 0 free, equal positives held equal
  int32_t* count = nullptr;  // workin::ngamma

  int32_t capacity() const;
  int32_t defined() const { return *count; }
  // Room left after the defined parameters.
  int32_t room() const { return capacity() - *count; }
};

// The job's own vectors (facode::gammas, facode::rgmstr, smllcm::equalgam,
// workin::ngamma) with the caller's type-code vector.
Vectors job_vectors(kv::IntView types);

// Parameters of one component, staged before they are appended.  Entry i
// (1-based) becomes parameter count + i.
struct Block {
  std::vector<double> value;
  std::vector<int32_t> code, type, group;

  int32_t size() const { return static_cast<int32_t>(value.size()); }
  kv::RealView values() { return kv::RealView(value.data(), size(), "staged values"); }
  kv::IntView codes() { return kv::IntView(code.data(), size(), "staged codes"); }
  kv::IntView types() { return kv::IntView(type.data(), size(), "staged types"); }
  kv::IntView groups() { return kv::IntView(group.data(), size(), "staged groups"); }
};

// A block being filled with bounded access: entries outside it read and
// write a sink, so that a reader may run past the room left (and then fail
// on the count) without writing beyond the block.
struct Staging {
  Block blk;

  double& val(int64_t i) { return i >= 1 && i <= blk.size() ? blk.value[size_t(i - 1)] : vsink_; }
  int32_t& code(int64_t i) { return i >= 1 && i <= blk.size() ? blk.code[size_t(i - 1)] : isink_; }
  int32_t& type(int64_t i) { return i >= 1 && i <= blk.size() ? blk.type[size_t(i - 1)] : isink_; }
  int32_t& group(int64_t i) {
    return i >= 1 && i <= blk.size() ? blk.group[size_t(i - 1)] : isink_;
  }
  // The entries from..from+len-1 that exist.
  kv::RealView values_from(int64_t from, int64_t len) {
    len = std::max<int64_t>(0, std::min<int64_t>(len, blk.size() - from + 1));
    return len > 0 ? blk.values().sub(from, len) : kv::RealView();
  }

 private:
  double vsink_ = 0.0;
  int32_t isink_ = 0;
};

// Elements of a packed triangle of order n.
inline int64_t triangle(int64_t n) { return n * (n + 1) / 2; }

// A block of n entries holding what the slots after the defined parameters
// hold now (a value written there before, such as an initial value read
// with a model term, is kept); entries beyond the capacity are 0.
Block stage(const Vectors& v, int32_t n);

// Appends the first k entries of the block as parameters count+1 .. count+k
// and raises the count.  Returns the index of the first, or 0 when k
// parameters do not fit (nothing is then written).  k = 0 returns 0 too.
int32_t append(const Vectors& v, const Block& b, int32_t k);

// One parameter: value, constraint code, type code, no equate group.
// Returns its index, or 0 when the vectors are full.
int32_t append_one(const Vectors& v, double value, int32_t code, int32_t type);

}  // namespace varpar

namespace varpar {
// " The number of variance parameters [n] exceeds the space available [c]."
std::string capacity_text(int32_t needed, int32_t capacity);
}  // namespace varpar
