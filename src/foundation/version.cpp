// The release identity, fixed when the program is built.
#include "foundation/version.h"

#include <cstdio>
#include <cstdlib>

namespace kv::version {

namespace {

// This release.
constexpr int32_t kMajor = 1;
constexpr int32_t kMinor = 0;
constexpr int32_t kRelease = kProduction;
constexpr std::string_view kTag = "KV";

struct Release {
  BuildDate date = parse_build_date(__DATE__);
};

const Release& release() {
  static const Release r;
  return r;
}

}  // namespace

BuildDate parse_build_date(std::string_view text) {
  BuildDate d;
  d.month = std::string(text.substr(0, 3));
  constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  auto p = months.find(d.month);
  if (d.month.size() == 3 && p != std::string_view::npos && p % 3 == 0) {
    // The position of the abbreviation counted from the end of the table.
    d.mm = 13 - static_cast<int32_t>(months.size() - p) / 3;
  }
  std::string rest(text.size() > 3 ? text.substr(3) : std::string_view());
  int day = 0, year = 0;
  if (std::sscanf(rest.c_str(), "%d %d", &day, &year) == 2) {
    d.day = day;
    d.year = year;
  }
  d.yy = (d.year + 100) % 100;
  return d;
}

std::string build_text(std::string_view tag, const BuildDate& d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%-2.2s [%02d %-3.3s %04d]", std::string(tag).c_str(), d.day,
                d.month.c_str(), d.year);
  std::string s(buf);
  s.resize(16, ' ');
  return s;
}

}  // namespace kv::version

void getversion(int32_t& out) { out = 100 * kv::version::kMajor + 10 * kv::version::kMinor; }

void getalpha(bool& out) { out = kv::version::kRelease == kv::version::kAlpha; }

void getbeta(bool& out) { out = kv::version::kRelease == kv::version::kBeta; }

std::string buildate() {
  return kv::version::build_text(kv::version::kTag, kv::version::release().date);
}
