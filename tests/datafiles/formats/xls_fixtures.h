// Workbooks shared by the Excel reader's tests and by the test that opens
// them with an independent reader: each is made by the record builder in
// the BIFF5 or BIFF8 layout.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "biff_builder.h"
#include "cfb_builder.h"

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

// A sheet whose heading (one text) names it, with one number below.
inline BiffSheet named_sheet(int version, const std::string& name, const std::string& heading) {
  BiffRecords r(version);
  r.bof().dimensions(0, 2, 0, 1).label(0, 0, heading).number(1, 0, 1).eof();
  return {name, 0, r.bytes()};
}

// Sheets Totals and Data, the range TOTALS over Data's cells B1:B3.
inline BiffWorkbook sheets_and_range(int version) {
  BiffWorkbook wb;
  wb.version = version;
  BiffRecords d(version);
  d.bof().dimensions(0, 3, 0, 2).label(0, 0, "Whole").label(0, 1, "Part");
  d.number(1, 0, 1).number(1, 1, 2).number(2, 0, 3).number(2, 1, 4).eof();
  wb.sheets = {named_sheet(version, "Totals", "Sheet"), {"Data", 0, d.bytes()}};
  BiffName n;
  n.name = "Totals";
  n.sheet = 1;
  n.r0 = 0;
  n.r1 = 2;
  n.c0 = 1;
  n.c1 = 1;
  wb.names = {n};
  return wb;
}

// An SST of one string in 16-bit characters.
inline std::vector<std::byte> wide_sst(const std::vector<std::uint16_t>& chars) {
  std::vector<std::byte> b;
  append_u32(b, 1);
  append_u32(b, 1);
  append_u16(b, static_cast<std::uint16_t>(chars.size()));
  append_u8(b, 1);
  for (std::uint16_t c : chars) append_u16(b, c);
  return biff_record(0x00FC, b);
}

// "Fertiliser" begins in the SST record (8-bit) and ends in a CONTINUE
// record that switches to 16-bit characters.
inline std::vector<std::byte> split_sst_records() {
  std::vector<std::byte> sst;
  append_u32(sst, 1);
  append_u32(sst, 1);
  append_u16(sst, 10);
  append_u8(sst, 0);
  append(sst, "Fert");
  std::vector<std::byte> cont;
  append_u8(cont, 1);
  for (char ch : std::string("iliser")) append_u16(cont, static_cast<std::uint16_t>(ch));
  std::vector<std::byte> records = biff_record(0x00FC, sst);
  const std::vector<std::byte> c = biff_record(0x003C, cont);
  records.insert(records.end(), c.begin(), c.end());
  return records;
}

// One sheet of one shared-string cell, the table given as records.
inline BiffWorkbook one_cell_book(const std::vector<std::byte>& sst) {
  BiffWorkbook wb;
  BiffRecords d(8);
  d.bof().dimensions(0, 1, 0, 1).labelsst(0, 0, 0).eof();
  wb.sheets = {{"S", 0, d.bytes()}};
  wb.sst_records = sst;
  return wb;
}

// A heading with comments (BIFF8 objects and text objects, BIFF5 notes)
// over two rows.
inline BiffWorkbook commented_book(int version) {
  BiffWorkbook wb;
  wb.version = version;
  BiffRecords r(version);
  r.bof().dimensions(0, 3, 0, 2);
  text_cell(r, wb.sst, 0, 0, "Site");
  text_cell(r, wb.sst, 0, 1, "Yield");
  r.comment(0, 1, 1, "!(2, 1)");
  text_cell(r, wb.sst, 1, 0, "A");
  r.number(1, 1, 1);
  text_cell(r, wb.sst, 2, 0, "B");
  r.number(2, 1, 2).eof();
  wb.sheets = {{"C", 0, r.bytes()}};
  return wb;
}

inline std::vector<std::pair<std::string, BiffWorkbook>> shared_fixtures() {
  std::vector<std::pair<std::string, BiffWorkbook>> out;
  for (int v : {5, 8}) {
    out.emplace_back("trial" + std::to_string(v), trial_book(v));
    out.emplace_back("sparse" + std::to_string(v), sparse_book(v));
    out.emplace_back("ranges" + std::to_string(v), sheets_and_range(v));
    out.emplace_back("comments" + std::to_string(v), commented_book(v));
  }
  out.emplace_back("split_sst8", one_cell_book(split_sst_records()));
  return out;
}

}  // namespace kavrel::datafiles::testing
