// Qualifiers that name files, formats or model terms: !OWN, !PIN, !FOL,
// !MERGE with !MATCH, !RSK, !MBF and !FAMILY.
//
// Each works on the current job line (alphacommon::line), blanks what it
// consumed and records its settings in the blocks: workch (myowngdg,
// message, merge, rstring, errtxt), alphacommon::pinfile, facode::mmatch,
// workin (rskip, ncspln, kzbkey, nux, ncz).  !MBF and !FAMILY keep their
// data in the workspace from workdp::kyxz + 1 on and move the mark past it.
// The merge file is left open on stream 13 for the data reading.
#include "jobparse/qualfiles.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "jobparse/nextfact.h"
#include "jobparse/own.h"
#include "jobparse/pickds.h"
#include "jobparse/readers.h"

namespace {

namespace units = kv::units;
namespace ffmt = kv::ffmt;

constexpr int32_t kLineLen = kv::kJobLineLength;
constexpr int32_t kMaxDeclarations = 250;
constexpr int32_t kMaxSeparators = 13;

kv::JobLine& line() { return alphacommon::line; }
char at(int32_t i) { return (i >= 1 && i <= kLineLen) ? alphacommon::line[i] : ' '; }
int32_t line_length() { return std::clamp(facode::actuallineln, 0, kLineLen); }

// aigetown on the line from the qualifier literal (when present).
template <int N>
void name_after(std::string_view literal, kv::Text<N>& name) {
  const int32_t p = line().index(literal);
  if (p == 0) return;
  aigetown(line().data() + (p - 1), name, kLineLen - p + 1);
}

void merge_error(int32_t p) {
  units::write_line(units::kListing,
                    " Error: Failed to parse: " + std::string(line().sub(p, line().len_trim())));
  units::write_line(units::kListing,
                    ffmt::X(10) + "Syntax is !MERGE  pos  filename   !SKIP r  [!MATCH  a b]");
}

void invalid_declaration(std::string_view qual, std::string_view term) {
  units::write_line(units::kListing, " Invalid syntax for " + std::string(qual) +
                                         " qualifier: " + std::string(line().sub(1, 40)));
  units::write_line(units::kListing, " Expected to find a new " + std::string(term) +
                                         " model term and filename");
}

// Records declaration d of a design file in workin::kzbkey.
int32_t declare(int64_t start, int64_t second, int32_t rows) {
  const int32_t d = ++workin::ncspln;
  workin::kzbkey(3 * d - 2) = static_cast<int32_t>(start);
  workin::kzbkey(3 * d - 1) = static_cast<int32_t>(second);
  workin::kzbkey(3 * d) = rows;
  return d;
}

bool fits_int32(int64_t v) { return v >= 0 && v <= std::numeric_limits<int32_t>::max(); }

}  // namespace

namespace qualfiles {

void own() { name_after("!OWN", workch::myowngdg); }

void pin() {
  alphacommon::pinfile = alphacommon::ylabel;
  name_after("!PIN", alphacommon::pinfile);
}

void fol() {
  kv::Text<80>& folder = workch::message;
  name_after("!FOL", folder);
  if (folder.blank()) return;
  // The folder ends in "/" so that file names can follow it.
  const int32_t k = folder.index("  ");
  if (k > 1) {
    if (folder[k - 1] != '/') folder[k] = '/';
  } else if (k == 0) {
    const int32_t n = folder.len_trim();
    if (folder[n] == '/') return;
    if (n < kv::Text<80>::size())
      folder[n + 1] = '/';
    else
      zkverror("!FOL folder name too long: at most 79 characters", errlev::kWarning);
  }
}

int32_t getmerge(int32_t p) {
  // 1-2. The position of the merge fields in the record.
  int32_t c = line().next_blank(p) + 1;
  int32_t ival = 0;
  double rval = 0.0;
  inintr(alphacommon::line, c, ival, rval);
  facode::mmatch(3) = ival;
  if (ival < 2) {
    merge_error(p);
    return 1;
  }
  // 3. Leading records of the merge file.
  const int32_t r = aioptions::option("!SKI!ski", 4, 1);
  // 4. The file name, quoted or up to the next blank.
  if (line().blank_between(c, line_length())) {
    merge_error(p);
    return 1;
  }
  while (at(c) == ' ') ++c;
  std::string name;
  const char q = at(c);
  if (q == '"' || q == '\'') {
    int32_t e = c + 1;
    while (e <= kLineLen && at(e) != q) ++e;
    if (e > kLineLen || e == c + 1) {
      merge_error(p);
      return 1;
    }
    name = line().sub(c + 1, e - 1);
  } else {
    name = line().sub(c, line().next_blank(c) - 1);
  }
  workch::merge = name;
  // 5-6. Open it and pass the leading records.
  units::OpenOptions opts;
  opts.status = units::Status::old;
  opts.readonly = true;
  if (units::open(units::kMerge, std::string(workch::merge.trimmed()), opts) != 0) {
    merge_error(p);
    return 1;
  }
  std::string rec;
  for (int32_t i = 0; i < r; ++i) {
    const int rc = units::read_line(units::kMerge, rec);
    if (rc == -1) break;
    if (rc != 0) {
      units::close(units::kMerge);
      merge_error(p);
      return 1;
    }
  }
  // 7. The rest of the qualifier's text stays on the line.
  facode::mmatch(4) = -units::kMerge;
  line()[p] = ' ';
  return 0;
}

int32_t match(bool check) {
  const int32_t p = line().index("!MAT");
  if (p == 0) return 0;
  line()[p] = ' ';
  int32_t pos = line().next_blank(p + 1);
  int32_t a = 0;
  int32_t b = 0;
  double rval = 0.0;
  inintr(alphacommon::line, pos, a, rval);
  inintr(alphacommon::line, pos, b, rval);
  facode::mmatch(1) = a;
  facode::mmatch(2) = b;
  if (check) {
    const int32_t mpos = facode::mmatch(3);
    if (!(1 <= a && a < mpos && mpos <= b && b <= reord::lbin)) return 1;
  }
  return 0;
}

int32_t optstr(std::string_view literal, int32_t /*n*/, int32_t /*deflt*/, kv::Text<24>& text,
               std::string_view textdefault) {
  text.clear();
  const int32_t len = line_length();
  const std::string_view key = literal.substr(0, 4);
  const int32_t k = line().index(key);
  if (k == 0 || k + static_cast<int32_t>(key.size()) - 1 > len) return 0;
  line().blank_range(k, k + 3);
  text = textdefault;

  int32_t sign = 1;
  int32_t value = 0;
  int32_t separators = 0;
  int32_t end = len;  // the last character read
  int32_t p = k + 4;
  for (; p <= len; ++p) {
    const unsigned char c = static_cast<unsigned char>(at(p));
    if (c == '!' || c == '~') {
      end = p - 1;
      break;
    }
    if (c == '-') {
      sign = -1;
      continue;
    }
    if (c > '@') {
      if (separators == 0) continue;  // the rest of the qualifier's name
      // A term, or an interaction of terms.
      const int32_t start = p;
      int32_t code = 0;
      int32_t q = p;
      if (pickds(code, q, pickds_mode::kLookup) != 0) return 0;
      while (at(q + 1) == '.') {
        int32_t next = 0;
        int32_t q2 = q + 2;
        if (pickds(next, q2, pickds_mode::kLookup) != 0 || next > facode::nfact ||
            code < 1 || code > facode::nfact || next < 1)
          return code;
        const int32_t e = termtable::append(line().sub(start, q2));
        if (e == 0) return code;
        facode::inter(1, e) = code;
        facode::inter(2, e) = next;
        facode::inter(3, e) = facode::flevel(code);
        facode::inter(4, e) = facode::flevel(next);
        facode::flevel(e) = facode::inter(3, e) * facode::inter(4, e);
        facode::nlev(e) = 0;
        code = e;
        q = q2;
      }
      value = code;
      end = q;
      break;
    }
    if (c >= '0' && c <= '9') {
      int64_t v = 0;
      while (at(p) >= '0' && at(p) <= '9') {
        v = std::min<int64_t>(v * 10 + (at(p) - '0'), std::numeric_limits<int32_t>::max());
        ++p;
      }
      value = static_cast<int32_t>(v);
      end = p - 1;
      // The marker text: after the character that follows the digits.
      int32_t t = p + 1;
      while (t <= len && at(t) == ' ') ++t;
      if (t > len) break;
      const char qc = at(t);
      if (qc == '"' || qc == '\'') {
        int32_t e = t + 1;
        while (e <= len && at(e) != qc) ++e;
        if (e <= len) {
          text = line().sub(t + 1, e - 1);
          end = e;
        } else {
          // No closing quote: up to the next "!", else 19 characters.
          const size_t bang = line().view().find('!', static_cast<size_t>(t));
          const int32_t last =
              bang != std::string_view::npos ? static_cast<int32_t>(bang) : t + 19;
          text = line().sub(t + 1, last);
          end = last;
        }
      } else {
        const int32_t e = line().next_blank(t) - 1;
        text = line().sub(t, e);
        end = e;
      }
      break;
    }
    if (c >= ':') {
      ++separators;
      continue;
    }
    if (separators < kMaxSeparators) {
      ++separators;
      continue;
    }
    end = p - 1;
    break;
  }
  line().blank_range(k, end);
  return sign * value;
}

void rsk() { workin::rskip = optstr("!RSK!rsk", 4, 0, workch::rstring, " Ecode "); }

int32_t mbf(kv::RealView x, kv::IntView ix, int64_t lenx) {
  lenx = std::min({lenx, x.size(), ix.size() / 2});
  workch::errtxt = " Error setting MBF design matrix:  !MBF mbf(x,k) filename";
  // The term written after the qualifier, appended when new.
  const int32_t r = aioptions::option("!MBF!mbf", 4, 10);
  const int32_t last = facode::nfact;
  if (r < 1 || r > last) {
    invalid_declaration("!MBF", "mbf(X,k)");
    return 1;
  }
  if (!(r == last && facode::inter(1, r) == -24)) {
    if (facode::inter(1, last) != -24) {
      invalid_declaration("!MBF", "mbf(X,k)");
      return 1;
    }
    units::write_line(units::kListing,
                      " Notice: Ignoring redefinition of " + alphacommon::factor(r).str());
  }
  if (workin::ncspln >= kMaxDeclarations) {
    workch::errtxt = "Too many !MBF declarations: limit exceeded.";
    return 1;
  }
  const int64_t kyxz = workdp::kyxz;
  if (kyxz >= lenx || !fits_int32(kyxz)) return 1;
  kv::IntView inter(&facode::inter(1, r), 4, "term inter");
  if (mbf_reader == nullptr) {
    workch::errtxt = " Error setting MBF design matrix: no MBF file reader in this program";
    return 1;
  }
  if (mbf_reader(x.sub(kyxz + 1, lenx - kyxz), ix.sub(2 * kyxz + 1, 2 * (lenx - kyxz)),
             (lenx - kyxz) / 4, alphacommon::factor(r), inter, alphacommon::line, workin::ncz,
             workin::nux, workdp::drvec.view(), workin::brief, workin::lubdat, kv::kMissing) != 0)
    return 1;
  const int32_t nux = workin::nux;
  const int32_t ncz = workin::ncz;
  if (!fits_int32(kyxz + nux)) return 1;

  line().clear();
  const int32_t d = declare(kyxz, kyxz + nux, nux);
  facode::inter(2, r) = d;
  switch (facode::inter(1, r)) {
    case -35:  // factor form: keys and one column of codes
      workdp::kyxz += 2 * static_cast<int64_t>(nux);
      facode::flevel(r) = ncz;
      break;
    case -34:  // sparse form: its header word gives its length
      facode::flevel(r) = -34;
      workdp::kyxz = static_cast<int64_t>(static_cast<double>(kyxz) + 1.0 + 0.75 * x(kyxz + nux + 1));
      break;
    default:
      workdp::kyxz += (static_cast<int64_t>(ncz) + 1) * nux;
      break;
  }
  return 0;
}

int32_t family(kv::RealView /*x*/, kv::IntView ix, int64_t lenx) {
  lenx = std::min(lenx, ix.size() / 2);
  workch::errtxt = " Error setting FAM design matrix:  !FAM fam(x,k) filename";
  const int32_t r = aioptions::option("!FAM!fam", 4, 10);
  if (!(r >= 1 && r == facode::nfact && facode::inter(1, r) == -33)) {
    invalid_declaration("!FAM", "fam(X,k)");
    return 1;
  }
  if (workin::ncspln >= kMaxDeclarations) {
    workch::errtxt = "Too many !FAM/!MBF declarations: limit exceeded.";
    return 1;
  }
  if (fam_reader == nullptr) {
    workch::errtxt = " Error setting FAM design matrix: no FAM file reader in this program";
    return 1;
  }
  // The reader puts the codes where the declaration says they are: 32-bit
  // elements 2 kyxz + 1 to 2 kyxz + nux, in the words the mark moves past;
  // the free workspace bounds their number.
  const int64_t kyxz = workdp::kyxz;
  if (kyxz >= lenx || !fits_int32(2 * kyxz)) return 1;
  kv::IntView codes = ix.sub(2 * kyxz + 1, 2 * (lenx - kyxz));
  kv::IntView inter(&facode::inter(1, r), 4, "term inter");
  if (fam_reader(codes, inter, alphacommon::line, workin::ncz, workin::nux, workin::lubdat) != 0)
    return 1;
  const int32_t nux = workin::nux;
  const int32_t ncz = workin::ncz;
  // The reader leaves the file name on the line; the declaration has used
  // it, so nothing of the line is left over.
  line().clear();
  const int64_t words = (static_cast<int64_t>(nux) + 1) / 2;
  if (!fits_int32(2 * kyxz + nux)) return 1;
  const int32_t d = declare(2 * kyxz, 2 * kyxz + nux, nux);
  facode::inter(2, r) = d;
  facode::inter(4, r) = ncz;
  facode::flevel(r) = ncz;
  workdp::kyxz += words;
  return 0;
}

}  // namespace qualfiles
