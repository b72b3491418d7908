// Storage for the parameter update in the update tests: every argument of
// zkvupd held in vectors and bound to the argument struct.
#pragma once

#include <algorithm>
#include <vector>

#include "foundation/packed.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "support/refmodel.h"
#include "update/zkvupd.h"

namespace updtest {

using kvref::Mat;

// Storage for one update: parameters i = 1..n at AI positions 1..m (by
// default position k holds parameter k).
struct Runner {
  // n sizes the parameter vectors and m the packed AI matrix and the scores, so the two may
  // differ.
  int32_t n = 0, m = 0;
  std::vector<double> gammas, prvgam, gmcon, bound, ai, aicopy, aisave, wai, rai, wscore, score,
      scoresave, current, entry, tol, ststat, uswork, usscore;
  std::vector<int32_t> tgamma, rgmstr, geq, posof, parof, pivots, opt, struc, sections, tyfact, rlevel;
  // The views that bind() stores here point into this object's vectors, so a copy of a Runner
  // still refers to the original's storage until its own bind().
  UpdArgs a;

  Runner(int32_t np, int32_t mp) : n(np), m(mp) {
    const size_t mm = size_t(kv::packed_size(m));
    gammas.assign(size_t(n), 1.0);
    prvgam.assign(size_t(n), 1.0);
    gmcon.assign(size_t(n), 0.0);
    bound.assign(size_t(n), 0.0);
    // At least one element, so that m = 0 still gives the views real storage.
    ai.assign(std::max<size_t>(mm, 1), 0.0);
    aicopy = aisave = rai = ai;
    // Room for a packed matrix of order m + 1: with m = 2, 3 + 2 + 1 = 6 elements, the triangle of
    // order 3.
    wai.assign(mm + size_t(m) + 1, 0.0);
    wscore.assign(size_t(m) + 1, 0.0);
    score = wscore;
    scoresave.assign(2 * size_t(n), 0.0);
    current.assign(size_t(n), 0.0);
    entry = current;
    tol.assign(2 * size_t(m) + 1, 0.0);
    uswork.assign(64, 0.0);
    usscore.assign(16, 0.0);
    tgamma.assign(size_t(n), 2);
    rgmstr.assign(size_t(n), 1);
    geq.assign(size_t(n), 0);
    posof.assign(size_t(n), 0);
    parof.assign(size_t(std::max(m, 1)), 0);
    // Parameters beyond m keep posof 0, that is, no AI position.
    for (int32_t k = 1; k <= std::min(n, m); ++k) posof[size_t(k - 1)] = parof[size_t(k - 1)] = k;
    pivots.assign(8, 0);
    opt.assign(80, 0);
    opt[38] = -1;  // the XFA loading inflation off
    a.nit = 2;
    a.unit = kv::units::kScreen;
  }
  double& aiel(int32_t i, int32_t j) { return ai[size_t(kv::packed_sym(i, j) - 1)]; }
  // Reads the same storage as aiel, so until an update overwrites ai it returns the element that
  // was set.
  double inverse(int32_t i, int32_t j) const { return ai[size_t(kv::packed_sym(i, j) - 1)]; }
  void set_ai(const Mat& x) {
    // Only the lower triangle of x is read; its upper half is taken to match.
    for (int32_t i = 1; i <= m; ++i)
      for (int32_t j = 1; j <= i; ++j) aiel(i, j) = x(i, j);
  }
  // Appends a structure: order, parameters, model code, first parameter.
  void add_struct(int32_t size, int32_t npar, int32_t model, int32_t first) {
    // Growing the table can move it, so a view bound earlier may dangle; call bind() after the
    // last structure is added.
    struc.resize(struc.size() + kv::StructEntry::kWords, 0);
    kv::StructEntry e(struc.data() + struc.size() - kv::StructEntry::kWords);
    e.size() = size;
    e.npar() = npar;
    e.model() = model;
    e.first() = first;
    e.sfactor() = 1;
  }
  void us_block(int32_t d, int32_t first) {
    // Replaces the whole table, where add_struct extends it. Order d = 3 gives 6 parameters.
    struc.assign(kv::StructEntry::kWords, 0);
    kv::StructEntry e(struc.data());
    e.size() = d;
    e.npar() = d * (d + 1) / 2;
    e.model() = 9;
    e.first() = first;
    e.sfactor() = 1;
  }
  // Points the arguments at the storage (structures: the table as set).
  void bind() {
    auto rv = [](std::vector<double>& v) { return kv::RealView(v.data(), int64_t(v.size())); };
    auto iv = [](std::vector<int32_t>& v) { return kv::IntView(v.data(), int64_t(v.size())); };
    a.gammas = rv(gammas);
    a.ngamma = n;
    a.prvgam = rv(prvgam);
    a.tgamma = iv(tgamma);
    a.rgmstr = iv(rgmstr);
    a.geq = iv(geq);
    a.gmcon = rv(gmcon);
    a.bound = rv(bound);
    a.posof = iv(posof);
    a.parof = iv(parof);
    a.m = m;
    a.ai = rv(ai);
    a.aicopy = rv(aicopy);
    a.aisave = rv(aisave);
    a.wai = rv(wai);
    a.rai = rv(rai);
    a.wscore = rv(wscore);
    a.score = rv(score);
    a.scoresave = rv(scoresave);
    a.current = rv(current);
    a.entry = rv(entry);
    a.tol = rv(tol);
    a.uswork = rv(uswork);
    a.usscore = rv(usscore);
    a.pivots = iv(pivots);
    a.opt = iv(opt);
    // A nonzero count is kept, so structures added after a first bind() are not counted unless
    // nstruc is set back to 0.
    if (a.nstruc == 0) a.nstruc = int32_t(struc.size() / kv::StructEntry::kWords);
    a.struc = iv(struc);
    a.sections = iv(sections);
    a.tyfact = iv(tyfact);
    a.rlevel = iv(rlevel);
    a.lstruc = kv::StructEntry::kWords;
    // Sized here because it depends on nstruc; each bind() also clears it.
    ststat.assign(size_t(std::max(a.nstruc, 1)), 0.0);
    a.ststat = rv(ststat);
  }
  void run() {
    // Rebinding picks up vectors resized since the last call; fields bind() does not set, such as
    // nit, keep their values.
    bind();
    zkvupd(a);
  }
};

}  // namespace updtest
