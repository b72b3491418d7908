// The Wald F table and its notes; see waldtable.h.  Reads workin (nfactp,
// neq, neqdf, nedf, kenwrd, kenadj, typeiii, submod, dvmdlu, distbn, link),
// workdp (aiopt, sigma2, lxbase), facode::inter and the term names; writes
// smllcm::yssqu.
#include "report/waldtable.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/blocks/aixml.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/probability.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "foundation/xmlwriter.h"
#include "report/aidrpt.h"
#include "report/marginality.h"
#include "report/wald.h"

namespace kv::wald {
namespace {

namespace units = kv::units;
namespace f = kv::ffmt;

// A blank field of w characters with text placed from column c.
std::string field(int w, int c = 1, std::string_view text = {}) {
  // The result is w characters whatever the text: what would run past the end is dropped, so
  // field(8, 5, "NA") gives four blanks, NA and two blanks. The fixed width keeps the columns of
  // the rows cut from these fields aligned.
  std::string s(size_t(w), ' ');
  for (size_t i = 0; i < text.size() && c - 1 + i < s.size(); ++i) s[c - 1 + i] = text[i];
  return s;
}

// A statistic in F9.2, or E9.2 when it passes 99999.
std::string stat(double v) { return v <= 99999.0 ? f::F(v, 9, 2) : f::E(v, 9, 2); }

// Text that is all blank comes back empty, which is how the XML output recognises a column with
// nothing in it.
std::string trimmed(std::string_view s) {
  const size_t b = s.find_first_not_of(' ');
  return b == std::string_view::npos ? std::string() : std::string(kv::rtrim(s.substr(b)));
}

// An earlier term (in equation order) is an interaction that contains term k's factors.
bool inside_interaction(int32_t k) {
  // The view has at least one element, even when there are no terms.
  kv::IntView word = workin::neword.view().sub(1, std::max(workin::nfactp, 1));
  const std::vector<FactorSet> sets = factor_sets(k, word);
  // The sets count from 0 and the terms from 1.
  const FactorSet& s = sets[size_t(k - 1)];
  if (s.empty()) return false;
  // Only a strictly larger set counts: an earlier term with the same factors as term k does not
  // make it marginal.
  for (int32_t j = 1; j < k; ++j)
    if (s.within(sets[size_t(j - 1)]) && !(s == sets[size_t(j - 1)])) return true;
  return false;
}

}  // namespace

// Terms are taken from last to first, each row built as fixed-width fields that the listing,
// screen, XML and log share. It must run after zkvaovcalc, which fills the F table and may divide
// smllcm::yssqu by the numerator df and scale to get F-inc; here yssqu is overwritten with the
// finished F-inc.
void wald_table(AidrptArgs& a) {
  const int32_t nt = workin::nfactp;
  const bool ddf = workin::kenwrd > 0, con = workin::typeiii > 0;
  aixml::xmla("WaldFstats", "open");
  const char* heads[] = {"NumDF              F-inc  ", "NumDF     DenDF    F-inc            P-inc",
                         "NumDF              F-inc    F-con", "NumDF    DenDF_con F-inc    F-con M P-con"};
  units::write_line(units::kListing, "");
  units::write_line(units::kListing, std::string(35, ' ') + "Wald F statistics");
  units::write_line(units::kListing,
                    std::string(5, ' ') + "Source of Variation" + std::string(11, ' ') + heads[(con ? 2 : 0) + (ddf ? 1 : 0)]);
  const int64_t o = a.ddf;
  // Equation positions are counted back from the end, so e must drop by the size of each term,
  // including those not printed, before any later test skips the term. Otherwise all terms before
  // it would be given the wrong rows.
  int64_t e = workin::neq;
  for (int32_t k = nt; k >= 1; --k) {
    const int32_t levels = smllcm::rlevel(k);
    if (levels <= 0) continue;
    const int64_t last = e;
    e -= levels;
    // A missing submodel or size code reads as 0, which lets the term through.
    const int32_t sub = a.submodel.size() >= k ? a.submodel(k) : 0;
    const int32_t z = a.sizecode.size() >= k ? a.sizecode(k) : 0;
    const int32_t numdf = smllcm::noeff(k);
    // Besides terms with a size code or of another submodel, this leaves out terms that end beyond
    // neqdf.
    if (z != 0 || !(sub <= 0 || sub == workin::submod) || last > workin::neqdf) continue;
    const int32_t word = workin::neword(k);
    const std::string name(alphacommon::factor(word).view());
    // A fixed term whose equations were all found singular (aliased with
    // the terms before it, or a covariate whose scale the elimination
    // cannot tell from zero) has no test; it is shown, so that it does not
    // silently drop out of the model.
    if (numdf <= 0) {
      const std::string row = f::I(word, 4) + " " + name.substr(0, 30) + f::I(0, 5) +
                              "  singular: no estimable effect, not tested";
      units::write_line(units::kListing, row);
      units::write_line(units::kScreen, row);
      continue;
    }

    // Denominator df; the P value uses the df printed.
    std::string dtext = field(12), ftext = field(20), ctext = field(12), mtext = field(4), ptext = field(8);
    // These defaults stand when no denominator df is wanted: F is not rescaled, and d = 0
    // suppresses the P value.
    double lambda = 1.0, d = 0.0;
    if (ddf) {
      // Each term has a pair of words from o on: the F multiplier at o + 2k - 2 and the df at o +
      // 2k - 1. For k = 3 they are o + 4 and o + 5.
      const double stored = o > 0 ? a.x(o + 2 * k - 1) : 0.0;
      // The df is capped at the residual df: a stored 57.3 with nedf = 50 prints as 50.0.
      d = std::min(stored, static_cast<double>(workin::nedf));
      if (d > 0.0) {
        dtext = field(12, 1, f::F(d, 10, 1));
        lambda = a.x(o + 2 * k - 2);
      } else {
        dtext = field(12, 7, "NA");
        ptext = field(8, 5, "NA");
        d = 0.0;
      }
    }
    // F-inc is the second column of the F table, hence the offset nt.
    const double fi = lambda * a.waldstats(int64_t{nt} + k);
    smllcm::yssqu(k) = fi;
    // F-inc becomes NA and the other test columns blank, but a DenDF already set is still shown.
    if (workdp::aiopt(5) >= 4) {
      ftext = field(20, 5, "NA");
      ctext = field(12);
      mtext = field(4);
      ptext = field(8);
    } else {
      double g = 0.0, pstat = 0.0;
      if (con) {
        mtext = field(4, 1, ".");
        ctext = field(12, 6, "NA");
        if (ddf) ptext = field(8, 5, "NA");
        if (workin::typeiii < nt) {
          // The statistic is formed here from the dense inverse. With last = 10 and levels = 3 the
          // rows are 8 to 10. A term short of full rank inside an earlier interaction is left at g
          // = 0 and so prints NA.
          if (!(numdf < levels && inside_interaction(k)))
            g = aotss(a.x.sub(workdp::lxbase, a.x.size() - workdp::lxbase + 1), static_cast<int32_t>(last - levels + 1),
                      levels, numdf);
        } else {
          g = a.waldstats(k);
        }
        if (g > 0.0) {
          // Changes the divisor from sigma2 to a.scale, with a zero scale taken as 1, and applies
          // the same multiplier as F-inc.
          g = lambda * workdp::sigma2 * g / (a.scale != 0.0 ? a.scale : 1.0);
          // Code 1 prints as A, 2 as B; without a positive code the dot stays.
          if (facode::inter(1, word) != -8 && a.margin.size() >= k && a.margin(k) > 0)
            mtext = field(4, 1, std::string(1, static_cast<char>(a.margin(k) + 64)));
          ctext = field(12, 1, stat(g));
          pstat = g;
        }
      } else if (ddf) {
        // Without conditional tests the column is P-inc.
        pstat = fi;
      }
      if (pstat > 0.0 && d > 0.0) {
        const double p = 1.0 - fish(pstat, numdf, d);
        // The limit is the single-precision 0.001, slightly above the double, so a p of exactly
        // 0.001 prints as <.001.
        ptext = field(8, 1, p >= static_cast<double>(0.001f) ? f::F(p, 6, 3) : " <.001");
      }
      ftext = field(20, 1, stat(fi));
    }
    // The cuts must match the field widths: NA placed at column 7 of dtext survives the cut to 10.
    const std::string row = f::I(word, 4) + " " + name.substr(0, 30) + f::I(numdf, 5) + dtext.substr(0, 10) +
                            ftext.substr(0, 9) + ctext.substr(0, 10) + mtext.substr(0, 1) + ptext.substr(0, 6);
    units::write_line(units::kListing, row);
    units::write_line(units::kScreen, row);
    if (aixml::xmlout) {
      aixml::xmla("WaldFtest", "open");
      aixml::xmli("FactorNumber", word);
      aixml::xmla("ModelTerm", trimmed(name));
      aixml::xmli("NumDF", numdf);
      // Blank columns produce no element, while F-inc is never blank here.
      if (!trimmed(dtext).empty()) aixml::xmla("DenDF", trimmed(dtext));
      aixml::xmla("F-inc", trimmed(ftext));
      if (!trimmed(ctext).empty()) aixml::xmla("F-con", trimmed(ctext));
      if (!trimmed(mtext).empty()) aixml::xmla("MarginFlag", trimmed(mtext));
      if (!trimmed(ptext).empty()) aixml::xmla("Probability", trimmed(ptext));
      aixml::xmla("WaldFtest", "close");
    }
    if (workin::dvmdlu == units::kLog && ddf && o > 0)
      units::write_line(units::kLog, " VKA " + name.substr(0, 30) + f::I(numdf, 5) + dtext.substr(0, 10) +
                                         ftext.substr(0, 9) + ctext.substr(0, 10) + mtext.substr(0, 1) +
                                         ptext.substr(0, 6) + f::F(lambda, 6, 3) + f::G(a.x(o + 2 * k - 1), 12, 4));
    // The blank line follows term numbers divisible by 5, not every fifth row printed; a skipped
    // term 5 leaves no gap.
    if (k % 5 == 0) units::write_line(units::kListing, "");
  }
  aixml::xmla("WaldFstats", "close");
}

// The flags are read as zkvaovcalc left them, so the DenDF note disappears when it has reset
// kenwrd to 0.
void wald_notes(AidrptArgs&) {
  if (workin::kenwrd > 0) {
    const std::string words = " numerical algebraic";
    // Method 1 gives offset 1, "numerical"; method 6 gives offset 11, "algebraic", which ends
    // exactly at the 20th character. Larger codes give blanks.
    const size_t at = size_t(2 * workin::kenwrd - 1);
    const std::string w = at + 9 <= words.size() ? words.substr(at, 9) : std::string(9, ' ');
    units::write_line(units::kListing, " Notice: The DenDF values are calculated ignoring fixed/boundary/singular");
    units::write_line(units::kListing, std::string(13, ' ') + "variance parameters using " + w + " derivatives.");
  }
  if (workin::typeiii > 0)
    units::write_line(units::kListing, std::string(9, ' ') + "F_con is not adjusted for following dependent terms.");
  if (workin::kenadj > 0)
    units::write_line(units::kListing,
                      std::string(9, ' ') + "F-values are adjusted to account for uncertainty in variance parameters");
  if (workin::distbn > 1 || workin::link > 1) {
    units::write_line(units::kListing, "");
    units::write_line(units::kListing,
                      " Warning: These Wald F statistics are based on the working variable and are not");
    units::write_line(units::kListing,
                      std::string(9, ' ') + " equivalent to an Analysis of Deviance. Standard errors are scaled by");
    units::write_line(units::kListing,
                      std::string(9, ' ') + " the residual variance of the working variable, not the residual deviance.");
  }
}

}  // namespace kv::wald
