// File-type detection of the data-file library: the type code of an input
// file from its first bytes and, for a few formats, its name's ending.
//
// Nothing needs to run before.  ZK_Find_File_Type reads at most the first
// 100 bytes of the file and keeps nothing; detect_file_type applies the
// ordered tests to bytes already in hand (the fuzzing harness and the tests
// call it directly).  The codes go to open_file (formats/openfile.h), which
// calls the reader of the code.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kavrel::datafiles {

// Codes with a meaning of their own.
inline constexpr int kUnknownFileType = 0;      // no test matched
inline constexpr int kUnopenedFileType = 24;    // cannot be opened, or empty
inline constexpr int kDmsFileType = 1;
inline constexpr int kTextFileType = 25;
inline constexpr int kZipFileType = 56;
inline constexpr int kDmwFileType = 58;

// How many leading bytes the tests look at.
inline constexpr std::size_t kFileTypeProbe = 100;

// The code of the file at `path`: 0 for an empty path, 24 when the file
// cannot be opened, is not a regular file or is empty, otherwise the code of
// detect_file_type on its first bytes.
int ZK_Find_File_Type(std::string_view path);

// The first test that matches, in order, gives the code; 0 when none does.
// Only the first kFileTypeProbe bytes count; bytes missing from a short head
// read as zero, as in a zero-filled buffer.  `path` serves only its ending.
int detect_file_type(std::span<const std::byte> head, std::string_view path);

}  // namespace kavrel::datafiles
