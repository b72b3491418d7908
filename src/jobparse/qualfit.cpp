// Qualifiers for fitting, tests, model options and graphics that need more
// than one assignment.  Called by the two passes of aidlqual; each records
// settings only, for the set-up, the analysis driver and the graphics.
#include "jobparse/qualfit.h"

#include <algorithm>
#include <string>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/ffmt.h"
#include "foundation/optslots.h"
#include "foundation/units.h"
#include "jobparse/readers.h"

namespace qualfit {

namespace {

namespace units = kv::units;

// The same size as the slot arrays in Axis below, so an index clamped to 1..25 stays inside them.
constexpr int32_t kPlotSlots = 25;

kv::JobLine& line() { return alphacommon::line; }

// The listing, and the screen log where the message also goes.
void listing_and_log(const std::string& s) {
  units::write_line(units::kListing, s);
  units::write_line(workin::dvmdlu, s);
}

// The literal holds two spellings of n characters each, such as "!PS!ps" with n = 3; bare is the
// value for a qualifier written without a number.
int32_t opt(std::string_view literal, int32_t n, int32_t bare) {
  return aioptions::option(literal, n, bare);
}

}  // namespace

int32_t option_text(std::string_view literal, int32_t n, int32_t deflt, kv::Text<80>& text) {
  // The reader keeps 24 characters of a text; the line before the call
  // holds all of it.
  const kv::JobLine before = line();
  kv::Text<24> head;
  int32_t len = 0;
  aioptions::OptionArgs args;
  args.str = &head;
  args.lenout = &len;
  const int32_t r = aioptions::option(literal, n, deflt, args);
  // Without a text argument the caller's string is untouched, so a file name read earlier
  // survives.
  if (len == 0) return r;
  if (len <= 24) {
    text = head.view().substr(0, static_cast<size_t>(std::max(len, 0)));
    return r;
  }
  // The text ends at the last character the reader blanked, or just
  // before it when that is the closing quote.
  int32_t last = 0;
  // Comparing the saved line with the blanked one, from the right, finds where the consumed text
  // ended.
  for (int32_t i = kv::kJobLineLength; i >= 1 && last == 0; --i)
    if (before[i] != line()[i]) last = i;
  std::string t(before.sub(last - len + 1, last));
  // The first 24 characters decide between the two endings. With len = 30 and last = 50 the text
  // is 21..50, or 20..49 when column 50 holds the closing quote.
  if (t.compare(0, 24, head.view()) != 0) t = std::string(before.sub(last - len, last - 1));
  text = t;
  return r;
}

void continue_data_line() {
  // Where "!CON" stood before it was read: «!CONTINUE 0» cancels.
  const int32_t pcon = line().index("!CON");
  // The first nonzero result wins, and later qualifiers are then not read here. The value, not the
  // qualifier's name, picks the flags below: 2 sets usetsv, 3 sets usetrsv.
  int32_t r = option_text("!TSV!tsv", 4, 2, workch::rsvfile);
  if (r == 0) r = option_text("!MSV!msv", 4, 3, workch::rsvfile);
  if (r == 0) r = option_text("!CON!con", 4, 1, workch::rsvfile);
  if (r > 0) {
    worklg::restrt = true;
    worklg::usetsv = r == 2;
    worklg::usetrsv = r == 3;
  } else if (pcon > 1) {
    worklg::restrt = false;
  }
}

// Unlike the data-line routine, this reads both qualifiers and only ever sets flags. The bare
// values 2 and 3 pass the tests; smaller numbers change no flag, though a file name given with
// them is still stored.
void tsv_msv() {
  if (option_text("!TSV!tsv", 4, 2, workch::rsvfile) > 1) {
    worklg::restrt = true;
    worklg::usetsv = true;
  }
  if (option_text("!MSV!msv", 4, 3, workch::rsvfile) > 2) {
    worklg::restrt = true;
    worklg::usetrsv = true;
  }
}

bool spline_data_line() {
  const int32_t r = opt("!SPL!spl", 4, 100);
  if (r <= 0) return true;
  // Stored before the range test, so a rejected value such as the bare 100 remains here after the
  // false return.
  workdp::splstp(3) = r;
  if (workin::brief <= 0) {
    const std::string ten(10, ' ');
    listing_and_log(" Warning: The !SPLINE qualifier was redefined in 2001.");
    listing_and_log(ten + "It must appear on a separate line to explicitly set  knot points");
    listing_and_log(ten + "e.g.  !SPLINE spl(X,5) 1 3 5 7 9");
    listing_and_log(ten + "Use !KNOTS to specify the general maximum number of knot points");
  }
  if (r < 10000) return false;
  if (workin::brief <= 0)
    units::write_line(units::kListing,
                      " Notice: The SPLINE resolution reset to RANGE/" + kv::ffmt::I0(r));
  return true;
}

void request_plot_option() {
  if (facode::icycle != 1) return;
  // A full option string has no blank, index gives 0, and nothing is written.
  const int32_t b = alphacommon::cloption.index(" ");
  if (b > 0) alphacommon::cloption[b] = 'J';
}

void jo_data_line() {
  const int32_t r = opt("!JO!jo", 3, 1);
  workin::nxyplt = 1;
  if (r != 1) {
    // Any value but 1, zero included, goes into slot 1 as it stands; 1 needs an axis in that slot,
    // else it becomes a plot request through the option string.
    workin::plotj(1) = r;
  } else if (workin::plotx(1) + workin::ploty(1) + workin::plotg(1) != 0) {
    workin::plotj(1) = 1;
  } else {
    workin::plotj(1) = 0;
    request_plot_option();
  }
}

void plots() {
  int32_t n = std::clamp(workin::nxyplt, 1, kPlotSlots);
  // Advance only past a slot in use: with slot 3 filled n becomes 4, while an empty slot 3 is used
  // again. At 25 there is no further slot, so new values overwrite the last one.
  if (workin::plotx(n) + workin::ploty(n) + workin::plotg(n) + workin::plotj(n) > 0)
    n = std::min(n + 1, kPlotSlots);
  workin::nxyplt = n;

  struct Axis {
    const char* guard;
    const char* literal;
    int32_t bare;
    kv::Fixed1<int32_t, 25>& slots;
  };
  // !J must come last, because its test below reads the X, Y and G values just stored in the same
  // slot.
  const Axis axes[] = {{"!X", "!X!x", 0, workin::plotx},
                       {"!Y", "!Y!y", 0, workin::ploty},
                       {"!G", "!G!g", 0, workin::plotg},
                       {"!J", "!J!j", 1, workin::plotj}};
  for (const Axis& a : axes) {
    // Skipping an absent axis keeps its stored value and avoids a false "ignored" notice.
    if (line().index(a.guard) == 0) continue;
    const int32_t r = opt(a.literal, 2, a.bare);
    a.slots(n) = r;
    if (r == 0)
      units::write_line(units::kListing,
                        std::string(" Notice: ") + a.guard + " (plotting) qualifier ignored.");
    // Comparing addresses singles out the !J entry of the table.
    if (&a.slots == &workin::plotj && workin::plotj(n) == 1 &&
        workin::plotx(n) + workin::ploty(n) + workin::plotg(n) == 0) {
      workin::plotj(n) = 0;
      request_plot_option();
    }
  }
}

void adj_reconcile() {
  // Only a negative value is carried across, and only into a side that is zero: t = -2.0 with
  // dfadj 0 gives dfadj -2. When both are nonzero they stay as they are. The cast drops fractions,
  // so -0.5 gives 0.
  const double t = workdp::optvec(optslot::kDfAdjust);
  if (t < 0.0 && workin::dfadj == 0) workin::dfadj = static_cast<int32_t>(t);
  if (t == 0.0 && workin::dfadj < 0) workdp::optvec(optslot::kDfAdjust) = workin::dfadj;
}

void bend_explanation() {
  if (workdp::aiopt(optslot::kBend) != 9) return;
  // Reset before the brief test, so that suppressing the explanation does not change the setting.
  workdp::aiopt(optslot::kBend) = 1;
  if (workin::brief > 0) return;
  const std::string ten(10, ' ');
  units::write_line(units::kListing,
                    " Warning: The !BEND qualifier controls the strategy used when");
  units::write_line(units::kListing, ten + "updated US and CORG? matrices are not positive definite");
  units::write_line(units::kListing, ten + "but !GP requires they be.");
  units::write_line(units::kListing, ten + "!BEND 1   bends the update only.");
  units::write_line(units::kListing,
                    ten + "!BEND 2   bends the update and then shrinks toward previous");
}

void graphdrvr() {
  // A later driver overrides an earlier one; EPS is taken after PNG.
  struct Driver {
    const char* literal;
    int32_t n;
    int32_t bare;
  };
  static constexpr Driver drivers[] = {
      {"!PS!ps", 3, 2}, {"!BMP!bmp", 4, 6}, {"!PNG!png", 4, 21}, {"!EPS!eps", 4, 22},
      {"!WMF!wmf", 4, 11}};
  for (const Driver& d : drivers)
    if (opt(d.literal, d.n, d.bare) == d.bare) facode::gphdrvr = d.bare;
  // Read last, so it overrides the table: a bare !HPG gives driver 1, a value above 1 gives 12.
  const int32_t r = opt("!HPG!hpg", 4, 1);
  if (r > 1) facode::gphdrvr = 12;
  else if (r == 1) facode::gphdrvr = 1;
}

}  // namespace qualfit
