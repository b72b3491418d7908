// The job set-up: reads the job from the data-file line to the final
// directives and fills the model, data and structure tables.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "foundation/text.h"
#include "foundation/views.h"

// x, xi, u, n: the workspace as reals, as 32-bit integers, its upper half
// (from word n/2 + 1) and its length.  xk, xik, uk, nk: the workspace above
// the bottom blocks (from word K + 1, 32-bit word 2K + 1, and U's 32-bit
// word K + 1, K = workdp::kyxz) and its length n - K.  labels: the table of
// alphanumeric level labels.  Leaves workin::ifault: above 1 an error code,
// below 0 a job that ends without analysis, 0 or 1 to go on.
void aisetup(kv::RealView x, kv::IntView xi, kv::RealView u, int64_t n, kv::RealView xk,
             kv::IntView xik, kv::IntView uk, int64_t nk, std::span<char> labels, int32_t one);

namespace kv::setup {

// What the set-up needs of the job driver above it, handed down by the
// driver before it calls aisetup (the set-up does not reach up itself).
struct DriverLinks {
  // The error report: the job line, the error text and the model tables as
  // far as they were set up (xi: the set-up's integer view).
  void (*report_error)(int32_t code, std::string_view errtxt, kv::IntView xi) = nullptr;
  // The standard text of a fault code into the error text.
  void (*set_error_text)(int32_t code, kv::Text<120>& errtxt) = nullptr;
  // Marks the cycle as failed, so that the run ends with a non-zero status.
  void (*cycle_failed)() = nullptr;
  // Opens the job's .rsv file (and the one in alphacommon::helpfl that a
  // continued job copies) and keeps record r of the .kvk index.
  void (*open_rsv)(int32_t r) = nullptr;
};
inline DriverLinks driver_links{};

}  // namespace kv::setup
