// The data-file step of the set-up: the scratch file for the records, the
// form of the data file, the binary copy of the data, the data file opened
// with its header skipped, and the !PRINT file.
//
// Runs after the data-line qualifiers (workin::noscratch, skip, rskip, nit,
// prdata; workch::rstring; alphacommon::binfle the data file) and only when
// no data are held from an earlier cycle.  Leaves open: the scratch unit
// ascratch::ludata, the copy on units::kDataCopy, the data file on
// workin::lubdat, the print file on units::kPrint; and kv::setup::datafile.
#include "setup/datafile.h"

#include <string>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/ascratch.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "setup/steps.h"

namespace units = kv::units;
using kv::ffmt::I;
using kv::ffmt::I0;
using kv::ffmt::list;

namespace kv::setup {
namespace {

bool holds(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts)
    if (s.find(p) != std::string_view::npos) return true;
  return false;
}

// A line for the screen, the .kvl log when it is the screen log, and the listing.
void to_screen_log_and_listing(const std::string& text) {
  units::write_line(units::kScreen, text);
  if (workin::dvmdlu == units::kLog) units::write_line(units::kLog, text);
  units::write_line(units::kListing, text);
}

// The scratch file for the records: named after the job with !NOSCRATCH 2
// or more, otherwise a temporary one.  A file that cannot be opened leaves
// the records in memory.  Returns the open status (-1 when none was tried).
int32_t open_scratch() {
  if (workin::noscratch == 1) ascratch::ludata = -1;
  const std::string base(alphacommon::ylabel.trimmed());
  workch::errtxt = "Scratch: " + (base.size() > 41 ? base.substr(base.size() - 41) : base);
  if (ascratch::ludata <= 0) return -1;
  units::OpenOptions o;
  o.form = units::Form::direct;
  o.recl = 8 * std::max(reord::lbin, 1);
  std::string path;
  if (workin::noscratch >= 2) {
    o.status = units::Status::unknown;
    path = base + ".scr";
  } else {
    o.status = units::Status::scratch;
  }
  const int32_t status = units::open(ascratch::ludata, path, o);
  if (status > 0) {
    units::write_line(workin::dvmdlu, list(workch::errtxt.trimmed()) + list(reord::lbin) + list(" IO Error =") +
                                          list(status) + list("  !NOS ") + list(workin::noscratch));
    ascratch::ludata = 0;
  }
  return status;
}

// The binary copy of the data.
void open_copy() {
  workin::nit = normalised_copy(workin::nit, datafile.form);
  if (workin::nit == 0) return;
  const std::string name = workin::nit > 0 ? "kvrdata.bin" : "kvrdata.dbl";
  units::OpenOptions o;
  o.form = units::Form::unformatted;
  datafile.copy_made = !units::exists(name);
  units::open(units::kDataCopy, name, o);
  const bool before = workin::nit == 1 || workin::nit == -1;
  const kv::Text<12> file(name);
  const kv::Text<7> when(before ? "before" : "after");
  units::write_line(units::kListing, " Data written to " + file.str() + when.str() + "any transformation");
}

// Text skip: every line up to and including the rskip-th one that holds the
// text.  When the file ends first it is read again from the top.
void skip_to_text(const std::string& name) {
  const std::string shown(workch::rstring.trimmed());
  units::write_line(units::kListing, "and all lines up to and including" + I(workin::rskip, 5) + "th instance of \"" +
                                         shown + "\"");
  // The text up to and including its first blank after the first character.
  const std::string_view rs = workch::rstring.view();
  const size_t blank = rs.find(' ', 1);
  const std::string wanted(blank == std::string_view::npos ? rs.substr(0, 20) : rs.substr(0, blank + 1));
  int32_t found = 0;
  std::string rec;
  while (found < workin::rskip) {
    if (units::read_line(workin::lubdat, rec) != 0) {
      units::rewind(workin::lubdat);
      units::write_line(units::kListing, " Warning: Failed to find" + I(workin::rskip, 4) +
                                             " header blocks to skip in " + name);
      return;
    }
    rec.resize(200, ' ');
    if (rec.find(wanted) != std::string::npos) {
      ++found;
      workin::rrec = -1;
    }
  }
}

// The print file; a file that cannot be opened drops the request.
void open_print_file() {
  workch::errtxt = "Error opening files";
  const std::string name = std::string(alphacommon::ylabel.trimmed()) + ".kvp";
  workch::errtxt = "!PRINT: Cannot open output file " + name.substr(0, 30);
  units::OpenOptions o;
  o.status = workin::prdata == 1 ? units::Status::new_ : units::Status::unknown;
  datafile.print_made = !units::exists(name);
  if (units::open(units::kPrint, name, o) != 0) {
    to_screen_log_and_listing(list(" !PRINT qualifier ignored: ") + name + " exists");
    workin::ifault = 0;
    workin::prdata = 0;
    return;
  }
  units::write_line(units::kListing, " Transformed data will be written to " + name);
  datafile.print_first = 1;
  datafile.print_last = reord::lbin;
  if (workin::prdata < 0) datafile.print_last = -workin::prdata;
  if (workin::prdata > 2) datafile.print_first = workin::prdata;
}

}  // namespace

int32_t data_form_of(std::string_view padded_name, int32_t& csv) {
  int32_t form = kTextData;
  if (holds(padded_name, {".bin ", ".BIN ", ".srs ", ".SRS "})) {
    form = kSingleData;
  } else if (holds(padded_name, {".dbl", ".DBL", ".dpr", ".DPR", ".drs", ".DRS"})) {
    form = kDoubleData;
  }
  const size_t c = padded_name.size() > 1 ? padded_name.substr(1).find(".csv") : std::string_view::npos;
  const size_t C = padded_name.size() > 1 ? padded_name.substr(1).find(".CSV") : std::string_view::npos;
  if (c != std::string_view::npos || C != std::string_view::npos) csv = 1;
  return form;
}

int32_t normalised_copy(int32_t value, int32_t form) {
  const int32_t v = value % 2 == 0 ? -value / 2 : value;
  if (v != 1 && v != 3 && v != -1 && v != -2) return 0;
  if ((v == 1 || v == -1) && form != kTextData) return 0;
  return v;
}

std::string data_file_name() {
  const std::string_view b = alphacommon::binfle.view();
  const size_t end = b.find("   ");
  return std::string(kv::rtrim(b.substr(0, end)));
}

void close_unfinished_outputs() {
  if (units::is_open(units::kPrint)) units::close(units::kPrint, datafile.print_made);
  if (units::is_open(units::kDataCopy)) units::close(units::kDataCopy, datafile.copy_made);
}

void recode_warning(bool identifiers_flagged) {
  if (datafile.form != kTextData && datafile.recode == 0 && identifiers_flagged)
    units::write_line(units::kListing, " Warning: Check if you need the !RECODE qualifier");
}

Step data_file(Args&) {
  datafile = DataFile{};
  datafile.recode = static_cast<int32_t>(istar8::lai);

  // Scratch file, brief listing of predictions, form of the data file.
  const int32_t scratch_status = open_scratch();
  if (workin::brief > 1) workin::pvslu = units::kListing;
  const std::string name = data_file_name();
  datafile.form = data_form_of(alphacommon::binfle.view(), workin::csv);
  if (facode::debug)
    units::write_line(workin::dvmdlu, std::string(workch::errtxt.trimmed()) + " LU=" + list(ascratch::ludata) +
                                          " !NOS " + list(workin::noscratch) + " IOSTAT=" + list(scratch_status));
  open_copy();

  // The data file itself.
  workch::errtxt = " Error opening file " + name;
  units::OpenOptions o;
  o.status = units::Status::old;
  o.readonly = true;
  if (datafile.form != kTextData) {
    o.form = units::Form::unformatted;
    if (const int32_t status = units::open(workin::lubdat, name, o); status > 0) {
      workch::errtxt = " Error opening file " + name + ": " + units::open_reason(status);
      workin::ifault = status;
      return Step::error_exit;
    }
    units::write_line(units::kListing, " Reading " + name +
                                           (datafile.form == kSingleData ? " as BINARY SINGLE PRECISION"
                                                                         : " as BINARY DOUBLE PRECISION"));
    if (reord::nfll > 0) to_screen_log_and_listing(" Warning: The !A qualifier is ignored when reading BINARY data");
  } else {
    units::write_line(units::kListing, " Reading " + name + " FREE FORMAT skipping " + I(workin::skip, 5) + " lines");
    if (const int32_t status = units::open(workin::lubdat, name, o); status > 0) {
      workch::errtxt = " Error opening file " + name + ": " + units::open_reason(status);
      workin::ifault = status;
      return Step::error_exit;
    }
    if (workin::rskip > 0) {
      skip_to_text(name);
    } else {
      std::string rec;
      for (int32_t i = 0; i < workin::skip; ++i) {
        const int rc = units::read_line(workin::lubdat, rec);
        if (rc == 0) continue;
        workch::errtxt = " Error reading file " + name + ": " +
                         (rc > 0 ? units::open_reason(rc)
                                 : (i == 0 ? std::string("the file is empty")
                                           : "the file ends within its " + I0(workin::skip) + " header lines"));
        return Step::error_exit;
      }
    }
  }

  if (workin::prdata != 0) open_print_file();
  return Step::next;
}

}  // namespace kv::setup
