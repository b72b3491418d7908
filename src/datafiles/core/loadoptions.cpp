// Splitting a load text into path and options, and the options of each side.
#include "datafiles/core/loadoptions.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "datafiles/core/cformat.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/core/names.h"

namespace kavrel::datafiles {
namespace {

// Reads the option token at text[i] ('/'), moving i past it; false when the
// characters there do not have the option form.
bool read_token(std::string_view text, std::size_t& i, OptionToken& token) {
  // i moves only when a token is accepted. A '/' at the end of the text or before a blank is no
  // token.
  if (i + 1 >= text.size() || text[i] != '/' || text[i + 1] == ' ') return false;
  token = OptionToken{};
  token.letter = text[i + 1];
  std::size_t at = i + 2;
  if (at < text.size() && text[at] == '=') {
    token.has_value = true;
    ++at;
    if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
      const char quote = text[at];
      // A quoted value runs to the next quote of the same kind, with no escapes: /x='a b' gives a
      // b. Without a closing quote the token is refused.
      const std::size_t close = text.find(quote, at + 1);
      if (close == std::string_view::npos) return false;
      token.value = std::string(text.substr(at + 1, close - at - 1));
      at = close + 1;
    } else {
      // An unquoted value ends at the next blank or at the end of the text, so "/x=" gives
      // has_value with an empty value.
      const std::size_t end = std::min(text.find(' ', at), text.size());
      token.value = std::string(text.substr(at, end - at));
      at = end;
    }
  }
  // A token has to end at a blank or at the end of the text, which turns down /ab and /x='a'b.
  if (at < text.size() && text[at] != ' ') return false;
  i = at;
  return true;
}

// The tokens of text[from..], when every one has the option form.
bool tokens_from(std::string_view text, std::size_t from, std::vector<OptionToken>& out) {
  // A failed try leaves the tokens it had read in out; clearing them here lets split_options pass
  // the same vector for each try.
  out.clear();
  std::size_t i = from;
  while (true) {
    while (i < text.size() && text[i] == ' ') ++i;
    // Blanks alone, or nothing, give true with no tokens, so a caller that needs at least one
    // tests out as well.
    if (i >= text.size()) return true;
    OptionToken t;
    if (!read_token(text, i, t)) return false;
    out.push_back(std::move(t));
  }
}

std::string trim_trailing_blanks(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return std::string(s.substr(0, n));
}

// A whole number of a value, or false.
bool whole_number(std::string_view v, std::int64_t& out) {
  // Eighteen digits stay below 10^18, which fits std::int64_t, so the sum below cannot overflow.
  // Signs and blanks fail the digit test, and out is written only on success.
  if (v.empty() || v.size() > 18) return false;
  std::int64_t n = 0;
  for (char ch : v) {
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
    n = n * 10 + (ch - '0');
  }
  out = n;
  return true;
}

// Refers to the load text and the caller's error string, so both must outlive it. Its checks
// return true, or write the message and return false, which lets the option cases chain them with
// && and ||.
struct Parser {
  std::string_view text;
  std::string& error;

  bool fail(const OptionToken& t, std::string_view why) {
    error = "Error: option /" + std::string(1, t.letter) + (t.has_value ? "=" + t.value : "") + " in \"" +
            std::string(text) + "\": " + std::string(why) + "\n";
    return false;
  }
  bool flag(const OptionToken& t) { return !t.has_value || fail(t, "takes no value"); }
  bool needs_value(const OptionToken& t) { return t.has_value || fail(t, "needs a value after '='"); }
  // Without '=' the value is empty and fails here too, so the option cases look at has_value
  // first.
  bool number(const OptionToken& t, std::int64_t& out) {
    return whole_number(t.value, out) || fail(t, "needs a whole number");
  }
};

// "/c=first:last": digits before ':' the first column, digits after it the
// last; a missing first is none, a missing last is every column.
bool column_range(Parser& p, const OptionToken& t, LoadOptions& o) {
  // 2:5 gives a = 2 and b = 5; :5 gives 0 and 5; 3 without a colon gives 3 and kAllColumns, since
  // substr(0, npos) is the whole value.
  const std::size_t colon = t.value.find(':');
  const std::string first = t.value.substr(0, colon);
  const std::string last = colon == std::string::npos ? std::string() : t.value.substr(colon + 1);
  std::int64_t a = 0, b = kAllColumns;
  if (!first.empty() && !whole_number(first, a)) return p.fail(t, "needs first:last in column numbers");
  if (!last.empty() && !whole_number(last, b)) return p.fail(t, "needs first:last in column numbers");
  // Stored only after both ends were read, so a bad value leaves the earlier range as it was.
  o.first_column = a;
  o.last_column = b;
  return true;
}

// "/m=a,b,c": up to three missing-value codes, numbers or '*'.
bool missing_codes(Parser& p, const OptionToken& t, LoadContext& ctx) {
  LibraryState& lib = ctx.library;
  // The count restarts at each /m, so a later one replaces the codes of an earlier one, and /m
  // without a value leaves none.
  lib.zks_instat_nmv = 0;
  if (!t.has_value) return true;
  std::size_t at = 0;
  // With <=, the empty piece after a last comma is still seen and refused. For "1,2" at goes 0, 2,
  // 4, and the loop ends.
  while (at <= t.value.size()) {
    const std::size_t comma = std::min(t.value.find(',', at), t.value.size());
    const std::string code = t.value.substr(at, comma - at);
    // Tested before storing, so a fourth code is never written to the array.
    if (lib.zks_instat_nmv == 3) return p.fail(t, "holds more than three codes");
    double v = zks_missing;
    if (code != "*") {
      char* end = nullptr;
      v = c_strtod(code.c_str(), &end);
      // The number has to use up the whole code, so 1.5x fails. An empty code needs its own test,
      // as nothing is left over in it.
      if (code.empty() || *end != '\0') return p.fail(t, "needs numbers or '*' separated by commas");
    }
    lib.zks_instat_missing[static_cast<std::size_t>(lib.zks_instat_nmv++)] = v;
    at = comma + 1;
  }
  return true;
}

}  // namespace

// Tries each run of blanks from the left. In "a /b c /d" the tokens after a fail at c, so the path
// becomes "a /b c" and /d is the only option.
SplitText split_options(std::string_view text, bool path_optional) {
  SplitText out;
  std::vector<OptionToken> tokens;
  // Without path_optional the text "/y" is a path, because the scan below splits only at a blank.
  // An empty text has no tokens and ends with an empty path.
  if (path_optional && tokens_from(text, 0, tokens) && !tokens.empty()) {
    out.options = std::move(tokens);
    return out;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ' ') continue;
    std::size_t j = i;
    while (j < text.size() && text[j] == ' ') ++j;
    if (j < text.size() && text[j] == '/' && tokens_from(text, j, tokens)) {
      out.path = trim_trailing_blanks(text.substr(0, i));
      out.options = std::move(tokens);
      return out;
    }
    // Moves to the last blank of the run, since its other blanks would lead to the same j.
    i = j - 1;
  }
  out.path = trim_trailing_blanks(text);
  return out;
}

OutputType output_type_of(std::string_view name, bool rdata_text) {
  // Only the name is lowercased, so the endings compared with it must be written in lower case.
  auto ends = [&](std::string_view e) {
    if (name.size() < e.size()) return false;
    for (std::size_t k = 0; k < e.size(); ++k)
      if (std::tolower(static_cast<unsigned char>(name[name.size() - e.size() + k])) != e[k]) return false;
    return true;
  };
  struct Row {
    std::string_view ending;
    int code;
    std::int64_t limit;
  };
  // No ending here is the tail of another, so the order of the rows does not matter: "x.html" does
  // not end in ".htm".
  static constexpr Row rows[] = {
      {".dms", kDmsOutput, 16000}, {".dmw", kDmwOutput, 16000}, {".dmx", kDmxOutput, 4096},
      {".fmt", kFmtOutput, 4096},  {".xls", kXlsOutput, 255},   {".wor", kWorOutput, 224},
      {".dbf", kDbfOutput, 511},   {".wq1", kWq1Output, 255},   {".sdd", kSddOutput, 4096},
      {".mat", kMatOutput, 4096},  {".tab", kTabOutput, 4096},  {".tpt", kTptOutput, 4096},
      {".rtf", kRtfOutput, 4096},  {".htm", kHtmlOutput, 4096}, {".html", kHtmlOutput, 4096},
      {".arf", kArffOutput, 4096}, {".arff", kArffOutput, 4096}, {".vtb", kVtbOutput, 4096},
  };
  for (const Row& r : rows)
    if (ends(r.ending)) return OutputType{r.code, r.limit, false};
  // The length test asks for at least one character before ".rdata".
  if (ends(".rda") || (name.size() > 6 && ends(".rdata")))
    return OutputType{rdata_text ? kRdataTextOutput : kRdataOutput, 4096, false};
  if (ends(".csv")) return OutputType{kTextOutput, 4096, true};
  // Other endings get the member defaults: kTextOutput with 4096 columns, not comma-separated.
  return OutputType{};
}

// Applies the options from left to right and stops at the first bad one. What was set before it
// stays, so a false return leaves ctx and o partly changed.
bool parse_input_text(std::string_view text, LoadContext& ctx, LoadOptions& o, std::string& error) {
  SplitText split = split_options(text, false);
  o.input_path = split.path;
  Parser p{text, error};
  defaults_record& d = ctx.defaults;
  d.sort_levels = 1;
  for (const OptionToken& t : split.options) {
    bool ok = true;
    std::int64_t n = 0;
    switch (t.letter) {
      // The comma expression yields true whatever is assigned; otherwise storing 0 would count as
      // a failure. The && skips the assignment when the check fails. The other one-line cases work
      // the same way.
      case 'a': ok = p.flag(t) && (o.zks_affy_long_format = 0, true); break;
      case 'b':
        ok = p.flag(t);
        // Only the first /b clears the switch; a second just raises the count to 2, which
        // column_summary() tests.
        if (ok && ++o.blanks_options == 1) d.strip_cell_blanks = 0;
        break;
      case 'c': ok = p.needs_value(t) && column_range(p, t, o); break;
      case 'm': ok = missing_codes(p, t, ctx); break;
      case 'd':
        ctx.zks_read_description = 1;
        if (t.has_value) {
          // "$12" sets the abs switch and row 12; "$" alone sets the switch and leaves the row as
          // it was.
          std::string v = t.value;
          if (!v.empty() && v[0] == '$') {
            ctx.zks_description_abs = 1;
            v.erase(0, 1);
          }
          ok = v.empty() || (whole_number(v, n) || p.fail(t, "needs a row number, optionally after '$'"));
          if (ok && !v.empty()) ctx.zks_description_row = n;
        }
        break;
      case 'f': ok = p.flag(t) && (ctx.library.zks_inst_drop_factors = 1, true); break;
      case 'h':
        ok = p.needs_value(t);
        // Keeps at most eight characters: "temperature" becomes "temperat".
        if (ok) d.name_prefix = std::string_view(t.value).substr(0, 8);
        break;
      case 'k': ok = p.flag(t) && (ctx.zks_keep_empty_columns = 1, true); break;
      case 'l':
        ctx.zks_logbook_in_format = 1;
        if (t.has_value) ok = p.number(t, n) && (ctx.zks_logbook_match_no = n, true);
        break;
      case 'n': ok = p.flag(t) && (ctx.zks_no_column_names = 1, true); break;
      case 'y':
        // Names are switched on with or without a value; "/y=3" also sets the row, while "/y"
        // leaves it unchanged.
        ctx.zks_use_column_names = 1;
        if (t.has_value) ok = p.number(t, n) && (ctx.zks_names_row = n, true);
        break;
      case 't':
        if (t.has_value) {
          ok = (t.value.size() == 1 && std::isdigit(static_cast<unsigned char>(t.value[0]))) ||
               p.fail(t, "needs one digit");
          // Digits above 4 count as 4, so "/t=7" gives mode 4, while "/t=10" was refused above.
          if (ok) ctx.zks_txt_to_num_mode = std::min(t.value[0] - '0', 4);
        }
        break;
      case 'i': ok = p.flag(t) && (o.info_switch = 1, true); break;
      case 'u': ok = p.flag(t) && (d.sort_levels = 0, true); break;
      case 'v': ok = p.flag(t) && (o.use_side_file = true); break;
      case 'w': ok = p.flag(t) && (ctx.zks_name_dump = 1, true); break;
      // Here and in the next three cases the text is stored unchecked, and "/x=" passes with an
      // empty value.
      case 'x': ok = p.needs_value(t) && (ctx.zks_xls_mv = t.value, true); break;
      case 'e': ok = p.needs_value(t) && (ctx.zks_end_cell = t.value, true); break;
      case 's': ok = p.needs_value(t) && (ctx.zks_start_cell = t.value, true); break;
      case 'p': ok = p.needs_value(t) && (ctx.pointer = t.value, true); break;
      default: ok = p.fail(t, "is not an input option"); break;
    }
    if (!ok) return false;
  }
  return true;
}

// Works like parse_input_text, but many letters have another meaning here, and a text of options
// alone is accepted.
bool parse_output_text(std::string_view text, LoadContext& ctx, LoadOptions& o, std::string& error) {
  SplitText split = split_options(text, true);
  o.output_path = split.path;
  Parser p{text, error};
  defaults_record& d = ctx.defaults;
  d.csv_quote_texts = 1;
  // Makes the name of /a win over that of /x in either order: "/a=Jan /x=Feb" and "/x=Feb /a=Jan"
  // both give Jan. An /a without a value leaves the name to /x.
  bool sheet_name_from_a = false;
  for (const OptionToken& t : split.options) {
    bool ok = true;
    std::int64_t n = 0;
    switch (t.letter) {
      case '*': ok = p.flag(t) && (ctx.library.zks_no_return = 1, true); break;
      case 'a':
        ctx.zks_add_to_excel = 1;
        if (t.has_value) {
          ctx.zks_excel_sheet_name = t.value;
          sheet_name_from_a = true;
        }
        break;
      case 'x':
        ok = p.needs_value(t);
        if (ok && !sheet_name_from_a) ctx.zks_excel_sheet_name = t.value;
        break;
      case 'b': ok = p.flag(t) && (ctx.library.zks_end_break = 1, true); break;
      case 'd': ok = p.flag(t) && (ctx.zks_full_text_precision = 1, true); break;
      case 'c': ok = p.flag(t) && (ctx.zks_separate_bmpwav = 0, true); break;
      case 'e': ok = p.flag(t) && (d.delete_empty_rows = 0, true); break;
      case 'f': ok = p.flag(t) && (ctx.zks_fixed_decimals = 1, true); break;
      case 'h': ok = p.flag(t) && (ctx.zks_pack_csv = 1, true); break;
      case 'l':
        ok = p.needs_value(t) && p.number(t, n);
        // Both fields change only once the number is valid.
        if (ok) {
          ctx.zks_logbook_out_format = 1;
          ctx.zks_logbook_nfactors = n;
        }
        break;
      case 'm': {
        o.zks_convert_to_matrix = 1;
        // The name is cut to kNameWidth before it is made valid, and the result is what gets
        // stored, so it can differ from the text given.
        name_text name = t.has_value ? std::string_view(t.value).substr(0, kNameWidth) : std::string_view();
        make_valid_dromax_name(name, ctx);
        o.zks_matrix_name = name.str();
        break;
      }
      case 'n':
        ok = p.flag(t);
        if (ok) {
          // /n also does what /z does; /z alone leaves the column names on.
          d.text_title_line = 0;
          ctx.zks_no_names_in_txt = 1;
        }
        break;
      case 'o': ok = p.flag(t) && (ctx.zks_dms_read_tmissing = 1, true); break;
      case 'p': ok = p.flag(t) && (o.write_side_file = true); break;
      case 'q': ok = p.flag(t) && (ctx.library.zks_read_print = 0, true); break;
      case 's': ok = p.flag(t) && (d.bracketed_names = 1, true); break;
      case '-': ok = p.flag(t) && (d.csv_quote_texts = 0, true); break;
      case 't': ok = p.flag(t) && (o.rdata_text = true); break;
      case 'u': ok = p.flag(t) && (ctx.zks_plain_names = 1, true); break;
      case 'v':
        // 1 and 2 are kept and anything above 3 becomes 3. As whole_number takes no sign, only 0
        // is below 1.
        ok = p.needs_value(t) && p.number(t, n);
        // 0 asks for the newest version.
        if (ok) ctx.zks_version = n < 1 ? 3 : std::min<std::int64_t>(n, 3);
        break;
      case 'z': ok = p.flag(t) && (d.text_title_line = 0, true); break;
      case '.': ok = p.flag(t) && (ctx.zks_dot_in_name = 1, true); break;
      default: ok = p.fail(t, "is not an output option"); break;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace kavrel::datafiles
