// The stand-alone pedigree reader: a pedigree file in, the A-inverse out,
// with a cache in "ainverse.bin" and two optional text files.
//
// Before: nothing of a job (the file is read on its own).  After: on status
// 0 the identifier table and the A-inverse (compressed rows, see
// ainverse.h) in the request, "ainverse.bin" holding both, and with the
// output choice "ainverse.dia" (identity, inbreeding, diagonal of the
// inverse) and "ainverse.giv" (lower triangle as row, column, value).  The
// cache is used again only for the same file content (size, modification
// time and a hash of the bytes), method and header count.
//
// It sets pedalfsize::numids to the number of identities (identity texts
// are formed through aipstr, which reads it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Method codes: the sire-family method, the Meuwissen and Luo builder;
// anything else takes the older builder (zkvain).
inline constexpr int32_t kPedMethodMeuwissenLuo = 2;
inline constexpr int32_t kPedMethodSireFamily = 3;

struct StandalonePedigree {
  // in
  std::string name;           // the pedigree file; "Pedigree too big! or in error" after a failure
  int32_t stream = 0;         // stream to read it on
  int32_t header = 0;         // header lines skipped
  int32_t method = kPedMethodSireFamily;
  int32_t output = 0;         // 1 .dia, 2 .giv, 3 or more both, else none
  int32_t kind = 1;           // identifiers: 1 integer, 2 64-bit integer, 3 labels
  int32_t msgstream = 6;      // the caller's message stream
  bool fresh = false;         // build even when the cache matches
  int64_t capacity = 0;       // most identities (0: as many as the file can name)
  // out
  int32_t status = 0;         // 0 ready, 1 failed
  bool from_cache = false;
  int32_t count = 0;          // identities
  int32_t table_kind = 0;     // kind code of the finished identifier table
  std::vector<int32_t> ids;   // identifier table: values
  std::vector<int32_t> index; // identifier table: sorted index
  std::vector<int32_t> rows;  // count row offsets, then the columns
  std::vector<double> values; // the elements
  int64_t nnz = 0;
  std::vector<double> f;      // inbreeding (only when built): f[i-1] of identity i
  double logdet = 0.0;
};

}  // namespace kv

// Reads req.name and builds (or retrieves) its A-inverse.
void aidped(kv::StandalonePedigree& req);

// Reads the pedigree lines on req.stream (header skipped), codes the
// identifiers and builds the inverse into req.  Returns 0, or 1 after its
// messages; reached gets the identity at which it stopped.
int32_t aipedr(kv::StandalonePedigree& req, int32_t& reached);

// True when the first n characters of a and b are equal (a text shorter
// than n counts as padded with blanks).
bool matchtag(std::string_view a, std::string_view b, int32_t n);
