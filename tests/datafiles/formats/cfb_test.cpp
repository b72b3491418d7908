// Compound documents: streams read back from containers made two ways (the
// test builder, written from the published layout, and libgsf's writer);
// the choice of stream (Book and Workbook, Minitab 14, plain BIFF files,
// notebook sections, the stream-size limit, the search for a lost BOF);
// the BIFF cursor's continued records; and damaged containers, each of
// which fails with a message naming the file.
#include <gtest/gtest.h>

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-utils.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cfb_builder.h"
#include "seeds.h"
#include "core/capture.h"
#include "datafiles/core/errors.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/formats/cfb.h"

namespace kavrel::datafiles {
namespace {

using testing::build_cfb;
using testing::CfbImage;
using testing::CfbOptions;
using testing::CfbStream;

// Checks the compound-document reader, the choice of stream on top of it and the BIFF cursor
// against containers and records made in memory. The streams are filled with repeatable noise from
// a seeded generator, so an expected result is simply the vector that went in. Containers come
// from build_cfb or libgsf, pass through CompoundFile or open_xls_file, and are compared byte for
// byte. The damage tests start from a good image, overwrite single fields, and look for the
// matching text in the error.
std::vector<std::byte> pattern(std::size_t n, unsigned seed) {
  std::vector<std::byte> out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::byte>(x >> 23);
  }
  return out;
}

// Noise with its first bytes replaced, so that a stream starts with a chosen record; a head longer
// than n is cut at n.
std::vector<std::byte> with_head(const std::vector<std::uint8_t>& head, std::size_t n) {
  std::vector<std::byte> out = pattern(n, 7);
  for (std::size_t k = 0; k < head.size() && k < n; ++k) out[k] = static_cast<std::byte>(head[k]);
  return out;
}

// The two records differ only at offsets 2 and 5, which is what the tests of the Excel version
// depend on.
const std::vector<std::uint8_t> kBof5 = {0x09, 0x08, 0x08, 0x00, 0x00, 0x05, 0x05, 0x00};
const std::vector<std::uint8_t> kBof8 = {0x09, 0x08, 0x10, 0x00, 0x00, 0x06, 0x05, 0x00};

// Returns the first match in directory order, or null. The pointer is meant for use while cf is
// alive.
const CfbEntry* find(const CompoundFile& cf, const std::string& name) {
  for (const CfbEntry& e : cf.entries())
    if (e.name_is(name)) return &e;
  return nullptr;
}

// libgsf's writer of compound documents, with big and small blocks given.
std::vector<std::byte> gsf_container(const std::vector<CfbStream>& streams, unsigned bb_size) {
  // The container is written into this memory sink, whose reference is held here until the bytes
  // have been copied out.
  GsfOutput* sink = gsf_output_memory_new();
  GsfOutfile* ole = gsf_outfile_msole_new_full(sink, bb_size, 64);
  for (const CfbStream& s : streams) {
    // Each child is written, closed and released before the next is opened.
    GsfOutput* child = gsf_outfile_new_child(ole, s.name.c_str(), FALSE);
    gsf_output_write(child, s.data.size(), reinterpret_cast<const guint8*>(s.data.data()));
    gsf_output_close(child);
    g_object_unref(child);
  }
  // Closing the container completes its tables in the sink, so the bytes may be fetched only after
  // this.
  gsf_output_close(GSF_OUTPUT(ole));
  g_object_unref(ole);
  const auto* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(sink));
  const auto size = static_cast<std::size_t>(gsf_output_size(sink));
  // The sink owns the memory behind `bytes`, so the copy has to come before the unref below.
  std::vector<std::byte> out(reinterpret_cast<const std::byte*>(bytes), reinterpret_cast<const std::byte*>(bytes) + size);
  g_object_unref(sink);
  return out;
}

// Sizes on both sides of the mini-stream cutoff and of a sector.
const std::size_t kSizes[] = {1, 63, 4095, 4096, 100000};

TEST(CompoundFile, EveryStreamReadsBackAsWrittenByTheBuilder) {
  for (unsigned shift : {9u, 12u}) {
    std::vector<CfbStream> streams;
    unsigned seed = 1;
    // Each stream gets its own seed, so data taken from a neighbouring stream would not compare
    // equal.
    for (std::size_t n : kSizes) streams.push_back({"S" + std::to_string(n), pattern(n, seed++)});
    // The 1 is lead_free_sectors: the first chain then begins at sector 1, and a reader that
    // counted from the wrong sector would return other bytes.
    const CfbImage img = build_cfb(streams, {shift, 1});
    const CompoundFile cf(img.bytes, "built.cfb");
    EXPECT_EQ(cf.sector_size(), 1u << shift);
    for (const CfbStream& s : streams) {
      const CfbEntry* e = find(cf, s.name);
      ASSERT_NE(e, nullptr) << s.name;
      // Sizes 1, 63 and 4095 are expected in the mini stream, 4096 and 100000 in regular sectors.
      EXPECT_EQ(cf.in_mini_stream(e->start, e->size), s.data.size() < 4096) << s.name;
      EXPECT_EQ(cf.read_stream(*e), s.data) << s.name << " with shift " << shift;
    }
  }
}

TEST(CompoundFile, AStreamNeedingMoreThan109FatSectorsReadsBackThroughTheDifat) {
  // 7,400,000 bytes take 14454 sectors of 512 bytes. With the free sector, mini stream, directory
  // and mini FAT that makes 14458, which needs 114 FAT sectors: 5 more than the header can list,
  // so one DIFAT sector.
  const std::vector<CfbStream> streams = {{"Big", pattern(7'400'000, 3)}, {"Small", pattern(100, 4)}};
  const CfbImage img = build_cfb(streams, {9, 1});
  ASSERT_GT(img.fat_sectors.size(), 109u);
  ASSERT_FALSE(img.difat_sectors.empty());
  const CompoundFile cf(img.bytes, "big.cfb");
  EXPECT_EQ(cf.read_stream(*find(cf, "Big")), streams[0].data);
  EXPECT_EQ(cf.read_stream(*find(cf, "Small")), streams[1].data);

  // The same file with the DIFAT sector naming itself as its successor,
  // and the header counting as many FAT sectors as the file holds.
  CfbImage loop = img;
  const std::size_t at = loop.sector_at(loop.difat_sectors[0]);
  // The first 127 slots name a real FAT sector, so that the loop is the fault met and not a bad
  // sector number.
  for (std::size_t k = 0; k < 127; ++k) loop.put32(at + 4 * k, loop.fat_sectors[0]);
  loop.put32(at + 4 * 127, loop.difat_sectors[0]);
  // The header's count of FAT sectors must exceed 109 + 127 = 236, or the reader would have enough
  // after one DIFAT sector and need not follow the link. Here the file is 14574 blocks long, which
  // gives 14572.
  loop.put32(0x2C, static_cast<std::uint32_t>(loop.bytes.size() / 512 - 2));
  try {
    CompoundFile bad(loop.bytes, "difat.cfb");
    FAIL() << "a DIFAT loop was accepted";
  } catch (const FormatError& e) {
    // The whole prefix is compared, so both the file name and the kind of damage must be right.
    EXPECT_NE(std::string(e.what()).find("difat.cfb: damaged compound document: the DIFAT chain loops"),
              std::string::npos)
        << e.what();
  }
}

TEST(CompoundFile, EveryStreamReadsBackAsWrittenByLibgsf) {
  for (unsigned bb : {512u, 4096u}) {
    std::vector<CfbStream> streams;
    unsigned seed = 11;
    for (std::size_t n : kSizes) streams.push_back({"S" + std::to_string(n), pattern(n, seed++)});
    // Only 512-byte blocks make this stream outgrow the header's list: 109 FAT sectors cover 109 *
    // 128 = 13952 sectors, and it needs 14454. In 4096-byte blocks it needs just 1807, which two
    // FAT sectors cover.
    if (bb == 512) streams.push_back({"Huge", pattern(7'400'000, seed++)});
    const std::vector<std::byte> file = gsf_container(streams, bb);
    const CompoundFile cf(file, "gsf.cfb");
    EXPECT_EQ(cf.sector_size(), bb);
    for (const CfbStream& s : streams) {
      const CfbEntry* e = find(cf, s.name);
      ASSERT_NE(e, nullptr) << s.name;
      EXPECT_EQ(cf.read_stream(*e), s.data) << s.name << " in blocks of " << bb;
    }
  }
}

// Opens an image held in memory; the name serves for messages and for telling notebook files by
// their extension. An empty sheet makes no request, and a test can lower the limit to reach it
// with a small stream.
XlsStream open(const std::vector<std::byte>& file, const std::string& name = "book.xls",
               std::string_view sheet = {}, std::uint64_t limit = kXlsStreamLimit) {
  XlsOpenRequest r;
  r.worksheet_name = sheet;
  r.stream_limit = limit;
  return open_xls_file(file, name, r);
}

TEST(OpenXlsFile, BookFollowedByWorkbookReadsWorkbookAsBiff8AndSaysSo) {
  // Different lengths and heads make it plain which of the two streams came back.
  const auto book = with_head(kBof5, 5000), workbook = with_head(kBof8, 6000);
  const CfbImage img = build_cfb({{"Book", book}, {"Workbook", workbook}});
  testing::keep_seed("cfb", "book_workbook.bin", img.bytes);
  ::testing::internal::CaptureStdout();
  const XlsStream s = open(img.bytes);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "This file contains an Excel 95 AND an Excel 97 data stream\nReading the Excel 97 Data stream\n");
  EXPECT_EQ(s.kind, XlsStreamKind::excel);
  EXPECT_TRUE(s.ver_97);
  EXPECT_EQ(s.bytes, workbook);

  // With Book alone the same bytes are read as the older format, so ver_97 above came from the
  // Workbook stream.
  const XlsStream alone = open(build_cfb({{"Book", book}}).bytes);
  EXPECT_EQ(alone.kind, XlsStreamKind::excel);
  EXPECT_FALSE(alone.ver_97);
  EXPECT_EQ(alone.bytes, book);
}

TEST(OpenXlsFile, Minitab14WorksheetIsRefusedWithItsMessage) {
  // The capture has to exist before the call whose message it collects.
  testing::CapturedMessages said;
  const XlsStream s = open(build_cfb({{"WorksheetData", pattern(100, 1)}}).bytes, "m14.mtw");
  EXPECT_EQ(s.kind, XlsStreamKind::none);
  EXPECT_EQ(said.text(), "Sorry, Minitab 14 files not supported.\n");
}

TEST(OpenXlsFile, ForeignStreamsComeBackWithTheirKind) {
  const struct {
    const char* name;
    XlsStreamKind kind;
  } cases[] = {{"Worksheet", XlsStreamKind::minitab},
               {"Contents", XlsStreamKind::statistica},
               {"PerfectOffice_MAIN", XlsStreamKind::quattro3},
               {"NativeContent_MAIN", XlsStreamKind::quattro}};
  for (const auto& c : cases) {
    const auto data = pattern(5000, 9);
    // The unrelated entry comes first, so taking the first directory entry would fail. It also
    // lies in the mini stream, while the 5000-byte stream lies in regular sectors.
    const XlsStream s = open(build_cfb({{"Other", pattern(10, 1)}, {c.name, data}}).bytes);
    EXPECT_EQ(s.kind, c.kind) << c.name;
    EXPECT_EQ(s.bytes, data) << c.name;
  }
}

TEST(OpenXlsFile, AWorkbookStreamWithoutItsBofIsFoundByTheChainSearch) {
  // The Workbook entry names a stream of noise; another chain holds the BOF
  // 700 bytes in, that is 188 bytes into its second sector.
  auto elsewhere = pattern(5000, 5);
  for (std::size_t k = 0; k < 8; ++k) elsewhere[700 + k] = static_cast<std::byte>(kBof8[k]);
  // Both streams are above the cutoff and so have FAT chains of 10 sectors each: Workbook holds 0
  // to 9 and Zeta 10 to 19. The BOF therefore lies in sector 11.
  const CfbImage img = build_cfb({{"Workbook", pattern(5000, 6)}, {"Zeta", elsewhere}});
  testing::keep_seed("cfb", "lost_bof.bin", img.bytes);
  const XlsStream s = open(img.bytes);
  ASSERT_EQ(s.kind, XlsStreamKind::excel);
  EXPECT_TRUE(s.ver_97);
  EXPECT_FALSE(s.small_pages);
  EXPECT_EQ(s.start, 188u);
  BiffCursor cur(s);
  std::uint8_t got[8];
  // The cursor starts at s.start, not at byte 0 of the stream, so the first read gives the BOF
  // itself.
  ASSERT_EQ(cur.readb(got, 8), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(got, got + 8), kBof8);
  // Absolute positions count from the sector in which the BOF lies.
  ASSERT_EQ(cur.get_abs_biff_page(0), 0);
  ASSERT_EQ(cur.readb(got, 1), 0);
  EXPECT_EQ(static_cast<std::byte>(got[0]), elsewhere[512]);

  // No chain holding a BOF: nothing to read.
  EXPECT_EQ(open(build_cfb({{"Workbook", pattern(5000, 6)}}).bytes).kind, XlsStreamKind::none);
}

TEST(OpenXlsFile, PlainBiff4IsReadFromByteZeroAndPlainBiff5Refused) {
  const auto biff4 = with_head({0x09, 0x04, 0x06, 0x00, 0x00, 0x00, 0x10, 0x00}, 1500);
  // These bytes are a bare record stream with no container around them, which is why `compound` is
  // expected to be false.
  const XlsStream s = open(biff4);
  EXPECT_EQ(s.kind, XlsStreamKind::excel);
  EXPECT_TRUE(s.ver_34);
  EXPECT_FALSE(s.ver_2);
  EXPECT_FALSE(s.compound);
  EXPECT_EQ(s.bytes, biff4);
  // The oldest format sets ver_2 and ver_34 together; ver_34 alone means a later one, as above.
  const XlsStream b2 = open(with_head({0x09, 0x00, 0x04, 0x00}, 100));
  EXPECT_TRUE(b2.ver_2 && b2.ver_34);
  EXPECT_EQ(open(with_head(kBof5, 1500)).kind, XlsStreamKind::none);
  EXPECT_EQ(open(with_head(kBof8, 1500)).kind, XlsStreamKind::none);
}

TEST(OpenXlsFile, NotebookSectionIsChosenByTheRequestedNumber) {
  const auto one = pattern(300, 1), two = pattern(5000, 2), three = pattern(200, 3);
  // The three entries share one name, so only their order in the directory tells them apart.
  const CfbImage img = build_cfb({{"JNBContents", one}, {"JNBContents", two}, {"JNBContents", three}});
  testing::keep_seed("cfb", "notebook.bin", img.bytes);
  const struct {
    const char* request;
    const std::vector<std::byte>* section;
  } cases[] = {{"2", &two}, {"7", &three}, {"0", &one}, {"", &one}, {"-3", &one}, {"3rd", &three}};
  // A number past the last section gives the last one, while 0, a negative number and an empty
  // request give the first. Text after the digits is ignored, so "3rd" means 3.
  for (const auto& c : cases) {
    const XlsStream s = open(img.bytes, "plot.jnb", c.request);
    EXPECT_EQ(s.kind, XlsStreamKind::sigmaplot) << c.request;
    EXPECT_EQ(s.bytes, *c.section) << c.request;
  }
  // In a .JNB file a Workbook entry is a section too, read as BIFF8.
  const auto wb = with_head(kBof8, 700);
  // The upper-case extension must count as well, and the Workbook entry is second in the
  // directory, so request 2 selects it.
  const XlsStream s = open(build_cfb({{"JNBContents", one}, {"Workbook", wb}}).bytes, "plot.JNB", "2");
  EXPECT_EQ(s.kind, XlsStreamKind::excel);
  EXPECT_TRUE(s.ver_97);
  EXPECT_EQ(s.bytes, wb);

  testing::CapturedMessages said;
  // The only section is empty and does not count as data, so the result is the same as for a
  // notebook with no sections.
  EXPECT_EQ(open(build_cfb({{"JNBContents", {}}}).bytes, "empty.jnb").kind, XlsStreamKind::none);
  EXPECT_EQ(said.text(), "No Data Sections found in SigmaPlot Notebook\n");
}

TEST(OpenXlsFile, AStreamAboveTheLimitGivesTheCapacityMessage) {
  testing::CapturedMessages said;
  // The stream is 5000 bytes long against a limit of 4999, so it is refused for a single byte.
  EXPECT_EQ(open(build_cfb({{"Workbook", with_head(kBof8, 5000)}}).bytes, "b.xls", {}, 4999).kind,
            XlsStreamKind::none);
  EXPECT_EQ(said.text(), "Error: Data space required exceeds Kavrel capabilities!\n");
}

TEST(OpenXlsFile, IdentifyModeStopsAfterTheDirectory) {
  XlsOpenRequest r;
  r.identify = true;
  // An unsuitable container is no error in this mode: the kind is none and no reason is given.
  const XlsStream none = open_xls_file(build_cfb({{"Other", pattern(10, 1)}}).bytes, "x.xls", r);
  EXPECT_EQ(none.kind, XlsStreamKind::none);
  EXPECT_FALSE(none.ver_97);
  EXPECT_TRUE(none.why.empty());
  // The kind and version are filled in, but the 5000 bytes of the stream are not loaded.
  const XlsStream wb = open_xls_file(build_cfb({{"Workbook", with_head(kBof8, 5000)}}).bytes, "x.xls", r);
  EXPECT_EQ(wb.kind, XlsStreamKind::excel);
  EXPECT_TRUE(wb.ver_97);
  EXPECT_TRUE(wb.bytes.empty());
}

// ---- The BIFF cursor ------------------------------------------------------------

XlsStream stream_of(const std::vector<std::uint8_t>& bytes) {
  // Wraps raw record bytes for a cursor; the fields not set here keep their defaults, so reading
  // begins at the first byte.
  XlsStream s;
  s.kind = XlsStreamKind::excel;
  for (auto b : bytes) s.bytes.push_back(static_cast<std::byte>(b));
  return s;
}

TEST(BiffCursor, StringContinuedInOtherCharacterSizesArrivesInTheCallersSize) {
  // A 16-bit string of four characters: two in the record, two continued
  // in 8-bit characters.
  const XlsStream wide = stream_of({'A', 0, 'B', 0, 60, 0, 3, 0, 0, 'C', 'D', 0xEE});
  BiffCursor c1(wide);
  c1.xls_in_label = true;
  std::int64_t pos = 0;
  // len is what remains of the current record, here the four bytes of A and B. The next four bytes
  // are the header of the continued record, with id 60 and length 3.
  std::uint16_t len = 4;
  std::uint8_t got[8] = {};
  ASSERT_EQ(c1.readc(got, 8, pos, len, true), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 8), std::string("A\0B\0C\0D\0", 8));
  // 4 bytes of text, 4 of header, 1 flag byte and 2 characters make 11; the 0xEE after them must
  // stay unread.
  EXPECT_EQ(c1.tell(), 11u);

  // An 8-bit string continued in 16-bit characters: exactly the bytes asked.
  const XlsStream narrow = stream_of({'A', 'B', 60, 0, 5, 0, 1, 'C', 0, 'D', 0, 0xEE});
  BiffCursor c2(narrow);
  c2.xls_in_label = true;
  pos = 0;
  len = 2;
  // The fifth byte is a guard. The continuation holds four bytes for two characters, and copying
  // them unconverted would overrun the four bytes asked for.
  std::uint8_t four[5] = {0, 0, 0, 0, 0x55};
  ASSERT_EQ(c2.readc(four, 4, pos, len, false), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(four), 5), "ABCD\x55");
  EXPECT_EQ(c2.tell(), 11u);

  // Outside a string the continuation's bytes are the bytes.
  const XlsStream plain = stream_of({1, 2, 60, 0, 2, 0, 3, 4});
  // xls_in_label is left alone here, so the continued record has no flag byte and its first byte,
  // 3, is data.
  BiffCursor c3(plain);
  pos = 0;
  len = 2;
  ASSERT_EQ(c3.readc(four, 4, pos, len, false), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(four, four + 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  // pos counts within the current record: it is 2 after two bytes of the continuation, not 4.
  EXPECT_EQ(pos, 2);
}

TEST(BiffCursor, ARecordOtherThanContinueIsRefused) {
  // The first case has the wrong record id, 0x3D instead of 60; the second has the right id but a
  // length of 0, which could supply no bytes.
  for (const auto& bytes : {std::vector<std::uint8_t>{'A', 'B', 0x3D, 0, 2, 0, 'C', 'D'},
                            std::vector<std::uint8_t>{'A', 'B', 60, 0, 0, 0}}) {
    testing::CapturedMessages said;
    const XlsStream s = stream_of(bytes);
    BiffCursor c(s);
    std::int64_t pos = 0;
    std::uint16_t len = 2;
    std::uint8_t got[4];
    EXPECT_EQ(c.readc(got, 4, pos, len, false), 1);
    EXPECT_EQ(said.text(), "Invalid continuation record in Excel file.\n");
  }
  // A stream that ends inside the request sets the fault flag.
  const XlsStream s = stream_of({1, 2, 3});
  BiffCursor c(s);
  std::uint8_t got[4];
  // Four bytes are asked of a stream of three, and the call reports 1 as well as setting the flag.
  EXPECT_EQ(c.readb(got, 4), 1);
  EXPECT_TRUE(c.fault);
  // With a null target, a request for exactly the three bytes the stream holds still returns 0
  // after the failed read.
  EXPECT_EQ(c.readb(nullptr, 3), 0);
}

// ---- Damaged containers ---------------------------------------------------------

TEST(CompoundFile, DamagedContainersFailWithAMessageNamingTheFile) {
  // With one free sector in front, Worksheet takes sectors 1 to 10, the mini stream 11, the
  // directory 12, the mini FAT 13 and the FAT 14. The cases below rely on this: 100 and 120 lie
  // past the 15 sectors but inside the 128-entry FAT, while 4000 lies outside the FAT too.
  const std::vector<CfbStream> streams = {{"Worksheet", pattern(5000, 1)}, {"Contents", pattern(300, 2)}};
  const CfbImage base = build_cfb(streams, {9, 1});
  const std::uint32_t big = base.starts[0];
  const struct {
    const char* what;
    std::function<void(CfbImage&)> damage;
    const char* said;
  } cases[] = {
      {"FAT chain looping to itself", [&](CfbImage& i) { i.set_fat(big, big); }, "loops back"},
      {"FAT chain looping to an earlier sector", [&](CfbImage& i) { i.set_fat(big + 2, big); }, "loops back"},
      {"mini-FAT loop",
       [&](CfbImage& i) {
         i.put16(i.sector_at(i.directory) + 128, 'X');  // the small stream is the one chosen
         // Contents starts at mini sector 0, so its mini-FAT entry is made to name itself.
         i.put32(i.sector_at(i.minifat) + 4 * i.starts[1], i.starts[1]);
       },
       "loops back"},
      {"directory chain longer than the file", [&](CfbImage& i) { i.set_fat(i.directory, 100); },
       "beyond the end of the file"},
      {"stream sector beyond the file", [&](CfbImage& i) { i.set_fat(big + 3, 120); }, "beyond the end of the file"},
      {"stream start beyond the FAT", [&](CfbImage& i) { i.put32(i.sector_at(i.directory) + 128 + 0x74, 4000); },
       "outside its table"},
      {"sector shift 7", [](CfbImage& i) { i.put16(0x1E, 7); }, "sector shift 7"},
      {"sector shift 16", [](CfbImage& i) { i.put16(0x1E, 16); }, "sector shift 16"},
      {"mini shift 9", [](CfbImage& i) { i.put16(0x20, 9); }, "mini-sector shift 9"},
      {"cutoff 512", [](CfbImage& i) { i.put32(0x38, 512); }, "cutoff 512"},
      {"header cut at 100 bytes", [](CfbImage& i) { i.bytes.resize(100); }, "cut short"},
      {"FAT sector beyond the file", [](CfbImage& i) { i.put32(0x4C, 5000); }, "beyond the end of the file"},
      {"no root entry", [](CfbImage& i) { i.put16(i.sector_at(i.directory), 'X'); }, "root entry"},
  };
  for (const auto& c : cases) {
    // Each case damages a fresh copy, so the faults do not add up.
    CfbImage img = base;
    c.damage(img);
    testing::CapturedLoad load;
    // The reader's exception is expected back as a failed ReadResult, so one case cannot end the
    // loop.
    const ReadResult r = guarded_read("bad.cfb", load.ctx, [&] {
      return read_compound_file_into_sheet(img.bytes, "bad.cfb", load.ctx);
    });
    EXPECT_EQ(r.status, ReadStatus::failed) << c.what;
    // rfind with position 0 can match only at the start, so this tests that the message begins
    // with the file name.
    EXPECT_EQ(r.message.rfind("bad.cfb: ", 0), 0u) << c.what << ": " << r.message;
    EXPECT_NE(r.message.find(c.said), std::string::npos) << c.what << ": " << r.message;
  }

  // A stream of size 0xFFFFFFFE is above the stream limit.
  CfbImage huge = base;
  // This overwrites the low four bytes of the size in directory entry 1; the high four are already
  // zero. The chain still has only 10 sectors, so the limit has to be applied before the sectors
  // are followed to get this message.
  huge.put32(huge.sector_at(huge.directory) + 128 + 0x78, 0xFFFFFFFEu);
  testing::CapturedMessages said;
  EXPECT_EQ(open(huge.bytes).kind, XlsStreamKind::none);
  EXPECT_EQ(said.text(), "Error: Data space required exceeds Kavrel capabilities!\n");
}

}  // namespace
}  // namespace kavrel::datafiles
