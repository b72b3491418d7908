// The reading order of a cycle's job and the hand-over to the analysis.
//
// Runs after the job driver's cycle start, with the title read and the next
// job line in alphacommon::line.  Reads and writes the factor table, the
// level-list keys (reord), the workspace mark workdp::kyxz, the hold record
// workdp::cyhld, workin::ifault and workch::errtxt.  The set-up and the
// analysis receive the workspace above the blocks kept at its bottom.
#include "driver/jobread.h"

#include <algorithm>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "analysis/aiwork.h"
#include "driver/errtxt.h"
#include "driver/gtline.h"
#include "driver/kavrel.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/linklists.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/blocks/zkkcrn.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "foundation/workspace.h"
#include "setup/aisetup.h"

namespace {

namespace units = kv::units;
using kv::ffmt::list;

// The alphanumeric level labels of the factors, kept across the cycles of a
// list that hold their data.
std::vector<char>& label_table() {
  static std::vector<char> t;
  return t;
}

// The hold branch of step 1: job lines are passed up to the first line that
// starts with a file name (a "." before the first blank).
bool starts_with_file_name() {
  const int32_t dot = alphacommon::line.index(".");
  const int32_t blank = alphacommon::line.index(" ");
  return dot > 0 && (blank == 0 || dot < blank);
}

}  // namespace

void release_label_table() { std::vector<char>().swap(label_table()); }

int32_t read_and_run_job(kv::RealView x, kv::IntView xi, kv::RealView u, int64_t n) {
  const bool hold = workdp::cyhld(1) >= 1;
  const int32_t dv = workin::dvmdlu;
  bool pedigree = false;

  // 1. Field definitions, or those of the cycle before.
  if (!hold) {
    workin::nan = static_cast<int32_t>(workdp::kyxz);
    // The field reader (aidtin) goes here: it reads the field definitions
    // after the title, sets `pedigree`, advances workin::nan, and a failure
    // takes the error exit.
    workdp::kyxz = workin::nan;
    workdp::cyhld(2) = facode::nfact;
    workdp::cyhld(5) = reord::nfll;
  } else {
    facode::nfact = static_cast<int32_t>(workdp::cyhld(2));
    for (int32_t k = 1; k <= facode::nfact; ++k) facode::nlev(k) = 1;
    reord::nfll = static_cast<int32_t>(workdp::cyhld(5));
    pedigree = workdp::cyhld(6) >= 2;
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
    std::string s = list(facode::lcount) + list(reord::lbin) + list(alphacommon::line.sub(1, 50));
    for (int i = 1; i <= 30; ++i) s += list(zkkcrn::nrands(i));
    units::write_line(dv, s + list(zkkcrn::irseq));
  }
  if (pedigree) {
    if (!hold) {
      // The pedigree reader (aipeda) goes here, with its error text
      // "Failed processing pedigree file " and the line.
      workdp::cyhld(7) = 0;
      workdp::cyhld(6) = workin::nan;
    } else {
      workin::nan = static_cast<int32_t>(workdp::cyhld(6));
      alphacommon::line.clear();
    }
    workch::errtxt = " Error reading DATA FILENAME line";
    if (gtline(workin::infile) != 0) return 1;
  }

  // 3. The table of alphanumeric level labels.
  std::span<char> labels;
  if (reord::nfll > 0 || workin::pedalf >= 5) {
    kv::IntView ui = kv::workspace::int_overlay(u);
    const int64_t top = std::min<int64_t>(n - 1, ui.size());
    for (int64_t i = reord::libfll + 1; i <= top; ++i) ui(i) = -29283745;
    for (int32_t j = 1; j <= reord::nfll; ++j) {
      const int64_t key = reord::fllkey(1, j);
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
        zkverror("ALLOCATE failure LABELS", 3);
        return 1;
      }
    }
    if (facode::debug)
      units::write_line(dv, list("Factor Labels: ") + list(facode::labfll) + list(facode::maxfll) +
                                list(facode::lablength));
    // The level lists are prepared here (initfll).
    labels = std::span<char>(label_table());
  }

  // 4. The data stream is opened again by the set-up.
  units::close(workin::lubdat);

  // 5-8. Lines that name relationship (GIV, GRM) and marker files come here,
  // each read by its reader (getgiv; getmarkers and gblupgiv) until the
  // data-file line.
  // 9. The table of relationship matrices follows them in the listing.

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

  // 11. The set-up gets the workspace above the blocks at its bottom.
  const int64_t kb = workdp::kyxz;
  for (int32_t j = 1; j <= reord::nfll; ++j)
    if (reord::fllkey(1, j) > facode::maxfll) reord::fllkey(1, j) -= 2 * kb + 1;
  reord::libfll -= 2 * kb + 1;
  if (facode::debug) units::write_line(dv, list("AIDATA 858") + list(n - kb) + list(n) + list(kb));
  workdp::kyxz = 1;
  kv::IntView ui = kv::workspace::int_overlay(u);
  const kv::RealView xk = x.sub(kb + 1);
  const kv::IntView xik = xi.sub(2 * kb + 1);
  const kv::IntView uik = ui.sub(kb + 1);
  aisetup(x, xi, u, n, xk, xik, uik, n - kb, labels, 1);

  // 12. The set-up's verdict, then the analysis.
  if (workin::ifault > 1) {
    seterrtxt(workin::ifault, workch::errtxt);
    return 1;
  }
  if (workin::ifault < 0) return 0;
  if (aiwork(x, xi, u, n, xk, xik, uik, n - kb, labels, 1) == 1) return 1;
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
