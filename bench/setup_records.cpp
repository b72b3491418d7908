// The data stage and the data summary of the job set-up on a job of n
// records (default 1,000,000) of 10 numeric fields, once from a text file
// and once from a double-precision binary file, run through the built
// program (which reads the model, the records and the summary, and stops at
// the variance header of this build).  Beside it, in the same run, a plain
// reader of the same files: the text split and converted with
// std::from_chars, the binary read with fread, the records kept in a vector.
// Prints the seconds of each and the ratios.
//
//   bench_setup_records <path to kavrel> [n]
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "benchclock.h"

namespace {

constexpr int kFields = 10;

void write_files(int64_t n) {
  std::mt19937_64 gen(20261214);
  std::uniform_real_distribution<double> real(0, 100);
  std::ofstream text("bench.dat");
  std::FILE* bin = std::fopen("bench.dbl", "wb");
  const int32_t bytes = kFields * 8;
  text << "f1 f2 f3 f4 f5 f6 f7 f8 f9 y\n";
  char buf[32];
  std::string line;
  for (int64_t r = 0; r < n; ++r) {
    double v[kFields];
    line.clear();
    for (int f = 0; f < kFields; ++f) {
      v[f] = static_cast<double>(static_cast<int64_t>(real(gen) * 1000)) / 1000;
      auto res = std::to_chars(buf, buf + sizeof buf, v[f]);
      if (f > 0) line += ' ';
      line.append(buf, res.ptr);
    }
    text << line << '\n';
    std::fwrite(&bytes, 4, 1, bin);
    std::fwrite(v, 8, kFields, bin);
    std::fwrite(&bytes, 4, 1, bin);
  }
  std::fclose(bin);
  const char* fields = " f1\n f2\n f3\n f4\n f5\n f6\n f7\n f8\n f9\n y\n";
  std::ofstream("bench_t.kv") << "!WORKSPACE 2\nText records\n" << fields << "bench.dat !SKIP 1\ny ~ mu f1 f2\n";
  std::ofstream("bench_b.kv") << "!WORKSPACE 2\nBinary records\n" << fields << "bench.dbl\ny ~ mu f1 f2\n";
}

// Runs the program on a job; returns the wall seconds.
double run_program(const std::string& kavrel, const std::string& job) {
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    execl(kavrel.c_str(), kavrel.c_str(), job.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return since(t0);
}

double plain_text(int64_t& records) {
  const auto t0 = Clock::now();
  std::vector<double> store;
  std::ifstream in("bench.dat");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    const char* p = line.data();
    const char* end = p + line.size();
    for (int f = 0; f < kFields; ++f) {
      while (p < end && *p == ' ') ++p;
      double v = 0;
      auto r = std::from_chars(p, end, v);
      p = r.ptr;
      store.push_back(v);
    }
  }
  records = static_cast<int64_t>(store.size()) / kFields;
  return since(t0);
}

double plain_binary(int64_t& records) {
  const auto t0 = Clock::now();
  std::vector<double> store;
  std::FILE* f = std::fopen("bench.dbl", "rb");
  int32_t len = 0;
  double v[kFields];
  while (std::fread(&len, 4, 1, f) == 1) {
    if (std::fread(v, 8, kFields, f) != kFields) break;
    std::fread(&len, 4, 1, f);
    store.insert(store.end(), v, v + kFields);
  }
  std::fclose(f);
  records = static_cast<int64_t>(store.size()) / kFields;
  return since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_setup_records <path to kavrel> [n]\n");
    return 1;
  }
  const std::string kavrel = argv[1];
  const int64_t n = argc > 2 ? std::atoll(argv[2]) : 1000000;
  write_files(n);
  int64_t rt = 0, rb = 0;
  const double pt = plain_text(rt);
  const double pb = plain_binary(rb);
  const double kt = run_program(kavrel, "bench_t");
  const double kb = run_program(kavrel, "bench_b");
  std::printf("records %lld x %d fields\n", static_cast<long long>(n), kFields);
  std::printf("text:   set-up data stage + summary %8.3f s   plain from_chars %8.3f s   ratio %5.2f (target 3)\n", kt,
              pt, kt / pt);
  std::printf("binary: set-up data stage + summary %8.3f s   plain fread      %8.3f s   ratio %5.2f (target 2)\n", kb,
              pb, kb / pb);
  std::printf("plain readers saw %lld and %lld records\n", static_cast<long long>(rt), static_cast<long long>(rb));
  return 0;
}
