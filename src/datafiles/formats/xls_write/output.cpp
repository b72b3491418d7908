// The file around a finished Excel stream: a new compound document holding
// the workbook stream and two property streams (BIFF5, BIFF8), or the bare
// stream (BIFF2-4); and its replacement of the target through a temporary
// file in the target's folder, so that a failure leaves the target as it was.
//
// Before: the worksheet writer's stream in xls_buf.  Leaves: the file.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "datafiles/core/bytes.h"
#include "datafiles/core/cformat.h"
#include "datafiles/core/errors.h"
#include "datafiles/core/files.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/sheet.h"
#include "datafiles/formats/cfb.h"
#include "datafiles/formats/xls_write/xls_bytes.h"
#include "datafiles/formats/xls_write/xls_write.h"

namespace kavrel::datafiles {
namespace {

using namespace xls_bytes;

// All four marks lie above every usable sector number and kDifatMark is the smallest, so a test of
// the form n < kDifatMark tells a real sector number from a mark.
constexpr std::uint32_t kFree = 0xFFFFFFFFu, kEnd = 0xFFFFFFFEu, kFatMark = 0xFFFFFFFDu, kDifatMark = 0xFFFFFFFCu;

// Overwrites four bytes in place, low byte first, and checks no bounds: at + 4 must not pass the
// end of b. Its counterpart u32 appends instead.
void put32(bytes& b, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
}
// The first three fields go out as little-endian numbers, the last eight bytes in the order given.
void guid(bytes& b, std::uint32_t d1, unsigned d2, unsigned d3, std::initializer_list<unsigned> d4) {
  u32(b, d1);
  u16(b, d2);
  u16(b, d3);
  for (unsigned x : d4) u8(b, x);
}
// The padding is counted from the start of b, not of the string, so b must itself begin on a
// 4-byte boundary of the finished property. The length field leaves the padding out: "Worksheets"
// stores 11, then 11 bytes and one of padding.
void lpstr(bytes& b, const std::string& s) {  // length with NUL, text, padding to 4
  u32(b, static_cast<std::uint32_t>(s.size() + 1));
  b.insert(b.end(), s.begin(), s.end());
  u8(b, 0);
  while (b.size() % 4) u8(b, 0);
}

void summary_fmtid(bytes& b) { guid(b, 0xF29F85E0, 0x4FF9, 0x1068, {0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9}); }
void docsummary_fmtid(bytes& b) { guid(b, 0xD5CDD502, 0x2E9C, 0x101B, {0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE}); }
// The same class goes into the root directory entry and, for BIFF5, into the CompObj stream, so
// both take it from here.
void excel_class(bytes& b, bool v8) {
  guid(b, v8 ? 0x00020820 : 0x00020810, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46});
}

// A property set of one section from (id, typed value) pairs.
bytes property_set(std::uint32_t system, bool zero_class, void (*fmtid)(bytes&),
                   const std::vector<std::pair<std::uint32_t, bytes>>& props, std::size_t total) {
  // The fields before the section add up to 2 + 2 + 4 + 16 + 4 + 16 + 4 = 48 bytes, which is the
  // section offset written below. A field added or dropped here must change that 48 too.
  bytes b;
  u16(b, 0xFFFE);
  u16(b, 0);
  u32(b, system);
  if (zero_class) {
    b.resize(b.size() + 16, 0);
  } else {
    fmtid(b);
  }
  u32(b, 1);
  fmtid(b);
  u32(b, 48);
  bytes section;
  // Offsets count from the start of the section: 8 bytes for its size and count, then 8 for each
  // table row. With six properties the first value lies at 8 + 48 = 56.
  std::size_t offset = 8 + 8 * props.size();
  bytes table, values;
  for (const auto& [id, value] : props) {
    u32(table, id);
    u32(table, static_cast<std::uint32_t>(offset + values.size()));
    values.insert(values.end(), value.begin(), value.end());
  }
  // The section size covers the header, table and values, but not the zeros added at the end to
  // reach total.
  u32(section, static_cast<std::uint32_t>(offset + values.size()));
  u32(section, static_cast<std::uint32_t>(props.size()));
  section.insert(section.end(), table.begin(), table.end());
  section.insert(section.end(), values.begin(), values.end());
  b.insert(b.end(), section.begin(), section.end());
  // The maximum keeps a set longer than total from being cut. The BIFF8 sets ask for 4096 bytes,
  // the size at which a stream goes into regular sectors instead of the mini stream.
  b.resize(std::max(total, b.size()), 0);
  return b;
}

// Padding each value to 4 bytes keeps the offset of the next one a multiple of 4, since
// property_set lays the values end to end.
bytes typed(unsigned type, const std::function<void(bytes&)>& value) {
  bytes b;
  u32(b, type);
  value(b);
  while (b.size() % 4) u8(b, 0);
  return b;
}

// The strings carry a length with NUL but no padding, so lpstr does not fit here. The fields come
// to 28 + 62 + 4 = 94 bytes and the resize adds 12 zero bytes to make 106.
bytes compobj_biff5() {
  bytes b;
  u16(b, 1);
  u16(b, 0xFFFE);
  u32(b, 0x0A03);
  u32(b, 0xFFFFFFFF);
  excel_class(b, false);
  for (const char* s : {"Microsoft Excel 5.0 Worksheet", "Biff5", "Excel.Sheet.5"}) {
    const std::string t = s;
    u32(b, static_cast<std::uint32_t>(t.size() + 1));
    b.insert(b.end(), t.begin(), t.end());
    u8(b, 0);
  }
  u32(b, 0x71B239F4);
  b.resize(106, 0);
  return b;
}

// With no properties the set is the 48-byte header and an 8-byte empty section, exactly 56 bytes,
// so nothing is padded.
bytes summary_biff5() { return property_set(0x00023303, false, summary_fmtid, {}, 56); }

bytes summary_biff8() {
  // An override of 0 means none is set, and the clock is read; any other value gives a repeatable
  // creation time.
  std::time_t now = xls_creation_time_override;
  if (now == 0) now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // A FILETIME counts units of 100 ns from 1601, and 11644473600 seconds lie between 1601 and
  // 1970. A time of 1 second thus gives 116444736010000000, stored below as two halves, the low
  // one first.
  const std::uint64_t ft = (static_cast<std::uint64_t>(now) + 11644473600ull) * 10000000ull;
  return property_set(0x00020004, true, summary_fmtid,
                      {{1, typed(2, [](bytes& b) { u16(b, 1252); })},
                       {4, typed(0x1E, [](bytes& b) { lpstr(b, "Dromax"); })},
                       // A neutral last author: never the user's name.
                       {8, typed(0x1E, [](bytes& b) { lpstr(b, "Spreadsheet"); })},
                       {18, typed(0x1E, [](bytes& b) { lpstr(b, "Microsoft Excel"); })},
                       {12, typed(0x40, [ft](bytes& b) {
                          u32(b, static_cast<std::uint32_t>(ft));
                          u32(b, static_cast<std::uint32_t>(ft >> 32));
                        })},
                       {19, typed(3, [](bytes& b) { u32(b, 0); })}},
                      4096);
}

bytes docsummary_biff8() {
  return property_set(0x00020004, true, docsummary_fmtid,
                      {{1, typed(2, [](bytes& b) { u16(b, 1252); })},
                       {15, typed(0x1E, [](bytes& b) { lpstr(b, ""); })},
                       {11, typed(0x0B, [](bytes& b) { u16(b, 0); })},
                       {16, typed(0x0B, [](bytes& b) { u16(b, 0); })},
                       {13, typed(0x101E, [](bytes& b) {
                          // A vector value starts with its element count, here one title. The
                          // pairs vector below must agree with it: its two elements are the
                          // heading "Worksheets" and the number 1 of titles under that heading.
                          u32(b, 1);
                          lpstr(b, "Dromax Data");
                        })},
                       {12, typed(0x100C, [](bytes& b) {
                          u32(b, 2);
                          u32(b, 0x1E);
                          lpstr(b, "Worksheets");
                          u32(b, 3);
                          u32(b, 1);
                        })}},
                      4096);
}

// One directory entry of 128 bytes.
void dir_entry(bytes& d, const std::string& name, unsigned type, unsigned colour, std::uint32_t left,
               std::uint32_t right, std::uint32_t child, const bytes* clsid, std::uint32_t start, std::uint32_t size) {
  // The resize appends a zeroed entry, which supplies the high byte of each UTF-16 character and
  // the closing NUL. The name field ends at offset 64, so a name may have at most 31 characters;
  // the length stored there is in bytes with the NUL, so "Book" gives 10.
  const std::size_t at = d.size();
  d.resize(at + 128, 0);
  for (std::size_t k = 0; k < name.size(); ++k) d[at + 2 * k] = static_cast<std::uint8_t>(name[k]);
  const auto len = static_cast<unsigned>(2 * name.size() + 2);
  d[at + 64] = static_cast<std::uint8_t>(len);
  d[at + 65] = static_cast<std::uint8_t>(len >> 8);
  d[at + 66] = static_cast<std::uint8_t>(type);
  d[at + 67] = static_cast<std::uint8_t>(colour);
  put32(d, at + 68, left);
  put32(d, at + 72, right);
  put32(d, at + 76, child);
  if (clsid) std::copy(clsid->begin(), clsid->end(), d.begin() + static_cast<std::ptrdiff_t>(at + 80));
  put32(d, at + 116, start);
  put32(d, at + 120, size);
}

// Rounds up for a >= 0 and b > 0; 0 gives 0, so an empty stream takes no sectors.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

}  // namespace

// Sizes every part first, then numbers the sectors, fills the FAT, mini stream and directory from
// those numbers, and last appends the sectors in the same order. Only xls_buf_pos bytes of xls_buf
// are workbook data; the buffer may be longer. ok is set to false on refusal and is otherwise left
// alone, so the caller must set it to true beforehand.
std::vector<std::uint8_t> xls_write_new_stream(xls_writer& w, bool& ok) {
  const std::int64_t L = w.xls_buf_pos;
  if (w.xls_ver_34) return bytes(w.xls_buf.begin(), w.xls_buf.begin() + L);
  if (static_cast<std::int64_t>(w.xls_buf.size()) > w.xls_stream_limit) {
    w.ctx.message(c_format("XLS File too large (%lu) for this version of Tabrix.\nWrite to dBase (DBF) format to "
                           "import into Excel\n",
                           static_cast<unsigned long>(w.xls_buf.size())));
    ok = false;
    return {};
  }
  const bool v8 = w.xls_ver_97;
  const bytes s2 = v8 ? summary_biff8() : compobj_biff5();
  const bytes s3 = v8 ? docsummary_biff8() : summary_biff5();
  // Counts the 64-byte mini sectors of a stream below 4096 bytes; 0 means it goes into regular
  // sectors. For BIFF5 the 106 and 56 bytes give 2 and 1, for BIFF8 both sets of 4096 bytes give
  // 0.
  const auto small = [](std::int64_t n) { return n < 4096 ? ceil_div(n, 64) : 0; };
  const std::int64_t m2 = small(static_cast<std::int64_t>(s2.size()));
  const std::int64_t m3 = small(static_cast<std::int64_t>(s3.size()));
  const bool wb_mini = L < 4096;
  const std::int64_t mb = wb_mini ? ceil_div(L, 64) : 0;
  // True when anything goes into the mini stream. For BIFF5 the two small streams make it so even
  // with a large workbook; for BIFF8 only a workbook below 4096 bytes does.
  const bool M = m2 + m3 + mb > 0;
  // S counts the sectors at the end of the file. They hold the workbook or, when that is small,
  // the whole mini stream: a BIFF5 workbook of 1000 bytes takes 16 mini sectors, with the other 3
  // makes 1216 bytes, and S is 3.
  const std::int64_t S = wb_mini ? ceil_div(64 * (m2 + m3 + mb), 512) : ceil_div(L, 512);
  const std::int64_t s2_sectors = m2 ? 0 : ceil_div(static_cast<std::int64_t>(s2.size()), 512);
  const std::int64_t s3_sectors = m3 ? 0 : ceil_div(static_cast<std::int64_t>(s3.size()), 512);
  // FAT and DIFAT sectors: enough entries for every sector of the file,
  // the FAT's and DIFAT's own included.
  const std::int64_t fixed = 1 + (M ? 1 + (wb_mini ? 0 : 1) : 0) + s2_sectors + s3_sectors + S;
  // A first estimate that the loop below only raises. It may be one higher than needed: for BIFF8
  // with S = 110 the file has 127 other sectors and one FAT sector would do, yet 127 / 127 + 1
  // gives 2. The surplus entries stay free.
  std::int64_t F = M ? (S + 3) / 127 + 1 : (S + 17) / 127 + 1;
  // The header has room for 109 FAT sector numbers. Each DIFAT sector holds 127 more, its last
  // slot being the link to the next one, so 110 FAT sectors need the first DIFAT sector.
  auto difat_count = [](std::int64_t f) { return f <= 109 ? std::int64_t{0} : (f - 109) / 127 + 1; };
  while (128 * F < F + difat_count(F) + fixed) ++F;
  const std::int64_t D = difat_count(F);

  // Sector numbers in file order.
  std::uint32_t next = 0;
  std::vector<std::uint32_t> fat_sec(static_cast<std::size_t>(F));
  // The numbers handed out from here on must follow the order of the append_sector calls at the
  // end, as nothing else ties a number to its place. A BIFF8 workbook of 100000 bytes gives FAT 0,
  // directory 1, second FAT sector 2, the property sets 3-10 and 11-18, and the workbook 19-214.
  fat_sec[0] = next++;
  const std::uint32_t dir_sec = next++;
  std::uint32_t minifat_sec = kEnd, ministream_sec = kEnd;
  if (M) {
    minifat_sec = next++;
    // With a large workbook the mini stream holds just the two small BIFF5 streams, 192 bytes, so
    // one sector is enough for it.
    if (!wb_mini) ministream_sec = next++;
  }
  const std::uint32_t difat_first = next;
  next += static_cast<std::uint32_t>(D);
  for (std::int64_t k = 1; k < F; ++k) fat_sec[static_cast<std::size_t>(k)] = next++;
  const std::uint32_t s2_start = s2_sectors ? next : kEnd;
  next += static_cast<std::uint32_t>(s2_sectors);
  const std::uint32_t s3_start = s3_sectors ? next : kEnd;
  next += static_cast<std::uint32_t>(s3_sectors);
  const std::uint32_t data_start = next;
  next += static_cast<std::uint32_t>(S);
  // With a small workbook the data sectors are the mini stream itself, and the root entry has to
  // point at them.
  if (wb_mini) ministream_sec = data_start;

  // FAT.
  std::vector<std::uint32_t> fat(static_cast<std::size_t>(F * 128), kFree);
  // FAT and DIFAT sectors belong to no chain; the marks keep a reader from taking them for free
  // space.
  for (auto s : fat_sec) fat[s] = kFatMark;
  for (std::int64_t k = 0; k < D; ++k) fat[difat_first + static_cast<std::uint32_t>(k)] = kDifatMark;
  // Links n consecutive sectors, each entry naming the next and the last one holding kEnd. With n
  // = 0 nothing is written.
  auto chain = [&](std::uint32_t start, std::int64_t n) {
    for (std::int64_t k = 0; k < n; ++k) {
      const std::uint32_t s = start + static_cast<std::uint32_t>(k);
      fat[s] = k + 1 < n ? s + 1 : kEnd;
    }
  };
  chain(dir_sec, 1);
  if (M) chain(minifat_sec, 1);
  if (M && !wb_mini) chain(ministream_sec, 1);
  if (s2_sectors) chain(s2_start, s2_sectors);
  if (s3_sectors) chain(s3_start, s3_sectors);
  chain(data_start, S);

  // Mini FAT and mini stream.
  bytes minifat, ministream;
  if (M) {
    // One mini FAT sector always suffices: a workbook below 4096 bytes takes at most 64 entries
    // and the BIFF5 streams 3 more, 67 of 128.
    std::vector<std::uint32_t> mf(128, kFree);
    std::uint32_t at = 0;
    // The order m2, m3, mb is shared with the add calls below and with the start numbers 0, m2 and
    // m2 + m3 in the directory; all three places have to change together.
    for (std::int64_t n : {m2, m3, mb}) {
      for (std::int64_t k = 0; k < n; ++k, ++at) mf[at] = k + 1 < n ? at + 1 : kEnd;
    }
    for (auto e : mf) u32(minifat, e);
    auto add = [&](const bytes& b, std::int64_t n) {
      ministream.insert(ministream.end(), b.begin(), b.end());
      ministream.resize(ministream.size() + static_cast<std::size_t>(n * 64) - b.size(), 0);
    };
    if (m2) add(s2, m2);
    if (m3) add(s3, m3);
    if (mb) add(bytes(w.xls_buf.begin(), w.xls_buf.begin() + L), mb);
    // Fills the last regular sector. The root entry keeps the unrounded size, 64 bytes for each
    // mini sector used.
    ministream.resize(static_cast<std::size_t>(ceil_div(static_cast<std::int64_t>(ministream.size()), 512) * 512), 0);
  }

  // Directory.
  bytes dir;
  bytes clsid;
  excel_class(clsid, v8);
  const auto mini_bytes = static_cast<std::uint32_t>(64 * (m2 + m3 + mb));
  // The root's child is entry 2, whose left and right are 1 and 3. Compound file names sort by
  // length first, so the three streams stand in ascending order: 4, 8 and 19 characters for BIFF5,
  // 8, 19 and 27 for BIFF8. A renamed stream may need other links.
  dir_entry(dir, "Root Entry", 5, v8 ? 1 : 0, kFree, kFree, 2, &clsid, M ? ministream_sec : kFree, mini_bytes);
  dir_entry(dir, v8 ? "Workbook" : "Book", 2, v8 ? 1 : 0, kFree, kFree, kFree, nullptr,
            wb_mini ? static_cast<std::uint32_t>(m2 + m3) : data_start, static_cast<std::uint32_t>(L));
  // The start is a mini sector number when the stream is in the mini stream, otherwise a sector
  // number. The literal "\x01" "CompObj" is split because C is a hex digit and would be read as
  // part of the escape; the D of the next entry's name needs the same.
  dir_entry(dir, v8 ? "\x05SummaryInformation" : "\x01" "CompObj", 2, 1, 1, 3, kFree, nullptr, m2 ? 0 : s2_start,
            static_cast<std::uint32_t>(s2.size()));
  dir_entry(dir, v8 ? "\x05" "DocumentSummaryInformation" : "\x05SummaryInformation", 2, v8 ? 1 : 0, kFree, kFree,
            kFree, nullptr, m3 ? static_cast<std::uint32_t>(m2) : s3_start, static_cast<std::uint32_t>(s3.size()));

  // Header.
  bytes file(512, 0);
  const std::uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::copy(sig, sig + 8, file.begin());
  auto h16 = [&](std::size_t at, unsigned v) {
    file[at] = static_cast<std::uint8_t>(v);
    file[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  h16(0x18, 0x003E);
  h16(0x1A, 3);
  h16(0x1C, 0xFFFE);
  // The sizes are stored as powers of two: 9 stands for 512-byte sectors, 6 for 64-byte mini
  // sectors. The code above uses both sizes as plain numbers, so they cannot be changed here
  // alone.
  h16(0x1E, 9);
  h16(0x20, 6);
  put32(file, 0x2C, static_cast<std::uint32_t>(F));
  put32(file, 0x30, dir_sec);
  // The cutoff a reader uses to choose between mini stream and regular sectors; it must equal the
  // 4096 in small and wb_mini.
  put32(file, 0x38, 4096);
  put32(file, 0x3C, M ? minifat_sec : kFree);
  put32(file, 0x40, M ? 1 : 0);
  put32(file, 0x44, D ? difat_first : kEnd);
  put32(file, 0x48, static_cast<std::uint32_t>(D));
  for (std::size_t k = 0; k < 109; ++k) put32(file, 0x4C + 4 * k, k < fat_sec.size() ? fat_sec[k] : kFree);

  // Sectors in file order.
  auto append_sector = [&](const std::uint8_t* p, std::size_t n) {
    // Pads to a whole sector: 600 bytes get 424 zeros, while a multiple of 512 gets none because
    // of the outer remainder.
    file.insert(file.end(), p, p + n);
    file.resize(file.size() + (512 - n % 512) % 512, 0);
  };
  bytes fatbytes;
  for (auto e : fat) u32(fatbytes, e);
  bytes difat;
  for (std::int64_t j = 0; j < D; ++j) {
    for (std::int64_t k = 0; k < 127; ++k) {
      // The first 109 FAT sectors are named in the header, so DIFAT sector j begins with number
      // 109 + 127 * j.
      const std::int64_t f = 109 + 127 * j + k;
      u32(difat, f < F ? fat_sec[static_cast<std::size_t>(f)] : kFree);
    }
    u32(difat, j + 1 < D ? difat_first + static_cast<std::uint32_t>(j + 1) : kEnd);
  }
  // The first FAT sector stands alone in front as sector 0; the others follow the DIFAT sectors,
  // as numbered above.
  append_sector(fatbytes.data(), 512);
  append_sector(dir.data(), dir.size());
  if (M) append_sector(minifat.data(), minifat.size());
  if (M && !wb_mini) append_sector(ministream.data(), ministream.size());
  if (D) append_sector(difat.data(), difat.size());
  for (std::int64_t k = 1; k < F; ++k) append_sector(fatbytes.data() + 512 * k, 512);
  if (s2_sectors) append_sector(s2.data(), s2.size());
  if (s3_sectors) append_sector(s3.data(), s3.size());
  if (wb_mini) {
    append_sector(ministream.data(), ministream.size());
  } else {
    append_sector(w.xls_buf.data(), static_cast<std::size_t>(L));
  }
  return file;
}

// Returns 1 when the target has been written and 0 after a message; the two failures differ only
// in that message.
int xls_replace_target(const std::vector<std::uint8_t>& file, const std::string& path, LoadContext& ctx) {
  switch (write_whole_file(path, file.data(), file.size())) {
    case WholeWrite::written:
      return 1;
    case WholeWrite::not_opened:
      ctx.message(c_format("Write XLS File - could not open temporary Excel file %.100s\n", path.c_str()));
      return 0;
    case WholeWrite::not_written:
      ctx.message(c_format("Write XLS File - could not write %.100s\n", path.c_str()));
      return 0;
  }
  return 0;
}

namespace {

// A fault of the existing workbook: the message, the file named by the caller.
struct add_fault {
  std::string what;
};

std::uint32_t get16(const std::vector<std::uint8_t>& b, std::int64_t at) {
  // Offsets here come from the file being read, so each read is checked and a bad one ends the
  // whole operation through add_fault instead of reading past the vector.
  if (at < 0 || at + 2 > static_cast<std::int64_t>(b.size())) throw add_fault{"a field lies beyond the stream"};
  const auto k = static_cast<std::size_t>(at);
  return b[k] | (b[k + 1] << 8);
}
std::uint32_t get32(const std::vector<std::uint8_t>& b, std::int64_t at) {
  return get16(b, at) | (get16(b, at + 2) << 16);
}
// The read comes first because it throws on a bad position, whereas put32 would write without a
// check.
void set32(std::vector<std::uint8_t>& b, std::int64_t at, std::uint32_t v) {
  get32(b, at);  // bounds
  put32(b, static_cast<std::size_t>(at), v);
}

// The name rule: the last character runs through 1-9, A-Z, a-z.
char next_name_char(char c) {
  // The cycle has 61 characters: '9' goes to 'A', 'Z' to 'a' and 'z' back to '1'. Characters
  // beyond ASCII also give '1', whether char is signed (they are below '0') or not (they are above
  // 'y').
  if (c == ' ' || c <= '0' || c > 'y') return '1';
  if (c >= '9' && c < 'A') return 'A';
  if (c >= 'Z' && c < 'a') return 'a';
  return static_cast<char>(c + 1);
}

bool same_name(const std::string& a, const std::string& b, bool ignore_case) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (ignore_case) {
      // The cast to unsigned char is needed because tolower is undefined for negative values other
      // than EOF.
      x = static_cast<char>(std::tolower(static_cast<unsigned char>(x)));
      y = static_cast<char>(std::tolower(static_cast<unsigned char>(y)));
    }
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Loads the existing workbook and makes room for one more sheet: it adds a sheet entry to the
// globals, corrects the stored stream positions and leaves the stream in w.xls_buf with
// xls_buf_pos at its end, where the new sheet is to begin. t.file and t.entry are kept for
// xls_write_old_stream, which must run later. Returns 0 after a message on any failure.
int xls_prepare_add(xls_writer& w, xls_add_target& t, const sheet& s) {
  LoadContext& ctx = w.ctx;
  const char* name_c = t.path.c_str();
  std::vector<std::byte> raw;
  try {
    raw = read_whole_file(t.path, ctx);
  } catch (const FormatError&) {
    ctx.message(c_format("Write XLS File - could not open file %.100s\n", name_c));
    return 0;
  }
  static constexpr std::uint8_t kSig[6] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1};
  if (raw.size() < 8 || std::memcmp(raw.data(), kSig, 6) != 0) {
    // Of the failures in this function only this one also clears zks_add_to_excel.
    ctx.zks_add_to_excel = 0;
    ctx.message(c_format("Add to XLS File %.100s:\nnot an Excel workbook in a compound document.\n", name_c));
    return 0;
  }
  std::vector<std::uint8_t> stream;
  try {
    CompoundFile cf(raw, t.path);
    bool found = false;
    for (std::size_t k = 0; k < cf.entries().size(); ++k) {
      const CfbEntry& e = cf.entries()[k];
      // Entry 0 is the root and is skipped. The first match wins, and its name alone decides
      // between BIFF8 and BIFF5 for everything written afterwards.
      if (k > 0 && (e.name_is("Workbook") || e.name_is("Book"))) {
        w.xls_ver_97 = e.name_is("Workbook");
        t.entry = static_cast<std::uint32_t>(k);
        const auto b = cf.read_stream(e);
        const auto* p = reinterpret_cast<const std::uint8_t*>(b.data());
        stream.assign(p, p + b.size());
        found = true;
        break;
      }
    }
    if (!found) {
      ctx.message(c_format("%.100s: Excel File data stream not found in OLE2 file.\n", name_c));
      return 0;
    }
  } catch (const FormatError& e) {
    ctx.message(std::string(e.what()) + "\n");
    return 0;
  }
  w.xls_ver_2 = w.xls_ver_34 = false;
  ctx.library.xls_ver_97 = w.xls_ver_97;
  ctx.library.xls_out_ver_2 = ctx.library.xls_out_ver_34 = false;
  const auto L = static_cast<std::int64_t>(stream.size());
  // The length is rounded up to the next page, a full extra page when it is an exact multiple, and
  // that size is held against the limit.
  if ((L / kXlsPage + 1) * kXlsPage + 1 > kXlsAddStreamLimit) {
    ctx.message(c_format("Add to XLS File %.100s:\nExisting File size to large to ADD new pages.\n", name_c));
    return 0;
  }
  t.old_length = L;
  t.file.assign(reinterpret_cast<const std::uint8_t*>(raw.data()),
                reinterpret_cast<const std::uint8_t*>(raw.data()) + raw.size());

  // The new sheet's name, 12 characters.
  std::string name;
  // A name set in the context takes precedence over the sheet's own. Either is cut or padded with
  // spaces to exactly 12 characters, on which the fixed size of the new sheet entry depends.
  if (!ctx.zks_excel_sheet_name.view().empty()) {
    name = std::string(ctx.zks_excel_sheet_name.view().substr(0, 12));
  } else {
    name = s.sheet_name.view().empty() ? "Dromax Data" : std::string(s.sheet_name.view().substr(0, 12));
  }
  name.resize(12, ' ');

  // Walk the globals: positions to shift and the names in use.
  const bool v8 = w.xls_ver_97;
  // The new BOUNDSHEET record: 4 bytes of header, 4 of position, 2 of flags, 1 of name length and
  // 12 of name make 23; BIFF8 adds a byte of string flags.
  const std::int64_t bs_size = v8 ? 24 : 23;
  // A value of -1 means the record was not met; 0 would be a valid position.
  std::int64_t tabid_at = -1, tabid_ids = 0, sst_at = -1, extsst_at = -1, extsst_n = 0, last_bs_end = -1;
  std::vector<std::string> names;
  std::vector<std::int64_t> bs_fields;     // BOUNDSHEET position fields
  std::vector<std::int64_t> dbcell_fields;  // DBCELL position fields of INDEX records
  try {
    std::int64_t at = 0;
    while (at + 4 <= L) {
      const std::uint32_t type = get16(stream, at), len = get16(stream, at + 2);
      // Once this holds, the fields inside the record can be read; the walk ends at the EOF record
      // or at the end of the stream.
      if (at + 4 + len > L) throw add_fault{"a record of the workbook globals runs past the stream"};
      const std::int64_t body = at + 4;
      if (type == 0x000A) break;
      if (v8 && type == 0x013D) {
        tabid_at = at;
        tabid_ids = len / 2;
      } else if (v8 && type == 0x00FC) {
        sst_at = at;
      } else if (v8 && type == 0x00FF && len >= 2) {
        extsst_at = at;
        // After a 2-byte field come entries of 8 bytes, each starting with an absolute stream
        // position that has to move along with the shared strings.
        extsst_n = (len - 2) / 8;
      } else if (type == 0x0085) {
        if (len < (v8 ? 8u : 7u)) throw add_fault{"a sheet entry of the workbook is cut short"};
        const std::int64_t pos = get32(stream, body);
        // The position must lead to a BOF record. This confirms it as a real stream position
        // before it is put on the list for shifting.
        if (pos + 4 > L || get16(stream, pos) != 0x0809) {
          ctx.message(c_format("%.100s: Excel Read Error: Missing Begining of stream marker.\n", name_c));
          return 0;
        }
        const std::int64_t bof_len = get16(stream, pos + 2);
        const std::uint32_t sheet_type = bof_len >= 4 ? get16(stream, pos + 6) : 0;
        // In BIFF8 only worksheets are required to have an INDEX record right after their BOF, so
        // charts and other kinds pass without one; in BIFF5 every sheet must have it.
        if (!v8 || sheet_type == 0x0010) {
          const std::int64_t ix = pos + 4 + bof_len;
          if (ix + 4 > L || get16(stream, ix) != 0x020B) {
            ctx.message(c_format("%.100s: Excel Read Error: Missing Index record in sheet.\n", name_c));
            return 0;
          }
          const std::int64_t ix_len = get16(stream, ix + 2), fixed = v8 ? 16 : 12;
          if (ix_len < fixed || ix + 4 + ix_len > L) throw add_fault{"an INDEX record runs past the stream"};
          for (std::int64_t f = ix + 4 + fixed; f + 4 <= ix + 4 + ix_len; f += 4) {
            const std::int64_t db = get32(stream, f);
            // A zero names no row block and must stay zero, so it is not put on the list. The
            // other positions must lead to a DBCELL record, or the workbook is refused.
            if (db == 0) continue;
            if (db + 4 > L || get16(stream, db) != 0x00D7) throw add_fault{"an INDEX record points outside its rows"};
            dbcell_fields.push_back(f);
          }
        }
        bs_fields.push_back(body);
        const std::int64_t nlen = stream[static_cast<std::size_t>(body + 6)];
        const std::int64_t nat = body + (v8 ? 8 : 7);
        // The new name always has 12 characters, so only names of that length can clash with it;
        // others are not collected.
        if (nlen == 12 && nat + 12 <= body + len) {
          names.emplace_back(stream.begin() + nat, stream.begin() + nat + 12);
        }
        // After the walk this is the end of the last sheet entry, where the new one is inserted so
        // that it comes last.
        last_bs_end = at + 4 + len;
      }
      at += 4 + len;
    }
  } catch (const add_fault& f) {
    ctx.message(c_format("%.100s: ", name_c) + f.what + "\n");
    return 0;
  }
  if (last_bs_end < 0) {
    ctx.message(c_format("Add to XLS File %.100s:\nthe workbook has no sheet entry.\n", name_c));
    return 0;
  }
  // A name in use gets its last character changed (BIFF5: letter case
  // counts and the name changes once).
  for (int round = 0; round < 62; ++round) {
    const bool clash = std::any_of(names.begin(), names.end(),
                                   [&](const std::string& n) { return same_name(n, name, v8); });
    if (!clash) break;
    // A padded name ends in a space, which becomes '1' first. The 61 characters of the cycle are
    // all tried within the 62 rounds.
    name.back() = next_name_char(name.back());
    if (!v8) break;
  }
  if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return same_name(n, name, v8); })) {
    // Used when the last character alone could not free the name: "DD" and up to 8 digits of the
    // clock fit into 12 characters.
    name = c_format("DD%li", static_cast<long>(std::time(nullptr) % 100000000));
    name.resize(12, ' ');
  }
  // Hands the name actually used back through the context, where it replaces the one asked for.
  ctx.zks_excel_sheet_name = name;

  // Shift what lies after the insertions, then rebuild the stream.
  const bool has_tabid = tabid_at >= 0 && tabid_at < last_bs_end;
  const std::int64_t shift = bs_size + (has_tabid ? 2 : 0);
  // Gives the new place of a position within the globals: 2 more behind the start of TABID, and
  // the size of the sheet entry more from the insertion point on.
  auto moved = [&](std::int64_t p) {
    return p + (has_tabid && p > tabid_at ? 2 : 0) + (p >= last_bs_end ? bs_size : 0);
  };
  // Sheet positions are taken to lie behind both insertions and move by the full shift, 26 bytes
  // for BIFF8 with TABID. The writes here stand outside the try block, so a field may only be on
  // these lists if the walk has checked its bounds.
  for (std::int64_t f : bs_fields) set32(stream, f, static_cast<std::uint32_t>(get32(stream, f) + shift));
  for (std::int64_t f : dbcell_fields) set32(stream, f, static_cast<std::uint32_t>(get32(stream, f) + shift));
  if (sst_at >= 0 && extsst_at >= 0) {
    for (std::int64_t k = 0; k < extsst_n; ++k) {
      const std::int64_t f = extsst_at + 4 + 2 + 8 * k;
      const std::int64_t p = get32(stream, f);
      // Only positions between the SST and EXTSST records are moved; others do not point into the
      // shared strings and stay as they are.
      if (p > sst_at && p < extsst_at) set32(stream, f, static_cast<std::uint32_t>(moved(p)));
    }
  }
  bytes out;
  out.reserve(static_cast<std::size_t>(L + shift));
  std::int64_t from = 0;
  if (has_tabid) {
    out.insert(out.end(), stream.begin(), stream.begin() + tabid_at);
    u16(out, 0x013D);
    // The record grows by one 2-byte id. With three sheets its length goes from 6 to 8 and the new
    // id is 4.
    u16(out, static_cast<unsigned>((tabid_ids + 1) * 2));
    const std::int64_t len = get16(stream, tabid_at + 2);
    out.insert(out.end(), stream.begin() + tabid_at + 4, stream.begin() + tabid_at + 4 + len);
    u16(out, static_cast<unsigned>(tabid_ids + 1));
    from = tabid_at + 4 + len;
  }
  out.insert(out.end(), stream.begin() + from, stream.begin() + last_bs_end);
  u16(out, 0x0085);
  u16(out, static_cast<unsigned>(bs_size - 4));
  // The new sheet starts where the enlarged stream ends. This has to equal the xls_buf_pos set
  // below, or the entry would not lead to the sheet's BOF.
  u32(out, static_cast<std::uint32_t>(L + shift));
  u16(out, 0);
  u8(out, 12);
  if (v8) u8(out, 0);
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), stream.begin() + last_bs_end, stream.end());

  w.xls_stream_limit = kXlsAddStreamLimit;
  // The position is taken before the resize, since afterwards the size includes the empty room.
  // The buffer ends more than 8 pages past the old length.
  w.xls_buf_pos = static_cast<std::int64_t>(out.size());
  out.resize(static_cast<std::size_t>((L / kXlsPage + 9) * kXlsPage), 0);
  w.xls_buf = std::move(out);
  return 1;
}

// Replaces the workbook stream inside the image t.file: it frees the old sectors, takes new ones,
// then writes back the tables, header and directory fields, leaving other streams in place. t must
// come from xls_prepare_add and w.xls_buf hold the finished stream. On a return of 0 the image may
// be half changed and must not be written out.
int xls_write_old_stream(xls_writer& w, xls_add_target& t) {
  std::vector<std::uint8_t>& f = t.file;
  LoadContext& ctx = w.ctx;
  try {
    // A file whose last sector is cut short reads as if padded with zeros;
    // it is padded before it is parsed, so that a sector of it can be
    // written whole.
    if (f.size() >= 0x20) {
      const std::uint32_t shift = get16(f, 0x1E);
      const std::size_t sector = shift == 9 || shift == 12 ? std::size_t{1} << shift : 0;
      // The header takes one sector, so the rest is measured from there: 1300 bytes with 512-byte
      // sectors leave 276 over and get 236 zeros, 1536 in all.
      if (sector > 0 && f.size() > sector && (f.size() - sector) % sector != 0)
        f.resize(f.size() + sector - (f.size() - sector) % sector, 0);
    }
    const auto* p = reinterpret_cast<const std::byte*>(f.data());
    CompoundFile cf({p, f.size()}, t.path);
    const std::uint32_t page = cf.sector_size();
    const std::uint32_t per = page / 4;
    // The header fills one whole sector, so sector 0 starts at 512 or 4096.
    auto sector_at = [&](std::uint32_t s) { return static_cast<std::int64_t>(s + 1) * page; };
    // Growing f can move its storage. A pointer into f has to be fetched again after any call of
    // ensure or take_sector.
    auto ensure = [&](std::uint32_t s) {
      const auto end = static_cast<std::size_t>(sector_at(s) + page);
      if (f.size() < end) f.resize(end, 0);
    };

    // The FAT sectors in order (header entries, then the DIFAT chain).
    std::vector<std::uint32_t> fat_secs;
    const std::uint32_t nfat = get32(f, 0x2C);
    for (std::uint32_t k = 0; k < std::min<std::uint32_t>(nfat, 109); ++k) fat_secs.push_back(get32(f, 0x4C + 4 * k));
    std::vector<std::uint32_t> difat_secs;
    // Each DIFAT sector gives up to per - 1 numbers and its last slot names the next sector. The
    // walk stops when nfat numbers are known or the link is a mark.
    for (std::uint32_t d = get32(f, 0x44); fat_secs.size() < nfat && d < kDifatMark; d = get32(f, sector_at(d) + page - 4)) {
      if (difat_secs.size() > nfat) throw add_fault{"the DIFAT chain loops"};
      difat_secs.push_back(d);
      for (std::uint32_t k = 0; k + 1 < per && fat_secs.size() < nfat; ++k) fat_secs.push_back(get32(f, sector_at(d) + 4 * k));
    }
    // The table is a copy, and all changes go here. Its size is kept at per entries for each FAT
    // sector, which the write-back relies on when it indexes k * per + e.
    std::vector<std::uint32_t> fat = cf.fat();
    fat.resize(static_cast<std::size_t>(fat_secs.size()) * per, kFree);

    // A free sector: the first free FAT entry, else a new one past the end
    // (the FAT grows by a sector, which takes a place of its own).
    // Sectors are only freed before the first is taken, so the search can
    // go on from where the last one ended.
    std::uint32_t hint = 0;
    // The sector returned is already marked kEnd, so it is a complete chain until the caller links
    // it on. With a full table of 128 entries, sector 128 becomes the new FAT sector and the next
    // pass returns 129.
    auto take_sector = [&]() -> std::uint32_t {
      for (;;) {
        for (std::uint32_t k = hint; k < fat.size(); ++k) {
          if (fat[k] == kFree) {
            hint = k + 1;
            fat[k] = kEnd;
            ensure(k);
            return k;
          }
        }
        const auto s = static_cast<std::uint32_t>(fat.size());
        fat.resize(fat.size() + per, kFree);
        fat[s] = kFatMark;
        fat_secs.push_back(s);
        ensure(s);
      }
    };

    const CfbEntry& entry = cf.entries().at(t.entry);
    // The old stream and the new one are judged separately, as a stream that grows past the cutoff
    // moves from the mini stream to regular sectors.
    const bool was_mini = cf.in_mini_stream(entry.start, entry.size);
    const std::int64_t L = w.xls_buf_pos;
    const bool now_mini = L < static_cast<std::int64_t>(cf.mini_cutoff());
    std::uint32_t start = kEnd;

    // The mini FAT and the mini stream's sectors.
    std::vector<std::uint32_t> minifat_secs = get32(f, 0x3C) < kDifatMark ? cf.chain(get32(f, 0x3C)) : std::vector<std::uint32_t>{};
    std::vector<std::uint32_t> minifat;
    for (auto s : minifat_secs) {
      for (std::uint32_t k = 0; k < per; ++k) minifat.push_back(get32(f, sector_at(s) + 4 * k));
    }
    const CfbEntry& root = cf.entries().at(0);
    std::vector<std::uint32_t> ministream_secs = root.start < kDifatMark ? cf.chain(root.start) : std::vector<std::uint32_t>{};
    std::uint32_t root_size = root.size;
    bool mini_changed = false;

    // Free the old chain.
    if (was_mini) {
      std::uint32_t m = entry.start;
      // The end mark lies beyond the table and ends the walk; the step count ends it when the
      // chain runs in a circle.
      for (std::size_t steps = 0; m < minifat.size() && steps <= minifat.size(); ++steps) {
        const std::uint32_t next = minifat[m];
        minifat[m] = kFree;
        m = next;
      }
      mini_changed = true;
    } else {
      // Freed before anything is taken, so the new stream can use the old one's sectors again.
      for (auto s : cf.chain(entry.start)) fat[s] = kFree;
    }

    if (!now_mini) {
      // Regular sectors: chained in the order taken, the data written there.
      std::uint32_t prev = kEnd;
      for (std::int64_t at = 0; at < L; at += page) {
        // The sector is taken before f.data() is read below, because taking it may enlarge f.
        const std::uint32_t s = take_sector();
        if (prev == kEnd) {
          start = s;
        } else {
          fat[prev] = s;
        }
        prev = s;
        const std::int64_t n = std::min<std::int64_t>(page, L - at);
        std::memcpy(f.data() + sector_at(s), w.xls_buf.data() + at, static_cast<std::size_t>(n));
        // Clears the rest of the last sector, which may hold old data: 1100 bytes in 512-byte
        // sectors leave 76 in the third, followed by 436 zeros.
        std::memset(f.data() + sector_at(s) + n, 0, static_cast<std::size_t>(page - n));
      }
    } else {
      // Mini sectors: free ones first, then new ones at the end of the mini
      // stream, whose sectors and mini FAT grow as needed.
      mini_changed = true;
      std::uint32_t prev = kEnd;
      for (std::int64_t at = 0; at < L; at += 64) {
        std::uint32_t m = 0;
        while (m < minifat.size() && minifat[m] != kFree) ++m;
        if (m == minifat.size()) {
          // The mini FAT is full: another sector is added and m, the old size, becomes the first
          // of its free entries.
          const std::uint32_t s = take_sector();
          minifat_secs.push_back(s);  // chained when written back
          minifat.resize(minifat.size() + per, kFree);
        }
        minifat[m] = kEnd;
        if (prev == kEnd) {
          start = m;
        } else {
          minifat[prev] = m;
        }
        prev = m;
        // The mini stream must reach the end of mini sector m. With 512-byte sectors, m = 8 needs
        // 576 bytes and so a second sector.
        while (static_cast<std::int64_t>(ministream_secs.size()) * page < static_cast<std::int64_t>(m + 1) * 64) {
          const std::uint32_t s = take_sector();
          if (!ministream_secs.empty()) fat[ministream_secs.back()] = s;
          ministream_secs.push_back(s);
          // A sector taken again still has its old content, and only 64 bytes of it are about to
          // be written.
          std::memset(f.data() + sector_at(s), 0, page);
        }
        root_size = std::max<std::uint32_t>(root_size, (m + 1) * 64);
        const std::int64_t byte = static_cast<std::int64_t>(m) * 64;
        // Finds the regular sector that holds the mini sector: m = 19 lies at byte 1216, in the
        // third 512-byte sector at offset 192.
        const std::uint32_t sec = ministream_secs[static_cast<std::size_t>(byte / page)];
        ensure(sec);  // a sector of the old chain may lie past the file's end
        const std::int64_t n = std::min<std::int64_t>(64, L - at);
        std::uint8_t* dst = f.data() + sector_at(sec) + byte % page;
        std::memcpy(dst, w.xls_buf.data() + at, static_cast<std::size_t>(n));
        std::memset(dst + n, 0, static_cast<std::size_t>(64 - n));
      }
    }

    // DIFAT sectors when the FAT passes 109 sectors: the old ones reused,
    // more taken as needed (each may grow the FAT again).
    for (;;) {
      const std::size_t n = fat_secs.size();
      // Rounds up the FAT sectors beyond the 109 in the header over per - 1 numbers a sector: with
      // 512-byte sectors 110 need one, 237 need two.
      const std::size_t need = n <= 109 ? 0 : (n - 109 + per - 2) / (per - 1);
      if (difat_secs.size() >= need) {
        for (std::size_t k = need; k < difat_secs.size(); ++k) fat[difat_secs[k]] = kFree;
        difat_secs.resize(need);
        if (fat_secs.size() == n) break;
        continue;
      }
      // Taking this sector may add a FAT sector, so the need is worked out again on the next pass.
      const std::uint32_t s = take_sector();
      fat[s] = kDifatMark;
      difat_secs.push_back(s);
    }
    for (auto s : difat_secs) fat[s] = kDifatMark;

    // Write back: mini FAT, FAT, DIFAT, header, directory fields.
    if (mini_changed) {
      // The mini FAT's own sectors are linked here, which changes the FAT; this step has to come
      // before the FAT is written.
      for (std::size_t k = 0; k < minifat_secs.size(); ++k) {
        fat[minifat_secs[k]] = k + 1 < minifat_secs.size() ? minifat_secs[k + 1] : kEnd;
        ensure(minifat_secs[k]);
        for (std::uint32_t e = 0; e < per; ++e) put32(f, static_cast<std::size_t>(sector_at(minifat_secs[k]) + 4 * e), minifat[k * per + e]);
      }
      put32(f, 0x3C, minifat_secs.empty() ? kEnd : minifat_secs[0]);
      put32(f, 0x40, static_cast<std::uint32_t>(minifat_secs.size()));
    }
    // From here on fat and fat_secs must not change, since a sector taken later would be missing
    // from the file's tables.
    for (std::size_t k = 0; k < fat_secs.size(); ++k) {
      ensure(fat_secs[k]);
      for (std::uint32_t e = 0; e < per; ++e) put32(f, static_cast<std::size_t>(sector_at(fat_secs[k]) + 4 * e), fat[k * per + e]);
    }
    for (std::size_t j = 0; j < difat_secs.size(); ++j) {
      ensure(difat_secs[j]);
      const std::int64_t base = sector_at(difat_secs[j]);
      for (std::uint32_t k = 0; k + 1 < per; ++k) {
        // Continues after the 109 numbers in the header: with 512-byte sectors, DIFAT sector 1
        // starts at number 236.
        const std::size_t idx = 109 + j * (per - 1) + k;
        put32(f, static_cast<std::size_t>(base + 4 * k), idx < fat_secs.size() ? fat_secs[idx] : kFree);
      }
      put32(f, static_cast<std::size_t>(base + page - 4), j + 1 < difat_secs.size() ? difat_secs[j + 1] : kEnd);
    }
    put32(f, 0x2C, static_cast<std::uint32_t>(fat_secs.size()));
    for (std::size_t k = 0; k < 109; ++k) put32(f, 0x4C + 4 * k, k < fat_secs.size() ? fat_secs[k] : kFree);
    put32(f, 0x44, difat_secs.empty() ? kEnd : difat_secs[0]);
    put32(f, 0x48, static_cast<std::uint32_t>(difat_secs.size()));

    // The directory's chain is not touched by the changes above, so its old links still hold.
    const std::vector<std::uint32_t> dir = cf.chain(get32(f, 0x30));
    auto entry_at = [&](std::uint32_t e) {
      const std::uint32_t per_sector = page / 128;
      if (e / per_sector >= dir.size()) throw add_fault{"a directory entry lies beyond the directory"};
      // Entries take 128 bytes, four to a 512-byte sector: entry 5 is in the second directory
      // sector at offset 128.
      return sector_at(dir[e / per_sector]) + 128 * (e % per_sector);
    };
    // Only start and size change; the name and tree links stay. The start is a mini or a regular
    // sector number, and a reader tells which from the size and the cutoff.
    set32(f, entry_at(t.entry) + 116, start);
    set32(f, entry_at(t.entry) + 120, static_cast<std::uint32_t>(L));
    if (mini_changed) {
      set32(f, entry_at(0) + 116, ministream_secs.empty() ? kEnd : ministream_secs[0]);
      set32(f, entry_at(0) + 120, root_size);
    }
    // The file ends after its last sector in use.
    std::uint32_t last = 0;
    // FAT and DIFAT sectors carry marks other than kFree and so count as in use; only free sectors
    // at the tail are dropped.
    for (std::uint32_t k = 0; k < fat.size(); ++k) {
      if (fat[k] != kFree) last = k;
    }
    f.resize(static_cast<std::size_t>(sector_at(last) + page));
  } catch (const add_fault& e) {
    ctx.message(c_format("%.100s: ", t.path.c_str()) + e.what + "\n");
    return 0;
  } catch (const FormatError& e) {
    ctx.message(std::string(e.what()) + "\n");
    return 0;
  }
  return 1;
}

}  // namespace kavrel::datafiles
