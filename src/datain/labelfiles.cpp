// Level-label file, print line, list line and model-term names (see
// labelfiles.h).
#include "datain/labelfiles.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "datain/levellists.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/text.h"
#include "foundation/units.h"

namespace units = kv::units;
using kv::ffmt::I;

namespace {

// A print line is continued on the next line once it passes this length.
constexpr size_t kLongRecord = 4076;
// Shared by the writer and the reader of integer lists, so both must change together; with 10
// columns for each integer a full line has 80 columns.
constexpr int32_t kIntegersPerLine = 8;

// A name or label in w columns from the left, cut or blank-padded.
std::string left(std::string_view s, size_t w) {
  std::string t(s.substr(0, std::min(s.size(), w)));
  t.resize(w, ' ');
  return t;
}

void note_no_file(const std::string& name) {
  units::write_line(units::kListing, "");
  units::write_line(units::kListing, " Note: Failed to find file " + name);
  units::write_line(units::kListing,
                    "       from which to retrieve Class names for factors in the (binary) data (file).");
  units::write_line(units::kListing, "       Maybe the job filename has changed.");
}

// The list number of field i, 0 when it has none.
int32_t list_of(int32_t i) {
  // The list number is in the last three digits: a code of 2003 gives list 3. Codes below 1 give
  // 0, and the callers skip such fields.
  const int32_t code = facode::trbase(i);
  return code >= 1 ? code % 1000 : 0;
}

std::string_view field(std::string_view line, size_t from, size_t width) {
  // substr throws when it starts past the end, so a short line yields an empty field, which
  // read_int then turns into 0.
  if (from >= line.size()) return {};
  return line.substr(from, width);
}

// An integer in fixed columns; blank columns read as 0.
std::optional<int64_t> read_int(std::string_view text) {
  const std::string_view t = kv::trim(text);
  if (t.empty()) return 0;
  int64_t v = 0;
  const char* b = t.data();
  // from_chars does not accept a leading plus sign, so it is stepped over here.
  if (*b == '+') ++b;
  const auto [p, ec] = std::from_chars(b, t.data() + t.size(), v);
  // The whole trimmed text has to be used up: "12a" is refused, not read as 12.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// Writing ---------------------------------------------------------------

void write_vll(const IdentityText& identity, kv::IntView inttab, int64_t reference, std::span<char> labels,
               int32_t maxfll, int32_t lablength) {
  const std::string name = vll_name();
  units::OpenOptions o;
  o.atomic = true;
  if (units::open(units::kMerge, name, o) != 0) {
    note_no_file(name);
    return;
  }
  for (int32_t i = 1; i <= facode::nfact; ++i) {
    const int32_t k = list_of(i);
    if (k < 1) continue;
    const kv::ListKey key(reord::fllkey, k);
    if (key.first() < -1) continue;
    // The header fills 106 columns: name 48, reference 14, first 14, then count, sort and column
    // 10 each. read_vll cuts the line at offsets 0, 48, 62, 76, 86 and 96, so a changed width must
    // be changed there too.
    units::write_line(units::kMerge, left(alphacommon::factor(i).view(), 48) + I(reference, 14) + I(key.first(), 14) +
                                         I(key.count(), 10) + I(key.sort(), 10) + I(key.column(), 10));
    // The first word tells the kind of list: above maxfll it is a position in inttab, -1 means the
    // identifier table, and 0 to maxfll is a slot in labels. It points just before the list, so
    // label j is at first + j.
    if (key.first() > maxfll) {
      std::string line;
      for (int64_t j = 1; j <= key.count(); ++j) {
        line += I(inttab(key.first() + j), 10);
        // A line goes out when it holds eight integers or the list ends: 10 labels give lines of 8
        // and 2, and an empty list gives none.
        if (j % kIntegersPerLine == 0 || j == key.count()) {
          units::write_line(units::kMerge, line);
          line.clear();
        }
      }
    } else if (key.first() == -1) {
      // Without an identity function blank lines are written, so the number of lines still equals
      // the count by which the reader steps over them.
      for (int32_t j = 1; j <= key.count(); ++j)
        units::write_line(units::kMerge, kv::rtrim(identity ? identity(j) : std::string()));
    } else {
      for (int64_t j = 1; j <= key.count(); ++j)
        units::write_line(units::kMerge, levellists::slot(labels, lablength, key.first() + j));
    }
  }
  // The results of the single writes are not looked at; a failure is picked up here, at the close.
  if (const int err = units::close(units::kMerge); err != 0) {
    units::forgive_write_fault(name);
    units::write_line(units::kListing,
                      " Warning: Failed to write " + name + ": " + units::open_reason(err) + "; the file was removed.");
  }
}

// Reading back ----------------------------------------------------------

// One list as the file holds it.
struct VllBlock {
  int32_t k = 0;
  int64_t first = 0;  // where the list lands
  int64_t count = 0, sort = 0, column = 0;
  std::vector<int32_t> integers;
  std::vector<std::string> texts;
  // With both flags false the list is alphanumeric and its labels are in texts.
  bool integer = false, identifiers = false;
};

// Whether the block fits the tables: its kind, position and count, all
// coming from outside the run, must stay inside the table it names.
bool fits(const VllBlock& b, kv::IntView inttab, int32_t maxfll) {
  if (b.count < 0 || b.k < 1 || b.k > kv::kMaxLevelLists) return false;
  if (b.identifiers) return b.first == -1;
  // A moved integer list must still start above maxfll, or its first word would afterwards be
  // taken for a slot number. The sums are made in 64 bits, which the 14- and 10-column fields
  // cannot overflow.
  if (b.integer) return b.first > maxfll && b.first + b.count <= inttab.size();
  return b.first >= 0 && b.first + b.count <= maxfll;
}

void read_vll(kv::IntView inttab, int64_t reference, std::span<char> labels, int32_t maxfll, int32_t lablength) {
  const std::string name = vll_name();
  units::OpenOptions o;
  o.status = units::Status::old;
  o.readonly = true;
  if (units::open(units::kMerge, name, o) != 0) {
    note_no_file(name);
    return;
  }
  // Every list is read before any is changed, so that a file that does
  // not fit the tables leaves all lists as they were.
  std::vector<VllBlock> blocks;
  std::string line;
  // Fields are taken in the same order as in write_vll, because a list is recognised only by its
  // turn and its name.
  for (int32_t i = 1; i <= facode::nfact; ++i) {
    const int32_t k = list_of(i);
    if (k < 1) continue;
    if (units::read_line(units::kMerge, line) != 0) break;
    // Another name means that the file and this job no longer run in step, so reading stops; the
    // lists gathered before this point still go on to the check and the loading.
    if (!kv::same_text(field(line, 0, 48), alphacommon::factor(i).view())) break;
    const auto r0 = read_int(field(line, 48, 14));
    const auto s0 = read_int(field(line, 62, 14));
    const auto count = read_int(field(line, 76, 10));
    const auto sort = read_int(field(line, 86, 10));
    const auto column = read_int(field(line, 96, 10));
    if (!r0 || !s0 || !count || !sort || !column) continue;  // not a header: on to the next
    // These three words keep the values of the last header read, even if the lists are later
    // refused.
    workin::ivals(2) = static_cast<int32_t>(*count);
    workin::ivals(3) = static_cast<int32_t>(*sort);
    workin::ivals(4) = static_cast<int32_t>(*column);
    VllBlock b;
    b.k = k;
    b.count = *count;
    b.sort = *sort;
    b.column = *column;
    // The kind is judged by the maxfll of this run, from the first word as it was saved, before
    // any move.
    b.integer = *s0 > maxfll;
    b.identifiers = *s0 == -1;
    // An integer list keeps its distance from the reference position: saved at 9000 with reference
    // 10000, it lands at 11000 when the reference is now 12000. Slot numbers and the -1 of
    // identifier lists are not moved.
    b.first = b.integer ? *s0 + (reference - *r0) : *s0;
    bool ended = false;
    if (b.integer) {
      while (static_cast<int64_t>(b.integers.size()) < b.count) {
        if (units::read_line(units::kMerge, line) != 0) {
          ended = true;
          break;
        }
        bool bad = false;
        // A blank field counts as 0, so a short line still adds integers; the second condition
        // stops at the list's count within a line that is not full.
        for (size_t c = 0; c < kIntegersPerLine && static_cast<int64_t>(b.integers.size()) < b.count; ++c) {
          const auto v = read_int(field(line, c * 10, 10));
          if (!v || std::llabs(*v) > INT32_MAX) {
            bad = true;
            break;
          }
          b.integers.push_back(static_cast<int32_t>(*v));
        }
        if (bad) break;
      }
    } else {
      for (int64_t j = 1; j <= b.count; ++j) {
        if (units::read_line(units::kMerge, line) != 0) {
          ended = true;
          break;
        }
        // Identifier labels are read only to get past them to the next header; none are stored.
        if (!b.identifiers) b.texts.push_back(line);
      }
    }
    blocks.push_back(std::move(b));
    if (ended) break;
  }
  units::close(units::kMerge);

  for (const VllBlock& b : blocks) {
    if (!fits(b, inttab, maxfll)) {
      note_no_file(name);
      return;
    }
  }
  for (const VllBlock& b : blocks) {
    const kv::ListKey key(reord::fllkey, b.k);
    key.set(b.first, b.count, b.sort, b.column);
    // The index j starts at 0 while labels start at first + 1, hence the added 1.
    for (size_t j = 0; j < b.integers.size(); ++j) inttab(b.first + 1 + static_cast<int64_t>(j)) = b.integers[j];
    for (size_t j = 0; j < b.texts.size(); ++j)
      levellists::set_slot(labels, lablength, b.first + 1 + static_cast<int64_t>(j), b.texts[j]);
  }
}

// The text of level v of list k: an integer label without its leading
// blanks, or an alphanumeric label up to its first blank.  Empty when v is
// not a level of the list.
std::string level_text(int32_t k, double value, kv::IntView inttab, std::span<const char> labels) {
  const kv::ListKey key(reord::fllkey, k);
  // Written as a negation so that NaN is refused too; converting NaN or a value too large for the
  // integer type would be undefined.
  if (!(std::fabs(value) < 2e9)) return {};
  const int64_t v = static_cast<int64_t>(value);
  if (v < 1 || v > key.count()) return {};
  const int64_t at = key.first() + v;
  if (key.first() > facode::maxfll) {
    if (at > inttab.size()) return {};
    return std::string(kv::trim(I(inttab(at), 12)));
  }
  if (key.first() < 0 || at > facode::maxfll) return {};
  const std::string_view label = levellists::slot(labels, facode::lablength, at);
  // When the label has no blank, find returns npos and the whole slot is taken.
  return std::string(label.substr(0, label.find(' ')));
}

}  // namespace

std::string vll_name() {
  const std::string_view base = alphacommon::basename.view();
  // The two blanks after the extension make sure that it ends the name. Without it the name runs
  // to the first pair of blanks, so "my job" followed by blanks gives "my job.vll", its single
  // blank kept.
  size_t end = base.find(".kv  ");
  if (end == std::string_view::npos) end = base.find("  ");
  if (end == std::string_view::npos) end = kv::rtrim(base).size();
  return std::string(base.substr(0, end)) + ".vll";
}

void savevll(const IdentityText& identity, kv::IntView inttab, int64_t reference, std::span<char> labels,
             int32_t maxfll, int32_t lablength, int32_t mode) {
  if (mode == 0)
    write_vll(identity, inttab, reference, labels, maxfll, lablength);
  else
    read_vll(inttab, reference, labels, maxfll, lablength);
}

std::string print_number(double v) {
  const float f = static_cast<float>(v);
  const double a = std::fabs(static_cast<double>(f));
  // Outside 0.1 to 1e7 the exponent form is used, which also keeps the exponent e below at 6 or
  // less.
  if (a != 0.0 && (a < 0.1 || a >= 1e7)) return std::string(kv::trim(kv::ffmt::ES(f, 16, 7)));
  // The decimals are 6 - e, giving seven digits: 123.456 has e = 2 and four decimals, "123.4560",
  // which is then cut to "123.456". Zero is set apart because its logarithm is not finite.
  const int e = a == 0.0 ? 0 : static_cast<int>(std::floor(std::log10(a)));
  std::string s(kv::trim(kv::ffmt::F(f, 20, std::max(0, 6 - e))));
  // Zeros are dropped only behind a decimal point; in a whole number they are part of the value.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

void aidprt(int unit, int32_t first, int32_t last, kv::RealView record, const IdentityText& identity,
            kv::IntView inttab, std::span<const char> labels, double missing, int32_t pedalf) {
  std::string line;
  for (int32_t f = first; f <= last; ++f) {
    const double v = record(f);
    const int32_t code = facode::trbase(f);
    std::string text;
    // The order of the tests matters: a missing value is shown as "*" even if the missing code is
    // 0, and a zero is printed as "0" before any label is looked up.
    if (v == missing) {
      text = "*";
    } else if (v == 0.0) {
      text = "0";
    } else if (code == -1) {
      const int32_t id = std::fabs(v) < 2e9 ? static_cast<int32_t>(v) : 0;
      const std::string label = identity ? identity(id) : std::string();
      if (pedalf == 1) {
        text = std::string(kv::trim(label));
      } else {
        const std::string_view l = kv::trim(label);
        // The label is cut at its first blank or at 21 characters, whichever comes first; find's
        // npos is larger than 21, so min covers a label without blanks.
        text = std::string(l.substr(0, std::min<size_t>(l.find(' '), 21)));
      }
    } else if (code >= 1 || code < -1000) {
      // Codes below -1000 name a list as well: -2003 and 2003 both give list 3. Codes from -1000
      // to -2, and 0, fall through to the plain number.
      const int32_t k = code >= 1 ? code % 1000 : (-code) % 1000;
      text = level_text(k, v, inttab, labels);
      // A code beyond its list is shown as the number it is.
      if (text.empty()) text = print_number(v);
    } else {
      text = print_number(v);
    }
    line += text;
    if (f == last) break;
    line += ',';
    // The test comes after a whole field and its comma, so a field is not split and a line may run
    // somewhat past the limit. The line written here ends in its comma.
    if (line.size() + 1 > kLongRecord) {
      zkverror("Long record written to .kvp file written over multiple lines", errlev::kNotice);
      units::write_line(unit, line);
      line.clear();
    }
  }
  units::write_line(unit, line);
}

void dispfll(std::string_view name, int32_t k, std::span<const char> labels, int32_t lablength, int32_t maxfll,
             kv::LevelListKeys& keys, int32_t size) {
  const kv::ListKey key(keys, k);
  std::string first_label, last_label;
  // Integer, identifier and empty lists have no slot to show, so both label columns stay blank for
  // them.
  if (key.first() >= 0 && key.first() + 1 <= maxfll && key.count() >= 1) {
    first_label = std::string(kv::rtrim(levellists::slot(labels, lablength, key.first() + 1)));
    if (key.first() + key.count() <= maxfll)
      last_label = std::string(levellists::slot(labels, lablength, key.first() + key.count()));
  }
  // The first label is set to the right and the last to the left of their 16 columns, so the two
  // stand next to each other as a range; longer labels are cut to 16.
  if (first_label.size() < 16) first_label.insert(0, 16 - first_label.size(), ' ');
  units::write_line(units::kListing, left(name, 20) + I(key.count(), 8) + I(size, 8) + " " +
                                         first_label.substr(0, 16) + " " + left(last_label, 16));
}

std::string modelterm(int32_t n) {
  std::string name = "ModelTerm?";
  // A negative n is a field number directly, while a positive one goes through neword to find its
  // field. Zero and numbers out of range keep the default text.
  if (n < 0 && -n <= facode::nfact)
    name = std::string(alphacommon::factor(-n).view().substr(0, 24));
  else if (n >= 1 && n <= workin::nfactp)
    name = std::string(alphacommon::factor(workin::neword(n)).view().substr(0, 24));
  name.resize(24, ' ');
  return name;
}
