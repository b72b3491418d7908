// Benchmark of whole fits through the built program, beside lmer (R's lme4)
// on the same data in the same run where R and lme4 are installed.
//
// Workloads:
// - the simulated crossed model: A (1,000 levels) nested in G (50 levels,
//   20 A levels each) crossed with B (10,000 levels), the levels drawn
//   evenly, y = 10 + G + A + B + e with variances 1 (G's effects fixed),
//   1, 0.5 and 1; fitted as `y ~ mu G !r A B` and as
//   lmer(y ~ G + (1|A) + (1|B)), REML;
// - InstEval's shape: lme4's own InstEval data (73,421 ratings), exported
//   by Rscript, fitted as `y ~ mu service !r s d dept` and as
//   lmer(y ~ service + (1|s) + (1|d) + (1|dept)), REML.  Without R it is
//   left out.
//
// Each fit runs in a child process: wall time, and peak resident memory
// from the child's own resource use (getrusage of the children).  Our
// program runs at each thread setting asked for ("1", "4": OMP_NUM_THREADS;
// "default": neither OMP_NUM_THREADS nor OMP_WAIT_POLICY set, the program's
// own choice), lmer on one thread (OMP_NUM_THREADS=1); the repetitions are
// interleaved.  Printed: the machine's load before each round, the times,
// peak memories, REML log-likelihoods, variance components and the ratios
// ours / lmer, and the profile of our stages that the program writes when
// KAVREL_STAGE_TIMES names a file.
//
//   bench_whole_fit [--threads 1,default,4] [--reps n] [--no-lmer]
//                   [--no-insteval] [--program path] [--all-sizes] [records ...]
//     records: sizes of the crossed model (default 10000 100000);
//     --all-sizes: 10000 100000 1000000 3000000 (the two large ones take
//     minutes per fit, lmer's far longer, so routine runs leave them out).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "benchclock.h"

namespace {

namespace fs = std::filesystem;

#ifndef KV_PROGRAM
#define KV_PROGRAM "kavrel"
#endif

// The program run: the one this benchmark was built with, or --program.
std::string program = KV_PROGRAM;

// Why lmer is not run, when it is not.
std::string without_lmer = "lmer left out (--no-lmer)";

struct Child {
  int status = -1;
  double seconds = 0.0;
  double peak_mb = 0.0;
  std::string out;  // standard output (and error)
};

// Runs argv in `dir` with the environment changed by `set` (name=value) and
// `unset`, its output to a file; waits for it.
Child run_child(const fs::path& dir, const std::vector<std::string>& argv, const std::vector<std::string>& set,
                const std::vector<std::string>& unset) {
  Child c;
  const fs::path log = dir / "child.out";
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    for (const auto& u : unset) ::unsetenv(u.c_str());
    for (const auto& s : set) {
      const size_t eq = s.find('=');
      ::setenv(s.substr(0, eq).c_str(), s.substr(eq + 1).c_str(), 1);
    }
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int st = 0;
  rusage ru{};
  ::wait4(pid, &st, 0, &ru);
  c.seconds = since(t0);
  c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  c.peak_mb = double(ru.ru_maxrss) / 1024.0;
  std::ifstream f(log);
  std::stringstream ss;
  ss << f.rdbuf();
  c.out = ss.str();
  return c;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string loadavg() {
  std::string s = read_file("/proc/loadavg");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Whether Rscript runs and has lme4.
bool have_lme4(const fs::path& dir) {
  const Child c = run_child(dir, {"Rscript", "-e", "suppressMessages(library(lme4)); cat('lme4 ok\\n')"}, {}, {});
  return c.status == 0 && c.out.find("lme4 ok") != std::string::npos;
}

// A workload: its folder holds the job (fit.kv), the data (fit.dat) and
// the R script (fit.R).
struct Workload {
  std::string name;
  fs::path dir;
  std::vector<std::string> components;  // our listing's labels, in lmer's order
};

void write_crossed(const Workload& w, int64_t n) {
  std::mt19937_64 rng(20261215 + n);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_int_distribution<int32_t> pa(0, 999), pb(0, 9999);
  std::vector<double> g(50), a(1000), b(10000);
  for (auto& v : g) v = z(rng);
  for (auto& v : a) v = z(rng);
  for (auto& v : b) v = std::sqrt(0.5) * z(rng);
  std::ofstream dat(w.dir / "fit.dat");
  dat << "G A B y\n";
  char line[96];
  for (int64_t r = 0; r < n; ++r) {
    const int32_t ai = pa(rng), bi = pb(rng), gi = ai / 20;
    const double y = 10.0 + g[size_t(gi)] + a[size_t(ai)] + b[size_t(bi)] + z(rng);
    std::snprintf(line, sizeof line, "%d %d %d %.6f\n", gi + 1, ai + 1, bi + 1, y);
    dat << line;
  }
  std::ofstream job(w.dir / "fit.kv");
  job << "Simulated crossed model, " << n << " records\n"
      << " G 50\n A 1000\n B 10000\n y\n"
      << "fit.dat !SKIP 1\n"
      << "y ~ mu G !r A B\n";
  std::ofstream r(w.dir / "fit.R");
  r << "suppressMessages(library(lme4))\n"
    << "d <- read.table('fit.dat', header = TRUE)\n"
    << "d$G <- factor(d$G); d$A <- factor(d$A); d$B <- factor(d$B)\n"
    << "t <- system.time(m <- lmer(y ~ G + (1|A) + (1|B), d, REML = TRUE))[['elapsed']]\n";
}

// InstEval's data as lme4 ships it; false when it cannot be exported.
bool write_insteval(const Workload& w) {
  std::ofstream(w.dir / "export.R")
      << "suppressMessages(library(lme4))\n"
      << "d <- InstEval\n"
      << "write.table(data.frame(s = d$s, d = d$d, dept = d$dept, service = d$service, y = d$y),\n"
      << "            'fit.dat', row.names = FALSE, quote = FALSE)\n";
  const Child c = run_child(w.dir, {"Rscript", "export.R"}, {"OMP_NUM_THREADS=1"}, {});
  if (c.status != 0 || !fs::exists(w.dir / "fit.dat")) return false;
  std::ofstream job(w.dir / "fit.kv");
  job << "InstEval (lme4): lecture ratings by students, lecturers and departments\n"
      << " s !A\n d !A\n dept !A\n service !A\n y\n"
      << "fit.dat !SKIP 1\n"
      << "y ~ mu service !r s d dept\n";
  std::ofstream r(w.dir / "fit.R");
  r << "suppressMessages(library(lme4))\n"
    << "d <- read.table('fit.dat', header = TRUE, colClasses = c('factor', 'factor', 'factor', 'factor', "
       "'numeric'))\n"
    << "t <- system.time(m <- lmer(y ~ service + (1|s) + (1|d) + (1|dept), d, REML = TRUE))[['elapsed']]\n";
  return true;
}

void finish_r_script(const Workload& w) {
  std::ofstream r(w.dir / "fit.R", std::ios::app);
  r << "cat('lmer_seconds', t, '\\n')\n"
    // Our log-likelihood leaves out the constant -(n - p) log(2 pi) / 2.
    << "n <- nobs(m); p <- ncol(getME(m, 'X'))\n"
    << "cat('lmer_loglik', format(as.numeric(logLik(m)) + (n - p) * log(2 * pi) / 2, digits = 15), '\\n')\n"
    << "v <- as.data.frame(VarCorr(m))\n"
    << "for (i in seq_len(nrow(v))) cat('lmer_component', v$grp[i], format(v$vcov[i], digits = 10), '\\n')\n";
}

// The figures of a fit.
struct Fit {
  bool ok = false;
  double seconds = 0.0, inner = 0.0, peak = 0.0, loglik = NAN;
  std::map<std::string, double> components;
  std::map<std::string, double> stages;
  std::string threads_line;
};

// The last "LogL=" value of the listing, with the base that large values
// are listed from ("LogL values are reported relative to a base of ...").
double last_loglik(const std::string& kvr) {
  double v = NAN, base = 0.0;
  const std::string notice = "relative to a base of";
  if (const size_t b = kvr.find(notice); b != std::string::npos)
    base = std::strtod(kvr.c_str() + b + notice.size(), nullptr);
  for (size_t p = kvr.find("LogL="); p != std::string::npos; p = kvr.find("LogL=", p + 5))
    v = std::strtod(kvr.c_str() + p + 5, nullptr);
  return v + base;
}

// The variance component (the Sigma column, columns 50-63) of the first row
// of the results whose label starts at column 2 with `label`.
double component(const std::string& kvr, const std::string& label) {
  std::istringstream in(kvr);
  std::string l;
  while (std::getline(in, l)) {
    if (l.size() < 63 || l.compare(1, label.size(), label) != 0) continue;
    const char after = l[1 + label.size()];
    if (after != ' ' && after != ';') continue;
    char* end = nullptr;
    const std::string cell = l.substr(49, 14);
    const double v = std::strtod(cell.c_str(), &end);
    if (end != cell.c_str()) return v;
  }
  return NAN;
}

Fit run_ours(const Workload& w, const std::string& threads) {
  std::vector<std::string> set = {"KAVREL_STAGE_TIMES=stages.txt"}, unset;
  if (threads == "default") {
    unset = {"OMP_NUM_THREADS", "OMP_WAIT_POLICY", "OMP_THREAD_LIMIT"};
  } else {
    set.push_back("OMP_NUM_THREADS=" + threads);
    unset = {"OMP_THREAD_LIMIT"};
  }
  fs::remove(w.dir / "stages.txt");
  fs::remove(w.dir / "fit.kvr");
  const Child c = run_child(w.dir, {program, "-Q", "fit"}, set, unset);
  Fit f;
  f.seconds = c.seconds;
  f.peak = c.peak_mb;
  const std::string kvr = read_file(w.dir / "fit.kvr");
  f.loglik = last_loglik(kvr);
  f.ok = c.status == 0 && std::isfinite(f.loglik);
  for (const auto& label : w.components) f.components[label] = component(kvr, label);
  const size_t tl = kvr.find("This job uses");
  if (tl != std::string::npos) f.threads_line = kvr.substr(tl, kvr.find('\n', tl) - tl);
  std::istringstream st(read_file(w.dir / "stages.txt"));
  std::string name;
  double s = 0.0;
  while (st >> name >> s) f.stages[name] += s;
  if (!f.ok) std::printf("    (our run ended with status %d)\n%s\n", c.status, c.out.substr(0, 2000).c_str());
  return f;
}

Fit run_lmer(const Workload& w) {
  const Child c = run_child(w.dir, {"Rscript", "fit.R"}, {"OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1"}, {});
  Fit f;
  f.seconds = c.seconds;
  f.peak = c.peak_mb;
  std::istringstream in(c.out);
  std::string key;
  std::vector<double> comps;
  while (in >> key) {
    if (key == "lmer_seconds") {
      in >> f.inner;
    } else if (key == "lmer_loglik") {
      in >> f.loglik;
    } else if (key == "lmer_component") {
      std::string grp;
      double v = 0.0;
      in >> grp >> v;
      f.components[grp] = v;
    }
  }
  f.ok = c.status == 0 && std::isfinite(f.loglik);
  if (!f.ok) std::printf("    (lmer ended with status %d)\n%s\n", c.status, c.out.substr(0, 2000).c_str());
  return f;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, sep))
    if (!item.empty()) out.push_back(item);
  return out;
}

const char* const kStages[] = {"setup", "assembly", "ordering", "factorisation", "inverse",
                               "scores", "ai",      "ddf",      "output",        "other"};

void report(const Workload& w, const std::vector<std::string>& settings, int reps, bool lmer) {
  std::printf("\n%s\n", w.name.c_str());
  std::map<std::string, Spread> secs, peak;
  std::map<std::string, Fit> last;
  Spread rsecs, rinner, rpeak;
  Fit rlast;
  for (int rep = 0; rep < reps; ++rep) {
    std::printf("  round %d, load %s\n", rep + 1, loadavg().c_str());
    for (const auto& t : settings) {
      const Fit f = run_ours(w, t);
      if (!f.ok) continue;
      secs[t].add(f.seconds);
      peak[t].add(f.peak);
      last[t] = f;
    }
    if (lmer) {
      const Fit f = run_lmer(w);
      if (f.ok) {
        rsecs.add(f.seconds);
        rinner.add(f.inner);
        rpeak.add(f.peak);
        rlast = f;
      }
    }
  }
  std::printf("  %-22s %9s %17s %9s %18s  %s\n", "run", "median s", "spread s", "peak MB", "REML logL*",
              "components");
  for (const auto& t : settings) {
    if (!last.count(t)) continue;
    const Fit& f = last[t];
    std::string comps;
    for (const auto& c : w.components) {
      char b[64];
      std::snprintf(b, sizeof b, " %s %.6g", c.c_str(), f.components.at(c));
      comps += b;
    }
    std::printf("  ours, threads %-8s %9.3f %8.3f-%-8.3f %9.1f %18.8f %s\n", t.c_str(), secs[t].median(),
                secs[t].lo(), secs[t].hi(), peak[t].median(), f.loglik, comps.c_str());
    if (!f.threads_line.empty()) std::printf("      (%s)\n", f.threads_line.c_str());
  }
  if (lmer && rlast.ok) {
    std::string comps;
    for (const auto& [g, v] : rlast.components) {
      char b[64];
      std::snprintf(b, sizeof b, " %s %.6g", g.c_str(), v);
      comps += b;
    }
    std::printf("  %-22s %9.3f %8.3f-%-8.3f %9.1f %18.8f %s\n", "lmer() call, 1 thread", rinner.median(),
                rinner.lo(), rinner.hi(), rpeak.median(), rlast.loglik, comps.c_str());
    std::printf("  %-22s %9.3f %8.3f-%-8.3f\n", "Rscript whole run", rsecs.median(), rsecs.lo(), rsecs.hi());
    for (const auto& t : settings) {
      if (!last.count(t)) continue;
      std::printf("  ours (threads %s) / lmer(): time %.3f (whole run / lmer() call), peak memory %.3f\n",
                  t.c_str(), secs[t].median() / rinner.median(), peak[t].median() / rpeak.median());
    }
    // lme4 names the residual "Residual", as our listing's labels are
    // given here.
    const Fit& f = last.count("1") ? last["1"] : last.begin()->second;
    std::string rel;
    for (const auto& c : w.components) {
      if (!rlast.components.count(c)) continue;
      char b[80];
      std::snprintf(b, sizeof b, " %s %.2e", c.c_str(), std::fabs(f.components.at(c) / rlast.components.at(c) - 1.0));
      rel += b;
    }
    std::printf("  components, relative difference ours / lmer:%s; logL %.2e\n", rel.c_str(),
                std::fabs(f.loglik / rlast.loglik - 1.0));
  } else if (!lmer) {
    std::printf("  (%s: our figures alone)\n", without_lmer.c_str());
  }
  std::printf("  (* REML log-likelihood without the constant -(n - p) log(2 pi) / 2, which our listing "
              "leaves out; lmer's is shown the same way.)\n");
  // The stage profile of the last run at each setting; the wall time of the
  // run beyond the stages' total is the process's start and end.
  std::printf("  stages of our fit (seconds, last round; wall less total: the process's start and end):\n  %-16s",
              "threads");
  for (const char* s : kStages) std::printf(" %9.9s", s);
  std::printf(" %9s %9s\n", "total", "wall");
  for (const auto& t : settings) {
    if (!last.count(t)) continue;
    const Fit& f = last[t];
    if (f.stages.empty()) {
      std::printf("  %-16s (the program wrote no stage times)\n", t.c_str());
      continue;
    }
    std::printf("  %-16s", t.c_str());
    double total = 0.0;
    for (const char* s : kStages) {
      const auto it = f.stages.find(s);
      const double v = it == f.stages.end() ? 0.0 : it->second;
      total += v;
      std::printf(" %9.3f", v);
    }
    std::printf(" %9.3f %9.3f\n", total, f.seconds);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> settings = {"1", "default"};
  std::vector<int64_t> sizes;
  int reps = 1;
  bool lmer = true, insteval = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc) {
      settings = split(argv[++i], ',');
    } else if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--no-lmer") {
      lmer = false;
    } else if (a == "--no-insteval") {
      insteval = false;
    } else if (a == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else if (a == "--all-sizes") {
      for (const int64_t n : {10000, 100000, 1000000, 3000000}) sizes.push_back(n);
    } else {
      sizes.push_back(std::atoll(argv[i]));
    }
  }
  if (sizes.empty()) sizes = {10000, 100000};
  const fs::path root = fs::temp_directory_path() / ("kavrel-bench-whole-fit-" + std::to_string(::getpid()));
  fs::create_directories(root);
  std::printf("whole fits: program %s\nmachine: %ld processors online, load %s\n", program.c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN), loadavg().c_str());
  if (lmer && !have_lme4(root)) {
    without_lmer = "R with lme4 is not installed";
    std::printf("%s: our figures alone\n", without_lmer.c_str());
    lmer = false;
  }
  std::vector<Workload> work;
  for (const int64_t n : sizes) {
    Workload w{"crossed model A (1000, nested in G 50) x B (10000), " + std::to_string(n) + " records",
               root / ("crossed" + std::to_string(n)), {"A", "B", "Residual"}};
    fs::create_directories(w.dir);
    write_crossed(w, n);
    work.push_back(w);
  }
  if (insteval) {
    Workload w{"InstEval (lme4's data, 73,421 ratings): y ~ mu service !r s d dept", root / "insteval",
               {"s", "d", "dept", "Residual"}};
    fs::create_directories(w.dir);
    if (write_insteval(w)) {
      work.push_back(w);
    } else {
      std::printf("InstEval left out: R with lme4 could not export it\n");
    }
  }
  for (auto& w : work) {
    finish_r_script(w);
    report(w, settings, reps, lmer);
  }
  fs::remove_all(root);
  return 0;
}
