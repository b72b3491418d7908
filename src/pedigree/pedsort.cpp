// aipsrt: the pedigree sort, and the trim that it runs when asked.
//
// Before: a pedigree file and the pedigree line's options (pedsort.h).
// After: the sorted (or trimmed) file under its final name, or nothing and
// the reasons on the listing.  The output is written under a temporary name
// in the same folder and renamed only when the whole file is written.
//
// Streams: the pedigree on 8, the written file on 9, the trim file on 27;
// messages on the listing (7), the screen (6) and the caller's stream.
#include "pedigree/pedsort.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "foundation/cyclefiles.h"
#include "foundation/ffmt.h"
#include "foundation/largepages.h"
#include "foundation/messages.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"
#include "jobparse/readers.h"
#include "pedigree/aipedm.h"
#include "pedigree/identifiers.h"

namespace units = kv::units;
using kv::ffmt::I;
using kv::ffmt::I0;
using kv::ffmt::list;

namespace {

constexpr int kIn = units::kShort;    // the pedigree file (stream 8)
constexpr int kOut = units::kPvc;     // the written file (stream 9)
constexpr int kTrimIn = units::kPvs;  // the trim file (stream 27)
constexpr int kList = units::kListing;

// Errors at which the sort stops reading: faulty lines, contradictions.
constexpr int32_t kMaxFaulty = 31;
constexpr int32_t kMaxContradictions = 51;
// Trim-file identifiers missing from the pedigree before the trim fails.
constexpr int32_t kMaxMissing = 10;
// Lines between progress lines on the screen.
constexpr int32_t kProgressLines = 100000;
constexpr int32_t kLongestLimit = 30;
// Text-store words reserved at the start of a reading.
constexpr int64_t kTextFirstWords = int64_t{1} << 20;

const char* const kRetain = " !RETAIN";
const char* const kRemove = " !REMOVE";

bool blank(char c) { return c == ' '; }

bool all_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' '; });
}

std::string upper_all(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = kv::upper(c);
  return u;
}

// Words of 8 characters that text takes.
int32_t words_for(size_t chars) { return static_cast<int32_t>((chars + 7) / 8); }

// Splits off the next blank-separated word of s from pos (blanks skipped).
std::string_view next_word(std::string_view s, size_t& pos) {
  while (pos < s.size() && blank(s[pos])) ++pos;
  const size_t b = pos;
  while (pos < s.size() && !blank(s[pos])) ++pos;
  return s.substr(b, pos - b);
}

// "*", "." and "NA" standing alone are an unknown parent.
std::string_view parent_text(std::string_view w) {
  if (w == "*" || w == "." || w == "NA") return "0";
  return w;
}

// Upper-cases an identifier up to its first blank (toupcase's rule).
void fold(std::string& s) {
  if (s.empty()) return;
  std::string buf(std::max<size_t>(s.size(), 1) + 1, ' ');
  std::memcpy(buf.data(), s.data(), s.size());
  toupcase(std::span<char>(buf.data(), buf.size()));
  s.assign(buf.data(), s.size());
}

}  // namespace

kv::PedigreeSorter::PedigreeSorter(PedigreeSortRequest& req) : req_(req) {}

void kv::PedigreeSorter::both(const std::string& text) {
  units::write_line(kList, text);
  if (req_.msgstream != kList) units::write_line(req_.msgstream, text);
}

int32_t kv::PedigreeSorter::fail_formed() {
  units::write_line(kList, "Failed to form " + name_);
  // Only the streams this sort opened are closed.
  if (opened_out_) units::abandon(kOut);
  if (opened_in_) units::close(kIn);
  if (opened_trim_) units::close(kTrimIn);
  opened_out_ = opened_in_ = opened_trim_ = false;
  return 1;
}

// ---------------------------------------------------------------------------
// The text store and the table.

int32_t kv::PedigreeSorter::store_text(std::string_view t) {
  const int32_t first = static_cast<int32_t>(text_.size() / 8) + 1;
  const int32_t words = words_for(t.size());
  text_.insert(text_.end(), t.begin(), t.end());
  text_.insert(text_.end(), size_t(words) * 8 - t.size(), ' ');
  return first;
}

std::string kv::PedigreeSorter::gettag(int32_t word, int32_t chars) const {
  const size_t from = size_t(word - 1) * 8;
  const size_t n = std::min<size_t>(size_t(chars), text_.size() - from);
  return std::string(text_.data() + from, n);
}

std::string_view kv::PedigreeSorter::ident_text(int32_t r) const {
  const IdentityRecord& x = rec_[size_t(r)];
  const size_t from = size_t(x.text - 1) * 8;
  const size_t n = std::min<size_t>(size_t(x.len) * 8, text_.size() - from);
  return kv::rtrim(std::string_view(text_.data() + from, n));
}

std::string kv::PedigreeSorter::ident(int32_t r) const { return std::string(ident_text(r)); }

namespace {

// An identifier as the text store holds it: blank-padded to whole 8-character
// words.  Two identifiers are the same when their padded words are.
struct Padded {
  static constexpr size_t kMaxWords = kv::kPedLine / 8 + 2;
  uint64_t w[kMaxWords];
  int32_t words = 0;
  explicit Padded(std::string_view id) {
    words = static_cast<int32_t>(std::min((id.size() + 7) / 8, kMaxWords));
    const size_t n = std::min(id.size(), kMaxWords * 8);
    std::memset(w, ' ', size_t(std::max(words, 1)) * 8);
    std::memcpy(w, id.data(), n);
  }
};

// Hash of padded words; the low byte holds the word count (255 for more), so
// that slots of identifiers of different lengths never agree.
uint64_t hash_words(const uint64_t* w, int32_t words) {
  uint64_t h = 0x9e3779b97f4a7c15ull ^ uint64_t(words);
  for (int32_t i = 0; i < words; ++i) {
    h = (h ^ w[i]) * 0xff51afd7ed558ccdull;
    h ^= h >> 29;
  }
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 32;
  return h;
}

uint32_t slot_hash(uint64_t h, int32_t words) {
  return (uint32_t(h >> 32) & ~0xffu) | uint32_t(std::min(words, 255));
}

// The first slot a look-up tries: from the slot hash alone, so that the
// table grows without going back to the text.
size_t home(uint32_t sh, int shift) { return size_t((uint64_t(sh) * 0x9e3779b97f4a7c15ull) >> shift); }

}  // namespace

void kv::PedigreeSorter::rehash(size_t nb) {
  std::vector<Slot> old;
  kv::assign_large(old, nb, Slot{});
  old.swap(slots_);
  shift_ = 64 - std::countr_zero(nb);
  const size_t mask = nb - 1;
  for (const Slot& sl : old) {
    if (sl.rec == 0) continue;
    size_t i = home(sl.hash, shift_);
    while (slots_[i].rec != 0) i = (i + 1) & mask;
    slots_[i] = sl;
  }
}

// The record of an identifier, 0 when it is not in the table.
int32_t kv::PedigreeSorter::qfind(std::string_view id) const {
  const Padded p(id);
  return find_words(p.w, p.words, hash_words(p.w, p.words));
}

int32_t kv::PedigreeSorter::find_words(const uint64_t* w, int32_t words, uint64_t h) const {
  if (slots_.empty()) return 0;
  const uint32_t sh = slot_hash(h, words);
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(sh, shift_); slots_[i].rec != 0; i = (i + 1) & mask) {
    const Slot& sl = slots_[i];
    if (sl.hash != sh || sl.word != w[0]) continue;
    if (words == 1) return sl.rec;
    const IdentityRecord& x = rec_[size_t(sl.rec)];
    if (x.len == words && std::memcmp(text_.data() + size_t(x.text - 1) * 8, w, size_t(words) * 8) == 0)
      return sl.rec;
  }
  return 0;
}

// Starts fetching the slot where the look-up of hash h begins.
void kv::PedigreeSorter::prefetch(uint64_t h, int32_t words) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[home(slot_hash(h, words), shift_)]);
}

int32_t kv::PedigreeSorter::insert(std::string_view id, int32_t sire, int32_t dam, int32_t tail) {
  IdentityRecord x;
  x.sire = sire;
  x.dam = dam;
  x.text = store_text(id);
  x.len = words_for(id.size());
  x.tail = tail;
  rec_.push_back(x);
  inqueue_.push_back(0);
  const int32_t r = int32_t(rec_.size() - 1);
  if ((filled_ + 1) * 2 > slots_.size()) rehash(std::max<size_t>(1024, slots_.size() * 2));
  const Padded p(id);
  const uint32_t sh = slot_hash(hash_words(p.w, p.words), p.words);
  const size_t mask = slots_.size() - 1;
  size_t i = home(sh, shift_);
  while (slots_[i].rec != 0) i = (i + 1) & mask;
  slots_[i] = Slot{p.w[0], r, sh};
  ++filled_;
  return r;
}

void kv::PedigreeSorter::enqueue(int32_t r) {
  if (inqueue_[size_t(r)]) return;
  inqueue_[size_t(r)] = 1;
  rec_[size_t(r)].queued = 1;
  queue_.push_back(r);
  rec_[size_t(r)].queue = int32_t(queue_.size() - 1);
}

// ---------------------------------------------------------------------------
// Reading.

// Splits one line (cut at its '#', not blank) into identity, sire, dam and
// tail.  Returns false for a line that gives no identity.
bool kv::PedigreeSorter::readline(std::string& s, Fields& f) {
  const bool comma = req_.comma != 0;
  // Leading fields dropped (!CSK), comma-separated lines only.
  if (comma && req_.skipwords > 0) {
    size_t at = 0;
    for (int32_t k = 0; k < req_.skipwords && at != std::string::npos; ++k) {
      at = s.find(',', at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos || all_blank(std::string_view(s).substr(at))) return false;
    s.erase(0, at);
  }
  // 1. Comma mode: blanks around commas and runs of blanks go; a blank
  //    inside a name becomes "_"; an empty field becomes "0".
  if (comma) {
    s = std::string(kv::rtrim(s));
    std::string t;
    t.reserve(s.size() + 8);
    for (size_t i = 0; i < s.size(); ++i) {
      if (!blank(s[i])) {
        t.push_back(s[i]);
        continue;
      }
      const bool at_start = t.empty();
      const bool by_comma = (!t.empty() && t.back() == ',') || (i + 1 < s.size() && s[i + 1] == ',');
      const bool before_blank = i + 1 < s.size() && blank(s[i + 1]);
      if (at_start || by_comma || before_blank) continue;
      if (!notice_blank_) zkverror("Embedded blank in Pedigree Name changed to _", errlev::kNotice);
      notice_blank_ = true;
      t.push_back('_');
    }
    s.clear();
    for (size_t i = 0; i < t.size(); ++i) {
      s.push_back(t[i]);
      if (t[i] == ',' && i + 1 < t.size() && t[i + 1] == ',') s.push_back('0');
    }
  }
  // 2. Quoted text: blanks and commas inside become "_", the quotes blanks.
  for (size_t q = s.find('"'); q != std::string::npos; q = s.find('"', q + 1)) {
    const size_t e = s.find('"', q + 1);
    if (e == std::string::npos) break;
    for (size_t i = q + 1; i < e; ++i)
      if (s[i] == ' ' || s[i] == ',') {
        s[i] = '_';
        if (!notice_blank_) zkverror("Embedded blank in Pedigree Name changed to _", errlev::kNotice);
        notice_blank_ = true;
      }
    s[q] = ' ';
    s[e] = ' ';
    q = e;
  }
  // 3. TABs are commas; the first four comma runs become separators, a run
  //    of k commas (", ," counting as two) standing for k-1 unknown fields.
  std::replace(s.begin(), s.end(), '\t', ',');
  size_t from = 0;
  for (int32_t k = 0; k < 4; ++k) {
    const size_t c = s.find(',', from);
    if (c == std::string::npos) break;
    size_t e = c + 1;
    int32_t run = 1;
    while (run < 4) {
      if (e < s.size() && s[e] == ',') {
        ++e;
      } else if (e + 1 < s.size() && s[e] == ' ' && s[e + 1] == ',') {
        e += 2;
      } else {
        break;
      }
      ++run;
    }
    std::string rep;
    for (int32_t j = 1; j < run; ++j) rep += " *";
    rep += ' ';
    if (run > 1 && !notice_commas_) {
      zkverror("Multiple successive COMMAs/TABs imply unknown parent", errlev::kNotice);
      notice_commas_ = true;
    }
    s.replace(c, e - c, rep);
    from = c + rep.size();
  }
  // 4. Identity, sire, dam, tail.
  size_t pos = 0;
  f.id.assign(next_word(s, pos));
  if (f.id.empty()) return false;
  f.sire.assign(parent_text(next_word(s, pos)));
  f.dam.assign(parent_text(next_word(s, pos)));
  if (f.sire.empty()) f.sire = "0";
  if (f.dam.empty()) f.dam = "0";
  while (pos < s.size() && blank(s[pos])) ++pos;
  if (pos < s.size()) {
    f.tail.assign(kv::rtrim(std::string_view(s).substr(pos, kPedTail)));
  } else {
    f.tail.clear();
  }
  // 5. Upper case when identifiers are compared so.
  if (req_.upcase) {
    fold(f.id);
    fold(f.sire);
    fold(f.dam);
  }
  return true;
}

// The text store, with its capacity of three words per record; when it
// cannot be had the capacity is lowered by a tenth of W down to W/5.
bool kv::PedigreeSorter::allocate_text_store() {
  const int64_t step = std::max<int64_t>(w_ / 10, 1);
  for (;;) {
    try {
      // The store grows as lines come (so a large workspace costs nothing
      // up front); its capacity rule is checked on every line.
      std::vector<char>().swap(text_);
      text_.reserve(size_t(std::min<int64_t>(3 * c_, kTextFirstWords)) * 8);
      kv::advise_large_pages(text_.data(), text_.capacity());
      textcap_ = 3 * c_;
      return true;
    } catch (const std::bad_alloc&) {
      c_ -= step;
      if (c_ <= w_ / 5) return false;
    }
  }
}

kv::PedigreeSorter::Pass kv::PedigreeSorter::take_line(const std::string& raw, Fields& f) {
  // 8.2 Cut at the first '#'; blank lines are skipped.
  std::string& s = line_;
  s.assign(raw, 0, std::min(raw.size(), kPedLine));
  if (const size_t h = s.find('#'); h != std::string::npos) s.resize(h);
  if (all_blank(s)) return Pass::done;
  // 8.3 Room for the line's three records.
  if (int64_t(rec_.size() - 1) + 3 > c_) return Pass::full;
  if (!readline(s, f)) return Pass::done;
  const int32_t n = int32_t(rec_.size() - 1);
  // 8.5 The genetic groups.
  if (n <= req_.groups) {
    if (f.sire != "0" || f.dam != "0")
      zkverror("Invalid 'parent' for genetic group " + raw.substr(0, 20), errlev::kWarning);
    if (qfind(f.id) != 0 || f.id == "0") return Pass::done;
    const int32_t r = insert(f.id, 1, 1, 0);
    groups_end_ = r;
    enqueue(r);
    return Pass::done;
  }
  if (f.id == "0") {
    units::write_line(kList, " Pedigree line" + I(lines_, 12) + " names the unknown parent 0 as an identity; ignored.");
    return Pass::done;
  }
  // 8.6 The first two distinct tails.
  if (!f.tail.empty()) {
    if (v1_.empty()) {
      v1_ = f.tail;
    } else if (v2_.empty() && f.tail != v1_) {
      v2_ = f.tail;
    }
  }
  // 8.7 Text store.
  if (int64_t(text_.size() / 8) > textcap_ - 10) {
    units::write_line(kList, " Error: Failed to SORT pedigree - out of space");
    return Pass::failed;
  }
  // 8.8 Parents, the dam queued before the sire.  The three look-ups start
  // fetching their slots together.
  const Padded pd(f.dam), ps(f.sire), pi(f.id);
  const uint64_t hd = hash_words(pd.w, pd.words), hs = hash_words(ps.w, ps.words), hi = hash_words(pi.w, pi.words);
  prefetch(hd, pd.words);
  prefetch(hs, ps.words);
  prefetch(hi, pi.words);
  int32_t dam = find_words(pd.w, pd.words, hd);
  if (dam == 0) dam = insert(f.dam, 1, 1, 0);
  int32_t sire = find_words(ps.w, ps.words, hs);
  if (sire == 0) sire = insert(f.sire, 1, 1, -1);
  enqueue(dam);
  enqueue(sire);
  // 8.9 The identity.
  const int32_t r = find_words(pi.w, pi.words, hi);
  if (r == 0) {
    const int32_t tail = f.tail.empty() ? 0 : store_text(f.tail);
    insert(f.id, sire, dam, tail);
    return Pass::done;
  }
  // 10. A line for an identity already in the table.
  IdentityRecord& x = rec_[size_t(r)];
  if (sire == r || dam == r) {
    units::write_line(kList, " --- Faulty pedigree line" + I(lines_, 12) + "   " + raw);
    units::write_line(kList, "     An individual cannot be its own parent.");
    both(gtline_error(f.id + " is given as its own parent", name_ + " line " + I0(req_.header + lines_)));
    ++errors_;
    return errors_ >= kMaxFaulty ? Pass::failed : Pass::done;
  }
  const bool new_base = sire == 1 && dam == 1;
  const bool old_base = x.sire == 1 && x.dam == 1;
  if (x.sire == sire && x.dam == dam && !new_base) {
    if (!req_.repeat) {
      ++dups_;
      if (req_.msgstream == units::kLog)
        units::write_line(units::kLog, " --- Duplicate pedigree line" + I(lines_, 12) + " " + f.id + " " +
                                           f.sire + " " + f.dam);
    }
    return Pass::done;
  }
  if (old_base) {
    x.sire = sire;
    x.dam = dam;
    if (!f.tail.empty()) x.tail = store_text(f.tail);
    // A second base line gives no parentage: nothing is respecified.
    if (!new_base) ++respec_;
    return Pass::done;
  }
  if (new_base) {
    units::write_line(kList, " Respecification of " + f.id + " as a base animal at line " + I0(lines_) +
                                 " is ignored.");
    return Pass::done;
  }
  both(" >>> Contradictory pedigree at line " + I0(lines_) + "   " + f.id + " " + f.sire + " " + f.dam +
       "  was given as " + f.id + " " + ident(x.sire) + " " + ident(x.dam));
  ++errors_;
  if (errors_ >= kMaxContradictions || errors_ >= lines_ / 10 + 5) {
    units::write_line(kList, " Giving up having identified " + I0(int64_t(rec_.size()) - 1) +
                                 " individuals from " + I0(lines_) + " lines of the pedigree file.");
    return Pass::failed;
  }
  return Pass::done;
}

// One reading of the pedigree with the current capacity.
kv::PedigreeSorter::Pass kv::PedigreeSorter::read_pedigree() {
  // 5. Header lines, kept for the written file.
  headers_.clear();
  std::string line;
  for (int32_t k = 0; k < req_.header; ++k) {
    if (units::read_line(kIn, line) != 0) break;
    headers_.emplace_back(kv::rtrim(line));
  }
  // 6. The text store.
  if (!allocate_text_store()) return Pass::full;
  // 7. Record 1: the unknown parent.
  rec_.assign(1, IdentityRecord{});
  inqueue_.assign(1, 0);
  // Room for the records a file of this length is likely to give (a line
  // of three identifiers takes some 16 characters), reserved but not
  // touched, so that the table is not copied as it grows.  A refused
  // reservation leaves the table to grow as it comes.
  // The look-up table starts at the size that a line of some 32 characters
  // per identity would need, so that it seldom has to be rebuilt.
  slots_.clear();
  filled_ = 0;
  std::error_code ec;
  const uintmax_t bytes = std::filesystem::file_size(name_, ec);
  if (!ec) {
    const uintmax_t most = uintmax_t(std::max<int64_t>(c_, 0)) + 1;
    const size_t guess = size_t(std::min<uintmax_t>(bytes / 16 + 16, most));
    const size_t likely = size_t(std::min<uintmax_t>(bytes / 32 + 16, most));
    try {
      rec_.reserve(guess);
      kv::advise_large_pages(rec_.data(), rec_.capacity() * sizeof(IdentityRecord));
      inqueue_.reserve(guess);
      rehash(std::bit_ceil(std::max<size_t>(1024, 2 * likely)));
    } catch (const std::bad_alloc&) {
      slots_.clear();
    }
  }
  queue_.assign(1, 0);
  v1_.clear();
  v2_.clear();
  lines_ = errors_ = dups_ = respec_ = 0;
  groups_end_ = 1;
  enqueue(insert("0", 1, 1, 0));
  // 8. The lines.
  Fields f;
  bool twobyte = false;
  for (;;) {
    const int st = units::read_line(kIn, line);
    if (st != 0) break;
    ++lines_;
    std::string_view text(line);
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (lines_ == 1) twobyte = text.size() >= 4 && text[3] == '\0';
    // Sorting the bytes of a file that is not text would only write more.
    if (const std::string why = kv::pedigree_not_text(text, twobyte); !why.empty()) {
      both(gtline_error(why, name_ + " line " + I0(req_.header + lines_)));
      return Pass::failed;
    }
    if (lines_ % kProgressLines == 0)
      units::write_line(units::kScreen, list("Sort Pedigree") + list(int64_t(rec_.size()) - 1) + list(line));
    const Pass p = take_line(line, f);
    if (p != Pass::done) return p;
  }
  return Pass::done;
}

// ---------------------------------------------------------------------------
// The trim specification and the trim file.

bool kv::PedigreeSorter::trim_failed() {
  units::write_line(kList, "Failed to process " + spec_);
  units::write_line(kList, "Expected  !TRIM filename [fld] [!SKIP f] [!REDUCE]");
  return false;
}

bool kv::PedigreeSorter::read_trim_spec() {
  spec_ = req_.trim.substr(0, std::min<size_t>(req_.trim.size(), 256));
  std::string u = upper_all(spec_);
  // 1. !PRU is a synonym: its first word becomes !TRIM.
  if (u.rfind("!PRU", 0) == 0) {
    size_t e = 0;
    next_word(spec_, e);
    spec_ = "!TRIM" + spec_.substr(e);
    u = upper_all(spec_);
  }
  // 2. Only !TRI selects trimming.
  if (u.rfind("!TRI", 0) != 0) {
    f_ = 0;
    return true;
  }
  keepbases_ = u.find("!NO") != std::string::npos;
  size_t sk = std::string::npos;
  for (const char* key : {"!SK", "!PSK", "!TSK"}) sk = std::min(sk, u.find(key));
  if (sk != std::string::npos) {
    size_t e = sk;
    next_word(spec_, e);
    std::string rest = spec_.substr(e) + " ";
    int32_t pos = 1, ival = 0;
    double rval = 0.0;
    inintr(rest.data(), int32_t(rest.size()), pos, ival, rval);
    trimhead_ = std::max(ival, 0);
    spec_.resize(sk);
  }
  // 3-4. The trim file and the field.
  size_t pos = 0;
  next_word(spec_, pos);
  trimfile_ = std::string(next_word(spec_, pos));
  f_ = 1;
  if (trimfile_.empty()) return trim_failed();
  std::string rest = spec_.substr(pos) + " ";
  int32_t ip = 1, ival = 0;
  double rval = 0.0;
  size_t at = 0;
  const std::string_view fld = next_word(rest, at);
  if (!fld.empty() && fld[0] >= '0' && fld[0] <= '9') inintr(rest.data(), int32_t(rest.size()), ip, ival, rval);
  f_ = ival < 2 ? 1 : ival;
  units::OpenOptions o;
  o.status = units::Status::old;
  o.readonly = true;
  if (units::open(kTrimIn, trimfile_, o) != 0) return trim_failed();
  opened_trim_ = true;
  std::string line;
  for (int32_t k = 0; k < trimhead_; ++k)
    if (units::read_line(kTrimIn, line) != 0) return trim_failed();
  return true;
}

namespace {

// Field f of a trim-file line (step 6); false when the line ends first, with
// reached set to the part of the line read.
bool trim_field(const std::string& s, int32_t f, bool comma, std::string& out, size_t& reached) {
  size_t pos = 0;
  for (int32_t field = 1;; ++field) {
    if (!comma)
      while (pos < s.size() && s[pos] == ' ') ++pos;
    if (all_blank(std::string_view(s).substr(std::min(pos, s.size())))) {
      reached = pos;
      return false;
    }
    std::string text;
    while (pos < s.size()) {
      const char c = s[pos];
      if (c == '"') {
        const size_t e = s.find('"', pos + 1);
        const size_t stop = e == std::string::npos ? s.size() : e;
        for (size_t i = pos + 1; i < stop; ++i) text.push_back(s[i] == ' ' ? '_' : s[i]);
        pos = e == std::string::npos ? s.size() : e + 1;
        continue;
      }
      if (c == ',' || c == '\t') {
        ++pos;
        break;
      }
      if (c == ' ') {
        if (comma) {
          text.push_back('_');
          ++pos;
          continue;
        }
        while (pos < s.size() && s[pos] == ' ') ++pos;
        if (pos < s.size() && (s[pos] == ',' || s[pos] == '\t')) ++pos;
        break;
      }
      text.push_back(c);
      ++pos;
    }
    if (field == f) {
      const size_t e = text.find_first_of(" ,\t");
      out = text.substr(0, e);
      return true;
    }
  }
}

}  // namespace

bool kv::PedigreeSorter::read_trim_file() {
  const std::string u = upper_all(spec_);
  const bool comma = u.find(".CSV") != std::string::npos;
  int32_t marked = 0, read = 0, missing = 0;
  std::string line, id;
  while (units::read_line(kTrimIn, line) == 0) {
    if (line.size() > kPedLine) line.resize(kPedLine);
    if (all_blank(std::string_view(line).substr(0, 60))) continue;
    ++read;
    size_t reached = 0;
    if (!trim_field(line, f_, comma, id, reached)) {
      units::write_line(kList, " Error: No trim check field [" + I0(f_) + "] found on line " + line.substr(0, reached));
      break;
    }
    if (req_.upcase) fold(id);
    const int32_t r = id.empty() ? 0 : qfind(id);
    if (r > 1) {
      if (rec_[size_t(r)].mark != 1) ++marked;
      rec_[size_t(r)].mark = 1;
      continue;
    }
    if (++missing > kMaxMissing) {
      units::close(kTrimIn);
      opened_trim_ = false;
      return trim_failed();
    }
    units::write_line(kList, " Failed to find identity \"" + id + "\" in pedigree file: " + line.substr(0, 60));
  }
  units::close(kTrimIn);
  opened_trim_ = false;
  units::write_line(kList, I(marked, 10) + " identities have data records; " + I0(read) + " records checked.");
  return true;
}

// 10-11. Parents before progeny over the queue, then every other record.
bool kv::PedigreeSorter::trim_order() {
  const size_t nrec = rec_.size() - 1;
  try {
    place_.assign(nrec + 1, 0);
  } catch (const std::bad_alloc&) {
    zkverror("Failed to allocate workspace to TRIM pedigree", errlev::kError);
    return false;
  }
  if (nrec < 99 && req_.msgstream == units::kLog) {
    units::write_line(units::kLog, "TRIM");
    for (size_t r = 1; r <= nrec; ++r) {
      const IdentityRecord& x = rec_[r];
      units::write_line(units::kLog, list(int64_t(r)) + list(x.queued) + list(x.sire) + list(x.dam) +
                                         list(x.queue) + list(x.mark));
    }
  }
  std::vector<int32_t> q = queue_;  // q[1..p]
  const size_t p = q.size() - 1;
  const size_t fixed = std::min<size_t>(p, size_t(std::max(req_.groups, 0)) + 1);
  for (size_t w = 1; w <= fixed; ++w) place_[size_t(q[w])] = int32_t(w);
  auto placeable = [&](int32_t r) {
    return place_[size_t(rec_[size_t(r)].sire)] != 0 && place_[size_t(std::abs(rec_[size_t(r)].dam))] != 0;
  };
  for (size_t w = fixed + 1; w <= p; ++w) {
    size_t k = w;
    while (k <= p && !placeable(q[k])) ++k;
    if (k > p) {
      units::write_line(kList, " Pedigree inconsistency.  The following pedigree rows");
      units::write_line(kList, " could not be organised to form a valid pedigree.");
      for (size_t j = w; j <= p; ++j) units::write_line(kList, writetag(q[j]));
      return false;
    }
    std::swap(q[w], q[k]);
    place_[size_t(q[w])] = int32_t(w);
  }
  order_ = q;
  for (size_t r = 2; r <= nrec; ++r)
    if (!rec_[r].queued) order_.push_back(int32_t(r));
  return true;
}

// 12. Distances to the nearest identity with data, and the single child
// through which each ancestor was reached (-1 several).
void kv::PedigreeSorter::trim_distances() {
  std::fill(place_.begin(), place_.end(), 0);
  for (size_t k = order_.size() - 1; k >= 2; --k) {
    const int32_t r = order_[k];
    const int32_t m = rec_[size_t(r)].mark;
    if (m <= 0) continue;
    for (int32_t par : {rec_[size_t(r)].sire, rec_[size_t(r)].dam}) {
      if (par <= 1) continue;
      IdentityRecord& x = rec_[size_t(par)];
      if (x.mark == 0) {
        x.mark = m + 1;
        place_[size_t(par)] = r;
      } else {
        x.mark = std::min(x.mark, m + 1);
        if (place_[size_t(par)] != r) place_[size_t(par)] = -1;
      }
    }
  }
}

// 13-16. The generation limit, then the bases with a single offspring.
void kv::PedigreeSorter::trim_reduce() {
  const size_t p = queue_.size() - 1;
  auto unlink = [&](int32_t child, int32_t par) {
    if (rec_[size_t(child)].sire == par) rec_[size_t(child)].sire = 1;
    if (rec_[size_t(child)].dam == par) rec_[size_t(child)].dam = 1;
  };
  for (size_t k = 2; k <= p; ++k) {
    IdentityRecord& x = rec_[size_t(order_[k])];
    if (x.mark > limit_) x.mark = 0;
    if (x.mark == limit_) x.sire = x.dam = 1;
    if (!keepbases_ && x.sire == 1 && x.dam == 1 && x.mark >= 2) {
      const int32_t c = place_[size_t(order_[k])];
      if (c > 0 && rec_[size_t(c)].sire != rec_[size_t(c)].dam) {
        unlink(c, order_[k]);
        x.mark = 0;
        ++removed_;
      }
    }
    if (x.mark <= 0) x.dam = -1;
  }
  if (keepbases_) return;
  // 16. The children of each record as they stand now (the sweep below only
  // cuts links to the record it looks at, so these stay valid): counted
  // children with a mark, the first of them, and selfed ones.
  const size_t nrec = rec_.size() - 1;
  std::vector<int32_t> count(nrec + 1, 0), child(nrec + 1, 0);
  std::vector<char> selfed(nrec + 1, 0);
  for (size_t k = 2; k < order_.size(); ++k) {
    const int32_t r = order_[k];
    const IdentityRecord& x = rec_[size_t(r)];
    if (x.dam == -1) continue;
    if (x.sire > 1 && x.sire == x.dam) {
      selfed[size_t(x.sire)] = 1;
      continue;
    }
    for (int32_t par : {x.sire, x.dam})
      if (par > 1 && x.mark > 0) {
        if (count[size_t(par)]++ == 0) child[size_t(par)] = r;
      }
  }
  for (size_t k = 2; k <= p; ++k) {
    const int32_t r = order_[k];
    IdentityRecord& x = rec_[size_t(r)];
    if (x.dam == -1 || x.mark == 1 || x.sire != 1 || x.dam != 1) continue;
    if (selfed[size_t(r)] || count[size_t(r)] >= 2) continue;
    if (count[size_t(r)] == 1) unlink(child[size_t(r)], r);
    x.dam = -1;
    x.mark = 0;
    ++removed_;
  }
}

void kv::PedigreeSorter::trim_report() {
  if (req_.keep >= 0) {
    units::write_line(kList, " The trimmed pedigree includes individuals with a data record, ");
    units::write_line(kList, "     their parents and known ancestors back " + I0(req_.keep) + " generations");
  } else {
    units::write_line(kList, " The trimmed pedigree includes individuals with a data record,");
    units::write_line(kList, "     their parents and known ancestors.");
  }
  if (removed_ > 0)
    units::write_line(kList, "     but not " + I0(removed_) + " base ancestors with only one offspring. ");
  if (req_.keep == 1) {
    units::write_line(kList, "     Use  !KEEP g  to set the number (2+) of generations (inclusive). ");
    units::write_line(kList, "     Set g>2 if fitting maternal effects, more if inbreeding is present.");
  }
}

// ---------------------------------------------------------------------------
// Writing.

void kv::PedigreeSorter::writetag(int32_t r, std::string& row) const {
  const IdentityRecord& x = rec_[size_t(r)];
  auto parent = [&](int32_t q) {
    q = std::abs(q);
    if (q <= 1 || (f_ > 0 && rec_[size_t(q)].mark <= 0)) return std::string_view("0");
    return ident_text(q);
  };
  row.assign(ident_text(r));
  row += ' ';
  row += parent(x.sire);
  row += ' ';
  row += parent(x.dam);
  const char* mark = "";
  if (r <= groups_end_ || x.mark == 1) {
    mark = kRetain;
  } else if (x.mark >= 2) {
    mark = kRemove;
  }
  if (v1_.empty()) {
    row += mark;
  } else if (x.tail > 0) {
    // The tail up to its first blank (the text store runs on past it).
    const size_t from = size_t(x.tail - 1) * 8;
    const size_t n = std::min<size_t>(kPedTail + 8, text_.size() - from);
    const std::string_view t(text_.data() + from, n);
    row += ' ';
    row += t.substr(0, std::min(t.find(' '), kPedTailOut));
    row += mark;
  } else {
    const std::string& v = x.tail < 0 ? v1_ : v2_;
    if (!v.empty()) {
      row += ' ';
      row += v;
    }
    row += mark;
    row += x.tail < 0 ? " #Check 4th field " : " #Check 4th field";
  }
  row.resize(kv::rtrim(row).size());
}

std::string kv::PedigreeSorter::writetag(int32_t r) const {
  std::string row;
  writetag(r, row);
  return row;
}

void kv::PedigreeSorter::write_row(int32_t r) {
  writetag(r, row_);
  units::write_line(kOut, row_);
  IdentityRecord& x = rec_[size_t(r)];
  x.dam = -std::abs(x.dam);
  ++written_rows_;
}

void kv::PedigreeSorter::report_loop(const std::vector<int32_t>& left) {
  both(" Apparent error in pedigree relationships demonstrated");
  both(" in the following pedigree chain (youngest to oldest).");
  auto unwritten = [&](int32_t q) { return q > 1 && rec_[size_t(q)].dam > 0; };
  // The first chain ends at an identity whose unwritten parent is on the
  // chain: from that parent on, the chain is the loop.
  std::vector<int32_t> chain;
  bool first = true;
  for (int32_t start : left) {
    int32_t r = start;
    if (!unwritten(r)) continue;
    while (r != 0) {
      units::write_line(kList, writetag(r));
      IdentityRecord& x = rec_[size_t(r)];
      const int32_t dam = x.dam, sire = x.sire;
      if (first) chain.push_back(r);
      x.dam = -x.dam;
      if (unwritten(dam)) {
        r = dam;
      } else if (unwritten(sire)) {
        r = sire;
      } else {
        units::write_line(kList, " and");
        r = 0;
      }
    }
    first = false;
  }
  if (chain.empty()) return;
  const IdentityRecord& last = rec_[size_t(chain.back())];
  size_t from = 0;
  for (size_t k = 0; k < chain.size(); ++k)
    if (chain[k] == std::abs(last.dam) || chain[k] == last.sire) from = k;
  std::string links;
  for (size_t k = from; k < chain.size(); ++k) {
    const int32_t parent = k + 1 < chain.size() ? chain[k + 1] : chain[from];
    links += (links.empty() ? "" : ", ") + ident(parent) + " is a parent of " + ident(chain[k]);
  }
  both(gtline_error("the pedigree has a loop: " + links + "; no order of the lines puts parents first", name_));
}

// 16-18. Parents first (deferring those whose parents are not yet written),
// then everyone else in record order.
bool kv::PedigreeSorter::write_all(const std::vector<int32_t>& first) {
  for (const std::string& h : headers_) units::write_line(kOut, h);
  rec_[1].dam = -1;
  auto written = [&](int32_t q) { return rec_[size_t(std::abs(q))].dam < 0; };
  auto ready = [&](int32_t r) { return written(rec_[size_t(r)].sire) && written(rec_[size_t(r)].dam); };
  const int32_t g = std::max(req_.groups, 0);
  auto put = [&](int32_t r) {
    write_row(r);
    ++queue_rows_;
    if (rec_[size_t(r)].mark > 0) ++marked_rows_;
    const IdentityRecord& x = rec_[size_t(r)];
    if (g > 0 && queue_rows_ > g && (x.sire == 1 || std::abs(x.dam) == 1))
      units::write_line(kList, " Warning: " + ident(r) + " should be assigned to a genetic group. " +
                                   (x.sire == 1 ? std::string("0") : ident(x.sire)) + " " +
                                   (std::abs(x.dam) == 1 ? std::string("0") : ident(std::abs(x.dam))));
  };
  std::vector<int32_t> work = first, stack;
  for (;;) {
    bool any = false;
    stack.clear();
    for (int32_t r : work) {
      if (rec_[size_t(r)].dam < 0) continue;
      if (!ready(r)) {
        stack.push_back(r);
        continue;
      }
      put(r);
      any = true;
      while (!stack.empty() && ready(stack.back())) {
        const int32_t t = stack.back();
        stack.pop_back();
        if (rec_[size_t(t)].dam > 0) put(t);
      }
    }
    if (stack.empty()) break;
    if (!any) {
      report_loop(stack);
      return false;
    }
    if (req_.msgstream == units::kLog)
      units::write_line(units::kLog, list(int64_t(stack.size())) + list(" still to write"));
    work = stack;
  }
  for (size_t r = 2; r < rec_.size(); ++r) {
    const IdentityRecord& x = rec_[r];
    if (x.dam < 0 || (f_ > 0 && x.mark <= 0)) continue;
    write_row(int32_t(r));
  }
  return true;
}

// ---------------------------------------------------------------------------

int32_t kv::PedigreeSorter::run() {
  name_ = std::string(kv::trim(req_.pedigree));
  // 1. The trim specification.
  if (!req_.trim.empty() && !read_trim_spec()) return fail_formed();
  const char* ext = f_ > 0 ? ".TRM" : ".SRT";
  if (name_.size() + 4 > kPedNameMax) {
    units::write_line(kList, " Pedigree file name too long to add " + std::string(ext) + " (at most " +
                                 I0(int64_t(kPedNameMax) - 4) + " characters): " + name_);
    return fail_formed();
  }
  if (req_.comma == 0 && (name_.ends_with(".csv") || name_.ends_with(".CSV"))) req_.comma = 1;
  if (req_.keep > kLongestLimit) req_.keep = -1;
  limit_ = req_.keep >= 0 ? req_.keep + 1 : 1000;
  // 2-3. The pedigree and the written file (under a temporary name).
  units::OpenOptions in;
  in.status = units::Status::old;
  in.readonly = true;
  if (units::open(kIn, name_, in) != 0) return fail_formed();
  opened_in_ = true;
  out_ = name_ + ext;
  units::OpenOptions out;
  out.atomic = true;
  {
    // Later runs read the sorted file in place of the one given, until the
    // user deletes it: it stays whatever becomes of the job.
    const units::NewInputs inputs;
    if (units::open(kOut, out_, out) != 0) return fail_formed();
  }
  opened_out_ = true;
  // 4-13. Reading, started again three times as large while the table
  // fills without the capacity having been lowered.
  w_ = std::max<int64_t>(req_.workspace / 20, 1);
  c_ = w_;
  for (;;) {
    Pass p = Pass::full;
    try {
      p = read_pedigree();
    } catch (const std::bad_alloc&) {
      c_ = 0;  // the table could not grow: no tripling
    }
    if (p == Pass::done) break;
    if (p == Pass::failed) return fail_formed();
    if (c_ == w_) {
      w_ *= 3;
      c_ = w_;
      units::rewind(kIn);
      continue;
    }
    units::write_line(kList, " Unable to allocate 2nd workspace to sort pedigree" + I(c_, 12));
    units::write_line(kList, " Try reducing primary workspace 10%");
    return fail_formed();
  }
  // 14. End of the file.
  units::write_line(units::kScreen, list(int64_t(rec_.size()) - 2) + list(" in pedigree;") +
                                        list(int64_t(queue_.size()) - 2) + list(" are parents or base individuals."));
  units::close(kIn);
  opened_in_ = false;
  if (dups_ > 0) units::write_line(kList, " Note: There were " + I0(dups_) + " duplicate lines in pedigree");
  if (respec_ > 0)
    units::write_line(kList, " Note: " + I0(respec_) + " base animals were respecified with parentage");
  if (errors_ > 0) return fail_formed();
  // Trim passes.
  std::vector<int32_t> first;
  if (f_ > 0) {
    if (!read_trim_file()) return fail_formed();
    if (!trim_order()) return fail_formed();
    trim_distances();
    trim_reduce();
    trim_report();
    first.assign(order_.begin() + 2, order_.begin() + ptrdiff_t(queue_.size()));
  } else {
    first.assign(queue_.begin() + 2, queue_.end());
  }
  // 15-19. Writing.
  if (!write_all(first)) return fail_formed();
  units::close(kOut);
  opened_out_ = false;
  const int64_t k = f_ > 0 ? marked_rows_ : queue_rows_;
  both(" Notice: Sorted pedigree written to: " + out_);
  both("          First " + I0(k == 0 ? int64_t(queue_.size()) - 2 : k) +
       " rows include all parents and base individuals.");
  req_.pedigree = out_;
  return 0;
}

int32_t aipsrt(kv::PedigreeSortRequest& req) {
  kv::PedigreeSorter sorter(req);
  return sorter.run();
}
