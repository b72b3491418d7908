// Instat worksheets read into a sheet and written from one (see instat.h).
//
// Reading: the header block and integers, the missing codes, the area
// table (each checked before use), the descriptor, pointer and name
// strings, texts, label sets, constants and column slots, all through the
// bounds-checked cursor; then one sheet column per non-empty slot.  The
// extras block is built aside and put in the LibraryState only at the end.
//
// Writing: the columns are prepared (texts to factors, unfit factors to
// labelled factors or variates), the label sets and slots counted, the
// names shortened until they fit the four name blocks, and the whole file
// is composed in memory and handed to AtomicOutput.
#include "datafiles/formats/instat.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "datafiles/core/bytes.h"
#include "datafiles/core/cformat.h"
#include "datafiles/core/convert.h"
#include "datafiles/core/errors.h"
#include "datafiles/core/factors.h"
#include "datafiles/core/files.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/core/sheetedit.h"

namespace kavrel::datafiles {
namespace {

constexpr std::size_t kHeaderBlock = 115;
constexpr std::size_t kHeaderBuffer = 184;  // the block is read into a zero-filled buffer of this size
constexpr std::size_t kStringsStart = 350;  // header block, integers, codes, area table
constexpr double kCap = 9.99999e307;
constexpr double kValueLimit = 160'000'000.0;
constexpr char kCR = '\r';
constexpr std::int64_t kMaxLabels = 223;
constexpr std::int64_t kMaxColumns = 127;
constexpr std::int64_t kMaxRows = 50'400;
constexpr std::int64_t kMaxCount = 50'175;  // what two characters can hold
constexpr std::int64_t kNameRoom = 1020;
constexpr std::size_t kNameBlock = 255;
constexpr int kNameBlocks = 4;

ReadResult said(LoadContext& ctx, std::string_view file_name, const std::string& message) {
  ctx.message(message);
  ReadResult r = ReadResult::failure(file_name, message);
  r.reported = true;
  return r;
}

std::array<std::uint8_t, 5> five(ByteReader& in) {
  std::array<std::uint8_t, 5> b{};
  const auto span = in.bytes(5);
  std::memcpy(b.data(), span.data(), 5);
  return b;
}

std::int64_t readint(ByteReader& in) { return instat_header_integer(five(in).data()); }
double readrl(ByteReader& in) { return instat_number(five(in).data()); }

// Descriptor string lengths from the object counts of the area table.
std::array<std::int64_t, 25> descriptor_lengths(const std::array<std::array<std::int64_t, 6>, 5>& ap) {
  std::array<std::int64_t, 25> len{};
  for (int a = 0; a < 2; ++a) {
    const std::int64_t n = ap[a][0] + 1;
    len[5 * a + 0] = n;
    len[5 * a + 1] = n;
    len[5 * a + 2] = n;
    len[5 * a + 3] = 1;
    len[5 * a + 4] = n;
  }
  len[10] = ap[2][0] + 1;
  len[11] = ap[2][0] + 1;
  len[12] = 1;
  len[13] = 1;
  len[14] = ap[2][0] + 1;
  len[15] = 2 * ap[3][0] + 1;
  for (int i = 16; i < 20; ++i) len[i] = ap[3][0] + 1;
  len[20] = 2;
  len[21] = 2;
  len[22] = ap[4][0] + 2;
  len[23] = ap[4][0] + 2;
  len[24] = 1;
  return len;
}

unsigned char char_at(const std::string& s, std::size_t i) {
  return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
}

std::int64_t two_char_count(const std::string& s, std::size_t at) {
  return (static_cast<std::int64_t>(char_at(s, at)) - 32) * 224 + (static_cast<std::int64_t>(char_at(s, at + 1)) - 32);
}

// One sheet column from slot c; false when the sheet refuses it.
bool build_column(LoadContext& ctx, sheet& s, const instat_extras_block& b, std::int64_t c, std::int64_t R,
                  bool& capped) {
  const auto cs = static_cast<std::size_t>(c);
  const bool factor = char_at(b.xs[17], cs) == 'F';

  // The name: the n characters before the slot's terminator byte.  Slots
  // from 127 on have no terminator of their own (the byte would wrap).
  std::int64_t n = std::max<std::int64_t>(static_cast<std::int64_t>(char_at(b.n0, cs)) - 32, 0);
  std::string name;
  if (n > 0 && c < kMaxColumns) {
    const std::size_t at = b.n1.find(static_cast<char>(129 + c));
    if (at != std::string::npos) {
      const std::size_t from = at >= static_cast<std::size_t>(n) ? at - static_cast<std::size_t>(n) : 0;
      name = b.n1.substr(from, at - from);
    }
  }
  name = zks_strip_blanks(name, kNameWidth);
  if (name.empty()) name = c_format("X%li", static_cast<long>(c + 1));

  column* col = create_column(ctx, &s, factor ? kFactorColumn : kVariateColumn, name.c_str(), factor ? 40 : 25);
  if (!col) return false;
  col->extra = "";
  col->cells.assign(static_cast<std::size_t>(R), s.missing_value);

  // The values.
  std::int64_t K = 0;
  const std::vector<double>& xc = b.x[cs];
  for (std::int64_t r = 0; r < R && r < b.x_length[cs]; ++r) {
    double v = xc[static_cast<std::size_t>(r)];
    if (instat_missing(b, v, s.missing_value) || !std::isfinite(v)) {
      v = s.missing_value;
    } else if (v > kCap) {
      v = kCap;
      capped = true;
    }
    col->cells[static_cast<std::size_t>(r)] = v;
    if (factor && v >= 1) K = std::max<std::int64_t>(K, static_cast<std::int64_t>(std::min(v, 1e18)));
  }

  // A factor holds at most as many levels as the library's conversions
  // make; beyond that the slot is read as the variate it holds.
  if (factor && K > kMaxFactorItems) {
    ctx.message(c_format("Warning: Factor %.80s has levels above %lld and is read as a variate!\n",
                         col->column_name.str().c_str(), static_cast<long long>(kMaxFactorItems)));
    col->column_type = kVariateColumn;
    col->max_chars = 25;
  } else if (factor) {
    col->nlevels = K > 0 ? K : 1;
    // The label set attached to this slot, if any.
    std::int64_t set = -1;
    const std::string key{static_cast<char>(3), static_cast<char>(c + 33)};
    const std::size_t j = b.p0.find(key);
    if (j != std::string::npos && char_at(b.p1, j) == 1) {
      const std::int64_t t = static_cast<std::int64_t>(char_at(b.p1, j + 1)) - 33;
      if (t >= 0 && t < static_cast<std::int64_t>(b.l_length.size())) set = t;
    }
    if (set >= 0) {
      if (b.l_length[static_cast<std::size_t>(set)] < K) {
        ctx.message(c_format("Warning: Too few labels for factor %.80s!\n", col->column_name.str().c_str()));
      } else {
        col->labels.clear();
        for (std::int64_t k = 0; k < K; ++k) {
          std::string l = b.label_at(set, k);
          while (l.size() > 1 && l.back() == ' ') l.pop_back();
          col->labels.emplace_back(l);
        }
        col->factor_representation = 2;
        col->representation = kTextRepresentation;
        col->justification = 0;
      }
    }
  }
  if (col->column_type == kVariateColumn) col->representation = kGeneralRepresentation;
  col->decimals = -1;
  col->source_column_number = c + 1;
  zks_set_default_column_width(*col);
  return true;
}

}  // namespace

// ---- Numbers, counts, texts ------------------------------------------------------

std::int32_t instat_header_integer(const std::uint8_t b[5]) {
  const std::uint32_t u = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                          (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  return static_cast<std::int32_t>(u);
}

double instat_number(const std::uint8_t b[5]) {
  if (b[4] == 0) return static_cast<double>(instat_header_integer(b));
  // The order of the accumulation is the format's own, so that values
  // agree to the last bit.
  const double sign = (b[3] & 0x80) ? -1.0 : 1.0;
  const std::uint8_t bytes[4] = {b[0], b[1], b[2], static_cast<std::uint8_t>(b[3] | 0x80)};
  double acc = 0.0;
  for (std::uint8_t byte : bytes) acc = (static_cast<double>(byte) + acc) * 0.00390625;
  return (std::exp((static_cast<double>(b[4]) - 127.0) * 0.6931471805599453) * acc) * sign;
}

std::array<std::uint8_t, 5> long_to_5bytes(std::int32_t value) {
  const auto u = static_cast<std::uint32_t>(value);
  return {static_cast<std::uint8_t>(u & 0xFF), static_cast<std::uint8_t>((u >> 8) & 0xFF),
          static_cast<std::uint8_t>((u >> 16) & 0xFF), static_cast<std::uint8_t>(u >> 24), 0};
}

std::array<std::uint8_t, 5> double_to_5bytes(double value, double first_code) {
  if (zks_is_missing(value) || std::isnan(value)) value = first_code;
  // The exponent byte holds magnitudes up to 2^128; a missing code such as
  // the library's own -1e307 is held at the same cap as large values.
  if (std::isnan(value)) value = 0.0;
  value = std::clamp(value, -1e35, 1e35);
  if (value > -2147483648.0 && value < 2147483647.0 && value == std::floor(value))
    return long_to_5bytes(static_cast<std::int32_t>(value));
  const bool negative = value < 0;
  double c = std::fabs(value);
  int exponent = 127;
  if (c >= 1) {
    while (c >= 1) {
      c /= 2;
      ++exponent;
    }
  } else {
    while (c < 0.5) {
      c *= 2;
      --exponent;
      if (exponent < 1) return long_to_5bytes(0);  // below 2^-127: written as 0
    }
  }
  std::array<std::uint8_t, 5> out{};
  double d = 0.5;
  for (int byte = 3; byte >= 0; --byte) {
    for (int bit = 7; bit >= 0; --bit) {
      if (c >= d) {
        out[static_cast<std::size_t>(byte)] |= static_cast<std::uint8_t>(1u << bit);
        c -= d;
      }
      d /= 2;
    }
  }
  if (!negative) out[3] &= 0x7F;
  out[4] = static_cast<std::uint8_t>(exponent);
  return out;
}

std::string get_uns_string(ByteReader& in, std::int64_t limit) {
  std::string out;
  if (limit < 0) return out;
  for (std::int64_t stored = 0; stored < limit + 2; ++stored) {
    const char ch = static_cast<char>(in.u8());
    if (ch == kCR) return out;
    out.push_back(ch);
  }
  out.resize(static_cast<std::size_t>(limit));
  return out;
}

// ---- Reading ---------------------------------------------------------------------

ReadResult read_instat_into_sheet(std::span<const std::byte> bytes, std::string_view file_name, LoadContext& ctx) {
  const std::string name(file_name);
  ByteReader in(bytes, std::endian::little, name);
  auto b = std::make_shared<instat_extras_block>();
  const auto bad = [&](const std::string& what) { return ReadResult::failure(file_name, what); };
  if (in.size() < kStringsStart) return bad("shorter than the header of an Instat worksheet");

  // 2. Header block, integers, title.
  std::array<unsigned char, kHeaderBuffer> head{};
  std::memcpy(head.data(), in.bytes(kHeaderBlock).data(), kHeaderBlock);
  for (std::int64_t& v : b->cp) v = readint(in);
  if (b->cp[11] >= 1) {
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::min<std::int64_t>(b->cp[11], 200)),
                                                kHeaderBuffer - 11);
    std::string t(reinterpret_cast<const char*>(head.data()) + 11, n);
    t.resize(std::min(t.size(), t.find('\0')));
    b->title = t;
  }

  // 3. Missing codes and the area table, each integer checked before use.
  b->nmv = b->cp[13];
  if (b->nmv < 0 || b->nmv > 3)
    return bad(c_format("declares %lld missing-value codes; a worksheet holds at most 3",
                        static_cast<long long>(b->nmv)));
  for (double& v : b->m) v = readrl(in);
  for (auto& area : b->ap)
    for (std::int64_t& f : area) f = readint(in);
  for (int a = 0; a < 5; ++a)
    for (int f = 0; f < 4; ++f)
      if (b->ap[a][f] < 0)
        return bad(c_format("its area table holds the negative value %lld (area %d, field %d)",
                            static_cast<long long>(b->ap[a][f]), a, f));
  if (b->cp[5] < 0 || b->cp[7] < 0)
    return bad(c_format("its header holds a negative string length (%lld, %lld)", static_cast<long long>(b->cp[5]),
                        static_cast<long long>(b->cp[7])));

  // 4. The name blocks.
  const std::int64_t nblocks = b->cp[7] <= 3 ? b->cp[7] + 1 : 1;
  const std::int64_t block_size = b->cp[7] <= 3 ? static_cast<std::int64_t>(kNameBlock) : b->cp[7] + 1;
  b->cp[7] = nblocks;

  // 5. The room the column values take.
  const long double S = static_cast<long double>(b->ap[3][1]) * static_cast<long double>(b->ap[3][0]) * 8.0L;
  if (S >= kValueLimit) return said(ctx, file_name, "Error: Not enough memory to read INSTAT file!\n");
  if (S < 1) return said(ctx, file_name, c_format("Warning: No column data in INSTAT file %.100s!\n", name.c_str()));

  // 6. Descriptor, pointer and name strings.  A worksheet holds its
  // descriptor strings at full length, so together they must fit the file.
  b->xs_len = descriptor_lengths(b->ap);
  std::int64_t X = 0;
  for (std::int64_t l : b->xs_len) X += l;
  if (X > static_cast<std::int64_t>(in.size() - kStringsStart))
    return bad(c_format("its area table asks for %lld bytes of descriptor strings, more than the file holds",
                        static_cast<long long>(X)));
  for (int i = 0; i < 25; ++i) b->xs[static_cast<std::size_t>(i)] = get_uns_string(in, b->xs_len[static_cast<std::size_t>(i)] + 1);
  b->p0 = get_uns_string(in, b->cp[5] + 1);
  b->p1 = get_uns_string(in, b->cp[5] + 1);
  b->n0 = get_uns_string(in, b->ap[3][0] + 2);
  for (std::int64_t k = 0; k < nblocks; ++k) {
    std::string block = get_uns_string(in, block_size + 1);
    block.resize(std::min(block.size(), block.find('\0')));
    b->n1 += block;
  }

  // 7. Texts.
  const auto& ap = b->ap;
  if (ap[0][0] > 0) {
    b->str.assign(static_cast<std::size_t>(ap[0][0]), std::string());
    for (std::int64_t i = 0; i < ap[0][0]; ++i) {
      if (char_at(b->xs[0], static_cast<std::size_t>(i)) < 33) continue;
      in.seek(static_cast<std::uint64_t>(ap[0][2]) + static_cast<std::uint64_t>(ap[0][3]) * static_cast<std::uint64_t>(i));
      b->str[static_cast<std::size_t>(i)] = get_uns_string(in, 80);
    }
  }

  // 8. Label sets: the block as it stands, the ninth byte of each slot a NUL.
  if (ap[1][0] > 0) {
    in.seek(static_cast<std::uint64_t>(ap[1][2]));
    if (ap[2][2] < ap[1][2]) return bad("its label block ends before it begins");
    const auto B = static_cast<std::size_t>(ap[2][2] - ap[1][2]);
    in.check_count(B, 1, "label block");
    const auto block = in.bytes(B);
    b->label.assign(reinterpret_cast<const char*>(block.data()), B);
    for (std::size_t at = 8; at < B; at += 9) b->label[at] = '\0';
    b->l_length.resize(static_cast<std::size_t>(ap[1][0]));
    for (std::size_t s = 0; s < b->l_length.size(); ++s)
      b->l_length[s] = std::max<std::int64_t>(static_cast<std::int64_t>(char_at(b->xs[5], s)) - 32, 0);
  }

  // 9. Constants.
  if (ap[2][0] > 0) {
    in.seek(static_cast<std::uint64_t>(ap[2][2]));
    in.check_count(static_cast<std::uint64_t>(ap[2][0]), 5, "constants");
    b->con.resize(static_cast<std::size_t>(ap[2][0]));
    for (double& v : b->con) v = readrl(in);
  }

  // 10. Column slots; a slot may not hold more values than its area has rows.
  b->x_length.assign(static_cast<std::size_t>(ap[3][0]), 0);
  b->x.assign(static_cast<std::size_t>(ap[3][0]), std::vector<double>());
  std::int64_t R = 0;
  for (std::int64_t c = 0; c < ap[3][0]; ++c) {
    const auto cs = static_cast<std::size_t>(c);
    const std::int64_t len = std::max<std::int64_t>(two_char_count(b->xs[15], 2 * cs), 0);
    if (len > ap[3][1])
      return bad(c_format("column slot %lld holds %lld values, more than the %lld rows of its area",
                          static_cast<long long>(c + 1), static_cast<long long>(len), static_cast<long long>(ap[3][1])));
    b->x_length[cs] = len;
    if (len == 0) continue;
    in.seek(static_cast<std::uint64_t>(ap[3][2]) + static_cast<std::uint64_t>(ap[3][3]) * static_cast<std::uint64_t>(c));
    in.check_count(static_cast<std::uint64_t>(len), 5, "column values");
    b->x[cs].resize(static_cast<std::size_t>(len));
    for (double& v : b->x[cs]) v = readrl(in);
    R = std::max(R, len);
  }

  // 11. Rows.
  if (R < 1) return said(ctx, file_name, c_format("Warning: No column data in INSTAT file %.100s!\n", name.c_str()));

  // 12. The missing-code record: the process's, changed by /m.
  LibraryState& lib = ctx.library;
  if (lib.instat_extras) b->opts = lib.instat_extras->opts;
  b->opts.count = b->nmv;
  for (std::int64_t i = 0; i < lib.zks_instat_nmv && i < 3; ++i) {
    b->opts.action[static_cast<std::size_t>(i)] = 2;
    b->opts.replacement[static_cast<std::size_t>(i)] = lib.zks_instat_missing[static_cast<std::size_t>(i)];
  }

  // 13. The sheet.
  const char* why = "";
  auto s = create_vector_sheet(ctx, R, why);
  if (!s) return bad(why);
  if (!b->title.empty()) zks_add_line_to_description(*s, b->title);

  // 14. One column per slot that holds values.
  bool capped = false;
  for (std::int64_t c = 0; c < ap[3][0]; ++c) {
    if (b->x_length[static_cast<std::size_t>(c)] <= 0) continue;
    if (!build_column(ctx, *s, *b, c, R, capped)) break;
  }

  // 15. Warn of capped numbers and keep the extras.
  if (capped) ctx.message(c_format("Warning: Numbers greater than %s have been set to this value\n!", "9.99999E+307"));
  b->node = true;
  lib.instat_extras = std::move(b);
  return ReadResult::read(std::move(s));
}

// ---- Writing ---------------------------------------------------------------------

namespace {

struct output_bytes {
  std::string bytes;
  void raw(const void* p, std::size_t n) { bytes.append(static_cast<const char*>(p), n); }
  void number(double v, double first_code) {
    const auto b = double_to_5bytes(v, first_code);
    raw(b.data(), 5);
  }
  void integer(std::int64_t v) {
    const auto b = long_to_5bytes(static_cast<std::int32_t>(v));
    raw(b.data(), 5);
  }
  // instat_write_string: the first min(n, length) characters and a CR.
  void line(const std::string& text, std::int64_t n) {
    const std::int64_t k = std::min<std::int64_t>(n, static_cast<std::int64_t>(text.size()));
    if (k > 0) bytes.append(text, 0, static_cast<std::size_t>(k));
    bytes.push_back(kCR);
  }
  void blanks(std::size_t n) { bytes.append(n, ' '); }
};

void long_to_2bytes(std::int64_t n, std::string& out, std::size_t at) {
  out[at] = static_cast<char>(n / 224 + 32);
  out[at + 1] = static_cast<char>(n % 224 + 32);
}

bool is_unfit(const column& c) {
  if (c.nlevels > kMaxLabels) return true;
  for (double v : c.level_values)
    if (v < 1 || v > kMaxLabels || v != std::floor(v)) return true;
  return false;
}

bool numeric_type(std::int32_t t) {
  return t == kUnitsVariateColumn || t == kScalarColumn || t == kVariateColumn || t == kMatrixColumn ||
         t == kDiagonalMatrixColumn || t == kSymmetricMatrixColumn || t == kTableColumn || t == kTableMarginColumn;
}

// The name blocks the lengths need (each name and its terminator within
// one block; the first block opens with 0x80).
int name_blocks(const std::vector<std::int64_t>& lens) {
  int blocks = 1;
  std::int64_t pos = 1;
  for (std::int64_t l : lens) {
    if (pos + l >= static_cast<std::int64_t>(kNameBlock)) {
      ++blocks;
      pos = 0;
    }
    pos += l + 1;
  }
  return blocks;
}

}  // namespace

int write_sheet_as_instat(sheet* s, const std::string& path, LoadContext& ctx) {
  // 1. Nothing to write for an empty sheet.
  if (!s || s->nrows < 1 || s->ncolumns < 1 || s->columns.size() < 2) return 0;
  const std::int64_t R = s->nrows;
  const std::int64_t N = s->ncolumns;
  LibraryState& lib = ctx.library;
  const double code0 = lib.zks_instat_missing[0];
  bool said_too_many = false;
  const auto too_many = [&] {
    if (!said_too_many) ctx.message("Error: Factors with more than 223 labels are not supported by Instat!\n");
    said_too_many = true;
  };
  std::vector<column*> cols;
  for (std::size_t k = 1; k < s->columns.size(); ++k)
    if (s->columns[k]->column_type != kRowColumn) cols.push_back(s->columns[k].get());

  // 2. Texts become factors; unfit factors get labels or become variates.
  for (column* c : cols) {
    if (holds_texts(c->column_type)) convert_column(c, c->column_type, kFactorColumn, true, true, ctx);
    if (c->column_type != kFactorColumn || !is_unfit(*c)) continue;
    if (c->nlabels() > 0 && !lib.zks_inst_drop_factors) continue;
    if (!lib.zks_inst_drop_factors && c->nlevel_values() >= 1 && c->nlevel_values() <= 222) {
      zks_fac_default_labels(c, ctx);
    } else {
      too_many();
      ctx.message(c_format("Factor %s labels written to Instat file as levels\n", c->column_name.str().c_str()));
      convert_column(c, kFactorColumn, kVariateColumn, true, true, ctx);
    }
  }

  // 3. Limits.  Two characters hold a column length of at most 50,175.
  if (N > kMaxColumns) {
    ctx.message("Error: Too many columns to save.\nInstat has a maximum of 127 columns.\n");
    return 0;
  }
  if (R > kMaxRows) {
    ctx.message("Error: Too many rows to save.\nInstat has a maximum of 50400 rows.\n");
    return 0;
  }
  if (R > kMaxCount) {
    ctx.message("Error: Too many rows to save.\nAn Instat column holds at most 50175 values.\n");
    return 0;
  }

  // 4. Column slots.
  std::int64_t C = 0;
  if (R > 1000) {
    C = std::min<std::int64_t>(N + 10, kMaxColumns);
  } else {
    const std::int64_t t = ((N + 5) / 10 + 2) * 10;
    C = t <= 30 ? 30 : std::min<std::int64_t>(t, kMaxColumns);
  }

  // 6. Label sets and their width.
  std::int64_t W = 12, L = 0;
  for (column* c : cols) {
    if (c->column_type == kFactorColumn && c->nlabels() > 0) {
      ++L;
      if (c->nlabels() <= kMaxLabels) {
        W = std::max(W, c->nlabels());
      } else {
        too_many();
        ctx.message(c_format("Factor %s Truncated to 223 levels\n", c->column_name.str().c_str()));
        W = kMaxLabels;
      }
    } else if (holds_texts(c->column_type) && R < 224) {
      // Its texts are its labels, so the sets must have room for them.
      ++L;
      W = std::max(W, c->nvalues());
    }
  }
  L = std::min<std::int64_t>(L + 5, kMaxColumns);

  // 7. The area table and blank descriptors.
  auto b = lib.instat_extras ? lib.instat_extras : std::make_shared<instat_extras_block>();
  auto& ap = b->ap;
  ap[0] = {10, 80, 0, 81, 81, 0};
  ap[1] = {L, W, 0, 9 * W, 9, L};
  ap[2] = {10, 1, 0, 5, 5, 0};
  ap[3] = {C, R, 0, 5 * R, 5, N};
  ap[4] = {0, R, 0, 5 * R, 5, 0};
  b->xs_len = descriptor_lengths(ap);
  std::int64_t X = 0;
  for (std::int64_t l : b->xs_len) X += l;
  ap[0][2] = X + C + 1877;
  ap[1][2] = X + C + 2687;
  ap[2][2] = ap[1][2] + 9 * L * W;
  ap[3][2] = ap[2][2] + 50;
  ap[4][2] = ap[3][2] + 5 * R * N;
  for (std::size_t i = 0; i < 25; ++i) b->xs[i].assign(static_cast<std::size_t>(std::max<std::int64_t>(b->xs_len[i] - 1, 0)), ' ');
  b->p0.assign(250, ' ');
  b->p1.assign(250, ' ');
  b->label.assign(static_cast<std::size_t>(9 * L * W), ' ');
  for (std::size_t at = 8; at < b->label.size(); at += 9) b->label[at] = kCR;
  b->l_length.assign(static_cast<std::size_t>(L), 0);
  const auto put_label = [&](std::int64_t set, std::int64_t k, const std::string& text) {
    const auto at = static_cast<std::size_t>((k + set * W) * 9);
    const std::string t = text.substr(0, 8);
    b->label.replace(at, t.size(), t);
  };

  // 8. Label sets, slots, descriptors.
  std::int64_t set = 0, slot = 0;
  std::vector<std::int64_t> lens;
  for (column* c : cols) {
    if (holds_texts(c->column_type)) {
      if (R < 224 && set < L) {
        const std::int64_t n = std::min<std::int64_t>(c->nvalues(), kMaxLabels);
        b->xs[5][static_cast<std::size_t>(set)] = static_cast<char>(n + 32);
        b->xs[7][static_cast<std::size_t>(set)] = 'L';
        b->l_length[static_cast<std::size_t>(set)] = n;
        for (std::int64_t k = 0; k < n; ++k) put_label(set, k, c->texts[static_cast<std::size_t>(k)].str());
        ++set;
      }
      continue;
    }
    const auto j = static_cast<std::size_t>(slot);
    if (c->column_type == kFactorColumn) {
      b->xs[17][j] = 'F';
      const std::int64_t code = c->nlabels() > kMaxLabels ? 254 : std::min<std::int64_t>(c->nlevels + 31, 254);
      b->xs[18][j] = static_cast<char>(code);
      if (c->nlabels() > 0 && set < L) {
        const std::int64_t n = std::min<std::int64_t>(c->nlabels(), kMaxLabels);
        const auto sj = static_cast<std::size_t>(set);
        b->xs[5][sj] = static_cast<char>(n + 32);
        b->xs[6][sj] = '"';
        b->xs[7][sj] = 'L';
        b->l_length[sj] = n;
        if (2 * sj + 1 < b->p0.size()) {
          b->p0[2 * sj] = 3;
          b->p0[2 * sj + 1] = static_cast<char>(slot + 33);
          b->p1[2 * sj] = 1;
          b->p1[2 * sj + 1] = static_cast<char>(set + 33);
        }
        for (std::int64_t k = 0; k < n; ++k) put_label(set, k, c->labels[static_cast<std::size_t>(k)].str());
        ++set;
      }
    } else {
      b->xs[17][j] = 'V';
    }
    long_to_2bytes(c->nvalues(), b->xs[15], 2 * j);
    lens.push_back(static_cast<std::int64_t>(c->column_name.size()));
    ++slot;
  }

  // 9. Names: shortened to a common length until they take no more than
  // their room; then further, if need be, until they fit the four blocks
  // (a fifth block would move every later area away from its offset).
  const auto room = [&] {
    std::int64_t sum = 0;
    for (std::int64_t l : lens) sum += l + 1;
    return sum;
  };
  std::int64_t M = lens.empty() ? 0 : *std::max_element(lens.begin(), lens.end());
  const auto cut_to = [&](std::int64_t m) {
    for (std::int64_t& l : lens) l = std::min(l, m);
  };
  if (room() > kNameRoom) {
    M -= (room() - kNameRoom) / N;
    while (M > 6) {
      cut_to(M);
      if (room() < kNameRoom) break;
      --M;
    }
  }
  while (name_blocks(lens) > kNameBlocks && M > 1) cut_to(--M);
  b->n0.assign(static_cast<std::size_t>(C), ' ');
  for (std::size_t j = 0; j < lens.size(); ++j) b->n0[j] = static_cast<char>(lens[j] + 32);

  // 10. Header block, integers, codes, area table, strings.
  std::string title = s->description_lines >= 1 ? std::string(s->description.c_str())
                                                 : c_format("Data from %.90s", s->sheet_name.str().c_str());
  title = title.substr(0, 100);
  const auto n = static_cast<std::int64_t>(title.size());
  output_bytes out;
  const unsigned char opening[11] = {0x40, 0x0D, 0xC1, 0x02, 0x67, 0x0C, 0x70, 0x00, 0x70, 0x01, 0x70};
  out.raw(opening, 11);
  out.line(title, n);
  out.blanks(static_cast<std::size_t>(100 - n));
  const unsigned char closing[3] = {0x03, 0x00, 0x00};
  out.raw(closing, 3);
  b->cp = {2, 0, 0, 1, 0, 250, L + 1, 3, 255, 1, C * R, n, 8, std::max<std::int64_t>(lib.zks_instat_nmv, 1)};
  for (std::int64_t v : b->cp) out.integer(v);
  for (double v : lib.zks_instat_missing) out.number(v, code0);
  for (const auto& area : ap)
    for (std::int64_t v : area) out.integer(v);
  for (std::size_t i = 0; i < 25; ++i) out.line(b->xs[i], b->xs_len[i] - 1);
  out.line(b->p0, 250);
  out.line(b->p1, 250);
  out.line(b->n0, C);

  // 11. The names, in four blocks.
  b->n1.clear();
  std::string block(kNameBlock, ' ');
  block[0] = static_cast<char>(0x80);
  std::size_t pos = 1;
  int written = 0;
  const auto flush = [&] {
    out.line(block, static_cast<std::int64_t>(kNameBlock));
    b->n1 += block;
    ++written;
    block.assign(kNameBlock, ' ');
  };
  {
    std::size_t j = 0;
    for (column* c : cols) {
      if (holds_texts(c->column_type)) continue;
      const auto l = static_cast<std::size_t>(lens[j]);
      if (pos + l >= kNameBlock) {
        flush();
        pos = 0;
      }
      block.replace(pos, l, c->column_name.str().substr(0, l));
      block[pos + l] = static_cast<char>(0x80 + j + 1);
      pos += l + 1;
      ++j;
    }
  }
  if (pos > 1 || written == 0) flush();
  while (written < kNameBlocks) {
    block[0] = static_cast<char>(0x80);
    flush();
  }
  if (written > kNameBlocks) return 0;  // not reached: the names were cut to fit

  // 12. Texts, label slots, constants.
  b->str.assign(10, std::string());
  for (int i = 0; i < 10; ++i) out.line(std::string(80, ' '), 80);
  out.line(b->label, 9 * L * W - 1);
  b->con.assign(10, code0);
  for (int i = 0; i < 10; ++i) out.number(code0, code0);

  // 13. Column data.
  const auto blank_rows = [&](std::int64_t from) {
    for (std::int64_t r = from; r < R; ++r) out.blanks(5);
  };
  for (column* c : cols) {
    if (c->column_type == kFactorColumn) {
      const std::int64_t nlv = c->nlevel_values();
      for (double v : c->cells) {
        if (zks_is_missing(v)) {
          out.number(v, code0);
        } else if (c->nlabels() > kMaxLabels && (v < 1 || v > kMaxLabels)) {
          out.number(code0, code0);
        } else if (nlv > 0 && v > static_cast<double>(nlv)) {
          out.number(code0, code0);
        } else {
          out.number(v, code0);
        }
      }
      blank_rows(c->nvalues());
    } else if (numeric_type(c->column_type)) {
      for (double v : c->cells) out.number(v, code0);
      blank_rows(c->nvalues());
    } else if (!holds_texts(c->column_type)) {
      blank_rows(0);
    }
  }
  for (std::int64_t k = N; k < C; ++k) blank_rows(0);

  // The file, whole or not at all.
  b->node = false;
  lib.instat_extras = b;
  const WholeWrite done = write_whole_file(path, out.bytes.data(), out.bytes.size());
  if (done == WholeWrite::not_opened)
    ctx.message(c_format("Error: In Write INSTAT File - could not open file %.100s\n", path.c_str()));
  return done == WholeWrite::written ? 1 : 0;
}

}  // namespace kavrel::datafiles
