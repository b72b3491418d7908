// The Excel reader: the workbook globals, the choice of sheet or range, the
// cell-range text, and the read of one sheet into a new sheet.
//
// The faults that end a read are failures naming the file; the outcomes
// without a sheet (a protected workbook, no sheet matching the request, a
// sheet that cannot be reached) say so explicitly as "no data", so no sheet
// of an earlier load can stand in for this one's.  The name listing of /w
// comes back as data.
#include "datafiles/formats/xls_read.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "datafiles/core/cformat.h"
#include "datafiles/core/errors.h"
#include "datafiles/core/files.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/messages.h"
#include "datafiles/formats/cfb.h"

namespace kavrel::datafiles {

// Fills the store's corners counted from zero: B3:D10 gives columns 1 to 3 and rows 2 to 9. A part
// the text does not give leaves its field as it was, so the store's earlier values serve as
// defaults.
void parse_cell_range(std::string_view text, spread_store& store) {
  text = text.substr(0, std::min<std::size_t>(text.size(), 80));
  // A colon anywhere wins over a dot, and a dot over a blank.
  std::size_t sep = text.find(':');
  if (sep == std::string_view::npos) {
    sep = text.find('.');
    // For two dots the second becomes the separator. The first stays at the end of the left part,
    // where the cell parser stops.
    if (sep != std::string_view::npos && sep + 1 < text.size() && text[sep + 1] == '.') ++sep;
  }
  if (sep == std::string_view::npos) sep = text.find(' ');
  // One cell: optional column letters, optional row number; anything else
  // ends it.
  auto cell = [](std::string_view t, std::int64_t& column, std::int64_t& row) {
    std::size_t k = 0;
    auto letter = [&](std::size_t at) { return at < t.size() && std::isalpha(static_cast<unsigned char>(t[at])); };
    if (letter(0)) {
      std::int64_t c = std::toupper(static_cast<unsigned char>(t[0])) - 'A';
      k = 1;
      if (letter(1)) {
        // Letters count in base 26 with A as 1 in the first place: AB gives (0 + 1) * 26 + 1 = 27.
        // At most two letters are read.
        c = (c + 1) * 26 + (std::toupper(static_cast<unsigned char>(t[1])) - 'A');
        k = 2;
      }
      // Columns run from 0 to 255, so ZZ, which works out as 701, becomes 255.
      column = std::min<std::int64_t>(c, 255);
    }
    if (k < t.size() && std::isdigit(static_cast<unsigned char>(t[k]))) {
      std::int64_t r = 0;
      while (k < t.size() && std::isdigit(static_cast<unsigned char>(t[k]))) {
        // The cap keeps a long run of digits from overflowing while the rest is still consumed.
        r = std::min<std::int64_t>(r * 10 + (t[k] - '0'), 1'000'000'000);
        ++k;
      }
      // Rows are written from 1 and stored from 0; a written row of 0 also becomes 0.
      row = std::max<std::int64_t>(r - 1, 0);
    }
  };
  cell(text.substr(0, sep == std::string_view::npos ? text.size() : sep), store.store_first_column,
       store.store_first_row);
  // A single cell sets only the first corner.
  if (sep == std::string_view::npos) return;
  std::string_view rest = text.substr(sep + 1);
  // Blanks or signs after the separator are passed over, so A1: C5 reads the same as A1:C5.
  std::size_t from = 0;
  while (from < rest.size() && !std::isalnum(static_cast<unsigned char>(rest[from]))) ++from;
  cell(rest.substr(from), store.store_last_column, store.store_last_row);
}

namespace {

// Lowest byte first, with no bounds test: the caller must have checked that at + 1 lies inside the
// body. The same holds for u32 and at + 3.
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Names and requests are both brought to upper case, which makes their comparison ignore case. The
// cast is needed because toupper is undefined for negative values.
std::string upper(std::string t) {
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t;
}

// The score by which choose_entry ranks partial matches: SALES and SALE1 share 4 characters.
std::size_t common_prefix(std::string_view a, std::string_view b) {
  std::size_t k = 0;
  while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
  return k;
}

// A name of a BOUNDSHEET or NAME record: n characters from `at`, 16-bit
// ones when the BIFF8 string flag says so; bounded by the body.  `end`
// receives where the name ends.
std::string record_name(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t n, bool wide,
                        std::size_t& end) {
  std::string out;
  // A start past the end of the body leaves no room, so the name comes back empty and nothing is
  // read.
  const std::size_t room = at <= b.size() ? b.size() - at : 0;
  if (wide) {
    // n counts characters and room counts bytes, hence the halving. A shortened name is not
    // reported; callers that care must compare the length with the one they asked for.
    n = std::min(n, room / 2);
    for (std::size_t k = 0; k < n; ++k) out += narrow_xls_char(u16(b, at + 2 * k));
    end = at + 2 * n;
  } else {
    n = std::min(n, room);
    out.assign(reinterpret_cast<const char*>(b.data() + at), n);
    end = at + n;
  }
  return out;
}

// The base name of a path: after the last '/' (or '\'), before the last
// '.' of the name.
std::string base_name(std::string_view path) {
  // A backslash is looked for only when the path has no slash. Only the last dot ends the name, so
  // data/a.b.xls gives a.b.
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) slash = path.rfind('\\');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  return std::string(base);
}

struct Globals {
  std::vector<sheet_entry> sheets;
  std::vector<range_entry> ranges;
  // Found by position, so every string that is read must be kept, even an empty one.
  std::vector<std::string> sst;
  bool base_1904 = false;
  bool protected_workbook = false;
};

// Walks the global records once, in file order, and fills Globals. Records depend on earlier ones:
// a BIFF8 name is accepted only if the sheets, the workbook entries and the reference table it
// points through have already been read.
class GlobalsPass {
 public:
  GlobalsPass(const XlsStream& s, BiffCursor& in, Globals& g) : s_(s), in_(in), g_(g) {}
  void run();

 private:
  void boundsheet(const std::vector<std::uint8_t>& b);
  void name(const std::vector<std::uint8_t>& b);
  void shared_strings(std::size_t body_start, std::uint16_t len);
  bool password(const std::vector<std::uint8_t>& b);

  const XlsStream& s_;
  BiffCursor& in_;
  Globals& g_;
  bool fault_ = false;
  // Counts every BOUNDSHEET record, including those not listed, because names refer to sheets by
  // this count.
  std::int64_t boundsheets_ = 0;
  struct Reference {
    std::int16_t book, first_sheet;
  };
  std::vector<Reference> references_;
  // Parallel to the workbook records by position, so a record that is too short still adds an
  // entry.
  std::vector<bool> supbook_is_self_;
};

bool GlobalsPass::password(const std::vector<std::uint8_t>& b) {
  // A value of zero means no password. A body of any length other than 2 or 4 counts as protected.
  if (b.size() == 2) return u16(b, 0) != 0;
  if (b.size() == 4) return u32(b, 0) != 0;
  return true;
}

void GlobalsPass::boundsheet(const std::vector<std::uint8_t>& b) {
  // Taken before any early return, so a skipped sheet still uses up its number.
  const std::int64_t ordinal = boundsheets_++;
  // BIFF8 has one more byte before the characters, the flag that gives their width.
  const std::size_t head = s_.ver_97 ? 8 : 7;
  if (b.size() < head) return;
  const std::uint32_t position = u32(b, 0);
  const std::uint16_t flags = u16(b, 4);
  const std::size_t n = b[6];
  const bool wide = s_.ver_97 && (b[7] & 1) != 0;
  std::size_t end = 0;
  const std::string nm = record_name(b, head, n, wide, end);
  // Sheets with anything set in the high byte of the flags are left out of the list, as are those
  // without a name.
  if (nm.empty() || (flags & 0xFF00) != 0) return;
  sheet_entry e;
  e.entry_name = upper(nm.substr(0, std::min<std::size_t>(nm.size(), 60)));
  e.bof_position = position;
  e.sheet_ordinal = ordinal;
  g_.sheets.push_back(e);
}

// Accepts only names that stand for one plain rectangle on one sheet of this workbook; all others
// are dropped silently. The two file generations differ in where the rectangle and the sheet
// number lie.
void GlobalsPass::name(const std::vector<std::uint8_t>& b) {
  if (b.size() < 14 || (u16(b, 0) & 0x1FFF) != 0) return;
  const std::size_t n = b[3];
  const std::size_t formula_length = u16(b, 4);
  std::size_t at = 14;
  bool wide = false;
  if (s_.ver_97) {
    if (b.size() < 15) return;
    wide = (b[14] & 1) != 0;
    at = 15;
  }
  std::size_t end = 0;
  const std::string nm = record_name(b, at, n, wide, end);
  // A name cut short by the end of the record is refused, since the formula's start would then be
  // wrong too.
  if (nm.size() < n || end > b.size()) return;
  // The formula, bounded by the record.
  const std::size_t room = b.size() - end;
  // A formula reaching past the record is cut here, and the size tests below decide whether enough
  // is left.
  const std::size_t fl = std::min(formula_length, room);
  std::vector<std::uint8_t> f(b.begin() + static_cast<std::ptrdiff_t>(end),
                              b.begin() + static_cast<std::ptrdiff_t>(end + fl));
  // Only a formula that begins with this byte has the layout of sheet reference and two corners
  // that is read below.
  if (f.empty() || f[0] != 0x3B) return;
  range_entry r;
  r.entry_name = upper(nm.substr(0, std::min<std::size_t>(nm.size(), 60)));
  if (s_.ver_97) {
    if (f.size() < 11) return;
    const std::size_t ref = u16(f, 1);
    if (ref >= references_.size()) return;
    const Reference& x = references_[ref];
    // The sheet number must belong to a BOUNDSHEET record already counted.
    if (x.first_sheet < 0 || x.first_sheet >= boundsheets_) return;
    if (x.book < 0 || static_cast<std::size_t>(x.book) >= supbook_is_self_.size() ||
        !supbook_is_self_[static_cast<std::size_t>(x.book)])
      return;
    r.range_first_row = u16(f, 3);
    r.range_last_row = u16(f, 5);
    // Only the low byte of each 16-bit column field is taken, which keeps columns in 0 to 255.
    r.range_first_column = f[7];
    r.range_last_column = f[9];
    r.sheet_ordinal = x.first_sheet;
  } else {
    if (f.size() < 21) return;
    const auto external = static_cast<std::int16_t>(u16(f, 1));
    const auto first_sheet = static_cast<std::int16_t>(u16(f, 11));
    const auto last_sheet = static_cast<std::int16_t>(u16(f, 13));
    // Only a negative value here is accepted as a reference within this workbook, and the area
    // must not span several sheets.
    if (external >= 0 || first_sheet != last_sheet) return;
    // The row is in the low 14 bits and the two above are masked off: C004 gives row 4.
    r.range_first_row = u16(f, 15) & 0x3FFF;
    r.range_last_row = u16(f, 17) & 0x3FFF;
    r.range_first_column = f[19];
    r.range_last_column = f[20];
    r.sheet_ordinal = first_sheet;
  }
  g_.ranges.push_back(r);
}

// The bytes of the shared-string table, crossing into CONTINUE records
// one record at a time (a loop, so that no chain of records, however long,
// deepens the stack).  The characters of a string continue with a flag
// byte that gives their width from there on.
class SstCursor {
 public:
  // The cursor must stand at the first byte of the record's body, since left_ counts what is
  // unread of that body.
  SstCursor(BiffCursor& in, std::size_t first_record) : in_(in), left_(first_record) {}

  // n bytes (skipped when `out` is null); false when the chain ends first.
  bool bytes(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      // Moves to the next record only when a byte is wanted from it. chars relies on this: a
      // record used up exactly must still show left_ as 0, so that the flag byte is taken.
      if (left_ == 0 && !next()) return false;
      const std::size_t take = std::min(n, left_);
      // readb returns true on failure, the opposite of the methods of this class.
      if (in_.readb(out, static_cast<std::int64_t>(take))) return false;
      if (out) out += take;
      left_ -= take;
      n -= take;
    }
    return true;
  }

  // `count` characters, 16-bit ones while `wide`, as the library keeps them.
  bool chars(std::string& text, std::size_t count, bool wide) {
    std::uint8_t buf[256];
    while (count > 0) {
      // A string of 10 characters with 6 in this record goes on in the next with a flag byte and
      // then 4 characters, possibly of another width. next accepts no empty body, so taking the
      // flag cannot drive left_ below zero.
      if (left_ == 0) {
        std::uint8_t flag = 0;
        if (!next() || in_.readb(&flag, 1)) return false;
        --left_;
        wide = (flag & 1) != 0;
      }
      // The smallest of what is wanted, what the record still holds, and 128, which fills the
      // buffer exactly when the characters are 16-bit.
      std::size_t take = std::min({count, wide ? left_ / 2 : left_, sizeof buf / 2});
      if (take == 0) return false;  // half a 16-bit character left in the record
      if (in_.readb(buf, static_cast<std::int64_t>(wide ? 2 * take : take))) return false;
      for (std::size_t k = 0; k < take; ++k)
        text += wide ? narrow_xls_char(static_cast<std::uint16_t>(buf[2 * k] | (buf[2 * k + 1] << 8)))
                     : static_cast<char>(buf[k]);
      left_ -= wide ? 2 * take : take;
      count -= take;
    }
    return true;
  }

 private:
  // The next record must be a CONTINUE with a body.
  bool next() {
    // The header is consumed even when the record turns out to be of another type. shared_strings
    // makes up for this by moving to the chain's end afterwards.
    std::uint8_t head[4];
    if (in_.readb(head, 4)) return false;
    const unsigned type = head[0] | (head[1] << 8), len = head[2] | (head[3] << 8);
    if (type != 0x003C || len == 0) return false;
    left_ = len;
    return true;
  }

  BiffCursor& in_;
  std::size_t left_;
};

// The table of shared strings.  Whatever ends the table, reading goes on
// after the last CONTINUE record of its chain.
void GlobalsPass::shared_strings(std::size_t body_start, std::uint16_t record_len) {
  // Where the chain of SST and CONTINUE records ends.
  const std::span<const std::byte> bytes = s_.data();
  // Found from the record headers alone, before any string is read, so damage inside the table
  // cannot affect where reading resumes.
  std::size_t chain_end = body_start + record_len;
  while (chain_end + 4 <= bytes.size() &&
         (static_cast<unsigned>(bytes[chain_end]) | (static_cast<unsigned>(bytes[chain_end + 1]) << 8)) == 0x003C)
    chain_end += 4 + (static_cast<unsigned>(bytes[chain_end + 2]) | (static_cast<unsigned>(bytes[chain_end + 3]) << 8));

  SstCursor sst(in_, record_len);
  std::uint8_t head[8];
  if (sst.bytes(head, 8)) {
    // The second of the two counts in the header. It is only an upper bound for the loop, which
    // also ends when the chain runs out of bytes.
    const std::uint32_t unique = static_cast<std::uint32_t>(head[4]) | (static_cast<std::uint32_t>(head[5]) << 8) |
                                 (static_cast<std::uint32_t>(head[6]) << 16) |
                                 (static_cast<std::uint32_t>(head[7]) << 24);
    for (std::uint32_t k = 0; k < unique; ++k) {
      std::uint8_t h[3];
      if (!sst.bytes(h, 3)) break;
      const std::size_t count = static_cast<std::size_t>(h[0] | (h[1] << 8));
      const std::uint8_t flags = h[2];
      std::uint8_t v[4] = {0, 0, 0, 0};
      std::uint64_t runs = 0, phonetic = 0;
      // The two optional sizes stand before the characters, in this order, while the data they
      // measure follows the characters.
      if (flags & 8) {
        if (!sst.bytes(v, 2)) break;
        runs = static_cast<std::uint64_t>(v[0] | (v[1] << 8));
      }
      if (flags & 4) {
        if (!sst.bytes(v, 4)) break;
        phonetic = static_cast<std::uint64_t>(v[0]) | (static_cast<std::uint64_t>(v[1]) << 8) |
                   (static_cast<std::uint64_t>(v[2]) << 16) | (static_cast<std::uint64_t>(v[3]) << 24);
      }
      std::string t;
      // Set only around the characters and cleared before the result is tested, so a failed read
      // does not leave it on.
      in_.xls_in_label = true;
      const bool read = sst.chars(t, count, (flags & 1) != 0);
      in_.xls_in_label = false;
      if (!read) break;
      const std::size_t nul = t.find('\0');
      if (nul != std::string::npos) t.resize(nul);
      if (t.size() > kCellTextWidth) t.resize(kCellTextWidth);
      // Kept before the trailing data is skipped, so a string whose own characters are complete
      // survives a chain that ends right after them.
      g_.sst.push_back(std::move(t));
      // Each formatting run takes 4 bytes: 2 runs and 10 phonetic bytes skip 18.
      if (!sst.bytes(nullptr, static_cast<std::size_t>(4 * runs + phonetic))) break;
    }
  }
  if (chain_end <= bytes.size()) {
    // A fault met inside the table is forgiven because the place to go on from is known; the
    // strings read so far are kept. Only a chain running past the end of the stream remains a
    // fault.
    in_.fault = false;
    in_.get_abs_biff_page(chain_end);
  } else {
    in_.fault = true;
  }
}

// Ends normally at record 0x000A or at a password. A stream that ends before that is a fault, and
// all faults leave through the one XlsStop at the end.
void GlobalsPass::run() {
  std::vector<std::uint8_t> b;
  // No record body is longer than this, so the buffer is allocated once and reused.
  b.reserve(kMaxBiffRecord);
  for (long number = 1;; ++number) {
    std::uint8_t head[4];
    if (in_.readb(head, 4)) {
      fault_ = true;
      break;
    }
    const std::uint16_t type = static_cast<std::uint16_t>(head[0] | (head[1] << 8));
    const std::uint16_t len = static_cast<std::uint16_t>(head[2] | (head[3] << 8));
    if (number == 1 && type != 0x0809)
      throw XlsStop{c_format("Error: Invalid Excel record code %li:1", number) + c_format(" %li!\n", static_cast<long>(type))};
    if (len > kMaxBiffRecord) throw XlsStop{"Error: Invalid Excel record length!\n"};
    if (type >= 0x7FFF) throw XlsStop{"Error: Invalid Excel record code!\n"};
    // Handled before the body is read into b, because the strings may go on in later records and
    // the SST cursor has to start at the body. shared_strings leaves the stream at the next
    // record, hence the continue.
    if (type == 0x00FC) {
      if (!s_.ver_97) throw XlsStop{"Error: Excel Global label storage found in old file format!\n"};
      shared_strings(in_.tell(), len);
      if (in_.fault) {
        fault_ = true;
        break;
      }
      continue;
    }
    b.resize(len);
    if (in_.readb(b.data(), len)) {
      fault_ = true;
      break;
    }
    switch (type) {
      case 0x000A:
        return;
      case 0x0013:
      case 0x002F:
        if (password(b)) {
          // Stops at once without setting a fault; the caller must look at protected_workbook
          // before it judges the sheet list.
          g_.protected_workbook = true;
          return;
        }
        break;
      case 0x0017:
        if (s_.ver_97 && b.size() >= 2) {
          const auto count = static_cast<std::int16_t>(u16(b, 0));
          if (count <= 0) break;
          // A later table replaces the earlier one; a table with no entries leaves it as it was.
          references_.clear();
          // Entries are 6 bytes after the count, so entry 1 starts at byte 8. The test against the
          // body stops a count larger than the record can hold. Only the first two of each entry's
          // three fields are kept.
          for (std::size_t k = 0; k < static_cast<std::size_t>(count) && 2 + 6 * k + 6 <= b.size(); ++k)
            references_.push_back({static_cast<std::int16_t>(u16(b, 2 + 6 * k)),
                                   static_cast<std::int16_t>(u16(b, 2 + 6 * k + 2))});
        }
        break;
      case 0x0018:
      case 0x0218:
        name(b);
        break;
      case 0x0022:
        if (b.size() >= 2) g_.base_1904 = u16(b, 0) != 0;
        break;
      case 0x0085:
        boundsheet(b);
        break;
      case 0x01AE:
        if (!s_.ver_97) {
          // This break leaves only the switch; the test after it ends the loop.
          fault_ = true;
          break;
        }
        if (b.size() >= 3) {
          const std::uint8_t k = b[2];
          supbook_is_self_.push_back(k == 0 || k == 2 || (k == 1 && b.size() == 4));
        } else {
          supbook_is_self_.push_back(false);
        }
        break;
      default:
        break;
    }
    if (fault_) break;
  }
  if (fault_) throw XlsStop{"Error reading Excel Global header!\n"};
}

// The entry the request chooses: a sheet index, or sheets + a range index;
// -1 for none.
std::int64_t choose_entry(const spread_store& store, LoadContext& ctx) {
  std::string request;
  long number = 0;
  // The logbook switch overrides the worksheet name the user gave.
  if (ctx.zks_logbook_in_format) {
    request = "R:column_row";
  } else {
    request = ctx.worksheet_name.str();
    number = std::atol(request.c_str());
  }
  request = upper(request);
  const std::size_t L = request.size();
  const std::int64_t nsheets = store.nsheet_entries();
  bool whole = false;
  // Only a request that is the number and nothing else counts as a sheet number, from 1. 3 gives
  // index 2, while 03 and 3A are treated as names.
  if (number > 0 && std::to_string(number) == request) {
    if (number <= nsheets) return number - 1;
    // A number beyond the last sheet may still be a name, but then only a match over its whole
    // length is accepted, as the final test requires.
    whole = true;
  }
  if (request.empty()) return nsheets > 0 ? 0 : -1;

  std::int64_t chosen = -1;
  // Length of the best match so far. Comparisons are strict, so among equally good partial matches
  // the first wins: SALES picks SALE1 before SALE2.
  std::size_t best = 0;
  // Raised to upper case here because the entry of a BIFF2-4 file is stored as its file name is
  // written. Range names are already in upper case.
  auto sheet_name = [&](std::int64_t k) { return upper(store.sheet_list[static_cast<std::size_t>(k)].entry_name.str()); };
  auto range_name = [&](std::int64_t k) { return store.range_list[static_cast<std::size_t>(k)].entry_name.str(); };
  if (request.rfind("S:", 0) == 0) {
    const std::string want = request.substr(2);
    for (std::int64_t k = 0; k < nsheets; ++k) {
      const std::string nm = sheet_name(k);
      if (nm == want) {
        chosen = k;
        best = want.size();
        break;
      }
      const std::size_t cp = common_prefix(nm, want);
      if (cp > best) {
        best = cp;
        chosen = k;
      }
    }
    if (chosen >= 0) ctx.worksheet_used = store.sheet_list[static_cast<std::size_t>(chosen)].entry_name.view();
  } else if (request.rfind("R:", 0) == 0) {
    const std::string want = request.substr(2);
    std::int64_t equal = 0;
    for (std::int64_t k = 0; k < store.nrange_entries(); ++k) {
      const std::string nm = range_name(k);
      if (nm == want) {
        chosen = nsheets + k;
        best = want.size();
        ++equal;
        // Names may repeat. A match number of 2 stops at the second equal name; without a number,
        // or with too few equal names, the last one found stays chosen. A partial match cannot
        // displace it, as it is never longer than the request.
        if (ctx.zks_logbook_match_no >= 1 && equal == ctx.zks_logbook_match_no) break;
        continue;
      }
      const std::size_t cp = common_prefix(nm, want);
      if (cp > best) {
        best = cp;
        chosen = nsheets + k;
      }
    }
    if (chosen >= 0) ctx.worksheet_used = store.range_list[static_cast<std::size_t>(chosen - nsheets)].entry_name.view();
  } else {
    for (std::int64_t k = 0; k < nsheets; ++k) {
      const std::string nm = sheet_name(k);
      if (nm == request) {
        chosen = k;
        best = L;
        break;
      }
      const std::size_t cp = common_prefix(nm, request);
      if (cp > best) {
        best = cp;
        chosen = k;
      }
    }
    if (chosen >= 0) ctx.worksheet_used = store.sheet_list[static_cast<std::size_t>(chosen)].entry_name.view();
    for (std::int64_t k = 0; k < store.nrange_entries(); ++k) {
      const std::string nm = range_name(k);
      // An equal range name beats even an equal sheet name, but only without a cell range. With
      // one given, DATA prefers the sheet of that name, and the rectangle then comes from the cell
      // range.
      if (ctx.cell_range.empty() && nm == request) {
        chosen = nsheets + k;
        best = L;
        ctx.worksheet_used = nm;
        break;
      }
      const std::size_t cp = common_prefix(nm, request);
      if (cp > best) {
        best = cp;
        chosen = nsheets + k;
        ctx.worksheet_used = nm;
      }
    }
  }
  // Nothing in common with any name means no choice, not the first sheet.
  if (best == 0 || (whole && best < L)) return -1;
  return chosen;
}

// The stop texts end in line feeds for display, which do not belong in a failure's text.
ReadResult stopped(std::string_view file_name, const XlsStop& stop) {
  std::string text = stop.text;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return ReadResult::failure(file_name, text);
}

}  // namespace

// Runs in a fixed order: the globals fill the lists, the request picks one entry, the rectangle is
// set from the range or the cell-range text, and only then are the sheet's records read, as they
// need the shared strings. XlsStop from either pass becomes a failure at the end.
ReadResult read_xls_into_sheet(std::span<const std::byte> bytes, std::string_view file_name, LoadContext& ctx) {
  // 1. The stream; those of other programs go to their readers.
  XlsOpenRequest request;
  request.worksheet_name = ctx.worksheet_name.view();
  request.may_refer_to_file = true;  // `bytes` outlives the stream
  const XlsStream s = open_xls_file(bytes, file_name, request);
  if (s.kind != XlsStreamKind::excel) return hand_over_stream(s, file_name, ctx);
  // A later write of version 0 keeps the Excel 97 form of the last workbook read.
  ctx.library.xls_ver_97 = s.ver_97;

  try {
    BiffCursor in(s);
    spread_store store;
    store.skip_empty_rows = ctx.defaults.delete_empty_rows;
    store.read_description = ctx.zks_read_description;
    Globals g;

    // 2. The globals, or the one sheet of a plain BIFF2-4 file.
    if (s.ver_34) {
      // Such a file has no globals pass, so one entry named after the file stands in for the list,
      // with its position left at the default.
      sheet_entry e;
      e.entry_name = base_name(file_name) + (s.ver_2 ? " (Excel 2)" : " (Excel 3/4)");
      g.sheets.push_back(e);
    } else {
      GlobalsPass(s, in, g).run();
      // Tested before the empty list, because a protected workbook may stop the pass before any
      // sheet has been listed.
      if (g.protected_workbook) return ReadResult::nothing_to_read();
      if (g.sheets.empty()) throw XlsStop{"Empty Excel spreadsheet - no valid worksheets!\n"};
    }
    // Only the two lists move; g still supplies the strings and the date base further down.
    store.sheet_list = std::move(g.sheets);
    store.range_list = std::move(g.ranges);
    store.logbook_layout = ctx.zks_logbook_in_format;

    // 4. The name listing, as data.
    if (ctx.zks_name_dump) {
      // Comes before the choice of an entry, so the listing works whatever sheet was requested.
      std::vector<std::string> lines;
      for (const sheet_entry& e : store.sheet_list) lines.push_back(e.entry_name.str());
      lines.push_back(c_format("Named Ranges: %li", static_cast<long>(store.nrange_entries())));
      for (const range_entry& r : store.range_list) lines.push_back(r.entry_name.str());
      const std::string heading = c_format("File: %s\nSheets: %li\n", std::string(file_name).c_str(),
                                           static_cast<long>(store.nsheet_entries()));
      if (!ctx.zks_name_file.empty()) {
        try {
          // A file that cannot be written does not fail the load: the error is dropped and the
          // same names are still returned as data.
          AtomicOutput listing{std::filesystem::path(ctx.zks_name_file.str())};
          listing.write(heading);
          for (const std::string& l : lines) listing.write(l + "\n");
          listing.commit();
        } catch (const OutputError&) {
        }
      }
      ReadResult r = ReadResult::listing(std::move(lines));
      r.message = heading;
      return r;
    }

    // 5-6. The sheet or range, and the rectangle.
    const std::int64_t chosen = choose_entry(store, ctx);
    if (chosen < 0) return ReadResult::nothing_to_read();
    std::int64_t sheet_index = chosen;
    // Indexes from the number of sheets upward mean ranges: with 3 sheets, 4 is the second range.
    if (chosen >= store.nsheet_entries()) {
      const range_entry& r = store.range_list[static_cast<std::size_t>(chosen - store.nsheet_entries())];
      sheet_index = -1;
      // A range knows its sheet by ordinal, which differs from the list index once a sheet has
      // been left out: if the second of three is skipped, ordinal 2 is at index 1.
      for (std::int64_t k = 0; k < store.nsheet_entries(); ++k)
        if (store.sheet_list[static_cast<std::size_t>(k)].sheet_ordinal == r.sheet_ordinal) {
          sheet_index = k;
          break;
        }
      if (sheet_index < 0) return ReadResult::nothing_to_read();
      store.store_first_column = r.range_first_column;
      store.store_first_row = r.range_first_row;
      store.store_last_column = r.range_last_column;
      store.store_last_row = r.range_last_row;
    } else if (!ctx.cell_range.empty()) {
      parse_cell_range(ctx.cell_range.view(), store);
    }
    // Keeps the combined index, so that a range can still be told from its sheet.
    store.selected_entry = chosen;

    // 7. The sheet pass.
    if (in.get_abs_biff_page(store.sheet_list[static_cast<std::size_t>(sheet_index)].bof_position))
      return ReadResult::nothing_to_read();
    // Cleared after the move, so that the sheet pass does not start with a fault left from the
    // globals.
    in.fault = false;
    xls_sheet_pass pass{s, in, ctx, g.sst, {}, {}, {}, false};
    read_xls_sheet_records(pass);
    if (pass.abandoned) return ReadResult::nothing_to_read();

    // 8. The sheet.
    std::unique_ptr<sheet> made = zks_create_sheet_from_store(store, file_name, pass.grid, pass.extent, kSourceExcel,
                                                              pass.comments, g.base_1904, ctx);
    // The pass can succeed and still give no sheet; that is a failure, unlike the earlier outcomes
    // that report nothing to read.
    if (!made) return ReadResult::failure(file_name, "the worksheet holds no cells that make a sheet");
    return ReadResult::read(std::move(made));
  } catch (const XlsStop& stop) {
    return stopped(file_name, stop);
  }
}

}  // namespace kavrel::datafiles
