// The options of one load: the input and output texts split into a path
// and its slash options, and the options applied to the load context.
//
// A text is a path followed by blank-separated option tokens, such as
// "data.xls /y /c=2:5".  A token is '/', one option character, and
// optionally '=' and a value, which may be quoted with ' or " to hold
// blanks.  The path ends at the first blank after which every token has
// that form, so a path keeps every '/' and blank it holds ("/home/x.csv"
// keeps its "/h"); an option character the side does not know, or a value
// where none is allowed, makes the text invalid with a message.
//
// Before: a fresh load context (its start values are the options' defaults).
// Leaves: the switches in the context (and in its library state, for the
// few the Instat and spreadsheet paths keep there) and the rest in a
// LoadOptions of this load only; nothing carries over to another load.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "datafiles/core/sidefile.h"

namespace kavrel::datafiles {

struct LoadContext;

// One option token: "/c" or "/c=value" (the value without its quotes).
struct OptionToken {
  char letter = 0;
  bool has_value = false;
  std::string value;
};

// A text split into its path and its option tokens.
struct SplitText {
  std::string path;  // trailing blanks removed
  std::vector<OptionToken> options;
};

// Splits at the first place after which every blank-separated token has the
// option form.  With `path_optional` a text of options alone has an empty
// path (an output text that only sets options).
SplitText split_options(std::string_view text, bool path_optional);

// Output types (the code chosen by the output name's ending).
inline constexpr int kDmsOutput = 1;
inline constexpr int kDbfOutput = 3;
inline constexpr int kDmxOutput = 4;
inline constexpr int kXlsOutput = 5;
inline constexpr int kTextOutput = 6;  // comma-separated with ".csv", else aligned
inline constexpr int kWq1Output = 8;
inline constexpr int kSddOutput = 14;
inline constexpr int kWorOutput = 15;
inline constexpr int kFmtOutput = 18;
inline constexpr int kMatOutput = 20;
inline constexpr int kTptOutput = 28;
inline constexpr int kTabOutput = 29;
inline constexpr int kRtfOutput = 30;
inline constexpr int kHtmlOutput = 31;
inline constexpr int kArffOutput = 39;
inline constexpr int kVtbOutput = 40;
inline constexpr int kRdataOutput = 42;
inline constexpr int kRdataTextOutput = 43;
inline constexpr int kDmwOutput = 58;

// What an output type is, by the name's ending.
struct OutputType {
  int code = kTextOutput;
  std::int64_t column_limit = 4096;
  bool comma_separated = false;  // ".csv"
};

// The output type of a name (ignoring case); `rdata_text` is output option
// /t.  ".rda"/".rdata" names also allow '.' in column names (ctx).
OutputType output_type_of(std::string_view name, bool rdata_text);

struct LoadOptions {
  // ---- Input --------------------------------------------------------------
  std::string input_path;
  std::int64_t first_column = 0;            // /c=first:last; 0 none
  std::int64_t last_column = kAllColumns;   // kAllColumns: no last given
  bool use_side_file = false;               // /v
  int blanks_options = 0;                   // /b given once: labels keep blanks; twice: the summary
  bool column_summary() const { return blanks_options >= 2; }
  std::int16_t zks_affy_long_format = 1;    // /a clears it
  std::int16_t info_switch = 0;             // /i: stored only

  // ---- Output -------------------------------------------------------------
  std::string output_path;
  bool write_side_file = false;             // /p
  bool rdata_text = false;                  // /t
  std::int16_t zks_convert_to_matrix = 0;   // /m
  std::string zks_matrix_name;              // /m=name, made valid
};

// Parse one side's text into `options` and the context; false with the
// message in `error` when an option is not one of that side's, or its value
// is wrong.  The output side is parsed after the default output name was
// supplied (an empty path is left empty: the caller supplies it).
bool parse_input_text(std::string_view text, LoadContext& ctx, LoadOptions& options, std::string& error);
bool parse_output_text(std::string_view text, LoadContext& ctx, LoadOptions& options, std::string& error);

}  // namespace kavrel::datafiles
