// The state of one load of the data-file library, and the state that lives
// for the whole process.
//
// A LoadContext is made at the start of every load, from the process's
// LibraryState; its constructor gives every item its start value (and runs
// zks_init for the defaults record).  The load call then fills it from the
// options of the input and output texts, and every reader, fix-up and
// writer of that load reads it.  The library keeps no global state of its
// own: what must outlive a load is in the LibraryState its caller owns.
//
// Messages of the load go through `messages`, warnings through `warnings`;
// both are replaceable (tests capture them).  The current sheet is not
// here: it belongs to the load call, which takes it from its reader's result.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datafiles/core/fixed_text.h"
#include "datafiles/core/messages.h"
#include "datafiles/core/sheet.h"

namespace kavrel::datafiles {

// What an Instat worksheet leaves for the command-script and Instat writers
// (instat_extras.h).
struct instat_extras_block;

// State of the library that lives from the start of the process to its end.
struct LibraryState {
  // Replacement values of the first Instat missing codes and their count
  // (input option /m); kept from one load to the next.
  std::array<double, 3> zks_instat_missing{-9999.0, -9999.0, -9999.0};
  std::int64_t zks_instat_nmv = 0;
  std::int16_t zks_inst_drop_factors = 0;  // input option /f
  std::int16_t zks_read_print = 1;         // output option /q clears it
  std::int16_t zks_end_break = 0;          // output option /b
  // The pointer repair of column names: the quoted-pointer counter only
  // increases; the pointer-number counter goes back to 1 after 99.
  std::int64_t quoted_pointer_counter = 0;
  std::int64_t pointer_number_counter = 1;
  std::int16_t zks_no_return = 0;          // output option /*
  // Null until an Instat worksheet has been read.
  std::shared_ptr<instat_extras_block> instat_extras;
  // The command-script writer's made-up classifying factors of tables
  // without a factor column: the next number of _tfc_ (one-way tables) and
  // of _tf1_ (two-way tables).
  std::int64_t n_def_fac_oneway = 1;
  std::int64_t n_def_fac_twoway = 1;
  // The version of the last Excel file written (BIFF2 sets both, BIFF3/4
  // the second); xls_ver_97 is the Excel 97 switch a version-0 write keeps.
  bool xls_out_ver_2 = false;
  bool xls_out_ver_34 = false;
  bool xls_ver_97 = false;
};

// Receives each warning of a load as it stands (no line end added).
using WarningSink = std::function<void(std::string_view)>;

// The largest input file a load reads into memory, unless the caller sets
// another limit.
inline constexpr std::uint64_t kDefaultFileSizeLimit = std::uint64_t{1} << 31;

struct LoadContext {
  explicit LoadContext(LibraryState& state);
  LoadContext(const LoadContext&) = delete;
  LoadContext& operator=(const LoadContext&) = delete;
  ~LoadContext();  // closes the warnings file

  LibraryState& library;

  // ---- Messages and warnings -------------------------------------------
  // Empty: the library's message sink (messages.h), standard error unless
  // replaced.
  MessageSink messages;
  // Empty: the warnings file zks_warn_file, opened (mode "wb") by the first
  // warning of the load.
  WarningSink warnings;
  void message(std::string_view text);
  void warn(std::string_view text);
  // Whether a warning has opened the warnings file (the load's end writes
  // its closing line only then).
  bool warnings_file_open() const { return zks_warn_out != nullptr; }
  void close_warnings_file();

  // ---- Limits ------------------------------------------------------------
  std::uint64_t file_size_limit = kDefaultFileSizeLimit;  // bytes of an input file
  // Columns a sheet may get ("Row" not counted); the load sets it from the
  // output type before the reader runs.
  std::int64_t ZKSMAXCOLUMNS = 250;

  // ---- The load's defaults (zks_init_defaults) ---------------------------
  defaults_record defaults;

  // ---- What the caller of the load asks for ------------------------------
  fixed_text<256> worksheet_name;  // sheet, range or page; empty for none
  fixed_text<256> worksheet_used;  // what the reader chose
  fixed_text<256> cell_range;      // such as B2:D10; empty for none

  // ---- Input options -------------------------------------------------------
  std::int32_t zks_txt_to_num_mode = 3;    // /t=d, 0-4
  std::int16_t zks_use_column_names = 0;   // /y
  std::int64_t zks_names_row = 0;          // /y=n, 1-based; 0 not given
  std::int16_t zks_no_column_names = 0;    // /n
  fixed_text<80> zks_xls_mv{"*"};          // /x=text: missing marker of text cells
  fixed_text<90> zks_start_cell;           // /s=
  fixed_text<90> zks_end_cell;             // /e=
  std::int16_t zks_name_dump = 0;          // /w: list the sheet or page names
  fixed_text<256> zks_name_file;           // also list them into this file; empty for none
  std::int16_t zks_read_description = 0;   // /d
  std::int64_t zks_description_row = 0;    // /d=n, 1-based within the block; 0 not given
  std::int16_t zks_description_abs = 0;    // /d=$n: n is a worksheet row
  std::int16_t zks_keep_empty_columns = 0;  // /k
  std::int16_t zks_logbook_in_format = 0;  // /l
  std::int64_t zks_logbook_match_no = 0;   // /l=n; 0 the last
  fixed_text<40> pointer;                  // /p=

  // ---- Output options ------------------------------------------------------
  std::int16_t zks_fixed_decimals = 0;      // /f
  std::int16_t zks_logbook_out_format = 0;  // /l=
  std::int64_t zks_logbook_nfactors = 1;    // the number after /l=
  std::int16_t zks_no_names_in_txt = 0;     // /n
  std::int16_t zks_plain_names = 0;         // /u
  std::int16_t zks_add_to_excel = 0;        // /a
  fixed_text<256> zks_excel_sheet_name;     // /a=name or /x=name
  std::int16_t zks_separate_bmpwav = 1;     // /c clears it
  std::int16_t zks_dms_read_tmissing = 0;   // /o
  std::int16_t zks_dot_in_name = 0;         // /. : '.' is a legal name character
  std::int64_t zks_version = 3;             // /v= : version of a written .dms file
  // The text writer: comma-separated (not aligned) text, packed without
  // padding (/h), numbers at full precision (/d), and the name written in
  // the title line for output to standard output or the clipboard.
  std::int16_t zks_csv_text_format = 0;
  std::int16_t zks_pack_csv = 0;
  std::int16_t zks_full_text_precision = 0;
  fixed_text<256> zks_in_file;

  // ---- Files -------------------------------------------------------------
  // The text-to-number warnings file: the folder of zks_get_temp_path and
  // "TxtToNum.ERR".
  std::string zks_warn_file;
  // Whether the text-to-number warnings of this load have had their heading.
  bool zks_warn_heading_written = false;
  // Name stem of a host program's temporary files; nothing here sets it.
  fixed_text<80> GTEMPFILE;
  // Set by the spreadsheet cell store when the data came through it: date
  // columns marked in the side file then count days from its base.
  fixed_text<256> zks_source;

  // ---- Column types of the column side file, one per column ------------------
  std::vector<std::int32_t> zks_column_type;
  std::int64_t zks_n_column_types() const { return static_cast<std::int64_t>(zks_column_type.size()); }

 private:
  std::FILE* zks_warn_out = nullptr;
  bool warn_file_refused_ = false;
};

}  // namespace kavrel::datafiles
