// Writing and reading the parameter tables (.tsv, .msv, .esv).
//
// Before: the structure table, parameter vector, type codes and RP vectors
// are complete (job set-up), or an iteration has updated the parameters
// (analysis driver, mode 3).  After: a written table under its own name
// (renamed into place when whole), or the values, codes and relationships
// read back into facode::gammas, facode::rgmstr and the RP vectors.
#include "varstruct/tsvio.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "varstruct/paramlines.h"

namespace {

namespace units = kv::units;
namespace ffmt = kv::ffmt;
using paramlines::free_items;

constexpr int kStream = units::kParamTable;
// A value is taken only when it moved by more than this (single precision).
constexpr double kValueTolerance = static_cast<double>(1e-6f);

struct WalkItem {
  int32_t p = 0;
  std::string label;
};

// The state of one call, shared by the walk and the per-line routine.
struct Table {
  explicit Table(TsvioArgs& args) : a(args) {}
  TsvioArgs& a;
  bool writing = false;
  bool esv = false;
  std::string file;            // the name opened
  int32_t start_mode = 0;      // *ngmcon at entry
  bool negative_group = false;
  bool relations_changed = false;
  int32_t code_changes = 0;
  std::string last_line;       // the last line read
  std::string label_read;      // its label
  bool error = false;          // an Error was stored on the way
};

std::string trimmed(std::string_view s) { return std::string(kv::rtrim(s)); }
std::string term_name(int32_t t) { return trimmed(alphacommon::factor(t).view()); }

// The walk: random terms, section variances, structure records (the same
// order for writing and reading).
std::vector<WalkItem> parameter_walk(Table& t) {
  TsvioArgs& a = t.a;
  std::vector<WalkItem> walk;
  for (int32_t i = 1; i <= a.nfactp; ++i) {
    const int32_t p = a.termpar(i);
    if (p >= 1 && p <= a.n) walk.push_back({p, term_name(a.neword(i))});
  }
  if (!t.esv)
    for (int32_t k = 1; k <= a.nsect; ++k) {
      const int32_t p = a.secttab(3 * (k - 1) + 2);
      if (p >= 1 && p <= a.n) walk.push_back({p, "Variance " + ffmt::I0(k)});
    }
  for (int32_t r = 1; r <= a.nstruc; ++r) {
    kv::StructEntry e(a.structab, r, a.lstruc);
    if (e.npar() == 0) continue;
    const int32_t f = e.first();
    // A fixed identity in record 2 is not the user's to edit.
    if (r == 2 && e.model() == vmodel::kUs && f >= 1 && f + 2 <= a.n && facode::gammas(f) == 1.0 &&
        facode::gammas(f + 1) == 0.0 && facode::gammas(f + 2) == 1.0 && facode::rgmstr(f) == 4 &&
        facode::rgmstr(f + 1) == 4 && facode::rgmstr(f + 2) == 4)
      continue;
    if (a.mode == tsvmode::kReadMsv && e.model() >= vmodel::kFa) e.fatype() = 1;
    for (int32_t p = std::max(f, 1); p <= std::min(f + e.npar() - 1, a.n); ++p) {
      const int32_t j = p - f + 1;
      std::string label;
      if (e.sterm() > 0 && e.cterm() > 0)
        label = term_name(e.sterm()) + ";" + term_name(e.cterm()) + "_" + ffmt::I0(j);
      else if (t.esv)
        label = "units.us_" + ffmt::I0(j);
      else
        label = "STRUCTURE_" + ffmt::I0(r) + "_" + ffmt::I0(j);
      walk.push_back({p, label});
    }
  }
  return walk;
}

// ---- Writing ----------------------------------------------------------------

void write_head(const Table& t) {
  const bool tsv = t.a.mode == tsvmode::kWriteTsv;
  const std::string x = tsv ? "tsv" : "msv";
  const int c = tsv ? 2 : 3;
  units::write_line(kStream, "# This ." + x + " file is a mechanism for resetting initial parameter values");
  units::write_line(kStream, "# by changing the values here and rerunning the job with !CONTINUE" + ffmt::I(c, 2) + ".");
  units::write_line(kStream, "# You may not change values in the first 3 fields");
  units::write_line(kStream, "#                    or RP fields where RP_GN is negative.");
  units::write_line(kStream, "#");
  units::write_line(kStream, "# Fields are:");
  units::write_line(kStream, "# GN, Term, Type, PSpace, Initial_value, RP_GN, RP_scale.");
  units::write_line(kStream, "#");
}

void write_tail() {
  for (const char* l :
       {"#", "# Valid values for Pspace are F, P, U and maybe Z.", "#",
        "# RP_GN and RP_scale define simple parameter relationships;",
        "# RP_GN links related parameters by the first GN number;",
        "# RP_scale must be 1.0 for the first parameter in the set and",
        "# otherwise specifies the size relative to the first parameter.",
        "# Multivalue RP_scale parameters may not be altered here.", "#",
        "# Notice that this file is overwritten if not being read."})
    units::write_line(kStream, l);
}

void write_parameter(Table& t, const WalkItem& w) {
  TsvioArgs& a = t.a;
  const int32_t p = w.p;
  if (a.gamtype(p) < 1) a.gamtype(p) = 1;
  std::string line = ffmt::I(p, 4) + ", \"" + w.label + "\", " + paramlines::type_letter(a.gamtype(p)) + ", " +
                     paramlines::code_letter(facode::rgmstr(p)) + ", " + ffmt::G(facode::gammas(p), 16, 8) + ", ";
  const int32_t rp = a.rpgn(p);
  int32_t m_mode = 0;
  if (rp > 0) m_mode = *a.ngmcon;
  if (rp < 0) m_mode = static_cast<int32_t>(a.rpscale(a.n + 1));
  if (m_mode == 0) {
    line += ffmt::I(p, 4) + ", " + ffmt::I(1, 4);
  } else if (m_mode == 1) {
    line += ffmt::I(rp, 4) + ", " + ffmt::F(a.rpscale(p), 8, 4);
  } else {
    const int32_t m = std::min(m_mode / 1000, 100);
    int32_t c = 0;
    for (int32_t i = 1; i <= p; ++i)
      if (a.rpgn(i) == rp) ++c;
    const int64_t s = a.n + 2 + static_cast<int64_t>(m) * (c - 1);
    line += ffmt::I(rp, 4) + ", ";
    for (int64_t k = s; k <= s + m - 1 && k <= a.rpscale.size(); ++k) line += ffmt::F(a.rpscale(k), 8, 4);
  }
  units::write_line(kStream, line);
}

// ---- Reading ----------------------------------------------------------------

// The next line of the table, wrapping once to its start at the end.
int read_wrapping(std::string& line) {
  int st = paramlines::next_data_line(kStream, line);
  if (st < 0) {
    units::rewind(kStream);
    st = paramlines::next_data_line(kStream, line);
  }
  return st;
}

struct LineItems {
  int32_t gn = 0;
  std::string label;
  char type = ' ';
  char code = ' ';
  double value = 0.0;
  int32_t rp = 0;
  double scale = 0.0;
};

// The items of a .tsv/.msv line (esv false) or an .esv line.
bool parse_line(const std::string& line, bool esv, LineItems& li) {
  const std::vector<std::string> it = free_items(line);
  const size_t need = esv ? 5 : 7;
  if (it.size() < need) return false;
  const size_t lab = esv ? 0 : 1;
  const size_t gn = esv ? 1 : 0;
  li.label = kv::rtrim(it[lab]);
  if (!paramlines::int_item(it[gn], li.gn)) return false;
  li.type = it[2].empty() ? ' ' : it[2][0];
  li.code = it[3].empty() ? ' ' : it[3][0];
  if (!kv::free_real(it[4], li.value)) return false;
  if (esv) {
    li.rp = 0;
    li.scale = 1.0;
    for (char& c : li.label)
      if (c == '|') c = ',';
    return true;
  }
  return paramlines::int_item(it[5], li.rp) && kv::free_real(it[6], li.scale);
}

void both(const std::string& text) {
  units::write_line(units::kListing, text);
  units::write_line(units::kScreen, text);
}

// Reads the line of parameter p with its expected label L: 0 taken, 1 the
// line is not p's, 2 no line could be read.
int32_t readtsv(Table& t, const WalkItem& w) {
  TsvioArgs& a = t.a;
  const int32_t p = w.p;
  LineItems li;
  bool found = false;
  if (!t.esv) {
    if (read_wrapping(t.last_line) != 0) return 2;
    if (!parse_line(t.last_line, false, li)) return 2;
    found = li.gn == p && li.label == w.label;
  } else {
    // Search from the current position, wrapping, for the label.
    const bool units_us = w.label.rfind("units.us_", 0) == 0;
    for (int32_t tries = 0; tries < std::max(a.n, 1) && !found; ++tries) {
      if (read_wrapping(t.last_line) != 0) return 2;
      if (!parse_line(t.last_line, true, li)) continue;  // an unreadable line never matches
      if (units_us && li.label.rfind("units.us(", 0) == 0) {
        li.label = w.label;
        found = true;
      } else {
        found = li.label == w.label;
      }
    }
    if (!found) parse_line(t.last_line, true, li);
  }
  t.label_read = li.label;
  if (!found) {
    both(" TSV/MSV error: Expecting parameter " + ffmt::I0(p) + " labelled " + w.label + ". Found " +
         t.last_line.substr(0, 30));
    return 1;
  }
  if (li.rp < 0 && t.start_mode == 0) t.negative_group = true;

  bool changed = false;
  // Constraint letter: the same letters as written.
  const int32_t code = paramlines::letter_code(li.code);
  if (code != facode::rgmstr(p) % 10) {
    ++t.code_changes;
    changed = true;
    if (code > 0) facode::rgmstr(p) = code;
  }
  if (std::fabs(li.value - facode::gammas(p)) > kValueTolerance) {
    facode::gammas(p) = li.value;
    changed = true;
  }
  if (li.rp < 1) {
    if (a.rpgn(p) > 0 && a.rpgn(p) != li.rp) {
      a.rpgn(p) = 0;
      a.rpscale(p) = 0.0;
      t.relations_changed = changed = true;
    }
  } else {
    if (*a.ngmcon == 0) {
      if (t.negative_group) {
        zkverror("Failed parsing .tsv " + std::string(kv::Text<96>(w.label).view()), errlev::kError);
        t.error = true;
      } else {
        *a.ngmcon = 1;
      }
    }
    const double scale = li.scale == 0.0 ? 1.0 : li.scale;
    if (a.rpscale(p) != scale) changed = true;
    a.rpscale(p) = scale;
    if (li.rp != a.rpgn(p)) t.relations_changed = changed = true;
    a.rpgn(p) = li.rp;
  }
  if (changed && a.dvmdlu == units::kLog)
    units::write_line(units::kLog, " TSV line: " + t.last_line + " processed");
  return 0;
}

// Relationship sets after a change: a set of one is dissolved, links must
// point back to the first parameter of their set.
bool check_relationships(TsvioArgs& a) {
  bool ok = true;
  for (int32_t i = 1; i <= a.n; ++i) {
    const int32_t g = a.rpgn(i);
    if (g == i) {
      bool others = false;
      for (int32_t j = 1; j <= a.n && !others; ++j) others = j != i && a.rpgn(j) == i;
      if (others) {
        a.rpscale(i) = 1.0;
      } else {
        a.rpgn(i) = 0;
        a.rpscale(i) = 0.0;
      }
    } else if (g > i || (g > 0 && a.rpgn(g) != g)) {
      zkverror("Errors in Gamma Constraints in .tsv/.msv file", errlev::kError);
      units::write_line(units::kListing, " Fault in Gamma Constraint for parameter " + ffmt::I0(i));
      units::write_line(units::kListing, "Relationships must be defined relative to parameter " + ffmt::I0(g));
      ok = false;
    }
  }
  return ok;
}

// The file to read: helpfl without its extension, then the table's own.
std::string reading_name(int32_t mode, bool& esv) {
  std::string name = trimmed(alphacommon::helpfl.view());
  std::string shortened = name;
  if (name.size() >= 2 && name.substr(name.size() - 2) == "sv")
    shortened = name.substr(0, name.size() >= 4 ? name.size() - 4 : 0);
  esv = (name + " ").substr(shortened.size(), 5) == ".esv ";
  if (mode == tsvmode::kReadTsv) return shortened + ".tsv";
  return shortened + (esv ? ".esv" : ".msv");
}

}  // namespace

int32_t tsvio(TsvioArgs& a) {
  Table t(a);
  t.writing = a.mode == tsvmode::kWriteTsv || a.mode == tsvmode::kWriteMsv;
  t.start_mode = *a.ngmcon;
  int32_t status = 0;

  // Opening: a written table goes to a temporary name, renamed when whole.
  units::OpenOptions opts;
  if (t.writing) {
    t.file = trimmed(alphacommon::ylabel.view()) + (a.mode == tsvmode::kWriteTsv ? ".tsv" : ".msv");
    opts.atomic = true;
  } else {
    t.file = reading_name(a.mode, t.esv);
    opts.status = units::Status::old;
    opts.readonly = true;
  }
  if (const int st = units::open(kStream, t.file, opts); st != 0) {
    zkverror("Cannot open parameter file " + t.file, errlev::kError);
    units::write_line(units::kListing, " Error: Cannot open parameter file " + t.file + ": " + units::open_reason(st));
    return 1;
  }
  if (t.writing) write_head(t);

  // The walk; a line that fails ends it.
  const std::vector<WalkItem> walk = parameter_walk(t);
  int32_t result = 0;
  const WalkItem* failed = nullptr;
  for (const WalkItem& w : walk) {
    if (t.writing) {
      write_parameter(t, w);
      continue;
    }
    result = readtsv(t, w);
    if (result != 0) {
      failed = &w;
      break;
    }
  }

  // Finishing.
  if (failed == nullptr) {
    if (t.writing) {
      write_tail();
    } else {
      both(" Notice: Restart values taken from " + t.file);
      if (t.code_changes > 0)
        units::write_line(units::kListing,
                          ffmt::X(9) + "and " + ffmt::I0(t.code_changes) + " parameter constraint codes were changed.");
    }
  } else {
    if (result == 1) both(" Error: Invalid .tsv/.msv file line: " + trimmed(t.last_line));
    both(" Error: Failed to parse .tsv/.msv file " + t.file);
    both(" Faulty line? " + trimmed(t.label_read) + " cf " + trimmed(failed->label));
    zkverror("Failed to parse .tsv/.msv file " + t.file, errlev::kError);
    status = 1;
  }
  if ((t.negative_group || t.start_mode == -1) && *a.ngmcon == 1) {
    zkverror("Illegal modifed .tsv/.rsv file; VCM constraints present.", errlev::kError);
    status = 1;
  }
  units::close(kStream);
  if (t.relations_changed && !check_relationships(a)) status = 1;
  if (t.error) status = 1;
  return status;
}
