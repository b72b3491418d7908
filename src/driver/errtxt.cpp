// Fault codes to error texts, and the error report.
//
// Reads for the report: alphacommon::line with facode::actuallineln (the
// last job line read), alphacommon::ylabel with facode::lenylb, the option
// string alphacommon::binfle, the factor table and facode::gammas.
#include "driver/errtxt.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workin.h"
#include "foundation/faultcodes.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/printable.h"
#include "foundation/text.h"
#include "foundation/units.h"

namespace {

namespace units = kv::units;
using kv::ffmt::I;

bool in(int32_t c, int32_t lo, int32_t hi) { return c >= lo && c <= hi; }

// " " item1 " " item2 ...
std::string text_line(std::string_view a, std::string_view b = {}, bool two = false) {
  // The flag, not an empty b, decides whether a second item is written: with two set, an empty b
  // still leaves its separating blank at the end of the line.
  std::string s = " " + std::string(a);
  if (two) s += " " + std::string(b);
  return s;
}

// Label right-aligned in 8 columns, six integers of 11 columns a line.
void integer_table(int u, std::string_view label, const kv::IntView& xi, int64_t start, int64_t count) {
  std::string s = kv::ffmt::A(label, 8);
  int on_line = 0;
  // A full line is flushed only when a further value arrives, so 6 values give one line with no
  // empty one after it, and 7 give a second line holding one value under the first column. A count
  // of zero still writes the label alone.
  for (int64_t i = 0; i < count; ++i) {
    if (on_line == 6) {
      units::write_line(u, s);
      s = std::string(8, ' ');
      on_line = 0;
    }
    const int64_t p = start + i;  // counted from 0
    // A position outside the workspace prints as 0 instead of being read, so a table that was only
    // partly set up can still be dumped.
    const int32_t v = (p >= 0 && p < xi.size()) ? xi.data()[p] : 0;
    s += I(v, 11);
    ++on_line;
  }
  units::write_line(u, s);
}

void banner(int u, int32_t code, std::string_view errtxt) {
  const std::string stars = " ******* ******* *******";
  units::write_line(u, "");
  units::write_line(u, stars + "  Dump of Model structures " + stars);
  units::write_line(u, " Fault: [" + kv::ffmt::I0(code) + "] " + std::string(kv::rtrim(errtxt)));
}

std::string last_line_read() {
  // actuallineln stands one past the last character in use: 13 means 12 characters. At 0 or 1
  // there is no line to show and the result is empty.
  const int32_t n = facode::actuallineln - 1;
  // Shown escaped: the line may come from a damaged or binary file.
  return n >= 1 ? kv::printable(alphacommon::line.sub(1, n), size_t(n)) : std::string();
}

void dump(int u, const ModelDump& d) {
  units::write_line(u, text_line(" Last line read was: ", last_line_read(), true));

  if (d.factsw == -1) {
    units::write_line(u, "  Currently defined structures, COLS and LEVELS");
    if (facode::nfact < 1) units::write_line(u, "");
    // The second bound keeps the loop inside the factor table even if nfact exceeds its size.
    for (int32_t i = 1; i <= facode::nfact && i <= kv::kMaxFactors; ++i) {
      std::string name(alphacommon::factor(i).sub(1, 31));
      std::string s = I(i, 4) + " " + name + I(facode::nlev(i), 5) + I(facode::flevel(i), 6);
      for (int k = 1; k <= 4; ++k) s += I(facode::inter(k, i), 6);
      units::write_line(u, s + "    ");
    }
  }

  // A length below 1 means no job name is set yet; the option string is then printed after two
  // blanks.
  const int32_t lb = facode::lenylb;
  units::write_line(u, text_line(lb >= 1 ? alphacommon::ylabel.sub(1, lb) : std::string_view(),
                                 kv::rtrim(alphacommon::binfle.sub(1, 38)), true));

  if (d.nfactp > 0) {
    units::write_line(u, "  Model specification:  TERM LEVELS GAMMAS");
    for (int32_t i = 1; i <= d.nfactp; ++i) {
      // Term i of the model points to entry k of the factor table, which supplies the name. Terms
      // without a valid entry, or beyond the end of neword, are skipped.
      const int32_t k = i <= d.neword.size() ? d.neword(i) : 0;
      if (k <= 0 || k > kv::kMaxFactors) continue;
      const int32_t lev = i <= d.rlevel.size() ? d.rlevel(i) : 0;
      std::string s = " " + std::string(alphacommon::factor(k).sub(1, 32)) + I(lev, 9);
      // The parameter is looked up by term number i, not by factor entry k.
      const double g = i <= kv::kMaxGammas ? facode::gammas(i) : 0.0;
      // A zero parameter leaves its columns off the line; a NaN is still printed, so a numerical
      // breakdown shows in the report.
      if (g != 0.0 || std::isnan(g)) s += kv::ffmt::F(g, 10, 3) + " [" + I(i, 3) + "]";
      units::write_line(u, s);
    }
  }

  // The section line goes to the screen, whichever pass this is.
  units::write_line(units::kScreen,
                    kv::ffmt::list(d.nsect) + kv::ffmt::list(u) + kv::ffmt::list(d.ksect));

  // Four sections make 12 integers, printed as two lines of six. The 3LL does the product in 64
  // bits.
  if (d.nsect > 0) integer_table(u, "SECTIONS", d.xi, d.ksect, 3LL * d.nsect);
  if (d.typesw > 0) integer_table(u, "TYPE", d.xi, d.tyfact, d.nfactp);
  if (d.nstruc > 0) {
    // The first structure record is shown whatever it holds; later ones only if their first
    // integer is positive. At most seven leading integers of a record appear, however long lstruc
    // is.
    integer_table(u, "STRUCT", d.xi, d.kstruc, 7);
    for (int32_t r = 2; r <= d.nstruc; ++r) {
      // Record r starts r - 1 record lengths after the table start: with kstruc 100 and lstruc 20,
      // record 3 starts at 140. The cast widens the product before it can overflow.
      const int64_t start = d.kstruc + static_cast<int64_t>(r - 1) * d.lstruc;
      const int32_t first = (start >= 0 && start < d.xi.size()) ? d.xi.data()[start] : 0;
      if (first > 0) integer_table(u, "", d.xi, start, 7);
    }
  }

  units::write_line(u, I(facode::nfact, 5) + " factors defined [max" + I(kv::kMaxFactors, 4) + "].");
  units::write_line(u, I(d.ngamma, 5) + " variance parameters [max" + I(kv::kMaxGammas, 4) + "]." +
                           I(d.nainv, 4) + " special structures");

  if (d.nfrstg > 0) {
    // The remainder strips the mark that nfrstg may carry: the mark plus 5 gives 5. If nothing
    // remains, f is 0 and only the heading is written.
    const int32_t f = d.nfrstg % workin::kFirstRandomMark;
    const int32_t g = d.ngamma;
    units::write_line(u, " Final parameter values [" + I(f, 3) + ":" + I(g, 4) + "]");
    if (g >= f && f >= 1) {
      std::string s(12, ' ');
      // The first line takes three values after 12 blanks, later lines seven after 2 blanks.
      // Parameters 1 to 12 thus print as lines of 3, 7 and 2.
      int on_line = 0, per_line = 3;
      for (int32_t i = f; i <= g && i <= kv::kMaxGammas; ++i) {
        if (on_line == per_line) {
          units::write_line(u, s);
          s = std::string(2, ' ');
          on_line = 0;
          per_line = 7;
        }
        s += kv::ffmt::G(facode::gammas(i), 12, 5);
        ++on_line;
      }
      units::write_line(u, s);
    }
  }

  units::write_line(u, text_line(" Last line read was: ", last_line_read(), true));
}

}  // namespace

// The first match wins, so a test for a single code must stay above the range that contains it.
// For instance, 3015 has its own text only because it is tested before the range from 3000; 3500
// falls through to that range.
std::string_view error_text_of(int32_t c) {
  // From the largest bounds down, as the table is laid out.
  if (c >= 300001) return "Invalid Poisson data";
  if (c >= 200001) return "Invalid binary data";
  if (c >= 100001) return "Out of memory absorbing";
  // The ordering method and the steps this build lacks: say so, not "memory".
  if (c == fault::kNoMetis) return "MeTis routines not available";
  // These codes are compared one by one ahead of the lower ranges, which would otherwise give them
  // a text about some other failure.
  for (const int32_t missing : {fault::kNoWva, fault::kNoModelterm, fault::kNoPra, fault::kNoRie, fault::kNoGiua,
                                fault::kNoGiud, fault::kNoWvr, fault::kNoEm, fault::kNoVcm})
    if (c == missing) return "A step of the fit is not available in this build";
  if (c >= 3901) return "Failed forming R scores: Increase memory?";
  if (c == 3015) return "XFA structures can only be used cross I for now";
  if (c == 3020) return "Error on 3-way structure having a reduced rank XFA term";
  if (c == 3123) return "Failed forming G scores: GRM matrix size mismatch?";
  if (c >= 3000) return "Failed forming G scores: Increase memory?";
  if (c == 2130) return "No or Negative residual variation";
  if (c >= 2001) return "PROGRAM failed in AIDGGI";
  // This covers 1026 to 2000; the next two tests split the rest into 1006 to 1025 and 1001 to
  // 1005.
  if (c >= 1026) return "Failed absorbing C matrix";
  if (c >= 1006) return "Variance structure is not positive definite";
  if (c >= 1001) return "Correlation structure is not positive definite";
  if (c == 999) return "IEEE_NAN numeric processing error: send job to QRN";
  if (c >= 500) return "Kavrel failed in ABSorption: Send job to QRN";
  if (c >= 400) return "Kavrel failed in AIABS: Increase memory?";
  if (c == 315) return "Kavrel failed to form XFA factors (XXF)";
  if (c == 333) return "Kavrel failed to build MME (XXG)";
  if (c >= 300) return "Kavrel failed while processing the Pedigree";
  if (c == 280) return "Residual Variance is Zero";
  if (c >= 130) return "PROGRAMMING error AIXDWX";
  if (c >= 111) return "PROGRAMMING error ZKVVRW (aigetr)";
  if (c >= 101) return "PROGRAMMING error";
  if (c == 88) return "Workspace over subscribed. Reduce initial allocation 1-5%.";
  if (c == 95) return "Insufficient submodels for !RBGIBBS";
  if (c >= 51) return "Prediction error";
  if (c == 44) return "Variance structure does not match data";
  if (c == 9) return "Increase workspace or restructure the model";
  // By now 9 and 44 have been answered, so they keep their own texts although they lie inside this
  // range.
  if (in(c, 7, 50)) return "Failed ordering equations. Increase workspace";
  if (c == 6) return "Insufficient workspace.";
  if (c == 5) return "Inconsistent correlated factors";
  if (c == 4) return "Failed to process MYOWNGDG files";
  if (c == 3) return "Negative Sum of Squares";
  if (c == 2) return "Pedigree factor has wrong size";
  // What is left is code 1, zero and negative codes.
  return "Convergence Failed";
}

void seterrtxt(int32_t code, kv::Text<120>& errtxt) {
  errtxt.set_sub(1, 60, error_text_of(code));
  if (code == 3020) {
    units::write_line(units::kListing, " A 3-way structure involving a reduced rank XFA term");
    units::write_line(units::kListing,
                      std::string(9, ' ') + "must have the XFA term first (or last); if an NRM/GRM term");
    // The byte 0xED stands where the letter i would be, as this line has always read.
    units::write_line(units::kListing,
                      std::string(9, ' ') + "\xED" + "s also involved, it must be last (or first).");
  }
}

void prterrtxt(int32_t code, std::string_view errtxt, const ModelDump& d) {
  // The length is limited first, so a text shorter than 60 characters is taken whole.
  const std::string_view text = errtxt.substr(0, std::min<size_t>(60, errtxt.size()));
  std::string padded(text);
  padded.resize(60, ' ');
  units::write_line(units::kScreen, " " + padded);
  zkverror("", units::kListing);
  zkverror("", units::kScreen);
  banner(units::kListing, code, text);
  // With a zero or negative code the screen gets no banner, though the listing does; the dump
  // below goes to both.
  if (code > 0) banner(units::kScreen, code, text);
  // Each pass also writes the section line to the screen, so it appears there twice.
  dump(units::kScreen, d);
  dump(units::kListing, d);
}

ModelDump model_dump(kv::IntView xi) {
  ModelDump d;
  d.nfactp = workin::nfactp;
  d.rlevel = smllcm::rlevel.view();
  d.neword = workin::neword.view();
  d.ksect = workin::ksect;
  d.nsect = workin::nsect;
  d.xi = xi;
  d.tyfact = workin::tyfact;
  // Zero suppresses the TYPE line, while factsw at -1 below turns the factor table on.
  d.typesw = 0;
  d.lstruc = workin::lstruc;
  d.kstruc = workin::kstruc;
  d.nstruc = workin::nstruc;
  d.nainv = workin::nainv;
  d.ngamma = workin::ngamma;
  // Copied with any mark still in it; dump takes the remainder.
  d.nfrstg = workin::nfrstg;
  d.factsw = -1;
  return d;
}
