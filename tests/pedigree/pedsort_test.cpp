// The pedigree sort and trim on fixture pedigrees whose written file,
// listing and stored messages were worked out by hand
// (tests/pedigree/fixtures/pedsort/<case>/: options, the input files,
// expected.out, expected.listing, expected.notices).  A checker confirms on
// every written file that parent rows precede their progeny and that the
// "First k rows" of the listing hold every parent.  Then the failures: no
// file is left, and an older one of the same name is untouched.
#include "pedigree/pedsort.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/blocks/zkvxer.h"
#include "foundation/messages.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "support/workfolder.h"

namespace {

namespace fs = std::filesystem;
namespace units = kv::units;

const fs::path kFixtures = fs::path(KAVREL_SOURCE_DIR) / "tests/pedigree/fixtures/pedsort";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The messages in the store, in order.
std::vector<std::string> stored() {
  std::vector<std::string> out;
  for (int i = 1; i <= 20; ++i)
    if (zkvxer::sever(i) != 0) out.emplace_back(zkvxer::errstr(i).trimmed());
  return out;
}

struct Outcome {
  int32_t result = -1;
  std::string listing, screen;
  std::vector<std::string> notices;
  std::string written;  // req.pedigree afterwards
};

Outcome sort(kv::PedigreeSortRequest req) {
  units::attach_memory(units::kListing);
  units::attach_memory(units::kScreen);
  zkverror("", 0);
  Outcome o;
  o.result = aipsrt(req);
  o.listing = units::take_memory(units::kListing);
  o.screen = units::take_memory(units::kScreen);
  units::detach_memory(units::kListing);
  units::detach_memory(units::kScreen);
  o.notices = stored();
  zkverror("", 0);
  o.written = req.pedigree;
  return o;
}

// Every row's parents stand above it, and the first k rows hold every
// identity that is some row's parent.
void check_order(const std::string& file, int header, const std::string& listing) {
  const std::vector<std::string> rows = lines_of(file);
  std::map<std::string, size_t> at;
  std::set<std::string> parents;
  for (size_t r = size_t(header); r < rows.size(); ++r) {
    const std::vector<std::string> w = kv::words_of(rows[r]);
    ASSERT_GE(w.size(), 3u) << rows[r];
    at[w[0]] = r;
    for (int k : {1, 2}) {
      if (w[size_t(k)] == "0") continue;
      parents.insert(w[size_t(k)]);
      ASSERT_TRUE(at.count(w[size_t(k)])) << "parent " << w[size_t(k)] << " below " << rows[r];
    }
  }
  const size_t f = listing.find("First ");
  ASSERT_NE(f, std::string::npos);
  const size_t k = std::stoul(listing.substr(f + 6));
  for (const std::string& p : parents) EXPECT_LT(at[p] - size_t(header), k) << p << " not in the first " << k;
}

kv::PedigreeSortRequest request_from(const fs::path& dir) {
  kv::PedigreeSortRequest req;
  req.workspace = 1000000;
  req.msgstream = units::kScreen;
  std::istringstream in(slurp(dir / "options"));
  for (std::string key, rest; in >> key && std::getline(in, rest);) {
    rest = std::string(kv::trim(rest));
    if (key == "pedigree") req.pedigree = rest;
    if (key == "header") req.header = std::stoi(rest);
    if (key == "groups") req.groups = std::stoi(rest);
    if (key == "comma") req.comma = std::stoi(rest);
    if (key == "skipwords") req.skipwords = std::stoi(rest);
    if (key == "repeat") req.repeat = std::stoi(rest);
    if (key == "keep") req.keep = std::stoi(rest);
    if (key == "upcase") req.upcase = rest == "1";
    if (key == "trim") req.trim = rest;
  }
  return req;
}

TEST(PedigreeSort, FixturesGiveTheHandWorkedFiles) {
  for (const auto& entry : fs::directory_iterator(kFixtures)) {
    const fs::path dir = entry.path();
    SCOPED_TRACE(dir.filename().string());
    kvtest::WorkFolder work("kavrel-pedsort");
    for (const auto& f : fs::directory_iterator(dir)) fs::copy_file(f.path(), work.path() / f.path().filename());
    kv::PedigreeSortRequest req = request_from(dir);
    const std::string expect_name = req.pedigree + (req.trim.empty() ? ".SRT" : ".TRM");
    for (int64_t ws : {int64_t{1000000}, int64_t{20}}) {  // the second triples the table
      req.workspace = ws;
      const Outcome o = sort(req);
      ASSERT_EQ(o.result, 0) << o.listing;
      EXPECT_EQ(o.written, expect_name);
      const std::string out = work.read(expect_name);
      EXPECT_EQ(out, slurp(dir / "expected.out")) << "workspace " << ws;
      EXPECT_EQ(o.listing, slurp(dir / "expected.listing")) << "workspace " << ws;
      std::vector<std::string> notices;
      if (fs::exists(dir / "expected.notices")) notices = lines_of(slurp(dir / "expected.notices"));
      EXPECT_EQ(o.notices, notices);
      check_order(out, req.header, o.listing);
    }
  }
}

// A pedigree that fails: result 1, the listing, and the file system as it was.
struct Failure {
  const char* name;
  const char* pedigree;
  std::vector<std::string> listing;  // lines expected in the listing, in order
};

TEST(PedigreeSort, FailuresLeaveNoFileAndKeepAnOlderOne) {
  const std::vector<Failure> cases = {
      {"self-parent",
       "A 0 0\nB A B\nC C A\n",
       {" --- Faulty pedigree line           3   C C A", "     An individual cannot be its own parent.",
        "Failed to form ped.txt"}},
      {"contradiction",
       "A 0 0\nB 0 0\nC A B\nD A B\nC B A\n",
       {" >>> Contradictory pedigree at line 5   C B A  was given as C A B", "Failed to form ped.txt"}},
      {"loop",
       "A B 0\nB A 0\nC A B\n",
       {" Apparent error in pedigree relationships demonstrated",
        " in the following pedigree chain (youngest to oldest).", "B A 0", "A B 0", " and",
        "Failed to form ped.txt"}},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool older : {false, true}) {
      kvtest::WorkFolder work("kavrel-pedsort");
      work.write("ped.txt", c.pedigree);
      if (older) work.write("ped.txt.SRT", "older\n");
      kv::PedigreeSortRequest req;
      req.pedigree = "ped.txt";
      req.workspace = 100000;
      const Outcome o = sort(req);
      EXPECT_EQ(o.result, 1);
      EXPECT_EQ(o.written, "ped.txt");
      const std::vector<std::string> got = lines_of(o.listing);
      size_t at = 0;
      for (const std::string& want : c.listing) {
        while (at < got.size() && got[at] != want) ++at;
        EXPECT_LT(at, got.size()) << "missing: " << want << "\n" << o.listing;
      }
      if (older) {
        EXPECT_EQ(work.read("ped.txt.SRT"), "older\n");
      } else {
        EXPECT_FALSE(work.exists("ped.txt.SRT"));
      }
      size_t files = 0;
      for ([[maybe_unused]] const auto& f : fs::directory_iterator(work.path())) ++files;
      EXPECT_EQ(files, older ? 2u : 1u) << "a temporary file was left";
    }
  }
}

TEST(PedigreeSort, ManyLongIdentifiersThatShareTheirFirstCharacters) {
  // 3000 identities whose names share their first 8 or 16 characters (the
  // look-up keeps the first 8 in its slots and must compare the rest), of
  // 1 to 3 words, with names that are another's plus a word; enough of them
  // to grow the table several times.  Lines in a scrambled order.
  std::vector<std::string> name(3001);
  for (int k = 1; k <= 3000; ++k) {
    const std::string n = std::to_string(k);
    name[size_t(k)] = k % 3 == 0 ? "AAAAAAAA" + n : k % 3 == 1 ? "AAAAAAAABBBBBBBB" + n : "AAAAAAA" + n;
  }
  name[7] = "AAAAAAAA";            // exactly one word ...
  name[8] = "AAAAAAAABBBBBBBB";    // ... and it with a second word
  std::vector<int> sire(3001, 0), dam(3001, 0);
  std::string text;
  for (int j = 0; j < 3000; ++j) {
    const int k = 1 + int((int64_t(j) * 1543) % 3000);  // 1543 is prime to 3000
    if (k > 10) {
      sire[size_t(k)] = 1 + (k * 7) % (k - 1);
      dam[size_t(k)] = 1 + (k * 13) % (k - 1);
      if (dam[size_t(k)] == sire[size_t(k)]) dam[size_t(k)] = 0;
    }
    auto id = [&](int q) { return q == 0 ? std::string("0") : name[size_t(q)]; };
    text += id(k) + " " + id(sire[size_t(k)]) + " " + id(dam[size_t(k)]) + "\n";
  }
  kvtest::WorkFolder work("kavrel-pedsort");
  work.write("ped.txt", text);
  kv::PedigreeSortRequest req;
  req.pedigree = "ped.txt";
  req.workspace = 1000000;
  const Outcome o = sort(req);
  ASSERT_EQ(o.result, 0) << o.listing;
  const std::string out = work.read("ped.txt.SRT");
  check_order(out, 0, o.listing);
  // Every identity once, with its own parents.
  std::map<std::string, std::pair<std::string, std::string>> rows;
  for (const std::string& row : lines_of(out)) {
    const std::vector<std::string> w = kv::words_of(row);
    ASSERT_EQ(w.size(), 3u) << row;
    EXPECT_TRUE(rows.emplace(w[0], std::make_pair(w[1], w[2])).second) << "twice: " << w[0];
  }
  ASSERT_EQ(rows.size(), 3000u);
  for (int k = 1; k <= 3000; ++k) {
    const auto it = rows.find(name[size_t(k)]);
    ASSERT_NE(it, rows.end()) << name[size_t(k)];
    EXPECT_EQ(it->second.first, sire[size_t(k)] == 0 ? "0" : name[size_t(sire[size_t(k)])]) << name[size_t(k)];
    EXPECT_EQ(it->second.second, dam[size_t(k)] == 0 ? "0" : name[size_t(dam[size_t(k)])]) << name[size_t(k)];
  }
  EXPECT_NE(o.listing.find(" Notice: Sorted pedigree written to: ped.txt.SRT"), std::string::npos);
}

TEST(PedigreeSort, NamesAndTrimFilesThatCannotBeUsed) {
  kvtest::WorkFolder work("kavrel-pedsort");
  // A name that leaves no room for ".SRT" within 200 characters.
  const std::string longname(197, 'p');
  work.write(longname, "A 0 0\n");
  kv::PedigreeSortRequest req;
  req.pedigree = longname;
  req.workspace = 100000;
  Outcome o = sort(req);
  EXPECT_EQ(o.result, 1);
  EXPECT_NE(o.listing.find("Pedigree file name too long to add .SRT (at most 196 characters)"),
            std::string::npos)
      << o.listing;
  EXPECT_EQ(std::distance(fs::directory_iterator(work.path()), fs::directory_iterator()), 1);

  // The eleventh identifier missing from the pedigree fails the trim.
  work.write("ped.txt", "A 0 0\nB A 0\n");
  std::string data = "B\n";
  for (int k = 1; k <= 11; ++k) data += "M" + std::to_string(k) + "\n";
  work.write("data.txt", data);
  req.pedigree = "ped.txt";
  req.trim = "!TRIM data.txt";
  o = sort(req);
  EXPECT_EQ(o.result, 1);
  EXPECT_NE(o.listing.find(" Failed to find identity \"M10\" in pedigree file: M10"), std::string::npos);
  EXPECT_EQ(o.listing.find("\"M11\""), std::string::npos);
  EXPECT_NE(o.listing.find("Failed to process !TRIM data.txt\n"
                           "Expected  !TRIM filename [fld] [!SKIP f] [!REDUCE]\n"
                           "Failed to form ped.txt\n"),
            std::string::npos)
      << o.listing;
  EXPECT_FALSE(work.exists("ped.txt.TRM"));

  // A trim file that is not there.
  req.trim = "!TRIM nothere.txt";
  o = sort(req);
  EXPECT_EQ(o.result, 1);
  EXPECT_NE(o.listing.find("Failed to process !TRIM nothere.txt"), std::string::npos);
}

}  // namespace
