// The job driver aidata.
//
// For every cycle of every job of the job file: resets the job-wide state,
// reads the first line (aicmdl), decodes the option letters, opens the
// cycle's files, writes the listing heading, seeds the random streams,
// checks the working folder, has the job read and analysed (jobread), and
// ends the cycle: error report after a failure, "Finished" lines, closing
// the cycle's files.  Then the next !JOB, the next cycle, the R repeat, or
// the end of the run.  Reads and writes most of the job-wide blocks.
#include "driver/aidata.h"

#include <cmath>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "driver/aicmdl.h"
#include "driver/aihelp.h"
#include "driver/clock.h"
#include "driver/errtxt.h"
#include "driver/jobfiles.h"
#include "driver/jobread.h"
#include "driver/options.h"
#include "foundation/blocks/all.h"
#include "foundation/cyclefiles.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/optslots.h"
#include "foundation/random.h"
#include "foundation/runstop.h"
#include "foundation/terminal.h"
#include "foundation/timer.h"
#include "foundation/units.h"
#include "foundation/version.h"
#include "foundation/xmlwriter.h"
#include "jobparse/gtline.h"
#include "jobparse/readers.h"
#include "report/ailsm.h"

namespace {

namespace fs = std::filesystem;
namespace units = kv::units;
using kv::ffmt::F;
using kv::ffmt::I;
using kv::ffmt::list;

auto& line = alphacommon::line;

using kv::words_of;

// Step 6: the values a job starts with.  Every job-wide variable of the
// blocks goes back to its start value (the turning points, the best cycle,
// the hold record and the marker switches among them), so that nothing an
// earlier job of the file set reaches this one.  What a later job inherits
// (the job name and options its !JOB line gave, the run's workspace and
// random streams, the first line's settings, the job and cycle counters, the
// $Tau coefficient) is declared as kept in its block, with the reason
// (foundation/blocks/start.h).  Then the values a job starts with that are
// not those of the blocks at load.
void job_start() {
  kv::blocks::reset_all();
  facode::turnpt.fill(kv::kMissing);
  workdp::toplogl = kv::kMissing;
  markercommon::mkrmethod = -1;
}

// Step 11: a first line with text before its first "!" cannot be read.
[[noreturn]] void invalid_first_line(int32_t bang) {
  const std::string shown(line.sub(1, bang + 10));
  units::write_line(units::kScreen, " Invalid first line: " + shown + "...");
  units::write_line(units::kScreen, " Top line qualifiers such as !WORK 2 !RENAME !ARG ...");
  units::write_line(units::kScreen, std::string(9, ' ') + " must appear on a line of their own above the TITLE line.");
  units::write_line(units::kScreen, std::string(9, ' ') + " The TITLE line may not have any qualifiers (except !DOPART $1).");
  // The message stays on the screen until it is acknowledged; with no one
  // to answer (end of input) the run ends at once.
  kv::terminal_reply();
  stopnow(1);
}

// Steps 16 and 18: the heading of the listing.
void listing_heading(int64_t n) {
  const int32_t dv = workin::dvmdlu;
  const bool first = facode::icycle < 2 || facode::ncycle < 2;
  if (first) {
    aixml::xmla("KVReport", "open");
    std::string version = " Kavrel" + F(facode::kvrver * 0.01, 4, 1) + buildate();
    if (version.size() > 80) version.resize(80);
    const std::string head = std::string(kv::rtrim(version)) + " " + std::string(kv::trim(line.sub(1, 80)));
    units::write_line(units::kListing, head);
    units::write_line(dv, head);
  }
  alphacommon::title = line.sub(1, 60);
  const double g = static_cast<double>(n) / 1.262e8;
  if (first) {
    std::string job(alphacommon::ylabel.trimmed());
    if (job.size() > 30) job = job.substr(job.size() - 30);
    const std::string tail = F(g, 7, 1) + " Gbyte  " + job + "  " + std::string(alphacommon::dtetme.view());
    const std::string sys(alphacommon::sysname.trimmed());
    units::write_line(units::kListing, " " + sys + tail);
    if (dv != units::kScreen) units::write_line(units::kScreen, " " + sys + tail);
    if (g < static_cast<double>(facode::ntrval / 1025)) {
      const std::string edge = " *" + std::string(63, ' ') + "*";
      units::write_line(units::kListing, edge);
      units::write_line(units::kListing, " * An attempt to acquire " + F(facode::ntrval * 0.0009765625, 6, 1) +
                                             " Gbyte WORKSPACE failed.          *");
      units::write_line(units::kListing, " * We recommend you not request more RAM than is available.      *");
      units::write_line(units::kListing, edge);
    }
    units::write_line(dv, " >> " + sys + tail);
  }
}

// Step 23: the random streams not yet seeded get seeds from the clock seed.
void seed_streams() {
  if (worklg::debug2) {
    // The seed the streams start from (32-bit arithmetic with wrap-around).
    int32_t t = zkkcrn::tseed;
    if (t < 23654321) t = static_cast<int32_t>(37u * static_cast<uint32_t>(t));
    units::write_line(workin::dvmdlu, " Random Number Seed " + I(t, 11));
  }
  kv::random::seed_unseeded_streams();
}

// Step 14: the XML report of option X.
void open_xml_report() {
  if (!aixml::xmlout) return;
  units::OpenOptions opts;
  if (alphacommon::posi == "APPEND") opts.status = units::Status::append;
  const std::string name = std::string(alphacommon::ylabel.trimmed()) + ".xml";
  if (units::open(aixml::luxml, name, opts) != 0) {
    aixml::xmlout = false;
    return;
  }
  if (alphacommon::posi == "ASIS") {
    units::write_line(aixml::luxml, "<?xml version=\"1.0\" encoding=\"utf-8\" ?>");
    aixml::xmld = 0;
    aixml::xmlp = 1;
    aixml::tags.clear();
  }
}

// A stop inside a cycle ends the run without the end of the cycle: the
// elements still open in the XML report are closed on the way out, so that
// the report of a run that stopped is still a well-formed document.
class XmlReportCloser {
 public:
  ~XmlReportCloser() {
    if (std::uncaught_exceptions() <= pending_) return;
    if (!aixml::xmlout || aixml::xmld <= 0 || !units::is_open(aixml::luxml)) return;
    // Closing the outermost element closes every element inside it.
    const int32_t first = aixml::tags.index(";");
    if (first == 0) return;
    const std::string_view rest = aixml::tags.view().substr(static_cast<size_t>(first));
    const std::string outermost(kv::rtrim(rest.substr(0, rest.find(';'))));
    if (!outermost.empty()) aixml::xmla(outermost, "close");
  }

 private:
  int pending_ = std::uncaught_exceptions();
};

// Step 25: a working folder that cannot be written is left for the job file's.
void probe_working_folder() {
  units::OpenOptions opts;
  opts.form = units::Form::unformatted;
  if (units::open(units::kValues, "EQNORDZZ.BIN", opts) == 0) {
    units::close(units::kValues, true);
    return;
  }
  const std::string job(alphacommon::ylabel.trimmed());
  const size_t slash = job.rfind('/');
  if (slash == std::string::npos) return;
  const std::string folder = job.substr(0, slash);
  std::error_code ec;
  fs::current_path(folder, ec);
  if (facode::debug) units::write_line(workin::dvmdlu, " Working folder set to " + folder);
}

// Step 36: the next !JOB line of the open job file.  true when found.
bool next_job() {
  facode::job += 1;
  // The lines after the one at which the job-line reader stopped are
  // searched.  The stopping line itself starts the next job only when it
  // names that job's number: a bare !JOB there ends the job before it, and
  // the !JOB line that follows it starts the next.
  bool current = true;
  std::string rec;
  for (;;) {
    if (!current) {
      if (units::read_line(units::kJob, rec) != 0) break;
      if (rec.empty() || rec[0] != '!') continue;
      line = rec;
    }
    const bool stopping_line = current;
    current = false;
    if (line[1] != '!') continue;
    facode::actuallineln = line.len_trim() + 1;
    if (line.index("!JOB") == 0 && line.index("!job") == 0) continue;
    // A !JOB line without a number is the one looked for.
    const int32_t bare = stopping_line ? 0 : facode::job;
    if (aioptions::option("!JOB!job", 4, bare) != facode::job) continue;

    std::string rest(line.view());
    if (const size_t hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
    std::string options;
    if (const size_t dash = rest.find(" -"); dash != std::string::npos) {
      size_t e = rest.find(' ', dash + 2);
      if (e == std::string::npos) e = rest.size();
      options = rest.substr(dash + 2, e - dash - 2);
      rest = rest.substr(e);
      alphacommon::binfle = options;
    } else {
      alphacommon::binfle = alphacommon::cloption.view();
    }
    if (kv::trim(rest).empty()) {
      // The base name without folder and extension, "_" and the job number.
      std::string base(alphacommon::basename.trimmed());
      if (const size_t sl = base.find_last_of("/\\"); sl != std::string::npos) base = base.substr(sl + 1);
      if (const size_t dot = base.find('.'); dot != std::string::npos) base.resize(dot);
      alphacommon::ylabel = base + "_" + std::to_string(facode::job);
    } else {
      alphacommon::ylabel = kv::trim(rest);
    }
    units::write_line(units::kScreen, " Starting JOB" + I(facode::job, 2) + " -" +
                                          std::string(alphacommon::binfle.trimmed()) + " " +
                                          std::string(alphacommon::ylabel.trimmed()) + " " +
                                          std::string(alphacommon::cmdlns.trimmed()));
    return true;
  }
  units::close(units::kJob);
  facode::job = 0;
  return false;
}

}  // namespace

void aidata(kv::RealView x, kv::IntView xi, kv::RealView u, int64_t n) {
  const XmlReportCloser xml_closer;
  bool run_failed = false;
  auto& letters = kv::driver::cycle_letters;

  // 1-5. Once per call.
  if (alphacommon::ylabel.blank()) aihelp(units::kScreen);
  alphacommon::basename = alphacommon::ylabel;
  ecode::dimlecode = 0;
  alphacommon::binfle[1] = '!';
  {
    const int32_t blank = alphacommon::binfle.index(" ");
    upcase(alphacommon::binfle, blank > 0 ? blank - 1 : alphacommon::binfle.size());
  }
  alphacommon::cloption = alphacommon::binfle.sub(1, 20);
  kv::Text<200> saved_args = alphacommon::cmdlns;
  if (const int32_t bang = saved_args.index("!"); bang > 0) saved_args.blank_range(bang, 200);
  alphacommon::pinfile.clear();
  facode::ncycle = 0;
  facode::betapos = 1;
  worklg::pvsapp = false;
  facode::icycle = 0;
  workin::pvslu = units::kPvs;
  workin::infile = units::kJob;
  alphacommon::betasln = "1.0";
  facode::job = 0;

  bool start_of_job = true;
  for (;;) {
    if (start_of_job) job_start();
    start_of_job = false;

    // 7-9. Cycle start.
    kv::driver::cycle_failed = false;
    workin::nyfac = 0;
    if (facode::ask) workch::rsvfile = "*DEFAULT*";
    for (int k = 1; k <= 10; ++k) {
      zkvcrv::state(k) = 2;  // the held normal variates go
      zkvcrv::hold(k) = 0.0;
    }
    facode::reread = false;
    worklg::stopsign = false;
    facode::slashslash = false;
    facode::numastrg = 0;
    facode::icycle += 1;
    alphacommon::cyclestr.clear();
    alphacommon::cyclestrj.clear();
    alphacommon::cyclestrk.clear();
    alphacommon::cyclestrl.clear();
    workdp::cyhld(optslot::kHeld) = workdp::cyhld(optslot::kHoldSwitch);
    workin::nsect = 0;
    workin::nstruc = 0;
    workin::nfrstg = 0;
    facode::lcount = 0;
    facode::part = 0;
    facode::dopart = 0;
    workin::brief = 0;
    workin::datsum = 0;
    calcarray::ncalc = 0;
    calcarray::getdata = false;
    alphacommon::linetail.clear();
    // The job-line reader starts the cycle afresh: no loop, no long record.
    workin::extendp = 0;
    facode::incomplete = false;
    gtline_reset();

    // 10-11. The job file and its first line.
    aiopenkv(workin::infile);
    // From here the files the cycle writes are noted: a cycle that fails
    // leaves none of them behind.
    units::begin_cycle();
    workch::errtxt = "Kavrel command file is EMPTY: " + std::string(alphacommon::ylabel.trimmed());
    bool failed = false;
    const int32_t bang = line.index("!");
    if (bang > 0) {
      if (!kv::trim(line.sub(1, bang - 1)).empty()) invalid_first_line(bang);
      if (facode::ask) {
        kv::Text<200> args = saved_args;
        aicmdl(args);
      }
      facode::memory = static_cast<int32_t>(linklists::mbyte);
      if (gtline(workin::infile) != 0) failed = true;
    } else {
      facode::outfolder = 0;
    }

    if (!failed) {
      // 12-13. Options, timer, the cycle's files.
      kv::driver::decode_options(alphacommon::binfle.view());
      zkvtme(units::kScreen, "Kavrel Started");
      aiopen(workin::nyfac, workin::redo, workin::brief);
      workch::errtxt = line.sub(1, 60);
      // 14. The XML report is opened.
      open_xml_report();

      // 15-20. Listing heading and the start-up notices.
      workdp::aiopt.fill(0);
      workin::dvmdlu = letters.log ? units::kLog : units::kScreen;
      listing_heading(n);
      if (facode::icycle < 2) {
        zkverror("", units::kListing);
        zkverror("", errlev::kClear);
      }
      if (aixml::xmlout) zkverror("XML output structures Variable and ZIradore have been updated.", errlev::kNotice);

      // 21. The line after the title.
      line.clear();
      workch::errtxt = "FORMAT error reading data structures";
      if (gtline(workin::infile) != 0) {
        failed = true;
        const std::string msg =
            gtline_error("the job ends after its title line: the fields, the data file and the model are missing");
        units::write_line(units::kScreen, msg);
        units::write_line(units::kListing, msg);
        workch::errtxt = "The job ends after its title line";
      }
    }

    if (!failed) {
      // 22. Workspace bookkeeping.
      reord::libfll = n - 1;
      reord::reordl = 0;
      workin::upcasetag = 0;
      workin::kenwrd = 0;
      workdp::aiopt(optslot::kLargeModel) = (n >= 250000000 || worklg::testmode) ? 15 : 0;
      workdp::optvec.fill(0.0);
      workin::gmcon = 1;
      workin::ngmcon = 0;
      workin::quadgf = 0;
      workin::nainv = 2;
      workdp::kyxz = 1;
      if (workdp::cyhld(optslot::kHeld) == 0) kvr_constants::lcainv.fill(0);

      // 23-28. Random streams, help text, the working folder and its notices.
      seed_streams();
      if (letters.help) aihelp(units::kListing);
      probe_working_folder();
      {
        std::error_code ec;
        const std::string cwd = fs::current_path(ec).string();
        alphacommon::binfle = cwd;
        if (!kv::trim(cwd).empty()) units::write_line(units::kListing, " Folder: " + cwd);
      }
      if (worklg::debug2) {
        units::write_line(workin::dvmdlu, list(alphacommon::cloption.trimmed()) +
                                              list(alphacommon::basename.trimmed()) +
                                              list(alphacommon::cmdlns.trimmed()));
        units::write_line(workin::dvmdlu, " AIDATA calling AIDTIN: " + std::string(alphacommon::ylabel.trimmed()));
      }
      facode::maxfll = n / 125000 < 65 ? 2000 : 5000;

      // 29. The job itself.
      failed = read_and_run_job(x, xi, u, n) != 0;
    }

    // 30. Error exit.
    if (failed) {
      prterrtxt(workin::ifault, workch::errtxt.view(), model_dump(xi));
      zkverror("", units::kListing);
      zkverror("", -units::kScreen);
      workin::redo = 0;
    }

    // 31-32. End of the cycle.
    if (alphacommon::posi == "APPEND" && facode::icycle == facode::ncycle && facode::ncycle > 0)
      units::write_line(units::kListing, " Best LogL " + std::string(workch::topcycle.trimmed()));
    alphacommon::dtetme = kv::date_time_text(kv::clock_now());
    const std::string err(workch::errtxt.trimmed());
    units::write_line(units::kListing, " Finished: " + std::string(alphacommon::dtetme.view()) + "   " + err);
    zkvtme(workin::dvmdlu, "Finished");
    aixml::xmla("FinishAt", alphacommon::dtetme.view());
    aixml::xmla("Conclusion", err);
    const std::string stamp = (">> " + std::string(alphacommon::dtetme.view())).substr(0, 24);
    units::write_line(units::kScreen, " Finished: " + stamp + "   " + err);
    if (workin::dvmdlu == units::kLog) units::write_line(units::kLog, " Finished: " + stamp + "   " + err);
    units::write_line(units::kScreen, " Finished: " + std::string(24, ' ') + "   " +
                                          std::string(alphacommon::ylabel.trimmed()) + " " +
                                          std::string(alphacommon::cyclestr.trimmed()));
    if (workin::dvmdlu == units::kLog)
      units::write_line(units::kLog, " Finished: " + std::string(alphacommon::ylabel.sub(1, 24)));

    // 33. The cycle's files.
    if (letters.log) units::close(units::kLog);
    if (workin::pvslu > units::kListing) units::close(workin::pvslu);
    if (ascratch::ludata > 0 && units::is_open(ascratch::ludata) &&
        workdp::cyhld(optslot::kHoldSwitch) == 0)
      units::close(ascratch::ludata);
    units::close(units::kCrash, true);
    // Every result stream of the cycle, from the listing to the .veo file.
    for (int s = units::kListing; s <= units::kVeo; ++s) units::close(s);
    // A set-up that ended through its own error exit has reported the
    // failure already and returned as if it ended well: the cycle failed all
    // the same.
    failed = failed || kv::driver::cycle_failed;
    run_failed = run_failed || failed;
    // The files of a cycle that failed, or that is to be run again with more
    // workspace (step 40; the run ends if it cannot have it), go; those that
    // were there before it are put back.  A fit that ran to its end and asks
    // for more only because its !WORKSPACE said so keeps its files: the
    // re-run writes over them, and a re-run that cannot have the workspace
    // leaves them as the job's results.
    const bool run_again = facode::memory > 11 * linklists::mbyte / 10 && linklists::lendp == linklists::maxdp;
    const bool fit_done = run_again && !failed && facode::memory == qualnotes::memory_asked;
    if (fit_done) qualnotes::memory_after_fit = true;
    units::end_cycle(!failed && (!run_again || fit_done));
    if (workdp::cyhld(optslot::kHoldSwitch) == 0) {
      release_label_table();
      reord::nfll = 0;
    }

    // 34. A pending .pin file.
    if (!alphacommon::pinfile.blank()) {
      alphacommon::binfle = "-P" + std::string(alphacommon::ylabel.trimmed());
      alphacommon::ylabel = alphacommon::pinfile;
      alphacommon::mline = workch::traitnames.sub(1, 80);
      const int64_t half = n / 2;
      const int64_t len = half - 1200;
      ailsm(x.sub(2401, len), x.sub(half + 1201, len), len, 2500, 7500);
      alphacommon::pinfile.clear();
    }
    // 35. The XML report.
    if (aixml::xmlout) {
      aixml::xmla("Cycle", "close");
      if (facode::ncycle <= facode::icycle) {
        aixml::xmla("KVReport", "close");
        units::close(aixml::luxml);
      }
    }

    // 36-37. The next !JOB.
    if (facode::job > 0 && next_job()) {
      start_of_job = facode::ncycle == 0;
      continue;
    }

    // 38. More cycles.
    if (facode::icycle < facode::ncycle) {
      alphacommon::binfle = alphacommon::cloption.view();
      alphacommon::ylabel = alphacommon::basename;
      continue;
    }

    // 39. The R repeat: the argument list loses its n-th word.
    if (workin::redo > 0 && !letters.no_redo && !alphacommon::cmdlns.blank()) {
      facode::icycle = 0;
      facode::ncycle = 0;
      std::vector<std::string> w = words_of(alphacommon::cmdlns.view());
      if (static_cast<int32_t>(w.size()) >= workin::redo + 1) {
        w.erase(w.begin() + (workin::redo - 1));
        std::string joined;
        for (const auto& s : w) joined += (joined.empty() ? "" : " ") + s;
        alphacommon::cmdlns = joined;
        alphacommon::binfle = alphacommon::cloption.view();
        alphacommon::ylabel = alphacommon::basename;
        start_of_job = true;
        continue;
      }
    }

    // 40. The end, or a return for more workspace.
    alphacommon::cmdlns = saved_args;
    if (facode::memory <= 11 * linklists::mbyte / 10 || linklists::lendp != linklists::maxdp)
      stopnow(run_failed ? 1 : 0);
    release_label_table();
    // The job runs again from its start: what this run stored belongs to a
    // run that is thrown away (a Warning of an approximation it made for
    // want of room, say) and must not head the next listing as a start-up
    // notice.
    zkverror("", errlev::kClear);
    // The option string has served as a file-name buffer since the cycle
    // start: the run again decodes the options it started with.
    alphacommon::binfle = alphacommon::cloption.view();
    alphacommon::ylabel = alphacommon::basename;
    return;
  }
}
