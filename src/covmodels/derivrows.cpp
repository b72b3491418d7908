// zkvvrw_deriv: rows of the derivative kinds of the matrix handles.
//
// A derivative handle's kind is a family base plus the parameter's number in
// its family; each row is formed on demand from the parameters or from the
// stored inverse, never from a stored derivative matrix.  The diagonal-
// element family (kinds 101..1000, written for DIAG components) is here;
// the families from 5001 on are in derivrows_more.cpp.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "covmodels/derivrows_more.h"
#include "covmodels/usmodels.h"
#include "covmodels/zkvvrw.h"
#include "foundation/faultcodes.h"
#include "foundation/messages.h"

namespace {

// Diagonal element k: dV/dd_k = E_kk (position 0) and, at the stored
// inverse diagonal, V^-1 E_kk V^-1 = E_kk / d_k^2.
int32_t diagonal_row(kv::RealView rowval, kv::IntView rowcol, int32_t& count, int32_t r,
                     int32_t k, int32_t divisor, kv::HandleTriple triple, kv::RealView start) {
  if (triple.position() == 0) {
    if (divisor > 1) {
      zkverror(" ZKVVRW DERIV DIAG SING G", errlev::kError);
      return fault::kDerivDiagSingular;
    }
    if (r == k) {
      rowval(k) = 1.0;
      rowcol(++count) = k;
    }
    return 0;
  }
  if (r == k) {
    const double d = start(std::llabs(triple.position()) - 1 + k);
    rowval(k) = d * d;
    rowcol(++count) = k;
  }
  return 0;
}

}  // namespace

int32_t zkvvrw_deriv(kv::RealView rowval, kv::IntView rowcol, int32_t& count, int32_t r,
                     int32_t n, int32_t divisor, kv::HandleTriple triple, kv::RealView start,
                     int64_t& /*scale_ref*/, bool& scaled) {
  const int64_t kind = triple.kind();
  scaled = true;
  if (kind >= 101 && kind <= 1000)
    return diagonal_row(rowval, rowcol, count, r, static_cast<int32_t>(kind - 100), divisor,
                        triple, start);
  if (kind >= 1001 && kind <= 5000) {
    covmodels::unstructured_row(rowval, rowcol, count, r, n, triple, start);
    return 0;
  }
  // Correlation, Cholesky, antedependence, factor-analytic and XFA families.
  return zkvvrw_deriv_more(rowval, rowcol, count, r, n, triple, start, scaled);
}
