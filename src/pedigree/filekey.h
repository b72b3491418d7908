// What identifies the content of an input file for a cache: its size, its
// modification time and a 64-bit hash of its bytes.  A cache keyed on all
// three is not taken for a file edited in place to the same size.
#pragma once

#include <cstdint>
#include <string>

namespace kv {

struct FileKey {
  int64_t size = -1;  // -1: the file could not be read
  int64_t mtime = 0;
  uint64_t hash = 0;
};

// The key of the named file (size -1 when it cannot be read).
FileKey file_key(const std::string& name);

// 64-bit words as two 32-bit words (low first), and back.
void put64(int32_t* w, int64_t v);
int64_t get64(const int32_t* w);

}  // namespace kv
