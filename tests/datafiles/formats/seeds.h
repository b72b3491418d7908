// Keeps a test's input as a seed of a fuzzing harness
// (fixtures/<harness>/<name>) when KAVREL_WRITE_SEEDS=1; otherwise does
// nothing.  A harness whose first byte chooses a mode gets it as `prefix`.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kavrel::datafiles::testing {

inline void keep_seed(const std::string& harness, const std::string& name, const std::vector<std::byte>& bytes,
                      std::optional<unsigned char> prefix = std::nullopt) {
  const char* on = std::getenv("KAVREL_WRITE_SEEDS");
  if (!on || std::string(on) != "1") return;
  const std::filesystem::path dir = std::filesystem::path(DATAFILES_FIXTURES) / harness;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary);
  if (prefix) out.put(static_cast<char>(*prefix));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kavrel::datafiles::testing
