// The MapInfo, MSTAT, Systat and Paradox readers through the load call:
// one file (or pair) of each, from fixtures/load/ (and fixtures/systat/),
// copied into a fresh folder and loaded to .csv, whose text was checked by
// hand against the values the fixtures were written with (the map's
// Feature shows its level values, the type codes: 2 is a point).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/capture.h"
#include "datafiles/core/files.h"
#include "datafiles/formats/load.h"

namespace kavrel::datafiles {
namespace {

namespace fs = std::filesystem;
const fs::path kFixtures = DATAFILES_FIXTURES;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FormatsLoad : public ::testing::Test {
 protected:
  PrivateTempDir dir_;
  testing::CapturedMessages said_;

  std::string copy(const fs::path& from) {
    fs::copy_file(from, dir_.path() / from.filename());
    return (dir_.path() / from.filename()).string();
  }
  std::string out() const { return (dir_.path() / "out.csv").string(); }
  int load(const std::string& in) { return kavreload(in.c_str(), out().c_str(), "", ""); }
};

TEST_F(FormatsLoad, AMapInfoPair) {
  const std::string in = copy(kFixtures / "load" / "map.mif");
  copy(kFixtures / "load" / "map.MID");
  ASSERT_EQ(load(in), kLoadSuccess) << said_.text();
  EXPECT_EQ(read_file(out()),
            "Feature!,REC!,X,Y,Name,Pop\r\n"
            "2,1,1.5,   2,'Ann',10\r\n"
            "2,2,  3,   4,'Bob',20\r\n"
            "2,3,  5,6.25,'Cy' ,30\r\n");
}

TEST_F(FormatsLoad, AnMstatHeaderAndItsDataFile) {
  const std::string in = copy(kFixtures / "load" / "trial.hdr");
  copy(kFixtures / "load" / "trial.dat");
  ASSERT_EQ(load(in), kLoadSuccess) << said_.text();
  // The second record is not in use; the variate shows decimals + 1 places.
  EXPECT_EQ(read_file(out()), "Yield,Site\r\n 1.00,'North'\r\n10.00,'South'\r\n");
}

TEST_F(FormatsLoad, ASystatFile) {
  const std::string in = copy(kFixtures / "systat" / "crops.syd");
  ASSERT_EQ(load(in), kLoadSuccess) << said_.text();
  EXPECT_EQ(read_file(out()),
            "PLOT,YIELD,    VARIETY\r\n"
            "1,  4.5,'Golden'      \r\n"
            "2, 5.25,'Marris Piper'\r\n"
            "3,    *,'Golden'      \r\n"
            "4,6.125,'Desiree'     \r\n");
}

TEST_F(FormatsLoad, AParadoxTable) {
  const std::string in = copy(kFixtures / "load" / "plots.db");
  ASSERT_EQ(load(in), kLoadSuccess) << said_.text();
  EXPECT_EQ(read_file(out()), "Plot,Count,Yield\r\n'A1', 5, 42\r\n'B2',-5,-42\r\n");
}

}  // namespace
}  // namespace kavrel::datafiles
