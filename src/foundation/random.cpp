// Random-number streams: uniform deviates, seeding and normal deviates.
//
// Reads and writes zkkcrn (stream states, seeded flags, the seed) and zkvcrv
// (held normal variates).  The uniform sum is formed in single precision and
// the states in 32-bit integers, so that a seed gives the same numbers on
// every run.
#include "foundation/random.h"

#include <cmath>
#include <cstdlib>

#include "foundation/blocks/zkkcrn.h"
#include "foundation/blocks/zkvcrv.h"

namespace {

// Seed stream s from the last six decimal digits of t.
void seed_stream(int32_t t, int32_t s) {
  int64_t m = std::llabs(static_cast<int64_t>(t));
  int32_t d[7];
  for (int k = 1; k <= 6; ++k) {
    d[k] = static_cast<int32_t>(m % 10);
    m /= 10;
  }
  int32_t a = 37 * d[4] + 17 * d[1];
  int32_t b = 37 * d[5] + 17 * d[2];
  int32_t c = 37 * d[6] + 17 * d[3];
  zkkcrn::nrands(3 * s - 2) = a != 0 ? a : 219;
  zkkcrn::nrands(3 * s - 1) = b != 0 ? b : 874;
  zkkcrn::nrands(3 * s) = c != 0 ? c : 536;
  zkkcrn::randic(s) = 1;
}

// 32-bit arithmetic with wrap-around.
int32_t wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
int32_t wrap_abs(int32_t v) { return v < 0 ? wrap(-static_cast<int64_t>(v)) : v; }

}  // namespace

void zkurnm(kv::RealView u, int32_t n, int32_t s) {
  if (n > 0) KV_BOUNDS("zkurnm output", n, u.size());
  int32_t a = zkkcrn::nrands(3 * s - 2);
  int32_t b = zkkcrn::nrands(3 * s - 1);
  int32_t c = zkkcrn::nrands(3 * s);
  for (int32_t i = 1; i <= n; ++i) {
    a = 171 * a % 30269;
    b = 172 * b % 30307;
    c = 170 * c % 30323;
    float x = static_cast<float>(a) / 30269.0f + static_cast<float>(b) / 30307.0f +
              static_cast<float>(c) / 30323.0f;
    double r = static_cast<double>(x - std::trunc(x));
    if (r <= 0.0) {
      // The single-precision sum fell on a whole number: take the fraction
      // from the exact sum instead.
      double xd = a / 30269.0 + b / 30307.0 + c / 30323.0;
      r = xd - std::trunc(xd);
      if (r >= 1.0) r = 0.999999;
    }
    u(i) = r;
  }
  zkkcrn::nrands(3 * s - 2) = a;
  zkkcrn::nrands(3 * s - 1) = b;
  zkkcrn::nrands(3 * s) = c;
}

void zkursi(int32_t seed, int32_t s, int32_t& used) {
  used = 0;
  if (seed != 0) {
    seed_stream(seed, s);
  } else if (zkkcrn::randic(s) != 1) {
    seed_stream(zkkcrn::tseed, s);
    used = zkkcrn::tseed;
  }
}

double zkvnrv(double v) {
  const int32_t s = zkkcrn::irseq;
  if (zkvcrv::state(s) == 0) {
    zkvcrv::state(s) = 2;
    return zkvcrv::hold(s);
  }
  kv::random::NormalPair p = kv::random::polar_pair(v, [s](double& u1, double& u2) {
    double u[2];
    zkurnm(kv::RealView(u, 2, "uniform pair"), 2, s);
    u1 = u[0];
    u2 = u[1];
  });
  zkvcrv::hold(s) = p.second;
  zkvcrv::state(s) = 0;
  return p.first;
}

namespace kv::random {

NormalPair polar_pair(double v, const std::function<void(double& u1, double& u2)>& next_pair) {
  double v1 = 0, v2 = 0, w = 0;
  // w = 0 (both uniforms exactly one half) would make ln w infinite.
  do {
    double u1 = 0, u2 = 0;
    next_pair(u1, u2);
    v1 = 2 * u1 - 1;
    v2 = 2 * u2 - 1;
    w = v1 * v1 + v2 * v2;
  } while (w >= 1 || w == 0);
  const double f = std::sqrt(2 * v * std::log(w) / -w);
  return {v1 * f, v2 * f};
}

void seed_unseeded_streams() {
  for (int32_t s = 1; s <= 10; ++s) {
    zkvcrv::state(s) = 2;
    zkvcrv::hold(s) = 0.0;
  }
  if (zkkcrn::tseed < 23654321) zkkcrn::tseed = wrap(static_cast<int64_t>(zkkcrn::tseed) * 37);
  for (int32_t s = 1; s <= 10; ++s) {
    if (zkkcrn::randic(s) == 1) continue;
    int32_t used = 0;
    zkursi(zkkcrn::tseed, s, used);
    const int32_t t = zkkcrn::tseed;
    zkkcrn::tseed = wrap_abs(wrap(17 * static_cast<int64_t>(t) - t / 7));
  }
}

}  // namespace kv::random
