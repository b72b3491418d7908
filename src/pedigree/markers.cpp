// The marker reader: parses the marker-file line, reads the marker file
// through the job-line reader (over-long records arrive in pieces) into the
// bit-packed store, then forms the per-marker summaries (means, 2pq, S, S2),
// replaces missing values by the column average, sets the centres, the
// initial weights (optionally reloaded from an earlier .mef file) and
// registers the marker-based relationship matrices in the matrix table.
//
// Before: the job driver's resets of markercommon, the expected marker count
// in markercommon::nmkrs, the file name in alphacommon::binfle, the line in
// alphacommon::line.  After: the store and its per-marker vectors from
// workdp::kyxz on, positions in markercommon, one to five matrix entries,
// workdp::kyxz past everything.  A refused file leaves workdp::kyxz, the
// matrix table and workin::nainv as they were.
//
// Reads and writes: markercommon, markerlabels, workdp::kyxz, workin::nainv,
// workin::keep, workin::skip, workin::extra, kvr_constants::lcainv,
// workch::smodel, worklg::foflag, currentlu::clu.
#include "pedigree/markers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "datain/levellists.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/currentlu.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/markercommon.h"
#include "foundation/blocks/markerlabels.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/runstop.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"
#include "jobparse/readers.h"
#include "pedigree/matrixtable.h"
#include "pedigree/standins.h"

namespace units = kv::units;
using kv::ffmt::A;
using kv::ffmt::F;
using kv::ffmt::I;
using kv::ffmt::I0;

// ---- Packing ----

void kv::markers::pack_code(uint32_t* row, int32_t j, uint32_t code, int32_t smode, int32_t sbits) {
  // Marker j lies in word ceil(j / sbits), counted from 1. With 8-bit codes (sbits 4) markers 1 to
  // 4 share word 1 and marker 5 opens word 2.
  const int32_t w = (j + sbits - 1) / sbits;
  // With 8-bit codes markers 1, 2 and 3 take shifts 8, 16 and 24, and marker 4 takes shift 0, so
  // the last marker of a word sits in its lowest bits. unpack_code uses the same formula, and so
  // does the clearing step in missmkrv; the three must change together.
  const int32_t shift = smode * (j % sbits);
  // The code is OR-ed in, so its field must be 0 beforehand: store_row clears the whole row, and
  // missmkrv clears the single field before it packs again.
  row[w - 1] |= smode == 32 ? code : (code << shift);
}

uint32_t kv::markers::unpack_code(const uint32_t* row, int32_t j, int32_t smode, int32_t sbits) {
  const int32_t w = (j + sbits - 1) / sbits;
  // Returning here keeps the mask below from shifting a 32-bit one by 32, which C++ leaves
  // undefined.
  if (smode == 32) return row[w - 1];
  const int32_t shift = smode * (j % sbits);
  const uint32_t mask = (1u << smode) - 1u;
  return (row[w - 1] >> shift) & mask;
}

double snp(int32_t p, int32_t q, const int32_t* rows) {
  namespace mc = markercommon;
  // An index outside the store gives the missing value instead of reading past the rows.
  if (p < 1 || p > mc::nmkrids || q < 1 || q > mc::nmkrs) return kv::kMissing;
  const auto* row = reinterpret_cast<const uint32_t*>(rows) + static_cast<int64_t>(p - 1) * mc::nmkrse;
  const uint32_t c = kv::markers::unpack_code(row, q, mc::smode, mc::sbits);
  if (mc::smode == 32) {
    float v;
    std::memcpy(&v, &c, sizeof v);
    return static_cast<double>(v);
  }
  if (static_cast<int32_t>(c) == mc::mkrmvs) return kv::kMissing;
  const float s = static_cast<float>(c) * mc::sscale;
  // Coded genotypes come back on -1 to 1: with 8-bit storage code 200 is 2.0 and returns 1, code
  // 100 returns 0. Real-valued regressors are returned above without this shift.
  return static_cast<double>(s) - 1.0;
}

void abreak(int32_t a, int32_t b) {
  if (a == b) units::write_line(units::kScreen, " Abreak " + kv::ffmt::list(a));
}

// On return count holds the size actually obtained, which may be less than asked. A failing
// request for 100000 is retried with 70000, 49000, 34300 and so on, and the run stops when a size
// under 10000 (8234) fails too. That RunStop is not a Refusal, so the handler in getmarkers lets
// it through.
void setmkrlab(int32_t& count) {
  for (;;) {
    if (markerlabels::mkrlabels.grow(count, 0)) return;
    if (count < 10000) {
      units::write_line(units::kListing,
                        " FAILED to ALLOCATE space for " + I0(count) + " Marker variable names");
      throw kv::RunStop{1};
    }
    count = count * 7 / 10;
  }
}

namespace {

// A refusal of the marker file: the message names the file, the line and
// what is wrong.
struct Refusal {
  std::string text;
};

// Gives a view into the shared line buffer, not a copy. After each read the callers must fetch it
// again and restart their position, as the loops below do.
std::string_view current_line() {
  // actuallineln is one more than the number of characters in use; the clamp keeps an empty or
  // overlong value within the buffer.
  const int32_t len = std::clamp(facode::actuallineln - 1, 0, kv::kJobLineLength);
  return alphacommon::line.view().substr(0, static_cast<size_t>(len));
}

bool is_sep(char c) { return c == ' ' || c == ',' || c == '\t'; }

// The reader's state over one marker file.
struct Reader {
  std::string file;
  int32_t unit = 0;
  int64_t recno = 0;       // physical record of the current piece
  int64_t room = 0;        // workspace length in 8-byte words
  int32_t n = 0;           // expected, then read, genotypes
  int32_t m = 0;           // markers
  bool placeholder = false;  // m is 1000 until the first data line tells
  int32_t cs = 0;          // fields between identifier and first value
  bool header = true;      // the file has a label line
  int32_t nski = 0;        // records skipped before the label line
  // True when the values are fields set apart by separators, false when each character is one
  // value. getmkrdta settles it on the first data line.
  bool separated = true;
  // True until the first genotype record has been read in full; while it is set, getmkrdta decides
  // the identifier kind and the value layout.
  bool first = true;
  // Counts missing marks and values outside the range alike.
  int64_t nmiss = 0;
  int64_t nextra = 0;
  int64_t first_extra = 0;   // line of the first record with extra fields
  int64_t nfrac = 0;         // coded values between the genotype codes (not 0, 1 or 2)
  int64_t frac_line = 0;     // the first of them: its line, marker and value
  int32_t frac_marker = 0;
  double frac_value = 0.0;
  // The first out-of-range code reported, as an integer; 0 while there is none.
  int32_t first_bad = 0;
  // The starting values are crossed, so cmax >= cmin holds once at least one code has been stored.
  // The range report tests this.
  uint32_t cmin = UINT32_MAX, cmax = 0;
  double vmin = 1e37, vmax = -1e37;
  // One number per genotype: its numeric identifier, or its position k when the identifiers are
  // alphanumeric or absent.
  std::vector<int32_t> ids;
  // Filled for alphanumeric identifiers, at most 16 characters each, in the order of the rows.
  std::vector<std::string> gidlabels;
  std::unordered_map<std::string, int64_t> seen;  // identifier -> record
  std::vector<double> vals;
  int32_t factor = 0;  // genotype factor whose level list receives the labels
  std::span<char> labels;

  // Ends the reading by exception; getmarkers catches it and restores the shared state. Before the
  // first record is read recno is 0 and the message names no line.
  [[noreturn]] void refuse(const std::string& what) const {
    throw Refusal{"Marker file " + file + (recno > 0 ? " line " + std::to_string(recno) : std::string()) + ": " +
                  what};
  }

  // The next piece of the file: 0 read, 1 end.
  int32_t next_piece() {
    // The flag is taken before the read because it tells whether the new piece continues the
    // previous record. A continuation leaves recno alone, so line numbers in messages count whole
    // records.
    const bool cont = facode::incomplete;
    int32_t u = unit;
    if (kv::seam::gtline(u) != 0) return 1;
    if (!cont) ++recno;
    return 0;
  }

  // The next record (what is left of a cut one dropped).
  int32_t next_record() {
    while (facode::incomplete)
      if (next_piece() != 0) return 1;
    return next_piece();
  }
};

// 64-bit sizes: the "Increase workspace" check on n genotypes by m markers.
bool room_enough(const Reader& r, int64_t n, int64_t m) {
  // n is the divisor below, so it is raised to at least 1.
  if (n < 1) n = 1;
  // Dividing the room avoids forming n * m, and for whole numbers it is the same test as n * m <=
  // room.
  if (r.room / n >= m) return true;
  // A megabyte is 125000 words of 8 bytes, and the advice doubles the need: 1000 genotypes by
  // 50000 markers gives 800.
  const float mb = 2.0f * static_cast<float>(n) / 125000.0f * static_cast<float>(m);
  units::write_line(units::kListing,
                    "Increase workspace to at least " + I0(std::lround(mb)) + " Mbyte");
  return false;
}

// ---- The marker-file line ----

// A number at text position p (0-based) of s; p moves past it.
bool number_at(std::string_view s, size_t& p, double& v) {
  // A number ends at a separator or at '!', so a qualifier may follow it directly. On failure p
  // stays where it was.
  size_t q = p;
  while (q < s.size() && !is_sep(s[q]) && s[q] != '!') ++q;
  if (q == p || !kv::free_real(s.substr(p, q - p), v)) return false;
  p = q;
  return true;
}

void blank(size_t from, size_t to) {
  // The view of the line counts from 0 and the line itself from 1, hence i + 1.
  for (size_t i = from; i < to && i < kv::kJobLineLength; ++i) alphacommon::line[static_cast<int32_t>(i + 1)] = ' ';
}

// The leading part of the line after the file name: genotype-column name,
// leading-field qualifiers, n, !CS, the marker-column name and m.
void scan_leading(Reader& r) {
  // Walks the words after the file name from left to right and blanks each one it takes, so that
  // the later qualifier lookups on the same line do not meet them again. The first number is n and
  // switches after_n; for "geno.grr Geno 500 SNP 20000" the names are Geno and SNP, n is 500 and m
  // is 20000.
  std::string_view s = current_line();
  size_t p = s.find(' ');
  if (p == std::string_view::npos) return;
  bool after_n = false;
  while (p < s.size()) {
    const char c = s[p];
    if (c == ' ') {
      ++p;
      continue;
    }
    auto at = [&](std::string_view key) { return s.substr(p, key.size()) == key; };
    // Skips the rest of the qualifier's name, then blanks, and takes a number if one follows:
    // "!CSKIP 2" read from behind "!CSK" passes over "IP" and gives 2. The position moves past
    // what was taken.
    auto read_count = [&](size_t from, double deflt) {
      size_t q = from;
      while (q < s.size() && s[q] != ' ' && s[q] != '!') ++q;  // the rest of the qualifier name
      while (q < s.size() && s[q] == ' ') ++q;
      double v = deflt;
      size_t e = q;
      if (number_at(s, e, v)) q = e;
      blank(p, q);
      p = q;
      return static_cast<int32_t>(v);
    };
    if (!after_n && at("!CSK")) {
      // Before n this is the number of fields ahead of the identifier. After n a qualifier with
      // the same start falls to the !CS branch, which counts the fields between the identifier and
      // the first value.
      workin::keep = read_count(p + 4, 1);
    } else if (!after_n && at("!ID")) {
      r.n = read_count(p + 3, 2000);
      markercommon::mkridkey = 0;
    } else if (!after_n && at("!NOK")) {
      r.n = read_count(p + 4, 1);
      markercommon::mkridkey = -1;
    } else if (!after_n && at("!A")) {
      r.n = read_count(p + 2, 2000);
      markercommon::mkridkey = 1;
    } else if (after_n && at("!CS")) {
      r.cs = read_count(p + 3, 1);
    } else if (std::isalpha(static_cast<unsigned char>(c))) {
      size_t q = p;
      while (q < s.size() && s[q] != ' ') ++q;
      (after_n ? markercommon::snpname : markercommon::gidname) = s.substr(p, q - p);
      blank(p, q);
      p = q;
    } else if (c >= '0' && c <= '9') {
      double v = 0;
      size_t q = p;
      if (!number_at(s, q, v)) break;
      if (!after_n) {
        r.n = static_cast<int32_t>(v);
        after_n = true;
      } else {
        // Any further number replaces m, so the last one before the first unknown qualifier
        // counts.
        markercommon::nmkrs = static_cast<int32_t>(v);
      }
      blank(p, q);
      p = q;
    } else {
      break;  // another qualifier
    }
  }
}

// "!RAN" low high.
void read_range() {
  std::string_view s = current_line();
  size_t p = s.find("!RAN");
  if (p == std::string_view::npos) return;
  // Stepping to the next blank accepts longer spellings such as "!RANGE 0 4".
  size_t q = p;
  while (q < s.size() && s[q] != ' ') ++q;
  double lo = 0, hi = 0;
  bool ok = true;
  while (q < s.size() && s[q] == ' ') ++q;
  ok = number_at(s, q, lo);
  while (ok && q < s.size() && s[q] == ' ') ++q;
  ok = ok && number_at(s, q, hi);
  // The default range is replaced only if both limits are numbers; the text passed over is blanked
  // either way.
  if (ok) {
    markercommon::srange(1) = static_cast<float>(lo);
    markercommon::srange(2) = static_cast<float>(hi);
  }
  blank(p, q);
}

// Reads the qualifiers of the line into markercommon and the reader.
void parse_line(Reader& r) {
  namespace mc = markercommon;
  units::write_line(units::kListing, " Parsing: " + std::string(current_line()));
  using aioptions::option;
  // A label line unless "!HE" gives another value than 1, or "!NOH".
  const bool he_given = alphacommon::line.index("!HE") > 0 || alphacommon::line.index("!he") > 0;
  const int32_t he = option("!HE!he", 3, 1);
  const bool header = option("!NOH!NON", 4, 1) == 0 && (!he_given || he == 1);
  // These defaults must precede scan_leading, which overwrites them with what the leading words
  // say.
  r.n = 1000;
  mc::mkridkey = 0;
  if (const int32_t k = option("!NOK!NOI", 4, -1); k != 0) {
    mc::mkridkey = -1;
    if (k > 0) r.n = k;
  }
  if (const int32_t k = option("!A!a", 2, 1); k != 0) {
    mc::mkridkey = 1;
    r.n = k;
  }
  if (workin::extra > 16) mc::mkridkey = 1;
  workin::keep = 0;
  workin::skip = 0;
  mc::gidname = "GIDname";
  mc::snpname = "Marker_name";
  mc::srange(1) = 0.0f;
  mc::srange(2) = 2.0f;
  scan_leading(r);
  // scan_leading blanks the !CS it takes, so this lookup finds one placed elsewhere on the line
  // and the larger count is kept.
  r.cs = std::max(r.cs, option("!CS!cs", 3, 1));
  workin::skip = r.cs;
  read_range();
  const double gsc = dpoptn("!GSC!gsc", 4, 0.0);
  mc::gscale = static_cast<float>(gsc);

  // Chooses the bits per value: 2 gives 2 bits, 9 to 16 give 16 bits, 4 or anything above 16 gives
  // 32-bit reals, and the remaining values, including 0 for no qualifier, give 8 bits.
  const int32_t smo = option("!SMO!PRE", 4, 8);
  if (smo == 2) {
    mc::smode = 2;
  } else if (smo == 4 || smo > 16) {
    mc::smode = 32;
  } else if (smo >= 9) {
    mc::smode = 16;
  } else {
    mc::smode = 8;
  }
  // The number of values per 32-bit word: 16, 4, 2 or 1.
  mc::sbits = 32 / mc::smode;
  // The missing code is one above the largest genotype code, so valid codes run from 0 to mkrmvs -
  // 1: 0 to 2, 0 to 200, or 0 to 65000. Each fits the width of its field.
  if (mc::smode == 2) mc::mkrmvs = 3;
  if (mc::smode == 8) mc::mkrmvs = 201;
  if (mc::smode == 16) mc::mkrmvs = 65001;
  // The step that maps the largest code to 2: 1 for 2-bit codes and 0.01 for 8-bit ones.
  if (mc::smode != 32) mc::sscale = 2.0f / static_cast<float>(mc::mkrmvs - 1);

  mc::msing = option("!NSD!PSD", 4, 1);
  mc::gblppev = 1;
  if (option("!PEV!pev", 4, 1) > 0) mc::gblppev = 1;
  // Tested after !PEV, so !NOP wins when both are given.
  if (option("!NOP!nop", 4, 1) != 0) mc::gblppev = 0;
  mc::savegiv = option("!SA!sa", 3, 1);
  mc::mkrmethod = std::max(0, option("!FBA!MET", 4, 4));
  mc::fbbpi = option("!FBB!fbb", 4, 50);
  if (mc::fbbpi > 80) mc::fbbpi = 50;
  // A Bayes B percentage without a method turns on method 4, as zeroing needs the re-weighting.
  if (mc::fbbpi > 0 && mc::mkrmethod == 0) mc::mkrmethod = 4;
  mc::fbboffset = option("!PE!pe", 3, 1);
  mc::rtmeth = option("!RT!MS", 3, 2);
  mc::gbdom = option("!DOM!dom", 4, 1);
  mc::gbepi = option("!EPI!epi", 4, 1);
  // Dominance deviations, and so the epistatic products, are defined for
  // coded 0/1/2 markers only (real values would give S2 = 0).
  if (mc::smode == 32 && (mc::gbdom != 0 || mc::gbepi != 0))
    r.refuse("!DOM and !EPI need coded (0/1/2) marker data, not real-valued regressors (!SMO 32)");
  mc::mkrmdfoffset = 2;
  if (const int32_t t = option("!DF!df", 3, 2); t != 0) mc::mkrmdfoffset = t;
  // Caps t at one less than the method as given, before the method is raised to at least 3 further
  // down: method 4 with !DF 5 leaves t = 3, and method 2 leaves at most 1.
  if (mc::mkrmethod > 0) mc::mkrmdfoffset = std::min(mc::mkrmdfoffset, std::max(mc::mkrmethod - 1, 0));
  mc::centermkrs = option("!CEN!cen", 4, -999);
  // -999 stands for centring each marker at its own mean; a result of 0 from the lookup is turned
  // into it.
  if (mc::centermkrs == 0) mc::centermkrs = -999;
  r.header = header;
  r.nski = option("!SKI!ski", 4, 1);
  // Must come after the test of workin::extra near the top of this function, which reads the value
  // from before this assignment.
  if (mc::mkrmethod > 0) {
    workin::extra = 5;
    mc::mkrmethod = std::max(mc::mkrmethod, 3);
  }
  mc::mkrlabkey = 1;
}

// ---- The label line ----

// Position (0-based) in s after skipping count fields separated by sep.
size_t skip_fields(std::string_view s, size_t p, int32_t count, char sep) {
  // One separator is consumed per field, so two commas in a row enclose an empty field that
  // counts. In "12,a,5" skipping 2 fields returns 5, the position of the '5'; a count of 0 skips
  // leading blanks alone.
  for (int32_t i = 0; i < count; ++i) {
    while (p < s.size() && s[p] == ' ') ++p;
    while (p < s.size() && s[p] != sep && s[p] != ' ' && s[p] != ',') ++p;
    while (p < s.size() && s[p] == ' ') ++p;
    if (p < s.size() && (s[p] == ',' || s[p] == sep)) ++p;
  }
  while (p < s.size() && s[p] == ' ') ++p;
  return p;
}

char find_sep(std::string_view s) {
  // A comma outranks a tab and a tab outranks a blank, so a comma-separated line may hold blanks.
  // 0 means that the line is a single word.
  if (s.find(',') != std::string_view::npos) return ',';
  if (s.find('\t') != std::string_view::npos) return '\t';
  if (s.find(' ') != std::string_view::npos) return ' ';
  return 0;
}

// getmkrlabkey: the label line, its kind and the start of its labels.
void getmkrlabkey(Reader& r, size_t& start, char& sep) {
  std::string_view s = current_line();
  sep = find_sep(s);
  if (sep == 0) {
    units::write_line(units::kListing, " Failed to parse GRR Label Line: " + std::string(s.substr(0, 50)));
    r.refuse("the label line cannot be parsed");
  }
  // The fields ahead of the first label: one for the identifier, unless the file has none, plus
  // the kept and skipped ones. keep = 1 and cs = 2 with an identifier make 4.
  const int32_t fields = 1 + workin::keep + r.cs - (markercommon::mkridkey < 0 ? 1 : 0);
  start = skip_fields(s, 0, fields, sep);
  markercommon::mkrlabkey = 1;
  // The kind is judged on the first 100 characters after the start. Anything but digits,
  // separators, blanks and control characters makes the labels alphanumeric, so "M12" does, and so
  // does a minus sign or a decimal point.
  for (size_t i = start; i < s.size() && i < start + 100; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == static_cast<unsigned char>(sep) || c <= ' ' || (c >= '0' && c <= '9')) continue;
    markercommon::mkrlabkey = 4;
    break;
  }
  units::write_line(units::kListing, "GRR Header line begins: " + std::string(s.substr(0, 40)));
}

// getmkrlabi: numeric labels until a value not above 0 or the end of the record.
void getmkrlabi(Reader& r, size_t p, std::vector<int32_t>& labels) {
  for (;;) {
    // Taken anew on each pass, because next_piece replaces the line when a long label record
    // arrives in pieces.
    std::string_view s = current_line();
    while (p < s.size() && is_sep(s[p])) ++p;
    if (p >= s.size()) {
      if (!facode::incomplete || r.next_piece() != 0) break;
      p = 0;
      continue;
    }
    double v = 0;
    size_t q = p;
    // Text that is not a number also ends the list; the labels gathered so far are kept.
    if (!number_at(s, q, v) || v <= 0) break;
    labels.push_back(static_cast<int32_t>(v));
    p = q;
  }
  const auto c = static_cast<int64_t>(labels.size());
  if (c > 0)
    units::write_line(units::kListing, I(c, 12) + " Marker/Regressor labels found: " + I0(labels.front()) +
                                           " ... " + I0(labels.back()));
}

}  // namespace

void getmkrlabb(int32_t pos, int32_t unit, int32_t& count) {
  count = 0;
  std::string_view s = current_line();
  // pos counts from 1 and names the character just before the first label, which is the separator.
  // The caller's 0-based start has this value without an added 1; pos = 0 means that the labels
  // begin the line, and a blank is assumed.
  const char sep = pos >= 1 && pos <= static_cast<int32_t>(s.size()) ? s[static_cast<size_t>(pos - 1)] : ' ';
  auto is_lsep = [&](char c) { return c == sep || c == ' ' || c == ','; };
  size_t p = pos >= 1 ? static_cast<size_t>(pos - 1) : 0;
  const int64_t cap = markerlabels::mkrlabels.size();
  for (;;) {
    while (p < s.size() && is_lsep(s[p])) ++p;
    if (p >= s.size()) {
      int32_t u = unit;
      // Reads on while the label record is incomplete. These pieces belong to a record already
      // counted, so the reader's recno needs no change.
      if (!facode::incomplete || kv::seam::gtline(u) != 0) break;
      s = current_line();
      p = 0;
      continue;
    }
    size_t q = p;
    while (q < s.size() && !is_lsep(s[q])) ++q;
    // Labels beyond the allocated space are dropped with a message, and count then equals that
    // space.
    if (count >= cap) {
      units::write_line(units::kListing, " More marker labels found than space allocated for them!");
      break;
    }
    ++count;
    markerlabels::mkrlabels(count) = s.substr(p, q - p);
    p = q;
  }
  units::write_line(units::kListing, I(count, 12) + " Marker labels found");
  if (count >= 2)
    units::write_line(units::kListing, "Marker labels " + std::string(markerlabels::mkrlabels(1).trimmed()) +
                                           " ... " + std::string(markerlabels::mkrlabels(count).trimmed()));
}

namespace {

// ---- One genotype line ----

// A value field: missing marks give kv::kMissing; anything else that is not a
// number refuses the file.
double field_value(const Reader& r, std::string_view f) {
  // A single digit, the usual genotype code, is converted without calling the number parser.
  if (f.size() == 1 && f[0] >= '0' && f[0] <= '9') return f[0] - '0';
  if (f.empty() || f == "NA" || f == "*" || f == ".") return kv::kMissing;
  double v = 0;
  if (!kv::free_real(f, v)) r.refuse("value \"" + std::string(f) + "\" is neither a number nor a missing mark");
  return v;
}

// getmkrdta: genotype k into r.vals (m values).  False at the end of the
// input before the record.
bool getmkrdta(Reader& r, int32_t k) {
  namespace mc = markercommon;
  // The rest of a record cut after its m-th value is dropped.
  int64_t skipped = 0;
  int32_t pieces = 0;
  std::string_view tail;
  while (facode::incomplete) {
    if (r.next_piece() != 0) return false;
    tail = current_line();
    skipped += static_cast<int64_t>(tail.size());
    if (++pieces >= 2)
      units::write_line(units::kListing, "Skipping part line" + I(k, 8) + I(static_cast<int64_t>(tail.size()), 8) + " " +
                                             std::string(tail.substr(tail.size() > 20 ? tail.size() - 20 : 0)));
  }
  if (skipped > 1000)
    units::write_line(units::kListing, I(skipped, 12) + " characters skipped. Record ends: " +
                                           std::string(tail.substr(tail.size() > 20 ? tail.size() - 20 : 0)));
  if (r.next_piece() != 0) return false;
  // Kept for the duplicate check, which reports where an identifier was first seen.
  const int64_t rec = r.recno;
  std::string_view s = current_line();

  // The separator and the identifier kind from the first data line.
  size_t p = skip_fields(s, 0, workin::keep, ',');
  // An identifier with a character other than a digit on the first data line makes the whole file
  // alphanumeric; later records no longer change the kind.
  if (r.first && mc::mkridkey == 0) {
    // find_first_of gives npos when the identifier is the last word, and min turns that into the
    // end of the line.
    const size_t e = std::min(s.find_first_of(" ,", p), s.size());
    if (s.substr(p, e - p).find_first_not_of("0123456789") != std::string_view::npos) mc::mkridkey = 1;
  }

  // The identifier.
  std::string key;
  // Without identifiers the position in the file takes their place.
  if (mc::mkridkey < 0) {
    r.ids.push_back(k);
  } else {
    size_t q = p;
    while (q < s.size() && !is_sep(s[q])) ++q;
    const std::string_view f = s.substr(p, q - p);
    if (f.empty()) r.refuse("the genotype identifier is missing");
    // Uniqueness is judged on the first 16 characters, so two longer names that agree that far
    // count as the same genotype.
    key = std::string(f.substr(0, 16));
    if (mc::mkridkey == 0) {
      double v = 0;
      if (!kv::free_real(f, v) || v != std::floor(v)) r.refuse("identifier \"" + std::string(f) + "\" is not a number");
      r.ids.push_back(static_cast<int32_t>(v));
    } else {
      // The numeric list gets the position, and the name goes to gidlabels, which keeps the two
      // lists the same length.
      r.ids.push_back(k);
      r.gidlabels.push_back(key);
    }
    if (auto [it, fresh] = r.seen.emplace(key, rec); !fresh)
      r.refuse("genotype identifier \"" + key + "\" is given again (first on line " + std::to_string(it->second) + ")");
    p = skip_fields(s, q, 0, ',');
    if (p < s.size() && s[p] == ',') ++p;
  }
  p = skip_fields(s, p, r.cs, ',');
  const bool res = units::is_open(units::kRes);
  if (res && k % 100 == 0)
    units::write_line(units::kRes, I(k, 8) + " " + (key.empty() ? I0(k) : key) + " " + std::string(s.substr(0, p)));
  // Copied now because s may be replaced by a later piece before the trace line is printed.
  const std::string head = res && k <= 20 ? std::string(s.substr(0, std::min<size_t>(s.size(), 30))) : std::string();

  // The value layout, settled on the first data line.
  if (r.first) {
    // A "-1" in the values cannot be split into single characters, so it implies separated fields.
    // It also shifts the range to -1 to 1, provided the default 0 to 2 still stands.
    if (s.substr(p).find("-1") != std::string_view::npos) {
      r.separated = true;
      if (mc::srange(1) == 0.0f && mc::srange(2) == 2.0f) {
        mc::srange(1) = -1.0f;
        mc::srange(2) = 1.0f;
      }
    } else {
      // Otherwise a separator among the first 10 characters decides: "0 1 2" is separated,
      // "0120012" is one character per value.
      r.separated = false;
      for (size_t i = p; i < s.size() && i < p + 10; ++i)
        if (is_sep(s[i])) r.separated = true;
    }
    units::write_line(units::kListing, " Notice: SNP data line begins: " + std::string(s.substr(0, p + 30)));
  }

  // The values.
  r.vals.assign(static_cast<size_t>(r.placeholder ? 0 : r.m), kv::kMissing);
  int32_t got = 0;
  bool extra = false;
  // While m is unknown the loop runs to the end of the first record; afterwards it stops at the
  // m-th value.
  while (r.placeholder || got < r.m) {
    if (r.separated) {
      while (p < s.size() && s[p] == ' ') ++p;
    }
    if (p >= s.size()) {
      // The same record continues in the next piece, so the count of values goes on.
      if (facode::incomplete) {
        if (r.next_piece() != 0) break;
        s = current_line();
        p = 0;
        continue;
      }
      // The end of the first genotype's record settles m for the file; read_markers then checks
      // the room again and sets the layout before it stores the row.
      if (k == 1 && r.placeholder) {
        r.m = got;
        r.placeholder = false;
        break;
      }
      // A record with fewer than m values is continued by the next record, so one genotype may
      // span several lines. The end of the file at this point is a refusal.
      if (k <= 10) units::write_line(units::kListing, " Notice: Maybe there are only " + I0(got) + " regressors!");
      if (r.next_piece() != 0) {
        units::write_line(units::kListing, I(got, 12) + " Marker values found");
        r.refuse("the file ends inside the record of genotype " + std::to_string(k));
      }
      s = current_line();
      p = 0;
      continue;
    }
    double v;
    if (r.separated) {
      size_t q = p;
      while (q < s.size() && !is_sep(s[q])) ++q;
      v = field_value(r, s.substr(p, q - p));
      // Blanks and at most one comma are passed after a value, so "0,,2" gives three values with
      // the middle one missing.
      p = q;
      while (p < s.size() && s[p] == ' ') ++p;
      if (p < s.size() && s[p] == ',') ++p;
    } else {
      const char c = s[p++];
      if (c >= '0' && c <= '9') {
        v = c - '0';
      } else if (c == '.' || c == '*') {
        v = kv::kMissing;
      } else {
        // A single character that is neither a digit nor a missing mark goes to field_value, which
        // refuses the file if it is not a number.
        v = field_value(r, std::string_view(&c, 1));
      }
    }
    ++got;
    if (r.placeholder) {
      r.vals.push_back(v);
    } else {
      r.vals[static_cast<size_t>(got - 1)] = v;
    }
  }

  // Text after the m-th value: extra fields.
  if (s.substr(std::min(p, s.size())).find_first_not_of(" ,") != std::string_view::npos || facode::incomplete)
    extra = true;
  if (extra) {
    // Extra fields do not stop the reading. They are counted, shown for the first 10 records, and
    // summed up once the file is closed.
    ++r.nextra;
    if (r.first_extra == 0) r.first_extra = r.recno;
    if (r.nextra <= 10)
      units::write_line(units::kListing, "Check" + I(k, 8) + I(static_cast<int64_t>(p), 8) +
                                             I(static_cast<int64_t>(s.size()), 8) + " " +
                                             std::string(s.substr(p > 10 ? p - 10 : 0, 40)));
  }
  if (res && k <= 20) {
    std::string t = head + I(k, 8);
    const double lo = mc::srange(1), hi = mc::srange(2);
    // The trace shows values as genotypes 0 to 2 whatever the range: with -1 to 1 the value 0
    // prints as 1. Missing ones print as -1.
    for (size_t j = 0; j < r.vals.size() && j < 20; ++j)
      t += I(r.vals[j] == kv::kMissing ? -1 : static_cast<int64_t>((r.vals[j] - lo) * 2.0 / (hi - lo)), 2);
    units::write_line(units::kRes, t);
  }
  r.first = false;
  worklg::foflag = false;
  return true;
}

// Packs r.vals as row k of the store.
void store_row(Reader& r, uint32_t* row) {
  namespace mc = markercommon;
  // Needed because pack_code ORs its codes into the words.
  std::fill(row, row + mc::nmkrse, 0u);
  const double lo = mc::srange(1), hi = mc::srange(2);
  for (int32_t j = 1; j <= r.m; ++j) {
    const double v = r.vals[static_cast<size_t>(j - 1)];
    if (mc::smode == 32) {
      // The missing value is stored in 4-byte precision; missmkrv compares against the same
      // conversion, so the match is exact.
      const float f = v == kv::kMissing ? static_cast<float>(kv::kMissing) : static_cast<float>(v);
      uint32_t c;
      std::memcpy(&c, &f, sizeof c);
      row[j - 1] = c;
      if (v == kv::kMissing) {
        ++r.nmiss;
      } else {
        r.vmin = std::min(r.vmin, v);
        r.vmax = std::max(r.vmax, v);
      }
      continue;
    }
    // Missing is the starting assumption, so a value outside the range is treated like a missing
    // mark.
    uint32_t c = static_cast<uint32_t>(mc::mkrmvs);
    if (v != kv::kMissing && v >= lo && v <= hi) {
      // Scales the range onto codes 0 to mkrmvs - 1. With 8 bits and the range 0 to 2, 1 gives 100
      // and 0.37 gives 37; with 2 bits 1.4 rounds to 1.
      c = static_cast<uint32_t>(std::lround((v - lo) / (hi - lo) * (mc::mkrmvs - 1)));
      const double g = (v - lo) / (hi - lo) * 2.0;  // 0, 1 or 2 for a genotype
      // The count is raised just for values that are not 0, 1 or 2 on the genotype scale, and the
      // first of them is kept for the warning.
      if (g != std::floor(g) && ++r.nfrac == 1) {
        r.frac_line = r.recno;
        r.frac_marker = j;
        r.frac_value = v;
      }
      r.cmin = std::min(r.cmin, c);
      r.cmax = std::max(r.cmax, c);
    } else {
      // Notices stop after 10 missing values, and a repeat of the first reported code is silent. A
      // value whose integer part is 0, such as -0.5, gives no notice.
      if (v != kv::kMissing && r.nmiss < 10) {
        const auto iv = static_cast<int32_t>(v);
        if (iv != 0 && iv != r.first_bad) {
          if (r.first_bad == 0) r.first_bad = iv;
          units::write_line(units::kListing, " Notice: Markers coded " + I0(iv) + " treated as missing.");
          units::write_line(units::kListing, "Use !RANGE min max  if this value is to be included.");
        }
      }
      ++r.nmiss;
    }
    kv::markers::pack_code(row, j, c, mc::smode, mc::sbits);
  }
}

// ---- Summaries ----

struct Summary {
  double mean_lo = 200.0, mean_hi = 0.0;
  std::vector<int32_t> hist;
};

// missmkrv: means, 2pq, S, S2, centres, replacement of missing values, the
// histogram of the means.
Summary missmkrv(const Reader& r, uint32_t* rows, kv::RealView x) {
  namespace mc = markercommon;
  Summary sm;
  const bool coded = mc::smode != 32;
  // Coded means run from 0 to 2 in steps of 0.01, which takes 201 bins since 2 itself falls in bin
  // 200.
  sm.hist.assign(coded ? 201 : 200, 0);
  mc::sigmapq = 0.0;
  mc::sigmapq2 = 0.0;
  const int64_t ne = mc::nmkrse;
  const auto m = static_cast<size_t>(r.m);
  auto is_missing = [&](uint32_t c) {
    if (coded) return static_cast<int32_t>(c) == mc::mkrmvs;
    float f;
    std::memcpy(&f, &c, sizeof f);
    return f == static_cast<float>(kv::kMissing);
  };

  // Sums and counts, row by row (the rows lie one after the other).
  std::vector<double> sum(m, 0.0);
  std::vector<int64_t> cnt(m, 0);
  for (int32_t k = 1; k <= r.n; ++k) {
    const uint32_t* row = rows + (k - 1) * ne;
    for (int32_t j = 1; j <= r.m; ++j) {
      const uint32_t c = kv::markers::unpack_code(row, j, mc::smode, mc::sbits);
      if (is_missing(c)) continue;
      if (coded) {
        // Coded sums are kept in code units and scaled once when the mean is formed.
        sum[static_cast<size_t>(j - 1)] += c;
      } else {
        float f;
        std::memcpy(&f, &c, sizeof f);
        sum[static_cast<size_t>(j - 1)] += f;
      }
      ++cnt[static_cast<size_t>(j - 1)];
    }
  }

  // Per marker: mean, 2pq, centre, the code that replaces a missing value, the histogram.
  std::vector<uint32_t> fill(m, 0);
  bool any_missing = false;
  for (int32_t j = 1; j <= r.m; ++j) {
    const auto jj = static_cast<size_t>(j - 1);
    double mu;
    bool counts = true;
    if (coded) {
      // Formed in 4-byte precision, so that code 200 gives a mean of 2 exactly.
      mu = cnt[jj] > 0
               ? static_cast<double>(static_cast<float>(sum[jj] / static_cast<double>(cnt[jj])) * mc::sscale)
               : 1.0;
      // With allele frequency p = mu / 2 this is 2p(1 - p): a mean of 0.5 gives 0.5 * 1.5 / 2 =
      // 0.375, the same as 2 * 0.25 * 0.75. A marker without values has mean 1 and gives 0.5.
      const double tpq = mu * (2.0 - mu) / 2.0;
      x(mc::mkr2pq + j - 1) = tpq;
      mc::sigmapq += tpq;
      mc::sigmapq2 += tpq * tpq;
      // The mean rounded to the nearest code replaces missing values: 0.37 becomes 37 with 8 bits,
      // while 1.4 becomes 1 with 2 bits. The replacement may thus differ slightly from the centre.
      fill[jj] = static_cast<uint32_t>(std::lround(mu / mc::sscale));
    } else {
      // A real-valued marker with fewer than two values does not enter the range of means. Its
      // mean is its single value, or 0 when it has none.
      counts = cnt[jj] >= 2;
      mu = counts ? sum[jj] / static_cast<double>(cnt[jj]) : sum[jj];
      x(mc::mkr2pq + j - 1) = 1.0;
      const float f = static_cast<float>(mu);
      std::memcpy(&fill[jj], &f, sizeof f);
    }
    if (cnt[jj] < r.n) any_missing = true;
    // Despite its name this vector holds the centre that is subtracted later, which is the mean or
    // the fixed value from !CEN.
    x(mc::mkrmean + j - 1) = mc::centermkrs == -999 ? mu : static_cast<double>(mc::centermkrs);
    if (counts) {
      sm.mean_lo = std::min(sm.mean_lo, mu);
      sm.mean_hi = std::max(sm.mean_hi, mu);
    }
    int64_t bin;
    if (coded) {
      bin = static_cast<int64_t>(100.0 * mu);
    } else {
      const double span = r.vmax - r.vmin;
      // The factor 199.99 puts a mean equal to the largest value in bin 199, the last one; a span
      // of 0 puts everything in bin 0.
      bin = span > 0 ? static_cast<int64_t>((mu - r.vmin) * 199.99 / span) : 0;
    }
    // Catches means outside the value range, such as the 0 of a real-valued marker without any
    // values.
    bin = std::clamp<int64_t>(bin, 0, static_cast<int64_t>(sm.hist.size()) - 1);
    ++sm.hist[static_cast<size_t>(bin)];
  }

  // Missing values replaced, so that later passes see none.
  if (any_missing) {
    for (int32_t k = 1; k <= r.n; ++k) {
      uint32_t* row = rows + (k - 1) * ne;
      for (int32_t j = 1; j <= r.m; ++j) {
        if (!is_missing(kv::markers::unpack_code(row, j, mc::smode, mc::sbits))) continue;
        const uint32_t c = fill[static_cast<size_t>(j - 1)];
        if (coded) {
          const int32_t w = (j + mc::sbits - 1) / mc::sbits;
          const int32_t shift = mc::smode * (j % mc::sbits);
          // The missing code's bits must be cleared first, because pack_code ORs: 201 combined
          // with 100 would give 237.
          row[w - 1] &= ~(((1u << mc::smode) - 1u) << shift);
          kv::markers::pack_code(row, j, c, mc::smode, mc::sbits);
        } else {
          row[j - 1] = c;
        }
      }
    }
  }
  // Real regressors have no 2pq, so S is 1 and the division by it in initial_weights changes
  // nothing.
  if (!coded) mc::sigmapq = 1.0;
  return sm;
}

// ---- Registration ----

kv::Text<12>& print_name(int32_t entry) { return workch::smodel(112 - entry); }

// Workspace words that the matrices after the per-marker area take.
int64_t matrix_words(int64_t n, int64_t s) {
  namespace mc = markercommon;
  // Room for four packed triangles of order n + s. This and the words below must match what
  // register_matrices adds to workdp::kyxz, as the room check in read_markers rests on this sum.
  const int64_t g = 2 * (n + s) * (n + s + 1);
  if (mc::gbdom == 0 && mc::gbepi == 0) return g;
  const int64_t r = n * (n + 1) / 2 + 1;
  const int64_t extra = (mc::gbdom != 0 && mc::gbepi != 0) ? 4 : 1;
  // With n = 100, s = 0 and !DOM alone this is 20200 + 5051 + 2 * 5051 = 35353.
  return g + r + extra * 2 * r;
}

// Registers the relationship matrix at workdp::kyxz + 1 and, with !DOM or !EPI, the further ones
// behind it, moving workdp::kyxz past each. read_markers must have set it to the end of the
// per-marker area. A table that takes no more entries leads to a refusal, after which getmarkers
// puts the old table back.
void register_matrices(const Reader& r, kv::RealView x, kv::IntView xi) {
  namespace mc = markercommon;
  const int64_t n = r.n;
  const int64_t s = std::max(mc::msing, 0);
  const int64_t g = 2 * (n + s) * (n + s + 1);
  const bool more = mc::gbdom != 0 || mc::gbepi != 0;
  const int64_t rr = n * (n + 1) / 2 + 1;
  kv::StoredInverse grm{n, kv::kFormDense, workdp::kyxz + 1, more ? workdp::kyxz + g + 1 : 0, 0, 0};
  int32_t entry = 0;
  const int32_t first = workin::nainv;
  if (record_inverse(kvr_constants::lcainv, workin::nainv, entry, grm, x, xi) != 0)
    throw Refusal{"Marker file " + r.file + ": the genomic relationship matrix cannot be recorded"};
  mc::gblup = entry;
  // The extra rr words are the second area given to the first entry when further matrices follow.
  workdp::kyxz += g + (more ? rr : 0);
  if (!more) return;

  std::vector<std::string> suffixes;
  if (mc::gbdom != 0 && mc::gbepi != 0) {
    suffixes = {"_DOM", "_AxA", "_AxD", "_DxD"};
  } else if (mc::gbdom != 0) {
    suffixes = {"_DOM"};
  } else {
    suffixes = {"_AxA"};
  }
  std::string base(print_name(first).trimmed());
  // The part from the last '.' on is dropped, so that the suffix follows the bare name.
  if (const auto dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
  for (const auto& suf : suffixes) {
    const int64_t b = workdp::kyxz;
    // Each further matrix gets two areas of rr words, the first at b + 1 and the second behind it,
    // which is why workdp::kyxz then moves by 2 * rr.
    kv::StoredInverse m{n, kv::kFormDense, b + rr + 1, b + 1, 0, 0};
    int32_t e = 0;
    if (record_inverse(kvr_constants::lcainv, workin::nainv, e, m, x, xi) != 0)
      throw Refusal{"Marker file " + r.file + ": a marker relationship matrix cannot be recorded"};
    // Names hold 12 characters, so a base of up to 8 keeps its suffix whole.
    print_name(e) = (base + suf).substr(0, 12);
    workdp::kyxz += 2 * rr;
  }
}

// ---- Weights ----

void initial_weights(const Reader& r, kv::RealView x) {
  namespace mc = markercommon;
  const double k = mc::mkrchidf;
  const double t = mc::mkrmdfoffset;
  // For method 3 and above this is the weight gblupeffects gives to an effect of 0. Below that
  // 0.25 cancels the factor 4 applied when the weights are stored, leaving 1, or 1 / S after the
  // scaling.
  float w = mc::mkrmethod < 3 ? 0.25f : static_cast<float>((k - t) / (k + 1.0));
  // Types 2 and 3 stay unscaled; the others divide by the given factor or else by S. With k = 4, t
  // = 2 and S = 200 the result is 0.4 / 200 = 0.002, stored as 0.008.
  if (mc::rtmeth != 2 && mc::rtmeth != 3) {
    if (mc::gscale > 0.001f) {
      w = static_cast<float>(w / mc::gscale);
    } else {
      w = static_cast<float>(w / mc::sigmapq);
    }
  }
  // The Bayes B threshold state starts here, and gblupeffects moves it from call to call.
  mc::fbminwt = w;
  mc::fbcurwt = static_cast<float>(w * (1.0 + 1e-7));
  mc::nbbzwts = 0;
  for (int32_t j = 1; j <= r.m; ++j) {
    x(mc::mkrwts + j - 1) = 4.0 * static_cast<double>(w);
    x(mc::mkrblups + j - 1) = 0.0;
  }
  if (units::is_open(units::kRes))
    units::write_line(units::kRes, " k, t, fbminwt, w1 " + kv::ffmt::list(k) + kv::ffmt::list(t) +
                                       kv::ffmt::list(static_cast<double>(w)) + kv::ffmt::list(x(mc::mkrwts)));
}

// The weights of an earlier run's .mef file, in the layout its writer uses:
// a header line, then per marker a 16-character label and three 16-character
// numbers (effect, standard error, weight).  Taken only when every marker's
// record is read.
void reload_weights(const Reader& r, kv::RealView x) {
  namespace mc = markercommon;
  const std::string path = std::string(alphacommon::ylabel.trimmed()) + ".mef";
  if (!units::exists(path)) return;
  if (units::open(units::kShort, path, {.status = units::Status::old, .readonly = true}) != 0) return;
  // Values are collected aside, so a short or damaged file leaves the initial weights as they are.
  std::vector<double> eff(static_cast<size_t>(r.m)), wt(static_cast<size_t>(r.m));
  std::string rec;
  bool ok = units::read_line(units::kShort, rec) == 0;
  for (int32_t j = 1; ok && j <= r.m; ++j) {
    // A record must reach past its 16-column label to hold any number.
    ok = units::read_line(units::kShort, rec) == 0 && rec.size() > 16;
    if (!ok) break;
    double v[3];
    for (int f = 0; f < 3 && ok; ++f) {
      // The three fields start at offsets 16, 32 and 48, matching the widths gblupreport writes.
      const size_t at = 16 + 16 * static_cast<size_t>(f);
      std::string_view fld = at < rec.size() ? std::string_view(rec).substr(at, 16) : std::string_view{};
      while (!fld.empty() && (fld.back() == ',' || fld.back() == ' ')) fld.remove_suffix(1);
      ok = kv::free_real(fld, v[f]);
    }
    if (!ok) break;
    eff[static_cast<size_t>(j - 1)] = v[0];
    // The standard error in v[1] must be readable but is not used. Records are matched by position
    // and the label is not compared, so the marker order must be that of the earlier run.
    wt[static_cast<size_t>(j - 1)] = v[2];
  }
  units::close(units::kShort);
  if (!ok) return;
  for (int32_t j = 1; j <= r.m; ++j) {
    x(mc::mkrblups + j - 1) = eff[static_cast<size_t>(j - 1)];
    x(mc::mkrwts + j - 1) = wt[static_cast<size_t>(j - 1)];
  }
  units::write_line(units::kListing, " Note: FBA Weights initialized from previous .mef file");
}

// The genotype column named like a factor with a level list gets the labels.
int32_t genotype_factor(Reader& r) {
  namespace mc = markercommon;
  for (int32_t k = 1; k <= facode::nfact; ++k) {
    if (alphacommon::factor(k).trimmed() != mc::gidname.trimmed()) continue;
    const std::string q = "\"" + std::string(mc::gidname.trimmed()) + "\"";
    // A factor without a level list cannot take the names, so the file is read as if no factor had
    // matched.
    if (facode::trbase(k) < 1) {
      units::write_line(units::kListing, "Declare factor " + q + " !A with an appropriate size");
      units::write_line(units::kListing, " and Kavrel will impute class names from the .grr file.");
      return 0;
    }
    // The expected count is raised to the factor's number of levels if that is larger, and the
    // identifiers are then read as names.
    r.n = std::max(r.n, facode::nlev(k));
    mc::mkridkey = 1;
    units::write_line(units::kListing, "Class names for factor " + q + " are initialized from the .grr file.");
    return k;
  }
  return 0;
}

// The whole reading; throws Refusal.
void read_markers(Reader& r, kv::IntView xi, kv::RealView x) {
  namespace mc = markercommon;
  const bool header = r.header;
  const int32_t nski = r.nski;

  // Steps 6 to 8 of the line: the genotype factor, n, the first room check.
  if (mc::mkridkey == 0) r.factor = genotype_factor(r);
  // A count of 0 asks for a default of at least 10000 genotypes.
  if (r.n == 0) r.n = std::max(10000, workin::nan);
  r.m = mc::nmkrs;
  // An early check with what the line tells; m may still be 0 and then counts as 1. It is repeated
  // when m is known.
  if (!room_enough(r, r.n, std::max(r.m, 1))) r.refuse("too little workspace");
  if (mc::mkrmethod > 0 && (mc::gbdom != 0 || mc::gbepi != 0)) {
    units::write_line(units::kListing, " Note:  !DOM and !EPI qualifiers are ignored with 'Fast Bayes' option");
    mc::gbdom = 0;
    mc::gbepi = 0;
  }
  if (units::open(r.unit, r.file, {.status = units::Status::old, .readonly = true}) != 0) {
    units::write_line(units::kListing, " Failed to open GRR file " + r.file);
    r.refuse("the file cannot be opened");
  }
  currentlu::clu = r.unit;
  worklg::foflag = true;
  // Cleared so that next_record does not take the start of the marker file for the rest of the job
  // line and drop it.
  facode::incomplete = false;
  for (int32_t i = 0; i < nski; ++i)
    if (r.next_record() != 0) {
      units::write_line(units::kListing, " Failed to open GRR file " + r.file);
      r.refuse("the file ends before its label line");
    }

  // The label line.
  std::vector<int32_t> numlabels;
  // -1 means that there is no label line, as distinct from a label line holding 0 labels.
  int32_t found = -1;
  if (header) {
    if (r.next_record() != 0) {
      units::write_line(units::kListing, " Failed to open GRR file " + r.file);
      r.refuse("the file ends before its label line");
    }
    size_t start = 0;
    char sep = ' ';
    getmkrlabkey(r, start, sep);
    if (mc::mkrlabkey == 1) {
      getmkrlabi(r, start, numlabels);
      found = static_cast<int32_t>(numlabels.size());
    } else {
      // The number of labels is not known before they are read, so space for 100000 is requested;
      // setmkrlab may settle for less.
      int32_t cap = 100000;
      setmkrlab(cap);
      getmkrlabb(static_cast<int32_t>(start), r.unit, found);
    }
  } else {
    mc::mkrlabkey = 1;
    if (r.m < 1) {
      r.m = 1000;
      r.placeholder = true;
      units::write_line(units::kListing, " Notice: Please indicate the expected number of regressors (markers).");
    }
  }
  bool cut_by_job = false;  // the job line asked for fewer markers than the label line names
  if (found >= 0 && found != mc::nmkrs) {
    units::write_line(units::kListing, " Notice: The header line indicates there are " + I0(found) +
                                           " regressors in the file.");
    // A smaller count on the job line selects the first markers. In the other cases the label line
    // decides, even when the job line asked for more.
    if (mc::nmkrs > 0 && mc::nmkrs < found) {
      units::write_line(units::kListing, " Notice: Using the first " + I0(mc::nmkrs) +
                                             " of the regressors that appear to be in the file.");
      r.m = mc::nmkrs;
      // Remembered because the records then hold more values than m by request, and the later
      // warning about unused values would be misplaced.
      cut_by_job = true;
    } else {
      units::write_line(units::kListing, " Notice: Using the " + I0(found) +
                                             " regressors that appear to be in the file.");
      r.m = found;
    }
  } else if (found >= 0) {
    r.m = found;
  }
  if (!r.placeholder && r.m < 1) r.refuse("no markers are found");
  if (!r.placeholder && !room_enough(r, r.n, r.m)) r.refuse("too little workspace");

  // The store.
  const int64_t mkrlab = 2 * workdp::kyxz + 3;
  const int64_t room32 = 2 * r.room;
  if (units::is_open(units::kRes)) units::write_line(units::kRes, " Start of marker data");
  int64_t mkrid = 0;
  int32_t k = 0;
  // Fixes the row length and the start of the rows once m is known. With 8-bit codes 1001 markers
  // take (1001 + 3) / 4 = 251 words a row. Numeric labels need one word each, 16-character ones
  // four.
  auto settle = [&] {
    mc::nmkrse = (r.m + mc::sbits - 1) / mc::sbits;
    mkrid = mkrlab + (mc::mkrlabkey == 1 ? r.m : 4LL * r.m);
  };
  mc::nmkrse = 0;
  if (!r.placeholder) settle();
  for (k = 1; k <= r.n; ++k) {
    if (!getmkrdta(r, k)) break;
    // mkrid is still 0 when neither the job line nor a label line gave m.
    if (mkrid == 0) {
      // m settled by the first data line: the room is checked again before any row.
      if (r.m < 1) r.refuse("no marker values are found");
      if (!room_enough(r, r.n, r.m)) r.refuse("too little workspace");
      settle();
    }
    const int64_t at = mkrid + static_cast<int64_t>(k - 1) * mc::nmkrse;
    // Checks the last word of the row before anything is written, since n may have been a guess.
    if (at + mc::nmkrse - 1 > room32) {
      room_enough(r, static_cast<int64_t>(r.n) * 4, r.m);
      r.refuse("too little workspace");
    }
    store_row(r, reinterpret_cast<uint32_t*>(&xi(at)));
  }
  // Holds for both ways out of the loop: at the end of the file k is the record that was not
  // found, and after a full loop it is n + 1.
  const int32_t nread = k - 1;

  // More genotypes than expected.
  if (nread == r.n && r.next_record() == 0) {
    units::write_line(units::kListing, " Note: There appears to be more genotypes in .grr file than anticipated.");
    units::write_line(units::kListing, "The next line begins: " + std::string(current_line().substr(0, 20)));
    units::write_line(units::kListing, "Set the expected number of genotypes with !A <g>| !ID <g>| !NOKEY  <g> ");
  }
  units::close(r.unit);
  // Later reads go to the job file again, and no cut record is pending.
  currentlu::clu = workin::infile;
  facode::incomplete = false;
  // From here on n is the number of genotypes read, not the expected one.
  r.n = nread;
  if (r.n < 1) r.refuse("no genotype records are found");
  if (mc::smode == 32) {
    units::write_line(units::kListing, " Data for " + I0(r.n) + " genotypes and " + I0(r.m) +
                                           " regressors read from " + r.file);
  } else {
    units::write_line(units::kListing, " Marker data [0/1/2] for " + I0(r.n) + " genotypes and " + I0(r.m) +
                                           " markers read from " + r.file);
  }
  if (r.nextra > 0) units::write_line(units::kListing, " Notice: " + I0(r.nextra) + " records had extra fields.");
  if (r.nfrac > 0) {
    // Values between the genotype codes are kept on the storage's steps
    // (hundredths of the range, or the nearest code with !SMO 2): say so,
    // since in a file of 0/1/2 genotypes they are faults, not dosages.
    std::ostringstream v;
    v << r.frac_value;
    const std::string kept = mc::smode == 2 ? "rounded to the nearest genotype code"
                                            : "used as dosages, on steps of 1/" + I0(mc::mkrmvs - 1) + " of the range";
    const std::string l1 = " Warning: " + r.file + ": " + I0(r.nfrac) + " marker values lie between the genotype codes " +
                           (mc::srange(1) == -1.0f && mc::srange(2) == 1.0f ? "-1, 0, 1" : "0, 1, 2") +
                           " (first " + v.str() + ", marker " + I0(r.frac_marker) + " at line " + I0(r.frac_line) + ").";
    const std::string l2 = "          They are " + kept + ".";
    for (const std::string& l : {l1, l2}) {
      units::write_line(units::kScreen, l);
      units::write_line(units::kListing, l);
    }
  }
  if (r.nextra > 0 && !cut_by_job) {
    // Values beyond the m-th of a line are not used: with a label line that
    // names fewer markers than the lines hold, the last markers of every
    // genotype would go unnoticed.
    const std::string where = r.header ? "the " + I0(r.m) + " marker labels of its label line"
                                       : "the " + I0(r.m) + " markers expected";
    const std::string l1 = " Warning: " + r.file + ": " + I0(r.nextra) + " genotype records hold more values than " +
                           where + " (first at line " + I0(r.first_extra) + ").";
    const std::string l2 = "          The values beyond marker " + I0(r.m) +
                           " are not used; give every marker a label, or the count of markers.";
    for (const std::string& l : {l1, l2}) {
      units::write_line(units::kScreen, l);
      units::write_line(units::kListing, l);
    }
  }

  // Positions: labels, identifiers, genotype labels, per-marker vectors.
  mc::nmkrs = r.m;
  mc::nmkrids = r.n;
  // The identifiers follow the last row actually read, so rows reserved for an overestimated n
  // cost nothing.
  const int64_t mkridli = mkrid + static_cast<int64_t>(r.n) * mc::nmkrse;
  int64_t end32 = mkridli + r.n - 1;
  int64_t mkridla = 0;
  if (mc::mkridkey == 1) {
    mkridla = end32 + 1;
    // Odd 32-bit positions begin an 8-byte word, so a start of 1204 moves to 1205.
    if (mkridla % 2 == 0) ++mkridla;
    end32 = mkridla + 4LL * r.n - 1;
  }
  // The first whole 8-byte word after the 32-bit data: an end at position 9 or 10 both give word
  // 6.
  const int64_t p = (end32 + 1) / 2 + 1;
  const int64_t m = r.m, n = r.n;
  // Work space: with n = 100, m = 1000 and standard errors wanted it is 1000 + 5450 + 5050 = 11500
  // words.
  const int64_t work = m + n * (n + 9) / 2 + (mc::gblppev >= 1 ? n * (n + 1) / 2 : 0);
  const int64_t dom = mc::gbdom != 0 ? n : 0;
  const int64_t after = p + 4 * m + dom + work - 1;
  const int64_t need = after + matrix_words(n, std::max(mc::msing, 0));
  // The second limit keeps positions within 32-bit integers even when doubled to count 32-bit
  // words, which the casts below depend on.
  if (need > r.room || need > INT32_MAX / 2) {
    units::write_line(units::kListing, "Increase workspace to at least " +
                                           I0(static_cast<int64_t>(std::ceil(need * 8.0 / 1e6))) + " Mbyte");
    r.refuse("too little workspace for the marker matrices");
  }

  // The label vectors and identifiers move into place.
  if (mc::mkrlabkey == 1) {
    // Without a label line the markers are numbered 1 to m.
    for (int32_t j = 1; j <= r.m; ++j)
      xi(mkrlab + j - 1) = numlabels.empty() ? j : numlabels[static_cast<size_t>(j - 1)];
  }
  for (int32_t i = 1; i <= r.n; ++i) xi(mkridli + i - 1) = r.ids[static_cast<size_t>(i - 1)];
  if (mkridla > 0) {
    for (int32_t i = 1; i <= r.n; ++i) {
      char buf[16];
      // Names are padded with blanks to 16 characters and carry no terminating zero.
      std::memset(buf, ' ', sizeof buf);
      const std::string& g = r.gidlabels[static_cast<size_t>(i - 1)];
      std::memcpy(buf, g.data(), std::min<size_t>(g.size(), 16));
      std::memcpy(&xi(mkridla + 4LL * (i - 1)), buf, sizeof buf);
    }
  }
  if (r.factor > 0) {
    // Names enter the factor's level list in the order of the rows.
    for (const auto& g : r.gidlabels)
      if (newalpha(g, reord::fllkey, r.factor, r.labels, false, {}) != 0)
        r.refuse("the level list of factor " + std::string(mc::gidname.trimmed()) + " is full");
  }
  // The label, identifier and data positions count 32-bit words of xi, while the vectors from
  // mkrwts on count 8-byte words of x.
  mc::mkrlab = static_cast<int32_t>(mkrlab);
  mc::mkrid = mc::mkrdta = static_cast<int32_t>(mkrid);
  mc::mkridli = static_cast<int32_t>(mkridli);
  mc::mkridla = static_cast<int32_t>(mkridla);
  mc::mkrwts = static_cast<int32_t>(p);
  mc::mkrmean = static_cast<int32_t>(p + m);
  mc::mkr2pq = static_cast<int32_t>(p + 2 * m);
  mc::mkrblups = static_cast<int32_t>(p + 3 * m);
  mc::mkrdom = static_cast<int32_t>(p + 4 * m);
  mc::mkrwrk = static_cast<int32_t>(p + 4 * m + dom);

  // Summaries.
  auto* rows = reinterpret_cast<uint32_t*>(&xi(mkrid));
  // Needs the positions just set, because it writes the centres and 2pq through them.
  const Summary sm = missmkrv(r, rows, x);
  if (r.nmiss > 0)
    units::write_line(units::kListing,
                      I(r.nmiss, 12) + " missing Regressor values (" +
                          F(100.0 * static_cast<double>(r.nmiss) / static_cast<double>(n) / static_cast<double>(m), 5,
                            1) +
                          "%) replaced by column average!");
  // The range of the bins: from the least mean (0 at most) to the largest.
  // The printer only reads the counts.
  kv::markers::prhist("Marker Means",
                      kv::IntView(const_cast<int32_t*>(sm.hist.data()), static_cast<int64_t>(sm.hist.size()), "hist"),
                      static_cast<int32_t>(sm.hist.size()), units::kRes, false, std::min(sm.mean_lo, 0.0),
                      sm.mean_hi);
  double lo, hi;
  if (mc::smode == 32) {
    lo = r.vmin;
    hi = r.vmax;
  } else {
    // For coded data the range is reported on the 0 to 2 scale, not in the units of the file, and
    // as 0 when no value was stored.
    lo = r.cmax >= r.cmin ? r.cmin * static_cast<double>(mc::sscale) : 0.0;
    hi = r.cmax >= r.cmin ? r.cmax * static_cast<double>(mc::sscale) : 0.0;
  }
  units::write_line(units::kListing, "        Regressor values ranged" + F(lo, 5, 2) + " to" + F(hi, 5, 2));
  units::write_line(units::kListing,
                    "        Regressor Means ranged " + F(sm.mean_lo, 5, 2) + " to" + F(sm.mean_hi, 5, 2));
  // Written as a negation so that it also refuses when no marker had enough values to enter the
  // range.
  if (mc::smode == 32 && !(sm.mean_hi > sm.mean_lo)) r.refuse("the regressor means do not vary");
  if (mc::centermkrs == -999) {
    units::write_line(units::kListing, " Regressors centered at their respective means");
  } else {
    units::write_line(units::kListing, " Regressors centered at " + I0(mc::centermkrs));
    if (mc::centermkrs < sm.mean_lo || mc::centermkrs > sm.mean_hi)
      units::write_line(units::kListing, " Notice: Not centered near the regressor means");
  }
  // A method number above 21 is divided by 10 until it is not: 45 gives 4.5 and 250 gives 2.5,
  // which allows fractional degrees of freedom. It must be set before initial_weights, which reads
  // it as k.
  double kdf = mc::mkrmethod;
  while (kdf > 21.0) kdf /= 10.0;
  mc::mkrchidf = kdf;
  if (mc::mkrmethod <= 0) {
    if (mc::sigmapq != 1.0)
      units::write_line(units::kListing, "          Sigma (2p(1-p)) is   " + F(mc::sigmapq, 12, 5));
    if (mc::gbdom != 0) units::write_line(units::kListing, "          Sigma (2p(1-p))^2 is " + F(mc::sigmapq2, 12, 5));
  } else {
    units::write_line(units::kListing, "          Sigma (2p(1-p)) is   " + F(mc::sigmapq, 12, 5) + " !FBA " +
                                           I0(mc::mkrmethod) + " ChiDF " + F(kdf, 6, 2));
  }
  if (mc::gscale > 0.001f)
    units::write_line(units::kListing, "          GRM matrix scaling factor is " + F(mc::gscale, 12, 5));

  // Registration, weights, reload.
  workdp::kyxz = after;
  register_matrices(r, x, xi);
  initial_weights(r, x);
  // Comes last, so that weights from an earlier run replace the initial ones.
  if (mc::mkrmethod >= 4) reload_weights(r, x);
}

// The file name from the file-name buffer, which may still hold the words
// that follow the name on the line: the text up to the marker extension.
std::string marker_file_name(std::string_view buf) {
  // An extension counts when a blank or the end of the text follows, so "geno.grr Geno 500" gives
  // "geno.grr". In "my.grrs/x.grr" the first hit is passed over and the second one ends the name.
  for (std::string_view ext : {".grr", ".GRR", ".mkr", ".MKR", ".mat", ".MAT"}) {
    for (size_t at = buf.find(ext); at != std::string_view::npos; at = buf.find(ext, at + 1)) {
      const size_t end = at + ext.size();
      if (end == buf.size() || buf[end] == ' ') return std::string(buf.substr(0, end));
    }
  }
  return std::string(buf);
}

}  // namespace

void getmarkers(int32_t& status, kv::IntView xi, kv::IntView, kv::RealView x, int64_t n, std::span<char> labels,
                int32_t) {
  status = 0;
  Reader r;
  r.file = marker_file_name(alphacommon::binfle.trimmed());
  r.unit = workin::lubdat > 0 ? workin::lubdat : units::kData;
  r.room = n;
  r.labels = labels;
  // These three are restored on a refusal, so that the caller can go on as if the file had not
  // been named.
  const int64_t kyxz = workdp::kyxz;
  const int32_t nainv = workin::nainv;
  const auto table = kvr_constants::lcainv;
  try {
    parse_line(r);
    read_markers(r, xi, x);
  } catch (const Refusal& e) {
    units::write_line(units::kListing, " " + e.text);
    workch::errtxt = e.text;
    // A refusal can come before the file is opened or after it is closed, so the unit is tested
    // first.
    if (units::is_open(r.unit)) units::close(r.unit);
    currentlu::clu = workin::infile;
    facode::incomplete = false;
    worklg::foflag = false;
    workdp::kyxz = kyxz;
    workin::nainv = nainv;
    kvr_constants::lcainv = table;
    status = 1;
  }
}
