// Large work arrays in spare room.
//
// Spare room is memory that is in use already (its pages faulted in) and
// free while a step works: the workspace beyond what the step has taken,
// the free nodes below the factor's rows.  Fresh memory of tens of
// megabytes costs a page fault per 4 KB page when it is first written,
// often more than the step's own work; the spare room costs none.  A
// SpareRoom hands out arrays from such a region while they fit and from
// storage of its own when they do not, so the caller writes one line per
// array either way.
//
// The room is counted in eight-byte words and every array starts on a
// word: arrays of int32_t take whole words, so the arrays after them stay
// aligned for double and int64_t.  Nothing handed out is cleared.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace kv {

class SpareRoom {
 public:
  // No room: every array in storage of its own.
  SpareRoom() = default;
  // The n words from `words` on (none when words is null or n < 1).
  SpareRoom(double* words, int64_t n) : at_(words), left_(words != nullptr && n > 0 ? n : 0) {}
  SpareRoom(SpareRoom&&) = default;
  SpareRoom& operator=(SpareRoom&&) = default;

  // Words n elements of T take.
  template <class T>
  static constexpr int64_t words_for(int64_t n) {
    return (n * int64_t(sizeof(T)) + 7) / 8;
  }

  // Words of the room not yet handed out.
  int64_t words_left() const { return left_; }

  // n elements of T (double, int64_t or int32_t): the room's next words
  // where they hold them, else storage of the room's own that lives as
  // long as the room does.  An array that does not fit takes nothing from
  // the room, so later arrays that fit still come from it.
  template <class T>
  T* take(int64_t n) {
    const int64_t w = words_for<T>(n);
    if (w <= left_) {
      double* const p = at_;
      at_ += w;
      left_ -= w;
      return as<T>(p);
    }
    return as<T>(own(w));
  }

  // The room's next `words` words as a room of their own, to share the
  // room out among several holders; an empty room where they do not fit.
  SpareRoom part(int64_t words) {
    if (words < 1 || words > left_) return {};
    SpareRoom p(at_, words);
    at_ += words;
    left_ -= words;
    return p;
  }

  // The room as one array of at least n elements of T, for work that each
  // pass of a loop makes anew (nothing is kept from call to call): the
  // whole room while it holds n, else storage of its own.  Once in storage
  // of its own the array stays there, grown when a call asks for more, so
  // a loop whose work outgrows the room takes new memory only as often as
  // the work grows.  A room used this way hands out nothing by take or part.
  template <class T>
  T* reserve(int64_t n) {
    const int64_t w = words_for<T>(n);
    if (w > held_) {
      if (w <= left_) {
        array_ = at_;
        held_ = left_;
      } else {
        owned_.clear();
        array_ = own(w);
        held_ = w;
      }
    }
    return as<T>(array_);
  }

 private:
  // The one place where words are seen as another type.  It is well
  // defined here: the room is 8-byte aligned and every array starts on a
  // word, so its elements are aligned; the types are plain integers and
  // reals that every user writes before it reads; and the build's
  // -fno-strict-aliasing keeps the compiler from assuming that stores
  // through one type cannot reach the same words read through another
  // (the doubles the room held before, or its next user's arrays).
  template <class T>
  static T* as(double* p) {
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, int64_t> || std::is_same_v<T, int32_t>,
                  "spare room holds doubles, int64_t and int32_t");
    return reinterpret_cast<T*>(p);
  }
  // w words of storage of the room's own, not cleared (the pages are
  // taken only as they are written).
  double* own(int64_t w) {
    if (w < 1) return nullptr;
    owned_.push_back(std::make_unique_for_overwrite<double[]>(size_t(w)));
    return owned_.back().get();
  }

  double* at_ = nullptr;  // the next word to hand out
  int64_t left_ = 0;      // words from at_ on
  std::vector<std::unique_ptr<double[]>> owned_;
  // reserve's array and the words it holds.
  double* array_ = nullptr;
  int64_t held_ = 0;
};

}  // namespace kv
