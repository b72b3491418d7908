// The thread set-up of the built program: the waits of the OpenMP runtime
// and the thread count of a fit, seen from outside (the environment the
// program hands to a !CALL command, the listing's thread line).
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;
using kvtest::RunLimits;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Sets or removes an environment variable of the tests (the program's runs
// inherit it) for the life of the object.
class EnvSetting {
 public:
  EnvSetting(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvSetting() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  EnvSetting(const EnvSetting&) = delete;
  EnvSetting& operator=(const EnvSetting&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The Rail example (Devore 2000; data set Rail of the R package nlme) with
// a first line that saves the environment the program runs in, and the
// data-file line's qualifiers `qual`.
void rail_job(JobFolder& job, const std::string& qual = "") {
  job.copy_from("examples/rail.dat");
  job.write("rail.kv",
            "!CALL env > env.txt\n"
            "Rail: travel time of ultrasonic waves along six rails\n"
            " Rail *\n travel\n"
            "rail.dat !SKIP 1 !EXTRA 1" + qual + "\n"
            "travel ~ mu !r Rail\nresidual units\n");
}

// The value of a variable in the saved environment; nullopt when absent.
std::optional<std::string> saved(const JobFolder& job, const std::string& name) {
  for (const auto& l : kvtest::lines_of(job.read("env.txt")))
    if (l.rfind(name + "=", 0) == 0) return l.substr(name.size() + 1);
  return std::nullopt;
}

// The processors this process (and so the program) may run on.
int allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// The runtime's threads sleep when they have no work, unless the user chose
// otherwise: a spinning wait takes processors from other work and from the
// program's own steps on fewer threads.  Under an address-space limit the
// thread count is bounded as well, in the same start.  A run the user holds
// to one thread has no thread that waits: its environment stays as it is.
TEST(ThreadSetUp, WaitsArePassiveUnlessTheUserChoseTheirPolicy) {
  const struct {
    const char* name;
    std::optional<std::string> policy;      // the user's OMP_WAIT_POLICY
    std::optional<std::string> user_count;  // the user's OMP_NUM_THREADS
    bool address_limit;
    std::optional<std::string> waits;    // the program's OMP_WAIT_POLICY
    std::optional<std::string> threads;  // the program's OMP_NUM_THREADS
  } cases[] = {
      {"no policy set", std::nullopt, std::nullopt, false, "passive", std::nullopt},
      {"the user's active waits", "active", std::nullopt, false, "active", std::nullopt},
      {"the user's passive waits", "PASSIVE", std::nullopt, false, "PASSIVE", std::nullopt},
      {"no policy set, the user's one thread", std::nullopt, "1", false, std::nullopt, "1"},
      {"no policy set, the user's two threads", std::nullopt, "2", false, "passive", "2"},
#if !defined(__SANITIZE_ADDRESS__)
      // 1000 Mbyte hold three threads of a quarter of a gigabyte.
      {"no policy set, an address-space limit", std::nullopt, std::nullopt, true, "passive", "3"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.address_limit && allowed_cpus() <= 3) continue;
    const EnvSetting waits("OMP_WAIT_POLICY", c.policy);
    const EnvSetting threads("OMP_NUM_THREADS", c.user_count);
    JobFolder job;
    rail_job(job);
    RunLimits limits;
    if (c.address_limit) limits.memory_mb = 1000;
    const auto r = job.run({"-Q", "rail"}, "", 300, limits);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(job.exists("env.txt"));
    EXPECT_EQ(saved(job, "OMP_WAIT_POLICY"), c.waits);
    EXPECT_EQ(saved(job, "OMP_NUM_THREADS"), c.threads);
  }
}

// The thread count: a count the user fixed holds (OMP_NUM_THREADS, or !MP
// below the machine's); otherwise a fit as small as this one runs on one
// thread, whatever the machine.  The figures are the same for any count.
TEST(ThreadSetUp, DefaultCountFollowsTheFitAndAUsersCountHolds) {
  const int n = allowed_cpus();
  if (n < 4) GTEST_SKIP() << "needs 4 processors, has " << n;
  const std::string all = " * This job uses all of the ";
  const struct {
    const char* name;
    std::optional<std::string> threads;  // the user's OMP_NUM_THREADS
    const char* qual;                    // on the data-file line
    std::string line;                    // the listing's thread line
  } cases[] = {
      {"the default", std::nullopt, "", " * This job uses 1 of the " + std::to_string(n) +
                                            " processor threads. (!MP 1)  *\n"},
      {"!MP 3", std::nullopt, " !MP 3", " * This job uses 3 of the " + std::to_string(n) +
                                            " processor threads. (!MP 3)  *\n"},
      {"OMP_NUM_THREADS=3", "3", "", all + "3 processor threads. *\n"},
      {"OMP_NUM_THREADS=3 and !MP 2", "3", " !MP 2", " * This job uses 2 of the 3 processor threads. (!MP 2)  *\n"},
      // On a qualifier line "!MP" is read with a blank after it, then again
      // with the number against the name; a later line without it keeps the
      // data-file line's count.
      {"!MP 2 on a qualifier line", "3", "\n!MP 2", " * This job uses 2 of the 3 processor threads. (!MP 2)  *\n"},
      {"!MP2 on a qualifier line", "3", "\n!MP2", " * This job uses 2 of the 3 processor threads. (!MP 2)  *\n"},
      {"!MP 1, then !MP 2 on a qualifier line", "3", " !MP 1\n!MP 2",
       " * This job uses 2 of the 3 processor threads. (!MP 2)  *\n"},
      {"!MP 2, then a qualifier line without it", "3", " !MP 2\n!SKIP 1",
       " * This job uses 2 of the 3 processor threads. (!MP 2)  *\n"},
  };
  std::string figures;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EnvSetting threads("OMP_NUM_THREADS", c.threads);
    JobFolder job;
    rail_job(job, c.qual);
    const auto r = job.run({"-Q", "rail"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string kvr = job.read("rail.kvr");
    EXPECT_TRUE(contains(kvr, c.line)) << kvr;
    // The results from the log-likelihood lines on, the same for every count.
    const size_t from = kvr.find("LogL=");
    ASSERT_NE(from, std::string::npos) << kvr;
    std::string rest;
    for (const auto& l : kvtest::lines_of(kvr.substr(from)))
      if (!contains(l, "Seconds") && !contains(l, "Finished") && !contains(l, " at ")) rest += l + "\n";
    if (figures.empty()) figures = rest;
    EXPECT_EQ(rest, figures);
  }
}

}  // namespace
