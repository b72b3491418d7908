// form_model: the dispatch of the structure formation on a component's model
// code, the size of its correlation part and its dimension.
//
// Each model family is one case that calls its model routine; the routine
// also makes the fall-backs of its table row (a model rewrites words 2 and
// 3 and returns kReprocess).  Codes without a model (4, above 15) are
// refused with 1000 + the code.
#include "covmodels/armodels.h"
#include "covmodels/chol.h"
#include "covmodels/coru.h"
#include "covmodels/distance.h"
#include "covmodels/fa.h"
#include "covmodels/own.h"
#include "covmodels/sar.h"
#include "covmodels/usmodels.h"
#include "covmodels/vsfmodel.h"
#include "covmodels/xfa.h"

namespace covmodels {

void become_identity(Component& comp) {
  kv::StructEntry e = comp.e;
  const int32_t keep = comp.p - comp.r;
  e.model() = 0;
  e.npar() = keep > 0 ? keep : 0;
  if (keep <= 0) {
    e.first() = 0;
    e.ncorr() = 0;
    e.option() = 0;
  } else if (comp.j >= 1) {
    e.first() = comp.j + comp.r;
  }
}

int32_t form_model(VsfArgs& a, Component& comp, Blocks& blocks) {
  const int32_t c = comp.c;
  if (c <= 0) {
    if (comp.p > 1) return 1000 + c;
    return form_identity(a, comp, blocks);
  }
  switch (c) {
    case 1:  // AR1, AR2, AR3; other orders and small q fall back to AR1; AR1 of q = 1 to ID
      return form_ar(a, comp, blocks);
    case 2:  // MA1, MA2
    case 3:  // ARMA(1,1)
      return form_ma(a, comp, blocks);
    case 4:
      return 1004;
    case 5:  // CORU, CORB, CORG and their heterogeneous forms
      return form_cor(a, comp, blocks);
    case 6:  // distance-based models
      return form_distance(a, comp, blocks);
    case 7:  // OWN
      return form_own(a, comp, blocks);
    case 8:
      return form_diag(a, comp, blocks);
    case 9:   // US
      return form_us(a, comp, blocks);
    case 10:  // FA   (q = 1: identity with one parameter)
    case 13:  // FACV (q = 1: identity with one parameter)
      return form_fa(a, comp, blocks);
    case 11:  // CHOL (q = 1: identity)
      return form_chol(a, comp, blocks);
    case 12:  // ANTE (q = 1: identity)
      return form_ante(a, comp, blocks);
    case 14:
      // SAR and SAR2; more correlation parameters form no model: an identity
      // at dimension 1, otherwise the component cannot be formed.
      if (comp.r > 2) {
        if (comp.q == 1) {
          become_identity(comp);
          return kReprocess;
        }
        return 1014;
      }
      return form_sar(a, comp, blocks);
    case 15:  // XFA (q = 1: identity)
      return form_xfa(a, comp, blocks);
    default:
      return 1000 + c;
  }
}

}  // namespace covmodels
