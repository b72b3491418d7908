// Opening of result files in their four forms, and the labels of term levels.
//
// opentxtcsv names a result file from the job's base name and opens it
// through the stream table (under a temporary name, renamed when closed);
// the writers then build their lines from field values with the separator it
// returns.  The label routines read the level-list keys (reord::fllkey), the
// term descriptors and level-list codes (facode::inter, facode::trbase) and
// the term names (alphacommon::factor), which the data input and the model
// terms have filled; the label tables themselves are handed in as LabelTables.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text.h"
#include "foundation/views.h"

// The 4-character field separator of a result file: blanks for the text
// form, then TAB, "& \\" or ",".  Writers put its first character between
// fields and its last two at the end of a line.
using Separator = kv::Text<4>;

// A separator of blanks: the file is in the fixed-column text form.
inline bool text_form(const Separator& sep) { return sep.blank(); }

// Opens result file base + ext on stream unit by form code (0 text, 1 tab,
// 3 TeX, 2 and above 3 comma; negative: no file, sep unchanged).  position
// "APPEND" appends to an existing file, anything else writes it anew.
// Returns true when a file is open.  An open that fails stores a Warning
// naming the file and opens nothing; the caller goes on without that file.
bool opentxtcsv(int unit, std::string_view base, std::string_view ext, int32_t form, Separator& sep,
                std::string_view position = "ASIS");

// The name opentxtcsv gives the file ("" for a negative form).
std::string result_file_name(std::string_view base, std::string_view ext, int32_t form);

// Rewrites text(1:n) in place as a separated line: its blank-separated words
// joined by sep(1:1), sep(3:4) after the last, blanks after that.  Only for
// lines whose fields hold no blanks (headings); lines with labels are built
// from their field values with separated_line.
void gpack(std::string& text, int32_t n, const Separator& sep);

// One text field of a separated line: quoted (inner quotes doubled) when it
// holds the separator, a blank or a quote, so that it stays one field.
std::string sep_field(std::string_view field, const Separator& sep);
// Fields joined by sep(1:1), each through sep_field, then sep(3:4) without
// its trailing blanks.
std::string separated_line(std::span<const std::string> fields, const Separator& sep);

// Kind codes (item 1 of a term descriptor, 0 or negative) that labels test.
namespace termkind {
inline constexpr int32_t kIdentity = -1;     // on a data field: levels are identities
inline constexpr int32_t kIdentity2 = -2;    // the same when item 4 is 0
inline constexpr int32_t kSpline = -3;       // item 2 the spline, item 4 its curve points
inline constexpr int32_t kSpatial = -5;
inline constexpr int32_t kNumbered8 = -8;    // labelled by number
inline constexpr int32_t kNumbered9 = -9;
inline constexpr int32_t kAt = -15;          // conditional term; item 4 the conditioning level
inline constexpr int32_t kContrast = -25;    // labelled by its own name
inline constexpr int32_t kSubset = -27;      // item 2: position of its level map
inline constexpr int32_t kFamily = -33;      // item 2: its family list
inline constexpr int32_t kGrouped = -37;     // item 2: map position, item 4: positions
inline constexpr int32_t kStandsFor = -40;   // stands for the factor named by item 3
}  // namespace termkind

// Term descriptor facode::inter(1..4, term).
using TermDescriptor = std::array<int32_t, 4>;
TermDescriptor descriptor(int32_t term);

// The label tables of the level lists.
struct LabelTables {
  std::span<char> alpha;       // alphanumeric slots of lablength characters (slot s at (s-1)*lablength)
  int32_t lablength = 0;
  int32_t maxfll = 0;          // slot count of the alphanumeric table
  kv::IntView intlabels;       // integer labels; read as 8-byte words it holds the sort maps
  kv::RealView values;         // map values of subset and grouped terms (the workspace)
  kv::IntView identities;      // identifier table (from its finished base)
  int32_t idcoding = 1;        // workin::pedalf
};

// The label tables of the job as the set-up left them: the alphanumeric
// labels, the integer labels and sort maps (xik), the map values (xk) and
// the identifier table at workin::idbase + workin::nan of the whole integer
// workspace xi.
LabelTables job_label_tables(std::span<char> alpha, kv::IntView xik, kv::RealView xk, kv::IntView xi);

// Entry k of an array of 8-byte integers laid over map, as a 4-byte integer.
int32_t levord(kv::IntView map, int64_t k);

// Nearest integer, halves away from zero.
int32_t nint(double v);

// The factor level of level `level` of a term with descriptor d: subset
// terms (-27) through their map, grouped terms (-37) the first position whose
// mapped value is the level (-1 when none); others unchanged.
int32_t resetlevel(int32_t level, const TermDescriptor& d, kv::RealView values);

// Text of alphanumeric slot s, without trailing blanks ("" outside the table).
std::string_view slot_text(const LabelTables& t, int64_t s);
// Rewrites alphanumeric slot s.
void set_slot_text(const LabelTables& t, int64_t s, std::string_view text);

// Identifier text of identity i (blank after its length).
std::string identifier_text(const LabelTables& t, int32_t i);
// The integer identifier of identity i of an integer-coded table (0 outside it).
int64_t integer_identifier(const LabelTables& t, int32_t i);

// Appends to text the label of level `level` of component term `term`,
// after a "." when text already holds a label.
void classname(kv::Text<200>& text, int32_t term, int32_t level, const LabelTables& t);

// The 32-character label of level `level` of term `term` (selection indexes).
// family: the identities of the family list of a family-mapped term.
kv::Text<32> flname(int32_t term, int32_t level, const LabelTables& t, std::span<const int32_t> family = {});
