// The set-up's adapters to the constraint readers (aivcm, aivcc), the
// structure check and the nested coding of a sub-section; see
// final_adapters.h for where the tables are.
//
// Reads and writes the relationship tables (RP_GN, RP_scale and the VCM
// area), the parameter vectors and, for the structure check, the structure,
// section and factor-type tables, workin::ngamma and nfrstg, and, when
// the relationship tables must move to make room, workin::kgeq, gmcon and
// workdp::lxbase.
#include "setup/final_adapters.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/messages.h"
#include "setup/finaldirs.h"
#include "setup/structtables.h"
#include "varstruct/structurecheck.h"
#include "varstruct/vcc.h"
#include "varstruct/vcm.h"

namespace kv::setup {

namespace {

// Factor-type entries of 10000 and more name a G structure.
constexpr int32_t kStructureEntry = 10000;

// RP_GN and RP_scale of parameters 1..n, with room for `extra` more.
kv::IntView rp_gn(Args& a, int32_t n, int32_t extra = 0) {
  return a.xik.sub(int64_t{workin::kgeq} + 1, int64_t{n} + extra);
}
kv::RealView rp_scale(Args& a, int64_t gmcon, int32_t n, int64_t extra = 0) {
  return a.xk.sub(gmcon, n + extra);
}

// Reals of the VCM area in use behind RP_scale: 2 m k + 1 for a model of k
// members and m columns, 0 when no parameter belongs to one (a negative
// RP_GN marks its members).
int32_t vcm_words(Args& a) {
  const int32_t n = workin::ngamma;
  return vcm_area_words(rp_gn(a, n), a.xk.sub(workin::gmcon, int64_t{n} + 1));
}

// Moves RP_GN and RP_scale (with the VCM area) to the free space at
// workdp::lxbase, with room for `extra` more parameters each.  false, with
// the tables where they were, when the free space is too short.
bool move_relationship_tables(Args& a, int32_t extra, int32_t words) {
  const int32_t n = workin::ngamma;
  int64_t base = workdp::lxbase;
  if (base + (int64_t{n} + extra + 1) / 2 + 1 + n + words + extra + 1 > a.xk.size()) return false;
  // RP_GN from integer position 2 base - 1.
  const int64_t kgeq = 2 * base - 2;
  for (int32_t j = 1; j <= n; ++j) a.xik(kgeq + j) = a.xik(int64_t{workin::kgeq} + j);
  for (int32_t j = n + 1; j <= n + extra; ++j) a.xik(kgeq + j) = 0;
  base += (int64_t{n} + extra + 1) / 2 + 1;
  // RP_scale and the area behind it.
  const int64_t last = int64_t{n} + words;
  for (int64_t j = 1; j <= last; ++j) a.xk(base + j - 1) = a.xk(workin::gmcon + j - 1);
  workin::kgeq = static_cast<int32_t>(kgeq);
  workin::gmcon = static_cast<int32_t>(base);
  workdp::lxbase = base + last + extra + 1;
  return true;
}

}  // namespace

int32_t vcm_area_words(kv::IntView rp_gn, kv::RealView rp_scale_and_area) {
  const int64_t n = rp_gn.size();
  bool any = false;
  for (int64_t j = 1; j <= n && !any; ++j) any = rp_gn(j) < 0;
  if (!any) return 0;
  const auto mode = static_cast<int32_t>(std::trunc(rp_scale_and_area(n + 1)));
  return 2 * (mode / 1000) * (mode % 1000) + 1;
}

int32_t vcm_model(Args& a, int64_t gmcon, int64_t lxbase, int32_t& rows) {
  const int32_t n = workin::ngamma;
  // The member list and the simplification's work: 3k + m integers, with
  // m <= k <= n.
  std::vector<int32_t> members(4 * static_cast<size_t>(std::max(n, 1)), 0);
  const int64_t room = a.xk.size() - lxbase + 1;
  int32_t used = 0;
  const int32_t r = aivcm(rp_scale(a, gmcon, n), room > 0 ? a.xk.sub(lxbase, room) : kv::RealView(), used,
                          rp_gn(a, n), kv::IntView(members.data(), static_cast<int64_t>(members.size()), "members"));
  rows = r == 0 ? used : 0;
  return r;
}

int32_t vcc_line(Args& a, int32_t& offset) {
  const int32_t n = workin::ngamma;
  const auto len = static_cast<size_t>(std::max(n, 1));
  std::vector<double> weight(len, 0.0), coefs(len, 0.0);
  std::vector<int32_t> items(2 * len, 0);
  AivccArgs v;
  v.weight = kv::RealView(weight.data(), n, "weights");
  v.n = n;
  v.offset = offset;
  v.items = kv::IntView(items.data(), 2 * int64_t{n}, "items");
  v.coefs = kv::RealView(coefs.data(), n, "coefficients");
  v.table = a.xik.sub(int64_t{workin::kstruc} + 1, int64_t{workin::nstruc} * workin::lstruc);
  v.nstruc = workin::nstruc;
  v.ld = workin::lstruc;
  v.rpgn = rp_gn(a, n);
  v.rpscale = rp_scale(a, workin::gmcon, n);
  const int32_t r = aivcc(v);
  offset = v.offset;
  return r;
}

void structure_check(Args& a) {
  // Each G structure may receive one parameter, and RP_GN and RP_scale grow
  // with the parameters; where they stand, the words after them already
  // hold other areas.  So they first move to free space with that room.
  int32_t g = 0;
  for (int32_t q = 1; q <= workin::nfactp; ++q) g += finaldirs::factor_type(a, q) >= kStructureEntry ? 1 : 0;
  const int32_t words = vcm_words(a);
  const int32_t extra = g > 0 && move_relationship_tables(a, g, words) ? g : 0;
  const int32_t n = workin::ngamma;

  StructureCheckArgs c;
  c.table = a.xik.sub(int64_t{workin::kstruc} + 1, int64_t{workin::nstruc} * workin::lstruc);
  c.ld = workin::lstruc;
  c.sections = a.xik.sub(int64_t{workin::ksect} + 1, 3 * int64_t{workin::nsect});
  c.terms = a.xik.sub(int64_t{workin::tyfact} + 1, workin::nfactp);
  c.rpgn = rp_gn(a, n, extra);
  c.types = finaldirs::parameter_types(a);
  c.rpscale = rp_scale(a, workin::gmcon, n, int64_t{words} + extra);
  c.vcm_words = words;
  // The check renumbers the first random parameter; the set-up keeps it
  // with its mark added (read modulo the mark).
  const int32_t added = workin::nfrstg - workin::nfrstg % workin::kFirstRandomMark;
  workin::nfrstg %= workin::kFirstRandomMark;
  structurecheck(c);
  workin::nfrstg += added;
}

int32_t nested_subsection(Args& a, int32_t k, int64_t& base) {
  nestr(a, k, base);
  return 0;
}

int32_t distance_sub_section(Args& a, int32_t e) {
  if (distance_subsection(a, e) == 0) return 0;
  zkverror(std::string(workch::errtxt.trimmed()), errlev::kError);
  return 1;
}

}  // namespace kv::setup
