// The command script's output buffer (line breaks by piece kind, write-out
// on flush and by size), the quoting of texts, the form of numbers, the
// FACTOR statement in its short and long forms, and the statements of the
// columns of a vector sheet.  Expected texts are worked by hand from the
// line rule (77 characters, a backslash before a statement that does not
// fit) and the statement forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dmx_capture.h"
#include "core/sheetbuild.h"
#include "datafiles/core/cformat.h"
#include "datafiles/core/dmx/script.h"

namespace kavrel::datafiles {
namespace {

using testing::BuiltSheet;
using testing::CapturedLoad;
using testing::CapturedScript;
using testing::lines_of;
constexpr double M = zks_missing;

TEST(DmxBuffer, LineBreaksByPieceKind) {
  struct Case {
    int line;  // characters already on the line (a data piece of x's)
    std::string piece;
    int kind;
    std::string expected;  // what follows the line, after a flush
  } cases[] = {
      // A data piece of 10 on a line of 70 begins a new line; as a
      // statement piece the line is first ended by a backslash.
      {70, "0123456789", kDataPiece, "\n0123456789\n"},
      {70, "0123456789", kStatementPiece, "\\\n0123456789\n"},
      // 72 + 5 = 77 stays as data; as a statement 72 + 6 > 77.
      {72, "abcde", kDataPiece, "abcde\n"},
      {72, "abcde", kStatementPiece, "\\\nabcde\n"},
      // The data terminator never moves, however long the line.
      {77, ":\n", kDataPiece, ":\n"},
      {76, ":\n", kDataPiece, ":\n"},
      // A statement is measured up to its first line end.
      {70, "ab\ncdefghijklmnop", kStatementPiece, "ab\ncdefghijklmnop\n"},
      {70, "abcdefg\nh", kStatementPiece, "\\\nabcdefg\nh\n"},
      // A flushed piece that ends with a line end gets no second one.
      {10, "abc\n", kDataPiece, "abc\n"},
      // A one-character data piece never begins a new line.
      {77, "x", kDataPiece, "x\n"},
  };
  for (const Case& c : cases) {
    CapturedLoad load;
    CapturedScript s(load.ctx);
    s.out.data(std::string(static_cast<std::size_t>(c.line), 'x'));
    EXPECT_EQ(s.out.lastline_len(), c.line);
    s.out.zks_add_to_buf(c.piece, c.kind, true);
    EXPECT_EQ(s.text, std::string(static_cast<std::size_t>(c.line), 'x') + c.expected) << c.line << " " << c.piece;
    EXPECT_EQ(s.blocks.size(), 1u);
    EXPECT_EQ(s.out.lastline_len(), 0);
    EXPECT_EQ(s.out.buf_len(), 0);
  }

  // An empty piece writes nothing, even with flush.
  CapturedLoad load;
  CapturedScript s(load.ctx);
  s.out.statement("READ x\n");
  s.out.data("", true);
  EXPECT_TRUE(s.blocks.empty());
  EXPECT_EQ(s.out.buf_len(), 7);
  s.out.data("1 ", true);
  EXPECT_EQ(s.text, "READ x\n1 \n");
}

// Values of 1 to 12 characters, the blank included.
std::vector<std::string> values(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(c_format("%.*g ", 1 + (i * 7) % 11, 1.0 + i * 0.123456789));
  return v;
}

// Every line at most 77 characters and ending with the blank of its last
// value; a value begins a new line only when it would not fit; the last
// line ends with the terminator ":"; taking the line ends out gives the
// values as they were handed over.
void expect_packed(const std::string& text, const std::vector<std::string>& v) {
  std::string joined;
  for (const std::string& x : v) joined += x;
  std::vector<std::string> lines = lines_of(text);
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.back().back(), ':');
  lines.back().pop_back();
  std::string unbroken;
  std::size_t next = 0;  // index of the value the line begins with
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    ASSERT_LE(l.size(), 77u) << "line " << i;
    ASSERT_EQ(l.back(), ' ') << "line " << i;
    std::size_t len = 0;
    while (next < v.size() && len + v[next].size() <= l.size()) len += v[next++].size();
    ASSERT_EQ(len, l.size()) << "line " << i << " ends inside a value";
    if (next < v.size()) {
      ASSERT_GT(l.size() + v[next].size(), 77u) << "line " << i << " broken too early";
    }
    unbroken += l;
  }
  EXPECT_TRUE(unbroken == joined);
}

TEST(DmxBuffer, LongRunsOfValuesAndTheWriteOutBySize) {
  {
    CapturedLoad load;
    CapturedScript s(load.ctx);
    const std::vector<std::string> v = values(10'000);
    for (const std::string& x : v) s.out.data(x);
    s.out.data(":\n", true);
    expect_packed(s.text, v);
  }
  {
    // 40,000 values fill the buffer more than once: each write-out by size
    // happens below 128,000 bytes, and the line it cuts goes on as if
    // nothing had been written out.
    CapturedLoad load;
    CapturedScript s(load.ctx);
    const std::vector<std::string> v = values(40'000);
    for (const std::string& x : v) s.out.data(x);
    ASSERT_GE(s.blocks.size(), 2u);
    for (const std::string& b : s.blocks) {
      EXPECT_GT(b.size() + 100, 128'000u);
      EXPECT_LE(b.size(), 128'000u);
    }
    EXPECT_NE(s.blocks.front().back(), '\n') << "the first write-out should cut a line";
    EXPECT_GT(s.out.lastline_len(), 0);
    s.out.data(":\n", true);
    expect_packed(s.text, v);
  }
  {
    // A write-out by size right after a data piece that ends a line: the
    // next statement still begins its line at 0, as it would have without
    // the write-out (75 characters fit on a line of their own).
    CapturedLoad load;
    CapturedScript s(load.ctx);
    for (int k = 0; k < 63'949; ++k) s.out.statement("S\n");
    s.out.data("5 ");
    EXPECT_TRUE(s.blocks.empty());
    s.out.data(":\n");
    ASSERT_EQ(s.blocks.size(), 1u);
    const std::string statement = "VARIATE [nvalues=3] " + std::string(55, 'v');
    s.out.statement(statement, true);
    EXPECT_EQ(s.blocks.back(), statement + "\n");
  }
}

TEST(DmxTexts, TranslateOutStr) {
  struct Case {
    std::string text;
    std::int64_t n;
    std::string expected;
  } cases[] = {
      {"It's", 90, "It''s"},
      {"say \"hi\"", 90, "say \"\"hi\"\""},
      {"a\tb\xE9", 90, "a b "},
      {"back\\tick`", 90, "back\\\\tick``"},
      {"ab'", 3, "ab''"},   // n + 1 characters
      {"a'b", 3, "a''"},    // the b is not taken
      {"abcdef", 4, "abcd"},
      {"", 90, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(translate_out_str(c.text, c.n), c.expected) << c.text;
}

TEST(DmxTexts, WriteOutNumber) {
  struct Case {
    double v;
    bool date;
    std::string expected;
  } cases[] = {
      {M, false, "*"},
      {M * 2, false, "*"},
      {1e308, false, "9.99999E+307"},
      {1234567890, false, "1.234567890000e+09"},
      {1e9, false, "1000000000"},
      {0.1, false, "0.1"},
      {-2.5e10, false, "-2.500000000000e+10"},
      {-1e9, false, "-1000000000"},
      // Dates go to the Gregorian base: 1 January 1900 is day 1 in the
      // library's base and 109514 in the Gregorian one; from 1 March 1900
      // (day 61) on the bases differ by 109512; a negative day is missing.
      {1, true, "109514"},
      {61, true, "109573"},
      {36526.5, true, "146038.5"},
      {-3, true, "*"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_out_number(c.date, c.v, M), c.expected) << c.v;
}

// The text a routine writes for a sheet, flushed.
template <class F>
std::string written(LoadContext& ctx, F&& f) {
  CapturedScript s(ctx);
  f(s.out);
  s.out.data("", true);
  s.out.statement("#", true);
  return s.text.substr(0, s.text.size() - 2);
}

std::vector<double> ordinals(int n) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(1 + i % 3);
  return v;
}

TEST(DmxFactors, ShortAndLongForms) {
  {
    BuiltSheet b(3);
    column& f = b.factor("Site", {1, 2, 3}, 3, {"a", "b", "c"}, {1, 2, 5});
    EXPECT_EQ(written(b.load.ctx, [&](dmx_output& o) { write_factor_levels(f, 3, o); }),
              "FACTOR [modify=yes;nvalues=3;levels=!(1,2,5);labels=!t('a','b','c')] Site\n");
  }
  {
    // With both lists the threshold is 57: 57 levels inline, 58 in vectors.
    for (int n : {57, 58}) {
      BuiltSheet b(3);
      std::vector<std::string> labels;
      std::vector<double> values;
      for (int k = 1; k <= n; ++k) {
        labels.push_back(k == 2 ? "" : "L" + std::to_string(k));
        values.push_back(10 * k);
      }
      column& f = b.factor("F", ordinals(3), n, labels, values);
      const std::string t = written(b.load.ctx, [&](dmx_output& o) { write_factor_levels(f, 3, o); });
      if (n == 57) {
        EXPECT_EQ(t.find("_levels_"), std::string::npos);
        EXPECT_NE(t.find(";levels=!(10,20,30,"), std::string::npos);
        EXPECT_NE(t.find(";labels=!t('L1','','L3',"), std::string::npos);
        EXPECT_EQ(f.labels[1].str(), "");
      } else {
        EXPECT_EQ(t.substr(0, 75),
                  "DELETE [redefine=yes] _levels_\nVARIATE [nvalues=58] _levels_\nREAD _levels_\n");
        EXPECT_NE(t.find("\n10 20 30 40 "), std::string::npos);
        EXPECT_NE(t.find("DELETE [redefine=yes] _labels_\nTEXT [nvalues=58] _labels_\nREAD _labels_\n'L1' "
                         "'<Null>' 'L3' "),
                  std::string::npos);
        EXPECT_NE(t.find(":\nFACTOR [modify=yes;nvalues=3;levels=!(#_levels_);labels=!t(#_labels_)] F\n"),
                  std::string::npos);
        EXPECT_EQ(f.labels[1].str(), "<Null>");
      }
    }
  }
  {
    // Labels only: the threshold is 88.
    for (int n : {58, 89}) {
      BuiltSheet b(3);
      std::vector<std::string> labels;
      for (int k = 1; k <= n; ++k) labels.push_back("L" + std::to_string(k));
      column& f = b.factor("F", ordinals(3), n, labels);
      const std::string t = written(b.load.ctx, [&](dmx_output& o) { write_factor_levels(f, 3, o); });
      EXPECT_EQ(t.find("_labels_") != std::string::npos, n == 89) << n;
      EXPECT_EQ(t.find(";labels=!t('L1',") != std::string::npos, n == 58) << n;
      // No levels clause in the long form: the labels give the count.
      EXPECT_EQ(t.find(";levels=58;labels=!t(") != std::string::npos, n == 58) << n;
      EXPECT_EQ(t.find("FACTOR [modify=yes;nvalues=3;labels=!t(#_labels_)] F\n") != std::string::npos, n == 89);
    }
  }
}

TEST(DmxFactors, NamesOptionsCellsAndLists) {
  BuiltSheet b(5);
  b.numbers("x", {1, 2, 3, 4, 5});
  column& f = b.factor("G", {2.7, 0, 4, M, 1}, 3, {"a", "b", "c"});
  f.decimals = 0;
  f.extra = "it's";
  EXPECT_EQ(written(b.load.ctx, [&](dmx_output& o) { write_column(f, o); }),
            "FACTOR [modify=yes;nvalues=5;levels=3;labels=!t('a','b','c')] G; decimals=0\\\n; extra='it''s'\n"
            "READ G; frepresentation=ordinal\n"
            "2 * * * 1 :\n");
  // A factor without a name is called F and its position.
  f.column_name = "";
  EXPECT_EQ(written(b.load.ctx, [&](dmx_output& o) { write_factor_levels(f, 5, o); }),
            "FACTOR [modify=yes;nvalues=5;levels=3;labels=!t('a','b','c')] F2; decimals=0\\\n; extra='it''s'\n");

  // Level-value and label lists are brought to nlevels entries; level
  // values of a date factor are written as dates.
  column& h = b.factor("H", {1, 2, 1, 2, 1}, 2, {"a", "b", "c"}, {1});
  h.representation = kDateRepresentation;
  h.date_format = 4;
  b.load.state.zks_read_print = 0;
  EXPECT_EQ(written(b.load.ctx, [&](dmx_output& o) { write_column(h, o); }),
            "FACTOR [modify=yes;nvalues=5;levels=!(109514);labels=!t('a','b','c')] H\\\n; drep=4\n"
            "READ [print=*] H; frepresentation=ordinal\n"
            "1 2 1 2 1 :\n");
  EXPECT_EQ(h.nlevel_values(), 2);
  EXPECT_EQ(h.nlabels(), 2);

  // A factor without cells: nvalues=* and no READ.
  column& e = b.factor("E", {}, 2);
  EXPECT_EQ(written(b.load.ctx, [&](dmx_output& o) { write_column(e, o); }),
            "FACTOR [modify=yes;nvalues=*;levels=2] E\n");
}

TEST(DmxVectors, ColumnsAndTheRestriction) {
  BuiltSheet b(3);
  column& v = b.numbers("v", {1.5, M, 3});
  v.decimals = 2;
  v.extra = "kg";
  column& d = b.numbers("day", {61, 62, M});
  d.representation = kDateRepresentation;
  d.date_format = 3;
  column& e = b.numbers("e", {});
  column& u = b.numbers("u", {}, kUnitsVariateColumn);
  column& ut = b.texts("plot", {"p1", "p\"2", "p'3"}, kUnitsTextColumn);
  column& t0 = b.texts("t0", {});
  t0.extra = "none";
  std::string t = written(b.load.ctx, [&](dmx_output& o) {
    for (column* c : {&v, &d, &e, &u, &ut, &t0}) EXPECT_EQ(write_column(*c, o), 1);
  });
  EXPECT_EQ(t,
            "VARIATE [nvalues=3] v; decimals=2; extra='kg'\nREAD v\n1.5 * 3 :\n"
            "VARIATE [nvalues=3] day; drep=3\nREAD day\n109573 109574 * :\n"
            "VARIATE [values=*] e\n"
            "VARIATE [values=*] u\n"
            "TEXT [nvalues=3] plot\nREAD plot\n'p1' 'p\"\"2' 'p''3' :\nUNITS plot\n"
            "TEXT [values=*] t0; extra='none'\n");

  // The restriction: RESTRICT names every column; _rest_ only with a
  // restriction, 1 for each row kept.
  EXPECT_EQ(written(b.load.ctx, [&](dmx_output& o) { write_restriction(*b.s, o); }),
            "RESTRICT v,day,e,u,plot,t0\n");
  b.s->has_restriction = 1;
  b.s->rows[1].row_restricted = 1;
  EXPECT_EQ(written(b.load.ctx, [&](dmx_output& o) { write_restriction(*b.s, o); }),
            "DELETE [redefine=yes] _rest_\nREAD [print=*;setnvalues=y] _rest_\n1 0 1 :\n"
            "RESTRICT v,day,e,u,plot,t0; _rest_\n");

  // A units variate with values gets its UNITS statement.
  column& uv = b.numbers("uv", {1, 2, 3}, kUnitsVariateColumn);
  EXPECT_EQ(written(b.load.ctx, [&](dmx_output& o) { write_column(uv, o); }),
            "VARIATE [nvalues=3] uv\nREAD uv\n1 2 3 :\nUNITS uv\n");
}

}  // namespace
}  // namespace kavrel::datafiles
