// The records of an analysis cycle: one XML Iteration record per pass (the
// first opens the Convergence element that the loop closes), the XML
// InformationCriteria record, and the LogL history across the cycles of a
// !CYCLE run with its local peaks.
//
// Reads the cycle's LogL base, record count, BIC and parameter count; the
// history lives in workdp::baselogl / prevlogl, alphacommon::prevcyclestr
// and facode::pcycle from one cycle to the next.
#include "analysis/aiwork.h"
#include "foundation/blocks/aixml.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/units.h"
#include "foundation/xmlwriter.h"

namespace kv::analysis {

void AnalysisCycle::xmlitrn() {
  if (!aixml::xmlout) return;
  if (xml_records == 0) aixml::xmla("Convergence", "open");
  ++xml_records;
  aixml::xmla("Iteration", "open");
  if (workin::submod > 0) aixml::xmli("Submodel", workin::submod);
  aixml::xmli("ItrtnNumber", workin::nit);
  aixml::xmlr("REML_LogL", workdp::loglik + base, false);
  aixml::xmli("NEDF", workin::nedf);
  aixml::xmla("Iteration", "close");
}

void AnalysisCycle::xmlic() {
  aixml::xmla("InformationCriteria", "open");
  aixml::xmlr("Akaike", workdp::se, false);
  aixml::xmlr("Bayesian", bic, false);
  aixml::xmli("ParameterCount", npar);
  aixml::xmla("InformationCriteria", "close");
}

void AnalysisCycle::snprof() {
  const double L = workdp::loglik;
  double& B = workdp::baselogl;
  double& P = workdp::prevlogl;
  const double up = static_cast<double>(1.4f), down = static_cast<double>(1.3f);
  const bool last = facode::icycle == facode::ncycle;
  auto peak_line = [&] {
    kv::units::write_line(kv::units::kListing,
                          " Local CYCLE LogL Peak at CYCLE:" + kv::ffmt::I(facode::pcycle, 5) + " " +
                              std::string(alphacommon::prevcyclestr.trimmed()) + " LogL:" +
                              kv::ffmt::F(P, 9, 2) + " Deviance:" + kv::ffmt::F(2.0 * (P - B), 8, 2));
  };
  if (B >= L && workch::errtxt == "LogL Converged") {
    B = L;
    P = L;
  } else if (L > P && L > B + up) {
    P = L;
    alphacommon::prevcyclestr = alphacommon::cyclestr;
    facode::pcycle = facode::icycle;
    if (last) peak_line();
  } else if (P > B + down && (L < B + up || last)) {
    peak_line();
    P = B;
  }
}

}  // namespace kv::analysis
