// The data-file-line pass and the qualifier-line pass of aidlqual.
//
// Each qualifier is one short step in the order the passes run them; the
// steps that need more than an assignment are routines of qualdata,
// qualfit, qualists and qualfiles.  On the data-file line every setting is
// assigned (an absent qualifier gives its value for "not written"); on a
// qualifier line a step runs always, or only when its guard text stands on
// the line, and some steps end the line.
#include "jobparse/aidlqual_passes.h"

#include <algorithm>
#include <limits>
#include <string>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/ffmt.h"
#include "foundation/optslots.h"
#include "foundation/units.h"
#include "jobparse/aidfmt.h"
#include "jobparse/hglm.h"
#include "jobparse/qualdata.h"
#include "jobparse/qualfiles.h"
#include "jobparse/qualfit.h"
#include "jobparse/readers.h"

namespace aidlqual_pass {

namespace {

namespace units = kv::units;
using qualists::Step;

constexpr int32_t kLineLen = kv::kJobLineLength;

kv::JobLine& line() { return alphacommon::line; }
int32_t length() { return std::clamp(facode::actuallineln, 0, kLineLen); }

int32_t opt(std::string_view literal, int32_t n, int32_t bare) {
  return aioptions::option(literal, n, bare);
}

// The guard of a qualifier-line step: its text stands on the line.
bool has(std::string_view guard) { return line().index(guard) > 0; }

// First "!" within the line's length, 0 when none.
int32_t first_bang() {
  const auto p = line().view().substr(0, static_cast<size_t>(length())).find('!');
  return p == std::string_view::npos ? 0 : static_cast<int32_t>(p) + 1;
}

// Upper-cases the qualifier names and echoes the qualifiers to the listing.
void echo_qualifiers(int32_t p) {
  if (p > 0 && workin::brief <= 0)
    units::write_line(units::kListing,
                      " QUALIFIERS: " + std::string(kv::rtrim(line().sub(p, length()))));
}

// !FORMAT: the field table of a fixed-column data file.
bool format() {
  const int32_t p = line().index("!FOR");
  if (p == 0) return true;
  kv::IntView table(&workin::iform(1), 1000, "iform");
  return aidfmt(line().data() + (p - 1), table, workin::lread, kLineLen - p + 1) == 0;
}

// !HG, !HD and !HL, each read from where it stands.
bool hglm_qualifiers() {
  for (std::string_view q : {"!HG", "!HD", "!HL"}) {
    int32_t p = line().index(q);
    if (p > 0 && gethglm(p) != 0) return false;
  }
  return true;
}

void hgp_penalty() {
  const int32_t r = opt("!HPE!HGP", 4, 10);
  if (r > 0) workdp::hgpenalty = 1.0 - std::min(r, 50) * 0.01;
}

void final_iteration() {
  const int32_t r = opt("!FIN!fin", 4, 1);
  if (r > 0) worklg::final = true;
  if (r == 2) worklg::usetsv = true;
  if (r == 3) worklg::usetrsv = true;
}

// !BET and !TAU: the solution printed beside the cycle (negative: a term).
void beta_position() {
  for (std::string_view q : {"!BET!bet", "!TAU!tau"}) {
    const int32_t r = opt(q, 4, 1);
    if (r > 0) facode::betapos = facode::alphacode ? -r : r;
  }
}

void tolerance() {
  int32_t second = 0;
  workdp::aiopt(optslot::kTolerance) = option2a("!TOL!tol", 4, 2, second);
  workdp::aiopt(optslot::kTolerance2) = second;
}

void sn() {
  if (has("!SN")) workdp::aiopt(optslot::kSn) = opt("!SN!sn", 3, 1);
}

// A step that may end the line: fail gives 1, line_done ends the pass.
enum class Go { on, stop_ok, stop_fail };
Go go(Step s) {
  return s == Step::fail ? Go::stop_fail : s == Step::line_done ? Go::stop_ok : Go::on;
}

void unrecognised_warning() {
  const int32_t p = first_bang();
  if (p == 0) return;
  const std::string a = " Warning: Unrecognised qualifier at character" + kv::ffmt::I(p, 4) +
                        " " + std::string(line().sub(p, p + 9));
  const std::string b = std::string(10, ' ') + "It may need to be on the next line!";
  for (int stream : {units::kListing, units::kScreen, units::kLog}) {
    if (stream == units::kListing && workin::brief > 0) continue;
    if (stream == units::kLog && workin::dvmdlu != units::kLog) continue;
    units::write_line(stream, a);
    units::write_line(stream, b);
  }
}

}  // namespace

int32_t data_line(const qualists::Workspace& w) {
  using namespace workin;
  auto& aiopt = workdp::aiopt;
  int32_t r = 0;

  const int32_t p = first_bang();
  if (p > 1) {
    upcase(line(), length());
    echo_qualifiers(p);
  }

  // Files, formats and the merge.
  if (!format()) return 1;
  if (has("!OWN")) qualfiles::own();
  if (has("!PIN")) qualfiles::pin();
  if (has("!FOL")) qualfiles::fol();
  for (int32_t k = 1; k <= 6; ++k) facode::mmatch(k) = 0;
  workch::merge = "";
  if (const int32_t m = line().index("!MER"); m > 0 && qualfiles::getmerge(m) != 0) return 1;
  if (has("!MAT") && qualfiles::match(false) != 0) return 1;

  if (opt("!TE!te", 3, 1) > 0) worklg::testmode = true;
  hgp_penalty();
  if (!hglm_qualifiers()) return 1;
  facode::exacthl = opt("!EXA!exa", 4, 1) == 1 ? -1 : 0;
  if (opt("!EQL!eql", 4, 2) > 1) facode::exacthl = 0;

  // Threads: !MP, or one with !SP; 16 when neither is written.
  aiopt(optslot::kThreads) = opt("!MP!mp", 3, 16);
  if (opt("!SP !sp ", 4, -1) != 0)
    aiopt(optslot::kThreads) = 1;
  else if (aiopt(optslot::kThreads) == 0)
    aiopt(optslot::kThreads) = 16;

  // Data reading and record selection.
  skip = opt("!SKI!ski", 4, 0);
  qualfiles::rsk();
  rrec = opt("!RR!rr", 3, -1);
  nit = opt("!SAV!sav", 4, 3);
  istar8::lai = opt("!REC!rec", 4, 1);
  nfilc = opt("!FIL!fil", 4, 0);
  qualdata::select_exclude(true);
  kfldcrssvldtn = opt("!KCV!kcv", 4, 1);

  // Result files.
  slnform = opt("!SLN!sln", 4, 1);
  yhtform = opt("!YHT!yht", 4, 1);
  txtform = opt("!TXT!txt", 4, 1);
  tabform = opt("!TAB!tab", 4, 1);
  pvsform = opt("!PVS!pvs", 4, 1);
  aselv = -99;
  csv = opt("!CSV!csv", 4, 1);
  r = opt("!REA!rea", 4, lread);
  lread = r > 0 ? r : std::max(r, lread);

  // Iteration.
  maxit = -2;
  if (has("!MAX")) maxit = opt("!MAX!max", 4, 1);
  final_iteration();
  impute = opt("!IMP!imp", 4, 10);
  impute += opt("!RBG!rbg", 4, 10);
  imregress = opt("!IMR!imr", 4, 50);
  aiopt(optslot::kWvc) = opt("!WVC!wvc", 4, 3);
  tolerance();
  aiopt(optslot::kWvr) = opt("!WVR!wvr", 4, 3);
  r = opt("!FRE!fre", 4, 5);
  aiopt(optslot::kFre) = r == 0 ? 3 : r;
  aiopt(optslot::kCma) = opt("!CMA!cma", 4, 1);
  aiopt(optslot::kCpm) = opt("!CPM!cpm", 4, 1);
  aiopt(optslot::kCam) = opt("!CAM!cam", 4, 1);
  akaike = opt("!AKA!aka", 4, 1);
  xfaaipenalty = 10;
  if (has("!AIP")) xfaaipenalty = opt("!AIP!aip", 4, 20);
  workdp::optvec(optslot::kArLimit) = dpoptn("!ARL!ARL", 4, 0.75);
  workdp::optvec(optslot::kAiValue) = dpoptn("!AIV!aiv", 4, 1.0);
  workdp::optvec(optslot::kYss) = dpoptn("!YSS!yss", 4, 0.0);
  aiopt(optslot::kAiWeights) = opt("!AIW!AIW", 4, 0);

  // Printing.
  minin = opt("!SCR!scr", 4, 1);
  mxin = opt("!SMX!smx", 4, 1);
  submod = opt("!SM!sm", 3, 0);
  if (opt("!SPE!spe", 4, 1) == 1) specialchar = 1;
  cinv = opt("!CI!ci", 3, 9999);
  prntcdet = opt("!CD!cd", 3, 1);
  if (qualists::hold(w) == Step::fail) return 1;
  vrb = opt("!VR!vr", 3, 1);
  // Option letter B wins; the qualifier is still taken off the line.
  r = opt("!BR!br", 3, 1);
  if (brief == 0) brief = r;
  datsum = opt("!SUM!sum", 4, 1);
  update = opt("!SLO!slo", 4, 1);
  aiopt(optslot::kBend) = opt("!BEN!ben", 4, 9);
  beta_position();
  qualfit::continue_data_line();

  // Equations, ordering and structures.
  nopt = opt("!DEN!den", 4, 0);
  gdense = opt("!GDE!gde", 4, 1);
  gkrige = opt("!GK!gk", 3, 1);
  glmminloop = opt("!GLM!glm", 4, 2);
  keep = opt("!KEE!kee", 4, 0);
  r = opt("!ASM!ASU", 4, 1);
  if (keep == 0) keep = r;
  section = opt("!SEC!sec", 4, 0);
  rowfac = opt("!ROW!row", 4, 0);
  colfac = opt("!COL!col", 4, 0);
  idlev = opt("!IDL!idl", 4, 4);
  ngmcon = opt("!VCC!vcc", 4, 1);
  noscratch = opt("!NOS!nos", 4, 1);
  worklg::foflag = opt("!NOR!nor", 4, 1) == 0;
  prdata = opt("!PRI!pri", 4, 1);
  pscore = opt("!SCO!sco", 4, 1);
  blup = opt("!BLU!blu", 4, 2);
  nocheck = opt("!NOC!noc", 4, 1);
  r = opt("!KNO!kno", 4, 20);
  knots = r < 3 ? 50 : r;
  r = opt("!PP!pp", 3, 21);
  ppoints = r == 0 ? 21 : r;
  mvinclude = opt("!MVI!mvi", 4, 1);
  if (opt("!MVR!MVE", 4, 1) > 0) mvinclude = -1;
  if (opt("!MVM!mvm", 4, 1) > 0) mvinclude = -2;
  workdp::splscale = dpoptn("!SCA!sca", 4, 1.0);
  forcer = opt("!REP!rep", 4, 1);
  sortmd = 3;
  if ((r = opt("!SO!EQ", 3, -1)) != 0) sortmd = r;
  aiopt(optslot::kNest) = opt("!NES!nes", 4, 0);
  aiopt(optslot::kEm) = opt("!EM!em", 3, 1);
  if (has("!PX")) aiopt(optslot::kEm) = opt("!PX!px", 3, 2);
  aiopt(optslot::kAiLoading) = opt("!AIL!ail", 4, -1);
  aising = opt("!AIS!ais", 4, -1);
  qualdata::workspace(true);
  aiopt(optslot::kOut) = opt("!OUT!out", 4, 1);
  oscillate = opt("!OSC!osc", 4, 1);
  varscale = opt("!FIX!VAR", 4, 1);
  if (opt("!GAM!GAM", 4, 1) > 0) varscale = -1;
  if (opt("!SIG!SIG", 4, 1) > 0) varscale = 1;

  // Plots.
  plotx(1) = opt("!X !x ", 3, 0);
  ploty(1) = opt("!Y !y ", 3, 0);
  plotg(1) = opt("!G !g ", 3, 0);
  qualfit::jo_data_line();
  if (opt("!NOD!nod", 4, 1) != 0) worklg::resan = false;
  facode::gphsel = 9;
  if ((r = opt("!DIS!dis", 4, 15)) > 0) facode::gphsel = r;
  worklg::spatial = opt("!SPA!spa", 4, 1) > 0;
  worklg::twoway = opt("!TWO!two", 4, 1) > 0;
  vgsectors = opt("!VGS!vgs", 4, 6);

  // Spline and polynomial bases.
  workdp::splstp(1) = 100.0;
  for (int32_t k : {3, 5, 7, 10}) workdp::splstp(k) = 10000.0;
  binres = opt("!RES!res", 4, 1);
  if (!qualfit::spline_data_line()) return 1;
  writedesign = opt("!DES!des", 4, 1);
  if ((r = opt("!DEV!dev", 4, 1000)) > 0) workdp::splstp(5) = r;
  if ((r = opt("!FAC!fac", 4, 10000)) > 0) workdp::splstp(5) = r;
  if ((r = opt("!POL!pol", 4, 1000)) > 0) workdp::splstp(7) = r;

  // Tests.
  dfadj = opt("!DF!df", 3, 0);
  extra = opt("!EXT!ext", 4, 1);
  const int32_t typ = opt("!TYP!typ", 4, 1);
  const int32_t fa = opt("!FA!fa", 3, 1);
  const int32_t fc = opt("!FC!fc", 3, 1);
  typeiii = fc != 0 ? fc : std::max(typ, fa);
  aodev = opt("!AOD!aod", 4, 1);
  kenadj = opt("!KA!ka", 3, 1);
  kenwrd = opt("!DDF!ddf", 4, 6);
  r = opt("!KEN!ken", 4, 1);
  if (kenwrd == 0) kenwrd = r;
  workdp::stepsz = dpoptn("!STE!ste", 4, 0.1);
  workdp::optvec(optslot::kDfAdjust) = dpoptn("!ADJ!adj", 4, 0.0);
  if (qualfiles::last_high(false) != 0) return 1;
  qualfit::adj_reconcile();
  qualfit::graphdrvr();

  unrecognised_warning();
  qualfit::bend_explanation();
  return 0;
}

int32_t qualifier_line(const qualists::Workspace& w) {
  using namespace workin;
  auto& aiopt = workdp::aiopt;
  auto& optvec = workdp::optvec;
  int32_t r = 0;

  upcase(line(), length());
  echo_qualifiers(first_bang());

  // !FOWN: a user-defined F test; the store starts after the mark.
  if (const int32_t f = line().index("!FOW"); f > 0) {
    if (fown == 0) {
      if (workdp::kyxz + 1 > std::numeric_limits<int32_t>::max() / 2) return 1;
      fown = static_cast<int32_t>(workdp::kyxz + 1);
    }
    getfown(w.ix.sub(2 * static_cast<int64_t>(fown) - 1));
    line().blank_range(f, kLineLen);
    return 0;
  }
  if (opt("!TE!te", 3, 1) > 0) worklg::testmode = true;
  if (has("!SPL")) return qualists::knot_points(w) == Step::fail ? 1 : 0;
  hgp_penalty();
  if (!hglm_qualifiers()) return 1;
  if (has("!MBF")) return qualfiles::mbf(w.x, w.ix, w.lenx);
  if (has("!FAM")) return qualfiles::family(w.x, w.ix, w.lenx);
  sn();
  switch (go(qualists::con_sub_group(w))) {
    case Go::stop_fail: return 1;
    case Go::stop_ok: return 0;
    case Go::on: break;
  }
  if (has("!PVAL")) return rdpval(w.x, workdp::kyxz, infile, worklg::debug2);
  qualfit::tsv_msv();
  if (!format()) return 1;
  if (has("!OWN")) qualfiles::own();
  if (has("!PIN")) qualfiles::pin();
  sn();
  if (const int32_t m = line().index("!MER"); m > 0 && qualfiles::getmerge(m) != 0) return 1;
  if (has("!MAT") && qualfiles::match(true) != 0) return 1;
  if (has("!SKI")) skip = opt("!SKI!ski", 4, 0);
  if (has("!SPE")) specialchar = opt("!SPE!spe", 4, 1);
  if (has("!RSK")) qualfiles::rsk();
  if (has("!FIL")) nfilc = opt("!FIL!fil", 4, 0);
  if (line().sub(1, 7) == "!SELIND") line().put(1, "!GINDEX");
  qualdata::select_exclude(false);
  if (has("!KCV")) kfldcrssvldtn = opt("!KCV!kcv", 4, 1);
  if (has("!GIN") && qualists::gindex(w) == Step::fail) return 1;
  if (has("!VAR")) varscale = opt("!VAR!VAR", 4, 1);
  if (has("!SIG")) varscale = opt("!SIG!VAR", 4, 1);
  if (has("!FIX")) varscale = opt("!FIX!VAR", 4, 1);
  if (has("!GAM")) varscale = -opt("!GAM!GAM", 4, 1);
  if (has("!ZERO")) return qualists::zero(w) == Step::fail ? 1 : 0;
  if (has("!SAV")) nit = opt("!SAV!sav", 4, 3);
  if (has("!REC")) istar8::lai = opt("!REC!rec", 4, 1);
  if (has("!SLN")) slnform = opt("!SLN!sln", 4, 1);
  if (has("!TXT")) txtform = opt("!TXT!txt", 4, 1);
  if (has("!PVS")) pvsform = opt("!PVS!pvs", 4, 1);
  if (has("!TAB")) tabform = opt("!TAB!tab", 4, 1);
  if (has("!YHT")) yhtform = opt("!YHT!yht", 4, 1);
  if (has("!RR")) rrec = opt("!RR!RR", 3, -1);
  if (has("!CSV")) csv = opt("!CSV!csv", 4, 1);
  if (opt("!SP !sp ", 4, -1) != 0) aiopt(optslot::kThreads) = 1;
  if ((r = opt("!MP !mp ", 4, 16)) != 0) aiopt(optslot::kThreads) = r;
  lread = std::max(lread, opt("!REA!rea", 4, lread));
  if (has("!IMP")) impute = opt("!IMP!imp", 4, 10);
  if (has("!RBG")) impute = opt("!RBG!rbg", 4, 10);
  if (has("!IMR")) imregress = opt("!IMR!imr", 4, 50);
  if (has("!CI")) cinv = opt("!CI!ci", 3, 9999);
  if (qualists::hold(w) == Step::fail) return 1;
  if (has("!CD")) prntcdet = opt("!CD!cd", 3, 1);
  if (has("!VR")) vrb = opt("!VR!VR", 3, 1);
  if (has("!SCR")) minin = opt("!SCR!scr", 4, 1);
  if (has("!SMX")) mxin = opt("!SMX!smx", 4, 1);
  if (has("!SM")) submod = opt("!SM!sm", 3, 0);
  if (has("!MAX")) maxit = opt("!MAX!max", 4, 1);
  if (has("!BEN")) aiopt(optslot::kBend) = opt("!BEN!ben", 4, 9);
  if (has("!MVI")) mvinclude = opt("!MVI!mvi", 4, 1);
  if (has("!MVR")) {
    opt("!MVR!mvr", 4, 1);
    mvinclude = -1;
  }
  final_iteration();
  if (has("!MVE")) {
    opt("!MVE!mve", 4, 1);
    mvinclude = -1;
  }
  if (has("!MVM")) {
    opt("!MVM!mvm", 4, 1);
    mvinclude = -2;
  }
  if (has("!MP")) aiopt(optslot::kThreads) = opt("!MP!MP", 3, 1);
  if (has("!NOC")) nocheck = opt("!NOC!noc", 4, 1);
  if (has("!KNO")) knots = opt("!KNO!kno", 4, 1);
  if (has("!PP")) ppoints = opt("!PP!pp", 3, 1);
  if (has("!SCA")) workdp::splscale = dpoptn("!SCA!sca", 4, 1.0);
  if (has("!DEN")) nopt = opt("!DEN!den", 4, 0);
  beta_position();
  if (has("!GDE")) gdense = opt("!GDE!gde", 4, 1);
  if (has("!GK")) gkrige = opt("!GK!gk", 3, 1);
  if (has("!GL")) glmminloop = opt("!GLM!glm", 4, 2);
  if (has("!KEE")) keep = opt("!KEE!kee", 4, 0);
  if (has("!AS")) keep = opt("!ASM!ASU", 4, 1);
  if (has("!SEC")) section = opt("!SEC!sec", 4, 0);
  if (has("!ROW")) rowfac = opt("!ROW!row", 4, 0);
  if (has("!COL")) colfac = opt("!COL!col", 4, 0);
  if (has("!IDL")) idlev = opt("!IDL!idl", 4, 4);
  if (has("!VCC")) ngmcon = opt("!VCC!vcc", 4, 1);
  if (const int32_t q = line().index("!NOR"); q > 0) {
    worklg::foflag = false;
    int32_t e = q;
    while (e <= kLineLen && line()[e] != ' ') ++e;
    line().blank_range(q, e - 1);
  }
  if (has("!PRI")) prdata = opt("!PRI!pri", 4, 1);
  if (has("!EXA")) {
    opt("!EXA!exa", 4, 1);
    facode::exacthl = -1;
  }
  if (has("!EQL")) {
    opt("!EQL!eql", 4, 2);
    facode::exacthl = 0;
  }
  if (has("!BLU")) blup = opt("!BLU!blu", 4, 2);
  if (has("!BR")) brief = opt("!BR!br", 3, 1);
  if (has("!SUM")) datsum = opt("!SUM!sum", 4, 1);
  if (has("!SCO")) pscore = opt("!SCO!sco", 4, 1);
  if (has("!SLO")) update = opt("!SLO!slo", 4, 1);
  if (has("!UPD")) update = opt("!UPD!upd", 4, 1);
  if (has("!REP")) forcer = opt("!REP!rep", 4, 1);
  if (opt("!TE!te", 3, 1) > 0) worklg::testmode = true;
  if ((r = opt("!SO!EQ", 3, -1)) != 0) sortmd = r;
  if (has("!STE")) workdp::stepsz = dpoptn("!STE!ste", 4, 0.1);
  if (has("!ADJ")) optvec(optslot::kDfAdjust) = dpoptn("!ADJ!adj", 4, 0.0);
  if (has("!YSS")) optvec(optslot::kYss) = dpoptn("!YSS!yss", 4, 0.0);
  if (has("!ARL")) optvec(optslot::kArLimit) = dpoptn("!ARL!arl", 4, 0.75);
  if (has("!NES")) aiopt(optslot::kNest) = opt("!NES!nes", 4, 0);
  if (has("!EM")) aiopt(optslot::kEm) = opt("!EM!em", 3, 1);
  if (has("!PX")) aiopt(optslot::kEm) = opt("!PX!px", 3, 2);
  if (has("!WVC")) aiopt(optslot::kWvc) = opt("!WVC!wvc", 4, 3);
  if (has("!WVR")) aiopt(optslot::kWvr) = opt("!WVR!wvr", 4, 3);
  if (has("!FRE")) aiopt(optslot::kFre) = opt("!FRE!fre", 4, 5);
  if (has("!CMA")) aiopt(optslot::kCma) = opt("!CMA!cma", 4, 1);
  if (has("!CPM")) aiopt(optslot::kCpm) = opt("!CPM!cpm", 4, 1);
  if (has("!CAM")) aiopt(optslot::kCam) = opt("!CAM!cam", 4, 1);
  if (has("!TOL")) tolerance();
  if (has("!AKA")) akaike = opt("!AKA!aka", 4, 1);
  if (has("!AIP")) xfaaipenalty = opt("!AIP!aip", 4, 20);
  if (has("!AIS")) aising = opt("!AIS!ais", 4, -1);
  if (has("!AIL")) aiopt(optslot::kAiLoading) = opt("!AIL!ail", 4, -1);
  if (has("!AIW")) {
    aiopt(optslot::kAiWeights) = opt("!AIW!AIW", 4, 0);
    optvec(optslot::kAiValue) = dpoptn("!AIV!aiv", 4, 1.0);
  }
  if (has("!OUT")) aiopt(optslot::kOut) = opt("!OUT!out", 4, 1);
  if (has("!OSC")) oscillate = opt("!OSC!osc", 4, 1);
  qualdata::workspace(false);

  // Plots.
  qualfit::plots();
  if (has("!DAT") && !qualdata::dat()) return 1;
  if (has("!NOD")) {
    opt("!NOD!nod", 4, 0);
    worklg::resan = false;
  }
  if (has("!DIS")) facode::gphsel = opt("!DIS!dis", 4, 15);
  qualfit::graphdrvr();
  if (opt("!SPA!spa", 4, 1) > 0) worklg::spatial = true;
  if (opt("!TWO!two", 4, 1) > 0) worklg::twoway = true;
  if (has("!VGS")) vgsectors = opt("!VGS!vgs", 4, 6);

  // Residual files, bases and tests.
  if (has("!RES")) binres = opt("!RES!res", 4, 1);
  if (has("!DES")) writedesign = opt("!DES!des", 4, 1);
  if (has("!DEV")) workdp::splstp(5) = opt("!DEV!dev", 4, 1000);
  if (has("!FAC")) workdp::splstp(5) = opt("!FAC!fac", 4, 10000);
  if (has("!POL")) workdp::splstp(7) = opt("!POL!pol", 4, 1000);
  if (has("!DF")) dfadj = opt("!DF!df", 3, 0);
  if (has("!EXT")) extra = opt("!EXT!ext", 4, 1);
  if (has("!TYP")) typeiii = opt("!TYP!typ", 4, 1);
  if (has("!FA")) typeiii = opt("!FA!fa", 3, 1);
  if (has("!FC")) typeiii = opt("!FC!fc", 3, 1);
  if (has("!AOD")) aodev = opt("!AOD!aod", 4, 1);
  if (has("!KAD")) kenadj = opt("!KAD!kad", 4, 3);
  if (has("!KEN")) kenwrd = opt("!KEN!ken", 4, 3);
  if (has("!DDF")) kenwrd = opt("!DDF!ddf", 4, 6);
  if (qualfiles::last_high(true) != 0) return 1;
  qualfit::adj_reconcile();
  return 0;
}

}  // namespace aidlqual_pass
