// structurecheck: the variance-parameter count of every R section and G
// structure, with its warnings, notes and dumps, and the insertion of a
// missing G variance.  See structurecheck.h for what it reads and writes.
#include "varstruct/structurecheck.h"

#include <algorithm>
#include <string>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/units.h"
#include "varstruct/paraminsert.h"
#include "varstruct/params.h"
#include "varstruct/residual.h"

namespace {

using kv::ffmt::F;
using kv::ffmt::I;
using kv::ffmt::I0;
using kv::units::kListing;
using kv::units::kLog;

// Type code of a G-structure variance.
constexpr int32_t kTypeG = 2;
// Term structure entries: components x 10000 + first record.
constexpr int32_t kStructureEntry = 10000;
// The value of an inserted variance.
const double kInsertedVariance = kv::sp(0.1f);

void listing(const std::string& s) { kv::units::write_line(kListing, s); }

// A model term's name without trailing blanks ("" for term 0).
std::string term_name(int32_t t) {
  if (t < 1 || t > kv::kMaxFactors) return {};
  return std::string(alphacommon::factor(t).trimmed());
}

// Constraint codes below F mean a parameter that is estimated.
bool estimated(int32_t p) {
  return p >= 1 && p <= workin::ngamma && facode::rgmstr(p) < pcode::kFixed;
}

const char* const kNormally = " *******  Normally (only) 1 structure term includes a variance.";

// --- R sections -----------------------------------------------------------

int32_t section_count(const StructureCheckArgs& a, int32_t s) {
  int32_t count = (facode::ntr == 1 && estimated(rsect::var(a.sections, s))) ? 1 : 0;
  const int32_t f = rsect::first(a.sections, s);
  if (f <= 0) return count;
  for (int32_t k = f; k <= f + workin::nspat - 1 && k <= workin::nstruc; ++k) {
    const kv::StructEntry r(a.table, k, a.ld);
    if (r.npar() <= 0) continue;
    if (r.model() < vmodel::kAr)
      ++count;
    else if (r.model() <= vmodel::kOwn)
      count += r.npar() != r.ncorr() ? 1 : 0;
    else
      count += estimated(r.first()) ? 1 : 0;
  }
  return count;
}

// The section, its table fields and its variance, then fields 1 to 5 of
// its records, for the screen log's file.
void section_dump(const StructureCheckArgs& a, int32_t s) {
  const int32_t v = rsect::var(a.sections, s);
  const bool ok = v >= 1 && v <= workin::ngamma;
  kv::units::write_line(kLog, I(s, 5) + I(rsect::size(a.sections, s), 5) + I(v, 5) +
                                  I(rsect::first(a.sections, s), 5) +
                                  I(ok ? facode::rgmstr(v) : 0, 5) +
                                  F(ok ? facode::gammas(v) : 0.0, 8, 3) + " R structure check");
  const int32_t f = rsect::first(a.sections, s);
  if (f <= 0) return;
  std::string line;
  int32_t items = 0;
  for (int32_t k = f; k <= f + workin::nspat - 1 && k <= workin::nstruc; ++k) {
    const kv::StructEntry r(a.table, k, a.ld);
    for (int32_t w = 0; w < 5; ++w) {
      line += I(r.data()[w], 5);
      if (++items == 15) {
        kv::units::write_line(kLog, line);
        line.clear();
        items = 0;
      }
    }
  }
  if (!line.empty()) kv::units::write_line(kLog, line);
}

void check_section(const StructureCheckArgs& a, int32_t s) {
  const int32_t count = section_count(a, s);
  if (count == 1) return;
  if (workin::link == 1 && workin::ncol == 0) {
    listing("");
    listing(" Warning: R structure for section " + I0(s) + " appears to have " + I0(count) +
            " variance scale parameters to estimate.");
    listing(kNormally);
    listing(kv::ffmt::X(10) + "Maybe you should set !SIGMAPAR");
  }
  if (workin::dvmdlu == kLog) section_dump(a, s);
}

// --- G structures ---------------------------------------------------------

// An XFA component with more free parameters than a factor-analytic model
// of its size can identify gets a note.
void xfa_note(const kv::StructEntry& r) {
  const int32_t k = r.option();
  const int32_t m = r.size() - k;
  int32_t zeros = 0;
  for (int32_t p = r.first(); p <= r.first() + m - 1; ++p)
    if (p >= 1 && p <= workin::ngamma && facode::gammas(p) == 0.0) ++zeros;
  const int32_t fixed = zeros + k * (k - 1) / 2;
  const int32_t expected = m * (m + 1) / 2;
  if (r.sterm() <= 0 || r.npar() - fixed <= expected) return;
  const std::string x7 = kv::ffmt::X(7);
  const std::string x11 = kv::ffmt::X(11);
  listing("");
  listing(" Note: The XFA term in  " + term_name(r.sterm()) +
          "  appears to have more free parameters (" + I0(r.npar()) + "-" + I0(fixed) + ")");
  listing(x11 + "than formally expected (" + I0(expected) +
          "), ignoring any formal user constraints.");
  listing(x7 + "By default Kavrel uses a Levenberg type damping modification when");
  listing(x11 + "calculating updates for loadings. This makes the process more robust");
  listing(x11 + "and avoids singularities in the AI matrix.  However, while the");
  listing(x11 + "likelihood is maximised, the FA parameters obtained are not unique.");
  if (workin::xfaaipenalty != 0) {
    listing(x7 + "Use !AIPENALTY 0  to avoid the Levenberg type damping modification.");
  } else {
    listing(x7 + "Since !AIPENALTY 0 has been specified, ");
    listing(x11 + "the user must apply parameter constraints to avoid AI singularities.");
  }
}

// Whether record r's component carries a variance.
int32_t component_count(const kv::StructEntry& r) {
  const int32_t code = r.model();
  if (r.size() == 1 && (code == vmodel::kIdentity || code == vmodel::kUs)) return 1;
  if (r.size() == 1 && r.npar() > 1) {
    std::string msg = "Overparamaterized variance model: ";
    if (r.cterm() > 0 && r.cterm() <= kv::kMaxFactors)
      msg += std::string(alphacommon::factor(r.cterm()).view());
    zkverror(msg, errlev::kError);
  }
  if (code < vmodel::kAr) return 1;
  if (code <= vmodel::kDistance) return r.npar() != r.ncorr() ? 1 : 0;
  if (code == vmodel::kXfa) xfa_note(r);
  return 1;
}

// Names a G structure in messages: its term, or its size in levels.
std::string structure_name(const kv::StructEntry& last, int64_t levels) {
  if (last.sterm() > 0) return term_name(last.sterm());
  return "term with " + I0(levels) + " levels";
}

// The place of a variance for a G structure of records from `first` none of
// whose components has parameters: right after every parameter made before
// it (the terms' own parameters, the section variances and the parameters
// of earlier records), where its component lines would have put theirs.
int32_t place_after_earlier(const StructureCheckArgs& a, int32_t first) {
  int32_t end = std::max(workin::nfactp, 0);
  for (int32_t s = 1; s <= workin::nsect; ++s) end = std::max(end, rsect::var(a.sections, s));
  for (int32_t k = 1; k < first; ++k) {
    const kv::StructEntry r(a.table, k, a.ld);
    if (r.npar() > 0 && r.first() > 0) end = std::max(end, r.first() + r.npar() - 1);
  }
  return std::min(end, workin::ngamma) + 1;
}

// A variance parameter for a G structure of records first..last (the G
// structure of the term at position t) whose components carry none: placed
// right after the parameters of the last component that has parameters,
// and owned by it.  When no component has parameters (header lines of
// identity components only), it goes to the first component when that is
// an identity and to the last otherwise, as for a term written with
// variance-model functions, so that both forms fit the same model.
void insert_variance(const StructureCheckArgs& a, int32_t t, int32_t first, int32_t last,
                     int64_t levels) {
  const kv::StructEntry tail(a.table, last, a.ld);
  if (tail.cterm() > 0)
    zkverror("Adding Variance parameter for " + term_name(tail.sterm()) + ";" +
                 term_name(tail.cterm()), errlev::kWarning);

  int32_t recv = 0;
  for (int32_t k = last; k >= first && recv == 0; --k)
    if (kv::StructEntry(a.table, k, a.ld).npar() > 0) recv = k;
  int32_t q = 0;
  if (recv == 0) {
    recv = kv::StructEntry(a.table, first, a.ld).model() == vmodel::kIdentity ? first : last;
    q = place_after_earlier(a, first);
    if (tail.cterm() <= 0) {
      const std::string term =
          t >= 1 && t <= workin::nfactp ? term_name(workin::neword(t)) : std::string();
      zkverror("Adding Variance parameter for " +
                   (term.empty() ? structure_name(tail, levels) : term), errlev::kWarning);
    }
  } else {
    const kv::StructEntry r(a.table, recv, a.ld);
    q = r.first() + r.npar();
  }

  kv::StructEntry r(a.table, recv, a.ld);
  varpar::ParameterIndex x;
  x.par = varpar::job_vectors(a.types);
  x.rpgn = a.rpgn;
  x.rpscale = a.rpscale;
  x.trailing = a.vcm_words;
  x.table = a.table;
  x.nstruc = workin::nstruc;
  x.ld = a.ld;
  x.sections = a.sections;
  x.nsect = workin::nsect;
  x.terms = a.terms;
  x.nterms = workin::nfactp;
  x.first_random = &workin::nfrstg;
  if (varpar::insert_parameter(x, q, kInsertedVariance, pcode::kPositive, kTypeG) != 0) {
    listing(varpar::capacity_text(workin::ngamma + 1, x.capacity()));
    zkverror("No room to add a variance parameter for " + structure_name(tail, levels), errlev::kError);
    return;
  }
  r.npar() += 1;
  if (r.first() == 0) r.first() = q;
  r.scalep() = q;

  if (workin::dvmdlu == kLog) {
    for (int32_t k = recv; k <= workin::nstruc; ++k) {
      const kv::StructEntry s(a.table, k, a.ld);
      std::string line = " Structure" + I(k, 8) + I(s.size(), 8);
      for (int32_t w = 1; w <= 5; ++w) line += I(s.data()[w], 6);
      kv::units::write_line(kLog, line + I(s.scalep(), 6));
    }
  }
}

void check_structure(const StructureCheckArgs& a, int32_t t, int32_t entry) {
  const int32_t c = entry / kStructureEntry;
  const int32_t first = entry % kStructureEntry;
  const int32_t last = first + c - 1;
  if (first < 1 || last > workin::nstruc) return;

  int32_t count = 0;
  int64_t levels = 1;
  for (int32_t k = first; k <= last; ++k) {
    const kv::StructEntry r(a.table, k, a.ld);
    levels *= r.size();
    if (r.npar() > 0) count += component_count(r);
  }
  if (count == 1) return;
  if (count == 0) insert_variance(a, t, first, last, levels);

  const kv::StructEntry tail(a.table, last, a.ld);
  listing("");
  listing(" Warning: G structure for " + structure_name(tail, levels) + " has " + I0(count) +
          " variance scale parameters to estimate");
  listing(kNormally);
  listing("");
}

}  // namespace

void structurecheck(const StructureCheckArgs& a) {
  for (int32_t s = 1; s <= workin::nsect; ++s) check_section(a, s);
  for (int32_t t = 1; t <= workin::nfactp; ++t)
    if (a.terms(t) >= kStructureEntry) check_structure(a, t, a.terms(t));
}
