// The job-line reader gtline and its physical-line layer.
//
// Reads and writes: alphacommon::line (the line handed out), the job-reading
// state of facode (actuallineln, lcount, reread, incomplete, slashslash,
// part, dopart, openlu), worklg::stopsign, currentlu::clu, the loop state of
// workin/workch, alphacommon::slashline and linetail.  The job driver resets
// these at the start of every cycle and opens the job file on stream 25.
//
// A physical record is read and handed out in pieces of at most 1000
// characters, cut between fields; the field cut off at a piece's end leads
// the next piece in full.  A caller that clears facode::incomplete drops
// the rest of the record: the next read starts at the next record.  Only one piece of a record is ever held, so a
// file that is one endless line cannot exhaust the memory.  A record holding
// a NUL byte is not text: the run stops with an error naming the file.
#include "jobparse/gtline.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/currentlu.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/runstop.h"
#include "foundation/terminal.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "foundation/unitlines.h"
#include "jobparse/directives.h"
#include "jobparse/gtline_hooks.h"
#include "jobparse/readers.h"

namespace {

namespace units = kv::units;
using kv::ffmt::I;

constexpr int32_t kJob = units::kJob;
constexpr int32_t kInclude = units::kInclude;
constexpr int32_t kData = units::kData;
constexpr int kPiece = kGtlinePiece;
constexpr int kCutFrom = 500;    // a piece is cut only at a separator from here on
constexpr int kJoinLimit = 200;  // text after a "//"
constexpr int kLineLen = kv::kJobLineLength;

struct ReaderState {
  int32_t* stream = nullptr;  // the caller's stream during a call of gtline
  int32_t fallback = kJob;    // used when gtline_nextline is called outside gtline
  bool trace = false;
  // The !JOB line at which the job input ended: until the driver starts the
  // next job, every further call on the job file ends there again, so that
  // no step of this job reads the lines that belong to the next one.
  std::string job_end;
  // Per stream-table number: the field cut from the end of the last piece
  // of a long record, which leads the next piece.
  std::map<int32_t, std::string> tail;
  // Where the last record read came from, for messages about its line.
  int32_t place_unit = 0;
  int64_t place_line = 0;
  std::string place_file;
  // The last piece handed out ends inside a field that has no separator
  // to cut before (a field longer than half a piece): the next piece of
  // the record begins with the rest of it.
  bool piece_splits_field = false;
  // The last piece read goes on with a record begun in an earlier piece:
  // it is no new line of the file, and the line count stays.
  bool piece_continues = false;
};

ReaderState& state() {
  static ReaderState s;
  return s;
}

auto& line = alphacommon::line;

// Position of the last non-blank character of the line (0 when blank);
// bound (when known) is a position beyond which the line is blank.
// Every line of a data file passes here several times: the blank tail of
// the 4096-character buffer is passed over eight characters at a time.
int32_t last_nonblank(int32_t bound = kLineLen) {
  const char* b = line.data();
  int32_t n = std::clamp(bound, 0, kLineLen);
  constexpr uint64_t kBlanks = 0x2020202020202020ull;
  while (n >= 64) {
    uint64_t differ = 0;
    for (int k = 1; k <= 8; ++k) {
      uint64_t w = 0;
      std::memcpy(&w, b + n - 8 * k, sizeof w);
      differ |= w ^ kBlanks;
    }
    if (differ != 0) break;
    n -= 64;
  }
  while (n >= 8) {
    uint64_t w = 0;
    std::memcpy(&w, b + n - 8, sizeof w);
    if (w != kBlanks) break;
    n -= 8;
  }
  while (n > 0 && b[n - 1] == ' ') --n;
  return n;
}

// 1-based position of c within the first n characters of the line, 0 when absent.
int32_t find_within(std::string_view s, int32_t n) {
  n = std::clamp(n, 0, kLineLen);
  auto p = line.view().substr(0, static_cast<size_t>(n)).find(s);
  return p == std::string_view::npos ? 0 : static_cast<int32_t>(p) + 1;
}

bool begins(std::string_view s) { return line.view().substr(0, s.size()) == s; }

int32_t unit_of(int32_t stream) {
  return (stream == kInclude && directives::include_active()) ? directives::include_unit() : stream;
}

// ---- Physical records ----

// Where a piece of kPiece characters, cut from a longer record, ends: the
// 1-based position of the separator after which the rest goes on to the next
// piece, or 0 for no cut.  A field, or a quoted text, is kept whole.
int32_t cut_position(const std::string& piece) {
  auto last_of = [&](char c) {
    auto p = piece.rfind(c);
    return p == std::string::npos ? 0 : static_cast<int32_t>(p) + 1;
  };
  const int32_t lastc = last_of(',');
  const int32_t lastb = last_of(' ');
  int32_t s = 0;

  // Quotes: cut before a text that runs to the piece's end, after one that closes.
  const auto lastq = piece.find_last_of("\"'");
  int32_t q = lastq == std::string::npos ? 0 : static_cast<int32_t>(lastq) + 1;
  while (q > 0) {
    if ((lastc > 0 && q == lastc + 1) || (lastb > 0 && lastb == q - 1)) {
      s = q - 1;
      break;
    }
    if (q == kPiece) {
      const char qc = piece[static_cast<size_t>(q - 1)];
      auto p = piece.rfind(qc, static_cast<size_t>(q - 2));
      q = (q < 2 || p == std::string::npos) ? 0 : static_cast<int32_t>(p) + 1;
      continue;
    }
    if (lastc == q + 1 || lastb == q + 1) {
      s = q + 1;
      break;
    }
    break;
  }

  if (s == 0) {
    const char end = piece[kPiece - 1];
    if (end == ',' || end == ' ' || end == '\t') return 0;
    auto p = piece.find_last_of(", \t");
    s = p == std::string::npos ? 0 : static_cast<int32_t>(p) + 1;
  }
  return s >= kCutFrom ? s : 0;
}

// A NUL byte cannot stand in a text file: the file is binary or damaged,
// and reading on would hand its bytes to the parsers as names.
void refuse_nul(int32_t u, const std::string& src) {
  const auto z = src.find('\0');
  if (z == std::string::npos) return;
  // The line as counted in this file (the line counter of the job input
  // runs on through the data and included files).
  const std::string msg = " * ERROR * " + units::name(u) + ": line " + kv::ffmt::I0(units::line_number(u)) +
                          " holds a NUL character at position " +
                          kv::ffmt::I0(static_cast<int32_t>(z) + 1) +
                          "; it is not a text file.";
  units::write_line(units::kListing, msg);
  units::write_line(units::kScreen, msg);
  stopnow();
}

// A job file whose lines end in a carriage return alone reads as one long
// title line: every statement after it would be lost or misread.
void refuse_lone_cr(int32_t u, const std::string& src) {
  const auto cr = src.find('\r');
  if (cr == std::string::npos || src.find_first_not_of('\r', cr) == std::string::npos) return;
  const std::string msg = " * ERROR * " + units::name(u) + ": line " + kv::ffmt::I0(units::line_number(u)) +
                          " holds a carriage return within it: the file ends its lines with a carriage return"
                          " alone (CR, not LF or CR LF); convert its line ends to LF (or CR LF).";
  units::write_line(units::kListing, msg);
  units::write_line(units::kScreen, msg);
  stopnow();
}

// A byte-order mark at the very start of the job file, or of any other
// file read through here from its start (data, included and marker files),
// is not part of its first line: it would make the line unreadable while
// staying invisible.
void skip_byte_order_mark(int32_t stream, bool file_start, std::string& src) {
  static const std::string bom = "\xEF\xBB\xBF";
  const bool start = stream == kJob ? facode::lcount == 0 : file_start;
  if (!start || src.compare(0, bom.size(), bom) != 0) return;
  src.erase(0, bom.size());
  zkverror("Byte-order mark at the start of " + units::name(unit_of(stream)) + " skipped", errlev::kNotice);
}

// The length of the piece read_piece put in the line (blank after it).
int32_t piece_extent = kLineLen;

// The next piece of the stream into the line (blanked first).  0 a piece,
// 1 end of file or a read error.
int32_t read_piece(int32_t stream) {
  ReaderState& rs = state();
  const int32_t u = unit_of(stream);
  std::string& tail = rs.tail[u];
  const bool continued = facode::incomplete;
  // Kept between calls so that a line costs no allocation.
  static std::string src;
  static std::string more_text;
  if (continued) {
    src = tail;
  } else {
    src.clear();
  }
  tail.clear();
  facode::incomplete = false;
  rs.piece_splits_field = false;
  rs.piece_continues = continued;

  // The record's next characters, up to the piece's end.
  const bool file_start = !continued && units::at_start(u);
  bool more = false;
  const int rc = units::read_piece(u, more_text, static_cast<size_t>(kPiece) - src.size(), continued, more);
  if (rc < 0 && !continued) return 1;
  if (rc > 0) {
    if (!continued) units::write_line(units::kScreen, "Read error");
    return 1;
  }
  src += more_text;
  if (!continued) {
    if (file_start || u != rs.place_unit) rs.place_file = units::name(u);
    rs.place_unit = u;
    rs.place_line = units::line_number(u);
  }
  refuse_nul(u, src);
  if (stream == kJob || stream == kInclude) refuse_lone_cr(u, src);
  if (!continued) skip_byte_order_mark(stream, file_start, src);

  line.clear();
  if (!more) {
    line.put(1, src);
    piece_extent = static_cast<int32_t>(std::min<size_t>(src.size(), kLineLen));
    return 0;
  }

  std::string piece = src;
  piece.resize(kPiece, ' ');
  if (auto t = piece.rfind('\t'); t != std::string::npos) piece[t] = ' ';
  const int32_t s = cut_position(piece);
  if (s > 0) {
    tail = piece.substr(static_cast<size_t>(s));
    piece.replace(static_cast<size_t>(s), std::string::npos, tail.size(), ' ');
  } else {
    const char end = piece[kPiece - 1];
    rs.piece_splits_field = end != ' ' && end != ',' && end != '\t';
  }
  alphacommon::linetail = tail;
  facode::incomplete = true;
  line.put(1, piece);
  piece_extent = static_cast<int32_t>(std::min<size_t>(piece.size(), kLineLen));
  return 0;
}

// Drop what is left of the record the last piece came from: the stream
// skips it at its next read, which does not continue the record.
void discard_record_rest(int32_t stream) {
  state().tail[unit_of(stream)].clear();
  facode::incomplete = false;
}

// ---- The physical-line layer ----

// The "#" rule: a "#" outside quoted text blanks the rest of the line.
// Returns false when the line is now blank.
bool apply_hash_rule(int32_t stream) {
  // The line is blank from facode::actuallineln on.
  const int32_t h = find_within("#", facode::actuallineln);
  if (h == 0) return true;
  const std::string_view before = line.view().substr(0, static_cast<size_t>(h - 1));
  auto q = before.find('"');
  if (q == std::string_view::npos) q = before.find('\'');
  if (q != std::string_view::npos) {
    const char qc = before[q];
    if (line.view().find(qc, static_cast<size_t>(h - 1)) != std::string_view::npos) return true;
  }
  if (stream == kData) {
    if (workin::specialchar != 0) {
      zkverror("# is treated as a normal alpha character in data file", errlev::kNotice);
      return true;
    }
    zkverror("# is honoured as a special white-out character in data file", errlev::kNotice);
    zkverror("Use !SPECIALCHAR to treat # as normal character in data file", errlev::kNotice);
  }
  if (facode::incomplete) discard_record_rest(stream);
  line.blank_range(h, kLineLen);
  facode::actuallineln = h;
  return last_nonblank(h) > 0;
}

// The "//" split of a job-file line: the text after it waits for the next call.
void apply_slash_split() {
  const int32_t p = line.index("//");
  if (p == 0) return;
  const int32_t e = last_nonblank();
  if (e - p + 1 > kJoinLimit) {
    const std::string msg1 = " Error parsing " + std::string(line.sub(1, 50)) + "...";
    const std::string msg2 =
        std::string(10, ' ') + "Joined lines limited to" + I(kJoinLimit, 4) + " characters.";
    for (int u : {units::kListing, units::kScreen}) {
      units::write_line(u, msg1);
      units::write_line(u, msg2);
    }
    stopnow();
  }
  alphacommon::slashline = line.sub(p + 2, e);
  line.blank_range(p, kLineLen);
  facode::actuallineln = p;
  facode::slashslash = true;
}

int32_t nextline(int32_t stream) {
  int32_t bound = kLineLen;  // the line is blank beyond it
  for (;;) {
    bool continues = false;  // the rest of a record already counted
    // Sources: the rest of a "//" split, the active loop, the stream.
    if (facode::slashslash && stream == kJob) {
      line = alphacommon::slashline.view();
      facode::slashslash = false;
    } else if (workin::extendp >= 1) {
      std::string made;
      if (!directives::loop_line(made)) continue;
      line = made;
    } else if (read_piece(stream) != 0) {
      return 1;
    } else {
      bound = piece_extent;
      continues = state().piece_continues;
    }

    // Common processing.  From here on the line is blank from
    // facode::actuallineln on: nothing below makes it longer.
    facode::actuallineln = last_nonblank(bound) + 1;
    bound = kLineLen;
    if (facode::actuallineln == 1) continue;
    if (facode::actuallineln == 2 && line[1] == '\x1a') return 1;  // end-of-file mark
    const char tab_to = stream == kJob ? ' ' : ',';
    std::replace(line.data(), line.data() + std::min(facode::actuallineln, kLineLen), '\t', tab_to);
    if (last_nonblank(facode::actuallineln) == 0) continue;

    if (stream == kJob) {
      if (line[1] == '#') {
        // A comment record longer than one piece is dropped whole.
        if (facode::incomplete) discard_record_rest(stream);
        continue;
      }
      int32_t f = 1;
      while (line[f] == ' ') ++f;
      if (f > 1) {
        line = std::string(line.sub(f, kLineLen));
        facode::actuallineln -= f - 1;
      }
      if (facode::part > 0 && facode::part != facode::dopart && line[1] != '!') continue;
    }

    if (!continues) ++facode::lcount;
    if (!apply_hash_rule(stream)) continue;
    if (stream == kJob) apply_slash_split();
    if (auto cr = find_within("\r", facode::actuallineln); cr > 0) line[cr] = ' ';
    if (last_nonblank(facode::actuallineln) == 0) continue;
    return 0;
  }
}

// ---- Statement-level helpers ----

// The job input has ended at a !STOP or !JOB line, perhaps inside include files.
void leave_includes(int32_t& stream) {
  if (stream == kInclude && directives::include_active()) directives::end_all_includes(stream);
}

void close_job_stream(int32_t stream) {
  if (stream != kJob) return;
  units::close(kJob);
  state().tail.erase(kJob);
}

// Warn about a "!" that no parser consumed on the line handed out last.
void warn_leftover_qualifier() {
  const int32_t n = std::min(facode::actuallineln, kLineLen);
  const int32_t k = find_within("!", n);
  if (k == 0 || begins("!STOP") || begins("!JOB")) return;
  std::string shown = std::string(line.sub(1, 10)) + " ... " + std::string(line.sub(k, kLineLen));
  shown.resize(25, ' ');
  const std::string msg = " Warning: Unrecognised qualifier at character" + I(k, 6) + " " + shown +
                          I(facode::actuallineln, 8);
  units::write_line(units::kListing, msg);
  units::write_line(units::kScreen, msg);
}

// Line feeds inside a line come from a file with foreign line ends: stop.
void check_line_feed() {
  const int32_t k = find_within("\n", facode::actuallineln);
  if (k == 0) return;
  const std::string lines[] = {
      " Unexpected LineFeed character in character string",
      " at character" + I(k, 4) + " of line",
      " " + std::string(line.sub(1, k - 1)),
      " You probably need to convert the file from Unix ASCII to PC ASCII format",
  };
  for (int u : {units::kScreen, units::kListing})
    for (const auto& l : lines) units::write_line(u, l);
  stopnow();
}

// A "!?" asks the user for the rest of the line at run time.
void ask_rest_of_line(int32_t k) {
  std::string row;
  for (int32_t i = 1; i <= facode::nfact; ++i) {
    if (row.empty()) row = "  ";
    std::string name(alphacommon::factor(i).view().substr(0, 14));
    row += name;
    if (i % 5 == 0 || i == facode::nfact) {
      units::write_line(units::kScreen, row);
      row.clear();
    }
  }
  units::write_line(units::kScreen, line.sub(k, k + 30));
  auto reply = kv::terminal_reply();
  if (!reply) {
    const std::string msg = " No reply to the question " +
                            std::string(kv::trim(line.sub(k, k + 30))) +
                            ": input has ended, run stopped.";
    units::write_line(units::kScreen, msg);
    units::write_line(units::kListing, msg);
    stopnow();
  }
  line.set_sub(k, kLineLen, *reply);
  // The reply changes the line's length.
  facode::actuallineln = last_nonblank() + 1;
}

}  // namespace

int32_t gtline_nextline() {
  ReaderState& rs = state();
  int32_t& stream = rs.stream ? *rs.stream : rs.fallback;
  return nextline(stream);
}

int gtline_read_record(int32_t stream, std::string& rec) {
  // A record read whole ends any long record in pieces.
  discard_record_rest(stream);
  return units::read_line(unit_of(stream), rec);
}

bool gtline_tracing() { return state().trace; }

bool gtline_piece_splits_field() { return facode::incomplete && state().piece_splits_field; }

std::string gtline_place() {
  const ReaderState& rs = state();
  if (rs.place_file.empty()) return "";
  return rs.place_file + " line " + kv::ffmt::I0(rs.place_line);
}

std::string gtline_error(const std::string& what, const std::string& place) {
  return " Error: " + (place.empty() ? std::string() : place + ": ") + what + ".";
}

void gtline_reset() {
  directives::reset_includes();
  ReaderState& rs = state();
  rs.tail.clear();
  rs.trace = false;
  rs.job_end.clear();
}

int32_t gtline(int32_t& stream) {
  ReaderState& rs = state();

  // The include stream when nothing is included any more: back to where it came from.
  if (stream == kInclude && !directives::include_active() && !units::is_open(kInclude))
    stream = (facode::openlu > 0 && facode::openlu != kInclude) ? facode::openlu : kJob;

  const bool job_input = stream == kJob || (stream == kInclude && directives::include_active() &&
                                            directives::include_base() == kJob);
  if (job_input) {
    if (worklg::stopsign) {
      line.put(1, "!STOP ");
      return 1;
    }
    if (!rs.job_end.empty()) {
      line = rs.job_end;
      facode::actuallineln = static_cast<int32_t>(rs.job_end.size()) + 1;
      return 1;
    }
    if (facode::reread) {
      facode::reread = false;
      return 0;
    }
    currentlu::clu = kJob;
    warn_leftover_qualifier();
    // The job file's lines come from the include file being read.
    if (stream == kJob && directives::include_active() && directives::include_base() == kJob)
      stream = kInclude;
  }
  if (facode::lcount == 1) rs.trace = false;

  struct CallGuard {
    int32_t* saved;
    explicit CallGuard(int32_t& s) : saved(state().stream) { state().stream = &s; }
    ~CallGuard() { state().stream = saved; }
  } guard(stream);

  for (;;) {
    // 1. The next physical line; the end of an include file goes back to the outer one.
    if (nextline(stream) != 0) {
      if (stream == kInclude) {
        directives::end_include(stream);
        continue;
      }
      if (stream == kJob) {
        line.put(1, "!STOP ");
        worklg::stopsign = true;
        facode::part = 0;
        close_job_stream(kJob);
      }
      return 1;
    }

    // 2. A line feed inside the line.
    check_line_feed();

    // 3. A one-line loop.
    if ((begins("!FOR ") || begins("!for ")) &&
        (line.index("!DO ") > 0 || line.index("!do ") > 0)) {
      directives::start_loop();
      continue;
    }

    // 4. $ references.
    while (find_within("$", facode::actuallineln) > 0) dollarstr();

    // 5. Qualifier names in capitals; parts of the job file.
    if (find_within("!", facode::actuallineln) > 0) {
      upcase(line, std::min(facode::actuallineln, 350));
      if (begins("!PART") || begins("!PATH")) {
        directives::select_part(rs.trace);
        continue;
      }
    }

    // 6. A line of a part that is not read.
    if (facode::part > 0 && facode::part != facode::dopart) continue;

    // 7. Statements recognised by their first characters.
    if (begins("!IF")) {
      if (iftest() == 1) continue;
    }
    if (begins("!PI") || begins("!ZI") || begins("zir") || begins("ZIR")) {
      if (defpinfile(stream) == 1) return 1;
      continue;
    }
    if (begins("!CALL ") && !kv::trim(line.sub(7, 12)).empty()) {
      directives::run_call();
      continue;
    }
    if (begins("INCLUDE ") || begins("Include ") || begins("include ") || begins("!INC")) {
      if (directives::open_include(stream)) continue;
    }
    if (line[1] == '!') {
      if (begins("!TRACE")) {
        rs.trace = line.index("ON") > 0;
        continue;
      }
      if (begins("! ")) {
        units::write_line(units::kListing, " " + std::string(line.trimmed()));
        continue;
      }
      if (line.sub(1, 10).find("!ASS") != std::string_view::npos) {
        gtline_setastrg();
        continue;
      }
      if (begins("!EN")) line = "!STOP";
      if (begins("!STO")) {
        worklg::stopsign = true;
        leave_includes(stream);
        close_job_stream(stream);
        return 1;
      }
      if (begins("!JOB")) {
        if (facode::job <= 0) facode::job = 1;
        // The job driver reads on in the job file for the next job.
        leave_includes(stream);
        if (job_input) rs.job_end = std::string(line.trimmed());
        return 1;
      }
      if (line.sub(1, 10).find("!CY") != std::string_view::npos) {
        directives::read_cycle_list([&stream] { return nextline(stream); });
        continue;
      }
    }

    // 8. Hand the line out.
    if (facode::part >= 1 && facode::part != facode::dopart) continue;
    // A line without "!", as most data lines are, holds no !DOPART: the
    // search is spared and only its mark of a word argument is cleared.
    if (find_within("!", facode::actuallineln) > 0) {
      const int32_t n = aioptions::option("!DOP!dop", 4, 0);
      if (n > 0) facode::dopart = n;
    } else {
      facode::alphacode = false;
    }
    if (kv::trim(line.view().substr(
                     0, static_cast<size_t>(std::clamp(facode::actuallineln, 0, kLineLen))))
            .empty())
      continue;
    if (rs.trace)
      units::write_line(units::kScreen, I(facode::lcount, 6) + " " + std::string(line.sub(1, 72)));
    if (int32_t k = find_within("!?", facode::actuallineln); k > 0) ask_rest_of_line(k);
    return 0;
  }
}
