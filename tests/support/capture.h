// Streams captured in memory and the message store, for tests that check
// what a routine printed or stored.
//
//   kvtest::Capture capture{kv::units::kScreen, kv::units::kListing};
//   ... run the routine ...
//   EXPECT_EQ(capture.take(kv::units::kListing), "...");
//   EXPECT_TRUE(kvtest::stored(4, " ZKVVRW Undefined Scructure"));
//
// A Capture starts and ends with an empty message store, so one test's
// messages never reach the next.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/units.h"

namespace kvtest {

class Capture {
 public:
  Capture(std::initializer_list<int> units = {kv::units::kListing});
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // What the stream has received since the last take, cleared.
  std::string take(int unit = kv::units::kListing);
  // What the stream has received, then the stored messages printed to it
  // as the end of a run prints them; `clear` empties the store afterwards.
  std::string messages(int unit = kv::units::kListing, bool clear = false);

 private:
  std::vector<int> units_;
};

struct StoredMessage {
  int32_t severity = 0;
  std::string text;  // trimmed
  bool operator==(const StoredMessage&) const = default;
};

// The messages in the store, in their slots' order.
std::vector<StoredMessage> stored_messages();
// A stored message of the severity (0: any) whose text is `text`, or begins
// with `text`, or contains `text`.
bool stored(int32_t severity, std::string_view text);
bool stored_starting(int32_t severity, std::string_view text);
bool stored_containing(int32_t severity, std::string_view text);

}  // namespace kvtest
