// Temporary folders of the data-file library, read from the environment.
#include "datafiles/core/temppath.h"

#include <cstdlib>

namespace kavrel::datafiles {
namespace {

// The variable's text, or empty when it is unset.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace

std::string GetTempPath() {
  std::string folder = environment("KAVRELTEMP");
  return folder.empty() ? std::string("/tmp") : folder;
}

std::string zks_get_temp_path() {
  std::string folder = environment("TMP");
  if (folder.empty()) folder = environment("TEMP");
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace kavrel::datafiles
