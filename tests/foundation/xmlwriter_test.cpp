/*
 * Checks the XML report writer in aixml by sending its output to in-memory units and comparing the
 * text exactly. Unit 29 receives the report and unit 7 the listing, where error messages go. The
 * writer keeps its open elements in global state: a string of names such as ";A;B", a depth count
 * and the next free position in that string. The fixture therefore resets this state around each
 * test, and taking a unit's text empties it, so a check sees just what was written since the
 * previous one. A small parser at the end reads back a whole report to check that its tags balance
 * and its texts survive escaping.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "foundation/blocks/aixml.h"
#include "foundation/units.h"
#include "foundation/xmlwriter.h"

namespace {

class XmlWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::units::attach_memory(29);
    kv::units::attach_memory(7);
    aixml::xmlout = true;
    aixml::luxml = 29;
    aixml::tags.clear();
    aixml::xmld = 0;
    // The position counts from 1 and is the length of the name stack plus one: empty gives 1, ";A"
    // gives 3.
    aixml::xmlp = 1;
  }
  void TearDown() override {
    // The switch and the stack are globals shared by the whole test program, so they are put back
    // for tests that do not use this fixture.
    aixml::xmlout = false;
    aixml::tags.clear();
    aixml::xmld = 0;
    aixml::xmlp = 1;
    kv::units::detach_memory(29);
    kv::units::detach_memory(7);
  }
  static std::string report() { return kv::units::take_memory(29); }
  static std::string listing() { return kv::units::take_memory(7); }
  static void expect_empty_stack() {
    EXPECT_EQ(aixml::xmld, 0);
    EXPECT_EQ(aixml::xmlp, 1);
    EXPECT_TRUE(aixml::tags.blank());
  }
};

TEST_F(XmlWriter, ReportOffWritesNothingAndKeepsTheStack) {
  aixml::xmla("A", "open");
  // From here on the calls must leave both report and stack alone: the "close" of A does not pop
  // it, so the depth stays 1.
  aixml::xmlout = false;
  aixml::xmla("B", "open");
  aixml::xmla("A", "close");
  aixml::xmla("A", "reopen");
  aixml::xmla("T", "text");
  aixml::xmli("I", 1);
  aixml::xmlr("R", 1.0, false);
  EXPECT_EQ(report(), " <A>\n");
  EXPECT_EQ(aixml::xmld, 1);
  EXPECT_EQ(aixml::xmlp, 3);
  EXPECT_EQ(aixml::tags.trimmed(), ";A");
}

// A comment goes at the depth of an element's content and leaves the stack;
// the pairs of hyphens that XML forbids in a comment are split by a blank.
TEST_F(XmlWriter, CommentLineAtTheCurrentDepth) {
  aixml::xmla("A", "open");
  aixml::xmlc("run 2 -- of 3   ");
  aixml::xmlc("ends-");
  aixml::xmlout = false;
  aixml::xmlc("not written");
  EXPECT_EQ(report(), " <A>\n  <!-- run 2 - - of 3 -->\n  <!-- ends-  -->\n");
  EXPECT_EQ(aixml::xmld, 1);
  EXPECT_EQ(aixml::tags.trimmed(), ";A");
}

TEST_F(XmlWriter, ClosingAnOuterElementClosesTheInnerOnesFirst) {
  aixml::xmla("A", "open");
  aixml::xmla("B", "open");
  EXPECT_EQ(aixml::tags.trimmed(), ";A;B");
  aixml::xmla("A", "close");
  // Indentation follows depth, one blank for the outermost element, and a closing tag lines up
  // with its opening tag.
  EXPECT_EQ(report(), " <A>\n  <B>\n  </B>\n </A>\n");
  expect_empty_stack();
}

TEST_F(XmlWriter, ReopenClosesInnerElementsAndKeepsTheNamedOneOpen) {
  aixml::xmla("A", "open");
  aixml::xmla("B", "open");
  report();
  aixml::xmla("A", "reopen");
  // Reopening has its own layout: the end tag of A and its new start tag share a line, and the
  // inner end tag is indented by three blanks.
  EXPECT_EQ(report(), "   </B>\n</A> <A>\n");
  EXPECT_EQ(aixml::xmld, 1);
  EXPECT_EQ(aixml::tags.trimmed(), ";A");

  // A name that is not open is simply opened.
  aixml::xmla("C", "reopen");
  EXPECT_EQ(report(), "  <C>\n");
  EXPECT_EQ(aixml::tags.trimmed(), ";A;C");
}

TEST_F(XmlWriter, ClosingANameNotOpenGoesToTheListingOnly) {
  aixml::xmla("A", "open");
  report();
  aixml::xmla("Zed", "close");
  // The failed close must not reach the report, where a stray end tag would break the XML, and the
  // stack stays as it was.
  EXPECT_EQ(report(), "");
  EXPECT_EQ(listing(), "XML close error Zed\n");
  EXPECT_EQ(aixml::xmld, 1);
  EXPECT_EQ(aixml::tags.trimmed(), ";A");
}

TEST_F(XmlWriter, ClosingAPrefixOfAnOpenNameClosesThatElement) {
  aixml::xmla("Root", "open");
  aixml::xmla("WaldFstats", "open");
  report();
  // Names are matched by their beginning, yet the tag written carries the full name from the
  // stack. What remains is ";Root", five characters, so the next position is 6.
  aixml::xmla("Wald", "close");
  EXPECT_EQ(report(), "  </WaldFstats>\n");
  EXPECT_EQ(aixml::tags.trimmed(), ";Root");
  EXPECT_EQ(aixml::xmlp, 6);
}

TEST_F(XmlWriter, TextElementsEscapeEveryMarkupCharacter) {
  struct Case {
    const char* value;
    const char* content;
  };
  // Trailing blanks are dropped but leading ones kept. Input is taken as raw text, so "&lt;" has
  // its ampersand escaped again and reads back as the same four characters.
  const Case cases[] = {
      {"plain text   ", "plain text"},
      {"a<b", "a&lt;b "},  // a value with "<" keeps a blank before the closing tag
      {"a<b<c", "a&lt;b&lt;c "},
      {"x & y", "x &amp; y"},
      {"&lt;", "&amp;lt;"},
      {"a>b", "a&gt;b"},
      {"file \"q\".txt", "file &quot;q&quot;.txt"},
      {"it's", "it&apos;s"},
      {"  lead", "  lead"},
  };
  for (const Case& c : cases) {
    aixml::xmla("T", c.value);
    EXPECT_EQ(report(), std::string(" <T>") + c.content + "</T>\n") << c.value;
  }
  // A text value opens and closes its element in one call, so nothing may be left on the stack.
  expect_empty_stack();
}

TEST_F(XmlWriter, NumbersTakeTheFormOfTheirMagnitude) {
  aixml::xmla("A", "open");
  report();
  aixml::xmli("I", -42);
  EXPECT_EQ(report(), "  <I>-42</I>\n");
  EXPECT_EQ(aixml::text.trimmed(), "-42");

  struct Case {
    double value;
    bool fixed;
    const char* field;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With the fixed flag the field is 15 wide with three decimals. 1e12 would need 17 characters,
  // so it is filled with asterisks. Without the flag the size of the value decides between decimal
  // and exponent form: 1.5e10 and -0.0005 take an exponent, -0.0123 does not.
  const Case cases[] = {
      {12345.6, false, "      12346."},
      {2.5, false, "      2.5000"},
      {2.5, true, "          2.500"},
      {-0.0123, false, "  -0.0123000"},
      {1.5e10, false, "  0.15000000E+11"},
      {-0.0005, false, " -0.50000000E-03"},
      {0.0, false, "   0.0000000"},
      {nan, false, "             NaN"},
      {1e12, true, "***************"},
  };
  for (const Case& c : cases) {
    aixml::xmlr("R", c.value, c.fixed);
    EXPECT_EQ(report(), std::string("  <R>") + c.field + " </R>\n") << c.value;
  }
}

// A small well-formedness check: tags balance, names are plain, and every
// "&" in text starts one of the predefined entities or a character reference.
// Returns the decoded text content of each element name, in order.
struct Parsed {
  bool ok = true;
  std::string why;
  std::multimap<std::string, std::string> texts;
};

Parsed parse_report(const std::string& doc) {
  Parsed r;
  std::vector<std::string> open;
  std::string text;
  auto fail = [&](std::string why) {
    // Just the first failure is kept as the reason.
    if (r.ok) r.why = std::move(why);
    r.ok = false;
  };
  size_t i = 0;
  while (i < doc.size() && r.ok) {
    char c = doc[i];
    if (c == '<') {
      size_t e = doc.find('>', i);
      // The comma expression records the failure and then returns the result.
      if (e == std::string::npos) return fail("unterminated tag"), r;
      std::string tag = doc.substr(i + 1, e - i - 1);
      bool closing = !tag.empty() && tag[0] == '/';
      std::string name = closing ? tag.substr(1) : tag;
      // A raw "<" in text is caught here: "b<c </T>" yields the tag name "c </T", which holds a
      // blank.
      if (name.empty() || name.find_first_of("<&\"' ") != std::string::npos)
        return fail("bad tag <" + tag + ">"), r;
      if (closing) {
        if (open.empty() || open.back() != name) return fail("unbalanced </" + name + ">"), r;
        r.texts.emplace(name, text);
        open.pop_back();
      } else {
        open.push_back(name);
      }
      // Text is collected afresh after each tag, so an element with children records only what
      // follows its last child, normally indentation.
      text.clear();
      i = e + 1;
    } else if (c == '&') {
      size_t e = doc.find(';', i);
      if (e == std::string::npos) return fail("bare &"), r;
      std::string ent = doc.substr(i + 1, e - i - 1);
      static const std::map<std::string, char> known = {
          {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
      if (auto k = known.find(ent); k != known.end()) {
        text += k->second;
      } else if (ent.size() > 1 && ent[0] == '#' &&
                 ent.find_first_not_of("0123456789", 1) == std::string::npos) {
        text += static_cast<char>(std::stoi(ent.substr(1)));
      } else {
        return fail("bad entity &" + ent + ";"), r;
      }
      i = e + 1;
    } else {
      // Line ends are dropped but blanks kept, so the blank written after a value containing "<"
      // is still there to compare.
      if (c != '\n') text += c;
      ++i;
    }
  }
  if (r.ok && !open.empty()) fail("unclosed <" + open.back() + ">");
  return r;
}

TEST_F(XmlWriter, WrittenReportIsWellFormedAndKeepsItsTexts) {
  const std::string nasty = "R&D <trial> \"plot\" 'b' a<b<c & x>y";
  const std::string file = "C:\\data\\x&y<1>.csv";
  aixml::xmla("Report", "open");
  aixml::xmla("Cycle", "open");
  aixml::xmla("Title", nasty);
  aixml::xmla("DataFile", file);
  aixml::xmla("Iteration", "open");
  aixml::xmli("Number", 3);
  aixml::xmlr("LogL", -1234.5678, false);
  // Iteration is still open here, so this must close it and the first Cycle before starting a
  // second one; that is why two Cycle elements are counted below.
  aixml::xmla("Cycle", "reopen");
  aixml::xmla("Error", "Term \"a<b\" & term 'c' not found");
  aixml::xmlr("Small", 1e-20, false);
  // Closes the second Cycle as well, since it lies inside Report.
  aixml::xmla("Report", "close");
  expect_empty_stack();

  Parsed p = parse_report(report());
  ASSERT_TRUE(p.ok) << p.why;
  auto text_of = [&](const std::string& name) {
    auto it = p.texts.find(name);
    return it == p.texts.end() ? std::string("<missing>") : it->second;
  };
  EXPECT_EQ(text_of("Title"), nasty + " ");
  EXPECT_EQ(text_of("DataFile"), file + " ");
  EXPECT_EQ(text_of("Error"), "Term \"a<b\" & term 'c' not found ");
  // stod skips the blanks that pad the number on the left. The comparison is exact, so the written
  // digits must give back the same double.
  EXPECT_EQ(std::stod(text_of("LogL")), -1234.5678);
  EXPECT_EQ(std::stod(text_of("Small")), 1e-20);
  EXPECT_EQ(p.texts.count("Cycle"), 2u);

  // The checker itself rejects what an unescaped writer would produce.
  EXPECT_FALSE(parse_report(" <T>R&D</T>\n").ok);
  EXPECT_FALSE(parse_report(" <T>a&lt;b<c </T>\n").ok);
  // B is still the innermost open element when the end tag of A arrives, so the parser reports an
  // imbalance.
  EXPECT_FALSE(parse_report(" <A>\n  <B>\n </A>\n").ok);
}

}  // namespace
