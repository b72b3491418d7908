// G-structure completion: every random model term that no G structure
// covers gets a definite variance structure (its own scaled identity, a
// relationship-matrix component, the structure written with it in the model
// line, the component of a variance-model term, or unstructured-by-identity
// over traits).  Then the purge, from the last position backwards, resolves
// terms whose equations overlay their neighbours', removes positions that
// became empty, and the per-term parameters are renumbered.
//
// Runs after the G structure lines, on the tables of the structure-table
// layout.  Reads the term tables, facode::ntr, facode::ntrt, workin::nan,
// the external-matrix table, the response (co)variance matrix at
// istar8::lai and the sub-model table at workdp::submds.  Leaves the
// factor-type entry of every random position, the structure entries and
// parameters added, next_struct past them, and after a removal the term
// list, counts, workin::neq, workin::subeqn, workin::nfactp and the
// parameter vectors closed up.
#include <algorithm>
#include <string>
#include <utility>

#include "foundation/blocks/facode.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/termcode.h"
#include "foundation/termkinds.h"
#include "foundation/units.h"
#include "setup/gstructures.h"
#include "setup/gtables.h"
#include "varstruct/components.h"

namespace kv::setup {

namespace units = kv::units;
using facode::inter;
using kv::ffmt::I;
using kv::ffmt::I0;

namespace {

// Term kinds (the first inter word of a term that is not an interaction).
constexpr int32_t kPedigree = -1;
constexpr int32_t kTrait = -8;
constexpr int32_t kVarModel = -40;
// Constraint codes, a parameter type and a structure code.
constexpr int32_t kCodeP = 1;
constexpr int32_t kCodeF = 4;
constexpr int32_t kTypeG = 2;
constexpr int32_t kUS = 9;

}  // namespace

namespace aisetup {

void nullstr(int32_t code, kv::IntView structs) {
  const int32_t nc = kv::termcode::count(code);
  const int32_t s = kv::termcode::first(code);
  for (int32_t e = s + nc - 1; e >= s; --e) {
    kv::StructEntry r(structs, e);
    for (int32_t j = r.first(); r.npar() > 0 && j < r.first() + r.npar(); ++j) {
      facode::gammas(j) = kv::kMissing;
      facode::rgmstr(j) = kCodeF;
    }
    r.npar() = 0;
    r.model() = 0;
    r.first() = 0;
  }
}

}  // namespace aisetup

namespace {

using gstruct::matrix_size;
using gstruct::Tables;
using gstruct::term_name;

std::string name_of(int32_t t) { return std::string(term_name(t)); }
void to_listing(const std::string& s) { units::write_line(units::kListing, s); }

void clear_entry(const kv::StructEntry& r) {
  for (int32_t w = 0; w < kv::StructEntry::kWords; ++w) r.data()[w] = 0;
}

int32_t capacity_failure(const varpar::Vectors& par, int32_t k) {
  workch::errtxt = varpar::capacity_text(par.defined() + k, par.capacity());
  return 1;
}

// One completion pass position: term t of kind k with e equations.
struct Position {
  Args& a;
  Tables& tb;
  int32_t q = 0;
  int32_t t = 0;
  int32_t k = 0;
  int32_t e = 0;
};

// Structure entries i and j change places, each with its parameters.
void swap_entries(Tables& tb, int32_t i, int32_t j) {
  const kv::StructEntry a = tb.entry(i), b = tb.entry(j);
  for (int32_t w = 0; w < kv::StructEntry::kWords; ++w) std::swap((&a.size())[w], (&b.size())[w]);
}

// The design rows number a term's equations with its first component
// fastest, while a structure's records are read with the first record
// slowest (G^-1 = S_1^-1 x ... x S_c^-1).  The records of a structure
// written with its term therefore go last component first, so that each
// component meets the equations it describes.  Every record keeps its own
// parameters.
void reverse_components(Tables& tb, int32_t s, int32_t c) {
  for (int32_t i = 0, j = c - 1; i < j; ++i, --j) swap_entries(tb, s + i, s + j);
}

// A structure with a component on a number (us(2) in str(A A.x us(2).id(A)))
// overlays the terms of its group, whose equations lie block after block:
// the component on the number indexes the blocks and so varies slowest.  It
// goes first; the components on terms follow in the order of an interaction
// of those terms, as reverse_components leaves them.
void order_group_components(Tables& tb, int32_t s, int32_t c) {
  reverse_components(tb, s, c);
  for (int32_t i = 0; i < c; ++i) {
    const int32_t t = tb.entry(s + i).cterm();
    if (t < 1 || t > facode::nfact || inter(1, t) != kVarModel || inter(3, t) != 0) continue;
    for (int32_t j = i; j > 0; --j) swap_entries(tb, s + j - 1, s + j);
    return;
  }
}

// Unstructured over the traits, times the identity of the other factor.
int32_t us_by_identity(Position& P) {
  const int32_t n = facode::ntrt;
  const int32_t np = static_cast<int32_t>(varpar::triangle(n));
  int32_t s = 0;
  if (append_struct_entries(2, s) != 0) return 1;
  const varpar::Vectors par = P.tb.params();
  varpar::Block b = varpar::stage(par, np);
  for (int32_t i = 1; i <= np; ++i) {
    const auto j = static_cast<size_t>(i - 1);
    b.value[j] = i <= P.tb.datamat.size() ? kv::sp(0.033f) * P.tb.datamat(i) : 0.0;
    b.code[j] = kCodeP;
    b.type[j] = 0;
    b.group[j] = 0;
  }
  const int32_t first = varpar::append(par, b, np);
  if (first == 0) return capacity_failure(par, np);

  const kv::StructEntry us = P.tb.entry(s);
  clear_entry(us);
  us.size() = n;
  us.npar() = np;
  us.model() = kUS;
  us.first() = first;
  us.option() = 1;
  us.sterm() = P.t;
  us.sfactor() = 1;
  us.cterm() = P.k;
  to_listing(" Assuming US x I, variance structure for " + name_of(P.t));

  const kv::StructEntry id = P.tb.entry(s + 1);
  clear_entry(id);
  const int32_t other = inter(2, P.t);
  id.size() = inter(4, P.t);
  id.option() = 1;
  id.sterm() = P.t;
  id.sfactor() = 1;
  id.cterm() = other;
  if (other >= 1 && inter(1, other) == kPedigree) id.model() = -2;

  // The traits vary fastest in the term's equations: the identity goes first.
  reverse_components(P.tb, s, 2);
  P.tb.tyfact(P.q) = 20000 + s;
  facode::gammas(P.q) = kv::kMissing;
  return 0;
}

int32_t default_route(Position& P) {
  const int32_t q = P.q;
  if (facode::gammas(q) < -1000.0) {
    P.tb.tyfact(q) = -999;
    return 0;
  }
  if (gstruct_count == 0 && facode::ntr > 1 && P.k > 0 && inter(3, P.t) == facode::ntrt) {
    P.tb.tyfact(q) = q;
    return facode::nlev(P.t) <= 0 ? us_by_identity(P) : 0;
  }
  if (P.tb.tyfact(q) == 0) {
    P.tb.tyfact(q) = q;
    if (facode::rgmstr(q) <= 0) facode::rgmstr(q) = kCodeP;
  }
  return 0;
}

int32_t relationship_route(Position& P, int32_t m) {
  if (m <= 0 || P.k == kTrait) return default_route(P);
  workch::errtxt = "Check structure for " + name_of(P.t);
  const int64_t s = matrix_size(m + 1);
  if (s <= 0) return 1;
  if (P.e / s != 1) return cross_relationship(P.a, P.q, m);
  int32_t no = 0;
  if (append_struct_entries(1, no) != 0) return 1;
  const kv::StructEntry r = P.tb.entry(no);
  clear_entry(r);
  r.size() = P.e;
  r.npar() = 1;
  r.model() = -(m + 1);
  r.first() = P.q;
  r.option() = 1;
  r.sterm() = P.t;
  r.cterm() = P.t;
  P.tb.tyfact(P.q) = kv::termcode::pack(1, no);
  return 0;
}

// The structure written with the term in the model line.
int32_t model_line_route(Position& P) {
  const int32_t n0 = workin::ngamma;
  const int32_t s = next_struct;
  const varpar::Vectors par = P.tb.params();
  SetstrArgs sa;
  sa.table = P.tb.structs;
  sa.first = s;
  sa.par = par;
  sa.datamat = P.tb.datamat;
  sa.sterm = P.t;
  sa.refidx = P.q;
  sa.structno = s;
  sa.levels = smllcm::rlevel.view();
  if (setstr(sa) != 0) return 1;
  const int32_t c = sa.nrec;

  // A single component without a parameter of its own takes over the
  // term's scale parameter.
  if (c == 1 && P.tb.entry(s).model() != 0 && workin::ngamma == n0) {
    const int32_t j = varpar::append_one(par, facode::gammas(P.q), facode::rgmstr(P.q), kTypeG);
    if (j == 0) return capacity_failure(par, 1);
    P.tb.entry(s).npar() = 1;
    P.tb.entry(s).first() = j;
  }
  if (workin::ngamma > n0) {
    int32_t first = 0;
    if (append_struct_entries(c, first) != 0) return 1;
    order_group_components(P.tb, s, c);
    P.tb.tyfact(P.q) = kv::termcode::pack(c, s);
    facode::gammas(P.q) = kv::kMissing;
    to_listing("  " + std::string(kv::Text<32>(name_of(P.t)).view()) + " [" + I0(n0 + 1) + ":" + I0(workin::ngamma) +
               "] initialized.");
    return 0;
  }
  return relationship_route(P, c);
}

// The component of a variance-model term.
int32_t kind40_route(Position& P) {
  if (check_struct_room(1) != 0) return 1;
  const int32_t s = next_struct;
  const kv::StructEntry r = P.tb.entry(s);
  clear_entry(r);
  int32_t ncorr = 0;
  if (newstr(r, P.t, P.tb.datamat, P.q, ncorr, P.t, P.tb.params(), 0) != 0) return 1;
  if (r.model() == 0 && r.size() == P.e && inter(3, P.t) != 0) {
    // A plain identity over the term's own equations adds nothing to the
    // term's scaled identity: given back.
    workin::ngamma -= std::max(r.npar(), 0);
    clear_entry(r);
  } else {
    int32_t first = 0;
    if (append_struct_entries(1, first) != 0) return 1;
    P.tb.tyfact(P.q) = kv::termcode::pack(1, s);
    facode::gammas(P.q) = kv::kMissing;
  }
  if (inter(3, P.t) == 0) smllcm::rlevel(P.q) = -smllcm::rlevel(P.q);
  return default_route(P);
}

bool has_kind(int32_t f, int32_t kind) { return f >= 1 && f <= facode::nfact && inter(1, f) == kind; }

int32_t complete_position(Position& P) {
  const int32_t t = P.t;
  const int32_t k = P.k;
  const std::string name = name_of(t);
  if (k == kPedigree) return relationship_route(P, inter(4, t));
  if (name.find('(') != std::string::npos) {
    if (k == -15 || k == -26 || k == -27 || k == -31) return default_route(P);
    if (k == kVarModel) return kind40_route(P);
    // A family-map term's fourth word counts its families (or the numbers
    // on a line of its family file), not a relationship matrix: the
    // families get the term's own scaled identity.  A matrix over the
    // families is named on the term's structure line.
    if (k == tkind::kFamily) return default_route(P);
    if (facode::nlev(t) <= 0 || k == -7) return k > 0 ? model_line_route(P) : default_route(P);
    return relationship_route(P, inter(4, t));
  }
  if (facode::nlev(t) != 0) {
    P.tb.tyfact(P.q) = P.q;
    return 0;
  }
  if (k <= 0) return default_route(P);
  if (has_kind(inter(1, t), kPedigree) || has_kind(inter(2, t), kPedigree)) return relationship_route(P, 1);
  // A trait-by-factor interaction of a multivariate analysis without G
  // structures: unstructured over the traits by the factor's identity.
  if (gstruct_count == 0 && facode::ntr > 1 && inter(3, t) == facode::ntrt) return default_route(P);
  P.tb.tyfact(P.q) = P.q;
  const int32_t nan = workin::nan;
  const int32_t fl = facode::flevel(t);
  if (int64_t{nan} * (fl / std::max(nan, 1)) == fl) {
    zkverror("Give explicit variance structure for " + name, errlev::kNotice);
    zkverror("if it includes a pedigree component.", errlev::kNotice);
  }
  return 0;
}

// ---------------------------------------------------------------- purge

// Moves parameter `from` (value, constraint, type, equate group) to `to`.
void move_param(const varpar::Vectors& v, int32_t to, int32_t from) {
  v.values(to) = v.values(from);
  v.codes(to) = v.codes(from);
  v.types(to) = v.types(from);
  v.groups(to) = v.groups(from);
}

struct Purge {
  Args& a;
  Tables& tb;
  kv::IntView submodel;
  int32_t low = 1;
  int32_t limit = 0;
  bool removed = false;

  int32_t& e(int32_t q) { return smllcm::rlevel(q); }
  std::string name(int32_t q) { return name_of(workin::neword(q)); }
  void overlays(int32_t by, int32_t q) {
    to_listing(" Structure " + name(by) + " overlays " + name(q));
  }

  // Position q leaves the term list; the per-term parameters stay.
  void remove(int32_t q) {
    const int32_t n = workin::nfactp;
    for (int32_t i = q; i < n; ++i) {
      workin::neword(i) = workin::neword(i + 1);
      smllcm::rlevel(i) = smllcm::rlevel(i + 1);
      tb.tyfact(i) = tb.tyfact(i + 1);
      submodel(i) = submodel(i + 1);
    }
    smllcm::rlevel(n) = 0;
    tb.tyfact(n) = 0;
    if (facode::gammas(n) == 0.0) facode::gammas(n) = kv::kMissing;
    --workin::nfactp;
    removed = true;
  }

  // The end q of a run of negative counts: the neighbour whose equations
  // the run covers gives them up.
  void run(int32_t q) {
    int32_t r0 = q - 1;
    while (r0 > 1 && e(r0 - 1) < 0) --r0;
    int64_t sum = 0;
    for (int32_t p = r0; p <= q; ++p) sum += e(p);
    const int32_t b = r0 - 1;
    int32_t target = 0;
    if (b >= 1 && sum + e(b) == 0)
      target = b;
    else if (q + 1 <= workin::nfactp && sum + e(q + 1) == 0)
      target = q + 1;
    if (target == 0) {
      zkverror("Failed overlaying " + name(q), errlev::kError);
      return;
    }
    for (int32_t p = r0; p <= q; ++p) {
      overlays(p, target);
      e(p) = -e(p);
    }
    workin::neq -= e(target);
    e(target) = 0;
    tb.tyfact(target) = -target;
    facode::gammas(target) = kv::kMissing;
  }

  // A single negative position q: the neighbours whose counts cancel its
  // own become covered by it, and q itself is removed.
  void single(int32_t q) {
    const int32_t t = workin::neword(q);
    const int32_t n = workin::nfactp;
    const bool forwards = q == 1 || smllcm::noeff(q) != smllcm::noeff(q - 1) ||
                          (q < n && smllcm::noeff(q) == smllcm::noeff(q + 1));
    int32_t lo = 0;
    int32_t hi = 0;
    if (forwards && q < limit) {
      int64_t sum = e(q);
      for (int32_t p = q + 1; p <= std::min(limit, n); ++p) {
        sum += e(p);
        if (sum == 0) {
          lo = q + 1;
          hi = p;
        }
        if (sum >= 0) break;
      }
    }
    if (lo == 0) {
      int64_t sum = e(q);
      for (int32_t p = q - 1; p >= low; --p) {
        if (e(p) == 0) continue;
        sum += e(p);
        if (sum == 0) {
          lo = p;
          hi = q - 1;
        }
        if (sum >= 0) break;
      }
    }
    if (lo == 0) {
      zkverror("Failed overlaying " + name_of(t), errlev::kError);
      return;
    }
    for (int32_t p = lo; p <= hi; ++p) {
      overlays(q, p);
      if (tb.tyfact(p) > kv::termcode::kBase) aisetup::nullstr(tb.tyfact(p), tb.structs);
      facode::gammas(p) = kv::kMissing;
      tb.tyfact(p) = -q;
    }
    tb.tyfact(lo) = tb.tyfact(q);
    limit = std::min(q, lo) - 1;
    remove(q);
    workin::neq -= facode::flevel(t);
  }

  void debug_line(int32_t q) {
    const int32_t t = workin::neword(q);
    if (t < 1) return;
    std::string s = " Purge: " + std::string(kv::Text<30>(name(q)).view()) + I(q, 8) + I(e(q), 8) +
                    I(facode::flevel(t), 6);
    for (int32_t w = 1; w <= 4; ++w) s += I(inter(w, t), 6);
    units::write_line(workin::dvmdlu, s + I(smllcm::noeff(q), 6) + I(tb.tyfact(q), 6));
  }

  void pass() {
    limit = workin::nfactp;
    for (int32_t q = workin::nfactp; q >= low; --q) {
      if (facode::debug) debug_line(q);
      const int32_t t = workin::neword(q);
      if (e(q) < 0) {
        if (q > 1 && e(q - 1) < 0)
          run(q);
        else
          single(q);
      } else if (t >= 1 && inter(1, t) == kVarModel && inter(3, t) <= 0) {
        if (submodel(q) == 1) workin::subeqn -= e(q);
        const int32_t fl = facode::flevel(t);
        remove(q);
        workin::neq -= fl;
      }
    }
  }

  // Per-term parameters follow their positions; runs of void parameters
  // after them close up, and every reference above a run moves down.
  void renumber() {
    const varpar::Vectors par = tb.params();
    for (int32_t i = workin::nfrstg; i <= workin::nfactp; ++i) {
      const int32_t v = tb.tyfact(i);
      if (v > i && v <= 10000) {
        tb.tyfact(i) = i;
        move_param(par, i, v);
        facode::gammas(v) = kv::kMissing;
      }
    }
    const int32_t nstruc = std::min(workin::nstruc, struct_capacity());
    int32_t i = workin::nfactp + 2;
    while (i <= workin::ngamma) {
      if (facode::gammas(i) != kv::kMissing) {
        ++i;
        continue;
      }
      int32_t j = i;
      while (j <= workin::ngamma && facode::gammas(j) == kv::kMissing) ++j;
      const int32_t len = j - i;
      for (int32_t from = j; from <= workin::ngamma; ++from) move_param(par, from - len, from);
      workin::ngamma -= len;
      for (int32_t s = 1; s <= nstruc; ++s) {
        const kv::StructEntry r = tb.entry(s);
        if (r.first() >= j) r.first() -= len;
        if (r.scalep() >= j) r.scalep() -= len;
      }
      for (int32_t s = 1; s <= workin::nsect; ++s) {
        int32_t& var = a.xik(int64_t{workin::ksect} + 3 * (s - 1) + 2);
        if (var >= j) var -= len;
      }
    }
  }
};

}  // namespace

namespace gstruct {

int32_t complete_structures(Args& a) {
  Tables tb(a);
  for (int32_t q = 1; q <= workin::nfactp; ++q) {
    if (tb.tyfact(q) != 0 || facode::gammas(q) == 0.0) continue;
    const int32_t t = workin::neword(q);
    if (t < 1) continue;
    Position P{a, tb, q, t, inter(1, t), smllcm::rlevel(q)};
    if (complete_position(P) != 0) return 1;
  }
  return 0;
}

void purge_positions(Args& a) {
  Tables tb(a);
  Purge pg{a, tb, a.xik.sub(static_cast<int64_t>(workdp::submds) + 1, workin::nfactp)};
  pg.low = std::max(workin::nfrstg, 1);
  pg.pass();
  if (pg.removed) pg.renumber();
}

}  // namespace gstruct

}  // namespace kv::setup
