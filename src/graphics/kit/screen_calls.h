// The table through which the kit reaches its screen side (screen.h, on
// FLTK and Cairo), and the dialog store's calls that the screen side is
// handed in return.
//
// A program linked with the screen side (the tests) finds the table there.
// The program itself links only this side of the kit and loads the screen
// side from a module of its own on the first call that opens, shows or
// draws something, so that a run without plots never loads the graphics
// libraries.  Without the module there is no display, and a file that Cairo
// would draw is not written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "graphics/kit/dialog_store.h"
#include "graphics/kit/kit.h"

namespace kv::kit {

// The calls of screen.h, one for one.
struct ScreenCalls {
  bool (*open_display)();
  void (*open_window)(std::string_view title, const Page* page);
  void (*close_window)();
  bool (*window_open)();
  void (*redraw)();
  Message (*wait)(double limit, bool& gave_up);
  void (*box)(std::string_view text, std::string_view title, double limit);
  unsigned long (*window_id)();
  void (*post)(const Message& m);
  bool (*pending)();
  int32_t (*dialog_modal)(int32_t dialog, double limit, bool& gave_up);
  void (*dialog_modeless)(int32_t dialog);
  int32_t (*dialog_shown)();
  void (*dialog_refresh)();
  void (*dialog_hide)();
  bool (*write_cairo)(const Page& page, Sink sink, const std::string& path);
};

// The dialog store's calls of dialog_store.h, for a module.
struct StoreCalls {
  dialog::Field& (*field)(int32_t dialog, int32_t id);
  dialog::Field& (*cell)(int32_t dialog, int32_t grid, int32_t column, int32_t row);
  int32_t (*rows)(int32_t dialog, int32_t grid);
  std::string (*title)(int32_t dialog);
  const dialog::Resource* (*resource)(int32_t dialog);
};

// The module's file name (beside the program), and the name of its entry.
inline constexpr char kScreenModule[] = "libkavrel_screen.so";
inline constexpr char kScreenEntry[] = "kv_kit_screen_calls";

namespace screen_link {
// The table, loaded on the first call; nullptr when there is no screen
// side.  Never nullptr while the kit has a display: it has one only
// through the table.
const ScreenCalls* side();
// The table once loaded, else nullptr: before then nothing is open, shown
// or queued on screen.
const ScreenCalls* loaded();
}  // namespace screen_link

namespace screen {
// In the screen side: the store calls it was handed (those of a module's
// program; a linked program's own otherwise).
extern const StoreCalls* store;
}  // namespace screen

}  // namespace kv::kit

// The screen side's entry.
extern "C" const kv::kit::ScreenCalls* kv_kit_screen_calls(const kv::kit::StoreCalls* store);
