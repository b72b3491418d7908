// The run's one workspace (aiworkspace::x) and the helper that hands out its
// regions.
//
// allocate() obtains lenx eight-byte words, 64-byte aligned and not cleared:
// the analysis clears what it needs, and clearing gigabytes it does not need
// costs start-up time.  The memory is marked for large pages (a hint only).
// The integer view is the same memory seen as int32: integer elements 2k-1
// and 2k share real element k (the build uses -fno-strict-aliasing so the
// overlay is well defined).
#pragma once

#include <cstdint>

#include "foundation/blocks/aiworkspace.h"
#include "foundation/faultcodes.h"
#include "foundation/views.h"

namespace kv::workspace {

// Releases any present workspace, then obtains n words.  On success sets
// aiworkspace::x and aiworkspace::lenx = n; on failure (n < 1, too large, or
// no memory) leaves x null and lenx 0 and returns false.  Never throws.
bool allocate(int64_t n);

// Releases the workspace; x null, lenx 0.
void release();

// Words 1..lenx as reals.
RealView real_view();

// Words 1..lenx as 2*lenx int32 elements.
IntView int_view();

// The int32 overlay of a real region: 2*len elements, integer element 2k-1
// and 2k lying on real element k of the region.
IntView int_overlay(RealView region);

}  // namespace kv::workspace

namespace kv {

// Hands out regions of a workspace of `length` words, some from the bottom
// (growing upwards) and some from the top (growing downwards).  A request that
// would make the two meet returns kInsufficientWorkspace and takes nothing,
// so an overlap is reported instead of silently overwriting a region.
class WorkspaceLayout {
 public:
  // Words bottom_mark..length are free; below bottom_mark is already taken.
  // Over the blocks kept at the bottom the first free word is
  // workdp::kyxz + 1 (the mark is the last word in use).
  explicit WorkspaceLayout(int64_t length, int64_t bottom_mark = 1)
      : length_(length), bottom_(bottom_mark), top_(length) {}

  // Takes n words from the bottom; offset receives the first word's index.
  int32_t take_bottom(int64_t n, int64_t& offset) {
    if (n < 0 || n > free_words()) return kInsufficientWorkspace;
    offset = bottom_;
    bottom_ += n;
    return 0;
  }
  // Takes n words from the top; offset receives the first word's index.
  int32_t take_top(int64_t n, int64_t& offset) {
    if (n < 0 || n > free_words()) return kInsufficientWorkspace;
    top_ -= n;
    offset = top_ + 1;
    return 0;
  }
  // Gives back everything taken from the bottom at or above `mark`
  // (a value take_bottom returned), or from the top below `mark`.
  void release_bottom_to(int64_t mark) {
    if (mark >= 1 && mark < bottom_) bottom_ = mark;
  }
  void release_top_to(int64_t mark) {
    if (mark > top_ && mark <= length_ + 1) top_ = mark - 1;
  }

  int64_t length() const { return length_; }
  int64_t bottom() const { return bottom_; }  // next free word at the bottom
  int64_t top() const { return top_; }        // last free word at the top
  int64_t free_words() const { return top_ - bottom_ + 1 > 0 ? top_ - bottom_ + 1 : 0; }

 private:
  int64_t length_;
  int64_t bottom_;
  int64_t top_;
};

}  // namespace kv
