// The data-file step: the form from the name, binary files, header skips,
// the binary copy of the data, the scratch file and the !PRINT file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "setup/datafile.h"
#include "setup/steps.h"
#include "setup_fixture.h"

namespace {

using namespace setuptest;
using kv::setup::Step;

kv::setup::Args no_workspace() { return kv::setup::Args{}; }

TEST(DataFileForm, FromTheName) {
  struct Case {
    const char* name;
    int32_t form;
    int32_t csv;
  };
  const Case cases[] = {
      {"trial.txt", kv::setup::kTextData, 0},
      {"trial.bin.txt", kv::setup::kTextData, 0},   // ".bin" not at the end
      {"trial.bin", kv::setup::kSingleData, 0},
      {"trial.SRS", kv::setup::kSingleData, 0},
      {"trial.dbl.txt", kv::setup::kDoubleData, 0},  // ".dbl" counts anywhere
      {"trial.dpr", kv::setup::kDoubleData, 0},
      {"trial.dbl.bin", kv::setup::kSingleData, 0},  // both: single precision
      {"trial.csv", kv::setup::kTextData, 1},
      {".csv", kv::setup::kTextData, 0},             // ".csv" must not be the first character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t csv = 0;
    const kv::Text<200> padded(c.name);
    EXPECT_EQ(kv::setup::data_form_of(padded.view(), csv), c.form);
    EXPECT_EQ(csv, c.csv);
  }
}

class DataFileStep : public SetupTest {
 protected:
  Step run() {
    kv::setup::Args a = no_workspace();
    return kv::setup::data_file(a);
  }
  // A binary data file of framed records, 4- or 8-byte reals.
  void write_binary(const std::string& name, bool single, const std::vector<std::vector<double>>& records) {
    std::string bytes;
    for (const auto& r : records) {
      std::string body;
      for (double v : r) {
        if (single) {
          const float f = static_cast<float>(v);
          body.append(reinterpret_cast<const char*>(&f), 4);
        } else {
          body.append(reinterpret_cast<const char*>(&v), 8);
        }
      }
      const uint32_t n = static_cast<uint32_t>(body.size());
      bytes.append(reinterpret_cast<const char*>(&n), 4);
      bytes += body;
      bytes.append(reinterpret_cast<const char*>(&n), 4);
    }
    write(name, bytes);
  }
  std::string next_line() {
    std::string s;
    EXPECT_EQ(units::read_line(workin::lubdat, s), 0);
    return s;
  }
};

TEST_F(DataFileStep, BinaryFilesOpenInTheirFormAndIgnoreLevelLabels) {
  struct Case {
    const char* name;
    bool single;
    int32_t nfll;
    const char* reading;
  };
  const Case cases[] = {
      {"trial.bin", true, 0, " Reading trial.bin as BINARY SINGLE PRECISION\n"},
      {"trial.dbl", false, 1, " Reading trial.dbl as BINARY DOUBLE PRECISION\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_binary(c.name, c.single, {{1.5, 2.0, 3.0}, {4.0, 5.0, 6.0}});
    alphacommon::binfle = c.name;
    reord::nfll = c.nfll;
    ASSERT_EQ(run(), Step::next);
    const std::string kvr = listing();
    const std::string warning = " Warning: The !A qualifier is ignored when reading BINARY data\n";
    EXPECT_TRUE(contains(kvr, c.reading)) << kvr;
    EXPECT_EQ(contains(kvr, warning), c.nfll > 0);
    EXPECT_EQ(contains(screen(), warning), c.nfll > 0);
    EXPECT_EQ(kv::setup::datafile.form, c.single ? kv::setup::kSingleData : kv::setup::kDoubleData);
    // The file is open at its first record.
    std::vector<char> rec;
    ASSERT_EQ(units::read_record(workin::lubdat, rec), 0);
    ASSERT_EQ(rec.size(), c.single ? 12u : 24u);
    if (c.single) {
      float f = 0;
      std::memcpy(&f, rec.data(), 4);
      EXPECT_EQ(f, 1.5f);
    } else {
      double d = 0;
      std::memcpy(&d, rec.data(), 8);
      EXPECT_EQ(d, 1.5);
    }
    units::close(workin::lubdat);
  }
}

TEST_F(DataFileStep, LineSkipReadsPastTheHeaderOrFailsOnAShortFile) {
  write("trial.dat", "plot yield\n1 2.5\n");
  workin::skip = 1;
  ASSERT_EQ(run(), Step::next);
  EXPECT_TRUE(contains(listing(), " Reading trial.dat FREE FORMAT skipping     1 lines\n"));
  EXPECT_EQ(next_line(), "1 2.5");
  units::close(workin::lubdat);

  workin::skip = 3;
  EXPECT_EQ(run(), Step::error_exit);
  EXPECT_EQ(workch::errtxt.trimmed(), " Error reading file trial.dat: the file ends within its 3 header lines");
}

TEST_F(DataFileStep, MissingDataFileFailsWithItsNameAndTheOpenStatus) {
  EXPECT_EQ(run(), Step::error_exit);
  EXPECT_EQ(workch::errtxt.trimmed(), " Error opening file trial.dat: No such file or directory");
  EXPECT_GT(workin::ifault, 0);
}

TEST_F(DataFileStep, TextSkipUpToTheGivenInstanceOrFromTheTopWhenItIsMissing) {
  workin::rskip = 2;
  workch::rstring = "Block";
  write("trial.dat", "Block one\nx y\nBlock\n1 2\n");
  ASSERT_EQ(run(), Step::next);
  EXPECT_TRUE(contains(listing(), "and all lines up to and including    2th instance of \"Block\"\n"));
  EXPECT_EQ(workin::rrec, -1);
  EXPECT_EQ(next_line(), "1 2");
  units::close(workin::lubdat);

  // Only the first word of the text is sought ("Block " with its blank):
  // "Blocks" is no instance.
  workin::rrec = 0;
  write("trial.dat", "Blocks\nBlock\n1 2\n");
  ASSERT_EQ(run(), Step::next);
  EXPECT_TRUE(contains(listing(), " Warning: Failed to find   2 header blocks to skip in trial.dat\n"));
  EXPECT_EQ(next_line(), "Blocks");  // read again from the top
}

TEST_F(DataFileStep, BinaryCopyByValueAndForm) {
  struct Case {
    int32_t nit;
    bool binary_data;
    int32_t normalised;
    const char* file;  // nullptr: no copy
    const char* line;
  };
  const Case cases[] = {
      {1, false, 1, "kvrdata.bin", " Data written to kvrdata.bin before any transformation\n"},
      {2, false, -1, "kvrdata.dbl", " Data written to kvrdata.dbl before any transformation\n"},
      {2, true, 0, nullptr, nullptr},
      {3, false, 3, "kvrdata.bin", " Data written to kvrdata.bin after  any transformation\n"},
      {4, true, -2, "kvrdata.dbl", " Data written to kvrdata.dbl after  any transformation\n"},
      {5, false, 0, nullptr, nullptr},
  };
  write("trial.dat", "1 2\n");
  write("trial.bin", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nit);
    SCOPED_TRACE(c.binary_data);
    workin::nit = c.nit;
    alphacommon::binfle = c.binary_data ? "trial.bin" : "trial.dat";
    ASSERT_EQ(run(), Step::next);
    EXPECT_EQ(workin::nit, c.normalised);
    const std::string kvr = listing();
    EXPECT_EQ(units::is_open(units::kDataCopy), c.file != nullptr);
    if (c.file != nullptr) {
      EXPECT_EQ(units::name(units::kDataCopy), c.file);
      EXPECT_TRUE(contains(kvr, c.line)) << kvr;
    } else {
      EXPECT_FALSE(contains(kvr, " Data written to ")) << kvr;
    }
    units::close(units::kDataCopy, true);
    units::close(workin::lubdat);
  }
}

TEST_F(DataFileStep, ScratchFileNamedOrTemporaryOrNone) {
  constexpr int32_t kScratch = 21;  // the unit the run options give the scratch file
  write("trial.dat", "1 2\n");
  struct Case {
    int32_t noscratch;
    int32_t ludata_after;
    bool named;
  };
  const Case cases[] = {{2, kScratch, true}, {0, kScratch, false}, {1, -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.noscratch);
    ascratch::ludata = kScratch;
    workin::noscratch = c.noscratch;
    ASSERT_EQ(run(), Step::next);
    EXPECT_EQ(ascratch::ludata, c.ludata_after);
    EXPECT_EQ(units::is_open(kScratch), c.ludata_after > 0);
    // A named scratch file takes its name when closed.
    EXPECT_EQ(units::name(kScratch) == "trial.scr", c.named);
    units::close(kScratch);
    EXPECT_EQ(exists("trial.scr"), c.named);
    if (c.named) std::filesystem::remove("trial.scr");
    units::close(workin::lubdat);
  }
}

TEST_F(DataFileStep, PrintFileKeepsAnExistingOneUnderOneAndOverwritesItOtherwise) {
  write("trial.dat", "1 2\n");
  write("trial.kvp", "earlier\n");
  workin::prdata = 1;
  ASSERT_EQ(run(), Step::next);
  const std::string kvr = listing();
  EXPECT_TRUE(contains(kvr, " !PRINT qualifier ignored: trial.kvp exists\n")) << kvr;
  EXPECT_TRUE(contains(screen(), " !PRINT qualifier ignored: trial.kvp exists\n"));
  EXPECT_EQ(workin::prdata, 0);
  EXPECT_EQ(workin::ifault, 0);
  EXPECT_FALSE(units::is_open(units::kPrint));
  EXPECT_EQ(read("trial.kvp"), "earlier\n");
  units::close(workin::lubdat);

  workin::prdata = 2;
  ASSERT_EQ(run(), Step::next);
  EXPECT_TRUE(contains(listing(), " Transformed data will be written to trial.kvp\n"));
  units::write_line(units::kPrint, "1,2");
  units::close(units::kPrint);
  EXPECT_EQ(read("trial.kvp"), "1,2\n");
}

TEST_F(DataFileStep, FailedSetUpLeavesNoPrintFileOrCopyItMadeAndKeepsEarlierOnes) {
  write("trial.dat", "1 2\n");
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier);
    if (earlier) {
      write("trial.kvp", "earlier print\n");
      write("kvrdata.bin", "earlier copy");
    }
    workin::prdata = 2;
    workin::nit = 1;
    ASSERT_EQ(run(), Step::next);
    kv::setup::Args a;
    kv::setup::error_exit(a);
    EXPECT_FALSE(units::is_open(units::kPrint));
    EXPECT_FALSE(units::is_open(units::kDataCopy));
    EXPECT_EQ(exists("trial.kvp"), earlier);
    EXPECT_EQ(exists("kvrdata.bin"), earlier);
    if (earlier) {
      EXPECT_EQ(read("trial.kvp"), "earlier print\n");
      EXPECT_EQ(read("kvrdata.bin"), "earlier copy");
    }
    units::close(workin::lubdat);
  }
}

TEST_F(DataFileStep, PrintedFieldRange) {
  write("trial.dat", "1 2\n");
  reord::lbin = 7;
  struct Case {
    int32_t prdata;
    int32_t first, last;
  };
  for (const Case& c : {Case{-5, 1, 5}, Case{4, 4, 7}, Case{2, 1, 7}}) {
    SCOPED_TRACE(c.prdata);
    workin::prdata = c.prdata;
    ASSERT_EQ(run(), Step::next);
    EXPECT_EQ(kv::setup::datafile.print_first, c.first);
    EXPECT_EQ(kv::setup::datafile.print_last, c.last);
    units::close(units::kPrint, true);
    units::close(workin::lubdat);
  }
}

TEST_F(DataFileStep, RecodeWarningOnlyForBinaryDataWithoutRecodeWhenFlagged) {
  write("trial.dat", "1 2\n");
  write("trial.bin", "");
  struct Case {
    const char* file;
    int64_t recode;
    bool flagged;
    bool warned;
  };
  const Case cases[] = {{"trial.bin", 0, true, true},
                        {"trial.bin", 0, false, false},
                        {"trial.bin", 1, true, false},
                        {"trial.dat", 0, true, false}};
  for (const Case& c : cases) {
    alphacommon::binfle = c.file;
    istar8::lai = c.recode;
    ASSERT_EQ(run(), Step::next);
    listing();
    istar8::lai = 0;  // what the later steps put there does not matter
    kv::setup::recode_warning(c.flagged);
    EXPECT_EQ(contains(listing(), " Warning: Check if you need the !RECODE qualifier\n"), c.warned)
        << c.file << " " << c.recode << " " << c.flagged;
    units::close(workin::lubdat);
  }
}

}  // namespace
