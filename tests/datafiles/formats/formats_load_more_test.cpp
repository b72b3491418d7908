// The Lotus, WAVE, Instat and Stata readers through the load call: one
// file of each, built by the tests' builders into a fresh folder and loaded
// to .csv, whose text was checked by hand against the values written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/capture.h"
#include "datafiles/core/files.h"
#include "datafiles/formats/load.h"
#include "instat_build.h"
#include "lotus_build.h"
#include "readers_support.h"
#include "stata_build.h"

namespace kavrel::datafiles {
namespace {

namespace fs = std::filesystem;

// Builds one worksheet per format as a byte string, writes it to the test's own folder and loads
// it to out.csv there. The inner put() runs first and returns the path that load() needs; the
// output is compared only after the load succeeded. Reading in binary keeps the \r\n line ends
// that the expected texts spell out.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class MoreFormatsLoad : public ::testing::Test {
 protected:
  PrivateTempDir dir_;
  testing::CapturedMessages said_;

  std::string put(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_.path() / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  std::string out() const { return (dir_.path() / "out.csv").string(); }
  int load(const std::string& in) { return kavreload(in.c_str(), out().c_str(), "", ""); }
};

TEST_F(MoreFormatsLoad, ALotusWorksheet) {
  testing::wk1_build w;
  // Cells are given as column, row, value, and the labels of row 0 become the column names. The
  // range reaches (3, 3) although the last cell is (2, 2); no empty column or row appears in the
  // .csv.
  w.bof().range(0, 0, 3, 3).label(0, 0, "Plot").label(1, 0, "Yield").label(2, 0, "Site");
  w.integer(0, 1, 1).number(1, 1, 4.5).label(2, 1, "North");
  w.integer(0, 2, 2).formula(1, 2, -2.25).label(2, 2, "South");
  ASSERT_EQ(load(put("trial.wk1", w.eof().bytes)), kLoadSuccess) << said_.text();
  EXPECT_EQ(read_file(out()), "Plot,Yield,Site\r\n1,  4.5,'North'\r\n2,-2.25,'South'\r\n");
}

TEST_F(MoreFormatsLoad, AWaveFile) {
  std::string data;
  // Samples alternate between the two channels: (1, -1), then (300, 100). The cast stores -1 as
  // 65535, which reads back as -1 in signed 16 bits.
  for (int v : {1, -1, 300, 100}) testing::put16(data, static_cast<std::uint16_t>(v));
  std::string fmt;
  testing::put16(fmt, 1);
  testing::put16(fmt, 2);
  testing::put32(fmt, 8000);
  // Bytes per second must agree with the other fields: 8000 frames of 2 channels x 2 bytes =
  // 32000, and the frame size below is 4.
  testing::put32(fmt, 32000);
  testing::put16(fmt, 4);
  testing::put16(fmt, 16);
  std::string body = "WAVEfmt ";
  testing::put32(body, 16);
  body += fmt + "data";
  testing::put32(body, static_cast<std::uint32_t>(data.size()));
  body += data;
  std::string file = "RIFF";
  // The RIFF size leaves out its own 8 bytes of tag and length: 44 here, in a file of 52.
  testing::put32(file, static_cast<std::uint32_t>(body.size()));
  ASSERT_EQ(load(put("sound.wav", file + body)), kLoadSuccess) << said_.text();
  EXPECT_EQ(read_file(out()), "Sound1,Sound2\r\n  1, -1\r\n300,100\r\n");
}

TEST_F(MoreFormatsLoad, AnInstatWorksheet) {
  testing::instat_build w;
  w.rows = 3;
  w.slots = {{"Yield", false, {testing::i5(7), testing::i5(-9999), testing::i5(9)}},
             {"Variety", true, {testing::i5(2), testing::i5(1), testing::i5(2)}}};
  w.sets = {{"Golden", "Marris"}};
  // Slot 1 (Variety, counted from 0) uses label set 0, while its codes count from 1: 2, 1, 2 give
  // Marris, Golden, Marris.
  w.attach = {{1, 0}};
  ASSERT_EQ(load(put("trial.wor", w.bytes())), kLoadSuccess) << said_.text();
  EXPECT_EQ(read_file(out()), "Yield,Variety!\r\n7,'Marris'\r\n*,'Golden'\r\n9,'Marris'\r\n");
}

TEST_F(MoreFormatsLoad, AStataDataset) {
  testing::dta_build d;
  // The string width of 5 is just filled by "North" and "South".
  d.vars = {{testing::dta_type::int16, 0, "plot", "", ""},
            {testing::dta_type::float64, 0, "yield", "", ""},
            {testing::dta_type::string, 5, "site", "", ""}};
  d.rows = {{1.0, 4.5, std::string("North")}, {2.0, -0.25, std::string("South")}};
  ASSERT_EQ(load(put("trial.dta", d.bytes())), kLoadSuccess) << said_.text();
  EXPECT_EQ(read_file(out()), "plot,yield,site\r\n1,  4.5,'North'\r\n2,-0.25,'South'\r\n");
}

}  // namespace
}  // namespace kavrel::datafiles
