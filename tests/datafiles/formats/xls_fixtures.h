// Workbooks shared by the Excel reader's tests and by the test that opens
// them with an independent reader: each is made by the record builder in
// the BIFF5 or BIFF8 layout.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "biff_builder.h"

namespace kavrel::datafiles::testing {

// A text cell: LABELSST in BIFF8 (the string added to the table), LABEL
// in BIFF5.
inline void text_cell(BiffRecords& r, std::vector<std::string>& sst, std::uint16_t row, std::uint16_t col,
                      const std::string& t) {
  if (r.version() == 8) {
    sst.push_back(t);
    r.labelsst(row, col, static_cast<std::uint32_t>(sst.size() - 1));
  } else {
    r.label(row, col, t);
  }
}

// Two sheets.  Data: the heading Site, Yield, Plot, Note; five rows of
// sites (texts), yields (NUMBER, RK in hundredths),
// plots (RK integers, two of them one MULRK) and notes (a text in every
// other row).  Summary: a heading Total and two numbers.
inline BiffWorkbook trial_book(int version) {
  BiffWorkbook wb;
  wb.version = version;
  BiffRecords d(version);
  d.bof().dimensions(0, 6, 0, 4);
  const char* head[] = {"Site", "Yield", "Plot", "Note"};
  for (std::uint16_t c = 0; c < 4; ++c) text_cell(d, wb.sst, 0, c, head[c]);
  text_cell(d, wb.sst, 1, 0, "North");
  d.number(1, 1, 4.25);
  d.rk(1, 2, rk_integer(101));
  text_cell(d, wb.sst, 1, 3, "wet corner");
  text_cell(d, wb.sst, 2, 0, "South");
  d.rk(2, 1, rk_integer(512, true));
  d.rk(2, 2, rk_integer(102));
  text_cell(d, wb.sst, 3, 0, "North");
  d.mulrk(3, 1, {rk_integer(399, true), rk_integer(103)});
  text_cell(d, wb.sst, 3, 3, "late");
  text_cell(d, wb.sst, 4, 0, "East");
  d.number(4, 1, 6.5);
  d.rk(4, 2, rk_integer(104));
  text_cell(d, wb.sst, 5, 0, "South");
  d.number(5, 1, -0.125);
  d.rk(5, 2, rk_integer(105));
  text_cell(d, wb.sst, 5, 3, "re-sown");
  d.eof();
  BiffRecords s(version);
  s.bof().dimensions(0, 3, 0, 1);
  text_cell(s, wb.sst, 0, 0, "Total");
  s.number(1, 0, 19.77);
  s.number(2, 0, 1e-3);
  s.eof();
  wb.sheets = {{"Data", 0, d.bytes()}, {"Summary", 0, s.bytes()}};
  return wb;
}

// One sheet of numbers and texts in a grid wider than the cells (empty
// rows and columns inside, cells beginning at row 2, column 1), with
// negative, large and fractional numbers and texts of 90 characters.
inline BiffWorkbook sparse_book(int version) {
  BiffWorkbook wb;
  wb.version = version;
  BiffRecords d(version);
  d.bof().dimensions(2, 12, 1, 9);
  text_cell(d, wb.sst, 2, 1, "Alpha");
  text_cell(d, wb.sst, 2, 3, "Gamma");
  text_cell(d, wb.sst, 2, 8, "Theta");
  d.number(3, 1, -17.5);
  d.number(3, 3, 1.5e200);
  d.rk(3, 8, rk_integer(-3));
  d.number(6, 1, 0.1);
  text_cell(d, wb.sst, 6, 3, std::string(90, 'x'));
  d.rk(11, 8, rk_integer(7, true));
  d.eof();
  wb.sheets = {{"Grid", 0, d.bytes()}};
  return wb;
}

inline std::vector<std::pair<std::string, BiffWorkbook>> shared_fixtures() {
  std::vector<std::pair<std::string, BiffWorkbook>> out;
  for (int v : {5, 8}) {
    out.emplace_back("trial" + std::to_string(v), trial_book(v));
    out.emplace_back("sparse" + std::to_string(v), sparse_book(v));
  }
  return out;
}

}  // namespace kavrel::datafiles::testing
