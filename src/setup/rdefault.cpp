// The residual from the variance header's !SEC, !ROW and !COL (automatic
// AR1 x AR1 sections, arars2) and the completion of a RESIDUAL line of the
// new syntax (setrcov, sortrcov, then the checks of the set-up).
//
// Before: the table layout; the records are in the record store and the
// record-order map at workdp::key.  After: the sections and their entries,
// the section variances, the .res lines of the automatic sections, the map
// in field order, weights records of later sections.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/faultcodes.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/modelcodes.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "datain/recordstore.h"
#include "setup/rstructures.h"
#include "setup/structtables.h"
#include "varstruct/residual.h"

namespace kv::setup {

namespace {
namespace units = kv::units;
using kv::ffmt::E;
using kv::ffmt::F;
using kv::ffmt::I;
using kv::ffmt::I0;
using kv::ffmt::list;

// Parameter type codes for varpar::append_one: kTypeV goes with a section's variance, kTypeR with
// the autocorrelation of one dimension.
constexpr int32_t kTypeV = 1;
constexpr int32_t kTypeR = 3;
// The cell search of arars2 gives up at the 51st missing cell, counted over all sections together,
// so a badly coded layout does not flood the listing.
constexpr int32_t kMaxMissingCells = 50;

void listing(const std::string& s) { units::write_line(units::kListing, s); }

// Truncates toward zero, so a coordinate held as 2.9 becomes 2, not 3.
int32_t ival(double v) { return static_cast<int32_t>(std::trunc(v)); }

// Row, column and section of each record, and its place.
struct GridRecord {
  int32_t row = 0, col = 0, sect = 0;
};

// Bounding rectangle of one section. The minima start high and the maxima at 0 so that the first
// record replaces them, which presumes coordinates from 0 to 100000. Until a record is counted
// rows() and cols() are meaningless (0 - 100000 + 1), so test count first.
struct Box {
  int32_t rmin = 100000, cmin = 100000, rmax = 0, cmax = 0, count = 0;
  int32_t rows() const { return rmax - rmin + 1; }
  int32_t cols() const { return cmax - cmin + 1; }
};

// One dimension of an automatic section: AR1, or ID when short.
void automatic_component(Args& a, int32_t n, int32_t size) {
  const kv::StructEntry e = entry(a, n);
  e.size() = size;
  e.sfactor() = 1;
  // A dimension of idlev levels or fewer stops here with no parameter of its own. The model lambda
  // in arars2 repeats this test for the .res lines, so the two must change together.
  if (size <= workin::idlev) return;
  e.npar() = 1;
  e.model() = vmodel::kAr;
  const int32_t p = varpar::append_one(parameters(a), kv::sp(0.1f), pcode::kUnconstrained, kTypeR);
  e.first() = p;
  e.ncorr() = 1;
  e.option() = 1;
  // Parameters are numbered from 1 and append_one gives 0 when it has no room, so 0 must not be
  // used as a subscript.
  if (p >= 1) smllcm::noeff(p) = 0;
}

}  // namespace

// arars2: returns the fault code (0 on success).
int32_t arars2(Args& a) {
  // Doubles as error count and return value. The record-order map is written in step 7 alone, so a
  // failing return leaves it as it was, though parameters and entries appended for earlier
  // sections remain.
  int32_t fault = 0;
  const int32_t nsect = workin::nsect;
  // With a floor of 1, a dimension of a single level is treated as ID; one level has no neighbour
  // to correlate with.
  if (workin::idlev < 1) workin::idlev = 1;
  const int32_t mrow = workin::mrow;
  std::vector<GridRecord> grid(static_cast<size_t>(std::max(mrow, 1)));
  std::vector<Box> box(static_cast<size_t>(std::max(nsect, 1)));

  // 3. Every record: its response, row, column and section.
  int64_t n = 0;
  // Sum and sum of squares of the non-missing responses, for the start value in step 4. Responses
  // 1, 2, 3 give s1 = 6 and s2 = 14, so the variance is (14 - 36/3)/3 = 0.667 and a third of that,
  // about 0.22, starts each section when there are several.
  double s1 = 0.0, s2 = 0.0;
  // The section carries forward: a zero or negative code keeps the section of the record before,
  // and records ahead of the first positive code belong to section 1. Codes 0, 2, 0, 3 give
  // sections 1, 2, 2, 3.
  int32_t current = 1;
  bool unexpected = false;
  for (int32_t k = 1; k <= mrow; ++k) {
    read_record(a, k);
    const double y = field_value(workin::nycol);
    if (y != kv::kMissing) {
      ++n;
      s1 += y;
      s2 += y * y;
    }
    GridRecord& g = grid[size_t(k - 1)];
    g.row = ival(field_value(workin::rowfac));
    g.col = ival(field_value(workin::colfac));
    if (workin::section > 0) {
      const int32_t v = ival(field_value(workin::section));
      if (v > 0) current = v;
    }
    g.sect = current;
    // A section code beyond the sections has no box to go into.
    if (current > nsect) {
      listing(" Warning: Unexpected section number" + I(current, 5) + " at record" + I(k, 6));
      unexpected = true;
      // Zero matches no section in step 6. The loop goes on so that each such record is listed
      // before the return below.
      g.sect = 0;
      continue;
    }
    Box& b = box[size_t(current - 1)];
    b.rmin = std::min(b.rmin, g.row);
    b.cmin = std::min(b.cmin, g.col);
    b.rmax = std::max(b.rmax, g.row);
    b.cmax = std::max(b.cmax, g.col);
    ++b.count;
  }
  if (unexpected) return 1;

  // 4. The section variance start value.
  const double O = nsect == 1 || n == 0 ? 1.0 : kv::sp(0.33f) * (s2 - s1 * s1 / n) / n;

  // 5. Empty sections and boxes the records do not fill.
  for (int32_t s = 1; s <= nsect; ++s) {
    const Box& b = box[size_t(s - 1)];
    // An empty section must be caught before rows() and cols() are used. It is fatal here, whereas
    // a count that differs from the box area is only listed.
    if (b.count == 0) {
      listing(" Error: No records in data section" + I(s, 4));
      fault = 1;
      continue;
    }
    // Rows 1 to 4 and columns 1 to 5 expect 20 records. A matching count is no proof of a full
    // grid, since one cell may occur twice and another not at all; the cell search of step 6 finds
    // that.
    const int64_t expect = int64_t{b.rows()} * b.cols();
    if (b.count != expect)
      listing(" Error: Found" + I(b.count, 5) + " records in Section" + I(s, 4) + " when expecting" + I(expect, 5));
  }
  if (fault > 0) return fault;

  // 6. Each section's records in field order, its variance and entries.
  std::vector<int32_t> place(static_cast<size_t>(std::max(mrow, 1)));
  // Sections take consecutive blocks of place, in section order, and filled is the end of the
  // blocks so far.
  int32_t filled = 0;
  for (int32_t s = 1; s <= nsect; ++s) {
    const Box& b = box[size_t(s - 1)];
    const int32_t start = filled;
    for (int32_t k = 1; k <= mrow; ++k)
      if (grid[size_t(k - 1)].sect == s) place[size_t(filled++)] = k;
    const int32_t end = filled;  // the block is place[start .. end-1]
    int32_t pos = start;
    // A selection sort driven by the cells, rows outermost and columns fastest. Places before pos
    // are settled. Records already in field order cost one comparison per cell; otherwise the rest
    // of the block is searched. Records at (1,1), (2,1), (1,2), (2,2) end with place = 1, 3, 2, 4.
    for (int32_t r = b.rmin; r <= b.rmax; ++r) {
      for (int32_t c = b.cmin; c <= b.cmax; ++c) {
        auto at = [&](int32_t i) { return grid[size_t(place[size_t(i)] - 1)]; };
        if (pos < end && at(pos).row == r && at(pos).col == c) {
          ++pos;
          continue;
        }
        // The search starts at pos + 1 because the record at pos has just been rejected. The swap
        // moves that record to the found place, still ahead of pos, so it stays available for its
        // own cell.
        int32_t found = -1;
        for (int32_t i = pos + 1; i < end && found < 0; ++i)
          if (at(i).row == r && at(i).col == c) found = i;
        if (found >= 0) {
          std::swap(place[size_t(pos)], place[size_t(found)]);
          ++pos;
          continue;
        }
        listing(" Error: Coordinates" + I(r, 6) + I(c, 6) + " missing from section" + I(s, 4));
        // pos stays put for a missing cell, as the record there may belong to the next one. The
        // sections after it are still checked, so one run lists up to the limit.
        if (++fault > kMaxMissingCells) return fault;
      }
    }

    // The section's variance and its two dimensions.
    const int32_t p = varpar::append_one(parameters(a), O, pcode::kPositive, kTypeV);
    // The added 1 makes the result non-zero even when no cell was missing, since the caller takes
    // 0 for success.
    if (p == 0) {
      workch::errtxt = "Maximum number of variance parameters exceeded";
      return fault + 1;
    }
    smllcm::noeff(p) = 0;
    // Both entries are appended before either is filled, row first and column second. Only the
    // first is stored in the section record; the second is reached as first() + 1, so nothing may
    // be appended between them.
    const int32_t er = append_entry(a);
    const int32_t ec = er > 0 ? append_entry(a) : 0;
    if (ec == 0) return fault + 1;
    kv::SectionRecord sr = section(a, s);
    sr.records() = b.rows() * b.cols();
    sr.var() = p;
    sr.first() = er;
    // The row correlation is appended before the column correlation, so a section's parameters run
    // variance, row, column, with the ID dimensions left out.
    automatic_component(a, er, b.rows());
    automatic_component(a, ec, b.cols());

    // The section line and the two equivalent R structure lines.
    int32_t label = 0;
    // A numeric label replaces the section number in the listing, while a text label is printed
    // after it. A single section without a label gets no line.
    bool text = false;
    const std::string lab = section_label(a, s, label, text);
    const std::string head = I(b.rows(), 5) + " x" + I(b.cols(), 4) + " units in section ";
    if (!lab.empty() && !text)
      listing(head + I(label, 3) + "; initial variance" + E(O, 12, 5));
    else if (!lab.empty())
      listing(head + I(s, 3) + "; initial variance" + E(O, 12, 5) + "  " + kv::ffmt::A(lab, 20));
    else if (nsect > 1)
      listing(head + I(s, 3) + "; initial variance" + E(O, 12, 5));
    auto model = [](int32_t size) { return size > workin::idlev ? std::string(" AR1 0.1") : std::string(" ID"); };
    units::write_line(units::kRes, I(b.rows(), 4) + I(workin::rowfac, 4) + kv::ffmt::A(model(b.rows()), 8) +
                                       " !S2=" + F(O, 10, 4) + "   #Section" + I(s, 3));
    units::write_line(units::kRes, I(b.cols(), 4) + I(workin::colfac, 4) + model(b.cols()));
  }
  if (fault > 0) return fault;

  // 7. Position i of the map delivers the record whose place is i.
  std::vector<int32_t> old(static_cast<size_t>(filled));
  // The map is rewritten in place, so its old content is copied first. Old entries 10, 20, 30 with
  // place = 2, 3, 1 become 20, 30, 10.
  for (int32_t i = 1; i <= filled; ++i) old[size_t(i - 1)] = a.xik(workdp::key + i);
  for (int32_t i = 1; i <= filled; ++i) a.xik(workdp::key + i) = old[size_t(place[size_t(i - 1)] - 1)];
  return 0;
}

// The text set first serves as the error message when arars2 fails without storing one of its own.
// On success the step size is capped at 0.1, and nstruc counts the row and column entry of each
// section.
Step automatic_sections(Args& a) {
  workch::errtxt = " Sorting data by !Section !Row and !Column";
  if (arars2(a) > 0) return Step::error_exit;
  workdp::stepsz = std::min(workdp::stepsz, 0.1);
  workin::nstruc = 2 * workin::nsect;
  return Step::next;
}

namespace {

// True when either of the first two traits departs from family 1 with link 1, or when the second
// trait has a weight column.
bool non_normal() {
  return workin::distbn > 1 || workin::link > 1 || workin::ncol2 > 0 || workin::dist2 > 1 || workin::link2 > 1;
}

// The level list of record column c, 0 when it has none.
int32_t label_list(int32_t c) {
  // The list number is the last three digits of the code: 2007 gives list 7 and -3012 gives list
  // 12. Codes from -999 to 0 name no list, and a number beyond reord::nfll counts as none.
  if (c < 1 || c > static_cast<int32_t>(facode::trbase.size())) return 0;
  const int32_t code = facode::trbase(c);
  const int32_t l = code > 0 ? code % 1000 : (code <= -1000 ? (-code) % 1000 : 0);
  return l <= reord::nfll ? l : 0;
}

void labelled_factor_note(int32_t c) {
  if (c <= 0 || label_list(c) == 0) return;
  const std::string name = c <= kv::kMaxFactors ? std::string(alphacommon::factor(c).trimmed()) : I0(c);
  listing("");
  listing(" Note: " + name + " is defined as a labelled factor (probably with !I or !A).");
  listing(std::string(7, ' ') + "It may not sort the data correctly as labels are not sorted. Define it as");
  listing(std::string(7, ' ') + "a  *  factor to use the variable values directly as plot position coordinates.");
}

}  // namespace

// setrcov writes the sections and entries, steps 10 to 12 adjust them to the dispersion, weights
// and traits, and the records are then sorted or counted against them. Step 16 relies on the
// models as step 11 left them.
Step residual_line(Args& a) {
  const varpar::Vectors pv = parameters(a);
  // 9. The sections and entries of the residual terms.
  workch::errtxt = " Failed to set up the RESIDUAL structure";
  SetrcovArgs sa;
  sa.sections = a.xik.sub(workin::ksect + 1, int64_t{kv::SectionRecord::kWords} * workin::nsect);
  sa.table = a.xik.sub(tables::ll1 + 1, workin::ksect - tables::ll1);
  sa.ld = workin::lstruc;
  // A real word of the workspace spans two integers, so real position rcov begins at integer 2 *
  // rcov - 1. With rcov = 10 the list runs from integer 19 to the end.
  sa.list = a.xik.sub(2 * workdp::rcov - 1, a.xik.size() - 2 * workdp::rcov + 2);
  sa.par = pv;
  sa.datamat = data_matrix(a);
  if (setrcov(sa) != 0) return Step::error_exit;
  const int32_t implied = sa.total;
  // Each section has nspat entries of lstruc words, and together they must end before the section
  // table at ksect. Step 13 advances ll1 by the same product, so the next free position follows
  // these entries. The product is formed in 64 bits to avoid overflow.
  if (int64_t{workin::nsect} * workin::nspat * workin::lstruc > workin::ksect - tables::ll1) {
    workch::errtxt = "Overflow structure table";
    return Step::error_exit;
  }
  const kv::RealView cov = response_covariance(a);

  // 10. A single ID residual under a known dispersion gets its own scale.
  if (workin::nsect == 1 && workin::nspat == 1 && workin::varscale > 0) {
    const int32_t v = section(a, 1).var();
    const kv::StructEntry e = entry(a, section(a, 1).first());
    // Applies only while the section variance is the last parameter and fixed at 1, and the entry
    // has no parameter. The variance then stays fixed and the new positive parameter carries the
    // scale, starting at 0.35 of the first response covariance: 1.4 when that is 4.
    if (v == workin::ngamma && facode::rgmstr(v) == pcode::kFixed && facode::gammas(v) == 1.0 && e.npar() == 0) {
      const int32_t p = varpar::append_one(pv, kv::sp(0.35f) * cov(1), pcode::kPositive, 0);
      if (p == 0) {
        workch::errtxt = "Maximum number of variance parameters exceeded";
        return Step::error_exit;
      }
      e.npar() = 1;
      e.first() = p;
    }
  }
  // 11. Weights or a non-normal response: ID sections become weights.
  if (workin::ncol > 0 || non_normal()) {
    if (workin::nspat == 1)
      for (int32_t s = 1; s <= workin::nsect; ++s) {
        const kv::StructEntry e = entry(a, section(a, s).first());
        // A negative model -k refers to special-structure record k, the numbering step 16
        // continues, so -1 means record 1.
        if (e.model() == vmodel::kIdentity) e.model() = -1;
      }
  }
  // 12. Several traits need ID x US; otherwise the univariate form.
  if (facode::ntr > 1) {
    // Only the first section is examined: its second entry, directly after the first, must be US.
    // Otherwise ntr drops to 1, and the job goes on only if mvmeth is positive or nhsect is
    // non-zero.
    const bool us = workin::nspat == 2 && entry(a, section(a, 1).first() + 1).model() == vmodel::kUs;
    if (!us) {
      if (workin::keep > 1)
        listing(std::string(10, ' ') + "The !ASMV qualifier may only be used with a units.us()  residual.");
      workin::keep = 1;
      facode::ntr = 1;
      listing(" Notice: !ASUV must be set since the multivariate residual is not units.us(Trait).");
      listing(std::string(10, ' ') + "Include mv in the model if there are any missing values in the data.");
      if (workin::mvmeth <= 0 && workin::nhsect == 0) {
        workch::errtxt = "Missing values in the data are not accommodated in the model specified";
        return Step::error_exit;
      }
    }
  }
  // 13. The entries written.
  tables::ll1 += int64_t{workin::nsect} * workin::nspat * workin::lstruc;
  // 14. Labelled row and column factors may not sort.
  labelled_factor_note(workin::colfac);
  labelled_factor_note(workin::rowfac);
  // 15. The records against the sections.
  if (workin::section > 0 ||
      (facode::ntrt == 1 && workin::nspat == 2 && workin::rowfac > 0 && workin::colfac > 0)) {
    const int64_t from = (static_cast<int64_t>(workdp::tgamma) + 2501) / 2 + workin::kag + 1;
    SortrcovArgs so;
    // The sort may use all of xk from this position to the end; with 1000 words and from = 901
    // that is 100. A start beyond the end gives length 0 instead of a negative one.
    so.work = a.xk.sub(from, std::max<int64_t>(a.xk.size() - from + 1, 0));
    so.rows = a.xik.sub(workdp::key + 1, std::max(workin::nrow, 1));
    so.sections = a.xik.sub(workin::ksect + 1, int64_t{kv::SectionRecord::kWords} * workin::nsect);
    so.table = structure_table(a);
    so.ld = workin::lstruc;
    so.par = pv;
    // Passes records to sortrcov one at a time, with the record number negated for rstore. The
    // lambda captures by reference, so it must not outlive this call.
    so.fetch = [&](int32_t r, kv::RealView buf) { rstore(a.x, a.xi, buf, -r); };
    so.buffer_words = reord::lbin;
    if (sortrcov(so) != 0) {
      workin::ifault = kv::kInsufficientWorkspace;
      return Step::error_exit;
    }
  } else if (workin::nrow != implied) {
    // Without the sort, the total from setrcov is the only check of the data against the model,
    // and it compares counts, not positions.
    listing(" Error: There are " + I0(workin::nrow) + " data records but RESIDUAL model implies " + I0(implied) +
            " data records.");
    workch::errtxt = "RESIDUAL structure does not match records in data";
    return Step::error_exit;
  } else if (workin::nsect == 1 && workin::nspat == 1 && workin::ncol > 0) {
    const kv::StructEntry e = entry(a, section(a, 1).first());
    if (e.model() == vmodel::kIdentity) e.model() = -1;
  }
  // 16. Several one-dimensional sections under weights: each its own record.
  if (workin::nsect > 1 && workin::nspat == 1) {
    const kv::StructEntry e1 = entry(a, section(a, 1).first());
    bool later_model = false;
    for (int32_t s = 2; s <= workin::nsect; ++s)
      if (entry(a, section(a, s).first()).model() > 0) later_model = true;
    // Family and link both 1 sum to 2, so a larger sum means the first trait is not normal with
    // identity link.
    const bool weighted = workin::ncol > 0 || workin::distbn + workin::link > 2 || workin::ncol2 > 0 ||
                          workin::dist2 > 1 || workin::link2 > 1;
    if ((e1.model() == vmodel::kIdentity || e1.model() == -1) && weighted && !later_model) {
      auto dispersion = [](const kv::StructEntry& e) {
        // Only a parameter that is still free takes the overdispersion as its start value; one
        // coded kFixed or above keeps its own.
        if (e.npar() == 1 && facode::rgmstr(e.first()) < pcode::kFixed) facode::gammas(e.first()) = workdp::ovdisp;
      };
      dispersion(e1);
      // Record 1 is set to the length of the first section alone, because each later section now
      // gets a record of its own.
      kv::ExtRecord(kvr_constants::lcainv, 1).size() = e1.size();
      // Units in the sections already handled, which places each section's weights in the one run
      // that starts after kwtao. Sizes 40, 30 and 50 put the second section at kwtao + 41 and the
      // third at kwtao + 71, so sections must be taken in order.
      int64_t before = e1.size();
      for (int32_t s = 2; s <= workin::nsect; ++s) {
        const kv::StructEntry e = entry(a, section(a, s).first());
        // Tested before nainv is raised, so the count does not pass the table's limit.
        if (workin::nainv >= kv::ExtRecord::kMaxRecords) {
          workch::errtxt = " Out of space for Special Structures";
          return Step::error_exit;
        }
        const int32_t k = ++workin::nainv;
        kv::ExtRecord r(kvr_constants::lcainv, k);
        r.size() = e.size();
        r.form() = kv::ExtRecord::kDiagonal;
        r.first() = workdp::kwtao + before + 1;
        r.index() = r.groupsdf() = 0;
        // Links the section's entry to its new record; the minus sign tells a record number from
        // an ordinary model code.
        e.model() = -k;
        record_name(k) = record_name(1);
        dispersion(e);
        before += e.size();
        if (facode::debug)
          units::write_line(workin::dvmdlu, list(s) + list(r.size()) + list(r.form()) + list(r.first()));
      }
    }
  }
  return Step::next;
}

}  // namespace kv::setup
