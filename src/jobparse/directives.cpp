// Job-file directives executed by the job-line reader: include files,
// one-line loops, parts, cycle lists and shell commands.
//
// Each routine works on alphacommon::line as the reader holds it after its
// substitutions and upper-casing.  Reads and writes the blocks named with
// each routine; the include files open are kept here.
#include "jobparse/directives.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/optslots.h"
#include "foundation/runstop.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"
#include "jobparse/readers.h"

namespace directives {

namespace {

namespace units = kv::units;
auto& line = alphacommon::line;

constexpr int32_t kInclude = units::kInclude;
constexpr int kLineLen = kv::kJobLineLength;

// A whole number written with an optional sign; nullopt for anything else.
std::optional<int64_t> whole_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  // Values beyond this have no use as loop or cycle values and would overflow when counted.
  if (v > 1000000000 || v < -1000000000) return std::nullopt;
  return v;
}

// ---- Include files ----

struct IncludeFile {
  int32_t unit;  // stream-table number; the outermost file is on 23
  int32_t back;  // stream that held the include line
  std::string name;
};

std::vector<IncludeFile>& include_stack() {
  static std::vector<IncludeFile> s;
  return s;
}

// Stream-table number of include level d (from 1): the outer levels stay open
// at their places on numbers of their own.
int32_t unit_for_level(int d) { return d == 1 ? kInclude : kInclude * 100 + d; }

// Opens an include file; status as units::open.
int open_existing(int32_t unit, const std::string& path) {
  units::OpenOptions opts;
  opts.status = units::Status::old;
  opts.readonly = true;
  return units::open(unit, path, opts);
}

// An include file that cannot be read leaves the job without the lines it
// was to give: reading on would take the include line for a statement, so
// the run ends here with the reason.
[[noreturn]] void include_failed(const std::string& msg) {
  units::write_line(units::kListing, msg);
  units::write_line(units::kScreen, msg);
  stopnow();
}

}  // namespace

bool include_active() { return !include_stack().empty(); }
int32_t include_unit() { return include_stack().back().unit; }
int32_t include_base() { return include_stack().front().back; }

bool open_include(int32_t& stream) {
  // The file name: the first word after the first blank, or a quoted text.
  const int32_t k = line.index(" ");
  if (k == 0 || kv::trim(line.sub(k, kLineLen)).empty()) return false;
  int32_t f = k;
  while (line[f] == ' ') ++f;
  std::string name;
  const char q = line[f];
  if (q == '"' || q == '\'') {
    const auto rest = line.view().substr(static_cast<size_t>(f));
    const auto e = rest.find(q);
    name = std::string(e == std::string_view::npos ? kv::rtrim(rest) : rest.substr(0, e));
  } else {
    const auto rest = line.view().substr(static_cast<size_t>(f - 1));
    name = std::string(rest.substr(0, rest.find(' ')));
  }
  std::string shown(kv::rtrim(line.sub(f, kLineLen)));

  auto& stack = include_stack();
  if (static_cast<int>(stack.size()) >= kMaxIncludeDepth)
    include_failed(" * ERROR * !INCLUDE files nested deeper than" +
                   kv::ffmt::I(kMaxIncludeDepth, 3) + " levels: " + name);

  // Search: the name itself, then in the !FOL folder, then in the folder of
  // the file name held in alphacommon::binfle.
  const int32_t unit = unit_for_level(static_cast<int>(stack.size()) + 1);
  std::string path = name;
  bool opened = false;
  int first_status = 0;  // why the first attempt failed: the reason shown
  if (units::exists(name)) {
    first_status = open_existing(unit, name);
  } else {
    path = std::string(workch::message.trimmed()) + name;
    first_status = open_existing(unit, path);
  }
  opened = first_status == 0;
  if (!opened) {
    const int32_t n = alphacommon::binfle.len_trim();
    for (int32_t j = n - 1; j >= 1; --j) {
      const char c = alphacommon::binfle[j];
      if (c == '/' || c == '\\') {
        path = std::string(alphacommon::binfle.sub(1, j)) + name;
        opened = open_existing(unit, path) == 0;
        if (opened) shown = path;
        break;
      }
    }
  }
  if (!opened) {
    const std::string msg = " * ERROR * Failed to open !INCLUDE file " + name + ": " +
                            units::open_reason(first_status);
    // The job's first line is its title, free text that may begin with the
    // word "Include": it is handed out as it stands.
    if (stream == units::kJob && facode::lcount == 1) {
      units::write_line(units::kListing, msg);
      return false;
    }
    include_failed(msg);
  }

  units::write_line(units::kListing,
                    " At Input line" + kv::ffmt::I(facode::lcount, 9) + "   Include " + shown);
  // !S n: the first n lines of the file are not part of the job.
  const int32_t skip = aioptions::option("!S!s", 2, 1);
  facode::openlu = stream;
  stack.push_back({unit, stream, path});
  alphacommon::filename = path;
  stream = kInclude;
  std::string rec;
  for (int32_t i = 0; i < skip; ++i)
    if (gtline_read_record(kInclude, rec) != 0) break;
  return true;
}

void end_include(int32_t& stream) {
  auto& stack = include_stack();
  if (stack.empty()) return;
  const IncludeFile top = stack.back();
  stack.pop_back();
  units::close(top.unit);
  stream = top.back;
  facode::openlu = stack.empty() ? top.back : stack.back().back;
  alphacommon::filename = stack.empty() ? std::string() : stack.back().name;
}

void end_all_includes(int32_t& stream) {
  while (include_active()) end_include(stream);
}

void reset_includes() {
  for (const auto& f : include_stack()) units::close(f.unit);
  include_stack().clear();
}

// ---- One-line loops ----

void start_loop() {
  int32_t d = line.index("!DO ");
  if (d == 0) d = line.index("!do ");
  // The list and the body are kept in texts of fixed length: a longer one
  // would lose its end without a word, so it ends the run instead.
  const auto too_long = [](std::string_view what, std::string_view text) {
    const auto t = kv::rtrim(text);
    if (static_cast<int32_t>(t.size()) <= decltype(workch::extenda)::size()) return;
    const std::string msg = " * ERROR * !FOR " + std::string(what) + " is longer than" +
                            kv::ffmt::I(decltype(workch::extenda)::size(), 4) + " characters: " +
                            std::string(t.substr(0, 50)) + "...";
    units::write_line(units::kListing, msg);
    units::write_line(units::kScreen, msg);
    stopnow();
  };
  too_long("value list", line.sub(6, d - 1));
  too_long("body", line.sub(d + 4, kLineLen));
  workch::extendc = line.sub(d + 4, kLineLen);
  workch::extenda = line.sub(6, d - 1);

  // A value list given by the name of an !ASSIGN string.
  int32_t found = 0;
  for (int32_t i = 1; i <= facode::numastrg && found == 0; ++i)
    if (workch::extenda.index(alphacommon::keyastrg(i).view()) > 0) found = i;
  if (found > 0) {
    int32_t use = found;
    const auto whole = kv::trim(workch::extenda.view());
    for (int32_t j = found + 1; j <= facode::numastrg; ++j)
      if (kv::trim(alphacommon::keyastrg(j).view()) == whole) {
        use = j;
        break;
      }
    workch::extenda = alphacommon::astrg.sub(facode::locastrg(1, use), facode::locastrg(2, use));
  }

  const auto v = workch::extenda.view();
  const auto p = v.find_first_not_of(' ');
  workin::extendp = p == std::string_view::npos ? 0 : static_cast<int32_t>(p) + 1;
}

bool loop_line(std::string& out) {
  std::string list(workch::extenda.view());
  const size_t p = static_cast<size_t>(workin::extendp - 1);
  size_t e = list.find(' ', p);
  if (e == std::string::npos) e = list.size();
  const std::string word = list.substr(p, e - p);

  std::string value = word;
  bool used_up = true;
  bool malformed = false;
  if (const auto colon = word.find(':'); colon != std::string::npos) {
    // A range counts from its first number toward its last, up or down.
    const std::string end_text = word.substr(colon + 1);
    const auto a = whole_number(std::string_view(word).substr(0, colon));
    const auto b = whole_number(end_text);
    if (!a || !b) {
      zkverror("!FOR range is not two whole numbers, skipped: " + word, errlev::kWarning);
      malformed = true;
    } else {
      value = std::to_string(*a);
      if (*a != *b) {
        used_up = false;
        const std::string next = std::to_string(*a + (*b > *a ? 1 : -1)) + ":" + end_text;
        list.replace(p, e - p, next);
        workch::extenda = list;
      }
    }
  }
  if (used_up) {
    const auto n = list.find_first_not_of(' ', e);
    workin::extendp = n == std::string::npos ? 0 : static_cast<int32_t>(n) + 1;
  }
  if (malformed) return false;

  out = std::string(workch::extendc.view());
  for (size_t s = out.find("$S"); s != std::string::npos; s = out.find("$S", s + value.size())) {
    out.replace(s, 2, value);
  }
  return true;
}

// ---- Parts ----

void select_part(bool trace) {
  if (facode::dopart == 0) facode::dopart = 1;
  std::replace(line.data(), line.data() + kLineLen, '-', ':');

  const int32_t n = line.len_trim();
  int32_t taken = -1;
  bool positive_seen = false;
  bool range_open = false;
  int64_t range_start = 0;
  int32_t p = 6;
  while (p <= n) {
    const char c = line[p];
    if (c >= '@') break;
    if (c < '0' || c > '9') {
      ++p;
      continue;
    }
    int64_t v = 0;
    while (p <= n && line[p] >= '0' && line[p] <= '9') {
      v = std::min<int64_t>(v * 10 + (line[p] - '0'), 1000000000);
      ++p;
    }
    if (range_open) {
      range_open = false;
      if (range_start <= facode::dopart && facode::dopart <= v) {
        taken = facode::dopart;
        break;
      }
    } else {
      if (v == facode::dopart) {
        taken = static_cast<int32_t>(v);
        break;
      }
      if (v == 0 && !positive_seen) {
        taken = 0;
        break;
      }
    }
    taken = static_cast<int32_t>(v);
    if (v > 0) positive_seen = true;
    if (p <= n && line[p] == ':') {
      range_open = true;
      range_start = v;
    }
  }
  facode::part = taken >= 0 ? taken : facode::dopart;

  if (trace) {
    using kv::ffmt::list;
    units::write_line(units::kScreen, list(line.sub(1, 20)) + list("DOPART") +
                                          list(facode::dopart) + list("PARTNO ") +
                                          list(facode::part));
  }
}

// ---- Cycle lists ----

namespace {

// The words of a cycle list on the present line from position `from`: blank
// separated, a comma ending a word or standing alone dropped.
void collect_words(int32_t from, std::vector<std::string>& words) {
  const auto v = kv::rtrim(line.view());
  size_t i = static_cast<size_t>(from - 1);
  while (i < v.size()) {
    if (v[i] == ' ') {
      ++i;
      continue;
    }
    size_t e = v.find(' ', i);
    if (e == std::string_view::npos) e = v.size();
    std::string w(v.substr(i, e - i));
    if (!w.empty() && w.back() == ',') w.pop_back();
    if (!w.empty()) words.push_back(w);
    i = e;
  }
}

void set_cycle_strings(const std::string& word) {
  if (word.find(';') != std::string::npos) {
    kv::Text<32>* strings[] = {&alphacommon::cyclestr, &alphacommon::cyclestrj,
                               &alphacommon::cyclestrk, &alphacommon::cyclestrl};
    size_t s = 0;
    for (auto* t : strings) {
      if (s > word.size()) break;
      size_t e = word.find(';', s);
      if (e == std::string::npos) e = word.size();
      *t = std::string_view(word).substr(s, e - s);
      s = e + 1;
    }
    return;
  }
  alphacommon::cyclestr = word;
  if (word.size() > 12)
    units::write_line(units::kListing,
                      "Warning: CYCLE string [" + word + "] truncated to 12 characters");
}

}  // namespace

void read_cycle_list(const std::function<int32_t()>& nextline) {
  aioptions::option("!J!j", 2, 0);
  const int32_t hold = aioptions::option("!H!S", 2, 1);
  if (facode::icycle == 1) {
    if (const int32_t b = alphacommon::cloption.index(" "); b > 0) alphacommon::cloption[b] = 'J';
    workdp::cyhld(optslot::kHoldSwitch) = hold;
  }

  // The words after the directive's own word, on this line and its continuations.
  std::vector<std::string> words;
  // A line longer than a piece of the reader comes in pieces: the list goes
  // on in the next one.
  const auto rest_of_record = [&] {
    while (facode::incomplete && nextline() == 0) collect_words(1, words);
  };
  const int32_t bang = line.index("!");
  const auto after = line.view().find(' ', static_cast<size_t>(bang));
  if (after != std::string_view::npos) collect_words(static_cast<int32_t>(after) + 1, words);
  rest_of_record();
  bool dangling_comma = false;
  while (line.len_trim() > 0 && line[line.len_trim()] == ',') {
    if (nextline() != 0) {
      dangling_comma = true;
      break;
    }
    aioptions::option("!J!j", 2, 0);
    collect_words(1, words);
    rest_of_record();
  }

  // Find the present cycle's value.
  const int64_t want = facode::icycle;
  int64_t counted = 0;
  for (size_t w = 0; w < words.size(); ++w) {
    const std::string& word = words[w];
    const bool more_words = w + 1 < words.size() || dangling_comma;
    std::optional<int64_t> a, b;
    if (const auto colon = word.find(':'); colon != std::string::npos) {
      a = whole_number(std::string_view(word).substr(0, colon));
      const auto end_text = std::string_view(word).substr(colon + 1);
      b = end_text.empty() && a ? std::optional<int64_t>(*a + 10000) : whole_number(end_text);
    }
    if (a && b) {
      // A range, counted toward its last number whichever way it runs.
      const int64_t step = *b >= *a ? 1 : -1;
      const int64_t count = (*b - *a) * step + 1;
      if (want > counted && want <= counted + count) {
        alphacommon::cyclestr = std::to_string(*a + (want - counted - 1) * step);
        if (want < counted + count || more_words) facode::ncycle = facode::icycle + 1;
        return;
      }
      counted += count;
      continue;
    }
    counted += 1;
    if (counted == want) {
      set_cycle_strings(word);
      if (more_words) facode::ncycle = facode::icycle + 1;
      return;
    }
  }
}

// ---- Shell commands ----

void run_call() {
  const std::string command(kv::trim(line.sub(7, facode::actuallineln)));
  units::write_line(units::kListing,
                    " System call: " + std::string(kv::rtrim(line.sub(7, kLineLen))));
  units::flush(units::kScreen);
  units::flush(units::kListing);
  // Running the user's command is what the line is for; its result is not used.
  [[maybe_unused]] const int rc = std::system(command.c_str());
}

}  // namespace directives
