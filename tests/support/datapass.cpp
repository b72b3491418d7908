// The data pass of the tests: definitions, label table, the reading of every
// record, its transformations and its storing, in the job set-up's order.
#include "support/datapass.h"

#include <algorithm>
#include <fstream>

#include "datain/fields.h"
#include "datain/levellists.h"
#include "datain/recordstore.h"
#include "datain/transform.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/qualnotes.h"
#include "foundation/blocks/ascratch.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/zkkcrn.h"
#include "foundation/kvconst.h"
#include "foundation/random.h"
#include "foundation/records.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "foundation/workspace.h"
#include "jobparse/gtline.h"
#include "jobparse/reader_state.h"

namespace kvtest {

namespace units = kv::units;

DataPassResult DataPass::run(const std::string& fields, const std::string& data_name, const std::string& data_text) {
  DataPassResult out;
  std::ofstream(data_name, std::ios::binary) << data_text;
  // The data file's name closes the job file as its last line, so `fields` must end with a newline
  // and must not name the data file itself.
  std::ofstream("fields.kv", std::ios::binary) << fields << data_name << "\n";
  if (!options.merge_name.empty()) std::ofstream(options.merge_name, std::ios::binary) << options.merge_text;

  // The job driver: reader state, streams, the workspace.
  drivertest::reset_reader_state();
  units::OpenOptions job;
  job.status = units::Status::old;
  units::open(units::kJob, "fields.kv", job);
  workin::infile = units::kJob;
  workin::lubdat = units::kData;
  workin::brief = 0;
  const int64_t lenx = options.lenx;
  // The workspace belongs to the object, so label() can read it after the pass. The next run
  // replaces it, and a view taken from workspace() before that is no longer valid.
  x_.reset(new double[static_cast<size_t>(lenx)]);
  kv::RealView x(x_.get(), lenx);
  kv::IntView xi = kv::workspace::int_overlay(x);
  // The integer label table starts out empty at the top of the workspace and grows downwards, so
  // libfll begins at the last position but one.
  reord::libfll = lenx - 1;
  facode::maxfll = 0;
  ascratch::ludata = 0;
  // The random streams are seeded at the start of a cycle.
  if (zkkcrn::tseed == 0) zkkcrn::tseed = 20261213;
  kv::random::seed_unseeded_streams();
  int32_t stream = units::kJob;
  gtline(stream);

  // The definitions.
  bool pedigree = false;
  int32_t nan = 1;
  // A non-zero result ends the run before the data file is opened. The captured streams are still
  // handed back, while the records stay empty and status keeps its 0.
  out.definitions = aidtin(pedigree, x, nan, workin::ivals.view());
  if (out.definitions != 0) {
    out.listing = units::take_memory(units::kListing);
    out.screen = units::take_memory(units::kScreen);
    units::close(units::kJob);
    return out;
  }
  units::close(units::kJob);

  // The label table and the integer table.
  facode::maxfll = std::max(options.maxfll, facode::labfll + 10);
  labels_.assign(static_cast<size_t>(facode::maxfll) * static_cast<size_t>(facode::lablength), ' ');
  initfll(labels_, facode::lablength, facode::maxfll, reord::nfll, reord::fllkey, workin::lubdat);
  for (int64_t p = reord::libfll + 1; p <= lenx - 1; ++p) xi(p) = levellists::kFreeInteger;
  RddataArgs a;
  a.labels = labels_;
  a.integers = xi;
  a.low = reord::libfll;
  // With the default options and libfll at 1048575 the floor is 848575. The other bound counts in
  // integers, two to a workspace word, and keeps the table above the first nan + 16 words.
  a.floor = std::max<int64_t>(reord::libfll - options.integer_room, 2 * (nan + 16));
  a.reference = lenx;
  // One entry for each label slot and each integer position down to the floor, and one more: 4000
  // + 200001 + 1 = 204002 in the default case above.
  index_.assign(static_cast<size_t>(facode::maxfll + (a.reference - a.floor) + 1), 0);
  a.sortindex = kv::IntView(index_.data(), static_cast<int64_t>(index_.size()));
  a.identifiers = options.identifiers;

  // The job set-up's settings for the data file.
  workin::csv = options.csv;
  // These settings are globals that outlive a run, so all 1000 entries are written, and those
  // beyond the option become 0 instead of keeping an earlier run's formats.
  for (int32_t i = 1; i <= 1000; ++i)
    workin::iform(i) = i <= static_cast<int32_t>(options.iform.size()) ? options.iform[static_cast<size_t>(i - 1)] : 0;
  workin::nfilc = options.nfilc;
  workch::selectstrg = options.select;
  workin::nselsl = static_cast<int32_t>(options.select.size());
  workin::excfilter = options.excfilter;
  // A text with an exclusion leaves out the records that hold it.
  qualnotes::exctext = options.excfilter != 0 && !options.select.empty();
  workin::nselv = 0;
  workin::neq = 0;
  reord::mvappend = 0;
  for (int32_t i = 1; i <= 6; ++i)
    facode::mmatch(i) = i <= static_cast<int32_t>(options.mmatch.size()) ? options.mmatch[static_cast<size_t>(i - 1)] : 0;
  alphacommon::mline.clear();
  units::OpenOptions data;
  data.status = units::Status::old;
  data.readonly = true;
  units::open(units::kData, data_name, data);
  if (!options.merge_name.empty()) units::open(units::kMerge, options.merge_name, data);

  // The pass.
  const int32_t lbin = reord::lbin;
  // At least one value is allocated, even when lbin is 0, while the view over it keeps the length
  // lbin.
  std::vector<double> rec(static_cast<size_t>(std::max(lbin, 1)), 0.0);
  kv::RealView buffer(rec.data(), lbin);
  int32_t unit = units::kData;
  int32_t stored = 0;
  ReadAheadPtr ahead;
  // A null result means that no reader ahead was made, and the loop then reads through the plain
  // rddata on the same unit.
  if (options.read_ahead) ahead = rddata_read_ahead(data_name, 0, unit, workin::lread, a);
  out.ahead = ahead != nullptr;
  for (int32_t r = 1;; ++r) {
    a.record = r;
    const int32_t status =
        ahead ? rddata(*ahead, unit, buffer, workin::lread, a) : rddata(unit, buffer, workin::lread, a);
    // The line is noted before the status is tested, so the last call adds an entry too: three
    // records and the end of the file give four lines but three statuses.
    out.lines.push_back(std::to_string(facode::lcount) + " " + std::to_string(facode::actuallineln) + " [" +
                        std::string(kv::rtrim(alphacommon::line.view())) + "]");
    out.status = status;
    if (status < 0) {
      // After a failed item the stream is read to its end, which shows a test where the reader had
      // stopped.
      for (std::string l; units::read_line(unit, l) == 0;) out.rest += l + "\n";
    }
    if (status <= 0) break;
    out.read += 1;
    out.statuses.push_back(status);
    out.extra.push_back(a.extra);
    out.verdicts.push_back(workin::nselv);
    // The record counts as kept unless aidtrn changes this: 0 drops it, a negative value makes it
    // invalid. Without transformations it stays 1.
    int32_t keep = 1;
    if (facode::ntrval >= 1) aidtrn(buffer, r, keep, kv::kMissing, out.made_missing, x);
    if (keep == 0) {
      out.dropped += 1;
      continue;
    }
    if (keep < 0) {
      out.invalid += 1;
      continue;
    }
    // Stored records are numbered on their own, without gaps: when the second of three is dropped,
    // the third is stored as number 2.
    rstore(x, xi, buffer, ++stored);
  }
  for (int32_t n = 1; n <= stored; ++n) {
    // A negative number makes rstore bring the record back into the buffer, which lies over `rec`,
    // so each one is copied out before the next call.
    rstore(x, xi, buffer, -n);
    out.records.emplace_back(rec.begin(), rec.begin() + lbin);
  }
  units::close(units::kData);
  if (!options.merge_name.empty()) units::close(units::kMerge);
  out.listing = units::take_memory(units::kListing);
  out.screen = units::take_memory(units::kScreen);
  return out;
}

std::string DataPass::label(int32_t k, int32_t j) const {
  const kv::ListKey key(reord::fllkey, k);
  // A start beyond the text slots marks a list of integer labels. Level j sits at position first +
  // j counted from 1, hence the - 1 for the plain pointer.
  if (key.first() > facode::maxfll) {
    const int32_t* xi = reinterpret_cast<const int32_t*>(x_.get());
    return std::to_string(xi[key.first() + j - 1]);
  }
  return std::string(kv::rtrim(levellists::slot(labels_, facode::lablength, key.first() + j)));
}

}  // namespace kvtest
