// The file key of a cache: one changed byte anywhere (in each of the four
// word lanes, in the bytes after the last group of 32, across the boundary
// of the read blocks), two words swapped between lanes, and a longer file
// all change the hash; the same bytes give the same hash, and a file that
// cannot be read has size -1.
#include "pedigree/filekey.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/workfolder.h"

namespace {

uint64_t hash_of(const std::string& bytes) {
  {
    std::ofstream out("key.txt", std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  const kv::FileKey k = kv::file_key("key.txt");
  EXPECT_EQ(k.size, static_cast<int64_t>(bytes.size()));
  return k.hash;
}

}  // namespace

TEST(FileKey, EveryChangeOfTheBytesChangesTheHash) {
  kvtest::WorkFolder dir("kavrel-filekey");
  std::string base;
  for (int k = 0; base.size() < (size_t{1} << 20) + 100; ++k) base += std::to_string(k * 7919 % 100003) + " 0 0\n";
  const uint64_t h0 = hash_of(base);
  EXPECT_EQ(hash_of(base), h0);
  const size_t block = size_t{1} << 20;
  struct Case {
    const char* what;
    size_t at;
  };
  const Case cases[] = {{"first byte, lane 1", 0},        {"lane 2", 9},
                        {"lane 3", 18},                   {"lane 4", 31},
                        {"last whole group before the block end", block - 1},
                        {"first byte of the second block", block},
                        {"a byte after the last group of 32", base.size() - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string edited = base;
    edited[c.at] = edited[c.at] == 'x' ? 'y' : 'x';
    EXPECT_NE(hash_of(edited), h0);
  }
  // Words 1 and 2 swapped: both lanes see other words.
  std::string swapped = base;
  if (swapped.substr(0, 8) != swapped.substr(8, 8)) {
    swapped.replace(0, 8, base.substr(8, 8));
    swapped.replace(8, 8, base.substr(0, 8));
    EXPECT_NE(hash_of(swapped), h0);
  }
  EXPECT_NE(hash_of(base + "\n"), h0);
  EXPECT_NE(hash_of(base.substr(0, base.size() - 1)), h0);
  EXPECT_EQ(kv::file_key("no-such-file.txt").size, -1);
}
