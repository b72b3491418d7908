// The Stata reader on datasets built byte by byte (stata_build.h): every
// release it reads in both byte orders, the missing codes of each release,
// value labels (case-blind names, unlabelled levels, absent tables),
// strings, and damaged files.
#include "datafiles/formats/stata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/capture.h"
#include "readers_support.h"
#include "seeds.h"
#include "stata_build.h"

namespace kavrel::datafiles {
namespace {

using testing::CapturedLoad;
using testing::dta_build;
using testing::dta_type;
using testing::dta_value;
constexpr double M = zks_missing;

ReadResult read(CapturedLoad& load, const std::string& bytes, const std::string& name = "d.dta") {
  const std::vector<std::byte> v(reinterpret_cast<const std::byte*>(bytes.data()),
                                 reinterpret_cast<const std::byte*>(bytes.data()) + bytes.size());
  return guarded_read(name, load.ctx, [&] { return read_stata_into_sheet(v, name, load.ctx); });
}

void keep(const std::string& name, const std::string& bytes) {
  testing::keep_seed("dta", name, std::vector<std::byte>(reinterpret_cast<const std::byte*>(bytes.data()),
                                                         reinterpret_cast<const std::byte*>(bytes.data()) + bytes.size()));
}

// One variable of every storage type, a labelled one and a string.
dta_build plots(int release, int order) {
  dta_build d;
  d.release = release;
  d.order = order;
  d.vars = {{dta_type::byte, 0, "block", "", "Block of the trial"},
            {dta_type::int16, 0, "plot", "", ""},
            {dta_type::int32, 0, "count", "", ""},
            {dta_type::float32, 0, "yield", "", "Yield t/ha"},
            {dta_type::float64, 0, "weight", "", ""},
            {dta_type::int16, 0, "variety", "VARLAB", ""},
            {dta_type::string, 6, "site", "", ""}};
  d.rows = {{1.0, 101.0, -70000.0, 2.5, 1e10, 1.0, std::string("North")},
            {-5.0, -2.0, 70000.0, -0.25, -1.5, 2.0, std::string("South")},
            {3.0, 300.0, 0.0, 4.0, 0.125, 3.0, std::string("East")}};
  d.tables = {{"varlab", {{1, "Golden"}, {2, "Marris"}}}};
  return d;
}

TEST(StataReader, EveryReleaseInBothByteOrdersReadsAlike) {
  const int releases[] = {103, 104, 105, 106, 108, 110, 113};
  for (int release : releases) {
    for (int order : {2, 1}) {
      const std::string bytes = plots(release, order).bytes();
      keep("plots_" + std::to_string(release) + (order == 1 ? "_big" : "_little"), bytes);
      CapturedLoad load;
      const ReadResult r = read(load, bytes);
      ASSERT_EQ(r.status, ReadStatus::sheet_read) << release << "/" << order << ": " << r.message;
      const sheet& s = *r.sheet;
      SCOPED_TRACE(std::to_string(release) + "/" + std::to_string(order));
      EXPECT_EQ(s.source_format, 23);
      EXPECT_EQ(std::string(s.description.c_str()), "Plots");
      EXPECT_EQ(testing::column_names(s),
                (std::vector<std::string>{"block", "plot", "count", "yield", "weight", "variety", "site"}));
      EXPECT_EQ(s.columns[1]->cells, (std::vector<double>{1, -5, 3}));
      EXPECT_EQ(s.columns[1]->extra.str(), "Block of the trial");
      EXPECT_EQ(s.columns[2]->cells, (std::vector<double>{101, -2, 300}));
      EXPECT_EQ(s.columns[3]->cells, (std::vector<double>{-70000, 70000, 0}));
      EXPECT_EQ(s.columns[4]->cells, (std::vector<double>{2.5, -0.25, 4}));
      EXPECT_EQ(s.columns[5]->cells, (std::vector<double>{1e10, -1.5, 0.125}));
      const column& v = *s.columns[6];
      EXPECT_EQ(v.column_type, kFactorColumn);
      ASSERT_EQ(v.nlabels(), 3);
      EXPECT_EQ(v.labels[0].str(), "Golden");  // the table's name matched ignoring case
      EXPECT_EQ(v.labels[1].str(), "Marris");
      EXPECT_EQ(v.labels[2].str(), "3");       // no entry: the level value
      EXPECT_EQ(testing::texts(*s.columns[7]), (std::vector<std::string>{"North", "South", "East"}));
    }
  }
}

TEST(StataReader, RefusesOtherReleasesSilently) {
  for (int release : {102, 107, 109, 111, 112}) {
    std::string bytes = plots(113, 2).bytes();
    bytes[0] = static_cast<char>(release - 103 + 0x67);
    CapturedLoad load;
    EXPECT_EQ(read(load, bytes).status, ReadStatus::failed) << release;
    EXPECT_EQ(load.messages, "") << release;
  }
}

TEST(StataReader, MissingCodesOfEachRelease) {
  dta_build d;
  d.vars = {{dta_type::byte, 0, "b", "", ""}, {dta_type::int32, 0, "l", "", ""},
            {dta_type::float32, 0, "f", "", ""}, {dta_type::float64, 0, "d", "", ""}};
  d.rows = {{101.0, -1.0, 1.7e38, 2e100}, {-5.0, 2147483621.0, 1.0, 9e307}, {127.0, 2147483647.0, 2.0, 8.9e307}};
  {
    CapturedLoad load;
    const ReadResult r = read(load, d.bytes());
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
    // 113: a byte above 100, a long above 2147483620, a float above 1.701e38,
    // a double above 8.988e307 are missing.
    EXPECT_EQ(r.sheet->columns[1]->cells, (std::vector<double>{M, -5, M}));
    EXPECT_EQ(r.sheet->columns[2]->cells, (std::vector<double>{-1, M, M}));
    EXPECT_EQ(r.sheet->columns[3]->cells, (std::vector<double>{static_cast<double>(1.7e38f), 1, 2}));
    EXPECT_EQ(r.sheet->columns[4]->cells, (std::vector<double>{2e100, M, 8.9e307}));
  }
  {
    d.release = 110;
    CapturedLoad load;
    const ReadResult r = read(load, d.bytes());
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
    // Before 113: the largest value of each type is missing, a float of
    // 1.7e38 and more, and a double above 1.7e100.
    EXPECT_EQ(r.sheet->columns[1]->cells, (std::vector<double>{101, -5, M}));
    EXPECT_EQ(r.sheet->columns[2]->cells, (std::vector<double>{-1, 2147483621.0, M}));
    EXPECT_EQ(r.sheet->columns[3]->cells, (std::vector<double>{M, 1, 2}));
    EXPECT_EQ(r.sheet->columns[4]->cells, (std::vector<double>{M, M, M}));
  }
}

TEST(StataReader, LabelsTablesAndStrings) {
  dta_build d;
  d.vars = {{dta_type::float64, 0, "dose", "Doses", ""},
            {dta_type::float64, 0, "rep", "nowhere", ""},
            {dta_type::string, 12, "note", "Doses", ""}};
  d.rows = {{1.0, 1.0, std::string("  two  words ")}, {2.5, 2.0, std::string("x")}};
  d.tables = {{"DOSES", {{1, "Low"}}}};
  CapturedLoad load;
  load.ctx.defaults.strip_cell_blanks = 1;
  const ReadResult r = read(load, d.bytes());
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  const column& dose = *r.sheet->columns[1];
  EXPECT_EQ(testing::values(dose), (std::vector<double>{1, 2.5}));
  ASSERT_EQ(dose.nlabels(), 2);
  EXPECT_EQ(dose.labels[0].str(), "Low");
  EXPECT_EQ(dose.labels[1].str(), "2.5");
  const column& rep = *r.sheet->columns[2];
  EXPECT_EQ(rep.column_type, kFactorColumn);  // no such table: a factor without labels
  EXPECT_EQ(rep.nlabels(), 0);
  const column& note = *r.sheet->columns[3];
  EXPECT_EQ(note.column_type, kTextColumn);  // never a factor
  EXPECT_EQ(testing::texts(note), (std::vector<std::string>{"two words", "x"}));
}

TEST(StataReader, ObservationsCutShortLeaveMissingCellsAndNoLabels) {
  dta_build d = plots(113, 1);
  std::string bytes = d.bytes();
  const std::size_t record = 1 + 2 + 4 + 4 + 8 + 2 + 6;
  const std::size_t tables = 4 + 36 + 8 + 8 * 2 + 14;
  bytes.resize(bytes.size() - tables - record - 3);
  CapturedLoad load;
  const ReadResult r = read(load, bytes);
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  EXPECT_EQ(r.sheet->nrows, 3);
  EXPECT_EQ(r.sheet->columns[2]->cells, (std::vector<double>{101, M, M}));
  EXPECT_EQ(r.sheet->columns[6]->nlabels(), 0);
}

TEST(StataReader, DamagedTablesAndDescriptors) {
  // A label offset beyond the table's text gives an empty label; a text
  // length beyond the table ends the tables with the message.
  const std::string good = plots(113, 2).bytes();
  const std::size_t table = good.size() - (4 + 36 + 8 + 8 * 2 + 14);
  const auto at = [&](std::size_t off, std::int32_t v) {
    std::string b = good;
    std::memcpy(b.data() + table + off, &v, 4);
    return b;
  };
  {
    CapturedLoad load;
    const ReadResult r = read(load, at(4 + 36 + 8 + 4, 1000));  // second offset
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
    ASSERT_EQ(r.sheet->columns[6]->nlabels(), 3);
    EXPECT_EQ(r.sheet->columns[6]->labels[0].str(), "Golden");
    EXPECT_EQ(r.sheet->columns[6]->labels[1].str(), "");
  }
  const struct {
    const char* what;
    std::string bytes;
    const char* message;
  } tables[] = {
      {"negative offset", at(4 + 36 + 8, -9), ""},
      {"text length beyond the table", at(4 + 36 + 4, 5000), "Error: Illegal label table in Stata file!\n"},
      {"negative text length", at(4 + 36 + 4, -1), "Error: Illegal label table in Stata file!\n"},
      {"table length", at(0, 6'000'000), "Error: Illegal label table in Stata file!\n"},
      {"label count", at(4 + 36, 70'000), "Error: Illegal number of labels in Stata file!\n"},
      {"text beyond the file", at(4 + 36 + 4, 30), ""},
  };
  for (const auto& c : tables) {
    CapturedLoad load;
    const ReadResult r = read(load, c.bytes);
    EXPECT_EQ(r.status, ReadStatus::sheet_read) << c.what;
    EXPECT_EQ(load.messages, c.message) << c.what;
    keep(std::string("table_") + std::to_string(&c - tables), c.bytes);
  }
  // 32,767 variables declared in a 200-byte file; observations beyond any
  // the file could hold.
  std::string many = good.substr(0, 200);
  const std::int16_t nvar = 32767;
  std::memcpy(many.data() + 4, &nvar, 2);
  std::string rows = good;
  const std::int32_t nobs = 2'000'000'000;
  std::memcpy(rows.data() + 6, &nobs, 4);
  for (const std::string& b : {many, rows}) {
    CapturedLoad load;
    const ReadResult r = read(load, b, "bad.dta");
    EXPECT_EQ(r.status, ReadStatus::failed);
    EXPECT_EQ(r.message.rfind("bad.dta", 0), 0u) << r.message;
  }
  keep("many_variables", many);
}

// Records a file cannot hold: a string variable of no width makes records
// of no bytes, which any file "holds" without end; and the records a short
// file lacks cost their text cells at the cells' whole width, not eight
// bytes each.  Both are refused with the file's name; a file short by a
// few records of text is still read.
TEST(StataReader, RecordsAFileCannotHoldAreRefused) {
  const auto strings = [](std::size_t width, std::int32_t declared) {
    dta_build d;
    for (const char* n : {"a", "b", "c", "d", "e", "f", "g"}) d.vars.push_back({dta_type::string, width, n, "", ""});
    d.declared_rows = declared;
    return d.bytes();
  };
  const struct {
    const char* what;
    std::string bytes;
    bool read;
  } cases[] = {
      {"strings of no width", strings(0, 131'331), false},
      // 50,000 records of 7 text cells: some 32 Mbyte of cells.
      {"50,000 records of text lacking", strings(1, 50'000), false},
      {"1,000 records of text lacking", strings(1, 1'000), true},
  };
  for (const auto& c : cases) {
    CapturedLoad load;
    const ReadResult r = read(load, c.bytes, "short.dta");
    if (c.read) {
      ASSERT_EQ(r.status, ReadStatus::sheet_read) << c.what << ": " << r.message;
      EXPECT_EQ(r.sheet->nrows, 1'000) << c.what;
    } else {
      EXPECT_EQ(r.status, ReadStatus::failed) << c.what;
      EXPECT_EQ(r.message.rfind("short.dta", 0), 0u) << c.what << ": " << r.message;
    }
  }
}

TEST(StataReader, ColumnLimit) {
  CapturedLoad load;
  load.ctx.ZKSMAXCOLUMNS = 2;
  const ReadResult r = read(load, plots(108, 2).bytes());
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  EXPECT_EQ(r.sheet->ncolumns, 2);
  EXPECT_EQ(load.messages, "Warning Columns above 2 NOT transfered!\n");
}

}  // namespace
}  // namespace kavrel::datafiles
