// The assembly step of one REML iteration (itrpass::Pass): each residual
// section's arguments, the sections put into the equation area, and the
// sums kept with the pattern for a later pass that reads the same inputs.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "reml/itrpass.h"

namespace itrpass {

// What the residual sections of this pass read that can change from one
// pass to the next, as words (see section_inputs): the area's shape, the
// log-likelihood and the dense triangle as the sections find them, then
// each section's own.  False when their sums are not kept: under record
// weights (every non-normal fit has its working weights there), several
// traits or structure components, or a section of another path.
template <class SectionFn>
bool Pass::sums_inputs(const SectionFn& section, std::vector<uint64_t>& in) const {
  if (opt(os::kWeights) >= 1 || a_.structs.necode >= 1 || a_.structs.nspat != 1) return false;
  in.reserve(size_t(a_.eqs.nrow) + size_t(a_.eqs.neq) * size_t(a_.structs.nsect) + size_t(area_.ldense) +
             32 * size_t(a_.structs.nsect) + 8);
  kv::advise_large_pages(in.data(), in.capacity() * sizeof(uint64_t));
  in.push_back(uint64_t(uint32_t(a_.eqs.neq)));
  in.push_back(uint64_t(uint32_t(area_.neqd)));
  in.push_back(uint64_t(area_.ldense));
  in.push_back(uint64_t(uint32_t(a_.structs.nsect)));
  in.push_back(std::bit_cast<uint64_t>(a_.results.loglik));
  for (int64_t i = 1; i <= area_.ldense; ++i) in.push_back(std::bit_cast<uint64_t>(area_.value(i)));
  int64_t rec0 = 0, unit0 = 0;
  for (int32_t sec = 1; sec <= a_.structs.nsect; ++sec) {
    const XxsArgs x = section(sec, rec0, unit0);
    if (!section_inputs(x, in)) return false;
    rec0 += x.n;
    unit0 += x.n / std::max(a_.structs.ntr, 1);
  }
  return true;
}

// The residual sections into the area cleared with its dense part: by the
// kept pattern when there is one (recorded, then replayed; a replay that
// differs is assembled again), else by insertion.  pattern becomes null
// when the assembly leaves it.
template <class SectionFn>
bool Pass::sections(const SectionFn& section, AsmPattern*& pattern, kv::IntView scan) {
  const double loglik0 = a_.results.loglik;
  std::vector<double> dense0;
  if (pattern != nullptr) {
    pattern->begin(area_);
    // A recording is replayed, and a replay that differs is assembled
    // again, from the area as the previous step left it.
    dense0.assign(&area_.value(1), &area_.value(1) + area_.ldense);
  }
  // The replay that follows a recording runs the sections a second time:
  // their lines are written once.
  bool repeat = false;
  for (int32_t again = 0;; ++again) {
    zero_wt_ = 0;
    int64_t rec0 = 0, unit0 = 0;
    for (int32_t sec = 1; sec <= a_.structs.nsect; ++sec) {
      XxsArgs x = section(sec, rec0, unit0);
      x.pattern = pattern;
      x.loglik = a_.results.loglik;
      x.quiet = repeat;
      zkvxxs(x);
      a_.results.loglik = x.loglik;
      // Records left out (zero weight or no response) leave the degrees of
      // freedom of every section, not only of the last one.
      zero_wt_ += x.skipped;
      if (x.ifault != 0) {
        if (pattern != nullptr && !pattern->replaying()) pattern->forget();
        return fail(x.ifault);
      }
      if (pattern != nullptr && pattern->failed()) break;
      rec0 += x.n;
      unit0 += x.n / std::max(a_.structs.ntr, 1);
    }
    if (pattern == nullptr) return true;
    repeat = pattern->recording();
    if (pattern->end(area_)) return true;
    eqarea_clear(area_);
    std::copy(dense0.begin(), dense0.end(), &area_.value(1));
    a_.results.loglik = loglik0;
    for (int64_t i = 1; i <= scan.size(); ++i) scan(i) = 0;
    // Recorded, then replayed; a replay right after its recording that
    // still differs (or a pattern too large) leaves the assembly to the
    // insertion.
    if (pattern->plain() || again >= 2) {
      pattern->forget();
      pattern = nullptr;
    } else {
      pattern->begin(area_);
    }
  }
}

// The residual sections and the G-inverse.
bool Pass::assembly() {
  const StructRows src = rows();
  Carve b(a_.w, lay_.b, lay_.m);
  const auto [maxq, sumq] = structure_orders();
  kv::RealView u = b.reals(a_.eqs.neq + maxq);
  kv::IntView w = b.ints32(a_.eqs.neq + 1), unitlist = b.ints32(a_.eqs.neq + a_.eqs.nrow + maxq);
  kv::PairView sorted = b.pairs32(a_.eqs.neq);
  kv::IntView scan = b.ints32(sumq + 1);
  kv::RealView scatter = a_.w.sub(lay_.a, lay_.lenwk);
  if (b.short_) return short_block("assembly", b);
  if (scan.size() > 0) kv::bulk_fill(&scan(1), size_t(scan.size()), 0);
  StructRows srcs = src;
  srcs.scan = scan;
  const kv::PairView codes = pairs(a_.w, fe_ + 1, a_.eqs.neq);
  // The kept pattern of the sections (not under the detail switch, whose
  // lines a second assembly after a differing replay would repeat).  Terms
  // left out or put back change the rows: the pattern is recorded afresh.
  AsmPattern* pattern = detail_ ? nullptr : a_.pattern;
  if (pattern != nullptr && (dropped_ || a_.released >= 1)) pattern->forget();
  if (a_.pattern != nullptr && pattern == nullptr) a_.pattern->forget();
  const AssemblyScratch scratch{.codes = codes,
                                 .rows = &srcs,
                                 .u = u,
                                 .scatter = scatter,
                                 .w = w,
                                 .unitlist = unitlist,
                                 .sorted = sorted};
  const auto section = [&](int32_t sec, int64_t rec0, int64_t unit0) {
    return section_args(sec, rec0, unit0, scratch);
  };
  // What the sections add is kept with the pattern, and put back in a
  // later pass in which nothing they read has changed.
  std::vector<uint64_t> inputs;
  const bool keepable = pattern != nullptr && sums_inputs(section, inputs);
  if (!keepable && a_.pattern != nullptr) a_.pattern->drop_sums();
  AsmPattern::SectionResults kept;
  if (keepable && pattern->put_back_sums(area_, inputs, kept)) {
    a_.results.loglik = kept.loglik;
    zero_wt_ = kept.skipped;
  } else {
    if (!sections(section, pattern, scan)) return false;
    if (keepable && pattern != nullptr && pattern->replaying())
      pattern->keep_sums(area_, std::move(inputs), {a_.results.loglik, zero_wt_});
    else if (a_.pattern != nullptr)
      a_.pattern->drop_sums();
  }
  if (detail_) zkvtme(unit_, " C formed");
  yry_ = area_.value(1);
  if (area_.value(1) < 1e-10) zkverror("There is no Variance: Job may fail.", errlev::kNotice);
  a_.results.scale_col = wv_of_param()(scale_par_);
  // The copy is taken here, before the G-inverse: it holds the data part.
  if (opt(os::kDdf) >= 1 && kan_ >= 1) {
    zkvkac(area_.value, area_.pairs, ka_view(), area_.neqd, a_.eqs.neq, area_.ldense, kan_,
           detail_ ? unit_ : units::kScreen);
    if (testseam::ka_copied != nullptr) testseam::ka_copied(ka_view(), kan_);
  }

  XxgArgs g = ginverse_args(pattern, scratch);
  zkvxxg(g);
  xfa_ = g.xfa_switch != 0;
  if (g.ifault != 0) return fail(g.ifault);
  if (std::isnan(area_.value(1))) return fail(fault::kNotANumber);
  return true;
}

}  // namespace itrpass
