// Instat worksheets built byte by byte for the tests, in the layout of the
// format (header block, header integers, missing codes, area table,
// descriptor, pointer and name strings, texts, label sets, constants,
// column slots), written out here independently of the library's writer.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kavrel::datafiles::testing {

using five_bytes = std::array<std::uint8_t, 5>;

// The integer form of a 5-byte number.
inline five_bytes i5(std::int32_t v, std::uint8_t fifth = 0) {
  // The cast makes the shifts of a negative number well defined. The bytes go out lowest first:
  // -9999 is 0xFFFFD8F1, so it becomes F1 D8 FF FF and then the fifth byte.
  const auto u = static_cast<std::uint32_t>(v);
  return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u >> 16),
          static_cast<std::uint8_t>(u >> 24), fifth};
}

// A column slot. It may hold fewer values than the worksheet has rows, as bytes() pads it, but
// must not hold more: the padding length would go negative and turn into a huge size.
struct instat_slot {
  std::string name;  // empty: name length 0
  bool factor = false;
  std::vector<five_bytes> values;
};

struct instat_build {
  std::string title = "Trial";
  std::int32_t nmv = 1;
  std::array<five_bytes, 3> codes{i5(-9999), i5(-9999), i5(-9999)};
  std::int32_t rows = 4;  // rows per slot (area 3, field 1)
  std::vector<instat_slot> slots;
  std::vector<std::vector<std::string>> sets;     // label sets
  // Both numbers count from 0. The pointer strings have room for 125 pairs, two characters to a
  // pair.
  std::vector<std::pair<int, int>> attach;        // (slot, set)
  std::vector<std::string> texts;                 // an empty text is absent
  std::vector<five_bytes> constants;
  std::uint8_t int10_fifth = 0;

  std::string bytes() const {
    const auto C = static_cast<std::int64_t>(slots.size());
    const std::int64_t R = rows;
    const auto L = static_cast<std::int64_t>(sets.size());
    // W is the size of the largest set and is at least 1; smaller sets are padded to it, so that
    // the label area has one stride.
    std::int64_t W = 1;
    for (const auto& s : sets) W = std::max<std::int64_t>(W, static_cast<std::int64_t>(s.size()));
    const auto T = static_cast<std::int64_t>(texts.size());
    const auto K = static_cast<std::int64_t>(constants.size());
    const std::int64_t counts[5] = {T, L, K, C, 0};

    // Descriptor strings, their lengths counting the carriage return.
    std::array<std::int64_t, 25> len{};
    // With three texts the first five lengths are 4, 4, 4, 1, 4; a length of 1 is an empty string,
    // just its carriage return.
    for (int a = 0; a < 2; ++a) {
      const std::int64_t n = counts[a] + 1;
      const std::int64_t l[5] = {n, n, n, 1, n};
      for (int i = 0; i < 5; ++i) len[static_cast<std::size_t>(5 * a + i)] = l[i];
    }
    const std::int64_t k1 = K + 1;
    const std::int64_t area2[5] = {k1, k1, 1, 1, k1};
    const std::int64_t area3[5] = {2 * C + 1, C + 1, C + 1, C + 1, C + 1};
    const std::int64_t area4[5] = {2, 2, 2, 2, 1};
    for (int i = 0; i < 5; ++i) {
      len[static_cast<std::size_t>(10 + i)] = area2[i];
      len[static_cast<std::size_t>(15 + i)] = area3[i];
      len[static_cast<std::size_t>(20 + i)] = area4[i];
    }
    std::array<std::string, 25> xs;
    // The strings are filled without the carriage return that their length counts; it is added
    // when they are joined below.
    for (std::size_t i = 0; i < 25; ++i) xs[i].assign(static_cast<std::size_t>(len[i] - 1), ' ');
    for (std::size_t i = 0; i < texts.size(); ++i)
      if (!texts[i].empty()) xs[0][i] = 'T';
    for (std::size_t s = 0; s < sets.size(); ++s) xs[5][s] = static_cast<char>(sets[s].size() + 32);
    for (std::size_t c = 0; c < slots.size(); ++c) {
      const std::size_t n = slots[c].values.size();
      // The value count is two digits in base 224, each raised by 32 to stay clear of control
      // characters: 300 values give 1 and 76, stored as 33 and 108.
      xs[15][2 * c] = static_cast<char>(n / 224 + 32);
      xs[15][2 * c + 1] = static_cast<char>(n % 224 + 32);
      xs[17][c] = slots[c].factor ? 'F' : 'V';
    }
    std::string strings;
    for (const auto& x : xs) strings += x + '\r';
    std::string p0(250, ' '), p1(250, ' ');
    // Pair k takes characters 2k and 2k+1 of both strings. Slot 2 with set 0 stores 35 in the
    // first and 33 in the second.
    for (std::size_t k = 0; k < attach.size(); ++k) {
      p0[2 * k] = 3;
      p0[2 * k + 1] = static_cast<char>(attach[k].first + 33);
      p1[2 * k] = 1;
      p1[2 * k + 1] = static_cast<char>(attach[k].second + 33);
    }
    strings += p0 + '\r' + p1 + '\r';
    std::string n0;
    for (const auto& s : slots) n0 += static_cast<char>(s.name.size() + 32);
    strings += n0 + '\r';
    std::string names(1, static_cast<char>(0x80));
    // The separator after slot c is 0x81 + c, which reaches 0xFF at the 127th slot; more slots
    // would wrap around.
    for (std::size_t c = 0; c < slots.size(); ++c) names += slots[c].name + static_cast<char>(0x81 + c);
    names.resize(4 * 255, ' ');
    for (int b = 0; b < 4; ++b) strings += names.substr(static_cast<std::size_t>(255 * b), 255) + '\r';

    // Areas.
    const std::int64_t off0 = 350 + static_cast<std::int64_t>(strings.size());
    // The strings start at 350: 115 bytes of header block, 14 integers, 3 codes and 30 area fields
    // of 5 bytes each. After them a text takes 81 bytes, a label 9 and a number 5.
    const std::int64_t off1 = off0 + 81 * T;
    const std::int64_t off2 = off1 + 9 * L * W;
    const std::int64_t off3 = off2 + 5 * K;
    const std::int64_t off4 = off3 + 5 * R * C;
    const std::int64_t ap[5][6] = {{T, 80, off0, 81, 81, 0},
                                   {L, W, off1, 9 * W, 9, L},
                                   {K, 1, off2, 5, 5, 0},
                                   {C, R, off3, 5 * R, 5, C},
                                   {0, R, off4, 5 * R, 5, 0}};

    std::string out = {'\x40', '\x0D'};
    out.resize(11, 'x');
    out += title;
    out.resize(115, ' ');
    const auto put = [&out](const five_bytes& b) { out.append(reinterpret_cast<const char*>(b.data()), 5); };
    const std::int64_t cp[14] = {2, 0, 0, 1, 0, 250, L + 1, 3, 255, 1, C * R, static_cast<std::int64_t>(title.size()), 8, nmv};
    for (int i = 0; i < 14; ++i) put(i5(static_cast<std::int32_t>(cp[i]), i == 10 ? int10_fifth : 0));
    for (const auto& c : codes) put(c);
    for (const auto& area : ap)
      for (std::int64_t v : area) put(i5(static_cast<std::int32_t>(v)));
    out += strings;
    for (const auto& t : texts) {
      // An absent text still fills its 81 bytes, all blank and without a carriage return, so later
      // texts keep their places.
      std::string rec = t.empty() ? std::string() : t + '\r';
      rec.resize(81, ' ');
      out += rec;
    }
    for (const auto& s : sets) {
      for (std::int64_t k = 0; k < W; ++k) {
        std::string slot = k < static_cast<std::int64_t>(s.size()) ? s[static_cast<std::size_t>(k)] : "";
        slot.resize(8, ' ');
        out += slot + '\r';
      }
    }
    for (const auto& c : constants) put(c);
    for (const auto& s : slots) {
      for (const auto& v : s.values) put(v);
      // Short slots are filled with blank bytes up to R numbers, which keeps the next slot at the
      // stride given in the area table.
      out.append(static_cast<std::size_t>(5 * (R - static_cast<std::int64_t>(s.values.size()))), ' ');
    }
    return out;
  }
};

// Offsets of fields of the fixed part of a worksheet.
inline std::size_t header_integer_at(int i) { return 115 + 5 * static_cast<std::size_t>(i); }
// The area table follows the 14 header integers and 3 codes, at 115 + 17 * 5 = 200. Area 3, field
// 2, the offset of the columns, is at 300.
inline std::size_t area_field_at(int area, int field) { return 200 + 5 * static_cast<std::size_t>(6 * area + field); }

}  // namespace kavrel::datafiles::testing
