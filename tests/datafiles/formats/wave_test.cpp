// The WAVE reader on files built byte by byte: sample widths of 1 to 4
// bytes, 1, 2 and 4 channels, separate columns or the channel mean, the
// chunks it skips, and every refusal with its message (sizes beyond the
// file among them).  Files written by libsndfile are read in
// wave_sndfile_test.cpp.
#include "datafiles/formats/wave.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/capture.h"
#include "readers_support.h"
#include "seeds.h"

namespace kavrel::datafiles {
namespace {

using testing::CapturedLoad;
using testing::put16;
using testing::put32;

// A PCM file of `channels` channels of `width`-byte samples; `frames` holds
// each frame's samples.  `between` comes after the fmt chunk, `before`
// between "WAVE" and "fmt ".
std::string wav(int channels, int width, const std::vector<std::vector<std::int32_t>>& frames,
                const std::string& between = "", const std::string& before = "", int fmt_size = 16) {
  // Samples are stored low byte first: -300 in two bytes is D4 FE. A fifth byte, used by the test
  // of 5-byte samples, is 0, since shifting a 32-bit value by 32 is undefined.
  std::string data;
  for (const auto& f : frames)
    for (std::int32_t v : f)
      for (int k = 0; k < width; ++k) data += k < 4 ? static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * k)) & 0xFF) : 0;
  std::string fmt;
  // The fields are the format tag (1 for PCM), channels, frames per second, bytes per second,
  // bytes per frame and bits per sample, 16 bytes in all.
  put16(fmt, 1);
  put16(fmt, static_cast<std::uint16_t>(channels));
  put32(fmt, 8000);
  put32(fmt, static_cast<std::uint32_t>(8000 * channels * width));
  put16(fmt, static_cast<std::uint16_t>(channels * width));
  put16(fmt, static_cast<std::uint16_t>(8 * width));
  // A size of 14 cuts off the bits per sample, and 18 adds two zero bytes.
  fmt.resize(static_cast<std::size_t>(fmt_size), '\0');
  // With `before` empty and a 16-byte fmt chunk, the fmt size is at byte 16, the format tag at 20,
  // the data size at 40 and the samples from 44. The tests below patch bytes at these offsets, so
  // a change of layout here has to be carried over there.
  std::string body = "WAVE" + before + "fmt ";
  put32(body, static_cast<std::uint32_t>(fmt_size));
  body += fmt + between + "data";
  put32(body, static_cast<std::uint32_t>(data.size()));
  body += data;
  std::string out = "RIFF";
  // The RIFF size counts from "WAVE" to the end, so it is the file's length less 8.
  put32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

ReadResult read(CapturedLoad& load, const std::string& bytes, const std::string& name = "s.wav") {
  // The span refers to the caller's string, which has to live until the read returns; a temporary
  // passed as the argument does.
  const auto span = testing::as_bytes(bytes);
  return guarded_read(name, load.ctx, [&] { return read_wave_into_sheet(span, name, load.ctx); });
}

void keep(const std::string& name, const std::string& bytes) {
  const auto b = testing::as_bytes(bytes);
  testing::keep_seed("wav", name, std::vector<std::byte>(b.begin(), b.end()));
}

TEST(WaveReader, SampleWidthsAndChannels) {
  const struct {
    int channels, width;
    std::vector<std::vector<std::int32_t>> frames;
    std::vector<std::vector<double>> columns;  // separate
    // The mean is taken over each frame and keeps its fraction: (-32768 + 32767) / 2 = -0.5 and (1
    // + 2 + 3 + 6) / 4 = 3. One-byte samples are unsigned and stay so, 128 remaining 128.
    std::vector<double> mean;
  } cases[] = {
      {1, 1, {{0}, {128}, {255}}, {{0, 128, 255}}, {0, 128, 255}},
      {2, 2, {{-32768, 32767}, {100, -300}}, {{-32768, 100}, {32767, -300}}, {-0.5, -100}},
      {2, 3, {{-8388608, 8388607}, {-1, 5}}, {{-8388608, -1}, {8388607, 5}}, {-0.5, 2}},
      {1, 4, {{-2147483647 - 1}, {2147483647}}, {{-2147483648.0, 2147483647.0}}, {-2147483648.0, 2147483647.0}},
      {4, 2, {{1, 2, 3, 6}, {-4, 0, 0, 0}}, {{1, -4}, {2, 0}, {3, 0}, {6, 0}}, {3, -1}},
  };
  for (const auto& c : cases) {
    const std::string bytes = wav(c.channels, c.width, c.frames);
    keep("pcm_" + std::to_string(c.channels) + "x" + std::to_string(8 * c.width), bytes);
    for (const std::int16_t separate : {1, 0}) {
      CapturedLoad load;
      load.ctx.zks_separate_bmpwav = separate;
      const ReadResult r = read(load, bytes);
      ASSERT_EQ(r.status, ReadStatus::sheet_read) << c.channels << "x" << c.width << ": " << r.message;
      const sheet& s = *r.sheet;
      // A single channel gives one column "Sound" whatever the switch says, and its mean is the
      // sample itself.
      if (separate && c.channels > 1) {
        ASSERT_EQ(s.ncolumns, c.channels);
        for (int k = 0; k < c.channels; ++k) {
          // The sheet's columns count from 1 and the expected ones from 0, so channel k is in
          // columns[k + 1], named "Sound1" for k = 0.
          EXPECT_EQ(s.columns[static_cast<std::size_t>(k + 1)]->column_name.str(), "Sound" + std::to_string(k + 1));
          EXPECT_EQ(s.columns[static_cast<std::size_t>(k + 1)]->cells, c.columns[static_cast<std::size_t>(k)]);
        }
      } else {
        ASSERT_EQ(s.ncolumns, 1);
        EXPECT_EQ(s.columns[1]->column_name.str(), "Sound");
        EXPECT_EQ(s.columns[1]->cells, c.mean) << c.channels << "x" << c.width;
      }
    }
  }
}

TEST(WaveReader, OneSecondOfStereoAndTheChunksSkipped) {
  // wav() writes a rate of 8000 frames per second, so 8000 frames last the 1.00 seconds of the
  // message, whatever the number of channels.
  std::vector<std::vector<std::int32_t>> frames(8000, {1, -1});
  std::string list = "LIST";
  put32(list, 5);
  // RIFF normally pads a chunk of odd size to an even length. The next chunk follows directly
  // here, so a reader that skipped a pad byte would land on "ata" and miss the data.
  list += "INFOx";  // odd size, no pad byte
  for (const std::string& between : {std::string(), list}) {
    CapturedLoad load;
    const ReadResult r = read(load, wav(2, 2, frames, between));
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
    EXPECT_EQ(r.sheet->nrows, 8000);
    EXPECT_EQ(load.messages, "Wave Play duration: 1.00 seconds\n");
  }
  // The RIFF size is only checked for 0: files written as a stream often
  // carry 0xFFFFFFFF there, and their chunks are read as they stand.
  {
    std::string streamed = wav(1, 2, {{3}, {4}});
    std::memset(streamed.data() + 4, 0xFF, 4);
    CapturedLoad load;
    const ReadResult r = read(load, streamed);
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
    EXPECT_EQ(r.sheet->columns[1]->cells, (std::vector<double>{3, 4}));
  }
  // An 18-byte fmt chunk: its last two bytes are skipped.
  CapturedLoad load;
  // If those two bytes were not skipped, the next chunk's name would be read two bytes too early.
  const ReadResult r = read(load, wav(1, 2, {{7}, {-7}}, "", "", 18));
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  EXPECT_EQ(r.sheet->columns[1]->cells, (std::vector<double>{7, -7}));
}

TEST(WaveReader, RefusalsWithTheirMessages) {
  const std::vector<std::vector<std::int32_t>> one = {{1, 2}};
  // An empty chunk before "fmt " is refused, whereas the LIST chunk after it in the test above is
  // skipped: the format has to come first.
  std::string junk = "junk";
  put32(junk, 0);
  std::string riff0 = wav(2, 2, one);
  std::memset(riff0.data() + 4, 0, 4);
  std::string not_pcm = wav(2, 2, one);
  // Byte 20 is the low byte of the format tag, so the type becomes 3.
  not_pcm[20] = 3;
  std::string short_data = wav(2, 2, one);
  // A frame takes 2 channels x 2 bytes = 4 bytes. The file loses its last sample and the data size
  // is lowered to match, so the chunk still lies within the file but holds 2 / 4 = 0 whole frames.
  // The duration is reported before the refusal.
  short_data.resize(short_data.size() - 2);
  short_data[40] = 2;  // the data chunk holds 2 bytes: less than a frame
  std::string huge_chunk = "LIST";
  // As the size of a chunk to skip, this runs past the end of the file, and the reader reports
  // that the data chunk is missing. The same size on the data or fmt chunk fails without a message
  // of its own.
  put32(huge_chunk, 0xFFFFFFFFu);
  std::string huge_data = wav(2, 2, one);
  // These four bytes are the data size; the same value in the RIFF size at byte 4 is accepted.
  std::memset(huge_data.data() + 40, 0xFF, 4);
  std::string huge_fmt = wav(2, 2, one);
  std::memset(huge_fmt.data() + 16, 0xFF, 4);
  const struct {
    const char* what;
    std::string bytes;
    const char* message;  // empty: the failure names the file only
  } cases[] = {
      {"not RIFF", "RIFX" + wav(1, 1, {{1}}).substr(4), "Error: s.wav is NOT a WAVE file!\n"},
      {"RIFF size 0", riff0, "Error: RIFF Size is Invalid (0)\n"},
      {"not WAVE", wav(1, 1, {{1}}).replace(8, 4, "AVI "), "Error: s.wav is NOT a simple WAVE file!\n"},
      {"chunk before fmt", wav(2, 2, one, "", junk), "Error: WAVE format chunk is missing\n"},
      {"fmt of 14 bytes", wav(1, 2, {{1}}, "", "", 14), "Error: WAVE Format data Size is Invalid (14)\n"},
      {"not PCM", not_pcm, "Error: WAVE Format is not of PC origin (Type 3)\n"},
      {"3 channels", wav(3, 2, {{1, 2, 3}}), "Error: WAVE Invalid number of channels (3)\n"},
      {"5-byte samples", wav(1, 5, {{1}}), "Error: Invalid data sample size (5)\n"},
      {"shorter than a frame", short_data, "Wave Play duration: 0.00 seconds\nNo Data: Sample duration is zero\n"},
      {"chunk beyond the file", wav(2, 2, one, huge_chunk), "Error: WAVE data chunk is missing\n"},
      {"data beyond the file", huge_data, ""},
      {"fmt beyond the file", huge_fmt, ""},
      {"no data chunk", wav(2, 2, one).substr(0, 36), ""},
  };
  for (const auto& c : cases) {
    CapturedLoad load;
    const ReadResult r = read(load, c.bytes);
    EXPECT_EQ(r.status, ReadStatus::failed) << c.what;
    // rfind with position 0 matches at the start alone, so this checks that the failure begins
    // with the file's name.
    EXPECT_EQ(r.message.rfind("s.wav", 0), 0u) << c.what << ": " << r.message;
    EXPECT_EQ(load.messages, c.message) << c.what;
    // The case's index in the array names its seed, from refused_0 to refused_12, so a case
    // inserted in the middle renames those after it. The loop has to take c by reference for &c -
    // cases to be that index.
    keep(std::string("refused_") + std::to_string(&c - cases), c.bytes);
  }
}

}  // namespace
}  // namespace kavrel::datafiles
