// The Instat extras block: what an Instat worksheet holds besides its
// columns (title, missing codes, texts, label sets, constants, and the
// layout of the file), kept for the process in the LibraryState.
//
// The Instat reader (datafiles/formats/instat.h) fills a new block and puts
// it in the LibraryState only when its read succeeds; the Instat writer
// leaves in it the description of the file it wrote, with `node` cleared;
// the command-script writer (dmx/script.h) reads it.  The block lives here,
// below both, so that every one of them sees the same record.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kavrel::datafiles {

// What the three missing codes of a worksheet mean: for each code an
// action (0 missing, 1 an ordinary value, 2 replaced by `replacement`), the
// naming word (1), the number of codes in use.  Made by the first read of
// the process; later reads change only what /m asks for.
struct instat_missing_record {
  std::array<std::int64_t, 3> action{0, 1, 1};
  std::int64_t naming = 1;
  std::int64_t count = 0;
  std::array<double, 3> replacement{0.0, 0.0, 0.0};
};

struct instat_extras_block {
  // True from a successful read until an Instat worksheet is written.
  bool node = false;
  std::string title;                      // at most 200 characters
  std::array<std::int64_t, 14> cp{};      // header integers; cp[7] the name blocks read
  std::int64_t nmv = 0;                   // missing codes in use
  std::array<double, 3> m{};              // the codes of the file
  instat_missing_record opts;
  std::array<std::array<std::int64_t, 6>, 5> ap{};  // area table ap[area][field]
  std::array<std::int64_t, 25> xs_len{};
  std::array<std::string, 25> xs;         // descriptor strings, carriage return dropped
  std::string p0, p1, n0, n1;
  std::vector<std::string> str;           // ap[0][0] texts, empty when absent
  std::string label;                      // the label slots, 9 bytes each, ninth byte NUL
  std::vector<std::int64_t> l_length;     // labels per set
  std::vector<double> con;                // the constants
  std::vector<std::vector<double>> x;     // per column slot its values
  std::vector<std::int64_t> x_length;     // per column slot its length

  // Where the slot of label k of set s begins in `label`, or -1 when that
  // slot lies outside the slots read.
  std::int64_t label_offset(std::int64_t s, std::int64_t k) const;
  // Label k of set s (at most 8 characters); empty outside the slots read.
  std::string label_at(std::int64_t s, std::int64_t k) const;
};

// Tests one value against the block's codes and missing-code record (and
// the rule that a value below -1e35 is missing); returns 1 and sets the
// value to `missing` when it is missing, else 0 (a code of action 2 puts
// its replacement in place).
int instat_missing(const instat_extras_block& b, double& value, double missing);

}  // namespace kavrel::datafiles
