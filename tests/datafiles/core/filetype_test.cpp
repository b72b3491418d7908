// File-type detection: one constructed head (bytes and file name) per test
// of the ordered list, with the pairs whose answer depends on the order or
// on a byte that an earlier test looks at; and detection of real files
// (empty, absent, unreadable, short).  Expected codes are read off the list
// of tests by hand for each head.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "datafiles/core/filetype.h"
#include "datafiles/core/files.h"

namespace kavrel::datafiles {
namespace {

using Bytes = std::vector<std::byte>;

// Bytes are given as integers because std::byte takes no implicit conversion and values above 127
// would not fit a signed char.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// Takes the characters as they are, without a terminating zero, so the head is exactly as long as
// the text.
Bytes text(std::string_view t) {
  Bytes out;
  for (char c : t) out.push_back(static_cast<std::byte>(c));
  return out;
}

// The left side is taken by value, so it can be extended and returned while the caller's parts
// stay unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The default is a printable, non-zero byte, so padding up to an offset does not look like the
// runs of zeros that some tests search for. Cases that need zeros ask for them.
Bytes filler(std::size_t n, int value = 'x') { return Bytes(n, static_cast<std::byte>(value)); }

// Both the head and the name are inputs, because some types need the two to agree; the text in
// front identifies the case in a failure.
struct Case {
  const char* what;
  Bytes head;
  const char* name;
  int code;
};

// The answer is that of the first test that fits, so a case checks its own test and also that no
// earlier one takes the head. Names count in two ways. Some confirm weak bytes: DA DA is 18 with
// .dht and otherwise 0. Others decide alone and come before the text test: the same two lines give
// 3 as data.DBF but 25 as data.arf. Extensions are matched without regard to case.
TEST(FileType, EveryTestOfTheListInItsOrder) {
  // Lengths of padding are offsets. Three letters and 61 fillers put the processor name at offset
  // 64. In the two heads with SAS at 84, 8 + 3 + 4 + 69 bytes come before it in one and 84 zeros
  // in the other; the four ones at offsets 11 to 14 are what keeps the first from the test that
  // answers 20. The text test covers the first 55 bytes: 55 printable ones pass without a line
  // end, 40 pass just with one, and byte 56 may hold anything.
  const std::vector<Case> cases = {
      {"book", bytes({0x44, 0x4D, 0x57, 0x01, 0x44, 0x42, 0x42, 0x00}), "b.dmw", 58},
      {"sheet v1 little-endian", bytes({0x03, 0x87, 0x2D, 0x03}) + filler(20), "s.dms", 1},
      {"sheet v2 little-endian", bytes({0x14, 0xAE, 0x2D, 0x03}), "s", 1},
      {"sheet v3 little-endian", bytes({0x51, 0x50, 0x3E, 0x03}), "s", 1},
      {"sheet v1 big-endian", bytes({0x03, 0x2D, 0x87, 0x03}), "s", 1},
      {"sheet v2 big-endian", bytes({0x03, 0x2D, 0xAE, 0x14}), "s", 1},
      {"sheet v3 big-endian", bytes({0x03, 0x3E, 0x50, 0x51}), "s", 1},
      {"S-PLUS data", bytes({0}) + text("S data") + bytes({1}), "x", 13},
      {"Systat", bytes({0x4B, 0x06, 0x1E, 0, 0, 0, 0, 0}), "x", 21},
      {"Gauss FF..", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}), "x", 18},
      {"Gauss DADA with .dht", bytes({0xDA, 0xDA, 'x'}), "g.DHT", 18},
      {"DADA without .dht is no type", bytes({0xDA, 0xDA, 'x'}), "g.dat", 0},
      {"Gauss DDDD", bytes({0xDD, 0xDD, 1, 1, 1, 1, 1, 1, 0x86, 0x00}), "x", 18},
      {"Gauss DAEE", bytes({0xDA, 0xEE, 5, 0, 0, 0, 0, 0, 9}), "x", 18},
      {"Gauss DDEE8600", bytes({0xDD, 0xEE, 0x86, 0x00}), "x", 18},
      {"Gauss CACACAEE", bytes({0, 0, 0, 0, 0xCA, 0xCA, 0xCA, 0xEE}), "x", 18},
      {"MSTAT 3.00/EM", text("abcde") + bytes({0}) + text("3.00/EM"), "x", 16},
      {"MSTAT 4.00/EV", text("abcde") + bytes({0}) + text("4.00/EV"), "x", 16},
      {"Matlab", bytes({0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1}), "x", 20},
      {"WQ1 by 20 51", bytes({0, 0, 2, 0, 0x20, 0x51}), "x", 8},
      {"WQ1 by 02 10", bytes({0, 0, 2, 0, 0x02, 0x10}), "x", 8},
      {"Lotus", bytes({0, 0, 2, 0, 0x05, 0x04}), "x", 2},
      {"BIFF2 full", bytes({0x09, 0x00, 0x04, 0x00, 0x07, 0x05, 0x10, 0x00}), "x", 5},
      {"BIFF2 short with .xls", bytes({0x09, 0x00, 0x04, 0x00, 1, 1}), "w.XLS", 5},
      {"BIFF2 short without .xls", bytes({0x09, 0x00, 0x04, 0x00, 1, 1}), "w.dat", 0},
      {"BIFF3", bytes({0x09, 0x02, 0x06, 0x00, 0x00, 0x00, 0x10, 0x00}), "x", 5},
      {"BIFF4", bytes({0x09, 0x04, 0x06, 0x00, 0x00, 0x00, 0x10, 0x00}), "x", 5},
      {"compound file", bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}), "x", 5},
      {"Stata 66-70", bytes({0x70, 2, 1}), "x", 23},
      {"Stata 71", bytes({0x71, 2, 1}), "x", 23},
      {"Stata 71 needs byte 2 = 1", bytes({0x71, 2, 2}), "x", 0},
      {"shapefile", bytes({0x00, 0x00, 0x27, 0x0A}) + filler(20, 0) + filler(4, 1), "x", 26},
      {"SPSS system", text("$FL2@(#)"), "x", 22},
      {"Instat", bytes({0x40, 0x0D, 7}), "x", 15},
      {"Minitab", text("WORKSHEET"), "x", 7},
      {"Statistica 5", text("CSS ") + bytes({1, 1, 0xFF, 0xFF}), "x", 35},
      {"Statistica 6", bytes({0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}), "x", 36},
      {"SAS v8 by SPARC", text("SAS") + filler(61) + text("sparc"), "x", 37},
      {"SAS v8 by ALPHA", text("SAS") + filler(61) + text("ALPHA"), "x", 37},
      {"SAS dataset otherwise", text("SAS") + filler(61) + text("INTEL"), "x", 10},
      {"SAS v8 by 00 00 FF FF", bytes({0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00}), "x", 37},
      {"SAS v8 by C3", bytes({0xC3, 0xFF, 0xFF, 0xFF}), "x", 46},
      {"phase", bytes({0, 0, 0, 1, 0, 0, 0, 1}), "x", 49},
      {"SAS v8 by zeros and SAS at 84", filler(8, 0) + filler(3, 0) + filler(4, 1) + filler(69, 0) + text("SAS"), "x", 37},
      {"zeros and SAS at 84, zeros at 11-14: Matlab first", filler(84, 0) + text("SAS"), "x", 20},
      {"SAS transport", text("header record*******library header record!!!!!!!000000"), "x", 28},
      {"SPSS portable", filler(40) + text("ascii spss port file 1"), "x", 45},
      {"zip", bytes({0x50, 0x4B, 0x03, 0x04, 0x14, 0x00}), "book.xlsx", 56},
      {"gzip", bytes({0x1F, 0x8B, 0x08}), "x", 57},
      {"compress", bytes({0x1F, 0x9E}), "x", 57},
      {"Minitab portable", text("MINITAB Portable Worksheet 12\n"), "x", 38},
      {"cxTablet", text("#!/usr/visualist/bin/visualist cxTablet binary\n"), "x", 40},
      {"S dump", text("## Dump S Version 4 Dump ##\n"), "x", 41},
      {"R data", text("RDX2\nX\n"), "x", 42},
      {"R data 2, line feed", text("RDA2\nA\n"), "x", 43},
      {"R data 2, carriage return", text("rda2\r\nA\n"), "x", 43},
      {"binary CEL", bytes({0x40, 0, 0, 0, 0x04, 0, 0, 0}), "x", 50},
      {"binary CDF", bytes({0x43, 0, 0, 0, 0x02, 0, 0, 0}), "x", 51},
      {"binary CHP", bytes({0x41, 0, 0, 0, 0x04, 0, 0, 0}), "x", 52},
      {"text CHP", text("GeneChip Sequence File\n"), "x", 55},
      {"text CEL", text("[CEL]\nVersion=3\n"), "a.cel", 53},
      {"[CEL] in a .txt is text", text("[CEL]\nVersion=3\n"), "a.txt", 25},
      {"text CDF", text("[cdf]\nVersion=3\n"), "a.CDF", 54},
      {"SPSS PC", bytes({2, 0, 0, 0, 0, 0, 0, 0, 9}), "a.sav", 44},
      {"MapInfo", text("Version 300\nCharset\n"), "a.mif", 27},
      {"dBase by its bytes", bytes({0x03, 0x60, 5, 20, 0, 0, 0, 0x41}), "x", 3},
      {"dBase by its second bytes", bytes({0x02, 9, 9, 12, 31, 0x41}), "x", 3},
      {"BMP", text("BM6"), "x", 32},
      {"WAVE", text("RIFF$"), "x", 33},
      {"by .dbf", text("a,b\n1,2\n"), "data.DBF", 3},
      {"by .db", text("a,b\n1,2\n"), "data.db", 9},
      {"by .sdd", text("a,b\n1,2\n"), "data.sdd", 14},
      {"by .rec", text("a,b\n1,2\n"), "data.rec", 17},
      {"by .arff", text("a,b\n1,2\n"), "data.arff", 39},
      {".arf alone is text", text("a,b\n1,2\n"), "data.arf", 25},
      {"text with line ends", text("Site,Yield\r\nA,1.5\r\n"), "x.csv", 25},
      {"40 bytes without a line end", text("Site,Yield,Block,Plot,Row,Column,Var,Rep"), "x.csv", 0},
      {"40 bytes with a line end", text("Site,Yield,Block,Plot,Row,Column,Var,Re\n"), "x.csv", 25},
      {"55 printable bytes without a line end", filler(55, 'a'), "x", 25},
      {"a tab and a form feed pass", text("a\tb\fc\n"), "x", 25},
      {"a high byte in the first 55", text("abc") + bytes({0x80}) + text("\n"), "x", 0},
      {"a control byte in the first 55", text("abc") + bytes({0x01}) + text("\n"), "x", 0},
      {"a high byte after 55 is not seen", filler(55, 'a') + bytes({0xFF}), "x", 25},
  };
  // One loop without early exit reports all wrong codes in a single run.
  for (const Case& c : cases) EXPECT_EQ(detect_file_type(c.head, c.name), c.code) << c.what;
}

// Tests look at fixed offsets without regard to the length of the head, so bytes past its end must
// read as zero and not lie outside the buffer.
TEST(FileType, AShortHeadReadsZerosPastItsEnd) {
  // The SAS test looks at offset 64 of a three-byte file; an empty head is
  // all zeros, which the Matlab test takes.
  EXPECT_EQ(detect_file_type(text("SAS"), "x"), 10);
  // This holds for a head passed in directly; an empty file on disk is answered as unopened before
  // its bytes matter.
  EXPECT_EQ(detect_file_type(Bytes{}, "x"), 20);
  // Bytes past the probe are not seen.
  EXPECT_EQ(detect_file_type(filler(100, 0) + text("SAS"), "x"), 20);
}

TEST(FileType, FilesOnDisk) {
  PrivateTempDir dir;
  // The stream is a temporary that closes at the end of its statement, so the contents are on disk
  // before the path is returned and read. Binary mode keeps line ends and zero bytes as given.
  auto write = [&](const std::string& name, const std::string& contents) {
    std::ofstream(dir.path() / name, std::ios::binary) << contents;
    return (dir.path() / name).string();
  };
  // No name at all is an unknown type, whereas a name that yields no bytes is an unopened file, be
  // it empty, absent or a folder.
  EXPECT_EQ(ZK_Find_File_Type(""), kUnknownFileType);
  EXPECT_EQ(ZK_Find_File_Type(write("empty.csv", "")), kUnopenedFileType);
  EXPECT_EQ(ZK_Find_File_Type((dir.path() / "absent.csv").string()), kUnopenedFileType);
  EXPECT_EQ(ZK_Find_File_Type(dir.path().string()), kUnopenedFileType);  // a folder
  // Four bytes are enough for text because a line end is among them.
  EXPECT_EQ(ZK_Find_File_Type(write("short.csv", "a,b\n")), kTextFileType);
  // The line end sits at offset 200, far behind the 55 bytes examined, so the printable start
  // alone decides.
  EXPECT_EQ(ZK_Find_File_Type(write("long.csv", std::string(200, 'a') + "\n")), kTextFileType);
  // The zero is appended as a character, since a string literal converted to std::string would end
  // at it. At offset 3 it lies within the examined bytes and rules out text, despite the .csv
  // name.
  EXPECT_EQ(ZK_Find_File_Type(write("nul.csv", std::string("a,b") + '\0' + "\n")), kUnknownFileType);
  // The bytes decide here. The escape \x04 ends before the r, which is no hexadecimal digit; a
  // letter from a to f in its place would be read as part of the number.
  EXPECT_EQ(ZK_Find_File_Type(write("pk.xlsx", "PK\x03\x04rest")), kZipFileType);
}

}  // namespace
}  // namespace kavrel::datafiles
