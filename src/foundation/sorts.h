// Index sorts: the order of n keys without moving the keys.
//
// Every member fills index(1..n) with a permutation of 1..n such that the keys
// taken in index order ascend.  They differ only in the layout of the keys and
// in how two keys compare; the algorithm, and so the order left among equal
// keys, is the same in all of them (the sort is not stable).  Keys are read
// from 0-based memory (item i is the i-th key); the index holds 1-based item
// numbers.  n below 1 returns at once and leaves the index untouched.
#pragma once

#include <cstdint>

// Integer keys.
void sortix(int32_t n, const int32_t* keys, int32_t* index);
// Single-precision keys.
void sortrx(int32_t n, const float* keys, int32_t* index);
// Double-precision keys.
void sortd1(int32_t n, const double* keys, int32_t* index);
// Pairs keys(1,i), keys(2,i) stored column by column (2 x n): ordered by the
// second value, equal second values by the first.
void sortd2(int32_t n, const double* keys, int32_t* index);
// Item i is the c-th of the m values data(1..m, i) stored column by column.
void sortd3(int32_t n, int32_t c, int32_t m, const double* data, int32_t* index);
// Texts of len characters each, one after another, compared byte by byte by
// character code (so "B" sorts before "a" and "A" before "A1").  The pivot is
// held in 60 characters: longer keys meet it on their first 60 only.
void sortax(int32_t n, const char* keys, int32_t len, int32_t* index);
// Item i is the run of 8-byte words of data starting at word positions(i)
// (1-based); two runs compare word by word, each word byte by byte in storage
// order.  nwords is the extent of data: a comparison that reaches its end
// without finding a difference counts the runs as equal.
void sortav(int32_t n, const void* data, int64_t nwords, const int32_t* positions,
            int32_t* index);
