// Maps in the MapInfo interchange format read into a sheet (see mapinfo.h).
//
// Steps: the paths, the header (delimiter, column declarations), the
// objects (one entry each, with their points, parts and vertices in growing
// vectors), one attribute line per object from the .MID text, then the
// sheet: geometry, extra and attribute columns filled object by object,
// the identifier columns made factors and Feature labelled.
#include "datafiles/formats/mapinfo.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "datafiles/core/cformat.h"
#include "datafiles/core/convert.h"
#include "datafiles/core/dates.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/core/sheetedit.h"

namespace kavrel::datafiles {
namespace {

constexpr std::size_t kMifBuffer = 4100;  // a .MIF line longer than 4,099 characters comes in pieces
constexpr std::size_t kMidBuffer = 4095;  // a .MID line of up to 4,094 characters comes whole
// Length limit shared by text labels and attribute values; only a shortened attribute value sets
// the `truncated` flag.
constexpr std::size_t kValueWidth = 90;

// Indexed by an object's code less 1, so the order has to stay that of `kind`: a region, code 5,
// takes entry 4, "Region".
constexpr std::array<const char*, 10> mif_description = {
    "Null", "Point", "Line", "PolyLine", "Region", "Arc", "Text", "Rectangle", "Rounded Rectangle", "Elipse"};

// Starts at 1 because the code itself is stored in the Feature column and later looked up in
// mif_description; renumbering a kind changes both the stored value and the label found for it.
enum kind : int { none = 1, point, line, pline, region, arc, text, rectangle, rounded, ellipse };

// One object keyword of the .MIF text. `letters` is how many leading characters of `word` are
// compared, and `level` says which geometry columns the kind asks for: 2 gives X and Y, 3 adds
// PNT, 4 adds PART.
struct object_kind {
  const char* word;
  std::size_t letters;
  kind code;
  int level;
};

// The first entry whose leading letters match is taken. Only those letters count, so "Roundrect 0
// 0 4 3" is found through ROUN and "Rect 0 0 4 3" through RECT. ARC compares 3 because the fourth
// character of such a line is already the blank before its numbers.
constexpr std::array<object_kind, 10> kKinds = {{
    {"NONE", 4, none, 1},
    {"POINT", 4, point, 2},
    {"LINE", 4, kind::line, 3},
    {"PLINE", 4, pline, 4},
    {"REGION", 4, region, 4},
    {"ARC", 3, arc, 3},
    {"TEXT", 4, text, 3},
    {"RECTANGLE", 4, rectangle, 4},
    {"ROUNDED RECTANGLE", 4, rounded, 3},
    {"ELLIPSE", 4, ellipse, 3},
}};

enum class attribute { text, variate, date, logical, unknown };

struct declaration {
  std::string name;
  attribute kind = attribute::unknown;
};

// One object as read, kept until the size of the sheet is known. Which members hold data depends
// on `code`: pline and region use part_starts and vertices, the other kinds except none use
// points. `attributes` stays unset when there was no .MID line for the object.
struct map_object {
  std::int64_t record = 0;
  kind code = none;
  std::array<double, 8> points{};  // (x, y) four times; an arc's angles in the third
  // Index of the first vertex of each part, counted in vertices and not in stored numbers: parts
  // of 3 and 4 vertices give 0 and 3.
  std::vector<std::int64_t> part_starts;
  std::vector<double> vertices;  // x, y pairs
  std::string label;
  double radius = 0;
  std::optional<std::string> attributes;

  // Rows the object takes in the sheet. The same count sizes the sheet and drives the filling, so
  // the two agree. A polyline or region without vertices gives 0 rows but still has its record
  // number and uses up its .MID line.
  std::int64_t rows() const {
    switch (code) {
      case none: case point: return 1;
      case kind::line: case arc: case text: return 2;
      case pline: case region: return static_cast<std::int64_t>(vertices.size() / 2);
      default: return 4;
    }
  }
};

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// Compares only the first `letters` characters, ignoring case, so "Region 2" matches REGION with
// 4. A text shorter than that does not match.
bool begins(std::string_view s, std::string_view word, std::size_t letters) {
  return s.size() >= letters && strnicmp(s, word, letters) == 0;
}

// Numbers of a line, each read just after the next blank found from the
// character after the one where the reading of the one before began.
class number_walk {
 public:
  // An object line: the first number follows the first blank from `from`.
  number_walk(std::string_view line, std::size_t from) : line_(line) { advance(from); }
  // A continuation line: the first number starts at its first non-blank.
  explicit number_walk(std::string_view line) : line_(line) {
    // A line of blanks leaves at_ at npos; ok_ is then false, and the readers below test ok_
    // before they use at_.
    at_ = line.find_first_not_of(' ');
    ok_ = at_ != std::string_view::npos;
  }
  bool ok() const { return ok_; }
  std::string_view rest() const { return ok_ ? line_.substr(at_) : std::string_view(); }
  // The copy gives c_strtod a text that ends where the line ends. Once the numbers have run out
  // each call returns 0, so a short line leaves its remaining values at zero.
  double number() {
    if (!ok_) return 0;
    const std::string t(line_.substr(at_));
    const double v = c_strtod(t.c_str(), nullptr);
    // The search starts one character after the start of this number, so the blank right behind a
    // one-digit number is still found: in "5 12" the reading starts at 0, the blank is at 1 and
    // the next reading starts at 2.
    advance(at_ + 1);
    return v;
  }
  std::int64_t count() {
    if (!ok_) return 0;
    const std::string t(line_.substr(at_));
    const long long v = std::strtoll(t.c_str(), nullptr, 10);
    advance(at_ + 1);
    return v;
  }

 private:
  void advance(std::size_t from) {
    const std::size_t blank = from <= line_.size() ? line_.find(' ', from) : std::string_view::npos;
    ok_ = blank != std::string_view::npos;
    at_ = ok_ ? blank + 1 : line_.size();
  }
  std::string_view line_;
  std::size_t at_ = 0;
  bool ok_ = false;
};

// The part of the path after its last '/'.
std::size_t name_start(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

// Gives the message out through the context at once and marks the failure, which carries the same
// text, as reported.
ReadResult said(LoadContext& ctx, std::string_view file_name, const std::string& message) {
  ctx.message(message);
  ReadResult r = ReadResult::failure(file_name, message);
  r.reported = true;
  return r;
}

// The vertices of one part: `n` lines of x y, fewer when the text ends.
void read_vertices(map_object& o, std::int64_t n, std::string& line, text_lines& mif) {
  // The start is noted before a vertex is read. The loop ends with the text as well as with `n`,
  // so a large count stores no more than the lines present; a count of 0 or less reads nothing.
  o.part_starts.push_back(static_cast<std::int64_t>(o.vertices.size() / 2));
  for (std::int64_t k = 0; k < n; ++k) {
    if (mgetline(line, kMifBuffer, mif) == 0) return;
    number_walk w{std::string_view(line)};
    const double x = w.number();
    const double y = w.number();
    o.vertices.push_back(x);
    o.vertices.push_back(y);
  }
}

// Reads a polyline or region after its keyword.  False when the reading of
// objects ends here (a MULTIPLE without a count).
bool read_parts(map_object& o, number_walk& w, std::string& line, text_lines& mif) {
  if (!w.ok()) return true;  // no blank after the keyword: no vertices
  // A plain polyline is one part, and the number after its keyword counts vertices: "Pline 3"
  // reads three lines. In "Pline Multiple 2" and "Region 2" the number counts parts, and each part
  // opens with a line holding its own vertex count.
  std::int64_t parts = 1;
  bool counted_parts = o.code == region;
  if (o.code == pline && begins(w.rest(), "MULTIPLE", 4)) {
    std::string_view rest = w.rest();
    // Starting again from the M of MULTIPLE puts the walk on the number behind that word.
    w = number_walk(rest, 0);
    if (!w.ok()) return false;
    counted_parts = true;
  }
  if (counted_parts) {
    parts = w.count();
    for (std::int64_t p = 0; p < parts; ++p) {
      if (mgetline(line, kMifBuffer, mif) == 0) return true;
      number_walk c{std::string_view(line)};
      const std::int64_t n = c.count();
      const std::size_t before = o.vertices.size();
      read_vertices(o, n, line, mif);
      // Fewer vertices than the count means that the text has ended; the object is kept with what
      // was read.
      if (static_cast<std::int64_t>((o.vertices.size() - before) / 2) < std::max<std::int64_t>(n, 0)) return true;
    }
    return true;
  }
  read_vertices(o, w.count(), line, mif);
  return true;
}

// The four numbers x1 y1 x2 y2 of a walk.
std::array<double, 4> four(number_walk& w) {
  std::array<double, 4> v{};
  for (double& x : v) x = w.number();
  return v;
}

// Goes round the box from its first corner: 0 0 4 3 gives (0,0), (0,3), (4,3), (4,0).
void corners(map_object& o, const std::array<double, 4>& b) {
  o.points = {b[0], b[1], b[0], b[3], b[2], b[3], b[2], b[1]};
}

// The date of an eight-digit YYYYMMDD value; missing when impossible.
double date_value(std::string_view v, int gregorian, double missing) {
  // A piece beyond the end of the value reads as 0, so an empty value, or one that stops before
  // its month, fails the range test below. "20240229" gives 2024, 2 and 29.
  const auto piece = [&](std::size_t from, std::size_t n) {
    const std::string t(from < v.size() ? v.substr(from, n) : std::string_view());
    return std::atoi(t.c_str());
  };
  const int year = piece(0, 4), month = piece(4, 2), day = piece(6, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31 || year > 9000) return missing;
  return zks_day_number(day, month, year, gregorian);
}

double variate_value(std::string_view v, double missing) {
  const std::string t(v);
  // Cleared first, because an error left over from an earlier call would otherwise make a good
  // number count as missing.
  errno = 0;
  char* end = nullptr;
  const double x = c_strtod(t.c_str(), &end);
  if (end == t.c_str() || errno == ERANGE || errno == EDOM) {
    errno = 0;
    return missing;
  }
  return x;
}

}  // namespace

std::size_t mgetline(std::string& line, std::size_t size, text_lines& file) {
  // A piece is at least one character long, so the loop moves on even for a `size` of 0 or 1.
  const std::size_t piece = size > 1 ? size - 1 : 1;
  while (file.pos < file.text.size()) {
    const std::string_view rest = file.text.substr(file.pos);
    std::size_t n = std::min(rest.size(), piece);
    // A line of exactly size - 1 characters fills the piece without its line feed. The line feed
    // then comes alone as the next piece, is stripped to nothing and passed over, so no empty line
    // is handed out.
    const std::size_t eol = rest.substr(0, n).find('\n');
    if (eol != std::string_view::npos) n = eol + 1;
    // The position moves past the whole piece before the trimming, so what stands behind a NUL
    // byte in the piece is dropped with it.
    file.pos += n;
    std::string_view t = rest.substr(0, n);
    t = t.substr(0, std::min(t.size(), t.find('\0')));
    if (!t.empty() && t.back() == '\n') t.remove_suffix(1);
    if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
    if (!t.empty() && t.back() == '\n') t.remove_suffix(1);
    if (t.empty()) continue;
    line.assign(t);
    return t.size();
  }
  // Pieces that are handed out have at least one character, so a return of 0 can only mean the end
  // of the text.
  line.clear();
  return 0;
}

ReadResult read_mapinfo_file(std::span<const std::byte> mif, std::string_view file_name, LoadContext& ctx) {
  return read_mapinfo_file(mif, file_name, companion_from_disk(ctx), ctx);
}

// The objects are read before the sheet is made, because the row count and the choice of columns
// are known only after the last of them. The .MID values wait as whole lines in the objects until
// their columns exist.
ReadResult read_mapinfo_file(std::span<const std::byte> mif_bytes, std::string_view file_name,
                             const CompanionOpener& companion, LoadContext& ctx) {
  const std::string path(file_name);

  // Opening: the extension, the length, the .MID file beside.
  const std::string upper(path.substr(0, 400));
  const std::size_t dot = upper.rfind('.');
  // A dot before the last '/' belongs to a folder, so "v1.2/roads" is refused. In "maps/roads.mif"
  // the name starts at 5 and the dot is at 10, which makes the second path "maps/roads.MID".
  if (dot == std::string::npos || dot < name_start(upper) || strnicmp(std::string_view(upper).substr(dot), ".MIF", 4) != 0)
    return said(ctx, file_name, c_format("MapInfo File %s must use the extension .MIF", path.c_str()));
  if (dot >= 253) return said(ctx, file_name, c_format("MapInfo Filename %.200s is too long", path.c_str()));
  const std::string mid_path = path.substr(0, dot) + ".MID";
  // Without the .MID file the read goes on after a message, and the objects have no attribute
  // lines.
  const std::optional<std::vector<std::byte>> mid_bytes = companion(mid_path);
  if (!mid_bytes) ctx.message(c_format("MapInfo Data record file %s was not found", mid_path.c_str()));

  text_lines mif{std::string_view(reinterpret_cast<const char*>(mif_bytes.data()), mif_bytes.size())};
  std::string line;

  // Header.
  if (mgetline(line, kMifBuffer, mif) == 0) return ReadResult::failure(file_name, "the MapInfo file is empty");
  if (!begins(skip_blanks(line), "VERSION", 7))
    return said(ctx, file_name, c_format("%s is not a valid MapInfo file", path.c_str()));
  char delimiter = '\t';
  std::vector<declaration> declared;
  // Header lines with another keyword are passed over until DATA. The lines of a COLUMNS block are
  // taken by the inner loop, so a column named "Data" is not mistaken for the end of the header.
  while (true) {
    if (mgetline(line, kMifBuffer, mif) == 0)
      return ReadResult::failure(file_name, "the MapInfo header ends before its DATA line");
    const std::string_view l = skip_blanks(line);
    if (begins(l, "DATA", 4)) break;
    if (begins(l, "DELIMITER", 4)) {
      const std::size_t q = l.find('"');
      // Delimiter "," gives the comma; when nothing follows the quote the tab stays.
      if (q != std::string_view::npos && q + 1 < l.size()) delimiter = l[q + 1];
    } else if (begins(l, "COLUMNS", 4)) {
      const std::size_t blank = l.find(' ');
      const std::int64_t n = blank == std::string_view::npos ? 0 : std::atoll(std::string(l.substr(blank)).c_str());
      for (std::int64_t k = 0; k < n; ++k) {
        if (mgetline(line, kMifBuffer, mif) == 0)
          return ReadResult::failure(file_name, "the MapInfo header ends inside its COLUMNS block");
        const std::string_view c = skip_blanks(line);
        const std::size_t b = c.find(' ');
        if (b == std::string_view::npos)
          return ReadResult::failure(file_name, "a MapInfo column line has no type after its name");
        declaration d;
        // The stored name may be cut to kNameWidth, but the type is sought behind the whole name,
        // from the blank at `b`.
        d.name = std::string(c.substr(0, std::min<std::size_t>(b, kNameWidth)));
        const std::string_view type = c.substr(b + 1);
        if (begins(type, "char", 4)) {
          d.kind = attribute::text;
        } else if (begins(type, "integer", 4) || begins(type, "smallint", 4) || begins(type, "float", 4) ||
                   begins(type, "decimal", 4)) {
          d.kind = attribute::variate;
        } else if (begins(type, "date", 4)) {
          d.kind = attribute::date;
        } else if (begins(type, "logical", 4)) {
          d.kind = attribute::logical;
        }
        // A column whose type word is not recognised is recorded as well, so that declared[k]
        // keeps standing for field k of a .MID line.
        declared.push_back(std::move(d));
      }
    }
  }

  // Objects.
  std::vector<map_object> objects;
  // Gathered over the objects that are kept: `nrows` sizes the sheet, `level` picks the geometry
  // columns, and the three flags decide on TextLabel, ArcAngle and RectRound.
  std::int64_t nrows = 0;
  int level = 1;
  bool has_text = false, has_arc = false, has_round = false;
  while (mgetline(line, kMifBuffer, mif) != 0) {
    const std::string_view l = skip_blanks(line);
    const object_kind* k = nullptr;
    for (const object_kind& candidate : kKinds)
      if (begins(l, candidate.word, candidate.letters)) {
        k = &candidate;
        break;
      }
    // Lines that open no object, such as Pen and Brush clauses, are passed over here.
    if (!k) continue;
    map_object o;
    o.code = k->code;
    // The search for the first blank begins right behind the compared letters. From 4, "Arc 1 2 3
    // 4" would miss the blank at 3 and lose its first number.
    number_walk w(l, k->code == arc ? 3 : 4);
    // A `break` in the switch leaves only the switch, so these two carry its outcome to the loop:
    // when the text ends inside an object, the object is dropped and the reading of objects stops.
    bool keep = true, stop = false;
    switch (k->code) {
      case none: break;
      case point:
        o.points[0] = w.number();
        o.points[1] = w.number();
        break;
      case kind::line: {
        const auto b = four(w);
        o.points[0] = b[0], o.points[1] = b[1], o.points[2] = b[2], o.points[3] = b[3];
        break;
      }
      case pline: case region: {
        // `l` and `w` are views of `line`; the vertex lines go into a string of their own so that
        // those views stay valid.
        std::string part_line;
        if (!read_parts(o, w, part_line, mif)) keep = false, stop = true;
        break;
      }
      case arc: {
        const auto b = four(w);
        o.points[0] = b[0], o.points[1] = b[1], o.points[2] = b[2], o.points[3] = b[3];
        if (mgetline(line, kMifBuffer, mif) == 0) {
          keep = false, stop = true;
          break;
        }
        number_walk a{std::string_view(line)};
        o.points[4] = a.number();
        o.points[5] = a.number();
        break;
      }
      case text: {
        // The label is copied before the next mgetline overwrites the text that `l` looks into.
        // Text "Main St" gives Main St; without a closing quote the rest of the line is taken, and
        // without a quote the label stays empty.
        const std::size_t q = l.find('"', 4);
        if (q != std::string_view::npos) {
          std::string_view t = l.substr(q + 1);
          t = t.substr(0, std::min(t.find('"'), t.size()));
          o.label = std::string(t.substr(0, std::min(t.size(), kValueWidth)));
        }
        if (mgetline(line, kMifBuffer, mif) == 0) {
          keep = false, stop = true;
          break;
        }
        number_walk b{std::string_view(line)};
        const auto box = four(b);
        o.points[0] = box[0], o.points[1] = box[1], o.points[2] = box[2], o.points[3] = box[3];
        break;
      }
      case rectangle: case ellipse: corners(o, four(w)); break;
      case rounded: {
        corners(o, four(w));
        if (mgetline(line, kMifBuffer, mif) == 0) {
          keep = false, stop = true;
          break;
        }
        number_walk r{std::string_view(line)};
        o.radius = r.number();
        break;
      }
    }
    if (!keep) {
      if (stop) break;
      continue;
    }
    // Records are numbered from 1 in the order of the file. `level` keeps the highest one asked
    // for: a map of points and one region has level 4, so its points get PART and PNT cells too.
    o.record = static_cast<std::int64_t>(objects.size()) + 1;
    level = std::max(level, k->level);
    has_text = has_text || o.code == text;
    has_arc = has_arc || o.code == arc;
    has_round = has_round || o.code == rounded;
    nrows += o.rows();
    objects.push_back(std::move(o));
  }

  // Attribute lines.
  if (mid_bytes) {
    // Dropping declarations from the end leaves the others in step with the fields of a .MID line.
    if (static_cast<std::int64_t>(declared.size()) > ctx.ZKSMAXCOLUMNS) {
      ctx.message(c_format("Maximum number of columns (%i) exceeded.\nIgnoring extra columns.",
                           static_cast<int>(ctx.ZKSMAXCOLUMNS)));
      declared.resize(static_cast<std::size_t>(std::max<std::int64_t>(ctx.ZKSMAXCOLUMNS, 0)));
    }
    text_lines mid{std::string_view(reinterpret_cast<const char*>(mid_bytes->data()), mid_bytes->size())};
    // Line and object are paired by order, whatever the kind of the object. When the lines run out
    // first, the remaining objects have no attributes.
    for (map_object& o : objects) {
      if (mgetline(line, kMidBuffer, mid) == 0) break;
      o.attributes = line;
    }
  }

  // The sheet and its columns.
  if (nrows < 1) return ReadResult::failure(file_name, "the MapInfo file holds no objects with rows");
  const char* why = "";
  auto s = create_vector_sheet(ctx, nrows, why);
  if (!s) return ReadResult::failure(file_name, why);
  const int gregorian = s->sheet_defaults.gregorian;
  const double missing = s->missing_value;

  // A map with nothing but NONE objects has level 1 and gets no geometry column; the pointers
  // below then stay null.
  std::vector<const char*> geometry;
  if (level == 2) geometry = {"Feature", "REC", "X", "Y"};
  if (level == 3) geometry = {"Feature", "REC", "PNT", "X", "Y"};
  if (level == 4) geometry = {"Feature", "REC", "PART", "PNT", "X", "Y"};
  // After the first column that cannot be made no further one is asked for, and the read goes on
  // with those there are.
  bool refused = false;
  const auto make = [&](std::int32_t type, const char* name) -> column* {
    if (refused) return nullptr;
    column* c = create_column_with_memory(ctx, s.get(), type, name, nrows);
    refused = c == nullptr;
    return c;
  };
  column *feature = nullptr, *rec = nullptr, *part = nullptr, *pnt = nullptr, *xs = nullptr, *ys = nullptr;
  for (const char* g : geometry) {
    column* c = make(kVariateColumn, g);
    const std::string_view n(g);
    if (n == "Feature") feature = c;
    if (n == "REC") rec = c;
    if (n == "PART") part = c;
    if (n == "PNT") pnt = c;
    if (n == "X") xs = c;
    if (n == "Y") ys = c;
  }
  column* label_col = has_text ? make(kTextColumn, "TextLabel") : nullptr;
  column* angle_col = has_arc ? make(kVariateColumn, "ArcAngle") : nullptr;
  column* round_col = has_round ? make(kVariateColumn, "RectRound") : nullptr;
  // attribute_cols[k] belongs to declared[k]; stopping at the first refusal keeps the two lists in
  // step.
  std::vector<column*> attribute_cols;
  for (const declaration& d : declared) {
    column* c = make(d.kind == attribute::text ? kTextColumn : kVariateColumn, d.name.c_str());
    if (!c) break;
    attribute_cols.push_back(c);
  }

  // Filling, object by object.
  const auto put = [](column* c, std::int64_t row, double v) {
    if (c) c->cells[static_cast<std::size_t>(row)] = v;
  };
  bool truncated = false;
  // First row of the current object. It moves on by rows(), whose sum gave `nrows`, so the rows
  // stored to lie within the columns.
  std::int64_t row = 0;
  for (const map_object& o : objects) {
    const std::int64_t n = o.rows();
    std::int64_t p = 0, v = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t r = row + i;
      put(feature, r, o.code);
      put(rec, r, static_cast<double>(o.record));
      if (o.code == none) continue;
      // Objects without parts count as part 1 when another object has brought in the PART column.
      double x = 0, y = 0, point_no = 0, part_no = 1;
      switch (o.code) {
        case point: x = o.points[0], y = o.points[1], point_no = 1; break;
        case kind::line: case arc: case text:
          // These kinds number their points from 0, as the four corners in the default case do; a
          // single point has 1, and the vertices of a part count from 1.
          x = o.points[2 * i], y = o.points[2 * i + 1], point_no = static_cast<double>(i);
          break;
        case pline: case region: {
          const std::size_t parts = o.part_starts.size();
          // `p` counts the parts begun, so part_starts[p] is where the next one begins. With
          // starts 0 and 3 and five vertices, `p` runs 1 1 1 2 2 and `v` runs 1 2 3 1 2.
          if (static_cast<std::size_t>(p) < parts && i >= o.part_starts[static_cast<std::size_t>(p)]) {
            v = 1;
            ++p;
          } else {
            ++v;
          }
          x = o.vertices[2 * i], y = o.vertices[2 * i + 1];
          part_no = static_cast<double>(p), point_no = static_cast<double>(v);
          break;
        }
        default: x = o.points[2 * i], y = o.points[2 * i + 1], point_no = static_cast<double>(i); break;
      }
      put(part, r, part_no);
      put(pnt, r, point_no);
      put(xs, r, x);
      put(ys, r, y);
      if (o.code == text && label_col) label_col->texts[static_cast<std::size_t>(r)] = o.label;
      // The two rows of an arc take one angle each, points[4] and points[5].
      if (o.code == arc) put(angle_col, r, o.points[4 + static_cast<std::size_t>(i)]);
      if (o.code == rounded) put(round_col, r, o.radius);
    }

    // The attribute values, on every row of the object.
    if (o.attributes && !attribute_cols.empty()) {
      std::string_view rest = *o.attributes;
      // Takes the fields from the left. A line with fewer fields than there are columns leaves the
      // remaining cells as the new columns had them.
      for (std::size_t k = 0; k < attribute_cols.size(); ++k) {
        const std::size_t cut = rest.find(delimiter);
        std::string_view value = rest.substr(0, cut);
        if (value.size() > kValueWidth) {
          value = value.substr(0, kValueWidth);
          truncated = true;
        }
        if (!value.empty() && value.back() == '"') value.remove_suffix(1);
        column* c = attribute_cols[k];
        const declaration& d = declared[k];
        // An unrecognised type ends the read only here, when a .MID line reaches its column.
        if (d.kind == attribute::unknown)
          return ReadResult::failure(file_name, "the MapInfo column " + d.name + " has a type that is not read");
        if (d.kind == attribute::text) {
          if (!value.empty() && value.front() == '"') value.remove_prefix(1);
          for (std::int64_t i = 0; i < n; ++i) c->texts[static_cast<std::size_t>(row + i)] = value;
        } else {
          // Converted once, then repeated on the rows of the object; an object with 0 rows stores
          // nothing.
          const double x = d.kind == attribute::date ? date_value(value, gregorian, missing) : variate_value(value, missing);
          for (std::int64_t i = 0; i < n; ++i) c->cells[static_cast<std::size_t>(row + i)] = x;
        }
        if (cut == std::string_view::npos) break;
        rest = rest.substr(cut + 1);
      }
    }
    row += n;
  }

  // Factors, and the labels of Feature.
  for (column* c : {feature, rec, part, pnt})
    if (c) convert_variate_to_factor(c, true, ctx);
  // Labels are set only when the conversion has made a factor. If level_values holds 2 and 5, the
  // two levels become Point and Region; with no level_values the level number itself is taken as
  // the code.
  if (feature && feature->column_type == kFactorColumn) {
    feature->labels.clear();
    feature->max_label_length = 0;
    for (std::int64_t k = 1; k <= feature->nlevels; ++k) {
      const double code = feature->level_values.empty() ? static_cast<double>(k)
                                                        : feature->level_values[static_cast<std::size_t>(k - 1)];
      // The range test keeps the index within the ten descriptions; another code gets an empty
      // label.
      const char* text_of = code >= 1 && code <= 10 ? mif_description[static_cast<std::size_t>(code) - 1] : "";
      feature->labels.emplace_back(text_of);
      feature->max_label_length = std::max<std::int64_t>(feature->max_label_length, static_cast<std::int64_t>(std::strlen(text_of)));
    }
  }

  mark_columns_modified(*s, true);
  if (truncated) {
    ctx.message(c_format("Some Text columns from MapInfo File %s\n", path.c_str()));
    ctx.message(c_format("were truncated to %i characters\n", static_cast<int>(kValueWidth)));
  }
  return ReadResult::read(std::move(s));
}

}  // namespace kavrel::datafiles
