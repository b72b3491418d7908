// WAVE files written by libsndfile (Debian libsndfile1-dev, linked by this
// test program only) from samples made here, read by our reader: 8 and 16
// bits, 1 and 2 channels, a column per channel or their mean.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/capture.h"
#include "datafiles/core/files.h"
#include "datafiles/formats/wave.h"

namespace kavrel::datafiles {
namespace {

namespace fs = std::filesystem;

// Writes one sample vector through libsndfile, then returns the finished file's bytes, header
// included. The format picks the vector: samples8 for SF_FORMAT_PCM_U8, samples16 otherwise; the
// other is ignored. If the file cannot be opened, the failure is recorded and an empty vector
// returned.
std::vector<std::byte> written_by_sndfile(const fs::path& path, int format, int channels,
                                          const std::vector<short>& samples16, const std::vector<unsigned char>& samples8) {
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
  if (!f) return {};
  if (format == SF_FORMAT_PCM_U8) {
    // The raw call counts bytes and stores them unscaled, so the file holds exactly the values the
    // test compares.
    sf_write_raw(f, samples8.data(), static_cast<sf_count_t>(samples8.size()));
  } else {
    // This call counts frames, one sample per channel: 6 stereo samples make 3 frames.
    sf_writef_short(f, samples16.data(), static_cast<sf_count_t>(samples16.size() / static_cast<std::size_t>(channels)));
  }
  // Closing comes before reading back, since it flushes the data and settles the sizes in the
  // header.
  sf_close(f);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> c(std::istreambuf_iterator<char>(in), {});
  return std::vector<std::byte>(reinterpret_cast<const std::byte*>(c.data()),
                                reinterpret_cast<const std::byte*>(c.data()) + c.size());
}

TEST(WaveFromSndfile, SamplesComeBackAsWritten) {
  PrivateTempDir dir;
  const std::vector<short> mono16 = {0, 1, -1, 32767, -32768, 1234};
  // Interleaved by frame: 100 and -100 are the first frame, so the first channel is 100, 32767,
  // -7.
  const std::vector<short> stereo16 = {100, -100, 32767, -32768, -7, 9};
  // Five one-byte samples give a data chunk of odd length, which RIFF pads to even; a reader that
  // took the pad byte would show a sixth value.
  const std::vector<unsigned char> mono8 = {0, 1, 127, 128, 255};
  const std::vector<unsigned char> stereo8 = {0, 255, 10, 20, 200, 201};
  struct Case {
    const char* what;
    int format, channels;
    std::vector<std::vector<double>> columns;  // per channel
  } cases[] = {
      {"16-bit mono", SF_FORMAT_PCM_16, 1, {{0, 1, -1, 32767, -32768, 1234}}},
      {"16-bit stereo", SF_FORMAT_PCM_16, 2, {{100, 32767, -7}, {-100, -32768, 9}}},
      {"8-bit mono", SF_FORMAT_PCM_U8, 1, {{0, 1, 127, 128, 255}}},
      {"8-bit stereo", SF_FORMAT_PCM_U8, 2, {{0, 10, 200}, {255, 20, 201}}},
  };
  for (const Case& c : cases) {
    const bool eight = c.format == SF_FORMAT_PCM_U8;
    const auto bytes = written_by_sndfile(dir.path() / "s.wav", c.format, c.channels,
                                          c.channels == 1 ? mono16 : stereo16, c.channels == 1 ? mono8 : stereo8);
    (void)eight;
    for (const std::int16_t separate : {1, 0}) {
      testing::CapturedLoad load;
      load.ctx.zks_separate_bmpwav = separate;
      const ReadResult r = guarded_read("s.wav", load.ctx, [&] { return read_wave_into_sheet(bytes, "s.wav", load.ctx); });
      ASSERT_EQ(r.status, ReadStatus::sheet_read) << c.what << ": " << r.message;
      const sheet& s = *r.sheet;
      // The setting changes the result for two channels only; a mono file gives one "Sound" column
      // either way. Sheet columns count from 1, c.columns from 0.
      if (separate && c.channels == 2) {
        ASSERT_EQ(s.ncolumns, 2) << c.what;
        EXPECT_EQ(s.columns[1]->column_name.str(), "Sound1");
        EXPECT_EQ(s.columns[1]->cells, c.columns[0]) << c.what;
        EXPECT_EQ(s.columns[2]->cells, c.columns[1]) << c.what;
      } else {
        ASSERT_EQ(s.ncolumns, 1) << c.what;
        EXPECT_EQ(s.columns[1]->column_name.str(), "Sound");
        // The mean keeps its fraction: 32767 and -32768 give -0.5, 0 and 255 give 127.5. Halves
        // are exact in a double, so the vectors can be compared for equality.
        std::vector<double> mean = c.columns[0];
        if (c.channels == 2)
          for (std::size_t i = 0; i < mean.size(); ++i) mean[i] = (c.columns[0][i] + c.columns[1][i]) / 2;
        EXPECT_EQ(s.columns[1]->cells, mean) << c.what;
      }
    }
  }
}

}  // namespace
}  // namespace kavrel::datafiles
