// The ZIRADORE line: jobs read through the job-line reader in a scratch
// folder, checking the .pin file named or written and the lines the reader
// still hands out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/blocks/zkvxer.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"
#include "reader_state.h"

namespace {

namespace fs = std::filesystem;
namespace units = kv::units;

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Pinfile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh folder each time, also when a test starts over within itself.
    if (saved.empty()) saved = fs::current_path();
    fs::current_path(saved);
    dir = fs::temp_directory_path() / ("pinfile_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::current_path(dir);
    drivertest::reset_reader_state();
    alphacommon::pinfile.clear();
    alphacommon::ylabel = "trial";
    alphacommon::basename = "trial.kv";
  }
  void TearDown() override {
    gtline_reset();
    units::close(units::kJob);
    units::detach_memory(units::kScreen);
    units::detach_memory(units::kListing);
    alphacommon::ylabel.clear();
    alphacommon::basename.clear();
    alphacommon::pinfile.clear();
    fs::current_path(saved);
    fs::remove_all(dir);
  }

  static std::string listing() { return units::take_memory(units::kListing); }

  // The lines handed out for a job file trial.kv with this text.
  std::vector<std::string> read_job(const std::string& text) {
    std::ofstream(dir / "trial.kv", std::ios::binary) << text;
    units::OpenOptions opts;
    opts.status = units::Status::old;
    opts.readonly = true;
    EXPECT_EQ(units::open(units::kJob, "trial.kv", opts), 0);
    std::vector<std::string> out;
    int32_t s = units::kJob;
    while (gtline(s) == 0) out.push_back(std::string(alphacommon::line.trimmed()));
    return out;
  }

  fs::path dir;
  fs::path saved;
};

TEST_F(Pinfile, SectionsAreCopiedIntoThePinFile) {
  struct Case {
    const char* job;
    std::vector<std::string> lines;  // what the reader hands out
    const char* pinfile;
    const char* text;  // the .pin file written
  };
  const Case cases[] = {
      // Records go over whole: blanks, "#", tabs and "$" stay; a blank record ends the section.
      {"Title\nZIRADORE !DEFINE\nF a = 1 + 2   \n  # as is\tx $1\n\nafter\n",
       {"Title", "after"},
       "trial.pin",
       "F a = 1 + 2\n  # as is\tx $1\n"},
      {"Title\n!PIN other.pin !DEFINE\nF b 3\n   \nafter\n",
       {"Title", "after"},
       "other.pin",
       "F b 3\n"},
      {"Title\nziradore \"two words\" !define\nF c\n\n", {"Title"}, "two words.pin", "F c\n"},
      // A section that runs to the end of the file.
      {"Title\n!ZIRADORE\nF d\nF e", {"Title"}, "trial.pin", "F d\nF e\n"},
      // Two-character line ends.
      {"Title\r\nZIRADORE !DEFINE\r\nF f\r\n\r\nafter\r\n",
       {"Title", "after"},
       "trial.pin",
       "F f\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    EXPECT_EQ(read_job(c.job), c.lines) << c.job;
    EXPECT_EQ(alphacommon::pinfile.trimmed(), c.pinfile) << c.job;
    EXPECT_EQ(file_text(dir / c.pinfile), c.text) << c.job;
    // Copied records are not job lines.
    EXPECT_EQ(facode::lcount, static_cast<int32_t>(c.lines.size()) + 1) << c.job;
    TearDown();
  }
}

TEST_F(Pinfile, ZiradoreAloneAssumesDefine) {
  EXPECT_EQ(read_job("Title\n!ZIRADORE\nF a\n\nnext\n"),
            (std::vector<std::string>{"Title", "next"}));
  EXPECT_EQ(file_text(dir / "trial.pin"), "F a\n");
  EXPECT_EQ(zkvxer::sever(1), 2);
  EXPECT_EQ(zkvxer::errstr(1).trimmed(), "Assuming ZIRADORE !DEFINE; ZIRADORE commands follow.");
}

TEST_F(Pinfile, ANamedFileMustExist) {
  EXPECT_EQ(read_job("Title\n!PIN 'my funcs'\nnext\n"),
            (std::vector<std::string>{"Title", "next"}));
  EXPECT_TRUE(alphacommon::pinfile.blank());
  EXPECT_EQ(listing(), " Warning: File my funcs.pin was not found.\n");

  SetUp();
  std::ofstream(dir / "my funcs.pin") << "F x\n";
  EXPECT_EQ(read_job("Title\n!PIN 'my funcs'\nnext\n"),
            (std::vector<std::string>{"Title", "next"}));
  EXPECT_EQ(alphacommon::pinfile.trimmed(), "my funcs.pin");
  EXPECT_EQ(listing(), "");
  EXPECT_EQ(file_text(dir / "my funcs.pin"), "F x\n");  // not written over
}

TEST_F(Pinfile, SectionInAnIncludeFileKeepsItsPlace) {
  std::ofstream(dir / "inc.kv") << "zir !DEFINE\nF in\n\ninner after\n";
  EXPECT_EQ(read_job("Title\nINCLUDE inc.kv\nlast\n"),
            (std::vector<std::string>{"Title", "inner after", "last"}));
  EXPECT_EQ(file_text(dir / "trial.pin"), "F in\n");
}

TEST_F(Pinfile, APinFileThatCannotBeWrittenEndsTheInput) {
  EXPECT_EQ(read_job("Title\n!PIN nowhere/x.pin !DEFINE\nF a\n\nnever\n"),
            std::vector<std::string>{"Title"});
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

}  // namespace
