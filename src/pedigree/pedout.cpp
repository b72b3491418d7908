// aipedm_outputs: the pedigree output files (.aif, _A.giv, _B.giv, _Q.giv,
// _Parent.ped, _A.sgiv) of a pedigree statement.
//
// Before: aipedm or the cache has placed entry 1 (and with !XLINK the
// X-linked inverse) and the identifier table in the workspace and kept the
// inbreeding, the parent flags and the parents' texts in the run.  After:
// the files asked for are written whole (each under a temporary name,
// renamed when complete) or not at all.
#include <string>
#include <vector>

#include "foundation/ffmt.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "pedigree/aipedm.h"
#include "pedigree/identifiers.h"

namespace {

namespace units = kv::units;
namespace ff = kv::ffmt;
using ff::G;
using ff::I;

// Pads on the left to width w. Text already w or longer comes back whole, so a long identifier
// widens its column rather than being cut.
std::string right(const std::string& s, size_t w) { return s.size() >= w ? s : std::string(w - s.size(), ' ') + s; }

template <typename T>
void append(std::vector<char>& rec, T v) {
  // The bytes go in as they lie in memory, so the type of v fixes the field's width in the record.
  // Callers therefore cast each value explicitly.
  const char* p = reinterpret_cast<const char*>(&v);
  rec.insert(rec.end(), p, p + sizeof v);
}

// Sparse rows of the workspace: row i from ptr(i) + 1 to ptr(i + 1).
struct Rows {
  kv::RealView x;
  kv::IntView xi;
  // Positions count from 1: first is the real position of value 1, index the integer position of
  // the n row offsets, with the nnz column numbers straight after them.
  int64_t first, index, n, nnz;
  // An offset counts the elements stored before its row. With n = 3, offsets 0, 1, 2 and nnz = 5,
  // row 2 is element 2 alone and row 3 is elements 3 to 5.
  int64_t begin(int64_t i) const { return xi(index + i - 1) + 1; }
  // The table has no offset n + 1, so the last row takes its end from nnz.
  int64_t end(int64_t i) const { return i < n ? xi(index + i) : nnz; }
  int32_t col(int64_t e) const { return xi(index + n + e - 1); }
  double val(int64_t e) const { return x(first + e - 1); }
};

// A file that cannot be opened costs only itself: the listing gets a warning, and the false result
// makes the caller skip that file's lines.
bool opened(int u, const std::string& path, units::Form form = units::Form::formatted) {
  if (units::open(u, path, {.form = form, .atomic = true}) == 0) return true;
  units::write_line(units::kListing, " Warning: Could not write " + path);
  return false;
}

}  // namespace

void aipedm_outputs(const kv::PedigreeRun& run, const std::string& base) {
  if (run.first <= 0) {
    // The dominance structures place the A-inverse themselves.
    units::write_line(units::kListing, " Notice: No pedigree output files are written with the dominance method.");
    return;
  }
  const int32_t n = run.n;
  // The last digit of outflags picks the matrix files and a value of 10 or more adds the .aif
  // file. For example 13 gives giv = 3 and aif true, which opens .aif, _A.giv, _Q.giv and
  // _Parent.ped.
  const int32_t giv = run.s.outflags % 10;
  const bool aif = run.s.outflags >= 10;
  const Rows a{run.x, run.xi, run.first, run.rowindex, n, run.nnz};
  // The view starts just past word idbase + n and runs to the end of the workspace.
  const kv::IntView ids = run.xi.sub(run.idbase + n + 1, run.xi.size() - run.idbase - n);
  auto text = [&](int32_t i) {
    int32_t len = 0;
    const std::string t = aipstr(ids, len, i, run.pedalf);
    // A negative length must be raised to 0 first, since as a size_t it would become huge and take
    // the whole string.
    return std::string(kv::trim(t.substr(0, size_t(std::max(len, 0)))));
  };
  const bool aifok = aif && opened(units::kPedAif, base + ".aif");
  const bool aok = giv % 2 == 1 && opened(units::kPedAGiv, base + "_A.giv");
  const bool bok = giv >= 1 && run.s.xlink && run.xentry > 0 && opened(units::kPedXGiv, base + "_B.giv");
  const bool qok = giv >= 2 && opened(units::kPedQGiv, base + "_Q.giv");
  const bool pok = giv >= 2 && opened(units::kPedParents, base + "_Parent.ped");
  const bool sok = run.s.sgiv > 0 && opened(units::kPedSgiv, base + "_A.sgiv", units::Form::unformatted);
  if (aifok)
    units::write_line(units::kPedAif, run.s.xlink ? "Identity          Inbreeding   XlinkInBreeding Diag_of_Ainverse  Parent/NonParent"
                                                  : "Identity          Inbreeding   Diag_of_Ainverse Parent/NonParent");
  if (aok)
    units::write_line(units::kPedAGiv, "  !LDET " + G(run.logdet, 15, 8) + " !GROUPSDF " + I(run.groupsdf, 4));
  bool sgood = true;
  if (sok) {
    std::vector<char> rec;
    // Row 1 holds only its diagonal, so that value travels in this header record and the row
    // records below start at i = 2.
    append(rec, float(a.val(a.end(1))));
    append(rec, float(run.logdet));
    append(rec, int32_t(run.groupsdf));
    append(rec, int32_t(n));
    append(rec, int32_t(77));
    sgood = units::write_record(units::kPedSgiv, rec.data(), rec.size()) == 0;
    units::write_line(units::kListing, " Note: A inverse is written in binary form to " + base + "_A.sgiv beginning ");
    units::write_line(units::kListing, std::string(7, ' ') + ff::F0(a.val(a.end(1)), 6) + ff::F(run.logdet, 12, 3) +
                                           I(run.groupsdf, 10) + I(n, 10) + I(77, 5));
  }
  kv::ParentTexts parents(run.parents);
  for (int32_t i = 1; i <= n; ++i) {
    const std::string id = text(i);
    // The parents' texts are read in sequence, so next() must run once for every identity, even
    // when neither text is written, or later rows would get the wrong parents.
    const auto [s1, s2] = parents.next();
    const bool kind1 = run.pedalf == 1;
    if (aok) {
      // From row 100000 on, two six-wide numbers could run together, as in 100000100000, so the
      // column number gets nine places.
      for (int64_t e = a.begin(i); e <= a.end(i); ++e)
        units::write_line(units::kPedAGiv, (i >= 100000 ? ff::I0(i) + I(a.col(e), 9) : I(i, 6) + I(a.col(e), 6)) +
                                               G(a.val(e), 18, 10));
    }
    // After one failed write no further records are attempted, and sgood stays false until the
    // file is dropped at the end.
    if (sok && i >= 2 && sgood) {
      std::vector<char> rec;
      append(rec, int32_t(a.end(i) - a.begin(i) + 1));
      std::string shown = I(int32_t(a.end(i) - a.begin(i) + 1), 4);
      for (int64_t e = a.begin(i); e <= a.end(i); ++e) {
        append(rec, int32_t(a.col(e)));
        append(rec, float(a.val(e)));
        shown += I(a.col(e), 4) + ff::F(a.val(e), 12, 4);
      }
      sgood = units::write_record(units::kPedSgiv, rec.data(), rec.size()) == 0;
      // Only rows 2 to 4 are echoed on the listing, as a sample after the header line.
      if (i <= 4) units::write_line(units::kListing, std::string(7, ' ') + shown);
    }
    const bool parent = run.parentflag[size_t(i - 1)] != 0;
    // Each sparse row ends with its diagonal, so the last element is the one wanted.
    const double diag = a.val(a.end(i));
    // An identity goes to one file only: non-parents give their diagonal to _Q.giv, parents give
    // their own and their parents' texts to _Parent.ped.
    if (giv == 2 || giv == 3) {
      if (!parent && qok)
        units::write_line(units::kPedQGiv, I(i, 8) + I(i, 8) + G(diag, 16, 8) + " " + (kind1 ? right(id, 16) : id));
      if (parent && pok) {
        const std::string p1(s1), p2(s2);
        units::write_line(units::kPedParents,
                          kind1 ? right(id, 14) + right(p1, 14) + right(p2, 14) : id + " " + p1 + " " + p2);
      }
    }
    if (aifok) {
      std::string l = (kind1 ? right(id, 12) : id) + G(run.f[size_t(i - 1)], 13, 5);
      // Without X-linked inbreeding values the column is filled with 0, which keeps the line in
      // step with the heading.
      if (run.s.xlink) l += G(run.xf.empty() ? 0.0 : run.xf[size_t(i - 1)], 13, 5);
      units::write_line(units::kPedAif, l + G(diag, 13, 5) + " " + (parent ? "Parent" : "NonParent"));
    }
    if (bok) {
      const Rows b{run.x, run.xi, run.xfirst, run.xrowindex, n, run.xnnz};
      if (i <= b.n)
        for (int64_t e = b.begin(i); e <= b.end(i); ++e)
          if (b.val(e) != 0.0 || b.col(e) == i)
            units::write_line(units::kPedXGiv, I(i, 6) + I(b.col(e), 6) + G(b.val(e), 18, 10));
    }
  }
  for (auto [ok, u] : {std::pair{aifok, units::kPedAif}, std::pair{aok, units::kPedAGiv}, std::pair{bok, units::kPedXGiv},
                       std::pair{qok, units::kPedQGiv}, std::pair{pok, units::kPedParents}})
    if (ok) units::close(u);
  // The binary file takes its final name only if every record was written; otherwise it is
  // abandoned.
  if (sok) {
    if (sgood)
      units::close(units::kPedSgiv);
    else
      units::abandon(units::kPedSgiv);
  }
}
