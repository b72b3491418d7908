// Stand-in until the template writer is built: writes no template, and says
// so through `made`, so that the caller tells the user plainly.
#include "driver/template.h"

void kvmtemplate(std::string& name, const std::string& ext, bool& made) {
  made = false;
  const auto dot = name.size() >= ext.size() ? name.size() - ext.size() : std::string::npos;
  if (dot != std::string::npos && name.compare(dot, ext.size(), ext) == 0) name = name.substr(0, dot) + ".kv";
}
