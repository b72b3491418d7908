// The data distribution summary (.kvs).  One pass over the stored records
// fills fixed counter blocks chosen beforehand (76 per variate column: the
// count of values and 75 histogram bins; flevel + 1 per factor field) and
// the pair sums of every two variate columns; the report then reads only
// those.
#include "datain/kvsfile.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "datain/recordstore.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/text.h"
#include "foundation/units.h"

namespace units = kv::units;
using kv::ffmt::F;
using kv::ffmt::G;
using kv::ffmt::I;
using kv::ffmt::X;

namespace {

constexpr int kBins = 75;
constexpr int kBlock = kBins + 1;  // slot 0 counts the values, slots 1..75 the bins
// Equal to the width of one pair_item, 10 for the correlation plus 6 for the count, so each name
// stands over its own pair; change them together.
constexpr int kLabel = 16;         // width of a variate's name in the correlation headings
// Used by write_items(); column() groups its correlations with a literal 5 of its own.
constexpr int kPerLine = 5;        // (correlation, count) pairs per line

// What the counter assignment gave one data column.
struct Column {
  int kind = 0;        // 0 not summarised, -1 variate, +1 factor
  int32_t var = 0;     // variate number
  int64_t block = 0;   // first counter of its block (0-based)
  int32_t size = 0;    // factor: number of levels
  double scale = 1.0;  // value -> bin factor
};

// The sums of one pair of variates (J, K), J >= K, and once formed their
// correlation and corrected sums.
struct Pair {
  // sk and skk belong to the lower-numbered variate K, sj and sjj to J. form() overwrites skk, sjk
  // and sjj with corrected sums, so nothing may be added to a pair after that.
  double n = 0, sk = 0, skk = 0, sj = 0, sjk = 0, sjj = 0;
  double r = 0;
  bool formed = false;
};

struct Stats {
  double min = 0, mean = 0, max = 0;
};

// Each data column owns four consecutive entries, of which the first three are read: column 1 uses
// entries 1 to 3, column 3 uses 9 to 11.
Stats stats_of(int32_t k) {
  const int64_t b = 4 * static_cast<int64_t>(k - 1);
  return {smllcm::gcvlabequivsummry(b + 1), smllcm::gcvlabequivsummry(b + 2), smllcm::gcvlabequivsummry(b + 3)};
}

// The histogram scale of a column: sigma * range ends between 37 and 75,
// unless the range is below 0.0001 (then 1).
double scale_rule(double range) {
  // Single-precision 0.1 widened to double is slightly more than 0.1, so writing plain 0.1 here
  // could move values across bin edges.
  const double tenth = static_cast<double>(0.1f);
  double sigma = 1.0;
  // The window from 37 to 75 spans more than a factor of two, so neither halving nor doubling can
  // jump over it and the loop settles. A range of 10 gives products 10, 20, 40 and returns 4; a
  // range of 1000 gives 100, then 50, and returns about 0.05.
  for (;;) {
    while (sigma * range > 500.0) sigma *= tenth;
    const double p = sigma * range;
    if (p > 75.0) {
      sigma *= 0.5;
      continue;
    }
    // Without this exit a zero range would loop for ever, since no multiplier changes the product.
    if (p < 0.0001) return sigma;
    if (p < 5.0) {
      sigma *= 10.0;
      continue;
    }
    if (p < 37.0) {
      sigma *= 2.0;
      continue;
    }
    return sigma;
  }
}

bool summarised(int32_t t) { return facode::nlev(t) != 0 && facode::inter(1, t) >= 0; }
std::string name_of(int32_t t) { return std::string(kv::rtrim(alphacommon::factor(t).view())); }
int32_t first_column(int32_t t) { return facode::inter(3, t) + 1; }

// Pads with blanks or cuts, so the result has exactly w characters.
std::string fixed(std::string s, size_t w) {
  s.resize(w, ' ');
  return s;
}

// Holds the counters and sums of one report. The order in run() matters: assign() sizes the
// blocks, pass() fills them, and report() corrects pair sums in place, so no record can be added
// once reporting has begun.
class Summary {
 public:
  Summary(kv::RealView x, kv::IntView xi, kv::IntView zeros) : x_(x), xi_(xi), zeros_(zeros) {}

  void run() {
    assign();
    pass();
    for (int32_t t = 1; t <= facode::nfact; ++t)
      if (summarised(t)) report(t);
  }

 private:
  kv::RealView x_;
  kv::IntView xi_;
  kv::IntView zeros_;
  // Copied when the object is made, so reord::lbin must be set before that.
  int32_t lbin_ = reord::lbin;
  std::vector<Column> col_;            // by data column, 1-based
  std::vector<int64_t> count_;         // counter area
  std::vector<std::string> label_;     // by variate number, 1-based
  std::vector<int32_t> var_col_;       // data column of each variate number
  std::vector<Pair> pair_;             // by J(J-1)/2 + K

  bool in_record(int32_t k) const { return k >= 1 && k <= lbin_; }
  // A column past the end of the zero counts is taken to have none.
  int32_t zeros(int32_t k) const { return k <= zeros_.size() ? zeros_(k) : 0; }
  // The two variate numbers may come in either order: (3,2) and (2,3) both give 3*2/2 + 2 = 5. The
  // reference is to shared sums, not a copy.
  Pair& pair(int32_t a, int32_t b) {
    const int64_t j = std::max(a, b), k = std::min(a, b);
    return pair_[static_cast<size_t>(j * (j - 1) / 2 + k)];
  }

  // Counter assignment: the fields in table order until one reads a column
  // that already has counters (the model terms that follow the data fields).
  void assign() {
    col_.assign(static_cast<size_t>(std::max(lbin_, 0) + 1), Column{});
    label_.assign(1, std::string());
    var_col_.assign(1, 0);
    int64_t s = 0;
    for (int32_t t = 1; t <= facode::nfact; ++t) {
      if (!summarised(t)) continue;
      const int32_t c = first_column(t);
      if (!in_record(c)) continue;
      if (col_[c].kind != 0) break;
      const int32_t nlev = facode::nlev(t);
      // Equal nlev and flevel mark a variate, with one block per column; anything else is a factor
      // coded in its first column. report() repeats this test, so the two must stay alike.
      if (nlev == facode::flevel(t)) {
        for (int32_t i = 1; i <= nlev; ++i) {
          const int32_t k = c + i - 1;
          if (!in_record(k)) break;
          Column& m = col_[k];
          m.kind = -1;
          // The label is pushed further down, so the size is still the number of this new variate:
          // 1 for the first, because slot 0 holds a placeholder. Pushing earlier would shift the
          // numbers.
          m.var = static_cast<int32_t>(label_.size());
          m.block = s;
          s += kBlock;
          const Stats st = stats_of(k);
          // Where zeros were counted the scale comes from the maximum alone, otherwise from the
          // spread between minimum and maximum.
          m.scale = scale_rule(zeros(k) > 0 ? st.max : st.max - st.min);
          // One label per variate column, so that the names over each group of
          // correlations always belong to the columns the group shows.
          std::string lab = name_of(t);
          if (nlev > 1) {
            const std::string suffix = "[" + std::to_string(i) + "]";
            // The name is shortened, not the suffix, so columns of one field stay distinguishable:
            // "[12]" leaves 12 characters for the name.
            lab = lab.substr(0, kLabel - std::min<size_t>(suffix.size(), kLabel)) + suffix;
          }
          label_.push_back(fixed(lab, kLabel));
          var_col_.push_back(k);
        }
      } else {
        Column& m = col_[c];
        m.kind = 1;
        m.block = s;
        m.size = std::max(facode::flevel(t), 0);
        // One extra counter, because code 0 has its own slot ahead of levels 1 to size.
        s += m.size + 1;
      }
    }
    count_.assign(static_cast<size_t>(s), 0);
    const int64_t v = static_cast<int64_t>(label_.size()) - 1;
    // Room for every pair including each variate with itself, plus the unused slot 0: three
    // variates need 3*4/2 + 1 = 7 entries, the last being pair (3,3) at index 6.
    pair_.assign(static_cast<size_t>(v * (v + 1) / 2 + 1), Pair{});
  }

  void pass() {
    std::vector<double> buf(static_cast<size_t>(std::max(lbin_, 1)));
    kv::RealView b(buf.data(), static_cast<int64_t>(buf.size()));
    std::vector<int32_t> present;  // variate columns of the record with a value
    for (int32_t n = 1; n <= workin::nrow; ++n) {
      rstore(x_, xi_, b, -n);
      present.clear();
      for (int32_t k = 1; k <= lbin_; ++k) {
        const double v = b(k);
        // Missing values are skipped column by column, so a pair's sums cover the records where
        // both variates are present and its n can be below either variate's own count.
        if (v == kv::kMissing || std::isnan(v)) continue;
        const Column& m = col_[k];
        if (m.kind < 0) {
          present.push_back(k);
          // The column was pushed just before, so it also pairs with itself; column() takes its
          // count and standard deviation from that pair. Since present holds the columns up to k,
          // each pair gets one addition per record.
          for (const int32_t u : present) add_pair(m.var, col_[u].var, v, b(u));
          ++count_[m.block];
          // Values beyond the 75 bins (a scale chosen from the largest value
          // alone) are counted in the last bin.
          const double bin = (v - stats_of(k).min) * m.scale + static_cast<double>(1.1f);
          // The 1.1 makes the minimum fall in bin 1, with 0.1 as a margin against rounding. With
          // scale 4, a value 2.5 above the minimum gives 11.1 and bin 11. A value well below the
          // minimum, such as an ignored zero, is in slot 0's count but in no bin.
          if (bin >= 1.0) ++count_[m.block + static_cast<int64_t>(std::min(bin, static_cast<double>(kBins)))];
        } else if (m.kind > 0 && v >= 0.0) {
          // A code beyond the field's levels is left out rather than counted
          // in the block of another field.
          const double code = std::trunc(v);
          if (code <= m.size) ++count_[m.block + static_cast<int64_t>(code)];
        }
      }
    }
  }

  // x belongs to variate a, y to variate b.
  void add_pair(int32_t a, int32_t b, double x, double y) {
    Pair& p = pair(a, b);
    // Keeps the sj side with the higher-numbered variate, as pair() indexes it, whichever way the
    // arguments came.
    const double xj = a >= b ? x : y, xk = a >= b ? y : x;
    p.n += 1;
    p.sk += xk;
    p.skk += xk * xk;
    p.sj += xj;
    p.sjk += xj * xk;
    p.sjj += xj * xj;
  }

  void form(int32_t j, int32_t k) {
    Pair& p = pair(j, k);
    // Correcting twice would subtract the means again, and both column() and variate() ask for the
    // same pairs.
    if (p.formed) return;
    p.formed = true;
    p.r = 0;
    if (p.n > 1) {
      // For K = 2, 4, 6 and J = 1, 2, 3 the corrected sums are 56 - 48 = 8, 28 - 24 = 4 and 14 -
      // 12 = 2, so r = 4 / sqrt(16) = 1.
      p.skk = p.skk - (p.sk / p.n) * p.sk;
      p.sjk = p.sjk - (p.sk / p.n) * p.sj;
      p.sjj = p.sjj - (p.sj / p.n) * p.sj;
      // A variate with almost no spread leaves r at 0 instead of dividing by nearly nothing.
      if (p.skk > 1e-12 && p.sjj > 1e-12) p.r = p.sjk / std::sqrt(p.skk * p.sjj);
    }
  }

  static std::string pair_item(double r, double n) { return F(r, 10, 5) + I(std::llround(n), 6); }

  void report(int32_t t) {
    const std::string name = name_of(t);
    const int32_t c = first_column(t);
    if (!in_record(c)) return;
    const Stats st = stats_of(c);
    // Equal minimum and maximum in the first column end the report here, for factors and variates
    // alike, before any histogram or table.
    if (st.min == st.max) {
      units::write_line(units::kKvs, "");
      if (zeros(c) == 0) {
        units::write_line(units::kKvs, " ------> " + name + " has constant value" + G(st.mean, 12, 5));
      } else {
        units::write_line(units::kKvs, " ------> " + name + " has constant value" + G(st.min, 12, 5));
        units::write_line(units::kKvs, X(30) + "except for" + I(zeros(c), 7) + " zeros giving a mean of" +
                                           G(st.mean, 12, 5));
      }
      return;
    }
    if (facode::nlev(t) == facode::flevel(t)) {
      variate(t, name, c);
    } else if (col_[c].kind > 0) {
      factor(t, name, col_[c]);
    }
  }

  void variate(int32_t t, const std::string& name, int32_t c) {
    const int32_t nlev = facode::nlev(t);
    units::write_line(units::kKvs, "");
    units::write_line(units::kKvs, " ------> " + name);
    // Without variate counters for the first column there is nothing to print beyond the heading.
    if (col_[c].kind >= 0) return;
    for (int32_t i = 1; i <= nlev; ++i) {
      const int32_t k = c + i - 1;
      if (in_record(k) && col_[k].kind < 0) column(t, name, k, nlev == 1);
      if (i < nlev) {
        units::write_line(units::kKvs, "");
        units::write_line(units::kKvs, " ------> " + name + " [" + I(i + 1, 3) + "]");
      }
    }
    if (nlev < 2) return;
    units::write_line(units::kKvs, "");
    units::write_line(units::kKvs, " Correlations and counts among columns of " + name);
    // Writes a lower triangle: row i holds the pairs with columns 1 to i - 1, then the closing
    // entry for the column itself.
    for (int32_t i = 2; i <= nlev; ++i) {
      const int32_t k = c + i - 1;
      if (!in_record(k) || col_[k].kind >= 0) continue;
      std::vector<std::string> items;
      for (int32_t i2 = 1; i2 < i; ++i2) {
        const int32_t k2 = c + i2 - 1;
        if (!in_record(k2) || col_[k2].kind >= 0) continue;
        // column() has already formed these pairs in the loop above, so this call normally returns
        // at once.
        form(col_[k].var, col_[k2].var);
        const Pair& p = pair(col_[k].var, col_[k2].var);
        items.push_back(pair_item(p.r, p.n));
      }
      items.push_back(pair_item(1.0, i - 1));
      write_items(items);
    }
  }

  static void write_items(const std::vector<std::string>& items) {
    std::string line;
    for (size_t q = 0; q < items.size(); ++q) {
      line += items[q];
      if ((q + 1) % kPerLine == 0 || q + 1 == items.size()) {
        units::write_line(units::kKvs, line);
        line.clear();
      }
    }
  }

  void column(int32_t t, const std::string& name, int32_t k, bool single) {
    const Column& m = col_[k];
    const int32_t j = m.var;
    const Stats st = stats_of(k);
    // slot[0] is the count of values and slot[b] is bin b. The pointer stays good because count_
    // is not resized after assign().
    const int64_t* slot = &count_[static_cast<size_t>(m.block)];

    // Histogram bins, grouped when the values spread thinly over them.
    int32_t last = 1;
    for (int32_t b = kBins; b >= 2; --b)
      if (slot[b] != 0) {
        last = b;
        break;
      }
    std::vector<int32_t> bins(slot + 1, slot + 1 + last);
    if (last > 1) {
      int32_t empty = 0;
      for (int32_t b = 1; b <= last; ++b) empty += slot[b] == 0;
      const int32_t half = last / 2;
      // With fewer than 250 values, at least half of the bins are treated as empty, which favours
      // grouping in pairs: last = 41 gives 40 / 20 = 2.
      if (empty < half && slot[0] < 250) empty = half;
      // Values 0, 1, ..., 10 at scale 4 fill bins 1, 5, ..., 41: 11 filled, 30 empty, so g = 40 /
      // 10 = 4. The max() prevents a division by zero when a single bin is filled.
      const int32_t g = (last - 1) / std::max(1, last - empty - 1);
      // Grouping also requires an empty second bin; otherwise the bins are printed as they are.
      if (g > 1 && slot[2] == 0) {
        const int32_t m2 = last / g;
        bins.assign(static_cast<size_t>(m2), 0);
        for (int32_t q = 1; q <= m2; ++q)
          for (int32_t b = (q - 1) * g + 1; b <= q * g; ++b) bins[q - 1] += static_cast<int32_t>(slot[b]);
        // Bins left over after the whole groups form a last, narrower one, so no count is lost:
        // with last = 41 and g = 4, ten groups cover 40 bins and bin 41 stands alone.
        if (m2 * g < last) {
          int32_t tail = 0;
          for (int32_t b = m2 * g + 1; b <= last; ++b) tail += static_cast<int32_t>(slot[b]);
          bins.push_back(tail);
        }
      }
    }
    kv::datain::prhist(alphacommon::factor(t).view(), kv::IntView(bins.data(), static_cast<int64_t>(bins.size())),
                       static_cast<int32_t>(bins.size()), units::kKvs, false, st.min, st.max);

    // Statistics and the bin counts.
    const Pair& own = pair(j, j);
    const double n = own.n;
    double sd = 0.0;
    if (n > 1) {
      const double ss = own.sjj - (own.sj / n) * own.sj;
      if (ss > static_cast<double>(1e-12f)) sd = std::sqrt(ss / (n - 1));
    }
    units::write_line(units::kKvs, " Minimum " + G(st.min, 12, 5) + " (ignoring" + I(zeros(k), 5) + " zeros)");
    units::write_line(units::kKvs, " Mean    " + G(st.mean, 12, 5) + " Standard Deviation" + G(sd, 12, 5));
    units::write_line(units::kKvs,
                      " Maximum " + G(st.max, 12, 5) + I(std::llround(n), 10) + " observations distributed");
    // The list already ends at the last filled bin, so this matters when no bin was filled: shown
    // becomes 0 and no count line is written.
    size_t shown = bins.size();
    while (shown > 0 && bins[shown - 1] == 0) --shown;
    std::string line;
    for (size_t q = 0; q < shown; ++q) {
      line += I(bins[q], 5);
      if ((q + 1) % 15 == 0 || q + 1 == shown) {
        units::write_line(units::kKvs, line);
        line.clear();
      }
    }

    // Correlations with every earlier variate.
    for (int32_t k2 = 1; k2 < j; ++k2) form(j, k2);
    // Columns of a multi-column field stop here, since variate() prints their correlations as a
    // triangle; the first variate has no earlier one to compare with.
    if (!single || j <= 1) return;
    // The bound gives one group per five earlier variates, rounded up: j = 6 has one group (1 to
    // 5), j = 7 has two (1 to 5, then 6).
    for (int32_t q = 0; q <= (j + 3) / 5 - 1; ++q) {
      const int32_t u = std::min(5 * q + 5, j - 1);
      if (u < 5 * q + 1) break;
      std::string names;
      std::vector<std::string> items;
      for (int32_t k2 = 5 * q + 1; k2 <= u; ++k2) {
        names += label_[static_cast<size_t>(k2)];
        const Pair& p = pair(j, k2);
        items.push_back(pair_item(p.r, p.n));
      }
      units::write_line(units::kKvs, "");
      units::write_line(units::kKvs, " Correlations and counts of " + name + " with");
      units::write_line(units::kKvs, "  " + names);
      std::string row;
      for (const std::string& s : items) row += s;
      units::write_line(units::kKvs, row);
    }
  }

  void factor(int32_t t, const std::string& name, const Column& m) {
    const int32_t levels = facode::flevel(t);
    const int64_t* slot = &count_[static_cast<size_t>(m.block)];
    units::write_line(units::kKvs, "");
    units::write_line(units::kKvs, " ------> " + name + " has" + I(levels, 8) + " levels");
    if (slot[0] > 0) units::write_line(units::kKvs, I(slot[0], 8) + " records coded ZERO");
    // A later term can share the column with a different number of levels, and reading past the
    // levels the block was sized for would run into another field's counters.
    const int32_t size = std::min(levels, m.size);
    // Below 40 levels each count is listed, ten to a row; from 40 on, the levels are summarised by
    // how many share the same count.
    if (levels < 40) {
      for (int32_t first = 1; first <= size; first += 10) {
        std::string lv = " Level:", ct = " Count:";
        for (int32_t l = first; l <= std::min(size, first + 9); ++l) {
          lv += I(l, 7);
          ct += I(slot[l], 7);
        }
        units::write_line(units::kKvs, lv);
        units::write_line(units::kKvs, ct);
      }
      return;
    }
    units::write_line(units::kKvs, " Distribution of frequencies of cell counts");
    distribution(slot, size);
  }

  static void distribution(const int64_t* slot, int32_t levels) {
    int64_t most = 1;
    for (int32_t l = 1; l <= levels; ++l) most = std::max(most, slot[l]);
    // Indexed by the count itself, so the memory grows with the largest count. Level counts 5, 5,
    // 3, 0 give freq[5] = 2, freq[3] = 1 and freq[0] = 1.
    std::vector<int32_t> freq(static_cast<size_t>(most + 1), 0);
    for (int32_t l = 1; l <= levels; ++l) ++freq[static_cast<size_t>(slot[l])];
    // later[x]: the number of counts x' >= x shared by at least one level.
    std::vector<int32_t> later(static_cast<size_t>(most + 2), 0);
    // Runs downwards because each entry builds on the one above; the extra slot at most + 1
    // supplies the starting 0. In the example later[5] = 1, later[3] = 2 and later[0] = 3.
    for (int64_t x = most; x >= 0; --x) later[x] = later[x + 1] + (freq[x] > 0);
    // tally[k] is the number of distinct counts shared by exactly k levels for k = 1 to 3;
    // tally[4] takes four or more.
    int32_t tally[5] = {0, 0, 0, 0, 0};
    int32_t peak = 0;
    for (int64_t x = 0; x <= most; ++x) {
      const int32_t k = freq[static_cast<size_t>(x)];
      if (k <= 0) continue;
      const int32_t d = later[static_cast<size_t>(x)];
      std::string line = I(k, 8) + " level(s) with" + I(x, 8) + " observations";
      if (k >= 4) {
        // Long lists are thinned: the five largest distinct counts are written, as are the first
        // ten of this kind, and after those the ones at least as common as the peak so far.
        if (d <= 5 || tally[4] < 10 || k >= peak) units::write_line(units::kKvs, line);
        ++tally[4];
        if (d > 5) peak = std::max(peak, k);
      } else {
        // Counts shared by up to three levels also name those levels; beyond the first six of each
        // kind, just the five largest distinct counts are written.
        if (d <= 5 || tally[k] < 6) {
          for (int32_t l = 1; l <= levels; ++l)
            if (slot[l] == x) line += I(l, 5);
          units::write_line(units::kKvs, line);
        }
        ++tally[k];
      }
    }
    for (int k = 1; k <= 3; ++k)
      if (tally[k] >= 5) units::write_line(units::kKvs, I(tally[k], 6) + " counts occurred" + I(k, 6) + " times");
    if (tally[4] >= 5) units::write_line(units::kKvs, " Counts greater than 3 occurred" + I(tally[4], 6) + " times");
  }
};

}  // namespace

// Writes one line in place of the histogram, from the label and stream alone; the bins and the
// range are ignored.
void kv::datain::prhist_standin(std::string_view label, kv::IntView, int32_t, int32_t stream, bool, double,
                                double) {
  units::write_line(stream, " Histogram of " + std::string(kv::rtrim(label)) +
                                " not printed: the text histogram is not in this build.");
}

std::string kv::datain::kvs_name() {
  const std::string base(alphacommon::ylabel.view());
  const size_t cut = base.find("   ");
  // The name ends at the first run of three blanks, so single or double blanks inside it are kept.
  // With no such run, or one at the very start, the result is plain ".kvs".
  if (cut == std::string::npos || cut == 0) return ".kvs";
  return base.substr(0, cut) + ".kvs";
}

void aiddis(kv::RealView x, kv::IntView xi, kv::IntView zeros) {
  const std::string name = kv::datain::kvs_name();
  units::OpenOptions o;
  o.atomic = true;
  // A summary that cannot be opened or completed is reported as a warning on the listing and the
  // function returns normally.
  if (const int err = units::open(units::kKvs, name, o); err != 0) {
    units::write_line(units::kListing, " Warning: Could not open " + name + ": " + units::open_reason(err) +
                                           "; the data distribution summary is skipped.");
  } else {
    units::write_line(units::kKvs, " " + fixed(std::string(alphacommon::title.view()), 58) + " " +
                                       fixed(std::string(alphacommon::dtetme.view()), 20));
    Summary(x, xi, zeros).run();
    if (const int err = units::close(units::kKvs); err != 0) {
      units::forgive_write_fault(name);
      units::write_line(units::kListing, " Warning: Failed to write " + name + ": " + units::open_reason(err) +
                                             "; the file was removed.");
    }
  }
  // Reached on success and failure alike, so the shared line is empty for the caller in either
  // case.
  alphacommon::line.clear();
}
