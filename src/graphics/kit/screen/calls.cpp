// The screen side's entry: its table of calls (see screen_calls.h).
#include "graphics/kit/screen.h"
#include "graphics/kit/screen_calls.h"

namespace kv::kit::screen {
// Exchanges call tables between the page logic and the screen side. The pointer is null until
// kv_kit_screen_calls stores the caller's table, so that call has to come before any use of it.
const StoreCalls* store = nullptr;
}  // namespace kv::kit::screen

extern "C" const kv::kit::ScreenCalls* kv_kit_screen_calls(const kv::kit::StoreCalls* s) {
  namespace sc = kv::kit::screen;
  sc::store = s;
  // Filled by position, so the order here must match the members of ScreenCalls. Being static, the
  // table outlives the call.
  static const kv::kit::ScreenCalls calls{
      &sc::open_display, &sc::open_window,     &sc::close_window, &sc::window_open,    &sc::redraw,
      &sc::wait,         &sc::box,             &sc::window_id,    &sc::post,           &sc::pending,
      &sc::dialog_modal, &sc::dialog_modeless, &sc::dialog_shown, &sc::dialog_refresh, &sc::dialog_hide,
      &sc::write_cairo};
  return &calls;
}
