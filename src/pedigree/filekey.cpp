// kv::file_key: the size, modification time and a 64-bit hash of a file's
// bytes (see filekey.h).  Nothing must run before; nothing is left behind.
//
// The hash reads the file in large blocks and takes its bytes as 64-bit
// words in four independent lanes (each step: xor the word, multiply by an
// odd constant, rotate), so that a file of tens of megabytes is hashed at
// the speed it is read.  Each step is one-to-one in the lane's state, so
// two files that differ in one word always give different lane states; the
// lanes, the bytes after the last whole group of 32 and the length are then
// folded in, each fold one-to-one in what it adds.
#include "pedigree/filekey.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace kv {
namespace {

constexpr uint64_t kOdd = 0x9e3779b97f4a7c15ull;

inline uint64_t step(uint64_t lane, uint64_t word) {
  const uint64_t v = (lane ^ word) * kOdd;
  return (v << 31) | (v >> 33);
}

}  // namespace

FileKey file_key(const std::string& name) {
  namespace fs = std::filesystem;
  FileKey k;
  std::error_code ec;
  k.size = static_cast<int64_t>(fs::file_size(name, ec));
  if (ec) return FileKey{};
  k.mtime = static_cast<int64_t>(fs::last_write_time(name, ec).time_since_epoch().count());
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) return FileKey{};
  constexpr size_t kBlock = size_t{1} << 20;  // a multiple of 32
  std::vector<unsigned char> buf(kBlock);
  uint64_t lane[4] = {1469598103934665603ull, 0x243f6a8885a308d3ull, 0x13198a2e03707344ull, 0xa4093822299f31d0ull};
  uint64_t tail = 0, total = 0;
  size_t got = 0;
  // Every byte goes into a lane or into the tail; blocks of a regular file
  // are whole but the last, so the same file always gives the same hash.
  while ((got = std::fread(buf.data(), 1, kBlock, f)) > 0) {
    size_t i = 0;
    for (; i + 32 <= got; i += 32) {
      uint64_t w[4];
      std::memcpy(w, &buf[i], sizeof w);
      for (int l = 0; l < 4; ++l) lane[l] = step(lane[l], w[l]);
    }
    for (; i < got; ++i) tail = (tail ^ buf[i]) * 1099511628211ull;
    total += got;
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return FileKey{};
  uint64_t h = lane[0];
  for (int l = 1; l < 4; ++l) h = step(h, lane[l]);
  h = step(step(h, tail), total);
  k.hash = h;
  return k;
}

void put64(int32_t* w, int64_t v) {
  w[0] = static_cast<int32_t>(static_cast<uint32_t>(uint64_t(v)));
  w[1] = static_cast<int32_t>(static_cast<uint32_t>(uint64_t(v) >> 32));
}

int64_t get64(const int32_t* w) {
  return static_cast<int64_t>(uint64_t(uint32_t(w[0])) | (uint64_t(uint32_t(w[1])) << 32));
}

}  // namespace kv
