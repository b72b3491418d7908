// The identity of this release: version number, release kind and build text.
//
// The main program keeps the version in facode::kvrver and prints it with the
// build text in its banner; the job driver prints them in the listing heading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// out = 100 x major + 10 x minor (the patch number is not part of it).
void getversion(int32_t& out);
// True for an alpha release.
void getalpha(bool& out);
// True for a beta release.
void getbeta(bool& out);
// The 16-character build text: tag, " [", day (two digits), month, year, "]".
std::string buildate();

namespace kv::version {

// Release kinds.
inline constexpr int32_t kAlpha = 0;
inline constexpr int32_t kBeta = 1;
inline constexpr int32_t kProduction = 2;

struct BuildDate {
  int32_t day = 0;
  int32_t mm = 0;    // 1 to 12, 0 when the month is not recognised
  int32_t year = 0;
  int32_t yy = 0;    // the year's last two digits
  std::string month; // three-letter abbreviation
};

// Reads a date text of the compiler's form "Mar  7 2025".
BuildDate parse_build_date(std::string_view text);

// The build text for a tag and a date.
std::string build_text(std::string_view tag, const BuildDate& d);

}  // namespace kv::version
