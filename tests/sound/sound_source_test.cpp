// Sources: the WAV chunk walk and its errors, other encodings through
// libsndfile, Ogg Vorbis fills against straight decoding, and the fill's
// silence and loops.
#include <sndfile.h>
#include <vorbis/vorbisfile.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "common/cp932.h"
#include "sound/sound_internal.h"
#include "sound_fixture.h"

namespace kavro::snd::test {
namespace {

// A sound state holding a copy of the image, as Load leaves it.
struct Source {
  SoundState s;
  explicit Source(const Bytes& image, uint8_t kind) {
    s.kind = kind;
    // Source never frees this itself and leaves the cleanup to FreeSound, so a Source must not be
    // copied: two destructors would get the same pointer. The extra byte keeps the request nonzero
    // for an empty image.
    s.source_data = static_cast<uint8_t*>(std::malloc(image.size() + 1));
    std::memcpy(s.source_data, image.data(), image.size());
    s.source_size = static_cast<uint32_t>(image.size());
  }
  ~Source() { FreeSound(&s); }
  // Parses first and creates the device buffer only if that succeeded, returning the first nonzero
  // code. It must succeed before Fill, which relies on the buffer size and the staging area.
  int Open() {
    int r = s.kind == kKindOgg ? OpenOgg(&s) : OpenWav(&s);
    return r != 0 ? r : CreateDeviceBuffer(&s);
  }
  // The bytes of `halves` consecutive half-buffer fills from position 0.
  Bytes Fill(int halves) {
    Bytes out;
    if (SeekSound(&s, 0) != 0) return out;
    for (int i = 0; i < halves; ++i) {
      // A failed seek or fill ends the result early rather than reporting an error, so callers
      // check the size. Each half is copied out at once because the next fill reuses the staging
      // area.
      if (FillHalf(&s) != 0) break;
      out.insert(out.end(), s.staging, s.staging + s.device_buffer_size / 2);
    }
    return out;
  }
};

// 1000 frames behind the canonical 44-byte header: 2000 data bytes, 125 ms. The edits below depend
// on its offsets: fmt id at 12 and size at 16, encoding at 20, channels at 22, rate at 24, block
// alignment at 32, data id at 36 and size at 40.
Bytes Valid() { return PcmWav(Ramp(1000), 1, 8000, 16); }

// WAV fields are little-endian: 0x7FFFFFF0 is stored as F0 FF FF 7F.
void Set32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
void Set16(Bytes& b, size_t at, uint16_t v) { b[at] = static_cast<uint8_t>(v), b[at + 1] = static_cast<uint8_t>(v >> 8); }

TEST(WavSource, ChunkWalkAndErrors) {
  struct Case {
    const char* what;
    void (*edit)(Bytes&);
    int want;
  };
  // Lengths that overrun the image are treated differently: a fmt chunk past the end is an error,
  // an oversized data chunk is cut to the bytes present, and an oversized RIFF length does no
  // harm.
  const Case kCases[] = {
      {"valid", [](Bytes&) {}, 0},
      {"not RIFF", [](Bytes& b) { b[0] = 'X'; }, -10040},
      {"not WAVE", [](Bytes& b) { b[8] = 'X'; }, -10050},
      {"no fmt chunk", [](Bytes& b) { b[12] = 'X'; }, -10060},
      {"no data chunk", [](Bytes& b) { b[36] = 'X'; }, -10080},
      {"too short for a header", [](Bytes& b) { b.resize(10); }, -10032},
      {"block alignment 0", [](Bytes& b) { Set16(b, 32, 0); }, -10090},
      {"rate 0", [](Bytes& b) { Set32(b, 24, 0); }, -10090},
      {"channels 0", [](Bytes& b) { Set16(b, 22, 0); }, -10090},
      {"fmt chunk of 12 bytes", [](Bytes& b) {
         // Removes block alignment and bit depth, then corrects both lengths, so the walk still
         // finds the data chunk and the short fmt chunk is the one thing wrong.
         b.erase(b.begin() + 32, b.begin() + 36);
         Set32(b, 16, 12);
         Set32(b, 4, static_cast<uint32_t>(b.size() - 8));
       }, -10090},
      {"fmt chunk past the end", [](Bytes& b) { Set32(b, 16, 0x7FFFFFF0); }, -10090},
      {"data chunk past the end is cut", [](Bytes& b) { Set32(b, 40, 0xFFFFFF00); }, 0},
      {"riff length past the end", [](Bytes& b) { Set32(b, 4, 0xFFFFFFF0); }, 0},
      {"an encoding nothing decodes", [](Bytes& b) { Set16(b, 20, 0x2222); }, -10200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Bytes b = Valid();
    c.edit(b);
    Source src(b, kKindWav);
    EXPECT_EQ(OpenWav(&src.s), c.want);
    if (c.want == 0) {
      EXPECT_EQ(src.s.source_form, kFormPcmInPlace);
      EXPECT_EQ(src.s.pcm_size, 2000u);
      // 1000 frames * 1000 / 8000 Hz = 125 ms; the end position starts out as the whole length.
      EXPECT_EQ(src.s.total_length, 125);
      EXPECT_EQ(src.s.end_position, 125);
      EXPECT_EQ(src.s.format.block_align, 2);
      // PCM in place points into the image, so the cut data chunk must not reach beyond it.
      EXPECT_LE(src.s.pcm_data + src.s.pcm_size, src.s.source_data + src.s.source_size);
    }
  }
}

// Encodings other than 8/16-bit PCM are decoded once to 16-bit PCM equal to
// libsndfile's own reading.
TEST(WavSource, OtherEncodingsDecodeAsLibsndfileReads) {
  std::vector<int16_t> pcm = Tone(4000, 22050, 440, 12000);
  struct Case { const char* what; int subtype; };
  for (Case c : {Case{"IMA ADPCM", SF_FORMAT_IMA_ADPCM}, Case{"MS ADPCM", SF_FORMAT_MS_ADPCM},
                 Case{"mu-law", SF_FORMAT_ULAW}, Case{"A-law", SF_FORMAT_ALAW}, Case{"float", SF_FORMAT_FLOAT},
                 Case{"24-bit", SF_FORMAT_PCM_24}}) {
    SCOPED_TRACE(c.what);
    Bytes wav = SndfileWav(pcm, 2, 22050, c.subtype);
    ASSERT_FALSE(wav.empty());
    // The random number keeps runs that share the temporary folder from overwriting each other's
    // file.
    std::string path = (std::filesystem::temp_directory_path() / ("kavro-ref-" + std::to_string(std::random_device{}()) + ".wav")).string();
    WriteFile(path, wav);
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    // The frame count comes from libsndfile and not from the 4000 put in, since block codecs such
    // as ADPCM may pad the last block.
    std::vector<int16_t> want(static_cast<size_t>(info.frames) * 2);
    sf_readf_short(f, want.data(), info.frames);
    sf_close(f);
    std::filesystem::remove(path);

    Source src(wav, kKindWav);
    ASSERT_EQ(OpenWav(&src.s), 0);
    EXPECT_EQ(src.s.source_form, kFormConverted);
    EXPECT_EQ(src.s.format.bits, 16);
    EXPECT_EQ(src.s.format.channels, 2);
    EXPECT_EQ(src.s.format.rate, 22050u);
    ASSERT_EQ(src.s.pcm_size, want.size() * 2);
    EXPECT_EQ(std::memcmp(src.s.pcm_data, want.data(), src.s.pcm_size), 0);
    EXPECT_EQ(src.s.total_length, static_cast<int64_t>(want.size() / 2) * 1000 / 22050);
  }
  Bytes three = SndfileWav(std::vector<int16_t>(3 * 100), 3, 8000, SF_FORMAT_PCM_24);
  Source src(three, kKindWav);
  EXPECT_EQ(OpenWav(&src.s), -10310) << "more than two channels";
}

// After the last pass the rest is silence: 128 for 8-bit sources. A pass
// that produces nothing ends the sound instead of looping for ever.
TEST(WavSource, FillSilenceAndEmptyPasses) {
  std::vector<int32_t> bytes(800, 200);  // 100 ms
  Source once(PcmWav(bytes, 1, 8000, 8), kKindWav);
  ASSERT_EQ(once.Open(), 0);
  // Set between Open and Fill: one pass gives 800 bytes of sound, and the other 3200 of the
  // 4000-byte half are silence.
  once.s.decoder_passes_left = 1;
  Bytes half = once.Fill(1);
  ASSERT_EQ(half.size(), 4000u);
  for (size_t i = 0; i < half.size(); ++i) ASSERT_EQ(half[i], i < 800 ? 200 : 128) << i;

  Source looped(PcmWav(bytes, 1, 8000, 8), kKindWav);
  ASSERT_EQ(looped.Open(), 0);
  half = looped.Fill(1);
  for (size_t i = 0; i < half.size(); ++i) ASSERT_EQ(half[i], 200) << "endless: the pass repeats " << i;

  // Two ways to a pass without data: 0 moves the end position of a good file to 0, and -1 uses a
  // WAV with no samples.
  for (int32_t end : {0, -1}) {
    SCOPED_TRACE(end);
    Source empty(end == 0 ? PcmWav(bytes, 1, 8000, 8) : PcmWav({}, 1, 8000, 8), kKindWav);
    ASSERT_EQ(empty.Open(), 0);
    // This has to follow Open, which sets the end position to the full length.
    if (end == 0) empty.s.end_position = 0;
    half = empty.Fill(2);
    ASSERT_EQ(half.size(), 8000u);
    for (uint8_t v : half) ASSERT_EQ(v, 128);
    EXPECT_EQ(empty.s.empty_pass, 1);
  }
}

// The straight decode of a whole Ogg file.
Bytes Decode(const Bytes& ogg) {
  std::string path = (std::filesystem::temp_directory_path() / ("kavro-ogg-" + std::to_string(std::random_device{}()) + ".ogg")).string();
  WriteFile(path, ogg);
  OggVorbis_File vf;
  Bytes out;
  if (ov_fopen(path.c_str(), &vf) == 0) {
    char buf[4096];
    int bs = 0;
    // ov_read is asked for little-endian signed 16-bit samples. It may return less than the buffer
    // holds, so it is called until it gives 0 at the end or a negative error.
    long n;
    while ((n = ov_read(&vf, buf, sizeof buf, 0, 2, 1, &bs)) > 0) out.insert(out.end(), buf, buf + n);
    // ov_clear also closes the file, which some systems require before it can be removed.
    ov_clear(&vf);
  }
  std::filesystem::remove(path);
  return out;
}

// got = ref[first, end) followed by ref[loop, end) again and again.
::testing::AssertionResult Passes(const Bytes& got, const Bytes& ref, size_t first, size_t end, size_t loop) {
  size_t from = first;
  for (size_t i = 0; i < got.size(); ++i) {
    // The wrap is tested before the read, so `end` itself is excluded. The caller must keep `end`
    // within ref and `loop` below `end`.
    if (from == end) from = loop;
    if (got[i] != ref[from]) return ::testing::AssertionFailure() << "byte " << i << " differs (stream byte " << from << ")";
    ++from;
  }
  return ::testing::AssertionSuccess();
}

TEST(OggSource, FillsEqualStraightDecodingAndLoopSampleExactly) {
  Bytes ogg = EncodeOgg(Tone(44100 * 3 / 2, 44100, 330, 9000), 2, 44100);
  ASSERT_FALSE(ogg.empty());
  Bytes ref = Decode(ogg);
  ASSERT_GT(ref.size(), 44100u * 4);
  Source kept(ogg, kKindOgg);
  ASSERT_EQ(kept.Open(), 0);
  EXPECT_EQ(kept.s.source_form, kFormOgg);
  EXPECT_EQ(kept.s.format.channels, 2);
  EXPECT_EQ(kept.s.format.rate, 44100u);
  EXPECT_EQ(kept.s.total_length, 1500);
  Bytes got = kept.Fill(8);  // 2 s: the 1.5 s pass, then the loop from 0
  // 176400 bytes per second * 1500 ms / 1000 = 264600; dividing and multiplying by 4 cuts this to
  // whole stereo 16-bit frames.
  size_t pass = static_cast<size_t>(kept.s.bytes_per_second * kept.s.end_position / 1000) / 4 * 4;
  // A half is 88200 bytes, or 0.5 s, so the eight cover two whole passes and part of a third, with
  // two loop seams to compare.
  ASSERT_EQ(got.size(), 8u * 88200);
  ASSERT_LE(pass, ref.size());
  EXPECT_TRUE(Passes(got, ref, 0, pass, 0)) << "every pass is the stream from its start";

  SetOggReopenPerFill(true);
  Source reopened(ogg, kKindOgg);
  ASSERT_EQ(reopened.Open(), 0);
  Bytes again = reopened.Fill(8);
  // The switch is not tied to one Source, so it is turned off again before the next one is opened.
  SetOggReopenPerFill(false);
  EXPECT_EQ(again, got) << "re-opening per fill gives the same bytes";

  // A loop start in the middle resumes sample-exactly at that sample.
  Source mid(ogg, kKindOgg);
  ASSERT_EQ(mid.Open(), 0);
  mid.s.loop_start = 500;
  mid.s.end_position = 1000;
  Bytes m = mid.Fill(6);
  // At 176400 bytes per second the end is byte 176400 and the loop start byte 88200. Six halves
  // are 529200 bytes: the first pass and four repeats of 88200.
  EXPECT_TRUE(Passes(m, ref, 0, 176400, 88200));
}

TEST(OggSource, RefusesDamagedAndChainedFiles) {
  Bytes ogg = EncodeOgg(Tone(8000, 8000, 440, 9000), 1, 8000);
  Bytes chained = EncodeOgg(Tone(8000, 8000, 440, 9000), 1, 8000, 2);
  Bytes damaged = ogg;
  // Flipping bits in the first 64 bytes spoils the opening Ogg page, so the stream is not
  // recognized at all. The work is done on a copy because the intact image is the "good" case.
  for (size_t i = 0; i < 64 && i < damaged.size(); ++i) damaged[i] ^= 0x5A;
  struct Case { const char* what; const Bytes* image; int want; };
  for (Case c : {Case{"chained", &chained, -1045}, Case{"damaged", &damaged, -1030}, Case{"good", &ogg, 0}}) {
    SCOPED_TRACE(c.what);
    Source src(*c.image, kKindOgg);
    EXPECT_EQ(OpenOgg(&src.s), c.want);
  }
  // Texts are looked up by the positive form of the code, 1045 for -1045, and come back in CP932,
  // so the UTF-8 literals are converted before comparing.
  EXPECT_EQ(SoundErrorText(1045), Utf8ToCp932("複数曲連結OGGには対応していません。"));
  EXPECT_EQ(SoundErrorText(1030), Utf8ToCp932("エラー番号：1030\n\noggファイルとして正しく認識できませんでした。"));
}

}  // namespace
}  // namespace kavro::snd::test
