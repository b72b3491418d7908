// Compound documents (the OLE2 container of office files) and the BIFF
// worksheet stream read from them.
//
// Three layers, each usable on its own:
//   CompoundFile   parses the container held in memory (header, DIFAT, FAT,
//                  directory, mini FAT, mini stream) and hands back any
//                  stream as its own byte vector.  Every chain is followed
//                  with a step limit and a visited set and every sector
//                  number is checked against the file, so a damaged
//                  container fails with a FormatError naming the file and
//                  what is wrong, in bounded time.
//   open_xls_file  chooses the stream a load reads: the Excel workbook
//                  ("Workbook", "Book"), a plain BIFF2-4 worksheet file, a
//                  section of a notebook, or the stream of another program
//                  (Minitab "Worksheet", Statistica "Contents", Quattro Pro,
//                  SigmaPlot), which hand_over_stream gives to its reader.
//   BiffCursor     reads a selected Excel stream: readb, readc (records
//                  continued in CONTINUE records) and get_abs_biff_page.
//
// Nothing is written to disk and nothing is kept between calls.  Before:
// the file's bytes (read_whole_file).  Leaves: the chosen stream, or why
// there is nothing to read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datafiles/core/reader.h"

namespace kavrel::datafiles {

struct LoadContext;

// Special FAT entries.
inline constexpr std::uint32_t kCfbFree = 0xFFFFFFFFu;
inline constexpr std::uint32_t kCfbEndOfChain = 0xFFFFFFFEu;
inline constexpr std::uint32_t kCfbFatSector = 0xFFFFFFFDu;
inline constexpr std::uint32_t kCfbDifatSector = 0xFFFFFFFCu;

// Largest stream a load accepts, unless the caller says otherwise.
inline constexpr std::uint64_t kXlsStreamLimit = 1'064'448'000;

// One directory entry as the selection rules use it.
struct CfbEntry {
  std::array<std::byte, 64> name{};  // UTF-16LE as stored
  std::uint32_t start = 0;           // first sector (or mini sector)
  std::uint32_t size = 0;            // low 32 bits of the size
  // The name's characters, each UTF-16 unit taken as one byte (for listings
  // and messages).
  std::string text() const;
  // Compares the first `n` bytes of the stored name with `ascii` written as
  // UTF-16LE followed by its terminating NUL (n may stop inside or before it).
  bool name_starts(std::string_view ascii, std::size_t n) const;
  // The whole name, terminating NUL included.
  bool name_is(std::string_view ascii) const { return name_starts(ascii, 2 * ascii.size() + 2); }
};

class CompoundFile {
 public:
  // Parses the header, the FAT (through the DIFAT) and the directory (at
  // most 32 sectors, as the library has always read it).  Throws
  // FormatError naming the file: a header cut short, a sector shift other
  // than 9 or 12, a mini-sector shift other than 6, a cutoff other than
  // 4096, a sector beyond the file, a chain that loops or runs longer than
  // the FAT, no FAT sector, a directory without its root entry.
  CompoundFile(std::span<const std::byte> file, std::string_view file_name);

  std::uint32_t sector_size() const { return page_; }
  std::uint32_t mini_sector_size() const { return spage_; }
  std::uint32_t mini_cutoff() const { return small_; }
  const std::vector<std::uint32_t>& fat() const { return fat_; }
  // Entry 0 is the root entry.
  const std::vector<CfbEntry>& entries() const { return entries_; }

  // Whether a stream of this start and size lies in the mini stream: the
  // size is below the cutoff or the start lies past the FAT.
  bool in_mini_stream(std::uint32_t start, std::uint32_t size) const;
  // The stream's bytes, size bytes exactly (the entry's size); throws
  // FormatError when its chain is damaged or ends short of the size.
  std::vector<std::byte> read_stream(std::uint32_t start, std::uint32_t size) const;
  // A stream (not in the mini stream) whose sectors follow each other in
  // the file, as the part of the file it is; empty for any other stream.
  std::span<const std::byte> stream_in_place(std::uint32_t start, std::uint32_t size) const;
  std::vector<std::byte> read_stream(const CfbEntry& e) const { return read_stream(e.start, e.size); }
  // The sectors of the FAT chain from `start`, in order (throws on a loop,
  // a chain longer than the FAT or a sector beyond the file).
  std::vector<std::uint32_t> chain(std::uint32_t start) const;
  // The bytes of the sectors listed (a short last sector of the file is
  // taken as it stands).
  std::vector<std::byte> sector_bytes(std::span<const std::uint32_t> sectors) const;
  // The sectors that begin a chain, ascending: neither free nor FAT sectors
  // nor the successor named by another entry.
  std::vector<std::uint32_t> chain_starts() const;

  std::string_view file_name() const { return name_; }

 private:
  [[noreturn]] void damaged(const std::string& what) const;
  std::span<const std::byte> sector(std::uint32_t n, const char* item) const;
  std::vector<std::uint32_t> follow(const std::vector<std::uint32_t>& table, std::uint32_t start, std::size_t limit,
                                    const char* item) const;
  std::vector<std::byte> mini_stream_bytes() const;

  std::span<const std::byte> file_;
  std::string name_;
  std::uint32_t page_ = 512, spage_ = 64, small_ = 4096;
  std::uint32_t n_fat_sectors_ = 0, dir_start_ = 0, minifat_start_ = 0, difat_start_ = 0;
  std::vector<std::uint32_t> fat_;
  std::vector<CfbEntry> entries_;
};

// What the container's directory selected.
enum class XlsStreamKind {
  none,        // nothing to read
  excel,       // a BIFF workbook or worksheet: read through BiffCursor
  quattro3,    // "PerfectOffice_MAIN"
  minitab,     // "Worksheet"
  quattro,     // "NativeContent_MAIN"
  statistica,  // "Contents"
  sigmaplot,   // a notebook section that is not a workbook
};

struct XlsOpenRequest {
  bool identify = false;            // stop after the directory scan
  std::string_view worksheet_name;  // chooses a notebook section by its number
  std::uint64_t stream_limit = kXlsStreamLimit;
  // An Excel stream that lies in the file as it stands may be read there
  // instead of copied: the file must then outlive the stream.
  bool may_refer_to_file = false;
};

struct XlsStream {
  XlsStreamKind kind = XlsStreamKind::none;
  // Why nothing is read (kind none).  `reported` when the message has
  // already gone to the library's messages.
  std::string why;
  bool reported = false;
  bool compound = false;  // false: a plain BIFF2-4 file
  bool ver_2 = false, ver_34 = false, ver_97 = false;
  bool small_pages = false;  // the stream lay in the mini stream
  // The stream from its first sector; reading begins at `start` (the BOF a
  // recovery found lies inside the first sector).  A plain BIFF file is its
  // own stream.
  std::vector<std::byte> bytes;
  std::size_t start = 0;
  std::uint32_t sector_size = 512;
  // When set (see XlsOpenRequest), the stream read in place in the file;
  // `bytes` is then empty.
  std::span<const std::byte> in_file;
  std::span<const std::byte> data() const { return in_file.empty() ? std::span<const std::byte>(bytes) : in_file; }
};

// Chooses the stream of a file held in memory.  `file_name` names the file
// in messages and marks a notebook candidate by its ".JNB" ending.  Damage
// to the container throws FormatError (naming the file); the Part's own
// refusals come back as kind none with their message.
XlsStream open_xls_file(std::span<const std::byte> file, std::string_view file_name, const XlsOpenRequest& request);

// Reads a stream of another program with its reader: Minitab and
// Statistica streams are parsed from memory, the compound file named in
// their messages; Quattro Pro and SigmaPlot go to their stubs.  The
// reader's result is passed on.
ReadResult hand_over_stream(const XlsStream& s, std::string_view file_name, LoadContext& ctx);

// The container step of file type 5 on its own (the Excel reader,
// xls_read.h, reads type 5 in the load): plain BIFF files and compound
// documents are opened and the streams of other programs read; an Excel
// workbook stream is left to the Excel reader, with a failure saying so.
ReadResult read_compound_file_into_sheet(std::span<const std::byte> bytes, std::string_view file_name,
                                         LoadContext& ctx);

// Sequential reading of a selected Excel stream; the stream must outlive
// the cursor.
class BiffCursor {
 public:
  explicit BiffCursor(const XlsStream& s);

  // Set by the Excel reader while it reads the characters of a string.
  bool xls_in_label = false;
  // Set when a read ran past the end of the stream.
  bool fault = false;

  // The next n bytes into `dest`, or skipped when `dest` is null.  0, or 1
  // with `fault` set when the stream ends first (nothing is delivered then).
  int readb(void* dest, std::int64_t n);
  // The next n bytes (n > 0) where they lie in the stream, which outlives
  // them; null with `fault` set when the stream ends first.
  const std::byte* take(std::int64_t n) {
    const auto un = static_cast<std::uint64_t>(n);
    if (n <= 0 || pos_ > data_.size() || un > data_.size() - pos_) {
      fault = true;
      return nullptr;
    }
    const std::byte* at = data_.data() + pos_;
    pos_ += static_cast<std::size_t>(un);
    return at;
  }
  // n bytes of the current record's body, crossing into CONTINUE records;
  // `pos` is the position in the body, `len` the body's length.  While
  // xls_in_label is set the bytes are characters delivered in the caller's
  // size (16-bit when `wide`).  0, or 1 on failure.
  int readc(void* dest, std::int64_t n, std::int64_t& pos, std::uint16_t& len, bool wide);
  // Positions the stream at a byte counted from its first sector.
  int get_abs_biff_page(std::uint64_t position);
  std::size_t tell() const { return pos_; }

 private:
  const XlsStream& s_;
  std::span<const std::byte> data_;  // s_.data()
  std::size_t pos_ = 0;
};

}  // namespace kavrel::datafiles
