// Comma-, tab- and blank-separated text files read into a sheet (see
// textread.h).
//
// Both passes see the same lines, split by one field splitter, so the
// sizing and the filling agree on every line.  Fields are walked in place
// (no copy of a line's fields is kept), and kinds are kept only for the
// columns a sheet can hold, so a line of millions of separators costs
// nothing beyond its walk.
#include "datafiles/core/textread.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "datafiles/core/cformat.h"
#include "datafiles/core/convert.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/names.h"
#include "datafiles/core/sheetedit.h"

namespace kavrel::datafiles {

namespace {

// Turns delimited text into a sheet in three stages: the file's bytes are filtered into a cleaned
// text, a first walk over it counts rows and columns and settles a kind per column, and a second
// walk writes the cells. The sizing has to come first, because the columns are created at full
// length before a cell is filled. Both walks use lines_of and split_fields, so a changed rule for
// lines, blanks or quotes reaches both. Factor columns are filled as plain numbers or texts and
// converted afterwards. Lines and fields are views into the caller's text, which has to outlive
// them.
constexpr std::size_t kKindFieldWidth = 200;

bool ends_with_ignoring_case(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && stricmp(text.substr(text.size() - end.size()), end) == 0;
}

// How a pass splits lines into fields.
struct splitter {
  std::string separators;  // without '\n'
  bool quotes = false;
  bool skip_quote_lines = false;  // lines beginning with '"' at the start are skipped
  bool tab_mode = false;          // no delimiter set given
};

// With a delimiter set, each of its characters separates fields and quotes protect them; without
// one, only tabs separate and a quote is an ordinary character.
splitter sizing_splitter(const text_read_options& options) {
  splitter s;
  if (!options.delimiters.empty()) {
    s.separators = options.delimiters;
    s.quotes = true;
  } else {
    s.separators = "\t";
    s.skip_quote_lines = true;
    s.tab_mode = true;
  }
  return s;
}

bool is_separator(const splitter& s, char ch) { return ch != '\0' && s.separators.find(ch) != std::string::npos; }

// Calls `field` for each field of the line (the raw field: from its first
// non-blank character to its separator, quotes and trailing blanks kept)
// with its 0-based index; returns the number of fields.  `field` may stop
// the walk by returning false.
std::int64_t split_fields(const splitter& s, std::string_view line,
                          const std::function<bool(std::int64_t, std::string_view)>& field) {
  // With ',' as the separator, "a,,b" gives "a", "" and "b", so 3 fields, while "a,b," gives 2,
  // since a separator that ends the line opens no further field.
  std::int64_t n = 0;
  std::size_t pos = 0;
  const std::size_t len = line.size();
  while (true) {
    while (pos < len && line[pos] == ' ' && !is_separator(s, ' ')) ++pos;
    // A blank is still here only when it is itself a separator, because the loop above stops at
    // once in that case.
    if (pos < len && line[pos] == ' ') {
      // Blank-separated: runs of blanks are one separator.
      while (pos < len && line[pos] == ' ') ++pos;
    }
    if (pos >= len) break;  // a blank line, or a separator at the line's end
    const std::size_t start = pos;
    // A quote counts only as the first character of a field, so the apostrophe in it's changes
    // nothing. With ',' as the separator, "a,b",c gives two fields, as the comma inside the quotes
    // is passed over; without a closing quote the field runs to the end of the line.
    if (s.quotes && (line[pos] == '"' || line[pos] == '\'')) {
      const char q = line[pos++];
      while (pos < len) {
        if (line[pos] == q) {
          if (pos + 1 < len && line[pos + 1] == q) {
            pos += 2;
            continue;
          }
          ++pos;
          break;
        }
        ++pos;
      }
    }
    while (pos < len && !is_separator(s, line[pos])) ++pos;
    // A callback that stops the walk still has its field counted, hence n + 1.
    if (field && !field(n, line.substr(start, pos - start))) return n + 1;
    ++n;
    if (pos >= len) break;
    ++pos;  // the separator
    if (pos >= len) break;
  }
  return n;
}

// The lines of the text as the walker gives them, after the leading quote
// lines when the splitter skips them.
std::vector<std::string_view> lines_of(std::string_view text, const splitter& s) {
  std::vector<std::string_view> lines;
  xvt_str_find_eol walk;
  std::size_t length = 0;
  int found = 0;
  for (const char* p = walk(text.data(), text.size(), &length, &found); p; p = walk(nullptr, 0, &length, &found)) {
    // Testing lines.empty() limits the skipping to the top: once a line is kept, a later one
    // beginning with a quote is data.
    if (s.skip_quote_lines && lines.empty() && length > 0 && *p == '"') continue;
    lines.emplace_back(p, length);
  }
  return lines;
}

// The rows a pass walks: every line, except that a last line that is
// empty (it began with the text's final line ends) or begins with '\r'
// is not counted.
std::size_t counted_lines(const std::vector<std::string_view>& lines) {
  // The walker gives "a\n\n\n" as "a" and an empty line, so 1 row is counted. At most one such
  // line is dropped; blank lines before it stay rows.
  std::size_t n = lines.size();
  if (n > 0 && (lines.back().empty() || lines.back().front() == '\r')) --n;
  return n;
}

// Mode 0: whether the first line holds names, by one scan of its
// characters.
bool first_line_holds_names(std::string_view line, const splitter& s) {
  // True while the scan stands at the beginning of a field. With ',' as the separator, dose,5
  // meets the 5 there and is data, while "1990","1991" counts as names, because each opening quote
  // clears the flag before the digits come.
  bool at_start = true;
  for (char ch : line) {
    if (at_start && (ch == '*' || ch == '+' || ch == '-' || (ch >= '0' && ch <= '9'))) return false;
    if (ch == '\t') {
      // Blanks and points leave the flag as it is, so .5 is still recognised as a number by its 5.
      if (s.tab_mode) at_start = true;
    } else if (ch == ' ' || ch == '.') {
    } else if ((ch == '"' || ch == '\'') && at_start && s.quotes) {
      at_start = false;
    } else if (ch == ',' || ch == ';' || ch == '|') {
      if (!s.tab_mode) at_start = is_separator(s, ch);
    } else {
      at_start = is_separator(s, ch);
    }
  }
  return true;
}

std::string_view trim_right(std::string_view t) {
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

// Whether a field of a numeric-looking column keeps it numeric.
bool reads_as_number(std::string_view field) {
  // An empty field leaves nothing unread and keeps the column numeric, as do 12 and a lone *. The
  // field 12abc leaves "abc" over and makes the column text.
  const std::string t(field.substr(0, std::min(field.size(), kKindFieldWidth)));
  const std::string trimmed(trim_right(t));
  char* end = nullptr;
  c_strtod(trimmed.c_str(), &end);
  const std::string_view rest(end);
  if (rest.empty()) return true;
  const bool quoted = !trimmed.empty() && (trimmed.front() == '"' || trimmed.front() == '\'');
  return rest == "*" && !quoted;
}

// A data field's cell text: leading blanks (and tabs in quotes mode) off,
// at most 90 characters, quotes removed and doubled quotes made single.
std::string cell_text_of(std::string_view field, const splitter& s, bool& quoted) {
  std::size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || (s.quotes && field[i] == '\t'))) ++i;
  // The cut comes before the quotes are taken off, so the opening quote uses up one of the
  // characters and a long quoted text can lose its closing quote here.
  std::string t(field.substr(i, std::min(field.size() - i, kTextWidth)));
  quoted = false;
  if (s.quotes && !t.empty() && (t.front() == '"' || t.front() == '\'')) {
    quoted = true;
    const char q = t.front();
    t.erase(0, 1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    if (!t.empty() && t.back() == q) t.pop_back();
    std::string collapsed;
    for (std::size_t k = 0; k < t.size(); ++k) {
      // The second of two neighbouring quotes is left out: 'it''s' has become it''s by now and
      // ends as it's.
      if (t[k] == q && !collapsed.empty() && collapsed.back() == q && k > 0 && t[k - 1] == q) continue;
      collapsed += t[k];
    }
    t = collapsed;
  }
  return t;
}

}  // namespace

const char* xvt_str_find_eol::operator()(const char* text, std::size_t length, std::size_t* line_length,
                                         int* found_eol) {
  if (text) {
    first_line_pos_ = last_line_pos_ = text;
    left_ = length;
  }
  const auto finish = [&]() -> const char* {
    first_line_pos_ = last_line_pos_ = nullptr;
    left_ = 0;
    if (line_length) *line_length = 0;
    if (found_eol) *found_eol = 0;
    return nullptr;
  };
  // A single '\n' left over ends the walk, so "a\n" and "a\n\n" both give one line, but "a\n\nb"
  // gives "a", "" and "b". As finish clears the position, later calls with null keep returning
  // null until a new text is given.
  if (!last_line_pos_ || left_ == 0 || (left_ == 1 && *last_line_pos_ == '\n')) return finish();
  first_line_pos_ = last_line_pos_;
  const void* eol = std::memchr(first_line_pos_, '\n', left_);
  std::size_t n = 0;
  if (eol) {
    n = static_cast<std::size_t>(static_cast<const char*>(eol) - first_line_pos_);
    last_line_pos_ = first_line_pos_ + n + 1;
    left_ -= n + 1;
  } else {
    n = left_;
    last_line_pos_ = first_line_pos_ + n;
    left_ = 0;
  }
  if (line_length) *line_length = n;
  if (found_eol) *found_eol = eol ? 1 : 0;
  return first_line_pos_;
}

int zks_get_text_size(text_layout& layout, int* names, bool with_kinds, const text_read_options& options,
                      std::string_view text, const LoadContext& ctx) {
  layout = text_layout{};
  if (text.data() == nullptr) return 0;
  const splitter s = sizing_splitter(options);
  const std::vector<std::string_view> lines = lines_of(text, s);
  bool has_names = false;
  if (names) {
    if (options.names_mode == 1 || options.names_mode == 2) {
      has_names = options.names_mode == 1;
    } else {
      has_names = !lines.empty() && first_line_holds_names(lines.front(), s);
    }
    *names = has_names ? 1 : 0;
  }
  const std::size_t counted = counted_lines(lines);
  // The names line is still included; zks_new_from_text takes it off after this call.
  layout.rows = static_cast<std::int64_t>(counted);
  for (std::size_t i = 0; i < counted; ++i)
    layout.columns = std::max(layout.columns, split_fields(s, lines[i], nullptr));
  if (!with_kinds) return 1;

  const std::size_t kept = static_cast<std::size_t>(std::min(layout.columns, ctx.ZKSMAXCOLUMNS));
  // 0 means undecided. A column turns to text at its first field that does not read as a number,
  // and one still undecided at the end, even with nothing but empty fields, becomes numeric.
  std::vector<std::int32_t> kind(kept, 0);
  std::vector<char> factor(kept, 0);
  const std::string marker = ctx.zks_xls_mv.str();
  for (std::size_t i = 0; i < counted; ++i) {
    split_fields(s, lines[i], [&](std::int64_t k, std::string_view raw) {
      if (static_cast<std::size_t>(k) >= kept) return false;
      const auto col = static_cast<std::size_t>(k);
      const std::string_view field = trim_right(raw);
      if (i == 0 && has_names) {
        // The last character of a name can fix the column: '$' makes it text, '#' makes it numeric
        // whatever its fields hold, and '!' marks a factor whose base kind still follows from the
        // data.
        if (!field.empty() && field.back() == '!') factor[col] = 1;
        if (!field.empty() && field.back() == '$') kind[col] = kTextColumn;
        if (!field.empty() && field.back() == '#') kind[col] = kVariateColumn;
        return true;
      }
      if (kind[col] != 0) return true;
      // A field equal to the missing marker says nothing about the kind, so it leaves a numeric
      // column numeric. The marker * needs no test here, as reads_as_number accepts it.
      if (marker != "*" && stricmp(field.substr(0, kKindFieldWidth), marker) == 0) return true;
      if (!reads_as_number(field)) kind[col] = kTextColumn;
      return true;
    });
  }
  layout.kinds.resize(kept);
  for (std::size_t k = 0; k < kept; ++k) {
    const std::int32_t settled = kind[k] == 0 ? kVariateColumn : kind[k];
    // The sign carries the factor mark: a column named dose! ends as -4 with the fields 10 and 20,
    // and as -3 with low and high.
    layout.kinds[k] = factor[k] ? -settled : settled;
  }
  return 1;
}

std::unique_ptr<sheet> blank_sheet(const text_layout& layout, std::int32_t default_kind, LoadContext& ctx) {
  if (layout.rows <= 0 || layout.columns <= 0) return nullptr;
  std::unique_ptr<sheet> s = create_sheet(ctx);
  if (!s) return nullptr;
  s->sheet_type = kVectorSheet;
  s->heading_kind = 0;
  s->nrows = layout.rows;
  s->missing_value = zks_missing;
  create_row_attr(s.get());
  const std::int64_t n = std::min(layout.columns, ctx.ZKSMAXCOLUMNS);
  for (std::int64_t k = 0; k < n; ++k) {
    const std::int32_t code =
        static_cast<std::size_t>(k) < layout.kinds.size() ? layout.kinds[static_cast<std::size_t>(k)] : default_kind;
    // A factor code makes a column of its base kind here; the conversion waits until the cells are
    // filled.
    const bool numeric = (code < 0 ? -code : code) == kVariateColumn;
    const std::string name = zks_def_column_name(0, ctx);
    column* c = create_column_with_memory(ctx, s.get(), numeric ? kVariateColumn : kTextColumn, name.c_str(),
                                          layout.rows);
    // A column that cannot be made ends the loop, and the sheet is returned with the columns made
    // so far.
    if (!c) break;
    c->decimals = numeric ? -1 : 0;
    c->representation = numeric ? kGeneralRepresentation : kTextRepresentation;
    c->max_chars = numeric ? c->max_chars : static_cast<std::int64_t>(kTextWidth);
    c->width = 6;
  }
  return s;
}

int zks_set_text_into_sheet(sheet* s, bool names, const text_read_options& options, std::string_view text, bool tab,
                            LoadContext& ctx) {
  if (!s || text.empty()) return 0;
  splitter sp;
  if (!options.delimiters.empty()) {
    // Using the sizing pass's own splitter keeps field k of a line in the column that was sized
    // from it.
    sp = sizing_splitter(options);
  } else {
    sp.separators = tab ? "\t" : " ,;";
    sp.skip_quote_lines = true;
    sp.tab_mode = tab;
  }
  const std::vector<std::string_view> lines = lines_of(text, sp);
  const std::string marker = ctx.zks_xls_mv.str();
  const bool strip = ctx.defaults.strip_cell_blanks != 0;
  const std::int64_t first_data = s->nrow_label_columns;
  const std::int64_t last = s->ncolumns;  // positions first_data..last
  std::int64_t r = 0;
  // The row limit leaves out the last line that counted_lines did not count.
  for (std::size_t i = 0; i < lines.size() && r < s->nrows; ++i) {
    const bool names_line = i == 0 && names;
    split_fields(sp, lines[i], [&](std::int64_t k, std::string_view raw) {
      const std::int64_t position = first_data + k;
      if (position > last) return false;
      column* c = get_column(*s, position);
      if (!c) return false;
      bool quoted = false;
      std::string t = cell_text_of(raw, sp, quoted);
      if (strip) t = zks_strip_blanks(t, kTextWidth);
      if (names_line) {
        if (!t.empty()) {
          name_text name(t);
          make_valid_dromax_name(name, ctx);
          c->column_name = name;
        }
        return true;
      }
      // An unquoted * is a missing value and a quoted one is a text. Any other marker set for the
      // load counts with or without quotes.
      const bool missing_marker = (!quoted && t == "*") || (marker != "*" && t == marker);
      validate_cell(c, r, missing_marker ? "" : t.c_str());
      return true;
    });
    // The names line takes no row, so the first data line goes to row 0.
    if (!names_line) ++r;
  }
  return 1;
}

std::unique_ptr<sheet> zks_new_from_text(std::string_view text, bool tab, bool blank, LoadContext& ctx) {
  text_read_options options;
  options.names_mode = ctx.zks_no_column_names ? 2 : (ctx.zks_use_column_names ? 1 : 0);
  // The first test that holds picks the delimiters. Without either flag, "x\ty,z" is split at its
  // tab and y,z stays one field, while a text without tabs is split at both ',' and ';'.
  if (tab) {
    options.delimiters = "\t";
  } else if (blank) {
    options.delimiters = " ";
  } else if (text.find('\t') != std::string_view::npos) {
    options.delimiters = "\t";
  } else if (text.find_first_of(",;") != std::string_view::npos) {
    options.delimiters = ",;";
  }
  text_layout layout;
  int names = 1;
  zks_get_text_size(layout, &names, true, options, text, ctx);
  // A text with nothing but a names line comes to 0 rows here, and a null text to -1, because
  // names starts as 1; both give the null return below.
  if (names) --layout.rows;
  if (layout.rows < 1 || layout.columns < 1) return nullptr;
  std::unique_ptr<sheet> s = blank_sheet(layout, kTextColumn, ctx);
  if (!s) return nullptr;
  zks_set_text_into_sheet(s.get(), names != 0, options, text, tab, ctx);

  const bool strip = ctx.defaults.strip_cell_blanks != 0;
  for (std::size_t k = 0; k < layout.kinds.size(); ++k) {
    if (layout.kinds[k] >= 0) continue;
    column* c = get_column(*s, s->nrow_label_columns + static_cast<std::int64_t>(k));
    if (!c) continue;
    if (c->column_type == kVariateColumn) {
      convert_variate_to_factor(c, true, ctx);
    } else {
      convert_text_to_factor(c, true, strip, ctx);
    }
    std::string name = c->column_name.str();
    while (!name.empty() && (name.back() == '!' || name.back() == '#' || name.back() == '$')) name.pop_back();
    c->column_name = name.empty() ? zks_def_column_name(0, ctx) : name;
  }
  // This comes last because taking off the factor marks can leave two columns with the same name.
  zks_make_unique_column_names(*s);
  return s;
}

namespace {

// The digits of the range text before and after its ':' (0 for none).
void line_range(std::string_view range, std::int64_t& first, std::int64_t& last) {
  // Characters other than digits are passed over, so "A5:C20" gives 5 and 20, "7" gives 7 to the
  // end, and ":20" gives 1 to 20.
  first = 1;
  last = INT64_MAX;
  const std::size_t colon = range.find(':');
  auto digits = [](std::string_view t, std::int64_t fallback) {
    std::int64_t v = 0;
    bool any = false;
    for (char ch : t) {
      if (ch < '0' || ch > '9') continue;
      any = true;
      // The cap keeps the next round's v * 10 + 9 within 64 bits, however many digits the range
      // holds.
      v = std::min<std::int64_t>(v * 10 + (ch - '0'), INT64_MAX / 20);
    }
    return any ? v : fallback;
  };
  first = digits(range.substr(0, colon), 1);
  if (colon != std::string_view::npos) last = digits(range.substr(colon + 1), INT64_MAX);
}

}  // namespace

ReadResult read_csv_into_sheet(std::span<const std::byte> bytes, std::string_view file_name, LoadContext& ctx) {
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const bool csv = ends_with_ignoring_case(file_name, ".csv");
  const bool tab_file = ends_with_ignoring_case(file_name, ".tab");
  const bool other_kind = !csv && !tab_file;

  std::int64_t first = 1, last = INT64_MAX;
  if (!ctx.cell_range.empty()) line_range(ctx.cell_range.view(), first, last);
  if (last < first) {
    ctx.message("Error: First line > Last line in cell range\n");
    ReadResult r = ReadResult::failure(file_name, "first line > last line in cell range");
    r.reported = true;
    return r;
  }

  const std::string end_text = ctx.zks_end_cell.str();
  const std::string start_text = ctx.zks_start_cell.str();
  std::string text;
  text.reserve(std::min<std::size_t>(all.size() + 2, kMaxRequest));
  bool kept = false, end_met = false;
  std::int64_t line_no = 0;
  std::size_t pos = 0;
  while (pos < all.size()) {
    // One read: at most kTextReadPiece characters, up to and with a '\n'.
    const std::size_t span = std::min(all.size() - pos, kTextReadPiece);
    // Without a '\n' in reach the whole piece is taken. A line of 70,000 characters comes as
    // 65,534 and then 4,466, and counts as two lines for the range as well as for the rows.
    const std::size_t eol = all.substr(pos, span).find('\n');
    const std::size_t n = eol == std::string_view::npos ? span : eol + 1;
    std::string_view line = all.substr(pos, n);
    pos += n;
    ++line_no;
    // Lines before the range are passed over ahead of the NUL test, so a NUL there does not stop
    // the load.
    if (line_no < first) continue;
    if (line_no > last) break;
    if (line.find('\0') != std::string_view::npos) {
      return ReadResult::failure(file_name, c_format("line %li holds a NUL byte: not a text file", static_cast<long>(line_no)));
    }
    if (!end_text.empty() && line.substr(0, end_text.size()) == end_text) {
      ctx.message(c_format("Ending cell contents '%s' found at line ", end_text.c_str()));
      ctx.message(c_format("%li\n", static_cast<long>(line_no)));
      end_met = true;
      break;
    }
    for (int k = 0; k < 2 && !line.empty() && (line.back() == '\n' || line.back() == '\r'); ++k) line.remove_suffix(1);
    // In files that are neither .csv nor .tab, lines wrapped in quotes are dropped until a first
    // line is kept; after that they are data.
    if (other_kind && !kept && line.size() >= 1 && line.front() == '"' && line.back() == '"') continue;
    if (!line.empty()) {
      text.append(line);
      kept = true;
    }
    // Blank lines before the first kept line vanish, while later ones stay in the text as empty
    // lines.
    if (kept) text += '\n';
  }

  std::string_view body = text;
  // The start text is looked for anywhere, not just at the start of a line, and the body begins at
  // the match. With "id" as the start text, "title\nid,x\n1,2\n" becomes "id,x\n1,2\n".
  if (!start_text.empty()) {
    const std::size_t at = body.find(start_text);
    if (at != std::string_view::npos) {
      ctx.message(c_format("Starting cell contents '%s' found\n", start_text.c_str()));
      body.remove_prefix(at);
    } else {
      ctx.message(c_format("Warning: Starting cell contents '%s' NOT found\n", start_text.c_str()));
    }
  }
  if (!end_text.empty() && !end_met)
    ctx.message(c_format("Warning: Ending line start text '%s' NOT found\n", end_text.c_str()));

  const bool has_tab = body.find('\t') != std::string_view::npos;
  const bool tab = tab_file && has_tab;
  // Blanks separate only when the extension is neither .csv nor .tab and the body holds no tab and
  // no comma.
  const bool blank = other_kind && !has_tab && body.find(',') == std::string_view::npos;
  const std::string path(file_name);
  ctx.message("Treating " + path +
              (blank ? " as a space delimited text file\n"
                     : tab ? " as a Tab delimited text file\n" : " as a comma delimited text file\n"));
  if (body.empty()) return ReadResult::failure(file_name, "no data: the file holds no lines to read");
  std::unique_ptr<sheet> s = zks_new_from_text(body, tab, blank, ctx);
  if (!s) return ReadResult::failure(file_name, "no data: no rows or no columns to read");
  return ReadResult::read(std::move(s));
}

}  // namespace kavrel::datafiles
