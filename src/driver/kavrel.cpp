// The main program kavrel.
//
// Writes: zkkcrn::tseed, alphacommon (dtetme, binfle, ylabel, cmdlns,
// basename, sysname, helpfl, posi, gphext), facode (syscode, silent,
// kvrver, newfrm, beta, ntrval, grstate, gphdrvr, ask, onlyhard), the
// workspace aiworkspace::x and the pool linklists::cnv with their sizes.
// Leaves the job file to the job driver aidata, which ends the run itself
// after the last job and returns only to ask for a larger workspace.
#include "driver/kavrel.h"

#include <pmmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "analysis/aiwork.h"
#include "analysis/calc_own_wiring.h"
#include "analysis/glm_wiring.h"
#include "analysis/outliers.h"
#include "analysis/predict_absorb_wiring.h"
#include "covmodels/zkvvsf.h"
#include "datain/labelfiles.h"
#include "datain/kvsfile.h"
#include "datain/mbf.h"
#include "driver/aidata.h"
#include "driver/askmode.h"
#include "driver/clock.h"
#include "driver/docalc.h"
#include "driver/errtxt.h"
#include "driver/jobfiles.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/qualnotes.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/linklists.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/zkkcrn.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/runstop.h"
#include "foundation/threads.h"
#include "foundation/units.h"
#include "foundation/version.h"
#include "foundation/workspace.h"
#include "graphics/histogram.h"
#include "graphics/trellis/trellis.h"
#include "jobparse/gtline.h"
#include "jobparse/qualfiles.h"
#include "jobparse/readers.h"
#include "jobparse/wsrequest.h"
#include "pedigree/markers.h"
#include "predict/report.h"
#include "predict/zkvprs.h"
#include "reml/iteration.h"
#include "setup/quadrature_standin.h"
#include "report/ailsm.h"
#include "report/iteration_files.h"
#include "report/tabulate.h"
#include "setup/final_standins.h"
#include "varstruct/smtext.h"

namespace kavrel {

namespace {

namespace units = kv::units;
using kv::ffmt::F0;

// Length of the texts that hold the option string, job name and arguments.
constexpr int32_t kTextLimit = decltype(alphacommon::cmdlns)::size();

std::vector<std::string>& arguments() {
  static std::vector<std::string> a;
  return a;
}

// The system's own allocator: the pool and the workspace blocks.
class SystemAllocator final : public Allocator {
 public:
  bool pool(int64_t nodes) override { return linklists::cnv.grow(nodes); }
  bool workspace(int64_t words) override { return kv::workspace::allocate(words); }
  void release() override {
    linklists::cnv.release();
    kv::workspace::release();
  }
};

SystemAllocator system_allocator;
Allocator* allocator = &system_allocator;

// The workspace megabytes held before the job loop's last attempt to grow
// them (the job loop sets it; the allocation's failure reads it).
int64_t mbyte_before_growth = 0;

// A job whose fit finished before it asked for more workspace has its
// results in place: the run ends normally with a Warning that they come
// from the smaller workspace.
[[noreturn]] void results_of_smaller_workspace(int64_t had) {
  units::write_line(units::kScreen, " Warning: The workspace could not be increased from " + kv::ffmt::I0(had) +
                                        " to " + kv::ffmt::I0(facode::memory) +
                                        " Mbyte as !WORKSPACE asked; the results stand from the run with " +
                                        kv::ffmt::I0(had) + " Mbyte.");
  units::close(units::kWas, true);
  stopnow(0);
}

[[noreturn]] void final_failure(double first_gb, int32_t requested) {
  units::write_line(units::kScreen, " Failed to acquire " + F0(first_gb, 1) + " Gb of workspace; " +
                                        F0(requested * 0.001, 1) + " initially requested");
  if (qualnotes::memory_after_fit) results_of_smaller_workspace(mbyte_before_growth);
  stopnow(1);
}

// Upper-case letter positions (1-based, 0 when absent).
size_t pos_of(std::string_view s, char c) {
  const size_t p = s.find(c);
  return p == std::string_view::npos ? 0 : p + 1;
}

// At most 8 characters after position p (1-based) of s.
std::string_view after(std::string_view s, size_t p) {
  return p < s.size() ? s.substr(p, 8) : std::string_view();
}

// The option string, the job name and the arguments are kept in texts of
// 200 characters.  One that does not fit would be cut and then used (a
// file not found, a $ argument shortened): it ends the run instead.
void refuse_long_arguments(size_t k) {
  const auto refuse = [](const std::string& what, std::string_view text) {
    units::write_line(units::kScreen, " Error: " + what + " is longer than" + kv::ffmt::I(kTextLimit, 4) +
                                          " characters: " + std::string(text.substr(0, 50)) + "...");
    stopnow(1);
  };
  if (k == 2 && static_cast<int32_t>(kv::rtrim(argument(1)).size()) > kTextLimit)
    refuse("the option string", argument(1));
  if (static_cast<int32_t>(kv::rtrim(argument(k)).size()) > kTextLimit) refuse("the job name", argument(k));
  std::string joined;
  for (size_t i = k + 1; i <= arguments().size(); ++i) {
    if (static_cast<int32_t>(argument(i).size()) > kTextLimit)
      refuse("argument " + kv::ffmt::I0(static_cast<int64_t>(i - k)), argument(i));
    joined += (joined.empty() ? "" : " ") + argument(i);
  }
  if (static_cast<int32_t>(joined.size()) > kTextLimit) refuse("the argument list after the job name", joined);
}

// A size after the workspace letter is a number of megabytes or gigabytes;
// "-S-5" would be read as no size and give the default without a word.
void refuse_negative_workspace(std::string_view opts) {
  const size_t w = pos_of(opts, 'W');
  const size_t at = w ? w : pos_of(opts, 'S');
  if (at == 0 || after(opts, at).empty() || after(opts, at)[0] != '-') return;
  units::write_line(units::kScreen, " Error: the option string " + std::string(opts) + ": the workspace size " +
                                        std::string(opts.substr(at, opts.find(' ', at) - at)) +
                                        " after " + opts[at - 1] + " is not a size of 0 or more.");
  stopnow(1);
}

// Options stand together in the first argument: a second one would be
// taken for the job name and then not found.
void refuse_options_as_job_name(size_t k) {
  const std::string name(kv::trim(argument(k)));
  if (name.size() < 2 || name[0] != '-') return;
  units::write_line(units::kScreen, " Error: the job name " + name + " begins with \"-\": options are written together" +
                                        (k == 2 ? " in the first argument (as " + std::string(kv::trim(argument(1))) +
                                                      name.substr(1) + ")"
                                                : std::string(" in one argument before the job name")) +
                                        ".");
  stopnow(1);
}

// Step 8 without ask mode: the arguments after argument k, separated by single blanks.
void collect_arguments(size_t k) {
  auto& c = alphacommon::cmdlns;
  c.clear();
  bool first = true;
  for (size_t i = k + 1; i <= arguments().size(); ++i) {
    int32_t at = 1;
    if (!first) {
      const int32_t pair = c.index("  ");
      if (pair == 0) break;
      at = pair + 1;
    }
    c.put(at, argument(i));
    first = false;
  }
}

// The job's !WORKSPACE value on its first line, 0 when it has none.
double job_workspace_value() {
  int32_t s = units::kJob;
  aiopenkv(s);
  // !WORKSPACE without a number counts as 1.
  const double v = aioptions::size_option("!W!w", 2, 1.0, "!WORKSPACE");
  units::close(units::kJob);
  return v;
}

}  // namespace

void set_arguments(std::vector<std::string> args) { arguments() = std::move(args); }

std::string argument(size_t k) {
  return (k >= 1 && k <= arguments().size()) ? arguments()[k - 1] : std::string();
}

void set_allocator(Allocator* a) { allocator = a ? a : &system_allocator; }

bool allocation_can_grow() {
  return linklists::lendp == linklists::maxdp &&
         linklists::maxdp + linklists::maxcnv == linklists::lendp + linklists::lencnv;
}

bool kvrdpalloc(int32_t n) {
  const int32_t requested = n;
  if (linklists::maxdp < 1) {
    linklists::lendp = 0;
    linklists::maxdp = 0;
    linklists::mbyte = n;
  } else if (linklists::maxdp + linklists::maxcnv != linklists::lendp + linklists::lencnv) {
    // The pool has grown or an area fell short: what there is stays.
    units::write_line(units::kScreen, "Failed to increase workspace from " + F0(linklists::mbyte * 0.001, 1) +
                                          " to " + F0(facode::memory * 0.001, 1) + " Gbyte");
    return false;
  } else if (n > linklists::mbyte) {
    allocator->release();
    units::write_line(units::kScreen, "Increasing workspace from " + F0(linklists::mbyte * 0.001, 1) + " to " +
                                          F0(facode::memory * 0.001, 1) + " Gbyte");
  } else {
    aiworkspace::lenx = linklists::lendp;
    return false;
  }

  // The pool: 8000 nodes a megabyte, two thirds of the size at each retry.
  linklists::maxcnv = 8000LL * n;
  for (;;) {
    linklists::lencnv = 8000LL * n;
    if (allocator->pool(linklists::lencnv)) break;
    units::write_line(units::kScreen, "Failed to acquire " + F0(n * 0.00097656, 1) + " Gbyte workspace");
    n = static_cast<int32_t>(2LL * n / 3);
    if (n <= 500) final_failure(n * 0.001, requested);
  }

  // The workspace: 112000 words a megabyte of n + 2s, s megabytes less at each retry.
  const int64_t s = n / 20;
  int64_t m = n + 2 * s;
  linklists::maxdp = 112000LL * m;
  bool got = false;
  for (;;) {
    linklists::lendp = 112000LL * m;
    if (allocator->workspace(linklists::lendp)) {
      got = true;
      break;
    }
    m -= std::max<int64_t>(s, 1);
    if (m <= 200) break;
  }
  if (!got) linklists::lendp /= 2;  // nothing held: the rebalancing below decides
  if (linklists::lendp != linklists::maxdp)
    units::write_line(units::kScreen, "Failed to acquire " + F0(requested * 0.00097656, 1) + " Gbyte workspace");

  linklists::mbyte = (linklists::lendp + 2 * linklists::lencnv) / 128000;
  if (got && linklists::lendp >= 12 * linklists::lencnv) {
    aiworkspace::lenx = linklists::lendp;
    return true;
  }
  // Too few words for the nodes: both areas to the standard ratio of what is held.
  linklists::lencnv = 8000LL * linklists::mbyte;
  linklists::lendp = 112000LL * linklists::mbyte;
  allocator->release();
  if (!allocator->workspace(linklists::lendp) || !allocator->pool(linklists::lencnv))
    final_failure(linklists::mbyte * 0.001, requested);
  aiworkspace::lenx = linklists::lendp;
  return true;
}

int32_t workspace_megabytes(std::string_view options, double job_value, char& option_won) {
  option_won = 0;
  const size_t w = pos_of(options, 'W');
  const size_t s = w ? 0 : pos_of(options, 'S');
  int32_t n = 2;
  if (job_value > 0.0) {
    if (w || s) {
      option_won = w ? 'W' : 'S';
    } else {
      n = kv::workspace_request_mb(job_value);
    }
  }
  if (w) n = inhere(after(options, w));
  else if (s) n = inhere(after(options, s));
  if (n < 2) n = 1024;
  else if (n < 500) n *= 1024;
  return std::min(n, 256000);
}

void upcase_options(std::string& options) {
  for (size_t i = 0; i < options.size() && i < 60; ++i) {
    const auto c = static_cast<unsigned char>(options[i]);
    if (c == ' ') break;
    if (c > '`' && c < 128) options[i] = static_cast<char>(c - 32);
    if (options[i] == 'P') break;
  }
}

int32_t graphics_driver(std::string_view options) {
  auto digit = [&](size_t p) { return p < options.size() && options[p] >= '0' && options[p] <= '9'; };
  size_t g = pos_of(options, 'G');
  if (!g) g = pos_of(options, 'g');
  size_t h = pos_of(options, 'H');
  if (!h) h = pos_of(options, 'h');
  size_t at = g;
  if ((!g || !digit(g)) && h) at = h;
  if (!at || !digit(at)) return 0;
  int32_t v = options[at] - '0';
  if (digit(at + 1)) v = 10 * v + (options[at + 1] - '0');
  return std::min(v, 22);
}

void kavrel() {
  // 1. Floating point: flush-to-zero and denormals-are-zero.
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
  _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
  kv::start_threads();

  // 2-3. Clock seed, date-time text, system.
  const kv::ClockReading now = kv::clock_now();
  zkkcrn::tseed = kv::clock_seed(now);
  alphacommon::dtetme = kv::date_time_text(now);
  facode::syscode = 4;

  // 4. Command line.
  alphacommon::ylabel = argument(1);
  alphacommon::cmdlns.clear();
  size_t k = 1;
  if (kv::trim(argument(1)).empty()) {
    alphacommon::binfle = "-A";
  } else if (argument(1)[0] == '-') {
    alphacommon::binfle = argument(1);
    k = 2;
  } else {
    alphacommon::binfle.clear();
  }

  // 5-7. Silent mode, banner, message store.
  const std::string opts0(alphacommon::binfle.trimmed());
  facode::silent = opts0.find_first_of("Qq") != std::string::npos;
  getversion(facode::kvrver);
  getalpha(facode::newfrm);
  getbeta(facode::beta);
  units::write_line(units::kScreen, "");
  units::write_line(units::kScreen, " Kavrel" + kv::ffmt::F(facode::kvrver * 0.01, 4, 1) + buildate() + "  " +
                                        std::string(alphacommon::dtetme.sub(1, 20)));
  zkverror("", errlev::kClear);

  // 8. Job name and arguments.
  if (facode::silent && kv::trim(argument(k)).empty()) {
    units::write_line(units::kScreen, " Kavrel run aborted because no input filename specified");
    units::write_line(units::kScreen, " Usage: Kavrel [-options] filename [arguments]");
    units::write_line(units::kScreen,
                      std::string(7, ' ') + " where filename is the name of an Kavrel .kv command file");
    stopnow(1);
  }
  refuse_long_arguments(k);
  refuse_options_as_job_name(k);
  alphacommon::ylabel = argument(k);
  if (!facode::silent && (opts0.rfind("-A", 0) == 0 || opts0.rfind("-a", 0) == 0)) {
    ask_mode();
  } else {
    collect_arguments(k);
    alphacommon::ylabel = argument(k);
  }

  // 9-11. System name, help file, option string in capitals.
  alphacommon::sysname = "Linux (x64)";
  const char* help = std::getenv("KAVRELHELP");
  alphacommon::helpfl = (help && !kv::trim(help).empty()) ? help : "/opt/kavrel/kavrel.hlp";
  std::string opts(alphacommon::binfle.view());
  upcase_options(opts);
  alphacommon::binfle = opts;
  opts = std::string(alphacommon::binfle.trimmed());

  // 12. Workspace.
  const std::string job(alphacommon::ylabel.view());
  const bool pin = opts.find('P') != std::string::npos || job.find(".pin ") != std::string::npos ||
                   job.find(".PIN ") != std::string::npos;
  double job_value = 0.0;
  // Without a job name there is no file to look in: the job driver shows the summary.
  if (!pin && !alphacommon::ylabel.blank()) job_value = job_workspace_value();
  refuse_negative_workspace(opts);
  char won = 0;
  const int32_t size = workspace_megabytes(opts, job_value, won);
  if (won) zkverror(std::string("WORKSPACE set by commandline ") + won + " option.", errlev::kNotice);
  linklists::maxdp = -1;
  facode::ntrval = size;
  kvrdpalloc(size);

  // 13-14. Print names, graphics state.
  smtext();
  facode::grstate = -1;
  facode::gphdrvr = -1;
  facode::ask = 1;
  alphacommon::posi = "ASIS";
  // Three characters per hardcopy driver 1 to 22, then two blanks.
  alphacommon::gphext = std::string("pglps pl3pl4pl5bmppicdxfcgmwpmwmfhgl") + std::string(24, ' ') + "pngeps  ";
  // The marker reader and the data summary sit below the graphics and
  // reach the text histogram through one pointer.
  kv::datain::prhist = &::prhist;
  // The structure code and the iteration name model terms through their
  // pointers; the data reader below them has the routine.
  covmodels::modelterm = &::modelterm;
  // The data-file line's !MBF and !FAMILY qualifiers read their files
  // through the data input's readers.
  qualfiles::mbf_reader = &::getmbf;
  qualfiles::fam_reader = &::getfam;
  itrhooks::modelterm = [](int32_t t, int32_t& status) {
    status = 0;
    return ::modelterm(t);
  };
  // The final iteration's outlier statistics and working-variable file.
  itrhooks::zkvrie = &outliers::zkvrie;
  itrhooks::zkvgiua = &outliers::zkvgiua;
  itrhooks::zkvgiud = &outliers::zkvgiud;
  // The final iteration's absorption of the prediction rows.
  itrhooks::zkvpra = &kv::analysis::wired_zkvpra;
  itrhooks::aidwvr = &::aidwvr;
  // The set-up's quadrature grid is the analysis driver's.
  kv::setup::links::quinit = &kv::analysis::wired_quinit;
  // The analysis cycle names its faults through the driver's texts.
  kv::analysis::links.seterrtxt = &::seterrtxt;
  // !CALC definitions are evaluated by the job reader's evaluator.
  kv::analysis::docalc_routine = &::docalc;
  // TABULATE statements of the set-up go to the report's tables.
  kv::setup::final_services.aitabl = &aitabl_setup;
  // The prediction report draws its tables' plots through the trellis plot.
  kv::predict::zkvprt_hook = [](const kv::predict::PlotRequest& r) {
    kv::graphics::TrellisArgs t;
    t.oldpredTable = r.rows;
    t.pnrow = r.columns;
    t.pncol = r.nrows;
    t.ipr = r.statement;
    t.debug = r.debug;
    t.plotopn = r.plotop;
    t.respField = r.nycol;
    t.labelTable = r.labels;
    t.x = r.x;
    t.ix = r.xi;
    t.lenWork = static_cast<int32_t>(std::min<int64_t>(r.words, INT32_MAX));
    t.saveplot = workch::saveplot;
    kv::graphics::zkvprt(t);
  };
  // PREDICT and "TP" lines go to the prediction parsers.
  kv::setup::final_services.zkvprs = &kv::predict::zkvprs_setup;
  kv::setup::final_services.zkvpri = &kv::predict::zkvpri_setup;

  // 15. Graphics options.
  const std::string raw(alphacommon::binfle.view());
  facode::onlyhard = static_cast<int32_t>(pos_of(raw, 'H') + pos_of(raw, 'h'));
  if (const int32_t d = graphics_driver(raw); d > 0) facode::gphdrvr = d;

  // 16. The job loop.
  for (;;) {
    const std::string o(alphacommon::binfle.view());
    const std::string y(alphacommon::ylabel.view());
    if (o.find('P') != std::string::npos || y.find(".PIN ") != std::string::npos ||
        y.find(".pin ") != std::string::npos) {
      alphacommon::posi = "ASIS";
      const int64_t half = aiworkspace::lenx / 2;
      const int64_t len = half - 1200;
      kv::RealView x = kv::workspace::real_view();
      ailsm(x.sub(2401, len), x.sub(half + 1201, len), len, 2500, 7500);
      break;
    }
    alphacommon::posi = "ASIS";
    const int64_t n = aiworkspace::lenx;
    kv::RealView x = kv::workspace::real_view();
    aidata(x, kv::workspace::int_view(), x.sub(n / 2 + 1), n);
    // aidata returned: the job asked for a larger workspace.
    if (facode::memory <= linklists::mbyte) break;
    const int64_t before = linklists::mbyte;
    mbyte_before_growth = before;
    if (kvrdpalloc(facode::memory) && linklists::mbyte > before) continue;
    if (qualnotes::memory_after_fit) results_of_smaller_workspace(before);
    // Running the job again without more workspace would only fail again.
    units::write_line(units::kScreen, " Error: Insufficient workspace.  The workspace could not be increased from " +
                                          kv::ffmt::I0(before) + " to " + kv::ffmt::I0(facode::memory) +
                                          " Mbyte.");
    stopnow(1);
  }

  // The end.
  units::close(units::kWas, true);
  units::close(units::kCrash, true);
}

}  // namespace kavrel
