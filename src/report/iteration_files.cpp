// .wvr, .sco and .aim; see iteration_files.h.  Reads ecode::lbwvll,
// alphacommon::ylabel and alphacommon::posi; writes stream 8.
#include "report/iteration_files.h"

#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/ecode.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "report/resultfiles.h"

namespace {

namespace units = kv::units;
using kv::ffmt::G;
using kv::ffmt::I;

std::string position() { return std::string(alphacommon::posi.trimmed()); }

// The separator that opentxtcsv may set is dropped here, because both writers below lay out
// fixed-width columns.
bool open_file(const char* ext) {
  Separator sep;
  return opentxtcsv(units::kShort, alphacommon::ylabel.trimmed(), ext, 0, sep, position());
}

}  // namespace

// Blocks after the first rely on stream 8 still being open from the call with flag 1 and first 1,
// so the blocks of a pass must come in order.
int32_t aidwvr(int32_t flag, int32_t first, int32_t last) {
  if (flag == 1 && first == 1) {
    units::close(units::kShort);
    if (!open_file("wvr")) return 0;
    units::write_line(units::kShort, "    ROW  VPAR  Working_Variable");
  }
  auto& l = ecode::lbwvll;
  for (int32_t i = first; i <= last && i <= l.size(); ++i) {
    // Row i has its head node at index i; further nodes of the row are reached through next, until
    // it falls below 1 or past the list.
    for (int32_t q = i; q >= 1 && q <= l.size(); q = l(q).next) {
      if (l(q).value != 0.0)
        units::write_line(units::kShort, I(i, 7) + I(l(q).column, 7) + G(l(q).value, 14, 6));
      if (l(q).next < 1) break;
    }
  }
  return 0;
}

void prscore(const PrscoreArgs& a) {
  // .sco: the listed parameters, and the score position of each.
  if (!open_file("sco")) return;
  units::write_line(units::kShort, "       Gamma    TypeC   ConC    Score    VCcode");
  std::vector<int32_t> listed;
  int32_t k = 0, neg = 0;
  for (int32_t j = 1; j <= a.ngamma; ++j) {
    if (a.typec(j) == 0 || a.gammas(j) == kv::kMissing) continue;
    ++k;
    // Steps over the score position that belongs to no parameter: with skip 2, the first parameter
    // takes position 1 and the second position 3.
    if (k == a.skip) ++k;
    const int32_t n = a.vccode(j);
    // A parameter left out here has already taken its score position, so k stays in step with the
    // scores and the AI matrix.
    if ((n > 0 && n != j) || (n < 0 && a.score(k) == 0.0)) continue;
    listed.push_back(k);
    int32_t last = n;
    if (n < 0) last = ++neg;
    units::write_line(units::kShort, I(j, 4) + G(a.gamma(j), 14, 6) + I(a.typec(j), 4) +
                                         I(a.rgmstr(j), 4) + G(a.score(k), 16, 8) + I(last, 6));
  }
  units::close(units::kShort);
  // .aim: row p of the listed part of the AI matrix, five values a line.
  if (!open_file("aim")) return;
  for (size_t p = 0; p < listed.size(); ++p) {
    const int64_t m = listed[p];
    std::string line;
    for (size_t q = 0; q <= p; ++q) {
      line += G(a.ai(kv::packed_lower(m, int64_t{listed[q]})), 16, 8);
      // The test q < p keeps a row of exactly five values from being followed by a blank line.
      if ((q + 1) % 5 == 0 && q < p) {
        units::write_line(units::kShort, line);
        line.clear();
      }
    }
    units::write_line(units::kShort, line);
  }
  units::close(units::kShort);
}
