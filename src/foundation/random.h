// Random-number streams.
//
// Ten independent streams of the Wichmann-Hill uniform generator, each with
// its own three-part state in zkkcrn, so that one use does not disturb
// another.  Normal variates come from the polar method in pairs; the second
// of a pair is held in zkvcrv for the next call on the same stream.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/views.h"

// Fills u(1..n) with uniform deviates in [0, 1) from stream s (1 to 10) and
// advances the stream.
void zkurnm(kv::RealView u, int32_t n, int32_t s);

// Seeds stream s.  A nonzero seed always reseeds it (used = 0).  Seed 0
// leaves a seeded stream alone (used = 0) and seeds an unseeded one from
// zkkcrn::tseed (used = that value).
void zkursi(int32_t seed, int32_t s, int32_t& used);

// A normal deviate with mean 0 and variance v from stream zkkcrn::irseq.
double zkvnrv(double v);

namespace kv::random {

// Start of a cycle: clears the held normal variates and seeds, in order,
// every stream not yet seeded, stepping zkkcrn::tseed between streams.
// Streams seeded earlier keep their state.
void seed_unseeded_streams();

// One pair of normal deviates of variance v by the polar method.  next_pair
// supplies two uniforms at a time; pairs are drawn until they fall strictly
// inside the unit circle and off its centre.
struct NormalPair {
  double first = 0;
  double second = 0;
};
NormalPair polar_pair(double v, const std::function<void(double& u1, double& u2)>& next_pair);

}  // namespace kv::random
