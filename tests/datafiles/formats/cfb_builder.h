// Compound documents made for tests, written from the published layout of
// the container: a 512-byte header (padded to the sector size), the
// regular streams, the mini stream, the directory, the mini FAT, the FAT
// and, when the FAT needs more than the header's 109 entries, DIFAT
// sectors.  Streams below the cutoff (4096 bytes) go into the mini stream.
//
// The image keeps where each table lies, so that a test can damage one
// table and see what the reader makes of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavrel::datafiles::testing {

struct CfbStream {
  std::string name;  // ASCII, written as UTF-16LE
  std::vector<std::byte> data;
};

struct CfbOptions {
  unsigned sector_shift = 9;  // 9: 512-byte sectors; 12: 4096-byte sectors
  // Sectors left free before everything else, so that no table begins at
  // sector 0.
  std::uint32_t lead_free_sectors = 0;
};

struct CfbImage {
  std::vector<std::byte> bytes;
  std::uint32_t sector_size = 512;
  std::vector<std::uint32_t> fat;           // the FAT as written
  std::vector<std::uint32_t> fat_sectors;   // where the FAT lies
  std::vector<std::uint32_t> difat_sectors;
  std::uint32_t directory = 0;              // first directory sector
  std::uint32_t minifat = 0xFFFFFFFEu;      // first mini-FAT sector (end of chain: none)
  std::uint32_t ministream = 0xFFFFFFFEu;   // first sector of the mini stream
  std::vector<std::uint32_t> starts;        // each stream's first (mini) sector, in the order given

  // Byte offset of sector n.
  std::size_t sector_at(std::uint32_t n) const { return (static_cast<std::size_t>(n) + 1) * sector_size; }
  // Rewrites the FAT entry of sector n in the image (and in `fat`).
  void set_fat(std::uint32_t n, std::uint32_t value);
  // Rewrites a 16- or 32-bit little-endian field of the image.
  void put16(std::size_t at, std::uint16_t v);
  void put32(std::size_t at, std::uint32_t v);
  std::uint32_t get32(std::size_t at) const;
};

// The streams become directory entries 1, 2, ... in the order given.
CfbImage build_cfb(const std::vector<CfbStream>& streams, const CfbOptions& options = {});

// Helpers for writing fixtures byte by byte.
std::vector<std::byte> bytes_of(const std::string& text);
void append(std::vector<std::byte>& out, const std::string& text);
void append_u8(std::vector<std::byte>& out, std::uint8_t v);
void append_u16(std::vector<std::byte>& out, std::uint16_t v);
void append_i32(std::vector<std::byte>& out, std::int32_t v);
void append_u32(std::vector<std::byte>& out, std::uint32_t v);
void append_f32(std::vector<std::byte>& out, float v);
void append_f64(std::vector<std::byte>& out, double v);

}  // namespace kavrel::datafiles::testing
