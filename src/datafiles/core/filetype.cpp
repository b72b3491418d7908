// File-type detection: the ordered tests on a file's first bytes.
//
// The tests run on a zero-filled copy of the head with one spare byte, so a
// test may look at any offset below kFileTypeProbe whatever the file's
// length; a short file simply reads zeros there.  The order of the tests
// matters: several formats share leading bytes, and the first test that
// matches decides.
#include "datafiles/core/filetype.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

namespace kavrel::datafiles {
namespace {

using Head = std::array<std::uint8_t, kFileTypeProbe + 1>;

bool bytes_at(const Head& h, std::size_t at, std::initializer_list<int> want) {
  std::size_t i = at;
  for (int w : want) {
    // The bound is tested before the byte is read, so a pattern running past the head fails
    // instead of reading beyond it.
    if (i >= h.size() || h[i] != static_cast<std::uint8_t>(w)) return false;
    ++i;
  }
  return true;
}

// There is no bound check here: callers must keep `to` inside the head.
bool zeros(const Head& h, std::size_t from, std::size_t to) {  // inclusive
  for (std::size_t i = from; i <= to; ++i)
    if (h[i] != 0) return false;
  return true;
}

// The text at `at`, exactly or ignoring case.
bool text_at(const Head& h, std::size_t at, std::string_view text, bool ignore_case = false) {
  if (at + text.size() > h.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto a = static_cast<unsigned char>(h[at + i]);
    const auto b = static_cast<unsigned char>(text[i]);
    if (ignore_case ? std::tolower(a) != std::tolower(b) : a != b) return false;
  }
  return true;
}

bool ends_with(std::string_view path, std::string_view ending) {
  if (path.size() < ending.size()) return false;
  const std::string_view tail = path.substr(path.size() - ending.size());
  for (std::size_t i = 0; i < ending.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(tail[i])) != std::tolower(static_cast<unsigned char>(ending[i])))
      return false;
  return true;
}

bool in(int v, int lo, int hi) { return v >= lo && v <= hi; }

// The last test: a text file shows only printable bytes, tabs, form feeds
// and line ends in its first 55 bytes; the zero that follows a short file's
// bytes counts as its end only when a line end came before it.
int text_test(const Head& h) {
  // "ab\n" passes, since the zero after it follows a line end; "ab" alone fails, since its zero
  // counts as a control byte. Any earlier line end will do, not just one directly before the zero.
  // 55 acceptable bytes without a line end also pass.
  bool line_end = false;
  for (std::size_t i = 0; i <= 54; ++i) {
    const int c = h[i];
    if (c == '\n' || c == '\r') {
      line_end = true;
    } else if (c == 0 && line_end) {
      return kTextFileType;
    } else if ((c < 0x20 && c != '\t' && c != '\f') || c > 0x7F) {
      return kUnknownFileType;
    }
  }
  return kTextFileType;
}

}  // namespace

int detect_file_type(std::span<const std::byte> head, std::string_view path) {
  Head h{};
  // The cap leaves the spare last byte zero even for a longer head.
  const std::size_t n = std::min(head.size(), kFileTypeProbe);
  for (std::size_t i = 0; i < n; ++i) h[i] = static_cast<std::uint8_t>(head[i]);
  auto ext = [&](std::string_view e) { return ends_with(path, e); };

  if (bytes_at(h, 0, {0x44, 0x4D, 0x57, 0x01, 0x44, 0x42, 0x42, 0x00})) return kDmwFileType;
  // The sheet file's magic numbers of versions 1-3, in either byte order.
  for (std::array<int, 4> m : {std::array<int, 4>{0x03, 0x87, 0x2D, 0x03}, {0x14, 0xAE, 0x2D, 0x03},
                               {0x51, 0x50, 0x3E, 0x03}}) {
    // The second pattern is the first reversed: 03 87 2D 03 is also accepted as 03 2D 87 03.
    if (bytes_at(h, 0, {m[0], m[1], m[2], m[3]}) || bytes_at(h, 0, {m[3], m[2], m[1], m[0]})) return kDmsFileType;
  }
  if (h[0] == 0 && text_at(h, 1, "S data") && h[7] == 1) return 13;
  if (bytes_at(h, 0, {0x4B, 0x06, 0x1E, 0, 0, 0, 0, 0})) return 21;
  if (bytes_at(h, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0})) return 18;
  // Two bytes are a weak mark, so this test also needs the name's ending, and the next two need
  // further bytes of the head.
  if (bytes_at(h, 0, {0xDA, 0xDA}) && ext(".dht")) return 18;
  if (bytes_at(h, 0, {0xDD, 0xDD}) && bytes_at(h, 8, {0x86, 0x00})) return 18;
  if (bytes_at(h, 0, {0xDA, 0xEE}) && zeros(h, 3, 7)) return 18;
  if (bytes_at(h, 0, {0xDD, 0xEE, 0x86, 0x00})) return 18;
  if (bytes_at(h, 0, {0, 0, 0, 0, 0xCA, 0xCA, 0xCA, 0xEE})) return 18;
  if (h[5] == 0) {
    for (std::string_view v : {"3.00/EM", "3.00/EV", "4.00/EM", "4.00/EV"})
      if (text_at(h, 6, v)) return 16;
  }
  // A file of at most 11 bytes that starts with four zeros matches here, because the missing bytes
  // 11 to 14 read as zero. Later tests on heads starting with four zeros see only files with
  // something in bytes 11 to 14.
  if (zeros(h, 0, 3) && zeros(h, 11, 14)) return 20;
  if (bytes_at(h, 0, {0x00, 0x00, 0x02, 0x00})) {
    // These formats share their first four bytes; bytes 4 and 5 separate them, and any other pair
    // there gives 2.
    const bool wq1 = bytes_at(h, 4, {0x20, 0x51}) || bytes_at(h, 4, {0x01, 0x10}) || bytes_at(h, 4, {0x02, 0x10});
    return wq1 ? 8 : 2;
  }
  // The eight-byte patterns stand on their own, while the four-byte ones also need .xls. The last
  // pattern is the general signature of compound documents; what the container holds is not looked
  // at here.
  if (bytes_at(h, 0, {0x09, 0x00, 0x04, 0x00, 0x07, 0x05, 0x10, 0x00}) ||
      (bytes_at(h, 0, {0x09, 0x00, 0x04, 0x00}) && ext(".xls")) ||
      bytes_at(h, 0, {0x09, 0x02, 0x06, 0x00, 0x00, 0x00, 0x10, 0x00}) ||
      (bytes_at(h, 0, {0x09, 0x02, 0x06, 0x00}) && ext(".xls")) ||
      bytes_at(h, 0, {0x09, 0x04, 0x06, 0x00, 0x00, 0x00, 0x10, 0x00}) ||
      bytes_at(h, 0, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1}))
    return 5;
  // The first byte may be a letter, f to p, but the 1 or 2 required after it is a control byte,
  // which keeps ordinary words out.
  if (in(h[0], 0x66, 0x70) && in(h[1], 1, 2) && in(h[2], 1, 2)) return 23;
  if (h[0] == 0x71 && in(h[1], 1, 2) && h[2] == 1) return 23;
  if (bytes_at(h, 0, {0x00, 0x00, 0x27, 0x0A}) && zeros(h, 4, 23)) return 26;
  if (text_at(h, 0, "$FL2")) return 22;
  if (bytes_at(h, 0, {0x40, 0x0D})) return 15;
  if (text_at(h, 0, "WORKSHEE")) return 7;
  if (text_at(h, 0, "CSS ") && bytes_at(h, 6, {0xFF, 0xFF})) return 35;
  if (bytes_at(h, 0, {0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00})) return 36;
  if (text_at(h, 0, "SAS")) return (text_at(h, 64, "SPARC", true) || text_at(h, 64, "ALPHA", true)) ? 37 : 10;
  if (bytes_at(h, 0, {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00})) return 37;
  if (bytes_at(h, 0, {0xC3, 0xFF, 0xFF, 0xFF})) return 46;
  if (bytes_at(h, 0, {0, 0, 0, 1, 0, 0, 0, 1})) return 49;
  // Reached only when bytes 11 to 14 are not all zero, since the test for 20 has taken the other
  // heads with eight leading zeros.
  if (zeros(h, 0, 7) && text_at(h, 84, "SAS")) return 37;
  if (text_at(h, 0, "HEADER RECORD*******LIBRARY HEADER RECORD!!!!!!!00", true)) return 28;
  if (text_at(h, 40, "ASCII SPSS PORT FILE ", true)) return 45;
  if (bytes_at(h, 0, {0x50, 0x4B, 0x03, 0x04})) return kZipFileType;
  // 1F 8B is the gzip mark; the other three second bytes share its code.
  if (h[0] == 0x1F && (h[1] == 0x1E || h[1] == 0x8B || h[1] == 0x9E || h[1] == 0xA0)) return 57;
  if (text_at(h, 0, "Minitab Portable Worksheet", true)) return 38;
  if (text_at(h, 0, "#!/usr/explorer/bin/explorer cxTablet binary", true) ||
      text_at(h, 0, "#!/usr/visualist/bin/visualist cxTablet binary", true))
    return 40;
  if (text_at(h, 0, "## Dump S Version 4 Dump ##", true)) return 41;
  if (text_at(h, 0, "RDX2\nX\n", true)) return 42;
  if (text_at(h, 0, "RDA2", true) && (h[4] == 0x0A || (h[4] == 0x0D && h[5] == 0x0A))) return 43;
  if (bytes_at(h, 0, {0x40, 0, 0, 0, 0x04, 0, 0, 0})) return 50;
  if ((h[0] == 0x43 || h[0] == 0x41) && zeros(h, 1, 3) && in(h[4], 1, 4) && zeros(h, 5, 7))
    return h[0] == 0x43 ? 51 : 52;
  // Only the first 16 characters, "GeneChip Sequenc", are compared.
  if (text_at(h, 0, std::string_view("GeneChip Sequence File").substr(0, 16))) return 55;
  if (text_at(h, 0, "[CEL]", true) && ext(".cel")) return 53;
  if (text_at(h, 0, "[CDF]", true) && ext(".cdf")) return 54;
  if ((ext(".sav") || ext(".sys")) && bytes_at(h, 0, {0x02, 0, 0, 0, 0, 0, 0, 0})) return 44;
  if (ext(".mif") && text_at(h, 0, "VERSION", true)) return 27;
  // A dBASE header keeps its last update as year since 1900, month and day in bytes 1 to 3. 03 5F
  // 07 1A reads as 1995, July 26, and gives 3; the year must be at least 0x3D, 1961.
  if ((h[0] & 0x07) != 0 && h[1] >= 0x3D && in(h[2], 1, 12) && in(h[3], 1, 31)) return 3;
  // The older header, marked 02, has the date in bytes 3 to 5 as month, day and year, with the
  // same lower limit of 1961.
  if (h[0] == 0x02 && in(h[3], 1, 12) && in(h[4], 1, 31) && h[5] > 0x3C) return 3;
  if (text_at(h, 0, "BM")) return 32;
  if (text_at(h, 0, "RIFF")) return 33;
  // From here to the text test the name alone decides, so a plain text named notes.db gives 9, not
  // 25.
  if (ext(".dbf")) return 3;
  if (ext(".db")) return 9;
  if (ext(".sdd")) return 14;
  if (ext(".rec")) return 17;
  // Matches .arf followed by exactly one more character: x.arff passes, x.arf does not. The size
  // test keeps the subtraction from wrapping below zero.
  if (path.size() >= 5 && ends_with(path.substr(path.size() - 5, 4), ".arf")) return 39;
  return text_test(h);
}

int ZK_Find_File_Type(std::string_view path) {
  if (path.empty()) return kUnknownFileType;
  // open needs a NUL-terminated name, which a string_view does not promise.
  const std::string name(path);
  // O_NONBLOCK: a fifo or device named as input must not hang the load.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return kUnopenedFileType;
  struct stat info {};
  std::array<std::byte, kFileTypeProbe> head{};
  std::size_t got = 0;
  // Anything but a regular file is never read; got stays 0 and the result is 24.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    while (got < head.size()) {
      // read may return fewer bytes than asked for, so it is repeated until the head is full or
      // the file ends. An interrupted call is retried; another error ends the loop but keeps the
      // bytes already read.
      const ssize_t r = ::read(fd, head.data() + got, head.size() - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
  }
  ::close(fd);
  // An empty head must not reach the tests: all zeros would match the one for 20.
  if (got == 0) return kUnopenedFileType;
  return detect_file_type(std::span<const std::byte>(head.data(), got), path);
}

}  // namespace kavrel::datafiles
