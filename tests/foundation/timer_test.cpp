/*
 * Drives the step timer with hand-set clocks and compares the exact text it writes to stream 6,
 * which is captured in memory. Each step line shows the CPU and clock time since the last line
 * written, followed by the running sums. The timer keeps its state between calls, so each test
 * begins with a "Kavrel Started" call that sets the zero point and makes the heading due again.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/blocks/zkvxer.h"
#include "foundation/messages.h"
#include "foundation/timer.h"
#include "foundation/units.h"

namespace {

namespace units = kv::units;

// Clocks the test sets by hand; values are exact in binary.
float g_cpu = 0;
double g_wall = 0;
float fake_cpu() { return g_cpu; }
double fake_wall() { return g_wall; }

const std::string kHeading =
    " >> >>      Kavrel Process        CPU_time     SumCPU        Clock   SumClock\n";

class StepTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake clocks must be in place before the start call below, which takes its zero point
    // from them; the previous ones are kept for TearDown.
    saved_ = kv::set_step_clocks({fake_cpu, fake_wall});
    zkverror("", 0);
    units::attach_memory(6);
    at(100.0f, 5000.0);
    zkvtme(6, "Kavrel Started");
  }
  void TearDown() override {
    kv::set_step_clocks(saved_);
    zkverror("", 0);
    units::detach_memory(6);
  }
  static void at(float cpu, double wall) {
    g_cpu = cpu;
    g_wall = wall;
  }
  // Taking the text also empties the stream, so each check sees only what was written since the
  // one before.
  static std::string out() { return units::take_memory(6); }
  kv::StepClocks saved_{};
};

TEST_F(StepTimer, StartWritesNothingThenHeadingAndLines) {
  EXPECT_EQ(out(), "");
  at(101.5f, 5002.25);
  zkvtme(6, "Read data");
  const std::string line1 =
      " >> >>           Read data: sec       1.50       1.50         2.25       2.25\n";
  EXPECT_EQ(out(), kHeading + line1);
  // The four numbers end under the ends of the four titles.
  for (const char* title : {"CPU_time", "SumCPU", "Clock", "SumClock"}) {
    // One past the title's last character: the number must end in the column before it, with a
    // blank or the line's end after it.
    size_t end = kHeading.find(title) + std::string(title).size();
    EXPECT_NE(line1[end - 1], ' ') << title;
    EXPECT_EQ(line1[end], end + 1 == line1.size() ? '\n' : ' ') << title;
  }

  at(104.0f, 5010.0);
  zkvtme(6, "A step text longer than twenty");
  EXPECT_EQ(out(), " >> >>A step text longer t: sec       2.50       4.00         7.75      10.00\n")
      << "no second heading; a long text is cut to 20 characters";
}

TEST_F(StepTimer, ShortStepsAreCountedInTheNextLine) {
  at(100.03125f, 5001.0);
  zkvtme(6, "Quick");
  EXPECT_EQ(out(), kHeading) << "the heading comes even when the step is skipped";
  at(100.0625f, 5001.5);
  // Only 0.03125 s of CPU has passed since "Quick", yet this line is written, and it includes the
  // skipped step: 0.0625 s CPU and 1.5 s clock since the start.
  zkvtme(6, "Finish this");
  EXPECT_EQ(out(), " >> >>         Finish this: sec       0.06       0.06         1.50       1.50\n");
  at(100.09375f, 5002.0);
  zkvtme(6, " Iteration 1");
  EXPECT_EQ(out(), " >> >>         Iteration 1: sec       0.03       0.09         0.50       2.00\n");
  at(100.125f, 5002.5);
  zkvtme(6, "Fin");  // shorter than six characters: not "Finish"
  EXPECT_EQ(out(), "");
  at(101.125f, 5003.0);
  // CPU since the last line written is 101.125 - 100.09375 = 1.03125. The sum is exactly 1.125 and
  // is expected as 1.13, so a tie must round up, not to the even digit.
  zkvtme(6, "Next");
  EXPECT_EQ(out(), " >> >>                Next: sec       1.03       1.13         1.00       3.00\n")
      << "the skipped step's time is in this line";
}

TEST_F(StepTimer, SwitchesToMinutesAfter6000Seconds) {
  at(160.0f, 5000.0 + 5990.0);
  zkvtme(6, "Early");
  EXPECT_EQ(out(), kHeading + " >> >>               Early: sec      60.00      60.00      5990.00    5990.00\n");
  at(163.0f, 5000.0 + 6003.0);
  // The clock sum is now 6003 s, so all four numbers change to minutes: 3 / 60 = 0.050, 63 / 60 =
  // 1.050, 13 / 60 = 0.217 and 6003 / 60 = 100.050.
  zkvtme(6, "Late");
  EXPECT_EQ(out(), " >> >>                Late: min      0.050      1.050        0.217    100.050\n");
}

TEST_F(StepTimer, WakingFromSleepIsNoticed) {
  struct Case {
    float cpu;
    double gap;
    bool notice;
  };
  // Both steps use 10 s of CPU; only the clock gap differs, which places the limit between 340 and
  // 400 s.
  for (const Case& c : {Case{10.0f, 340.0, false}, Case{10.0f, 400.0, true}}) {
    zkverror("", 0);
    at(100.0f, 5000.0);
    // Starting again resets the zero point, so the second case does not inherit the first one's
    // times.
    zkvtme(6, "Kavrel Started");
    at(100.0f + c.cpu, 5000.0 + c.gap);
    zkvtme(6, "Absorb");
    // Discards the heading and step line, leaving the stream empty for the notice check.
    out();
    if (c.notice) {
      // The notice is held back until this call writes it to stream 6.
      zkverror("", 6);
      EXPECT_EQ(out(),
                "\n  Notice: Processor seems to have woken from sleep at step: Absorb\n"
                "  Notice: Check \"Power and Sleep\" settings.\n");
    } else {
      EXPECT_EQ(zkverrlev(1), 0) << "gap " << c.gap;
    }
  }
}

}  // namespace
