// Result-file opening in four forms, separated lines, and level labels.
//
// opentxtcsv runs once per result file, after the job's base name is known;
// it leaves the file open on its stream (atomic: renamed when closed) and the
// separator with the caller.  The label routines read reord::fllkey,
// facode::inter, facode::trbase, facode::maxfll and alphacommon::factor as
// the data input and the model terms left them, and change nothing there.
#include "report/resultfiles.h"

#include <algorithm>
#include <cstring>

#include "datain/levellists.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "pedigree/identifiers.h"

std::string result_file_name(std::string_view base, std::string_view ext, int32_t form) {
  if (form < 0) return {};
  std::string_view b = kv::rtrim(base);
  // A base that already ends in ".ext" (same case) is not given it twice.
  const std::string dotted = "." + std::string(ext);
  if (b.size() > 4 && b.substr(b.size() - 4) == dotted) b.remove_suffix(4);
  std::string name(b);
  switch (form) {
    case 0: return name + "." + std::string(ext);
    case 1: return name + "_" + std::string(ext) + ".txt";
    case 3: return name + "_" + std::string(ext) + ".tex";
    default: return name + "_" + std::string(ext) + ".csv";
  }
}

bool opentxtcsv(int unit, std::string_view base, std::string_view ext, int32_t form, Separator& sep,
                std::string_view position) {
  if (form < 0) return false;
  const std::string name = result_file_name(base, ext, form);
  switch (form) {
    case 0: sep = "    "; break;
    case 1: sep = "\t   "; break;
    case 3: sep = "& \\\\"; break;
    default: sep = ",   "; break;
  }
  kv::units::OpenOptions opts;
  if (kv::to_upper(kv::trim(position)) == "APPEND") {
    opts.status = kv::units::Status::append;
  } else {
    opts.atomic = true;
  }
  const int status = kv::units::open(unit, name, opts);
  if (status != 0) {
    // The run goes on without this file rather than stopping the report.
    // The store keeps 72 characters, so the reason goes to the listing.
    zkverror("Cannot open result file " + name, errlev::kWarning);
    kv::units::write_line(kv::units::kListing, " Result file " + name + " not written: " +
                                                   kv::units::open_reason(status));
    // A result the job asked for is missing: the run fails at its end.
    kv::units::note_unwritten(name, status);
    return false;
  }
  return true;
}

void gpack(std::string& text, int32_t n, const Separator& sep) {
  const size_t len = std::min(text.size(), static_cast<size_t>(std::max(n, 0)));
  const std::string_view in(text.data(), len);
  std::string out;
  for (const auto& w : kv::words_of(in)) {
    if (!out.empty()) out += sep[1];
    out += w;
  }
  if (!out.empty()) out += std::string(sep.sub(3, 4));
  out.resize(len, ' ');  // never longer: every word was followed by a blank or the end
  text.replace(0, len, out);
}

std::string sep_field(std::string_view field, const Separator& sep) {
  const bool quote = field.find_first_of(std::string{sep[1], ' ', '"'}) != std::string_view::npos;
  if (!quote) return std::string(field);
  std::string r = "\"";
  for (char c : field) {
    if (c == '"') r += '"';
    r += c;
  }
  return r + "\"";
}

std::string separated_line(std::span<const std::string> fields, const Separator& sep) {
  std::string r;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) r += sep[1];
    r += sep_field(fields[i], sep);
  }
  r += sep.sub(3, 4);
  return std::string(kv::rtrim(r));
}

TermDescriptor descriptor(int32_t term) {
  return {facode::inter(1, term), facode::inter(2, term), facode::inter(3, term), facode::inter(4, term)};
}

int32_t levord(kv::IntView map, int64_t k) {
  const uint64_t lo = static_cast<uint32_t>(map(2 * k - 1));
  const uint64_t hi = static_cast<uint32_t>(map(2 * k));
  return static_cast<int32_t>(static_cast<int64_t>((hi << 32) | lo));
}

int32_t nint(double v) { return static_cast<int32_t>(v >= 0 ? v + 0.5 : v - 0.5); }

int32_t resetlevel(int32_t level, const TermDescriptor& d, kv::RealView values) {
  if (d[0] == termkind::kSubset) return nint(values(int64_t{d[1]} + level));
  if (d[0] == termkind::kGrouped) {
    for (int32_t i = 1; i <= d[3]; ++i)
      if (nint(values(int64_t{d[1]} + i)) == level) return i;
    return -1;
  }
  return level;
}

LabelTables job_label_tables(std::span<char> alpha, kv::IntView xik, kv::RealView xk, kv::IntView xi) {
  LabelTables labels;
  labels.alpha = alpha;
  labels.lablength = facode::lablength;
  labels.maxfll = facode::maxfll;
  labels.intlabels = xik;
  labels.values = xk;
  // The identifier table proper (its directory of identities) starts after
  // the pedigree's sorted index of nan entries; workin::idbase counts in
  // the whole workspace, below the blocks that xik leaves out.
  const int64_t table = int64_t{workin::idbase} + std::max(workin::nan, 0);
  labels.identities = workin::idbase > 0 && table < xi.size() ? xi.sub(table + 1, xi.size() - table) : kv::IntView{};
  labels.idcoding = workin::pedalf;
  return labels;
}

std::string_view slot_text(const LabelTables& t, int64_t s) {
  const int64_t at = (s - 1) * t.lablength;
  if (s < 1 || t.lablength <= 0 || at + t.lablength > static_cast<int64_t>(t.alpha.size())) return {};
  return kv::rtrim(levellists::slot(t.alpha, t.lablength, s));
}

void set_slot_text(const LabelTables& t, int64_t s, std::string_view text) {
  const int64_t at = (s - 1) * t.lablength;
  if (s < 1 || t.lablength <= 0 || at + t.lablength > static_cast<int64_t>(t.alpha.size())) return;
  levellists::set_slot(t.alpha, t.lablength, s, text);
}

int64_t integer_identifier(const LabelTables& t, int32_t i) {
  return i >= 1 && i <= t.identities.size() ? t.identities(i) : 0;
}

std::string identifier_text(const LabelTables& t, int32_t i) {
  int32_t len = 0;
  const std::string s = aipstr(t.identities, len, i, t.idcoding);
  return std::string(kv::trim(std::string_view(s).substr(0, static_cast<size_t>(std::max(len, 0)))));
}

void classname(kv::Text<200>& text, int32_t term, int32_t level, const LabelTables& t) {
  int p = text.next_blank(1);
  if (p > 1) {
    text.put(p, ".");
    ++p;
  }
  const TermDescriptor d = descriptor(term);
  const int32_t offset = d[0] == termkind::kAt ? d[3] - 1 : 0;
  auto append = [&](std::string_view s) { text.put(p, s); };
  if (d[0] == termkind::kContrast) {
    append(alphacommon::factor(term).view());
    return;
  }
  const int32_t K = resetlevel(level, d, t.values);
  if (K == -1) {
    append("NA");
    return;
  }
  // The third descriptor item is the term's data column less one; the
  // level-list codes are kept by column.
  const int32_t L = d[2] < 0 ? 0 : facode::trbase(d[2] + 1);
  if (L == 0) {
    // The conditioning level of an at() term is its only level, counted
    // from 1: the offset makes it the factor level it stands for.
    append(kv::ffmt::I0(int64_t{K} + offset));
  } else if (L == -2 || L == -3) {
    append("1");
  } else if (L < 0) {
    if (t.idcoding == 1)
      append(kv::ffmt::I0(integer_identifier(t, level)));
    else
      append(identifier_text(t, level + offset));
  } else {
    const kv::ListKey key(reord::fllkey, L);
    const int64_t first = key.first(), count = key.count(), sort = key.sort();
    if (first < t.maxfll) {
      if (K > count) return;
      const int64_t pos = sort > 1 ? levord(t.intlabels, sort + K + offset) : int64_t{K} + offset;
      const std::string_view s = slot_text(t, first + pos);
      append(s == levellists::kFreeSlot ? "Level_" + kv::ffmt::I0(K) : std::string(s));
    } else {
      int64_t v = t.intlabels(first + K + offset);
      if (v == levellists::kFreeInteger) v = -(int64_t{K} + offset);
      else if (sort > 1) v = t.intlabels(first + levord(t.intlabels, sort + K + offset));
      append(kv::ffmt::I0(v));
    }
  }
}

kv::Text<32> flname(int32_t term, int32_t level, const LabelTables& t, std::span<const int32_t> family) {
  const TermDescriptor d = descriptor(term);
  // The term's third component is its data column less one; the level-list
  // codes are kept by field number.
  const int32_t field = d[2] + 1;
  const int32_t L = field >= 1 ? facode::trbase(field) : 0;
  int64_t r = int64_t{L} - 1;
  if (L >= 1) {
    const kv::ListKey key(reord::fllkey, L);
    if (key.sort() > 0) level = levord(t.intlabels, level + key.sort());
    r = key.first();
  }
  if (d[0] == termkind::kFamily) {
    for (size_t i = 0; i < family.size(); ++i)
      if (family[i] == level) {
        level = static_cast<int32_t>(i + 1);
        break;
      }
  } else if (d[0] == termkind::kSubset) {
    level = nint(t.values(int64_t{d[1]} + level));
  } else if (d[0] == termkind::kGrouped) {
    int32_t found = d[3] < 1 ? 1 : d[3] + 1;
    for (int32_t i = 1; i <= d[3]; ++i)
      if (nint(t.values(int64_t{d[1]} + i)) == level) {
        found = i;
        break;
      }
    level = found;
  }
  const std::string numbered = kv::ffmt::I(level, 12) + kv::ffmt::X(8);
  if (r > t.maxfll) return kv::Text<32>(kv::ffmt::I(t.intlabels(r + level), 12) + kv::ffmt::X(8));
  if (r >= 0) return kv::Text<32>(slot_text(t, r + level));
  if (r == -2) return kv::Text<32>(identifier_text(t, level));
  return kv::Text<32>(numbered);
}
