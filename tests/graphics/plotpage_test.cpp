// Plot pages without a display: the driver table of plotio, the file names
// of newplot with their shared counter, and grpause's answers to scripted
// messages.
#include "graphics/plotpage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "graphics/kit/kit.h"
#include "support/capture.h"
#include "support/workfolder.h"

namespace kit = kv::kit;

namespace {

// The state of a run after start-up with the options given.
void start_run(int32_t driver, bool hardcopy_only, const std::string& base = "trial") {
  // Page state and notices outlive a run, so both are cleared here; otherwise a notice given once
  // would be missing from the next run.
  kit::testing::reset();
  kv::graphics::reset_page_notices();
  // Three characters per driver, so driver d starts at offset 3 x (d - 1). The 24 blanks hold the
  // places of drivers 13 to 20, which puts png at offset 60 for driver 21 and eps at 63 for driver
  // 22.
  alphacommon::gphext = std::string("pglps pl3pl4pl5bmppicdxfcgmwpmwmfhgl") + std::string(24, ' ') + "pngeps  ";
  alphacommon::ylabel = base;
  alphacommon::helpfl = "";
  facode::grstate = -1;
  facode::gphdrvr = driver;
  facode::onlyhard = hardcopy_only ? 1 : 0;
}

// One page through the protocol; the name of the file it wrote.
void page(const std::string& name) {
  // Needs start_run and a settled facode::grstate first. Drawing has to fall between newplot,
  // which opens the page, and grpause, after which the file is complete.
  int32_t child = 0, key = 0;
  bool first = true;
  newplot("title", name, child);
  kit::units(0, 0, 1, 1);
  kit::join(0, 0, 1, 1);
  grpause(key, child, first);
}

}  // namespace

TEST(Plotio, DriverTableAndFileExtensions) {
  struct Case {
    int32_t driver;      // from the options
    int32_t settled;     // after plotio
    const char* file;    // of an unnamed page
  };
  // 10 and 11 settle on 1, 13 and 20 on 2. Both -1 and 8 become 22, but only 8 gives a notice,
  // since -1 means that no driver was chosen.
  const Case cases[] = {{-1, 22, "kvrplt01.eps"}, {22, 22, "kvrplt01.eps"}, {21, 21, "kvrplt01.png"},
                        {6, 6, "kvrplt01.bmp"},   {1, 1, "kvrplt01.pgl"},   {10, 1, "kvrplt01.pgl"},
                        {11, 1, "kvrplt01.pgl"},  {12, 12, "kvrplt01.hgl"}, {2, 2, "kvrplt01.ps"},
                        {5, 5, "kvrplt01.pl5"},   {13, 2, "kvrplt01.ps"},   {20, 2, "kvrplt01.ps"},
                        {8, 22, "kvrplt01.eps"}};
  for (const Case& c : cases) {
    // A new folder for each case, as several cases write the same name and an earlier file would
    // satisfy the check.
    kvtest::WorkFolder wf;
    kvtest::Capture cap{kv::units::kScreen};
    start_run(c.driver, true);
    bool flag = true;
    plotio(flag);
    EXPECT_TRUE(flag);
    EXPECT_EQ(facode::grstate, 1);
    EXPECT_EQ(facode::syscode, 4);
    EXPECT_EQ(facode::gphdrvr, c.settled) << "driver " << c.driver;
    EXPECT_EQ(alphacommon::helpfl.trimmed(), "/opt/local/kavrel/kvrhelp.txt");
    page("");
    EXPECT_TRUE(std::filesystem::exists(c.file)) << "driver " << c.driver << ": " << c.file;
    const std::string screen = cap.take(kv::units::kScreen);
    // Hardcopy only: no screen is asked for; only a driver without a writer
    // gives its notice.
    EXPECT_EQ(screen.find("Graphics screen requested"), std::string::npos);
    // Compares two truths, so the notice must appear for driver 8 and be absent for the others.
    EXPECT_EQ(screen.find("Notice: graphics driver 8") != std::string::npos, c.driver == 8) << screen;
  }
}

TEST(Plotio, FlagFalseTurnsGraphicsOffAndNoDisplayClearsTheFlag) {
  kvtest::Capture cap{kv::units::kScreen};
  start_run(-1, false);
  bool flag = false;
  plotio(flag);
  EXPECT_EQ(facode::grstate, 0);
  // With graphics off the driver is left as given, not settled to 22.
  EXPECT_EQ(facode::gphdrvr, -1);
  // Without option H a screen is asked for; the test runs without DISPLAY.
  unsetenv("DISPLAY");
  // The first plotio call changed the state, so the run is set up again.
  start_run(-1, false);
  flag = true;
  plotio(flag);
  EXPECT_FALSE(flag);
  // Only the screen is given up: the flag is cleared, but grstate 1 still lets pages go to files.
  EXPECT_EQ(facode::grstate, 1);
  // The capture has been open since the start of the test, so this also shows that the call with a
  // false flag printed nothing.
  EXPECT_EQ(cap.take(kv::units::kScreen), " Graphics screen requested\nGraphics screen not available 1\n");
}

TEST(Newplot, FileNames) {
  using kv::graphics::page_file_name;
  EXPECT_EQ(page_file_name("trial", "_V__1", 5, "eps"), "trial_V__1.eps");
  // The base name ends at its first blank.
  EXPECT_EQ(page_file_name("my trial", "_V__1", 5, "eps"), "my.eps");
  // An opening bracket becomes X, while the closing one stays.
  EXPECT_EQ(page_file_name("trial", "_A(1)", 5, "eps"), "trial_AX1).eps");
  // Without a page name the base is ignored and the counter, padded to two digits, makes the name.
  EXPECT_EQ(page_file_name("trial", "", 7, "eps"), "kvrplt07.eps");
  EXPECT_EQ(page_file_name("trial", "", 10, "ps "), "kvrplt10.ps");
  // A name longer than the file systems take is cut, with a notice.
  kvtest::Capture cap{kv::units::kScreen};
  const std::string n = page_file_name(std::string(200, 'b'), std::string(300, 'p'), 1, "eps");
  // 200 + 300 + 4 characters are cut to 255. The cut falls on the name, so the extension survives
  // in the last four places.
  EXPECT_EQ(n.size(), 255u);
  EXPECT_EQ(n.substr(251), ".eps");
  EXPECT_NE(cap.take(kv::units::kScreen).find("Notice: plot file name cut"), std::string::npos);
}

TEST(Newplot, NamedAndUnnamedShareOneCounterUpTo99) {
  kvtest::WorkFolder wf;
  kvtest::Capture cap{kv::units::kScreen, kv::units::kListing};
  start_run(-1, true);
  bool flag = true;
  plotio(flag);
  // Pages 3, 6 and 9 are named but still use up a number, so kvrplt03.eps never exists and the
  // next unnamed page is kvrplt04.eps.
  for (int i = 1; i <= 9; ++i) page(i % 3 == 0 ? "_V__" + std::to_string(i) : "");
  page("");  // the tenth file
  EXPECT_TRUE(std::filesystem::exists("kvrplt01.eps"));
  EXPECT_TRUE(std::filesystem::exists("trial_V__3.eps"));
  EXPECT_FALSE(std::filesystem::exists("kvrplt03.eps"));
  EXPECT_TRUE(std::filesystem::exists("kvrplt08.eps"));
  EXPECT_TRUE(std::filesystem::exists("kvrplt10.eps"));
  for (int i = 11; i <= 99; ++i) page("");
  EXPECT_TRUE(std::filesystem::exists("kvrplt99.eps"));
  // The 99th file itself turns file output off.
  EXPECT_EQ(facode::grstate, 0);
  // Drops what was printed so far, so that the comparison below sees only the text of the two
  // later pages.
  cap.take(kv::units::kScreen);
  // Later pages are drawn, written nowhere, and said so once.
  page("");
  page("_late");
  EXPECT_FALSE(kit::testing::last_page().empty());
  EXPECT_FALSE(std::filesystem::exists("trial_late.eps"));
  // Counts directory entries, which would also reveal a stray file under an unexpected name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), std::filesystem::directory_iterator()), 99);
  const std::string screen = cap.take(kv::units::kScreen);
  EXPECT_EQ(screen, " Notice: 99 plot files have been written; later plots are shown but not written to files\n");
}

TEST(Grpause, ScriptedAnswers) {
  // One pause: the messages fed to it, the key passed in and handed back, and the state it leaves.
  // A key of 259 asks the caller to draw the page again.
  struct Case {
    std::vector<kit::Message> script;
    int32_t key_in;
    int32_t key_out;
    bool open_after;   // window still open
    bool onlyhard;     // hardcopy only afterwards
    size_t boxes;
  };
  const kit::Message enter{kit::kMsgKey, 13}, esc{kit::kMsgKey, 27}, space{kit::kMsgKey, 32},
      q{kit::kMsgKey, 'q'}, h{kit::kMsgKey, 'H'}, other{kit::kMsgKey, 'x'}, expose{kit::kMsgExpose, 0},
      resize{kit::kMsgResize, 0}, mouse{kit::kMsgMouse, 1}, close{kit::kMsgClose, 0}, button{kit::kMsgButton, 2};
  // Enter, Escape and space come back as their codes; Q or H gives 0 and switches to hardcopy
  // only. Another key shows the help box and asks for a redraw, while expose and resize ask
  // without a box. Passing in -27 keeps the window open after Escape. A single mouse or button
  // message does not end the pause.
  const Case cases[] = {
      {{enter}, 0, 13, false, false, 0},       {{esc}, 0, 27, false, false, 0},
      {{space}, 0, 32, false, false, 0},       {{q}, 0, 0, false, true, 0},
      {{h}, 0, 0, false, true, 0},             {{other}, 0, 259, true, false, 1},
      {{expose}, 0, 259, true, false, 0},      {{resize}, 0, 259, true, false, 0},
      {{esc}, -27, 27, true, false, 0},        {{mouse, enter}, 0, 13, false, false, 0},
      {{mouse, mouse}, 0, 0, false, false, 0}, {{close}, 0, 0, false, false, 0},
      {{button, enter}, 0, 13, false, false, 0},
  };
  for (const Case& c : cases) {
    kvtest::WorkFolder wf;
    start_run(-1, false);
    facode::grstate = 0;  // no files: the answers alone
    int32_t child = 0, key = c.key_in;
    bool first = true;
    newplot("t", "", child);
    kit::testing::feed_messages(c.script);
    grpause(key, child, first);
    EXPECT_FALSE(first);
    EXPECT_EQ(key, c.key_out);
    EXPECT_EQ(kit::testing::child_open(), c.open_after);
    EXPECT_EQ(facode::onlyhard > 0, c.onlyhard);
    // Must stop here on a mismatch, because the first box is read next.
    ASSERT_EQ(kit::testing::boxes().size(), c.boxes);
    if (c.boxes > 0) {
      EXPECT_EQ(kit::testing::boxes()[0].first, "Allowed responses");
      EXPECT_EQ(kit::testing::boxes()[0].second,
                "Press <Enter> to display next screen, <Q> or <H> produce Hardcopy only");
    }
  }
  // After q the next page opens no window and the pause returns at once.
  start_run(-1, false);
  facode::grstate = 0;
  int32_t child = 0, key = 0;
  bool first = true;
  newplot("t", "", child);
  kit::testing::feed_messages({{kit::kMsgKey, 'Q'}});
  grpause(key, child, first);
  // The pause before cleared it, and a new page must start with it set.
  first = true;
  kit::testing::feed_messages({{kit::kMsgKey, 'x'}});
  newplot("t", "", child);
  grpause(key, child, first);
  EXPECT_EQ(key, 0);
  EXPECT_TRUE(kit::testing::boxes().empty());
  EXPECT_EQ(kit::wait_message().code, 'x');  // the message was left alone
}

TEST(Grpause, RedrawWritesNothingMoreToTheFile) {
  kvtest::WorkFolder wf;
  start_run(22, false);
  // Set by hand, since plotio, which normally settles it, is not called here.
  facode::grstate = 1;
  int32_t child = 0, key = 0;
  bool first = true;
  // Three messages for three rounds: the expose and the z each ask for a redraw, and Enter ends
  // the loop.
  kit::testing::feed_messages({{kit::kMsgExpose, 0}, {kit::kMsgKey, 'z'}, {kit::kMsgKey, 13}});
  newplot("t", "_P", child);
  int drawings = 0;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type time;
  do {
    kit::units(0, 0, 1, 1);
    kit::join(0, 0.5f, 1, 0.5f);
    ++drawings;
    grpause(key, child, first);
    // The file is finished by the first pause, so its size and time are taken then and must still
    // hold after the two redraws.
    if (drawings == 1) {
      size = std::filesystem::file_size("trial_P.eps");
      time = std::filesystem::last_write_time("trial_P.eps");
    }
    // Each drawing replaces the page list.
    if (key == 259) {
      EXPECT_TRUE(kit::testing::last_page().empty());
    }
  } while (key == 259);
  EXPECT_EQ(drawings, 3);
  EXPECT_EQ(key, 13);
  EXPECT_EQ(std::filesystem::file_size("trial_P.eps"), size);
  EXPECT_EQ(std::filesystem::last_write_time("trial_P.eps"), time);
  EXPECT_EQ(kit::testing::last_page().size(), 1u);
}
