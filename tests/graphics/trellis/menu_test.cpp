// The trellis plot's menu and dialogs through the kit's scripted dialogs and
// scripted messages (no display): the keys and buttons of the menu, the page
// field, the appearance, arrangement and data dialogs, and the save-plot
// copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "graphics/kit/dialogs.h"
#include "graphics/kit/kit.h"
#include "graphics/plotpage.h"
#include "support/capture.h"
#include "support/workfolder.h"
#include "trellis_fixture.h"

namespace trellistest {
namespace {

namespace kit = kv::kit;

// ASCII code of the Escape key. At a drawn page it opens the menu, dialog 103, while key 13
// (Return) goes on to the next page.
constexpr int32_t kEsc = 27;

kit::Message key(char c) { return {kit::kMsgKey, c}; }
kit::Message button(int32_t id) { return {kit::kMsgButton, id}; }

// All input is queued before run(). feed_messages supplies the keys and button presses in order,
// shared by the page waits and the menu. script_dialog answers one showing of a dialog: its
// function fills in fields, and its last argument is the button that ends it, or 0 where the fed
// messages do. A dialog that comes up again therefore needs another script entry.
class TrellisMenu : public Trellis {
 protected:
  void SetUp() override {
    Trellis::SetUp();
    startRun(false);  // no screen: pages are display lists, keys come from the script
  }
  // X (4) on the x-axis, A (3) and B (4) conditioning: 12 panels; LAYOUT
  // 2 3 with one blank puts 5 on a page: 3 pages.
  void threePages() {
    request({{"X", 4}, {"A", 3}, {"B", 4}});
    fullTable();
    plotopn[5] = 2;
    plotopn[6] = 3;
    plotopn[14] = 1;
  }
  // Each showing is recorded as a pair of dialog number and title, so a dialog that is refused and
  // put up again counts once per showing.
  static int32_t shown(int32_t dialog) {
    const auto& v = kit::testing::shown();
    return static_cast<int32_t>(std::count_if(v.begin(), v.end(), [&](const auto& e) { return e.first == dialog; }));
  }
  kvtest::WorkFolder folder;
};

TEST_F(TrellisMenu, SToggleBarsAndTheirCheckBox) {
  request({{"A", 3}, {"B", 2}});
  fullTable();
  kit::testing::script_dialog(103, nullptr, 0);
  // Esc at the page opens the menu, s switches the bars off inside it, and button 2 closes it.
  kit::testing::feed_messages({key(kEsc), key('s'), button(2)});
  TrellisPlot t(args());
  t.run();
  EXPECT_TRUE(t.seBarsOff);
  EXPECT_EQ(kit::testing::field(103, 1006).integer, 0);
  EXPECT_EQ(kit::testing::shown().front().second, "Predict Plot Menu");
  EXPECT_EQ(t.pageFiles.size(), 2u);  // the page, and again after the menu
}

TEST_F(TrellisMenu, PageFieldShowsTheStartAndOkRedrawsFromThere) {
  threePages();
  kit::testing::script_dialog(103, nullptr, 0);
  // Two Returns pass pages 1 and 2, Esc opens the menu at page 3, and button 1 is OK.
  kit::testing::feed_messages({key(13), key(13), key(kEsc), button(1)});
  {
    TrellisPlot t(args());
    t.run();
    EXPECT_EQ(kit::testing::field(103, 1014).integer, 1);
    EXPECT_EQ(kit::testing::field(103, 1014).hi, 3);
    // The fourth file carries the name used when a display starts on its last page, so this OK
    // draws one page only.
    EXPECT_EQ(t.pageFiles,
              (std::vector<std::string>{"trial_1_1.png", "trial_1_2.png", "trial_1_3.png", "trialPV_1.png"}));
  }
  kit::testing::reset_dialogs();
  // Page 2 of 3 is asked for, so the redraw adds pages 2 and 3 to the first three files: 5 in all.
  // No keys are left by then, and the run still draws to its end.
  kit::testing::script_dialog(103, [] { kit::put_integer(1014, 2); }, 0);
  kit::testing::feed_messages({key(13), key(13), key(kEsc), button(1)});
  TrellisPlot t(args());
  t.run();
  EXPECT_EQ(t.pageFiles.size(), 5u);
  EXPECT_EQ(t.pageFiles[3], "trial_1_2.png");
  EXPECT_EQ(t.pageFiles[4], "trial_1_3.png");
}

TEST_F(TrellisMenu, QuitAndCloseLeaveThePlot) {
  // The q key, the window's close message and button 1011 must all act alike. Each arrives in the
  // menu opened at page 1, so pages 2 and 3 are not drawn and one file remains.
  for (const kit::Message& leave : {key('q'), kit::Message{kit::kMsgClose, 0}, button(1011)}) {
    threePages();
    kit::testing::reset_dialogs();
    kit::testing::script_dialog(103, nullptr, 0);
    kit::testing::feed_messages({key(kEsc), leave});
    TrellisPlot t(args());
    t.run();
    EXPECT_EQ(t.pageFiles.size(), 1u) << leave.type;
    EXPECT_FALSE(kit::testing::child_open());
  }
}

TEST_F(TrellisMenu, OneFactorPlotDisablesArrangementAndPageButFStillOpensIt) {
  request({{"A", 3}});
  fullTable();
  kit::testing::script_dialog(103, nullptr, 0);
  kit::testing::script_dialog(107, nullptr, 1);
  kit::testing::feed_messages({key(kEsc), key('f'), button(2)});
  TrellisPlot t(args());
  t.run();
  // State 0 means disabled. The f key does not depend on the button's state, so dialog 107 still
  // comes up, with one grid row for the single factor.
  EXPECT_EQ(kit::testing::field(103, 1012).state, 0);
  EXPECT_EQ(kit::testing::field(103, 1014).state, 0);
  EXPECT_EQ(shown(107), 1);
  EXPECT_EQ(kit::testing::grid_row_count(107, 1032), 1);
}

TEST_F(TrellisMenu, ArrangementNeedsExactlyOneXAxisAndMovesIt) {
  // X (4) on the x-axis, A (3) conditioning.  First answer: A also X-axis
  // (two), then none; the third puts A on the x-axis and X conditioning.
  request({{"X", 4}, {"A", 3}});
  fullTable();
  kit::testing::script_dialog(103, nullptr, 0);
  // The arguments after the grid number are column, row and choice: row 1 is X and row 2 is A;
  // choice 1 is the x-axis and 3 is conditioning.
  kit::testing::script_dialog(107, [] { kit::grid_put_menu(1032, 2, 2, {}, 1); }, 1);
  kit::testing::script_dialog(107, [] {
    kit::grid_put_menu(1032, 2, 1, {}, 3);
    kit::grid_put_menu(1032, 2, 2, {}, 3);
  }, 1);
  // Only A is set here. X is still conditioning from the second answer, because a refused dialog
  // keeps its entries when it is shown again.
  kit::testing::script_dialog(107, [] { kit::grid_put_menu(1032, 2, 2, {}, 1); }, 1);
  kit::testing::script_dialog(103, nullptr, 0);
  kit::testing::feed_messages({key(kEsc), button(1012), button(1)});
  TrellisPlot t(args());
  t.run();
  EXPECT_EQ(shown(107), 3);
  EXPECT_TRUE(t.rolesGiven);
  // Column 1 of xgcTab is the x-axis factor and the conditioning factors follow. Row 1 holds the
  // factor's number and row 3 its level count, so both must move together.
  EXPECT_EQ(t.xgcTab(1, 1), 2);  // A
  EXPECT_EQ(t.xgcTab(1, 2), 1);  // X
  EXPECT_EQ(t.ccnt, 1);
  EXPECT_EQ(t.xgcTab(3, 1), 3);
  EXPECT_TRUE(kit::testing::grid_cell_string(107, 1032, 1, 1).starts_with("X"));
}

TEST_F(TrellisMenu, ArrangementLayoutIsComputedOrRefused) {
  threePages();
  // 0 rows: the layout is computed (3 and 4 levels: 4 x 3 on one page).
  kit::testing::script_dialog(103, nullptr, 0);
  kit::testing::script_dialog(107, [] { kit::put_integer(1037, 0); }, 1);
  kit::testing::script_dialog(103, nullptr, 0);
  kit::testing::feed_messages({key(kEsc), button(1012), button(1)});
  {
    TrellisPlot t(args());
    t.run();
    EXPECT_FALSE(t.layoutGiven);
    EXPECT_EQ(t.layN(1), 4);
    EXPECT_EQ(t.layN(2), 3);
    EXPECT_EQ(t.layN(3), 1);
  }
  // 1 x 1 with one blank, or extra blanks without a page span: refused and
  // shown again.
  kit::testing::reset_dialogs();
  kit::testing::script_dialog(103, nullptr, 0);
  // One row by one column less one blank leaves 0 panels on a page, which cannot be paged.
  kit::testing::script_dialog(107, [] {
    kit::put_integer(1037, 1);
    kit::put_integer(1036, 1);
    kit::put_integer(1041, 1);
  }, 1);
  // The blank is gone, so a page has 1 panel, but one extra blank with a page span of 0 is refused
  // as well.
  kit::testing::script_dialog(107, [] {
    kit::put_integer(1041, 0);
    kit::put_integer(1038, 1);
    kit::put_integer(1039, 0);
  }, 1);
  // The blank count stays 0 from the answer before, so a page holds 2 x 2 = 4 panels and 12 panels
  // need 11 div 4 + 1 = 3 pages.
  kit::testing::script_dialog(107, [] {
    kit::put_integer(1037, 2);
    kit::put_integer(1036, 2);
    kit::put_integer(1038, 0);
  }, 1);
  kit::testing::script_dialog(103, nullptr, 0);
  kit::testing::feed_messages({key(kEsc), button(1012), button(1)});
  TrellisPlot t(args());
  t.run();
  // reset_dialogs also cleared the record of showings, so the 3 counts this run alone.
  EXPECT_EQ(shown(107), 3);
  EXPECT_TRUE(t.layoutGiven);
  EXPECT_EQ(t.layN(3), 3);  // 12 panels, 4 a page
}

TEST_F(TrellisMenu, DataDialogWithNoTickSwitchesLabelsOff) {
  request({{"A", 3}});
  fullTable();
  workin::nfinmd = 1;
  kit::testing::script_dialog(103, [] {
    kit::put_check_box(1002, 1);
    kit::put_radio_button(1043, 2);
  }, 0);
  // Dialog 105 is ended with OK and nothing ticked, which turns addLabels off but leaves addData
  // on.
  kit::testing::script_dialog(105, nullptr, 1);
  kit::testing::script_dialog(103, nullptr, 0);
  kit::testing::feed_messages({key(kEsc), button(1), button(2)});
  TrellisPlot t(args());
  t.run();
  EXPECT_EQ(shown(105), 1);
  EXPECT_FALSE(t.addLabels);
  EXPECT_TRUE(t.addData);
}

// This run goes on to its normal end, so it cannot tell the immediate copy from the final one; the
// next test separates them by leaving with q.
TEST_F(TrellisMenu, NewSaveplotNameCopiesAtOnceAndAtTheEnd) {
  request({{"A", 3}});
  fullTable();
  kit::testing::script_dialog(103, [] { kit::put_string(1010, "NEW.png"); }, 0);
  kit::testing::feed_messages({key(kEsc), button(1)});
  TrellisPlot t(args());
  t.run();
  EXPECT_EQ(t.saveplot.trimmed(), "NEW.png");
  EXPECT_TRUE(std::filesystem::exists("NEW.png"));
  EXPECT_EQ(t.pageFiles.size(), 2u);
}

TEST_F(TrellisMenu, NewSaveplotNameIsCopiedAtOnceUnlessDriverTwo) {
  // Esc, a new name and OK; Esc again and q: the plot is left without the
  // copy at its end, so only the copy made at once is there.
  struct Case {
    int32_t driver;
    bool copied;
  };
  for (const Case& c : {Case{21, true}, Case{2, false}}) {
    SCOPED_TRACE(c.driver);
    startRun(false, c.driver);
    // The first case leaves NEW.ps behind, and without this removal the driver 2 case would find
    // that file and fail.
    std::filesystem::remove("NEW.ps");
    request({{"A", 3}});
    fullTable();
    kit::testing::script_dialog(103, [] { kit::put_string(1010, "NEW.ps"); }, 0);
    kit::testing::script_dialog(103, nullptr, 0);
    kit::testing::feed_messages({key(kEsc), button(1), key(kEsc), key('q')});
    TrellisPlot t(args());
    t.run();
    // The new name is kept for both drivers, even where no copy has been made yet.
    EXPECT_EQ(t.saveplot.trimmed(), "NEW.ps");
    EXPECT_EQ(std::filesystem::exists("NEW.ps"), c.copied);
  }
}

TEST_F(TrellisMenu, UnknownButtonIsCancelAndAppearanceOkReadsItsFields) {
  request({{"A", 3}});
  fullTable();
  kit::testing::script_dialog(103, nullptr, 0);
  // Button 1027 is this dialog's OK. The 77 fed afterwards goes to the menu, which has come up
  // again.
  kit::testing::script_dialog(104, [] {
    kit::put_real(1022, 0.8f);
    kit::put_real(1026, 1.5f);
    kit::put_integer(1025, 6);
    kit::put_integer(1023, 7);
    kit::put_integer(1024, 8);
    kit::put_check_box(1020, 1);
  }, 1027);
  kit::testing::script_dialog(103, nullptr, 0);
  kit::testing::feed_messages({key(kEsc), key('a'), button(77)});
  // The capture must be in place before run(), since both texts checked below are printed during
  // it.
  kvtest::Capture screen{kv::units::kScreen};
  TrellisPlot t(args());
  t.run();
  const std::string out = screen.take(kv::units::kScreen);
  EXPECT_NE(out.find("AOO OK"), std::string::npos);
  EXPECT_NE(out.find(" DIALOG EXIT          77"), std::string::npos) << out;
  EXPECT_EQ(t.symbolSize, 0.8f);
  EXPECT_EQ(t.textSize, 1.5f);
  EXPECT_EQ(t.dataLabelLen, 6);
  EXPECT_EQ(t.xLabelLen, 7);
  EXPECT_EQ(t.groupLabelLen, 8);
  EXPECT_TRUE(t.vertXLabels);
  // Entry 0 is the menu itself, so entry 1 is the dialog opened by the a key.
  EXPECT_EQ(kit::testing::shown()[1].second, "Change Graph appearance");
}

TEST_F(TrellisMenu, CheckBoxesAsLogicalValues) {
  // The fields can be set and read only once their dialog is loaded; no plot is run here to do it.
  kit::dialog_load(103);
  kv::graphics::kvwdialogputcheckbox(1002, true);
  EXPECT_EQ(kit::get_check_box(1002), 1);
  // Starts as true so that the false below can only come from the call.
  bool flag = true;
  kit::put_check_box(1002, 0);
  kv::graphics::kvwdialoggetcheckbox(1002, flag);
  EXPECT_FALSE(flag);
  // Nothing is checked after this call; the test only needs it to return.
  kv::graphics::kvmenu();
}

}  // namespace
}  // namespace trellistest
