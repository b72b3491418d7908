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

#include "datafiles/core/cformat.h"
#include "datafiles/core/errors.h"
#include "datafiles/core/files.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/formats/xls_write/xls_write.h"

namespace kavrel::datafiles {
namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kFree = 0xFFFFFFFFu, kEnd = 0xFFFFFFFEu, kFatMark = 0xFFFFFFFDu, kDifatMark = 0xFFFFFFFCu;

void u8(bytes& b, unsigned v) { b.push_back(static_cast<std::uint8_t>(v)); }
void u16(bytes& b, unsigned v) {
  u8(b, v & 0xFF);
  u8(b, (v >> 8) & 0xFF);
}
void u32(bytes& b, std::uint32_t v) {
  u16(b, v & 0xFFFF);
  u16(b, v >> 16);
}
void put32(bytes& b, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
}
void guid(bytes& b, std::uint32_t d1, unsigned d2, unsigned d3, std::initializer_list<unsigned> d4) {
  u32(b, d1);
  u16(b, d2);
  u16(b, d3);
  for (unsigned x : d4) u8(b, x);
}
void lpstr(bytes& b, const std::string& s) {  // length with NUL, text, padding to 4
  u32(b, static_cast<std::uint32_t>(s.size() + 1));
  b.insert(b.end(), s.begin(), s.end());
  u8(b, 0);
  while (b.size() % 4) u8(b, 0);
}

void summary_fmtid(bytes& b) { guid(b, 0xF29F85E0, 0x4FF9, 0x1068, {0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9}); }
void docsummary_fmtid(bytes& b) { guid(b, 0xD5CDD502, 0x2E9C, 0x101B, {0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE}); }
void excel_class(bytes& b, bool v8) {
  guid(b, v8 ? 0x00020820 : 0x00020810, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46});
}

// A property set of one section from (id, typed value) pairs.
bytes property_set(std::uint32_t system, bool zero_class, void (*fmtid)(bytes&),
                   const std::vector<std::pair<std::uint32_t, bytes>>& props, std::size_t total) {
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
  std::size_t offset = 8 + 8 * props.size();
  bytes table, values;
  for (const auto& [id, value] : props) {
    u32(table, id);
    u32(table, static_cast<std::uint32_t>(offset + values.size()));
    values.insert(values.end(), value.begin(), value.end());
  }
  u32(section, static_cast<std::uint32_t>(offset + values.size()));
  u32(section, static_cast<std::uint32_t>(props.size()));
  section.insert(section.end(), table.begin(), table.end());
  section.insert(section.end(), values.begin(), values.end());
  b.insert(b.end(), section.begin(), section.end());
  b.resize(std::max(total, b.size()), 0);
  return b;
}

bytes typed(unsigned type, const std::function<void(bytes&)>& value) {
  bytes b;
  u32(b, type);
  value(b);
  while (b.size() % 4) u8(b, 0);
  return b;
}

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

bytes summary_biff5() { return property_set(0x00023303, false, summary_fmtid, {}, 56); }

bytes summary_biff8() {
  std::time_t now = xls_creation_time_override;
  if (now == 0) now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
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

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

}  // namespace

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
  const auto small = [](std::int64_t n) { return n < 4096 ? ceil_div(n, 64) : 0; };
  const std::int64_t m2 = small(static_cast<std::int64_t>(s2.size()));
  const std::int64_t m3 = small(static_cast<std::int64_t>(s3.size()));
  const bool wb_mini = L < 4096;
  const std::int64_t mb = wb_mini ? ceil_div(L, 64) : 0;
  const bool M = m2 + m3 + mb > 0;
  const std::int64_t S = wb_mini ? ceil_div(64 * (m2 + m3 + mb), 512) : ceil_div(L, 512);
  const std::int64_t s2_sectors = m2 ? 0 : ceil_div(static_cast<std::int64_t>(s2.size()), 512);
  const std::int64_t s3_sectors = m3 ? 0 : ceil_div(static_cast<std::int64_t>(s3.size()), 512);
  // FAT and DIFAT sectors: enough entries for every sector of the file,
  // the FAT's and DIFAT's own included.
  const std::int64_t fixed = 1 + (M ? 1 + (wb_mini ? 0 : 1) : 0) + s2_sectors + s3_sectors + S;
  std::int64_t F = M ? (S + 3) / 127 + 1 : (S + 17) / 127 + 1;
  auto difat_count = [](std::int64_t f) { return f <= 109 ? std::int64_t{0} : (f - 109) / 127 + 1; };
  while (128 * F < F + difat_count(F) + fixed) ++F;
  const std::int64_t D = difat_count(F);

  // Sector numbers in file order.
  std::uint32_t next = 0;
  std::vector<std::uint32_t> fat_sec(static_cast<std::size_t>(F));
  fat_sec[0] = next++;
  const std::uint32_t dir_sec = next++;
  std::uint32_t minifat_sec = kEnd, ministream_sec = kEnd;
  if (M) {
    minifat_sec = next++;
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
  if (wb_mini) ministream_sec = data_start;

  // FAT.
  std::vector<std::uint32_t> fat(static_cast<std::size_t>(F * 128), kFree);
  for (auto s : fat_sec) fat[s] = kFatMark;
  for (std::int64_t k = 0; k < D; ++k) fat[difat_first + static_cast<std::uint32_t>(k)] = kDifatMark;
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
    std::vector<std::uint32_t> mf(128, kFree);
    std::uint32_t at = 0;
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
    ministream.resize(static_cast<std::size_t>(ceil_div(static_cast<std::int64_t>(ministream.size()), 512) * 512), 0);
  }

  // Directory.
  bytes dir;
  bytes clsid;
  excel_class(clsid, v8);
  const auto mini_bytes = static_cast<std::uint32_t>(64 * (m2 + m3 + mb));
  dir_entry(dir, "Root Entry", 5, v8 ? 1 : 0, kFree, kFree, 2, &clsid, M ? ministream_sec : kFree, mini_bytes);
  dir_entry(dir, v8 ? "Workbook" : "Book", 2, v8 ? 1 : 0, kFree, kFree, kFree, nullptr,
            wb_mini ? static_cast<std::uint32_t>(m2 + m3) : data_start, static_cast<std::uint32_t>(L));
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
  h16(0x1E, 9);
  h16(0x20, 6);
  put32(file, 0x2C, static_cast<std::uint32_t>(F));
  put32(file, 0x30, dir_sec);
  put32(file, 0x38, 4096);
  put32(file, 0x3C, M ? minifat_sec : kFree);
  put32(file, 0x40, M ? 1 : 0);
  put32(file, 0x44, D ? difat_first : kEnd);
  put32(file, 0x48, static_cast<std::uint32_t>(D));
  for (std::size_t k = 0; k < 109; ++k) put32(file, 0x4C + 4 * k, k < fat_sec.size() ? fat_sec[k] : kFree);

  // Sectors in file order.
  auto append_sector = [&](const std::uint8_t* p, std::size_t n) {
    file.insert(file.end(), p, p + n);
    file.resize(file.size() + (512 - n % 512) % 512, 0);
  };
  bytes fatbytes;
  for (auto e : fat) u32(fatbytes, e);
  bytes difat;
  for (std::int64_t j = 0; j < D; ++j) {
    for (std::int64_t k = 0; k < 127; ++k) {
      const std::int64_t f = 109 + 127 * j + k;
      u32(difat, f < F ? fat_sec[static_cast<std::size_t>(f)] : kFree);
    }
    u32(difat, j + 1 < D ? difat_first + static_cast<std::uint32_t>(j + 1) : kEnd);
  }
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

int xls_replace_target(const std::vector<std::uint8_t>& file, const std::string& path, LoadContext& ctx) {
  std::unique_ptr<AtomicOutput> out;
  try {
    out = std::make_unique<AtomicOutput>(std::filesystem::path(path));
  } catch (const OutputError&) {
    ctx.message(c_format("Write XLS File - could not open temporary Excel file %.100s\n", path.c_str()));
    return 0;
  }
  try {
    out->write(file.data(), file.size());
    out->commit();
  } catch (const OutputError& e) {
    ctx.message(c_format("Write XLS File - could not write %.100s\n", path.c_str()));
    return 0;
  }
  return 1;
}

}  // namespace kavrel::datafiles
