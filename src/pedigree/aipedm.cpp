// aipedm: the pedigree file read, coded and checked, its inverse
// relationship matrix formed and placed in the workspace, and the A-inverse
// cache (see aipedm.h).
//
// Before: aipeda has read the statement's qualifiers, opened the file on
// run.stream and read its header lines.  After: see aipedm.h.  The reader
// keeps its tables in its own vectors (bounded by maxPED = L / (2k + 10)
// identities, L the workspace and k the identifier kind); only the results
// go to the workspace, after a check that they fit there.
//
// The lines are read as data, never through the job-line reader: a pedigree
// line is not a job statement, so nothing on it may run a directive or a
// shell command.  A line whose first character is "#" is a comment.
#include "pedigree/aipedm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/blocks/facode.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/pedalfsize.h"
#include "foundation/cyclefiles.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"
#include "pedigree/ainverse.h"
#include "pedigree/blockio.h"
#include "pedigree/dominance.h"
#include "pedigree/filekey.h"
#include "pedigree/identifiers.h"
#include "pedigree/matrixtable.h"
#include "pedigree/progress.h"
#include "pedigree/sirefamily.h"

namespace {

namespace units = kv::units;
namespace ff = kv::ffmt;
using ff::I;
using ff::I0;

void say(const std::string& s) { units::write_line(units::kListing, s); }
// The stream of the progress lines of long stages: the screen log, never
// the listing.
int32_t progress_stream(const kv::PedigreeRun& r) { return r.dvmdlu == units::kListing ? 0 : r.dvmdlu; }
// When the screen log is itself the listing, the line is written once. Testing the stream first
// keeps a message from appearing twice there.
void both(const kv::PedigreeRun& r, const std::string& s) {
  if (r.dvmdlu != units::kListing) units::write_line(r.dvmdlu, s);
  say(s);
}

// ----- The identifier table in vectors ---------------------------------------

struct IdTable {
  int32_t kind = 1;  // 1, 2, or a label kind (>= 3) while building
  std::vector<int32_t> values, index;
  // count is the number of identities coded and used the words of label text filled. base is where
  // the label area starts in values, and control is the tally that aipack raises and that
  // Reader::line compares before and after a line.
  int32_t count = 0, used = 0, base = 0, control = 0;
  std::unique_ptr<kv::IdAccelerator> accel;

  // values is laid out as a directory of 2 * cap words followed, for label kinds only, by
  // labelwords words of text. The vectors get their full size here because aipack receives fixed
  // views and cannot grow them, so cap must cover every identity the pass can add.
  void start(int32_t k, int64_t cap, int64_t labelwords) {
    kind = k;
    count = used = control = 0;
    base = int32_t(2 * cap);
    values.assign(size_t(base + (k >= 3 ? labelwords : 0)), 0);
    index.assign(size_t(cap), 0);
    accel = std::make_unique<kv::IdAccelerator>(cap);
  }
  // Codes w; isnew -1 when it was added.
  int32_t code(const std::string& w, int32_t& isnew) {
    // aipack works on a field of fixed width, so the word is padded with blanks to kIdText. A
    // longer word is cut to that width, and two identifiers that differ only beyond it are then
    // the same text. aipack may also change kind, which Reader::line tests after each call.
    std::string t = w;
    t.resize(kv::kIdText, ' ');
    int32_t id = 0;
    isnew = 0;
    aipack(std::span<char>(t), kv::IntView(values.data(), int64_t(values.size()), "identifiers"), used, kind, id,
           base, kv::IntView(index.data(), int64_t(index.size()), "identifier index"), count, isnew, control,
           accel.get());
    return id;
  }
  // Closes the table with a last aipack call whose control argument is -1, then cuts the vectors
  // to what is in use. For labels the meaning of kind changes here from a building kind to the
  // finished base, so code() must not be called afterwards; repack starts a new table instead.
  void finish() {
    std::string blank(kv::kIdText, ' ');
    int32_t id = 0, fin = -1, isnew = 0;
    aipack(std::span<char>(blank), kv::IntView(values.data(), int64_t(values.size()), "identifiers"), used, kind,
           id, base, kv::IntView(index.data(), int64_t(index.size()), "identifier index"), count, isnew, fin,
           accel.get());
    index.resize(size_t(count));
    if (kind >= 3) {
      values.resize(size_t(count + used));
      kind = count;  // the finished base
      // A base below 3 would read as an integer kind: the directory gets
      // empty words up to 3 (the labels' offsets count from the base).
      if (count < 3) {
        // With 2 identities and 6 words of text, values has 8 words. One zero is inserted after
        // the directory, making 9, and kind becomes 3 in step with the shifted text.
        values.insert(values.begin() + count, size_t(3 - count), 0);
        kind = 3;
      }
    } else {
      // Integer identifiers need no text area: kind 1 keeps one word for each identity and kind 2
      // keeps two.
      values.resize(size_t(kind == 2 ? 2 * count : count));
    }
  }
  std::string text(int32_t i) const {
    int32_t len = 0;
    // aipstr only reads the table.
    const std::string t = aipstr(kv::IntView(const_cast<int32_t*>(values.data()), int64_t(values.size()), "identifiers"),
                                 len, i, kind);
    // len comes back from aipstr. A negative length is taken as 0, which gives an empty text
    // rather than a huge unsigned count in substr.
    return std::string(kv::trim(t.substr(0, size_t(std::max(len, 0)))));
  }
};

// ----- Reading ---------------------------------------------------------------

struct Reader {
  kv::PedigreeRun& r;
  const kv::PedigreeSettings& s;
  std::vector<std::string> lines;
  // maxped is the limit the workspace sets, while cap is the size of the tables for the current
  // pass, reckoned in pass() from the number of lines.
  int64_t maxped = 0, cap = 0;
  IdTable t;
  // ped holds three words for each identity: its mark, parent 1 and parent 2, with 0 for an
  // unknown parent. role is 1 or 2 for an identity first met as that parent, or its sex code under
  // !XLINK. It is 4 for a group or for one already found in both roles, and 0 for one first met on
  // its own line.
  std::vector<int32_t> ped, role;
  // Tells an identity that has had a line of its own from one so far only named as a parent. The
  // second kind may still receive its mark and field value from a later line.
  std::vector<char> hasline;
  std::vector<double> field;
  // Per identity: the file line its stored parents came from; and the first
  // known parents a line gave it, with that line (out-of-order lines too: a
  // loop is found among them).
  std::vector<int32_t> ownline, given1, given2, givenline;
  // Identities 1 to g are the genetic groups. g starts from the statement's setting but can fall
  // or rise while the lines are read, so later steps must use this value and not the setting.
  int32_t g = 0, method = 3;
  // errors counts refused lines and contradictions is a part of it with its own limit. disorder is
  // kept apart from errors, because whether it comes from a loop or from mere line order is
  // settled only later by find_loop.
  int32_t errors = 0, contradictions = 0, dups = 0, conflicts = 0, disorder = 0;
  // The line of the file being read (header lines counted), and the field
  // count of the first pedigree line and its line.
  int32_t fileline = 0, width = 0, widthline = 0, named = 0;
  std::string male, female;
  bool fgenok = true, notice_blank = false, notice_commas = false, twobyte = false;

  explicit Reader(kv::PedigreeRun& run) : r(run), s(run.s) {}

  // Identities count from 1 and the vector from 0: identity 2 has its mark at element 3, parent 1
  // at 4 and parent 2 at 5. Passing 0, the code of an unknown parent, would index before the
  // start, so callers test for it first.
  int32_t& p1(int32_t i) { return ped[3 * size_t(i) - 2]; }
  int32_t& p2(int32_t i) { return ped[3 * size_t(i) - 1]; }
  int32_t& mark(int32_t i) { return ped[3 * size_t(i) - 3]; }

  // The size of ped decides for all the vectors, so they must be extended together. The others
  // have one element more than there are identities, because element 0 is left unused and they are
  // indexed by the identity itself.
  void grow(int32_t i) {
    if (size_t(i) * 3 > ped.size()) {
      ped.resize(3 * size_t(i), 0);
      role.resize(size_t(i) + 1, 0);
      hasline.resize(size_t(i) + 1, 0);
      field.resize(size_t(i) + 1, 0.0);
      ownline.resize(size_t(i) + 1, 0);
      given1.resize(size_t(i) + 1, 0);
      given2.resize(size_t(i) + 1, 0);
      givenline.resize(size_t(i) + 1, 0);
    }
  }
  // A new identity with a cleared record.
  void fresh(int32_t i, int32_t rolew) {
    // Growing comes first, since the references returned by mark, p1 and p2 must point into
    // vectors that already reach identity i.
    grow(i);
    mark(i) = p1(i) = p2(i) = 0;
    role[size_t(i)] = rolew;
    field[size_t(i)] = s.inbredcoef;
  }
  bool read_all();
  // A faulty line, named with the file and its line (the current one when
  // at is 0) on the screen and in the listing.
  void refuse(const std::string& what, int32_t at = 0);
  // One more error line; false once the reading must stop.
  bool another_error() {
    // The count includes the present line, so reading stops at the line that reaches
    // kPedMaxErrors. run.ifault is set only then; with fewer errors, aipedm sets it from the count
    // after the whole file is read.
    if (++errors < kv::kPedMaxErrors) return true;
    r.ifault = errors;
    return false;
  }
  // Field k of a line of the file, as written there.
  std::string field_at(int32_t fl, size_t k);
  bool find_loop();
  int32_t pass();  // 0 done, 1 restart with labels, 2 stopped (r.ifault set)
  int32_t line(std::string text, int32_t lineno);
  void finish();
  void structure();
};

// Keeps all the lines in memory, so that a second pass with labels, and field_at when it quotes an
// earlier line, need not go back to the stream.
bool Reader::read_all() {
  kv::StageProgress progress(progress_stream(r), "Reading the pedigree file", 0, "lines");
  for (std::string l; units::read_line(r.stream, l) == 0;) {
    progress.at(int64_t(lines.size()));
    // A file with CR LF line ends leaves the CR on each line. Left there it would be refused as a
    // control character by pedigree_not_text.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    // A byte-order mark would become part of the first identifier.
    if (lines.empty() && l.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      l.erase(0, 3);
      zkverror("Byte-order mark at the start of " + units::name(r.stream) + " skipped", errlev::kNotice);
    }
    lines.push_back(std::move(l));
  }
  return true;
}

}  // namespace

std::string kv::pedigree_not_text(std::string_view line, bool twobyte) {
  for (size_t k = 0; k < line.size(); ++k) {
    // The cast matters where char is signed: a byte of 0x80 or more would be negative and would
    // pass for a control character. As it is, accented letters are let through.
    const unsigned char c = static_cast<unsigned char>(line[k]);
    // A tab is a separator and so allowed, and a NUL is allowed once the first line has shown a
    // two-byte coding. Position in the message counts from 1.
    if ((c < 0x20 && c != '\t' && !(c == 0 && twobyte)) || c == 0x7F)
      return std::string(c == 0 ? "holds a NUL character" : "holds a control character") + " at position " +
             I0(int64_t(k) + 1) + "; the pedigree file is not a text file";
  }
  return "";
}

std::vector<std::string> kv::pedigree_words(std::string l, const kv::PedigreeSettings& s, bool& notice_blank,
                                            bool& notice_commas) {
  // The comma-separated form is brought to the free form first, so one splitting step serves both.
  // For example \"Old Tom, A,,\" becomes \"Old_Tom,A,0,0\": the inner blank is turned into _, the
  // blank after the comma is dropped, and the empty fields become 0.
  if (s.csv) {
    l = std::string(kv::rtrim(l));
    std::string o;
    for (size_t i = 0; i < l.size(); ++i) {
      const char c = l[i];
      // A line shorter than four characters keeps its blanks as they are.
      if (c != ' ' || l.size() < 4) {
        o += c;
        continue;
      }
      const char next = i + 1 < l.size() ? l[i + 1] : ',';
      const char prev = o.empty() ? ',' : o.back();
      // A blank beside a tab shows that the tab is the separator, so the tab becomes a comma. If
      // it comes before the blank it is already in o and is changed there; if it comes after, it
      // is changed in l before the loop reaches it.
      if (prev == '\t') {
        o.back() = ',';
      } else if (next == '\t') {
        l[i + 1] = ',';
      } else if (prev == ',' || next == ',' || next == ' ' || (i > 0 && l[i - 1] == ' ')) {
        // removed: a leading blank, one beside a comma, or one of a run
      } else {
        o += '_';
        if (!notice_blank) zkverror("Embedded blank in Pedigree file changed to _", errlev::kNotice);
        notice_blank = true;
      }
    }
    l = o;
    // Searching from the start each time handles runs: \",,,\" becomes \",0,,\" and then
    // \",0,0,\". The loop ends because each replacement removes one adjacent pair.
    for (size_t k; (k = l.find(",,")) != std::string::npos;) {
      l.replace(k, 2, ",0,");
      if (!notice_commas) zkverror(",, in Pedigree file changed to ,0,", errlev::kNotice);
      notice_commas = true;
    }
    // An empty last field has no second comma to reveal it, so the loop above misses it and the 0
    // is added here.
    if (!l.empty() && l.back() == ',') l += '0';
  }
  const char sep = l.find(',') != std::string::npos ? ',' : '\t';
  std::replace(l.begin(), l.end(), sep, ' ');
  // Tabs separate even in a line that also has commas. From here on a blank is the only separator.
  std::replace(l.begin(), l.end(), '\t', ' ');
  // Quotes hold a name of several words together: 'Old Tom' 0 0 gives Old_Tom, 0 and 0. Separators
  // were made blanks before this, so a comma inside the quotes becomes _ too. A quote without a
  // partner ends the search and stays in the text as an ordinary character.
  if (s.specialchar != 1) {
    for (char q : {'\'', '"'}) {
      for (size_t a = l.find(q); a != std::string::npos; a = l.find(q, a + 1)) {
        const size_t b = l.find(q, a + 1);
        if (b == std::string::npos) break;
        for (size_t k = a + 1; k < b; ++k)
          if (l[k] == ' ') l[k] = '_';
        l[a] = l[b] = ' ';
        a = b;
      }
    }
  }
  std::vector<std::string> w = kv::words_of(l);
  // The number of words dropped is held to the number present. A line shorter than the skip gives
  // an empty list, which Reader::line passes over as it does a blank line.
  if (s.csk > 0) w.erase(w.begin(), w.begin() + std::min<ptrdiff_t>(s.csk, ptrdiff_t(w.size())));
  return w;
}

namespace {

std::string Reader::field_at(int32_t fl, size_t k) {
  const int64_t at = int64_t(fl) - s.skip - 1;
  if (at < 0 || at >= int64_t(lines.size())) return "0";
  // Both notice flags go in as true so that splitting the line again for a message does not repeat
  // the notices.
  bool b = true, c = true;
  std::string l = lines[size_t(at)];
  l = l.substr(0, l.find("!RE"));
  const std::vector<std::string> w = kv::pedigree_words(l, s, b, c);
  return k < w.size() ? w[k] : std::string("0");
}

void Reader::refuse(const std::string& what, int32_t at) {
  // The run is marked refused even when the message is held back because kPedMaxErrors have been
  // named. Counting the error is left to the caller, since some refusals stop the reading at once
  // and others do not.
  r.refused = true;
  if (++named <= kv::kPedMaxErrors) both(r, gtline_error(what, r.name + " line " + I0(at > 0 ? at : fileline)));
}

bool all_digits(std::string_view x) {
  return std::all_of(x.begin(), x.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// \"-5\" is a negative code, while \"-\" alone, \"-5a\" and \"-1.5\" are not. The length test is
// needed because all_digits is true for an empty text.
bool negative_code(std::string_view w) { return w.size() >= 2 && w[0] == '-' && all_digits(w.substr(1)); }

// One line; returns 0 to go on, 1 to restart with labels, 2 to stop.
int32_t Reader::line(std::string text, int32_t lineno) {
  // slot is the number the next new identity would get. It is taken before anything on this line
  // is coded, and the genetic group rules below depend on that.
  const int32_t slot = t.count + 1;
  // One line can add three identities, so room for three is asked for before any is coded. Nothing
  // later in the line has to check the table again.
  if (slot > maxped || t.count + 3 > cap) {
    r.ifault = slot;
    return 2;
  }
  if (lineno == 1) {
    // Text in a two-byte coding has a NUL in every other byte when its letters are plain ones, and
    // the fourth byte of the first data line is used as the sign of it. The flag then holds for
    // the rest of the pass.
    twobyte = text.size() >= 4 && text[3] == '\0';
    if (twobyte) {
      say(" Warning: Pedigree file appears to be in some two-byte coding");
      say(std::string(10, ' ') + "that Kavrel may not handle correctly: " + text.substr(0, 20));
      zkverror("Pedigree file may be Unicode and not readable by Kavrel", errlev::kNotice);
    }
    if (!s.csv && text.find(',') != std::string::npos) {
      say(" Note: If pedigree is strictly COMMA delimited and entry names");
      say("       have embedded blanks, use the !CSV qualifier.");
      say("");
    }
  }
  // A file that is not text is not read on: its "lines" are chance bytes.
  if (const std::string why = kv::pedigree_not_text(text, twobyte); !why.empty()) {
    refuse(why);
    r.ifault = ++errors;
    return 2;
  }
  // NULs get this far only in a two-byte file. Left in, they would become part of the words; as
  // blanks they act as separators.
  std::replace(text.begin(), text.end(), '\0', ' ');
  int32_t mk = 0;
  // The line ends at \"!RE\" and the rest only sets the mark: 1 for !RETAIN and -1 for any other
  // word with that start. Cutting here keeps the qualifier from being counted as a field.
  if (const size_t k = text.find("!RE"); k != std::string::npos) {
    mk = text.compare(k, 7, "!RETAIN") == 0 ? 1 : -1;
    text.resize(k);
  }
  const std::string shown(kv::trim(text));
  std::vector<std::string> w = kv::pedigree_words(text, s, notice_blank, notice_commas);
  if (w.empty()) return 0;
  if (w.size() < 3) {
    say(" Error reading pedigree file at line: " + shown);
    say("       Three fields expected. Use * for UNKNOWN parents.");
    refuse(I0(int64_t(w.size())) + (w.size() == 1 ? " field" : " fields") +
           " where three are expected (identity, parent 1, parent 2); an unknown parent is 0, * or NA");
    return another_error() ? 0 : 2;
  }
  // In a comma-separated file a line longer than the first (beyond a
  // fourth field that !FGEN or !XLINK reads) has a stray comma, which shifts
  // its parents.  Free-format lines may carry any further words.
  const int32_t fields = int32_t(w.size());
  // The first line that has its three fields sets the width, so a refused short line does not
  // become the standard. In a !CSV file of three-field lines, a fourth field is accepted under
  // !FGEN or !XLINK and a fifth is refused.
  if (width == 0) {
    width = fields;
    widthline = fileline;
  } else if (s.csv && fields > std::max(width, s.fgen || s.xlink ? 4 : 3)) {
    refuse(I0(fields) + " fields where line " + I0(widthline) + " has " + I0(width) +
           "; a stray separator shifts the fields");
    return another_error() ? 0 : 2;
  }
  // An integer pedigree codes an unknown parent 0, * or NA; a negative
  // number is no code of it (nor an identity).
  if (s.kind <= 2) {
    // Only the identity and its two parents are looked at, so a negative value in a later field is
    // no fault here.
    for (size_t k = 0; k < 3; ++k) {
      if (!negative_code(w[k])) continue;
      refuse(k == 0 ? "the identity " + w[0] + " is a negative number"
                    : "the parent " + w[k] + " of " + w[0] + " is a negative number; an unknown parent is 0, * or NA");
      return another_error() ? 0 : 2;
    }
  }
  int32_t sex = 0;
  // The first code met stands for males and the next different one for females. The sex is 1 for
  // the male code and 2 for anything else, so a third code counts as female. Codes are compared on
  // four characters at most.
  if (s.xlink) {
    const std::string code = w.size() > 3 ? w[3].substr(0, 4) : std::string();
    if (male.empty()) {
      male = code;
      zkverror("!XLINK coding: " + code + " represents males (XY)", errlev::kNotice);
    } else if (female.empty() && code != male) {
      female = code;
      zkverror("!XLINK coding: " + code + " represents females (XX)", errlev::kNotice);
    }
    sex = code == male ? 1 : 2;
  }
  double fv = s.inbredcoef;
  // A fourth field that cannot be read as a number leaves the default s.inbredcoef in force
  // without a message.
  if (s.fgen && w.size() > 3) {
    double v = 0.0;
    if (kv::free_real(w[3], v)) fv = v;
  }
  if (s.upcase)
    for (size_t k = 0; k < 3; ++k) w[k] = kv::to_upper(w[k]);

  // Coding: parent 2, parent 1, identity.
  const int32_t before = t.control;
  int32_t new2 = 0, new1 = 0, new0 = 0;
  const int32_t d = t.code(w[2], new2);
  if (new2 && d > 0) fresh(d, 2);
  // Once aipack asks for a restart with labels, the remaining words are not coded, because this
  // table is given up.
  const int32_t sr = t.kind == kv::kIdRestartAlpha ? 0 : t.code(w[1], new1);
  if (new1 && sr > 0) fresh(sr, 1);
  const int32_t i = t.kind == kv::kIdRestartAlpha ? 0 : t.code(w[0], new0);
  // Nothing needs undoing here: aipedm calls pass() again with a label kind, and that builds a new
  // table from the stored lines.
  if (t.kind == kv::kIdRestartAlpha) return 1;
  // Here the table already holds integers but a word on this line was not one. The offender is
  // looked for in coding order, so the message names the word that aipack met first, leaving out
  // the codes for an unknown parent.
  if (t.control > before && s.kind == 1 && t.kind == 1) {
    say(" Notice: !ALPHA qualifier is required for AlphaNumeric " + shown);
    say("         and is being invoked.");
    std::string culprit = w[0];
    for (const std::string& x : {w[2], w[1], w[0]}) {
      if (x != "*" && x != "." && x != "NA" && !all_digits(x)) {
        culprit = x;
        break;
      }
    }
    refuse("the identifier " + culprit + " is not a whole number, as those of the first lines are; " +
           "names need !ALPHA");
    r.ifault = 1;
    return 2;
  }
  // The line has no usable identity. Its parents, if new, have been coded all the same and stay in
  // the table.
  if (i <= 0) return 0;
  if (new0) fresh(i, s.xlink ? sex : 0);
  if (i == sr || i == d) {
    refuse(w[0] + " is given as its own parent");
    return another_error() ? 0 : 2;
  }
  // Recorded before the order is judged, so a line whose parents are not accepted into ped still
  // shows find_loop whose parents they are. Later lines for the same identity do not change it.
  if (given1[size_t(i)] == 0 && given2[size_t(i)] == 0 && (sr > 0 || d > 0)) {
    given1[size_t(i)] = sr;
    given2[size_t(i)] = d;
    givenline[size_t(i)] = fileline;
  }

  // Genetic groups.
  if (g > 0 && slot <= g) {
    if ((new1 && sr > 0) || (new2 && d > 0)) {
      say(" Error: Parents of Genetic group names may not be specified except as \" 0 0\".");
      say(std::string(10, ' ') + "Number of genetic groups reset to " + I0(slot - 1));
      zkverror("Genetic groups not properly declared", errlev::kError);
      g = slot - 1;
    } else if (sr > 0 && d > 0) {
      say("        " + shown + " reassigned as a non group identifier");
      g = slot - 1;
    } else if (sr > 0 || d > 0) {
      say("        " + shown + " has an invalid parentage specifcation.");
      ++disorder;
    } else {
      role[size_t(i)] = 4;
    }
  } else if (g > 0) {
    // A parent that is new on this line has no line of its own yet, so its own parents or group
    // cannot be known. It is given role 4 as well, which keeps it out of the report on identities
    // seen in both parental roles.
    for (auto [p, isnew, f] : {std::tuple{sr, new1, 1}, std::tuple{d, new2, 2}}) {
      if (p > 0 && isnew) {
        say(" Pedigree check: " + w[size_t(f)] + " Must be assigned to a genetic group " + ff::list("Line ") +
            ff::list(lineno) + ff::list(f) + ff::list(role[size_t(p)]) + ff::list(p) + ff::list(i));
        role[size_t(p)] = 4;
        refuse("the parent " + w[size_t(f)] + " of " + w[0] + " must be assigned to a genetic group");
        if (!another_error()) return 2;
      }
    }
    if (sr <= 0 || d <= 0) {
      say(" Invalid Pedigree: " + shown + I(sr, 7) + I(d, 7));
      say(std::string(9, ' ') + "Individuals must have both parents identified unless they are Group identifiers.");
      // A new identity directly after the last group and with neither parent known is taken as one
      // more group. The test i == g + 1 keeps the groups as one unbroken run from 1 to g.
      if (new0 && i == g + 1 && sr <= 0 && d <= 0) {
        say("        " + shown + " reassigned as a genetic group identifier");
        ++g;
        role[size_t(i)] = 4;
      } else {
        refuse(w[0] + " has an unknown parent: after the genetic groups both parents must be known");
        if (!another_error()) return 2;
      }
    }
  }

  // Parents seen in the other role.
  if (!s.mgs) {
    // The names are joined as parent 1, parent 2, parent 1 so that the other role's name always
    // follows at the next offset: f = 2 reads its own name at 4 and the other at 8. The offsets
    // hold only if each name fills four characters.
    const std::string parab = s.para.substr(0, 4) + s.parb.substr(0, 4) + s.para.substr(0, 4);
    for (auto [p, isnew, f] : {std::tuple{sr, new1, 1}, std::tuple{d, new2, 2}}) {
      // Only an identity first met in the opposite role is a conflict: 3 - f is 2 for parent 1 and
      // 1 for parent 2. Unknown parents are 0 and so are skipped with the groups by p <= g.
      if (p <= g || isnew || role[size_t(p)] == 4 || role[size_t(p)] != 3 - f) continue;
      if (++conflicts <= 10)
        say(" Pedigree check: " + std::string(kv::rtrim(parab.substr(size_t(4 * (f - 1)), 4))) + ": " +
            w[size_t(f)] + " previously occurred as a " + std::string(kv::rtrim(parab.substr(size_t(4 * f), 4))) +
            " Now at line " + I0(lineno) + " " + shown);
      // Role 4 stops the same identity from being counted again, so conflicts counts identities
      // and not lines.
      role[size_t(p)] = 4;
    }
  }

  // The identity's record.
  // The stored error waits for the end of the reading: a loop is no order.
  auto out_of_order = [&]() {
    if (++disorder <= 20) {
      say(" Pedigree line out of order: " + shown);
      say("      ID positions:" + I(i, 8) + I(sr, 8) + I(d, 8));
      say("      Parents must appear before (above) their progeny");
    }
  };
  const double fcap = std::min(fv, kv::kPedFieldCap);
  // Values up to 1 may be fractions, and larger ones must be whole: 0.25 and 3 pass, while 2.5
  // clears fgenok. The warning itself is given once, in finish().
  if (fv > 1.00001 && std::abs(fv - std::round(fv)) > 1e-8) fgenok = false;
  if (new0) {
    mark(i) = mk;
    p1(i) = sr;
    p2(i) = d;
    ownline[size_t(i)] = fileline;
    hasline[size_t(i)] = 1;
    // A zero field on a line with an unknown parent gives way to the default coefficient; in other
    // cases the capped value is stored.
    field[size_t(i)] = (sr <= 0 || d <= 0) && fv == 0.0 ? s.inbredcoef : fcap;
  } else {
    // The identity was coded earlier, as a parent or on its own line. What follows compares the
    // parents in ped with those of this line: the same ones are a repeat, missing ones may be
    // filled in, and a known parent is not replaced.
    const int32_t ss = p1(i), sd = p2(i);
    if (ss == sr && sd == d) {
      // A base animal used as a parent before its own line comes here with 0 0 on both sides. It
      // has no line yet, so its mark and field are taken from this one.
      if (!hasline[size_t(i)]) {
        mark(i) = mk;
        if (s.xlink) role[size_t(i)] = sex;
        field[size_t(i)] = fv == 0.0 ? s.inbredcoef : fcap;
      }
      if (s.repeat != 1) ++dups;
    } else if (ss == 0 && sd == 0) {
      // Parents are accepted late only if both were numbered before the identity. After C A B,
      // with B 1, A 2 and C 3, a line A X Y codes Y as 4 and X as 5. Neither is below 2, so ped
      // keeps 0 0 and the line counts as out of order.
      const bool ok = sr < i && d < i;
      if (ok) {
        p1(i) = sr;
        p2(i) = d;
        ownline[size_t(i)] = fileline;
        mark(i) = mk;
        field[size_t(i)] = fcap;
        if (s.xlink && !hasline[size_t(i)]) role[size_t(i)] = sex;
      } else {
        out_of_order();
      }
      if (hasline[size_t(i)]) {
        if (ok) {
          say(" Using Pedigree line: " + shown);
          say("      Parents previously missing ");
        } else {
          say("      Parents previously missing");
        }
      }
      hasline[size_t(i)] = 1;
    } else if (sr <= 0 && d <= 0) {
      // The line gives no parents but an earlier one did, so the known parents stay.
      say(" Ignoring Pedigree line " + I0(lineno) + ": " + shown);
      say("      Parents previously given as  " + I(ss, 8) + I(sd, 8));
    } else if (ss == 0 && sd == d && sr < i) {
      // One parent was missing and the other agrees, so the gap is filled. ownline moves to this
      // line, and a later contradiction will quote this one.
      p1(i) = sr;
      ownline[size_t(i)] = fileline;
    } else if (sd == 0 && ss == sr && d < i) {
      p2(i) = d;
      ownline[size_t(i)] = fileline;
    } else {
      say(" Pedigree line: " + shown);
      say("      contradicts the parentage previously given.");
      say("      Resolve the conflict and rerun.");
      // The earlier parents are quoted from the line that last supplied them, as written there, by
      // way of ownline and field_at.
      refuse("the identity " + w[0] + " is given again with other parents (" + w[1] + " " + w[2] + "; " +
             field_at(ownline[size_t(i)], 1) + " " + field_at(ownline[size_t(i)], 2) + " on line " +
             I0(ownline[size_t(i)]) + ")");
      ++errors;
      if (++contradictions >= kv::kPedMaxContradictions) {
        r.ifault = errors;
        return 2;
      }
    }
    if (s.xlink && hasline[size_t(i)] && role[size_t(i)] != sex && role[size_t(i)] != 4 && t.count < 100)
      say(" Inconsistent Sex code! " + shown);
  }
  // Past this limit the rest of the file is not read. A loop is looked for first because sorting
  // cannot cure one, and the advice to set !SORT would then mislead.
  if (disorder > kv::kPedMaxOutOfOrder) {
    r.ifault = slot;
    if (find_loop()) return 2;
    zkverror("Pedigree is out of order. Set !SORT qualifier", errlev::kError);
    say(" Error: Invalid identifiers in Pedigree: Not an integer.  Maybe use !ALPHA qualifier");
    return 2;
  }
  return 0;
}

// An identity that is its own ancestor through the parents its lines give:
// no order of the lines puts parents first.  Named, with true, when found.
bool Reader::find_loop() {
  // A depth-first search with its own stack, so a long line of descent does not use up the call
  // stack. An identity marked 2 has had all its ancestors followed without a loop and is not
  // entered again, which keeps the work in proportion to the number of identities.
  const int32_t n = t.count;
  std::vector<char> state(size_t(n) + 1, 0);  // 1 on the path, 2 done
  std::vector<std::pair<int32_t, int>> path;   // identity, parents tried
  for (int32_t root = 1; root <= n; ++root) {
    if (state[size_t(root)] != 0) continue;
    path.assign(1, {root, 0});
    state[size_t(root)] = 1;
    while (!path.empty()) {
      // These are references into path. push_back may move its storage, so after a push the loop
      // must go on at once without touching i or tried.
      auto& [i, tried] = path.back();
      if (tried == 2) {
        state[size_t(i)] = 2;
        path.pop_back();
        continue;
      }
      const int32_t p = tried++ == 0 ? given1[size_t(i)] : given2[size_t(i)];
      if (p <= 0 || state[size_t(p)] == 2) continue;
      if (state[size_t(p)] == 0) {
        state[size_t(p)] = 1;
        path.push_back({p, 0});
        continue;
      }
      // p is on the path: the path from p to i, each the parent of the next.
      size_t from = path.size() - 1;
      while (path[from].first != p) --from;
      std::string links;
      // Written from the last step backwards. If A and B are each given as the other's parent, the
      // path is A, B and p is A, which gives \"A is a parent of B, B is a parent of A\". k is
      // unsigned, so going below 0 wraps to a large number and k < path.size() ends the loop.
      for (size_t k = path.size() - 1; k >= from && k < path.size(); --k) {
        const int32_t child = path[k].first, parent = k == path.size() - 1 ? p : path[k + 1].first;
        if (path.size() - 1 - k == 8) {
          links += ", ...";
          break;
        }
        // Each identity on the path had a known parent to follow, so it has a givenline, and its
        // name can be quoted from the first field there.
        const int32_t at = givenline[size_t(child)];
        links += (links.empty() ? "" : ", ") + field_at(givenline[size_t(parent)], 0) + " is a parent of " +
                 field_at(at, 0) + " (line " + I0(at) + ")";
      }
      refuse("the pedigree has a loop: " + links + "; no order of the lines puts parents first",
             givenline[size_t(path.back().first)]);
      return true;
    }
  }
  return false;
}

int32_t Reader::pass() {
  int64_t chars = 0;
  // Estimates the words for label text: four characters to a word, with three words to spare for
  // each line. It is only a size for start(), which asks for at least 16.
  for (const auto& l : lines) chars += int64_t(l.size()) / 4 + 3;
  // A line brings at most three identities, so ten lines give a cap of 33 when the workspace
  // allows more than 30. The extra 3 leaves room for a whole line when the table is nearly full.
  cap = std::min<int64_t>(maxped, 3 * int64_t(lines.size())) + 3;
  t.start(r.pedalf, cap, std::max<int64_t>(chars, 16));
  // Emptying ped makes grow() extend the vectors again from the first identity. The counts, the
  // sex codes and the refusal mark are also set back, so what the abandoned integer pass found
  // does not count against the pass with labels.
  ped.clear();
  role.assign(1, 0);
  hasline.assign(1, 0);
  field.assign(1, 0.0);
  g = s.groups;
  errors = contradictions = dups = conflicts = disorder = 0;
  width = widthline = named = 0;
  twobyte = false;
  r.refused = false;
  male.clear();
  female.clear();
  fgenok = true;
  notice_blank = notice_commas = false;
  int32_t lineno = 0;
  kv::StageProgress progress(progress_stream(r), "Coding the pedigree", int64_t(lines.size()), "lines");
  for (const std::string& l : lines) {
    progress.at(&l - lines.data());
    // fileline counts header lines, comments and blank lines, so messages agree with what an
    // editor shows. lineno counts data lines only, and the tests made on the first line depend on
    // it.
    fileline = s.skip + int32_t(&l - lines.data()) + 1;
    if (kv::trim(l).empty() || kv::trim(l)[0] == '#') continue;
    const int32_t st = line(l, ++lineno);
    if (st != 0) return st;
  }
  return 0;
}

void Reader::finish() {
  const int32_t n = t.count;
  r.n = n;
  pedalfsize::numids = n;
  if (r.dvmdlu == units::kLog) units::write_line(units::kLog, ff::list("PEDA30") + ff::list(n));
  if (dups > 0) {
    say(" Note: There are " + I0(dups) + " duplicated pedigree lines");
    say("      including base animals used as parents before being declared.");
  }
  // From here t holds the finished table, whose texts can be read but to which nothing more can be
  // coded.
  t.finish();
  if (conflicts > 10 && !s.mgs) say(I(conflicts, 8) + " individuals appear as both male and female parent");
  if (s.xlink && conflicts > 0) {
    say(" Note that the !XLINK qualifier implies a fourth pedigree field");
    say(std::string(11, ' ') + "coding the Sex with the first individual a male.");
  }
  // This method does not allow an identity to be both parent 1 and parent 2, so one conflict is
  // enough to change it. Only Reader::method changes, which aipedm reads after this call; the
  // setting itself keeps its value.
  if (conflicts > 0 && method == kv::kPedMethodSic) {
    say(" Notice: Sargolazaei method does not work for plant type pedigrees.");
    say(std::string(10, ' ') + "Changing to Meuwissen method.");
    method = kv::kPedMethodGroups;
  }
  if (!fgenok) {
    say(" WARNING: The values in the FGEN field of the pedigree");
    say(std::string(10, ' ') + "should be integers or decimal values 0<f<1");
  }
  if (facode::debug && t.kind == 1 && n < 90)
    for (int32_t i = 1; i <= n; ++i)
      units::write_line(r.dvmdlu, "  " + t.text(i) + I(i, 8) + I(p1(i), 8) + I(p2(i), 8) +
                                      ff::F(field[size_t(i)], 8, 3) + I(role[size_t(i)], 5));
}

std::string right(std::string_view s, size_t w) {
  std::string t(kv::trim(s));
  return t.size() >= w ? t : std::string(w - t.size(), ' ') + t;
}

// The structure summary of the identities after the groups.
void Reader::structure() {
  const int32_t n = t.count;
  std::vector<char> f1(size_t(n) + 1), f2(size_t(n) + 1), f11(size_t(n) + 1), f21(size_t(n) + 1),
      f12(size_t(n) + 1), f22(size_t(n) + 1);
  // Going down from the youngest works because parents have lower numbers than their progeny: by
  // the time i is reached, its progeny have set f1 and f2 for it. In f21, for example, the
  // identity is parent 2 of one that is itself a parent 1.
  for (int32_t i = n; i > g; --i) {
    const int32_t a = p1(i), b = p2(i);
    if (a > 0) f1[size_t(a)] = 1;
    if (b > 0) f2[size_t(b)] = 1;
    if (f1[size_t(i)]) {
      if (a > 0) f11[size_t(a)] = 1;
      if (b > 0) f21[size_t(b)] = 1;
    }
    if (f2[size_t(i)]) {
      if (a > 0) f12[size_t(a)] = 1;
      if (b > 0) f22[size_t(b)] = 1;
    }
  }
  std::vector<int32_t> d1(size_t(n) + 1, 0), d2(size_t(n) + 1, 0);
  int32_t lo1 = 0, hi1 = 0, lo2 = 0, hi2 = 0;
  bool any = false;
  // Upwards here, since a parent's depth must be known before that of its progeny. A founder has
  // depth 1 and its progeny 2. Groups keep depth 0, so an identity whose parent is a group counts
  // as 1.
  for (int32_t i = g + 1; i <= n; ++i) {
    d1[size_t(i)] = p1(i) > 0 ? d1[size_t(p1(i))] + 1 : 1;
    d2[size_t(i)] = p2(i) > 0 ? d2[size_t(p2(i))] + 1 : 1;
    // The ranges are taken over identities that are nobody's parent, the ends of the lines of
    // descent.
    if (f1[size_t(i)] || f2[size_t(i)]) continue;
    if (!any) {
      lo1 = hi1 = d1[size_t(i)];
      lo2 = hi2 = d2[size_t(i)];
      any = true;
    }
    lo1 = std::min(lo1, d1[size_t(i)]);
    hi1 = std::max(hi1, d1[size_t(i)]);
    lo2 = std::min(lo2, d2[size_t(i)]);
    hi2 = std::max(hi2, d2[size_t(i)]);
  }
  const std::string a(kv::trim(s.para)), b(kv::trim(s.parb));
  say(I(n, 8) + " identities in the pedigree,");
  say(std::string(9, ' ') + "generations on " + a + " side range " + I0(lo1) + " to " + I0(hi1));
  say(std::string(9, ' ') + "generations on " + b + " side range " + I0(lo2) + " to " + I0(hi2));
  say(right(a, 9) + right(a + "_of_" + a, 13) + right(b + "_of_" + a, 13) + right(b, 9) + right(a + "_of_" + b, 13) +
      right(b + "_of_" + b, 13));
  auto count = [&](const std::vector<char>& v) {
    int64_t c = 0;
    for (int32_t i = g + 1; i <= n; ++i) c += v[size_t(i)];
    return c;
  };
  say(I(count(f1), 9) + I(count(f11), 13) + I(count(f21), 13) + I(count(f2), 9) + I(count(f12), 13) +
      I(count(f22), 13));
}

// ----- Forming ---------------------------------------------------------------

// The result of forming, before it is placed in the workspace.
struct Formed {
  int32_t n = 0;
  int64_t nnz = 0;
  double logdet = 0.0;
  std::vector<double> values;
  // Row i starts after offset i, counted from 0, and ends with its diagonal. Rows 1 and (1, 2) of
  // a 2 by 2 matrix are stored as 0 1 | 1 1 2.
  std::vector<int32_t> rows;  // n offsets, then the columns
  int32_t groupsdf = 0;
};

// A row-list store in owned vectors, with the index of each row's diagonal
// (the rows of much-used sires grow long).
struct Store {
  std::vector<int32_t> node, diagonal;
  std::vector<double> value;
  // st is a set of views into the three vectors of the same object. A copied Store would still
  // point into the original, so it is to be kept in place or passed by reference.
  kv::RowListStore st;
  Store(int64_t cap, int32_t n)
      : node(size_t(2 * std::max<int64_t>(cap, 1)), 0),
        diagonal(size_t(std::max(n, 1)), 0),
        value(size_t(std::max<int64_t>(cap, 1)), 0.0) {
    st = kv::RowListStore{kv::IntView(node.data(), 2 * std::max<int64_t>(cap, 1), "A-inverse nodes"),
                          kv::RealView(value.data(), std::max<int64_t>(cap, 1), "A-inverse values"),
                          std::max<int64_t>(cap, 1), kv::IntView(diagonal.data(), n, "A-inverse diagonals")};
  }
};

void compress(const kv::RowListStore& st, int64_t nused, int32_t n, Formed& f) {
  // The sizes are never below 1, so the views have valid storage even when nothing was stored.
  f.values.assign(size_t(std::max<int64_t>(nused, 1)), 0.0);
  f.rows.assign(size_t(n + std::max<int64_t>(nused, 1)), 0);
  std::vector<double> wv(size_t(std::max<int64_t>(nused, 1)));
  std::vector<int32_t> wi(size_t(n + std::max<int64_t>(nused, 1)));
  f.nnz = zkvaip(kv::RealView(f.values.data(), int64_t(f.values.size())),
                 kv::IntView(f.rows.data(), int64_t(f.rows.size())), st,
                 kv::RealView(wv.data(), int64_t(wv.size())), kv::IntView(wi.data(), int64_t(wi.size())), n, 3, {},
                 {}, 0.0);
  // zkvaip returns the number of elements it wrote, and the vectors are cut to that.
  f.values.resize(size_t(f.nnz));
  f.rows.resize(size_t(n + f.nnz));
  f.n = n;
}

// The kernels' failure report (listing), for identity i.
void failure_lines(const Reader& rd, int32_t i, const char* heading, bool closing) {
  say(heading);
  if (rd.g >= 2) say("        Maybe some parents are not assigned to a genetic group");
  if (rd.s.inbred) say("        Selfing of INBRED lines is not allowed.");
  // The cast is there only because p1, p2 and the rest of Reader's access functions are not const;
  // nothing is changed here.
  auto& R = const_cast<Reader&>(rd);
  auto show = [&](int32_t k) {
    say(" " + R.t.text(k) + I(k, 8) + I(R.p1(k), 8) + I(R.p2(k), 8));
  };
  if (i >= 1 && i <= R.t.count) {
    for (int32_t p : {R.p1(i), R.p2(i)})
      if (p > 0) show(p);
    // Shows up to six identities ending at the failing one, or fewer near the start: for i = 3
    // they are 1, 2 and 3.
    for (int32_t k = std::max(1, i - 5); k <= i; ++k) show(k);
  }
  if (closing) say(" Failed processing pedigree at about line " + I0(i) + " of " + I0(R.t.count));
}

// rv and iv own the storage and the result only views it. They must outlive every use of the
// returned arrays and must not be assigned again in that time.
kv::AigArrays aig_arrays(int32_t n, std::vector<std::vector<double>>& rv, std::vector<std::vector<int32_t>>& iv) {
  const size_t m = size_t(std::max(n, 1));
  // One vector has an element more than the others because form() and form_xlinked read f0 at i +
  // 1, that is up to n + 1.
  rv = {std::vector<double>(m), std::vector<double>(m), std::vector<double>(m + 1), std::vector<double>(m),
        std::vector<double>(m), std::vector<double>(4096)};
  iv = {std::vector<int32_t>(m), std::vector<int32_t>(4096), std::vector<int32_t>(4096), std::vector<int32_t>(m)};
  return kv::AigArrays{kv::RealView(rv[0].data(), n), kv::RealView(rv[1].data(), n), kv::RealView(rv[2].data(), n + 1),
                       kv::RealView(rv[3].data(), n), kv::RealView(rv[4].data(), n), kv::IntView(iv[0].data(), n),
                       kv::IntView(iv[1].data(), 4096), kv::IntView(iv[2].data(), 4096),
                       kv::RealView(rv[5].data(), 4096), kv::IntView(iv[3].data(), n)};
}

// Forms the A-inverse by the method; F gets the inbreeding.  Returns 0, or
// the identity at which a kernel failed (its lines written).
int32_t form(Reader& rd, int32_t method, Formed& f, std::vector<double>& F) {
  const int32_t n = rd.t.count;
  kv::IntView pv(rd.ped.data(), 3 * int64_t(n), "pedigree");
  F.assign(size_t(n), 0.0);
  int32_t status = 0;
  int64_t nused = 0;
  f.groupsdf = rd.g;
  if (method == kv::kPedMethodSic) {
    if (facode::debug) units::write_line(rd.r.dvmdlu, " Call ZKVAISIC" + ff::list(n) + ff::list(method));
    kv::SireFamilyArgs a;
    kv::SireFamilyBuffers buf;
    a.ped = pv;
    a.n = n;
    a.mgs = rd.s.mgs;
    a.f0 = rd.s.inbredcoef;
    a.m = rd.g;
    a.group_offset = rd.s.goffset;
    buf.attach(a, n, rd.g);
    status = zkvaisic(a);
    if (status != kv::kSireFamilyOk) {
      say("  Unable to form A-Inverse from predigree");
      // This kernel names no identity, so n stands in for one, raised to 1 if need be, because 0
      // would read as success.
      return std::max(n, 1);
    }
    for (int32_t i = 1; i <= n; ++i) F[size_t(i - 1)] = buf.f[size_t(i)];
    f.logdet = a.logdet;
    compress(a.store, a.nused, n, f);
    return 0;
  }
  Store store(5 * int64_t(n) + 64, n);
  if (method == kv::kPedMethodOld) {
    if (facode::debug) units::write_line(rd.r.dvmdlu, " Call ZKVAIN" + ff::list(n) + ff::list(method));
    std::vector<double> work(2 * size_t(std::max(n, 1)));
    zkvain(store.st, n, nused, kv::RealView(work.data(), 2 * int64_t(n)), pv, n, units::kListing, f.logdet, status);
    if (status != 0) {
      failure_lines(rd, n, " Error: Unable to form A-Inverse from predigree", true);
      return std::max(n, 1);
    }
    // The kernel leaves one plus the inbreeding in the first of the two words for each identity,
    // so 1.25 gives 0.25.
    for (int32_t i = 1; i <= n; ++i) F[size_t(i - 1)] = work[2 * size_t(i) - 2] - 1.0;
  } else {
    if (facode::debug) units::write_line(rd.r.dvmdlu, " Call ZKVAIG" + ff::list(n) + ff::list(method));
    std::vector<std::vector<double>> rv;
    std::vector<std::vector<int32_t>> iv;
    const kv::AigArrays ar = aig_arrays(n, rv, iv);
    for (int32_t i = 1; i <= n; ++i) ar.fgen(i) = rd.field[size_t(i)];
    kv::AigOptions o;
    o.pself = rd.s.self;
    o.mgs = rd.s.mgs;
    o.ibl = rd.s.inbred;
    o.dib = rd.s.inbredcoef;
    o.fgen = rd.s.fgen;
    o.p = rd.s.bee;
    o.meth = method;
    o.v = rd.s.goffset;
    o.debug = facode::debug;
    o.progress = progress_stream(rd.r);
    // A copy, because zkvaig may change it. The value it leaves becomes the group degrees of
    // freedom, while rd.g still tells how many identities are groups.
    int32_t g = rd.g;
    zkvaig(store.st, n, nused, f.logdet, o, pv, g, ar, status);
    if (status != 0) {
      failure_lines(rd, status, " Error: Unable to form A-Inverse from predigree", true);
      return status;
    }
    f.groupsdf = g;
    // f0 is shifted by one place, with identity i at i + 1. A negative value is replaced by 0.
    for (int32_t i = 1; i <= n; ++i) F[size_t(i - 1)] = ar.f0(i + 1) < 0.0 ? 0.0 : ar.f0(i + 1);
  }
  compress(store.st, nused, n, f);
  return 0;
}

// The X-linked inverse; F gets the X-linked inbreeding.
int32_t form_xlinked(Reader& rd, Formed& f, std::vector<double>& F) {
  const int32_t n = rd.t.count;
  kv::IntView pv(rd.ped.data(), 3 * int64_t(n), "pedigree");
  Store store(5 * int64_t(n) + 64, n);
  std::vector<std::vector<double>> rv;
  std::vector<std::vector<int32_t>> iv;
  const kv::AigArrays ar = aig_arrays(n, rv, iv);
  for (int32_t i = 1; i <= n; ++i) {
    ar.fgen(i) = rd.field[size_t(i)];
    // An identity named only as a parent has its role from fresh(), so a parent 1 is male and a
    // parent 2 female. Any role other than 1 is taken as female.
    ar.sex(i) = rd.role[size_t(i)] == 1 ? 1 : 2;
  }
  kv::AigOptions o;
  o.xlink = 1;
  o.fgen = rd.s.fgen;
  o.meth = kv::kPedMethodGroups;
  o.progress = progress_stream(rd.r);
  o.v = rd.s.goffset;
  int32_t g = rd.g, status = 0;
  int64_t nused = 0;
  zkvaig(store.st, n, nused, f.logdet, o, pv, g, ar, status);
  if (status != 0) {
    if (rd.g >= 2) say("  Unable to form S-Inverse from predigree");
    failure_lines(rd, status, " Error: Unable to form S-Inverse from predigree", false);
    return status;
  }
  F.assign(size_t(n), 0.0);
  for (int32_t i = 1; i <= n; ++i) F[size_t(i - 1)] = ar.f0(i + 1) < 0.0 ? 0.0 : ar.f0(i + 1);
  f.groupsdf = g;
  compress(store.st, nused, n, f);
  return 0;
}

// ----- Placing and the cache --------------------------------------------------

// Everything the workspace and the outputs receive, from forming or the cache.
struct Result {
  Formed a;
  int32_t kind = 1;              // finished table kind (labels: n)
  std::vector<int32_t> index, values;  // the identifier table
  std::vector<double> F;
  std::vector<int32_t> parentflag;
  std::string parents;  // as PedigreeRun::parents
};

int64_t table_words(const Result& res) { return int64_t(res.index.size() + res.values.size()); }

// Real words the result takes from K on.
int64_t words_needed(int64_t n, int64_t nnz, int64_t tw) { return 1 + nnz + (n + nnz + tw + 5) / 2; }

// Places res at run.kyxz and records entry 1, and hands the run the
// per-identity results (moved out of res when take).  False when it does
// not fit (listing lines written, run.ifault set to n).
bool place(kv::PedigreeRun& run, Result& res, bool take) {
  const int64_t K = run.kyxz, n = res.a.n, nnz = res.a.nnz, tw = table_words(res);
  // The test comes before the first write, so a result that does not fit leaves the workspace as
  // it was.
  if (K + words_needed(n, nnz, tw) > run.lenx) {
    say(" 2*LINV+II.GT.MAXLINV .OR. (3*LINV+I).GT.LENLST");
    say(I(nnz, 10) + I(K + 1, 10) + I(run.lenx / 2, 10) + I(2 * K + 2 * nnz + 1, 10) + I(run.lenx, 10));
    run.ifault = int32_t(std::max<int64_t>(n, 1));
    return false;
  }
  for (int64_t k = 1; k <= nnz; ++k) run.x(K + k) = res.a.values[size_t(k - 1)];
  // Real word w covers integer words 2w - 1 and 2w. With K = 100 and nnz = 5 the values fill
  // x(101) to x(105), and the first free integer word is 211, which is ib + 1.
  const int64_t ib = 2 * K + 2 * nnz;
  for (int64_t k = 1; k <= n + nnz; ++k) run.xi(ib + k) = res.a.rows[size_t(k - 1)];
  // The identifier table follows the rows directly. In the example with K = 100 and nnz = 5, and n
  // = 3, the rows end at 218 and idbase is 218; the index words come first and the values after
  // them.
  run.idbase = int32_t(n + 2 * K + 3 * nnz);
  int64_t at = run.idbase;
  for (int32_t v : res.index) run.xi(++at) = v;
  for (int32_t v : res.values) run.xi(++at) = v;
  kv::StoredInverse m;
  m.size = n;
  m.form = kv::kFormSparse;
  m.first = K + 1;
  m.index = ib + 1;
  m.nnz = nnz;
  m.groupsdf = run.s.goffset > 0.0 ? 0 : res.a.groupsdf;
  m.logdet = res.a.logdet;
  int32_t entry = kv::kPedigreeEntry;
  if (record_inverse(kvr_constants::lcainv, run.nainv, entry, m, run.x, run.xi) != 0) {
    run.ifault = kv::kPedFailed;
    return false;
  }
  // The next real word clear of the integers: if the last one used is 224, in real word 112, this
  // gives 113.
  run.kyxz = (at + 3) / 2;
  run.first = m.first;
  run.rowindex = m.index;
  run.n = int32_t(n);
  run.nnz = nnz;
  run.logdet = res.a.logdet;
  run.groupsdf = int32_t(m.groupsdf);
  run.pedalf = res.kind;
  pedalfsize::numids = int32_t(n);
  // Only the caller with no further use for res may let it be moved from. aipedm passes false
  // because finish() still writes the same result to the cache.
  if (take) {
    run.f = std::move(res.F);
    run.parentflag = std::move(res.parentflag);
    run.parents = std::move(res.parents);
  } else {
    run.f = res.F;
    run.parentflag = res.parentflag;
    run.parents = res.parents;
  }
  return true;
}

constexpr int32_t kCacheLayout = 72002;  // changes with the record layout or the file hash
constexpr int kCacheHeader = 40;
constexpr size_t kCacheName = 200;  // characters of the pedigree name kept

// The words that decide whether the cache serves this statement.
std::vector<int32_t> cache_key(const kv::PedigreeRun& run, const kv::FileKey& k) {
  // Two runs share a cache only if all these words agree bit for bit. A new setting that affects
  // the result must be added here, or be turned away in aipedm_cached before the lookup as make
  // and xlink are.
  const kv::PedigreeSettings& s = run.s;
  std::vector<int32_t> w(kCacheHeader, 0);
  w[0] = kCacheLayout;
  // Method 0 means the default, so it is stored under the method it stands for. A statement that
  // names that method then finds the same cache.
  w[1] = facode::kvrver;
  w[2] = s.method == 0 ? kv::kPedMethodGroups : s.method;
  w[3] = s.groups;
  w[4] = s.kind;
  w[5] = s.upcase;
  w[6] = s.inbred;
  w[7] = s.fgen;
  w[8] = s.mgs;
  w[9] = s.reduce;
  w[10] = s.repeat;
  w[11] = s.skip;
  w[12] = s.csk;
  w[13] = s.csv;
  w[14] = s.specialchar;
  auto real = [&](int at, double v) {
    int64_t b;
    // The bits are copied as they are, so there is no tolerance: the smallest difference in a
    // setting forms the matrix again. Each value fills two words, which is why the positions go up
    // by 2.
    std::memcpy(&b, &v, sizeof b);
    kv::put64(&w[size_t(at)], b);
  };
  real(15, s.goffset);
  real(17, s.self);
  real(19, s.inbredcoef);
  real(21, s.bee);
  kv::put64(&w[23], k.size);
  kv::put64(&w[25], k.mtime);
  kv::put64(&w[27], int64_t(k.hash));
  w[29] = s.ggc;
  w[30] = s.keep;
  return w;
}

kv::IntView words(std::vector<int32_t>& v) { return kv::IntView(v.data(), int64_t(v.size()), "cache words"); }
kv::IntView words(std::vector<double>& v) {
  // Each double is seen as two integer words, which is why the calls below double the lengths of
  // real arrays.
  return kv::IntView(reinterpret_cast<int32_t*>(v.data()), 2 * int64_t(v.size()), "cache values");
}

// Writes the cache under a temporary name; a failure is a Notice.
void write_cache(const kv::PedigreeRun& run, Result& res, const kv::FileKey& k) {
  const int u = units::kMerge;
  bool ok = false;
  {
    // The cache serves the next run of the same pedigree: it stays whatever
    // becomes of the job.
    const units::NewInputs inputs;
    ok = units::open(u, kv::kAinverseCache, {.form = units::Form::unformatted, .atomic = true}) == 0;
  }
  if (ok) {
    std::vector<int32_t> h = cache_key(run, k);
    const std::vector<int32_t> sizes = {res.a.n, int32_t(res.a.nnz), res.a.groupsdf, res.kind,
                                        int32_t(res.index.size()), int32_t(res.values.size())};
    std::vector<double> head = {res.a.logdet};
    std::string name = run.name;
    name.resize(kCacheName, ' ');
    // The records must stay in the order read_cache expects: key, name, sizes, identifier table,
    // log determinant, matrix, inbreeding, parent flags, parents' texts. The chain stops at the
    // first failure, and a change to it calls for a new kCacheLayout.
    ok = units::write_record(u, h.data(), h.size() * 4) == 0 && units::write_record(u, name.data(), name.size()) == 0 &&
         units::write_record(u, sizes.data(), sizes.size() * 4) == 0 &&
         aibnio(u, words(res.index), int64_t(res.index.size())) == 0 &&
         aibnio(u, words(res.values), int64_t(res.values.size())) == 0 && aibnio(u, words(head), 2) == 0 &&
         aibnio(u, words(res.a.values), 2 * res.a.nnz) == 0 &&
         aibnio(u, words(res.a.rows), int64_t(res.a.rows.size())) == 0 &&
         aibnio(u, words(res.F), 2 * int64_t(res.F.size())) == 0 &&
         aibnio(u, words(res.parentflag), int64_t(res.parentflag.size())) == 0 &&
         units::write_record(u, res.parents.data(), res.parents.size()) == 0;
    // Closing can fail too, and its result decides whether the cache counts as written. After a
    // failed record the file is abandoned instead of closed.
    if (ok) {
      ok = units::close(u) == 0;
    } else {
      units::abandon(u);
    }
  }
  if (!ok) {
    say(" Notice: The A-inverse could not be saved in " + std::string(kv::kAinverseCache) + "; it is formed again next time.");
    zkverror("A-inverse cache ainverse.bin not written", errlev::kNotice);
  }
}

bool read_cache(const kv::PedigreeRun& run, Result& res, const kv::FileKey& k) {
  const int u = units::kMerge;
  if (!units::exists(kv::kAinverseCache)) return false;
  if (units::open(u, kv::kAinverseCache, {.form = units::Form::unformatted, .status = units::Status::old,
                                           .readonly = true}) != 0)
    return false;
  std::vector<char> rec;
  const std::vector<int32_t> want = cache_key(run, k);
  std::string name = run.name;
  name.resize(kCacheName, ' ');
  // The key is compared before anything else is read, so a cache made for another pedigree or
  // other settings costs one record.
  bool ok = units::read_record(u, rec) == 0 && rec.size() == want.size() * 4 &&
            std::memcmp(rec.data(), want.data(), rec.size()) == 0;
  ok = ok && units::read_record(u, rec) == 0 && std::string(rec.begin(), rec.end()) == name;
  ok = ok && units::read_record(u, rec) == 0 && rec.size() == 6 * 4;
  if (ok) {
    int32_t sz[6];
    std::memcpy(sz, rec.data(), sizeof sz);
    const int64_t n = sz[0], nnz = sz[1], ni = sz[4], nv = sz[5];
    // Sizes from the file are trusted only as far as the workspace reaches.
    ok = n >= 1 && nnz >= n && ni == n && nv >= n && nv <= n + int64_t(kv::kIdText) * n &&
         run.kyxz + words_needed(n, nnz, ni + nv) <= run.lenx;
    // The sizes have passed by now: each row holds at least its diagonal, so nnz is n or more, and
    // the index has one word for each identity. Nothing is allocated from sizes that failed.
    if (ok) {
      res.a.n = int32_t(n);
      res.a.nnz = nnz;
      res.a.groupsdf = sz[2];
      res.kind = sz[3];
      res.index.assign(size_t(ni), 0);
      res.values.assign(size_t(nv), 0);
      res.a.values.assign(size_t(nnz), 0.0);
      res.a.rows.assign(size_t(n + nnz), 0);
      res.F.assign(size_t(n), 0.0);
      res.parentflag.assign(size_t(n), 0);
      std::vector<double> head(1);
      // The negative unit number makes aibnio read where write_cache made it write.
      ok = aibnio(-u, words(res.index), ni) == 0 && aibnio(-u, words(res.values), nv) == 0 &&
           aibnio(-u, words(head), 2) == 0 && aibnio(-u, words(res.a.values), 2 * nnz) == 0 &&
           aibnio(-u, words(res.a.rows), n + nnz) == 0 && aibnio(-u, words(res.F), 2 * n) == 0 &&
           aibnio(-u, words(res.parentflag), n) == 0 && units::read_record(u, rec) == 0;
      res.a.logdet = head[0];
      // Two texts, each ended by a line end, for every identity.
      ok = ok && std::count(rec.begin(), rec.end(), '\n') == 2 * n && rec.back() == '\n';
      if (ok) res.parents.assign(rec.begin(), rec.end());
      // The rows must be the stored form before they are placed.
      for (int64_t i = 1; ok && i <= n; ++i) {
        // Each row must hold something, end within nnz and have its own number as last column.
        // With the offsets 0 1 and the columns 1 1 2, row 2 runs from 1 to 3 and its last column,
        // element 4, is 2.
        const int64_t from = res.a.rows[size_t(i - 1)], to = i < n ? res.a.rows[size_t(i)] : nnz;
        ok = from < to && to <= nnz && res.a.rows[size_t(n + to - 1)] == i;
      }
    }
  }
  units::close(u);
  return ok;
}

// The identifier table of the kept identities, in their new order.
IdTable repack(const IdTable& full, const std::vector<int32_t>& old_of, int32_t m) {
  IdTable t;
  int64_t chars = 0;
  std::vector<std::string> texts;
  for (int32_t k = 1; k <= m; ++k) {
    texts.push_back(full.text(old_of[size_t(k - 1)]));
    chars += int64_t(texts.back().size()) / 4 + 3;
  }
  // A finished label table has its base in kind, not a building kind, so 5 is given to start a
  // label table anew.
  t.start(full.kind >= 3 ? 5 : full.kind, m + 3, chars + 16);
  for (const std::string& s : texts) {
    int32_t isnew = 0;
    // The texts are coded in their new order, so the k-th kept identity gets number k in the new
    // table.
    t.code(s, isnew);
  }
  t.finish();
  return t;
}

// Parent flags and parents' texts of the identities of the final table
// (identity k was identity old_of[k - 1] of the pedigree as read).
void parents_of(Reader& rd, const std::vector<int32_t>& old_of, Result& res) {
  const int32_t n = rd.t.count;
  // Flags are worked out over the whole pedigree as read. After a reduction, a kept identity is
  // still marked as a parent even if its progeny were dropped.
  std::vector<char> isparent(size_t(n) + 1, 0);
  for (int32_t i = 1; i <= n; ++i) {
    if (i <= rd.g) isparent[size_t(i)] = 1;
    if (rd.p1(i) > 0) isparent[size_t(rd.p1(i))] = 1;
    if (rd.p2(i) > 0) isparent[size_t(rd.p2(i))] = 1;
  }
  const size_t nf = old_of.size();
  res.parentflag.assign(nf, 0);
  res.parents.clear();
  for (size_t k = 0; k < nf; ++k) {
    const int32_t o = old_of[k];
    res.parentflag[k] = isparent[size_t(o)];
    // Each identity gives two lines, parent 1 and parent 2, with 0 for an unknown one. read_cache
    // relies on this when it counts 2 * n line ends.
    res.parents += rd.p1(o) > 0 ? rd.t.text(rd.p1(o)) : std::string("0");
    res.parents += '\n';
    res.parents += rd.p2(o) > 0 ? rd.t.text(rd.p2(o)) : std::string("0");
    res.parents += '\n';
  }
}

// Entry 1 of the matrix table as another routine placed it (n rows of the
// sparse form, each ending with its diagonal), copied out and handed to the
// run; false, with the run failed, when the entry is not such a matrix.
bool take_entry(kv::PedigreeRun& run, int32_t n, Formed& a) {
  const kv::ExtRecord e = kv::ExtRecord::of_matrix(kvr_constants::lcainv, kv::kPedigreeEntry);
  const int64_t first = e.first(), index = e.index();
  // first must be at least 2 because the log determinant is read from the word before the first
  // value.
  bool ok = e.size() == n && e.form() == kv::kFormSparse && first >= 2 && index >= 1 &&
            index + n - 1 <= run.xi.size();
  // The offsets tell where the last row starts but not where it ends. From there the columns are
  // walked until column n, the diagonal: offsets 0 1 with columns 1 1 2 start at 1 and stop at 3.
  // Each step is checked against the ends of the workspace.
  int64_t nnz = ok ? run.xi(index + n - 1) : 0;
  // The last row runs to its diagonal.
  while (ok) {
    ++nnz;
    ok = index + n + nnz - 1 <= run.xi.size() && first + nnz - 1 <= run.x.size();
    if (ok && run.xi(index + n + nnz - 1) == n) break;
  }
  if (!ok) {
    say(" Error: The additive relationship inverse was not placed as sparse rows");
    run.ifault = kv::kPedFailed;
    return false;
  }
  a.n = n;
  a.nnz = nnz;
  a.logdet = run.x(first - 1);
  a.groupsdf = int32_t(e.groupsdf());
  a.values.assign(&run.x(first), &run.x(first) + nnz);
  a.rows.assign(&run.xi(index), &run.xi(index) + n + nnz);
  run.first = first;
  run.rowindex = index;
  run.nnz = nnz;
  run.logdet = a.logdet;
  return true;
}

// The last steps of a formed pedigree: the cache, and the note on short
// alphanumeric pedigrees.
void finish(const kv::PedigreeRun& run, Result& res) {
  write_cache(run, res, kv::file_key(run.name));
  // A finished label table has kind 3 even for one or two identities, because IdTable::finish pads
  // the directory, so this test still recognises it.
  if (run.pedalf >= 3 && run.n < 3)
    units::write_line(units::kListing, ff::list("Note: An ALPHA pedigree must contain more than 2 individuals."));
}

}  // namespace

bool aipedm_cached(kv::PedigreeRun& run) {
  // These statements are formed anew each time, without looking at the file. For !XLINK the cache
  // has no record of the second matrix.
  if (run.s.make || run.s.xlink || (run.s.method == 0 ? 3 : run.s.method) + run.s.dominance > 5) return false;
  const kv::FileKey k = kv::file_key(run.name);
  Result res;
  if (k.size < 0 || !read_cache(run, res, k)) return false;
  const int64_t K = run.kyxz;
  if (!place(run, res, true)) {
    // A result that cannot be placed counts as no cache. The place in the workspace is put back
    // and the fault cleared, so the caller can go on to form the matrix.
    run.kyxz = K;
    run.ifault = 0;
    return false;
  }
  run.from_cache = true;
  both(run, " A-inverse retrieved from ainverse.bin");
  return true;
}

void aipedm(kv::PedigreeRun& run) {
  run.ifault = 0;
  run.from_cache = false;
  Reader rd(run);
  // With a workspace of 1200000 words and kind 1, the divisor is 12 and the limit 100000
  // identities. A kind of 0 or less is treated as 1 here.
  rd.maxped = std::max<int64_t>(1, run.lenx / (2 * int64_t(std::max(run.pedalf, 1)) + 10));
  rd.method = run.s.method == 0 ? kv::kPedMethodGroups : run.s.method;
  rd.read_all();
  int32_t st = rd.pass();
  if (st == 1) {
    say(" Notice: !ALPHA qualifier is required for AlphaNumeric pedigree names ");
    say("         and is being invoked.");
    run.pedalf = 5;
    // The stored lines are coded again from the start, now as labels, so identities that were read
    // as integers also become text.
    st = rd.pass();
  }
  if (st == 2) {
    run.n = rd.t.count;
    return;
  }
  rd.finish();
  if (rd.g < run.s.groups) run.s.groups = rd.g;
  // Looked for only when some line was out of order: parents accepted in order have lower numbers
  // than their progeny and cannot close a loop. find_loop names the loop but adds nothing to
  // errors, so the disorder test below is what fails the run.
  const bool loop = rd.disorder > 0 && rd.find_loop();
  if (rd.disorder > 0 && !loop) zkverror("Pedigree is out of order. Set !SORT qualifier", errlev::kError);
  if (rd.errors > 0) {
    run.ifault = rd.errors;
    return;
  }
  if (rd.disorder > 0) {
    run.ifault = kv::kPedFailed;
    return;
  }
  if (run.n == 0) {
    say(" Error: The pedigree file holds no identities");
    run.ifault = kv::kPedFailed;
    return;
  }
  rd.structure();

  // Forming.
  const int32_t n = run.n;
  int32_t method = rd.method;
  const int64_t l2 = run.lenx / 2;
  if (method == kv::kPedMethodDominance) {
    // The dominance structures place themselves (entry 1 and onwards).
    say("Additive plus Dominance Method");
    // zkvvodped is given a copy of the pedigree, so rd.ped is still as read if the Meuwissen
    // method has to take over.
    std::vector<int32_t> pedcopy(rd.ped.begin(), rd.ped.begin() + 3 * int64_t(n));
    Store store(5 * int64_t(n) + 64, n);
    int32_t xflag = 0, nout = 0, status = 0;
    // A local copy, taken over into run only on success, so that the fallback starts from the same
    // place in the workspace.
    int64_t kyxz = run.kyxz;
    std::vector<double> F;
    zkvvodped(kv::IntView(pedcopy.data(), 3 * int64_t(n)), n, kvr_constants::lcainv, run.nainv, *run.smodel, 0, xflag,
              run.xi, run.x, kyxz, store.st, l2, nout, run.s.mgs, run.s.dominance, run.s.outflags % 10, run.base,
              status, &F, &dominance_families());
    if (status == kv::kDomShortWorkspace) {
      say("");
      say(" Notice: Verbyla/Oakey pedigree procedures require more workspace");
      if (run.s.dominance > 0) {
        // A space shortage, reported as one (never as a pedigree out of order).
        run.ifault = std::max(n, 1);
        return;
      }
      say(std::string(10, ' ') + "Trying Meuwissen pedigree method.");
      method = kv::kPedMethodGroups;
    } else if (status != 0) {
      run.ifault = kv::kPedFailed;
      return;
    } else {
      run.nainv += run.s.dominance;
      run.kyxz = kyxz;
      // Entry 1 as zkvvodped placed it, for the outputs and the cache.
      Result res;
      if (!take_entry(run, n, res.a)) return;
      res.kind = rd.t.kind;
      res.index = rd.t.index;
      res.values = rd.t.values;
      res.F = std::move(F);
      std::vector<int32_t> old_of(static_cast<size_t>(n));
      for (int32_t i = 1; i <= n; ++i) old_of[size_t(i - 1)] = i;
      parents_of(rd, old_of, res);
      run.idbase = int32_t(2 * run.kyxz);
      int64_t at = run.idbase;
      for (int32_t v : rd.t.index) run.xi(++at) = v;
      for (int32_t v : rd.t.values) run.xi(++at) = v;
      run.kyxz = (at + 3) / 2;
      run.pedalf = rd.t.kind;
      run.groupsdf = res.a.groupsdf;
      run.s.groups = rd.g;
      run.f = res.F;
      run.parentflag = res.parentflag;
      run.parents = res.parents;
      finish(run, res);
      return;
    }
  }
  // Methods 2 and 3 need 5n + 2 words beyond their own 5n + 2; the shortfall
  // is reported in tens of words, never as 0, which would read as success.
  if ((method == 2 || method == 3) && l2 - 5 * int64_t(n) - 2 < 5 * int64_t(n) + 2) {
    zkverror("Insufficient workspace", errlev::kError);
    // With n = 1000 the test asks for l2 of at least 10004. If it is 9000, the fault is (9000 -
    // 5002) / 10 = 399.
    run.ifault = int32_t(std::max<int64_t>((l2 - 5 * int64_t(n) - 2) / 10, 1));
    return;
  }
  if (method == 1) say("");
  if (method == 2 || method == 3) say(" Meuwissen & Luo GSE 1992 305-313:");
  if (method == kv::kPedMethodSic) {
    say(" Using an adapted version of ");
    say("SARGOLZAEI, IWAISAKI & COLLEAU (2005) J. ANIM. BREED. GENET. 122: 325-331.");
  }
  Result res;
  int32_t fail = form(rd, method, res.a, res.F);
  if (fail != 0) {
    run.ifault = fail;
    return;
  }
  std::vector<int32_t> old_of(static_cast<size_t>(n));
  for (int32_t i = 1; i <= n; ++i) old_of[size_t(i - 1)] = i;
  IdTable table;
  table.kind = rd.t.kind;
  table.index = rd.t.index;
  table.values = rd.t.values;
  if (run.s.reduce) {
    std::vector<int32_t> new_of(static_cast<size_t>(n)), oldv(static_cast<size_t>(n));
    int32_t m = n;
    int64_t nnz = res.a.nnz;
    double ld = res.a.logdet;
    // The reduction works on copies, so if reduceai fails, res still holds the complete matrix and
    // the run goes on with that.
    std::vector<double> vals = res.a.values;
    std::vector<int32_t> rows = res.a.rows;
    const int32_t rc = reduceai(kv::IntView(rd.ped.data(), 3 * int64_t(n), "pedigree"),
                                kv::RealView(vals.data(), int64_t(vals.size())), nnz,
                                kv::IntView(rows.data(), int64_t(rows.size())), m, ld,
                                kv::IntView(new_of.data(), n), kv::IntView(oldv.data(), n));
    if (rc == 0) {
      // Only a successful reduction renumbers the table and the results.
      res.a.n = m;
      res.a.nnz = nnz;
      res.a.logdet = ld;
      res.a.values.assign(vals.begin(), vals.begin() + nnz);
      res.a.rows.assign(rows.begin(), rows.begin() + m + nnz);
      old_of.assign(oldv.begin(), oldv.begin() + m);
      table = repack(table, old_of, m);
      std::vector<double> F(static_cast<size_t>(m));
      // old_of gives the former number of each kept identity: if it holds 1, 2, 5, then the third
      // value comes from element 4 of the old vector.
      for (int32_t k = 0; k < m; ++k) F[size_t(k)] = res.F[size_t(old_of[size_t(k)] - 1)];
      res.F = std::move(F);
    }
  }
  const int32_t nf = res.a.n;
  parents_of(rd, old_of, res);
  res.kind = table.kind;
  res.index = table.index;
  res.values = table.values;
  if (!place(run, res, false)) return;
  run.s.groups = rd.g;
  if (run.s.goffset > 0.0) {
    say("Note: GRV, the ratio of Groups variance (Vg) to Additive variance (Va) ");
    say(std::string(10, ' ') + "is set at " + ff::F(1.0 / run.s.goffset, 6, 2) +
        " being the inverse of the !Goffset argument.");
    say("      A large value may bias the Va down so start with a value of 1");
    say("      but test other values (say 10, 0.1) to maximize the REML likelihood.");
  }

  // !XLINK: the X-linked inverse after the table.
  if (run.s.xlink) {
    Formed xf;
    std::vector<double> XF;
    // Formed from the whole pedigree even after a reduction, so its size is n while the first
    // matrix may have nf rows.
    fail = form_xlinked(rd, xf, XF);
    if (fail != 0) {
      run.ifault = fail;
      return;
    }
    // place() has already moved run.kyxz past the first matrix and its identifier table, and this
    // one starts there with the same layout but no table of its own.
    const int64_t K2 = run.kyxz;
    if (K2 + words_needed(xf.n, xf.nnz, 0) > run.lenx) {
      say(" 2*LINV+II.GT.MAXLINV .OR. (3*LINV+I).GT.LENLST");
      run.ifault = n;
      return;
    }
    for (int64_t k = 1; k <= xf.nnz; ++k) run.x(K2 + k) = xf.values[size_t(k - 1)];
    for (int64_t k = 1; k <= xf.n + xf.nnz; ++k) run.xi(2 * K2 + 2 * xf.nnz + k) = xf.rows[size_t(k - 1)];
    kv::StoredInverse m;
    m.size = xf.n;
    m.form = kv::kFormSparse;
    m.first = K2 + 1;
    m.index = 2 * K2 + 2 * xf.nnz + 1;
    m.nnz = xf.nnz;
    m.groupsdf = rd.g;
    m.logdet = xf.logdet;
    int32_t entry = 0;
    if (record_inverse(kvr_constants::lcainv, run.nainv, entry, m, run.x, run.xi) != 0) {
      run.ifault = kv::kPedFailed;
      return;
    }
    // entry went in as 0; its value after the call is the one later steps use to find this matrix.
    run.xentry = entry;
    run.xfirst = m.first;
    run.xrowindex = m.index;
    run.xnnz = m.nnz;
    // The names are filed from the top down, entry 2 at position 110 for example. The test keeps
    // the position at 1 or above.
    if (run.smodel && entry >= 1 && 112 - entry >= 1) (*run.smodel)(112 - entry) = "X-linked R M";
    run.kyxz = K2 + 1 + xf.nnz + (xf.n + xf.nnz + 3) / 2;
    if (run.s.reduce && nf != n) {
      run.xf.assign(size_t(nf), 0.0);
      // The inbreeding is cut to the kept identities, so that xf runs in step with run.f and the
      // identifier table although the matrix itself does not.
      for (int32_t k = 0; k < nf; ++k) run.xf[size_t(k)] = XF[size_t(old_of[size_t(k)] - 1)];
    } else {
      run.xf = XF;
    }
  }
  finish(run, res);
}
