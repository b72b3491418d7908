// The data-file-line pass and the qualifier-line pass of aidlqual.
//
// How each qualifier is read (its literal, the length of a form, the value it
// gives when written bare, and on qualifier lines the guard text) is written
// once, in the table below, with the data-file line's reading beside the
// later lines' reading; both passes take their readings from it, so that the
// two cannot come apart unnoticed.  Each pass runs its steps in its own order
// (a reader takes the first match anywhere on the line, so a qualifier whose
// name begins another's is tested after it).  On the data-file line every
// setting is assigned (an absent qualifier gives its value for "not
// written"); on a qualifier line a step runs always, or only when its guard
// text stands on the line, and some steps end the line.  The steps that need
// more than an assignment are routines of qualdata, qualfit, qualists and
// qualfiles.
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
#include "foundation/iterlimit.h"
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

// The guard of a qualifier-line step: its text stands on the line.
bool has(std::string_view guard) { return line().index(guard) > 0; }

// ---- The table of qualifiers ----

// One reading of a qualifier: two forms of n characters each, and the value
// given when the qualifier stands without a number.  An empty literal: the
// qualifier is not read in that pass.
struct Reading {
  std::string_view literal;
  int32_t n = 0;
  int32_t bare = 0;
  // A count: the qualifier's name, when its value must be a whole number of
  // 0 or more (aioptions::count_option); once: a second one on the line is
  // refused too.
  std::string_view counts = {};
  bool once = false;
  // The argument is a number, never a field or term name: a word is refused.
  bool number_only = false;
};
struct RealReading {
  std::string_view literal;
  int32_t n = 0;
  double bare = 0.0;
};

// Where a plain qualifier's value goes: an integer setting, an element of the
// integer option table (aiopt) or of the real one (optvec), or a real setting.
struct Target {
  enum class Kind { none, i32, i64, option, real_option, real };
  Kind kind = Kind::none;
  int32_t* i32 = nullptr;
  int64_t* i64 = nullptr;
  double* real = nullptr;
  int32_t slot = 0;
};

// A qualifier: its reading on the data-file line, its reading on qualifier
// lines with the guard (empty: the step runs on every line), and, for a plain
// setting, where the value goes.
struct Qualifier {
  Reading data;
  Reading later;
  std::string_view guard;
  Target to;
};
struct RealQualifier {
  RealReading data;
  RealReading later;
  std::string_view guard;
  Target to;
};

// A qualifier read alike in both passes.
constexpr Qualifier same(Reading r, std::string_view guard, Target to = {}) { return {r, r, guard, to}; }
constexpr RealQualifier same_real(RealReading r, std::string_view guard, Target to) { return {r, r, guard, to}; }
constexpr Target in(int32_t& v) { return {Target::Kind::i32, &v, nullptr, nullptr, 0}; }
constexpr Target in(int64_t& v) { return {Target::Kind::i64, nullptr, &v, nullptr, 0}; }
constexpr Target in(double& v) { return {Target::Kind::real, nullptr, nullptr, &v, 0}; }
constexpr Target option_slot(int32_t slot) { return {Target::Kind::option, nullptr, nullptr, nullptr, slot}; }
constexpr Target real_slot(int32_t slot) { return {Target::Kind::real_option, nullptr, nullptr, nullptr, slot}; }

namespace q {

// Files, records and the threads.
constexpr Qualifier te = same({"!TE!te", 3, 1}, "");
constexpr Qualifier mp{{"!MP!mp", 3, 16, {}, false, true}, {"!MP!MP", 3, 1, {}, false, true}, "!MP",
                       option_slot(optslot::kThreads)};
constexpr Qualifier mp_blank{{}, {"!MP !mp ", 4, 16}, "", {}};  // later lines, before !REA
constexpr Qualifier sp = same({"!SP !sp ", 4, -1}, "");
constexpr Qualifier ski = same({"!SKI!ski", 4, 0, "!SKIP", true}, "!SKI", in(workin::skip));
constexpr Qualifier rr{{"!RR!rr", 3, -1}, {"!RR!RR", 3, -1}, "!RR", in(workin::rrec)};
constexpr Qualifier sav = same({"!SAV!sav", 4, 3}, "!SAV", in(workin::nit));
constexpr Qualifier rec = same({"!REC!rec", 4, 1}, "!REC", in(istar8::lai));
constexpr Qualifier fil = same({"!FIL!fil", 4, 0}, "!FIL", in(workin::nfilc));
constexpr Qualifier kcv = same({"!KCV!kcv", 4, 1}, "!KCV", in(workin::kfldcrssvldtn));
constexpr Qualifier sln = same({"!SLN!sln", 4, 1, {}, false, true}, "!SLN", in(workin::slnform));
constexpr Qualifier yht = same({"!YHT!yht", 4, 1, {}, false, true}, "!YHT", in(workin::yhtform));
constexpr Qualifier txt = same({"!TXT!txt", 4, 1}, "!TXT", in(workin::txtform));
constexpr Qualifier tab = same({"!TAB!tab", 4, 1}, "!TAB", in(workin::tabform));
constexpr Qualifier pvs = same({"!PVS!pvs", 4, 1}, "!PVS", in(workin::pvsform));
constexpr Qualifier csvq = same({"!CSV!csv", 4, 1}, "!CSV", in(workin::csv));
constexpr Qualifier rea = same({"!REA!rea", 4, 0}, "");  // bare: the current lread
constexpr Qualifier spe = same({"!SPE!spe", 4, 1}, "!SPE", in(workin::specialchar));  // data line: only 1 is taken
constexpr Qualifier nos{{"!NOS!nos", 4, 1}, {}, "", in(workin::noscratch)};
constexpr Qualifier mvi = same({"!MVI!mvi", 4, 1}, "!MVI", in(workin::mvinclude));
constexpr Qualifier mvr{{"!MVR!MVE", 4, 1}, {"!MVR!mvr", 4, 1}, "!MVR", {}};
constexpr Qualifier mve{{}, {"!MVE!mve", 4, 1}, "!MVE", {}};
constexpr Qualifier mvm = same({"!MVM!mvm", 4, 1}, "!MVM");

// Iteration.
constexpr Qualifier max = same({"!MAX!max", 4, 1, "!MAXIT"}, "!MAX", in(workin::maxit));
constexpr Qualifier fin = same({"!FIN!fin", 4, 1}, "");
constexpr Qualifier imp = same({"!IMP!imp", 4, 10, {}, false, true}, "!IMP", in(workin::impute));
constexpr Qualifier rbg = same({"!RBG!rbg", 4, 10, {}, false, true}, "!RBG", in(workin::impute));  // data line: added to !IMP
constexpr Qualifier imr = same({"!IMR!imr", 4, 50, {}, false, true}, "!IMR", in(workin::imregress));
constexpr Qualifier wvc = same({"!WVC!wvc", 4, 3}, "!WVC", option_slot(optslot::kWvc));
constexpr Qualifier wvr = same({"!WVR!wvr", 4, 3}, "!WVR", option_slot(optslot::kWvr));
constexpr Qualifier fre = same({"!FRE!fre", 4, 5}, "!FRE", option_slot(optslot::kFre));  // data line: 0 gives 3
constexpr Qualifier cma = same({"!CMA!cma", 4, 1}, "!CMA", option_slot(optslot::kCma));
constexpr Qualifier cpm = same({"!CPM!cpm", 4, 1}, "!CPM", option_slot(optslot::kCpm));
constexpr Qualifier cam = same({"!CAM!cam", 4, 1}, "!CAM", option_slot(optslot::kCam));
constexpr Qualifier aka = same({"!AKA!aka", 4, 1}, "!AKA", in(workin::akaike));
constexpr Qualifier aip = same({"!AIP!aip", 4, 20, {}, false, true}, "!AIP", in(workin::xfaaipenalty));  // data line: 10 when absent
constexpr Qualifier aiw = same({"!AIW!AIW", 4, 0}, "!AIW", option_slot(optslot::kAiWeights));
constexpr Qualifier ben = same({"!BEN!ben", 4, 9, {}, false, true}, "!BEN", option_slot(optslot::kBend));
constexpr Qualifier slo = same({"!SLO!slo", 4, 1}, "!SLO", in(workin::update));
constexpr Qualifier upd{{}, {"!UPD!upd", 4, 1}, "!UPD", in(workin::update)};
constexpr Qualifier em = same({"!EM!em", 3, 1}, "!EM", option_slot(optslot::kEm));
constexpr Qualifier px = same({"!PX!px", 3, 2}, "!PX", option_slot(optslot::kEm));
constexpr Qualifier ail = same({"!AIL!ail", 4, -1}, "!AIL", option_slot(optslot::kAiLoading));
constexpr Qualifier ais = same({"!AIS!ais", 4, -1}, "!AIS", in(workin::aising));
constexpr Qualifier out = same({"!OUT!out", 4, 1}, "!OUT", option_slot(optslot::kOut));
constexpr Qualifier osc = same({"!OSC!osc", 4, 1}, "!OSC", in(workin::oscillate));
constexpr Qualifier hpe = same({"!HPE!HGP", 4, 10}, "");
constexpr Qualifier bet = same({"!BET!bet", 4, 1}, "");
constexpr Qualifier tau = same({"!TAU!tau", 4, 1}, "");
constexpr Qualifier tol = same({"!TOL!tol", 4, 2}, "!TOL");
constexpr Qualifier sn{{}, {"!SN!sn", 3, 1}, "!SN", option_slot(optslot::kSn)};
constexpr RealQualifier arl{{"!ARL!ARL", 4, 0.75}, {"!ARL!arl", 4, 0.75}, "!ARL", real_slot(optslot::kArLimit)};
constexpr RealQualifier aiv = same_real({"!AIV!aiv", 4, 1.0}, "!AIW", real_slot(optslot::kAiValue));
constexpr RealQualifier yss = same_real({"!YSS!yss", 4, 0.0}, "!YSS", real_slot(optslot::kYss));
constexpr RealQualifier ste = same_real({"!STE!ste", 4, 0.1}, "!STE", in(workdp::stepsz));
constexpr RealQualifier adj = same_real({"!ADJ!adj", 4, 0.0}, "!ADJ", real_slot(optslot::kDfAdjust));

// Printing.
constexpr Qualifier scr = same({"!SCR!scr", 4, 1, {}, false, true}, "!SCR", in(workin::minin));
constexpr Qualifier smx = same({"!SMX!smx", 4, 1, {}, false, true}, "!SMX", in(workin::mxin));
constexpr Qualifier sm = same({"!SM!sm", 3, 0, {}, false, true}, "!SM", in(workin::submod));
constexpr Qualifier ci = same({"!CI!ci", 3, 9999, {}, false, true}, "!CI", in(workin::cinv));
constexpr Qualifier cd = same({"!CD!cd", 3, 1}, "!CD", in(workin::prntcdet));
constexpr Qualifier vr{{"!VR!vr", 3, 1}, {"!VR!VR", 3, 1}, "!VR", in(workin::vrb)};
constexpr Qualifier br = same({"!BR!br", 3, 1}, "!BR", in(workin::brief));  // data line: option letter B wins
constexpr Qualifier sum = same({"!SUM!sum", 4, 1}, "!SUM", in(workin::datsum));
constexpr Qualifier pri = same({"!PRI!pri", 4, 1}, "!PRI", in(workin::prdata));
constexpr Qualifier sco = same({"!SCO!sco", 4, 1}, "!SCO", in(workin::pscore));

// Equations, ordering and structures.
constexpr Qualifier den = same({"!DEN!den", 4, 0}, "!DEN", in(workin::nopt));
constexpr Qualifier gde = same({"!GDE!gde", 4, 1}, "!GDE", in(workin::gdense));
constexpr Qualifier gk = same({"!GK!gk", 3, 1}, "!GK", in(workin::gkrige));
constexpr Qualifier glm = same({"!GLM!glm", 4, 2}, "!GL", in(workin::glmminloop));
constexpr Qualifier kee = same({"!KEE!kee", 4, 0, {}, false, true}, "!KEE", in(workin::keep));
constexpr Qualifier asm_ = same({"!ASM!ASU", 4, 1}, "!AS", in(workin::keep));  // data line: only when !KEE left 0
constexpr Qualifier sec = same({"!SEC!sec", 4, 0}, "!SEC", in(workin::section));
constexpr Qualifier row = same({"!ROW!row", 4, 0}, "!ROW", in(workin::rowfac));
constexpr Qualifier col = same({"!COL!col", 4, 0}, "!COL", in(workin::colfac));
constexpr Qualifier idl = same({"!IDL!idl", 4, 4}, "!IDL", in(workin::idlev));
constexpr Qualifier vcc = same({"!VCC!vcc", 4, 1}, "!VCC", in(workin::ngmcon));
constexpr Qualifier nor = same({"!NOR!nor", 4, 1}, "!NOR");  // later lines: the word is blanked
constexpr Qualifier blu = same({"!BLU!blu", 4, 2, {}, false, true}, "!BLU", in(workin::blup));
constexpr Qualifier noc = same({"!NOC!noc", 4, 1}, "!NOC", in(workin::nocheck));
constexpr Qualifier kno{{"!KNO!kno", 4, 20}, {"!KNO!kno", 4, 1}, "!KNO", in(workin::knots)};
constexpr Qualifier pp{{"!PP!pp", 3, 21}, {"!PP!pp", 3, 1}, "!PP", in(workin::ppoints)};
constexpr RealQualifier sca = same_real({"!SCA!sca", 4, 1.0}, "!SCA", in(workdp::splscale));
constexpr Qualifier rep = same({"!REP!rep", 4, 1}, "!REP", in(workin::forcer));
constexpr Qualifier sort = same({"!SO!EQ", 3, -1}, "");
constexpr Qualifier nes = same({"!NES!nes", 4, 0}, "!NES", option_slot(optslot::kNest));
constexpr Qualifier exa = same({"!EXA!exa", 4, 1}, "!EXA");
constexpr Qualifier eql = same({"!EQL!eql", 4, 2}, "!EQL");
constexpr Qualifier fix = same({"!FIX!VAR", 4, 1}, "!FIX", in(workin::varscale));
constexpr Qualifier var{{}, {"!VAR!VAR", 4, 1}, "!VAR", in(workin::varscale)};
constexpr Qualifier gam = same({"!GAM!GAM", 4, 1}, "!GAM");
constexpr Qualifier sig{{"!SIG!SIG", 4, 1}, {"!SIG!VAR", 4, 1}, "!SIG", in(workin::varscale)};

// Plots.
constexpr Qualifier x{{"!X !x ", 3, 0}, {}, "", {}};  // later lines: qualfit::plots
constexpr Qualifier y{{"!Y !y ", 3, 0}, {}, "", {}};
constexpr Qualifier g{{"!G !g ", 3, 0}, {}, "", {}};
constexpr Qualifier nod{{"!NOD!nod", 4, 1}, {"!NOD!nod", 4, 0}, "!NOD", {}};
constexpr Qualifier dis = same({"!DIS!dis", 4, 15}, "!DIS", in(facode::gphsel));
constexpr Qualifier spa = same({"!SPA!spa", 4, 1}, "");
constexpr Qualifier two = same({"!TWO!two", 4, 1}, "");
constexpr Qualifier vgs = same({"!VGS!vgs", 4, 6, {}, false, true}, "!VGS", in(workin::vgsectors));

// Spline and polynomial bases.
constexpr Qualifier res = same({"!RES!res", 4, 1}, "!RES", in(workin::binres));
constexpr Qualifier des = same({"!DES!des", 4, 1}, "!DES", in(workin::writedesign));
constexpr Qualifier dev = same({"!DEV!dev", 4, 1000}, "!DEV");
constexpr Qualifier fac = same({"!FAC!fac", 4, 10000}, "!FAC");
constexpr Qualifier pol = same({"!POL!pol", 4, 1000}, "!POL");

// Tests.
constexpr Qualifier df = same({"!DF!df", 3, 0, {}, false, true}, "!DF", in(workin::dfadj));
constexpr Qualifier ext = same({"!EXT!ext", 4, 1, "!EXTRA"}, "!EXT", in(workin::extra));
constexpr Qualifier typ = same({"!TYP!typ", 4, 1}, "!TYP", in(workin::typeiii));
constexpr Qualifier fa = same({"!FA!fa", 3, 1}, "!FA", in(workin::typeiii));
constexpr Qualifier fc = same({"!FC!fc", 3, 1}, "!FC", in(workin::typeiii));
constexpr Qualifier aod = same({"!AOD!aod", 4, 1}, "!AOD", in(workin::aodev));
constexpr Qualifier kadj{{"!KA!ka", 3, 1}, {"!KAD!kad", 4, 3}, "!KAD", in(workin::kenadj)};
constexpr Qualifier ddf = same({"!DDF!ddf", 4, 6, {}, false, true}, "!DDF", in(workin::kenwrd));
constexpr Qualifier ken{{"!KEN!ken", 4, 1}, {"!KEN!ken", 4, 3}, "!KEN", in(workin::kenwrd)};  // data line: only when !DDF left 0

}  // namespace q

int32_t read(const Reading& r) {
  if (!r.counts.empty()) return aioptions::count_option(r.literal, r.n, r.bare, 0, r.counts, r.once);
  return aioptions::whole_option(r.literal, r.n, r.bare, !r.number_only);
}

double read(const RealReading& r) { return dpoptn(r.literal, r.n, r.bare); }

void store(const Target& t, int32_t v) {
  switch (t.kind) {
    case Target::Kind::i32: *t.i32 = v; break;
    case Target::Kind::i64: *t.i64 = v; break;
    case Target::Kind::option: workdp::aiopt(t.slot) = v; break;
    case Target::Kind::none:
    case Target::Kind::real_option:
    case Target::Kind::real: break;
  }
}
void store(const Target& t, double v) {
  if (t.kind == Target::Kind::real_option) workdp::optvec(t.slot) = v;
  if (t.kind == Target::Kind::real) *t.real = v;
}

// A plain setting on the data-file line: assigned whether or not written.
template <class Q>
void data(const Q& q) {
  store(q.to, read(q.data));
}

// True when a qualifier-line step runs: no guard, or its guard on the line.
template <class Q>
bool runs(const Q& q) {
  return q.guard.empty() || has(q.guard);
}

// A plain setting on a qualifier line: assigned when its guard stands there.
template <class Q>
void later(const Q& q) {
  if (runs(q)) store(q.to, read(q.later));
}

// A setting that names a field (!SECTION, !ROWFAC, !COLFAC, !KCV): 0 for
// none, else one of the fields defined above the data-file line; any other
// number would be read as a field that is not there.  name is the
// qualifier as written, taken before the reading blanks it.
void check_field(const std::string& name, int32_t value) {
  if (value == 0) return;
  int32_t fields = 0;
  for (int32_t f = 1; f <= facode::nfact && facode::nlev(f) > 0; ++f) fields = f;
  if (value < 0 || value > fields)
    aioptions::refuse_value(name, std::to_string(value),
                            fields == 0 ? std::string("a field number: no field is defined")
                                        : "a field number: the job defines fields 1 to " + std::to_string(fields));
}
void data_field(const Qualifier& q) {
  const std::string name = aioptions::written_name(q.data.literal, q.data.n);
  data(q);
  check_field(name, *q.to.i32);
}
void later_field(const Qualifier& q) {
  if (!runs(q)) return;
  const std::string name = aioptions::written_name(q.later.literal, q.later.n);
  later(q);
  check_field(name, *q.to.i32);
}

// ---- Steps shared by the passes, or too long for one line ----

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
  const int32_t r = read(q::hpe.data);
  if (r > 0) workdp::hgpenalty = 1.0 - std::min(r, 50) * 0.01;
}

void final_iteration() {
  const int32_t r = read(q::fin.data);
  if (r > 0) worklg::final = true;
  if (r == 2) worklg::usetsv = true;
  if (r == 3) worklg::usetrsv = true;
}

// !BET and !TAU: the solution printed beside the cycle (negative: a term).
void beta_position() {
  for (const Qualifier* b : {&q::bet, &q::tau}) {
    const int32_t r = read(b->data);
    if (r > 0) facode::betapos = facode::alphacode ? -r : r;
  }
}

void tolerance() {
  int32_t second = 0;
  workdp::aiopt(optslot::kTolerance) = option2a(q::tol.data.literal, q::tol.data.n, q::tol.data.bare, second);
  workdp::aiopt(optslot::kTolerance2) = second;
}

void test_mode() {
  if (read(q::te.data) > 0) worklg::testmode = true;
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

  test_mode();
  hgp_penalty();
  if (!hglm_qualifiers()) return 1;
  facode::exacthl = read(q::exa.data) == 1 ? -1 : 0;
  if (read(q::eql.data) > 1) facode::exacthl = 0;

  // Threads: !MP, or one with !SP; 16 when neither is written.
  data(q::mp);
  if (read(q::sp.data) != 0)
    aiopt(optslot::kThreads) = 1;
  else if (aiopt(optslot::kThreads) == 0)
    aiopt(optslot::kThreads) = 16;

  // Data reading and record selection.
  data(q::ski);
  qualfiles::rsk();
  data(q::rr);
  data(q::sav);
  data(q::rec);
  data(q::fil);
  qualdata::select_exclude(true);
  data_field(q::kcv);

  // Result files.
  data(q::sln);
  data(q::yht);
  data(q::txt);
  data(q::tab);
  data(q::pvs);
  workin::aselv = -99;
  data(q::csvq);
  r = aioptions::option(q::rea.data.literal, q::rea.data.n, workin::lread);
  workin::lread = r > 0 ? r : std::max(r, workin::lread);

  // Iteration.
  kv::clear_iteration_limit();
  if (has(q::max.guard)) data(q::max);
  final_iteration();
  workin::impute = read(q::imp.data);
  workin::impute += read(q::rbg.data);
  data(q::imr);
  data(q::wvc);
  tolerance();
  data(q::wvr);
  r = read(q::fre.data);
  aiopt(optslot::kFre) = r == 0 ? 3 : r;
  data(q::cma);
  data(q::cpm);
  data(q::cam);
  data(q::aka);
  workin::xfaaipenalty = 10;
  if (has(q::aip.guard)) data(q::aip);
  data(q::arl);
  data(q::aiv);
  data(q::yss);
  data(q::aiw);

  // Printing.
  data(q::scr);
  data(q::smx);
  data(q::sm);
  if (read(q::spe.data) == 1) workin::specialchar = 1;
  data(q::ci);
  data(q::cd);
  if (qualists::hold(w) == Step::fail) return 1;
  data(q::vr);
  // Option letter B wins; the qualifier is still taken off the line.
  r = read(q::br.data);
  if (workin::brief == 0) workin::brief = r;
  data(q::sum);
  data(q::slo);
  data(q::ben);
  beta_position();
  qualfit::continue_data_line();

  // Equations, ordering and structures.
  data(q::den);
  data(q::gde);
  data(q::gk);
  data(q::glm);
  data(q::kee);
  r = read(q::asm_.data);
  if (workin::keep == 0) workin::keep = r;
  data_field(q::sec);
  data_field(q::row);
  data_field(q::col);
  data(q::idl);
  data(q::vcc);
  data(q::nos);
  worklg::foflag = read(q::nor.data) == 0;
  data(q::pri);
  data(q::sco);
  data(q::blu);
  data(q::noc);
  r = read(q::kno.data);
  workin::knots = r < 3 ? 50 : r;
  r = read(q::pp.data);
  workin::ppoints = r == 0 ? 21 : r;
  data(q::mvi);
  if (read(q::mvr.data) > 0) workin::mvinclude = -1;
  if (read(q::mvm.data) > 0) workin::mvinclude = -2;
  data(q::sca);
  data(q::rep);
  workin::sortmd = 3;
  if ((r = read(q::sort.data)) != 0) workin::sortmd = r;
  data(q::nes);
  data(q::em);
  if (has(q::px.guard)) data(q::px);
  data(q::ail);
  data(q::ais);
  qualdata::workspace(true);
  data(q::out);
  data(q::osc);
  data(q::fix);
  if (read(q::gam.data) > 0) workin::varscale = -1;
  if (read(q::sig.data) > 0) workin::varscale = 1;

  // Plots.
  workin::plotx(1) = read(q::x.data);
  workin::ploty(1) = read(q::y.data);
  workin::plotg(1) = read(q::g.data);
  qualfit::jo_data_line();
  if (read(q::nod.data) != 0) worklg::resan = false;
  facode::gphsel = 9;
  if ((r = read(q::dis.data)) > 0) facode::gphsel = r;
  worklg::spatial = read(q::spa.data) > 0;
  worklg::twoway = read(q::two.data) > 0;
  data(q::vgs);

  // Spline and polynomial bases.
  workdp::splstp(1) = 100.0;
  for (int32_t k : {3, 5, 7, 10}) workdp::splstp(k) = 10000.0;
  data(q::res);
  if (!qualfit::spline_data_line()) return 1;
  data(q::des);
  if ((r = read(q::dev.data)) > 0) workdp::splstp(5) = r;
  if ((r = read(q::fac.data)) > 0) workdp::splstp(5) = r;
  if ((r = read(q::pol.data)) > 0) workdp::splstp(7) = r;

  // Tests.
  data(q::df);
  data(q::ext);
  const int32_t typ = read(q::typ.data);
  const int32_t fa = read(q::fa.data);
  const int32_t fc = read(q::fc.data);
  workin::typeiii = fc != 0 ? fc : std::max(typ, fa);
  data(q::aod);
  data(q::kadj);
  data(q::ddf);
  r = read(q::ken.data);
  if (workin::kenwrd == 0) workin::kenwrd = r;
  data(q::ste);
  data(q::adj);
  if (qualfiles::last_high(false) != 0) return 1;
  qualfit::adj_reconcile();
  qualfit::graphdrvr();

  unrecognised_warning();
  qualfit::bend_explanation();
  return 0;
}

int32_t qualifier_line(const qualists::Workspace& w) {
  auto& aiopt = workdp::aiopt;
  int32_t r = 0;

  upcase(line(), length());
  echo_qualifiers(first_bang());

  // !FOWN: a user-defined F test; the store starts after the mark.
  if (const int32_t f = line().index("!FOW"); f > 0) {
    if (workin::fown == 0) {
      if (workdp::kyxz + 1 > std::numeric_limits<int32_t>::max() / 2) return 1;
      workin::fown = static_cast<int32_t>(workdp::kyxz + 1);
    }
    getfown(w.ix.sub(2 * static_cast<int64_t>(workin::fown) - 1));
    line().blank_range(f, kLineLen);
    return 0;
  }
  test_mode();
  if (has("!SPL")) return qualists::knot_points(w) == Step::fail ? 1 : 0;
  hgp_penalty();
  if (!hglm_qualifiers()) return 1;
  if (has("!MBF")) return qualfiles::mbf(w.x, w.ix, w.lenx);
  if (has("!FAM")) return qualfiles::family(w.x, w.ix, w.lenx);
  later(q::sn);
  switch (go(qualists::con_sub_group(w))) {
    case Go::stop_fail: return 1;
    case Go::stop_ok: return 0;
    case Go::on: break;
  }
  if (has("!PVAL")) return rdpval(w.x, workdp::kyxz, workin::infile, worklg::debug2);
  qualfit::tsv_msv();
  if (!format()) return 1;
  if (has("!OWN")) qualfiles::own();
  if (has("!PIN")) qualfiles::pin();
  later(q::sn);
  if (const int32_t m = line().index("!MER"); m > 0 && qualfiles::getmerge(m) != 0) return 1;
  if (has("!MAT") && qualfiles::match(true) != 0) return 1;
  later(q::ski);
  later(q::spe);
  if (has("!RSK")) qualfiles::rsk();
  later(q::fil);
  if (line().sub(1, 7) == "!SELIND") line().put(1, "!GINDEX");
  qualdata::select_exclude(false);
  later_field(q::kcv);
  if (has("!GIN") && qualists::gindex(w) == Step::fail) return 1;
  later(q::var);
  later(q::sig);
  later(q::fix);
  if (runs(q::gam)) workin::varscale = -read(q::gam.later);
  if (has("!ZERO")) return qualists::zero(w) == Step::fail ? 1 : 0;
  later(q::sav);
  later(q::rec);
  later(q::sln);
  later(q::txt);
  later(q::pvs);
  later(q::tab);
  later(q::yht);
  later(q::rr);
  later(q::csvq);
  if (read(q::sp.later) != 0) aiopt(optslot::kThreads) = 1;
  if ((r = read(q::mp_blank.later)) != 0) aiopt(optslot::kThreads) = r;
  workin::lread = std::max(workin::lread, aioptions::option(q::rea.later.literal, q::rea.later.n, workin::lread));
  later(q::imp);
  later(q::rbg);
  later(q::imr);
  later(q::ci);
  if (qualists::hold(w) == Step::fail) return 1;
  later(q::cd);
  later(q::vr);
  later(q::scr);
  later(q::smx);
  later(q::sm);
  later(q::max);
  later(q::ben);
  later(q::mvi);
  if (runs(q::mvr)) {
    read(q::mvr.later);
    workin::mvinclude = -1;
  }
  final_iteration();
  if (runs(q::mve)) {
    read(q::mve.later);
    workin::mvinclude = -1;
  }
  if (runs(q::mvm)) {
    read(q::mvm.later);
    workin::mvinclude = -2;
  }
  later(q::mp);
  later(q::noc);
  later(q::kno);
  later(q::pp);
  later(q::sca);
  later(q::den);
  beta_position();
  later(q::gde);
  later(q::gk);
  later(q::glm);
  later(q::kee);
  later(q::asm_);
  later_field(q::sec);
  later_field(q::row);
  later_field(q::col);
  later(q::idl);
  later(q::vcc);
  if (const int32_t n = line().index(q::nor.guard); n > 0) {
    worklg::foflag = false;
    int32_t e = n;
    while (e <= kLineLen && line()[e] != ' ') ++e;
    line().blank_range(n, e - 1);
  }
  later(q::pri);
  if (runs(q::exa)) {
    read(q::exa.later);
    facode::exacthl = -1;
  }
  if (runs(q::eql)) {
    read(q::eql.later);
    facode::exacthl = 0;
  }
  later(q::blu);
  later(q::br);
  later(q::sum);
  later(q::sco);
  later(q::slo);
  later(q::upd);
  later(q::rep);
  test_mode();
  if ((r = read(q::sort.later)) != 0) workin::sortmd = r;
  later(q::ste);
  later(q::adj);
  later(q::yss);
  later(q::arl);
  later(q::nes);
  later(q::em);
  later(q::px);
  later(q::wvc);
  later(q::wvr);
  later(q::fre);
  later(q::cma);
  later(q::cpm);
  later(q::cam);
  if (runs(q::tol)) tolerance();
  later(q::aka);
  later(q::aip);
  later(q::ais);
  later(q::ail);
  // !AIV is read only beside !AIW.
  if (runs(q::aiw)) {
    store(q::aiw.to, read(q::aiw.later));
    store(q::aiv.to, read(q::aiv.later));
  }
  later(q::out);
  later(q::osc);
  qualdata::workspace(false);

  // Plots.
  qualfit::plots();
  if (has("!DAT") && !qualdata::dat()) return 1;
  if (runs(q::nod)) {
    read(q::nod.later);
    worklg::resan = false;
  }
  later(q::dis);
  qualfit::graphdrvr();
  if (read(q::spa.later) > 0) worklg::spatial = true;
  if (read(q::two.later) > 0) worklg::twoway = true;
  later(q::vgs);

  // Residual files, bases and tests.
  later(q::res);
  later(q::des);
  if (runs(q::dev)) workdp::splstp(5) = read(q::dev.later);
  if (runs(q::fac)) workdp::splstp(5) = read(q::fac.later);
  if (runs(q::pol)) workdp::splstp(7) = read(q::pol.later);
  later(q::df);
  later(q::ext);
  later(q::typ);
  later(q::fa);
  later(q::fc);
  later(q::aod);
  later(q::kadj);
  later(q::ken);
  later(q::ddf);
  if (qualfiles::last_high(true) != 0) return 1;
  qualfit::adj_reconcile();
  return 0;
}

}  // namespace aidlqual_pass
