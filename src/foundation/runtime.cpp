// Small run-time routines; see runtime.h.  setwd reads the stream table
// (units.h) and changes the process's working folder.
#include "foundation/runtime.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/units.h"

void setwd(int32_t stream) {
  const std::string name = kv::units::name(stream);
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return;
  std::error_code ec;
  std::filesystem::current_path(name.substr(0, slash == 0 ? 1 : slash), ec);
}

int32_t qrnutil_StartFileViewer() { return -1; }
int32_t qrnutil_IsSystemPath() { return -1; }
