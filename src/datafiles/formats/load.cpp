// The load call: Do_Data_Load and its entry kavreload.
//
// Do_Data_Load runs the load's steps in order: options, detection, output
// name and type, reading, the column range, names and empty rows, the side
// file, decimals and summary, the scalar form, writing under a temporary
// name, and the rename.  kavreload wraps it with the argument checks, the
// sheet-name warning and the closing line of the warnings file.
#include "datafiles/formats/load.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>

#include <unistd.h>

#include "datafiles/core/errors.h"
#include "datafiles/core/filetype.h"
#include "datafiles/core/files.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/loadoptions.h"
#include "datafiles/core/messages.h"
#include "datafiles/core/names.h"
#include "datafiles/core/sheetedit.h"
#include "datafiles/core/sidefile.h"
#include "datafiles/core/summary.h"
#include "datafiles/formats/dmswriter.h"
#include "datafiles/formats/openfile.h"
#include "datafiles/formats/textwriter.h"

namespace kavrel::datafiles {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMessages[] = {
    "Success",
    "Could not communicate with DLL",
    "Input could not be opened or is empty",
    "Input file of Unknown File Type",
    "No Data in specified file/page/range",
    "Fault in reading data from input file",
    "Output File could not be written",
    "Environment variable TMP is not set",
    "Sheet not found in file",
    "Clipboard does not contain text data",
};

bool starts_with_ignoring_case(std::string_view text, std::string_view start) {
  return text.size() >= start.size() && strnicmp(text, start, start.size()) == 0;
}

// The input's short name, the readers' default sheet name: the file name
// without its extension.
std::string short_name(std::string_view path) {
  std::string_view name = path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
  if (stricmp(name, "-") == 0 || stricmp(name, "$Std_In$") == 0) return "std_in";
  const std::size_t dot = name.find_last_of('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  if (stricmp(name, "clipboard") == 0) return "clipbrd";
  return std::string(name);
}

// Whether the output would overwrite the input: the same text ignoring
// case, or the same file under another name.
bool same_file(const std::string& input, const std::string& output) {
  if (stricmp(input, output) == 0) return true;
  std::error_code ec;
  return fs::exists(output, ec) && fs::equivalent(input, output, ec);
}

int fail(LoadContext& ctx, int status, const std::string& message) {
  if (!message.empty()) ctx.message(message);
  return status;
}

// What a failed step threw, said through the load's messages unless already
// said; the step's status is returned.
int thrown(LoadContext& ctx, int status) {
  try {
    throw;
  } catch (const Error& e) {
    if (!e.reported()) ctx.message(std::string(e.what()) + "\n");
  } catch (const std::bad_alloc&) {
    ctx.message("Kavrel out of memory!\n");
  } catch (const std::length_error&) {
    ctx.message("Kavrel out of memory!\n");
  }
  return status;
}

// The message of an output type that this library does not write.
std::string no_writer(const std::string& output, int type) {
  if (type == kDmxOutput || type == kXlsOutput)
    return "Error: " + output + ": output of this type is not written in this build\n";
  return "Error: " + output + ": this library has no writer for output of this type\n";
}

// Steps 8 to 14: read, fix up.  The sheet, or a status.
struct ReadOutcome {
  std::unique_ptr<sheet> s;
  int status = kLoadSuccess;
};

ReadOutcome read_and_fix(LoadContext& ctx, const LoadOptions& o, int input_type, const OutputType& out_type) {
  ReadOutcome r;
  // 8. The column types of the side file, then the reader.
  if (o.use_side_file) zks_read_columns_types(o.input_path, ctx);
  ReadResult read = open_file(o.input_path, input_type, ctx);
  switch (read.status) {
    case ReadStatus::sheet_read:
      if (read.sheet) break;
      [[fallthrough]];
    case ReadStatus::no_data:
      r.status = fail(ctx, kLoadNoData, "Error: " + o.input_path + ": no data in the file, page or range asked for\n");
      return r;
    case ReadStatus::names_listed: {
      std::string list = read.message;  // the reader's heading, if any
      for (const std::string& n : read.names) list += n + "\n";
      r.status = fail(ctx, kLoadNoData, list);
      return r;
    }
    case ReadStatus::failed:
      r.status = fail(ctx, kLoadReadFault, read.reported ? std::string() : read.message + "\n");
      return r;
  }
  r.s = std::move(read.sheet);
  sheet& s = *r.s;

  // 9. The column range.
  if ((o.first_column > 0 || o.last_column < s.ncolumns) && !limit_columns(&s, o.first_column, o.last_column)) {
    r.status = kLoadReadFault;
    return r;
  }

  // 10. Names, empty rows, the source.
  if (out_type.code == kDmsOutput || out_type.code == kDmxOutput || out_type.code == kDmwOutput)
    zks_make_unique_column_names(s);
  if (ctx.defaults.delete_empty_rows) zks_delete_empty_rows(s);
  s.source_path = o.input_path;

  // 12. The side file: applied when it exists, written from the sheet when
  // it does not (for the user to edit before the next load).
  if (o.use_side_file) {
    const std::string side = replace_extension(o.input_path, ".VAR");
    std::ifstream in(side, std::ios::binary);
    if (in) {
      rename_columns(&s, &in, ctx);
    } else {
      write_columns(&s, side);
    }
  }

  // 13. Decimals, summary.
  if (ctx.zks_fixed_decimals) zks_fix_decimals(&s);
  if (o.column_summary()) zks_output_column_summary(&s, o.output_path);

  // 14. A single row of variates from another format is a sheet of scalars.
  if ((out_type.code == kDmsOutput || out_type.code == kDmwOutput) && s.nrows == 1 && input_type != kDmsFileType &&
      s.columns.size() > 1) {
    bool variates = true;
    for (std::size_t p = 1; p < s.columns.size(); ++p) variates = variates && s.columns[p]->column_type == kVariateColumn;
    if (variates) {
      for (std::size_t p = 1; p < s.columns.size(); ++p) s.columns[p]->column_type = kScalarColumn;
      s.sheet_type = kScalarSheet;
    }
  }
  return r;
}

}  // namespace

const char* kavreload_message(int status) {
  if (status < 0 || status > 9) return nullptr;
  return kMessages[status];
}

std::string kavreload_folder() {
  static std::mutex lock;
  static std::optional<PrivateTempDir> folder;
  std::lock_guard<std::mutex> hold(lock);
  if (!folder) {
    try {
      folder.emplace();
    } catch (const Error&) {
      return std::string();
    }
  }
  return folder->path().string() + "/";
}

std::string kavreload_warnings_file() {
  const std::string folder = kavreload_folder();
  return folder.empty() ? std::string() : folder + "TxtToNum.ERR";
}

int Do_Data_Load(LoadContext& ctx, std::string_view input, std::string_view output, std::int64_t* rows) {
  // 1. The load's own warnings file, in the process's folder, removed first.
  const std::string folder = kavreload_folder();
  if (folder.empty())
    return fail(ctx, kLoadNoTempFolder, "Error: no folder for the load's temporary files can be made\n");
  ctx.zks_warn_file = folder + "TxtToNum.ERR";
  ::unlink(ctx.zks_warn_file.c_str());

  // 2. The input's options.
  LoadOptions o;
  std::string error;
  if (!parse_input_text(input, ctx, o, error)) return fail(ctx, kLoadBadCall, error);
  if (o.input_path.empty()) return fail(ctx, kLoadBadCall, "Error: the input names no file\n");
  ctx.zks_in_file = short_name(o.input_path);

  // 3. The input's type.
  const int input_type = ZK_Find_File_Type(o.input_path);
  if (input_type == kUnopenedFileType)
    return fail(ctx, kLoadInputUnopened, "Error: " + o.input_path + ": cannot be opened or is empty\n");
  if (input_type == kUnknownFileType)
    return fail(ctx, kLoadUnknownType, "Error: " + o.input_path + ": the type of this file is not known\n");

  // 4. The output's options, name and type.
  if (!parse_output_text(output, ctx, o, error)) return fail(ctx, kLoadBadCall, error);
  if (o.output_path.empty()) o.output_path = folder + "KAVRELOAD.CSV";
  OutputType out_type = output_type_of(o.output_path, o.rdata_text);
  if (out_type.code == kRdataOutput || out_type.code == kRdataTextOutput) ctx.zks_dot_in_name = 1;
  if (out_type.comma_separated) ctx.zks_csv_text_format = 1;

  // 5. The clipboard is a file named "clipboard" here.
  if (starts_with_ignoring_case(o.output_path, "clipboard.")) {
    const std::string_view ext = std::string_view(o.output_path).substr(9);
    if (stricmp(ext, ".rda") == 0) {
      out_type.code = kRdataTextOutput;
    } else if (stricmp(ext, ".csv") != 0 && stricmp(ext, ".tab") != 0 && stricmp(ext, ".txt") != 0 &&
               stricmp(ext, ".dmx") != 0) {
      return fail(ctx, kLoadWriteFault, "Error: " + o.output_path + ": the clipboard takes only text output\n");
    }
    o.output_path.resize(9);
  }

  // 6. The column limit of the output, and room for the columns that the
  // range cuts off in front.
  ctx.ZKSMAXCOLUMNS = out_type.column_limit + (o.first_column > 0 ? o.first_column - 1 : 0);

  // 7. Never over the input.
  if (same_file(o.input_path, o.output_path))
    return fail(ctx, kLoadWriteFault, "Error: " + o.output_path + ": the output would overwrite the input\n");
  const bool writable = out_type.code == kDmsOutput || out_type.code == kTextOutput || out_type.code == kTabOutput;
  if (!writable) return fail(ctx, kLoadWriteFault, no_writer(o.output_path, out_type.code));

  // 8-14. Read and fix up.
  ReadOutcome got;
  try {
    got = read_and_fix(ctx, o, input_type, out_type);
  } catch (...) {
    return thrown(ctx, kLoadReadFault);
  }
  if (got.status != kLoadSuccess) return got.status;
  sheet& s = *got.s;

  // 15. Write under a temporary name beside the output.
  try {
    AtomicOutput out(o.output_path);
    int written = 0;
    if (out_type.code == kDmsOutput) {
      written = save_sheet(&s, [&]() { return out.stream(); }, ctx);
    } else {
      const int mode = out_type.code == kTabOutput ? kTabMode : kCommaMode;
      // The title line names the output as the temporary name would.
      written = write_sheet_as_text(&s, out.stream(), replace_extension(o.output_path, ".$$$"), mode, ctx,
                                    std::time(nullptr));
    }
    if (!written) return fail(ctx, kLoadWriteFault, "Error: " + o.output_path + ": the data could not be written\n");
    out.finish();
    // 16. Onto the output; the old output stays when that fails.
    try {
      out.replace();
    } catch (const OutputError& e) {
      return fail(ctx, kLoadOutputNotReplaced, std::string("Error: ") + e.what() + "\n");
    }
  } catch (...) {
    return thrown(ctx, kLoadWriteFault);
  }
  if (o.write_side_file) write_columns(&s, replace_extension(o.output_path, ".$V$"));
  if (rows) *rows = s.nrows;
  return kLoadSuccess;
}

}  // namespace kavrel::datafiles

namespace {

using namespace kavrel::datafiles;

// The counters of the name repair live for the process; every option of a
// load starts afresh.
LibraryState& process_state() {
  static LibraryState state;
  return state;
}

void start_fresh(LibraryState& state) {
  LibraryState fresh;
  fresh.quoted_pointer_counter = state.quoted_pointer_counter;
  fresh.pointer_number_counter = state.pointer_number_counter;
  state = fresh;
}

// "S:" and "R:" in front of a sheet name say how it was asked for, not what.
std::string_view requested_name(std::string_view name) {
  if (name.size() >= 2 && (name[0] == 'S' || name[0] == 'R') && name[1] == ':') return name.substr(2);
  return name;
}

}  // namespace

extern "C" int kavreload(const char* input, const char* output, const char* sheet_name, const char* range) {
  static std::mutex one_at_a_time;
  std::lock_guard<std::mutex> hold(one_at_a_time);
  if (!input || !*input || !output) return kLoadBadCall;

  LibraryState& state = process_state();
  start_fresh(state);
  LoadContext ctx(state);
  const std::string_view sheet_text = sheet_name ? sheet_name : "";
  const std::string_view range_text = range ? range : "";
  if (sheet_text.size() > decltype(ctx.worksheet_name)::capacity ||
      range_text.size() > decltype(ctx.cell_range)::capacity) {
    myperror("Error: a sheet name or cell range longer than 256 characters\n");
    return kLoadBadCall;
  }
  ctx.worksheet_name = sheet_text;
  ctx.cell_range = range_text;

  int status = Do_Data_Load(ctx, input, output, nullptr);

  // A sheet other than the one asked for was read (or tried).
  if (!ctx.worksheet_name.empty() && !ctx.worksheet_used.empty() &&
      stricmp(requested_name(ctx.worksheet_name.view()), ctx.worksheet_used.view()) != 0) {
    ctx.warn("\n***** Warning: An inexact match for the SHEET name occurred! *****\nData from " +
             ctx.worksheet_used.str() + " was used when " + ctx.worksheet_name.str() +
             " was specified.\nNote: A closest match algorithm is used and case is ignored\n");
    if (status == kLoadReadFault) status = kLoadSheetNotFound;
  }
  if (ctx.warnings_file_open()) {
    ctx.warn(":\n");
    ctx.close_warnings_file();
  }
  return status;
}
