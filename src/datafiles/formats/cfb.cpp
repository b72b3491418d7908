// Compound documents held in memory: the container's tables, the choice of
// the stream a load reads, and the BIFF cursor over an Excel stream.
//
// The container is read from the file's bytes as they stand; every sector
// number is checked against the file and every chain is followed at most
// once per sector, so a damaged file fails with a message saying what is
// wrong rather than looping or reading past its end.  Streams come back as
// vectors of their own; nothing is copied to a temporary file.
#include "datafiles/formats/cfb.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "datafiles/core/errors.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/messages.h"
#include "datafiles/formats/minitab.h"
#include "datafiles/formats/openfile.h"
#include "datafiles/formats/statistica6.h"

namespace kavrel::datafiles {
namespace {

constexpr std::size_t kHeaderSize = 512;
// The DIFAT entries held by the header itself: 109 numbers of 4 bytes from offset 0x4C end exactly
// at byte 512, the end of the header, so reading them needs no further bounds check.
constexpr std::size_t kHeaderDifat = 109;
constexpr std::size_t kEntrySize = 128;
// With 128-byte entries, 32 sectors give 128 entries at 512 bytes a sector and 1024 at 4096;
// entries beyond that are not looked at.
constexpr std::size_t kDirectorySectors = 32;
constexpr std::size_t kMaxSections = 100;

constexpr std::uint8_t kSignature[6] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1};
constexpr std::uint8_t kBof2[4] = {0x09, 0x00, 0x04, 0x00};
constexpr std::uint8_t kBof3[8] = {0x09, 0x02, 0x06, 0x00, 0x00, 0x00, 0x10, 0x00};
constexpr std::uint8_t kBof4[8] = {0x09, 0x04, 0x06, 0x00, 0x00, 0x00, 0x10, 0x00};
constexpr std::uint8_t kBof5[8] = {0x09, 0x08, 0x08, 0x00, 0x00, 0x05, 0x05, 0x00};
constexpr std::uint8_t kBof8[8] = {0x09, 0x08, 0x10, 0x00, 0x00, 0x06, 0x05, 0x00};

// Assembled byte by byte, low byte first, so neither the host's byte order nor alignment matters:
// bytes 01 02 00 00 give 513. Bounds are not checked here; the caller makes sure that four bytes
// from `off` exist.
std::uint32_t u32_at(std::span<const std::byte> b, std::size_t off) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | std::to_integer<std::uint32_t>(b[off + static_cast<std::size_t>(k)]);
  return v;
}

std::uint16_t u16_at(std::span<const std::byte> b, std::size_t off) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(b[off]) | (std::to_integer<unsigned>(b[off + 1]) << 8));
}

// Input too short to hold the pattern counts as no match, so callers may test files and streams of
// any length.
template <std::size_t N>
bool starts_with(std::span<const std::byte> b, const std::uint8_t (&pattern)[N], std::size_t at = 0) {
  if (b.size() < at + N) return false;
  return std::memcmp(b.data() + at, pattern, N) == 0;
}

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

}  // namespace

// ---- Directory entries ---------------------------------------------------------

std::string CfbEntry::text() const {
  std::string out;
  for (std::size_t k = 0; k + 1 < name.size(); k += 2) {
    const auto c = std::to_integer<unsigned>(name[k]) | (std::to_integer<unsigned>(name[k + 1]) << 8);
    if (c == 0) break;
    out += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return out;
}

// Compares raw bytes, not characters: `ascii` is widened to 16 bits a character and padded with
// zeros, and `n` counts bytes. A count of twice the length tests a prefix; one byte more also
// demands that the low byte after it is zero. With 23 for the 11 letters of JNBContents, a name
// going on with a digit is refused.
bool CfbEntry::name_starts(std::string_view ascii, std::size_t n) const {
  std::array<std::byte, 66> want{};
  for (std::size_t k = 0; k < ascii.size() && 2 * k + 1 < want.size(); ++k)
    want[2 * k] = static_cast<std::byte>(static_cast<unsigned char>(ascii[k]));
  n = std::min(n, name.size());
  return std::memcmp(name.data(), want.data(), n) == 0;
}

// ---- The container -------------------------------------------------------------

void CompoundFile::damaged(const std::string& what) const {
  throw FormatError(name_ + ": damaged compound document: " + what);
}

// The header takes up the first page, so sector n begins at (n + 1) * page_: with 512-byte pages
// sector 3 is at 2048. The sum is done in 64 bits because n can be any 32-bit value from the file.
// Only the last sector of a file may come back shorter than a page, so callers that need a whole
// one check its size.
std::span<const std::byte> CompoundFile::sector(std::uint32_t n, const char* item) const {
  const std::uint64_t at = (static_cast<std::uint64_t>(n) + 1) * page_;
  if (n >= kCfbDifatSector || at >= file_.size())
    damaged(std::string(item) + " names sector " + std::to_string(n) + ", which lies beyond the end of the file");
  return file_.subspan(static_cast<std::size_t>(at), std::min<std::uint64_t>(page_, file_.size() - at));
}

// The order is fixed: the page size is needed before sector() can be called, the FAT before the
// directory chain can be followed, and the directory before the root entry can be checked. Each
// stage throws on bad input, so a constructed object has a FAT and at least a root entry.
CompoundFile::CompoundFile(std::span<const std::byte> file, std::string_view file_name)
    : file_(file), name_(file_name) {
  if (file.size() < kHeaderSize)
    damaged("the header is cut short (" + std::to_string(file.size()) + " of its 512 bytes)");
  if (!starts_with(file, kSignature)) damaged("the signature is missing");
  const std::uint16_t shift = u16_at(file, 0x1E);
  const std::uint16_t mini_shift = u16_at(file, 0x20);
  if (shift != 9 && shift != 12) damaged("sector shift " + std::to_string(shift) + " (9 or 12 expected)");
  if (mini_shift != 6) damaged("mini-sector shift " + std::to_string(mini_shift) + " (6 expected)");
  page_ = 1u << shift;
  spage_ = 1u << mini_shift;
  small_ = u32_at(file, 0x38);
  if (small_ != 4096) damaged("mini-stream cutoff " + std::to_string(small_) + " (4096 expected)");
  n_fat_sectors_ = u32_at(file, 0x2C);
  dir_start_ = u32_at(file, 0x30);
  minifat_start_ = u32_at(file, 0x3C);
  difat_start_ = u32_at(file, 0x44);

  // A file of 1537 bytes with 512-byte pages has 3 sectors, the last of a single byte; with 1536
  // bytes it has 2. Any number that sector() accepts is below this count, which is what allows it
  // to index `seen` below.
  const std::uint64_t file_sectors = (file.size() - 1) / page_;  // sectors that begin inside the file
  if (n_fat_sectors_ > file_sectors)
    damaged("the header counts " + std::to_string(n_fat_sectors_) + " FAT sectors in a file of " +
            std::to_string(file_sectors) + " sectors");

  // The FAT's sectors: the header's DIFAT entries, then the DIFAT sectors.
  std::vector<std::uint32_t> fat_sectors;
  for (std::size_t k = 0; k < std::min<std::size_t>(n_fat_sectors_, kHeaderDifat); ++k) {
    const std::uint32_t s = u32_at(file, 0x4C + 4 * k);
    if (s == kCfbFree) break;
    fat_sectors.push_back(s);
  }
  // The DIFAT sectors are consulted only when all 109 header entries were in use; a free entry
  // among those has already ended the list.
  if (n_fat_sectors_ > kHeaderDifat && fat_sectors.size() == kHeaderDifat) {
    std::size_t wanted = n_fat_sectors_ - kHeaderDifat;
    std::vector<bool> seen(static_cast<std::size_t>(file_sectors), false);
    std::uint32_t d = difat_start_;
    // The last 4 bytes of a DIFAT sector name the next one, so a 512-byte sector lists 127 FAT
    // sectors and a 4096-byte one 1023.
    const std::size_t per = page_ / 4 - 1;
    while (wanted > 0 && d < kCfbDifatSector) {
      // sector() has to come before the `seen` test: it refuses a number beyond the file, which
      // would otherwise index past the end of `seen`.
      const auto sec = sector(d, "the DIFAT");
      if (sec.size() < page_) damaged("DIFAT sector " + std::to_string(d) + " is cut short");
      if (seen[d]) damaged("the DIFAT chain loops back to sector " + std::to_string(d));
      seen[d] = true;
      bool ended = false;
      for (std::size_t k = 0; k < per && wanted > 0; ++k) {
        const std::uint32_t s = u32_at(sec, 4 * k);
        if (s == kCfbFree) {
          ended = true;
          break;
        }
        fat_sectors.push_back(s);
        --wanted;
      }
      if (ended) break;
      d = u32_at(sec, 4 * per);
    }
  }
  if (fat_sectors.empty()) damaged("the header lists no FAT sector");

  // The FAT sectors are joined in list order, so an entry's index is the number of the sector it
  // describes and its value the next sector of the chain. With 512-byte pages, sector 300 is
  // described by entry 44 of the third FAT sector. A short FAT sector would shift or lose entries,
  // hence the check for whole ones.
  fat_.reserve(fat_sectors.size() * (page_ / 4));
  for (std::uint32_t s : fat_sectors) {
    const auto sec = sector(s, "the DIFAT");
    if (sec.size() < page_) damaged("FAT sector " + std::to_string(s) + " is cut short");
    for (std::size_t k = 0; k < page_ / 4; ++k) fat_.push_back(u32_at(sec, 4 * k));
  }

  // The directory: its chain while the sector lies within the FAT, at most
  // 32 sectors.
  std::vector<std::byte> dir;
  std::vector<bool> seen(fat_.size(), false);
  std::uint32_t d = dir_start_;
  // An end marker or any other number outside the FAT ends the directory quietly, and so does the
  // sector limit; only a loop or a sector beyond the file is an error.
  for (std::size_t n = 0; n < kDirectorySectors && d < fat_.size(); ++n) {
    if (seen[d]) damaged("the directory chain loops back to sector " + std::to_string(d));
    seen[d] = true;
    const auto sec = sector(d, "the directory chain");
    dir.insert(dir.end(), sec.begin(), sec.end());
    d = fat_[d];
  }
  // An entry cut off by the end of the file is dropped, since only complete 128-byte records are
  // taken.
  for (std::size_t at = 0; at + kEntrySize <= dir.size(); at += kEntrySize) {
    CfbEntry e;
    std::memcpy(e.name.data(), dir.data() + at, e.name.size());
    const std::span<const std::byte> rec(dir.data() + at, kEntrySize);
    e.start = u32_at(rec, 0x74);
    e.size = u32_at(rec, 0x78);
    entries_.push_back(e);
  }
  if (entries_.empty()) damaged("the directory is empty");
  const CfbEntry& root = entries_.front();
  // Besides the full name, a root whose name is the single character 0x52 is accepted, with its
  // two bytes in either order.
  const bool root_ok = root.name_starts("Root Entry", 20) ||
                       (std::to_integer<int>(root.name[0]) == 0 && std::to_integer<int>(root.name[1]) == 0x52 &&
                        std::to_integer<int>(root.name[2]) == 0 && std::to_integer<int>(root.name[3]) == 0) ||
                       (std::to_integer<int>(root.name[0]) == 0x52 && std::to_integer<int>(root.name[1]) == 0 &&
                        std::to_integer<int>(root.name[2]) == 0 && std::to_integer<int>(root.name[3]) == 0);
  if (!root_ok) damaged("the directory does not begin with the root entry");
}

// Follows a chain through `table`, which may be the FAT or the mini FAT, and returns its sector
// numbers in order. The chain must end with the end marker: a free entry, a number outside the
// table, a repeat or more than `limit` sectors throws. An end marker given as `start` is refused
// too, so the result is never empty.
std::vector<std::uint32_t> CompoundFile::follow(const std::vector<std::uint32_t>& table, std::uint32_t start,
                                                std::size_t limit, const char* item) const {
  std::vector<std::uint32_t> out;
  std::vector<bool> seen(table.size(), false);
  std::uint32_t s = start;
  while (true) {
    if (s >= table.size())
      damaged(std::string("the chain of ") + item + " names " + (s >= kCfbDifatSector ? hex(s) : std::to_string(s)) +
              ", which lies outside its table");
    if (seen[s]) damaged(std::string("the chain of ") + item + " loops back to " + std::to_string(s));
    if (out.size() >= limit) damaged(std::string("the chain of ") + item + " is longer than its table allows");
    seen[s] = true;
    out.push_back(s);
    const std::uint32_t next = table[s];
    if (next == kCfbEndOfChain) break;
    s = next;
  }
  return out;
}

std::vector<std::uint32_t> CompoundFile::chain(std::uint32_t start) const {
  std::vector<std::uint32_t> out = follow(fat_, start, fat_.size(), "a stream");
  // The FAT may describe more sectors than the file has, so a number valid in the table is still
  // tested against the file; the returned spans are not needed.
  for (std::uint32_t s : out) sector(s, "a stream's chain");
  return out;
}

std::vector<std::byte> CompoundFile::sector_bytes(std::span<const std::uint32_t> sectors) const {
  std::vector<std::byte> out;
  out.reserve(sectors.size() * page_);
  // Sectors that follow each other in the file are copied as one run.
  std::size_t k = 0;
  while (k < sectors.size()) {
    const auto first = sector(sectors[k], "a stream's chain");
    std::size_t bytes = first.size();
    ++k;
    // The run grows while the next number is one higher and all sectors so far were whole: 7, 8,
    // 9, 20 is copied as one block of three and one of one. Calling sector() for each member
    // checks it against the file, which keeps the block inside the file's bytes.
    while (k < sectors.size() && sectors[k] == sectors[k - 1] + 1 && bytes % page_ == 0) {
      bytes += sector(sectors[k], "a stream's chain").size();
      ++k;
    }
    out.insert(out.end(), first.data(), first.data() + bytes);
  }
  return out;
}

// The cutoff itself belongs to the ordinary sectors: 4095 bytes lie in the mini stream, 4096 do
// not. The answer decides whether `start` is a mini sector number or a sector number, so all
// readers of a stream have to ask here.
bool CompoundFile::in_mini_stream(std::uint32_t start, std::uint32_t size) const {
  return size < small_ || start > fat_.size();
}

std::vector<std::byte> CompoundFile::mini_stream_bytes() const {
  if (minifat_start_ == 0 || minifat_start_ >= fat_.size()) damaged("the mini FAT is missing");
  // The mini stream is itself an ordinary chain, and the root entry's start names its first
  // sector.
  return sector_bytes(chain(entries_.front().start));
}

// Returns exactly `size` bytes or throws. Both branches gather whole sectors, and the surplus of
// the last one is cut off at the end: 5000 bytes in 512-byte sectors take 10 sectors, 5120 bytes,
// of which 120 are dropped.
std::vector<std::byte> CompoundFile::read_stream(std::uint32_t start, std::uint32_t size) const {
  std::vector<std::byte> out;
  if (in_mini_stream(start, size)) {
    if (minifat_start_ == 0 || minifat_start_ >= fat_.size()) damaged("the mini FAT is missing");
    const std::vector<std::byte> minifat_bytes = sector_bytes(chain(minifat_start_));
    std::vector<std::uint32_t> minifat(minifat_bytes.size() / 4);
    for (std::size_t k = 0; k < minifat.size(); ++k) minifat[k] = u32_at(minifat_bytes, 4 * k);
    const std::vector<std::byte> mini = mini_stream_bytes();
    // A stream in the mini stream is shorter than the cutoff: its chain
    // holds at most cutoff / mini-sector-size sectors.
    const std::vector<std::uint32_t> mini_chain = follow(minifat, start, small_ / spage_, "a mini stream");
    for (std::uint32_t m : mini_chain) {
      // Mini sectors are counted from the start of the mini stream with no header before them, so
      // mini sector 5 covers bytes 320 to 383.
      const std::uint64_t at = static_cast<std::uint64_t>(m) * spage_;
      if (at + spage_ > mini.size())
        damaged("mini sector " + std::to_string(m) + " lies beyond the end of the mini stream");
      out.insert(out.end(), mini.begin() + static_cast<std::ptrdiff_t>(at),
                 mini.begin() + static_cast<std::ptrdiff_t>(at + spage_));
    }
  } else {
    std::vector<std::uint32_t> sectors;
    std::vector<bool> seen(fat_.size(), false);
    std::uint64_t held = 0;
    std::uint32_t s = start;
    // Only the sectors the size needs; the rest of the chain is not looked at.
    while (held < size) {
      if (s >= fat_.size()) {
        // An early end marker is not reported here; the size check after both branches does it and
        // can say how many bytes there were.
        if (s == kCfbEndOfChain) break;
        damaged("the chain of a stream names " + (s >= kCfbDifatSector ? hex(s) : std::to_string(s)) +
                ", which lies outside the FAT");
      }
      if (seen[s]) damaged("the chain of a stream loops back to sector " + std::to_string(s));
      seen[s] = true;
      held += sector(s, "a stream's chain").size();
      sectors.push_back(s);
      s = fat_[s];
    }
    out = sector_bytes(sectors);
  }
  if (out.size() < size)
    damaged("a stream of " + std::to_string(size) + " bytes ends after " + std::to_string(out.size()));
  out.resize(size);
  return out;
}

// Gives a view into the file when the stream's sectors follow one another, and an empty span
// otherwise, which callers take as a request to use read_stream. The view is valid only as long as
// the file's bytes are.
std::span<const std::byte> CompoundFile::stream_in_place(std::uint32_t start, std::uint32_t size) const {
  if (in_mini_stream(start, size)) return {};
  // Anything irregular is left to read_stream, which says what is wrong.
  std::uint64_t held = 0;
  std::uint32_t s = start;
  // For 5000 bytes from sector 7 with 512-byte pages, the chain has to run 7, 8 and so on to 16;
  // the view then starts at byte 4096. Whole pages are counted here, so a last sector cut short by
  // the end of the file is caught by the size test below.
  for (std::uint32_t expected = start; held < size; ++expected) {
    if (s >= fat_.size() || s != expected) return {};
    held += page_;
    s = fat_[s];
  }
  const std::uint64_t at = (static_cast<std::uint64_t>(start) + 1) * page_;
  if (at > file_.size() || size > file_.size() - at) return {};
  return file_.subspan(static_cast<std::size_t>(at), size);
}

// A chain starts at a sector in use that no other entry points to. A table of 1, 2, end, free
// gives just sector 0. Sectors that form a closed loop are all pointed to and give no start.
std::vector<std::uint32_t> CompoundFile::chain_starts() const {
  const std::size_t n = fat_.size();
  std::vector<bool> out_of_play(n, false), referenced(n, false);
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t e = fat_[k];
    if (e == kCfbFree || e == kCfbFatSector) out_of_play[k] = true;
    else if (e < n) referenced[e] = true;
  }
  std::vector<std::uint32_t> starts;
  for (std::size_t k = 0; k < n; ++k)
    if (!out_of_play[k] && !referenced[k]) starts.push_back(static_cast<std::uint32_t>(k));
  return starts;
}

// ---- Choosing the stream ----------------------------------------------------------

namespace {

// `reported` says that the user has already been given the message; hand_over_stream passes it on
// in the result.
XlsStream nothing(std::string why, bool reported = false) {
  XlsStream s;
  s.why = std::move(why);
  s.reported = reported;
  return s;
}

bool ends_with_jnb(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  for (char& c : tail) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return tail == ".JNB";
}

// A data section of a notebook; `workbook` decides whether it goes to the Excel reader or the
// SigmaPlot one.
struct Section {
  std::uint32_t start;
  std::uint32_t size;
  bool workbook;
};

// The chain from `start` as far as it is whole; the bytes of its sectors.
std::vector<std::byte> chain_as_far_as_whole(const CompoundFile& cf, std::uint32_t start) {
  std::vector<std::uint32_t> sectors;
  std::vector<bool> seen(cf.fat().size(), false);
  std::uint32_t s = start;
  while (s < cf.fat().size() && !seen[s]) {
    seen[s] = true;
    sectors.push_back(s);
    s = cf.fat()[s];
  }
  // Sectors beyond the file end the chain there.
  std::vector<std::byte> out;
  for (std::uint32_t k : sectors) {
    try {
      const std::vector<std::byte> b = cf.sector_bytes(std::span<const std::uint32_t>(&k, 1));
      out.insert(out.end(), b.begin(), b.end());
    } catch (const FormatError&) {
      break;
    }
  }
  return out;
}

}  // namespace

// Picks the stream in directory order, reads it, and for Excel checks that it begins with a BOF
// record. Unsuitable content comes back as kind none with a reason, while a damaged container
// throws FormatError from CompoundFile.
XlsStream open_xls_file(std::span<const std::byte> file, std::string_view file_name, const XlsOpenRequest& request) {
  if (file.empty()) return nothing("the file is empty");

  if (!starts_with(file, kSignature)) {
    XlsStream s;
    if (starts_with(file, kBof3) || starts_with(file, kBof4)) {
      s.ver_34 = true;
    } else if (starts_with(file, kBof2)) {
      s.ver_34 = true;
      s.ver_2 = true;
    } else {
      return nothing("neither a compound document nor a BIFF2-4 worksheet file");
    }
    s.kind = XlsStreamKind::excel;
    if (request.may_refer_to_file) s.in_file = file;
    else s.bytes.assign(file.begin(), file.end());
    return s;
  }

  const CompoundFile cf(file, file_name);
  const std::vector<CfbEntry>& dir = cf.entries();
  bool notebook_candidate = ends_with_jnb(file_name);
  bool notebook = false;
  std::vector<Section> sections;
  XlsStream s;
  s.compound = true;
  s.sector_size = cf.sector_size();
  const CfbEntry* selected = nullptr;
  // Entry 0 is the root, so the search starts at 1. The first entry that matches wins, except in a
  // notebook, where the loop runs on to collect all sections.
  for (std::size_t i = 1; i < dir.size() && !selected; ++i) {
    const CfbEntry& e = dir[i];
    // A Workbook entry is a notebook section when the file name ends in .JNB or a JNBContents
    // entry came before it; otherwise it is an ordinary Excel 97 stream.
    if (e.name_starts("JNBContents", 23) || (notebook_candidate && e.name_is("Workbook"))) {
      notebook = true;
      notebook_candidate = true;
      if (e.size != 0 && e.start <= 0x6FFFFFFFu && sections.size() < kMaxSections)
        sections.push_back({e.start, e.size, e.name_is("Workbook")});
      continue;
    }
    if (notebook) continue;
    if (e.name_is("Book")) {
      // Only the entry directly after Book is looked at; if it is Workbook, Book is passed over
      // and the next round selects the newer stream.
      if (i + 1 < dir.size() && dir[i + 1].name_is("Workbook")) {
        std::fputs("This file contains an Excel 95 AND an Excel 97 data stream\nReading the Excel 97 Data stream\n",
                   stdout);
        std::fflush(stdout);
        continue;
      }
      s.kind = XlsStreamKind::excel;
      selected = &e;
    } else if (e.name_is("Workbook")) {
      s.kind = XlsStreamKind::excel;
      s.ver_97 = true;
      selected = &e;
    } else if (e.name_starts("PerfectOffice_MAIN", 36)) {
      s.kind = XlsStreamKind::quattro3;
      selected = &e;
    } else if (e.name_is("Worksheet")) {
      s.kind = XlsStreamKind::minitab;
      selected = &e;
    } else if (e.name_is("WorksheetData")) {
      myperror("Sorry, Minitab 14 files not supported.\n");
      return nothing("Sorry, Minitab 14 files not supported.", true);
    } else if (e.name_starts("NativeContent_MAIN", 36)) {
      s.kind = XlsStreamKind::quattro;
      selected = &e;
    } else if (e.name_is("Contents")) {
      s.kind = XlsStreamKind::statistica;
      selected = &e;
    }
  }
  if (request.identify) {
    if (!selected) s.kind = XlsStreamKind::none;
    return s;
  }

  std::uint32_t start = 0, size = 0;
  if (notebook) {
    if (sections.empty()) {
      myperror("No Data Sections found in SigmaPlot Notebook\n");
      return nothing("No Data Sections found in SigmaPlot Notebook", true);
    }
    std::size_t pick = 0;
    if (sections.size() > 1 && !request.worksheet_name.empty()) {
      // The worksheet name is read as a section number counted from 1 and held within the list:
      // with three sections, "2" picks the second, "7" the last, and text that is not a number the
      // first.
      const long k = std::atol(std::string(request.worksheet_name).c_str());
      if (k < 2) pick = 0;
      else if (static_cast<unsigned long>(k) >= sections.size()) pick = sections.size() - 1;
      else pick = static_cast<std::size_t>(k) - 1;
    }
    start = sections[pick].start;
    size = sections[pick].size;
    if (sections[pick].workbook) {
      s.kind = XlsStreamKind::excel;
      s.ver_97 = true;
    } else {
      s.kind = XlsStreamKind::sigmaplot;
    }
  } else {
    if (!selected) return nothing("the compound document holds no stream this library reads");
    start = selected->start;
    size = selected->size;
  }
  if (size == 0 || size == 0xFFFFFFFFu) {
    s.kind = XlsStreamKind::none;
    s.why = "the selected stream is empty";
    return s;
  }
  if (size > request.stream_limit) {
    myperror("Error: Data space required exceeds Kavrel capabilities!\n");
    return nothing("Error: Data space required exceeds Kavrel capabilities!", true);
  }
  s.small_pages = cf.in_mini_stream(start, size);
  // Only an Excel stream may stay a view, because hand_over_stream gives the other readers
  // `bytes`, which would then be empty.
  if (request.may_refer_to_file && s.kind == XlsStreamKind::excel) s.in_file = cf.stream_in_place(start, size);
  if (s.in_file.empty()) s.bytes = cf.read_stream(start, size);
  if (s.kind != XlsStreamKind::excel) return s;

  // An Excel stream begins with its BOF; when it does not, the chains of
  // the file are searched for one.
  if (s.ver_97 ? starts_with(s.data(), kBof8) : starts_with(s.data(), kBof5)) return s;
  s.in_file = {};
  // What the search finds comes from ordinary sector chains, even if the selected stream lay in
  // the mini stream; get_abs_biff_page goes by this flag.
  s.small_pages = false;
  for (std::uint32_t c : cf.chain_starts()) {
    const std::vector<std::byte> bytes = chain_as_far_as_whole(cf, c);
    for (const auto* bof : {&kBof5, &kBof8}) {
      const auto at = std::search(bytes.begin(), bytes.end(), reinterpret_cast<const std::byte*>(*bof),
                                  reinterpret_cast<const std::byte*>(*bof) + 8);
      if (at == bytes.end()) continue;
      const std::size_t p = static_cast<std::size_t>(at - bytes.begin());
      // The copy begins at the boundary of the sector that holds the BOF, and `start` is the
      // distance to it: a BOF at 1300 with 512-byte sectors gives a copy from 1024 and a start of
      // 276.
      const std::size_t first = p / cf.sector_size() * cf.sector_size();
      s.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(first), bytes.end());
      s.start = p - first;
      return s;
    }
  }
  s.kind = XlsStreamKind::none;
  s.bytes.clear();
  s.why = "the workbook stream does not begin with its BOF record, and no chain holds one";
  return s;
}

// Passes the stream to the reader for its kind. For the Quattro and SigmaPlot kinds the file name
// is set first, before the reader runs. Kind none becomes a failure that carries the reason found
// by open_xls_file.
ReadResult hand_over_stream(const XlsStream& s, std::string_view file_name, LoadContext& ctx) {
  switch (s.kind) {
    case XlsStreamKind::minitab:
      return read_mtw_worksheet_stream(s.bytes, file_name, ctx);
    case XlsStreamKind::statistica:
      return read_statistica6_contents_stream(s.bytes, file_name, ctx);
    case XlsStreamKind::quattro3:
      zks_set_wb3_file(file_name);
      return read_wq1_into_sheet(s.bytes, file_name, ctx);
    case XlsStreamKind::quattro:
      zks_set_qpw_file(file_name);
      return read_qpw_into_sheet(s.bytes, file_name, ctx);
    case XlsStreamKind::sigmaplot:
      zks_set_sigmaplot_file(file_name);
      return read_sigmaplot_into_sheet(s.bytes, file_name, ctx);
    case XlsStreamKind::excel:
      return ReadResult::failure(file_name, "an Excel workbook stream, which only the Excel reader reads");
    case XlsStreamKind::none:
      break;
  }
  ReadResult r = ReadResult::failure(file_name, s.why.empty() ? "nothing to read" : s.why);
  r.reported = s.reported;
  return r;
}

ReadResult read_compound_file_into_sheet(std::span<const std::byte> bytes, std::string_view file_name,
                                         LoadContext& ctx) {
  XlsOpenRequest request;
  request.worksheet_name = ctx.worksheet_name.view();
  // The stream is a temporary that lives until this statement ends, so its bytes last for the
  // whole of the reader's run.
  return hand_over_stream(open_xls_file(bytes, file_name, request), file_name, ctx);
}

// ---- The BIFF cursor ----------------------------------------------------------------

BiffCursor::BiffCursor(const XlsStream& s) : s_(s), data_(s.data()), pos_(s.start) {}

// Reads all n bytes or none: on a short stream the position stays put, `fault` is set and 1 is
// returned. A null `dest` skips the bytes, and n of zero or less succeeds without moving.
// Comparing n with what is left, rather than adding it to the position, cannot overflow.
int BiffCursor::readb(void* dest, std::int64_t n) {
  if (n <= 0) return 0;
  const auto un = static_cast<std::uint64_t>(n);
  if (pos_ > data_.size() || un > data_.size() - pos_) {
    fault = true;
    return 1;
  }
  if (dest) std::memcpy(dest, data_.data() + pos_, static_cast<std::size_t>(un));
  pos_ += static_cast<std::size_t>(un);
  return 0;
}

// Reads n bytes of a record's body, going on into continuation records as needed. `pos` and `len`
// describe the current record and are replaced when a new one begins. With len 100, pos 90 and n
// 30, ten bytes are read, then a 4-byte record head, then twenty more, leaving pos at 20, or at 21
// inside a label. A bad continuation returns 1 without setting `fault`.
int BiffCursor::readc(void* dest, std::int64_t n, std::int64_t& pos, std::uint16_t& len, bool wide) {
  auto* out = static_cast<unsigned char*>(dest);
  if (n <= 0) return 0;
  // A read that ends exactly at the record's end stops here; the next record's head is consumed
  // only once another byte is wanted.
  if (pos + n <= static_cast<std::int64_t>(len)) {
    if (readb(out, n)) return 1;
    pos += n;
    return 0;
  }
  const std::int64_t r = static_cast<std::int64_t>(len) - pos;
  if (r > 0) {
    if (readb(out, r)) return 1;
    if (out) out += r;
    n -= r;
  }
  std::uint8_t head[4];
  if (readb(head, 2)) return 1;
  if ((head[0] | (head[1] << 8)) != 60) {
    myperror("Invalid continuation record in Excel file.\n");
    return 1;
  }
  if (readb(head + 2, 2)) return 1;
  len = static_cast<std::uint16_t>(head[2] | (head[3] << 8));
  if (len == 0) {
    myperror("Invalid continuation record in Excel file.\n");
    return 1;
  }
  // Outside a label the data simply goes on. Inside one, each continuation begins with an option
  // byte giving the character width of its part, which counts towards `pos`.
  if (!xls_in_label) {
    pos = 0;
    return readc(out, n, pos, len, wide);
  }
  std::uint8_t option = 0;
  if (readb(&option, 1)) return 1;
  pos = 1;
  if (wide && option == 0) {
    // The rest continues in 8-bit characters: read half as many bytes and
    // widen them in place.
    const std::int64_t half = n / 2;
    if (readc(out, half, pos, len, false)) return 1;
    if (out)
      for (std::int64_t k = half - 1; k >= 0; --k) {
        out[2 * k] = out[k];
        out[2 * k + 1] = 0;
      }
    return 0;
  }
  if (!wide && option == 1) {
    // The rest continues in 16-bit characters: keep their low bytes.
    std::vector<unsigned char> both(static_cast<std::size_t>(2 * n));
    if (readc(both.data(), 2 * n, pos, len, true)) return 1;
    if (out)
      for (std::int64_t k = 0; k < n; ++k) out[k] = both[static_cast<std::size_t>(2 * k)];
    return 0;
  }
  return readc(out, n, pos, len, wide);
}

// The position counts from the start of the stream's data, not from `start`. The end itself is
// accepted, and for a mini stream so is a position beyond it; the next readb then fails and sets
// `fault`.
int BiffCursor::get_abs_biff_page(std::uint64_t position) {
  if (!s_.small_pages && position > data_.size()) return 1;
  pos_ = static_cast<std::size_t>(position);
  return 0;
}

}  // namespace kavrel::datafiles
