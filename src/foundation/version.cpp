// The release identity, fixed when the program is built: the version
// object and its getters, and the few run-time routines on the build date.
// Nothing runs before it except the construction of the object itself.
#include "foundation/version.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kv::version {

// Works on text of any length without throwing: what cannot be read stays zero, and month keeps
// whatever the first three characters were.
BuildDate parse_build_date(std::string_view text) {
  BuildDate d;
  d.month = std::string(text.substr(0, 3));
  constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  auto p = months.find(d.month);
  // The find can also hit across two names, as "anF" does at 1, so only positions divisible by 3
  // count as a month. For "Mar" p is 6, and 13 - (36 - 6) / 3 gives 3.
  if (d.month.size() == 3 && p != std::string_view::npos && p % 3 == 0) {
    // The position of the abbreviation counted from the end of the table.
    d.mm = 13 - static_cast<int32_t>(months.size() - p) / 3;
  }
  // substr throws when its start lies past the end, hence the length test for short texts.
  std::string rest(text.size() > 3 ? text.substr(3) : std::string_view());
  int day = 0, year = 0;
  // %d skips leading blanks, so the padded day in "Mar  7 2025" reads as 7. Day and year are taken
  // together or not at all.
  if (std::sscanf(rest.c_str(), "%d %d", &day, &year) == 2) {
    d.day = day;
    d.year = year;
  }
  // 2025 gives 2125 % 100 = 25; an unread year of 0 gives 0.
  d.yy = (d.year + 100) % 100;
  return d;
}

std::string build_text(std::string_view tag, const BuildDate& d) {
  char buf[64];
  // The widths add up to 16 for a two-digit day and a four-digit year, as in "KV [07 Mar 2025]".
  // The tag is copied to a string first because a string_view need not end in a zero byte.
  std::snprintf(buf, sizeof buf, "%-2.2s [%02d %-3.3s %04d]", std::string(tag).c_str(), d.day,
                d.month.c_str(), d.year);
  std::string s(buf);
  // Holds the length at 16 even when a wider number has stretched the text, by cutting off its
  // end.
  s.resize(16, ' ');
  return s;
}

}  // namespace kv::version

// ---------------------------------------------------------------------------
// The version object.

namespace {

// Copies a text and a zero byte into a caller's buffer of n + 1 characters.
void put_cstr(char* buf, const char* text, size_t n) {
  if (buf == nullptr) return;
  std::memcpy(buf, text, n);
  buf[n] = '\0';
}

}  // namespace

// __DATE__ is expanded when this source file is compiled, so the build date moves only when this
// file is compiled again.
Version_Core::Version_Core()
    : Version_Core(kv::version::kMajor, kv::version::kMinor, kv::version::kPatch,
                   kv::version::kBuild, kv::version::kRelease, kv::version::kTag, __DATE__) {}

Version_Core::Version_Core(int32_t major, int32_t minor, int32_t patch, int32_t build,
                           int32_t release, std::string_view tag, std::string_view date) {
  f_.major = major;
  f_.minor = minor;
  f_.patch = patch;
  f_.build = build;
  f_.release = release;
  // Short tags are filled with blanks and longer ones cut to two characters. The third byte is
  // never written and keeps the zero from BUILDINFO's initialiser, as does the fourth byte of
  // month below.
  for (size_t i = 0; i < 2; ++i) f_.tag[i] = i < tag.size() ? tag[i] : ' ';
  const kv::version::BuildDate d = kv::version::parse_build_date(date);
  for (size_t i = 0; i < 3; ++i) f_.month[i] = i < d.month.size() ? d.month[i] : ' ';
  f_.day = d.day;
  f_.mm = d.mm;
  f_.year = d.year;
  f_.yy = d.yy;
}

int32_t Version_Core::get(BUILDINFO* info) const {
  if (info == nullptr) return 0;
  *info = f_;
  return 1;
}

void Version_Core::month(char* buf) const { put_cstr(buf, f_.month, 3); }
void Version_Core::tagstr(char* buf) const { put_cstr(buf, f_.tag, 2); }

// Constructed during static initialisation, so initialisers of globals in other source files must
// not rely on its values.
const Version_Core version;

int32_t getversioninfo(BUILDINFO* info) { return version.get(info); }
int32_t qrnversion_major() { return version.gnu_dev_major(); }
int32_t qrnversion_minor() { return version.gnu_dev_minor(); }
int32_t qrnversion_patch() { return version.patch(); }
int32_t qrnversion_build() { return version.build(); }
int32_t qrnversion_year() { return version.year(); }
int32_t qrnversion_yy() { return version.yy(); }
int32_t qrnversion_mm() { return version.mm(); }
int32_t qrnversion_day() { return version.day(); }
int32_t qrnversion_release() { return version.release(); }
void qrnversion_month(char* buf) { version.month(buf); }
void qrnversion_tagstr(char* buf) { version.tagstr(buf); }

namespace qrnversion {

void qrnversion_tagstr(kv::Text<2>& out) {
  // Room for two letters and the zero byte, which the view below leaves out. The :: in the call
  // selects the global char* getter, which this namespace's function of the same name would
  // otherwise hide.
  char buf[3];
  ::qrnversion_tagstr(buf);
  out = std::string_view(buf, 2);
}

void qrnversion_month(kv::Text<3>& out) {
  char buf[4];
  ::qrnversion_month(buf);
  out = std::string_view(buf, 3);
}

void qrn_getversioninfo(int32_t& major, int32_t& minor, int32_t& patch, int32_t& build,
                        int32_t& day, int32_t& mm, int32_t& year, int32_t& yy, int32_t& release,
                        kv::Text<2>& tag, kv::Text<3>& month) {
  major = qrnversion_major();
  minor = qrnversion_minor();
  patch = qrnversion_patch();
  build = qrnversion_build();
  day = qrnversion_day();
  mm = qrnversion_mm();
  year = qrnversion_year();
  yy = qrnversion_yy();
  release = qrnversion_release();
  qrnversion_tagstr(tag);
  qrnversion_month(month);
}

}  // namespace qrnversion

std::string cmpldate() { return __DATE__; }

// March 2025 gives 100 * 25 + 3 = 2503.
int32_t buildmmyy() { return 100 * version.yy() + version.mm(); }
int32_t buildnum() { return buildmmyy(); }

// ---------------------------------------------------------------------------
// What the rest of the system uses.

void getversion(int32_t& out) { out = 100 * version.gnu_dev_major() + 10 * version.gnu_dev_minor(); }

void getalpha(bool& out) { out = version.isAlpha(); }

void getbeta(bool& out) { out = version.isBeta(); }

std::string buildate() {
  char tag[3], month[4];
  version.tagstr(tag);
  version.month(month);
  // mm and yy stay zero here, since build_text uses only the day, the month's letters and the full
  // year.
  kv::version::BuildDate d;
  d.day = version.day();
  d.year = version.year();
  d.month = month;
  return kv::version::build_text(tag, d);
}
