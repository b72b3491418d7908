// Debug listing of a small correlation-model component: its matrix, inverse
// and the derivatives with respect to its first two correlation parameters
// with their sandwiched forms, row by row, read back through the handles
// that the formation has just written (so the listing shows what the
// assembly and the scores will read).
//
// Runs after the component's model and the common variance tail; writes
// only to the debug stream.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "covmodels/vsfmodel.h"
#include "covmodels/zkvvrw.h"
#include "foundation/ffmt.h"
#include "foundation/units.h"

namespace covmodels {

void print_component_matrices(VsfArgs& a, const Component& comp) {
  const int32_t q = comp.q;
  std::vector<double> val(static_cast<size_t>(q)), row(static_cast<size_t>(q));
  std::vector<int32_t> col(static_cast<size_t>(q) + 1), scan(static_cast<size_t>(q));
  const auto print = [&](std::string_view label, kv::HandleTriple t) {
    for (int32_t i = 1; i <= q; ++i) {
      int32_t count = 0, r = i - 1, status = 0;
      std::fill(row.begin(), row.end(), 0.0);
      if (zkvvrw(kv::RealView(val.data(), q, "row values"),
                 kv::IntView(col.data(), q + 1, "row columns"), count, r, comp.e, t, comp.e, a.w,
                 0, comp.c, *a.lcainv, a.relvals, a.relints,
                 kv::IntView(scan.data(), q, "scan"), status) != 0) {
        kv::units::write_line(a.stream, std::string(label) + kv::ffmt::list(i) +
                                            " row not readable, status" +
                                            kv::ffmt::list(status));
        return;
      }
      for (int32_t k = 1; k <= count; ++k) {
        const int32_t c = col[static_cast<size_t>(k - 1)];
        if (c >= 1 && c <= q) row[static_cast<size_t>(c - 1)] = val[static_cast<size_t>(c - 1)];
      }
      std::string line(label);
      line += kv::ffmt::list(i);
      for (const double x : row) line += kv::ffmt::list(x);
      kv::units::write_line(a.stream, line);
    }
  };
  const kv::MatrixHandle h = comp_handle(a, comp.s);
  print("r", h.matrix());
  print("ri", h.inverse());
  if (comp.r >= 1 && comp.j >= 1) {
    const kv::MatrixHandle d = param_handle(a, comp.j);
    print("dr", d.matrix());
    print("dri", d.inverse());
  }
  if (comp.r >= 2 && comp.j >= 1) {
    const kv::MatrixHandle d = param_handle(a, comp.j + 1);
    print("dr2", d.matrix());
    print("dri2", d.inverse());
  }
}

}  // namespace covmodels
