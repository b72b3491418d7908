// Drives file-type detection with fuzzed bytes, for the fuzzing harness and
// for the test that replays its seeds and the inputs it found.
//
// The first byte chooses the file name's ending (the endings the tests look
// at, and none); the rest is the file.  The code must be one the reader
// table knows (or 0), and must not depend on anything past the first 100
// bytes; anything else throws std::logic_error, which the harness lets
// escape so the fuzzer reports it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "datafiles/core/filetype.h"

namespace kavrel::datafiles::fuzz {

inline void drive_file_type(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  static constexpr std::array<const char*, 15> endings = {"",     ".csv", ".xls", ".dht", ".cel", ".cdf", ".sav", ".sys",
                                                          ".mif", ".dbf", ".db",  ".sdd", ".rec", ".arff", ".XLS"};
  const std::string name = std::string("fuzz") + endings[data[0] % endings.size()];
  const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  const int code = detect_file_type(file, name);
  static constexpr std::array<int, 49> known = {0,  1,  2,  3,  5,  7,  8,  9,  10, 13, 14, 15, 16, 17, 18, 20, 21,
                                                22, 23, 25, 26, 27, 28, 32, 33, 35, 36, 37, 38, 39, 40, 41, 42, 43,
                                                44, 45, 46, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 58, 58};
  bool ok = false;
  for (int k : known) ok = ok || k == code;
  if (!ok) throw std::logic_error("detection gave the unknown code " + std::to_string(code));
  if (file.size() > kFileTypeProbe && detect_file_type(file.first(kFileTypeProbe), name) != code)
    throw std::logic_error("detection looked past the first bytes");
}

}  // namespace kavrel::datafiles::fuzz
