// WAVE sound files read into a sheet (see wave.h).
//
// Steps: the RIFF header, the fmt chunk directly after the form type, the
// chunks up to "data", the duration line, then the sheet and its columns.
#include "datafiles/formats/wave.h"

#include <cstring>
#include <string>
#include <vector>

#include "datafiles/core/bytes.h"
#include "datafiles/core/cformat.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/sheetedit.h"

namespace kavrel::datafiles {
namespace {

// The message goes out through ctx at once, and reported marks the result as already told.
// Failures made directly with ReadResult::failure in this reader do not pass through here.
ReadResult said(LoadContext& ctx, std::string_view file_name, const std::string& message) {
  ctx.message(message);
  ReadResult r = ReadResult::failure(file_name, message);
  r.reported = true;
  return r;
}

// Reads four bytes without a length test, so callers must have made sure that four remain.
bool is_id(std::span<const std::byte> b, const char* id) { return std::memcmp(b.data(), id, 4) == 0; }

// The sample of w bytes at p: unsigned for one byte, else signed.
double sample(const unsigned char* p, std::size_t w) {
  if (w == 1) return p[0];
  std::uint32_t u = 0;
  // Builds the value from the highest byte down, as the file stores the lowest first.
  for (std::size_t k = w; k-- > 0;) u = (u << 8) | p[k];
  // Moves the sample's sign bit to bit 31, so that the shift back to the right fills with the
  // sign. Two bytes FF FF become FFFF0000 and then -1; 00 80 gives -32768. The width must be 2 to
  // 4 here, and for 4 the shift is 0.
  const unsigned shift = static_cast<unsigned>(32 - 8 * w);
  return static_cast<double>(static_cast<std::int32_t>(u << shift) >> shift);
}

}  // namespace

// The reader moves forward with every read, so the order of the reads is the layout of the header.
// A field that is not needed must still be read, or everything after it would be misplaced.
ReadResult read_wave_into_sheet(std::span<const std::byte> bytes, std::string_view file_name, LoadContext& ctx) {
  const std::string name(file_name);
  ByteReader in(bytes, std::endian::little, name);
  const auto short_file = [&] { return ReadResult::failure(file_name, "the WAVE header ends early"); };

  // 2. RIFF header and the fmt chunk.
  if (in.size() < 12) return short_file();
  if (!is_id(in.bytes(4), "RIFF")) return said(ctx, file_name, c_format("Error: %s is NOT a WAVE file!\n", name.c_str()));
  const std::uint32_t riff_size = in.u32();
  // Zero is the only value refused here; the later reads are bounded by the bytes actually
  // present.
  if (riff_size == 0) return said(ctx, file_name, c_format("Error: RIFF Size is Invalid (%li)\n", 0L));
  if (!is_id(in.bytes(4), "WAVE"))
    return said(ctx, file_name, c_format("Error: %s is NOT a simple WAVE file!\n", name.c_str()));
  if (in.remaining() < 8) return short_file();
  if (!is_id(in.bytes(4), "fmt ")) return said(ctx, file_name, "Error: WAVE format chunk is missing\n");
  const std::uint32_t fmt_size = in.u32();
  // The fields read below take 16 bytes, so a smaller chunk cannot hold them. A larger one has its
  // rest skipped after they are read.
  if (fmt_size < 16)
    return said(ctx, file_name, c_format("Error: WAVE Format data Size is Invalid (%li)\n", static_cast<long>(fmt_size)));
  if (in.remaining() < 16) return short_file();
  const std::uint16_t tag = in.u16();
  if (tag != 1) return said(ctx, file_name, c_format("Error: WAVE Format is not of PC origin (Type %i)\n", static_cast<int>(tag)));
  const std::int16_t channels = in.i16();
  // Also guarantees a divisor above zero for the sample width.
  if (channels != 1 && channels != 2 && channels != 4)
    return said(ctx, file_name, c_format("Error: WAVE Invalid number of channels (%i)\n", static_cast<int>(channels)));
  const std::uint32_t rate = in.u32();
  in.u32();  // byte rate
  const std::int16_t block_align = in.i16();
  in.u16();  // bits per sample
  // The width comes from the frame size and not from the bits field: 4 bytes a frame with 2
  // channels gives 2 bytes a sample.
  const int width = block_align / channels;
  // A zero or negative frame size also fails here, so from now on block_align is positive and can
  // be divided by. The upper bound is what sample can hold in 32 bits.
  if (width < 1 || width > 4)
    return said(ctx, file_name, c_format("Error: Invalid data sample size (%i)\n", width));
  if (fmt_size > 16) {
    if (in.remaining() < fmt_size - 16) return short_file();
    in.skip(fmt_size - 16);
  }

  // 4. Chunks up to "data"; a chunk reaching past the end cannot be skipped.
  std::uint32_t data_size = 0;
  // Each round consumes at least the 8 bytes of a chunk header, so the loop ends even for chunks
  // of size 0.
  while (true) {
    if (in.remaining() < 8) return ReadResult::failure(file_name, "the WAVE file ends before its data chunk");
    // The id comes before the size, so the comparison is kept until the size has been read too.
    const bool data = is_id(in.bytes(4), "data");
    const std::uint32_t size = in.u32();
    if (data) {
      data_size = size;
      break;
    }
    if (size > in.remaining()) return said(ctx, file_name, "Error: WAVE data chunk is missing\n");
    in.skip(size);
  }
  // 5. The data chunk, whole.
  if (data_size > in.remaining())
    return ReadResult::failure(file_name, c_format("the WAVE data chunk of %lu bytes runs past the end of the file",
                                                   static_cast<unsigned long>(data_size)));
  const auto data = in.bytes(data_size);

  // 6-7.
  ctx.message(c_format("Wave Play duration: %.2f seconds\n",
                       rate > 0 ? static_cast<double>(data_size) / (static_cast<double>(block_align) * rate) : 0.0));
  // Counts whole frames only: 10 bytes in frames of 4 give 2, and the last 2 bytes are ignored.
  // This keeps the sample addresses below inside the data.
  const std::int64_t n = data_size / static_cast<std::uint32_t>(block_align);
  if (n <= 0) return said(ctx, file_name, "No Data: Sample duration is zero\n");

  // 8-9. The sheet and its columns.
  const char* why = "";
  auto s = create_vector_sheet(ctx, n, why);
  if (!s) return ReadResult::failure(file_name, why);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const auto w = static_cast<std::size_t>(width);
  const auto align = static_cast<std::size_t>(block_align);
  // A mono file takes the other branch even with the switch on, so its column is named Sound
  // without a number.
  if (channels > 1 && ctx.zks_separate_bmpwav) {
    std::vector<column*> cols;
    for (int ch = 1; ch <= channels; ++ch) {
      column* c = create_column_with_memory(ctx, s.get(), kVariateColumn, c_format("Sound%li", static_cast<long>(ch)).c_str(), n);
      if (!c) return ReadResult::failure(file_name, "the sheet refused a column");
      cols.push_back(c);
    }
    for (std::int64_t r = 0; r < n; ++r)
      for (std::size_t ch = 0; ch < cols.size(); ++ch)
        cols[ch]->cells[static_cast<std::size_t>(r)] = sample(p + static_cast<std::size_t>(r) * align + ch * w, w);
  } else {
    column* c = create_column_with_memory(ctx, s.get(), kVariateColumn, "Sound", n);
    if (!c) return ReadResult::failure(file_name, "the sheet refused a column");
    for (std::int64_t r = 0; r < n; ++r) {
      // The sum is kept as a double, so the mean keeps its fraction: 100 and 103 give 101.5. With
      // one channel the mean is the sample itself. The sample of channel ch in frame r starts at
      // byte r * align + ch * w, so with frames of 4 and samples of 2, channel 1 of frame 3 starts
      // at byte 14.
      double sum = 0;
      for (int ch = 0; ch < channels; ++ch)
        sum += sample(p + static_cast<std::size_t>(r) * align + static_cast<std::size_t>(ch) * w, w);
      c->cells[static_cast<std::size_t>(r)] = sum / channels;
    }
  }
  for (std::size_t k = 1; k < s->columns.size(); ++k) zks_set_default_column_width(*s->columns[k]);
  return ReadResult::read(std::move(s));
}

}  // namespace kavrel::datafiles
