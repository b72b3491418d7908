// The program's side of the data-file load call: blank-padded texts loaded
// and written, the status messages on the screen, and the load's warnings
// copied into a listing and deleted.
#include "datain/kavreloadmod.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "datafiles/core/files.h"
#include "datafiles/core/filetype.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/textread.h"
#include "datafiles/formats/load.h"
#include "datafiles/formats/openfile.h"
#include "foundation/units.h"
#include "support/capture.h"

namespace {

namespace fs = std::filesystem;
namespace df = kavrel::datafiles;

// Binary mode keeps the "\r\n" line ends in the text, so the comparison sees the exact bytes
// written. A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A delimited-text reader that warns (with trailing blanks) before it reads.
df::ReadResult warning_reader(std::span<const std::byte> bytes, std::string_view name, df::LoadContext& ctx) {
  // The blanks before the newline are there to be trimmed: the listing in the warnings test must
  // end this line right after the "*".
  ctx.warn("Column Yield Row    2: abc read as *     \n");
  return df::read_csv_into_sheet(bytes, name, ctx);
}

TEST(KavreloadMod, LoadsBlankPaddedTextsAndPrintsStatusMessages) {
  df::PrivateTempDir dir;
  const fs::path in = dir.path() / "trial.csv";
  std::ofstream(in) << "Site,Yield\nA,1.5\nB,2\n";
  const std::string padded_in = in.string() + std::string(20, ' ');
  const std::string padded_out = (dir.path() / "trial.tab").string() + std::string(20, ' ');
  EXPECT_EQ(kavreloadmod::kavreloader(padded_in, padded_out, "    ", "   "), 0);
  EXPECT_EQ(read_file(dir.path() / "trial.tab"), "Site\tYield\r\nA\t1.5\r\nB\t2\r\n");
  // An input name of blanks alone must fail with status 1, even though the output name is usable.
  EXPECT_EQ(kavreloadmod::kavreloader("   ", padded_out, "", ""), 1);

  kvtest::Capture screen{kv::units::kScreen};
  // Six codes are passed but four lines are expected, so two of the codes must print nothing at
  // all.
  for (int status : {0, 2, 8, 9, 10, -1}) kavreloadmod::kavreloaderror(status);
  EXPECT_EQ(screen.take(kv::units::kScreen),
            "Success\nInput could not be opened or is empty\nSheet not found in file\n"
            "Clipboard does not contain text data\n");
}

TEST(KavreloadMod, WarningsAreCopiedToAStreamAndDeleted) {
  df::PrivateTempDir dir;
  const fs::path in = dir.path() / "trial.csv";
  std::ofstream(in) << "Site,Yield\nA,1.5\nB,2\n";
  // The swap is global to the process, so the earlier reader is kept and put back before the
  // status is asserted. A failing ASSERT leaves the test at once, and a later restore would be
  // missed.
  const df::Reader old = df::replace_reader(df::kTextFileType, warning_reader);
  const int status = kavreloadmod::kavreloader(in.string(), (dir.path() / "out.csv").string(), "", "");
  df::replace_reader(df::kTextFileType, old);
  ASSERT_EQ(status, 0);
  const std::string warnings = df::kavreload_warnings_file();
  ASSERT_TRUE(fs::exists(warnings));

  kvtest::Capture listing{kv::units::kListing};
  kavreloadmod::kavreloadwarnings(kv::units::kListing);
  EXPECT_EQ(listing.take(kv::units::kListing), "Column Yield Row    2: abc read as *\n:\n");
  // The copy consumes the warnings: the file is gone and its unit closed, so the second call below
  // finds nothing and leaves the listing empty.
  EXPECT_FALSE(fs::exists(warnings));
  EXPECT_FALSE(kv::units::is_open(kv::units::kReloadWarnings));
  // Without a file: nothing.
  kavreloadmod::kavreloadwarnings(kv::units::kListing);
  EXPECT_EQ(listing.take(kv::units::kListing), "");
}

}  // namespace
