// Whole command scripts: the worked example of a vector sheet byte for
// byte with each closing statement, standard output, default names, the
// header comment, source title and pointer, other sheet types, and files
// that cannot be written (a missing folder, a write failing part-way) that
// leave no partial script behind.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/dmx_capture.h"
#include "core/sheetbuild.h"
#include "datafiles/core/dmx/script.h"
#include "datafiles/core/files.h"

namespace kavrel::datafiles {
namespace {

namespace fs = std::filesystem;
using testing::BuiltSheet;
using testing::CapturedScript;
constexpr double M = zks_missing;

// Yield (1.5, 2, missing; one decimal), Site (labels North and South) and
// Note (ok, it's and an empty text).
void example(BuiltSheet& b) {
  b.numbers("Yield", {1.5, 2, M}).decimals = 1;
  b.factor("Site", {1, 2, 2}, 2, {"North", "South"});
  b.texts("Note", {"ok", "it's", ""});
}

const std::string kExampleBody =
    "DELETE [redefine=yes] Yield,Site,Note\n"
    "VARIATE [nvalues=3] Yield; decimals=1\n"
    "READ Yield\n"
    "1.5 2 * :\n"
    "FACTOR [modify=yes;nvalues=3;levels=2;labels=!t('North','South')] Site\n"
    "READ Site; frepresentation=ordinal\n"
    "1 2 2 :\n"
    "TEXT [nvalues=3] Note\n"
    "READ Note\n"
    "'ok' 'it''s' '' :\n"
    "RESTRICT Yield,Site,Note\n";

class DmxScript : public ::testing::Test {
 protected:
  PrivateTempDir dir;
  std::string path = (dir.path() / "out.dmx").string();
  std::string read(const std::string& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(DmxScript, TheExampleWithEachClosing) {
  struct Case {
    std::string gtempfile;
    std::int16_t end_break, no_return;
    std::string closing;
  } cases[] = {
      // An empty stem of temporary files marks no script for deletion.
      {"", 0, 0, "RETURN [CLOSE=yes]\n\n"},
      {"out.d", 0, 0, "RETURN [CLOSE=yes;DELETE=yes]\n\n"},
      {"other", 0, 0, "RETURN [CLOSE=yes]\n\n"},
      {"", 0, 1, "\n"},
      {"out", 0, 1, "RETURN [CLOSE=yes;DELETE=yes]\n\n"},
      {"out", 1, 1, "ENDBREAK\n\n"},
  };
  for (const Case& c : cases) {
    BuiltSheet b(3);
    example(b);
    b.load.ctx.GTEMPFILE = c.gtempfile;
    b.load.state.zks_end_break = c.end_break;
    b.load.state.zks_no_return = c.no_return;
    ASSERT_EQ(write_sheet(b.s.get(), path, b.load.ctx), 1);
    EXPECT_EQ(read(path), kExampleBody + c.closing) << c.gtempfile << c.end_break << c.no_return;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(DmxScript, StandardOutputAndDefaultNames) {
  BuiltSheet b(3);
  example(b);
  b.col(2).column_name = "";
  b.load.ctx.defaults.name_counter = 4;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(write_sheet(b.s.get(), "-", b.load.ctx), 1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(b.col(2).column_name.str(), "C5");
  EXPECT_EQ(b.load.ctx.defaults.name_counter, 5);
  std::string expected = kExampleBody + "RETURN [CLOSE=yes]\n\n";
  for (std::size_t at; (at = expected.find("Site")) != std::string::npos;) expected.replace(at, 4, "C5");
  EXPECT_EQ(out, expected);
  EXPECT_FALSE(fs::exists(dir.path() / "-"));

  // A matrix sheet without a name is written under a default one.
  BuiltSheet m(1, kMatrixSheet);
  m.numbers("a", {2}, kMatrixColumn);
  m.load.ctx.defaults.name_counter = 0;
  ASSERT_EQ(write_sheet(m.s.get(), path, m.load.ctx), 1);
  EXPECT_EQ(m.s->sheet_name.str(), "C1");
  EXPECT_EQ(read(path), "DELETE [redefine=yes] C1\nMATRIX [rows=1;columns=1] C1\nREAD C1\n2 :\nRETURN [CLOSE=yes]\n\n");
}

TEST_F(DmxScript, HeaderSourceTitleAndPointer) {
  BuiltSheet b(2);
  b.numbers("a", {1, 2});
  b.numbers("b", {3, 4});
  b.s->source_path = "/data/trial \"7\".xls";
  b.load.ctx.zks_source = "Data read from it's.xls [S1]A1:B3";
  b.load.ctx.pointer = "P";
  b.load.state.zks_end_break = 1;
  ASSERT_EQ(write_sheet(b.s.get(), path, b.load.ctx), 1);
  EXPECT_EQ(read(path),
            // A double quote of the path is doubled, so it cannot end the comment.
            "\"Data taken from File: /data/trial \"\"7\"\".xls\"\n\n"
            "DELETE [Redefine=yes] _stitle_ : TEXT _stitle_ : READ [print=*] _stitle_\n"
            "'Data read from it''s.xls [S1]A1:B3':\nPRINT [IPrint=*] _stitle_; Just=Left\n"
            "DELETE [redefine=yes] a,b\n"
            "VARIATE [nvalues=2] a\nREAD a\n1 2 :\n"
            "VARIATE [nvalues=2] b\nREAD b\n3 4 :\n"
            "RESTRICT a,b\n"
            "DELETE [redefine=yes] P\nPOINTER P; !p(a,b)\n\n"
            "ENDBREAK\n\n");
}

TEST_F(DmxScript, OtherSheetTypes) {
  {
    // An unknown sheet type: header and closing only, result 0.
    BuiltSheet b(1, 7);
    b.s->sheet_name = "Z";
    b.numbers("a", {1});
    b.s->source_path = "in.dat";
    EXPECT_EQ(write_sheet(b.s.get(), path, b.load.ctx), 0);
    EXPECT_EQ(read(path), "\"Data taken from File: in.dat\"\n\nRETURN [CLOSE=yes]\n\n");
  }
  {
    // A refused structure still gets its closing statement.
    BuiltSheet b(0, kSymmetricMatrixSheet);
    b.s->sheet_name = "S";
    EXPECT_EQ(write_sheet(b.s.get(), path, b.load.ctx), 0);
    EXPECT_EQ(read(path), "RETURN [CLOSE=yes]\n\n");
  }
  {
    BuiltSheet b(1, kScalarSheet);
    b.numbers("", {2.5}, kScalarColumn).column_name = "";
    b.load.ctx.defaults.name_counter = 0;
    EXPECT_EQ(write_sheet(b.s.get(), path, b.load.ctx), 1);
    EXPECT_EQ(read(path), "DELETE [redefine=yes] C1\nSCALAR C1; 2.5\n\nRETURN [CLOSE=yes]\n\n");
  }
  testing::CapturedLoad load;
  EXPECT_EQ(write_sheet(nullptr, path, load.ctx), 0);
}

TEST_F(DmxScript, FailuresLeaveNoScript) {
  BuiltSheet b(3);
  example(b);
  const std::string missing = (dir.path() / "absent" / "s.dmx").string();
  EXPECT_EQ(write_sheet(b.s.get(), missing, b.load.ctx), 0);
  EXPECT_FALSE(fs::exists(missing));

  // A write that fails part-way (the child may write 1000 bytes of a
  // script of some 300,000) leaves no file under the target's name, and no
  // temporary file; an older script there stays as it was.
  { std::ofstream(path) << "old"; }
  BuiltSheet big(50'000);
  big.numbers("x", std::vector<double>(50'000, 1.25));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(write_sheet(big.s.get(), path, big.load.ctx) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the writer reported success";
  EXPECT_EQ(read(path), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kavrel::datafiles
