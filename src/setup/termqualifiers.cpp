// The handlers of the final-directive loop: TABULATE, "TP" and PREDICT
// statements handed to their parsers, and the model-term variance qualifier
// lines ("MO", "VS"), which change a structure entry of a model term, give a
// term named twice a structure of its own, set the code and initial value
// of a term's scale parameter, or code a !SUBSECTION.
//
// Runs inside the loop of final_directives, after the structure table is
// complete.  Reads and writes alphacommon::line and mline, the structure
// table, the factor-type table, facode::gammas and rgmstr, workin::ngamma,
// nstruc and nainv, kvr_constants::lcainv and workch::smodel; stores
// messages and writes to the listing.
#include <algorithm>
#include <string>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/records.h"
#include "foundation/termcode.h"
#include "foundation/units.h"
#include "jobparse/pickds.h"
#include "jobparse/readers.h"
#include "setup/final_standins.h"
#include "setup/finaldirs.h"
#include "setup/structtables.h"
#include "varstruct/modstr.h"
#include "varstruct/params.h"

namespace kv::setup::finaldirs {
namespace {

namespace units = kv::units;
using kv::Text;

JobLine& line() { return alphacommon::line; }
std::string name_of(int32_t f) { return std::string(alphacommon::factor(f).trimmed()); }
bool is_factor(int32_t f, int32_t nfact) { return f >= 1 && f <= nfact; }

// Reads a term at pos without keeping a factor the reading had to make.
// Returns 0 with t an existing factor, 1 on failure, 2 when the text names
// no factor yet.
int32_t read_term(int32_t& t, int32_t& pos) {
  const int32_t nfact = facode::nfact;
  t = 0;
  if (kv::seam::pickds(t, pos, pickds_mode::kBuild) != 0) {
    facode::nfact = nfact;
    return 1;
  }
  if (is_factor(t, nfact)) return 0;
  facode::nfact = nfact;
  return 2;
}

// The word at p (up to a blank), for messages.
std::string word_at(int32_t p) {
  const int32_t e = line().next_blank(p);
  return std::string(line().sub(p, e - 1));
}

void write_listing(const std::string& s) { units::write_line(units::kListing, s); }

void no_structure_vector(const std::string& name) {
  write_listing(" Error: No structure vector set up for " + name);
  write_listing(std::string(8, ' ') + "Cannot apply variance structure qualifiers.");
}

// The first position of term t in equation order, 0 when none.
int32_t position_of(int32_t t) {
  for (int32_t q = 1; q <= workin::nfactp; ++q)
    if (workin::neword(q) == t) return q;
  return 0;
}

void apply_modstr(Args& a, int32_t k) {
  varpar::Vectors par = varpar::job_vectors(finaldirs::parameter_types(a));
  modstr(structure(a, k), par, a.xk, a.xik.sub(workin::kstruc + 1), workin::nstruc, workin::lstruc);
}

// Whether structure entry k belongs to an R structure (the R structures
// come first in the table).
bool is_r_entry(Args& a, int32_t k) {
  if (workin::nsect < 1) return false;
  return k < section(a, workin::nsect, 3) + std::max(workin::nspat, 1);
}

// Step 6: the !SUBSECTION factor that modstr left in word 9 of entry k.
Step subsection(Args& a, int32_t k) {
  kv::StructEntry e = structure(a, k);
  bool refused = false;
  if (workin::nspat > 1) {
    zkverror("!SUBSECTION not permitted in multidimension R structures", errlev::kError);
    refused = true;
  }
  if (!is_r_entry(a, k)) {
    zkverror("!SUBSECTION not permitted in G structures", errlev::kError);
    refused = true;
  }
  if (refused) return Step::next;
  if (e.model() == vmodel::kDistance) {
    final_services.distance_subsection(a, k);
    return Step::next;
  }
  // A nested block layout coded from the records of the entry's section.
  if (workin::nainv >= kv::ExtRecord::kMaxRecords) {
    workch::errtxt = " Out of space for Special Structures";
    return Step::error_exit;
  }
  int64_t before = 0;
  for (int32_t s = 1; s <= workin::nsect; ++s) {
    const bool last = s == workin::nsect || section(a, s + 1, 3) > k;
    if (last) break;
    before += section(a, s, 1);
  }
  const int32_t r = workin::nainv + 1;
  kv::ExtRecord rec(kvr_constants::lcainv, r);
  rec.size() = e.size();
  rec.form() = kv::ExtRecord::kNested;
  rec.first() = e.qval();
  rec.index() = before;
  rec.groupsdf() = workin::kstruc + static_cast<int64_t>(k - 1) * workin::lstruc + 1;
  workin::nainv = r;
  record_name(r) = "SubSection R";
  if (final_services.nestr(a, r, workdp::lxbase) == 0) e.qval() = -r;
  return Step::next;
}

// Step 5 for a term named twice: a one-component identity structure of its
// own levels, carrying its scale parameter, appended after the last entry.
// The entry goes only where the reserve before the section table has room.
Step own_structure(Args& a, int32_t t, int32_t q) {
  if (workin::kstruc + static_cast<int64_t>(workin::nstruc + 1) * workin::lstruc > workin::ksect) {
    workch::errtxt = "Overflow structure table";
    return Step::error_exit;
  }
  varpar::Vectors par = varpar::job_vectors(finaldirs::parameter_types(a));
  const int32_t p = varpar::append_one(par, facode::gammas(q), facode::rgmstr(q), parameter_type(a, q));
  if (p == 0) {
    workch::errtxt = varpar::capacity_text(workin::ngamma + 1, par.capacity());
    return Step::error_exit;
  }
  equated(a, p) = 0;
  facode::gammas(q) = kv::kMissing;
  const int32_t k = ++workin::nstruc;
  kv::StructEntry e = structure(a, k);
  std::fill(e.data(), e.data() + kv::StructEntry::kWords, 0);
  e.size() = facode::flevel(t);
  e.npar() = 1;
  e.model() = vmodel::kIdentity;
  e.first() = p;
  e.sterm() = t;
  e.cterm() = t;
  factor_type(a, q) = kv::termcode::pack(1, k);
  apply_modstr(a, k);
  return Step::next;
}

// Steps 4 to 6 for component factor t in the structure of term t2 (0: any).
Step apply(Args& a, int32_t t, int32_t t2) {
  // Step 4: the first unmarked entry of t (within t2's structure).
  int32_t k = 0;
  for (int32_t j = 1; j <= workin::nstruc && k == 0; ++j) {
    const kv::StructEntry e = structure(a, j);
    if (e.cterm() == t && (t2 == 0 || e.sterm() == t2) && e.namemode() != -2) k = j;
  }
  if (k == 0 && t <= workin::nstruc && t >= 1 && structure(a, t).cterm() == 0) k = t;
  if (k > 0) {
    apply_modstr(a, k);
    kv::StructEntry e = structure(a, k);
    if (e.namemode() == 0) e.namemode() = -2;
    if (worklg::debug2) units::write_line(workin::dvmdlu, std::string(line().sub(1, 60)) + " parsed");
    if (e.qval() > 0) return subsection(a, k);
    return Step::next;
  }

  // Step 5: no entry.
  if (t2 == 0) {
    write_listing(" Error: " + name_of(t) + " is not listed as a RANDOM term in the model.");
    return Step::error_exit;
  }
  if (t2 == t) {
    const int32_t q = position_of(t);
    if (q == 0) {
      no_structure_vector(name_of(t));
      return Step::error_exit;
    }
    return own_structure(a, t, q);
  }
  if (facode::flevel(t) != facode::flevel(t2)) {
    no_structure_vector(name_of(t) + " in " + name_of(t2));
    return Step::error_exit;
  }
  int32_t q = 0;
  for (int32_t j = 1; j <= workin::nfactp && q == 0; ++j)
    if (workin::neword(j) == t2 && facode::gammas(j) != 0.0) q = j;
  if (q == 0) {
    // Nothing to act on: said, and the directives go on.
    zkverror("No variance parameter of " + name_of(t2) + " to set from: " +
                 std::string(kv::trim(line().sub(1, 72))), errlev::kWarning);
    return Step::next;
  }
  if (const int g = line().index("!G"); g > 0) {
    switch (line()[std::min(g + 2, JobLine::size())]) {
      case 'U': facode::rgmstr(q) = pcode::kUnconstrained; break;
      case 'P': facode::rgmstr(q) = pcode::kPositive; break;
      case 'F': facode::rgmstr(q) = pcode::kFixed; break;
      case 'H': facode::rgmstr(q) = pcode::kHeld; break;
      default: break;
    }
  }
  facode::gammas(q) = dpoptn("!INI!ini", 4, 0.1);
  return Step::next;
}

// Steps 3 to 7: the plain form, term from pos.
Step plain_form(Args& a, int32_t pos) {
  int32_t t = 0;
  if (read_term(t, pos) != 0) return Step::error_exit;
  int32_t t2 = 0;
  int32_t p = pos + 1;
  const int32_t n = JobLine::size();
  for (;;) {
    while (p <= n && (line()[p] == ' ' || line()[p] == ',')) ++p;
    if (p > n) {
      if (t2 == 0) return Step::error_exit;  // neither qualifiers nor a second term
      break;
    }
    if (line()[p] == '!') break;
    const std::string_view w = line().sub(p, p + 2);
    if (w == "in " || w == "IN ") {
      p += 3;
      continue;
    }
    const std::string name = word_at(p);
    int32_t q = p;
    if (read_term(t2, q) != 0) {
      write_listing(" Error: " + name + " was not found in model.");
      return Step::error_exit;
    }
    p = q + 1;
  }
  return apply(a, t, t2);
}

// Factor f agrees with the expanded text (up to the ";"): its name matches
// the text up to the text's first ")", and from its own first ")" on the
// rest of the text, so that at(site,2).x agrees with at(site).x.
bool agrees(int32_t f, std::string_view text) {
  const size_t close = text.find(')');
  if (close == std::string_view::npos) return false;
  const std::string_view name = alphacommon::factor(f).trimmed();
  if (name.substr(0, close) != text.substr(0, close)) return false;
  const size_t own = name.find(')');
  if (own == std::string_view::npos) return false;
  return kv::rtrim(name.substr(own)) == kv::rtrim(text.substr(close));
}

// Step 8: the expanded form "term; component !qualifiers", the ";" at semi.
Step expanded_form(Args& a, int32_t start, int32_t semi) {
  line()[semi] = ' ';
  while (start < semi && line()[start] == ' ') ++start;
  const std::string text(kv::rtrim(line().sub(start, semi - 1)));

  // The model term named, with a "v(" form read again without its "v".
  int32_t t2 = 0;
  int32_t pos = start;
  int32_t r = read_term(t2, pos);
  if ((r == 0 && name_of(t2) != text) || r == 2) {
    if (r == 0 && workin::varscale != 0) {
      // The factor found stands.
    } else {
      const int v1 = line().sub(start + 1, semi - 1).find("v(") != std::string_view::npos
                         ? start + 1 + static_cast<int>(line().sub(start + 1, semi - 1).find("v("))
                         : 0;
      const std::string_view after = line().sub(semi + 1, semi + 6);
      const int v2 = after.find("v(") != std::string_view::npos ? semi + 1 + static_cast<int>(after.find("v(")) : 0;
      if (v1 > 0 || v2 > 0) {
        if (v1 > 0) line()[v1] = ' ';
        if (v2 > 0) line()[v2] = ' ';
        pos = start;
        r = read_term(t2, pos);
      }
    }
  }

  // Applies the line to component t of t2; the component is read after the ";".
  const auto component = [&](int32_t model_term) -> Step {
    int32_t t = 0;
    int32_t p = semi + 1;
    const int32_t got = read_term(t, p);
    if (got == 2) {
      write_listing(" Error: Failed to recognise the modelterm " + std::string(line().sub(7, semi + 1)));
      return Step::error_exit;
    }
    if (got == 1) t = model_term;
    return apply(a, t, model_term);
  };
  if (r == 0) return component(t2);

  // The text names no factor: an at()/sat() term stands for the factors
  // expanded from it, each in turn.
  if (text.rfind("at(", 0) != 0 && text.rfind("sat(", 0) != 0) return Step::error_exit;
  alphacommon::mline = line();
  bool any = false;
  for (int32_t f = 1; f <= facode::nfact; ++f) {
    if (!agrees(f, text)) continue;
    any = true;
    if (component(f) == Step::error_exit) return Step::error_exit;
    line() = alphacommon::mline;
  }
  if (any) return Step::next;
  zkverror(" " + text + " is not a model term.", errlev::kError);
  write_listing("");
  write_listing(" Notice: Variance parameter values cannot be set in this case");
  write_listing(std::string(9, ' ') + "probably because the term has been expamded to multiple terms.");
  write_listing(std::string(9, ' ') +
                "Specify the terms individually, or use the TSV mechanism to set initial values.");
  write_listing(std::string(9, ' ') + std::string(line().trimmed()));
  return Step::error_exit;
}

}  // namespace

void tabulate_line(Args& a) {
  // A work area of 2h reals at the top of the free workspace (below the
  // solution area and its response-row word), h at least 2000 and at most a
  // 64th of the free words.
  const int64_t top = istar8::lsoln > workdp::lxbase ? istar8::lsoln - 1 : a.nk;
  const int64_t free_words = std::max<int64_t>(top - workdp::lxbase, 0);
  const int64_t h = std::min<int64_t>(std::max<int64_t>(2000, workin::mrow + 99), free_words / 64);
  final_services.aitabl(a, top - 2 * h + 1, h);
}

void tp_line(Args& a) {
  line().put(1, "TP");
  final_services.zkvpri(a);
}

void predict_line(Args& a) {
  if (final_services.zkvprs(a) == 0 && worklg::debug2)
    units::write_line(workin::dvmdlu, std::string(line().sub(1, 60)) + " parsed");
}

Step qualifier_line(Args& a) {
  // Step 1: renamed, so that the loop does not take it again.
  line().put(1, "Mo");
  if (workin::dvmdlu == units::kLog)
    units::write_line(units::kLog, "Processing " + std::string(line().sub(1, 72)));
  const int32_t len = std::min(facode::actuallineln, JobLine::size());
  for (int32_t i = 1; i <= len; ++i)
    if (line()[i] == ':') line()[i] = '.';
  // Step 2: the term follows the first blank.
  const int32_t blank = line().next_blank(1);
  const int32_t semi = line().sub(blank, len).find(';') != std::string_view::npos
                           ? blank + static_cast<int32_t>(line().sub(blank, len).find(';'))
                           : 0;
  if (semi > 0) return expanded_form(a, blank + 1, semi);
  return plain_form(a, blank + 1);
}

}  // namespace kv::setup::finaldirs
