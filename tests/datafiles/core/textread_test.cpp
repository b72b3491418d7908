// The delimited-text reader: sheets from comma-, tab- and blank-separated
// texts (names, kinds, cells, factor labels), the load's line range and
// start and end texts with their messages, and hostile texts, each of which
// gives a sheet or a failure naming the file.  Inputs are written here;
// expected sheets are worked by hand from them.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "datafiles/core/loadcontext.h"
#include "datafiles/core/sheetedit.h"
#include "datafiles/core/textread.h"
#include "capture.h"

namespace kavrel::datafiles {
namespace {

// It compares equal to itself, so whole cell vectors can be checked with EXPECT_EQ.
constexpr double M = zks_missing;

// Keeps the load context beside the result, so that a test can check the sheet and the messages of
// the same read.
struct Loaded {
  testing::CapturedLoad load;
  ReadResult result;
  // Needs a result that holds a sheet, so tests assert the status first; after a failed read there
  // may be nothing to dereference. The same holds for the other accessors.
  sheet& s() { return *result.sheet; }
  // The index is the position in the sheet, where data columns start at 1; position 0 is not one
  // of the file's columns, and names() skips it too.
  column& col(std::int64_t k) { return *result.sheet->columns[static_cast<std::size_t>(k)]; }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (std::size_t k = 1; k < result.sheet->columns.size(); ++k) out.push_back(result.sheet->columns[k]->column_name.str());
    return out;
  }
  std::vector<std::string> texts(std::int64_t k) {
    std::vector<std::string> out;
    for (const auto& t : col(k).texts) out.push_back(t.str());
    return out;
  }
  // Labels are listed in level order, so the label of a cell with ordinal n is the entry at n - 1.
  std::vector<std::string> labels(std::int64_t k) {
    std::vector<std::string> out;
    for (const auto& t : col(k).labels) out.push_back(t.str());
    return out;
  }
};

// Runs setup before the read, since the reader takes its switches from the context. The span only
// views text, which is often a temporary gone after the call, so what tests check later must not
// depend on that buffer.
std::unique_ptr<Loaded> read_text(const std::string& text, const std::string& name,
                                  const std::function<void(LoadContext&)>& setup = {}) {
  auto l = std::make_unique<Loaded>();
  if (setup) setup(l->load.ctx);
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  l->result = read_csv_into_sheet(std::span<const std::byte>(p, text.size()), name, l->load.ctx);
  return l;
}

TEST(TextRead, CommaFileWithNames) {
  auto l = read_text("Site,Yield\nA,1.5\nB,2\n", "trial.csv");
  ASSERT_EQ(l->result.status, ReadStatus::sheet_read) << l->result.message;
  EXPECT_EQ(l->s().nrows, 2);
  EXPECT_EQ(l->names(), (std::vector<std::string>{"Site", "Yield"}));
  EXPECT_EQ(l->col(1).column_type, kTextColumn);
  EXPECT_EQ(l->texts(1), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(l->col(2).column_type, kVariateColumn);
  EXPECT_EQ(l->col(2).cells, (std::vector<double>{1.5, 2}));
  EXPECT_EQ(l->load.messages, "Treating trial.csv as a comma delimited text file\n");

  auto f = read_text("Site!,Yield\nB,1.5\nA,2\nB,3\n", "trial.csv");
  ASSERT_EQ(f->result.status, ReadStatus::sheet_read);
  EXPECT_EQ(f->names(), (std::vector<std::string>{"Site", "Yield"}));
  EXPECT_EQ(f->col(1).column_type, kFactorColumn);
  // The "!" makes Site a factor and is dropped from the name. Labels are sorted, not kept in order
  // of appearance: B comes first in the file but is level 2, so the cells B, A, B become 2, 1, 2.
  EXPECT_EQ(f->labels(1), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(f->col(1).cells, (std::vector<double>{2, 1, 2}));
}

TEST(TextRead, NamesLineDecisions) {
  struct Case {
    const char* text;
    const char* file;
    bool names;
    std::int64_t rows;
  };
  // In the .csv cases one field that begins like a number, such as -3, +1 or .5, makes the first
  // line data, so both lines count as rows. A digit later in a field, as in Dose.1, does not. In
  // the .tab case the line with 1.5 is still taken as names, leaving one row.
  for (const Case& k : {Case{"x,-3\n1,2\n", "a.csv", false, 2}, Case{"x,y\n1,2\n", "a.csv", true, 1},
                        Case{"A\t1.5\nB\t2\n", "a.tab", true, 1}, Case{"+1;2\n3;4\n", "a.csv", false, 2},
                        Case{".5,x\n1,2\n", "a.csv", false, 2}, Case{"Dose.1,x\n1,2\n", "a.csv", true, 1}}) {
    auto l = read_text(k.text, k.file);
    ASSERT_EQ(l->result.status, ReadStatus::sheet_read) << k.text;
    EXPECT_EQ(l->s().nrows, k.rows) << k.text;
  }
  // The load's switches override the decision.
  auto n = read_text("x,y\n1,2\n", "a.csv", [](LoadContext& c) { c.zks_no_column_names = 1; });
  // The line x,y now counts as data, and its x turns the whole first column into text, so the 1
  // below it is kept as a text as well.
  EXPECT_EQ(n->s().nrows, 2);
  EXPECT_EQ(n->texts(1), (std::vector<std::string>{"x", "1"}));
  auto y = read_text("1,2\n3,4\n", "a.csv", [](LoadContext& c) { c.zks_use_column_names = 1; });
  // The numeric first line is used up as names, which leaves only 3,4 as data.
  EXPECT_EQ(y->s().nrows, 1);
}

TEST(TextRead, QuotesAndMissingMarkers) {
  // Inside quotes a doubled quote stands for one quote and a comma does not split. A lone * is a
  // missing value, while the * after 3 is dropped and the number kept.
  auto l = read_text("Name,V,W\n\"b\"\"c\",*,3*\n\"x, y\",2,1\n", "q.csv");
  ASSERT_EQ(l->result.status, ReadStatus::sheet_read) << l->result.message;
  EXPECT_EQ(l->texts(1), (std::vector<std::string>{"b\"c", "x, y"}));
  EXPECT_EQ(l->col(2).column_type, kVariateColumn);
  EXPECT_EQ(l->col(2).cells, (std::vector<double>{M, 2}));
  EXPECT_EQ(l->col(3).cells, (std::vector<double>{3, 1}));
  // A quoted number makes its column text; a marker of the load's own is
  // missing in a numeric column.
  auto q = read_text("A,B\n\"1\",NA\n2,5\n", "q.csv", [](LoadContext& c) { c.zks_xls_mv = "NA"; });
  EXPECT_EQ(q->col(1).column_type, kTextColumn);
  EXPECT_EQ(q->col(2).column_type, kVariateColumn);
  EXPECT_EQ(q->col(2).cells, (std::vector<double>{M, 5}));
}

TEST(TextRead, DelimiterChoiceAndMessages) {
  struct Case {
    const char* text;
    const char* file;
    const char* treated;
    std::int64_t columns;
  };
  // The extension alone does not decide: a .tab file without tabs is read as comma delimited, and
  // so is a .txt file with tabs, whose tabs still split it into two columns. With Tab chosen, the
  // blank in "b c" stays inside the field. Runs of blanks count as one separator, and the case of
  // the extension does not matter.
  for (const Case& k : {Case{"a,b\n1,2\n", "f.tab", "comma", 2}, Case{"a b\n1 2\n", "f.txt", "space", 2},
                        Case{"a\tb\n1\t2\n", "f.txt", "comma", 2}, Case{"a\tb c\n1\t2 3\n", "f.tab", "Tab", 2},
                        Case{"a  b\n1   2\n", "F.TXT", "space", 2}}) {
    auto l = read_text(k.text, k.file);
    ASSERT_EQ(l->result.status, ReadStatus::sheet_read) << k.text;
    EXPECT_EQ(l->s().ncolumns, k.columns) << k.text;
    EXPECT_EQ(l->load.messages, std::string("Treating ") + k.file + " as a " + k.treated + " delimited text file\n");
  }
}

TEST(TextRead, LineRangeAndStartEndTexts) {
  const std::string lines = "a,b\n1,2\n3,4\n5,6\n7,8\nEND of data\n9,9\n";
  // Lines are counted from 1 with the names line included, so 3:5 covers 3,4 then 5,6 then 7,8.
  auto r = read_text(lines, "r.csv", [](LoadContext& c) { c.cell_range = "3:5"; });
  ASSERT_EQ(r->result.status, ReadStatus::sheet_read);
  EXPECT_EQ(r->col(1).cells, (std::vector<double>{3, 5, 7}));

  auto bad = read_text(lines, "r.csv", [](LoadContext& c) { c.cell_range = "5:3"; });
  EXPECT_EQ(bad->result.status, ReadStatus::failed);
  // The failure's own message names the file, while the reason goes out separately through the
  // load's messages.
  EXPECT_NE(bad->result.message.find("r.csv"), std::string::npos);
  EXPECT_EQ(bad->load.messages, "Error: First line > Last line in cell range\n");

  // The end text needs to match only the start of a line, here "END of data". That line and the
  // 9,9 after it are left out.
  auto end = read_text(lines, "r.csv", [](LoadContext& c) { c.zks_end_cell = "END"; });
  ASSERT_EQ(end->result.status, ReadStatus::sheet_read);
  EXPECT_EQ(end->col(1).cells, (std::vector<double>{1, 3, 5, 7}));
  EXPECT_EQ(end->load.messages,
            "Ending cell contents 'END' found at line 6\nTreating r.csv as a comma delimited text file\n");

  auto start = read_text("title\nx,y\n1,2\n", "s.csv", [](LoadContext& c) {
    c.zks_start_cell = "x,";
    c.zks_end_cell = "STOP";
  });
  ASSERT_EQ(start->result.status, ReadStatus::sheet_read);
  // The line that matches the start text is itself read, so it supplies the names; only the title
  // above it is skipped. An end text that is not found is just a warning, and reading goes on to
  // the end.
  EXPECT_EQ(start->names(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(start->load.messages,
            "Starting cell contents 'x,' found\nWarning: Ending line start text 'STOP' NOT found\n"
            "Treating s.csv as a comma delimited text file\n");
  auto missing_start = read_text("x,y\n1,2\n", "s.csv", [](LoadContext& c) { c.zks_start_cell = "zz"; });
  // Without a match the read starts at the first line, as if no start text had been given.
  EXPECT_EQ(missing_start->s().nrows, 1);
  EXPECT_EQ(missing_start->load.messages.substr(0, 41), "Warning: Starting cell contents 'zz' NOT ");
}

TEST(TextRead, TrailingBlankLinesRaggedAndWideLines) {
  for (int k = 0; k <= 5; ++k) {
    auto l = read_text("a,b\n1,2\n" + std::string(static_cast<std::size_t>(k), '\n'), "t.csv");
    ASSERT_EQ(l->result.status, ReadStatus::sheet_read);
    // Up to two blank lines at the end are dropped; from the third on, all but two become rows.
    // Three blank lines give 1 + 1 = 2 rows, and five give 4.
    EXPECT_EQ(l->s().nrows, 1 + (k >= 3 ? k - 2 : 0)) << k << " blank lines";
  }
  // A blank line between data lines is kept as a row of missing values, so later rows do not move
  // up.
  auto blanks_inside = read_text("a,b\n1,2\n\n3,4\n", "t.csv");
  EXPECT_EQ(blanks_inside->col(1).cells, (std::vector<double>{1, M, 3}));

  // The last line has one field of three; the rest is filled by column kind, with an empty text or
  // a missing value.
  auto ragged = read_text("a,b,c\n1,x,3\n2\n", "t.csv");
  ASSERT_EQ(ragged->result.status, ReadStatus::sheet_read);
  EXPECT_EQ(ragged->col(1).cells, (std::vector<double>{1, 2}));
  EXPECT_EQ(ragged->texts(2), (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(ragged->col(3).cells, (std::vector<double>{3, M}));

  std::string wide = "1";
  for (int k = 2; k <= 7; ++k) wide += "," + std::to_string(k);
  // Seven fields meet a limit of four: the first four columns are kept and the others dropped
  // without failing the read.
  auto capped = read_text(wide + "\n" + wide + "\n", "w.csv", [](LoadContext& c) { c.ZKSMAXCOLUMNS = 4; });
  ASSERT_EQ(capped->result.status, ReadStatus::sheet_read);
  EXPECT_EQ(capped->s().ncolumns, 4);
  EXPECT_EQ(capped->col(4).cells, (std::vector<double>{4, 4}));
}

TEST(TextRead, HostileTexts) {
  // For texts where either outcome is acceptable. A search backwards from position 0 finds the
  // file name only at the very start of the message.
  auto expect_sheet_or_failure = [](Loaded& l, const char* file) {
    if (l.result.status == ReadStatus::failed) {
      EXPECT_EQ(l.result.message.rfind(file, 0), 0u) << l.result.message;
    } else {
      EXPECT_EQ(l.result.status, ReadStatus::sheet_read);
    }
  };
  auto empty = read_text("", "e.csv");
  EXPECT_EQ(empty->result.status, ReadStatus::failed);
  EXPECT_EQ(empty->result.message.rfind("e.csv: ", 0), 0u);
  auto quote = read_text("\"", "q.csv");
  expect_sheet_or_failure(*quote, "q.csv");
  auto quote_txt = read_text("\"", "q.txt");
  EXPECT_EQ(quote_txt->result.status, ReadStatus::failed);  // a title line only

  // Ten million commas make far more fields than a sheet takes; with no limit set by the test, 250
  // columns are kept.
  auto commas = read_text(std::string(10'000'000, ',') + "\n1\n", "c.csv");
  ASSERT_EQ(commas->result.status, ReadStatus::sheet_read);
  EXPECT_EQ(commas->s().ncolumns, 250);

  // The length is passed because a string built from the plain literal would end at the NUL after
  // x.
  auto nul = read_text(std::string("a,b\n1,x\0y\n", 11), "n.csv");
  EXPECT_EQ(nul->result.status, ReadStatus::failed);
  EXPECT_EQ(nul->result.message, "n.csv: line 2 holds a NUL byte: not a text file");

  // A line of 70,000 characters comes in two pieces, each taken as a line.
  auto longline = read_text(std::string(70'000, 'x') + "\n", "l.csv", [](LoadContext& c) { c.zks_no_column_names = 1; });
  ASSERT_EQ(longline->result.status, ReadStatus::sheet_read);
  // Column names are switched off for this read, as the first piece would otherwise be taken as
  // the names line and leave one row.
  EXPECT_EQ(longline->s().nrows, 2);
  // A text cell is cut to 90 characters, however long its field was.
  EXPECT_EQ(longline->texts(1)[0].size(), 90u);

  // Lines ended by CR alone are one line.
  auto cr = read_text("1,2\r3,4\r", "r.csv");
  ASSERT_EQ(cr->result.status, ReadStatus::sheet_read);
  EXPECT_EQ(cr->s().nrows, 1);
  // Only the commas split here: the fields are 1, then 2 and 3 with the CR between them, then 4.
  EXPECT_EQ(cr->s().ncolumns, 3);
  auto crlf = read_text("a,b\r\n1,2\r\n", "r.csv");
  ASSERT_EQ(crlf->result.status, ReadStatus::sheet_read);
  // The CR before the LF is removed with the line end; otherwise it would stay in the last name
  // and in the last cell.
  EXPECT_EQ(crlf->names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(crlf->col(2).cells, (std::vector<double>{2}));
}

TEST(TextRead, LineWalker) {
  const std::string text = "ab\n\ncd";
  // The walker keeps its place between calls: the first call passes the text and later ones pass
  // null to go on. It returns pointers into the text, which must outlive the walk.
  xvt_str_find_eol walk;
  std::size_t n = 9;
  int found = 9;
  EXPECT_EQ(walk(text.data(), text.size(), &n, &found), text.data());
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(found, 1);
  // An empty line still returns a pointer, here with length 0, so a loop must stop on the null
  // pointer and not on the length.
  EXPECT_EQ(walk(nullptr, 0, &n, &found), text.data() + 3);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(walk(nullptr, 0, &n, &found), text.data() + 4);
  EXPECT_EQ(n, 2u);
  // The last line has no line end, which is told by 0 here; the line is still returned.
  EXPECT_EQ(found, 0);
  EXPECT_EQ(walk(nullptr, 0, &n, &found), nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(found, 0);
  // A text passed in again restarts the walker. A single line end on its own yields no line.
  EXPECT_EQ(walk("\n", 1, &n, &found), nullptr);
}

}  // namespace
}  // namespace kavrel::datafiles
