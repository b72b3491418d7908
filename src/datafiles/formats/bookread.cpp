// The .dmw book reader.  Before it: the book's bytes, read whole by the
// load, and the load's page request.  After it: a new sheet holding the
// chosen page, or the book's report of what stopped the read.
#include "datafiles/formats/bookread.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "datafiles/core/byteorder.h"
#include "datafiles/core/cformat.h"
#include "datafiles/core/errors.h"
#include "datafiles/core/files.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/core/messages.h"
#include "datafiles/core/sheetedit.h"
#include "datafiles/formats/book_format.h"

namespace kavrel::datafiles {
namespace {

using namespace book;

// Reads one page of a binary book into a sheet, or lists the page names. zks_read_book collects
// the names when a listing or a certain page is asked for, turns the request into a page index and
// hands it to book_reader, whose loop passes record after record to a handler. The handlers share
// the cursor, whose end is set to fence in the current record, and the flags that say which
// brackets are open. They stop the loop by setting done_ or by throwing, and report then turns the
// state left behind into a sheet or a failure.
bool magic_and_mark(book_cursor& in, bool& reverse) {
  std::array<unsigned char, 8> magic{};
  if (!in.raw(magic.data(), magic.size()) || magic != kMagic) return false;
  std::uint16_t mark = 0;
  if (!in.raw(&mark, 2)) return false;
  reverse = false;
  // A mark written in the other byte order reads as 0x0100 and becomes 1 when its two bytes are
  // swapped. Any other value means the bytes are not a book.
  if (mark != kByteOrderMark) {
    reverse = true;
    zks_rev_ushort(&mark);
    if (mark != kByteOrderMark) return false;
  }
  in.reverse = reverse;
  return true;
}

// What ends the record loop.
struct corrupt {
  std::string fault;  // empty: a bracket or length fault
};
// Thrown when the file ends inside a record. It leaves both done_ and corrupt_ false, which report
// words as a file that ended too soon.
struct incomplete {};

// The page chosen by the request: its index, and the stored name when it
// was chosen by name.
struct page_choice {
  bool ok = true;
  std::int64_t index = 0;
  std::string matched;
};

// A plain number within the page count is a 1-based page number; anything else is matched by name,
// the longest common beginning winning and the first page winning a tie. The request DOSE2 against
// DATA and DOSE shares 1 and 4 characters, so DOSE is chosen. An empty request gives page 0.
page_choice choose_page(std::string_view request, const std::vector<std::string>& names) {
  page_choice out;
  const auto pages = static_cast<std::int64_t>(names.size());
  std::string req(request);
  errno = 0;
  const long long value = std::strtoll(req.c_str(), nullptr, 10);
  for (char& ch : req) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::size_t wanted = req.size();
  // Comparing with to_string admits only the plain spelling: 2 is a number, while 02 and +2 are
  // treated as names. A value too large for the conversion sets errno and is a name as well.
  const bool numeric = value > 0 && errno == 0 && req == std::to_string(value);
  const bool number_beyond = numeric && value > pages;
  if (numeric && !number_beyond) {
    out.index = value - 1;
    wanted = 0;
  }
  if (wanted > 0) {
    std::size_t best = 0;
    std::int64_t kept = 0;
    for (std::int64_t i = 0; i < pages; ++i) {
      const std::string& name = names[static_cast<std::size_t>(i)];
      std::size_t common = 0;
      while (common < req.size() && common < name.size() && req[common] == name[common]) ++common;
      // An exact match ends the search, so the request DOSE takes the page DOSE even when DOSE2
      // comes before it and shares just as many characters.
      if (name == req) {
        best = common;
        kept = i;
        break;
      }
      if (common > best) {
        best = common;
        kept = i;
      }
    }
    // A number beyond the last page has to be matched in full: in a book of three pages, 1990 is
    // accepted only for a page whose name begins with 1990. For other requests one common
    // character is enough.
    if ((number_beyond && best != wanted) || best == 0) {
      out.ok = false;
      return out;
    }
    out.index = kept;
    out.matched = names[static_cast<std::size_t>(kept)];
  }
  return out;
}

// One call's reading of a book.
class book_reader {
 public:
  book_reader(std::span<const std::byte> bytes, std::string_view path, LoadContext& ctx)
      : in_(bytes), path_(path), ctx_(ctx) {}

  ReadResult read(std::int64_t page_index);
  // The report of a selection that failed before anything was read.
  ReadResult nothing_read() { return report(); }

 private:
  // The record loop's handlers; each throws corrupt or incomplete.
  void record(std::int16_t type, std::int32_t length);
  void need(bool condition) {
    if (!condition) throw corrupt{};
  }
  void fault(const char* text) { throw corrupt{text}; }
  // A field of the record; past the record's length it is a corrupt record,
  // past the end of the file an incomplete one.
  template <class T>
  T field(bool (book_cursor::*get)(T&)) {
    T v{};
    if (!(in_.*get)(v)) ran_out();
    return v;
  }
  std::uint8_t byte() { return field<std::uint8_t>(&book_cursor::u8); }
  std::int32_t integer() { return field<std::int32_t>(&book_cursor::i32); }
  double real() { return field<double>(&book_cursor::f64); }
  // A short text: its stored length, at most `keep` characters into `out`.
  int stext(std::string* out, int keep) {
    const int n = bread_stext(out, in_, keep);
    if (n < 0) ran_out();
    return n;
  }
  void pass(std::size_t n) {
    if (!in_.skip(n)) ran_out();
  }
  [[noreturn]] void ran_out() {
    // record_end_ is where the record's length says it ends. If that lies past the end of the
    // file, bytes are lacking; otherwise the record's own fields do not fit its length.
    if (record_end_ > in_.bytes.size()) throw incomplete{};
    throw corrupt{};
  }
  // Going over a text limit does not stop the read. The first such text is kept for report, and
  // later ones change nothing.
  void text_limit(const char* text) {
    if (!text_limit_) {
      text_limit_ = true;
      text_fault_ = text;
    }
  }
  void column_checks(std::int32_t type, std::int32_t count);
  // Rows and cells are built before their values are read; a value takes
  // at least half a byte of the file, so together they cannot be more than
  // twice its size.
  void promise(std::int64_t n, const char* text) {
    // The sum runs over the page's rows and all column counts so far, and is checked before the
    // memory is taken. A file of 100 bytes may promise at most 202.
    promised_ += n;
    if (promised_ > 2 * static_cast<std::int64_t>(in_.bytes.size()) + 2) fault(text);
  }
  void ordinals(column& c, std::int32_t n, std::int32_t k);
  ReadResult report();

  book_cursor in_;
  std::string path_;
  LoadContext& ctx_;
  // Taken from the record's length field, so it can lie beyond the end of the file, unlike the
  // cursor's end.
  std::size_t record_end_ = 0;
  std::int64_t promised_ = 0;

  // The open brackets. Each handler checks the ones it depends on before it touches current_ or
  // column_.
  bool in_section_ = false, in_page_ = false, in_column_ = false, in_notes_ = false;
  std::int64_t sections_ = 0, sections_opened_ = 0;
  // The page wanted, 0-based; the page table handler uses it to jump.
  std::int64_t page_index_ = 0;
  std::int64_t pages_ = 0;
  // The counts given by the page header, against which the column table, the restriction and each
  // column are checked.
  std::int64_t page_columns_ = 0, page_rows_ = 0, columns_read_ = 0;
  // sheet_ owns the page. current_ points into it from the page header to the page end, and
  // column_ to the column being read between its header and end records.
  std::unique_ptr<sheet> sheet_;
  sheet* current_ = nullptr;
  column* column_ = nullptr;
  std::int32_t column_type_ = 0, column_count_ = 0, levels_ = 0;
  // Number and start of the record being read, kept for the messages of report.
  std::int64_t number_ = 0, offset_ = 0;
  std::int32_t type_ = 0, length_ = 0;
  bool corrupt_ = false;
  std::string fault_;
  bool text_limit_ = false;
  std::string text_fault_;
  bool done_ = false;
};

ReadResult book_reader::read(std::int64_t page_index) {
  page_index_ = page_index;
  bool reverse = false;
  in_.end = in_.bytes.size();
  std::uint16_t sections = 0;
  if (!magic_and_mark(in_, reverse)) {
    myperror("File is not a valid Dromax Book.");
    return report();
  }
  if (!in_.u16(sections)) return report();
  sections_ = sections;

  number_ = 1;
  while (!done_ && !corrupt_) {
    offset_ = static_cast<std::int64_t>(in_.pos);
    // The fence of the previous record is lifted so that the next header can be read, and set
    // again once the length is known.
    in_.end = in_.bytes.size();
    std::int16_t type = 0;
    std::int32_t length = 0;
    if (in_.left() < static_cast<std::size_t>(kRecordHeaderSize)) break;  // the file ends too soon
    in_.i16(type);
    in_.i32(length);
    type_ = type;
    length_ = length;
    const std::size_t body = in_.pos;
    // A negative length must not move the end backwards; it is turned into a corrupt record inside
    // the try below.
    record_end_ = length >= 0 ? body + static_cast<std::size_t>(length) : body;
    in_.end = std::min(record_end_, in_.bytes.size());
    try {
      if (length < 0) throw corrupt{};
      // Nothing moves the cursor to record_end_ afterwards. A handler has to consume the body
      // itself, or the next header would be read from the middle of this record; that is why most
      // handlers compare the length with what they have read.
      record(type, length);
    } catch (const corrupt& c) {
      corrupt_ = true;
      fault_ = c.fault;
    } catch (const incomplete&) {
      break;
    }
    // The number stays at the faulty record, so that the message names it.
    if (!corrupt_) ++number_;
  }
  return report();
}

void book_reader::record(std::int16_t type, std::int32_t length) {
  const auto len = static_cast<std::int64_t>(length);
  switch (type) {
    case kSectionHeader: {
      need(!in_section_ && len == 8);
      const std::int32_t pages = integer();
      if (pages < 0) fault("Negative page count in section header");
      pages_ = pages;
      integer();  // end offset, not used
      in_section_ = true;
      ++sections_opened_;
      return;
    }
    case kSectionEnd:
      need(in_section_ && len == 0);
      in_section_ = false;
      // When all counted sections have ended without a page end, the loop stops with no sheet, and
      // report turns that into a failure.
      if (sections_opened_ >= sections_) done_ = true;
      return;
    case kPageTable: {
      need(in_section_ && len == 4 * pages_);
      if (page_index_ >= 0 && page_index_ < pages_) {
        // The table holds one 4-byte offset per page. For index 2, 8 bytes are passed and the
        // third offset is read.
        pass(static_cast<std::size_t>(page_index_) * 4);
        const std::int32_t at = integer();
        // The target has to lie behind this record, so the jump goes forward and cannot bring the
        // loop back to the same table.
        if (at <= offset_ || static_cast<std::uint64_t>(at) >= in_.bytes.size())
          fault("Page offset outside the file or not after the page table");
        in_.pos = static_cast<std::size_t>(at);
      } else {
        // With an index outside the table there is no jump; reading goes on behind the table.
        pass(static_cast<std::size_t>(len));
        page_index_ = 0;
      }
      return;
    }
    case kPageHeader: {
      need(in_section_ && !in_page_ && len > kPageHeaderFixed - 1);
      in_page_ = true;
      columns_read_ = 0;
      const std::uint8_t sheet_type = byte();
      const std::int32_t columns = integer();
      const std::int32_t rows = integer();
      if (columns < 0) fault("Negative column count in page header");
      if (rows < 0) fault("Negative row count in page header");
      // This has to come before nrows is set and the row attributes are made, as those are sized
      // by the count.
      promise(rows, "Row count in page header exceeds what the file can hold");
      page_columns_ = columns;
      page_rows_ = rows;
      sheet_ = create_sheet(ctx_);
      if (!sheet_) fault("Could not create sheet in Reading Dromax Book");
      current_ = sheet_.get();
      current_->nrows = rows;
      if (!create_row_attr(current_)) throw incomplete{};
      current_->missing_value = zks_missing;
      current_->sheet_type = sheet_type;
      if (sheet_type > 6) fault("Invalid Sheet Type in Reading Dromax Book");
      current_->missing_value = real();
      current_->sheet_flag = byte();
      current_->locked = byte();
      pass(2);
      // The name is passed over and only its length is used for the check; the sheet's name comes
      // from the sheet name record.
      const int name = stext(nullptr, 0);
      need(len == kPageHeaderFixed + name);
      return;
    }
    case kPageEnd:
      need(in_page_);
      in_page_ = false;
      current_ = nullptr;
      in_section_ = false;
      // One page is all a call reads, so the loop ends here and whatever follows in the file is
      // not looked at.
      done_ = true;
      return;
    case kColumnTable:
      need(in_page_ && len == 4 * page_columns_);
      pass(static_cast<std::size_t>(len));
      return;
    case kSheetName: {
      need(in_page_ && len > 1);
      std::string name;
      const int n = stext(&name, 40);
      current_->sheet_name = name;
      current_->heading_kind = byte();
      // stext returns the stored length, not the 40 characters kept, so a longer name still
      // passes: 2 stands for the name's length byte and the heading byte.
      need(len == 2 + n);
      return;
    }
    case kTableLayout:
      need(in_page_ && len == 3 && current_->sheet_type == kTableSheet);
      current_->nclassifiers = byte();
      current_->has_margins = byte();
      current_->has_column_margins = byte();
      return;
    case kColumnFactor: {
      need(in_page_ && len > 2 && current_->sheet_type == kTableSheet);
      pass(2);
      std::string name;
      const int n = stext(&name, 40);
      current_->column_factor_name = name;
      need(len == 3 + n);
      return;
    }
    case kMarginLabel: {
      need(in_page_ && len > 0 && current_->sheet_type == kTableSheet);
      std::string name;
      const int n = stext(&name, 40);
      current_->margin_label = name;
      need(len == 1 + n);
      return;
    }
    case kDescription: {
      need(in_page_ && len >= 4);
      const std::int32_t lines = integer();
      if (lines < 0) fault("Negative line count in description");
      current_->description_lines = lines;
      if (lines > 0) {
        const std::int32_t text = integer();
        if (text < 0) fault("Negative description length");
        need(len == 8 + static_cast<std::int64_t>(text));
        // Tested before the string is made, so a false length cannot ask for more memory than the
        // record has bytes.
        if (static_cast<std::size_t>(text) > in_.left()) ran_out();
        std::string description(static_cast<std::size_t>(text), '\0');
        if (!in_.raw(description.data(), description.size())) ran_out();
        current_->description = std::move(description);
        current_->description_length = text;
      } else {
        current_->description_length = 0;
        need(len == 4);
      }
      return;
    }
    case kPointer: {
      need(in_page_ && len >= 2);
      pointer_record p;
      const std::uint8_t kind = byte();
      p.kind = kind > 3 ? 4 : kind;
      std::string name;
      // Adds up the length the record should have: kind byte, length byte and name, then for kind
      // 0 the count and each member with its length byte. The name AB with the members X and YZ
      // gives 2 + 2 + 4 + 2 + 1 + 2 = 13.
      std::int64_t expected = 2 + stext(&name, 40);
      p.name = name;
      if (p.kind == 0) {
        const std::int32_t m = integer();
        if (m < 0) fault("Negative member count in pointer");
        // Every member takes at least its length byte.
        if (static_cast<std::size_t>(m) > in_.left()) ran_out();
        p.members.reserve(static_cast<std::size_t>(m));
        expected += 4 + static_cast<std::int64_t>(m);
        for (std::int32_t i = 0; i < m; ++i) {
          std::string member;
          expected += stext(&member, 40);
          p.members.emplace_back(member);
        }
      }
      need(len == expected);
      current_->pointers.push_back(std::move(p));
      return;
    }
    case kRestriction: {
      need(in_page_ && len >= 5);
      const int name = stext(nullptr, 0);
      const std::int32_t rows = integer();
      if (rows != page_rows_) fault("Restriction does not match sheet length");
      // 10 rows take 2 bytes, and 0 rows still take 1. Bits beyond the last row are passed over by
      // the loop's second bound.
      const std::int64_t bits = restriction_bytes(rows);
      need(len == 5 + name + bits);
      std::int64_t count = 0;
      for (std::int64_t b = 0; b < bits; ++b) {
        const std::uint8_t flags = byte();
        for (std::int64_t r = b * 8; r < b * 8 + 8 && r < static_cast<std::int64_t>(current_->rows.size()); ++r) {
          if (flags & restriction_bit(r)) {
            current_->rows[static_cast<std::size_t>(r)].row_restricted = 1;
            ++count;
          }
        }
      }
      if (count > 0) {
        current_->has_restriction = 1;
        current_->nrestricted = count;
      }
      return;
    }
    case kColumnHeader: {
      need(in_page_ && !in_column_ && len > kColumnHeaderFixed - 1);
      in_column_ = true;
      std::int8_t type = 0;
      if (!in_.i8(type)) ran_out();
      const std::int32_t count = integer();
      // Runs before the column is made and before columns_read_ goes up, so the count it sees is
      // that of the columns before this one.
      column_checks(type, count);
      promise(count, "Value count in column header exceeds what the file can hold");
      std::string name;
      const int n = stext(&name, 40);
      need(len == kColumnHeaderFixed + n);
      column_ = create_column_with_memory(ctx_, current_, type, name.c_str(), count);
      if (!column_) fault("Could not create column in Reading Dromax Book");
      column_type_ = type;
      column_count_ = count;
      column_->representation = byte();
      // Values out of range are brought into it instead of failing the read: a width of 0 becomes
      // 2 and one of 200 becomes 90.
      column_->width = std::clamp<std::int64_t>(byte(), 2, 90);
      column_->justification = byte();
      const std::uint8_t date_format = byte();
      column_->date_format = date_format > 40 ? 9 : date_format;
      column_->gregorian = byte();
      column_->locked = byte();
      pass(1);
      ++columns_read_;
      // The ordinals record sets this count, and the level values and labels are checked against
      // it. They therefore have to follow the ordinals of the same column.
      levels_ = 0;
      return;
    }
    case kColumnEnd:
      need(in_column_);
      in_column_ = false;
      column_ = nullptr;
      return;
    case kDecimals: {
      need(in_column_ && !holds_texts(column_type_) && len == 1);
      const std::uint8_t d = byte();
      column_->decimals = d > 18 ? 18 : d;
      return;
    }
    case kNumericValues: {
      need(in_column_ && !holds_texts(column_type_) && column_type_ != kFactorColumn &&
           len == 4 + 8 * static_cast<std::int64_t>(column_count_));
      if (integer() != column_count_) fault("Number of values do not match column length");
      // The length check above ties the record to the header's count; the second bound keeps the
      // writes inside the cells the column really has.
      for (std::size_t i = 0; i < static_cast<std::size_t>(column_count_) && i < column_->cells.size(); ++i)
        column_->cells[i] = real();
      return;
    }
    case kTextValues: {
      need(in_column_ && holds_texts(column_type_) && len >= 5 + static_cast<std::int64_t>(column_count_));
      if (integer() != column_count_) fault("Text items do not match specified number of rows");
      const std::uint8_t longest = byte();
      // For a text column nlevels takes the longest text length the record announces.
      column_->nlevels = longest;
      std::int64_t expected = 5 + static_cast<std::int64_t>(column_count_);
      for (std::size_t i = 0; i < static_cast<std::size_t>(column_count_); ++i) {
        std::string text;
        const int n = stext(&text, static_cast<int>(kTextWidth));
        expected += n;
        if (i < column_->texts.size()) column_->texts[i] = text;
        // The text is cut and the read goes on; the sheet is still delivered, together with the
        // message from report.
        if (n > static_cast<int>(kTextWidth)) {
          text_limit("Text column truncated");
        } else if (n > longest) {
          text_limit("Text column length exceeds specified maximum");
        }
      }
      need(len == expected);
      return;
    }
    case kFactorOrdinals: {
      need(in_column_ && column_type_ == kFactorColumn && len > 8);
      if (integer() != column_count_) fault("Factor levels do not match specified number of ordinals");
      const std::int32_t k = integer();
      if (k <= 0) fault("Number of Factor levels are not positive");
      levels_ = k;
      column_->nlevels = k;
      const std::uint8_t rep = byte();
      column_->factor_representation = rep > 1 ? 2 : rep;
      // With 5 values and 3 levels the ordinals are packed two to a byte, and the length must be
      // (5 - 1) / 2 + 10 = 12: 9 fixed bytes and 3 for the ordinals.
      need(len == ordinal_record_length(column_count_, k));
      ordinals(*column_, column_count_, k);
      return;
    }
    case kFactorLevelValues: {
      need(in_column_ && column_type_ == kFactorColumn && len == 5 + 8 * static_cast<std::int64_t>(levels_));
      if (integer() != levels_) fault("Factor levels do not match specified number of ordinals");
      pass(1);
      // The room for all values is tested before the vector is sized by a count from the file.
      if (static_cast<std::uint64_t>(levels_) * 8 > in_.left()) ran_out();
      column_->level_values.assign(static_cast<std::size_t>(levels_), 0.0);
      for (double& v : column_->level_values) v = real();
      return;
    }
    case kFactorLabels: {
      need(in_column_ && column_type_ == kFactorColumn && len >= 5 + static_cast<std::int64_t>(levels_));
      if (integer() != levels_) fault("Factor labels do not match specified number of ordinals");
      column_->max_label_length = byte();
      // Every label takes at least its length byte.
      if (static_cast<std::size_t>(levels_) > in_.left()) ran_out();
      column_->labels.assign(static_cast<std::size_t>(levels_), label_text{});
      std::int64_t expected = 5 + static_cast<std::int64_t>(levels_);
      for (label_text& l : column_->labels) {
        std::string label;
        const int n = stext(&label, static_cast<int>(kLabelWidth));
        expected += n;
        l = label;
        if (n > static_cast<int>(kLabelWidth)) text_limit("Factor labels truncated");
      }
      need(len == expected);
      return;
    }
    case kColumnExtra: {
      need(in_column_ && len > 0);
      std::string extra;
      const int n = stext(&extra, 40);
      column_->extra = extra;
      if (n > 40) text_limit("Column extra truncated");
      need(len == 1 + n);
      return;
    }
    case kValueLimits:
      need(in_column_ && len == 16);
      column_->min_value = real();
      column_->max_value = real();
      return;
    case kFactorTextOption:
      need(in_column_);
      column_->factor_text_option = byte();
      return;
    case kHeadingValue:
      need(in_column_ && len == 8);
      column_->heading_value = real();
      return;
    case kNotesBegin:
      // Notes are accepted inside an open section only. As the page end stops the loop, notes that
      // are to change cells have to stand before it.
      need(in_section_ && !in_notes_ && len == 0);
      in_notes_ = true;
      return;
    case kNotesEnd:
      need(in_notes_ && len == 0);
      in_notes_ = false;
      return;
    case kCellNote: {
      need(in_notes_ && len > 15);
      integer();
      const std::int32_t row = integer();
      const std::int32_t col = integer();
      pass(32);
      if (integer() <= 0) return;
      const std::int32_t n = integer();
      if (n <= 0) return;
      // At most 100 characters of a note are held; the rest is passed over to reach the end of its
      // text.
      const std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(n), 100);
      std::string text(keep, '\0');
      if (!in_.raw(text.data(), keep)) ran_out();
      pass(static_cast<std::size_t>(n) - keep);
      // A note changes the sheet only when the option is on, its text begins with *M and a page is
      // open. The cell it names is then emptied or set to the page's missing value.
      if (!ctx_.zks_dms_read_tmissing || text.rfind("*M", 0) != 0 || !current_) return;
      column* c = col >= 1 ? get_column(*current_, col) : nullptr;
      if (!c) return;
      const cell_ref cell = get_row_pointer(*c, row);
      if (cell.text) *cell.text = "";
      if (cell.number) *cell.number = current_->missing_value;
      return;
    }
    default:
      // A record of unknown type is passed over by its length, which read has already found not to
      // be negative. If the file holds fewer bytes than that, it is incomplete.
      if (static_cast<std::size_t>(length) > in_.bytes.size() - in_.pos) throw incomplete{};
      in_.pos += static_cast<std::size_t>(length);
      return;
  }
}

// Three tests in turn: the type is one of the known numbers, it fits the kind of sheet, and the
// count fits the page's rows. Each failure throws, so a return means that the column may be made.
void book_reader::column_checks(std::int32_t type, std::int32_t count) {
  if (!((type > 0 || type == kUnitsTextColumn || type == kUnitsVariateColumn) &&
        (type <= 8 || type == kTableMarginColumn)))
    fault("Invalid Column Type in Reading Dromax Book");
  const bool units = type == kUnitsTextColumn || type == kUnitsVariateColumn;
  // Holds for the first and second column of the page; matrix sheets accept units columns only
  // there.
  const bool early = columns_read_ <= 1;
  switch (current_->sheet_type) {
    case kVectorSheet:
      if (!(type == kVariateColumn || units || type == kTextColumn || type == kFactorColumn))
        fault("Illegal column type found in Vector sheet");
      break;
    case kTableSheet:
      if (!(type == kTableColumn || type == kTableMarginColumn || type == kFactorColumn))
        fault("Illegal column type found in Table sheet");
      break;
    case kMatrixSheet:
      if (!(type == kMatrixColumn || (units && early))) fault("Illegal column type found in Matrix sheet");
      break;
    case kSymmetricMatrixSheet:
      if (!(type == kSymmetricMatrixColumn || (units && early)))
        fault("Illegal column type found in Symmetric Matrix sheet");
      break;
    case kDiagonalMatrixSheet:
      if (!(type == kDiagonalMatrixColumn || (units && early)))
        fault("Illegal column type found in Diagonal Matrix sheet");
      break;
    case kScalarSheet:
      if (type != kScalarColumn) fault("Non-Scalar column found in Scalar sheet");
      break;
    default:
      break;
  }
  // The columns of a symmetric matrix may grow shorter from one to the next. With 4 rows and
  // nrow_label_columns 1, the columns after 0, 1, 2 and 3 earlier ones may hold 4, 3, 2 and 1
  // values. A full column of page_rows_ values is accepted too.
  const bool fits = count == page_rows_ ||
                    (type == kSymmetricMatrixColumn &&
                     count == page_rows_ - (columns_read_ + 1 - current_->nrow_label_columns));
  if (!fits) fault("Invalid number of rows in column");
}

void book_reader::ordinals(column& c, std::int32_t n, std::int32_t k) {
  const OrdinalWidth width = ordinal_width(k);
  const double missing = current_->missing_value;
  std::uint8_t pair = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    std::int64_t ordinal = 0;
    switch (width) {
      case OrdinalWidth::nibble:
        // Two ordinals share a byte, the even one in the low half and the odd one in the high
        // half. The byte 0x21 gives 1 and then 2.
        if (i % 2 == 0) {
          pair = byte();
          ordinal = pair & 0x0F;
        } else {
          ordinal = pair >> 4;
        }
        break;
      case OrdinalWidth::byte:
        ordinal = byte();
        break;
      case OrdinalWidth::half:
        ordinal = field<std::uint16_t>(&book_cursor::u16);
        break;
      case OrdinalWidth::word:
        ordinal = integer();
        break;
    }
    // The ordinal has been read by now, so the cursor moves on even when the column has no cell
    // for it.
    if (static_cast<std::size_t>(i) >= c.cells.size()) continue;
    // Ordinals from 1 to k + 1 are kept: with 3 levels, 1 to 4 stay, while 0 and 5 become the
    // missing value. The storage widths leave room for k + 1, as 14 levels reach 15, the largest
    // value 4 bits hold.
    c.cells[static_cast<std::size_t>(i)] =
        ordinal >= 1 && ordinal <= static_cast<std::int64_t>(k) + 1 ? static_cast<double>(ordinal) : missing;
  }
}

// Words the outcome by rank: a corrupt record first, then a file that ended too soon, then
// exceeded text limits. The first two give a failure and drop a half-read sheet; the last still
// returns the sheet. Called before any reading, it takes the second way, since done_ is false.
ReadResult book_reader::report() {
  std::string message;
  if (corrupt_) {
    message = c_format("Corrupt record found in Dromax Book:\n%s at Offset %lX\nat Record Number %li, Type %i, Length %li",
                       path_.c_str(), static_cast<unsigned long>(offset_), static_cast<long>(number_), type_,
                       static_cast<long>(length_));
    if (!fault_.empty()) message += "\nFault: " + fault_;
  } else if (!done_) {
    message = c_format("End of File found too soon in %s\nDromax Book file is incomplete\nLast read record at Offset "
                       "%lX, Record Number %li, Type %i, Length %li",
                       path_.c_str(), static_cast<unsigned long>(offset_), static_cast<long>(number_), type_,
                       static_cast<long>(length_));
  } else if (text_limit_) {
    message = "Text limits were exceeded in " + path_ + ":\n" +
              (text_fault_.empty() ? std::string("Source of Fault is unknown!") : "Fault: " + text_fault_);
  }
  if (!message.empty()) myperror(message);
  if (!done_ || corrupt_) {
    ReadResult r = ReadResult::failure(path_, message);
    // The message has gone out through myperror already, and the flag records that.
    r.reported = true;
    return r;
  }
  if (!sheet_) {
    // Every counted section ended without a page.
    return ReadResult::failure(path_, "the book's sections hold no page");
  }
  return ReadResult::read(std::move(sheet_));
}

}  // namespace

book_cursor::book_cursor(std::span<const std::byte> b, bool rev) : bytes(b), end(b.size()), reverse(rev) {}

// On failure nothing is copied and the position stays where it was. The other fixed-size reads go
// through here and share that behaviour.
bool book_cursor::raw(void* out, std::size_t n) {
  if (n > left()) return false;
  if (n > 0) std::memcpy(out, bytes.data() + pos, n);
  pos += n;
  return true;
}

bool book_cursor::skip(std::size_t n) {
  if (n > left()) return false;
  pos += n;
  return true;
}

bool book_cursor::u8(std::uint8_t& v) { return raw(&v, 1); }
bool book_cursor::i8(std::int8_t& v) { return raw(&v, 1); }

bool book_cursor::i16(std::int16_t& v) {
  if (!raw(&v, 2)) return false;
  // The bytes are swapped in place after the copy, so the rest of the reader sees values in the
  // machine's own order.
  if (reverse) zks_rev_short(&v);
  return true;
}

bool book_cursor::u16(std::uint16_t& v) {
  if (!raw(&v, 2)) return false;
  if (reverse) zks_rev_ushort(&v);
  return true;
}

bool book_cursor::i32(std::int32_t& v) {
  if (!raw(&v, 4)) return false;
  if (reverse) zks_rev_long(&v);
  return true;
}

bool book_cursor::f64(double& v) {
  if (!raw(&v, 8)) return false;
  if (reverse) zks_rev_double(&v);
  return true;
}

// Returns the stored length even when less is kept: with 50 stored and m = 40, the buffer gets 40
// characters, the cursor moves 50 and 50 is returned, which lets callers check lengths and notice
// a cut. -1 means the bytes ran out. For an empty text the buffer is left as it was.
int bread_stext(std::string* buffer, book_cursor& in, int m) {
  std::uint8_t n = 0;
  if (!in.u8(n)) return -1;
  if (n == 0) return 0;
  const std::size_t keep = std::min<std::size_t>(n, static_cast<std::size_t>(std::max(m, 0)));
  if (n > in.left()) return -1;
  if (buffer) buffer->assign(reinterpret_cast<const char*>(in.bytes.data() + in.pos), keep);
  in.pos += n;
  return n;
}

std::int64_t bread_ltext(std::string* buffer, book_cursor& in, std::int64_t m) {
  std::int32_t n = 0;
  if (!in.i32(n)) return -1;
  // A stored length of 0 or less is handed back as it is, with the buffer untouched, so a caller
  // sees a negative one just like a failed read.
  if (n <= 0) return n;
  if (static_cast<std::size_t>(n) > in.left()) return -1;
  const std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(n), static_cast<std::size_t>(std::max<std::int64_t>(m, 0)));
  if (buffer) buffer->assign(reinterpret_cast<const char*>(in.bytes.data() + in.pos), keep);
  in.pos += static_cast<std::size_t>(n);
  return n;
}

// Makes its own walk with its own cursor: on to the first page table, then to each page header for
// its name. A single damaged offset or header gives no names at all, so an index in the result
// always matches the page table.
std::optional<std::vector<std::string>> zks_dmw_get_pagenames(std::span<const std::byte> bytes) {
  book_cursor in(bytes);
  bool reverse = false;
  std::uint16_t sections = 0;
  if (!magic_and_mark(in, reverse) || !in.u16(sections)) return std::nullopt;

  std::int64_t pages = -1;
  std::vector<std::int32_t> offsets;
  bool table = false;
  // The table has to turn up within the first 999 records; the search does not go on through the
  // whole file.
  for (int record = 1; record <= 999 && !table; ++record) {
    std::int16_t type = 0;
    std::int32_t length = 0;
    if (!in.i16(type) || !in.i32(length) || length < 0) return std::nullopt;
    if (type == kSectionHeader) {
      std::int32_t p = 0;
      if (length != 8 || !in.i32(p) || p < 0 || !in.skip(4)) return std::nullopt;
      pages = p;
    } else if (type == kPageTable) {
      // pages is -1 until a section header has been read, so a table that comes before one is
      // refused. Comparing the length with the bytes left comes before the vector is sized.
      if (pages <= 0 || length != 4 * pages || static_cast<std::size_t>(length) > in.left()) return std::nullopt;
      offsets.resize(static_cast<std::size_t>(pages));
      for (std::int32_t& o : offsets) in.i32(o);
      table = true;
    } else if (!in.skip(static_cast<std::size_t>(length))) {
      return std::nullopt;
    }
  }
  if (!table) return std::nullopt;

  std::vector<std::string> names;
  names.reserve(offsets.size());
  for (const std::int32_t at : offsets) {
    if (at < 0 || static_cast<std::size_t>(at) >= bytes.size()) return std::nullopt;
    in.pos = static_cast<std::size_t>(at);
    std::int16_t type = 0;
    std::int32_t length = 0;
    // The 21 bytes are the fixed part of the page header without its last byte, the name's length,
    // which bread_stext reads next.
    if (!in.i16(type) || !in.i32(length) || type != kPageHeader || length <= 21 || !in.skip(21)) return std::nullopt;
    std::string name;
    if (bread_stext(&name, in, static_cast<int>(kPageNameWidth)) < 0) return std::nullopt;
    names.push_back(name);
  }
  return names;
}

ReadResult zks_read_book(std::span<const std::byte> bytes, std::string_view file_name, LoadContext& ctx) {
  std::optional<std::vector<std::string>> names;
  // The names are collected only when they are needed, so a plain read of the first page does not
  // depend on the other pages' headers.
  if (ctx.zks_name_dump || !ctx.worksheet_name.empty()) {
    names = zks_dmw_get_pagenames(bytes);
    if (!names)
      return ReadResult::failure(file_name, "the page names of the book cannot be read (not a book, or a page "
                                            "header or the page table is damaged)");
  }
  if (ctx.zks_name_dump) {
    std::string heading = c_format("File: %s\nSheets: %li\n", std::string(file_name).c_str(),
                                   static_cast<long>(names->size()));
    if (!ctx.zks_name_file.empty()) {
      // Written whole or not at all; a file that cannot be written leaves
      // the listing to the caller.
      try {
        AtomicOutput listing{std::filesystem::path(ctx.zks_name_file.str())};
        listing.write(heading);
        for (const std::string& n : *names) listing.write(n + "\n");
        listing.commit();
      } catch (const OutputError&) {
      }
    }
    // The names are moved away here, so the heading with their count and the listing file have to
    // be finished before.
    ReadResult r = ReadResult::listing(std::move(*names));
    r.message = std::move(heading);
    return r;
  }

  std::int64_t index = 0;
  book_reader reader(bytes, file_name, ctx);
  if (!ctx.worksheet_name.empty()) {
    const page_choice choice = choose_page(ctx.worksheet_name.view(), *names);
    if (!choice.ok) return reader.nothing_read();
    index = choice.index;
    // matched is empty when the page was chosen by number, and worksheet_used then stays as it
    // was.
    if (!choice.matched.empty()) ctx.worksheet_used = choice.matched;
  }
  return reader.read(index);
}

}  // namespace kavrel::datafiles
