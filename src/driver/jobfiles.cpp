// Finding the job file, naming and opening the files of a cycle, and the
// parameter and export files.
//
// Reads and writes alphacommon::ylabel (the job name, then the cycle's base
// name), alphacommon::binfle, alphacommon::posi, facode::lenylb and
// facode::ntr; reads the option string, the arguments, the cycle string, the
// !OUT folder (alphacommon::tline, facode::outfolder) and facode::silent.
#include "driver/jobfiles.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <cstdio>
#include <memory>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "datain/kavreloadmod.h"
#include "driver/template.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/runstop.h"
#include "foundation/text.h"
#include "foundation/cyclefiles.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"

namespace {

namespace fs = std::filesystem;
namespace units = kv::units;

bool file_exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

// A job file that is there but cannot be read (no permission, a folder, a
// pipe): the run ends with the reason, rather than trying the name as
// something else and hiding why.
struct Unreadable {
  std::string path;
  int status = 0;
};

[[noreturn]] void unreadable_job(const Unreadable& bad) {
  units::write_line(units::kScreen, " Error: Unable to read the job file " + bad.path + ": " +
                                        units::open_reason(bad.status));
  stopnow(1);
}

// Opens a candidate job file; the first one that exists but cannot be
// opened is kept in bad.
int open_job(int32_t s, const std::string& path, Unreadable& bad) {
  units::OpenOptions opts;
  opts.status = units::Status::old;
  opts.readonly = true;
  const int rc = units::open(s, path, opts);
  if (rc != 0 && bad.status == 0 && file_exists(path)) bad = {path, rc};
  return rc;
}

// A job file named through a symbolic link that leads nowhere (to a file
// that is not there, or round a loop of links): the run ends saying so,
// rather than taking the job for a missing one and writing a template job
// in its place.
void refuse_broken_link(const std::string& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec)) || ec) return;
  std::error_code follow;
  (void)fs::status(path, follow);
  if (!follow) return;
  const std::string target = fs::read_symlink(path, ec).string();
  const std::string why = follow == std::errc::too_many_symbolic_link_levels
                              ? "a loop of symbolic links (" + follow.message() + ")"
                              : "a symbolic link to " + target + ", which cannot be opened: " + follow.message();
  units::write_line(units::kScreen, " Error: the job file " + path + " is " + why + ".");
  stopnow(1);
}

// Position of the dot that starts a name's extension (0-based), or npos.  A
// dot in a folder name is not an extension, nor is a dot that starts the name.
size_t extension_dot(const std::string& name) {
  const size_t slash = name.find_last_of("/\\");
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::string::npos;
  if (slash != std::string::npos && dot < slash) return std::string::npos;
  return dot;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

[[noreturn]] void unable_to_open_job() {
  units::write_line(units::kScreen, " Unable to open file " + std::string(alphacommon::ylabel.trimmed()));
  stopnow(1);
}

// A data file given in place of a job: a template job is written from it.
[[noreturn]] void data_file_instead(std::string name, const std::string& base) {
  // A spreadsheet is read through the comma-separated file of the same name.
  std::string ext = name.substr(extension_dot(name) + 1);
  if (one_of(ext, {"xls", "XLS", "dms", "DMS"})) {
    const std::string csv = base + ".csv";
    if (file_exists(csv)) {
      units::write_line(units::kScreen,
                        " Warning: The filename argument is an .xls or .dms file and a .csv file of ");
      units::write_line(units::kScreen, std::string(10, ' ') + "the same name exists.  Please delete the file " + csv);
      units::write_line(units::kScreen, std::string(10, ' ') + " if it is to be reformed from " + name);
    } else {
      // The data-file library converts the spreadsheet; the run goes on
      // with the .csv it writes, or ends with the load's message and no .csv.
      units::write_line(units::kScreen, "");
      units::write_line(units::kScreen, " Kavrel will attempt to generate a .csv file it can read from " + name);
      const int status = kavreloadmod::kavreloader(name, csv, "", "");
      if (status != 0) {
        kavreloadmod::kavreloaderror(status);
        stopnow(1);
      }
    }
    name = csv;
    ext = "csv";
  }
  if (!one_of(ext, {"dat", "DAT", "kvd", "KVD", "csv", "CSV", "txt", "TXT"})) {
    units::write_line(units::kScreen, "");
    units::write_line(units::kScreen,
                      " Kavrel does not recognise " + name + " as a data file or command (.kv) file.");
    units::write_line(units::kScreen, "");
    stopnow(1);
  }

  const std::string data_name = name;
  alphacommon::binfle = name;
  bool made = false;
  kvmtemplate(name, "." + ext, made);
  units::OpenOptions opts;
  const bool listing = units::open(units::kListing, base + ".kvr", opts) == 0;
  std::vector<std::string> notice = {
      "",
      " Kavrel has interpreted the file " + data_name + " as a data file",
      std::string(8, ' ') + "but has not found a corresponding job file called " + base + ".kv",
  };
  if (made) {
    notice.push_back(" It has attempted to initialize a job file using any column headings it found.");
    notice.push_back(std::string(7, ' ') + " Use an ASCII editor to finalize the job file and then run it.");
  } else {
    notice.push_back(" No template job file " + base + ".kv could be written from it.");
    notice.push_back(std::string(7, ' ') + " Write the job file " + base + ".kv and then run it.");
  }
  notice.push_back("");
  for (const auto& l : notice) {
    if (listing) units::write_line(units::kListing, l);
    units::write_line(units::kScreen, l);
  }
  stopnow(1);
}

// The cycle's files could not be opened: the run ends, with the system's
// reason (a folder that cannot be written, a name that is a folder, ...).
[[noreturn]] void unable_to_open(const std::string& path, int status) {
  units::write_line(units::kScreen, "");
  units::write_line(units::kScreen, " Error: Unable to open file " + path + ": " + units::open_reason(status));
  stopnow(1);
}

units::OpenOptions positioned() {
  units::OpenOptions opts;
  if (alphacommon::posi == "APPEND") opts.status = units::Status::append;
  return opts;
}

// Copies a parameter file line by line (120 characters each, trimmed) into
// the .rsv file.
void copy_parameter_file(const std::string& from) {
  // A private stream: the hold file on its own stream may still be in use.
  units::OpenOptions opts;
  opts.status = units::Status::old;
  opts.readonly = true;
  if (units::open(units::kCopy, from, opts) != 0) return;
  std::string l;
  while (units::read_line(units::kCopy, l) == 0) {
    if (l.size() > 120) l.resize(120);
    units::write_line(units::kRsv, kv::rtrim(l));
  }
  units::close(units::kCopy);
  units::rewind(units::kRsv);
}

// The extensions of the files a job writes under its own name; the first
// four are the run's reports, opened before the job is read and kept
// whatever the end of the cycle.
constexpr std::string_view kResultExtensions[] = {
    "kvr", "kvl", "xml", "kvh", "tmp", "res", "vvp", "sln", "yht", "sli", "vrb", "wvr", "sco", "aim",
    "cii", "aov", "tab", "pvc", "vpc", "vpv", "pvs", "drs", "srs", "kcv", "bui", "aiv", "des", "kvs",
    "vll", "veo", "scr", "kvp", "mef", "rsv", "tsv", "msv", "esv", "kvk"};
constexpr size_t kReports = 4;

// A data file named as one of the run's reports would be emptied when they
// are opened, before the job is read: each line of the job file whose
// first word names one is refused before anything is opened.  (A name made
// by a $ reference or read from an included file is found when the data
// line is read, where the files the cycle opened are put back on failure.)
void refuse_report_as_data() {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> job(std::fopen(units::name(units::kJob).c_str(), "rb"), &std::fclose);
  if (!job) return;
  // Only the start of each line is looked at: memory stays bounded whatever
  // the file holds.
  char piece[512];
  bool line_start = true;
  int64_t n = 0;
  while (std::fgets(piece, sizeof piece, job.get()) != nullptr) {
    const std::string l(piece);
    const bool starts = line_start;
    line_start = !l.empty() && l.back() == '\n';
    if (!starts) continue;
    ++n;
    const size_t b = l.find_first_not_of(" \t");
    if (b == std::string::npos) continue;
    const size_t e = l.find_first_of(" \t\r\n", b);
    const std::string word = l.substr(b, e == std::string::npos ? std::string::npos : e - b);
    if (word.find('.') == std::string::npos || !is_result_file(word, true)) continue;
    result_file_error(units::name(units::kJob), n, word);
    stopnow(1);
  }
}

}  // namespace

bool is_result_file(const std::string& name, bool reports) {
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || name.find_first_of("/\\", dot) != std::string::npos) return false;
  const std::string ext = name.substr(dot + 1);
  const auto first = std::begin(kResultExtensions);
  const auto last = reports ? first + kReports : std::end(kResultExtensions);
  if (std::find(first, last, ext) == last) return false;
  const std::string_view label = alphacommon::ylabel.view();
  const auto len = static_cast<size_t>(std::clamp<int32_t>(facode::lenylb, 0, static_cast<int32_t>(label.size())));
  const std::string base(kv::rtrim(label.substr(0, len)));
  if (base.empty()) return false;
  // The names are compared, not what they lead to: a result file that is a
  // link to the data is replaced by the result, never written through.
  std::error_code e1, e2;
  const fs::path data = fs::absolute(fs::path(name), e1).lexically_normal();
  const fs::path result = fs::absolute(fs::path(base + "." + ext), e2).lexically_normal();
  return !e1 && !e2 && data == result;
}

void result_file_error(const std::string& job, int64_t line, const std::string& name) {
  const std::string lines[] = {" Error: " + job + " line " + kv::ffmt::I0(line) + ": the data file " + name +
                                   " is a file this job writes its results to;",
                               "        it would be overwritten.  Rename the data file or the job."};
  for (const std::string& l : lines) {
    units::write_line(units::kScreen, l);
    if (units::is_open(units::kListing)) units::write_line(units::kListing, l);
  }
}

int32_t aiopenkv(int32_t& s) {
  std::string name(alphacommon::ylabel.trimmed());
  const size_t dot = extension_dot(name);
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);

  if (facode::job != 0) {
    // A later !JOB section: the job file is open where the last job stopped.
    alphacommon::ylabel = base + ".kv";
  } else {
    bool found = false, own_name = false;
    Unreadable bad;
    refuse_broken_link(name);
    for (const char* e : {".kv", ".ev", ".KV", ".kvc", ".KVC"}) refuse_broken_link(base + e);
    if (file_exists(name) && ext.size() == 3 && (ext == ".kv" || ext[2] == 'v')) {
      own_name = open_job(s, name, bad) == 0;
      found = own_name;
    }
    static constexpr std::array<const char*, 5> kTries = {".kv", ".ev", ".KV", ".kvc", ".KVC"};
    for (size_t i = 0; !found && i < kTries.size(); ++i) {
      // When the name itself failed to open, its own ".kv" form is not tried again.
      if (i == 0 && file_exists(name) && ext.size() == 3 && (ext == ".kv" || ext[2] == 'v')) continue;
      found = open_job(s, base + kTries[i], bad) == 0;
    }
    // The job named by its own name cannot be read: say why.
    if (!found && bad.status != 0 && bad.path == name) unreadable_job(bad);
    if (!found) {
      // Not a job file: perhaps a data file.
      if (!file_exists(name)) {
        // Nothing else to try: a job file that is there but unreadable is the cause.
        const auto none = [&bad] {
          if (bad.status != 0) unreadable_job(bad);
          unable_to_open_job();
        };
        if (dot != std::string::npos) none();
        static constexpr std::array<const char*, 12> kData = {".xls", ".XLS", ".dms", ".DMS", ".dat", ".DAT",
                                                              ".kvd", ".KVD", ".csv", ".CSV", ".txt", ".TXT"};
        bool any = false;
        for (const char* e : kData) {
          if (file_exists(name + e)) {
            name += e;
            any = true;
            break;
          }
        }
        if (!any) none();
      }
      data_file_instead(name, base);
    }
    if (!own_name) {
      alphacommon::ylabel = base + ".kv";
      if (facode::silent) {
        units::OpenOptions opts;
        if (units::open(units::kWas, base + ".was", opts) != 0) unable_to_open_job();
      }
    }
  }

  alphacommon::line.clear();
  facode::actuallineln = 0;
  if (gtline(s) != 0) {
    // Opened, but nothing in it is a statement.
    units::write_line(units::kScreen, " Error: the job file " + std::string(alphacommon::ylabel.trimmed()) +
                                          " holds no statement: a job starts with its title line.");
    stopnow(1);
  }
  return 0;
}

void aiopen(int32_t nyfac, int32_t redo, int32_t& brief) {
  auto& y = alphacommon::ylabel;
  const std::string job(y.trimmed());

  // The base name: the job name before its extension, with additions.
  int32_t d = y.rindex(".");
  if (d < 1) d = y.len_trim() + 1;
  facode::ntr = d - 1;
  int32_t e = d;
  if (nyfac > 0) {
    std::string two = kv::ffmt::I(nyfac, 2);
    if (two[0] == ' ') two[0] = '_';
    y.set_sub(d, 200, two);
    e = d + 2;
  } else {
    y.blank_range(d, 200);
  }

  const std::string opts(alphacommon::binfle.sub(1, 20));
  const bool appending = opts.find_first_of("Jj") != std::string::npos;
  alphacommon::posi = "ASIS";
  if (appending && facode::icycle > 1) {
    alphacommon::posi = "APPEND";
    if (brief == 0) brief = 1;
  }

  if (redo > 0 && !alphacommon::cmdlns.blank()) {
    // The first redo arguments name the outputs: job.kv with a b c and R2 gives joba_b.
    std::string_view args = alphacommon::cmdlns.view();
    int32_t taken = 0;
    size_t p = 0;
    while (taken < redo) {
      p = args.find_first_not_of(' ', p);
      if (p == std::string_view::npos) break;
      size_t q = args.find(' ', p);
      if (q == std::string_view::npos) q = args.size();
      const std::string word = (taken > 0 ? "_" : "") + std::string(args.substr(p, q - p));
      y.put(e, word);
      e += static_cast<int32_t>(word.size());
      ++taken;
      p = q;
    }
  } else if (!alphacommon::cyclestr.blank() && !appending) {
    const std::string cs(alphacommon::cyclestr.trimmed());
    y.put(e, cs);
    e += static_cast<int32_t>(cs.size());
  }
  e = std::min(e, 201);

  if (facode::outfolder > 0) {
    std::string folder(kv::trim(alphacommon::tline.sub(1, 100)));
    const std::string stem(y.sub(1, e - 1));
    if (folder.empty() || folder.size() > 96 || folder == job.substr(0, static_cast<size_t>(facode::ntr)))
      folder = stem;
    if (!file_exists(folder)) {
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) {
        units::write_line(units::kScreen, " Error: Unable to create the output folder " + folder + ": " + ec.message());
      }
    }
    const size_t slash = stem.find_last_of("/\\");
    const std::string leaf = slash == std::string::npos ? stem : stem.substr(slash + 1);
    const std::string full = folder + "/" + leaf;
    y = full;
    e = std::min(static_cast<int32_t>(full.size()) + 1, 201);
  }
  facode::lenylb = e - 1;
  const std::string base(y.sub(1, e - 1));

  // The cycle's files.  What a killed run left half-written goes first.
  refuse_report_as_data();
  {
    const std::string folder = fs::path(base).parent_path().string();
    units::remove_leftovers(folder);
    if (!folder.empty()) units::remove_leftovers("");
  }
  if (opts.find_first_of("Ll") != std::string::npos || alphacommon::binfle.index("L") > 0 ||
      alphacommon::binfle.index("l") > 0) {
    if (const int rc = units::open(units::kLog, base + ".kvl", positioned()); rc != 0) unable_to_open(base + ".kvl", rc);
  }
  // A crash flag left from an earlier cycle goes; the new one stays until the cycle ends.
  units::close(units::kCrash, true);
  if (units::open(units::kCrash, base + ".kvh", units::OpenOptions{}) == 0) {
    units::write_line(units::kCrash, " This file flags that the job probably crashed.");
    units::flush(units::kCrash);
  }
  if (const int rc = units::open(units::kListing, base + ".kvr", positioned()); rc != 0) unable_to_open(base + ".kvr", rc);
  if (const int rc = units::open(units::kShort, base + ".tmp", units::OpenOptions{}); rc != 0) unable_to_open(base + ".tmp", rc);
  units::write_line(units::kShort, "# hold tabulate and modify statements");
  units::OpenOptions veo;
  veo.form = units::Form::unformatted;
  if (const int rc = units::open(units::kVeo, base + ".veo", veo); rc != 0) unable_to_open(base + ".veo", rc);
  if (const int rc = units::open(units::kRes, base + ".res", positioned()); rc != 0) unable_to_open(base + ".res", rc);
  units::write_line(units::kRes, "");
  units::write_line(units::kRes, " === === === === Residual statistics for " + base + ".kvr === === === ===");
}

void aiopenrsv(int32_t r) {
  const std::string job(alphacommon::ylabel.view());
  size_t end = job.find(".kv ");
  if (end == std::string::npos) end = job.find("  ");
  if (end == std::string::npos) end = job.size();
  const std::string rsv = std::string(kv::rtrim(std::string_view(job).substr(0, end))) + ".rsv";
  if (units::open(units::kRsv, rsv, units::OpenOptions{}) != 0)
    openfail("Failed to open .rsv file");

  const std::string other(alphacommon::helpfl.trimmed());
  if (other != rsv && other.find(".rsv") != std::string::npos) copy_parameter_file(other);

  // Whether the .rsv file holds anything.
  bool content = false;
  {
    std::string l;
    while (!content && units::read_line(units::kRsv, l) == 0) content = !kv::trim(l).empty();
    units::rewind(units::kRsv);
  }

  const std::string base(alphacommon::basename.view());
  size_t kend = base.find(".kv ");
  if (kend == std::string::npos) kend = base.find("  ");
  if (kend == std::string::npos) kend = base.size();
  const std::string kvk = std::string(kv::rtrim(std::string_view(base).substr(0, kend))) + ".kvk";
  const bool existed = file_exists(kvk);
  units::OpenOptions direct_opts;
  direct_opts.form = units::Form::direct;
  direct_opts.recl = 80;
  if (units::open(units::kKvk, kvk, direct_opts) == 0 && r >= 1) {
    kv::Text<80> rec(rsv);
    if (!existed || content) {
      units::write_direct(units::kKvk, r, rec.data(), 80);
    } else {
      kv::Text<80> old;
      const bool read = units::read_direct(units::kKvk, r, old.data(), 80) == 0;
      if (!read || !(old == rsv)) {
        units::write_direct(units::kKvk, r, rec.data(), 80);
        const std::string named(old.trimmed());
        if (read && !named.empty() && file_exists(named)) {
          copy_parameter_file(named);
          alphacommon::helpfl = named;
        }
      }
    }
  }
  units::close(units::kKvk);
  units::rewind(units::kRsv);
}

int32_t openbin(int32_t u, const std::string& name) {
  const std::string base(alphacommon::ylabel.trimmed());
  const std::string file = base + "_" + name + ".bin";
  zkverror(std::string(kv::trim(name)) + " file is " + file, errlev::kNotice);
  units::OpenOptions opts;
  opts.form = units::Form::unformatted;
  return units::open(u, file, opts);
}

void openfail(const std::string& text) {
  units::write_line(units::kScreen, "");
  units::write_line(units::kScreen, " Error: " + text);
  units::write_line(units::kScreen, "It seems you do not have write access to the working folder.");
  stopnow(1);
}
