// The reader of the job's first line.
//
// Reads facode::silent and facode::actuallineln; writes alphacommon::binfle,
// cmdlns, cloption and tline, facode::outfolder, gphdrvr, onlyhard and ask,
// worklg::usetsv and usetrsv, workch::rsvfile; blanks alphacommon::line.
#include "driver/aicmdl.h"

#include <string>
#include <string_view>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/worklg.h"
#include "foundation/runstop.h"
#include "foundation/terminal.h"
#include "foundation/units.h"
#include "jobparse/readers.h"

namespace {

namespace units = kv::units;
auto& line = alphacommon::line;
auto& binfle = alphacommon::binfle;

constexpr int kLine = kv::kJobLineLength;
// Replies without a "-" that the !ASK prompt accepts before it gives up.
constexpr int kAskTries = 3;

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// End of the logical line (its last position).
int32_t line_end() { return std::max(0, std::min(facode::actuallineln - 1, kLine)); }

// Position just after the last option, or size() + 1 when no blank is left. Options are packed
// without gaps, so the first blank is the place to append.
int32_t first_blank_of_options() {
  const int32_t b = binfle.index(" ");
  return b > 0 ? b : binfle.size() + 1;
}

// 1-based position of s in positions 1..80 of the line (0 when absent).
int32_t within80(std::string_view s) {
  const auto p = line.sub(1, 80).find(s);
  return p == std::string_view::npos ? 0 : static_cast<int32_t>(p) + 1;
}

// Last position of the word that starts at p.
int32_t word_end(int32_t p) {
  int32_t e = p;
  while (e < kLine && line[e + 1] != ' ') ++e;
  return e;
}

[[noreturn]] void no_reply() {
  units::write_line(units::kScreen, "");
  units::write_line(units::kScreen, " Kavrel run aborted: no option string was given at the prompt.");
  stopnow(1);
}

// Form 2: option letters after the first "-", then the arguments.
void option_letters(kv::Text<200>& args) {
  if (binfle[1] == ' ') binfle[1] = '!';
  int32_t p = line.index("-") + 1;
  // Characters from 'A' upward start an option and lower ones belong to its value: "-S2E" is taken
  // as "S2" and "E". A letter already in binfle is skipped together with its value.
  while (p <= kLine && line[p] != ' ' && line[p] >= 'A') {
    const char c = line[p];
    int32_t q = p + 1;
    while (q <= kLine && line[q] != ' ' && line[q] < 'A') ++q;  // the letter's value
    if (binfle.index(std::string(1, c)) == 0) binfle.put(first_blank_of_options(), line.sub(p, q - 1));
    p = q;
  }
  if (args.blank()) {
    const int32_t end = line_end();
    int32_t s = p + 1;
    while (s <= end && line[s] == ' ') ++s;
    if (s <= end) args = line.sub(s, end);
  }
}

// One qualifier "!X" of the first line as the option letter X.  mode: 0 no
// value, 1 a value, 2 a value where "2" means "DE", 3 a value or a file name.
void addopt(std::string_view q, int mode) {
  // Matches a prefix at its first place on the line, so "!S" also finds a longer word starting
  // that way. Longer qualifiers that share a first letter must be dealt with before addopt runs.
  const int32_t k = line.index(q);
  if (k == 0) return;
  const int32_t we = word_end(k);
  const char letter = q[1];
  if (binfle.index(std::string(1, letter)) > 0) {
    line.blank_range(k, we);
    return;
  }
  const int32_t b = first_blank_of_options();
  binfle.put(b, std::string(1, letter));
  if (mode == 0) {
    line.blank_range(k, we);
    return;
  }

  int32_t last = we;  // last position consumed
  int32_t v;
  v = k + 2;
  while (v <= we && !(line[v] >= '0' && line[v] <= '9')) ++v;
  // A value may sit in the word or follow it: "!D3" gives 3 from the word itself, while "!D 3", or
  // a word ending in a letter, moves v on to the next word.
  if (is_letter(line[we]) || v > we) {
    v = we + 1;
    while (v <= kLine && line[v] == ' ') ++v;
  }
  int32_t at = b + 1;  // where the value goes in the option string
  for (;;) {
    if (v > line_end() || v > kLine || line[v] == '!') break;
    const int32_t ve = word_end(v);
    std::string value(line.sub(v, ve));
    last = ve;
    if (mode == 3) {
      int32_t look = v;
      if (value[0] == '2' || value[0] == '3') {
        if (value[0] == '2') worklg::usetsv = true;
        else worklg::usetrsv = true;
        // Skips the digit and one blank to where a file name would start: in "!C 2 NAME" v is at
        // the 2 and look at the N.
        look = v + 2;
      }
      const char c = look <= kLine ? line[look] : ' ';
      if (c < '0' || c >= 'A') {
        // A parameter file to continue from.
        std::string name(look <= kLine ? line.sub(look, kLine) : std::string_view());
        if (auto bang = name.find('!'); bang != std::string::npos) name.resize(bang);
        workch::rsvfile = name;
        const std::string padded = std::string(workch::rsvfile.view());
        if (padded.find(".tsv ") != std::string::npos) worklg::usetsv = true;
        if (padded.find(".msv ") != std::string::npos) worklg::usetrsv = true;
        line.blank_range(k, ve);
        return;
      }
    }
    // So "!D 2" becomes the option "DE", while "!D 3" becomes "D3".
    if (mode == 2 && value == "2") value = "E";
    // The value goes right after the letter; what stands there moves right.
    std::string rest(binfle.sub(at, binfle.size()));
    binfle.set_sub(at, binfle.size(), value + rest);
    at += static_cast<int32_t>(value.size());
    // Mode 3 goes on collecting values, and at has moved past the last one, so "!C 1 4" ends as
    // "C14".
    if (mode != 3) break;
    v = ve + 1;
    while (v <= kLine && line[v] == ' ') ++v;
  }
  line.blank_range(k, last);
}

}  // namespace

// Three exclusive routes fill binfle and args: the prompt, an option string on the line, or single
// qualifiers. They meet at the common end, which settles the arguments and the graphics driver.
// The line is upper-cased first because the qualifier tests are written in capitals.
void aicmdl(kv::Text<200>& args) {
  upcase(line, kLine);

  if (within80("!ASK") > 0) {
    for (int tries = 1;; ++tries) {
      if (facode::silent) {
        units::write_line(units::kScreen, " Kavrel is in SILENT mode;");
        units::write_line(units::kScreen, " Prompt for user input is ignored.");
        stopnow(1);
      }
      units::write_line(units::kScreen, " Enter option string with leading -, then arguments");
      units::write_line(units::kScreen, " Option letters are: BCDEFGHILNOQRSWX. " + std::string(line.trimmed()));
      const auto reply = kv::terminal_reply();
      if (!reply) no_reply();
      line = *reply;
      // line_end() takes 1 off actuallineln, so it is set one past the reply's last character; the
      // old line's length would cut or stretch the arguments.
      facode::actuallineln = line.len_trim() + 1;
      if (line.index("-") > 0) break;
      facode::ask = 0;
      if (tries >= kAskTries) no_reply();
    }
    option_letters(args);
  } else if (within80("!-") > 0) {
    option_letters(args);
  } else {
    // Single qualifiers anywhere on the line.
    if (const int32_t a = within80("!A"); a > 0 && alphacommon::cmdlns.blank()) {
      const int32_t end = line_end();
      int32_t blank = a;
      while (blank <= kLine && line[blank] != ' ') ++blank;
      const int32_t start = blank + 1;
      const auto next = line.view().find('!', static_cast<size_t>(start - 1));
      // next counts from 0, so this is the position two before the "!", which drops the blank
      // between: in "!ARG 4 7 !S5" the "!" is at 10, stop is 8 and args becomes "4 7".
      int32_t stop = next == std::string_view::npos ? end : static_cast<int32_t>(next) + 1 - 2;
      if (next == std::string_view::npos || stop < start) stop = end;
      args = start <= stop ? line.sub(start, stop) : std::string_view();
      line.blank_range(a, std::max(stop, blank));
    }
    // Has to be taken off the line before the letter table below, where "!O" would match "!OUT" as
    // well.
    if (const int32_t o = line.index("!OUT"); o > 0) {
      facode::outfolder = o;
      int32_t blank = o + 4;
      while (blank <= kLine && line[blank] != ' ') ++blank;
      int32_t s = blank;
      while (s <= kLine && line[s] == ' ') ++s;
      const auto next = line.view().find('!', static_cast<size_t>(s - 1));
      const int32_t stop = next == std::string_view::npos ? line_end() : static_cast<int32_t>(next);
      alphacommon::tline.set_sub(1, 100, s <= stop ? kv::trim(line.sub(s, stop)) : std::string_view());
      line.blank_range(o, s - 1);
    }
    // The replacement is one character shorter than the match, so a blank still follows: "!TSV
    // NAME" turns into "!C 2 NAME", which addopt reads in mode 3. This must come before "!T" is
    // looked up.
    if (const int32_t t = line.index("!TSV "); t > 0) line.put(t, "!C 2");
    if (const int32_t m = line.index("!MSV "); m > 0) line.put(m, "!C 3");

    struct Driver {
      const char* upper;
      const char* literal;
      int32_t n;
      int32_t deflt;
    };
    static constexpr Driver drivers[] = {
        {"!BMP", "!BMP!bmp", 4, 6},  {"!WPM", "!WPM!wpm", 4, 22}, {"!EPS", "!EPS!eps", 4, 22},
        {"!PNG", "!PNG!png", 4, 21}, {"!PS", "!PS!ps", 3, 2},      {"!WMF", "!WMF!wmf", 4, 11},
        {"!HPG", "!HPG!hpg", 4, 1},
    };
    // The loop does not stop at a hit: with two drivers on the line, the one later in the table
    // decides.
    for (const Driver& d : drivers) {
      if (line.index(d.upper) == 0) continue;
      const int32_t r = aioptions::option(d.literal, d.n, d.deflt);
      facode::gphdrvr = (std::string_view(d.upper) == "!HPG") ? (r == 1 ? 1 : 12) : r;
    }

    static constexpr std::pair<const char*, int> letters[] = {
        {"!B", 1}, {"!C", 3}, {"!D", 2}, {"!E", 0}, {"!F", 1}, {"!G", 1}, {"!H", 1}, {"!I", 1}, {"!J", 1},
        {"!L", 0}, {"!N", 0}, {"!O", 0}, {"!Q", 0}, {"!R", 1}, {"!S", 1}, {"!T", 0}, {"!V", 1}, {"!X", 1},
        {"!Y", 1},
    };
    // Options are appended in table order, not in the order they had on the line.
    for (const auto& [q, mode] : letters) addopt(q, mode);
  }

  // Common end.
  alphacommon::cloption = binfle.sub(1, 20);
  if (!args.blank() && args[1] == ' ') {
    int32_t i = 1;
    while (i < 80 && args[i] == ' ') ++i;
    args = std::string(args.sub(i, 200));
  }
  // A "!" ends the arguments, so a qualifier behind them does not pass for one.
  if (const int32_t bang = args.index("!"); bang > 0) args.blank_range(bang, 200);
  alphacommon::cmdlns = args;
  const std::string_view o = binfle.view();
  facode::onlyhard = o.find_first_of("Hh") != std::string_view::npos ? 1 : 0;
  const size_t g = o.find_first_of("Gg");
  const size_t h = o.find_first_of("Hh");
  size_t later = std::string_view::npos;
  if (g != std::string_view::npos) later = g;
  // Whichever of G and H stands later decides: in "!G2H3" that is H, and the text after it is
  // read. A result of 0 or less keeps the driver set earlier.
  if (h != std::string_view::npos && (later == std::string_view::npos || h > later)) later = h;
  if (later != std::string_view::npos) {
    const int32_t d = inhere(o.substr(later + 1, 8));
    if (d > 0) facode::gphdrvr = d;
  }
  // aidata calls this reader only while ask is set, so clearing it keeps later cycles from reading
  // the first line again.
  facode::ask = 0;
  line.clear();
}
