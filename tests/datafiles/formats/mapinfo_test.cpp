// The MapInfo interchange reader on .MIF and .MID texts written here: the
// pairing of the two files, the header, every object kind with its rows,
// parts and points, the attribute values (quotes, numbers, dates, blank and
// long lines), the factors and Feature's labels, and hostile texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datafiles/core/memory.h"
#include "datafiles/formats/mapinfo.h"
#include "readers_support.h"

namespace kavrel::datafiles {
namespace {

using testing::CapturedLoad;
using testing::column_names;
using testing::find_column;
using testing::texts;
using testing::values;

constexpr double M = zks_missing;

using Read = testing::ReaderRun;

// Reads `mif` as /d/map.mif with the files given beside it.
void read(Read& r, const std::string& mif, std::map<std::string, std::string> beside = {},
          const std::string& path = "/d/map.mif") {
  r.result = testing::run(r.load, path, [&] {
    return read_mapinfo_file(testing::as_bytes(mif), path, testing::files(std::move(beside)), r.load.ctx);
  });
}

const std::string kHeader = "Version 300\nCharset \"Neutral\"\nDelimiter \",\"\n";

TEST(MapInfo, TheDataFileIsTheMifPathWithAnUpperCaseMidExtension) {
  const std::string mif = kHeader + "Columns 2\n  Name Char(10)\n  Pop Integer\nData\nPoint 1 2\nPoint 3 4\n";
  {
    Read r;
    read(r, mif, {{"/d/map.MID", "\"Ann\",10\n\"Bob\",20\n"}});
    ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
    EXPECT_EQ(column_names(r.s()), (std::vector<std::string>{"Feature", "REC", "X", "Y", "Name", "Pop"}));
    EXPECT_EQ(r.t("Name"), (std::vector<std::string>{"Ann", "Bob"}));
    EXPECT_EQ(r.v("Pop"), (std::vector<double>{10, 20}));
    EXPECT_EQ(r.load.messages, "");
  }
  {
    // A lower-case map.mid is another file: the geometry loads, the
    // attribute columns are there and empty.
    Read r;
    read(r, mif, {{"/d/map.mid", "\"Ann\",10\n"}});
    ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
    EXPECT_EQ(r.load.messages, "MapInfo Data record file /d/map.MID was not found");
    EXPECT_EQ(r.v("X"), (std::vector<double>{1, 3}));
    EXPECT_EQ(r.t("Name"), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(r.v("Pop"), (std::vector<double>{M, M}));
  }
}

TEST(MapInfo, PathsAndHeadersThatAreRefused) {
  struct Case {
    std::string path, mif, message;
  };
  const std::vector<Case> cases = {
      {"/d/map.txt", kHeader + "Data\n", "MapInfo File /d/map.txt must use the extension .MIF"},
      {"/d.mif/map", kHeader + "Data\n", "MapInfo File /d.mif/map must use the extension .MIF"},
      {"/d/" + std::string(250, 'a') + ".mif", kHeader + "Data\n", "MapInfo Filename /d/" + std::string(197, 'a') + " is too long"},
      {"/d/map.mif", "Columns 1\nData\n", "/d/map.mif is not a valid MapInfo file"},
  };
  for (const Case& c : cases) {
    Read r;
    read(r, c.mif, {}, c.path);
    EXPECT_EQ(r.result.status, ReadStatus::failed) << c.path;
    EXPECT_NE(r.load.messages.find(c.message), std::string::npos) << r.load.messages;
  }
  // Silent ends of the Part's header: still a failure naming the file.
  for (const std::string& mif : {std::string(), kHeader + "Columns 2\n  A Integer\n", kHeader + "Columns 1\n  Lonely\nData\n",
                                 kHeader + "Columns 1\n  A Integer\n"}) {
    Read r;
    read(r, mif, {{"/d/map.MID", ""}});
    EXPECT_EQ(r.result.status, ReadStatus::failed);
    EXPECT_EQ(r.result.message.rfind("/d/map.mif: ", 0), 0u) << r.result.message;
  }
}

TEST(MapInfo, AColumnsCountBelowOneDeclaresNothingAndTheHeaderGoesOn) {
  Read r;
  read(r, "Version 300\nColumns 0\nDelimiter \";\"\nData\nPoint 5 6\n", {{"/d/map.MID", "anything;else\n"}});
  ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
  EXPECT_EQ(column_names(r.s()), (std::vector<std::string>{"Feature", "REC", "X", "Y"}));
  EXPECT_EQ(r.v("Y"), (std::vector<double>{6}));
}

TEST(MapInfo, NoneObjectsAloneAndAmongOthers) {
  const std::string cols = kHeader + "Columns 1\n  Pop Float\nData\n";
  {
    Read r;
    read(r, cols + "NONE\nnone\nNone\n", {{"/d/map.MID", "1.5\n2.5\n3.5\n"}});
    ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
    EXPECT_EQ(column_names(r.s()), (std::vector<std::string>{"Pop"}));
    EXPECT_EQ(r.v("Pop"), (std::vector<double>{1.5, 2.5, 3.5}));
  }
  {
    Read r;
    read(r, cols + "Point 1 2\nNone\nLine 0 0 3 4\n", {{"/d/map.MID", "1\n2\n3\n"}});
    ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
    EXPECT_EQ(column_names(r.s()), (std::vector<std::string>{"Feature", "REC", "PNT", "X", "Y", "Pop"}));
    EXPECT_EQ(r.v("Feature"), (std::vector<double>{2, 1, 3, 3}));
    EXPECT_EQ(r.v("REC"), (std::vector<double>{1, 2, 3, 3}));
    EXPECT_EQ(r.v("PNT"), (std::vector<double>{1, M, 0, 1}));
    EXPECT_EQ(r.v("X"), (std::vector<double>{1, M, 0, 3}));
    EXPECT_EQ(r.v("Pop"), (std::vector<double>{1, 2, 3, 3}));
    const column& f = *find_column(r.s(), "Feature");
    ASSERT_EQ(f.column_type, kFactorColumn);
    ASSERT_EQ(f.nlabels(), 3);
    // Levels in sorted order: 1 Null, 2 Point, 3 Line.
    EXPECT_EQ(f.labels[0], "Null");
    EXPECT_EQ(f.labels[1], "Point");
    EXPECT_EQ(f.labels[2], "Line");
    EXPECT_EQ(f.max_label_length, 5);
  }
}

TEST(MapInfo, AttributeLines) {
  const std::string mif = kHeader + "Columns 3\n  Name Char(20)\n  Pop Float\n  Code Integer\nData\n";
  {
    // Blank lines are no records; a line of blanks is one.
    Read r;
    read(r, mif + "Point 1 1\nPoint 2 2\nPoint 3 3\n", {{"/d/map.MID", "\n\r\na,1,2\n\n   \nc,3,4\n"}});
    ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
    EXPECT_EQ(r.t("Name"), (std::vector<std::string>{"a", "   ", "c"}));
    EXPECT_EQ(r.v("Pop"), (std::vector<double>{1, M, 3}));
  }
  {
    // The delimiter splits inside quotes; a quote at a value's start (texts)
    // and at its end goes.
    Read r;
    read(r, mif + "Point 1 1\n", {{"/d/map.MID", "\"Smith, J\",7,8\n"}});
    EXPECT_EQ(r.t("Name"), (std::vector<std::string>{"Smith"}));
    EXPECT_EQ(r.v("Pop"), (std::vector<double>{M}));  // ' J' reads no number
    EXPECT_EQ(r.v("Code"), (std::vector<double>{7}));
  }
  {
    // Numbers: text after the number ignored, a range error and an empty
    // value missing; too few values leave the rest missing.
    Read r;
    read(r, mif + "Point 1 1\nPoint 2 2\nPoint 3 3\n", {{"/d/map.MID", "x,12abc,1e999\ny,,-3.5\nz\n"}});
    EXPECT_EQ(r.v("Pop"), (std::vector<double>{12, M, M}));
    EXPECT_EQ(r.v("Code"), (std::vector<double>{M, -3.5, M}));
    EXPECT_EQ(r.t("Name"), (std::vector<std::string>{"x", "y", "z"}));
  }
  {
    // An object kind the reader does not know takes no attribute line.
    Read r;
    read(r, mif + "Point 1 1\nMultipoint 2\n 5 5 6 6\nPoint 2 2\n", {{"/d/map.MID", "first,1,1\nsecond,2,2\n"}});
    EXPECT_EQ(r.t("Name"), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(r.v("X"), (std::vector<double>{1, 2}));
  }
}

TEST(MapInfo, LongMidLinesAreSplitAndLongValuesCutWithTheirMessage) {
  const std::string mif = kHeader + "Columns 1\n  Name Char(254)\nData\nPoint 1 1\nPoint 2 2\nPoint 3 3\n";
  const std::string long_line = std::string(4094, 'a') + "bcd";
  Read r;
  read(r, mif, {{"/d/map.MID", long_line + "\nnext\n"}});
  ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
  EXPECT_EQ(r.t("Name"), (std::vector<std::string>{std::string(90, 'a'), "bcd", "next"}));
  EXPECT_EQ(r.load.messages,
            "Some Text columns from MapInfo File /d/map.mif\nwere truncated to 90 characters\n");
}

TEST(MapInfo, DatesAreEightDigitsYearMonthDay) {
  const std::string mif = kHeader + "Columns 1\n  Day Date\nData\n";
  struct Case {
    const char* value;
    double day;  // spreadsheet day numbers (1 March 1900 = 61), worked by hand
  };
  const std::vector<Case> cases = {
      {"20240229", 45351}, {"20000229", 36585}, {"19991231", 36525}, {"20230229", M}, {"20231301", M},
      {"20230100", M},     {"90010101", M},     {"202312", M},       {"2023", M},     {"", M},
  };
  std::string objects, lines;
  for (const Case& c : cases) {
    objects += "Point 0 0\n";
    lines += std::string(c.value) + "\n";
  }
  // An empty value is an empty line, which is skipped: give it a delimiter.
  lines.replace(lines.rfind("\n\n"), 2, "\n,\n");
  Read r;
  read(r, mif + objects, {{"/d/map.MID", lines}});
  ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
  const std::vector<double> got = r.v("Day");
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(got[k], cases[k].day) << cases[k].value;
}

TEST(MapInfo, PointsOnly) {
  Read r;
  read(r, kHeader + "Columns 0\nData\nPoint 1.5 2.5\n  POINT 3 4\nSymbol (35,0,12)\nPoint 5 6\n", {{"/d/map.MID", ""}});
  ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
  EXPECT_EQ(column_names(r.s()), (std::vector<std::string>{"Feature", "REC", "X", "Y"}));
  EXPECT_EQ(r.v("X"), (std::vector<double>{1.5, 3, 5}));
  EXPECT_EQ(r.v("Y"), (std::vector<double>{2.5, 4, 6}));
  const column& f = *find_column(r.s(), "Feature");
  ASSERT_EQ(f.column_type, kFactorColumn);
  ASSERT_EQ(f.nlabels(), 1);
  EXPECT_EQ(f.labels[0], "Point");
  const column& rec = *find_column(r.s(), "REC");
  EXPECT_EQ(rec.column_type, kFactorColumn);
  EXPECT_EQ(rec.nlevels, 3);
}

TEST(MapInfo, PartsAndPointsOfPolylinesAndRegions) {
  struct Case {
    const char* objects;
    std::vector<double> part, pnt, x;
  };
  const std::vector<Case> cases = {
      {"Pline Multiple 2\n  3\n1 0\n2 0\n3 0\n  2\n4 0\n5 0\n", {1, 1, 1, 2, 2}, {1, 2, 3, 1, 2}, {1, 2, 3, 4, 5}},
      {"Region 3\n  3\n1 0\n2 0\n3 0\n  0\n  2\n4 0\n5 0\n", {1, 1, 1, 2, 3}, {1, 2, 3, 1, 1}, {1, 2, 3, 4, 5}},
      {"Pline 3\n1 0\n2 0\n3 0\nPoint 9 9\n", {1, 1, 1, 1}, {1, 2, 3, 1}, {1, 2, 3, 9}},
      // A count the file does not hold: the vertices that are there.
      {"Pline 1000000000\n1 0\n2 0\n", {1, 1}, {1, 2}, {1, 2}},
      // Without a blank after the keyword: no vertices, no rows.
      {"Pline\nPoint 7 7\n", {1}, {1}, {7}},
  };
  for (const Case& c : cases) {
    Read r;
    read(r, kHeader + "Data\n" + c.objects, {{"/d/map.MID", ""}});
    ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << c.objects << r.result.message;
    EXPECT_EQ(column_names(r.s()), (std::vector<std::string>{"Feature", "REC", "PART", "PNT", "X", "Y"})) << c.objects;
    EXPECT_EQ(r.v("PART"), c.part) << c.objects;
    EXPECT_EQ(r.v("PNT"), c.pnt) << c.objects;
    EXPECT_EQ(r.v("X"), c.x) << c.objects;
  }
}

TEST(MapInfo, FourCornerObjectsArcsAndTexts) {
  for (const char* object : {"Rect 0 0 10 5\n", "Roundrect 0 0 10 5\n  2.5\n", "Ellipse 0 0 10 5\n"}) {
    Read r;
    read(r, kHeader + "Data\n" + object, {{"/d/map.MID", ""}});
    ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << object << r.result.message;
    EXPECT_EQ(r.v("X"), (std::vector<double>{0, 0, 10, 10})) << object;
    EXPECT_EQ(r.v("Y"), (std::vector<double>{0, 5, 5, 0})) << object;
    EXPECT_EQ(r.v("PNT"), (std::vector<double>{0, 1, 2, 3})) << object;
  }
  {
    // TextLabel before RectRound whatever the order in the file; each
    // filled for its own kind only; the arc's angles on its two rows.
    Read r;
    read(r, kHeader + "Data\nRoundrect 0 0 1 1\n 0.25\nText \"Harbour\"\n 1 2 3 4\nArc 0 0 2 2\n 90 180\n",
         {{"/d/map.MID", ""}});
    ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
    EXPECT_EQ(column_names(r.s()),
              (std::vector<std::string>{"Feature", "REC", "PNT", "X", "Y", "TextLabel", "ArcAngle", "RectRound"}));
    EXPECT_EQ(r.t("TextLabel"), (std::vector<std::string>{"", "", "", "", "Harbour", "Harbour", "", ""}));
    EXPECT_EQ(r.v("RectRound"), (std::vector<double>{0.25, 0.25, 0.25, 0.25, M, M, M, M}));
    EXPECT_EQ(r.v("ArcAngle"), (std::vector<double>{M, M, M, M, M, M, 90, 180}));
    EXPECT_EQ(r.v("X"), (std::vector<double>{0, 0, 1, 1, 1, 3, 0, 2}));
    EXPECT_EQ(r.v("PNT"), (std::vector<double>{0, 1, 2, 3, 0, 1, 0, 1}));
  }
  {
    // The text on the next line: no label; that line is the box, and the
    // real box line is passed over.
    Read r;
    read(r, kHeader + "Data\nText\n \"Harbour\"\n 1 2 3 4\n", {{"/d/map.MID", ""}});
    ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
    EXPECT_EQ(r.t("TextLabel"), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(r.v("X"), (std::vector<double>{0, 0}));
    EXPECT_EQ(r.s().nrows, 2);
  }
  {
    // A continuation line missing at the end: the object is not kept.
    Read r;
    read(r, kHeader + "Data\nPoint 1 1\nArc 0 0 2 2\n", {{"/d/map.MID", ""}});
    ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
    EXPECT_EQ(r.s().nrows, 1);
  }
}

TEST(MapInfo, TheColumnLimit) {
  // More declarations than the limit: the message, and columns until the
  // sheet is full (the geometry columns count).
  const std::string mif = kHeader + "Columns 6\n A Integer\n B Integer\n C Integer\n D Integer\n E Integer\n F Integer\nData\nPoint 1 2\n";
  Read r;
  r.load.ctx.ZKSMAXCOLUMNS = 5;
  read(r, mif, {{"/d/map.MID", "1,2,3,4,5,6\n"}});
  ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
  EXPECT_EQ(r.load.messages, "Maximum number of columns (5) exceeded.\nIgnoring extra columns.");
  EXPECT_EQ(column_names(r.s()), (std::vector<std::string>{"Feature", "REC", "X", "Y", "A"}));
  EXPECT_EQ(r.v("A"), (std::vector<double>{1}));
}

TEST(MapInfo, MgetlineReadsLinesThatAreNotEmpty) {
  const std::string text = "a\r\n\n\r\n  \nb\n\rc";
  text_lines f{text};
  std::string line;
  std::vector<std::string> got;
  while (mgetline(line, 100, f) != 0) got.push_back(line);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "  ", "b", "\rc"}));
  // Pieces of size - 1 characters.
  text_lines g{std::string_view("abcdefg\n")};
  got.clear();
  while (mgetline(line, 4, g) != 0) got.push_back(line);
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "def", "g"}));
}

}  // namespace
}  // namespace kavrel::datafiles
