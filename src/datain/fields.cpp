// Reading the field definitions of a job.
//
// Before: the job driver has read the title and the line after it (in
// alphacommon::line), set reord::libfll to lenx-1 and opened nothing on
// workin::lubdat.  The reader scans each field line character by character:
// names open fields, numbers and "*" give sizes, "!" starts a qualifier.  It
// stops on the data-file line (a quoted name, or an existing file).
// After: the field table, column kinds, skip counts, list keys and the
// label scratch stream (rewound) as fields.h lists them.
#include "datain/fields.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "datain/gtdata.h"
#include "datain/merge.h"
#include "datain/transform_read.h"
#include "foundation/text.h"
#include "jobparse/gtline.h"
#include "jobparse/readers.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/cyclefiles.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "jobparse/own.h"

namespace {

namespace units = kv::units;
using kv::ffmt::I0;

auto& line = alphacommon::line;

constexpr int32_t kMaxColumns = 50000;  // record columns
constexpr int32_t kSkipColumns = 2500;  // columns that may carry a skip count
constexpr int32_t kMaxTransforms = 7500;
constexpr int32_t kNoPruning = 7500;
constexpr std::string_view kCskName = "zQkP";

// How a step of the reading ends.
enum class Step { go_on, done, fail, fail_quiet };

// The reader's working state for one job.
struct Reader {
  bool& pedigree;
  kv::RealView x;
  int32_t& nan;
  kv::IntView ivals;
  int32_t t = 0;           // current field (the last named)
  int32_t col = 0;         // current column
  int32_t nqual = 0;       // qualifiers seen on the current field
  bool derived = false;    // the current field is computed, not read
  int64_t default_sort = -1;
  int32_t last_assigned = 0;  // last column extended by an assignment
  bool last_list_integer = false;  // the list made last is an integer list
};

int32_t L() { return facode::actuallineln; }
char at(int32_t i) { return (i >= 1 && i <= line.size()) ? line[i] : ' '; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int32_t word_end(int32_t i) {  // first blank at or after i
  while (i <= L() && at(i) != ' ') ++i;
  return i;
}
void set_length() { facode::actuallineln = line.len_trim() + 1; }
std::string trimmed_line() { return std::string(line.trimmed()); }
void listing(std::string_view s) { units::write_line(units::kListing, s); }

kv::ListKey key(int32_t k) { return kv::ListKey(reord::fllkey, k); }

// The definitions fail on the current line.
Step fail_here() {
  workch::errtxt = "Error parsing " + std::string(line.sub(1, 50));
  listing(" Error: Failed to recognise a data file!");
  listing(std::string(8, ' ') + "Check spelling of filename and enclose the name in quotes.");
  zkverror("No data file line detected.", errlev::kError);
  return Step::fail;
}

// A refusal with its own listing line and error text.
Step abort_with(std::string_view listing_line, std::string_view why) {
  listing(listing_line);
  workch::errtxt = std::string(why);
  return Step::fail_quiet;
}

std::string folder() { return std::string(workch::message.trimmed()); }

bool file_found(const std::string& name) {
  return units::exists(name) || (!workch::message.blank() && units::exists(folder() + name));
}

// ---------------------------------------------------------------------------
// Examining a line taken in.
// ---------------------------------------------------------------------------

bool is_merge(std::string_view s) {
  const std::string_view h = s.substr(0, 3);
  return h == "!ME" || h == "MER" || h == "Mer" || h == "mer";
}
bool is_gtdata(std::string_view s) {
  const std::string_view h = s.substr(0, 3);
  return h == "!MA" || h == "MAK" || h == "Mak" || h == "mak" || h == "!GT" || h == "GTD" || h == "GTd" ||
         h == "gtd";
}

// The qualifiers that may stand on any line: !SPECIALCHAR and the folder.
Step line_qualifiers() {
  if (aioptions::option("!SPE!spe", 4, 1) > 0) workin::specialchar = 1;
  const int32_t f = line.index("!FOL");
  if (f > 0) {
    workch::message.clear();
    aigetown(line.data() + f - 1, workch::message, L() - f + 1);
    set_length();
    if (workch::message.blank()) return Step::fail_quiet;
    const char last = workch::message[workch::message.len_trim()];
    if (last != '\\' && last != '/' && last != ':')
      workch::message.put(workch::message.len_trim() + 1, "/");
  }
  return Step::go_on;
}

// A name that can only be a file: it holds a folder, or ends in the
// extension of a data file.
bool names_a_data_file(const std::string& name) {
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return true;
  const size_t dot = name.rfind('.');
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = kv::lower(c);
  for (const char* e : {"dat", "csv", "txt", "tsv", "bin", "dbl", "dpr", "srs", "drs", "xls", "xlsx", "dms"})
    if (ext == e) return true;
  return false;
}

// A line that may name the data file: true when it ends the definitions.
// missing is set when the line names a file that is not there.
bool ends_definitions_as_file(bool& missing) {
  missing = false;
  const int32_t bang = line.index("!");
  const int32_t dot = line.index(".");
  if (dot == 0 || (bang > 0 && dot > bang)) return false;
  const std::string text = trimmed_line();
  const size_t lead = text.find_first_not_of(' ');
  std::string name = text.substr(lead);
  name.resize(std::min({name.size(), name.find(" !"), name.find("  ")}));
  if (file_found(name)) return true;
  const std::string padded = text + " ";
  if (padded.find(".giv") != std::string::npos || padded.find("giv ") != std::string::npos ||
      padded.find(".grr") != std::string::npos)
    return true;
  for (std::string_view ending : {".srt", ".SRT", ".TRM"}) {
    if (padded.find(std::string(ending) + " ") == std::string::npos) continue;
    if (name.size() > ending.size() && name.substr(name.size() - ending.size()) == ending &&
        file_found(name.substr(0, name.size() - ending.size()))) {
      if (line.index("!SO") == 0) {
        line.put(line.len_trim() + 1, " !SORT");
        set_length();
      }
      return true;
    }
  }
  listing("         There is no file called " + name);
  listing("         in the current working folder: " + folder());
  listing("         Variable names may not include \".\"");
  zkverror("No data file found in working folder.", errlev::kError);
  // A name with a folder or the extension of a data file names a file that
  // is missing: the job stops with the system's reason rather than scanning
  // the name as a field whose "." would be refused.
  if (names_a_data_file(name)) {
    std::error_code ec;
    (void)std::filesystem::status(name, ec);
    workch::errtxt = " Error opening file " + name + ": " + (ec ? ec.message() : std::string("not found"));
    missing = true;
  }
  return false;
}

// Commas become blanks (but one ending the line, which continues a label
// list), and a line with qualifiers is echoed to the listing.
void prepare_field_line() {
  for (int32_t i = 1; i <= L() - 2; ++i)
    if (line[i] == ',') line[i] = ' ';
  if (line.index("!") == 0 || workin::brief != 0) return;
  std::string echo = " " + std::string(kv::rtrim(line.sub(1, 75)));
  if (!line.blank_between(76, 100)) echo += " ... " + std::string(kv::rtrim(line.sub(76, 145)));
  if (!line.blank_between(146, 170)) echo += " ... " + std::string(kv::rtrim(line.sub(146, 215)));
  listing(echo);
}

// "!CSK" makes the line a pseudo field whose count is the number of data
// items to skip.
void mark_skipped_columns() {
  if (line.sub(1, 4) != "!CSK") return;
  const int32_t e = word_end(1);
  line.blank_range(1, e - 1);
  line.put(1, kCskName);
}

// Takes lines until one is a field line (go_on) or ends the definitions.
Step take_line(Reader& r, bool first) {
  for (;;) {
    if (!first && gtline(workin::infile) != 0) return Step::fail_quiet;
    first = false;
    const std::string_view head = line.sub(1, 3);
    // The files the two directives write are new inputs: they stay
    // whatever becomes of the job.
    if (is_merge(head)) {
      const kv::units::NewInputs inputs;
      // The merge may use two thirds of the words left free between the
      // values stored so far and the level lists at the top.
      if (merge_new(workin::infile, (std::max<int64_t>(reord::libfll - r.nan, 0) / 3) * 2) != 0)
        return Step::fail_quiet;
      line = "Merge completed";
      workch::errtxt = "Merge completed";
      continue;
    }
    if (is_gtdata(head)) {
      if (facode::nfact == 0) {
        const kv::units::NewInputs inputs;
        if (udata_transform() != 0) return Step::fail_quiet;
      } else {
        zkverror(" Place GTDATA <GRM> <data_file> <pattern> line after TITLE line", errlev::kError);
      }
      continue;
    }
    if (line.index("~") > 0) return fail_here();
    const std::string text = trimmed_line();
    const size_t lead = text.find_first_not_of(' ');
    if (lead != std::string::npos && (text[lead] == '"' || text[lead] == '\'')) return Step::done;
    if (line_qualifiers() == Step::fail_quiet) return Step::fail_quiet;
    bool missing = false;
    if (ends_definitions_as_file(missing)) return Step::done;
    if (missing) return Step::fail_quiet;
    prepare_field_line();
    mark_skipped_columns();
    const std::string now = trimmed_line();
    const size_t start = now.find_first_not_of(' ');
    if (start == std::string::npos || now[start] < 'A') return fail_here();
    return Step::go_on;
  }
}

// ---------------------------------------------------------------------------
// Fields.
// ---------------------------------------------------------------------------

bool is_csk_field(int32_t t) { return t >= 1 && alphacommon::factor(t) == kCskName; }

// The pseudo field of a "!CSK" line gives its column's skip count and goes.
Step remove_skipped_columns(Reader& r) {
  const int32_t a = smllcm::rlevel(r.t);
  const int32_t n = std::max(facode::flevel(r.t), 1);
  if (a > kSkipColumns)
    return abort_with(" Job aborted: Data field !SKIP qualifier is not permitted after " + I0(kSkipColumns) +
                          " fields accepted.",
                      "Error parsing " + std::string(line.sub(1, 50)));
  listing(" * Data fields " + I0(a) + ":" + I0(a + n - 1) + " skipped");
  facode::rgmstr(a) += n;
  reord::lbin -= 1;
  facode::nfact -= 1;
  r.t = facode::nfact;
  return Step::go_on;
}

bool refused_name(std::string_view name, int32_t t) {
  if (name.find_first_of(".*:|(/!") != std::string_view::npos) return true;
  if (name == "mu" || name == "mv" || name == "Trait") return true;
  for (int32_t j = 1; j < t; ++j)
    if (alphacommon::factor(j) == name) return true;
  return false;
}

// A name at position i opens a new field.
Step new_field(Reader& r, int32_t& i) {
  if (is_csk_field(facode::nfact) && r.t == facode::nfact) {
    const Step s = remove_skipped_columns(r);
    if (s != Step::go_on) return s;
  }
  const int32_t t = facode::nfact + 1;
  if (t > kv::kMaxFactors)
    return abort_with(" Job aborted: No more than " + I0(kv::kMaxFactors) + " factors/covariates/etc may be declared.",
                      "Too many field definitions");
  if (facode::ntrval > kMaxTransforms)
    return abort_with(" Job aborted: No more than " + I0(kMaxTransforms) + " transformations may be declared.",
                      "Too many transformations");
  workin::ifault = t;
  // A repetition never runs into the next field.
  if (transform_field_change() != 0) return Step::fail_quiet;
  if (reord::lbin >= kMaxColumns)
    return abort_with(" Job aborted: Kavrel cannot handle more than " + I0(kMaxColumns) + " input fields",
                      "Too many input fields");
  smllcm::rlevel(t) = reord::lbin + 1;
  facode::trbase(reord::lbin + 1) = 0;

  const int32_t e = word_end(i);
  const std::string name(line.sub(i, e - 1));
  alphacommon::factor(t) = name;
  facode::flainv(t) = static_cast<int32_t>(name.size());
  facode::nfact = t;
  i = e;
  const std::string stored(alphacommon::factor(t).trimmed());
  if (refused_name(stored, t)) {
    // A name given twice: say which fields, as the lines below speak only of
    // reserved characters.
    for (int32_t j = 1; j < t; ++j) {
      if (!(alphacommon::factor(j) == stored)) continue;
      const std::string msg =
          gtline_error("the field name '" + stored + "' is given twice (fields " + I0(j) + " and " + I0(t) + ")");
      units::write_line(units::kScreen, msg);
      listing(msg);
      break;
    }
    listing(" Invalid label for data field: '" + stored + "' contains a reserved character");
    listing(std::string(10, ' ') + " or may get confused with a previous label or reserved word");
    return Step::fail;
  }

  if (!r.derived) workin::lread = reord::lbin;
  reord::lbin += 1;
  r.t = t;
  r.col = reord::lbin;
  facode::flevel(t) = 1;
  facode::nlev(t) = 1;
  r.derived = false;
  r.nqual = 0;
  if (t <= r.ivals.size()) r.ivals(t) = reord::prune;
  return Step::go_on;
}

// A count (or -1 for a pedigree field) after the name.
void field_count(Reader& r, int32_t& i) {
  int32_t n = 0;
  double v = 0.0;
  int32_t p = i;
  const std::string written(line.sub(i, word_end(i) - 1));
  inintr(line, p, n, v);
  // -1 marks a pedigree field; any other count below 0, or one that is not
  // whole, would size the factor's tables with nonsense.
  if (v != kv::kMissing && (v != static_cast<double>(n) || n < -1))
    aioptions::refuse_value("the level count of field " + std::string(alphacommon::factor(r.t).trimmed()), written,
                            "a whole number of 0 or more (-1 marks a pedigree field)");
  if (facode::flevel(r.t) == -1) {
    zkverror("Ignoring Size in Pedigree factor declaration: " + std::string(alphacommon::factor(r.t).trimmed()), errlev::kNotice);
  } else {
    facode::flevel(r.t) = n;
    if (n == -1) {
      facode::trbase(r.col) = -1;
      r.pedigree = true;
    }
  }
  i = word_end(std::max(p, i));
}

// ---------------------------------------------------------------------------
// Qualifiers.
// ---------------------------------------------------------------------------

// Reads the number that follows a qualifier written from position q to the
// end of its word: right after the deciding letters when a number is glued
// to them, else after the word.  ival 0 when none.
int32_t number_after(int32_t& i, int32_t glued_at) {
  int32_t p = glued_at;
  const char c = at(p);
  if (!(is_digit(c) || c == '-' || c == '+' || c == '.')) p = word_end(glued_at);
  int32_t n = 0;
  double v = 0.0;
  const int32_t before = p;
  inintr(line, p, n, v);
  i = std::max(word_end(i + 1), p == before ? p : word_end(p));
  return n;
}

Step new_list(int32_t& k) {
  if (reord::nfll >= kv::kMaxLevelLists)
    return abort_with(" Job aborted: more than " + I0(kv::kMaxLevelLists) + " level lists declared.",
                      "More than " + I0(kv::kMaxLevelLists) + " level lists");
  k = ++reord::nfll;
  key(k + 1).first() = facode::maxfll;
  return Step::go_on;
}

// !A and !I: a class factor with an alphanumeric or integer level list.
Step level_list(Reader& r, int32_t& i, bool integer) {
  if (facode::flevel(r.t) == -1) {
    listing(" Warning:  Do not use !A or !I after !P in a factor definition.");
    i = word_end(i + 1);
    return Step::go_on;
  }
  int32_t k = 0;
  if (const Step s = new_list(k); s != Step::go_on) return s;
  facode::trbase(r.col) = static_cast<int16_t>(k);
  key(k).set(0, 0, r.default_sort, r.col);
  if (facode::flevel(r.t) < 2) facode::flevel(r.t) = std::max(number_after(i, i + 2), 2);
  else i = word_end(i + 1);
  if (integer) {
    r.last_list_integer = true;
    reord::libfll -= facode::flevel(r.t) + 1;
    key(k).first() = reord::libfll;
  } else {
    r.last_list_integer = false;
    key(k).first() = facode::labfll;
    facode::labfll += std::max(facode::flevel(r.t), 5) + 1;
  }
  return Step::go_on;
}

// !AS name: the field codes its labels in the list of an earlier field.
Step shared_list(Reader& r, int32_t& i) {
  int32_t p = word_end(i + 1);
  while (p <= L() && at(p) == ' ') ++p;
  const int32_t e = word_end(p);
  const std::string arg(line.sub(p, e - 1));
  i = e;
  int32_t taken = 0;
  for (int32_t j = 1; j < r.t && !arg.empty(); ++j) {
    const std::string_view name = alphacommon::factor(j).trimmed();
    if (name == arg) {
      taken = j;
      break;
    }
    if (name.substr(0, arg.size()) != arg) continue;
    if (taken == 0) {
      taken = j;
    } else {
      listing(" Notice: Ambiguous argument in !AS " + arg + " taken as " +
              std::string(alphacommon::factor(taken).trimmed()) + ", not " + std::string(name));
    }
  }
  if (taken == 0) {
    listing(" Error in !AS field declaration (unmatched argument): " + arg);
    return Step::fail;
  }
  facode::flevel(r.t) = 2;
  facode::trbase(r.col) = facode::trbase(smllcm::rlevel(taken));
  return Step::go_on;
}

// A label of the job goes to the next slot and onto the label scratch stream.
void keep_label(std::string_view label, int32_t widen) {
  facode::labfll += 1;
  units::write_line(workin::lubdat, kv::ffmt::I(facode::labfll, 8) + std::string(label));
  facode::lablength = std::max<int32_t>(facode::lablength, static_cast<int32_t>(label.size()) + widen);
}

// !L and its labels (or a label file).
Step label_list(Reader& r, int32_t& i) {
  // 1. The list: the one just made for this column, or a new one.
  int32_t k = 0;
  const int32_t kind = facode::trbase(r.col);
  if (reord::nfll > 0 && kind == reord::nfll) {
    k = reord::nfll;
    // Labels of an integer list would be taken as slots of the text table.
    if (r.last_list_integer)
      return abort_with(" Error: !L labels cannot be given for the integer (!I) level list of " +
                            std::string(alphacommon::factor(r.t).trimmed()),
                        "!L after !I: " + std::string(alphacommon::factor(r.t).trimmed()));
    facode::labfll = static_cast<int32_t>(key(k).first());
  } else {
    if (const Step s = new_list(k); s != Step::go_on) return s;
    r.last_list_integer = false;
    facode::trbase(r.col) = static_cast<int16_t>(-1000 - k);
    key(k).first() = facode::labfll;
  }
  key(k + 1).first() = facode::maxfll;
  const int64_t first = key(k).first();
  const int32_t before = facode::labfll;

  // 2-3. The items, to a "!" or the end (a line ending in ", " goes on).
  int32_t p = word_end(i + 1);
  for (;;) {
    while (p <= L() && (at(p) == ' ' || at(p) == ',')) {
      if (at(p) == ',' && line.blank_between(p + 1, L())) {
        if (gtline(workin::infile) != 0) return Step::fail_quiet;
        prepare_field_line();
        p = 1;
        continue;
      }
      ++p;
    }
    if (p > L() || at(p) == '!') break;
    const char c = at(p);
    if (c == '"' || c == '\'') {
      int32_t e = p + 1;
      while (e <= L() && at(e) != c) ++e;
      const std::string name(line.sub(p + 1, e - 1));
      p = e + 1;
      workch::errtxt = "Failed opening file " + name;
      if (aidtin_detail::alnames(name, r.t) != 0) return Step::fail_quiet;
      break;
    }
    int32_t e = p;
    while (e <= L() && at(e) != ' ' && at(e) != ',') ++e;
    const std::string item(line.sub(p, e - 1));
    const bool dot_follows = line.sub(p, L()).find('.') != std::string_view::npos;
    p = e;
    if (dot_follows) {
      if (file_found(item)) {
        if (aidtin_detail::alnames(item, r.t) != 0) {
          workch::errtxt = "Failed opening file " + item;
          return Step::fail_quiet;
        }
        break;
      }
      listing(" Note: " + item + " is taken as the first class label for " +
              std::string(alphacommon::factor(r.t).trimmed()));
      if (item.find('.') != std::string::npos)
        units::write_line(units::kScreen, " Notice: " + item + " looks like a filename! but no such file was found.");
    }
    keep_label(item, 0);
  }
  i = p;

  // 4. The key.
  const int32_t count = facode::labfll - before;
  if (count == 0) return fail_here();
  facode::flevel(r.t) = count;
  facode::labfll += 1;
  key(k).set(first, count, r.default_sort, r.col);
  return Step::go_on;
}

// !SKIP n.
Step skip_count(Reader& r, int32_t& i, int32_t glued_at) {
  if (reord::lbin > kSkipColumns) {
    listing(" Job aborted: Data field !SKIP qualifier is not permitted after " + I0(kSkipColumns) +
            " fields accepted.");
    return Step::fail;
  }
  (void)r;
  const int32_t n = number_after(i, glued_at);
  facode::rgmstr(reord::lbin) = n == 0 ? 1 : n;
  return Step::go_on;
}

// !SORT, !SORTA, !SORTO.
void sort_list(Reader& r, int32_t o_at, int32_t& i) {
  reord::reordl = 1;
  const bool current = reord::nfll > 0 && key(reord::nfll).column() == r.col;
  if (current) key(reord::nfll).sort() = 0;
  const int32_t e = word_end(o_at);
  for (int32_t p = o_at + 1; p < e; ++p) {
    const char c = kv::upper(at(p));
    if (c == 'A') r.default_sort = 1;
    if (c == 'O') {
      r.default_sort = -1;
      if (current) key(reord::nfll).sort() = -1;
    }
  }
  i = e;
}

// !G n [m] (and !F n): the field takes n columns.
Step column_group(Reader& r, int32_t& i) {
  r.last_assigned = workin::lread;
  int32_t p = i + 2;
  int32_t n = 0;
  double v = 0.0;
  if (!(is_digit(at(p)) || at(p) == '-' || at(p) == '+')) p = word_end(i + 1);
  inintr(line, p, n, v);
  if (n < 1) return fail_here();
  // The group must fit the record: no column array may be indexed past its end.
  if (static_cast<int64_t>(reord::lbin) + n - 1 > kMaxColumns)
    return abort_with(" Job aborted: Kavrel cannot handle more than " + I0(kMaxColumns) + " input fields",
                      "Too many input fields");
  p = word_end(p);
  while (p <= L() && at(p) == ' ') ++p;
  int32_t m = facode::flevel(r.t);
  if (at(p) == '*') {
    m = 2;
    p = word_end(p);
  } else if (is_digit(at(p))) {
    inintr(line, p, m, v);
    p = word_end(p);
  }
  facode::nlev(r.t) = n;
  facode::flevel(r.t) = m >= 2 ? n * m : n;
  for (int32_t c = reord::lbin; c <= reord::lbin + n - 1; ++c) facode::trbase(c) = 0;
  reord::lbin += n - 1;
  i = p;
  return Step::go_on;
}

// !V name, !T name, !"name: the column the following qualifiers work on.
Step target_column(Reader& r, int32_t& i, bool quoted) {
  int32_t p = quoted ? i + 1 : word_end(i + 1);
  if (line.blank_between(i + 2, L())) return fail_here();
  while (!quoted && p <= L() && at(p) == ' ') ++p;
  if (!quoted) --p;  // vcolno passes over one blank
  const int32_t c = vcolno(line, p);
  // Every column a qualifier will use must lie in the record.
  if (c < 1 || c > reord::lbin) return fail_here();
  r.col = c;
  i = p;
  return Step::go_on;
}

// An assignment may make the current field a derived one.
void note_assignment(Reader& r) {
  const int32_t t = r.t;
  if (smllcm::rlevel(t) + facode::nlev(t) - 1 == reord::lbin) {
    const int32_t q = r.nqual;
    const int32_t width = facode::nlev(t);
    if ((width < 1 && q == 1) || (width == 1 && (q == 1 || q == 2)) ||
        (width >= 2 && (q == 2 || (q == 3 && facode::ntrval > 0))))
      r.derived = true;
  }
  if (r.col == r.last_assigned + 1) r.last_assigned = r.col;
}

Step transformation(Reader& r, int32_t& i) {
  if (at(i + 1) == '=' && at(i + 2) != '>' && at(i + 2) != '=') note_assignment(r);
  const int32_t rc = read_transformation(i, r.t, r.col, r.x, r.nan, r.derived);
  if (rc == 1) return Step::fail;
  if (rc == 2) return Step::fail_quiet;
  return Step::go_on;
}

// !S...: the first deciding character after the S.
Step s_qualifier(Reader& r, int32_t& i) {
  for (int32_t p = i + 2; p <= 80; ++p) {
    const char c = kv::upper(at(p));
    const char d = kv::upper(at(p + 1));
    switch (c) {
      case 'M':
      case 'U':
      case 'I':
        return transformation(r, i);
      case 'O':
        sort_list(r, p, i);
        return Step::go_on;
      case 'P':
        if (d == 'E') {
          workin::specialchar = 1;
          i = word_end(i + 1);
          return Step::go_on;
        }
        return transformation(r, i);
      case 'E':
        return transformation(r, i);
      case 'K':
        return skip_count(r, i, word_end(p));
      default:
        break;
    }
  }
  i = word_end(i + 1);
  return Step::go_on;
}

// "!" at position i.
Step qualifier(Reader& r, int32_t& i) {
  line[i] = ' ';
  r.nqual += 1;
  const char raw = at(i + 1);
  const char q = kv::upper(raw);
  const char n1 = kv::upper(at(i + 2));
  const char n2 = kv::upper(at(i + 3));
  if (r.t == 0) return fail_here();
  if (std::string_view("+-*/^=<>").find(raw) != std::string_view::npos) return transformation(r, i);
  switch (q) {
    case 'A':
      if (n1 == 'S') return shared_list(r, i);
      if ((n1 == 'B' && n2 == 'S') || (n1 == 'R' && n2 == 'C')) return transformation(r, i);
      return level_list(r, i, false);
    case 'I':
      return level_list(r, i, true);
    case 'P':
      if (n1 == 'R') {
        bool off = false;
        bool all = false;
        for (int32_t p = i + 3; p <= i + 7; ++p) {
          off = off || kv::upper(at(p)) == 'O';
          all = all || kv::upper(at(p)) == 'A';
        }
        const int32_t value = off ? kNoPruning : 1;
        if (r.t <= r.ivals.size()) r.ivals(r.t) = value;
        if (off) reord::prune = kNoPruning;
        else if (all) reord::prune = r.t;
      } else {
        facode::flevel(r.t) = -1;
        facode::trbase(r.col) = -1;
        r.pedigree = true;
      }
      i = word_end(i + 1);
      return Step::go_on;
    case 'L':
      if (at(i + 2) == ' ') return label_list(r, i);
      {
        int32_t p = i + 2;
        while (is_letter(at(p))) ++p;
        const int32_t w = number_after(i, p);
        facode::lablength = std::max(facode::lablength, w);
      }
      return Step::go_on;
    case 'D':
      if (n1 == 'A' || n1 == 'M') {
        facode::trbase(r.col) = -2;
        i = word_end(i + 1);
        return Step::go_on;
      }
      return transformation(r, i);
    case 'M':
      if (n1 == 'D') {
        facode::trbase(r.col) = -3;
        i = word_end(i + 1);
        return Step::go_on;
      }
      return transformation(r, i);
    case 'T':
      if (n1 == 'I') {
        facode::trbase(r.col) = -2;
        i = word_end(i + 1);
        return Step::go_on;
      }
      return target_column(r, i, false);
    case 'V':
      return target_column(r, i, false);
    case '"':
    case '\'':
      return target_column(r, i, true);
    case 'G':
      return column_group(r, i);
    case 'F':
      if (is_letter(at(i + 2))) return transformation(r, i);
      return column_group(r, i);
    case 'S':
      return s_qualifier(r, i);
    case 'J':
    case 'C':
    case 'E':
    case 'N':
    case 'U':
    case 'R':
      return transformation(r, i);
    default:
      zkverror("Unrecognised field qualifier: !" + std::string(line.sub(i + 1, word_end(i + 1) - 1)), errlev::kWarning);
      i = word_end(i + 1);
      return Step::go_on;
  }
}

// ---------------------------------------------------------------------------
// The scan of one field line; done when the definitions end.
// ---------------------------------------------------------------------------
Step scan(Reader& r) {
  int32_t i = 1;
  for (;;) {
    if (i >= L() || line.blank_between(i, L())) {
      const Step s = take_line(r, false);
      if (s != Step::go_on) return s;
      i = 1;
      continue;
    }
    const char c = at(i);
    if (c == ',' || c == ' ') {
      line[i] = ' ';
      ++i;
      continue;
    }
    Step s = Step::go_on;
    if (c == '!') {
      s = qualifier(r, i);
    } else if (c == '*') {
      if (r.t == 0) return fail_here();
      facode::flevel(r.t) = 2;
      ++i;
    } else if (c >= '+' && c <= '9') {
      if (r.t == 0) return fail_here();
      field_count(r, i);
    } else if (c < '+') {
      return fail_here();
    } else {
      s = new_field(r, i);
    }
    if (s != Step::go_on) return s;
  }
}

// Start of the definitions: every count of the job afresh.
void start(Reader& r) {
  workch::message.clear();
  reord::nfll = 0;
  reord::reordl = -1;
  reord::prune = kNoPruning;
  facode::lablength = 16;
  workin::specialchar = 0;
  r.pedigree = false;
  units::open(workin::lubdat, "", {.form = units::Form::formatted, .status = units::Status::scratch});
  facode::labfll = 0;
  facode::nfact = 0;
  reord::lbin = 0;
  workin::lread = 0;
  facode::ntrval = 0;
  for (int32_t c = 1; c <= kSkipColumns; ++c) facode::rgmstr(c) = 0;
  transform_reader_start();
}

bool finish(Reader& r) {
  key(reord::nfll + 1).first() = facode::maxfll;
  if (transform_reader_finish(r.x) != 0) return false;
  if (!r.derived && reord::lbin != r.last_assigned) workin::lread = reord::lbin;
  if (worklg::debug2) {
    using kv::ffmt::list;
    units::write_line(workin::dvmdlu, list(facode::nfact) + list(reord::lbin) + list(workin::lread) +
                                          list(facode::ntrval) + list(reord::nfll));
    for (int32_t j = 1; j <= facode::ntrval; ++j)
      units::write_line(workin::dvmdlu, kv::ffmt::I(facode::trcol(j), 5) + " " + transform_name(facode::trcode(j)) +
                                            kv::ffmt::F(facode::trval(j), 10, 4));
  }
  units::rewind(workin::lubdat);
  return true;
}

}  // namespace

int32_t aidtin(bool& pedigree, kv::RealView x, int32_t& nan, kv::IntView ivals) {
  Reader r{pedigree, x, nan, ivals};
  start(r);
  Step s = take_line(r, true);
  if (s == Step::go_on) s = scan(r);
  switch (s) {
    case Step::done:
      return finish(r) ? 0 : 1;
    case Step::fail:
      fail_here();
      return 1;
    default:
      return 1;
  }
}

// ---------------------------------------------------------------------------
// Fields by name or number.
// ---------------------------------------------------------------------------
namespace {

// The column of the field whose name begins with text (an exact name wins),
// 0 when none; ambiguous prefixes are reported.
int32_t column_by_name(std::string_view text) {
  int32_t taken = 0;
  for (int32_t j = 1; j <= facode::nfact; ++j) {
    const std::string_view name = alphacommon::factor(j).trimmed();
    if (name.substr(0, text.size()) != text) continue;
    if (name == text) return j;
    if (taken == 0) {
      taken = j;
      continue;
    }
    listing(" Warning: Ambiguous Vcolumn specification. " + std::string(text) + " matches both");
    listing(std::string(10, ' ') + kv::ffmt::A(alphacommon::factor(taken).view(), 32) + " and " +
            kv::ffmt::A(alphacommon::factor(j).view(), 32));
  }
  return taken;
}

}  // namespace

int32_t vcolno(kv::JobLine& text, int32_t& pos) {
  auto ch = [&](int32_t i) { return (i >= 1 && i <= text.size()) ? text[i] : ' '; };
  if (ch(pos) == ' ') ++pos;
  char quote = ' ';
  if (ch(pos) == '"' || ch(pos) == '\'') quote = ch(pos++);
  const int32_t start = pos;
  int32_t e = pos;
  while (e <= text.size() && ch(e) != ' ' && ch(e) != ',' && ch(e) != '!' && ch(e) != quote) ++e;
  std::string word(text.sub(pos, e - 1));
  pos = (quote != ' ' && ch(e) == quote) ? e + 1 : e;

  for (int attempt = 0; attempt < 2 && !word.empty(); ++attempt) {
    if (is_digit(word[0])) return std::atoi(word.c_str());
    const int32_t t = column_by_name(word);
    if (t > 0) return smllcm::rlevel(t);
    if (word[0] != 'V' && word[0] != 'v') break;
    word.erase(0, 1);
  }
  const char first = ch(start);
  if (first != 'N' && first != 'U' && first != 'n' && first != 'u')
    listing(" Warning:  Failed to match \"" + std::string(text.sub(start, e - 1)) + "\" with a variable label.");
  return 0;
}

// ---------------------------------------------------------------------------
// Label files.
// ---------------------------------------------------------------------------
int32_t aidtin_detail::alnames(std::string_view name, int32_t t) {
  (void)t;
  if (facode::lablength > 120) zkverror("Class names read from file limited to 120 characters", errlev::kWarning);
  const std::string as_written(name);
  const std::string path = units::exists(as_written) || workch::message.blank() ? as_written : folder() + as_written;
  if (units::open(units::kLabelFile, path, {.form = units::Form::formatted, .status = units::Status::old,
                                            .readonly = true}) != 0)
    return 1;
  const int32_t skip = aioptions::option("!LSK!SKI", 4, 0);
  std::string rec;
  for (int32_t s = 0; s < skip && units::read_line(units::kLabelFile, rec) == 0; ++s) {
  }

  int32_t count = 0;
  std::string first;
  while (units::read_line(units::kLabelFile, rec) == 0) {
    rec.resize(120, ' ');
    if (workin::specialchar == 0) {
      const size_t hash = rec.find('#');
      if (hash != std::string::npos) rec.replace(hash, std::string::npos, rec.size() - hash, ' ');
    }
    if (rec[0] == '\t') rec[0] = ' ';
    const std::string s(kv::trim(rec));
    if (s.empty()) continue;
    if (count == 0 && s.rfind("Identity", 0) == 0) continue;
    std::string label;
    if (s[0] == '"' || s[0] == '\'') {
      const size_t close = s.find(s[0], 1);
      label = s.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      std::replace(label.begin(), label.end(), ' ', '_');
    } else {
      size_t end = s.find('\t');
      if (end == std::string::npos) end = s.find(',');
      if (end == std::string::npos) end = s.find(' ');
      label = s.substr(0, end);
    }
    keep_label(label, 1);
    if (++count == 1) first = label;
  }
  listing(" " + I0(count) + " level names read from " + as_written + ": " + first + "...    ");
  units::close(units::kLabelFile);
  return 0;
}
