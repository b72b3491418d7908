// HGLM qualifiers and !FOWN statements.
//
// gethglm is called by the model-statement reader, the data-file-line
// qualifiers and the job set-up wherever "!HD", "!HL" or "!HG" stands; it
// leaves the codes in workin and the HGLM terms in workin::hg.  getfown is
// called for each !FOWN line after the data-file line; it leaves the
// statement in the store at workin::fown and the workspace mark after it.
#include "jobparse/hglm.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "jobparse/nextfact.h"
#include "jobparse/pickds.h"

namespace {

namespace units = kv::units;
using kv::ffmt::I;

constexpr int32_t kLineLen = kv::kJobLineLength;
constexpr int32_t kMaxHglmTerms = 9;

kv::JobLine& line() { return alphacommon::line; }

unsigned char at(int32_t i) {
  return (i >= 1 && i <= kLineLen) ? static_cast<unsigned char>(alphacommon::line[i]) : ' ';
}

bool rest_blank(int32_t p) {
  for (int32_t i = std::max(p, 1); i <= kLineLen; ++i)
    if (at(i) != ' ') return false;
  return true;
}

bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Reads one term at pos with the term parser.  The parser stops before an
// outer "." but not before ":", so the colons of the word are shown to it
// as "." and put back afterwards.
int32_t read_term(int32_t& code, int32_t& pos) {
  std::vector<int32_t> colons;
  for (int32_t i = pos; i <= kLineLen && at(i) != ' '; ++i)
    if (at(i) == ':') {
      colons.push_back(i);
      line()[i] = '.';
    }
  const int32_t status = kv::seam::pickds(code, pos, pickds_mode::kModel);
  for (int32_t i : colons) line()[i] = ':';
  return status;
}

// The distribution or link argument after "!HD..." or "!HL...".
int32_t read_code(int32_t entry, bool distribution, int32_t& pos) {
  int32_t p = entry + 1;
  // The end of the qualifier's word.
  for (;; ++p) {
    if (rest_blank(p) || at(p) == '!') {
      pos = p - 1;
      return 0;
    }
    if (at(p) == ' ' || at(p) == '=') break;
  }
  // The argument: the first character that names a code.
  static constexpr std::string_view kCodes = "NBGILnbgil1234567";
  int32_t code = 0;
  for (++p;; ++p) {
    if (rest_blank(p) || at(p) == '!') {
      pos = p - 1;
      return 0;
    }
    const size_t i = kCodes.find(static_cast<char>(at(p)));
    if (i != std::string_view::npos) {
      code = static_cast<int32_t>(i % 5) + 1;
      break;
    }
  }
  const int32_t a = p;
  const std::string six(line().sub(a, a + 5));
  if (distribution) {
    workin::hdist = code;
    if (std::string_view("NBGInbgi1234").find(static_cast<char>(at(a))) == std::string_view::npos)
      zkverror("Invalid !HDIST argument " + six + " Expected N B G IG", errlev::kError);
  } else if (code == 4) {
    workin::hlink = kv::upper(static_cast<char>(at(a + 1))) == 'D' ? 1 : 7;  // ID or INV
  } else if (code == 5) {
    workin::hlink = kv::upper(static_cast<char>(at(a + 3))) == 'I' ? 2 : 5;  // LOGIT or LOG
  } else {
    zkverror("Invalid !HLINK argument " + six + " Expected ID LOGIT LOG INV", errlev::kError);
  }
  while (at(p + 1) > '@') ++p;
  line().blank_range(entry, p);
  pos = p;
  return 0;
}

// The first HGLM term, when it is no model term, is a constant: a new record
// column holding 1.
int32_t constant_term(int32_t start, int32_t& p) {
  int32_t e = start;
  while (e <= kLineLen && at(e) != ' ') ++e;
  // The new column must have its slot in the record buffer.
  if (reord::lbin + 1 >= static_cast<int32_t>(sizeof(smllcm::dvec.v) / sizeof(double))) return 1;
  const int32_t t = termtable::append(line().sub(start, e - 1));
  if (t == 0) return 1;
  const int32_t before = reord::lbin;
  ++reord::lbin;
  workin::hg(1) = t;
  facode::flevel(t) = 1;
  facode::nlev(t) = 1;
  smllcm::dvec(reord::lbin + 1) = 1.0;  // the new column, counted from 0
  facode::inter(1, t) = 0;
  facode::inter(2, t) = 0;
  facode::inter(3, t) = before;
  facode::inter(4, t) = 0;
  p = e - 1;
  return 0;
}

// The list of HGLM terms after "!HG...".
int32_t read_terms(int32_t entry, int32_t& pos) {
  for (int32_t p = entry + 1;; ++p) {
    if (rest_blank(p) || at(p) == '!') {
      pos = p - 1;
      return 0;
    }
    const unsigned char c = at(p);
    const bool term = (c == ' ' && workin::nhsect == 0) || c == '=' ||
                      (is_letter(c) && workin::nhsect >= 1);
    if (!term) continue;

    int32_t start = p;
    while (at(start) == ' ' || at(start) == '=') ++start;
    if (++workin::nhsect > kMaxHglmTerms) return 1;
    const int32_t k = workin::nhsect;
    int32_t q = start;
    int32_t code = 0;
    if (read_term(code, q) != 0) {
      if (k > 1) return 1;
      if (constant_term(start, p) != 0) return 1;
      continue;
    }
    if (code == 0) {
      // Nothing but the end of the terms.
      --workin::nhsect;
      pos = q;
      return 0;
    }
    workin::hg(k) = code;

    // A:B or A.B: the interaction of the entry so far with the next part.
    while (at(q + 1) == ':' || at(q + 1) == '.') {
      int32_t q2 = q + 2;
      int32_t part = 0;
      if (read_term(part, q2) != 0 || part < 1 || part > facode::nfact) return 1;
      workin::hg(k + 1) = part;
      const int32_t a = workin::hg(k);
      if (a < 1 || a > facode::nfact) return 1;
      const int32_t e = termtable::append(line().sub(start, q2));
      if (e == 0) return 1;
      facode::nlev(e) = 0;
      facode::inter(1, e) = a;
      facode::inter(2, e) = part;
      facode::inter(3, e) = facode::flevel(a);
      facode::inter(4, e) = facode::flevel(part);
      facode::flevel(e) = static_cast<int32_t>(static_cast<int64_t>(facode::flevel(a)) *
                                               facode::flevel(part));
      workin::hg(k) = e;
      q = q2;
    }
    p = q;
  }
}

}  // namespace

int32_t gethglm(int32_t& pos) {
  const int32_t entry = std::clamp(pos, 1, kLineLen);
  const std::string_view head = line().sub(entry, entry + 2);
  const bool distribution = head == "!HD";
  const bool link = head == "!HL";
  // So the qualifier is not found again.
  line()[entry] = '_';
  if (distribution || link) return read_code(entry, distribution, pos);
  return read_terms(entry, pos);
}

void getfown(kv::IntView store) {
  const int64_t fown = workin::fown;
  // A new store: nothing has been placed since its place was chosen.
  const bool fresh = workdp::kyxz < fown;
  if (fresh) store(1) = 1;
  const int32_t p = store(1);

  // The statement must follow the earlier ones directly.
  const bool together = fresh || (p >= 1 && fown + (p + 1) / 2 - 1 == workdp::kyxz);
  if (!together) {
    units::write_line(units::kListing,
                      " Warning: The !FOWN statement: " + std::string(line().trimmed()));
    units::write_line(units::kListing, std::string(10, ' ') +
                                           "is ignored because it is not with earlier !FOWN "
                                           "statements.");
    return;
  }

  // Room for the reader: the terms with their scratch slots, and the
  // per-term values from element p+1000.
  const int64_t list_room = kv::kMaxFactors + 5;
  const std::string head(line().sub(1, 40));
  const bool room = store.size() >= p + 999 + list_room;
  int32_t status = 1;
  if (room && hglm::term_list_reader != nullptr) {
    kv::IntView terms = store.sub(p + 2, list_room);
    kv::IntView sm = store.sub(p + 1000, list_room);
    kv::IntView grp(&smllcm::noeff(1), kv::kMaxFactors, "noeff");
    int32_t unit = workin::infile;
    status = hglm::term_list_reader(unit, terms, store(p + 1), grp, sm, true, worklg::debug2,
                                    workin::dvmdlu);
  }
  if (status != 0) {
    units::write_line(units::kListing, " Error: Failed to parse !FOWN directive. " + head);
    return;
  }

  // Terms after the first ";" are negated.
  const int32_t n = store(p + 1);
  for (int32_t k = 1; k <= n; ++k) {
    if (smllcm::noeff(k) > 0) store(p + 1 + k) = -store(p + 1 + k);
    if (facode::debug) {
      const int32_t t = std::abs(store(p + 1 + k));
      std::string name = (t >= 1 && t <= kv::kMaxFactors)
                             ? std::string(alphacommon::factor(t).view().substr(0, 32))
                             : std::string(32, ' ');
      units::write_line(workin::dvmdlu, I(k, 4) + " " + name + I(smllcm::noeff(k), 4));
    }
  }
  store(1) = p + n + 1;
  workdp::kyxz = fown + (store(1) + 1) / 2 - 1;
  workin::typeiii = 1;
}
