// The reading order of a cycle's job and the hand-over to the analysis.
//
// Runs after the job driver's cycle start, with the title read and the next
// job line in alphacommon::line.  Reads and writes the factor table, the
// level-list keys (reord), the workspace mark workdp::kyxz, the hold record
// workdp::cyhld, workin::nan, nainv and ifault, workch::errtxt and smodel,
// kvr_constants::lcainv (read for the table of relationship matrices; the
// set-up's records cleared before it and moved to the whole workspace's
// base after it) and the marker switches.
//
// The workspace: the field reader, the pedigree reader and the relationship
// and marker readers keep their blocks at its bottom.  workdp::kyxz is the
// last word in use there (1 at the start of the cycle, word 1 being kept
// free); a reader places its block from kyxz + 1 and leaves the mark on the
// block's last word.  The set-up and the analysis receive the workspace from
// word kyxz + 1 on, with the mark set back to 1 for their own blocks.
#include "driver/jobread.h"

#include <algorithm>
#include <initializer_list>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/aidata.h"
#include "driver/errtxt.h"
#include "driver/jobfiles.h"
#include "driver/kavrel.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/linklists.h"
#include "foundation/blocks/markercommon.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/blocks/zkkcrn.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/records.h"
#include "foundation/optslots.h"
#include "foundation/timer.h"
#include "foundation/unitlines.h"
#include "foundation/units.h"
#include "foundation/workspace.h"
#include "jobparse/gtline.h"
#include "jobparse/readers.h"

namespace {

namespace units = kv::units;
namespace hooks = kv::jobhead;
using kv::ffmt::F;
using kv::ffmt::I;
using kv::ffmt::list;

auto& line = alphacommon::line;

// Relationship matrices are numbered up to the size of kvr_constants::lcainv.
constexpr int32_t kMaxMatrices = 100;

// The alphanumeric level labels of the factors, kept across the cycles of a
// list that hold their data.
std::vector<char>& label_table() {
  static std::vector<char> t;
  return t;
}

// The hold branch of step 1: job lines are passed up to the first line that
// starts with a file name (a "." before the first blank).
bool starts_with_file_name() {
  const int32_t dot = line.index(".");
  const int32_t blank = line.index(" ");
  return dot > 0 && (blank == 0 || dot < blank);
}

std::string trimmed_line() { return std::string(line.trimmed()); }

bool holds_any(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts)
    if (s.find(p) != std::string_view::npos) return true;
  return false;
}

bool file_exists(const std::string& name) { return !name.empty() && units::exists(name); }

// Model print name entry of relationship matrix k.
kv::Text<12>& matrix_name(int32_t k) { return workch::smodel(112 - k); }

// Steps 5 and 6: the file named on the current line.  Returns false for the
// error exit; otherwise the name, as found, is in alphacommon::binfle.
bool name_of_file_line() {
  workch::errtxt = " Error processing FILENAME qualifiers";
  const int32_t first_blank = line.index(" ");
  if (first_blank > 0 && first_blank < 3) return false;

  // The name ends at the first " !" or else at the first three blanks.
  int32_t end = line.index(" !");
  if (end == 0) end = line.index("   ");
  if (end == 0) end = line.size() + 1;
  std::string name(line.sub(1, end - 1));
  workch::errtxt = " Failed to find file " + name;
  if (line[1] == '"' || line[1] == '\'') {
    const std::string_view rest = line.view().substr(1);
    const size_t close = rest.find(line[1]);
    if (close == std::string_view::npos) return false;
    name = std::string(rest.substr(0, close));
  }
  std::string file = std::string(kv::trim(workch::message.view())) + std::string(kv::rtrim(name));

  // A missing relationship file may stand under a twin name; words after
  // the extension are dropped when the full text names no file.
  while (!file_exists(file)) {
    const size_t dot = file.rfind('.');
    if (dot == std::string::npos) return false;
    size_t ext_end = file.find(' ', dot);
    if (ext_end == std::string::npos) ext_end = file.size();
    const std::string ext = file.substr(dot, ext_end - dot);
    std::vector<std::string_view> twins;
    if (ext == ".giv") {
      twins = {"grm", "bgrm", "dgrm", "sgrm"};
    } else if (ext.size() >= 5 && ext.compare(2, 3, "giv") == 0) {
      twins = {"grm", "sgrm", "bgrm", "dgrm"};
    } else {
      break;  // another kind of file: the set-up reports it when it is missing
    }
    const std::string stem = file.substr(0, dot + 1);
    bool twin = false;
    for (std::string_view t : twins)
      if (file_exists(stem + std::string(t))) twin = true;
    if (twin) break;
    if (kv::trim(std::string_view(file).substr(ext_end)).empty()) return false;
    file.resize(ext_end);
  }
  // The name is kept in a text of fixed length: one that does not fit
  // would be cut and then used.
  if (static_cast<int32_t>(file.size()) > decltype(alphacommon::binfle)::size()) {
    workch::errtxt = " File name longer than " + kv::ffmt::I0(decltype(alphacommon::binfle)::size()) +
                     " characters: " + file.substr(0, 50) + "...";
    return false;
  }
  alphacommon::binfle = file;
  return true;
}

// A data file the job would write over (opened for the results it is
// emptied; read, it is overwritten by them) is refused before it is read;
// the failed cycle puts back every file of the folder the run has opened.
bool data_file_is_a_result(const std::string& name) {
  if (!is_result_file(name)) return false;
  const int32_t u = workin::infile == units::kInclude ? units::kInclude : units::kJob;
  result_file_error(units::name(u), units::line_number(u), name);
  workch::errtxt = " The data file is a result file of the job";
  workin::ifault = 1;
  return true;
}

// Steps 5 to 8: relationship and marker file lines, up to the data-file
// line.  Returns 0 with the data-file line current, 1 for the error exit.
int32_t file_lines(kv::RealView x, kv::IntView xi, kv::IntView ui, int64_t n, std::span<char> labels, bool hold) {
  for (;;) {
    if (!name_of_file_line()) return 1;
    const std::string name(alphacommon::binfle.trimmed());
    // The extension is recognised by the blank after it, also for a name
    // that fills the whole text.
    const std::string padded = name + " ";
    workch::errtxt = "Error processing " + name;

    // 7. A relationship matrix.
    if (holds_any(padded, {".giv ", ".GIV ", ".bgiv ", ".BGIV ", ".sgiv ", ".SGIV ", ".dgiv ", ".DGIV ",
                           ".bgrm ", ".BGRM ", ".sgrm ", ".SGRM ", ".dgrm ", ".DGRM ", ".GRM ", ".grm "})) {
      const int32_t k = workin::nainv;
      if (k < 1 || k >= kMaxMatrices) return 1;
      matrix_name(k) = name.substr(0, 12);
      int32_t status = 0;
      hooks::getgiv(status, workin::lubdat, ui, xi, workdp::kyxz, x, workdp::drvec.view(), n);
      if (status == 1) return 1;
      matrix_name(k) = name.substr(0, 12);
      if (gtline(workin::infile) != 0) return 1;
      continue;
    }

    // 8. Marker data, with the genomic relationship formed from them.
    if (holds_any(name, {".mkr", ".mat", ".MAT", ".grr", ".GRR", ".MKR"})) {
      if (workin::nainv < 1 || workin::nainv >= kMaxMatrices) return 1;
      if (hold) {
        markercommon::gblup = workin::nainv;
        workin::nainv += 1;
        workdp::kyxz = workdp::cyhld(optslot::kKyxz);
        if (gtline(workin::infile) != 0) return 1;
        continue;
      }
      markercommon::gblup = 0;
      markercommon::mkrmethod = -1;
      markercommon::mkrdta = 0;
      if (worklg::debug2) units::write_line(workin::dvmdlu, " AIDATA calling GET Markers");
      markercommon::nmkrs = aioptions::option("!MA!G ", 3, 0);
      workin::extra = facode::lablength < 16 ? 16 : (facode::lablength + 3) / 4 * 4;
      matrix_name(workin::nainv) = name.substr(0, 12);
      int32_t status = 0;
      hooks::getmarkers(status, xi, ui, x, n, labels, 1);
      if (status == 1) return 1;
      istar8::lsoln = workdp::kyxz;
      if (hooks::gblupgiv(xi, x, xi, n) == 1) return 1;
      if (gtline(workin::infile) != 0) return 1;
      workdp::cyhld(optslot::kKyxz) = workdp::kyxz;
      continue;
    }

    if (data_file_is_a_result(name)) return 1;
    return 0;  // the data-file line
  }
}

// Step 9: the relationship matrices in the listing, by record (record k
// holds matrix k - 1; the number shown, k - 2, is the one a giv() term
// names, 0 being the pedigree's own).
void matrix_table(kv::RealView x, int64_t n) {
  const int32_t last = std::min(workin::nainv, kMaxMatrices);
  if (last >= 3) {
    units::write_line(units::kListing, "");
    units::write_line(units::kListing, " GRM  Identifier      Rows    Type      LogDet  GroupsDF");
  }
  int64_t last_rows = 0;
  for (int32_t k = 2; k <= last; ++k) {
    const kv::ExtRecord rec(kvr_constants::lcainv, k);
    const int64_t rows = rec.size();
    if (rows <= 0) continue;
    // The log-determinant sits in the word before the first value.
    const int64_t at = rec.header_pos();
    const double logdet = (at >= 1 && at <= n) ? x(at) : 0.0;
    units::write_line(units::kListing, I(k - 2, 4) + "  " + kv::ffmt::A(matrix_name(k - 1).view(), 12) +
                                           I(rows, 8) + I(rec.form(), 8) + F(logdet, 12, 2) +
                                           I(rec.groupsdf(), 10));
    last_rows = rows;
  }
  if (facode::debug && last_rows > 1000) zkvtme(workin::dvmdlu, " Get NRM/GRM");
}

}  // namespace

void release_label_table() { std::vector<char>().swap(label_table()); }

int32_t read_and_run_job(kv::RealView x, kv::IntView xi, kv::RealView u, int64_t n) {
  const bool hold = workdp::cyhld(optslot::kHeld) >= 1;
  const int32_t dv = workin::dvmdlu;
  kv::IntView ui = kv::workspace::int_overlay(u);
  bool pedigree = false;

  // 1. Field definitions, or those of the cycle before.
  if (!hold) {
    workin::nan = static_cast<int32_t>(workdp::kyxz);
    if (hooks::aidtin(pedigree, x, workin::nan, workin::ivals.view()) == 1) return 1;
    workdp::kyxz = workin::nan;
    workdp::cyhld(optslot::kFactors) = facode::nfact;
    workdp::cyhld(optslot::kLevelLists) = reord::nfll;
  } else {
    facode::nfact = static_cast<int32_t>(workdp::cyhld(optslot::kFactors));
    for (int32_t k = 1; k <= facode::nfact; ++k) facode::nlev(k) = 1;
    reord::nfll = static_cast<int32_t>(workdp::cyhld(optslot::kLevelLists));
    pedigree = workdp::cyhld(optslot::kPedigree) >= 2;
    if (facode::nfact < reord::lbin) {
      for (int32_t k = 1; k <= facode::nfact; ++k) {
        const int32_t next = k < facode::nfact ? facode::inter(3, k + 1) : reord::lbin;
        facode::nlev(k) = next - facode::inter(3, k);
      }
    }
    while (!starts_with_file_name())
      if (gtline(workin::infile) != 0) return 1;
  }

  // 2. Checks, and the pedigree.
  workin::ifault = 0;
  if (facode::nfact == 0 && workch::errtxt.view().substr(0, 6) == "Merge ") return 0;
  if (reord::nfll > kv::kMaxLevelLists) {
    reord::nfll = 0;
    return 1;
  }
  workin::nan = 0;
  workin::eqhigh.fill(0);
  workin::nfactp = 0;
  if (worklg::debug2) {
    std::string s = list(facode::lcount) + list(reord::lbin) + list(line.sub(1, 50));
    for (int i = 1; i <= 30; ++i) s += list(zkkcrn::nrands(i));
    units::write_line(dv, s + list(zkkcrn::irseq));
  }
  if (pedigree) {
    if (!hold) {
      workch::errtxt = "Failed processing pedigree file " + trimmed_line();
      workdp::kyxz += 1;
      if (line.index("!") > 0) units::write_line(units::kListing, " " + trimmed_line());
      int32_t work = 0;
      hooks::aipeda(x, xi, u, n, workin::nan, work, workin::pedalf, 27, worklg::testmode, workin::nainv,
                    workch::smodel, workdp::kyxz, workin::idbase, workch::message, workin::specialchar,
                    units::kListing, workin::dvmdlu, workin::upcasetag, workin::ifault, 12, 80);
      // A failed pedigree ends the run: its stored reason goes to the
      // screen as well, beside the failure line of the error exit.
      zkverror("", units::kListing);
      if (workin::ifault > 0) zkverror("", units::kScreen);
      zkverror("", errlev::kClear);
      if (workin::ifault > 0) return 1;
      workdp::cyhld(optslot::kPedigreeRead) = 0;
      workdp::cyhld(optslot::kPedigree) = workin::nan;
    } else {
      workin::nan = static_cast<int32_t>(workdp::cyhld(optslot::kPedigree));
      line.clear();
    }
    workch::errtxt = " Error reading DATA FILENAME line";
    if (gtline(workin::infile) != 0) return 1;
  }

  // 3. The table of alphanumeric level labels.
  std::span<char> labels;
  if (reord::nfll > 0 || workin::pedalf >= 5) {
    const int64_t top = std::min<int64_t>(n - 1, ui.size());
    for (int64_t i = reord::libfll + 1; i <= top; ++i) ui(i) = -29283745;
    for (int32_t j = 1; j <= reord::nfll; ++j) {
      const int64_t key = kv::ListKey(reord::fllkey, j).first();
      if (key > reord::libfll && key <= ui.size()) ui(key) = -1;
    }
    if (n <= ui.size()) ui(n) = -1;
    workch::errtxt = "Too many alphanumeric (!A) factor level labels";
    const int64_t l = facode::labfll > 0 ? facode::labfll : 10;
    facode::maxfll = static_cast<int32_t>(std::max<int64_t>(facode::maxfll, l + l / 10 + n / 125000 + 1000));
    if (facode::lablength < 16 && workin::pedalf == 2) facode::lablength = 16;
    if (facode::lablength < 20 && workin::pedalf > 2) facode::lablength = 20;
    facode::lablength = (facode::lablength + 3) / 4 * 4;
    if (!hold) {
      try {
        label_table().assign(static_cast<size_t>(facode::maxfll) * static_cast<size_t>(facode::lablength), ' ');
      } catch (const std::bad_alloc&) {
        zkverror("ALLOCATE failure LABELS", errlev::kError);
        return 1;
      }
    }
    if (facode::debug)
      units::write_line(dv, list("Factor Labels: ") + list(facode::labfll) + list(facode::maxfll) +
                                list(facode::lablength));
    labels = std::span<char>(label_table());
    if (!hold)
      hooks::initfll(labels, facode::lablength, facode::maxfll, reord::nfll, reord::fllkey, workin::lubdat);
  }

  // 4. The data stream is opened again by the set-up.
  units::close(workin::lubdat);

  // 5-8. Relationship and marker file lines, up to the data-file line.
  if (file_lines(x, xi, ui, n, labels, hold) != 0) return 1;

  // 9. The table of relationship matrices.
  matrix_table(x, n);

  // 10. Each field gets its place in the data record.
  if (!hold) {
    int32_t offset = 0;
    for (int32_t k = 1; k <= facode::nfact; ++k) {
      workch::errtxt = "Invalid definition of " + std::string(alphacommon::factor(k).trimmed());
      const int32_t lev = facode::nlev(k);
      if (lev > 1 && facode::flevel(k) % lev != 0) return 1;
      facode::inter(3, k) = offset;
      facode::inter(1, k) = facode::flevel(k);
      facode::inter(2, k) = facode::flevel(k) == -1 ? -1 : 0;
      if (lev == 1 && facode::flevel(k) == -1) {
        facode::inter(4, k) = 1;
        facode::flevel(k) = workin::nan;
      } else {
        facode::inter(4, k) = 0;
      }
      smllcm::rlevel(k) = 0;
      facode::faconst(k) = 0;
      offset += lev;
    }
  }

  // 11. The set-up gets the workspace above the blocks at its bottom: words
  // 1 to K are taken, K + 1 to N are its own.  Blocks that left no word for
  // it are reported as the insufficient workspace they are.
  const int64_t kb = workdp::kyxz;
  const kv::WorkspaceLayout layout(n, kb + 1);
  if (kb < 1 || layout.free_words() < 1) {
    workin::ifault = kv::kInsufficientWorkspace;
    seterrtxt(workin::ifault, workch::errtxt);
    return 1;
  }
  for (int32_t j = 1; j <= reord::nfll; ++j)
    if (const kv::ListKey lk(reord::fllkey, j); lk.first() > facode::maxfll) lk.first() -= 2 * kb + 1;
  reord::libfll -= 2 * kb + 1;
  if (facode::debug) units::write_line(dv, list("AIDATA 858") + list(n - kb) + list(n) + list(kb));
  workdp::kyxz = 1;
  const kv::RealView xk = x.sub(kb + 1);
  const kv::IntView xik = xi.sub(2 * kb + 1);
  const kv::IntView uik = ui.sub(kb + 1);
  kv::setup::driver_links = {
      [](int32_t code, std::string_view text, kv::IntView tables) { prterrtxt(code, text, model_dump(tables)); },
      &seterrtxt,
      [] { kv::driver::cycle_failed = true; },
      &aiopenrsv,
  };
  // The records after the relationship matrices' are the set-up's own:
  // cleared, so that none is left from a cycle that held its data, and
  // moved to the common base of all record positions once it has written
  // them (records.h).
  const int32_t read_records = std::clamp(workin::nainv, 1, kv::ExtRecord::kMaxRecords);
  for (int32_t k = 1; k <= kv::ExtRecord::kMaxRecords; ++k)
    if (k == 1 || k > read_records)
      for (int32_t f = 1; f <= kv::ExtRecord::kFields; ++f) kvr_constants::lcainv(f, k) = 0;
  hooks::aisetup(x, xi, u, n, xk, xik, uik, n - kb, labels, 1);
  for (int32_t k = 1; k <= std::min(workin::nainv, kv::ExtRecord::kMaxRecords); ++k)
    if (k == 1 || k > read_records) kv::ExtRecord(kvr_constants::lcainv, k).shift_setup_positions(kb);

  // 12. The set-up's verdict, then the analysis.
  if (workin::ifault > 1) {
    seterrtxt(workin::ifault, workch::errtxt);
    return 1;
  }
  if (workin::ifault < 0) return 0;
  if (hooks::aiwork(x, xi, u, n, xk, xik, uik, n - kb, labels, 1) == 1) return 1;
  if (workin::nfault > 0) {
    seterrtxt(workin::ifault, workch::errtxt);
    return 1;
  }
  // A job that needs more workspace than the allocation can grow to would
  // be run again and again for nothing: it ends here with that fault.
  if (facode::memory > 11 * linklists::mbyte / 10 && !kavrel::allocation_can_grow()) {
    workin::ifault = 6;
    seterrtxt(workin::ifault, workch::errtxt);
    units::write_line(units::kListing, " The job needs " + kv::ffmt::I0(facode::memory) +
                                           " Mbyte of workspace; the allocation of " +
                                           kv::ffmt::I0(linklists::mbyte) + " Mbyte cannot be increased.");
    return 1;
  }
  return 0;
}
