// The options of a load: texts split into path and option tokens (a path
// keeps every '/' and blank it holds), options refused with a message, and
// the output types by name.  Expected splits are read off the texts by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "datafiles/core/loadoptions.h"

namespace kavrel::datafiles {
namespace {

// Checks how the text of a load is taken apart and what its options set. split_options yields a
// path and option tokens, and tokens_of flattens those tokens into one string such as [x=NA][y],
// so a table row states letters, values and order together. parse_input_text and parse_output_text
// go further: they write into both a LoadContext and a LoadOptions, and on refusal return false
// with the reason in the error text. output_type_of is tested apart from these, on the file name
// and a flag alone.
std::string tokens_of(const SplitText& s) {
  std::string out;
  for (const OptionToken& t : s.options) {
    out += "[" + std::string(1, t.letter);
    // An option with an empty value would print as [x=] and one without a value as [x], so the two
    // cannot be confused in a table.
    if (t.has_value) out += "=" + t.value;
    out += "]";
  }
  return out;
}

// The rows show where a path ends. "data.csv/h" has no blank before the slash, so it stays whole;
// in "/data /2024/x.csv" the text after the blank goes on past a single letter, so it belongs to
// the path.
TEST(LoadOptions, TextsSplitIntoPathAndOptions) {
  struct Case {
    const char* text;
    bool path_optional;
    const char* path;
    const char* tokens;
  };
  // In "in.csv /s='unclosed /k" only the last token is an option: the quote never closes, so
  // "/s='unclosed" stays in the path while /k is still taken. In "in.csv /s='a'b" a character
  // follows the closing quote, and the whole text is the path. Closed quotes are removed from the
  // value and may hold blanks.
  const std::vector<Case> cases = {
      {"/home/alice/data.csv", false, "/home/alice/data.csv", ""},
      {"/home/alice/data.csv /h", false, "/home/alice/data.csv", "[h]"},
      {"data.csv/h", false, "data.csv/h", ""},
      {"data.txt /x=NA /y", false, "data.txt", "[x=NA][y]"},
      {"my data.csv   /y=2   ", false, "my data.csv", "[y=2]"},
      {"/data /2024/x.csv", false, "/data /2024/x.csv", ""},
      {"/data /a/x.csv /k", false, "/data /a/x.csv", "[k]"},
      {"in.csv /s='Start here' /e=\"End row\" /c=2:5", false, "in.csv", "[s=Start here][e=End row][c=2:5]"},
      {"in.csv /s='unclosed /k", false, "in.csv /s='unclosed", "[k]"},
      {"in.csv /s='a'b", false, "in.csv /s='a'b", ""},
      {"/h /z", true, "", "[h][z]"},
      {"/h /z", false, "/h", "[z]"},  // an input always has a path
      {"", true, "", ""},
      {"out.csv /* /- /.", true, "out.csv", "[*][-][.]"},
  };
  for (const Case& c : cases) {
    // With path_optional true, "/h /z" gives an empty path and two options; with false the same
    // text gives the path "/h" and one option.
    const SplitText s = split_options(c.text, c.path_optional);
    EXPECT_EQ(s.path, c.path) << c.text;
    EXPECT_EQ(tokens_of(s), c.tokens) << c.text;
  }
}

// Each row holds one wrong option after a plausible file name, so the refusal can come only from
// that option.
TEST(LoadOptions, RefusedOptionsSayWhy) {
  struct Case {
    bool output;
    const char* text;
    const char* why;
  };
  const std::vector<Case> cases = {
      {false, "x.csv /q", "is not an input option"},
      {false, "x.csv /k=1", "takes no value"},
      {false, "x.csv /x", "needs a value after '='"},
      {false, "x.csv /t=x", "needs one digit"},
      {false, "x.csv /c=a:b", "needs first:last in column numbers"},
      {false, "x.csv /m=1,2,3,4", "holds more than three codes"},
      {false, "x.csv /m=1,,2", "needs numbers or '*' separated by commas"},
      {false, "x.csv /y=two", "needs a whole number"},
      {true, "o.csv /g", "is not an output option"},
      {true, "o.dms /v", "needs a value after '='"},
      {true, "o.dms /v=-1", "needs a whole number"},
  };
  for (const Case& c : cases) {
    // A new load and new options for each row keep a setting made before a refusal from reaching
    // the next row.
    testing::CapturedLoad load;
    LoadOptions o;
    std::string error;
    const bool ok = c.output ? parse_output_text(c.text, load.ctx, o, error)
                             : parse_input_text(c.text, load.ctx, o, error);
    EXPECT_FALSE(ok) << c.text;
    // Only the part of the message that gives the reason is compared; the wording around it may
    // change without breaking this test.
    EXPECT_NE(error.find(c.why), std::string::npos) << c.text << ": " << error;
    // The message must also quote the complete text as given, file name included, so a user can
    // tell which load was refused.
    EXPECT_NE(error.find(std::string("\"") + c.text + "\""), std::string::npos) << error;
  }
}

// One context and one LoadOptions serve both parses in turn, so values set by the input text are
// still there when the output text is parsed.
TEST(LoadOptions, ValuesOfTheOptions) {
  testing::CapturedLoad load;
  LoadOptions o;
  std::string error;
  ASSERT_TRUE(parse_input_text("x.csv /c=:5 /b /b /d=$3 /l=2 /t=2 /p=ptr /n /w /i /a", load.ctx, o, error)) << error;
  // The open start of "/c=:5" leaves first_column at 0, while the number after the colon becomes
  // last_column.
  EXPECT_EQ(o.first_column, 0);
  EXPECT_EQ(o.last_column, 5);
  EXPECT_TRUE(o.column_summary());
  EXPECT_EQ(load.ctx.zks_read_description, 1);
  // "/d=$3" sets three fields: the description is read, its row is 3, and the dollar sign sets the
  // abs flag.
  EXPECT_EQ(load.ctx.zks_description_abs, 1);
  EXPECT_EQ(load.ctx.zks_description_row, 3);
  EXPECT_EQ(load.ctx.zks_logbook_in_format, 1);
  // The digit of an input /l goes to the match number; the output text below also has an /l, whose
  // digit goes to zks_logbook_nfactors instead.
  EXPECT_EQ(load.ctx.zks_logbook_match_no, 2);
  EXPECT_EQ(load.ctx.zks_txt_to_num_mode, 2);
  EXPECT_EQ(load.ctx.pointer, "ptr");
  EXPECT_EQ(load.ctx.zks_no_column_names, 1);
  EXPECT_EQ(load.ctx.zks_name_dump, 1);
  EXPECT_EQ(o.info_switch, 1);
  EXPECT_EQ(o.zks_affy_long_format, 0);

  ASSERT_TRUE(parse_output_text("o.rdata /a='Sheet 2' /x=Other /m /l=3 /n /s /t /u /e /f /d /c /o /q", load.ctx, o,
                                error))
      << error;
  EXPECT_EQ(o.output_path, "o.rdata");
  EXPECT_EQ(load.ctx.zks_add_to_excel, 1);
  EXPECT_EQ(load.ctx.zks_excel_sheet_name, "Sheet 2");  // /x only when /a names none
  EXPECT_EQ(o.zks_convert_to_matrix, 1);
  EXPECT_FALSE(o.zks_matrix_name.empty());  // a default name
  EXPECT_EQ(load.ctx.zks_logbook_nfactors, 3);
  // This switch turns something off: the title line starts at 1 in the defaults, so 0 here proves
  // that the option acted. The same holds for delete_empty_rows, zks_separate_bmpwav and
  // zks_read_print below, which also start at 1.
  EXPECT_EQ(load.ctx.defaults.text_title_line, 0);
  EXPECT_EQ(load.ctx.zks_no_names_in_txt, 1);
  EXPECT_EQ(load.ctx.defaults.bracketed_names, 1);
  EXPECT_EQ(load.ctx.defaults.delete_empty_rows, 0);
  EXPECT_EQ(load.ctx.zks_fixed_decimals, 1);
  EXPECT_EQ(load.ctx.zks_full_text_precision, 1);
  EXPECT_EQ(load.ctx.zks_separate_bmpwav, 0);
  EXPECT_EQ(load.ctx.zks_dms_read_tmissing, 1);
  EXPECT_EQ(load.ctx.library.zks_read_print, 0);
  EXPECT_TRUE(o.rdata_text);
}

// The extension is matched without regard to case, and it decides the code, the column limit and
// the comma flag together.
TEST(LoadOptions, OutputTypesByName) {
  struct Case {
    const char* name;
    bool t;
    int code;
    std::int64_t limit;
    bool comma;
  };
  // The edge rows are ".rdata", which has nothing before its dot and so is plain text, and "a.csv
  // " whose trailing blank keeps it from counting as comma separated. The pair of "a.rda" rows
  // differs only in the flag, which changes the code and leaves the limit at 4096.
  const std::vector<Case> cases = {
      {"a.dms", false, kDmsOutput, 16000, false}, {"a.DMW", false, kDmwOutput, 16000, false},
      {"a.xls", false, kXlsOutput, 255, false},   {"a.wor", false, kWorOutput, 224, false},
      {"a.dbf", false, kDbfOutput, 511, false},   {"a.tab", false, kTabOutput, 4096, false},
      {"a.html", false, kHtmlOutput, 4096, false}, {"a.arff", false, kArffOutput, 4096, false},
      {"a.rda", false, kRdataOutput, 4096, false}, {"a.rda", true, kRdataTextOutput, 4096, false},
      {"x.RData", false, kRdataOutput, 4096, false}, {".rdata", false, kTextOutput, 4096, false},
      {"a.CSV", false, kTextOutput, 4096, true},  {"a.txt", false, kTextOutput, 4096, false},
      {"a.csv ", false, kTextOutput, 4096, false},
  };
  for (const Case& c : cases) {
    const OutputType t = output_type_of(c.name, c.t);
    EXPECT_EQ(t.code, c.code) << c.name;
    EXPECT_EQ(t.column_limit, c.limit) << c.name;
    EXPECT_EQ(t.comma_separated, c.comma) << c.name;
  }
}

}  // namespace
}  // namespace kavrel::datafiles
