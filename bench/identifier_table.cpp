// Codes identifiers with the identifier table (aipack) and finishes it,
// then looks every identifier up again in the finished table, as the data
// reader does; beside it a plain coder in the same run (std::unordered_map,
// then one std::sort for the index).
//
// Three kinds of identifiers: ascending integers, random 64-bit integers and
// shuffled 12-character labels (default 1,000,000 each).  The table runs
// twice: on its own (the sorted index kept by 17-entry merges) and with its
// hash accelerator.  Every row prints insertions and look-ups per second,
// the memory the coder holds at its peak, and its total time relative to
// the plain coder's.
//
//   bench_identifier_table [n]
#include "pedigree/identifiers.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/units.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Bytes held by the plain coder's containers.
int64_t g_bytes = 0, g_peak = 0;
template <class T>
struct Counting {
  using value_type = T;
  Counting() = default;
  template <class U>
  Counting(const Counting<U>&) {}
  T* allocate(size_t n) {
    g_bytes += int64_t(n * sizeof(T));
    g_peak = std::max(g_peak, g_bytes);
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    g_bytes -= int64_t(n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const Counting<U>&) const {
    return true;
  }
};

std::vector<std::string> make_ids(int kind, int64_t n) {
  std::vector<std::string> ids;
  ids.reserve(size_t(n));
  std::mt19937_64 rng(2024u + unsigned(kind));
  if (kind == 1) {
    for (int64_t i = 1; i <= n; ++i) ids.push_back(std::to_string(1000 + i));
  } else if (kind == 2) {
    while (int64_t(ids.size()) < n) ids.push_back(std::to_string(rng() >> 1));  // repeats: about none
  } else {
    static const char alpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int64_t i = 0; i < n; ++i) {
      std::string s(12, ' ');
      for (char& c : s) c = alpha[rng() % 36];
      ids.push_back(s);
    }
    std::shuffle(ids.begin(), ids.end(), rng);
  }
  return ids;
}

struct Result {
  double insert_s = 0, lookup_s = 0;
  double mbytes = 0;
  int64_t checksum = 0;
};

// The identifier table in arrays sized as the pedigree reader sizes them.
Result run_table(int kind, const std::vector<std::string>& ids, bool accelerated) {
  const int64_t n = int64_t(ids.size());
  const int32_t base = int32_t(2 * n);
  std::vector<int32_t> values(static_cast<size_t>(2 * n + (kind >= 3 ? 4 * n : 0)));
  std::vector<int32_t> index(static_cast<size_t>(n));
  kv::IntView v(values.data(), int64_t(values.size())), x(index.data(), n);
  kv::IdAccelerator hash(accelerated ? n : 0);
  kv::IdAccelerator* acc = accelerated ? &hash : nullptr;
  int32_t count = 0, words = 0, k = kind >= 3 ? 3 : kind, id = 0, is_new = 0, control = 0;
  char text[kv::kIdText];
  Result r;
  auto t0 = Clock::now();
  for (const std::string& s : ids) {
    std::memset(text, ' ', sizeof text);
    std::memcpy(text, s.data(), s.size());
    aipack(std::span<char>(text, sizeof text), v, words, k, id, base, x, count, is_new, control, acc);
  }
  int32_t fin = -1;
  aipack(std::span<char>(text, sizeof text), v, words, k, id, base, x, count, is_new, fin, acc);
  r.insert_s = seconds_since(t0);
  if (k >= 3) k = count;
  t0 = Clock::now();
  for (const std::string& s : ids) {
    std::memset(text, ' ', sizeof text);
    std::memcpy(text, s.data(), s.size());
    aipack(std::span<char>(text, sizeof text), v, count, k, id, count, x, count, is_new, control, acc);
    r.checksum += id;
  }
  r.lookup_s = seconds_since(t0);
  if (control != 0) std::printf("  %d identifiers rejected or missed\n", control);
  int64_t slots = 64;  // the accelerator's table: a power of two above 2n
  while (slots < 2 * n + 2) slots *= 2;
  const int64_t held = int64_t(values.size() + index.size()) * 4 + (accelerated ? 4 * slots : 0);
  r.mbytes = double(held) / 1048576.0;
  return r;
}

// The plain coder: a hash map from the parsed key to the identity, then one
// sort of the identities in key order.
template <class Key, class Parse>
Result run_plain(const std::vector<std::string>& ids, Parse parse) {
  g_bytes = g_peak = 0;
  Result r;
  {
    std::unordered_map<Key, int32_t, std::hash<Key>, std::equal_to<Key>,
                       Counting<std::pair<const Key, int32_t>>>
        map;
    std::vector<std::pair<Key, int32_t>, Counting<std::pair<Key, int32_t>>> order;
    auto t0 = Clock::now();
    for (const std::string& s : ids) {
      const auto [it, fresh] = map.emplace(parse(s), int32_t(map.size()) + 1);
      (void)it;
      (void)fresh;
    }
    order.reserve(map.size());
    for (const auto& [key, id] : map) order.emplace_back(key, id);
    std::sort(order.begin(), order.end());
    r.insert_s = seconds_since(t0);
    t0 = Clock::now();
    for (const std::string& s : ids) r.checksum += map.find(parse(s))->second;
    r.lookup_s = seconds_since(t0);
  }
  r.mbytes = double(g_peak) / 1048576.0;
  return r;
}

void row(const char* what, int64_t n, const Result& r, const Result& plain) {
  std::printf("  %-26s %12.0f %12.0f %10.1f %8.2f\n", what, double(n) / r.insert_s, double(n) / r.lookup_s,
              r.mbytes, (r.insert_s + r.lookup_s) / (plain.insert_s + plain.lookup_s));
  if (r.checksum != plain.checksum) std::printf("  identities differ from the plain coder's\n");
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t n = argc > 1 ? std::atoll(argv[1]) : 1000000;
  kv::units::attach_memory(kv::units::kListing);
  const char* names[] = {"", "ascending integers", "random 64-bit integers", "12-character labels"};
  for (int kind = 1; kind <= 3; ++kind) {
    const std::vector<std::string> ids = make_ids(kind, n);
    std::printf("%s, %lld identifiers\n", names[kind], static_cast<long long>(n));
    std::printf("  %-26s %12s %12s %10s %8s\n", "coder", "inserts/s", "look-ups/s", "memory MB", "time x");
    Result plain;
    if (kind == 1)
      plain = run_plain<int32_t>(ids, [](const std::string& s) { return int32_t(std::stol(s)); });
    else if (kind == 2)
      plain = run_plain<int64_t>(ids, [](const std::string& s) { return int64_t(std::stoll(s)); });
    else
      plain = run_plain<std::string>(ids, [](const std::string& s) { return s; });
    row("plain (map + sort)", n, plain, plain);
    row("table, hash accelerator", n, run_table(kind, ids, true), plain);
    row("table, 17-entry merges", n, run_table(kind, ids, false), plain);
    std::printf("  process peak so far %.1f MB\n", peak_rss_mb());
  }
  kv::units::detach_memory(kv::units::kListing);
  return 0;
}
