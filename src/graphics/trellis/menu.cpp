// The trellis plot's menu and its dialogs: the Predict Plot Menu (page,
// raw data display, bars, joined means, multiplier, save-plot name), the
// appearance dialog, the factor arrangement dialog and the data dialog that
// picks the factors of labelled or joined raw data.
//
// Before: a page ended with Esc; the plot's state holds the current choices.
// After: the choices read back into that state, and the answer for the
// driver: leave the plot or draw it again.  The dialogs are the kit's; the
// radio group uses button 1 for symbols, 2 for labels and 3 for joined lines,
// both when it is filled and when it is read.
#include <algorithm>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/workin.h"
#include "foundation/cyclefiles.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "graphics/kit/dialogs.h"
#include "graphics/kit/kit.h"
#include "graphics/trellis/trellis.h"

namespace kv::graphics {

namespace kit = kv::kit;

namespace {

namespace dlg {
// Dialog numbers and field numbers share the name kAppearance, so the namespaces must stay apart:
// menu() loads dialog 104, but compares the pressed button with field 1013.
inline constexpr int32_t kMenu = 103, kAppearance = 104, kData = 105, kArrangement = 107;
}
namespace fld {
inline constexpr int32_t kOk = 1, kCancel = 2;
inline constexpr int32_t kAddData = 1002, kJoin = 1005, kBars = 1006, kSeMult = 1007, kSaveName = 1010;
inline constexpr int32_t kQuit = 1011, kArrange = 1012, kAppearance = 1013, kPage = 1014;
inline constexpr int32_t kVertical = 1020, kSymbolSize = 1022, kXLabelLen = 1023, kGroupLabelLen = 1024;
inline constexpr int32_t kDataLabelLen = 1025, kTextSize = 1026, kAppearanceOk = 1027;
inline constexpr int32_t kDataGrid = 1029, kRoleGrid = 1032, kByColumn = 1033;
inline constexpr int32_t kColumns = 1036, kRows = 1037, kExtraBlanks = 1038, kSpanPage = 1039, kBlankPanels = 1041;
inline constexpr int32_t kRadio = 1043;
}  // namespace fld
namespace radio {
inline constexpr int32_t kSymbols = 1, kLabels = 2, kLines = 3;
}

// The place in this list is the role code that the grid menu takes and returns: 1, 2 or 3.
// arrangementDialog counts and sorts by these codes, so the order of the entries cannot change
// alone.
const std::vector<std::string> kRoleMenu = {"X-axis      ", "Superimposed", "Conditioning"};

// Selects the menu before showing it, because each sub-dialog leaves itself selected. The last
// argument is 2 here, where menu() then waits for messages itself; the sub-dialogs pass 1 and are
// read straight after the call.
void show_menu() {
  kit::dialog_select(dlg::kMenu);
  kit::dialog_show(-1, -1, 0, 2);
}

}  // namespace

void kvwdialogputcheckbox(int32_t field, bool flag) { kit::put_check_box(field, flag ? 1 : 0); }
// Only a field value of exactly 1 counts as ticked; anything else reads as false.
void kvwdialoggetcheckbox(int32_t field, bool& flag) { flag = kit::get_check_box(field) == 1; }
void kvmenu() {}

// Copies the plot's state into the menu fields, the reverse of readMenu. menu() calls it on
// opening and again after dataDialog, which may have switched labels or lines off.
void TrellisPlot::fillMenu() {
  kit::dialog_select(dlg::kMenu);
  kvwdialogputcheckbox(fld::kAddData, addData);
  // Labels win if both flags are set, and symbols stand for neither. Without added data the radio
  // group is left as it is, and readMenu does not read it either.
  if (addData) kit::put_radio_button(fld::kRadio, addLabels ? radio::kLabels : (addLines ? radio::kLines : radio::kSymbols));
  // The box says "bars shown" while the state holds "bars off", so the value is inverted here and
  // again in readMenu.
  kvwdialogputcheckbox(fld::kBars, !seBarsOff);
  kvwdialogputcheckbox(fld::kJoin, joinMeans);
  kit::put_real(fld::kSeMult, seMult);
  TEMPTITLE = saveplot.sub(1, 15);
  kit::put_string(fld::kSaveName, TEMPTITLE.view());
  kit::dialog_title("Predict Plot Menu");
  kit::put_integer(fld::kPage, startPage);
  kit::range_integer(fld::kPage, 1, layN(3));
  // Without superimposed or conditioning factors there is only the x-axis factor to arrange, and
  // arrangePanels gives a single page, so both fields are set to state 0.
  if (gcnt == 0 && ccnt == 0) {
    kit::field_state(fld::kArrange, 0);
    kit::field_state(fld::kPage, 0);
  }
}

// Takes the menu fields into the state; menu() calls it for OK only, so Cancel leaves these
// choices as they were.
void TrellisPlot::readMenu() {
  kit::dialog_select(dlg::kMenu);
  const int32_t page = kit::get_integer(fld::kPage);
  // Only a changed page number counts as a request to go to a page: with startPage 2, an entry of
  // 2 gives false, while 3 gives true and becomes the new startPage.
  gotoGiven = page != startPage;
  if (gotoGiven) startPage = page;
  // Both flags are cleared first, so that unticking added data drops them, and at most one is set
  // again from the radio group.
  addLabels = addLines = false;
  kvwdialoggetcheckbox(fld::kAddData, addData);
  if (addData) {
    const int32_t b = kit::get_radio_button(fld::kRadio);
    addLabels = b == radio::kLabels;
    addLines = b == radio::kLines;
  }
  bool bars = true;
  kvwdialoggetcheckbox(fld::kBars, bars);
  seBarsOff = !bars;
  kvwdialoggetcheckbox(fld::kJoin, joinMeans);
  seMult = kit::get_real(fld::kSeMult);
  TEMPTITLE = kit::get_string(fld::kSaveName);
  // Only the first 15 characters count as the name. An unchanged name starts no second copy; a new
  // one is stored under any driver, but copied at once only when gphdrvr is not 2.
  if (TEMPTITLE.sub(1, 15) != saveplot.sub(1, 15)) {
    saveplot = TEMPTITLE.sub(1, 15);
    if (facode::gphdrvr != 2) copyPlot();
  }
}

// Copies the last file in pageFiles to the save name, replacing a file already there. A blank name
// or an empty list does nothing, and a failed copy sets ec instead of throwing.
void TrellisPlot::copyPlot() const {
  if (saveplot.blank_between(1, 15) || pageFiles.empty()) return;
  const std::string copy(kv::trim(saveplot.sub(1, 15)));
  kv::units::note_written(copy);
  std::error_code ec;
  std::filesystem::copy_file(pageFiles.back(), copy, std::filesystem::copy_options::overwrite_existing, ec);
}

void TrellisPlot::appearanceDialog() {
  kit::dialog_select(dlg::kAppearance);
  kit::put_real(fld::kSymbolSize, symbolSize);
  kit::put_real(fld::kTextSize, textSize);
  kit::put_integer(fld::kDataLabelLen, dataLabelLen);
  kit::put_integer(fld::kXLabelLen, xLabelLen);
  kit::put_integer(fld::kGroupLabelLen, groupLabelLen);
  kvwdialogputcheckbox(fld::kVertical, vertXLabels);
  kit::dialog_title("Change Graph appearance");
  kit::dialog_show(-1, -1, 0, 1);
  // The fields are read back only when the dialog ended with its own OK button; any other ending
  // keeps the old sizes and lengths.
  if (kit::info_dialog(1) == fld::kAppearanceOk) {
    kv::units::write_line(kv::units::kScreen, "AOO OK");
    symbolSize = kit::get_real(fld::kSymbolSize);
    textSize = kit::get_real(fld::kTextSize);
    dataLabelLen = kit::get_integer(fld::kDataLabelLen);
    xLabelLen = kit::get_integer(fld::kXLabelLen);
    groupLabelLen = kit::get_integer(fld::kGroupLabelLen);
    kvwdialoggetcheckbox(fld::kVertical, vertXLabels);
  }
}

// Lets the user assign roles and a page grid. Roles and order numbers are edited in local vectors;
// then the xgcTab columns are sorted to match, gcnt and ccnt are recounted, and the flags tell
// arrangePanels what was given.
void TrellisPlot::arrangementDialog() {
  kit::dialog_select(dlg::kArrangement);
  kit::dialog_title("Set factor Arrangement");
  // Only a given layout is put in the fields. Positive rows and columns read back below count as
  // given, so a computed layout entered here would become fixed.
  if (layoutGiven) {
    if (layN(1) >= 1) kit::put_integer(fld::kRows, layN(1));
    if (layN(2) >= 1) kit::put_integer(fld::kColumns, layN(2));
    if (blankPanels >= 1) kit::put_integer(fld::kBlankPanels, blankPanels);
    if (extraBlanks >= 1) kit::put_integer(fld::kExtraBlanks, extraBlanks);
    if (spanPage >= 1) kit::put_integer(fld::kSpanPage, spanPage);
    kvwdialogputcheckbox(fld::kByColumn, colMajor);
  }
  const int32_t n = std::min<int32_t>(1 + gcnt + ccnt, static_cast<int32_t>(xgcTab.cols()));
  kit::grid_rows(fld::kRoleGrid, n);
  for (int32_t row = 1; row <= n; ++row) {
    const int32_t f = fieldOf(xgcTab(1, row));
    kit::grid_put_cell_string(fld::kRoleGrid, 1, row,
                              f >= 1 && f <= alphacommon::factor.size() ? alphacommon::factor(f).view() : "");
  }
  // Slot 0 is unused so that grid rows index directly. With gcnt 1 and ccnt 2 the starting roles
  // are 1, 2, 3, 3.
  std::vector<int32_t> role(size_t(n) + 1), order(size_t(n) + 1);
  for (int32_t row = 1; row <= n; ++row) role[size_t(row)] = row == 1 ? 1 : (row <= 1 + gcnt ? 2 : 3);
  for (;;) {
    // Until exactly one factor is on the x-axis, and the page grid can be
    // paged.
    int32_t xs = 0;
    do {
      int32_t cond = 0;
      for (int32_t row = 1; row <= n; ++row) {
        kit::grid_put_menu(fld::kRoleGrid, 2, row, kRoleMenu, role[size_t(row)]);
        // Conditioning rows are numbered from 1 in their present order and the others get 0, so
        // roles 1, 2, 3, 3 show 0, 0, 1, 2.
        kit::grid_put_integer(fld::kRoleGrid, 3, row, role[size_t(row)] == 3 ? ++cond : 0);
      }
      kit::dialog_show(-1, -1, 0, 1);
      xs = 0;
      for (int32_t row = 1; row <= n; ++row) {
        role[size_t(row)] = kit::grid_get_menu(fld::kRoleGrid, 2, row);
        if (role[size_t(row)] == 1) ++xs;
      }
    } while (xs != 1);
    const int32_t rows = kit::get_integer(fld::kRows), cols = kit::get_integer(fld::kColumns);
    const int32_t blank = kit::get_integer(fld::kBlankPanels), extra = kit::get_integer(fld::kExtraBlanks);
    const int32_t span = kit::get_integer(fld::kSpanPage);
    const bool given = rows > 0 && cols > 0;
    // The same conditions as step 3 of arrangePanels, tested while the user can still correct
    // them: 3 rows by 4 columns with 12 blanks leaves no panel, so the dialog returns. Zero rows
    // or columns skip the test and ask for a computed layout.
    if (given && (int64_t{rows} * cols - blank <= 0 || (extra >= 1 && span < 1))) continue;
    break;
  }
  for (int32_t row = 1; row <= n; ++row) order[size_t(row)] = kit::grid_get_integer(fld::kRoleGrid, 3, row);
  // Rows by role, then by order number: neighbours exchanged while out of
  // order, each row's xgcTab column moving with it.
  bool swapped = true;
  while (swapped) {
    swapped = false;
    for (int32_t row = 1; row < n; ++row) {
      const size_t a = size_t(row), b = size_t(row + 1);
      // Only strictly greater pairs are exchanged, so equal rows keep their order and the loop
      // ends. The x-axis row, the only one with role 1, ends in column 1, followed by superimposed
      // and then conditioning factors.
      if (role[a] > role[b] || (role[a] == role[b] && order[a] > order[b])) {
        std::swap(role[a], role[b]);
        std::swap(order[a], order[b]);
        for (int32_t r = 1; r <= 4; ++r) std::swap(xgcTab(r, row), xgcTab(r, row + 1));
        swapped = true;
      }
    }
  }
  gcnt = static_cast<int32_t>(std::count(role.begin() + 1, role.end(), 2));
  ccnt = static_cast<int32_t>(std::count(role.begin() + 1, role.end(), 3));
  // An order means something only with two or more conditioning factors. When set, arrangePanels
  // fills the page with the leading factors instead of searching all subsets.
  condOrderGiven = ccnt >= 2;
  rolesGiven = true;
  layN(1) = kit::get_integer(fld::kRows);
  layN(2) = kit::get_integer(fld::kColumns);
  blankPanels = kit::get_integer(fld::kBlankPanels);
  extraBlanks = kit::get_integer(fld::kExtraBlanks);
  spanPage = kit::get_integer(fld::kSpanPage);
  kvwdialoggetcheckbox(fld::kByColumn, colMajor);
  layoutGiven = layN(1) > 0 && layN(2) > 0;
  if (!layoutGiven) layN(1) = layN(2) = -999;
}

// Offers the factors the plot does not use yet and stores the ticked ones for labels or lines.
// False means only that the list could not be allocated, and menu() then leaves the plot.
bool TrellisPlot::dataDialog() {
  std::vector<int32_t> factors;
  try {
    if (failAllocation == "PRTmenu") throw std::bad_alloc();
    factors.reserve(size_t(std::max(workin::nfinmd, 1)));
  } catch (const std::bad_alloc&) {
    zkverror("ALLOCATE failure PRTmenu", errlev::kError);
    return false;
  }
  kit::dialog_select(dlg::kData);
  // xgcTab and othfac hold table factor numbers, so fieldOf turns them into field numbers before
  // the comparison; responseField gives a field number already.
  auto used = [&](int32_t f) {
    for (int32_t j = 1; j <= 1 + gcnt + ccnt && j <= xgcTab.cols(); ++j)
      if (fieldOf(xgcTab(1, j)) == f) return true;
    for (int32_t k : othfac)
      if (fieldOf(k) == f) return true;
    for (int32_t t = 1; t <= std::max(facode::ntrt, 1); ++t)
      if (responseField(t) == f) return true;
    return false;
  };
  for (int32_t f = 1; f <= workin::nfinmd; ++f) {
    if (used(f)) continue;
    factors.push_back(f);
    kit::grid_put_cell_string(fld::kDataGrid, 1, static_cast<int32_t>(factors.size()),
                              f <= alphacommon::factor.size() ? alphacommon::factor(f).view() : "");
  }
  kit::grid_rows(fld::kDataGrid, static_cast<int32_t>(factors.size()));
  kit::dialog_show(-1, -1, 0, 1);
  std::vector<int32_t> ticked;
  // Ticks are taken in grid order, and those beyond kMaxAddFactors are ignored.
  for (size_t row = 1; row <= factors.size(); ++row)
    if (kit::grid_get_cell_check_box(fld::kDataGrid, 2, static_cast<int32_t>(row)) == 1 &&
        ticked.size() < size_t(kMaxAddFactors))
      ticked.push_back(factors[row - 1]);
  // Ticking nothing switches the option off; otherwise menu() would find the list still empty and
  // open this dialog again after every OK.
  if (addLabels) {
    addLabelFacs = ticked;
    addLabels = !ticked.empty();
  } else {
    addLineFacs = ticked;
    addLines = !ticked.empty();
  }
  return true;
}

TrellisPlot::MenuAnswer TrellisPlot::menu() {
  // However the menu ends, its window goes.
  struct Hide {
    ~Hide() { kit::dialog_hide(dlg::kMenu); }
  } hide;
  for (int32_t d : {dlg::kMenu, dlg::kAppearance, dlg::kData, dlg::kArrangement}) kit::dialog_load(d);
  fillMenu();
  show_menu();
  for (;;) {
    const kit::Message m = kit::wait_message();
    int32_t button = 0;
    if (m.type == kit::kMsgExpose || m.type == kit::kMsgResize) {
      show_menu();
      continue;
    }
    if (m.type == kit::kMsgClose) return MenuAnswer::kLeave;
    if (m.type == kit::kMsgKey) {
      // The remainder by 32 gives a letter the same number in upper case, lower case and with
      // Ctrl: A, a and Ctrl-A (65, 97 and 1) all give 1. The tests below thus stand for A, F, Q
      // and S.
      const int32_t c = m.code % 32;
      if (c == 1) button = fld::kAppearance;
      if (c == 6) button = fld::kArrange;
      if (c == 17) button = fld::kQuit;
      if (c == 19) {
        // The menu stays open with the new setting.
        seBarsOff = !seBarsOff;
        kit::dialog_select(dlg::kMenu);
        // The box must follow the flag, or readMenu would bring the old setting back on OK.
        kvwdialogputcheckbox(fld::kBars, !seBarsOff);
        continue;
      }
      if (button == 0) continue;
    } else if (m.type == kit::kMsgButton) {
      button = m.code;
    } else {
      continue;
    }
    if (button == fld::kQuit) return MenuAnswer::kLeave;
    if (button == fld::kAppearance) {
      appearanceDialog();
      show_menu();
      continue;
    }
    if (button == fld::kArrange) {
      arrangementDialog();
      show_menu();
      continue;
    }
    if (button == fld::kOk) {
      readMenu();
    } else if (button != fld::kCancel) {
      // Cancel and unknown buttons also go on to the redraw below, without reading the menu, so
      // changes already made in the sub-dialogs still reach the plot.
      kv::units::write_line(kv::units::kScreen, " DIALOG EXIT" + kv::ffmt::I(button, 12));
    }
    // Labels or lines whose factors are still to be picked: the data dialog,
    // then the menu again.
    if (addLabels || addLines) {
      addData = true;
      // Labels are looked at before lines, as in dataDialog. A list picked earlier is kept and not
      // asked for again.
      if ((addLabels && addLabelFacs.empty()) || (!addLabels && addLines && addLineFacs.empty())) {
        if (!dataDialog()) return MenuAnswer::kLeave;
        fillMenu();
        show_menu();
        continue;
      }
    }
    return MenuAnswer::kRedraw;
  }
}

}  // namespace kv::graphics
