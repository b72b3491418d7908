// Dialog windows on a real X display: a modal dialog's fields typed into
// and read back, and its close request.  The trellis plot's menu: Esc at the end of a page
// opens the window "Predict Plot Menu", a new standard-error multiplier is
// typed into it with xdotool, and OK draws the page again with the bar ends
// moved to the rows worked out from the new multiplier.  The rows are read
// from the page window's pixels.  Run under Xvfb with the label x11;
// without a display (or without xdotool) it skips.  Every wait has a limit:
// the kit gives up after ten seconds and each xdotool call runs under
// `timeout`.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "graphics/trellis/trellis_fixture.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace trellistest {
namespace {

namespace kit = kv::kit;

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d != nullptr && *d != '\0' && std::system("command -v xdotool >/dev/null 2>&1") == 0;
}

void sh(const std::string& cmd) { (void)std::system(("timeout 10 " + cmd + " >/dev/null 2>&1").c_str()); }

// The first window whose name matches, waiting for it to be shown; 0 when
// none came.
unsigned long find_window(const std::string& name) {
  FILE* p = popen(("timeout 10 xdotool search --sync --onlyvisible --name '" + name + "' 2>/dev/null").c_str(), "r");
  if (p == nullptr) return 0;
  unsigned long id = 0;
  if (std::fscanf(p, "%lu", &id) != 1) id = 0;
  pclose(p);
  return id;
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The first and last rows of the ink that runs without a break up and down
// from (x, y) in the columns x - 1 .. x + 1 of a window: the mean marker
// there, its bar and the bar's caps.
struct InkRun {
  int top = -1, bottom = -1;
};
InkRun ink_run(unsigned long wid, int x, int y) {
  InkRun run;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return run;
  XImage* img = XGetImage(d, static_cast<Window>(wid), 0, 0, kv::kit::kPngWidth, kv::kit::kPngHeight, AllPlanes, ZPixmap);
  if (img != nullptr) {
    auto ink = [&](int r) {
      for (int c = x - 1; c <= x + 1; ++c)
        if ((XGetPixel(img, c, r) & 0xffffff) != 0xffffff) return true;
      return false;
    };
    int r = y;
    while (r > 0 && ink(r - 1)) --r;
    run.top = r;
    r = y;
    while (r < kv::kit::kPngHeight - 1 && ink(r + 1)) ++r;
    run.bottom = r;
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return run;
}

class TrellisX11 : public Trellis {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no X display or no xdotool";
    Trellis::SetUp();
    kit::testing::reset();
    kit::testing::reset_dialogs();
    kv::graphics::reset_page_notices();
    alphacommon::gphext = std::string("pglps pl3pl4pl5bmppicdxfcgmwpmwmfhgl") + std::string(24, ' ') + "pngeps  ";
    alphacommon::ylabel = "trial";
    facode::grstate = -1;
    facode::gphdrvr = 21;
    facode::onlyhard = 0;
    bool flag = true;
    plotio(flag);
    ASSERT_TRUE(flag);
    facode::grstate = 0;  // pages on screen only
    kit::testing::set_wait_limit(10);
  }
  void TearDown() override {
    if (have_display()) Trellis::TearDown();
  }
  kvtest::Capture cap{kv::units::kScreen};
};

TEST_F(TrellisX11, MenuMultiplierRedrawsTheBars) {
  // A (3 levels): values 10, 20, 30, standard errors 1.1, 1.2, 1.3.
  request({{"A", 3}});
  fullTable();
  TrellisPlot t(args());

  // The bar of the middle cell (x = 2, value 20, s.e. 1.2) on the page of
  // one panel: graph area x 0.075 .. 0.99, y 0.1 .. 0.9075 of 1024 x 768;
  // x from 0.5 to 3.5, y over the values and their bars, 5 % more each side.
  auto bar_rows = [](double mult) {
    const double lo = 10 - 1.1 * mult, hi = 30 + 1.3 * mult, r = hi - lo;
    const double ymin = lo - 0.05 * r, ymax = hi + 0.05 * r;
    auto py = [&](double v) { return (1 - (0.1 + (v - ymin) / (ymax - ymin) * 0.8075)) * 768; };
    return std::pair<double, double>{py(20 + 1.2 * mult), py(20 - 1.2 * mult)};
  };
  const int barX = static_cast<int>((0.075 + 1.5 / 3.0 * 0.915) * 1024);
  auto centre_row = [&](double mult) { return static_cast<int>((bar_rows(mult).first + bar_rows(mult).second) / 2); };

  InkRun before, after;
  unsigned long menu = 0;
  std::thread user([&] {
    const unsigned long page = find_window("Press <Esc> to modify");
    if (page == 0) return;
    pause_ms(500);
    before = ink_run(page, barX, centre_row(1));
    sh("xdotool windowfocus --sync " + std::to_string(page) + " key Escape");
    menu = find_window("Predict Plot Menu");
    if (menu == 0) return;
    pause_ms(300);
    const std::string m = std::to_string(menu);
    // The multiplier field (its place in the menu's resource), emptied and
    // typed anew, then OK.
    sh("xdotool windowfocus --sync " + m);
    sh("xdotool mousemove --window " + m + " 205 121 click 1");
    sh("xdotool key End BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace");
    sh("xdotool type 4");
    sh("xdotool mousemove --window " + m + " 297 300 click 1");
    pause_ms(300);
    const unsigned long again = find_window("Press <Esc> to modify");
    if (again == 0) return;
    pause_ms(500);
    after = ink_run(again, barX, centre_row(4));
    sh("xdotool windowfocus --sync " + std::to_string(again) + " key Return");
  });
  t.run();
  user.join();

  EXPECT_NE(menu, 0u) << "no window titled Predict Plot Menu";
  EXPECT_EQ(kit::testing::waits_given_up(), 0);
  EXPECT_FLOAT_EQ(t.seMult, 4.0f);
  const auto [top1, bottom1] = bar_rows(1);
  const auto [top4, bottom4] = bar_rows(4);
  EXPECT_NEAR(before.top, top1, 3.0);
  EXPECT_NEAR(before.bottom, bottom1, 3.0);
  EXPECT_NEAR(after.top, top4, 3.0);
  EXPECT_NEAR(after.bottom, bottom4, 3.0);
  EXPECT_FALSE(kit::testing::child_open());
}

void close_request(unsigned long wid) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = static_cast<Window>(wid);
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, static_cast<Window>(wid), False, NoEventMask, &e);
  XFlush(d);
  XCloseDisplay(d);
}

// Types text into the field at (x, y) of a window, replacing what it held.
void type_into(const std::string& w, int x, int y, const std::string& text) {
  sh("xdotool mousemove --window " + w + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  sh("xdotool key End BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace");
  sh("xdotool type " + text);
}

TEST_F(TrellisX11, ModalDialogReadsWhatWasTypedAndCloseIsCancel) {
  // The appearance dialog: places from the kit's resource table.
  auto fill = [] {
    kit::dialog_load(104);
    kit::dialog_title("Change Graph appearance");
    kit::put_real(1022, 1.5f);
    kit::put_integer(1025, 8);
    kit::range_integer(1023, 1, 20);
    kit::put_integer(1023, 5);
    kit::put_check_box(1020, 1);
  };
  fill();
  std::thread user([] {
    const unsigned long w = find_window("Change Graph appearance");
    if (w == 0) return;
    pause_ms(300);
    const std::string id = std::to_string(w);
    sh("xdotool windowfocus --sync " + id);
    type_into(id, 260, 89, "12");
    type_into(id, 260, 121, "99");  // beyond the range 1 .. 20
    sh("xdotool mousemove --window " + id + " 25 188 click 1");  // the check box
    sh("xdotool mousemove --window " + id + " 197 265 click 1");  // OK
  });
  EXPECT_EQ(kit::dialog_show(-1, -1, 0, 1), 1027);
  user.join();
  EXPECT_EQ(kit::info_dialog(1), 1027);
  EXPECT_EQ(kit::get_integer(1025), 12);
  EXPECT_EQ(kit::get_integer(1023), 20);
  EXPECT_EQ(kit::get_check_box(1020), 0);
  EXPECT_FLOAT_EQ(kit::get_real(1022), 1.5f);

  fill();
  std::thread closer([] {
    const unsigned long w = find_window("Change Graph appearance");
    if (w == 0) return;
    pause_ms(300);
    close_request(w);
  });
  EXPECT_EQ(kit::dialog_show(-1, -1, 0, 1), 2);
  closer.join();
  EXPECT_EQ(kit::testing::waits_given_up(), 0);
  EXPECT_EQ(kit::get_integer(1025), 8);
}

}  // namespace
}  // namespace trellistest
