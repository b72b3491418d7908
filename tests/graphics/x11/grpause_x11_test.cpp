// Plot pages on a real X display: keys typed by xdotool, the window
// manager's close request sent as a WM_DELETE_WINDOW message, an expose made
// by clearing the window.  Run under Xvfb with the label x11; without a
// display (or without xdotool) they skip.  Every wait has a limit: the kit
// gives up after ten seconds and each xdotool call runs under `timeout`.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "graphics/kit/kit.h"
#include "graphics/plotpage.h"
#include "support/capture.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/Xlib.h>

namespace kit = kv::kit;

namespace {

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d != nullptr && *d != '\0' && std::system("command -v xdotool >/dev/null 2>&1") == 0;
}

void sh(const std::string& cmd) { (void)std::system(("timeout 10 " + cmd + " >/dev/null 2>&1").c_str()); }

// Sends a message to the window from a connection of its own.
void x_event(unsigned long wid, const std::function<void(Display*, Window)>& f) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  f(d, static_cast<Window>(wid));
  XFlush(d);
  XCloseDisplay(d);
}

void close_request(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
}

struct Result {
  int32_t key = 0;
  bool open = false;
};

// One visible page; `act` runs on a thread of its own once the window is
// up, while grpause waits.
Result pause_with(int32_t key_in, const std::function<void(unsigned long)>& act) {
  int32_t child = 0, key = key_in;
  bool first = true;
  newplot("x11 page", "", child);
  kit::units(0, 0, 1, 1);
  kit::join(0, 0.5f, 1, 0.5f);
  const unsigned long wid = kit::testing::window_id();
  EXPECT_NE(wid, 0u);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    act(wid);
  });
  grpause(key, child, first);
  t.join();
  // The answer came from the window, not from the kit giving up.
  EXPECT_EQ(kit::testing::waits_given_up(), 0);
  return Result{key, kit::testing::child_open()};
}

class X11Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no X display or no xdotool";
    kit::testing::reset();
    kv::graphics::reset_page_notices();
    alphacommon::gphext = std::string("pglps pl3pl4pl5bmppicdxfcgmwpmwmfhgl") + std::string(24, ' ') + "pngeps  ";
    facode::grstate = -1;
    facode::gphdrvr = -1;
    facode::onlyhard = 0;
    bool flag = true;
    plotio(flag);
    ASSERT_TRUE(flag);
    facode::grstate = 0;  // no files: the answers alone
    kit::testing::set_wait_limit(10);
  }
  kvtest::Capture cap{kv::units::kScreen};
};

std::string key_to(unsigned long wid, const std::string& keys) {
  return "xdotool windowfocus --sync " + std::to_string(wid) + " key " + keys;
}

}  // namespace

TEST_F(X11Pages, KeysCloseTheWindowWithTheirCodes) {
  struct Case {
    const char* key;
    int32_t code;
  };
  for (const Case& c : {Case{"Return", 13}, Case{"Escape", 27}, Case{"space", 32}}) {
    const Result r = pause_with(0, [&](unsigned long w) { sh(key_to(w, c.key)); });
    EXPECT_EQ(r.key, c.code) << c.key;
    EXPECT_FALSE(r.open);
  }
  // Esc asked back: the window stays open.
  const Result r = pause_with(-27, [&](unsigned long w) { sh(key_to(w, "Escape")); });
  EXPECT_EQ(r.key, 27);
  EXPECT_TRUE(r.open);
}

TEST_F(X11Pages, QTurnsLaterPagesIntoHardcopyOnly) {
  const Result r = pause_with(0, [&](unsigned long w) { sh(key_to(w, "q")); });
  EXPECT_EQ(r.key, 0);
  EXPECT_FALSE(r.open);
  EXPECT_EQ(facode::onlyhard, 1);
  int32_t child = 0;
  newplot("next", "", child);
  EXPECT_EQ(kit::testing::window_id(), 0u);  // no window
}

TEST_F(X11Pages, OtherKeyShowsTheBoxAndAsksForARedraw) {
  const Result r = pause_with(0, [&](unsigned long w) {
    sh(key_to(w, "x"));
    sh("xdotool search --sync --name 'Allowed responses' windowfocus --sync key Return");
  });
  EXPECT_EQ(r.key, 259);
  EXPECT_TRUE(r.open);
  ASSERT_EQ(kit::testing::boxes().size(), 1u);
  EXPECT_EQ(kit::testing::boxes()[0].first, "Allowed responses");
}

TEST_F(X11Pages, ExposeMouseAndCloseRequest) {
  Result r = pause_with(0, [&](unsigned long w) { x_event(w, [](Display* d, Window x) {
                                                   XClearArea(d, x, 0, 0, 0, 0, True);
                                                 }); });
  EXPECT_EQ(r.key, 259);
  EXPECT_TRUE(r.open);
  // The first press is ignored, the second closes.
  r = pause_with(0, [&](unsigned long w) {
    sh("xdotool mousemove --window " + std::to_string(w) + " 100 100 click 1");
    sh(key_to(w, "Return"));
  });
  EXPECT_EQ(r.key, 13);
  r = pause_with(0, [&](unsigned long w) {
    sh("xdotool mousemove --window " + std::to_string(w) + " 100 100 click 1 sleep 0.1 click 1");
  });
  EXPECT_EQ(r.key, 0);
  EXPECT_FALSE(r.open);
  r = pause_with(0, [&](unsigned long w) { x_event(w, close_request); });
  EXPECT_EQ(r.key, 0);
  EXPECT_FALSE(r.open);
}

TEST_F(X11Pages, HardcopyOnlyReturnsAtOnce) {
  facode::onlyhard = 1;
  int32_t child = 0, key = 0;
  bool first = true;
  newplot("hidden", "", child);
  EXPECT_EQ(kit::testing::window_id(), 0u);
  grpause(key, child, first);
  EXPECT_EQ(key, 0);
}
