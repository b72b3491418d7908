/*
 * Exercises a process-wide store of up to twenty diagnostic messages: which ones are kept, how
 * they are counted and how they print. Tests add text through zkverror or zkvcormsg, then read it
 * back by slot, by severity count, or as printed text captured from in-memory units 6 and 7.
 * Because the store outlives a test, the fixture empties it on both sides of each one. An empty
 * text turns the level into a command to write, clear or both.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/blocks/zkvxer.h"
#include "foundation/messages.h"
#include "foundation/units.h"

namespace {

namespace units = kv::units;

class MessageStore : public ::testing::Test {
 protected:
  void SetUp() override {
    zkverror("", 0);
    units::attach_memory(6);
    units::attach_memory(7);
  }
  void TearDown() override {
    zkverror("", 0);
    units::detach_memory(6);
    units::detach_memory(7);
  }
  static std::vector<std::string> texts() {
    std::vector<std::string> r;
    // Slots run from 1, oldest first, and severity 0 marks a free slot, so the walk ends at the
    // first free one or after slot 20.
    for (int i = 1; i <= 20 && zkvxer::sever(i) != 0; ++i) r.emplace_back(zkvxer::errstr(i).trimmed());
    return r;
  }
};

// The candidate is the oldest message of the lowest severity present, and it gives way only if the
// new message is at least as severe. In mixed the lowest is 2, first at slot 7, so a new 2, 3 or 4
// replaces M7 while a 1 is dropped.
TEST_F(MessageStore, EvictsTheOldestLeastSevereOrDropsTheNewMessage) {
  struct Case {
    const char* what;
    std::vector<int> initial;  // severities of twenty stored messages M1..M20
    int level;                 // zkvcormsg level of the new message
    int evicted;               // slot given up, 0 when the new message is dropped
  };
  const std::vector<int> errors(20, 4);
  std::vector<int> notes_at_5_and_9 = errors;
  notes_at_5_and_9[4] = notes_at_5_and_9[8] = 1;
  std::vector<int> mixed = errors;
  mixed[2] = 3;
  mixed[6] = 2;
  mixed[10] = 2;
  std::vector<int> warnings_only = errors;
  warnings_only[3] = 3;
  warnings_only[12] = 3;
  const std::vector<Case> cases = {
      {"Warning among twenty Errors is dropped", errors, 3, 0},
      {"Error among twenty Errors evicts slot 1", errors, 4, 1},
      {"new Note evicts the oldest Note", notes_at_5_and_9, 1, 5},
      {"even an Error takes the oldest Note first", notes_at_5_and_9, 4, 5},
      {"Note with no Note stored is dropped", mixed, 1, 0},
      {"Error takes the first Notice before any Warning", mixed, 4, 7},
      {"Warning takes the first Notice", mixed, 3, 7},
      {"Notice takes the first Notice", mixed, 2, 7},
      {"Notice with only Warnings and Errors is dropped", warnings_only, 2, 0},
      {"Warning takes the first Warning", warnings_only, 3, 4},
      {"Error takes the first Warning", warnings_only, 4, 4},
  };
  for (const auto& c : cases) {
    zkvcormsg("", 0);
    std::vector<std::string> want;
    for (int i = 0; i < 20; ++i) {
      // Texts must differ, since a repeat would not be stored and the store would not fill.
      std::string t = "M" + std::to_string(i + 1);
      zkvcormsg(t, c.initial[static_cast<size_t>(i)]);
      if (i + 1 != c.evicted) want.push_back(t);
    }
    ASSERT_EQ(texts().size(), 20u) << c.what;
    zkvcormsg("NEW", c.level);
    // Later messages move down to close the gap, so the new one lands last: giving up slot 5
    // leaves M1 to M4, M6 to M20, NEW.
    if (c.evicted != 0) want.push_back("NEW");
    EXPECT_EQ(texts(), want) << c.what;
    if (c.evicted != 0) {
      EXPECT_EQ(zkvxer::sever(20), c.level) << c.what;
    }
  }
}

TEST_F(MessageStore, ExactRepeatIsDroppedWhateverItsSeverity) {
  zkverror("Same text", 2);    // Warning
  zkverror("Same text   ", 3);  // Error, trailing blanks do not matter
  zkvcormsg("Same text", 1);    // Note
  EXPECT_EQ(texts(), std::vector<std::string>{"Same text"});
  // The first severity stands: the repeat sent as an Error does not raise the stored Warning.
  EXPECT_EQ(zkverrlev(4), 0);
  EXPECT_EQ(zkverrlev(3), 1);
  // A repeat is found even in a full store, with nothing evicted.
  for (int i = 1; i <= 19; ++i) zkvcormsg("N" + std::to_string(i), 1);
  // As a new text this Error would have displaced a Note, so a zero Error count below shows it was
  // recognised as a repeat.
  zkvcormsg("N7", 4);
  EXPECT_EQ(texts().size(), 20u);
  EXPECT_EQ(zkverrlev(4), 0);
}

TEST_F(MessageStore, LongTextIsCutTo72) {
  std::string t(100, 'x');
  zkverror(t, 1);
  EXPECT_EQ(zkvxer::errstr(1).view(), std::string(72, 'x'));
  zkverror(t.substr(0, 72) + "different tail", 1);  // the same text once cut
  EXPECT_EQ(texts().size(), 1u);
}

// The two entry points number severities differently: Warning is 2 for zkverror but 3 for
// zkvcormsg. A text starting in lower case prints with a blank label, as a continuation of the
// line above.
TEST_F(MessageStore, PrintedForms) {
  zkverror("First line of a warning   ", 2);
  zkverror("its continuation", 2);
  zkvcormsg("A note", 1);
  zkverror("A notice", 1);
  zkverror("An error", 3);
  zkverror("Another error", 4);
  zkvcormsg("{ counts as lower case", 3);
  zkvcormsg("Chosen warning", 3);
  zkverror("", 7);
  EXPECT_EQ(units::take_memory(7),
            "\n"
            " Warning: First line of a warning\n"
            "        : its continuation\n"
            "    Note: A note\n"
            "  Notice: A notice\n"
            "   Error: An error\n"
            "   Error: Another error\n"
            "        : { counts as lower case\n"
            " Warning: Chosen warning\n");
  EXPECT_EQ(units::take_memory(6), "");
}

TEST_F(MessageStore, WritingKeepsOrClearsTheStore) {
  zkverror("", 7);
  zkverror("", -6);
  // Taking the captured text also empties the unit, so each later check sees only the latest
  // write.
  EXPECT_EQ(units::take_memory(7), "") << "an empty store writes nothing";
  EXPECT_EQ(units::take_memory(6), "");

  zkverror("Kept", 2);
  zkverror("", 7);
  EXPECT_EQ(units::take_memory(7), "\n Warning: Kept\n");
  EXPECT_EQ(zkverrlev(1), 1) << "level 7 keeps the store";

  zkverror("", 6);
  EXPECT_EQ(units::take_memory(6), "\n Warning: Kept\n");

  zkverror("", -7);
  EXPECT_EQ(units::take_memory(7), "\n Warning: Kept\n");
  EXPECT_EQ(zkverrlev(1), 0) << "level -7 clears after writing";
  zkverror("", 7);
  EXPECT_EQ(units::take_memory(7), "");

  for (int level : {0, -1, -5}) {
    zkverror("Again", 3);
    zkvcormsg("", level);
    EXPECT_EQ(zkverrlev(1), 0) << "level " << level << " clears";
  }
}

// zkverrlev(n) counts messages of severity n or higher: one Error and two Warnings give 1 at level
// 4 and 3 at level 3.
TEST_F(MessageStore, CountsBySeverity) {
  zkverror("One error", 3);
  zkverror("First warning", 2);
  zkverror("Second warning", 2);
  EXPECT_EQ(zkverrlev(4), 1);
  EXPECT_EQ(zkverrlev(3), 3);
  EXPECT_EQ(zkverrlev(5), 0);
  EXPECT_EQ(zkverrlev(0), 20) << "free slots count for level 0";
}

}  // namespace
