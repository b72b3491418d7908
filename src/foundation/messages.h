// The message store: notices, warnings and errors of the run.
//
// Messages are stored (twenty at most) and written as a block to the screen
// or the listing when a caller asks; a message never stops the run.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// The severities of zkverror.
namespace errlev {
inline constexpr int32_t kClear = 0;    // empties the store
inline constexpr int32_t kNotice = 1;
inline constexpr int32_t kWarning = 2;
inline constexpr int32_t kError = 3;
}  // namespace errlev

// Level errlev::kNotice, kWarning or kError (4 is an Error too); kClear
// clears; 6/7 write the store to stream 6/7; -6/-7 write and clear.
void zkverror(std::string_view text, int32_t level);
// The store itself: 1..4 store with that severity (1 Note ... 4 Error);
// |level| > 5 writes to stream |level| (negative: then clears); -5..0 clears.
void zkvcormsg(std::string_view text, int32_t level);
// Number of stored messages of severity level or above.
int32_t zkverrlev(int32_t level);

// The contents of the store, for a reader that tries a statement and, when
// it skips the statement with a report of its own, puts back what the store
// held before (the messages of the failed attempt would say the same again).
struct MessageStoreCopy {
  std::array<std::string, 20> text;
  std::array<int32_t, 20> severity{};
};
MessageStoreCopy zkvsave();
void zkvrestore(const MessageStoreCopy& copy);
