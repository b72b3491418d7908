// The list qualifiers of a PREDICT statement, read while the scan meets
// them: contrast coefficients, the job's association list, averaging
// weights, !PRESENT lists and their weights, the power back-transformation,
// the !PARALLEL list and the term-inclusion codes.
//
// Before: the statement is counted and its block cleared (zkvprs.cpp).
// After: the statement's fields, block records and pool entries; a failure
// hands the statement to S1, S2 or the skip.
#include <algorithm>
#include <string>
#include <vector>

#include "foundation/blocks/facode.h"
#include "foundation/blocks/workch.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/units.h"
#include "jobparse/pickds.h"
#include "jobparse/readers.h"
#include "predict/parser.h"

namespace kv::predict::detail {

namespace units = kv::units;
namespace ffmt = kv::ffmt;
using facode::inter;

namespace {

// Reads the factor at p with the term parser; false when none can be read.
bool read_factor(int32_t& p, int32_t& code) {
  // The term parser works on a copy of the position, so p stays at the word when nothing can be
  // read. On success the word is blanked and p moves past it.
  int32_t pos = p;
  code = 0;
  if (kv::seam::pickds(code, pos, pickds_mode::kBuild) != 0 || code <= 0 || code > facode::nfact) return false;
  line().blank_range(p, pos);
  p = pos + 1;
  return true;
}

// An entry that stands for another is replaced by the one it refers to. Only one step is taken.
int32_t follow(int32_t t) { return inter(1, t) == pkind::kStandsFor ? inter(3, t) : t; }

}  // namespace

// The pool receives the number of coefficients followed by the coefficients, and contrast() points
// at the number. The free position moves on only after both have been stored, so a failed read
// claims no space.
Flow StatementParse::contrast_list() {
  p = blank_word(p);
  const int32_t at = workin::lpvals;
  int32_t count = 0;
  if (read_values(p, at + 1, kRealPool - 1 - at, 0, count) != 0) return Flow::s1;
  if (!put_real(at, count)) return Flow::s1;
  st().contrast() = at;
  workin::lpvals += count + 1;
  // The remainder keeps the part below kContrast and the addition sets that flag once, so a second
  // contrast list does not add it again.
  st().sedvpv() = st().sedvpv() % sedbit::kContrast + sedbit::kContrast;
  return Flow::go;
}

Flow StatementParse::association_list() {
  Statement first(1);
  int32_t block = first.assoc();
  bool second = false;
  if (block == 0) {
    if (workin::livals + kAssocEntries - 1 > kIntPool) {
      refusal("OUT OF INTEGER SPACE");
      return Flow::skip;
    }
    units::write_line(units::kListing,
                      " Notice: This PREDICT !ASSOC ... request applies to all predictions.");
    block = workin::livals;
    first.assoc() = block;
    workin::livals += kAssocEntries;
    // The block starts with a head word that describes the lists, followed by their base records.
    // A head of 0 means no list has been stored yet.
    for (int32_t i = 0; i < kAssocEntries; ++i) put_int(block + i, 0);
  } else if (n == 1 && workin::ivals(block) < 10) {
    // The head is the size of the newest list plus ten times the size of the one before. A value
    // below 10 therefore means at most one list is held, and statement 1 may still add a second.
    second = true;
  } else {
    // Only statement 1 gives the job's lists: the rest is passed over.
    int32_t e = p + 1;
    while (e <= kLine && line()[e] != '!') ++e;
    line().blank_range(p, e - 1);
    p = e;
    return Flow::go;
  }
  const int32_t held = workin::ivals(block);
  const int32_t n1 = second ? held : 0;
  p = blank_word(p);
  std::vector<int32_t> list;
  for (;;) {
    p = next_nonblank(p);
    if (p > kLine || line()[p] == '!' || trailing_comma(p)) break;
    if (line()[p] == '/') {
      line()[p] = ' ';
      continue;
    }
    item = p;
    int32_t t = 0;
    if (!read_factor(p, t)) return Flow::s1;
    if (facode::nlev(t) != 1 || facode::flevel(t) < 2) return Flow::s1;
    // Both lists share the same block, so the limit applies to their combined length.
    if (n1 + static_cast<int32_t>(list.size()) >= kAssocFactors) return Flow::s1;
    list.push_back(t);
  }
  if (list.size() < 2) {
    pvs(" Error in !ASSOC list. It requires more than 1 member");
    return Flow::s2;
  }
  // In order of increasing levels; with the cross switch a smaller factor
  // after a larger one is taken as nested and stays where it is.
  if (cross == 0) {
    std::stable_sort(list.begin(), list.end(),
                     [](int32_t x, int32_t y) { return facode::flevel(x) < facode::flevel(y); });
  } else {
    // This walk changes no positions. Either message leaves the statement running with the list as
    // it was written.
    for (size_t i = 1; i < list.size(); ++i) {
      if (facode::flevel(list[i]) >= facode::flevel(list[i - 1])) continue;
      const bool named = cross == -1 || cross == list[i];
      if (named && i + 1 < list.size()) {
        const std::string after = entry_name(list[i + 1]);
        pvs(" Levels of " + after + " are assumed nested within combinations of " + after + "." +
            entry_name(list[i]));
      } else {
        pvs(" Failed to process !CROSS .. !ASSOC ...");
        pvs(std::string(10, ' ') + "Maybe !ASSOC factors not in order of increasing size.");
      }
    }
  }
  for (size_t i = 0; i < list.size(); ++i) {
    const int32_t k = base_of(list[i]);
    if (k == 0) {
      workch::errtxt = entry_name(list[i]) + " is not in the model";
      return Flow::s1;
    }
    if (debug_on())
      units::write_line(workin::dvmdlu, " !ASSOCIATE: " + entry_name(list[i]) + ffmt::list(k));
    // The second list follows the first. When the first has 3 members at block + 1 to block + 3,
    // the second begins at block + 4.
    put_int(block + 1 + n1 + static_cast<int32_t>(i), k);
  }
  // Written last, so a factor that is not in the model leaves the earlier head in place. A second
  // list of 2 after a first of 3 stores 2 + 10 * 3 = 32.
  put_int(block, static_cast<int32_t>(list.size()) + 10 * held);
  return Flow::go;
}

// Each factor is read as if it had its own qualifier. The loop writes !AV in front of the next
// factor and goes through the option reader again until the line ends or another qualifier begins.
Flow StatementParse::average_list() {
  for (;;) {
    line().put(p, "!AV");
    const int32_t f = aioptions::option("!AV!av", 3, 0);
    if (f < 1 || f > nfact0) {
      pvs(" Warning: Invalid or missing argument to !Average qualifier");
      return Flow::skip;
    }
    const int32_t t = follow(f);
    const std::string name = entry_name(f);
    const int32_t k = base_of(t);
    if (k == 0) {
      pvs(" Warning: " + pad(name, 20) + " in the PREDICT !Average list");
      pvs(std::string(10, ' ') + "is not a classifying factor in the model");
      return Flow::skip;
    }
    FactorRecord r = rec(k);
    // A non-zero AWTS marks a factor already taken: the pool position of its weights for !AVERAGE,
    // or a negative code for !PRESENT.
    if (r.AWTS() != 0) {
      workch::errtxt = name + " is already in an !AVERAGE, !PRESENT or !VIA lists";
      return Flow::s1;
    }
    int32_t count = 0;
    if (read_values(p, workin::lpvals, kRealPool - workin::lpvals, t, count) != 0) return Flow::s1;
    // AWTS is set even if no weights were read, which records that the factor is averaged. NWTS of
    // 0 then says that none were given.
    r.AWTS() = workin::lpvals;
    r.NWTS() = count;
    workin::lpvals += count;
    // Blanks and commas, then the next averaged factor, or back to the scan.
    for (;;) {
      while (p <= kLine && (line()[p] == ' ' || (line()[p] == ',' && !trailing_comma(p)))) ++p;
      if (p > kLine) return Flow::go;
      if (trailing_comma(p)) {
        line()[p] = ' ';
        if (!continuation()) return Flow::s2;
        p = 1;
        continue;
      }
      break;
    }
    if (line()[p] == '!') return Flow::go;
    // The qualifier and its blank take the four columns before the factor. For a factor at column
    // 20 they fill 16 to 19, while one starting in columns 1 to 4 leaves no room and goes to S1.
    if (p < 5) return Flow::s1;
    p -= 4;
    line().put(p, "!AV ");
  }
}

Flow StatementParse::present_list() {
  // present is both the running place and the list marker. The first list counts up from 0, and a
  // second one restarts at 100, so its factors get codes -101, -102 and so on. A value of 100 or
  // more thus means a second list was already begun.
  if (present >= 100) {
    workch::errtxt = "Third !PRESENT list is not allowed";
    return Flow::s1;
  }
  workch::errtxt = "Failed parsing !PRESENT list.";
  if (present > 0) present = 100;
  line()[p] = '_';
  p = word_end(p);
  for (;;) {
    p = next_nonblank(p);
    if (p > kLine) break;
    if (trailing_comma(p)) {
      line()[p] = ' ';
      if (!continuation()) return Flow::s2;
      p = 1;
      continue;
    }
    if (line()[p] < 'A') break;
    item = p;
    int32_t code = 0;
    int32_t pos = p;
    if (kv::seam::pickds(code, pos, pickds_mode::kBuild) != 0) return Flow::s2;
    // A word that is no known entry ends the list without an error. It is left unblanked in the
    // line, with p still on it.
    if (code <= 0 || code > facode::nfact) break;
    line().blank_range(p, pos);
    p = pos + 1;
    const int32_t t = follow(code);
    const std::string name = entry_name(code);
    const int32_t k = base_of(t);
    bool factor = false;
    if (k > 0) {
      FactorRecord b = base_record(k);
      if (b.LEVS() + b.AWTS() + b.NWTS() > 0)
        for (int32_t q = 1; q <= workin::nfactp && !factor; ++q) {
          // The factor must be found among the model terms, either directly or through an entry
          // with the same third inter value, and be a single factor or of the numbered kind.
          const int32_t e = workin::neword(q);
          const bool same = e == t || (e >= 1 && e <= facode::nfact && inter(3, e) == inter(3, t));
          factor = same && (facode::nlev(e) == 1 || inter(1, t) == pkind::kNumbered);
        }
    }
    if (!factor) {
      pvs(" Warning: " + pad(name, 12) + " is ignored for !PRESENT averaging because");
      pvs(std::string(10, ' ') + "it is not a FACTOR in the model");
      pvs(" in Line: " + std::string(line().sub(1, 48)) + " ...");
      return Flow::skip;
    }
    FactorRecord r = rec(k);
    if (r.AWTS() != 0) {
      workch::errtxt = name + " is already in an !AVERAGE or !PRESENT list";
      return Flow::s1;
    }
    r.NWTS() = 0;
    // The negated code keeps the place in the list. The averaging set-up sorts by it, and codes
    // below -100 select the second count table.
    r.AWTS() = -(present + 1);
    ++present;
    FactorRecord b = base_record(k);
    if (b.AWTS() == 0 && b.NWTS() == 0) pvs(" Note: " + name + " is a covariate. Zero is treated as NOT PRESENT.");
    // When levels were set earlier for this factor, they stand. The read is then offered the end
    // of the pool with no room, and the free position is not moved.
    const int32_t at = r.LEVS() == 0 ? workin::lpvals : kRealPool;
    int32_t count = 0;
    if (read_values(p, at, kRealPool - at, t, count) != 0) return Flow::s1;
    if (r.LEVS() != 0) {
      if (count > 0)
        pvs(" Prediction levels for " + name + " have already been specified. This is ignored.");
      continue;
    }
    if (count == 0) {
      // Levels 1 to n, lent by an earlier statement as for a classify factor.
      bool lent = false;
      const Flow f = simple_levels(k, facode::flevel(t), count, lent);
      if (f != Flow::go) return f;
      r.LEVS() = count;
      // Lent levels already lie in an earlier statement's part of the pool, so no new space is
      // claimed for them.
      if (!lent) workin::lpvals += count;
      continue;
    }
    r.ADDR() = workin::lpvals;
    r.LEVS() = count;
    workin::lpvals += count;
  }
  return Flow::go;
}

Flow StatementParse::present_weights() {
  if (present == 0) {
    pvs(" !PRWTS qualifier must follow !PRESENT qualifier");
    return Flow::skip;
  }
  if (st().prwts() != 0) {
    pvs(" !PRWTS qualifier has already been set");
    return Flow::skip;
  }
  line()[p] = '|';
  p = word_end(p);
  int64_t e = 1;
  for (int32_t k = 1; k <= workin::nfinmd; ++k) {
    // Only first-list factors, with codes -1 to -99, take part. Factors with 3 and 4 requested
    // levels give 12 expected weights. Capping at the pool size keeps the product from
    // overflowing, and the space check below then refuses it.
    const int32_t w = rec(k).AWTS();
    if (w < 0 && w > -100) e = std::min<int64_t>(e * std::max(rec(k).LEVS(), 1), kRealPool);
  }
  if (e <= 1) {
    pvs(" There is a problem with !PRESENT and/or !PRWTS qualifier");
    return Flow::skip;
  }
  const int32_t at = workin::lpvals;
  if (!reals_fit(at, e + 1)) {
    refusal("OUT OF SPACE");
    return Flow::skip;
  }
  int32_t count = 0;
  // A list longer than the pool fails as an unreadable argument.
  if (read_values(p, at + 1, kRealPool - 1 - at, 0, count) != 0) return Flow::s1;
  // With 6 expected and 4 found, slots 5 and 6 are filled with -4, which the !PRESENT averaging
  // recognises as a short list. With too many values nothing is filled, and the surplus lies
  // beyond the claimed space, where later entries may overwrite it.
  if (count != e) {
    pvs(" Expected" + ffmt::I(e, 4) + " values after !PRWTS qualifier but found" + ffmt::I(count, 4));
    for (int64_t i = count + 1; i <= e; ++i) put_real(at + i, -count);
  }
  put_real(at, static_cast<double>(e));
  // Unlike contrast(), this points at the first weight and not at the number before it. Readers
  // fetch the number from the slot at prwts() - 1.
  st().prwts() = at + 1;
  workin::lpvals += static_cast<int32_t>(e) + 1;
  return Flow::go;
}

Flow StatementParse::power() {
  workdp::powerexp = dpoptn("!PO!po", 3, kv::kMissing);
  // The qualifier is put back so that the second call can find it and read the offset. Both values
  // are held once for the job, not per statement.
  line().put(p, "!PO");
  workdp::poweroff = dpoptn("!PO!po", 3, 0.0);
  line().blank_range(p, p + 2);
  return Flow::go;
}

Flow StatementParse::parallel_list() {
  p = blank_word(p);
  int32_t found = 0;
  for (;;) {
    p = next_nonblank(p);
    if (p > kLine || line()[p] == '!' || line()[p] < 'A') break;
    item = p;
    int32_t t = 0;
    if (!read_factor(p, t)) return Flow::s1;
    const int32_t k = base_of(follow(t));
    if (k == 0) continue;
    ++found;
    // The first factor found in the model gets 1 and leads the list, and later ones get -1. Names
    // without a base record are passed over. If none remains, parallel() becomes -1, which still
    // differs from a statement that has no such qualifier.
    rec(k).PARL() = found == 1 ? 1 : -1;
    if (found == 1) st().parallel() = k;
  }
  if (found == 0) st().parallel() = -1;
  return Flow::go;
}

// One code per model term is kept in the integer pool: 1 to use, -1 to ignore, 0 for not
// mentioned. For three terms with the second one named, !ONLY gives -1, 1, -1 and !EXCEPT gives 1,
// -1, 1. Further qualifiers in the same statement reuse the block, and !ONLY or !EXCEPT resets
// whatever was set before.
Flow StatementParse::inclusion_list() {
  Statement s = st();
  const char kind = line()[p + 1];
  if (s.ignore() == 0) {
    if (workin::livals + workin::nfactp - 1 > kIntPool) {
      refusal("OUT OF INTEGER SPACE");
      remove_added_entries();
      return Flow::skip;
    }
    s.ignore() = workin::livals;
    for (int32_t q = 0; q < workin::nfactp; ++q) put_int(workin::livals + q, 0);
    workin::livals += workin::nfactp;
  }
  const int32_t block = s.ignore();
  int32_t code = kind == 'I' ? -1 : 1;
  if (kind == 'O')
    for (int32_t q = 0; q < workin::nfactp; ++q) put_int(block + q, -1);
  if (kind == 'E') {
    for (int32_t q = 0; q < workin::nfactp; ++q) put_int(block + q, 1);
    code = -1;
  }
  p = blank_word(p);
  for (int32_t i = p; i <= kLine; ++i)
    if (line()[i] == ':') line()[i] = '.';
  for (;;) {
    p = next_nonblank(p);
    if (p > kLine || line()[p] == '!') break;
    item = p;
    int32_t t = 0;
    if (!read_factor(p, t)) return Flow::s1;
    int32_t own = 0;
    bool part = false;
    for (int32_t q = 1; q <= workin::nfactp && own == 0; ++q) {
      if (workin::neword(q) != t) continue;
      // A term counts as a model term of its own only when its membership is 0 or lies beyond the
      // membership table. Otherwise it was found only as part of another term, which changes the
      // wording of the warning.
      const int32_t m = q <= a.membership.size() ? a.membership(q) : 0;
      if (m == 0)
        own = q;
      else
        part = true;
    }
    if (own > 0) {
      put_int(block + own - 1, code);
      continue;
    }
    const std::string name = entry_name(t);
    pvs(" Warning: " + name + " in the PREDICT !IGNORE/!USE/!ONLY/!EXCEPT list");
    if (part) {
      pvs(std::string(10, ' ') + "is not a model term in the model" + " although it is part of one.");
    } else {
      pvs(std::string(10, ' ') + "is not a model term in the model" + ". Model terms are:");
      for (int32_t q = 1; q <= workin::nfactp; ++q) pvs(std::string(10, ' ') + entry_name(workin::neword(q)));
    }
    return Flow::skip;
  }
  return Flow::go;
}

}  // namespace kv::predict::detail
