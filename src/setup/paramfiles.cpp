// The set-up's calls of the parameter files: the argument structs filled
// from the set-up's integer tables (structure, section, factor-type,
// parameter-type and equated-parameter tables) and the constraint
// coefficients at workin::gmcon.
//
// Runs in the continuation step, after the parameter vector and the
// constraint links are settled.  A stored order that the .rsv file's
// companion .veo gives back is put where the ordering value (optslot::kOrderWords)
// says the iteration finds it, at the top of its work area; the .rsv write
// takes the order from there.
#include "setup/paramfiles.h"

#include <algorithm>
#include <vector>

#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/optslots.h"
#include "setup/finaldirs.h"
#include "varstruct/restart.h"
#include "varstruct/tsvio.h"

namespace kv::setup {

namespace fd = finaldirs;

namespace {

kv::IntView struct_table(Args& a) { return a.xik.sub(workin::kstruc + 1); }
kv::IntView sect_table(Args& a) { return a.xik.sub(workin::ksect + 1, 3 * std::max(workin::nsect, 1)); }
kv::IntView type_table(Args& a) { return a.xik.sub(workin::tyfact + 1, std::max(workin::nfactp, 1)); }
kv::IntView rp_groups(Args& a) { return a.xik.sub(workin::kgeq + 1, std::max(workin::ngamma, 1)); }
// The constraint coefficients; before the set-up has placed them (no
// constraint stage yet) a zero vector of the caller's stands in.
kv::RealView rp_scales(Args& a, std::vector<double>& none) {
  if (workin::gmcon >= 1) return a.xk.sub(workin::gmcon);
  none.assign(static_cast<size_t>(workin::ngamma) + 2, 0.0);
  return kv::RealView(none.data(), static_cast<int64_t>(none.size()));
}

}  // namespace

int32_t paramfile_tsvio(Args& a, int32_t kind) {
  TsvioArgs t;
  t.mode = kind;
  t.n = workin::ngamma;
  t.structab = struct_table(a);
  t.nstruc = workin::nstruc;
  t.lstruc = workin::lstruc;
  t.gamtype = fd::parameter_types(a);
  t.nsect = workin::nsect;
  t.secttab = sect_table(a);
  t.nfactp = workin::nfactp;
  t.neword = workin::neword.view();
  t.termpar = type_table(a);
  t.rpgn = rp_groups(a);
  std::vector<double> none;
  t.rpscale = rp_scales(a, none);
  t.ngmcon = &workin::ngmcon;
  t.dvmdlu = workin::dvmdlu;
  tsvio(t);
  return 0;
}

namespace {

// aidcon over the set-up's tables; order holds the equation order (2 per
// equation) it writes or retrieves.
int32_t run_aidcon(Args& a, int32_t mode, int64_t& ordkey, std::vector<int32_t>& order) {
  const int32_t neq = workin::neq;
  std::vector<double> gamwork(static_cast<size_t>(workin::ngamma) + 2);
  std::vector<int32_t> iwork(static_cast<size_t>(std::max(neq, 1)));
  AidconArgs r;
  r.mode = mode;
  r.gamwork = kv::RealView(gamwork.data(), static_cast<int64_t>(gamwork.size()));
  r.termcode = type_table(a);
  r.structab = struct_table(a);
  r.secttab = sect_table(a);
  r.rplink = rp_groups(a);
  std::vector<double> none;
  r.rpscale = rp_scales(a, none);
  r.gamtype = fd::parameter_types(a);
  r.sizekey = static_cast<int32_t>(std::min<int64_t>(a.nk, INT32_MAX));
  r.eqorder = kv::IntView(order.data(), static_cast<int64_t>(order.size()));
  r.ordkey = &ordkey;
  r.iwork = kv::IntView(iwork.data(), static_cast<int64_t>(iwork.size()));
  return aidcon(r);
}

// The integer position before the equation order the iteration keeps, or
// -1 when the ordering value places none in the workspace.  The iteration's
// work area W runs from workdp::lxbase up to the word below the analysis
// areas, and the order (one pair of integers per equation, one real word
// each) starts at W(lx - ordkey), lx the length of W: that is the real word
// bottom - 1 - ordkey, whatever lxbase is when the order is read or written.
int64_t order_base(Args& a, int64_t ordkey) {
  const int32_t neq = workin::neq;
  const int64_t word = analysis_areas_bottom() - 1 - ordkey;
  if (ordkey < std::max(neq, 1) || word < std::max<int64_t>(workdp::lxbase, 1)) return -1;
  if (2 * (word + neq - 1) > a.xik.size()) return -1;
  return 2 * (word - 1);
}

}  // namespace

int32_t paramfile_aidcon(Args& a) {
  const int32_t neq = workin::neq;
  std::vector<int32_t> order(2 * static_cast<size_t>(std::max(neq, 1)));
  int64_t ordkey = workdp::aiopt(optslot::kOrderWords);
  if (run_aidcon(a, -neq, ordkey, order) != 0) {
    workch::errtxt = "Failed to read the .rsv file; no values were taken from it";
    return 1;
  }
  // A retrieved order goes where the ordering value places it.
  if (const int64_t b = order_base(a, ordkey); ordkey != workdp::aiopt(optslot::kOrderWords) && b >= 0)
    for (int32_t e = 1; e <= 2 * neq; ++e) a.xik(b + e) = order[static_cast<size_t>(e - 1)];
  workdp::aiopt(optslot::kOrderWords) = ordkey;
  return 0;
}

int32_t paramfile_rsv_write(Args& a) {
  const int32_t neq = workin::neq;
  std::vector<int32_t> order(2 * static_cast<size_t>(std::max(neq, 1)), 0);
  int64_t ordkey = workdp::aiopt(optslot::kOrderWords);
  if (const int64_t b = order_base(a, ordkey); b >= 0)
    for (int32_t e = 1; e <= 2 * neq; ++e) order[static_cast<size_t>(e - 1)] = a.xik(b + e);
  if (run_aidcon(a, std::max(neq, 1), ordkey, order) != 0) {
    workch::errtxt = "Failed to write the .rsv file";
    return 1;
  }
  return 0;
}

}  // namespace kv::setup
