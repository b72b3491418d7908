// aipeda: the pedigree statement of a job, and the pedigree output files.
//
// Before: the job driver has cleared the matrix table, left the statement in
// alphacommon::line and workdp::kyxz on the first free word.  The statement's
// qualifiers are read (and blanked) in a fixed order, the file name taken,
// the file sorted or trimmed on request, the A-inverse taken from the cache
// or formed by aipedm (aipedm.cpp), the result reported and the output files
// written.  After: see aipedm.h; workin::ifault is 0, or 300 with its
// message written (the job driver then ends the job).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/workch.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "jobparse/readers.h"
#include "pedigree/aipedm.h"
#include "pedigree/dominance.h"
#include "pedigree/identifiers.h"
#include "pedigree/pedsort.h"
#include "pedigree/standins.h"

namespace {

namespace units = kv::units;
namespace ff = kv::ffmt;
using ff::I;
using ff::I0;

void say(const std::string& s) { units::write_line(units::kListing, s); }

// Position (1-based) of q on the job line within its length, 0 when absent.
int find_on_line(std::string_view q) {
  // The search covers the used part of the line plus one blank, or actuallineln if that is longer,
  // and never goes past kJobLineLength. It is case sensitive, so a lower-case spelling needs a
  // search of its own.
  const int len = std::min<int>(std::max(facode::actuallineln, alphacommon::line.len_trim() + 1), kv::kJobLineLength);
  const size_t k = alphacommon::line.view().substr(0, size_t(len)).find(q);
  return k == std::string_view::npos ? 0 : int(k) + 1;
}

// The number written after the word at position at (up to the next "!" or
// 10 characters); false when there is none.
bool number_after(int at, double& v) {
  const std::string_view l = alphacommon::line.view();
  size_t k = size_t(at - 1);
  while (k < l.size() && l[k] != ' ') ++k;
  // Eleven characters from the blank on are that blank and ten more. With "!FG 0.5 !BE 0.3" the
  // piece is " 0.5 !BE 0.", which the cut at "!" shortens to " 0.5 ", so the number of the next
  // qualifier is not picked up. When nothing follows the word, the piece is empty and the result
  // is false.
  std::string_view rest = l.substr(k, 11);
  if (const size_t b = rest.find('!', 1); b != std::string_view::npos) rest = rest.substr(0, b);
  const std::vector<std::string> w = kv::words_of(rest);
  return !w.empty() && kv::free_real(w[0], v);
}

// Blanks the word at position at and the number after it.
void blank_word_and_number(int at) {
  std::string_view l = alphacommon::line.view();
  size_t k = size_t(at - 1);
  while (k < l.size() && l[k] != ' ') ++k;
  size_t e = k;
  while (e < l.size() && l[e] == ' ') ++e;
  size_t f = e;
  while (f < l.size() && l[f] != ' ' && l[f] != '!') ++f;
  double v = 0.0;
  // The end moves past the following word only when that word reads as a number. In "!BE herd.ped"
  // just "!BE" is blanked and the file name survives.
  if (f > e && kv::free_real(l.substr(e, f - e), v)) k = f;
  // k is the 0-based index of the first character to keep, which is also the 1-based position of
  // the last one to blank, so it needs no adjustment.
  alphacommon::line.blank_range(at, int(k));
}

// The qualifier written with n characters in either spelling (upper and
// lower case halves of q).
int32_t opt(const char* q, int n, int32_t deflt) { return aioptions::option(q, n, deflt); }

}  // namespace

// Reads the qualifiers off the job line into s and leaves only the file name there for aipeda. The
// order of the calls is part of the behaviour: a later qualifier overwrites the method chosen by
// an earlier one, and short spellings could match the start of longer ones. Sets ifault only when
// !SELF has no number; the settings are then incomplete.
void pedigree_qualifiers(kv::PedigreeSettings& s, int32_t& ifault) {
  s.repeat = opt("!REP!rep", 4, 1);
  const int32_t alpha = opt("!ALP!alp", 4, 20);
  const int32_t llong = opt("!LON!lon", 4, 2);
  s.csk = opt("!CSK!csk", 4, 1);
  // Presence is tested before opt takes the qualifier off the line, so that -1 can stand for "not
  // given", apart from whatever value opt returns.
  s.keep = find_on_line("!KE") > 0 ? opt("!KE!KE", 3, 5) : -1;
  s.ggc = opt("!GGC!GGV", 4, 3);
  s.upcase = opt("!UP!CA", 3, 3) != 0;
  s.specialchar = opt("!SP!sp", 3, 1) == 1 ? 1 : 0;
  // Two settings share outflags: this one adds ten, and the next line adds its own value. Starting
  // from 0, both given with a value of 1 make 11. aipeda writes the output files when the sum is
  // above 0.
  if (opt("!DIA!AIF", 4, 1) != 0) s.outflags += 10;
  s.outflags += opt("!GIV!SAV", 4, 1);
  s.sgiv = opt("!SGI!sgi", 4, 1);
  s.make = opt("!MAK!mak", 4, 1);
  // From here to !DOM the last match wins: !MET gives way to !NEW, that to !OLD, then !ME, !SAR,
  // !VER, !GROUPS and finally !DOM. Moving one of these lines changes which method a job with two
  // of them gets.
  s.method = opt("!MET!met", 4, 1);
  if (opt("!NEW!new", 4, 1) == 1) s.method = kv::kPedMethodSic;
  // The value is not used. The call takes the qualifier off the line, which would otherwise be
  // reported as unrecognised at the end.
  opt("!QU!qu", 3, 1);
  if (opt("!OLD!old", 4, 1) == 1) s.method = kv::kPedMethodOld;
  if (opt("!ME!me", 3, 1) == 1) s.method = kv::kPedMethodGroups;
  if (opt("!SAR!sar", 4, 1) == 1) s.method = kv::kPedMethodSic;
  if (opt("!VER!ver", 4, 1) == 1) s.method = kv::kPedMethodDominance;
  // !GRV is taken before !GR, which would otherwise take it for !GROUPS.
  const double grv = dpoptn("!GRV!RGV", 4, 1.0);
  s.groups = opt("!GR!gr", 3, 1);
  s.goffset = dpoptn("!GO!go", 3, 1.0);
  // !GRV gives the reciprocal of the offset and overrides !GO: a value of 4 makes goffset 0.25. At
  // 0.01 or below, the offset from !GO stands, which also keeps a zero out of the division.
  if (grv > 0.01) s.goffset = 1.0 / grv;
  if (s.groups >= 1) s.method = kv::kPedMethodGroups;
  s.dominance = opt("!DOM!dom", 4, 1);
  if (s.dominance >= 1) s.method = kv::kPedMethodDominance;
  s.xlink = opt("!XL!xl", 3, 1);
  s.csv = opt("!CSV!csv", 4, 1);
  s.mgs = opt("!MGS!mgs", 4, 1);
  // The maternal grandsire form needs the groups method, but a dominance choice made above is
  // kept. !BE and a positive !SELF further down replace the method without this exception.
  if (s.mgs && s.method != kv::kPedMethodDominance) s.method = kv::kPedMethodGroups;
  s.inbred = opt("!IN!in", 3, 1);
  if (s.inbred == 1) s.inbredcoef = 1.0;
  // !FG cancels !IN but can inherit its coefficient: with both given and no number after !FG,
  // inbredcoef is still the 1.0 set just above and then becomes kPedFgenOne. So a coefficient of 1
  // or more does not leave this block unless kPedFgenOne is one.
  if (const int at = find_on_line("!FG"); at > 0) {
    s.inbred = 0;
    s.fgen = 1;
    double v = 0.0;
    if (number_after(at, v)) s.inbredcoef = v;
    if (s.inbredcoef >= 1.0) s.inbredcoef = kv::kPedFgenOne;
    say(" Inbred base lines: Inbreeding coefficent " + ff::F(s.inbredcoef, 6, 3));
    blank_word_and_number(at);
  }
  if (const int at = find_on_line("!BE"); at > 0) {
    double v = 0.0;
    s.bee = number_after(at, v) ? v : kv::kPedBeeDefault;
    // Values from 0.25 to 0.5, both ends included, are accepted; 0.6 or 0.2 falls back to the
    // default, as a missing number does.
    if (s.bee > 0.5 || s.bee < 0.25) s.bee = kv::kPedBeeDefault;
    say(" Bee breeding path coefficent " + ff::F(s.bee, 6, 3));
    say(" Second parent is mother queen of drone.");
    s.mgs = 1;
    s.method = kv::kPedMethodGroups;
    blank_word_and_number(at);
  }
  int at = find_on_line("!SELF");
  if (at == 0) at = find_on_line("!self");
  if (at > 0) {
    double v = 0.0;
    // at is 1-based and the word has five characters, so at + 4 is the 0-based index just after
    // it. It cannot pass the end of the line, because the whole word was found there.
    const std::vector<std::string> w = kv::words_of(alphacommon::line.view().substr(size_t(at + 4), 40));
    if (w.empty() || !kv::free_real(w[0], v)) {
      say(" Error: The !SELF qualifier needs a selfing proportion");
      ifault = kv::kPedFailed;
      return;
    }
    s.self = std::min(double(float(v)), 1.0);
    say("Open pollinated selfing proportion: " + ff::list(double(float(v))));
    blank_word_and_number(at);
    // A proportion of zero is accepted and leaves the method as it was.
    if (s.self > 0.0) s.method = kv::kPedMethodGroups;
  }
  s.reduce = opt("!RED!red", 4, 1);
  s.sort = opt("!SOR!sor", 4, 1);
  // Everything from !PRU or !TRI to the end of the line is handed to the sort as text and blanked
  // here. The qualifiers read above must already be off the line, or they would end up in that
  // text. Trimming is done by the sort step, so it switches sorting on.
  int tr = find_on_line("!PRU");
  if (tr == 0) tr = find_on_line("!TRI");
  if (tr > 0) {
    s.sort = 1;
    const int end = std::max(tr, std::min(kv::kJobLineLength, std::max(facode::actuallineln, alphacommon::line.len_trim())));
    s.trim = std::string(kv::rtrim(alphacommon::line.sub(tr, end))) + " !END";
    if (s.trim.size() > 200) s.trim = s.trim.substr(0, 200);
    alphacommon::line.blank_range(tr, end);
  }
  s.skip = opt("!SKI!ski", 4, 1);
  // Upper-casing takes precedence over !ALP, and !ALP over !LON. The division is whole-number with
  // a floor of 5: an alpha of 20 or less gives 5, 30 gives 7 and 40 gives 10. The same figure goes
  // to the caller as pedalf and into the size estimate of the overflow message.
  s.kind = s.upcase ? 4 : alpha > 0 ? std::max(alpha / 4, 5) : llong > 0 ? 2 : 1;
  // Only the first leftover qualifier is named, but the line is cleared from there on. Text after
  // it, a file name included, is dropped, so the name has to come first.
  if (const int bang = find_on_line("!"); bang > 0) {
    say(" Notice: Unrecognised qualifier [" + std::string(kv::trim(alphacommon::line.sub(bang, bang + 20))) +
        "] is ignored.");
    alphacommon::line.blank_range(bang, kv::kJobLineLength);
    facode::actuallineln = bang;
  }
}

// Failures return with ifault set to kPedFailed. After the cache or aipedm has run, nan, nainv and
// pedalf are handed back even if the run failed, whereas kyxz and idbase are changed only on
// success.
void aipeda(kv::RealView x, kv::IntView xi, kv::RealView, int64_t n, int32_t& nan, int32_t&, int32_t& pedalf,
            int32_t stream27, bool testmode, int32_t& nainv, kv::Fixed1<kv::Text<12>, 128>& smodel, int64_t& kyxz,
            int32_t& idbase, kv::Text<80>& message, int32_t& specialchar, int32_t, int32_t dvmdlu,
            int32_t& upcasetag, int32_t& ifault, int32_t, int32_t) {
  ifault = 0;
  // The families outlive a call, so those of an earlier pedigree statement are removed before this
  // one is read.
  dominance_families().clear();
  kv::PedigreeRun run;
  kv::PedigreeSettings& s = run.s;
  pedigree_qualifiers(s, ifault);
  // The cache and output streams are closed where they are written.
  const auto close_all = [&]() { units::close(stream27); };
  if (ifault != 0) return;
  specialchar = s.specialchar;
  if (s.upcase) upcasetag = -1;
  pedalf = s.kind;

  // The file name.
  std::string rest(kv::trim(alphacommon::line.view()));
  std::string name;
  if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
    const size_t e = rest.find(rest[0], 1);
    if (e == std::string::npos) {
      say(" Error: The pedigree file name has no closing quote: " + rest);
      ifault = kv::kPedFailed;
      return;
    }
    name = rest.substr(1, e - 1);
  } else {
    // An unquoted name ends at the first run of three blanks, so single blanks inside it are kept:
    // "my herd.ped" stays whole. With no such run the rest of the line is the name.
    name = rest.substr(0, rest.find("   "));
  }
  name = std::string(kv::rtrim(name));
  // A pedigree file that cannot hold one: the reason with the name, on the
  // screen too.
  {
    // A file that does not exist gives no reason here and passes on, because the name may still
    // lose its .SRT ending or gain the prefix in message further down.
    std::error_code ec;
    const auto st = std::filesystem::status(name, ec);
    std::string why;
    if (!ec && std::filesystem::is_directory(st)) why = "it is a folder";
    else if (!ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st)) why = "it is not a regular file";
    else if (!ec && std::filesystem::is_regular_file(st) && std::filesystem::file_size(name, ec) == 0 && !ec)
      why = "the file is empty";
    if (!why.empty()) {
      const std::string msg = " Error: the pedigree file " + name + " cannot be read: " + why + ".";
      say(msg);
      units::write_line(units::kScreen, msg);
      ifault = kv::kPedFailed;
      return;
    }
  }
  if (s.xlink) {
    say(" Notice: For creating the sex linked inverse relationship matrix,");
    say("      the first parent is assumed XY and the second assumed XX.");
  }

  // Sorting.
  const std::string padded = name + " ";
  // If the sorted file named in the job is gone, the name before .SRT is used: "herd.ped.SRT"
  // becomes "herd.ped". The blank added in padded makes the test match an ending and not ".SRT" in
  // mid-word.
  if (!units::exists(name) && padded.find(".SRT ") != std::string::npos) name = name.substr(0, name.find(".SRT"));
  // An existing .SRT file is not sorted again even when sorting was asked for, and its comma
  // setting is dropped, as it is after a fresh sort.
  if (s.sort == 0 || (name + " ").find(".SRT ") != std::string::npos) {
    if ((name + " ").find(".TRM ") != std::string::npos || (name + " ").find(".SRT ") != std::string::npos) {
      say(" Notice: Delete " + name + " if you need the !TRIM/SORT action to be repeated.");
      s.csv = 0;
    }
  } else {
    kv::PedigreeSortRequest req;
    req.pedigree = name;
    req.header = s.skip;
    req.skipwords = s.csk;
    req.comma = s.csv;
    req.groups = s.groups;
    req.repeat = s.repeat;
    req.keep = s.keep;
    req.trim = s.trim;
    req.workspace = n;
    req.msgstream = dvmdlu;
    req.upcase = s.upcase;
    if (aipsrt(req) != 0) {
      ifault = kv::kPedFailed;
      return;
    }
    // The sort hands back the name of the file to read in the request, and from here on that file
    // takes the place of the one in the job.
    name = req.pedigree;
    s.csv = 0;
    if (s.fgen || s.xlink) {
      say(std::string(" Warning: Check the 4th (") + (s.fgen ? "FGEN" : "XLINK") + ") field of any parent records");
      say("          inserted in the sorted pedigree.");
    }
  }
  alphacommon::binfle = name;

  run.name = name;
  run.stream = stream27;
  run.x = x;
  run.xi = xi;
  run.lenx = n;
  run.testmode = testmode;
  run.dvmdlu = dvmdlu;
  run.base = std::string(alphacommon::ylabel.trimmed());
  run.smodel = &smodel;
  run.kyxz = kyxz;
  run.nainv = nainv;
  run.pedalf = s.kind;

  // A pedigree named .csv is read comma delimited. The cache's key holds
  // that setting, so it is settled before the cache is looked at.
  if ((name + " ").find(".csv ") != std::string::npos || (name + " ").find(".CSV ") != std::string::npos) s.csv = 1;

  // The cache first.
  bool cached = false;
  // The default has to be filled in before the cache test, which adds the method number to the
  // dominance setting. !MAKE, X-linkage, a sum above 5 or a file not found under this name
  // bypasses the cache.
  if (s.method == 0) s.method = kv::kPedMethodGroups;
  if (!s.make && !s.xlink && s.method + s.dominance <= 5 && units::exists(name)) {
    run.s.method = s.method;
    cached = aipedm_cached(run);
    if (cached) alphacommon::line.clear();
  }
  if (!cached) {
    if (s.method == kv::kPedMethodDominance && !testmode) {
      zkverror("!DOMINANCE method is not available", errlev::kError);
      ifault = kv::kPedFailed;
      return;
    }
    // padded still holds the name as it was given, before any sorting. The trailing blank ties the
    // test to an ending, so "G.giv", "G.sgiv" and "G.grm" are refused.
    if (padded.find("giv ") != std::string::npos || padded.find("grm ") != std::string::npos) {
      say(" Error: Expecting a pedigree file but found a GRM/GIV file [" + name + "] instead.");
      ifault = kv::kPedFailed;
      return;
    }
    std::string path = name;
    // message serves as a path prefix, tried only when the plain name is not found. It is joined
    // as it stands, so it must bring its own separator.
    if (!units::exists(path) && !message.blank()) path = std::string(message.trimmed()) + name;
    if (const int os = units::open(stream27, path, {.status = units::Status::old, .readonly = true}); os != 0) {
      say(" Error: Cannot open the pedigree file " + name + ": " + units::open_reason(os));
      units::close(stream27);
      ifault = kv::kPedFailed;
      return;
    }
    run.name = path;
    say("Reading pedigree file " + name + ": skipping " + ff::list(s.skip) + " lines");
    // Set before the header is read, so that a third word in the header line can still replace it.
    if (s.mgs) s.parb = "MGS ";
    for (int32_t k = 1; k <= s.skip; ++k) {
      std::string h;
      if (units::read_line(stream27, h) != 0) {
        say(" Error: The pedigree file ended within its " + I0(s.skip) + " header lines");
        close_all();
        ifault = kv::kPedFailed;
        return;
      }
      if (k == 1) {
        // Plain letters in UTF-16 with the low byte first have a zero as every second byte, so the
        // fourth byte is zero. This only warns; the zeros are turned into blanks below and reading
        // goes on.
        if (h.size() >= 4 && h[3] == '\0') {
          say(" Warning: Pedigree file appears to be in some two-byte coding");
          say(std::string(10, ' ') + "that Kavrel may not handle correctly: " + h.substr(0, 20));
          zkverror("Pedigree file may be Unicode and not readable by Kavrel", errlev::kNotice);
        }
        std::replace(h.begin(), h.end(), '\0', ' ');
        say(" Pedigree Header Line: " + std::string(kv::trim(h)));
        std::vector<std::string> w;
        // Characters from 'A' upwards form words, while digits, commas, blanks and tabs separate
        // them. "Animal,Sire,Dam" gives three words, and the second and third become the parent
        // labels "Sire" and "Dam ", cut or padded to four characters. The unsigned cast keeps
        // accented bytes inside words.
        for (size_t a = 0; a < h.size();) {
          while (a < h.size() && static_cast<unsigned char>(h[a]) < 'A') ++a;
          size_t b = a;
          while (b < h.size() && static_cast<unsigned char>(h[b]) >= 'A') ++b;
          if (b > a) w.push_back(h.substr(a, b - a));
          a = b;
        }
        if (w.size() > 1) s.para = (w[1] + "    ").substr(0, 4);
        if (w.size() > 2) s.parb = (w[2] + "    ").substr(0, 4);
      }
    }
    if (s.groups >= 1) zkverror("Use !LAST qualifier to make sure GROUPS absorbed last.", errlev::kNotice);
    aipedm(run);
  }
  nan = run.n;
  nainv = run.nainv;
  pedalf = run.pedalf;

  // The reader has named each faulty line: neither order nor space is at fault.
  if (run.ifault > 0 && run.refused) {
    close_all();
    ifault = kv::kPedFailed;
    return;
  }
  if (run.ifault == kv::kPedFailed) {
    units::write_line(dvmdlu, " Pedigree is conflicted or out of order.  Try !SORT qualifier");
    if (dvmdlu != units::kListing) say(" Pedigree is conflicted or out of order.  Try !SORT qualifier");
    close_all();
    ifault = kv::kPedFailed;
    return;
  }
  if (run.ifault > 0) {
    for (int u : {dvmdlu, int(units::kListing)}) {
      if (u == dvmdlu && dvmdlu == units::kListing) continue;
      units::write_line(u, " Overflow or error processing pedigree: " + name);
      units::write_line(u, " maxPED=" + I(n / (2 * std::max(s.kind, 1) + 10), 10) + ", Individual " +
                               I(run.ifault, 8) + " of " + I(run.n, 8));
      units::write_line(u, " Maybe increase MEMORY (-Ss) option or verify pedigree file");
    }
    alphacommon::binfle = "Pedigree in error or out of workspace";
    close_all();
    ifault = kv::kPedFailed;
    return;
  }
  kyxz = run.kyxz;
  idbase = run.idbase;
  const std::string report = " PEDIGREE [" + name + "] has " + I(run.n, 8) + " identities," + I(run.nnz, 8) +
                             " Non zero elements";
  units::write_line(units::kScreen, report);
  // The screen and the listing each get the report by their own call, so dvmdlu is written only
  // when it is a third stream.
  if (dvmdlu != units::kScreen && dvmdlu != units::kListing) units::write_line(dvmdlu, report);
  say(report);
  // Reached for a cached inverse as well as a newly formed one, so output files can be requested
  // without forming the matrix again.
  if (s.outflags > 0 || s.sgiv > 0) aipedm_outputs(run, run.base);
  close_all();
}
