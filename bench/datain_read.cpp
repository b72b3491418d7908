// Reads a comma-separated data file of n records (default 1,000,000) of 10
// fields through the data reader as the job set-up will: the fields defined
// by aidtin, every record read by rddata on the data stream and stored by
// rstore in the workspace.  Beside it, in the same run, a plain reader of
// the same file (std::getline, std::from_chars, std::unordered_map labels)
// that keeps its records in a vector.  Prints records and fields per second
// and the peak resident memory of each.
//
// Fields: 6 numbers (some in exponent form), 3 label factors with 10, 1,000
// and 100,000 distinct labels, one integer-coded factor; about 2% of the
// items empty, "NA" or "*".
//
//   bench_datain_read [n]
#include <sys/resource.h>
#include <time.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "datain/fields.h"
#include "datain/levellists.h"
#include "datain/rddata.h"
#include "datain/recordstore.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/ascratch.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workin.h"
#include "foundation/kvconst.h"
#include "foundation/units.h"
#include "foundation/workspace.h"
#include "jobparse/gtline.h"

namespace {

namespace units = kv::units;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU time of this thread: on a shared machine the wall time of one core's
// work varies with the load, its CPU time much less.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

constexpr int kFields = 10;

void write_file(const std::string& name, int64_t n) {
  std::mt19937_64 gen(12345);
  std::uniform_real_distribution<double> real(-1000, 1000);
  std::uniform_int_distribution<int> pct(0, 999);
  std::ofstream out(name);
  std::string line;
  char buf[64];
  for (int64_t r = 0; r < n; ++r) {
    line.clear();
    for (int f = 0; f < kFields; ++f) {
      if (f > 0) line += ',';
      const int roll = pct(gen);
      if (roll < 7) continue;                  // empty
      if (roll < 14) { line += "NA"; continue; }
      if (roll < 20) { line += '*'; continue; }
      if (f < 6) {
        const double v = real(gen);
        const int len = f % 3 == 0 ? std::snprintf(buf, sizeof buf, "%.4e", v) : std::snprintf(buf, sizeof buf, "%.3f", v);
        line.append(buf, static_cast<size_t>(len));
      } else if (f == 6) {
        line += "T" + std::to_string(gen() % 10);
      } else if (f == 7) {
        line += "Site" + std::to_string(gen() % 1000);
      } else if (f == 8) {
        line += "Animal" + std::to_string(gen() % 100000);
      } else {
        line += std::to_string(1000 + gen() % 5000);
      }
    }
    line += '\n';
    out << line;
  }
}

struct Figures {
  double seconds = 0;
  double cpu = 0;
  double rss_before = 0;
  double rss_after = 0;
};

// The plain reader: getline, from_chars, a hash map per label column.
Figures plain_reader(const std::string& name, int64_t n, std::vector<double>& store) {
  Figures fig;
  fig.rss_before = peak_rss_mb();
  const auto t0 = Clock::now();
  const double c0 = cpu_seconds();
  std::ifstream in(name);
  std::string line;
  std::unordered_map<std::string, int32_t> labels[4];
  store.clear();
  store.reserve(static_cast<size_t>(n) * kFields);
  std::string key;
  while (std::getline(in, line)) {
    size_t start = 0;
    for (int f = 0; f < kFields; ++f) {
      size_t end = line.find(',', start);
      if (end == std::string::npos) end = line.size();
      const std::string_view item(line.data() + start, end - start);
      double v = kv::kMissing;
      if (!(item.empty() || item == "NA" || item == "*")) {
        if (f < 6) {
          std::from_chars(item.data(), item.data() + item.size(), v);
        } else {
          key.assign(item);
          auto& map = labels[f - 6];
          v = map.emplace(key, static_cast<int32_t>(map.size()) + 1).first->second;
        }
      }
      store.push_back(v);
      start = end + 1;
    }
  }
  fig.seconds = seconds_since(t0);
  fig.cpu = cpu_seconds() - c0;
  fig.rss_after = peak_rss_mb();
  return fig;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t n = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const std::string data = "bench_datain.csv";
  std::printf("Writing %lld records of %d fields to %s\n", static_cast<long long>(n), kFields, data.c_str());
  write_file(data, n);

  // The field definitions, as the job driver hands them over.
  std::ofstream("bench_datain.kv") << "n1 n2 n3 n4 n5 n6 t !A 10 site !A 1000 animal !A 100000 code !I 5000\n"
                                   << data << " !CSV\n";
  units::attach_memory(units::kListing);
  units::attach_memory(units::kScreen);
  gtline_reset();
  units::OpenOptions job;
  job.status = units::Status::old;
  units::open(units::kJob, "bench_datain.kv", job);
  workin::infile = units::kJob;
  workin::lubdat = units::kData;
  int32_t stream = units::kJob;
  gtline(stream);

  // A workspace that holds the records above its middle (pages are touched
  // only as records arrive) and the integer labels below it.
  const int64_t lenx = 2 * (n * kFields + 1000000);
  std::unique_ptr<double[]> ws(new double[static_cast<size_t>(lenx)]);
  kv::RealView x(ws.get(), lenx);
  kv::IntView xi = kv::workspace::int_overlay(x);
  reord::libfll = lenx - 1;
  facode::maxfll = 0;
  ascratch::ludata = 0;
  bool pedigree = false;
  int32_t nan = 1;
  if (aidtin(pedigree, x, nan, workin::ivals.view()) != 0) {
    std::printf("definitions failed\n%s\n", units::take_memory(units::kListing).c_str());
    return 1;
  }
  units::close(units::kJob);

  const double rss0 = peak_rss_mb();
  const auto t0 = Clock::now();
  const double c0 = cpu_seconds();
  facode::maxfll = facode::labfll + 200000;
  std::vector<char> labels(static_cast<size_t>(facode::maxfll) * static_cast<size_t>(facode::lablength), ' ');
  initfll(labels, facode::lablength, facode::maxfll, reord::nfll, reord::fllkey, workin::lubdat);
  RddataArgs a;
  const int64_t integer_room = 200000;
  for (int64_t p = reord::libfll + 1; p <= lenx - 1; ++p) xi(p) = levellists::kFreeInteger;
  a.labels = labels;
  a.integers = xi;
  a.low = reord::libfll;
  a.floor = reord::libfll - integer_room;
  a.reference = lenx;
  std::vector<int32_t> index(static_cast<size_t>(facode::maxfll + (a.reference - a.floor) + 1), 0);
  a.sortindex = kv::IntView(index.data(), static_cast<int64_t>(index.size()));
  workin::csv = 1;
  units::OpenOptions in;
  in.status = units::Status::old;
  in.readonly = true;
  units::open(units::kData, data, in);
  std::vector<double> rec(static_cast<size_t>(reord::lbin));
  kv::RealView buffer(rec.data(), reord::lbin);
  int32_t unit = units::kData;
  int64_t stored = 0;
  for (int32_t r = 1;; ++r) {
    a.record = r;
    const int32_t status = rddata(unit, buffer, workin::lread, a);
    if (status <= 0) {
      if (status < 0) std::printf("record %d: status %d\n", r, status);
      break;
    }
    rstore(x, xi, buffer, static_cast<int32_t>(++stored));
  }
  const double t_reader = seconds_since(t0);
  const double c_reader = cpu_seconds() - c0;
  const double rss1 = peak_rss_mb();
  units::close(units::kData);

  std::vector<double> plain_store;
  const Figures plain = plain_reader(data, n, plain_store);

  const double fields = static_cast<double>(stored) * kFields;
  const double label_mb = (static_cast<double>(labels.size()) + static_cast<double>(index.size()) * 4 +
                           static_cast<double>(integer_room) * 4) / 1048576.0;
  const double records_mb = static_cast<double>(stored) * kFields * 8 / 1048576.0;
  std::printf("Levels: t %lld, site %lld, animal %lld, code %lld\n",
              static_cast<long long>(kv::ListKey(reord::fllkey, 1).count()),
              static_cast<long long>(kv::ListKey(reord::fllkey, 2).count()),
              static_cast<long long>(kv::ListKey(reord::fllkey, 3).count()),
              static_cast<long long>(kv::ListKey(reord::fllkey, 4).count()));
  std::printf("Rates per CPU second of the reading thread (wall seconds beside them)\n");
  std::printf("%-8s %10s %14s %14s %10s %10s %12s\n", "reader", "records", "records/s", "fields/s", "cpu s",
              "wall s", "peak MB");
  std::printf("%-8s %10lld %14.0f %14.0f %10.2f %10.2f %12.1f\n", "rddata", static_cast<long long>(stored),
              static_cast<double>(stored) / c_reader, fields / c_reader, c_reader, t_reader, rss1);
  const double plain_records = static_cast<double>(plain_store.size() / kFields);
  std::printf("%-8s %10lld %14.0f %14.0f %10.2f %10.2f %12.1f\n", "plain", static_cast<long long>(plain_records),
              plain_records / plain.cpu, static_cast<double>(plain_store.size()) / plain.cpu, plain.cpu,
              plain.seconds, plain.rss_after);
  std::printf("rddata / plain CPU time: %.2f (target at most 5)\n", c_reader / plain.cpu);
  std::printf("rddata peak %.1f MB before reading %.1f MB; budget: records %.1f + label tables %.1f + 64 = %.1f MB\n",
              rss1, rss0, records_mb, label_mb, records_mb + label_mb + 64);
  std::remove(data.c_str());
  std::remove("bench_datain.kv");
  return 0;
}
