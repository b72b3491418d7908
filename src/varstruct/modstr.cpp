// Structure qualifiers of one variance-model component (see modstr.h).
//
// Before: newstr has made the record and appended its parameters; the
// qualifier text is in alphacommon::line.  After: the qualifiers applied and
// blanked; "!I" and "!C" lose their "!", "!U" turns it into "_", "!BL" into
// "%"; whatever "!" is left is reported as unrecognised.
#include "varstruct/modstr.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workch.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "jobparse/pickds.h"
#include "jobparse/readers.h"
#include "jobparse/valuelist.h"
#include "varstruct/strline.h"

namespace {

namespace units = kv::units;

constexpr int32_t kCodeG = 2;  // type code G, the default of "!T"
constexpr int32_t kCodeU = 3;  // constraint code U, the default of "!G"
constexpr int32_t kUS = 9;
constexpr int32_t kCHOL = 11;
constexpr int32_t kDIAG = 8;
constexpr int32_t kMaxPasses = 1000;  // a pass always consumes text; this is only a guard

kv::JobLine& line() { return alphacommon::line; }

std::string name48(int32_t t) {
  return t >= 1 && t <= kv::kMaxFactors ? alphacommon::factor(t).str() : std::string(48, ' ');
}
std::string trimmed(int32_t t) {
  return t >= 1 && t <= kv::kMaxFactors ? std::string(alphacommon::factor(t).trimmed())
                                        : std::string();
}

// The job line as the failure message quotes it.
std::string quoted_line() {
  const int32_t a = facode::actuallineln;
  if (a < 61) return std::string(line().sub(8, a));
  return std::string(line().sub(8, 30)) + "..." + std::string(line().sub(a - 25, a));
}

void fail(bool count_text) {
  if (count_text) zkverror("Too many/few values in list " + workch::rstring.str(), errlev::kError);
  zkverror("Failed parsing Variance Structure qualifiers", errlev::kError);
  zkverror("for " + quoted_line(), errlev::kError);
}

void keep_qualifier(int32_t p) { workch::rstring = line().sub(p, p + 11); }

// Value brackets "c(" ... ")": both ends blanked, the values left for the
// list readers.
void strip_brackets() {
  for (;;) {
    int32_t p = line().index(" c(");
    if (p == 0) p = line().index(",c(");
    if (p == 0) return;
    line().blank_range(p, p + 2);
    int32_t depth = 0;
    bool closed = false;
    for (int32_t i = p + 3; i <= std::min(facode::actuallineln, kv::kJobLineLength); ++i) {
      const char c = line()[i];
      if (c == '(') ++depth;
      if (c != ')') continue;
      if (depth == 0) {
        line()[i] = ' ';
        closed = true;
        break;
      }
      --depth;
    }
    if (!closed) {
      units::write_line(units::kListing, " Notice: Failed to detect closing bracket in c(...)");
      units::write_line(units::kListing, line().trimmed());
      return;
    }
  }
}

// The last parameter that a qualifier may write: the component's last, or
// with !BL the last one defined (never beyond the vectors).
int32_t write_limit(const varpar::Vectors& par, int32_t f, int32_t n, bool runon) {
  const int32_t last = runon ? std::max(par.defined(), f + n - 1) : f + n - 1;
  return std::min(last, par.capacity());
}

// Letters of "!T" or "!G" from parameter f on; the rest of the component
// takes the last code.  Returns false when more codes than parameters were
// given and !BL does not allow it.
bool letter_codes(kv::IntView codes, int32_t p, int32_t f, int32_t n, int32_t deflt, bool runon,
                  const varpar::Vectors& par, bool constraint) {
  keep_qualifier(p);
  const int32_t limit = write_limit(par, f, n, runon);
  const kv::IntView bounded = limit >= 1 ? codes.sub(1, limit) : kv::IntView();
  int32_t next = f;
  int32_t last = deflt;
  if (constraint)
    setrgmstr(bounded, p, next, last);
  else
    settgamma(bounded, p, next, last);
  for (int32_t i = next; i <= f + n - 1; ++i) codes(i) = last;
  return next - f <= n || runon;
}

// "!U": the component takes the record and parameters of another component
// of the same size.  Returns false when the term or the record is not found.
bool share_structure(kv::StructEntry rec, int32_t p, const varpar::Vectors& par,
                     kv::IntView table, int32_t nrec, int32_t ld) {
  line()[p] = '_';
  int32_t pos = line().next_blank(p);
  while (pos < kv::kJobLineLength && line()[pos] == ' ') ++pos;
  int32_t t = 0;
  if (kv::seam::pickds(t, pos, pickds_mode::kLookup) != 0) return false;
  const int32_t f = rec.first();
  const int32_t n = rec.npar();
  for (int32_t k = 1; k <= nrec; ++k) {
    const kv::StructEntry r(table, k, ld);
    if (r.cterm() != t || r.first() == f || r.size() != rec.size()) continue;
    for (int32_t i = f; i <= std::min(f + n - 1, par.capacity()); ++i)
      par.values(i) = kv::kMissing;
    for (int32_t w = 0; w < 6; ++w) rec.data()[w] = r.data()[w];
    units::write_line(units::kListing, " Variance structure for " + trimmed(rec.cterm()) + " in " +
                                           trimmed(rec.sterm()) + " equated to " +
                                           trimmed(r.cterm()) + " in " + trimmed(r.sterm()));
    return true;
  }
  return false;
}

// "!SIN": half the size for the parameters.
void singular(kv::StructEntry rec, const varpar::Vectors& par) {
  const int32_t f = rec.first();
  const int32_t n = rec.npar();
  const int32_t h = rec.size() / 2;
  rec.sfactor() = 2;
  if (2 * h != rec.size()) zkverror("Invalid levels for SING option", errlev::kError);
  int32_t nn = n;
  if (rec.model() == kUS || rec.model() == kCHOL) nn = h * (h + 1) / 2;
  if (rec.model() == kDIAG) nn = h;
  nn = std::min(nn, n);
  rec.npar() = nn;
  for (int32_t i = f + nn; i <= std::min(f + n - 1, par.capacity()); ++i)
    par.values(i) = kv::kMissing;
  if (f + n - 1 == *par.count) *par.count = f + nn - 1;
}

// Moves to the first blank after the qualifier word at p.  When nothing
// follows there, the end of the text is marked so that the list reader takes
// the list from the next job line.  A list on this line is read as it
// stands: the mark would make a short list run on into the job's next line.
int32_t list_start(int32_t p) {
  line()[p] = ' ';
  const int32_t pos = line().next_blank(p + 1);
  if (line().blank_between(pos, kv::kJobLineLength)) line().put(facode::actuallineln, "FORCE");
  return pos;
}

// "!I": at most n values (with !BL as far as the defined parameters) from
// parameter f on.
bool initial_values(int32_t p, int32_t f, int32_t n, bool runon, const varpar::Vectors& par) {
  keep_qualifier(p);
  const int32_t maxn = write_limit(par, f, n, runon) - f + 1;
  if (maxn <= 0 || f < 1) {
    line()[p] = ' ';
    return false;
  }
  int32_t pos = list_start(p);
  int32_t count = 0;
  return zkvpvc(units::kJob, units::kListing, pos, par.values.sub(f, maxn), maxn, count, false) ==
         0;
}

// "!C": size coordinates into the workspace from coordpos on.
bool coordinates(kv::StructEntry rec, int32_t p, kv::RealView coords) {
  keep_qualifier(p);
  if (rec.coordpos() == 0) {
    line()[p] = ' ';
    zkverror("No cordinates required for " + name48(rec.cterm()), errlev::kWarning);
    return true;
  }
  int32_t pos = list_start(p);
  const int32_t size = rec.size();
  const int64_t room = std::max<int64_t>(0, coords.size() - rec.coordpos() + 1);
  const int32_t maxn = static_cast<int32_t>(std::min<int64_t>(size, room));
  int32_t count = 0;
  if (maxn <= 0 || zkvpvc(units::kJob, units::kListing, pos, coords.sub(rec.coordpos(), maxn),
                          maxn, count, false) != 0)
    return false;
  if (count != size) zkverror("Wrong number of coordinates specified for " + name48(rec.cterm()), errlev::kError);
  return true;
}

}  // namespace

void modstr(kv::StructEntry rec, const varpar::Vectors& par, kv::RealView coords,
            kv::IntView table, int32_t nrec, int32_t ld) {
  // Preparation: !BL, value brackets, commas before qualifiers.
  const int32_t pbl = line().index("!BL");
  const bool runon = pbl > 0;
  if (runon) line()[pbl] = '%';
  strip_brackets();
  for (int32_t i = 1; i < kv::kJobLineLength; ++i)
    if (line()[i] == ',' && line()[i + 1] == '!') line()[i] = ' ';

  for (int32_t pass = 0; pass < kMaxPasses; ++pass) {
    // 1. Equate string, never written beyond the component.
    if (const int32_t p = line().index("!="); p > 0) {
      keep_qualifier(p);
      const int32_t f = rec.first();
      const int32_t n = rec.npar();
      const int32_t limit = std::min(f + n - 1, par.capacity());
      const int32_t base = equate_base(par.groups, par.defined());
      const int32_t last = equate_string(limit >= 1 ? par.groups.sub(1, limit) : kv::IntView(),
                                         p, f - 1, base);
      if (last > f + n - 1) return fail(true);
    }
    // 2. Type letters.
    if (const int32_t p = line().index("!T"); p > 0) {
      if (!letter_codes(par.types, p, rec.first(), rec.npar(), kCodeG, runon, par, false))
        return fail(true);
    }
    // 3. Another component's structure; ends the call.
    if (const int32_t p = line().index("!U"); p > 0) {
      if (!share_structure(rec, p, par, table, nrec, ld)) fail(false);
      return;
    }
    // 4. Constraint letters.
    if (const int32_t p = line().index("!G"); p > 0) {
      if (!letter_codes(par.codes, p, rec.first(), rec.npar(), kCodeU, runon, par, true))
        return fail(true);
    }
    // 5. Singular form; any value but 1 only removes the qualifier.
    if (aioptions::option("!SIN!sin", 4, 1) == 1) singular(rec, par);
    // 6. Sub-model value (a record's value stays when the qualifier is absent).
    if (line().index("!SUB") > 0 || line().index("!sub") > 0)
      rec.qval() = aioptions::option("!SUB!sub", 4, -1);

    // 7. Lists, in the order written.
    const int32_t lines_before = facode::lcount;
    const int32_t pi = line().index("!I");
    const int32_t pc = line().index("!C");
    const bool c_first = pi > 0 && pc > 0 && pc < pi;
    bool did_i = false;
    auto do_i = [&]() {
      if (const int32_t p = line().index("!I"); p > 0) {
        did_i = true;
        return initial_values(p, rec.first(), rec.npar(), runon, par);
      }
      return true;
    };
    auto do_c = [&]() {
      if (const int32_t p = line().index("!C"); p > 0) return coordinates(rec, p, coords);
      return true;
    };
    if (c_first) {
      if (!do_c() || !do_i()) return fail(true);
    } else {
      if (!do_i() || !do_c()) return fail(true);
    }
    const int32_t bang = line().index("!");
    if (did_i && pc == 0) {
      if (bang > 0) continue;
      return;
    }
    // 8. End check.
    if (bang == 0) return;
    if (facode::lcount > lines_before) continue;
    zkverror(" Unrecognised qualifier: " + std::string(line().sub(bang, facode::actuallineln)), errlev::kWarning);
    return;
  }
}
