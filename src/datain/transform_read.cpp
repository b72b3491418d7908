// Reading one transformation qualifier of a field line.
//
// Before: the field reader has met a "!" whose letter names a transformation
// and blanked it.  The qualifier's letters decide the code; the operand is a
// number, a field (its column; the code becomes its field form) or a list
// placed in the value list.  After: one or two entries more in the
// transformation list, workin::nan at the last word of the value list, the
// scan position after the text read.  Job-wide state of the reader: the
// operand pending for settrn, whether a repetition is in force, and the
// drop-notice flag.
#include "datain/transform_read.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "datain/fields.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/zkkcrn.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/random.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "jobparse/readers.h"
#include "jobparse/valuelist.h"

namespace {

namespace units = kv::units;
using kv::ffmt::I;
using kv::ffmt::I0;

auto& line = alphacommon::line;
constexpr int32_t kMaxTransforms = kv::kMaxFactors;
constexpr int32_t kMaxList = 5000;
// The single-precision value of 2 pi, widened. A full double constant would change the stored
// factor and with it the later digits of every sine and cosine result.
constexpr double kTwoPi = static_cast<double>(6.2831854820251465f);
// Makes a strict comparison inclusive, as the D and M codes know only <, <> and >. "!D<=5" is
// stored as code 57 with 5.00000001, so a value of exactly 5 passes v < w in aidtrn.
constexpr double kNudge = 1e-8;

double pending = 0;        // operand of the next settrn
// While this is set, transform_field_change appends the entry that ends the repetition, so that it
// does not run on into the next field's transformations.
bool repeating = false;    // a !DO of two or more columns is in force
int32_t drop_flag = 0;     // 1: the drop notice is due; -1: the user wrote !D * or !Dv

// Positions outside the line read as a blank, so look-ahead such as at(p + 1) needs no bounds test
// of its own.
char at(int32_t i) { return (i >= 1 && i <= line.size()) ? line[i] : ' '; }
char up(int32_t i) { return kv::upper(at(i)); }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// A sign or point counts only with a digit or a point behind it: "-5", ".5" and "-.5" start a
// number, a lone "-" or "." does not. number_at makes the final decision.
bool starts_number(int32_t p) {
  const char c = at(p);
  return is_digit(c) || ((c == '+' || c == '-' || c == '.') && (is_digit(at(p + 1)) || at(p + 1) == '.'));
}
void listing(std::string_view s) { units::write_line(units::kListing, s); }
// Stops at the first non-letter, so an operand written directly after the letters, as in "!MIN5",
// is still there to be read. token_end would skip it along with the qualifier.
int32_t letters_end(int32_t p) {
  while (is_letter(at(p))) ++p;
  return p;
}
int32_t token_end(int32_t p) {
  while (p <= line.size() && at(p) != ' ' && at(p) != '!' && at(p) != ',') ++p;
  return p;
}
// The size test is what ends this loop on a line with nothing but blanks left, because at() goes
// on giving blanks past the end.
int32_t skip_blanks(int32_t p) {
  while (p <= line.size() && at(p) == ' ') ++p;
  return p;
}

// What follows a qualifier.
enum class Kind { number, field, none, invalid, unknown };
// value counts only for Kind::number and column only for Kind::field. Kind::unknown means the
// message about the name is already on the listing, so callers just fail.
struct Operand {
  Kind kind = Kind::none;
  double value = 0;
  int32_t column = 0;
};

// A number at p (p is left after it).
bool number_at(int32_t& p, double& v) {
  if (!starts_number(p)) return false;
  // The parser works on a copy of the position. p then goes to the end of the token, so characters
  // stuck to the number are skipped whatever the parser left unread.
  int32_t q = p;
  int32_t iv = 0;
  inintr(line, q, iv, v);
  p = token_end(p);
  return v != kv::kMissing;
}

// A field named at p: by name, by number after V, or a name directly.
Operand field_at(int32_t& p) {
  Operand o;
  const int32_t e = token_end(p);
  const std::string word(line.sub(p, e - 1));
  // "V-" is refused before the column lookup. The result is invalid rather than unknown, so most
  // callers warn and ignore the qualifier instead of failing the line.
  if ((word[0] == 'V' || word[0] == 'v') && word.size() > 1 && word[1] == '-') {
    p = e;
    o.kind = Kind::invalid;
    return o;
  }
  int32_t q = p;
  const int32_t c = vcolno(line, q);
  if (c == 0) {
    listing(" The variable/factor name argument [" + word + "] is not recognised as already defined.");
    o.kind = Kind::unknown;
    p = e;
    return o;
  }
  // Moves at least one character on, even if the lookup left q where it was.
  p = std::max(q, p + 1);
  o.kind = Kind::field;
  o.column = c;
  return o;
}

// The operand from p on: a number, a missing-value token, a field, or none.
Operand operand(int32_t& p) {
  Operand o;
  p = skip_blanks(p);
  const char c = at(p);
  if (p > facode::actuallineln || p > line.size() || c == '!') return o;
  // "*" and "." are the missing-value token only when they stand alone; ".5" falls through to the
  // number test below.
  if ((c == '*' || c == '.') && (at(p + 1) == ' ' || at(p + 1) == '!' || at(p + 1) == ',')) {
    p += 1;
    o.kind = Kind::invalid;
    return o;
  }
  if (starts_number(p)) {
    o.kind = number_at(p, o.value) ? Kind::number : Kind::invalid;
    return o;
  }
  if (is_letter(c)) return field_at(p);
  // Starting one character further guarantees progress when the character at p is itself a
  // delimiter, such as a comma.
  p = token_end(p + 1);
  o.kind = Kind::invalid;
  return o;
}

// An optional number after p (p moves past it only when there is one).
bool optional_number(int32_t& p, double& v) {
  int32_t q = skip_blanks(p);
  if (!starts_number(q)) return false;
  if (!number_at(q, v)) return false;
  p = q;
  return true;
}

// The qualifier's operand was not usable: warn, store nothing.
int32_t invalid(int32_t q, int32_t p) {
  // Returning 0 lets the line be read on: an unusable operand costs only this qualifier, whereas a
  // missing operand or an unknown name mostly returns 1.
  listing(" Warning: Invalid argument. [!" + std::string(kv::trim(line.sub(q, p - 1))) + "] ignored on line: " +
          std::string(line.sub(1, p)));
  return 0;
}

// settrn takes its operand from pending and not as a parameter, so pending must be set first.
// Gives 0, or 2 when the transformation list is full.
int32_t store(int32_t code, int32_t column, double value) {
  pending = value;
  return aidtin_detail::settrn(code, column);
}

// A list of up to kMaxList values read after p into the value list from
// word first + 1 on.  count out.  false on a syntax error or no room.
bool read_list(kv::RealView x, int32_t& p, int64_t first, int32_t& count) {
  count = 0;
  const int64_t room = std::min<int64_t>(kMaxList, x.size() - first);
  if (room < 1) {
    workch::errtxt = "No room for the values of a transformation";
    return false;
  }
  // Offset first is word first + 1 of the 1-based workspace. Word first stays free for the count,
  // which the caller writes once the list is accepted.
  kv::RealView values(x.data() + first, room);
  return zkvpvc(workin::infile, units::kListing, p, values, static_cast<int32_t>(room), count, false) == 0;
}

// Room for n more words of the value list after nan.
bool room_for(kv::RealView x, int32_t nan, int64_t n) {
  // The sum is formed in 64 bits so that a large n cannot wrap round and pass the test.
  if (static_cast<int64_t>(nan) + n <= x.size()) return true;
  workch::errtxt = "No room for the values of a transformation";
  return false;
}

// ---------------------------------------------------------------------------
// The forms.
// ---------------------------------------------------------------------------

struct Ctx {
  // A reference to the caller's scan position; each form sets it to where scanning resumes, on
  // failure too in nearly every case.
  int32_t& pos;
  // Index into facode::nlev, whose value is the number of columns the field takes in the record.
  int32_t t;
  int32_t col;
  kv::RealView x;
  // Last used word of the value list. A new list is built from nan + 1, and nan moves only once
  // the list is accepted, so the words of a rejected list are used again.
  int32_t& nan;
  bool& derived;
  int32_t q;  // first character after the "!"
};

// A plain operator with a number or field operand.
int32_t binary(Ctx& c, int32_t code, int32_t p) {
  // != followed by a word beginning with N or U that names no field: random values.
  if (code == 6) {
    // The test for random values comes before the ordinary operand, because operand would report a
    // word such as "NORMAL" as an unknown name.
    const int32_t w = skip_blanks(p);
    const char u = up(w);
    if (u == 'N' || u == 'U') {
      const int32_t e = letters_end(w);
      // The word may be an abbreviation: with a factor "Nitrogen" defined, "!=N" matches its first
      // letter and is read as that field, not as normal values. The comparison is case-sensitive.
      const std::string word(line.sub(w, e - 1));
      bool named = false;
      for (int32_t j = 1; j <= facode::nfact && !named; ++j)
        named = alphacommon::factor(j).trimmed().substr(0, word.size()) == word;
      if (!named) {
        int32_t r = e;
        double v = 0;
        // This is the variance or scale of the generated values; absent, zero or negative becomes
        // 1.
        if (!optional_number(r, v) || v <= 0) v = 1;
        c.pos = r;
        return store(u == 'N' ? 52 : 53, c.col, v);
      }
    }
  }
  const Operand o = operand(p);
  c.pos = p;
  switch (o.kind) {
    case Kind::number: return store(code, c.col, o.value);
    // Field forms lie 16 above the number forms: "!*" with a field is stored as 19, and aidtrn
    // takes 16 off again after fetching the operand from that column.
    case Kind::field: return store(code + 16, c.col, o.column);
    case Kind::invalid: return invalid(c.q, p);
    default: return 1;
  }
}

// A comparison written after D or M: its code and operand adjustment.
bool comparison(int32_t p, int32_t lt, int32_t ne, int32_t gt, int32_t& code, double& nudge, int32_t& after) {
  // The two-character operators must be tried first; otherwise "<=" would match "<" and leave "="
  // in front of the operand.
  const char a = at(p);
  const char b = at(p + 1);
  if (a == '<' && b == '=') code = lt, nudge = kNudge, after = p + 2;
  else if (a == '<' && b == '>') code = ne, nudge = 0, after = p + 2;
  else if (a == '<') code = lt, nudge = 0, after = p + 1;
  else if (a == '>' && b == '=') code = gt, nudge = -kNudge, after = p + 2;
  else if (a == '>') code = gt, nudge = 0, after = p + 1;
  else return false;
  return true;
}

// aidtrn passes over the comparison codes when the value is missing, so dropping missing values
// takes an entry of its own, code 15 with the missing value, ahead of the condition. The !Dv form
// omits that entry and so keeps records with a missing value.
int32_t drop_forms(Ctx& c) {
  const int32_t q = c.q;
  const double m = kv::kMissing;
  // !DV c and !Dv c: records holding c only.
  if (up(q + 1) == 'V') {
    int32_t p = q + 2;
    const Operand o = operand(p);
    c.pos = p;
    if (o.kind == Kind::none) return 1;
    if (o.kind != Kind::number) return invalid(q, p);
    drop_flag = -1;
    return store(15, c.col, o.value);
  }
  // !D< c and the other comparisons: missing values, then the comparison.
  int32_t code = 0;
  double nudge = 0;
  int32_t after = 0;
  if (comparison(q + 1, 57, 58, 59, code, nudge, after)) {
    int32_t p = after;
    const Operand o = operand(p);
    c.pos = p;
    if (o.kind == Kind::none) return 1;
    if (o.kind != Kind::number) return invalid(q, p);
    // Raised only from 0: once the user has written an explicit form, -1 stays and the notice is
    // not given.
    if (drop_flag == 0) drop_flag = 1;
    if (store(15, c.col, m) != 0) return 1;
    return store(code, c.col, o.value + nudge);
  }
  // !D* and !D.: missing values only.
  if ((at(q + 1) == '*' || at(q + 1) == '.') && !is_digit(at(q + 2))) {
    c.pos = q + 2;
    drop_flag = -1;
    return store(15, c.col, m);
  }
  // !D followed directly by c.
  if (starts_number(q + 1)) {
    // "!D5" makes two entries of code 15, first for missing values and then for 5, so either one
    // drops the record.
    int32_t p = q + 1;
    double v = 0;
    const bool ok = number_at(p, v);
    c.pos = p;
    if (!ok) return invalid(q, p);
    if (drop_flag == 0) drop_flag = 1;
    if (store(15, c.col, m) != 0) return 1;
    return store(15, c.col, v);
  }
  // !D with a blank: alone, "*" or ".", a number, or a field.
  drop_flag = -1;
  int32_t p = letters_end(q + 1);
  const Operand o = operand(p);
  c.pos = p;
  if (store(15, c.col, m) != 0) return 1;
  switch (o.kind) {
    case Kind::number: return store(15, c.col, o.value);
    case Kind::field: return store(31, c.col, o.column);
    case Kind::unknown: return 1;
    // "!D" alone and "!D *" both end here, the "*" having come back as Kind::invalid. The
    // missing-value entry already stored is the whole transformation.
    default: return 0;
  }
}

// Packs the repetition into the column word of code 63 as 10 * n plus the second number less 1;
// aidtrn recovers n by dividing by 10. "!DO 3 1 2" stores 30 with step 2, and a following "!+1"
// then adds 1, 3 and 5 to three adjacent columns.
int32_t repetition(Ctx& c) {
  int32_t p = c.q + 2;
  double n = 0;
  // No count, or 0, repeats over all columns of the field.
  if (!optional_number(p, n) || n == 0) n = facode::nlev(c.t);
  int64_t value = static_cast<int64_t>(std::llround(10 * n));
  double s = 0;
  double step = 0;
  if (optional_number(p, s)) {
    value += static_cast<int64_t>(s) - 1;
    optional_number(p, step);
  }
  c.pos = p;
  // A count of 1 changes nothing for later entries, so it needs no closing entry at the next
  // field.
  repeating = value / 10 >= 2;
  return store(63, static_cast<int32_t>(value), step);
}

// Builds the list for code 68: the count in word first, then the positions. There must be one
// position more than the field has columns, as aidtrn treats count - 1 columns as markers.
int32_t marker_map(Ctx& c, int32_t from) {
  int32_t p = from;
  const int32_t first = c.nan + 1;
  int32_t k = 0;
  if (!read_list(c.x, p, first, k)) return 1;
  c.pos = p;
  kv::RealView L = c.x;
  const int32_t nlev = facode::nlev(c.t);
  if (k == nlev && k >= 2) {
    if (!room_for(c.x, first, k + 1)) return 2;
    // With one position per column only, a last one is added at the same spacing as the final
    // pair: 0, 0.2, 0.5 gains 0.8.
    L(first + k + 1) = 2 * L(first + k) - L(first + k - 1);
    k += 1;
  }
  L(first) = k;
  if (k != nlev + 1)
    listing(" Warning: Expected" + I(nlev + 1, 3) + " but found" + I(k, 3) + " values in !MM list");
  // A last position above 10 is taken to mean that the list is in hundredths: 0, 20, 50 becomes 0,
  // 0.2, 0.5. The position added above scales along with the rest.
  if (k >= 1 && L(first + k) > 10)
    for (int32_t j = 1; j <= k; ++j) L(first + j) /= 100;
  // Equal positions are refused too. impute_markers divides by r * (1 - r), which is 0 when both
  // flanks lie at the marker's own position.
  for (int32_t j = 2; j <= k; ++j)
    if (!(L(first + j) > L(first + j - 1))) {
      listing(" Marker Map in error - must be increasing positions");
      return 1;
    }
  c.nan = first + k;
  return store(68, c.col, first);
}

// Derives columns from a field that already has a marker map, so the !MM of that field must come
// earlier in the definitions.
int32_t dominance(Ctx& c) {
  int32_t p = skip_blanks(letters_end(c.q));
  const int32_t e = token_end(p);
  const std::string name(line.sub(p, e - 1));
  int32_t q = p;
  const int32_t s = name.empty() ? 0 : vcolno(line, q);
  c.pos = std::max(q, e);
  int32_t map = 0;
  // The map is recognised by its entry of code 68 on the source column; map is an index into the
  // transformation list, 0 while none is found.
  for (int32_t i = 1; i <= facode::ntrval && map == 0; ++i)
    if (facode::trcode(i) == 68 && facode::trcol(i) == s && s > 0) map = i;
  if (map == 0) {
    listing(" Error:  Cound not find Additive marker map");
    return 1;
  }
  kv::RealView L = c.x;
  const auto mq = static_cast<int64_t>(std::llround(facode::trval(map)));
  const auto n = static_cast<int64_t>(L(mq));
  // The map holds one position more than there are markers, so n - 1 is the column count that this
  // field must share with its source.
  if (facode::nlev(c.t) != n - 1) return 1;
  const int32_t first = c.nan + 1;
  if (!room_for(c.x, c.nan, n + 2)) return 2;
  // Copies the count and the n positions, so that the source column can follow directly: aidtrn
  // looks for it at word n + 1 after the count. With n = 4 the list takes 6 words.
  for (int64_t j = 0; j <= n; ++j) L(first + j) = L(mq + j);
  L(first + n + 1) = s;
  c.nan = static_cast<int32_t>(first + n + 1);
  c.derived = true;
  return store(70, c.col, first);
}

int32_t split(Ctx& c, int32_t from) {
  int32_t p = skip_blanks(token_end(from));
  const int32_t e = token_end(p);
  const std::string name(line.sub(p, e - 1));
  int32_t q = p;
  const int32_t s = name.empty() ? 0 : vcolno(line, q);
  c.pos = std::max(q, e);
  // A split must know its source: column 0 would be read as data.
  if (s < 1) {
    listing(" The variable/factor name argument [" + name + "] is not recognised as already defined.");
    return 1;
  }
  const int32_t first = c.nan + 1;
  if (!room_for(c.x, c.nan, 2)) return 2;
  // Column count, then source column, as aidtrn reads them for code 71. Both fields change there:
  // a source value of 23 becomes 2 in the source and 3 in this field.
  c.x(first) = facode::nlev(c.t);
  c.x(first + 1) = s;
  c.nan = first + 1;
  c.derived = true;
  return store(71, c.col, first);
}

// !SETN v n and !SETU v n: a value table of generated values.
int32_t generated_table(Ctx& c, int32_t from, bool normal) {
  int32_t p = token_end(from);
  const int32_t first = c.nan + 1;
  double two[2] = {0, 0};
  int32_t k = 0;
  const bool ok = zkvpvc(workin::infile, units::kListing, p, kv::RealView(two, 2), 2, k, false) == 0;
  c.pos = p;
  if (!ok || k != 2) {
    listing(" Transformation syntax error: !SETN and !SETU  both require two arguments:");
    listing(std::string(10, ' ') + "a variance and a length.");
    return 1;
  }
  const double v = two[0];
  const auto n = static_cast<int32_t>(two[1]);
  // A negative length is a syntax failure (1), lack of room gives 2. Length 0 passes and makes an
  // empty table.
  if (n < 0 || !room_for(c.x, c.nan, static_cast<int64_t>(n) + 1)) return n < 0 ? 1 : 2;
  listing(I(n, 10) + (normal ? " Normal " : " Uniform") + kv::ffmt::F(v, 10, 4) + " random variables formed");
  int32_t used = 0;
  // Stream 1 is seeded only while its state is 0; otherwise the table carries on from where the
  // stream stands.
  if (zkkcrn::randic(1) == 0) zkursi(0, 1, used);
  kv::RealView L = c.x;
  if (normal) {
    // zkvnrv draws from the stream chosen in irseq, so this must be set before the loop.
    zkkcrn::irseq = 1;
    for (int32_t j = 1; j <= n; ++j) L(first + j) = zkvnrv(v);
  } else if (n > 0) {
    zkurnm(kv::RealView(c.x.data() + first, n), n, 1);
    for (int32_t j = 1; j <= n; ++j) L(first + j) *= v;
  }
  L(first) = n;
  c.nan = first + n;
  // Code 36 uses the column's value as an index: j becomes word first + j of this table, or 0 when
  // j is outside 1..n.
  return store(36, c.col, first);
}

// The seed form: every stream seeded from the value given.
int32_t seed_streams(Ctx& c, int32_t from) {
  int32_t p = token_end(from);
  double s = 0;
  int32_t k = 0;
  const bool ok = zkvpvc(workin::infile, units::kListing, p, kv::RealView(&s, 1), 1, k, false) == 0;
  c.pos = p;
  if (!ok || k < 1) {
    listing(" Transformation syntax error: !SETN and !SETU  both require two arguments:");
    listing(std::string(10, ' ') + "a variance and a length.");
    return 1;
  }
  // Adds no entry to the transformation list. The seed changes after each stream so that the ten
  // do not start alike, and tseed ends at the value formed after the last one.
  zkkcrn::tseed = static_cast<int32_t>(s);
  for (int32_t stream = 1; stream <= 10; ++stream) {
    int32_t used = 0;
    zkursi(zkkcrn::tseed, stream, used);
    // 32-bit arithmetic, wrapping as the seeds were always formed.
    const auto t = static_cast<uint32_t>(zkkcrn::tseed);
    const auto times17 = static_cast<int32_t>(17u * t);
    // Negating as unsigned keeps the most negative integer from overflowing; it comes out
    // unchanged.
    const int32_t magnitude = times17 < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(times17)) : times17;
    // The next seed is |17 t| - t / 7 in whole numbers: 100 gives 1700 - 14 = 1686.
    zkkcrn::tseed = static_cast<int32_t>(static_cast<uint32_t>(magnitude) -
                                         static_cast<uint32_t>(zkkcrn::tseed / 7));
  }
  return 0;
}

// A list of values (value table 36, recode 37).
int32_t value_list(Ctx& c, int32_t from, int32_t code) {
  int32_t p = token_end(from);
  const int32_t first = c.nan + 1;
  int32_t k = 0;
  if (!read_list(c.x, p, first, k)) return 1;
  c.pos = p;
  // The count goes in front of its values, where aidtrn looks for the length of the table.
  c.x(first) = k;
  c.nan = first + k;
  return store(code, c.col, first);
}

// Replace (61) and rescale (69): two values a and b.
int32_t pair_list(Ctx& c, int32_t code) {
  int32_t p = token_end(c.q);
  const int32_t first = c.nan + 1;
  if (!room_for(c.x, c.nan, 3)) return 2;
  int32_t k = 0;
  if (!read_list(c.x, p, first, k) || k != 2) {
    c.pos = p;
    return 1;
  }
  c.pos = p;
  // The column count comes first because code 69 works on that many columns, giving (a + v) * b:
  // with a = -10 and b = 0.1, 30 becomes 2. Code 61 uses only a and b and changes a to b in one
  // column.
  c.x(first) = facode::nlev(c.t);
  c.nan = first + 2;
  return store(code, c.col, first);
}

// The period of the sine and cosine: 2 pi / p, 1 when none or 0.
double period(int32_t& p) {
  double v = 0;
  if (!optional_number(p, v) || v == 0) return 1;
  return kTwoPi / v;
}

// The first M, U, I, P or E after the S decides the form, so "!SUB" goes by its U and "!SPLIT" by
// its P. The E forms are told apart by the letters that follow, a plain value table being what
// remains.
int32_t s_forms(Ctx& c) {
  for (int32_t p = c.q + 1; p <= 80; ++p) {
    const char u = up(p);
    switch (u) {
      case 'M': return marker_map(c, token_end(c.q));
      case 'U': return value_list(c, c.q, 37);
      case 'I': {
        int32_t r = token_end(c.q);
        const double w = period(r);
        c.pos = r;
        return store(39, c.col, w);
      }
      case 'P':
        return split(c, c.q);
      case 'E': {
        const std::string_view two = line.sub(p, p + 1);
        const std::string_view three = line.sub(p, p + 2);
        if (two == "EQ" || two == "eq") {
          int32_t r = token_end(c.q);
          double v = 0;
          if (!optional_number(r, v)) v = 0;
          c.pos = r;
          // This start value is only the first content of the word: run_count later overwrites it
          // with the last value seen, as its memory between records.
          return store(41, c.col, std::trunc(v));
        }
        if (three == "ETN" || three == "etn") return generated_table(c, c.q, true);
        if (three == "ETU" || three == "etu") return generated_table(c, c.q, false);
        if (three == "EED" || three == "eed") return seed_streams(c, c.q);
        return value_list(c, c.q, 36);
      }
      default:
        break;
    }
  }
  // None of the letters was found: the qualifier is skipped, nothing is stored and the line is
  // read on.
  c.pos = token_end(c.q);
  return 0;
}

int32_t m_forms(Ctx& c) {
  const int32_t q = c.q;
  const char u2 = up(q + 1);
  if (u2 == 'M') return marker_map(c, token_end(q));
  int32_t code = 0;
  double nudge = 0;
  int32_t after = 0;
  if (comparison(q + 1, 54, 55, 56, code, nudge, after)) {
    int32_t p = after;
    const Operand o = operand(p);
    c.pos = p;
    if (o.kind == Kind::none) return 1;
    if (o.kind != Kind::number) return invalid(q, p);
    // No separate entry for missing values is needed here, unlike in drop_forms: aidtrn passes
    // over them and they stay missing.
    return store(code, c.col, o.value + nudge);
  }
  // Plain !M turns values equal to the operand into missing ones. Its operand may follow directly,
  // so scanning starts right after the M unless a longer word is recognised.
  int32_t number_code = 13;
  int32_t p = q + 1;
  if (u2 == 'O') number_code = 14, p = letters_end(q);
  else if (u2 == 'I') number_code = 42, p = letters_end(q);
  else if (u2 == 'A') number_code = 43, p = letters_end(q);
  else if (is_letter(at(q + 1))) p = q + 1;
  const Operand o = operand(p);
  c.pos = p;
  // MIN and MAX have field codes of their own, because adding 16 would give 58 and 59, which drop
  // records. 13 and 14 become 29 and 30 as usual.
  const int32_t field_code = number_code == 42 ? 48 : (number_code == 43 ? 49 : number_code + 16);
  switch (o.kind) {
    case Kind::number: return store(number_code, c.col, o.value);
    case Kind::field: return store(field_code, c.col, o.column);
    case Kind::invalid: return invalid(q, p);
    default: return 1;
  }
}

// Operators are matched on the character itself, the rest on the upper-cased letter. Longer
// operators are tested before their first character alone, so "==" is not taken for an assignment.
int32_t dispatch(Ctx& c) {
  const int32_t q = c.q;
  const char raw = at(q);
  const char u2 = up(q + 1);
  switch (raw) {
    case '+': return binary(c, 1, q + 1);
    case '-': return binary(c, 2, q + 1);
    case '*': return binary(c, 3, q + 1);
    case '/': return binary(c, 4, q + 1);
    case '^': return binary(c, 5, q + 1);
    case '=': return at(q + 1) == '=' ? binary(c, 10, q + 2) : binary(c, 6, q + 1);
    case '<':
      if (at(q + 1) == '>') return binary(c, 9, q + 2);
      if (at(q + 1) == '=') return binary(c, 11, q + 2);
      return binary(c, 7, q + 1);
    case '>':
      if (at(q + 1) == '=') return binary(c, 12, q + 2);
      return binary(c, 8, q + 1);
    default:
      break;
  }
  switch (kv::upper(raw)) {
    case 'A': {
      if (u2 == 'B') {
        c.pos = letters_end(q);
        // The absolute value is the remainder code with operand 0: aidtrn takes fabs(v) whenever
        // the divisor is not above 0.
        return store(14, c.col, 0);
      }
      int32_t p = letters_end(q);
      const Operand o = operand(p);
      c.pos = p;
      if (o.kind == Kind::number) return store(44, c.col, o.value);
      if (o.kind == Kind::field) return store(45, c.col, o.column);
      return o.kind == Kind::invalid ? invalid(q, p) : 1;
    }
    case 'D':
      // The longer word goes first, as "DOM" also begins with "DO"; both must come before the drop
      // forms, which take whatever else starts with D.
      if (u2 == 'O' && up(q + 2) == 'M') return dominance(c);
      if (u2 == 'O') return repetition(c);
      return drop_forms(c);
    case 'M':
      return m_forms(c);
    case 'F':
      c.pos = letters_end(q);
      return store(38, c.col, 0);
    case 'J': {
      const std::string_view f = line.sub(q + 1, q + 3);
      double format = 0;
      int32_t code = 0;
      if (f == "DDM") code = 33, format = 1;
      else if (f == "MMD" || f == "YYM") code = 34, format = 2;
      else if (f == "YYD") code = 35, format = 3;
      c.pos = token_end(q);
      if (code == 0) {
        listing("INVALID DATE FORMAT ddmmyy yymmdd yyddd");
        return 1;
      }
      // aidtrn works the format out from the code (code - 32), so a change to the pairing above
      // must keep 33, 34 and 35 for formats 1, 2 and 3.
      return store(code, c.col, format);
    }
    case 'C': {
      int32_t p = letters_end(q);
      const double w = period(p);
      c.pos = p;
      return store(40, c.col, w);
    }
    case 'E':
      c.pos = letters_end(q);
      if (u2 == 'N') {
        repeating = false;
        // The column word 10 means one repetition (10 / 10) with step 0, which puts aidtrn back to
        // single columns.
        return store(63, 10, 0);
      }
      return store(50, c.col, 0);
    case 'N': {
      int32_t p = letters_end(q);
      if (u2 == 'O') {
        double v = 0;
        if (!optional_number(p, v) || v <= 0) v = 1;
        c.pos = p;
        return store(52, c.col, v);
      }
      const Operand o = operand(p);
      c.pos = p;
      if (o.kind == Kind::number) return store(51, c.col, o.value);
      if (o.kind == Kind::field) return store(62, c.col, o.column);
      return o.kind == Kind::invalid ? invalid(q, p) : 1;
    }
    case 'U': {
      int32_t p = letters_end(q);
      double v = 0;
      // Unlike the normal form, a negative scale is kept; uniform values are then multiplied by
      // it.
      if (!optional_number(p, v) || v == 0) v = 1;
      c.pos = p;
      return store(53, c.col, v);
    }
    case 'R':
      // The third letter separates "REP" from the rescaling form, which takes every other word
      // beginning with R.
      return pair_list(c, up(q + 2) == 'P' ? 61 : 69);
    case 'S':
      return s_forms(c);
    default:
      c.pos = token_end(q);
      return 0;
  }
}

// Columns named by a list entry: c0 (with run columns), operand columns.
bool entry_in_record(int32_t i, kv::RealView x) {
  const int32_t code = facode::trcode(i);
  const int64_t c = facode::trcol(i);
  const double w = facode::trval(i);
  const int64_t width = reord::lbin;
  // For a repetition the column word holds the packed count, so testing it against the record
  // width would reject valid entries.
  if (code == 63) return true;
  if (c < 1 || c > width) return false;
  auto column_ok = [&](double v) { return std::llround(v) >= 1 && std::llround(v) <= width; };
  // An operand of 0 or below stands for the record number in aidtrn, so only positive ones are
  // checked as columns.
  if ((code >= 17 && code <= 30) && w > 0) return column_ok(w);
  if (code == 31 || code == 45 || code == 48 || code == 49 || code == 62) return column_ok(w);
  if (code == 36 || code == 37 || code == 61 || (code >= 68 && code <= 71)) {
    const int64_t p = std::llround(w);
    if (p < 1 || p > x.size()) return false;
    // The first word of a list is its count, or the number of columns for codes 61, 69 and 71; the
    // end of the list and the last column touched follow from it.
    const auto n = static_cast<int64_t>(x(p));
    switch (code) {
      case 61: case 69: return p + 2 <= x.size() && c + (code == 69 ? n : 1) - 1 <= width;
      // A map of n positions covers n - 1 columns: with n = 4 from column 10, the last one is 12.
      case 68: return c + n - 2 <= width;
      // Both runs of n - 1 columns must fit, the derived one and the source whose first column
      // follows the positions.
      case 70: return p + n + 1 <= x.size() && c + n - 2 <= width && column_ok(x(p + n + 1)) &&
                      static_cast<int64_t>(x(p + n + 1)) + n - 2 <= width;
      case 71: return p + 1 <= x.size() && c + n - 1 <= width && column_ok(x(p + 1)) &&
                      static_cast<int64_t>(x(p + 1)) + n - 1 <= width;
      default: return p + n <= x.size();
    }
  }
  return true;
}

// Indexed by transformation code, 0 to 71. The order must match the codes used in aidtrn, and
// unused codes keep a place holder so that later names do not shift.
constexpr std::string_view kNames[] = {
    "????", "+", "-", "*", "/", "^", "=", "<", ">", "<>", "==", "<=", ">=", "MISS", "MOD", "DROP", "?",
    "+  V", "-  V", "*  V", "/  V", "^  V", "=  V", "<  V", ">  V", "<> V", "== V", "<= V", ">= V", "MisV",
    "MODV", "DRPV", "?  V", "Jdmy", "Jymd", "Jyd", "SET", "SUB", "FLT", "SIN", "COS", "SEQ", "MIN", "MAX",
    "ARC", "ARCV", "SINV", "COSV", "MINV", "MAXV", "EXP", "NA", "NORM", "UNIF", "M<", "M<>", "M>", "D<",
    "D<>", "D>", "T60", "REP", "NA", "DO", "COPY", "T65", "T66", "T67", "MM", "RES", "DOM", "SPLT"};

}  // namespace

std::string transform_name(int32_t code) {
  std::string s(code >= 0 && code <= 71 ? kNames[code] : kNames[0]);
  s.resize(4, ' ');
  return s;
}

// Appends at the end, and aidtrn applies the entries in that order, so the order of calls is the
// order of the calculation. The operand comes from pending, which is left as it was.
int32_t aidtin_detail::settrn(int32_t code, int32_t column) {
  if (facode::ntrval >= kMaxTransforms) {
    listing(" Job aborted: No more than " + I0(kMaxTransforms) + " transformations may be declared.");
    workch::errtxt = "Too many transformations";
    return 2;
  }
  facode::ntrval += 1;
  facode::trcode(facode::ntrval) = code;
  facode::trcol(facode::ntrval) = column;
  facode::trval(facode::ntrval) = pending;
  return 0;
}

// Clears the reader's own state only; the transformation list and its count are not touched.
void transform_reader_start() {
  pending = 0;
  repeating = false;
  drop_flag = 0;
}

int32_t transform_field_change() {
  if (!repeating) return 0;
  repeating = false;
  // The closing entry takes its step from pending, which must therefore be 0.
  pending = 0;
  return aidtin_detail::settrn(63, 10) == 0 ? 0 : 1;
}

int32_t read_transformation(int32_t& pos, int32_t t, int32_t column, kv::RealView x, int32_t& nan, bool& derived) {
  Ctx c{pos, t, column, x, nan, derived, pos + 1};
  // The index is tested first so that nlev is never read at 0 or below. A field without columns
  // has nothing to transform, so its qualifier is ignored with a warning.
  if (t < 1 || facode::nlev(t) < 1) {
    const int32_t e = token_end(c.q);
    pos = e;
    return invalid(c.q, e);
  }
  const int32_t before = pos;
  const int32_t rc = dispatch(c);
  // If a form left the position where it was, the qualifier is skipped here; a caller scanning on
  // from pos would otherwise meet the same "!" again.
  if (pos <= before) pos = token_end(c.q);
  return rc;
}

int32_t transform_reader_finish(kv::RealView x) {
  if (drop_flag > 0) {
    listing(" Notice: Use !D * to discard ONLY records containing a missing value.");
    listing(std::string(9, ' ') + "Use !Dv c to discard records containing c but retain those with missing values.");
  }
  for (int32_t i = 1; i <= facode::ntrval; ++i) {
    // aidtrn indexes the value list without checking it, so an entry that reaches outside the list
    // or the record has to end the job here, before any record is transformed. The first such
    // entry is reported.
    if (entry_in_record(i, x)) continue;
    listing(" Error: Transformation " + I0(i) + " refers to a column outside the record of " + I0(reord::lbin) +
            " columns");
    workch::errtxt = "Transformation outside the record";
    return 1;
  }
  return 0;
}
