// The delimited-text writer: each form of output of one small sheet against
// a golden file (fixtures/textwriter/, checked by hand), line splitting,
// standard output, quoting, and writes that fail.
#include "datafiles/formats/textwriter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/sheetbuild.h"
#include "datafiles/core/files.h"

namespace kavrel::datafiles {
namespace {

using testing::BuiltSheet;
using testing::ScopedEnv;
constexpr double M = zks_missing;

const std::filesystem::path kGolden = std::filesystem::path(DATAFILES_FIXTURES) / "textwriter";

// Binary mode keeps each "\r\n" as it stands, so line ends are compared too. A file that can't be
// opened gives an empty string, so a lost golden file shows up as a mismatch.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Three rows: a variate with a missing cell, texts with an apostrophe and
// an empty one, a label factor, an ordinal factor with a cell of ordinal 0,
// and a date column.
void fill(BuiltSheet& b) {
  b.numbers("yield", {1.5, M, 12.25});
  b.texts("note", {"it's", "", "plain"});
  b.factor("site", {1, 0, 2}, 2, {"north", "south"});
  b.factor("block", {1, 2, 0}, 2);
  // The column is built as plain numbers and made a date column afterwards, through the reference;
  // its last cell is missing, so the date form meets a missing value as well.
  column& d = b.numbers("sown", {46'088, 61, M});
  d.representation = kDateRepresentation;
  d.date_format = 2;
}

// 12 June 2026 08:45:00 UTC.
constexpr std::time_t kClock = 1'781'253'900;

class TextFile : public ::testing::Test {
 protected:
  PrivateTempDir dir;
  // As a member, tz is constructed before SetUp runs, so tzset there makes the C library take up
  // UTC. The title line prints a local time, which would otherwise depend on the machine.
  ScopedEnv tz{"TZ", std::string("UTC")};
  void SetUp() override { ::tzset(); }
  void TearDown() override { ::tzset(); }

  // Writes the sheet in `mode` with the load switches `set` and compares it
  // with the golden file `golden`.
  template <class Set>
  void expect_golden(const char* golden, int mode, Set set, const char* out_name = "out.$$$") {
    // A new sheet and context for each call, so the switches set for one form don't carry over
    // into the next.
    BuiltSheet b(3);
    fill(b);
    set(b.load.ctx);
    const std::string path = (dir.path() / out_name).string();
    ASSERT_EQ(write_sheet_as_text(b.s.get(), path, mode, b.load.ctx, kClock), 1);
    // The title line names the output without the folder of the test.
    std::string got = read_file(path);
    // The folder differs from run to run. Its closing slash is erased with it, so
    // "<folder>/out.$$$" becomes "out.$$$".
    const std::string folder = dir.path().string() + "/";
    for (std::size_t at; (at = got.find(folder)) != std::string::npos;) got.erase(at, folder.size());
    // With KAVREL_WRITE_GOLDEN set, the golden file is overwritten first, and the check below then
    // compares the output with itself; the new file has to be checked by hand. The temporary
    // stream closes at the end of this statement, before the file is read back.
    if (std::getenv("KAVREL_WRITE_GOLDEN")) std::ofstream(kGolden / golden, std::ios::binary) << got;
    EXPECT_EQ(got, read_file(kGolden / golden)) << golden;
  }
};

TEST_F(TextFile, EachFormAgainstItsGoldenFile) {
  expect_golden("quoted.csv", kCommaMode, [](LoadContext& ctx) { ctx.zks_csv_text_format = 1; });
  expect_golden("unquoted.csv", kCommaMode, [](LoadContext& ctx) {
    ctx.zks_csv_text_format = 1;
    ctx.defaults.csv_quote_texts = 0;  // /-
  });
  expect_golden("packed.csv", kCommaMode, [](LoadContext& ctx) {
    ctx.zks_csv_text_format = 1;
    ctx.zks_pack_csv = 1;  // /h
  });
  expect_golden("sheet.tab", kTabMode, [](LoadContext&) {});
  // Comma mode without zks_csv_text_format gives the form aligned with blanks. The output has its
  // own name here because the title line shows it.
  expect_golden("aligned.txt", kCommaMode, [](LoadContext&) {}, "sheet.$$$");
  expect_golden("plain_names.txt", kCommaMode, [](LoadContext& ctx) {
    ctx.zks_plain_names = 1;
    ctx.defaults.text_title_line = 0;
  });
  expect_golden("no_names.csv", kCommaMode, [](LoadContext& ctx) {
    ctx.zks_csv_text_format = 1;
    ctx.zks_no_names_in_txt = 1;
    ctx.zks_full_text_precision = 1;
  });
}

TEST(TextLines, LongLinesAreSplitAfterTheirLastSeparator) {
  PrivateTempDir dir;
  const std::string path = (dir.path() / "long.csv").string();
  std::string line;
  while (line.size() < 70'000) line += "1234567,";
  // 8,750 pieces of 8 characters make 70,000; without the last comma 69,999 are left, which is
  // more than kTextLineLimit but fits in two lines.
  line.pop_back();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(file);
  ASSERT_EQ(zks_write_line(line, kTextLineLimit, true, file), 1);
  // Closing flushes the buffered text, which read_file would otherwise miss.
  std::fclose(file);
  const std::string got = read_file(path);
  const std::size_t first_end = got.find("\r\n");
  // The last comma within the limit stays at the end of the first piece, so the next piece begins
  // one character after it.
  const std::size_t last_comma = line.substr(0, kTextLineLimit).rfind(',');
  EXPECT_EQ(first_end, last_comma + 1);
  EXPECT_EQ(got, line.substr(0, first_end) + "\r\n" + line.substr(first_end) + "\r\n");

  // Split at blanks; a piece without one is cut at the limit.
  ::testing::internal::CaptureStdout();
  // The first four characters are "ab c", whose last blank gives "ab "; then "cd e" gives "cd ",
  // and "efgh" just fits. A null file sends the pieces to standard output, ended by "\n" alone.
  EXPECT_EQ(zks_write_line("ab cd efgh", 4, false, nullptr), 1);
  EXPECT_EQ(zks_write_line("abcdefghij", 4, false, nullptr), 1);
  // An empty line returns 1 but adds nothing, not even a line feed: the expected text ends with
  // "ij\n".
  EXPECT_EQ(zks_write_line("", 4, false, nullptr), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ab \ncd \nefgh\nabcd\nefgh\nij\n");
}

TEST(TextLines, QuotingDoublesApostrophesAndDropsControls) {
  EXPECT_EQ(double_quote("it's", 90), "it''s");
  EXPECT_EQ(double_quote("a\tb\x01'", 90), "ab''");
  // The limit counts characters of the input, not of the result: two of the four apostrophes are
  // taken and doubled, which makes four again.
  EXPECT_EQ(double_quote("''''", 2), "''''");
  EXPECT_EQ(double_quote(std::string(200, '\''), 200).size(), 400u);
}

TEST(TextOutput, StandardOutputGetsLineFeeds) {
  BuiltSheet b(2);
  b.numbers("x", {1, 2});
  b.texts("t", {"a", "b"});
  // The title line for standard output is named after this input, with ".txt" added, as there is
  // no output file to name.
  b.load.ctx.zks_in_file = "input";
  ScopedEnv tz{"TZ", std::string("UTC")};
  ::tzset();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(write_sheet_as_text(b.s.get(), "-", kCommaMode, b.load.ctx, kClock), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\"input.txt (Created by Kavrel: 08:45:00 06/12/2026)\"\n"
            " x t\n"
            " 1 a\n"
            " 2 b\n");
  ::testing::internal::CaptureStdout();
  // Tab mode writes no title line, just the names and the rows.
  EXPECT_EQ(write_sheet_as_text(b.s.get(), "-", kTabMode, b.load.ctx, kClock), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "x\tt\n1\ta\n2\tb\n");
}

TEST(TextOutput, NothingToWriteAndFailedWrites) {
  PrivateTempDir dir;
  BuiltSheet none(2);
  const std::string path = (dir.path() / "x.csv").string();
  EXPECT_EQ(write_sheet_as_text(none.s.get(), path, kCommaMode, none.load.ctx), 0);  // no columns
  EXPECT_EQ(write_sheet_as_text(nullptr, path, kCommaMode, none.load.ctx), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  BuiltSheet b(2);
  b.numbers("x", {1, 2});
  // The folder "no" doesn't exist, so the file can't be opened.
  EXPECT_EQ(write_sheet_as_text(b.s.get(), (dir.path() / "no" / "x.csv").string(), kCommaMode, b.load.ctx), 0);
  // /dev/full opens normally but refuses the data with a "no space" error. A sheet this small can
  // sit in the stdio buffer until the flush or close, so a failure there has to count as well.
  // Systems without the device skip this check.
  if (std::FILE* probe = std::fopen("/dev/full", "wb")) {
    std::fclose(probe);
    EXPECT_EQ(write_sheet_as_text(b.s.get(), "/dev/full", kCommaMode, b.load.ctx), 0);
  }
}

}  // namespace
}  // namespace kavrel::datafiles
