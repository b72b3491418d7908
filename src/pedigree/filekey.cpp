// kv::file_key: the size, modification time and FNV-1a hash of a file's
// bytes (see filekey.h).  Nothing must run before; nothing is left behind.
#include "pedigree/filekey.h"

#include <filesystem>
#include <fstream>
#include <vector>

namespace kv {

FileKey file_key(const std::string& name) {
  namespace fs = std::filesystem;
  FileKey k;
  std::error_code ec;
  k.size = static_cast<int64_t>(fs::file_size(name, ec));
  if (ec) return FileKey{};
  k.mtime = static_cast<int64_t>(fs::last_write_time(name, ec).time_since_epoch().count());
  std::ifstream in(name, std::ios::binary);
  if (!in) return FileKey{};
  std::vector<char> buf(1 << 16);
  uint64_t h = 1469598103934665603ull;
  while (in.read(buf.data(), std::streamsize(buf.size())) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      h ^= static_cast<unsigned char>(buf[size_t(i)]);
      h *= 1099511628211ull;
    }
  }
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
