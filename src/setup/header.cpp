// The variance header: the lines that may stand before it (!FOWN, PREDICT,
// "TP", TABULATE), the RESIDUAL line or the old-syntax header line
// "SECTIONS DIMNS GSTRUCT" with its qualifiers, the replay of the TABULATE
// and MODIFY lines held on stream 8, and the iteration defaults that depend
// on the model.
//
// Runs after the data summary, with the model terms, traits and family set
// and the records stored.  Leaves workin::nsect, nspat, section, rowfac,
// colfac, keep, ngmcon, ncol, mrow (nrow cleared for the design step), the
// iteration limit, workdp::stepsz, trues2, rcov, the GLM working-weight areas
// (kwtao, kwtskey), worklg::autoar and resan, and header_state and
// gstruct_count for the structure steps.
#include "setup/header.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/faultcodes.h"
#include "foundation/glmfamily.h"
#include "foundation/iterlimit.h"
#include "foundation/messages.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"
#include "jobparse/hglm.h"
#include "jobparse/pickds.h"
#include "jobparse/readers.h"
#include "setup/aisetup.h"
#include "setup/heldlines.h"
#include "setup/fieldorder.h"
#include "setup/finaldirs.h"
#include "varstruct/residual.h"
#include "varstruct/strline.h"

namespace units = kv::units;

namespace kv::setup {

void set_fault_text(int32_t code) {
  if (driver_links.set_error_text != nullptr) {
    driver_links.set_error_text(code, workch::errtxt);
  } else {
    workch::errtxt = " Insufficient workspace";
  }
}

bool fits_32(int64_t v, int32_t& out) {
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    workin::ifault = kv::kInsufficientWorkspace;
    set_fault_text(workin::ifault);
    return false;
  }
  out = static_cast<int32_t>(v);
  return true;
}

Step refuse_structure_line(const std::string& what, const std::string& place) {
  const std::string text = gtline_error(what, place);
  units::write_line(units::kScreen, text);
  units::write_line(units::kListing, text);
  workch::errtxt = text;
  return Step::error_exit;
}

namespace {

auto& L = alphacommon::line;
constexpr int32_t kLineLen = alphacommon::line.size();
constexpr int32_t kVarModelKind = -40;  // a variance-model function term, such as xfa(...)
constexpr int32_t kFactorModelKind = -2;

void set_length() { facode::actuallineln = L.len_trim() + 1; }

// The reserve for the working weights of a GLM (or weighted) fit: a copy of
// the weights and a sort key per record and trait, below the design.
bool reserve_glm_weights() {
  const bool plain = workin::ncol + workin::ncol2 <= 0 && workin::distbn + workin::link <= 2 &&
                     workin::dist2 <= 1 && workin::link2 <= 1 && workin::nhsect <= 0;
  if (workin::quadgf == 0 && workin::distbn != 9 && !plain) {
    const int64_t n = static_cast<int64_t>(workin::mrow) * facode::ntrt;
    const int64_t k = workdp::kyxz;
    workdp::kwtao = k;
    workdp::kwtskey = 2 * (k + n + 1);
    workdp::kyxz = k + (3 * n + 3) / 2 + 3;
  }
  return fits_32(workdp::kyxz, workin::lyxz);
}

void iteration_defaults() {
  if (!kv::iteration_limit_given())
    kv::set_default_iteration_limit(kv::default_iteration_limit(workin::distbn == kv::glm::kNormal, facode::ntrt));
  if (workdp::stepsz == 0.0)
    workdp::stepsz = facode::ntrt > 1 ? static_cast<double>(0.3f) : static_cast<double>(0.316f);
  if (kv::iteration_limit() < 3) workdp::stepsz = 1.0;
}

// 1 when the model has an xfa-type term: the structures then come with it.
int32_t initial_state() {
  for (int32_t k = facode::nfact; k >= 1; --k) {
    const std::string_view name = alphacommon::factor(k).view();
    if (facode::inter(1, k) == kVarModelKind || (facode::inter(1, k) == kFactorModelKind && facode::inter(4, k) > 1) ||
        (name.substr(0, 3) == "xfa" && name[3] != '('))
      return 1;
  }
  return 0;
}

// A !FOWN line at position at: the statement goes to the F-test store, which
// starts in the word after the bottom mark.  False when the store's place
// does not fit its 32-bit word.
bool fown_line(Args& a, int32_t at) {
  if (workin::fown == 0) {
    // The store is addressed through the integer view (two words a place).
    if (workdp::kyxz + 1 > std::numeric_limits<int32_t>::max() / 2) {
      int32_t unused = 0;
      return fits_32(std::numeric_limits<int64_t>::max(), unused);
    }
    workin::fown = static_cast<int32_t>(workdp::kyxz + 1);
  }
  const int32_t fields = facode::nfact;
  const std::string text(L.trimmed());
  getfown(a.xik.sub(2 * static_cast<int64_t>(workin::fown) - 1));
  if (!fits_32(workdp::kyxz, workin::lyxz)) return false;
  if (facode::nfact != fields) {
    units::write_line(units::kListing, " Notice: This !FOWN statement refers to model terms not in model.");
    units::write_line(units::kListing, std::string(9, ' ') + text);
  }
  L.blank_range(at, at + 4);
  return true;
}

// Hands the line to the statement reader of the final directives under the
// two characters given.
void hand_over(Args& a, std::string_view head) {
  L.put(1, head);
  if (head == "TA") {
    finaldirs::tabulate_line(a);
  } else if (head == "TP") {
    finaldirs::tp_line(a);
  } else {
    finaldirs::predict_line(a);
  }
}

// A MODIFY line held for the variance header: constraint letters after "!G"
// and an initial value after "!I" for the model term it names.
void modify_line() {
  const int32_t semi = L.index(";");
  const int32_t end = semi > 0 ? semi - 1 : L.len_trim();
  const std::string_view name = kv::trim(L.sub(8, end));
  for (int32_t k = 1; k <= workin::nfactp; ++k) {
    const int32_t t = workin::neword(k);
    if (t < 1 || t > facode::nfact || alphacommon::factor(t).trimmed() != name) continue;
    if (facode::gammas(k) == 0.0) {
      units::write_line(units::kListing, " Warning: Failed to parse " + std::string(L.trimmed()));
      return;
    }
    if (const int32_t g = L.index("!G"); g > 0) {
      int32_t next = k;
      int32_t last = 0;
      setrgmstr(facode::rgmstr.view(), g, next, last);
    }
    if (const double v = dpoptn("!I!i", 2, 0.0); v != 0.0) facode::gammas(k) = v;
    return;
  }
}

// The TABULATE and MODIFY lines held on stream 8, read back before the
// header line is parsed; the header line is kept meanwhile.
void replay_held_lines(Args& a) {
  if (workin::tablu <= 0 && !held::hold_open()) return;
  alphacommon::mline = L;
  workin::tablu = 0;
  if (facode::slashslash) {
    units::write_line(units::kListing, " Error: Problem parsing \"//" +
                                           std::string(alphacommon::slashline.trimmed()) + "\"");
    units::write_line(units::kListing, std::string(8, ' ') + "Move this text onto a separate line.");
  }
  if (held::begin_replay()) {
    int32_t stream = units::kShort;
    while (gtline(stream) == 0) {
      const std::string_view head = L.sub(1, 2);
      if (head == "TA" || head == "Ta" || head == "ta") {
        hand_over(a, "TA");
      } else if (L.sub(1, 6) == "MODIFY") {
        modify_line();
      } else {
        zkverror(" Ignoring unexpected text:" + std::string(L.sub(1, 40)), errlev::kWarning);
      }
    }
  }
  L = alphacommon::mline;
  set_length();
}

// The numbers of the old-syntax header line; false when one cannot be read.
bool header_numbers() {
  // Missing trailing numbers read as 0.
  if (const int32_t p = L.index(std::string(9, ' ')); p > 0) {
    L.set_sub(p, kLineLen, " 0 0 0 0 ");
    facode::actuallineln = p + 8;
  }
  if (facode::debug) units::write_line(workin::dvmdlu, "AIDATA calling PICKDS R structure");
  int32_t pos = 1;
  int32_t* targets[] = {&workin::nsect, &workin::nspat, &gstruct_count, &workin::ncol};
  for (int32_t i = 0; i < 4; ++i) {
    if (i == 3 && workin::ncol != 0) break;
    if (i > 0) pos += 2;
    int32_t code = 0;
    if (kv::seam::pickds(code, pos, pickds_mode::kLookup) != 0) return false;
    *targets[i] = code;
  }
  return true;
}

// The counts of the header line must be able to describe this job: none is
// negative, every section holds a record at least, and each G structure
// belongs to a model term of its own.  Larger counts would size the
// structure tables beyond any workspace.
Step check_header_counts(const std::string& place) {
  // The error report lists the tables these counts describe: a refused
  // count must not reach it.
  const auto refuse = [&place](const std::string& what) {
    workin::nsect = 0;
    workin::nspat = 0;
    gstruct_count = 0;
    return refuse_structure_line(what, place);
  };
  const struct {
    int32_t value;
    const char* what;
  } counts[] = {{workin::nsect, "sections"}, {workin::nspat, "dimensions"}, {gstruct_count, "G structures"}};
  for (const auto& c : counts)
    if (c.value < 0)
      return refuse("the variance header gives " + std::to_string(c.value) + " " + c.what +
                                   "; a count is 0 or more");
  if (workin::nsect > 0 && workin::nspat > kMaxSectionDims)
    return refuse("the variance header gives " + std::to_string(workin::nspat) +
                                 " dimensions; R structures may have at most " + std::to_string(kMaxSectionDims));
  if (workin::nsect > workin::mrow)
    return refuse("the variance header gives " + std::to_string(workin::nsect) +
                                 " sections, more than the " + std::to_string(workin::mrow) + " records");
  if (gstruct_count > workin::nfactp)
    return refuse("the variance header gives " + std::to_string(gstruct_count) +
                                 " G structures, more than the " + std::to_string(workin::nfactp) +
                                 " terms of the model");
  return Step::next;
}

// The header's !SEC, !ROW and !COL name fields: any other number would be
// read as a field that is not there.  Returns the error exit when one does not.
Step header_field(int32_t& setting, std::string_view literal) {
  if (setting != 0) return Step::next;
  const std::string place = gtline_place();
  const std::string name = aioptions::written_name(literal, 4);
  const std::string written = aioptions::argument_text(literal, 4);
  setting = aioptions::whole_option(literal, 4, 0, true);
  if (setting == 0 || (setting > 0 && setting <= facode::nfact && facode::nlev(setting) > 0)) return Step::next;
  int32_t fields = 0;
  for (int32_t f = 1; f <= facode::nfact && facode::nlev(f) > 0; ++f) fields = f;
  return refuse_structure_line("the value " + (written.empty() ? std::to_string(setting) : written) + " of " + name +
                                   " is not a field number: the job defines fields 1 to " + std::to_string(fields),
                               place);
}

Step header_qualifiers() {
  using aioptions::option;
  if (header_field(workin::section, "!SEC!sec") == Step::error_exit) return Step::error_exit;
  if (header_field(workin::rowfac, "!ROW!row") == Step::error_exit) return Step::error_exit;
  if (header_field(workin::colfac, "!COL!col") == Step::error_exit) return Step::error_exit;
  if (workin::keep == 0) workin::keep = option("!ASM!ASU", 4, 1);
  if (workin::ngmcon == 0) workin::ngmcon = option("!CON!con", 4, 1);
  if (workin::ncol == 0) workin::ncol = option("!WT!wt", 3, 0);
  if (option("!NOD!nod", 4, 1) != 0) worklg::resan = false;
  return Step::next;
}

// Where the lines before the header end.
enum class Next { qualifiers, step_end, fail };

Next lines_before_header(Args& a) {
  for (;;) {
    if (facode::debug) units::write_line(workin::dvmdlu, std::string(L.sub(1, 60)) + " parsed");
    if (gtline(workin::infile) != 0) {
      workin::ifault = 0;
      L = " 00 00 00 00";
      facode::actuallineln = 13;
      if (header_state == 0) header_state = -1;
      return Next::qualifiers;
    }
    if (L.index("!") > 0) {
      upcase(L, facode::actuallineln);
      units::write_line(units::kListing, " QUALIFIERS: " + std::string(L.trimmed()));
      if (const int32_t f = L.index("!FOW"); f > 0) {
        if (!fown_line(a, f)) return Next::fail;
        continue;
      }
    }
    std::string key = kv::to_upper(L.sub(1, 2));
    if (key == "MO") key = "VS";
    if (key == "RC") key = "RE";
    if (key == "PR") {
      hand_over(a, "PR");
    } else if (key == "TP") {
      hand_over(a, "TP");
    } else if (key == "TA") {
      hand_over(a, "TA");
    } else if (key == "RE") {
      // The RESIDUAL line of the new syntax: its term list is kept in the
      // word after the bottom mark and on.
      L.put(1, "Re");
      header_state = 1;
      workdp::kyxz += 1;
      workdp::rcov = workdp::kyxz;
      getrcov(a.xik.sub(2 * workdp::rcov - 1));
      if (workin::ifault > 0) return Next::fail;
      if (!fits_32(workdp::kyxz, workin::lyxz)) return Next::fail;
      return Next::qualifiers;
    } else if (key == "VC" || key == "VS") {
      // No header: the line is left for the final directives.
      workin::nsect = 0;
      workin::nspat = 0;
      gstruct_count = 0;
      L.put(1, key);
      header_state = 1;
      return Next::step_end;
    } else {
      header_state = -1;
      return Next::qualifiers;
    }
  }
}

}  // namespace

Step variance_header(Args& a) {
  // Step start.
  workin::mrow = workin::nrow;
  workin::nspat = 0;
  workin::nrow = 0;
  workin::npred = 0;
  workin::nfinmd = 0;
  workin::nsect = 0;
  gstruct_count = 0;
  workch::errtxt = "R header SECTIONS DIMNS GSTRUCT ";
  L.clear();
  if (!reserve_glm_weights()) return Step::error_exit;
  workdp::rcov = 0;
  worklg::autoar = false;
  workin::ifault = 0;
  iteration_defaults();
  header_state = initial_state();

  const Next next = lines_before_header(a);
  if (next == Next::fail) return Step::error_exit;
  if (next == Next::qualifiers) {
    if (header_qualifiers() == Step::error_exit) return Step::error_exit;
    workch::errtxt = "Error in variance header line: " + std::string(L.trimmed());
    if (workdp::rcov == 0 && header_state == -1) {
      // The held lines are read back first: the header line's place is
      // taken before.
      const std::string place = gtline_place();
      replay_held_lines(a);
      if (!header_numbers()) return Step::error_exit;
      if (check_header_counts(place) == Step::error_exit) return Step::error_exit;
      if (workin::rowfac > 0 && workin::colfac > 0) {
        if (workin::nsect == 0) workin::nsect = 1;
        if (workin::section > 0) workin::nsect = facode::flevel(workin::section);
        if (workin::nspat == 0) workin::nspat = 2;
        worklg::autoar = true;
      }
    }
  }

  // Step end.
  if (workin::distbn + workin::dist2 > 2) workdp::stepsz = static_cast<double>(0.01f);
  if (workin::ncol > reord::lbin) return Step::error_exit;
  workdp::trues2 = (workin::distbn > 1 || workin::dist2 > 1 || workin::link > 1 || workin::link2 > 1 ||
                    workin::nhsect > 0)
                       ? 1.0
                       : 0.0;
  if (workin::nsect > 0 && workin::mvmeth == 0) workin::mvmeth = -1;
  workch::errtxt = "Forming design matrices";
  return Step::next;
}

}  // namespace kv::setup
