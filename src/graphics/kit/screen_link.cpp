// The screen side's table (see screen_calls.h): linked into the program
// that has it (the weak entry below is then defined), else loaded once from
// its module, beside the program or where the build put it.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "graphics/kit/screen_calls.h"

extern "C" const kv::kit::ScreenCalls* kv_kit_screen_calls(const kv::kit::StoreCalls* store)
    __attribute__((weak));

namespace kv::kit::screen_link {
namespace {

// The folder of the running program, with its closing slash ("" if unknown).
std::string program_folder() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return "";
  path.resize(static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

const ScreenCalls* load() {
  static const StoreCalls store{&dialog::field, &dialog::cell, &dialog::rows, &dialog::title, &dialog::resource};
  if (kv_kit_screen_calls != nullptr) return kv_kit_screen_calls(&store);
  const std::string places[] = {program_folder() + kScreenModule,
#ifdef KAVREL_SCREEN_MODULE
                                KAVREL_SCREEN_MODULE
#endif
  };
  std::string why;
  for (const std::string& p : places) {
    if (p.empty()) continue;
    void* m = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m == nullptr) {
      if (why.empty()) why = ::dlerror();
      continue;
    }
    using Entry = const ScreenCalls* (*)(const StoreCalls*);
    if (auto* entry = reinterpret_cast<Entry>(::dlsym(m, kScreenEntry))) return entry(&store);
    if (why.empty()) why = p + ": no entry " + kScreenEntry;
    ::dlclose(m);
  }
  // Said once: the plots of this run cannot be shown or drawn to those files.
  std::fprintf(stderr,
               " Warning: the graphics module %s could not be loaded (%s); there is no display,"
               " and EPS, PostScript, PNG and BMP plot files are not written in this run.\n",
               kScreenModule, why.empty() ? "not found beside the program" : why.c_str());
  return nullptr;
}

bool tried = false;
const ScreenCalls* table = nullptr;

}  // namespace

const ScreenCalls* side() {
  if (!tried) {
    tried = true;
    table = load();
  }
  return table;
}

const ScreenCalls* loaded() { return table; }

}  // namespace kv::kit::screen_link
