// The R structures of the structure step: the table layout first, then the
// residual of the job in one of its forms (RESIDUAL line, automatic
// sections, old-syntax R lines or the default residual).  This file holds
// the step, the old-syntax lines, the default residual and the model
// checks with the section listing; see rstructures.h.
//
// Reads the job lines of the R structures; writes the section table, the R
// entries, the parameters, external-matrix records, workin::kag and the
// record-order map (field order), and the listing lines of the R side.
#include "setup/rstructures.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/faultcodes.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/matprint.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"
#include "setup/fieldorder.h"
#include "setup/response.h"
#include "setup/structtables.h"
#include "varstruct/residual.h"
#include "varstruct/strline.h"

namespace kv::setup {

namespace {
namespace units = kv::units;
using kv::ffmt::E;
using kv::ffmt::F;
using kv::ffmt::I;
using kv::ffmt::I0;
using kv::ffmt::list;

// Largest workdp::kwt for which univariate_checks makes a weights record for a later section;
// above it the job ends with kInsufficientWorkspace. Section 1 reuses record 1 and is not tested.
constexpr int64_t kWeightOffsetLimit = 1000000000;

void listing(const std::string& s) { units::write_line(units::kListing, s); }

// Model codes run from -112 to 15 and are shifted by 113 onto the table's 1 to 128. A code outside
// that range gives 11 blanks, so the listing columns still line up.
std::string model_name(int32_t code) {
  const int32_t i = code + 113;
  return i >= 1 && i <= 128 ? std::string(workch::smodel(i).sub(1, 11)) : std::string(11, ' ');
}

std::string factor_name(int32_t f) {
  return f >= 1 && f <= kv::kMaxFactors ? std::string(alphacommon::factor(f).trimmed()) : I0(f);
}

// Values first..first+count-1 after a head, five on the first line and
// eight on each further one.
void value_lines(const std::string& head, int32_t first, int32_t count, int32_t on_first) {
  std::string s = head;
  int32_t on_line = 0;
  int32_t limit = on_first;
  for (int32_t i = 0; i < count; ++i) {
    s += F(facode::gammas(first + i), 10, 4);
    // The second test leaves a line that the last value fills exactly to the final listing() call,
    // so no blank line follows it. With on_first 5, 5 values give one line and 14 values give
    // lines of 5, 8 and 1.
    if (++on_line == limit && i + 1 < count) {
      listing(s);
      s.clear();
      on_line = 0;
      limit = 8;
    }
  }
  listing(s);
}

// The listing of one R component.
void list_component(const kv::StructEntry& e) {
  std::string name = model_name(e.model());
  if (e.model() == vmodel::kDistance) {
    // Nine three-letter codes packed end to end: option k starts at 3 * (k - 1), so option 3 takes
    // the letters at 6 to 8, "EUC". An option outside 1 to 9 is listed as the first, "EXP".
    static constexpr char kKinds[] = "EXPGAUEUCISPSPHLINLVRXXXMAT";
    const int32_t k = e.option() >= 1 && e.option() <= 9 ? e.option() : 1;
    name = "Krige-" + std::string(kKinds + 3 * (k - 1), 3);
    // The nesting factor goes into the head here, which leaves room for four values instead of
    // five. The return keeps the "Direct Sum" line at the end from naming it a second time.
    if (e.qval() > 0) {
      value_lines(I(e.size(), 9) + "  " + kv::ffmt::A(name, 11) + " nested in " + factor_name(e.qval()) + " ",
                  e.first(), e.npar(), 4);
      return;
    }
  }
  std::string head = I(e.size(), 7) + " " + kv::ffmt::A(name, 11);
  if (e.npar() > 0) {
    // The bracket holds the inclusive range in facode::gammas: first 12 with 3 parameters prints
    // as 12:14.
    head += " [" + I(e.first(), 3) + ":" + I(e.first() + e.npar() - 1, 3) + "] ";
    value_lines(head, e.first(), e.npar(), 5);
  } else {
    listing(head);
  }
  if (e.qval() > 0) listing(std::string(10, ' ') + "Direct Sum structure nested in " + factor_name(e.qval()));
}

// A new external-matrix record, or false with the error text when the
// table is full.
bool new_record(int32_t& k) {
  // Tested before the count is raised, so a refused request leaves both nainv and k as they were.
  if (workin::nainv >= kv::ExtRecord::kMaxRecords) {
    workch::errtxt = " Out of space for Special Structures";
    return false;
  }
  k = ++workin::nainv;
  return true;
}

// With several traits the R structure must be exactly two dimensions, identity first and US
// second, under distribution and link codes of at most 1. one_line asks this once for each
// dimension, so a wrong first line fails before the second is read.
bool multivariate_shape_ok(const kv::StructEntry& e, int32_t d) {
  if (workin::nspat != 2 || workin::distbn > 1 || workin::link > 1) return false;
  return d == 1 ? e.model() == vmodel::kIdentity : e.model() == vmodel::kUs;
}

void asuv_advice() {
  workch::errtxt = " REQUIRE !ASUV qualifier for this R structure";
  listing("  The Residual variance structure specified is not I x US!");
  listing("  The Multivariate Structure assumes  I x US  R structure");
  listing("  Set the !ASUV qualifier to use any other R structure.");
  listing("  You probably also need  mv  in your model and  !S2==1  in your R structures");
}

// State that r_structure_lines carries from one section to the next. While a section is being
// worked on, `before` excludes its own records, so it serves as the zero-based offset of the
// section in the data, the weights and the sort keys.
struct SectionRun {
  int64_t before = 0;                 // records of the sections done
  std::array<int32_t, kMaxSectionDims> source{};  // section 1's source columns
  // Set by section_checks during section 1; from then on one_line stops listing the components one
  // by one.
  bool compact = false;
};

// Steps 7-10: the default residual of a job without R lines.
Step default_residual(Args& a, kv::SectionRecord sr) {
  const varpar::Vectors pv = parameters(a);
  const int32_t p = sr.var();
  // Replaces the missing value that r_structure_lines appended, so section_checks finds a variance
  // already given.
  facode::gammas(p) = workdp::ovdisp;
  if (workin::ncol > 0 && !residual_scale_estimated) facode::rgmstr(p) = pcode::kFixed;
  // The section takes the whole data at once, so the coverage check at the end of
  // r_structure_lines holds only for a single section.
  sr.records() = workin::nrow;
  const int32_t n = append_entry(a);
  if (n == 0) return Step::error_exit;
  const kv::StructEntry e = entry(a, n);
  // nrow counts one record per trait and unit: 300 records of 3 traits make an identity of size
  // 100, and the US component of size 3 brings the product back to 300. The max keeps a trait
  // count of 0 from dividing.
  e.size() = workin::nrow / std::max(facode::ntr, 1);
  // A negative model -k points to external-matrix record k, so -1 takes the weights of record 1 in
  // place of a plain identity.
  e.model() = workin::ncol > 0 || workin::distbn > 1 || workin::link > 1 ? -1 : vmodel::kIdentity;
  e.sfactor() = 1;
  workin::kag = 0;
  if (facode::ntr > 1) {
    const int32_t u = append_entry(a);
    if (u == 0) return Step::error_exit;
    const kv::StructEntry us = entry(a, u);
    const int32_t t = facode::ntr;
    const int32_t q = t * (t + 1) / 2;
    // Room for the whole triangle is tested at once, which is why the loop below need not look at
    // what append_one returns. For t = 3, q is 6.
    if (pv.room() < q) {
      workch::errtxt = "Maximum number of variance parameters exceeded";
      return Step::error_exit;
    }
    us.size() = t;
    us.npar() = q;
    us.model() = vmodel::kUs;
    // Has to be taken before the loop appends, while ngamma + 1 is still the position of the first
    // new parameter.
    us.first() = workin::ngamma + 1;
    us.sfactor() = 1;
    const bool threshold = facode::ntr == workin::thrlevels;
    const kv::RealView cov = response_covariance(a);
    for (int32_t i = 1; i <= q; ++i) {
      // Start values are a third or so of the response covariance, and 0 for elements past the end
      // of that matrix. The threshold model takes fixed zeros here and gets its diagonal
      // afterwards.
      const double v = threshold ? 0.0 : kv::sp(0.33f) * (i <= cov.size() ? cov(i) : 0.0);
      varpar::append_one(pv, v, threshold ? pcode::kFixed : pcode::kPositive, 0);
    }
    if (threshold) {
      // Element i(i+1)/2 closes row i of the lower triangle stored by rows. For t = 3 these are
      // elements 1, 3 and 6, which turns the fixed zeros into an identity matrix.
      for (int32_t i = 1; i <= t; ++i) facode::gammas(us.first() + i * (i + 1) / 2 - 1) = 1.0;
    } else {
      listing(" Assuming I x US, variance structure for Residual");
    }
    if (facode::debug) {
      std::string s = " MVError";
      for (int32_t i = 0; i < q; ++i) s += list(facode::gammas(us.first() + i));
      units::write_line(workin::dvmdlu, s);
    }
  }
  return Step::next;
}

// Step 19-21 for a univariate component: sorting, weights, nesting.
Step univariate_checks(Args& a, int32_t n, int32_t d, int32_t s, const SectionRun& run, const std::string& text) {
  const kv::StructEntry e = entry(a, n);
  if (e.model() == vmodel::kDistance) {
    // Clearing kag switches sorting off for good: nothing in the section loop sets it again, so
    // later dimensions and sections are also taken in data order.
    workin::kag = 0;
    return Step::next;
  }
  if (e.model() == vmodel::kOwn) {
    // A user-supplied model can still be sorted, but only when its line names a source column.
    if (e.coord() == 0) workin::kag = 0;
    return Step::next;
  }
  if (e.size() <= 1) return Step::next;
  const int32_t c = e.coord();
  // 0 stands for no source column; otherwise the column must be one of the reord::lbin known ones.
  if (c < 0 || c > reord::lbin) {
    workch::errtxt = "Invalid SOURCE in R structure definition";
    return Step::error_exit;
  }
  if (c <= 1 && e.model() == vmodel::kIdentity && workin::nspat == 1 && (workin::ncol > 0 || workin::distbn != 1)) {
    // 20. A weights component.
    workin::kag = 0;
    // Section 1 takes over external record 1 and cuts it to its own size. Each later section needs
    // a record of its own, because its weights start at another place.
    if (s == 1) {
      e.model() = -1;
      kv::ExtRecord(kvr_constants::lcainv, 1).size() = e.size();
      if (e.sfactor() != 2) e.sfactor() = 1;
    } else {
      if (workdp::kwt > kWeightOffsetLimit) {
        listing(" Sorry. This job is aborted because of a space management overflow.");
        listing(" Please send the job and its data for investigation.");
        workin::ifault = kv::kInsufficientWorkspace;
        workch::errtxt = " Space management overflow";
        return Step::error_exit;
      }
      int32_t k = 0;
      if (!new_record(k)) return Step::error_exit;
      kv::ExtRecord r(kvr_constants::lcainv, k);
      r.size() = e.size();
      r.form() = kv::ExtRecord::kDiagonal;
      // The weights lie in record order, so this section's diagonal starts after those of the
      // sections before it: with kwt 1000 and 40 records done, at word 1041.
      r.first() = run.before + workdp::kwt + 1;
      r.index() = r.groupsdf() = 0;
      e.model() = -k;
      record_name(k) = record_name(1);
      if (facode::debug)
        units::write_line(workin::dvmdlu, list(s) + list(r.size()) + list(r.form()) + list(r.first()));
    }
  } else if (c == 0) {
    // The warning appears only when an earlier dimension had left sorting on. A first dimension
    // without a source column turns it off silently, and the dimensions after it then find kag
    // already 0.
    if (workin::kag > 0 && d > 1) {
      listing("");
      listing(" Warning: Incomplete sorting request!");
      listing(std::string(10, ' ') + "Sorting of records will not be performed. Line: " +
              text);
    }
    workin::kag = 0;
  }
  // 21. A nested component.
  if (e.qval() > 0) {
    int32_t k = 0;
    if (!new_record(k)) return Step::error_exit;
    kv::ExtRecord r(kvr_constants::lcainv, k);
    r.size() = e.size();
    r.form() = kv::ExtRecord::kNested;
    // For a nested record this word holds the number of the nesting factor, not a storage position
    // as in a diagonal record.
    r.first() = e.qval();
    r.index() = run.before;
    // First word of table entry n: kstruc 5000 and lstruc 20 give 5041 for entry 3. The product is
    // formed in 64 bits so that it cannot overflow.
    r.groupsdf() = workin::kstruc + int64_t{n - 1} * workin::lstruc + 1;
    record_name(k) = "Nested R";
  }
  return Step::next;
}

// Steps 11-24: the R line of dimension d of section s.
Step one_line(Args& a, kv::SectionRecord sr, int32_t s, int32_t d, SectionRun& run) {
  // The text is set ahead of each call, so that a failure return from gtline or getstr already has
  // its message in place.
  workch::errtxt = " Failed to read R structure line";
  if (gtline(workin::infile) != 0) return Step::error_exit;
  workch::errtxt = " Failed to parse R structure line";
  if (worklg::debug2) units::write_line(workin::dvmdlu, " AIDATA calling GETSTR R");
  // The entry is added before the line is parsed because getstr writes straight into it through
  // g.rec.
  const int32_t n = append_entry(a);
  if (n == 0) return Step::error_exit;
  // Copied before getstr runs, since that also gets the input unit; the sorting warning can then
  // quote this line.
  const std::string text(alphacommon::line.sub(1, 40));
  kv::Text<24> name;
  GetstrArgs g;
  g.infile = workin::infile;
  g.par = parameters(a);
  g.rec = entry(a, n);
  g.size = workin::nrow / std::max(facode::ntr, 1);
  // The running product of the dimension sizes goes in here and comes back enlarged below.
  // Starting from 1, dimensions of 10 and 12 leave 120 records for the section.
  g.sizeprod = sr.records();
  g.datamat = data_matrix(a);
  g.residx = sr.var();
  g.name = &name;
  if (getstr(g) != 0) return Step::error_exit;
  sr.records() = g.sizeprod;
  const kv::StructEntry e = entry(a, n);
  // 14. A dispersion given on the response line holds the section variance.
  if (workin::varscale > 0 && facode::gammas(sr.var()) == kv::kMissing &&
      facode::rgmstr(sr.var()) == pcode::kPositive) {
    // Reached only while the variance is still as r_structure_lines appended it, missing and
    // positive, so one given on the R line stands.
    facode::gammas(sr.var()) = workdp::ovdisp;
    facode::rgmstr(sr.var()) = pcode::kFixed;
  }
  // 15. Named structures.
  if (e.namelen() > 0 && strstr(structure_table(a), n, name, workin::lstruc) != 0) return Step::error_exit;
  // 16. XFA is not a residual model.
  if (e.model() == vmodel::kXfa) {
    workch::errtxt = "XFA model not permitted in R structures";
    return Step::error_exit;
  }
  // 17. The listing of the component.
  if (!run.compact && !(workin::nsect == 1 && workin::nspat == 1 && e.npar() == 0)) list_component(e);
  if (facode::debug) {
    std::string w;
    for (int32_t i = 0; i < kv::StructEntry::kWords; ++i) w += I(e.data()[i], 6);
    units::write_line(workin::dvmdlu, w + list(workin::ncol) + list(workin::distbn));
  }
  // 18-21. Checks against the analysis.
  if (facode::ntr > 1) {
    workin::kag = 0;
    if (!multivariate_shape_ok(e, d)) {
      asuv_advice();
      return Step::error_exit;
    }
  } else {
    if (univariate_checks(a, n, d, s, run, text) == Step::error_exit) return Step::error_exit;
  }
  // 23. The sections may not need more records than the data hold.
  if (run.before + sr.records() > workin::nrow) {
    // The test runs after each dimension with the product so far. With 40 records done and 150 in
    // the data, a first size of 10 passes (50), and a second of 12 fails (160).
    const std::string s1 = " R structures imply" + I(run.before, 8) + " +" + I(sr.records(), 7) + " records: only" +
                           I(workin::nrow, 8) + " exist";
    workch::errtxt = s1;
    screen_and_log(s1, false);
    if (workin::mvmeth <= 0) screen_and_log(" Maybe you need to include 'mv' in the model", true);
    return Step::error_exit;
  }
  // 24. Sort keys of this dimension.
  if (workin::kag > 0) {
    const int32_t c = e.coord();
    // Section 1 makes the call for each dimension and keeps the column; a later section repeats it
    // only when its own column differs. Columns 4, 4, 6 in three sections lead to calls for
    // sections 1 and 3.
    if (s == 1 || c != run.source[size_t(d - 1)]) {
      if (s == 1) run.source[size_t(d - 1)] = c;
      if (facode::debug) units::write_line(workin::dvmdlu, " AIDATA calling INSPAT");
      // field_order builds the same view with the same expression, and the two must stay alike or
      // the sort would read other words than the keys written here. The cast keeps the sum from
      // overflowing 32 bits.
      const KeyRows keys{a.xk.sub((static_cast<int64_t>(workdp::tgamma) + 2501) / 2, workin::kag), workin::nspat};
      inspat(keys, d, c, run.before, run.before, workin::mrow, workin::section,
             [&](int32_t r) { read_record(a, r); });
    }
  }
  zkverror("", units::kListing);
  zkverror("", -units::kScreen);
  return Step::next;
}

// Step 25: the section in field order, or the pre-sorted lines.
Step field_order(Args& a, kv::SectionRecord sr, int32_t s, const SectionRun& run) {
  // Reads the sizes back from the table, relying on the section's entries being consecutive from
  // sr.first().
  std::vector<int32_t> sizes(static_cast<size_t>(workin::nspat));
  for (int32_t d = 1; d <= workin::nspat; ++d) sizes[size_t(d - 1)] = entry(a, sr.first() + d - 1).size();
  const int32_t n = sr.records();
  if (workin::kag > 0) {
    workch::errtxt = "Sorting data into field order";
    const KeyRows keys{a.xk.sub((static_cast<int64_t>(workdp::tgamma) + 2501) / 2, workin::kag), workin::nspat};
    std::vector<int32_t> place(static_cast<size_t>(std::max(n, 1)));
    int32_t fault = 0;
    // Each section gets its own n words of the map, starting after the `before` words of the
    // earlier sections, so sections are sorted independently and never mix.
    if (srtseq(keys.from(run.before), sizes, n, a.xik.sub(workdp::key + run.before + 1, n),
               kv::IntView(place.data(), n, "places"), workin::section, s, fault) != 0)
      return Step::error_exit;
    return Step::next;
  }
  if (workin::nspat == 2) {
    const int32_t m1 = sizes[0], m2 = sizes[1];
    // For 120 records with a second dimension of 12 this prints 12 within 10. An empty second
    // dimension prints 0 instead of dividing by it.
    listing(I(n, 8) + " analysis records assumed pre-sorted" + I(m2, 5) + " within " + I0(m2 > 0 ? n / m2 : 0));
    if (entry(a, sr.first() + 1).model() == vmodel::kIdentity && entry(a, sr.first()).model() != vmodel::kIdentity &&
        m1 + 1000 < m2) {
      listing("");
      listing(" Notice: Kavrel will probably handle this analysis better");
      listing(std::string(10, ' ') + "if the data is rearranged and model specified as");
      listing(std::string(10, ' ') + I(m2, 8) + " sets of" + I(m1, 4) + " records.");
      listing("");
    }
  } else if (workin::nspat > 2) {
    std::string t = I(n, 8) + " records assumed presorted" + I(sizes[0], 6);
    for (int32_t d = 2; d <= workin::nspat; ++d) t += " outside " + I0(sizes[size_t(d - 1)]);
    listing(t);
  }
  return Step::next;
}

}  // namespace

varpar::Vectors parameters(Args& a) { return varpar::job_vectors(parameter_types(a)); }

kv::RealView data_matrix(Args& a) {
  // The view runs to the end of the workspace and keeps a length of at least 1 even when lai has
  // reached that end.
  return a.xk.sub(istar8::lai + 1, std::max<int64_t>(a.xk.size() - istar8::lai, 1));
}

void screen_and_log(const std::string& line, bool to_listing) {
  units::write_line(units::kScreen, line);
  if (workin::dvmdlu == units::kLog) units::write_line(units::kLog, line);
  if (to_listing) listing(line);
}

std::string section_label(Args& a, int32_t level, int32_t& integer_label, bool& has_text) {
  integer_label = 0;
  has_text = false;
  const int32_t c = workin::section;
  if (c < 1 || c > static_cast<int32_t>(facode::trbase.size())) return "";
  const int32_t code = facode::trbase(c);
  // The list number is the last three digits of the code, for positive codes and for those of
  // -1000 or below: 2015 and -1015 both give 15. Codes from -999 to 0 have no list.
  const int32_t list_no = code > 0 ? code % 1000 : (code <= -1000 ? (-code) % 1000 : 0);
  if (list_no < 1 || list_no > reord::nfll) return "";
  const int64_t first = kv::ListKey(reord::fllkey, list_no).first();
  // A list starting beyond maxfll is kept as integers in the workspace, one word per level: start
  // 5000 and level 3 read xi(5003). A slot outside the workspace gives label 0.
  if (first > facode::maxfll) {
    const int64_t slot = first + level;
    integer_label = slot >= 1 && slot <= a.xi.size() ? a.xi(slot) : 0;
    return I0(integer_label);
  }
  has_text = true;
  const int64_t width = std::min(facode::lablength, 24);
  // Zero-based character offset: with labels of 20 characters and a list starting at 10, level 3
  // begins at 240. A label that would run past the stored text is shown as 20 blanks.
  const int64_t at = (first + level - 1) * facode::lablength;
  if (width <= 0 || at < 0 || at + width > static_cast<int64_t>(a.labels.size())) return std::string(20, ' ');
  std::string t(a.labels.data() + at, static_cast<size_t>(width));
  t.resize(20, ' ');
  return t;
}

Step section_checks(Args& a, int32_t s, int64_t records_before, bool& compact) {
  const kv::SectionRecord sr = section(a, s);
  const int32_t v = sr.var();
  workch::errtxt = "Error in R structures: model checks";
  // 26. Section variances.
  if (facode::ntr > 1) {
    // The US component carries the variances itself, and a free scale beside it could not be told
    // apart from them, so a missing one is held at 1. A value that was given stays.
    if (facode::gammas(v) == kv::kMissing) {
      facode::gammas(v) = 1.0;
      facode::rgmstr(v) = pcode::kFixed;
    }
    if (workin::nsect == 1) {
      // The last dimension is the trait dimension and must have one level per trait.
      const int32_t last = entry(a, sr.first() + workin::nspat - 1).size();
      if (last != facode::ntr) {
        screen_and_log(" Second dimension of error should have" + I(facode::ntr, 3) + " not" + I(last, 5) + " levels",
                       false);
        return Step::error_exit;
      }
    }
  } else if (workin::nsect == 1) {
    // With one section only a value that is both given and fixed survives: a fixed 2.5 stays,
    // while a positive 2.5 is reset to 1. The parameter type is left alone.
    if (facode::gammas(v) == kv::kMissing || facode::rgmstr(v) != pcode::kFixed) facode::gammas(v) = 1.0;
  } else if (facode::gammas(v) == kv::kMissing) {
    // With several sections a missing variance starts from the section's own responses, read again
    // record by record.
    int64_t n = 0;
    double s1 = 0.0, s2 = 0.0;
    for (int64_t r = records_before + 1; r <= records_before + sr.records(); ++r) {
      read_record(a, static_cast<int32_t>(r));
      const double y = field_value(workin::nycol);
      // A response of exactly 0 is passed over just like a missing one and does not count towards
      // n.
      if (y == 0.0 || y == kv::kMissing) continue;
      const double dy = y - workdp::ybar;
      s1 += dy;
      s2 += dy * dy;
      ++n;
    }
    if (n < 2) {
      workch::errtxt = "Error in R structures: model checks: section " + I0(s) + " has fewer than 2 responses";
      return Step::error_exit;
    }
    // The s1 term corrects to the section's own mean, so ybar only keeps the sums small.
    // Deviations 1 and 3 give s1 = 4, s2 = 10 and n = 2, hence 0.4 * (10 - 8) / 2 = 0.4.
    facode::gammas(v) = kv::sp(0.4f) * (s2 - s1 * s1 / n) / n;
    if (facode::debug)
      units::write_line(workin::dvmdlu, " Initial variance=" + E(facode::gammas(v), 12, 5) + " N SumX SumX^2 Ybar" +
                                            I(n, 7) + E(s1, 13, 6) + E(s2, 13, 6) + E(workdp::ybar, 13, 6));
  }
  // 27. The section listing.
  if (workin::nsect > 1) {
    int32_t label = 0;
    bool text = false;
    const std::string lab = section_label(a, s, label, text);
    if (lab.empty()) {
      // Only section 1 can switch to the compact table, when both its dimensions have at most one
      // parameter. Its components have already been listed by then; the change shows from section
      // 2 on.
      if (s == 1 && workin::nspat == 2 && entry(a, sr.first()).npar() <= 1 && entry(a, sr.first() + 1).npar() <= 1)
        compact = true;
      if (compact)
        prarar(structure_table(a), sr.first(), s, v, parameters(a), workin::lstruc);
      else
        listing(I(sr.records(), 8) + " units in section" + I(s, 4) + "; initial variance" + E(facode::gammas(v), 12, 5));
    } else if (!text) {
      listing(I(sr.records(), 8) + " units in section" + I(label, 4) + "; initial variance" +
              E(facode::gammas(v), 12, 5));
    } else {
      listing(I(sr.records(), 8) + " units in section" + I(s, 4) + "  " + lab + "; initial variance" +
              E(facode::gammas(v), 12, 5));
    }
  }
  return Step::next;
}

Step r_structure_lines(Args& a, int32_t header_nsect) {
  // SectionRun::source has kMaxSectionDims places, and one_line indexes it by dimension. The
  // default residual never uses it, so a header without sections passes.
  if (workin::nspat > kMaxSectionDims && header_nsect > 0) {
    workch::errtxt = "R structures may have at most 5 dimensions";
    return Step::error_exit;
  }
  const varpar::Vectors pv = parameters(a);
  SectionRun run;
  for (int32_t s = 1; s <= workin::nsect; ++s) {
    // 5. The section variance and the section's first entry.
    kv::SectionRecord sr = section(a, s);
    // Starts at 1 because one_line multiplies the dimension sizes into it.
    sr.records() = 1;
    // The missing value marks a variance nobody has given yet. The R line, the dispersion or the
    // start value in section_checks may fill it, each only if it is still missing.
    const int32_t p = varpar::append_one(pv, kv::kMissing, pcode::kPositive, 0);
    if (p == 0) {
      workch::errtxt = "Maximum number of variance parameters exceeded";
      return Step::error_exit;
    }
    sr.var() = p;
    // Later code finds dimension d at first + d - 1, so nothing else may add table entries until
    // the section's lines are read.
    sr.first() = entries_used() + 1;
    workch::errtxt = "R structure error ORDER SORTCOL MODEL GAMMAS";
    if (header_nsect == 0) {
      if (default_residual(a, sr) == Step::error_exit) return Step::error_exit;
    } else {
      for (int32_t d = 1; d <= workin::nspat; ++d)
        if (one_line(a, sr, s, d, run) == Step::error_exit) return Step::error_exit;
      if (field_order(a, sr, s, run) == Step::error_exit) return Step::error_exit;
    }
    if (section_checks(a, s, run.before, run.compact) == Step::error_exit) return Step::error_exit;
    // Comes last, since reading, sorting and checking the section all need the count without its
    // own records.
    run.before += sr.records();
  }
  // 29-31. The sections must cover the data.
  if (facode::debug) units::write_line(workin::dvmdlu, list(run.before) + list(workin::nrow));
  // Too many records on R lines already fail in one_line, so for those this catches too few: two
  // sections of 60 against 150 records stop here.
  if (run.before != workin::nrow) {
    const std::string t =
        " Error structures imply" + I(run.before, 8) + " data cells but the data has" + I(workin::nrow, 8);
    screen_and_log(t, true);
    workch::errtxt = " Error structures are wrong size";
    return Step::error_exit;
  }
  // A single section of one dimension (1 + 1 = 2) gets no message, as it implies no particular
  // order.
  if (workin::kag == 0 && workin::nspat + workin::nsect > 2 && facode::ntr == 1)
    units::write_line(workin::dvmdlu, " Data record order assumed correct: not reordered");
  return Step::next;
}

Step r_structures(Args& a) {
  // Saved before layout_tables, after which nsect may hold a default; a 0 here is what selects the
  // default residual.
  const int32_t header_nsect = workin::nsect;
  if (layout_tables(a, random_terms_with_scale(), tables::ng) != 0) return Step::error_exit;
  Step done = Step::next;
  // The order of the tests decides: with rcov set, the RESIDUAL line is used even if automatic
  // sections were also asked for.
  if (workdp::rcov != 0)
    done = residual_line(a);
  else if (worklg::autoar)
    done = automatic_sections(a);
  else
    done = r_structure_lines(a, header_nsect);
  if (done != Step::next) return done;
  // 32. The factor types of the model terms start cleared.
  const kv::IntView types = factor_types(a);
  // Bounded by both counts, so neither the type table nor the factors in use are overrun.
  for (int32_t i = 1; i <= std::min<int32_t>(workin::nfactp, facode::nfact); ++i) types(i) = 0;
  return Step::next;
}

}  // namespace kv::setup
