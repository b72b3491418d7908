// Stata datasets built byte by byte for the tests, for releases 103 to 113
// in either byte order: with byte order 1 every multi-byte field is written
// most significant byte first.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kavrel::datafiles::testing {

// Assembles the bytes of a Stata dataset from a plain description. A test fills a dta_build with
// variables, rows and value-label tables, and bytes() lays them out as header, variable
// descriptors, data records and label tables. The release selects a layout through version(),
// which decides the field widths, the type codes and the form of the tables. Numbers pass through
// put() and raw(), which apply the byte order, and fixed-width texts through text().
enum class dta_type { byte, int16, int32, float32, float64, string };

struct dta_var {
  dta_type type = dta_type::float64;
  std::size_t width = 0;  // strings
  std::string name;
  std::string value_labels;
  std::string label;
};

using dta_value = std::variant<double, std::string>;

struct dta_table {
  std::string name;
  std::vector<std::pair<std::int32_t, std::string>> entries;
};

struct dta_build {
  int release = 113;
  int order = 2;  // 1 big-endian, 2 little-endian
  std::string dataset_label = "Plots";
  std::vector<dta_var> vars;
  std::vector<std::vector<dta_value>> rows;
  std::vector<dta_table> tables;
  // A count of 0 or more goes into the header as it stands while the records still follow rows, so
  // the two can disagree.
  std::int32_t declared_rows = -1;  // -1: rows.size()

  // Releases that share a layout get one number: 105 and 106 both give 5. A release not named
  // here, such as 111, falls through to 8, the layout of 113.
  int version() const {
    return release <= 104 ? 3 : release <= 106 ? 5 : release == 108 ? 6 : release == 110 ? 7 : 8;
  }

  // Reversing gives big-endian output only where the host itself is little-endian. Pass one value
  // at a time, as a run of values would also come out in reverse order.
  void raw(std::string& out, const void* p, std::size_t n) const {
    std::string b(static_cast<const char*>(p), n);
    if (order == 1) b = std::string(b.rbegin(), b.rend());
    out += b;
  }
  template <typename T>
  void put(std::string& out, T v) const {
    raw(out, &v, sizeof v);
  }
  // Cuts t to n bytes or fills it up with zeros; a text of n bytes or more gets no closing zero.
  static void text(std::string& out, const std::string& t, std::size_t n) {
    std::string f = t.substr(0, n);
    f.resize(n, '\0');
    out += f;
  }

  std::string bytes() const {
    const int v = version();
    const std::size_t label_field = v <= 5 ? 32 : 81;
    const std::size_t name_field = v >= 7 ? 33 : 9;
    const std::size_t format_field = v == 3 ? 7 : 12;
    std::string out;
    // 0x67 is 103, so the byte equals the release: 113 gives 0x71.
    out += static_cast<char>(release - 103 + 0x67);
    out += static_cast<char>(order);
    out += '\x01';
    out += '\0';
    put(out, static_cast<std::int16_t>(vars.size()));
    put(out, declared_rows >= 0 ? declared_rows : static_cast<std::int32_t>(rows.size()));
    text(out, dataset_label, label_field);
    if (v >= 5) text(out, "14 Dec 2026 10:00", 18);
    for (const dta_var& x : vars) {
      unsigned char t = 0;
      if (v == 8) {
        // Indexed by the enumerator, so both code arrays must keep the order of dta_type. A string
        // of width 6 gets type 6 here and 133 in the older layouts.
        const unsigned char codes[] = {251, 252, 253, 254, 255};
        t = x.type == dta_type::string ? static_cast<unsigned char>(x.width) : codes[static_cast<int>(x.type)];
      } else {
        const char codes[] = {'b', 'i', 'l', 'f', 'd'};
        t = x.type == dta_type::string ? static_cast<unsigned char>(x.width + 127)
                                       : static_cast<unsigned char>(codes[static_cast<int>(x.type)]);
      }
      out += static_cast<char>(t);
    }
    for (const dta_var& x : vars) text(out, x.name, name_field);
    out.append((vars.size() + 1) * 2, '\0');
    for (std::size_t k = 0; k < vars.size(); ++k) text(out, "%9.0g", format_field);
    for (const dta_var& x : vars) text(out, x.value_labels, name_field);
    for (const dta_var& x : vars) text(out, x.label, label_field);
    if (v >= 5) {
      out += '\0';
      if (v <= 6) {
        put(out, std::int16_t{0});
      } else {
        put(out, std::int32_t{0});
      }
    }
    for (const auto& row : rows) {
      // Each row needs a value for every variable, of the matching kind: std::get throws when a
      // string stands where a number is due.
      for (std::size_t k = 0; k < vars.size(); ++k) {
        const dta_var& x = vars[k];
        if (x.type == dta_type::string) {
          text(out, std::get<std::string>(row[k]), x.width);
          continue;
        }
        const double d = std::get<double>(row[k]);
        switch (x.type) {
          case dta_type::byte: out += static_cast<char>(static_cast<std::int8_t>(d)); break;
          case dta_type::int16: put(out, static_cast<std::int16_t>(d)); break;
          case dta_type::int32: put(out, static_cast<std::int32_t>(d)); break;
          case dta_type::float32: put(out, static_cast<float>(d)); break;
          default: put(out, d); break;
        }
      }
    }
    for (const dta_table& t : tables) {
      const auto n = static_cast<std::int32_t>(t.entries.size());
      if (v <= 5) {
        put(out, static_cast<std::int16_t>(n));
        text(out, t.name, 10);
        for (const auto& e : t.entries) put(out, static_cast<std::int16_t>(e.first));
        for (const auto& e : t.entries) text(out, e.second, 8);
      } else {
        std::string txt;
        std::vector<std::int32_t> offsets;
        for (const auto& e : t.entries) {
          offsets.push_back(static_cast<std::int32_t>(txt.size()));
          txt += e.second + '\0';
        }
        // The length leaves out itself and the name field. For "Golden" and "Marris" the offsets
        // are 0 and 7, the text 14 bytes and the length 8 + 16 + 14 = 38.
        put(out, static_cast<std::int32_t>(8 + 8 * n + static_cast<std::int32_t>(txt.size())));
        text(out, t.name, name_field + 3);
        put(out, n);
        put(out, static_cast<std::int32_t>(txt.size()));
        for (std::int32_t o : offsets) put(out, o);
        for (const auto& e : t.entries) put(out, e.first);
        out += txt;
      }
    }
    return out;
  }
};

}  // namespace kavrel::datafiles::testing
