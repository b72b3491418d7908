// The test builder of compound documents (see cfb_builder.h).
#include "cfb_builder.h"

#include <algorithm>
#include <cstring>

namespace kavrel::datafiles::testing {
namespace {

// Lays out a compound document in memory as a list of equal-sized sectors with a FAT vector that
// grows in step, so that entry n describes sector n. build_cfb appends the stream chains, then the
// tables that need their start numbers, and last the FAT and DIFAT sectors, whose count depends on
// what came before. The header goes in front at the end. The CfbImage methods patch the finished
// bytes in place, and the append helpers write little-endian values to a growing buffer.
constexpr std::uint32_t kFree = 0xFFFFFFFFu;
constexpr std::uint32_t kEnd = 0xFFFFFFFEu;
constexpr std::uint32_t kFatMark = 0xFFFFFFFDu;
constexpr std::uint32_t kDifatMark = 0xFFFFFFFCu;
constexpr std::uint32_t kNoStream = 0xFFFFFFFFu;
constexpr std::size_t kCutoff = 4096;
constexpr std::size_t kMini = 64;

// Writes the low n bytes of v, lowest first, over bytes that must already exist: nothing here
// grows the vector or checks the range.
void put(std::vector<std::byte>& b, std::size_t at, std::uint64_t v, int n) {
  for (int k = 0; k < n; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<std::byte>((v >> (8 * k)) & 0xFF);
}

// Rounds up, so ceil_div(513, 512) is 2; an a of 0 gives 0.
std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

}  // namespace

void CfbImage::put16(std::size_t at, std::uint16_t v) { put(bytes, at, v, 2); }
// Changes only the bytes: a FAT entry written this way leaves the `fat` copy as it was, unlike
// set_fat.
void CfbImage::put32(std::size_t at, std::uint32_t v) { put(bytes, at, v, 4); }
std::uint32_t CfbImage::get32(std::size_t at) const {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | std::to_integer<std::uint32_t>(bytes[at + static_cast<std::size_t>(k)]);
  return v;
}

// With 512-byte sectors a FAT sector holds 128 entries, so n = 130 falls in fat_sectors[1] at byte
// 8.
void CfbImage::set_fat(std::uint32_t n, std::uint32_t value) {
  const std::size_t per = sector_size / 4;
  fat[n] = value;
  put32(sector_at(fat_sectors[n / per]) + 4 * (n % per), value);
}

CfbImage build_cfb(const std::vector<CfbStream>& streams, const CfbOptions& options) {
  CfbImage img;
  const std::size_t page = std::size_t{1} << options.sector_shift;
  const std::size_t per = page / 4;
  img.sector_size = static_cast<std::uint32_t>(page);

  // Sector plan: lead free sectors, regular streams, mini stream,
  // directory, mini FAT, then FAT and DIFAT.
  std::vector<std::vector<std::byte>> sectors;  // contents of each sector
  std::vector<std::uint32_t> fat;
  // Appends data as consecutive sectors and returns the number of the first. 5000 bytes in
  // 512-byte sectors take 10: nine entries name the next sector and the tenth holds kEnd. Empty
  // data still gets one sector, so the returned number names a real one.
  const auto add_chain = [&](const std::vector<std::byte>& data) -> std::uint32_t {
    const std::size_t n = std::max<std::size_t>(1, ceil_div(data.size(), page));
    const auto first = static_cast<std::uint32_t>(sectors.size());
    for (std::size_t k = 0; k < n; ++k) {
      std::vector<std::byte> s(page, std::byte{0});
      const std::size_t from = k * page;
      if (from < data.size()) std::memcpy(s.data(), data.data() + from, std::min(page, data.size() - from));
      sectors.push_back(std::move(s));
      fat.push_back(k + 1 < n ? first + static_cast<std::uint32_t>(k + 1) : kEnd);
    }
    return first;
  };
  for (std::uint32_t k = 0; k < options.lead_free_sectors; ++k) {
    sectors.emplace_back(page, std::byte{0});
    fat.push_back(kFree);
  }

  std::vector<std::byte> mini;
  std::vector<std::uint32_t> minifat;
  img.starts.resize(streams.size());
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const auto& d = streams[i].data;
    // The start number counts sectors here, but 64-byte mini sectors in the other branch.
    if (d.size() >= kCutoff) {
      img.starts[i] = add_chain(d);
    } else {
      const std::size_t n = ceil_div(d.size(), kMini);
      const auto first = static_cast<std::uint32_t>(minifat.size());
      // An empty stream owns no mini sector, so it gets the end mark and adds nothing to the mini
      // FAT.
      img.starts[i] = n ? first : kEnd;
      for (std::size_t k = 0; k < n; ++k) minifat.push_back(k + 1 < n ? first + static_cast<std::uint32_t>(k + 1) : kEnd);
      std::vector<std::byte> padded = d;
      // Padding keeps the next stream on a 64-byte boundary, in step with minifat: 100 bytes take
      // 2 mini sectors, or 128 bytes.
      padded.resize(n * kMini, std::byte{0});
      mini.insert(mini.end(), padded.begin(), padded.end());
    }
  }
  if (!mini.empty()) img.ministream = add_chain(mini);

  // Directory: the root, then one entry per stream, linked as a chain of
  // right siblings under the root.
  std::vector<std::byte> dir(ceil_div((streams.size() + 1) * 128, page) * page, std::byte{0});
  const auto entry = [&](std::size_t e, const std::string& name, std::uint8_t type, std::uint32_t right,
                         std::uint32_t child, std::uint32_t start, std::uint64_t size) {
    const std::size_t at = e * 128;
    for (std::size_t k = 0; k < name.size() && k < 31; ++k) put(dir, at + 2 * k, static_cast<unsigned char>(name[k]), 2);
    // The length is in bytes and counts the terminating zero: "Book" gives 2 * (4 + 1) = 10.
    put(dir, at + 64, 2 * (std::min<std::size_t>(name.size(), 31) + 1), 2);
    dir[at + 66] = static_cast<std::byte>(type);
    dir[at + 67] = std::byte{1};
    put(dir, at + 68, kNoStream, 4);
    put(dir, at + 72, right, 4);
    put(dir, at + 76, child, 4);
    put(dir, at + 0x74, start, 4);
    put(dir, at + 0x78, size, 8);
  };
  // Rounding to whole sectors can leave spare entries. Their links are set to no stream because a
  // zero would name entry 0, the root.
  for (std::size_t e = streams.size() + 1; e < dir.size() / 128; ++e) {
    put(dir, e * 128 + 68, kNoStream, 4);
    put(dir, e * 128 + 72, kNoStream, 4);
    put(dir, e * 128 + 76, kNoStream, 4);
  }
  // The root's start and size describe the mini stream, so this must follow the add_chain call for
  // mini.
  entry(0, "Root Entry", 5, kNoStream, streams.empty() ? kNoStream : 1, img.ministream,
        mini.size());
  for (std::size_t i = 0; i < streams.size(); ++i)
    entry(i + 1, streams[i].name, 2, i + 2 <= streams.size() ? static_cast<std::uint32_t>(i + 2) : kNoStream,
          kNoStream, img.starts[i], streams[i].data.size());
  img.directory = add_chain(dir);

  if (!minifat.empty()) {
    std::vector<std::byte> mf(ceil_div(minifat.size() * 4, page) * page, std::byte{0xFF});
    for (std::size_t k = 0; k < minifat.size(); ++k) put(mf, 4 * k, minifat[k], 4);
    img.minifat = add_chain(mf);
  }

  // FAT and DIFAT sectors: enough to cover every sector, themselves
  // included.
  const std::size_t used = sectors.size();
  std::size_t nfat = 1, ndifat = 0;
  // The FAT also needs entries for its own sectors and the DIFAT's, so the count is raised until
  // it fits. With 512-byte sectors, 127 used sectors need 1 FAT sector (128 >= 127 + 1), while 128
  // need 2.
  while (true) {
    ndifat = nfat > 109 ? ceil_div(nfat - 109, per - 1) : 0;
    if (nfat * per >= used + nfat + ndifat) break;
    ++nfat;
  }
  for (std::size_t k = 0; k < nfat; ++k) {
    img.fat_sectors.push_back(static_cast<std::uint32_t>(sectors.size()));
    sectors.emplace_back(page, std::byte{0});
    fat.push_back(kFatMark);
  }
  for (std::size_t k = 0; k < ndifat; ++k) {
    img.difat_sectors.push_back(static_cast<std::uint32_t>(sectors.size()));
    sectors.emplace_back(page, std::byte{0xFF});
    fat.push_back(kDifatMark);
  }
  // The loop above made nfat * per at least fat.size(), so this cuts nothing off and only fills
  // the tail with free marks.
  fat.resize(nfat * per, kFree);
  for (std::size_t k = 0; k < fat.size(); ++k) put(sectors[img.fat_sectors[k / per]], 4 * (k % per), fat[k], 4);
  for (std::size_t k = 109; k < nfat; ++k) {
    // The header lists FAT sectors 0 to 108. A DIFAT sector keeps its last slot for the link, so
    // with 512-byte sectors it holds 127 numbers, and k = 236 opens the second one.
    const std::size_t d = (k - 109) / (per - 1), slot = (k - 109) % (per - 1);
    put(sectors[img.difat_sectors[d]], 4 * slot, img.fat_sectors[k], 4);
  }
  for (std::size_t d = 0; d < ndifat; ++d)
    put(sectors[img.difat_sectors[d]], 4 * (per - 1), d + 1 < ndifat ? img.difat_sectors[d + 1] : kEnd, 4);
  img.fat = fat;

  // The header.
  std::vector<std::byte> head(page, std::byte{0});
  const std::uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(head.data(), sig, 8);
  put(head, 0x18, 0x3E, 2);
  put(head, 0x1A, options.sector_shift == 12 ? 4 : 3, 2);
  put(head, 0x1C, 0xFFFE, 2);
  put(head, 0x1E, options.sector_shift, 2);
  put(head, 0x20, 6, 2);
  put(head, 0x28, options.sector_shift == 12 ? ceil_div(dir.size(), page) : 0, 4);
  put(head, 0x2C, nfat, 4);
  put(head, 0x30, img.directory, 4);
  put(head, 0x38, kCutoff, 4);
  put(head, 0x3C, minifat.empty() ? kEnd : img.minifat, 4);
  put(head, 0x40, minifat.empty() ? 0 : ceil_div(minifat.size() * 4, page), 4);
  put(head, 0x44, ndifat ? img.difat_sectors[0] : kEnd, 4);
  put(head, 0x48, ndifat, 4);
  for (std::size_t k = 0; k < 109; ++k) put(head, 0x4C + 4 * k, k < nfat ? img.fat_sectors[k] : kFree, 4);

  img.bytes = std::move(head);
  // Sector n lands at (n + 1) * page because the header was padded to a whole page; sector_at
  // relies on this.
  for (const auto& s : sectors) img.bytes.insert(img.bytes.end(), s.begin(), s.end());
  return img;
}

std::vector<std::byte> bytes_of(const std::string& text) {
  std::vector<std::byte> out;
  append(out, text);
  return out;
}
void append(std::vector<std::byte>& out, const std::string& text) {
  for (char c : text) out.push_back(static_cast<std::byte>(static_cast<unsigned char>(c)));
}
void append_u8(std::vector<std::byte>& out, std::uint8_t v) { out.push_back(static_cast<std::byte>(v)); }
void append_u16(std::vector<std::byte>& out, std::uint16_t v) {
  for (int k = 0; k < 2; ++k) out.push_back(static_cast<std::byte>((v >> (8 * k)) & 0xFF));
}
void append_u32(std::vector<std::byte>& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::byte>((v >> (8 * k)) & 0xFF));
}
void append_i32(std::vector<std::byte>& out, std::int32_t v) { append_u32(out, static_cast<std::uint32_t>(v)); }
void append_f32(std::vector<std::byte>& out, float v) {
  std::uint32_t u;
  std::memcpy(&u, &v, 4);
  append_u32(out, u);
}
// The low half goes first, so the eight bytes are little-endian: 1.0 ends in F0 3F.
void append_f64(std::vector<std::byte>& out, double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, 8);
  append_u32(out, static_cast<std::uint32_t>(u));
  append_u32(out, static_cast<std::uint32_t>(u >> 32));
}

}  // namespace kavrel::datafiles::testing
