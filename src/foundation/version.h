// The identity of this release: version number, release kind and build text.
//
// The main program keeps the version in facode::kvrver and prints it with the
// build text in its banner; the job driver prints them in the listing heading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/text.h"

// The exchange record of the version object.
struct BUILDINFO {
  int32_t major = 0;
  int32_t minor = 0;
  int32_t patch = 0;
  int32_t build = 0;
  int32_t day = 0;
  int32_t mm = 0;       // 1 to 12
  int32_t year = 0;
  int32_t yy = 0;       // the year's last two digits
  int32_t release = 0;  // 0 alpha, 1 beta, 2 production
  char tag[3] = {};     // two letters and a zero byte
  char month[4] = {};   // three letters and a zero byte
};

// The interface of the version object, operations in their slot order.
class Version {
 public:
  virtual ~Version() = default;
  virtual int32_t get(BUILDINFO* info) const = 0;  // 1 filled, 0 for a null pointer
  virtual bool isAlpha() const = 0;
  virtual bool isBeta() const = 0;
  virtual bool isProduction() const = 0;
  virtual int32_t release() const = 0;
  virtual int32_t mm() const = 0;
  virtual void month(char* buf) const = 0;   // three letters and a zero byte; null: nothing
  virtual void tagstr(char* buf) const = 0;  // two letters and a zero byte; null: nothing
  virtual int32_t day() const = 0;
  virtual int32_t year() const = 0;
  virtual int32_t yy() const = 0;
  virtual int32_t gnu_dev_major() const = 0;  // the major version number
  virtual int32_t gnu_dev_minor() const = 0;  // the minor version number
  virtual int32_t patch() const = 0;
  virtual int32_t build() const = 0;
};

// The release's identity, fixed when the object is built.
class Version_Core : public Version {
 public:
  // This release (built from the compiler's date text).
  Version_Core();
  // Any identity; date in the compiler's form "Mar  7 2025".
  Version_Core(int32_t major, int32_t minor, int32_t patch, int32_t build, int32_t release,
               std::string_view tag, std::string_view date);

  int32_t get(BUILDINFO* info) const override;
  bool isAlpha() const override { return f_.release == 0; }
  bool isBeta() const override { return f_.release == 1; }
  bool isProduction() const override { return f_.release == 2; }
  int32_t release() const override { return f_.release; }
  int32_t mm() const override { return f_.mm; }
  void month(char* buf) const override;
  void tagstr(char* buf) const override;
  int32_t day() const override { return f_.day; }
  int32_t year() const override { return f_.year; }
  int32_t yy() const override { return f_.yy; }
  int32_t gnu_dev_major() const override { return f_.major; }
  int32_t gnu_dev_minor() const override { return f_.minor; }
  int32_t patch() const override { return f_.patch; }
  int32_t build() const override { return f_.build; }
  const Version_Core* getInterface() const { return this; }

 private:
  BUILDINFO f_;
};

// The one version object of the program.
extern const Version_Core version;

// Getters over the version object.
int32_t getversioninfo(BUILDINFO* info);
int32_t qrnversion_major();
int32_t qrnversion_minor();
int32_t qrnversion_patch();
int32_t qrnversion_build();
int32_t qrnversion_year();
int32_t qrnversion_yy();
int32_t qrnversion_mm();
int32_t qrnversion_day();
int32_t qrnversion_release();
void qrnversion_month(char* buf);
void qrnversion_tagstr(char* buf);

// The same for the analysis code, texts as fixed-length texts.
namespace qrnversion {
using ::qrnversion_build;
using ::qrnversion_day;
using ::qrnversion_major;
using ::qrnversion_minor;
using ::qrnversion_mm;
using ::qrnversion_patch;
using ::qrnversion_release;
using ::qrnversion_year;
using ::qrnversion_yy;
void qrnversion_tagstr(kv::Text<2>& out);
void qrnversion_month(kv::Text<3>& out);
// Every field at once.
void qrn_getversioninfo(int32_t& major, int32_t& minor, int32_t& patch, int32_t& build,
                        int32_t& day, int32_t& mm, int32_t& year, int32_t& yy, int32_t& release,
                        kv::Text<2>& tag, kv::Text<3>& month);
}  // namespace qrnversion

// The build date in the compiler's form ("Mar  7 2025").
std::string cmpldate();
// 100 x yy + month number of the build date.
int32_t buildmmyy();
int32_t buildnum();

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

// This release.
inline constexpr int32_t kMajor = 1;
inline constexpr int32_t kMinor = 0;
inline constexpr int32_t kPatch = 0;
inline constexpr int32_t kBuild = 1;
inline constexpr int32_t kRelease = kProduction;
inline constexpr std::string_view kTag = "KV";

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
