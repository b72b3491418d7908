// The .dmx command-script writer: a sheet written as the statements of a
// Dromax program that define one data structure per column (or one
// matrix, table or set of scalars) and read its values.
//
// Every routine writes through one dmx_output, the output buffer of a
// script: it takes pieces of text, breaks lines between them (a statement
// that would pass 77 characters goes on after a backslash, data simply
// begin a new line) and hands the text to its sink in large blocks.
// write_sheet makes the buffer, writes the script and closes it; the other
// routines are the steps it is made of, one source per kind of structure:
// output.cpp (buffer, texts, numbers, factors, vector sheets),
// matrices.cpp, tables.cpp, instat_extra.cpp and driver.cpp.
//
// Reads the switches of the LibraryState (zks_read_print, zks_end_break,
// zks_no_return, the Instat extras, the made-up factor counters) and the
// load's pointer, GTEMPFILE, zks_source and name defaults.  No load path
// calls the writer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "datafiles/core/loadcontext.h"
#include "datafiles/core/sheet.h"

namespace kavrel::datafiles {

// Piece kinds of zks_add_to_buf.
inline constexpr int kDataPiece = 0;
inline constexpr int kStatementPiece = 1;

// The longest output line, and the size at which the buffer is written out.
inline constexpr std::int64_t kScriptLineLimit = 77;
inline constexpr std::int64_t kScriptBufferSize = 128'000;

class dmx_output {
 public:
  // Receives the text of the script, block by block; may throw (the
  // OutputError of a failed write), which ends the script there.
  using Sink = std::function<void(std::string_view)>;

  dmx_output(LoadContext& ctx, Sink sink) : ctx(ctx), sink_(std::move(sink)) {}
  dmx_output(const dmx_output&) = delete;
  dmx_output& operator=(const dmx_output&) = delete;

  // Appends one piece of the given kind, breaking the line before it when
  // needed; writes the buffer out when `flush` is set (adding a line end
  // when the text does not end with one) or when it is nearly full.  An
  // empty piece does nothing, even with `flush`.
  void zks_add_to_buf(std::string_view text, int kind, bool flush = false);
  void statement(std::string_view text, bool flush = false) { zks_add_to_buf(text, kStatementPiece, flush); }
  void data(std::string_view text, bool flush = false) { zks_add_to_buf(text, kDataPiece, flush); }

  // Whether READ statements print their data (zks_read_print); when not,
  // each READ carries [print=*].
  bool read_print() const { return ctx.library.zks_read_print != 0; }

  std::int64_t lastline_len() const { return lastline_len_; }
  std::int64_t buf_len() const { return static_cast<std::int64_t>(buf_.size()); }

  LoadContext& ctx;

 private:
  void write_out(bool flush);

  Sink sink_;
  std::string buf_;
  std::int64_t lastline_len_ = 0;
  // The last character of the script so far, whether still held or
  // already written out.
  char last_char_ = '\0';
};

// ---- Texts and numbers ------------------------------------------------------------

// The text as it stands between single quotes: at most n characters are
// taken and at most n + 1 written; control characters and bytes of 0x80
// and above become blanks, and quotes, double quotes, backslashes and
// backticks are doubled.
std::string translate_out_str(std::string_view text, std::int64_t n);

// One number: "*" at or below `missing`, "9.99999E+307" above 9.99999e307,
// "%.12e" for magnitudes above 1e9, else "%.12g".  With the date switch the
// day number is first taken from the library's base to the Gregorian one.
std::string write_out_number(bool date_switch, double value, double missing);

// Whether a column's numbers are written as dates: the date representation
// in the library's own base.
bool dmx_date_switch(const column& c);

// ---- Vector sheets -----------------------------------------------------------------

// The FACTOR statement of a factor column, up to its line end; n is the
// count of its nvalues clause.  Brings the column's level-value and label
// lists to nlevels entries; a long-form label list has its empty labels
// replaced by "<Null>".
void write_factor_levels(column& c, std::int64_t n, dmx_output& out);
// One column's statements and data; 1.
int write_column(column& c, dmx_output& out);
// The _rest_ vector and the RESTRICT statement naming every column; 1.
int write_restriction(const sheet& s, dmx_output& out);
// A vector sheet; 0 for a sheet without columns.
int write_vector(sheet& s, dmx_output& out);

// The Instat extras of the last Instat worksheet read, when there is one.
void zks_write_instat_extra(const sheet& s, dmx_output& out);

// ---- Matrices and scalars ------------------------------------------------------------

int write_matrix(sheet* s, dmx_output& out);
int write_symmetricmatrix(sheet& s, dmx_output& out);
int write_diagonalmatrix(sheet& s, dmx_output& out);
int write_scalars(sheet& s, dmx_output& out);

// ---- Tables --------------------------------------------------------------------------

int write_table(sheet& s, dmx_output& out);
int write_1d_table(sheet& s, column& c, bool first, dmx_output& out);
int write_2d_table(sheet& s, dmx_output& out);
int write_nway_table(sheet& s, dmx_output& out);

// ---- The script ----------------------------------------------------------------------

// Writes the sheet as a command script to `path`, or to standard output
// for "-".  A file is written under a temporary name and renamed onto
// `path` only when the whole script was written, so a failure leaves no
// partial script.  Returns the result of the sheet type's writer (1 when
// the structure was written, 0 when refused), or 0 for a null sheet or a
// file that cannot be written.
int write_sheet(sheet* s, const std::string& path, LoadContext& ctx);

// write_sheet into any sink (the steps after opening the output): the
// script for the sheet, with `path` deciding only the closing statement.
int write_sheet_to(sheet& s, const std::string& path, dmx_output& out);

}  // namespace kavrel::datafiles
