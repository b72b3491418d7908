// !IF tests and the compiling of !CALC definitions into operation records.
//
// A definition «target = expression» is parsed into a small tree with the
// usual precedence: "^" binds tightest, then "*" and "/", then "+" and "-";
// operators of one level group from the left, so "a-b+c" is (a-b)+c and
// "a/b*c" is (a/b)*c.  The tree is written out in post-order, one record per
// operation, each result going to a temporary register (A0, B0, ... by
// letter) that a later record reads; the last record writes the target.  A
// temporary is used again once its value has been read, and never takes the
// letter of a register that the definition itself reads.
//
// Reference codes: letter number (A = 1 ... Z = 26) times 100 plus the number
// written after the letter (0 to 99); code 0 is the record's constant.
#include "jobparse/calc.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/calcarray.h"
#include "foundation/blocks/facode.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/text.h"
#include "foundation/units.h"

namespace {

namespace units = kv::units;
using kv::ffmt::I;
auto& line = alphacommon::line;

constexpr int32_t kLineLen = kv::kJobLineLength;
constexpr int32_t kWordLen = 40;  // condition words are compared as texts of this length
constexpr int32_t kLetterV = 22;  // data fields

void listing(std::string_view s) { units::write_line(units::kListing, s); }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int32_t letter_number(char c) { return kv::upper(c) - 'A' + 1; }

// The reader's warning for a line it drops.
void skipping_line() {
  listing(" Warning: Skipping line " + std::string(kv::trim(line.sub(1, 40))));
}

// ---- Compiling one definition ----

struct CalcError {
  std::string why;
};

struct Operand {
  int16_t code = 0;  // reference code; 0 the constant
  double constant = 0.0;
  bool temporary = false;
};

// A node of the expression tree: a leaf operand, or an operation on one or
// two nodes (b = -1: the right operand is the constant 0).
struct Node {
  int8_t op = -1;
  Operand leaf;
  int32_t a = -1;
  int32_t b = -1;
};

struct Function {
  std::string_view name;
  int8_t op;
  int32_t args;
};

constexpr Function kFunctions[] = {
    {"ABS", calcop::kAbs, 1},   {"EXP", calcop::kExp, 1},   {"LOG", calcop::kLog, 1},
    {"SQRT", calcop::kSqrt, 1}, {"COS", calcop::kCos, 1},   {"ACOS", calcop::kAcos, 1},
    {"SIN", calcop::kSin, 1},   {"ASIN", calcop::kAsin, 1}, {"MAX", calcop::kMax, 2},
    {"MIN", calcop::kMin, 2},
};

class Definition {
 public:
  Definition(std::string_view text, int8_t schedule) : s_(text), schedule_(schedule) {}

  // Appends the records of the definition to calcarray::calc.  Throws CalcError.
  void compile() {
    const size_t eq = s_.find('=');
    if (eq == std::string_view::npos) throw CalcError{"No \"=\" in !CALC definition"};
    const int16_t target = target_code(kv::trim(s_.substr(0, eq)));

    i_ = eq + 1;
    const int32_t root = expression(1, true);
    if (peek() != '\0')
      throw CalcError{"Unexpected text in !CALC expression: " + std::string(s_.substr(i_))};

    // A plain operand is copied: it is added to 0.
    int32_t top = root;
    if (nodes_[static_cast<size_t>(root)].op < 0) top = add_node(calcop::kAdd, root, -1);
    const int32_t first = calcarray::ncalc + 1;
    emit(top);
    calcarray::calc(calcarray::ncalc).target = target;

    for (int32_t i = first; i <= calcarray::ncalc; ++i) {
      const auto& r = calcarray::calc(i);
      if (r.left_operand / 100 == kLetterV || r.right_operand / 100 == kLetterV)
        calcarray::getdata = true;
    }
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  int8_t schedule_;
  std::vector<Node> nodes_;
  bool reserved_[27] = {};  // registers the definition reads: no temporary there
  bool busy_[27] = {};      // temporaries holding a value not yet read

  char peek() {
    while (i_ < s_.size() && s_[i_] == ' ') ++i_;
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  void expect(char c) {
    if (peek() != c) throw CalcError{std::string("Expected \"") + c + "\" in !CALC expression"};
    ++i_;
  }

  int32_t add_leaf(Operand o) {
    Node n;
    n.leaf = o;
    nodes_.push_back(n);
    return static_cast<int32_t>(nodes_.size()) - 1;
  }
  int32_t add_node(int8_t op, int32_t a, int32_t b) {
    Node n;
    n.op = op;
    n.a = a;
    n.b = b;
    nodes_.push_back(n);
    return static_cast<int32_t>(nodes_.size()) - 1;
  }
  int32_t zero() { return add_leaf(Operand{}); }

  static int8_t binary_op(char c) {
    switch (c) {
      case '+':
        return calcop::kAdd;
      case '-':
        return calcop::kSub;
      case '*':
        return calcop::kMul;
      case '/':
        return calcop::kDiv;
      case '^':
        return calcop::kPow;
      default:
        return -1;
    }
  }
  static int precedence(char c) {
    switch (c) {
      case '+':
      case '-':
        return 1;
      case '*':
      case '/':
        return 2;
      case '^':
        return 3;
      default:
        return 0;
    }
  }

  // Operators of precedence min_prec and above, grouped from the left.  At
  // the start of an expression a sign applies to the first product: "-x*2"
  // is 0 - x*2.
  int32_t expression(int min_prec, bool at_start) {
    int32_t lhs;
    const char c = peek();
    if (at_start && (c == '+' || c == '-')) {
      ++i_;
      const int32_t r = expression(2, false);
      lhs = c == '-' ? add_node(calcop::kSub, zero(), r) : r;
    } else {
      lhs = operand();
    }
    for (;;) {
      const char o = peek();
      const int p = precedence(o);
      if (p == 0 || p < min_prec) return lhs;
      ++i_;
      const int32_t rhs = expression(p + 1, false);
      lhs = add_node(binary_op(o), lhs, rhs);
    }
  }

  int32_t operand() {
    const char c = peek();
    if (c == '+' || c == '-') {
      // A sign after an operator: part of a number, or the negation of what follows.
      ++i_;
      if (i_ < s_.size() && (is_digit(s_[i_]) || s_[i_] == '.'))
        return number(c == '-' ? -1.0 : 1.0);
      const int32_t r = expression(3, false);
      return c == '-' ? add_node(calcop::kSub, zero(), r) : r;
    }
    if (is_digit(c) || c == '.') return number(1.0);
    if (c == '(') {
      ++i_;
      const int32_t r = expression(1, true);
      expect(')');
      return r;
    }
    if (is_letter(c)) return name();
    if (c == '\0') throw CalcError{"Operand missing in !CALC expression"};
    throw CalcError{std::string("Unexpected \"") + c + "\" in !CALC expression"};
  }

  // A number with an optional fraction and exponent: 12, 1.5, .5, 1.5E-3.
  int32_t number(double sign) {
    const size_t start = i_;
    size_t digits = 0;
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_, ++digits;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_, ++digits;
    }
    if (digits == 0) throw CalcError{"Number expected in !CALC expression"};
    if (i_ < s_.size() && (s_[i_] == 'E' || s_[i_] == 'e')) {
      size_t j = i_ + 1;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (j < s_.size() && is_digit(s_[j])) {
        i_ = j;
        while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
      }
    }
    std::string text(s_.substr(start, i_ - start));
    if (text.front() == '.') text.insert(text.begin(), '0');
    double v = 0.0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size())
      throw CalcError{"Number out of range in !CALC expression: " + text};
    Operand o;
    o.constant = sign * v;
    return add_leaf(o);
  }

  // A function call, or a reference: a letter with up to two digits.
  int32_t name() {
    const size_t start = i_;
    while (i_ < s_.size() && is_letter(s_[i_])) ++i_;
    const std::string word = kv::to_upper(s_.substr(start, i_ - start));
    if (peek() == '(') {
      const auto f = std::find_if(std::begin(kFunctions), std::end(kFunctions),
                                  [&](const Function& g) { return g.name == word; });
      if (f == std::end(kFunctions)) throw CalcError{"Unknown !CALC function " + word + "("};
      ++i_;
      const int32_t a = expression(1, true);
      int32_t b = -1;
      if (f->args == 2) {
        expect(',');
        b = expression(1, true);
      }
      expect(')');
      return add_node(f->op, a, b);
    }
    if (word.size() != 1) throw CalcError{"Unknown name " + word + " in !CALC expression"};
    int32_t n = 0;
    size_t digits = 0;
    while (i_ < s_.size() && is_digit(s_[i_])) {
      if (++digits > 2) throw CalcError{"A !CALC reference has at most two digits: " + word};
      n = n * 10 + (s_[i_] - '0');
      ++i_;
    }
    const int32_t letter = letter_number(word[0]);
    reserved_[letter] = true;
    Operand o;
    o.code = static_cast<int16_t>(letter * 100 + n);
    return add_leaf(o);
  }

  static int16_t target_code(std::string_view t) {
    const bool ok = !t.empty() && t.size() <= 3 && is_letter(t[0]) &&
                    std::all_of(t.begin() + 1, t.end(), [](char c) { return is_digit(c); });
    if (!ok)
      throw CalcError{"!CALC target must be a letter with up to two digits: " + std::string(t)};
    int32_t n = 0;
    for (char c : t.substr(1)) n = n * 10 + (c - '0');
    return static_cast<int16_t>(letter_number(t[0]) * 100 + n);
  }

  Operand temporary() {
    for (int32_t j = 1; j <= 26; ++j) {
      if (reserved_[j] || busy_[j]) continue;
      busy_[j] = true;
      Operand o;
      o.code = static_cast<int16_t>(j * 100);
      o.temporary = true;
      return o;
    }
    throw CalcError{"!CALC expression needs too many temporary registers"};
  }
  void release(const Operand& o) {
    if (o.temporary) busy_[o.code / 100] = false;
  }

  // Writes the records of the subtree, operands before the operation.
  Operand emit(int32_t k) {
    const Node n = nodes_[static_cast<size_t>(k)];
    if (n.op < 0) return n.leaf;
    const Operand l = emit(n.a);
    const Operand r = n.b >= 0 ? emit(n.b) : Operand{};
    if (calcarray::ncalc >= calcarray::calc.size())
      throw CalcError{"Too many !CALC operations: at most " + kv::ffmt::I0(calcarray::calc.size())};
    release(l);
    release(r);
    const Operand t = temporary();
    calcarray::record rec;
    rec.left_constant = l.code == 0 ? l.constant : 0.0;
    rec.right_constant = r.code == 0 ? r.constant : 0.0;
    rec.schedule = schedule_;
    rec.operation = n.op;
    rec.target = t.code;
    rec.left_operand = l.code;
    rec.right_operand = r.code;
    calcarray::calc(++calcarray::ncalc) = rec;
    return t;
  }
};

// A reference code as written: "V3", "A0"; "const" for 0.
std::string shown_code(int16_t code) {
  if (code == 0) return "const";
  return std::string(1, static_cast<char>('A' + code / 100 - 1)) + kv::ffmt::I0(code % 100);
}

void list_record(int32_t i) {
  const auto& r = calcarray::calc(i);
  listing(" CALC record" + I(i, 4) + " target " + shown_code(r.target) + " operation" +
          I(r.operation, 3) + " left " + shown_code(r.left_operand) + " right " +
          shown_code(r.right_operand) + " constants" + kv::ffmt::list(r.left_constant) +
          kv::ffmt::list(r.right_constant));
}

}  // namespace

int32_t ifcalc(std::string_view schedule_word) {
  const std::string word = kv::to_upper(kv::trim(schedule_word));
  int8_t schedule = 0;
  if (word == "EVEN")
    schedule = 2;
  else if (word == "ODD")
    schedule = 1;
  else if (word == "EVERY" || word == "BOTH")
    schedule = 3;

  // The definitions follow the word that begins "!CA".
  const int32_t end = line.len_trim();
  int32_t p = line.index("!CA");
  if (p == 0) return 1;
  while (p <= end && line[p] != ' ') ++p;
  const std::string text(line.sub(p, end));

  size_t from = 0;
  while (from <= text.size()) {
    size_t to = text.find(';', from);
    if (to == std::string::npos) to = text.size();
    const std::string_view def = std::string_view(text).substr(from, to - from);
    from = to + 1;
    if (kv::trim(def).size() < 3) continue;

    const int32_t mark = calcarray::ncalc;
    try {
      Definition(def, schedule).compile();
    } catch (const CalcError& e) {
      // The definition in error leaves no records behind.
      calcarray::ncalc = mark;
      skipping_line();
      listing(std::string(10, ' ') + e.why);
      zkverror(e.why, errlev::kError);
      return 1;
    }
  }
  return 0;
}

int32_t iftest() {
  // 1-2. Up to three condition words; the rest begins at the next word or
  // at a word beginning "!".
  kv::Text<kWordLen> words[3];
  int32_t nwords = 0;
  const int32_t end = line.len_trim();
  int32_t p = 1;
  while (p <= end && line[p] != ' ') ++p;
  int32_t rest = 0;
  while (rest == 0) {
    while (p <= end && line[p] == ' ') ++p;
    if (p > end) break;
    int32_t q = p;
    while (q <= end && line[q] != ' ') ++q;
    const std::string_view w = line.sub(p, q - 1);
    if ((w[0] == '!' && w != "!=") || nwords == 3) {
      rest = p;
    } else {
      words[nwords++] = w;
      p = q;
    }
  }

  // 3. The line ended first.
  auto skip = [&] {
    skipping_line();
    if (words[0].index("=") > 0)
      listing(std::string(10, ' ') + "Ensure !IF arguments are space separated.");
    return 1;
  };
  if (rest == 0) return skip();

  // 4. The test.
  auto take_rest = [&] { line = std::string(line.sub(rest, kLineLen)); };
  const std::string_view op = words[1].trimmed();
  if (op == "==") {
    if (!(words[0] == words[2])) return 1;
    listing("Using: " + std::string(kv::trim(line.sub(rest, kLineLen))));
    take_rest();
    return 0;
  }
  if (op == "!=" || op == "<>") {
    if (words[0] == words[2]) return 1;
    take_rest();
    return 0;
  }
  if (line.sub(rest, rest + 2) == "!CA") {
    if (calcarray::ncalc == 0) {
      listing("CALC reserved letters A-F, Gamma, Hat, Kwts, LastVP, PresVP, Residual, Soln, ");
      listing("         Variable, Weight. Use !DEBUG to check.");
    }
    listing("Parsing: " + std::string(line.trimmed()));
    const int32_t before = calcarray::ncalc;
    ifcalc(words[0].view());
    if (facode::debug)
      for (int32_t i = before + 1; i <= calcarray::ncalc; ++i) list_record(i);
    return 1;
  }
  return skip();
}
