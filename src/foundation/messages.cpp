// The message store: notices, warnings and errors of the run.
//
// Reads and writes the block zkvxer.  The main program clears the store at
// start; callers write it to the screen or the listing at fixed points of a
// job and count its errors with zkverrlev to decide whether to go on.
#include "foundation/messages.h"

#include <mutex>
#include <string>

#include "foundation/blocks/zkvxer.h"
#include "foundation/units.h"

namespace {

constexpr int32_t kSlots = 20;
constexpr std::string_view kWords = "   Note NoticeWarning  Error";

// Messages may come from parallel loops.
std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

void clear_store() {
  for (int32_t i = 1; i <= kSlots; ++i) zkvxer::sever(i) = 0;
}

// Store text with severity s (1..4).  An exact repeat is dropped whatever its
// severity; a full store gives up its least severe, oldest message, or drops
// the new one when nothing is less severe than it.
void store(std::string_view text, int32_t s) {
  const kv::Text<72> t(text);
  int32_t first[4] = {0, 0, 0, 0};  // first slot seen of severity 1, 2, 3
  for (int32_t i = 1; i <= kSlots; ++i) {
    int32_t si = zkvxer::sever(i);
    if (si == 0) {
      zkvxer::errstr(i) = t;
      zkvxer::sever(i) = s;
      return;
    }
    if (zkvxer::errstr(i) == t) return;
    if (si >= 1 && si <= 3 && first[si] == 0) first[si] = i;
  }

  int32_t e = 0;
  if (first[1] != 0) {
    e = first[1];
  } else if (s == 1) {
    return;
  } else if (first[2] != 0) {
    e = first[2];
  } else if (s == 2) {
    return;
  } else if (first[3] != 0) {
    e = first[3];
  } else if (s == 3) {
    return;
  } else {
    e = 1;
  }
  // Close the gap so the store stays in order of arrival; the new one is last.
  for (int32_t i = e; i < kSlots; ++i) {
    zkvxer::errstr(i) = zkvxer::errstr(i + 1);
    zkvxer::sever(i) = zkvxer::sever(i + 1);
  }
  zkvxer::errstr(kSlots) = t;
  zkvxer::sever(kSlots) = s;
}

void write_store(int u) {
  if (zkvxer::sever(1) != 0) kv::units::write_line(u, "");
  std::string line;
  for (int32_t i = 1; i <= kSlots; ++i) {
    int32_t s = zkvxer::sever(i);
    if (s == 0) continue;
    const kv::Text<72>& t = zkvxer::errstr(i);
    // A text beginning in lower case continues the message above it.
    bool continues = static_cast<unsigned char>(t[1]) >= static_cast<unsigned char>('a');
    line.assign(" ");
    if (continues) {
      line.append(7, ' ');
    } else {
      line.append(kWords.substr(static_cast<size_t>(7 * (s - 1)), 7));
    }
    line.append(": ");
    line.append(t.trimmed());
    kv::units::write_line(u, line);
  }
}

}  // namespace

void zkverror(std::string_view text, int32_t level) {
  // The caller's levels 1..3 are the store's Notice, Warning, Error.
  if (level >= 1 && level <= 3) {
    zkvcormsg(text, level + 1);
  } else {
    zkvcormsg(text, level);
  }
}

void zkvcormsg(std::string_view text, int32_t level) {
  std::lock_guard<std::mutex> lock(store_mutex());
  if (level >= 1 && level <= 4) {
    store(text, level);
  } else if (level > 5 || level < -5) {
    write_store(level > 0 ? level : -level);
    if (level < 0) clear_store();
  } else {
    clear_store();
  }
}

int32_t zkverrlev(int32_t level) {
  std::lock_guard<std::mutex> lock(store_mutex());
  int32_t n = 0;
  for (int32_t i = 1; i <= kSlots; ++i)
    if (zkvxer::sever(i) >= level) ++n;
  return n;
}

MessageStoreCopy zkvsave() {
  const std::lock_guard<std::mutex> lock(store_mutex());
  MessageStoreCopy c;
  for (int32_t i = 1; i <= 20; ++i) {
    c.text[static_cast<size_t>(i - 1)] = std::string(zkvxer::errstr(i).view());
    c.severity[static_cast<size_t>(i - 1)] = zkvxer::sever(i);
  }
  return c;
}

void zkvrestore(const MessageStoreCopy& c) {
  const std::lock_guard<std::mutex> lock(store_mutex());
  for (int32_t i = 1; i <= 20; ++i) {
    zkvxer::errstr(i) = c.text[static_cast<size_t>(i - 1)];
    zkvxer::sever(i) = c.severity[static_cast<size_t>(i - 1)];
  }
}
