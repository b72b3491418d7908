// aidped, aipedr, matchtag: the stand-alone pedigree reader (see aidped.h).
//
// Before: a pedigree file whose parents have lines (or first mentions)
// before their progeny.  After: the request holds the identifier table and
// the A-inverse; "ainverse.bin" is rewritten after every build.
//
// Cache layout ("ainverse.bin", unformatted records): a header record of
// kHeaderWords 32-bit words (stamp, identities, elements, method, header
// lines, table kind, identifier-table words, file size, modification time
// and content hash, the 64-bit ones as two words), the pedigree name, then
// through aibnio the identifier values, the index, the row offsets and
// columns, and the elements.
#include "pedigree/aidped.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "foundation/blocks/pedalfsize.h"
#include "foundation/ffmt.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "pedigree/ainverse.h"
#include "pedigree/blockio.h"
#include "pedigree/filekey.h"
#include "pedigree/identifiers.h"
#include "pedigree/sirefamily.h"

namespace units = kv::units;
using kv::ffmt::I;
using kv::ffmt::I0;

namespace {

constexpr int kCache = units::kMerge;  // "ainverse.bin" (stream 13)
constexpr int kText = units::kShort;   // "ainverse.dia", "ainverse.giv"
constexpr int kList = units::kListing;
constexpr const char* kCacheName = "ainverse.bin";
constexpr int32_t kStamp = 20161;      // layout of the cache
constexpr int kHeaderWords = 16;
// Kinds at or above this value are treated as label tables; a restart sets exactly this one.
// Finished label tables carry their identity count in table_kind instead.
constexpr int32_t kLabelKind = 3;
constexpr int32_t kWordsPerLabel = 64;  // identifier-table words reserved per identity for labels

using kv::FileKey;
using kv::get64;
using kv::put64;
FileKey key_of(const std::string& name) { return kv::file_key(name); }

// Written and read back as raw bytes, so any change to its size or word order must come with a new
// kStamp. Zero initialisation gives the unassigned words 14 and 15 a fixed content.
struct Header {
  int32_t w[kHeaderWords] = {};
};

// Each put64 takes two words, so the element count fills words 2-3 and size, modification time and
// hash fill 8-9, 10-11 and 12-13. retrieve reads the same positions.
Header header_of(const kv::StandalonePedigree& r, const FileKey& k) {
  Header h;
  h.w[0] = kStamp;
  h.w[1] = r.count;
  put64(h.w + 2, r.nnz);
  h.w[4] = r.method;
  h.w[5] = r.header;
  h.w[6] = r.table_kind;
  h.w[7] = static_cast<int32_t>(r.ids.size());
  put64(h.w + 8, k.size);
  put64(h.w + 10, k.mtime);
  put64(h.w + 12, static_cast<int64_t>(k.hash));
  return h;
}

kv::IntView words(std::vector<int32_t>& v) { return kv::IntView(v.data(), int64_t(v.size()), "cache words"); }
// Values pass through aibnio as 32-bit words, two per double: 5 values give a view of 10 words.
// The view shares the vector's storage and is invalid after a resize.
kv::IntView words(std::vector<double>& v) {
  return kv::IntView(reinterpret_cast<int32_t*>(v.data()), 2 * int64_t(v.size()), "cache values");
}

// Step 1: the cache, when it was written for this content and request.
bool retrieve(kv::StandalonePedigree& r, const FileKey& key) {
  if (!units::exists(kCacheName)) return false;
  units::OpenOptions o;
  o.form = units::Form::unformatted;
  o.status = units::Status::old;
  o.readonly = true;
  if (units::open(kCache, kCacheName, o) != 0) return false;
  std::vector<char> rec;
  // The length test comes before the copy, so a short or foreign first record cannot be read past
  // its end.
  bool ok = units::read_record(kCache, rec) == 0 && rec.size() == sizeof(Header);
  Header h;
  if (ok) std::memcpy(h.w, rec.data(), sizeof(Header));
  // Stamp, method, header-line count and the file key must all agree; the sizes in words 1-3, 6
  // and 7 are taken from the header, not compared.
  ok = ok && h.w[0] == kStamp && h.w[4] == r.method && h.w[5] == r.header && get64(h.w + 8) == key.size &&
       get64(h.w + 10) == key.mtime && static_cast<uint64_t>(get64(h.w + 12)) == key.hash;
  // The name is a record of its own, so the same content under another name is built afresh.
  ok = ok && units::read_record(kCache, rec) == 0 && std::string(rec.begin(), rec.end()) == r.name;
  if (ok) {
    // From here the request is overwritten even if a later block fails to read. That is harmless
    // only because a false return leads to aipedr, which assigns these members again.
    r.count = h.w[1];
    r.nnz = get64(h.w + 2);
    r.table_kind = h.w[6];
    r.ids.assign(size_t(h.w[7]), 0);
    r.index.assign(size_t(r.count), 0);
    // One array holds count row offsets followed by nnz columns: 3 identities with 6 elements take
    // 9 words.
    r.rows.assign(size_t(r.count + r.nnz), 0);
    r.values.assign(size_t(r.nnz), 0.0);
    // The negative unit makes aibnio read where store, with the positive unit, writes. The four
    // blocks must be read in the order store wrote them.
    ok = aibnio(-kCache, words(r.ids), int64_t(r.ids.size())) == 0 &&
         aibnio(-kCache, words(r.index), r.count) == 0 &&
         aibnio(-kCache, words(r.rows), int64_t(r.rows.size())) == 0 &&
         aibnio(-kCache, words(r.values), 2 * r.nnz) == 0;
  }
  units::close(kCache);
  return ok;
}

bool store(kv::StandalonePedigree& r, const FileKey& key) {
  units::OpenOptions o;
  o.form = units::Form::unformatted;
  o.atomic = true;
  if (units::open(kCache, kCacheName, o) != 0) return false;
  const Header h = header_of(r, key);
  bool ok = units::write_record(kCache, h.w, sizeof(Header)) == 0 &&
            units::write_record(kCache, r.name.data(), r.name.size()) == 0 &&
            aibnio(kCache, words(r.ids), int64_t(r.ids.size())) == 0 &&
            aibnio(kCache, words(r.index), r.count) == 0 &&
            aibnio(kCache, words(r.rows), int64_t(r.rows.size())) == 0 &&
            aibnio(kCache, words(r.values), 2 * r.nnz) == 0;
  // After a failed write the unit is abandoned rather than closed, so that an incomplete cache is
  // not kept as a finished one.
  if (ok) {
    units::close(kCache);
  } else {
    units::abandon(kCache);
  }
  return ok;
}

// Step 4: the text outputs.
void write_texts(const kv::StandalonePedigree& r) {
  const int32_t kind = r.table_kind;
  // The request is const while the view needs a mutable pointer, hence the working copy.
  std::vector<int32_t> ids = r.ids;
  const kv::IntView v(ids.data(), int64_t(ids.size()), "identifiers");
  units::OpenOptions o;
  o.atomic = true;
  // Output 1 writes only the diagonal file, 2 only the .giv file, and 3 or more both.
  if ((r.output == 1 || r.output >= 3) && units::open(kText, "ainverse.dia", o) == 0) {
    units::write_line(kText, "Identity        Inbreeding   Diag_of_Ainverse");
    for (int32_t i = 1; i <= r.count; ++i) {
      // rows[i], counted from 0, is the offset at which row i+1 starts and so the position of row
      // i's last element. With offsets 0, 1, 3 and nnz 6, row 2 ends at element 3 (values[2]) and
      // row 3 at element 6.
      const int64_t last = i < r.count ? r.rows[size_t(i)] : r.nnz;  // the diagonal ends row i
      int32_t len = 0;
      const std::string t = aipstr(v, len, i, kind);
      const std::string id = kind == 1 ? I(std::stoll(std::string(kv::trim(t.substr(0, size_t(len))))), 12)
                                       : std::string(kv::rtrim(t.substr(0, size_t(len))));
      units::write_line(kText, id + " " + kv::ffmt::ES(r.f[size_t(i - 1)], 23, 15) + " " +
                                   kv::ffmt::ES(r.values[size_t(last - 1)], 23, 15));
    }
    units::close(kText);
  }
  if (r.output >= 2 && units::open(kText, "ainverse.giv", o) == 0) {
    for (int32_t i = 1; i <= r.count; ++i) {
      // Offsets count the elements before a row, so the row starts one further on. Its column
      // numbers lie behind the r.count offsets in the same array.
      const int64_t first = r.rows[size_t(i - 1)] + 1, last = i < r.count ? r.rows[size_t(i)] : r.nnz;
      for (int64_t e = first; e <= last; ++e)
        units::write_line(kText, I(i, 10) + I(r.rows[size_t(r.count + e - 1)], 10) + " " +
                                     kv::ffmt::ES(r.values[size_t(e - 1)], 23, 15));
    }
    units::close(kText);
  }
}

void both(const kv::StandalonePedigree& r, const std::string& text) {
  units::write_line(kList, text);
  // The test keeps the line from appearing twice when the message stream is the listing itself.
  if (r.msgstream != kList) units::write_line(r.msgstream, text);
}

}  // namespace

// Compares the first n characters, taking positions past either end as blanks: "AB" matches "AB  "
// for n = 4. Case counts, differences beyond n do not, and n = 0 gives true.
bool matchtag(std::string_view a, std::string_view b, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const char ca = size_t(i) < a.size() ? a[size_t(i)] : ' ';
    const char cb = size_t(i) < b.size() ? b[size_t(i)] : ' ';
    if (ca != cb) return false;
  }
  return true;
}

// The stream must be open and already past the header lines. Identifiers are coded to 1..count,
// the chosen method builds the inverse as linked lists, and zkvaip turns these into rows. Returns
// 1 on any failure; reached then helps the caller say how far the reading came.
int32_t aipedr(kv::StandalonePedigree& r, int32_t& reached) {
  reached = 0;
  // The lines (read as data: a pedigree line is not a job statement, so the
  // job-line reader's directives and substitutions do not apply), TABs as
  // blanks, cut at a '#'.
  std::vector<std::string> lines;
  for (std::string l; units::read_line(r.stream, l) == 0;) {
    std::replace(l.begin(), l.end(), '\t', ' ');
    // A line that is emptied here stays in the list, so the line numbers reported below still
    // count it.
    if (const size_t h = l.find('#'); h != std::string::npos) l.resize(h);
    lines.emplace_back(kv::rtrim(l));
  }
  // A line names at most three identities, so 10 lines need no more than 31 places. A positive
  // capacity can only lower that bound: 20 gives 20.
  const int64_t most = std::max<int64_t>(1, 3 * int64_t(lines.size()) + 1);
  const int64_t cap = r.capacity > 0 ? std::min(r.capacity, most) : most;

  // Code the identifiers (parents first, so that a parent without a line of
  // its own becomes a base identity before its progeny); a table of
  // integers that meets a label starts again with labels.
  int32_t kind = r.kind;
  std::vector<int32_t> ped;
  std::vector<char> has_line, as_sire, as_dam;
  int32_t errors = 0;
  // The second pass runs only after a restart with labels; tables, flags and counters are all set
  // up anew, since codes from the first pass no longer apply.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The label base is the directory capacity while the table is built
    // (a table whose count equals its base counts as finished).
    const int32_t base = int32_t(2 * cap);
    // An integer table gets 2 words per identity and a label table 66: for cap 31, 62 or 2046
    // words.
    r.ids.assign(size_t(kind >= kLabelKind ? 2 * cap + kWordsPerLabel * cap : 2 * cap), 0);
    r.index.assign(size_t(cap), 0);
    ped.assign(size_t(3 * cap), 0);
    has_line.assign(size_t(cap) + 1, 0);
    as_sire.assign(size_t(cap) + 1, 0);
    as_dam.assign(size_t(cap) + 1, 0);
    int32_t count = 0, used = 0, control = 0;
    kv::IdAccelerator accel(cap);
    const kv::IntView vals(r.ids.data(), int64_t(r.ids.size()), "identifiers");
    const kv::IntView idx(r.index.data(), int64_t(r.index.size()), "identifier index");
    // Pads the word to the fixed identifier width and returns its code. kind, used and count are
    // captured by reference, so a call can change the kind for the whole pass.
    auto code = [&](const std::string& w, int32_t& isnew) {
      std::string t = w;
      t.resize(kv::kIdText, ' ');
      int32_t id = 0;
      aipack(std::span<char>(t), vals, used, kind, id, base, idx, count, isnew, control, &accel);
      return id;
    };
    errors = 0;
    bool restart = false;
    for (size_t ln = 0; ln < lines.size() && !restart; ++ln) {
      const std::vector<std::string> w = kv::words_of(lines[ln]);
      if (w.empty()) continue;
      // Checked before coding, because one line may add three identities at once.
      if (count + 3 > cap) {
        reached = count;
        return 1;
      }
      int32_t n1 = 0, n2 = 0, n3 = 0;
      const int32_t s = w.size() > 1 ? code(w[1], n2) : 0;
      const int32_t d = w.size() > 2 ? code(w[2], n3) : 0;
      const int32_t i = code(w[0], n1);
      // Any of the three calls may have asked for the restart, so the codes just obtained must not
      // be used.
      if (kind == kv::kIdRestartAlpha) {
        restart = true;
        break;
      }
      if (i <= 0) continue;
      if (s > 0 && s == d)
        units::write_line(kList, " occurs as Sire and Dam: " + w[1] + " Line " + I0(int64_t(ln) + 1));
      if (s > 0) as_sire[size_t(s)] = 1;
      if (d > 0) as_dam[size_t(d)] = 1;
      int32_t* rec = ped.data() + 3 * size_t(i - 1);
      // An identifier that is not new was met before, as a parent or with its own line. After "C A
      // B", a line "A X Y" is refused: A already has a lower code than X and Y would get, which
      // breaks the rule that parents precede progeny.
      if (n1 == 0 || has_line[size_t(i)]) {
        units::write_line(kList, " Out of order or duplicated Pedigree line: " + lines[ln]);
        units::write_line(kList, "     " + I(i, 10) + I(s, 10) + I(d, 10) + " previously given as " +
                                     I(i, 10) + I(rec[1], 10) + I(rec[2], 10));
        // Reading goes on so that one run lists all such lines; the build is refused after the
        // loop.
        ++errors;
        continue;
      }
      has_line[size_t(i)] = 1;
      rec[1] = s;
      rec[2] = d;
      reached = i;
    }
    if (restart) {
      kind = kLabelKind;
      continue;
    }
    // Finish the table.
    std::string blank(kv::kIdText, ' ');
    int32_t id = 0, fin = -1, isnew = 0;
    // Control -1 with a blank identifier closes the table, where the calls for pedigree words pass
    // 0.
    aipack(std::span<char>(blank), vals, used, kind, id, base, idx, count, isnew, fin, &accel);
    r.count = count;
    // For labels the count takes over from the provisional base 2 * cap, and write_texts hands it
    // to aipstr as the kind.
    r.table_kind = kind >= kLabelKind ? count : kind;
    r.ids.resize(size_t(kind >= kLabelKind ? count + used : (kind == 2 ? 2 * count : count)));
    r.index.resize(size_t(count));
    break;
  }
  int32_t mixed = 0;
  // Only reported: an identity used as both sire and dam does not stop the build.
  for (int32_t k = 1; k <= r.count; ++k) mixed += as_sire[size_t(k)] && as_dam[size_t(k)];
  if (mixed > 0) units::write_line(kList, I(mixed, 10) + " individuals appear as both male and female parent");
  if (errors > 0) {
    units::write_line(kList, "  Unable to form A-Inverse from predigree");
    units::write_line(kList, "  Maybe some parents are not assigned to a genetic group");
    return 1;
  }

  // The inverse.
  const int32_t n = r.count;
  pedalfsize::numids = n;
  kv::IntView pv(ped.data(), 3 * int64_t(n), "pedigree");
  std::vector<int32_t> node;
  std::vector<double> value;
  kv::RowListStore st;
  int64_t nused = 0;
  r.f.assign(size_t(n), 0.0);
  int32_t status = 0;
  // Each branch must leave st, nused, r.logdet, status and r.f filled, because the steps after it
  // are common to all methods.
  if (r.method == kv::kPedMethodSireFamily) {
    if (r.msgstream == units::kLog)
      units::write_line(units::kLog, kv::ffmt::list(" Call ZKVAISIC") + kv::ffmt::list(n) + kv::ffmt::list(cap));
    kv::SireFamilyArgs a;
    kv::SireFamilyBuffers buf;
    a.ped = pv;
    a.n = n;
    buf.attach(a, n, 0);
    status = zkvaisic(a);
    // node and value are declared outside the branch because st refers to list storage that must
    // outlive buf. Moving a vector keeps its storage address, so views of it stay valid.
    node = std::move(buf.node);
    value = std::move(buf.value);
    st = a.store;
    nused = a.nused;
    r.logdet = a.logdet;
    for (int32_t i = 1; i <= n; ++i) r.f[size_t(i - 1)] = buf.f[size_t(i)];
  } else {
    // One diagonal per identity plus up to three off-diagonals (with sire, with dam, sire with
    // dam): 100 identities give 400 elements, and 800 node words at two per element.
    const int64_t capn = int64_t(n) + 3 * int64_t(n);
    node.assign(size_t(2 * std::max<int64_t>(capn, 1)), 0);
    value.assign(size_t(std::max<int64_t>(capn, 1)), 0.0);
    st = kv::RowListStore{kv::IntView(node.data(), 2 * capn, "A-inverse nodes"),
                          kv::RealView(value.data(), capn, "A-inverse values"), capn};
    if (r.method == kv::kPedMethodMeuwissenLuo) {
      std::vector<double> fgen(static_cast<size_t>(n)), diag(static_cast<size_t>(n)), f0(static_cast<size_t>(n) + 1), rr(static_cast<size_t>(n)), d(static_cast<size_t>(n)), sc(64);
      std::vector<int32_t> link(static_cast<size_t>(n)), s1(64), s2(64), sex(static_cast<size_t>(n));
      const kv::AigArrays ar{kv::RealView(fgen.data(), n), kv::RealView(diag.data(), n),
                             kv::RealView(f0.data(), n + 1), kv::RealView(rr.data(), n),
                             kv::RealView(d.data(), n), kv::IntView(link.data(), n),
                             kv::IntView(s1.data(), 64), kv::IntView(s2.data(), 64),
                             kv::RealView(sc.data(), 64), kv::IntView(sex.data(), n)};
      int32_t g = 0;
      zkvaig(st, n, nused, r.logdet, kv::AigOptions{}, pv, g, ar, status);
      for (int32_t i = 1; i <= n; ++i) r.f[size_t(i - 1)] = f0[size_t(i)];
    } else {
      std::vector<double> work(2 * size_t(n));
      zkvain(st, n, nused, kv::RealView(work.data(), 2 * int64_t(n)), pv, n, kList, r.logdet, status);
      // Every second work value, from the first, holds 1 plus the inbreeding coefficient: identity
      // 2 reads work[2], and 1.25 there gives 0.25.
      for (int32_t i = 1; i <= n; ++i) r.f[size_t(i - 1)] = work[2 * size_t(i) - 2] - 1.0;
    }
  }
  if (status != 0) {
    units::write_line(kList, "  Unable to form A-Inverse from predigree");
    return 1;
  }
  // Compressed rows.
  r.values.assign(size_t(nused), 0.0);
  r.rows.assign(size_t(n + nused), 0);
  std::vector<double> wv(static_cast<size_t>(nused));
  std::vector<int32_t> wi(static_cast<size_t>(n + nused));
  r.nnz = zkvaip(kv::RealView(r.values.data(), nused), kv::IntView(r.rows.data(), n + nused), st,
                 kv::RealView(wv.data(), nused), kv::IntView(wi.data(), n + nused), n, 3, {}, {}, 0.0);
  // zkvaip returns the number of elements in the rows, which may be below nused; both arrays are
  // cut to it, since their lengths determine what store writes.
  r.values.resize(size_t(r.nnz));
  r.rows.resize(size_t(n + r.nnz));
  return 0;
}

void aidped(kv::StandalonePedigree& r) {
  r.status = 0;
  r.from_cache = false;
  // Taken before the file is read, so the stored key describes the content as it stood when the
  // build began.
  const FileKey key = key_of(r.name);
  // 1. The cache.
  if (!r.fresh && key.size >= 0 && retrieve(r, key)) {
    r.from_cache = true;
    // The build path sets this shared count in aipedr, so it has to be set here as well.
    pedalfsize::numids = r.count;
    units::write_line(kList, " A-inverse retrieved from ainverse.bin");
    units::write_line(units::kScreen, " A-inverse retrieved from ainverse.bin");
    return;
  }
  // 2. The pedigree file.
  units::OpenOptions o;
  o.status = units::Status::old;
  o.readonly = true;
  int32_t reached = 0;
  bool ok = units::open(r.stream, r.name, o) == 0;
  if (ok) {
    units::write_line(kList, "Reading pedigree file " + r.name + ": skipping " + I0(r.header) + " lines");
    if (r.method == kv::kPedMethodMeuwissenLuo) units::write_line(kList, " Meuwissen & Luo GSE 1992 305-313:");
    if (r.method == kv::kPedMethodSireFamily)
      units::write_line(kList, "SARGOLZAEI, IWAISAKI & COLLEAU (2005) J. ANIM. BREED. GENET. 122: 325-331.");
    std::string skip;
    // A file shorter than its header ends the skipping early, and aipedr then finds no lines.
    for (int32_t k = 0; k < r.header; ++k)
      if (units::read_line(r.stream, skip) != 0) break;
    // 3. Read and build; keep the result.
    ok = aipedr(r, reached) == 0;
    units::close(r.stream);
  }
  if (ok) {
    // The result is ignored on purpose of the flow: the inverse is already in memory, so a cache
    // that cannot be written does not fail the request.
    store(r, key);
    both(r, " PEDIGREE [" + r.name + "] has " + I0(r.count) + " identities," + I0(r.nnz) + " Non zero elements");
    write_texts(r);
    return;
  }
  // 5. Failure.
  for (int u : {units::kScreen, kList}) {
    units::write_line(u, " Overflow or error processing pedigree:");
    units::write_line(u, " maxPED=" + I0(r.capacity) + ", Individual " + I0(reached) + " of " + I0(r.count));
    units::write_line(u, " Maybe increase MEMORY (-Ss) option or verify pedigree file");
  }
  // The name is replaced by a message, so a caller must set the file name again before reusing the
  // request.
  r.name = "Pedigree too big! or in error";
  r.status = 1;
}
