// Stream capture and message-store lookups shared by the unit tests.
#include "support/capture.h"

#include "foundation/blocks/zkvxer.h"
#include "foundation/messages.h"

namespace kvtest {

// The units are kept in units_ so that the destructor detaches the same ones. Emptying the store
// here drops what an earlier step stored outside any Capture.
Capture::Capture(std::initializer_list<int> units) : units_(units) {
  for (int u : units_) kv::units::attach_memory(u);
  zkverror("", 0);
}

Capture::~Capture() {
  zkverror("", 0);
  for (int u : units_) kv::units::detach_memory(u);
}

std::string Capture::take(int unit) { return kv::units::take_memory(unit); }

std::string Capture::messages(int unit, bool clear) {
  // The sign of the unit carries the request: the plain number prints the store, the negative one
  // prints it and empties it.
  zkverror("", clear ? -unit : unit);
  return kv::units::take_memory(unit);
}

std::vector<StoredMessage> stored_messages() {
  std::vector<StoredMessage> r;
  // The slots run from 1 to 20, and severity 0 marks an unused one. No returned message therefore
  // has severity 0, which leaves 0 free to mean any severity in the lookups.
  for (int32_t i = 1; i <= 20; ++i)
    if (zkvxer::sever(i) != 0) r.push_back({zkvxer::sever(i), std::string(zkvxer::errstr(i).trimmed())});
  return r;
}

namespace {
template <typename Match>
bool any_stored(int32_t severity, Match match) {
  for (const StoredMessage& m : stored_messages())
    if ((severity == 0 || m.severity == severity) && match(m.text)) return true;
  return false;
}
}  // namespace

bool stored(int32_t severity, std::string_view text) {
  return any_stored(severity, [&](const std::string& t) { return t == text; });
}
bool stored_starting(int32_t severity, std::string_view text) {
  // Searching backwards from position 0 can match only at the start, so the rest of the text is
  // not scanned.
  return any_stored(severity, [&](const std::string& t) { return t.rfind(text, 0) == 0; });
}
bool stored_containing(int32_t severity, std::string_view text) {
  return any_stored(severity, [&](const std::string& t) { return t.find(text) != std::string::npos; });
}

}  // namespace kvtest
