// The name tables of design functions and variance models, and the decoding
// of structure keywords.  Constant data only.
//
// A name's code is the 1-based position at which it starts in its table
// text, so the tables must keep their order: later duplicates ("sat(" the
// second time, the repeated short forms) are never reached, and several
// callers rely on exactly that.
#include "jobparse/keywords.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/text.h"

namespace keywords {
namespace {

// 41 entries of three letters and "(".
constexpr std::string_view kNames =
    "lin(con(ide(spl(smz(fac(ma1(pol(giv(uni(dev(xfa(and(leg(lnk(sat(sin(cos(sqr(exp(inv("
    "log(agt(alt(mbf(zzz(qtl(grm(out(hel(pow(bis(vec(fam(mdz(mdf(abs(sat(grr(snp(ref(";
static_assert(kNames.size() == 164);

// 30 entries of a letter and "(".
constexpr std::string_view kShort = "l(c(i(s(z(d(m(p(g(u(f(x(a(l(l(@(s(c(s(e(i(l(a(a(m(s(q(z(o(h(";
static_assert(kShort.size() == 60);

constexpr std::string_view kAlwaysDesign = "and(dev(fac(giv(grm(ide(lin(ref(xfa(";

struct Named {
  std::string_view name;
  int32_t code;
};
// Names outside the string: three characters with "(" third, or five.
constexpr std::array<Named, 6> kTwoLetter = {
    {{"at(", 61}, {"gt(", 89}, {"ge(", 88}, {"lt(", 93}, {"le(", 92}, {"hs(", 169}}};
constexpr std::array<Named, 4> kFourLetter = {
    {{"sqrt(", 74}, {"vect(", 131}, {"vecp(", 131}, {"satv(", 61}}};

// Variance-model keywords of the model line, four-letter ones first so that
// "arma" is tried before "ar".
constexpr std::array<Named, 36> kVmodel = {
    {{"arma", 3},  {"coru", 4},  {"corb", 5},  {"corg", 6},  {"iexp", 12}, {"igau", 13},
     {"ieuc", 14}, {"aexp", 16}, {"agau", 17}, {"ainv", 20}, {"diag", 24}, {"chol", 27},
     {"ante", 28}, {"facv", 29}, {"mthr", 25}, {"own", 7},   {"sar", 8},   {"euc", 9},
     {"exp", 10},  {"gau", 11},  {"sph", 15},  {"lin", 18},  {"lvr", 19},  {"giv", 21},
     {"grm", 21},  {"cir", 22},  {"mat", 23},  {"xfa", 31},  {"nrm", 20},  {"ped", 20},
     {"id", 0},    {"ar", 1},    {"ma", 2},    {"us", 25},   {"fa", 26},   {"rr", 31}}};

// Variance-model names by model code, four characters each.
constexpr std::string_view kLmodel =
    "IDENAR  MA  ARMACORUCORBCORGOWN SAR EUC EXP GAU IEXPIGAUIEUCSPH AEXPAGAULIN LVR AINVGIV "
    "CIR MAT DIAGUS  FA  CHOLANTEFACVRRNKXFA NRM GRM ";
static_assert(kLmodel.size() == 136);

// Older structure names: two rows of 15 codes 0..14, then two more.
constexpr std::string_view kSmodel =
    "IDENAR  MA  ARMA    CORRDIGGOWN DIAGUS  FA  CHOLANTEFACVSAR "
    "idenar  ma  arma    corrPOW OWN diagus  fa  GV  GIV FACVRRNK"
    "XFA     ";
static_assert(kSmodel.size() == 128);

constexpr std::string_view kGmodel = "WT  AINVGIV1GIV2GIV3GIV4GIV5GIV6GIV7GIV8";
static_assert(kGmodel.size() == 40);

constexpr std::string_view kClassLetters = "VHLQCS";

// 1-based position of the first occurrence of s in text, 0 when absent.
int32_t index_of(std::string_view text, std::string_view s) {
  if (s.empty()) return 0;
  auto p = text.find(s);
  return p == std::string_view::npos ? 0 : static_cast<int32_t>(p) + 1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Class number of a structure-keyword letter: V 2, H 3, L 4, Q 5, C 6, S 7;
// any other character 1.
int32_t class_of(char c) {
  auto p = kClassLetters.find(c);
  return p == std::string_view::npos ? 1 : static_cast<int32_t>(p) + 2;
}

int32_t clamp_order(int64_t v) { return v > 99999999 ? 99999999 : static_cast<int32_t>(v); }

}  // namespace

DesignName short_form(std::string_view text) {
  if (text.size() < 2 || text[1] != '(') return {};
  const int32_t p = index_of(kShort, text.substr(0, 2));
  if (p == 0) return {};
  // "@(" shares the index of "sat(" but keeps an even code.
  const int32_t code = text[0] == '@' ? 60 : 2 * p;
  return {code, function_code(code), 2};
}

DesignName design_name(std::string_view text) {
  if (text.size() >= 3 && text[2] == '(') {
    for (const auto& n : kTwoLetter)
      if (text.substr(0, 3) == n.name) return {n.code, function_code(n.code), 3};
    return {};
  }
  if (text.size() >= 4 && text[3] == '(') {
    int32_t code = index_of(kNames, text.substr(0, 4));
    if (code == 0) return {};
    if (code == 109) code = 33;   // grm( is giv(
    if (code == 157) code = 153;  // snp( is grr(
    if (code == 161) code = 177;  // ref(
    return {code, function_code(code), 4};
  }
  for (const auto& n : kFourLetter)
    if (text.substr(0, 5) == n.name) return {n.code, function_code(n.code), 5};
  return {};
}

int32_t function_code(int32_t code) {
  const int32_t index = code / 4;
  switch (index) {
    case 0:
      return 1;  // lin
    case 4:
      return -1;  // smz is con
    case 8:
      return -2;  // giv, grm are ide
    default:
      return -index;
  }
}

bool always_design(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "hs(") return true;
  if (text.size() < 4 || text[3] != '(') return false;
  const int32_t p = index_of(kAlwaysDesign, text.substr(0, 4));
  return p > 0 && (p - 1) % 4 == 0;
}

ModelKeyword model_keyword(std::string_view text) {
  for (const auto& k : kVmodel) {
    if (text.substr(0, k.name.size()) != k.name) continue;
    // The digits give the order and each class letter adds its thousands,
    // wherever it stands: corbh1 and corb1h are both order 1 of class h.
    int64_t digits = 0;
    int64_t letters = 0;
    size_t j = k.name.size();
    for (; j < text.size(); ++j) {
      const char c = text[j];
      if (is_digit(c)) {
        digits = std::min<int64_t>(digits * 10 + (c - '0'), 99999999);
      } else if (auto s = std::string_view("vhlqc").find(c); s != std::string_view::npos) {
        letters = std::min<int64_t>(letters + 1000 * static_cast<int64_t>(s + 1), 99999999);
      } else {
        break;
      }
    }
    if (j < text.size() && text[j] == '(')
      return {true, k.code, clamp_order(digits + letters), static_cast<int32_t>(j)};
  }
  return {};
}

StructureCode structure_keyword(std::string_view word) {
  // 1-2. Letters into the six-character keyword, digits into the order.
  std::string keywd(6, ' ');
  int64_t n = 0;
  int32_t m = 0;
  char last = ' ';
  for (char c : word) {
    c = kv::upper(c);
    last = c;
    if (is_digit(c)) {
      n = n * 10 + (c - '0');
      if (n > 999999) n = 999999;
      continue;
    }
    if (n != 0 || m == 6) break;
    keywd[static_cast<size_t>(m++)] = c;
  }

  // 3-4. The class letter at the end of a word longer than three characters.
  int32_t cls = word.size() > 3 ? class_of(last) : 1;
  if (static_cast<int32_t>(word.size()) == m) {
    if (cls == 6) {
      // EUC and IEUC end in C but it is part of the name.
      if (keywd.find("UC ") != std::string::npos)
        cls = 1;
      else
        --m;
    } else if (cls > 1) {
      --m;
    }
  }

  // 5-6. The model names, then once more with the last letter as the class.
  auto search_lmodel = [&]() -> bool {
    const std::string_view key = std::string_view(keywd).substr(0, static_cast<size_t>(m));
    const int32_t p = m > 0 ? index_of(kLmodel, key) : 0;
    if (p == 0) return false;
    int32_t model = p / 4;
    if (model == 32) model = 20;  // NRM is AINV
    if (model == 33) model = 21;  // GRM is GIV
    n = n * 100 + 10000 * cls + model;
    return true;
  };
  if (search_lmodel()) return {true, static_cast<int32_t>(n)};
  if (m >= 3 && cls == 1) {
    cls = class_of(keywd[static_cast<size_t>(m - 1)]);
    keywd[static_cast<size_t>(m - 1)] = ' ';
    --m;
    if (cls > 1 && search_lmodel()) return {true, static_cast<int32_t>(n)};
  }

  // 7. Older structure names, then weights and relationship matrices, as written.
  if (int32_t s = index_of(kSmodel, word); s > 0) return {true, ((s % 60) + 3) / 4 - 1};
  if (int32_t g = index_of(kGmodel, word); g > 0) return {true, -(((g % 60) + 3) / 4)};
  return {};
}

}  // namespace keywords
