// The iteration work area and the iteration's node lists; see workareas.h.
//
// Reads and writes the lists of ecode (xdwwll, lbwvll, their capacities,
// lenwvs, ldggiu) and the equation pool linklists::cnv with its length;
// reads the workspace length aiworkspace::lenx for the message of a
// shortage.
#include "reml/workareas.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/blocks/aiworkspace.h"
#include "foundation/blocks/ecode.h"
#include "foundation/blocks/linklists.h"
#include "foundation/diagtags.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/units.h"

namespace {

using kv::ffmt::list;
namespace diagtag = kv::diagtag;
namespace units = kv::units;

bool system_allocation(NodeList& l, int64_t n) { return l.grow(n, 0); }
ListAllocation allocation = system_allocation;

// Single-precision square root truncated, as the list sizes are computed.
int64_t froot(int64_t v) { return static_cast<int64_t>(std::sqrt(static_cast<float>(v))); }

}  // namespace

void set_list_allocation(ListAllocation f) { allocation = f != nullptr ? f : system_allocation; }
bool allocate_list(NodeList& l, int64_t n) { return allocation(l, n); }

int64_t lenwk(const LenwkArgs& a) {
  int64_t q = 1;
  for (int32_t s = 1; s <= a.nstruc; ++s) {
    const kv::StructEntry e(a.struc, s, a.lstruc);
    if (e.npar() >= 1 && e.model() >= 1) q = std::max<int64_t>(q, e.size());
  }
  // A large component (a long AR1, say) is worked on row by row: its order
  // is enough.
  const int64_t term = q >= 1000 ? q : q * (q + 1) / 2;
  if (a.detail) {
    if (a.testmode) units::write_line(a.unit, "!TESTMODE");
    units::write_line(a.unit, "LenWK set to " + list(term) + list(a.nwv) + list(a.ng) + list(a.neq));
  }
  const int64_t t = int64_t{a.ng} * (a.ng + 1) / 2;
  return std::max({t, int64_t{5100}, int64_t{a.nrow}, int64_t{a.neq}, term});
}

int32_t work_layout(WorkLayout& w, const LayoutArgs& in) {
  w = WorkLayout{};
  w.lx = in.lx;
  w.neq = in.neq;
  w.neqd = std::max(in.neqd, 1);
  w.nrow = in.nrow;
  w.ng = in.ng;
  w.ns = in.ns;
  w.na = in.na;
  w.nt = std::max(in.nt, 1);
  const int64_t t = int64_t{in.ng} * (in.ng + 1) / 2;
  w.ldcache = in.lx - in.na;
  w.s0 = in.lx - in.na - in.ns;
  w.trace = w.s0 - in.ng;
  w.score = w.s0 - 2 * int64_t{in.ng};
  w.tri = w.score - t;
  w.p6 = w.tri - in.ns;
  w.p7 = w.p6 - in.ng;
  w.op = w.p7 - in.neq;
  w.maps = w.op - in.ng;
  w.f0 = w.maps - 1;
  w.lenwk = in.lenwk;
  w.m = std::max({72 * int64_t{w.neqd}, 160 * int64_t{in.neq}, in.predictions, in.lenwk});
  w.a = w.f0 - in.lenwk;
  w.b = w.a - w.m;
  w.b2 = w.b - in.lenwk;
  w.c = w.b2 - in.lenwk / w.nt;
  // Dense relationship matrices (kind 7 records stored densely by the
  // caller) reserve the larger of k and the record's order for the last
  // such record k.
  for (int32_t k = 1; k <= in.na && in.lcainv != nullptr; ++k) {
    kv::ExtRecord rec(*in.lcainv, k);
    if (rec.form() == 7) w.r = std::max<int64_t>(k, rec.size());
  }
  w.ft = w.c - 2 - w.r;
  if (5 * int64_t{in.neq} >= w.ft) {
    units::write_line(in.unit, diagtag::kWorkAreasShort + list(w.ft + 1) + list(w.c - 1) + list(w.r));
    workspace_short(5 * int64_t{in.neq} - w.ft + 1);
    return kv::kInsufficientWorkspace;
  }
  return 0;
}

void workspace_short(int64_t words) {
  // In the units of -S and !WORKSPACE: a size of n Mbyte gives
  // 112000 (n + 2 floor(n/20)) words, the work areas growing word for word
  // with them.
  const auto words_of = [](int64_t n) { return 112000 * (n + 2 * (n / 20)); };
  const int64_t lenx = aiworkspace::lenx;
  if (lenx < 1 || words < 1) return;
  int64_t have = lenx / 123200, need = (lenx + words) / 123200;
  while (words_of(have + 1) <= lenx) ++have;
  while (words_of(need) < lenx + words) ++need;
  const std::string l1 = " Error: the iteration's work areas need a workspace of at least " + kv::ffmt::I0(need) +
                         " Mbyte; this one has " + kv::ffmt::I0(have) + " Mbyte.";
  const std::string l2 =
      "        Give more with !WORKSPACE n on the job's first line or the option -Sn (n in Mbyte from 500).";
  for (const std::string& l : {l1, l2}) {
    units::write_line(units::kScreen, l);
    units::write_line(units::kListing, l);
  }
}

void report_list_alloc_failure() {
  zkverror("Failed to allocate workspace for LinkList processing;", errlev::kError);
  zkverror("reduce initial !WORKSPACE allocation 1-5% and try again.", errlev::kError);
}

int32_t alloc_lists(int32_t nrow, int32_t neq, int32_t nwv, bool detail, int32_t unit) {
  if (ecode::xdwwll.size() > 0) return 0;
  const float root = std::sqrt(static_cast<float>(nwv + 3));
  const int64_t n = static_cast<int64_t>(static_cast<float>(nrow + 2 * int64_t{neq}) * root);
  if (detail)
    units::write_line(unit, "ALLOCATE 3 lots of " + list(n) + " for WV LL processing");
  bool ok = n <= INT32_MAX && allocate_list(ecode::xdwwll, n);
  if (!ok) units::write_line(unit, "Failed to allocate XDWWLL");
  if (ok) {
    ecode::lxdwwll = static_cast<int32_t>(n);
    ok = allocate_list(ecode::lbwvll, n / 2);
    if (ok) ecode::llbwvll = static_cast<int32_t>(n / 2);
  }
  if (!ok) {
    units::write_line(unit, "Failed to allocate LLBWVLL");
    report_list_alloc_failure();
    return fault::kListAlloc;
  }
  return 0;
}

int32_t grow_cross(int32_t neq, bool log, int32_t unit) {
  const int64_t need = 2 * int64_t{neq} + 10;
  if (ecode::lxdwwll >= need) return 0;
  if (log) units::write_line(unit, "VITR 1258 Increase XDWW " + list(ecode::lxdwwll) + list(need));
  return growll("XDWWLL", ecode::xdwwll, 0, ecode::lxdwwll, need) != 0 ? fault::kGrowCross : 0;
}

int32_t grow_section(int32_t nrow, bool log, int32_t unit) {
  const int64_t need = 2 * int64_t{nrow};
  if (ecode::llbwvll < need) {
    if (log)
      units::write_line(unit, "VITR 1310 Increase LBWV " + list(ecode::llbwvll) + list(need));
    if (growll("LBWVLL", ecode::lbwvll, 0, ecode::llbwvll, need) != 0) return fault::kGrowSection;
  }
  ecode::lenwvs = nrow;
  for (int32_t r = 1; r <= nrow; ++r) ecode::lbwvll(r) = {0, 0, 0.0};
  return 0;
}

int32_t grow_record(int32_t nrow, int32_t nwv, int32_t point, bool log, int32_t unit) {
  if (int64_t{ecode::llbwvll} >= int64_t{ecode::lenwvs} + nwv) return 0;
  const int64_t need = int64_t{ecode::llbwvll} + nrow;
  if (log)
    units::write_line(unit, std::string(point == 1 ? "VITR 1327" : "VITR 1382") +
                                " Increase LBWV " + list(ecode::llbwvll) + list(need));
  if (growll("LBWVLL", ecode::lbwvll, ecode::lenwvs, ecode::llbwvll, need) == 0) return 0;
  // The first point has no fault code of its own, and a pass that
  // ended with status 0 would be read as a completed iteration.
  return point == 1 ? fault::kGrowSection : fault::kGrowRecord;
}

int32_t grow_ginv(int32_t neq, int32_t nwv, bool log, int32_t unit) {
  const int64_t need = int64_t{neq} * froot(nwv + 10);
  if (int64_t{ecode::ldggiu} > need) return 0;
  if (log) units::write_line(unit, "VITR 1140 Increase CNV " + list(ecode::ldggiu) + list(need));
  // The rows are formed afresh: nothing is copied, and an equal size is
  // allocated again as well (growll would keep an equal one).
  int32_t length = static_cast<int32_t>(std::min<int64_t>(linklists::cnv.size(), INT32_MAX));
  if (linklists::cnv.size() > 0 && length >= need) length = static_cast<int32_t>(need - 1);
  if (growll("DGGIU ", linklists::cnv, 0, length, need) != 0) return fault::kGrowGinv;
  linklists::lencnv = length;
  ecode::ldggiu = length;
  return 0;
}

int64_t wv_capacity(int64_t nodes, int32_t neq, int64_t lenwk) {
  // wv_space wants z = start/5 - L of at least 3 L and 4 z of at least the
  // factor, start being the factor's first word.
  const int64_t z = std::max(3 * lenwk, (nodes + 3) / 4 + 1);
  const int64_t start = 5 * (z + lenwk) + 5;
  return start + nodes + 4 * int64_t{neq} + 1;
}

int32_t wv_space(const WvSpaceArgs& in) {
  const kv::Int64View rowptr = in.rowptr;
  const int32_t neq = in.neq, neqd = in.neqd, unit = in.unit;
  const int64_t ltri = in.ltri, start = in.start;
  const int64_t l = in.lenwk, g = start + in.h - in.top - neq;
  int64_t z = rowptr(neqd) / 5 - l;
  const int64_t h0 = ltri + 2 * z + 1;
  int64_t a = ltri + 4 * z + 1, n = ltri + l + 4 * z + 2;
  while (n > g && z > 0) {
    z = 7 * (z / 8);
    a = h0 + 2 * z;
    n = h0 + l + 2 * z + 1;
  }
  if (in.detail) {
    units::write_line(unit, " Space for WV" + list(z) + list(l > 0 ? z / l : 0) + list(start) +
                                list(rowptr(neqd)));
  }
  if (rowptr(neq) - rowptr(neqd) > a) {
    zkverror("More workspace needed. Increase WORKSPACE 10% or so", errlev::kError);
    return kv::kInsufficientWorkspace;
  }
  if (z < 3 * l) {
    zkverror(diagtag::kMmeTooLargeForWorkingVariables, errlev::kError);
    units::write_line(unit, diagtag::kWorkingVariablesShort + list(z) + list(l));
    return kv::kInsufficientWorkspace;
  }
  return 0;
}
