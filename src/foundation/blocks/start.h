// Start values of the data blocks, and the one call that puts them back.
//
// A variable of a block that belongs to one job is declared with
// KV_JOB_STATE (zero, false or blank at the start) or KV_JOB_STATE_AT (a
// start value of its own).  The macro defines the variable exactly as a
// plain `inline` declaration would, and enrols a routine that gives it its
// start value again; kv::blocks::reset_all() (all.h) runs every enrolled
// routine.  The start value is thus written once, in the declaration.
//
// Variables that a later job of the same run inherits (the workspace and its
// pools, the random streams, the message store, what the start-up and the
// first line of the job file set for the whole run, the driver's job and
// cycle counters) are plain `inline` declarations, with the reason beside
// them: the reset leaves them alone.
#pragma once

#include <type_traits>
#include <vector>

#include "foundation/largepages.h"

namespace kv::blocks {

using Restart = void (*)();

// The enrolled routines, in the order their blocks were first initialised.
inline std::vector<Restart>& restarts() {
  static std::vector<Restart> all;
  return all;
}

struct Enrolment {
  explicit Enrolment(Restart r) { restarts().push_back(r); }
};

// Zero, false or blank, in place: the large tables are filled, never copied
// from a temporary; a large table of numbers is cleared without writing the
// pages no job has written (zero_fill), which would cost the run fresh
// pages it may never use.
template <class T>
void restart(T& v) {
  if constexpr (requires { v.clear(); }) {
    v.clear();
  } else if constexpr (requires { v.fill(*v.data()); }) {
    using Element = std::remove_cvref_t<decltype(*v.data())>;
    if constexpr (std::is_arithmetic_v<Element> && sizeof(T) >= kv::kZeroFillMin && requires { v.v; }) {
      // A fixed table: its array of numbers alone, zero being all bits 0.
      static_assert(std::extent_v<decltype(T::v)> * sizeof(Element) == sizeof(T));
      kv::zero_fill(v.data(), sizeof(T));
    } else {
      v.fill(Element{});
    }
  } else {
    v = T{};
  }
}

}  // namespace kv::blocks

// `name` of type `...` (the type last, as it may hold commas), starting at
// zero, false or blank.
#define KV_JOB_STATE(name, ...)   \
  inline __VA_ARGS__ name{};      \
  inline const ::kv::blocks::Enrolment name##_restart_ { +[] { ::kv::blocks::restart(name); } }

// `name` of type `...`, starting at `start`.
#define KV_JOB_STATE_AT(name, start, ...) \
  inline __VA_ARGS__ name = start;        \
  inline const ::kv::blocks::Enrolment name##_restart_ { +[] { name = start; } }
