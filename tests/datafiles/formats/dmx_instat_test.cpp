// The Instat extras in command scripts: a worksheet built byte by byte
// (instat_build.h) is read by the Instat reader, and the script of the
// sheet it gives holds the title, missing codes, texts, label sets,
// constants and column pointer of the worksheet; without an Instat read,
// or after an Instat worksheet was written, it holds none of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dmx_capture.h"
#include "core/sheetbuild.h"
#include "datafiles/core/dmx/script.h"
#include "datafiles/core/files.h"
#include "datafiles/formats/instat.h"
#include "instat_build.h"
#include "readers_support.h"

namespace kavrel::datafiles {
namespace {

using testing::CapturedLoad;
using testing::CapturedScript;
using testing::five_bytes;
using testing::i5;
using testing::instat_build;

five_bytes real(double v) { return double_to_5bytes(v, -9999); }

// Two missing codes (-9999 missing, -8888 an ordinary value), an empty
// title, three texts of which one empty, a label set with padded labels
// and an empty one, seven constants, and four slots of which one empty.
instat_build worksheet() {
  instat_build w;
  w.title = "";
  w.nmv = 2;
  w.codes = {i5(-9999), i5(-8888), i5(0)};
  w.rows = 3;
  w.slots = {
      {"Yield", false, {real(1.5), i5(-9999), i5(-8888)}},
      {"Empty", false, {}},
      {"Variety", true, {i5(1), i5(2), i5(2)}},
      {"", false, {i5(7), i5(8), i5(9)}},
  };
  w.sets = {{"Golden", "Marris", " "}, {}};
  w.attach = {{2, 0}};
  w.texts = {"It's a note", "", "Third"};
  w.constants = {i5(42), i5(-9999), real(1.5), i5(-8888), i5(8), i5(9), i5(10)};
  return w;
}

std::unique_ptr<sheet> read_worksheet(CapturedLoad& load, const instat_build& w) {
  const std::string bytes = w.bytes();
  const std::vector<std::byte> v(reinterpret_cast<const std::byte*>(bytes.data()),
                                 reinterpret_cast<const std::byte*>(bytes.data()) + bytes.size());
  ReadResult r = guarded_read("w.wor", load.ctx, [&] { return read_instat_into_sheet(v, "w.wor", load.ctx); });
  EXPECT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  return std::move(r.sheet);
}

std::string script(sheet& s, LoadContext& ctx) {
  CapturedScript out(ctx);
  EXPECT_EQ(write_sheet_to(s, "w.dmx", out.out), 1);
  return out.text;
}

const std::string kExtras =
    "DELETE [redefine=yes] Title\nTEXT Title; ''\n"
    "DELETE [redefine=yes] M,M1,M2\nPOINTER M; !p(M1,M2)\nSCALAR M1\nSCALAR M2; -8888\n"
    "DELETE [redefine=yes] S,S1,S2,S3\nTEXT S1; 'It''s a note'\nTEXT S2\nTEXT S3; 'Third'\n"
    "POINTER S; !p(S1,S2,S3)\n"
    "DELETE [redefine=yes] L,L1,L2\nTEXT L1; !t('Golden','Marris',' ')\nTEXT L2\nPOINTER L; !p(L1,L2)\n"
    // K2 equals the missing code; K6 and K7 lie at or beyond field 4 (5)
    // of the constants' area.
    "DELETE [redefine=yes] K,K1,K2,K3,K4,K5,K6,K7\n"
    "SCALAR K1; 42\nSCALAR K2\nSCALAR K3; 1.5\nSCALAR K4; -8888\nSCALAR K5; 8\nSCALAR K6\nSCALAR K7\n"
    "POINTER K; !p(K1,K2,K3,K4,K5,K6,K7)\n"
    "DELETE [redefine=yes] X\nPOINTER [SUFFIXES=!(1,3,4)] X; !p(Yield,Variety,X4)\n";

TEST(DmxInstatExtras, WrittenAfterTheColumnsOfAnInstatSheet) {
  CapturedLoad load;
  std::unique_ptr<sheet> s = read_worksheet(load, worksheet());
  ASSERT_TRUE(s);
  ASSERT_EQ(load.state.instat_extras->ap[2][4], 5);
  const std::string t = script(*s, load.ctx);
  const std::size_t from = t.find("DELETE [redefine=yes] Title");
  const std::size_t to = t.find("RESTRICT ");
  ASSERT_NE(from, std::string::npos) << t;
  ASSERT_NE(to, std::string::npos) << t;
  EXPECT_EQ(t.substr(from, to - from), kExtras);
  EXPECT_EQ(t.substr(0, from).substr(from - 8), "7 8 9 :\n");

  // The labels written lose their trailing blanks in the block itself.
  EXPECT_EQ(load.state.instat_extras->label_at(0, 0), "Golden");
  EXPECT_EQ(load.state.instat_extras->label_at(0, 2), " ");

  // The block stays for the process: a sheet of another source gets the
  // same extras, its own columns in the X pointer (0 for not from Instat).
  testing::BuiltSheet other(1);
  other.numbers("z", {1});
  const std::string u = script(*other.s, load.ctx);
  EXPECT_NE(u.find("DELETE [redefine=yes] X\nPOINTER [SUFFIXES=!(0)] X; !p(z)\n"), std::string::npos) << u;
  EXPECT_NE(u.find("TEXT Title; ''\n"), std::string::npos);

  // Writing an Instat worksheet clears the extras.
  PrivateTempDir dir;
  ASSERT_EQ(write_sheet_as_instat(s.get(), (dir.path() / "w.wor").string(), load.ctx), 1);
  EXPECT_EQ(script(*s, load.ctx).find("Title"), std::string::npos);
}

TEST(DmxInstatExtras, NoneWithoutAnInstatRead) {
  CapturedLoad load;
  testing::BuiltSheet b(2);
  b.numbers("a", {1, 2});
  const std::string t = script(*b.s, b.load.ctx);
  EXPECT_EQ(t, "DELETE [redefine=yes] a\nVARIATE [nvalues=2] a\nREAD a\n1 2 :\nRESTRICT a\nRETURN [CLOSE=yes]\n\n");

  // A worksheet without missing codes, texts, labels or constants: the
  // title and the column pointer only.
  instat_build w = worksheet();
  w.title = "Trial \"B\"";
  w.nmv = 0;
  w.texts = {"", ""};
  w.sets = {};
  w.attach = {};
  w.constants = {};
  std::unique_ptr<sheet> s = read_worksheet(load, w);
  ASSERT_TRUE(s);
  const std::string u = script(*s, load.ctx);
  const std::size_t from = u.find("DELETE [redefine=yes] Title");
  ASSERT_NE(from, std::string::npos) << u;
  EXPECT_EQ(u.substr(from, u.find("RESTRICT ") - from),
            "DELETE [redefine=yes] Title\nTEXT Title; 'Trial \"\"B\"\"'\n"
            "DELETE [redefine=yes] X\nPOINTER [SUFFIXES=!(1,3,4)] X; !p(Yield,Variety,X4)\n");
}

}  // namespace
}  // namespace kavrel::datafiles
