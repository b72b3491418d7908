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
#include "foundation/faultcodes.h"
#include "foundation/modelcodes.h"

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
    if (comp.p > 1) return fault::kModelBase + c;
    return form_identity(a, comp, blocks);
  }
  switch (c) {
    case vmodel::kAr:  // AR1, AR2, AR3; other orders and small q fall back to AR1; AR1 of q = 1 to ID
      return form_ar(a, comp, blocks);
    case vmodel::kMa:  // MA1, MA2
    case vmodel::kArma:  // ARMA(1,1)
      return form_ma(a, comp, blocks);
    case 4:  // no model has this code
      return fault::kModelBase + c;
    case vmodel::kCor:  // CORU, CORB, CORG and their heterogeneous forms
      return form_cor(a, comp, blocks);
    case vmodel::kDistance:  // distance-based models
      return form_distance(a, comp, blocks);
    case vmodel::kOwn:
      return form_own(a, comp, blocks);
    case vmodel::kDiag:
      return form_diag(a, comp, blocks);
    case vmodel::kUs:
      return form_us(a, comp, blocks);
    case vmodel::kFa:  // FA (q = 1: identity with one parameter)
    case vmodel::kFacv:  // FACV (q = 1: identity with one parameter)
      return form_fa(a, comp, blocks);
    case vmodel::kChol:  // CHOL (q = 1: identity)
      return form_chol(a, comp, blocks);
    case vmodel::kAnte:  // ANTE (q = 1: identity)
      return form_ante(a, comp, blocks);
    case vmodel::kSar:
      // SAR and SAR2; more correlation parameters form no model: an identity
      // at dimension 1, otherwise the component cannot be formed.
      if (comp.r > 2) {
        if (comp.q == 1) {
          become_identity(comp);
          return kReprocess;
        }
        return fault::kSarFailed;
      }
      return form_sar(a, comp, blocks);
    case vmodel::kXfa:  // XFA (q = 1: identity)
      return form_xfa(a, comp, blocks);
    default:
      return fault::kModelBase + c;
  }
}

}  // namespace covmodels
