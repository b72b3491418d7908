// The pedigree line of a job: the settings its qualifiers give, the reader
// that codes and checks the pedigree file, the forming of its inverse
// relationship matrix, the A-inverse cache and the pedigree output files.
//
// Before: the job driver has cleared the matrix table for the job and left
// the pedigree statement in alphacommon::line.  aipeda (in aipeda.cpp) reads
// the qualifiers into kv::PedigreeSettings, has the file sorted when asked,
// skips its header lines and hands the open stream to aipedm.  After a
// success the workspace holds, from the old workdp::kyxz on, log|A|, the
// A-inverse in compressed rows (entry 1 of the matrix table), the identifier
// table at workin::idbase and, with !XLINK, the X-linked inverse; kyxz is
// past them.  Everything else the outputs need (inbreeding, parents) is kept
// in the PedigreeRun, not in the workspace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/text.h"
#include "foundation/views.h"

namespace kv {

// Method codes of the pedigree statement.
inline constexpr int32_t kPedMethodOld = 1;        // zkvain
inline constexpr int32_t kPedMethodGroups = 3;     // zkvaig (2 alike)
inline constexpr int32_t kPedMethodSic = 4;        // zkvaisic
inline constexpr int32_t kPedMethodDominance = 5;  // zkvvodped
// The failure code every failed pedigree statement leaves in workin::ifault.
inline constexpr int32_t kPedFailed = 300;
// Reading stops at this many error lines, contradictions, out-of-order lines.
inline constexpr int32_t kPedMaxErrors = 11;
inline constexpr int32_t kPedMaxContradictions = 100;
inline constexpr int32_t kPedMaxOutOfOrder = 10;
// Inbreeding field cap, and the coefficient given for !FGEN of 1 or more.
inline constexpr double kPedFieldCap = 12.0;
inline constexpr double kPedFgenOne = static_cast<double>(0.9999f);
inline constexpr double kPedBeeDefault = static_cast<double>(0.367f);

// What the pedigree statement's qualifiers say.
struct PedigreeSettings {
  int32_t kind = 1;           // identifiers: 1 integer, 2 64-bit, 4 upper-cased labels, 5.. labels
  int32_t method = 0;         // 0 (then 3) or 1..5
  int32_t groups = 0;         // g
  double goffset = 0.0;       // group offset
  int32_t dominance = 0;
  int32_t xlink = 0;
  int32_t csv = 0;
  int32_t mgs = 0;
  int32_t inbred = 0;
  double inbredcoef = 0.0;
  int32_t fgen = 0;
  double bee = 0.0;
  double self = 0.0;
  int32_t reduce = 0;
  int32_t sort = 0;
  int32_t skip = 0;
  int32_t repeat = 0, csk = 0, keep = -1, ggc = 0;
  int32_t outflags = 0;       // 10 x .aif + !GIV argument
  int32_t sgiv = 0;
  int32_t make = 0;
  int32_t specialchar = 0;
  bool upcase = false;
  std::string trim;           // !PRUNE / !TRIM text for the sort, ending " !END"
  std::string para = "Sire", parb = "Dam ";
};

// One pedigree statement's reading and forming.
struct PedigreeRun {
  // in
  PedigreeSettings s;
  std::string name;           // the pedigree file (as named in messages and the cache)
  int32_t stream = 27;        // open on the file, header lines already read
  kv::RealView x;             // the workspace as reals (length L)
  kv::IntView xi;             // the same as 32-bit words (length 2L)
  int64_t lenx = 0;           // L
  bool testmode = false;
  int32_t dvmdlu = 6;         // screen log
  std::string base;           // the job's base name, for files named from it
  kv::Fixed1<kv::Text<12>, 128>* smodel = nullptr;
  // in/out
  int64_t kyxz = 1;
  int32_t nainv = 2;
  // out
  int32_t ifault = 0;         // 0; a slot or error count (overflow report); kPedFailed
  bool refused = false;       // the reader named the faulty lines: no overflow report
  int32_t n = 0;              // identities with groups
  int64_t nnz = 0;
  double logdet = 0.0;
  int32_t idbase = 0;
  int32_t pedalf = 1;         // kind of the finished table (labels: n)
  bool from_cache = false;
  int64_t first = 0, rowindex = 0;    // entry 1: real position of its values, integer position of its rows
  int32_t xentry = 0;         // matrix-table entry of the X-linked inverse (0 none)
  int64_t xfirst = 0, xrowindex = 0, xnnz = 0;
  int32_t groupsdf = 0;
  // For the outputs, one element per identity of the final table (i - 1):
  std::vector<double> f;      // inbreeding
  std::vector<double> xf;     // X-linked inbreeding (!XLINK)
  std::vector<int32_t> parentflag;   // 1 a parent (or group)
  // The parents' texts ("0" unknown) for _Parent.ped: "first\nsecond\n" for
  // each identity in order (ParentTexts reads them back), one text as the
  // cache holds it.
  std::string parents;
};

// Reads the pairs of PedigreeRun::parents in identity order.
class ParentTexts {
 public:
  explicit ParentTexts(std::string_view joined) : rest_(joined) {}
  // The next identity's two texts (empty when none are left).
  std::pair<std::string_view, std::string_view> next() {
    const std::string_view first = word(), second = word();
    return {first, second};
  }

 private:
  std::string_view word() {
    const size_t e = rest_.find('\n');
    const std::string_view w = rest_.substr(0, e);
    rest_ = e == std::string_view::npos ? std::string_view() : rest_.substr(e + 1);
    return w;
  }
  std::string_view rest_;
};

// Reading a text as a pedigree line for the tests and the sort: the words of
// a line after the CSV, quote, separator and CSK rules (the messages and
// notices of those rules are written as in reading).
std::vector<std::string> pedigree_words(std::string line, const PedigreeSettings& s, bool& notice_blank,
                                        bool& notice_commas);

// Why a line shows that the pedigree file is not text (a control character;
// a NUL too, unless the file's first line showed a two-byte coding), or ""
// for a line of text.
std::string pedigree_not_text(std::string_view line, bool twobyte);

// The cache's name in the working folder.
inline constexpr const char* kAinverseCache = "ainverse.bin";

}  // namespace kv

// Reads the pedigree's lines from run.stream and forms its inverse (or
// takes both from the cache first, unless run.s.make).  See the notes at
// the top of this header for what it leaves.
void aipedm(kv::PedigreeRun& run);

// Tries the cache: true when it matched run's file and settings and its
// contents were placed as after forming.
bool aipedm_cached(kv::PedigreeRun& run);

// Writes the pedigree output files the settings ask for (named from base).
void aipedm_outputs(const kv::PedigreeRun& run, const std::string& base);

// Reads the pedigree statement's qualifiers from alphacommon::line (blanking
// them) into s; ifault becomes kPedFailed for an unreadable !SELF.
void pedigree_qualifiers(kv::PedigreeSettings& s, int32_t& ifault);
